#pragma once

// An in-memory dialog kit for tests: it keeps every window, control, font and brush it is
// asked for, measures text with fixed character widths, runs a modal dialog by calling a
// script in place of the user, and fails chosen calls on request.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/DialogKit.h"

// One window of the recording kit: a dialog, a control of a dialog, or another top-level
// window of the program.
struct FakeWindow {
    enum class Kind { Dialog, Text, Button, Icon, TopLevel };
    Kind kind = Kind::Dialog;
    int32_t id = 0;
    FakeWindow* parent = nullptr;
    DlgRect rect; // dialogs and top-level windows: screen, frame included; controls: the dialog's client area
    DlgRect createdRect; // controls: the rectangle they were created with
    std::string text; // caption or control text
    TextControlStyle style; // text controls
    DlgFont* font = nullptr; // text controls: as created (null: the dialog font)
    DlgIcon* icon = nullptr; // icon controls
    bool isDefault = false; // buttons
    bool visible = true;
    bool enabled = true;
    bool popup = false; // top-level windows
    bool topmost = false; // dialogs and top-level windows
    // Dialogs only.
    DlgTemplate tmpl;
    DialogHandler* handler = nullptr;
    bool systemMenu = true;
    bool foreground = false;
    bool ended = false;
    int32_t result = 0;
    int32_t redraws = 0;
    std::vector<FakeWindow*> children; // in creation order
};

enum class FakeCall {
    RunModal,
    CreateFont,
    FitText,
    TextExtent,
    CreateTextControl,
    CreateButton,
    LoadSystemIcon,
    CreateIconControl,
    GetWindowRect,
    GetChildRect,
    GetClientSize,
    MoveWindow,
    SetWindowText,
    ShowWindow,
    Redraw,
    SetSystemMenu,
    SetTopmost,
    SetForeground,
    SetFocus,
    EnableWindow,
    CreateSolidBrush,
};

class RecordingDialogKit : public DialogKit, public TextMeasurer, public SystemMetrics {
public:
    // Called once the dialog is initialised and "shown", in place of the user. When the
    // dialog is still open afterwards, the kit presses the focused button once (the Enter
    // key); when even that leaves it open, RunModal returns 0.
    using Script = std::function<void(RecordingDialogKit& kit, DlgWindow* dialog)>;
    Script script;

    // Measurement: every character (UTF-8 sequence) is charWidth pixels wide and every line
    // lineHeight high, in whatever font.
    int32_t charWidth = 6;
    int32_t lineHeight = 13;
    int32_t logPixelsY = 96;
    DlgFontDesc dialogFont { -11, 400, false, false, false, 0, "Sans" };
    DlgSize screen { 1200, 900 };
    DlgSize iconSize { 32, 32 };
    // The frame around a dialog's client area, on each side.
    int32_t frame = 3;
    bool iconsAvailable = true;
    std::map<SysMetric, int32_t> metrics { { SysMetric::CxEdge, 2 }, { SysMetric::CyEdge, 2 },
        { SysMetric::CxBorder, 1 }, { SysMetric::CyBorder, 1 }, { SysMetric::CxHScroll, 17 } };
    std::map<SysColor, DlgColor> colors { { SysColor::WindowText, DlgRgb(0, 0, 0) },
        { SysColor::Window, DlgRgb(255, 255, 255) }, { SysColor::ButtonFace, DlgRgb(212, 208, 200) } };

    struct FontRecord {
        DlgFontDesc desc;
        bool live = true;
    };
    struct BrushRecord {
        DlgColor color = 0;
        bool live = true;
    };
    struct Message {
        std::string text;
        std::string caption;
    };
    std::vector<Message> errorMessages; // ShowErrorMessage calls, in order

    RecordingDialogKit() = default;
    RecordingDialogKit(const RecordingDialogKit&) = delete;
    RecordingDialogKit& operator=(const RecordingDialogKit&) = delete;
    ~RecordingDialogKit() override;

    // The next call of `call` fails and leaves `code` as the last error.
    void FailNext(FakeCall call, int32_t code);

    // User actions inside a script.
    // False when the dialog is not running.
    bool Command(DlgWindow* dialog, int32_t id);
    bool PressEscape(DlgWindow* dialog) { return Command(dialog, 2); }
    // The close box sends command 2 only when the caption has one; false when it has none.
    bool ClickCloseBox(DlgWindow* dialog);
    bool PressHelp(DlgWindow* dialog);
    DlgBrush* RequestColors(
        DlgWindow* dialog, int32_t id, CtlColorKind kind, DlgColor& text, DlgColor& background);
    // Another top-level window of the program.
    DlgWindow* AddTopLevelWindow(bool popup, bool topmost, bool enabled);

    // Inspection.
    [[nodiscard]] static FakeWindow* Window(DlgWindow* window)
    {
        return reinterpret_cast<FakeWindow*>(window);
    }
    [[nodiscard]] static DlgWindow* Handle(FakeWindow* window)
    {
        return reinterpret_cast<DlgWindow*>(window);
    }
    [[nodiscard]] const std::vector<FakeWindow*>& Dialogs() const { return dialogs_; }
    [[nodiscard]] FakeWindow* LastDialog() const { return dialogs_.empty() ? nullptr : dialogs_.back(); }
    [[nodiscard]] static FakeWindow* Control(const FakeWindow* dialog, int32_t id);
    [[nodiscard]] const std::vector<FontRecord>& Fonts() const { return fonts_; }
    [[nodiscard]] const FontRecord* Font(DlgFont* font) const;
    [[nodiscard]] std::size_t LiveFonts() const;
    [[nodiscard]] const std::vector<BrushRecord>& Brushes() const { return brushes_; }
    [[nodiscard]] const BrushRecord* Brush(DlgBrush* brush) const;
    [[nodiscard]] std::size_t LiveBrushes() const;

    // DialogKit
    TextMeasurer& Measurer() override { return *this; }
    SystemMetrics& Metrics() override { return *this; }
    int32_t LastError() const override { return lastError_; }
    int32_t RunModal(DlgWindow* owner, const DlgTemplate& tmpl, DialogHandler& handler) override;
    bool EndDialog(DlgWindow* dialog, int32_t result) override;
    DlgWindow* CreateTextControl(DlgWindow* dialog, int32_t id, const DlgRect& rect, const std::string& text,
        const TextControlStyle& style, DlgFont* font) override;
    DlgWindow* CreateButton(
        DlgWindow* dialog, int32_t id, const DlgRect& rect, const std::string& text, bool isDefault) override;
    DlgIcon* LoadSystemIcon(SystemIcon icon) override;
    DlgWindow* CreateIconControl(DlgWindow* dialog, int32_t id, int32_t x, int32_t y, DlgIcon* icon) override;
    DlgWindow* GetControl(DlgWindow* dialog, int32_t id) override;
    bool GetWindowRect(DlgWindow* window, DlgRect& rect) override;
    bool GetChildRect(DlgWindow* child, DlgRect& rect) override;
    bool GetClientSize(DlgWindow* window, DlgSize& size) override;
    bool MoveWindow(DlgWindow* window, const DlgRect& rect, bool repaint) override;
    bool SetWindowText(DlgWindow* window, const std::string& text) override;
    bool ShowWindow(DlgWindow* window, bool show) override;
    bool IsWindowVisible(DlgWindow* window) override;
    bool Redraw(DlgWindow* window) override;
    bool SetSystemMenu(DlgWindow* dialog, bool present) override;
    bool SetTopmost(DlgWindow* dialog) override;
    bool SetForeground(DlgWindow* dialog) override;
    DlgWindow* GetFocus() override { return focus_; }
    bool SetFocus(DlgWindow* window) override;
    std::vector<TopLevelWindow> EnumTopLevelWindows() override;
    bool IsWindowEnabled(DlgWindow* window) override;
    bool EnableWindow(DlgWindow* window, bool enable) override;
    DlgBrush* CreateSolidBrush(DlgColor color) override;
    void DeleteBrush(DlgBrush* brush) override;
    void ShowErrorMessage(const std::string& text, const std::string& caption) override;

    // TextMeasurer
    DlgFontDesc DialogFont() const override { return dialogFont; }
    DlgFont* CreateFont(const DlgFontDesc& desc) override;
    void DeleteFont(DlgFont* font) override;
    int32_t LogPixelsY() const override { return logPixelsY; }
    bool FitText(DlgFont* font, const std::string& text, int32_t maxWidth, std::size_t& fit) override;
    bool TextExtent(DlgFont* font, const std::string& text, DlgSize& size) override;

    // SystemMetrics
    int32_t Metric(SysMetric metric) const override;
    DlgColor Color(SysColor color) const override;
    DlgSize ScreenSize() const override { return screen; }

private:
    bool Fails(FakeCall call);
    FakeWindow* NewWindow(FakeWindow::Kind kind, FakeWindow* parent, int32_t id);
    FakeWindow* RunningDialog(DlgWindow* dialog) const;

    std::deque<std::unique_ptr<FakeWindow>> windows_;
    std::vector<FakeWindow*> dialogs_;
    std::vector<std::pair<FakeCall, int32_t>> failures_;
    std::vector<FontRecord> fonts_;
    std::vector<BrushRecord> brushes_;
    std::map<SystemIcon, int> icons_;
    DlgWindow* focus_ = nullptr;
    int32_t lastError_ = 0;
};
