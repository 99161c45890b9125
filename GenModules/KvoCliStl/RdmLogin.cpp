/*
 * Drives a modal log-in form through an abstract LoginView and holds the user name, password and
 * database name it collects. Run picks the view and blocks in RunModal, which calls back into
 * OnInitDialog and then into the change and command handlers. These reach the view through
 * running_, which is set just for the length of a run, so none of them may be called outside one.
 * A handler that changes a value calls UpdateOk, which keeps the OK button in step with the
 * values.
 */
#include "KvoCliStl/RdmLogin.h"

#include "platform/NameFold.h"

using namespace rdmlogin;

namespace {

// The function-local static is initialised on first use, so SetDefault works even while other
// static objects are still being constructed.
LoginView*& DefaultView()
{
    static LoginView* view = nullptr;
    return view;
}

} // namespace

LoginHandler::~LoginHandler() = default;
LoginView::~LoginView() = default;

LoginView* LoginView::Default()
{
    return DefaultView();
}

LoginView* LoginView::SetDefault(LoginView* view)
{
    LoginView* previous = DefaultView();
    DefaultView() = view;
    return previous;
}

TRdmLogin::TRdmLogin() = default;

TRdmLogin::TRdmLogin(LoginView& view)
    : view_(&view)
{
}

TRdmLogin::~TRdmLogin()
{
    // The password leaves no copy in this object's memory.
    for (char& c : password_)
        c = '\0';
}

void TRdmLogin::SetTexts(const std::optional<std::string>& userLabel,
    const std::optional<std::string>& passwordLabel, const std::optional<std::string>& databaseLabel,
    const std::optional<std::string>& okText, const std::optional<std::string>& cancelText,
    const std::optional<std::string>& caption, bool listEnabled)
{
    // A missing or empty text leaves the member alone, so the built-in label stays.
    const auto take = [](std::string& member, const std::optional<std::string>& text) {
        if (text && !text->empty())
            member = *text;
    };
    take(userLabel_, userLabel);
    take(passwordLabel_, passwordLabel);
    take(databaseLabel_, databaseLabel);
    take(okText_, okText);
    take(cancelText_, cancelText);
    take(caption_, caption);
    listEnabled_ = listEnabled;
}

bool TRdmLogin::Run()
{
    // Chosen at each run, so a default view installed after construction is still found.
    LoginView* view = view_ ? view_ : LoginView::Default();
    if (!view)
        return false;
    running_ = view;
    databaseChosen_ = false;
    const int32_t result = view->RunModal(*this);
    running_ = nullptr;
    // RunModal gives -1 when the dialog cannot be created, so the result is compared with 1 and
    // not merely tested for non-zero.
    return result == 1;
}

void TRdmLogin::OnInitDialog()
{
    LoginView& v = *running_;
    v.SetItemText(kIdUser, user_);
    v.LimitText(kIdUser, kCredentialCharacters, kCredentialBytes);
    v.SetItemText(kIdPassword, password_);
    v.LimitText(kIdPassword, kCredentialCharacters, kCredentialBytes);
    v.SetItemText(kIdUserLabel, userLabel_);
    v.SetItemText(kIdPasswordLabel, passwordLabel_);
    v.SetItemText(kIdDatabaseLabel, databaseLabel_);
    v.SetItemText(kIdOk, okText_);
    v.SetItemText(kIdCancel, cancelText_);
    v.SetCaption(caption_);

    v.ComboReset(kIdDatabase);
    for (std::string& entry : databases_) {
        entry = kvoplatform::FoldName(entry);
        v.ComboAdd(kIdDatabase, entry);
    }
    const std::string prefix = kvoplatform::FoldName(database_);
    const int32_t count = v.ComboCount(kIdDatabase);
    int32_t found = -1;
    // Stops at the first hit: with ALFA, KVO1 and KVO2 in the box, the name kv folds to KV and
    // gives index 1. An empty name is a prefix of any entry and gives index 0; an empty box leaves
    // -1.
    for (int32_t i = 0; i < count && found < 0; ++i)
        if (kvoplatform::FoldName(v.ComboText(kIdDatabase, i)).starts_with(prefix))
            found = i;
    v.ComboSelect(kIdDatabase, found);
    databaseChosen_ = found >= 0;
    // Without a match database_ keeps its old text, but databaseChosen_ is false and OK stays
    // disabled.
    if (databaseChosen_)
        database_ = v.ComboText(kIdDatabase, found);
    UpdateOk();
    v.EnableItem(kIdDatabase, listEnabled_);
}

void TRdmLogin::OnCommand(int32_t id)
{
    if (id == kIdOk)
        running_->EndDialog(1);
    else if (id == kIdCancel)
        running_->EndDialog(0);
}

void TRdmLogin::OnSelChange(int32_t id)
{
    if (id != kIdDatabase)
        return;
    const int32_t selection = running_->ComboSelection(kIdDatabase);
    databaseChosen_ = selection >= 0;
    database_ = databaseChosen_ ? running_->ComboText(kIdDatabase, selection) : std::string();
    UpdateOk();
}

void TRdmLogin::OnEditChange(int32_t id)
{
    // The view shows typed letters in upper case but returns the text byte for byte, so the
    // folding has to happen here.
    if (id == kIdUser)
        user_ = kvoplatform::FoldName(running_->GetItemText(kIdUser));
    else if (id == kIdPassword)
        password_ = kvoplatform::FoldName(running_->GetItemText(kIdPassword));
    else
        return;
    UpdateOk();
}

void TRdmLogin::UpdateOk()
{
    running_->EnableItem(kIdOk, !user_.empty() && !password_.empty() && !database_.empty() && databaseChosen_);
}
