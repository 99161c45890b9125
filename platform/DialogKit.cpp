/*
 * Gives a process one dialog kit to call: the one installed through SetDefault or, without one, a
 * built-in kit that shows no windows. The built-in kit's calls fail, do nothing or return fixed
 * values, so callers run the same code with or without a display and learn of failure from the
 * results. Its one visible effect is the line it prints for an error message.
 */
#include "platform/DialogKit.h"

#include <cerrno>
#include <cstdio>

TextMeasurer::~TextMeasurer() = default;
SystemMetrics::~SystemMetrics() = default;
DialogHandler::~DialogHandler() = default;
DialogKit::~DialogKit() = default;

namespace {

// The kit of a process without a display: no dialog can be created, nothing can be
// measured, and error messages go to the standard error stream.
class HeadlessDialogKit final : public DialogKit, TextMeasurer, SystemMetrics {
public:
    // The kit is its own measurer and metrics, so all three share one lifetime. Both bases are
    // private, and only code inside the class can convert the kit to them.
    TextMeasurer& Measurer() override { return *this; }
    SystemMetrics& Metrics() override { return *this; }
    int32_t LastError() const override { return ENODEV; }

    DlgFontDesc DialogFont() const override { return DlgFontDesc { -11, 400, false, false, false, 0, "" }; }
    DlgFont* CreateFont(const DlgFontDesc&) override { return nullptr; }
    void DeleteFont(DlgFont*) override { }
    int32_t LogPixelsY() const override { return 96; }
    bool FitText(DlgFont*, const std::string&, int32_t, std::size_t& fit) override
    {
        fit = 0;
        return false;
    }
    bool TextExtent(DlgFont*, const std::string&, DlgSize& size) override
    {
        size = {};
        return false;
    }

    int32_t Metric(SysMetric) const override { return 0; }
    DlgColor Color(SysColor color) const override
    {
        return color == SysColor::WindowText ? DlgRgb(0, 0, 0) : DlgRgb(255, 255, 255);
    }
    DlgSize ScreenSize() const override { return {}; }

    // Returns at once with -1 and never calls the handler, so nothing the handler would set up or
    // fill in has happened.
    int32_t RunModal(DlgWindow*, const DlgTemplate&, DialogHandler&) override { return -1; }
    bool EndDialog(DlgWindow*, int32_t) override { return false; }
    DlgWindow* CreateTextControl(
        DlgWindow*, int32_t, const DlgRect&, const std::string&, const TextControlStyle&, DlgFont*) override
    {
        return nullptr;
    }
    DlgWindow* CreateButton(DlgWindow*, int32_t, const DlgRect&, const std::string&, bool) override
    {
        return nullptr;
    }
    DlgIcon* LoadSystemIcon(SystemIcon) override { return nullptr; }
    DlgWindow* CreateIconControl(DlgWindow*, int32_t, int32_t, int32_t, DlgIcon*) override { return nullptr; }
    DlgWindow* GetControl(DlgWindow*, int32_t) override { return nullptr; }
    bool GetWindowRect(DlgWindow*, DlgRect&) override { return false; }
    bool GetChildRect(DlgWindow*, DlgRect&) override { return false; }
    bool GetClientSize(DlgWindow*, DlgSize&) override { return false; }
    bool MoveWindow(DlgWindow*, const DlgRect&, bool) override { return false; }
    bool SetWindowText(DlgWindow*, const std::string&) override { return false; }
    bool ShowWindow(DlgWindow*, bool) override { return false; }
    bool IsWindowVisible(DlgWindow*) override { return false; }
    bool Redraw(DlgWindow*) override { return false; }
    bool SetSystemMenu(DlgWindow*, bool) override { return false; }
    bool SetTopmost(DlgWindow*) override { return false; }
    bool SetForeground(DlgWindow*) override { return false; }
    DlgWindow* GetFocus() override { return nullptr; }
    bool SetFocus(DlgWindow*) override { return false; }
    std::vector<TopLevelWindow> EnumTopLevelWindows() override { return {}; }
    bool IsWindowEnabled(DlgWindow*) override { return false; }
    bool EnableWindow(DlgWindow*, bool) override { return false; }
    DlgBrush* CreateSolidBrush(DlgColor) override { return nullptr; }
    void DeleteBrush(DlgBrush*) override { }

    void ShowErrorMessage(const std::string& text, const std::string& caption) override
    {
        // The strings are arguments, not the format, so a percent sign in them is printed as it
        // is. The caption comes first, as in "Setup: disk full".
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    }
};

HeadlessDialogKit& Headless()
{
    // Built on the first call, so Default also works while other static objects are being
    // constructed.
    static HeadlessDialogKit kit;
    return kit;
}

// Not owned: nothing here deletes it, so an installed kit must outlive its use or be replaced
// first. Access is not synchronized.
DialogKit* installed = nullptr;

} // namespace

DialogKit& DialogKit::Default()
{
    return installed ? *installed : Headless();
}

DialogKit* DialogKit::SetDefault(DialogKit* kit)
{
    // The old pointer goes back to the caller, who can restore it later; passing null brings the
    // headless kit back.
    DialogKit* previous = installed;
    installed = kit;
    return previous;
}

bool DialogKit::HasInstalled()
{
    return installed != nullptr;
}
