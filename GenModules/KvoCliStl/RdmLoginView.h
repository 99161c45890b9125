#pragma once

// What the log-in dialog's logic (TRdmLogin) needs of a dialog layer, and the events that
// layer delivers to it. A view (the Qt one in KvoCliStl/qt, a recording fake in the tests)
// builds the dialog of the template below and carries out these operations; the logic knows
// no widgets. Every call is made on the thread that runs the dialog.
//
// Template, in dialog units (left, top, width, height); all controls visible:
//   dialog  caption, modal frame, no system menu, topmost, centred; 0, 0, 160, 75
//   982     static: user label                  10,  9, 48, 10
//   985     edit: user name                     60,  7, 90, 12  letters shown in upper case
//   983     static: password label              10, 24, 48, 10
//   986     edit: password                      60, 22, 90, 12  as 985, characters hidden
//   984     static: database label              10, 39, 48, 10
//   987     drop-down list: database            60, 37, 90, 88  (88 with the dropped list)
//   1       push button: OK text                22, 55, 50, 15  default button
//   2       push button: Cancel text            85, 55, 50, 15

#include <cstdint>
#include <string>

namespace rdmlogin {

constexpr int32_t kIdOk = 1;
constexpr int32_t kIdCancel = 2;
constexpr int32_t kIdUserLabel = 982;
constexpr int32_t kIdPasswordLabel = 983;
constexpr int32_t kIdDatabaseLabel = 984;
constexpr int32_t kIdUser = 985;
constexpr int32_t kIdPassword = 986;
constexpr int32_t kIdDatabase = 987;

// What the user may type into the user name and the password: at most this many characters
// and this many bytes of UTF-8 (the 32-byte fields of the log-in record, with their
// terminator).
constexpr int32_t kCredentialCharacters = 15;
constexpr int32_t kCredentialBytes = 31;

// The events of the running dialog.
class LoginHandler {
public:
    virtual ~LoginHandler();
    // The dialog and its controls exist and are not shown yet.
    virtual void OnInitDialog() = 0;
    // Button `id` was pressed; Escape and closing the window arrive as kIdCancel.
    virtual void OnCommand(int32_t id) = 0;
    // The user changed the selection of the combo box `id`.
    virtual void OnSelChange(int32_t id) = 0;
    // The user changed the text of the edit `id` (texts set by SetItemText do not notify).
    virtual void OnEditChange(int32_t id) = 0;
};

class LoginView {
public:
    virtual ~LoginView();

    // Creates the dialog, calls handler.OnInitDialog, shows it and delivers its events
    // until EndDialog; returns the result given to EndDialog, or -1 when the dialog cannot
    // be created. EndDialog during OnInitDialog ends it unshown.
    virtual int32_t RunModal(LoginHandler& handler) = 0;
    virtual void EndDialog(int32_t result) = 0;

    virtual void SetCaption(const std::string& text) = 0;
    // Labels, button texts and edits. An edit shows a text set here whole, even beyond its
    // limit; GetItemText gives an edit's text whole and byte for byte.
    virtual void SetItemText(int32_t id, const std::string& text) = 0;
    [[nodiscard]] virtual std::string GetItemText(int32_t id) const = 0;
    // Limits what the user types or pastes into an edit: a change that would take the text
    // over `characters` characters or `bytes` bytes of UTF-8 is refused. Typed letters are
    // shown in upper case (kvoplatform::FoldName).
    virtual void LimitText(int32_t id, int32_t characters, int32_t bytes) = 0;

    // Combo box. Entries are kept sorted by their folded text (kvoplatform::FoldName), equal
    // ones in the order added; texts come back whole, byte for byte. -1 selects none.
    virtual void ComboReset(int32_t id) = 0;
    virtual void ComboAdd(int32_t id, const std::string& text) = 0;
    [[nodiscard]] virtual int32_t ComboCount(int32_t id) const = 0;
    [[nodiscard]] virtual std::string ComboText(int32_t id, int32_t index) const = 0;
    virtual void ComboSelect(int32_t id, int32_t index) = 0;
    [[nodiscard]] virtual int32_t ComboSelection(int32_t id) const = 0;

    virtual void EnableItem(int32_t id, bool enable) = 0;
    [[nodiscard]] virtual bool IsItemEnabled(int32_t id) const = 0;

    // The process-wide view that log-in dialogs use when none is given: null until a
    // program installs one (the Qt view); then dialogs cannot be created. Not owned.
    [[nodiscard]] static LoginView* Default();
    // Installs `view` (null: none); returns the view installed before.
    static LoginView* SetDefault(LoginView* view);
};

// Installs a view for the lifetime of the object and puts the previous one back.
class ScopedLoginView {
public:
    explicit ScopedLoginView(LoginView& view)
        : previous_(LoginView::SetDefault(&view))
    {
    }
    ~ScopedLoginView() { LoginView::SetDefault(previous_); }
    ScopedLoginView(const ScopedLoginView&) = delete;
    ScopedLoginView& operator=(const ScopedLoginView&) = delete;

private:
    LoginView* previous_;
};

} // namespace rdmlogin
