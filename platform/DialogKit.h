#pragma once

// The dialog seam: modal dialogs built at run time from an empty template, their child
// controls, text measurement with fonts, and the system's metrics and colours. Nothing here
// knows a widget toolkit. DialogKit::Default() is the kit the program installed (the Qt
// kit in platform/qt, or a RecordingDialogKit in tests); before anything is installed it
// is a headless kit whose dialogs cannot be created.
//
// Handles are opaque. A window handle names a top-level window or a child control and is
// valid while that window exists. Calls that can fail return false or a null handle and
// leave an errno-style code in LastError() (0 when the failure has no reason to give);
// nothing is thrown. Every call is made from the thread that runs the dialogs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct DlgWindow;
struct DlgFont;
struct DlgBrush;
struct DlgIcon;

// A colour: red in the low byte, then green, then blue.
using DlgColor = uint32_t;

constexpr DlgColor DlgRgb(uint8_t r, uint8_t g, uint8_t b)
{
    return static_cast<DlgColor>(r) | (static_cast<DlgColor>(g) << 8) | (static_cast<DlgColor>(b) << 16);
}

struct DlgSize {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const DlgSize&) const = default;
};

struct DlgRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const DlgRect&) const = default;
};

// A font. `height` in pixels: negative gives the character height, positive the cell
// height. `weight` 400 is normal, 700 bold. `charset` is carried for callers that care;
// a toolkit with Unicode fonts may ignore it. An empty `face` means the toolkit's default.
struct DlgFontDesc {
    int32_t height = 0;
    int32_t weight = 400;
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    uint8_t charset = 0;
    std::string face;
    bool operator==(const DlgFontDesc&) const = default;
};

// Fonts and text measurement. A null font stands for the dialog font.
class TextMeasurer {
public:
    virtual ~TextMeasurer();

    // The description of the dialog font (the template's "MS Sans Serif" 8 point as the
    // platform renders it).
    [[nodiscard]] virtual DlgFontDesc DialogFont() const = 0;
    // A new font; the caller releases it with DeleteFont. Null on failure.
    [[nodiscard]] virtual DlgFont* CreateFont(const DlgFontDesc& desc) = 0;
    virtual void DeleteFont(DlgFont* font) = 0;
    // Logical dots per inch of the screen, vertically.
    [[nodiscard]] virtual int32_t LogPixelsY() const = 0;
    // How many bytes from the start of the UTF-8 `text` fit into `maxWidth` pixels: the
    // longest prefix of whole characters whose width is at most `maxWidth` (0 when not even
    // the first fits). False on failure.
    [[nodiscard]] virtual bool FitText(
        DlgFont* font, const std::string& text, int32_t maxWidth, std::size_t& fit)
        = 0;
    // Width and height of `text` on one line: the width of its characters and the font's
    // line height. False on failure.
    [[nodiscard]] virtual bool TextExtent(DlgFont* font, const std::string& text, DlgSize& size) = 0;
    // errno-style code of the last failure.
    [[nodiscard]] virtual int32_t LastError() const = 0;
};

enum class SysMetric {
    CxEdge, // thickness of a sunken client edge, horizontally
    CyEdge, // the same vertically
    CxBorder, // thickness of a thin border, horizontally
    CyBorder, // the same vertically
    CxHScroll, // width of a scroll-bar arrow, i.e. of a vertical scroll bar
};

enum class SysColor {
    WindowText, // text in windows and edits
    Window, // background of edits
    ButtonFace, // background of dialogs, buttons and static texts
};

class SystemMetrics {
public:
    virtual ~SystemMetrics();
    [[nodiscard]] virtual int32_t Metric(SysMetric metric) const = 0;
    [[nodiscard]] virtual DlgColor Color(SysColor color) const = 0;
    // Size of the desktop (the primary screen), in pixels.
    [[nodiscard]] virtual DlgSize ScreenSize() const = 0;
};

// A dialog template: an empty dialog of a size in dialog units (horizontal units are a
// quarter of the font's average character width, vertical ones an eighth of its height),
// with a caption, a system menu and a modal frame.
struct DlgTemplate {
    int32_t id = 0;
    int32_t widthDlu = 0;
    int32_t heightDlu = 0;
    bool centred = true;
    std::string caption;
    std::string fontFace;
    int32_t fontPoints = 8;
};

enum class CtlColorKind {
    Edit, // a writable edit asks
    Static, // a static control or a read-only edit asks
};

enum class SystemIcon { Stop, Question, Exclamation, Information };

enum class TextAlign { Left, Centre, Right };

// A multi-line, read-only, word-wrapping text control.
struct TextControlStyle {
    TextAlign align = TextAlign::Left;
    bool clientEdge = false; // sunken frame
    bool border = false; // thin border
    bool vScroll = false; // vertical scroll bar
};

// Receives the events of a dialog run by DialogKit::RunModal.
class DialogHandler {
public:
    virtual ~DialogHandler();
    // The dialog exists, has its template size and no children yet, and is not shown.
    virtual void OnInitDialog(DlgWindow* dialog) = 0;
    // A button was pressed (its identifier), or Escape or the close box was used (2).
    virtual void OnCommand(DlgWindow* dialog, int32_t id) = 0;
    // The help key was pressed.
    virtual void OnHelp(DlgWindow* dialog) = 0;
    // The control `id` is about to be drawn: the handler may set its text and background
    // colours and return a brush for the background; null leaves the control as it is.
    virtual DlgBrush* OnCtlColor(
        DlgWindow* dialog, int32_t id, CtlColorKind kind, DlgColor& text, DlgColor& background)
        = 0;
};

struct TopLevelWindow {
    DlgWindow* window = nullptr;
    bool popup = false; // a dialog, tool window or pop-up rather than a main window
    bool topmost = false; // stays on top of normal windows
};

class DialogKit {
public:
    virtual ~DialogKit();

    [[nodiscard]] virtual TextMeasurer& Measurer() = 0;
    [[nodiscard]] virtual SystemMetrics& Metrics() = 0;
    // errno-style code of the last failed call of the kit itself.
    [[nodiscard]] virtual int32_t LastError() const = 0;

    // Creates the dialog of `tmpl` (owned by `owner`, which may be null), calls
    // handler.OnInitDialog, shows it and dispatches its events until EndDialog. Returns
    // the result given to EndDialog, or -1 when the dialog cannot be created.
    virtual int32_t RunModal(DlgWindow* owner, const DlgTemplate& tmpl, DialogHandler& handler) = 0;
    virtual bool EndDialog(DlgWindow* dialog, int32_t result) = 0;

    // Child controls; `rect` and every child rectangle are in the dialog's client
    // coordinates. A null font gives the dialog font. The default button of
    // CreateButton receives the keyboard focus.
    virtual DlgWindow* CreateTextControl(DlgWindow* dialog, int32_t id, const DlgRect& rect,
        const std::string& text, const TextControlStyle& style, DlgFont* font)
        = 0;
    virtual DlgWindow* CreateButton(
        DlgWindow* dialog, int32_t id, const DlgRect& rect, const std::string& text, bool isDefault)
        = 0;
    // A system icon; owned by the kit. Null when the platform has none.
    virtual DlgIcon* LoadSystemIcon(SystemIcon icon) = 0;
    // An icon control at (x, y) of the icon's size; a null icon gives an empty control.
    virtual DlgWindow* CreateIconControl(DlgWindow* dialog, int32_t id, int32_t x, int32_t y, DlgIcon* icon)
        = 0;
    // The child `id` of the dialog; null (LastError 0) when there is none.
    [[nodiscard]] virtual DlgWindow* GetControl(DlgWindow* dialog, int32_t id) = 0;

    // Rectangles. A top-level window's rectangle is its client area with a frame around
    // it, as dialog layouts expect; a kit whose window manager draws the real frame
    // elsewhere uses a fixed nominal frame, so that sizes set are the sizes read back.
    virtual bool GetWindowRect(DlgWindow* window, DlgRect& rect) = 0; // screen coordinates
    virtual bool GetChildRect(DlgWindow* child, DlgRect& rect) = 0; // parent's client coordinates
    virtual bool GetClientSize(DlgWindow* window, DlgSize& size) = 0;
    // Top-level windows in screen coordinates, children in the parent's client coordinates.
    virtual bool MoveWindow(DlgWindow* window, const DlgRect& rect, bool repaint) = 0;
    virtual bool SetWindowText(DlgWindow* window, const std::string& text) = 0;
    virtual bool ShowWindow(DlgWindow* window, bool show) = 0;
    [[nodiscard]] virtual bool IsWindowVisible(DlgWindow* window) = 0;
    // Repaints the window with its frame; null repaints every window of the program.
    virtual bool Redraw(DlgWindow* window) = 0;

    // The system menu and with it the close box of the dialog's caption.
    virtual bool SetSystemMenu(DlgWindow* dialog, bool present) = 0;
    // Keeps the dialog above all windows that are not topmost themselves.
    virtual bool SetTopmost(DlgWindow* dialog) = 0;
    // Brings the dialog to the foreground and activates it (once it is shown).
    virtual bool SetForeground(DlgWindow* dialog) = 0;

    // The window with the keyboard focus; null when none.
    [[nodiscard]] virtual DlgWindow* GetFocus() = 0;
    virtual bool SetFocus(DlgWindow* window) = 0;

    // The program's top-level windows (the calling thread's).
    [[nodiscard]] virtual std::vector<TopLevelWindow> EnumTopLevelWindows() = 0;
    [[nodiscard]] virtual bool IsWindowEnabled(DlgWindow* window) = 0;
    virtual bool EnableWindow(DlgWindow* window, bool enable) = 0;

    // A solid brush; the caller releases it with DeleteBrush. Null on failure.
    virtual DlgBrush* CreateSolidBrush(DlgColor color) = 0;
    virtual void DeleteBrush(DlgBrush* brush) = 0;

    // The platform's plain modal message box with an error icon and no owner.
    virtual void ShowErrorMessage(const std::string& text, const std::string& caption) = 0;

    // The process-wide kit. Not owned; the installed kit must outlive its use.
    static DialogKit& Default();
    // Installs `kit` as the process-wide kit; null goes back to the headless kit. Returns
    // the kit installed before.
    static DialogKit* SetDefault(DialogKit* kit);
    // Whether a kit is installed (Default() is not the headless kit).
    static bool HasInstalled();
};

// Installs a kit for the lifetime of the object and puts the previous one back.
class ScopedDialogKit {
public:
    explicit ScopedDialogKit(DialogKit& kit)
        : previous_(DialogKit::SetDefault(&kit))
    {
    }
    ~ScopedDialogKit() { DialogKit::SetDefault(previous_); }
    ScopedDialogKit(const ScopedDialogKit&) = delete;
    ScopedDialogKit& operator=(const ScopedDialogKit&) = delete;

private:
    DialogKit* previous_;
};
