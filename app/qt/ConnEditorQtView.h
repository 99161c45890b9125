#pragma once

// The connection editor on Qt 6 Widgets: template 102 as a fixed-size QDialog whose
// controls sit at the template's positions, converted from dialog units with the dialog
// font of the Qt dialog kit (the message box's rule), so that the editor and its error box
// share one font. Needs a QApplication.
//
// The combo box delivers only the user's selection changes; the edits deliver every text
// change. Edit limits count what is typed, in characters and in UTF-8 bytes alike.

#include <QIcon>
#include <QPointer>

#include <memory>

#include "ConnEditorView.h"

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace conneditor {

class ConnEditorWindow;

class ConnEditorQtView final : public ConnEditorView {
public:
    ConnEditorQtView();
    ~ConnEditorQtView() override;
    ConnEditorQtView(const ConnEditorQtView&) = delete;
    ConnEditorQtView& operator=(const ConnEditorQtView&) = delete;

    // The running dialog and its controls (null while none runs), for tests and tools.
    [[nodiscard]] QDialog* Window() const;
    [[nodiscard]] QComboBox* Combo() const;
    [[nodiscard]] QLineEdit* Edit(int32_t id) const;
    [[nodiscard]] QPushButton* Button(int32_t id) const;
    // The static labels, top to bottom.
    [[nodiscard]] std::vector<QLabel*> Labels() const;
    // The icon of LoadProgramIcon.
    [[nodiscard]] const QIcon& ProgramIcon() const { return icon_; }

    // ConnEditorView
    int32_t RunModal(ConnEditorHandler& handler) override;
    void EndDialog(int32_t result) override;
    void ComboResetContent(int32_t id) override;
    void ComboAddString(int32_t id, const std::string& text) override;
    int32_t ComboGetCount(int32_t id) const override;
    void ComboSetCurSel(int32_t id, int32_t index) override;
    std::string ComboGetText(int32_t id) const override;
    void SetEditText(int32_t id, const std::string& text) override;
    std::string GetEditText(int32_t id) const override;
    void LimitEditText(int32_t id, int32_t limit) override;
    void ReportTooLong(int32_t id, int32_t limit) override;
    void EnableButton(int32_t id, bool enable) override;
    bool IsButtonEnabled(int32_t id) const override;
    DlgIcon* LoadProgramIcon(int32_t resourceId) override;
    void SetIcon(DlgIcon* icon, bool big) override;
    bool IsMinimized() const override;
    void DrawIconCentred(DlgIcon* icon) override;
    DlgFontDesc DialogFont() const override;

private:
    QComboBox* ComboById(int32_t id) const;

    QIcon icon_;
    std::unique_ptr<ConnEditorWindow> window_;
};

} // namespace conneditor
