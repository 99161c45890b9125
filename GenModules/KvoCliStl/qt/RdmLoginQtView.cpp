/*
 * Builds a modal log-in dialog from a fixed template and passes what the user does in it to a
 * LoginHandler. RunModal creates the window and its controls, lets the handler fill them in
 * OnInitDialog, then runs the event loop until EndDialog stores a result and closes the window.
 * The controls are found by an id kept as a dynamic property, so the other methods work only while
 * window_ is set and otherwise do nothing or give an empty answer. Edits also keep the bytes they
 * were set to, so that a text the user leaves alone comes back unchanged. Changes made by the
 * program are kept from the handler, either by blocked signals or by using signals that Qt emits
 * only for user actions.
 */
#include "KvoCliStl/qt/RdmLoginQtView.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QValidator>

#include <cmath>

#include "platform/NameFold.h"
#include "platform/qt/DluScale.h"
#include "platform/qt/QtDialogKit.h"

namespace rdmlogin {

namespace {

constexpr const char* kIdProperty = "kvoControlId";
// The bytes an edit was set to, and the entries' bytes, kept beside what Qt shows.
constexpr const char* kSetBytesProperty = "kvoSetBytes";
// What the edit showed right after it was set; as long as it still shows this, the bytes in
// kSetBytesProperty are the ones to report.
constexpr const char* kSetTextProperty = "kvoSetText";
constexpr int kEntryBytesRole = Qt::UserRole + 1;

using kvoplatform::DluRect;
using kvoplatform::DluScale;
// The template's size and positions are in dialog units; RunModal turns them into pixels with the
// dialog font, so they scale with it.
constexpr int kTemplateWidth = 160;
constexpr int kTemplateHeight = 75;
constexpr DluRect kUserLabelRect { 10, 9, 48, 10 };
constexpr DluRect kUserRect { 60, 7, 90, 12 };
constexpr DluRect kPasswordLabelRect { 10, 24, 48, 10 };
constexpr DluRect kPasswordRect { 60, 22, 90, 12 };
constexpr DluRect kDatabaseLabelRect { 10, 39, 48, 10 };
constexpr DluRect kDatabaseRect { 60, 37, 90, 88 }; // the height includes the dropped list
// The closed field takes 12 of the 88 units of kDatabaseRect; the other 76 are room for the
// dropped list.
constexpr int kComboFieldHeight = 12;
constexpr DluRect kOkRect { 22, 55, 50, 15 };
constexpr DluRect kCancelRect { 85, 55, 50, 15 };


QString Folded(const QString& text)
{
    // Both conversions go through UTF-8, the form in which FoldName gets the text.
    return QString::fromStdString(kvoplatform::FoldName(text.toStdString()));
}

// Upper-cases what is typed and refuses a change that takes the text over a limit. A text
// the program set (Reset) is accepted whole and may be shortened. A line edit validates a
// change before it reports it, so the text before the change is the last one reported.
class CredentialValidator final : public QValidator {
public:
    // The edit becomes the validator's parent and so deletes it. The limits hold together: one
    // counts code points, the other UTF-8 bytes.
    CredentialValidator(QLineEdit* edit, int characters, int bytes)
        : QValidator(edit)
        , characters_(characters)
        , bytes_(bytes)
        , previous_(edit->text())
    {
        // This keeps previous_ in step with the edit. It does not run while the edit's signals are
        // blocked, which is why SetItemText calls Reset.
        QObject::connect(
            edit, &QLineEdit::textChanged, this, [this](const QString& text) { previous_ = text; });
    }

    void Reset(const QString& text) { previous_ = text; }

    // Limits refuse growth only. With a limit of 3 characters and a program text of 5, deleting
    // one leaves 4 and is accepted, while typing a sixth is refused.
    State validate(QString& input, int&) const override
    {
        // Folding comes before measuring, since the folded text is what the edit will hold and its
        // byte length may differ from the typed one.
        const QString folded = Folded(input);
        if (folded != input)
            input = folded;
        if (input == previous_)
            return Acceptable;
        // Code points are counted, not UTF-16 units, so a surrogate pair is one character.
        const qsizetype characters = static_cast<qsizetype>(input.toUcs4().size());
        const qsizetype bytes = input.toUtf8().size();
        // Either measure counts as growth: replacing "A" by "É" keeps one character but goes from
        // one byte to two.
        const bool grows = characters > static_cast<qsizetype>(previous_.toUcs4().size())
            || bytes > previous_.toUtf8().size();
        if (grows && (characters > characters_ || bytes > bytes_))
            return Invalid;
        return Acceptable;
    }

private:
    int characters_;
    int bytes_;
    QString previous_;
};

} // namespace

// The dialog together with the state RunModal reads after the event loop. It holds only a
// reference to the handler, which must stay alive for the whole run.
class LoginWindow final : public QDialog {
public:
    explicit LoginWindow(LoginHandler& handler)
        : handler_(handler)
    {
    }
    LoginHandler& Handler() { return handler_; }
    // Tells a dialog that was ended apart from one that was not; result has a meaning only when
    // this is set.
    bool ended = false;
    int32_t result = 0;
    QComboBox* combo = nullptr;

    // Escape.
    void reject() override { handler_.OnCommand(kIdCancel); }

private:
    LoginHandler& handler_;
};

RdmLoginQtView::RdmLoginQtView() = default;
RdmLoginQtView::~RdmLoginQtView() = default;

QDialog* RdmLoginQtView::Window() const
{
    return window_.get();
}

// Searches direct children only, so the inner widgets that Qt creates inside a combo box are never
// considered. Gives null for an unknown id or when no dialog runs.
QWidget* RdmLoginQtView::Control(int32_t id) const
{
    if (!window_)
        return nullptr;
    for (QWidget* w : window_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (w->property(kIdProperty).toInt() == id)
            return w;
    return nullptr;
}

QLineEdit* RdmLoginQtView::Edit(int32_t id) const
{
    // The cast gives null both for a missing control and for one of another type, such as a
    // label's id passed here.
    return qobject_cast<QLineEdit*>(Control(id));
}

QComboBox* RdmLoginQtView::Combo() const
{
    return window_ ? window_->combo : nullptr;
}

QPushButton* RdmLoginQtView::Button(int32_t id) const
{
    return qobject_cast<QPushButton*>(Control(id));
}

QLabel* RdmLoginQtView::Label(int32_t id) const
{
    return qobject_cast<QLabel*>(Control(id));
}

int32_t RdmLoginQtView::RunModal(LoginHandler& handler)
{
    // Widgets need a QApplication; a plain QCoreApplication or QGuiApplication is not enough, so
    // the actual type is tested.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return -1;
    // window_ must be set before the handler is called, because the handler reaches the controls
    // through this view's methods, which look there.
    window_ = std::make_unique<LoginWindow>(handler);
    LoginWindow* w = window_.get();
    w->setObjectName(QStringLiteral("KvoLoginDialog"));
    // A caption, no system menu and so no close box; above other windows.
    w->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
    // One font serves both the controls and the conversion of dialog units, so texts and
    // rectangles keep their proportions.
    const QFont font = QtDialogKit().QtFont(nullptr);
    w->setFont(font);
    const DluScale dlu(font);
    const QFontMetrics fm(font);

    const std::pair<int32_t, DluRect> labels[] = {
        { kIdUserLabel, kUserLabelRect },
        { kIdPasswordLabel, kPasswordLabelRect },
        { kIdDatabaseLabel, kDatabaseLabelRect },
    };
    const std::pair<int32_t, DluRect> edits[] = { { kIdUser, kUserRect }, { kIdPassword, kPasswordRect } };
    // Creation order is the tab order: label and edit twice, then the third label, whose combo box
    // follows after the loop.
    for (std::size_t i = 0; i < 3; ++i) {
        auto* label = new QLabel(w);
        label->setProperty(kIdProperty, labels[i].first);
        label->setGeometry(dlu.Rect(labels[i].second));
        if (i < 2) {
            auto* edit = new QLineEdit(w);
            const int32_t id = edits[i].first;
            edit->setProperty(kIdProperty, id);
            edit->setGeometry(dlu.Rect(edits[i].second));
            if (id == kIdPassword)
                edit->setEchoMode(QLineEdit::Password);
            // Qt emits textEdited for the user's changes but not for setText, so a text set by the
            // program raises no OnEditChange.
            QObject::connect(edit, &QLineEdit::textEdited, w, [w, id] { w->Handler().OnEditChange(id); });
        }
    }
    auto* combo = new QComboBox(w);
    combo->setProperty(kIdProperty, kIdDatabase);
    combo->setEditable(false);
    QRect comboRect = dlu.Rect(kDatabaseRect);
    // The template height covers the dropped list too; a Qt combo box has only its closed field in
    // the layout.
    comboRect.setHeight(dlu.Y(kComboFieldHeight));
    combo->setGeometry(comboRect);
    combo->setMaxVisibleItems(std::max(1, (dlu.Y(kDatabaseRect.height) - comboRect.height()) / fm.height()));
    // Qt emits activated only when the user picks an entry, even the same one again, and not for
    // setCurrentIndex.
    QObject::connect(combo, &QComboBox::activated, w, [w] { w->Handler().OnSelChange(kIdDatabase); });
    w->combo = combo;
    // Labels come before the controls they name in the tab order; the edits and the combo
    // box were created in that order already, the buttons follow.
    auto* ok = new QPushButton(w);
    ok->setProperty(kIdProperty, kIdOk);
    ok->setGeometry(dlu.Rect(kOkRect));
    ok->setAutoDefault(true);
    // Enter pressed in an edit triggers the default button, and so OK.
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, w, [w] { w->Handler().OnCommand(kIdOk); });
    auto* cancel = new QPushButton(w);
    cancel->setProperty(kIdProperty, kIdCancel);
    cancel->setGeometry(dlu.Rect(kCancelRect));
    cancel->setAutoDefault(true);
    QObject::connect(cancel, &QPushButton::clicked, w, [w] { w->Handler().OnCommand(kIdCancel); });

    // The frame starts at the origin and is centred in the part of the primary screen that is free
    // of task bars; without a screen it stays at the origin.
    QRect frame(0, 0, dlu.X(kTemplateWidth), dlu.Y(kTemplateHeight));
    if (QScreen* screen = QGuiApplication::primaryScreen())
        frame.moveCenter(screen->availableGeometry().center());
    w->setFixedSize(frame.size());
    w->setGeometry(frame);

    const QPointer<LoginWindow> guard(w);
    handler.OnInitDialog();
    // A handler may end the dialog within OnInitDialog. It is then not shown at all, as exec would
    // wait for an end that has already come.
    if (guard && !w->ended) {
        if (QLineEdit* user = Edit(kIdUser))
            user->setFocus(Qt::OtherFocusReason);
        w->exec();
    }
    // The result is copied before the window that holds it is destroyed. A loop left without
    // EndDialog counts as 0.
    const int32_t result = w->ended ? w->result : 0;
    window_.reset();
    return result;
}

// Stores the result before leaving the event loop. The window is not destroyed here, because this
// is normally called from one of its own signals; RunModal does that once exec has returned.
// Before the dialog is visible only the flag is set, and RunModal tests it.
void RdmLoginQtView::EndDialog(int32_t result)
{
    if (!window_)
        return;
    window_->ended = true;
    window_->result = result;
    if (window_->isVisible())
        window_->done(result);
}

void RdmLoginQtView::SetCaption(const std::string& text)
{
    if (window_)
        window_->setWindowTitle(QString::fromStdString(text));
}

// Works for edits, labels and buttons; other controls and unknown ids are ignored.
void RdmLoginQtView::SetItemText(int32_t id, const std::string& text)
{
    QWidget* control = Control(id);
    const QString shown = QString::fromStdString(text);
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        // Shown whole: the validator does not see a text the program sets.
        auto* validator = const_cast<CredentialValidator*>(
            dynamic_cast<const CredentialValidator*>(edit->validator()));
        edit->setValidator(nullptr);
        {
            // With signals blocked, neither textChanged nor any other report of this change leaves
            // the edit.
            const QSignalBlocker blocker(edit);
            edit->setText(shown);
        }
        edit->setProperty(kSetBytesProperty, QByteArray::fromStdString(text));
        // The text is read back from the edit, since a line edit may hold less than it was given,
        // for instance beyond its maximum length.
        edit->setProperty(kSetTextProperty, edit->text());
        if (validator) {
            // Without this the validator would compare with the old text: with "A" remembered, a
            // limit of 3 and 5 characters shown, deleting one would look like growth from 1 to 4
            // and be refused.
            validator->Reset(edit->text());
            edit->setValidator(validator);
        }
    } else if (auto* label = qobject_cast<QLabel*>(control)) {
        label->setText(shown);
    } else if (auto* button = qobject_cast<QPushButton*>(control)) {
        button->setText(shown);
    }
}

// Bytes that are not valid UTF-8 do not survive the way through QString, so an untouched edit
// answers from its stored bytes. The comparison is by text: typing something and undoing it brings
// the stored bytes back.
std::string RdmLoginQtView::GetItemText(int32_t id) const
{
    QWidget* control = Control(id);
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        // The bytes it was set to, for as long as the user has not changed them.
        if (edit->text() == edit->property(kSetTextProperty).toString())
            return edit->property(kSetBytesProperty).toByteArray().toStdString();
        return edit->text().toStdString();
    }
    if (auto* label = qobject_cast<QLabel*>(control))
        return label->text().toStdString();
    if (auto* button = qobject_cast<QPushButton*>(control))
        return button->text().toStdString();
    return {};
}

// The limit applies to later changes; a text already in the edit is left as it is, even when it is
// longer.
void RdmLoginQtView::LimitText(int32_t id, int32_t characters, int32_t bytes)
{
    if (QLineEdit* edit = Edit(id))
        edit->setValidator(new CredentialValidator(edit, characters, bytes));
}

void RdmLoginQtView::ComboReset(int32_t)
{
    if (QComboBox* combo = Combo()) {
        const QSignalBlocker blocker(combo);
        combo->clear();
    }
}

// Inserts in the order of the folded names, and an equal name goes after those already there. With
// "alpha" and "Beta" present, "ALPHA" goes to index 1. Duplicates are kept.
void RdmLoginQtView::ComboAdd(int32_t, const std::string& text)
{
    QComboBox* combo = Combo();
    if (!combo)
        return;
    const std::string key = kvoplatform::FoldName(text);
    int at = 0;
    while (at < combo->count()
        && kvoplatform::FoldName(combo->itemData(at, kEntryBytesRole).toByteArray().toStdString()) <= key)
        ++at;
    const QSignalBlocker blocker(combo);
    combo->insertItem(at, QString::fromStdString(text));
    combo->setItemData(at, QByteArray::fromStdString(text), kEntryBytesRole);
    // Qt selects the first entry put into an empty combo box that is not editable. That is undone,
    // so a selection comes only from the user or from ComboSelect.
    if (combo->count() == 1)
        combo->setCurrentIndex(-1);
}

int32_t RdmLoginQtView::ComboCount(int32_t) const
{
    QComboBox* combo = Combo();
    return combo ? combo->count() : 0;
}

// Returns the entry's bytes as they were added, not the text shown; an index outside the list
// gives an empty string.
std::string RdmLoginQtView::ComboText(int32_t, int32_t index) const
{
    QComboBox* combo = Combo();
    if (!combo || index < 0 || index >= combo->count())
        return {};
    return combo->itemData(index, kEntryBytesRole).toByteArray().toStdString();
}

// An index outside the list clears the selection.
void RdmLoginQtView::ComboSelect(int32_t, int32_t index)
{
    if (QComboBox* combo = Combo()) {
        const QSignalBlocker blocker(combo);
        combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
    }
}

int32_t RdmLoginQtView::ComboSelection(int32_t) const
{
    QComboBox* combo = Combo();
    return combo ? combo->currentIndex() : -1;
}

void RdmLoginQtView::EnableItem(int32_t id, bool enable)
{
    if (QWidget* control = Control(id))
        control->setEnabled(enable);
}

// An unknown id, or no running dialog, counts as disabled.
bool RdmLoginQtView::IsItemEnabled(int32_t id) const
{
    QWidget* control = Control(id);
    return control && control->isEnabled();
}

// The static view is created on the first call and lives until the program ends, so the pointer
// handed to LoginView stays valid. Repeated calls change nothing while it is installed.
void InstallQtLoginView()
{
    static RdmLoginQtView view;
    if (LoginView::Default() != &view)
        LoginView::SetDefault(&view);
}

} // namespace rdmlogin
