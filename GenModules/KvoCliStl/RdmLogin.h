#pragma once

// The log-in dialog: asks for a user name, a password and a database (connection) name
// before the connection object logs in. The logic lives here; a LoginView shows it.
//
// Behaviour of a run:
// - On initialisation the edits get the user name and the password (the user may type at
//   most 15 characters and 31 bytes into each), the labels, button texts and caption their
//   texts; every entry of the database list is upper-cased (in the list itself) and added
//   to the combo box, and the first entry (in the combo box's order) that begins with the
//   database name, compared without regard to case, is selected; the database name then
//   becomes that entry's whole text, so that what is shown is what is returned. The combo
//   box is enabled exactly when list enabled is set.
// - A change of an edit or of the selection reads the whole text into its member.
// - OK is enabled exactly when the user name, the password and the database name are not
//   empty and the database name is an entry of the combo box (preselected or picked).
// - OK ends the run with true; Cancel, Escape and closing the window with false.

#include <optional>
#include <string>

#include "KvoCliStl/RdmLoginView.h"
#include "KvoUtils/kvString.h"

class TRdmLogin : private rdmlogin::LoginHandler {
public:
    // On the process-wide view (rdmlogin::LoginView::Default() at the time of Run).
    TRdmLogin();
    // On the given view, which must outlive the object.
    explicit TRdmLogin(rdmlogin::LoginView& view);
    ~TRdmLogin() override;
    TRdmLogin(const TRdmLogin&) = delete;
    TRdmLogin& operator=(const TRdmLogin&) = delete;

    void SetUser(const std::string& user) { user_ = user; }
    void SetPassword(const std::string& password) { password_ = password; }
    void SetDatabase(const std::string& database) { database_ = database; }
    void SetDatabases(const StrVector& databases) { databases_ = databases; }
    // Each text that is given and not empty replaces its member; list enabled is always set.
    void SetTexts(const std::optional<std::string>& userLabel, const std::optional<std::string>& passwordLabel,
        const std::optional<std::string>& databaseLabel, const std::optional<std::string>& okText,
        const std::optional<std::string>& cancelText, const std::optional<std::string>& caption,
        bool listEnabled);

    [[nodiscard]] std::string GetUser() const { return user_; }
    [[nodiscard]] std::string GetPassword() const { return password_; }
    [[nodiscard]] std::string GetDatabase() const { return database_; }
    [[nodiscard]] const StrVector& GetDatabases() const { return databases_; }

    [[nodiscard]] const std::string& UserLabel() const { return userLabel_; }
    [[nodiscard]] const std::string& PasswordLabel() const { return passwordLabel_; }
    [[nodiscard]] const std::string& DatabaseLabel() const { return databaseLabel_; }
    [[nodiscard]] const std::string& OkText() const { return okText_; }
    [[nodiscard]] const std::string& CancelText() const { return cancelText_; }
    [[nodiscard]] const std::string& Caption() const { return caption_; }
    [[nodiscard]] bool ListEnabled() const { return listEnabled_; }

    // Runs the dialog modally: true when the user confirmed with OK, false on Cancel or when
    // the dialog cannot be created (no view installed, no display). The values it leaves
    // are read back with the getters.
    bool Run();

private:
    // rdmlogin::LoginHandler
    void OnInitDialog() override;
    void OnCommand(int32_t id) override;
    void OnSelChange(int32_t id) override;
    void OnEditChange(int32_t id) override;

    void UpdateOk();

    rdmlogin::LoginView* view_ = nullptr; // null: the process-wide view
    rdmlogin::LoginView* running_ = nullptr; // the view of the run in progress
    std::string user_;
    std::string password_;
    std::string database_;
    StrVector databases_;
    std::string userLabel_ = "Felhasználó:";
    std::string passwordLabel_ = "Jelszó:";
    std::string databaseLabel_ = "Adatbázis:";
    std::string okText_ = "Rendben";
    std::string cancelText_ = "Mégse";
    std::string caption_ = "Bejelentkezés";
    bool listEnabled_ = false;
    // The database name is the text of an entry of the combo box.
    bool databaseChosen_ = false;
};
