#pragma once

// What the connection editor's logic needs of a dialog layer, and the events that layer
// delivers to it. ConnEditorDlg holds the logic; a view (the Qt one in app/qt, a fake in
// the tests) builds template 102 and carries out these operations. Controls are named by
// their identifiers below. Every call is made on the thread that runs the dialog.

#include <cstdint>
#include <string>

#include "platform/DialogKit.h"

namespace conneditor {

// Template 102: caption "Velmora", 274 x 123 dialog units, "MS Sans Serif" 8 point.
constexpr int32_t kTemplateId = 102;
constexpr int32_t kIconId = 128;
constexpr int32_t kIdOk = 1; // "Mentés"
constexpr int32_t kIdCancel = 2; // "Mégsem"
constexpr int32_t kIdTest = 3; // "Kapcsolat próbája..."
constexpr int32_t kIdServer = 1000;
constexpr int32_t kIdService = 1001; // database name
constexpr int32_t kIdTimeout = 1002;
constexpr int32_t kIdConnection = 1003; // drop-down list of the connection names

// How the limit of an edit counts: in bytes of UTF-8 (a text that goes into a fixed field
// of the record) or in characters.
enum class LimitUnit { Bytes, Characters };

// The events of the running dialog.
class ConnEditorHandler {
public:
    virtual ~ConnEditorHandler();
    // The dialog and its controls exist and are not shown yet. True: the view sets the focus.
    virtual bool OnInitDialog() = 0;
    // The user changed the selection of the combo box `id`.
    virtual void OnSelChange(int32_t id) = 0;
    // The text of the edit `id` changed (by the user or by SetEditText).
    virtual void OnEditChange(int32_t id) = 0;
    // Button 1, or Enter.
    virtual void OnOK() = 0;
    // Button 2, Escape or the close box.
    virtual void OnCancel() = 0;
    // Button 3: try the connection as edited.
    virtual void OnTest() = 0;
    // The minimised window needs painting.
    virtual void OnPaint() = 0;
};

class ConnEditorView {
public:
    virtual ~ConnEditorView();

    // Run: creates the dialog of template 102, calls handler.OnInitDialog, shows the dialog
    // and delivers its events until EndDialog; returns the result given to EndDialog (-1
    // when the dialog cannot be created). EndDialog during OnInitDialog ends it unshown.
    virtual int32_t RunModal(ConnEditorHandler& handler) = 0;
    virtual void EndDialog(int32_t result) = 0;

    // Combo box. Entries stay sorted without regard to case; an index of -1 selects none;
    // the text of no selection is empty. ComboGetText gives the selected entry's text byte
    // for byte as it was added, whatever the widget can show of it.
    virtual void ComboResetContent(int32_t id) = 0;
    virtual void ComboAddString(int32_t id, const std::string& text) = 0;
    [[nodiscard]] virtual int32_t ComboGetCount(int32_t id) const = 0;
    virtual void ComboSetCurSel(int32_t id, int32_t index) = 0;
    [[nodiscard]] virtual std::string ComboGetText(int32_t id) const = 0;

    // Edits. The limit applies to what the user types or pastes: a change that would take
    // the text over it inserts what fits (nothing when nothing does) and tells the user so
    // as ReportTooLong does. A text set by SetEditText is shown whole, not cut to it, and
    // may still be edited. GetEditText gives the text byte for byte as SetEditText put it
    // for as long as the user has not changed it.
    virtual void SetEditText(int32_t id, const std::string& text) = 0;
    [[nodiscard]] virtual std::string GetEditText(int32_t id) const = 0;
    virtual void LimitEditText(int32_t id, int32_t limit, LimitUnit unit) = 0;
    // Tells the user, next to edit `id`, that its text is over its limit
    // (TooLongMessage). Neither the focus nor any selection changes.
    virtual void ReportTooLong(int32_t id, int32_t limit) = 0;
    // Shows a line of guidance in the dialog (how connections are created, when there are
    // none); an empty text removes it.
    virtual void ShowHint(const std::string& text) = 0;

    virtual void EnableButton(int32_t id, bool enable) = 0;
    [[nodiscard]] virtual bool IsButtonEnabled(int32_t id) const = 0;

    // Window. The icon handle is the view's; it lives as long as the view.
    [[nodiscard]] virtual DlgIcon* LoadProgramIcon(int32_t resourceId) = 0;
    virtual void SetIcon(DlgIcon* icon, bool big) = 0;
    [[nodiscard]] virtual bool IsMinimized() const = 0;
    // Paints the icon centred in the client area (only while minimised).
    virtual void DrawIconCentred(DlgIcon* icon) = 0;
    // The dialog's font: its face and character set are those of the error box's main text.
    [[nodiscard]] virtual DlgFontDesc DialogFont() const = 0;
};

} // namespace conneditor
