#pragma once

// The log-in dialog on Qt 6 Widgets: the template of RdmLoginView.h as a fixed-size QDialog
// whose controls sit at the template's positions, converted from dialog units with the
// dialog font of the Qt dialog kit. Topmost, centred on the screen, without a close box;
// Escape cancels. Needs a QApplication; without one RunModal gives -1.
//
// The edits turn what is typed into upper case (the project's name folding) and refuse a
// change that would take them over their limit; texts the program sets are shown whole.
// The combo box keeps each entry's bytes and reports only the user's selection changes.

#include <QPointer>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KvoCliStl/RdmLoginView.h"

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace rdmlogin {

class LoginWindow;

class RdmLoginQtView final : public LoginView {
public:
    RdmLoginQtView();
    ~RdmLoginQtView() override;
    RdmLoginQtView(const RdmLoginQtView&) = delete;
    RdmLoginQtView& operator=(const RdmLoginQtView&) = delete;

    // The running dialog and its controls (null while none runs), for tests and tools.
    [[nodiscard]] QDialog* Window() const;
    [[nodiscard]] QLineEdit* Edit(int32_t id) const;
    [[nodiscard]] QComboBox* Combo() const;
    [[nodiscard]] QPushButton* Button(int32_t id) const;
    [[nodiscard]] QLabel* Label(int32_t id) const;

    // LoginView
    int32_t RunModal(LoginHandler& handler) override;
    void EndDialog(int32_t result) override;
    void SetCaption(const std::string& text) override;
    void SetItemText(int32_t id, const std::string& text) override;
    std::string GetItemText(int32_t id) const override;
    void LimitText(int32_t id, int32_t characters, int32_t bytes) override;
    void ComboReset(int32_t id) override;
    void ComboAdd(int32_t id, const std::string& text) override;
    int32_t ComboCount(int32_t id) const override;
    std::string ComboText(int32_t id, int32_t index) const override;
    void ComboSelect(int32_t id, int32_t index) override;
    int32_t ComboSelection(int32_t id) const override;
    void EnableItem(int32_t id, bool enable) override;
    bool IsItemEnabled(int32_t id) const override;

private:
    QWidget* Control(int32_t id) const;

    std::unique_ptr<LoginWindow> window_;
};

// Installs the process-wide Qt view as LoginView::Default().
void InstallQtLoginView();

} // namespace rdmlogin
