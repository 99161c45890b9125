#pragma once

// The connection editor on Qt 6 Widgets: template 102 as a fixed-size QDialog whose
// controls sit at the template's positions, converted from dialog units with the dialog
// font of the Qt dialog kit (the message box's rule), so that the editor and its error box
// share one font. Needs a QApplication.
//
// The combo box delivers only the user's selection changes; the edits deliver every text
// change. Names and texts come back byte for byte as they were given, even where Qt cannot
// show them (bytes that are not UTF-8): the combo box keeps each entry's bytes, an edit the
// bytes it was set to until the user changes it. Edit limits count what is typed or
// pasted; a change over the limit inserts what fits and shows the limit's message.

#include <QIcon>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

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
    // The label of ShowHint; null while there is no hint.
    [[nodiscard]] QLabel* Hint() const;
    // The last message shown next to an edit (ReportTooLong, or a change cut to the limit).
    [[nodiscard]] const QString& LastEditMessage() const { return lastEditMessage_; }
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
    void LimitEditText(int32_t id, int32_t limit, LimitUnit unit) override;
    void ReportTooLong(int32_t id, int32_t limit) override;
    void ShowHint(const std::string& text) override;
    void EnableButton(int32_t id, bool enable) override;
    bool IsButtonEnabled(int32_t id) const override;
    DlgIcon* LoadProgramIcon(int32_t resourceId) override;
    void SetIcon(DlgIcon* icon, bool big) override;
    bool IsMinimized() const override;
    void DrawIconCentred(DlgIcon* icon) override;
    DlgFontDesc DialogFont() const override;

private:
    QComboBox* ComboById(int32_t id) const;
    void ShowEditMessage(QLineEdit* edit, const QString& message);

    QIcon icon_;
    std::unique_ptr<ConnEditorWindow> window_;
    QString lastEditMessage_;
};

} // namespace conneditor
