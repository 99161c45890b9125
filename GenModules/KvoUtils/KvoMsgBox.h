#pragma once

// The library's own message box: a main text and an optional details text, each with its
// own font and colours, the buttons of a message-box style word, an optional icon, and
// optional extra buttons with a callback. The box lays itself out from measured text and
// runs as a modal dialog through the dialog kit (platform/DialogKit.h); the program
// installs its kit once (the Qt kit: InstallQtDialogKit in platform/qt/QtDialogKit.h).
//
// Typical use, an error display:
//   kvoutils::_TextInfo main;
//   main.text = error.what();
//   main.font.size = 14;
//   main.font.style = kvoutils::kFontBold;
//   main.font.color = DlgRgb(164, 0, 0);
//   kvoutils::ShowMsgBox(nullptr, title, main, details, kvoutils::kMsgBoxTopmost);

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "KvoUtils/KvoWinUtils.h"
#include "platform/DialogKit.h"

namespace kvoutils {

// Style word: five groups, each compared as a whole value.
constexpr uint32_t kMsgBoxButtonMask = 0xF;
constexpr uint32_t kMsgBoxOk = 0x0;
constexpr uint32_t kMsgBoxOkCancel = 0x1;
constexpr uint32_t kMsgBoxAbortRetryIgnore = 0x2;
constexpr uint32_t kMsgBoxYesNoCancel = 0x3;
constexpr uint32_t kMsgBoxYesNo = 0x4;
constexpr uint32_t kMsgBoxRetryCancel = 0x5;
constexpr uint32_t kMsgBoxCancelTryContinue = 0x6;
constexpr uint32_t kMsgBoxIconMask = 0xF0;
constexpr uint32_t kMsgBoxIconStop = 0x10;
constexpr uint32_t kMsgBoxIconQuestion = 0x20;
constexpr uint32_t kMsgBoxIconExclamation = 0x30;
constexpr uint32_t kMsgBoxIconInformation = 0x40;
constexpr uint32_t kMsgBoxDefaultMask = 0xF00; // 0x000..0x300: first..fourth button
constexpr uint32_t kMsgBoxModalityMask = 0xF000;
constexpr uint32_t kMsgBoxSystemModal = 0x1000; // topmost
constexpr uint32_t kMsgBoxTaskModal = 0x2000; // without owner: the program's pop-ups are disabled
constexpr uint32_t kMsgBoxHelp = 0x4000; // adds a Help button
constexpr uint32_t kMsgBoxOptionMask = 0xF0000;
constexpr uint32_t kMsgBoxForeground = 0x10000;
constexpr uint32_t kMsgBoxTopmost = 0x40000;
constexpr uint32_t kMsgBoxCentre = 0x50000; // main text centred
constexpr uint32_t kMsgBoxRight = 0x80000; // main text right-aligned

// Button identifiers; the result of a box is one of them, or -1.
constexpr int32_t kIdOk = 1;
constexpr int32_t kIdCancel = 2;
constexpr int32_t kIdAbort = 3;
constexpr int32_t kIdRetry = 4;
constexpr int32_t kIdIgnore = 5;
constexpr int32_t kIdYes = 6;
constexpr int32_t kIdNo = 7;
constexpr int32_t kIdHelp = 9;
constexpr int32_t kIdTryAgain = 10;
constexpr int32_t kIdContinue = 11;
constexpr int32_t kIdDetails = 24110;

// Control identifiers inside the box, and its dialog template.
constexpr int32_t kIdMainText = 24101;
constexpr int32_t kIdDetailsText = 24102;
constexpr int32_t kIdIcon = 24103;
constexpr int32_t kMsgBoxTemplate = 24100;

// Font style bits of _FontInf::style.
constexpr int32_t kFontBold = 0x1;
constexpr int32_t kFontItalic = 0x2;
constexpr int32_t kFontUnderline = 0x4;
constexpr int32_t kFontStrikeOut = 0x8;
constexpr int32_t kFontAsDialog = 0x400; // weight and the other bits as in the dialog font

// The "system default" colour of _FontInf::color and _TextInfo::background.
constexpr DlgColor kDefaultColor = 0xFF000000;

// A font relative to the dialog's own font.
struct _FontInf {
    std::string face; // empty: the dialog font's face
    int32_t size = 0; // points; 0: the dialog font's height
    int32_t style = kFontAsDialog; // kFont* bits
    uint8_t charset = 255; // 255: the dialog font's character set
    DlgColor color = kDefaultColor; // text colour; kDefaultColor: the window-text colour

    _FontInf() = default;
    _FontInf(const _FontInf&) = default;
    _FontInf& operator=(const _FontInf&) = default;
    virtual ~_FontInf() = default;
    // True when every member has its default value, so the dialog font is used as it is.
    [[nodiscard]] bool IsDefault() const;
};

// One text with its look.
struct _TextInfo {
    std::string text;
    _FontInf font;
    DlgColor background = kDefaultColor; // kDefaultColor: the control's system colour

    _TextInfo() = default;
    explicit _TextInfo(std::string t)
        : text(std::move(t))
    {
    }
    _TextInfo(const _TextInfo&) = default;
    _TextInfo& operator=(const _TextInfo&) = default;
    virtual ~_TextInfo() = default;
};

struct _ButtonInf {
    int32_t textId = -1; // catalogue text of the caption, -1 for none
    std::string text; // caption when there is no catalogue text
    int32_t value = 0; // passed to the callback
};

// Extra buttons and a callback, owned by the caller.
struct _MsgBoxExt {
    // Extra buttons by identifier, created in ascending order after the standard ones;
    // an identifier that is already a button is skipped.
    std::map<int32_t, _ButtonInf> buttons;
    // Called for the Help command and key (identifier 9 with helpValue) and for every
    // command of a listed button (with its value). The keyboard focus is put back after
    // it returns; its result is not used.
    std::function<bool(DlgWindow* box, int32_t id, intptr_t context, int32_t value)> callback;
    intptr_t context = 0;
    int32_t helpValue = 0;

    _MsgBoxExt() = default;
    _MsgBoxExt(const _MsgBoxExt&) = default;
    _MsgBoxExt& operator=(const _MsgBoxExt&) = default;
    virtual ~_MsgBoxExt() = default;
};

// The box. Only one box exists at a time in a process: constructing one makes it the
// current box, destroying it clears the current box.
class KvoMsgBox {
public:
    // `module` holds the button captions (null: the program's own catalogue).
    explicit KvoMsgBox(DialogKit& kit = DialogKit::Default(), KvoModuleHandle module = nullptr);
    virtual ~KvoMsgBox();
    KvoMsgBox(const KvoMsgBox&) = delete;
    KvoMsgBox& operator=(const KvoMsgBox&) = delete;

    // Runs the box modally and returns the identifier of the button that closed it, or -1
    // when the dialog cannot be created. `owner` and `ext` may be null.
    int32_t Show(DlgWindow* owner, const std::string& title, const _TextInfo& mainText,
        const _TextInfo& details, uint32_t style, _MsgBoxExt* ext = nullptr);

    // The box being shown, or null.
    [[nodiscard]] static KvoMsgBox* Current();
    // The platform error code recorded by the last failed platform call of any box.
    [[nodiscard]] static int32_t LastPlatformError();

private:
    friend class KvoMsgBoxProc;

    // Dialog events.
    void OnInitDialog(DlgWindow* dialog);
    void OnCommand(int32_t id);
    void OnHelp();
    DlgBrush* OnCtlColor(int32_t id, CtlColorKind kind, DlgColor& text, DlgColor& background);

    void ApplyTopmostAndForeground();
    DlgRect CreateTextControl(int32_t id, _TextInfo& info, int32_t x, int32_t y, int32_t maxWidth,
        int32_t maxHeight, TextControlStyle style);
    DlgFont* CreateFontFor(const _FontInf& font);
    DlgSize MeasureText(const std::string& text, int32_t maxWidth, DlgFont* font, int32_t style);
    void CreateButtons();
    std::string ButtonText(int32_t textId) const;
    void SizeWindowToContent(bool centre);
    void RecentreButtons();
    void StretchTextControls();
    void ToggleDetails();
    void NotifyExtension(int32_t id);
    void SetWindowHeight(int32_t height);
    void DisableTaskWindows();
    void RestoreTaskWindows();
    void ReleaseBrushes();
    // The check after a platform call: a failure records the platform's code and, when it
    // is not 0, reports it in an assertion box; the caller carries on either way.
    bool Check(bool ok, int line);
    bool CheckMeasurer(bool ok, int line);

    KvoModuleHandle module_;
    uint32_t style_ = 0;
    _TextInfo main_;
    _TextInfo details_;
    std::string title_;

    int32_t screenWidth_ = 0;
    int32_t screenHeight_ = 0;
    int32_t maxTextWidth_ = 0;
    int32_t maxTextHeight_ = 0;
    int32_t buttonGap_ = 8;
    int32_t vertGap_ = 8;
    int32_t buttonWidth_ = 75;
    int32_t buttonHeight_ = 25;

    int32_t contentWidth_ = 0;
    int32_t vertCursor_ = 0;
    int32_t leftMargin_ = 10;
    int32_t topMargin_ = 5;
    int32_t rightMargin_ = 10;
    int32_t bottomMargin_ = 5;
    int32_t horzCursor_ = 0;
    int32_t collapsedHeight_ = 0;
    int32_t expandedHeight_ = 0;
    int32_t cancelId_ = 0;

    std::vector<std::pair<DlgWindow*, bool>> disabledWindows_;
    _MsgBoxExt* ext_ = nullptr;
    std::vector<int32_t> buttonIds_;
    std::map<int32_t, DlgBrush*> brushes_;
    std::vector<DlgFont*> fonts_;

    DialogKit& kit_;
    DlgWindow* dialog_ = nullptr;
};

// Constructs a box, shows it and returns its result (see KvoMsgBox::Show).
int32_t ShowMsgBox(DlgWindow* owner, const std::string& title, const _TextInfo& mainText,
    const _TextInfo& details, uint32_t style, _MsgBoxExt* ext = nullptr);
// The same with plain texts in the dialog font and default colours, without extension.
int32_t ShowMsgBox(DlgWindow* owner, const std::string& title, const std::string& mainText,
    const std::string& details, uint32_t style);

} // namespace kvoutils
