#pragma once

// The dialog kit on Qt 6 Widgets. Dialogs are QDialogs without a layout whose children
// (QTextEdit, QLabel, QPushButton) sit at the rectangles they are given; the template's
// "MS Sans Serif" is the platform's default sans-serif font, and dialog units are
// converted with that font's average character width and height. Every call needs a
// QApplication; without one the calls fail with ENODEV.
//
// Window handles are QWidget pointers. Rectangles of top-level windows are their client
// geometry with a nominal frame of 3 pixels on each side; the window manager's own frame
// is not part of them.

#include <functional>
#include <string>
#include <vector>

#include "platform/DialogKit.h"

class QWidget;
class QFont;
class KvoQtDialog;

class QtDialogKit final : public DialogKit, public TextMeasurer, public SystemMetrics {
public:
    QtDialogKit();
    ~QtDialogKit() override;
    QtDialogKit(const QtDialogKit&) = delete;
    QtDialogKit& operator=(const QtDialogKit&) = delete;

    [[nodiscard]] static DlgWindow* Handle(QWidget* widget) { return reinterpret_cast<DlgWindow*>(widget); }
    [[nodiscard]] static QWidget* Widget(DlgWindow* window) { return reinterpret_cast<QWidget*>(window); }
    // The Qt font of a font handle; null gives the dialog font.
    [[nodiscard]] QFont QtFont(DlgFont* font) const;

    // When set, error messages go here instead of a QMessageBox (tests, logging).
    std::function<void(const std::string& text, const std::string& caption)> errorMessageHook;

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
    DlgWindow* GetFocus() override;
    bool SetFocus(DlgWindow* window) override;
    std::vector<TopLevelWindow> EnumTopLevelWindows() override;
    bool IsWindowEnabled(DlgWindow* window) override;
    bool EnableWindow(DlgWindow* window, bool enable) override;
    DlgBrush* CreateSolidBrush(DlgColor color) override;
    void DeleteBrush(DlgBrush* brush) override;
    void ShowErrorMessage(const std::string& text, const std::string& caption) override;

    // TextMeasurer
    DlgFontDesc DialogFont() const override;
    DlgFont* CreateFont(const DlgFontDesc& desc) override;
    void DeleteFont(DlgFont* font) override;
    int32_t LogPixelsY() const override;
    bool FitText(DlgFont* font, const std::string& text, int32_t maxWidth, std::size_t& fit) override;
    bool TextExtent(DlgFont* font, const std::string& text, DlgSize& size) override;

    // SystemMetrics
    int32_t Metric(SysMetric metric) const override;
    DlgColor Color(SysColor color) const override;
    DlgSize ScreenSize() const override;

private:
    bool Fail(int32_t code);
    bool HaveApp();
    KvoQtDialog* Dialog(DlgWindow* dialog);

    std::vector<KvoQtDialog*> running_;
    int32_t lastError_ = 0;
};

// Creates the process-wide Qt kit on first use and installs it as DialogKit::Default().
// Call it once the QApplication exists, before the first message box.
QtDialogKit& InstallQtDialogKit();
