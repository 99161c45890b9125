#include "qt/ConnEditorQtView.h"

#include <QApplication>
#include <QCollator>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolTip>
#include <QValidator>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "ConnEditorDlg.h"
#include "platform/qt/DluScale.h"
#include "platform/qt/QtDialogKit.h"

namespace conneditor {

namespace {

constexpr const char* kIconResource = ":/velmora/velmora-editor.png";
constexpr const char* kIdProperty = "kvoControlId";

using kvoplatform::DluRect;
using kvoplatform::DluScale;

// The template's controls, in dialog units: left, top, width, height.
constexpr int kTemplateWidth = 274;
constexpr int kTemplateHeight = 123;
constexpr DluRect kComboRect { 131, 15, 130, 208 }; // the height includes the dropped list
constexpr DluRect kServerRect { 131, 33, 129, 14 };
constexpr DluRect kServiceRect { 131, 53, 129, 14 };
constexpr DluRect kTimeoutRect { 131, 73, 40, 14 };
constexpr DluRect kOkRect { 92, 102, 50, 14 };
constexpr DluRect kCancelRect { 146, 102, 50, 14 };
constexpr DluRect kTestRect { 8, 102, 80, 14 };
// A drop-down list shows its selection in a field as high as an edit.
constexpr int kComboFieldHeight = 14;

struct StaticLabel {
    const char* text;
    DluRect rect;
};
constexpr StaticLabel kLabels[] = {
    { "Kapcsolat neve:", { 15, 17, 52, 8 } },
    { "Kiszolgáló (szerver):", { 15, 33, 63, 8 } },
    { "Adatbázis neve:", { 15, 53, 52, 8 } },
    { "Időtúllépés (másodperc):", { 15, 73, 78, 8 } },
};

// The dialog font of the Qt dialog kit: the template's "MS Sans Serif" 8 point.
QFont TemplateFont()
{
    const QtDialogKit rule;
    return rule.QtFont(nullptr);
}

// The length of a text in the unit of a limit.
qsizetype Measure(const QString& text, LimitUnit unit)
{
    return unit == LimitUnit::Bytes ? text.toUtf8().size() : static_cast<qsizetype>(text.toUcs4().size());
}

// Holds what is typed or pasted into an edit to a limit. A change that would take the text
// over it keeps what fits of the inserted text, whole characters only, and calls
// `overflow`; when nothing of it fits the change is undone. A text the program sets is
// accepted whole, and a text over the limit may be edited as long as it does not grow.
// The previous text is what the edit last reported through textChanged: a line edit
// validates a change before it reports it.
class EditLimiter final : public QValidator {
public:
    EditLimiter(QLineEdit* edit, int limit, LimitUnit unit, std::function<void()> overflow)
        : QValidator(edit)
        , limit_(limit)
        , unit_(unit)
        , overflow_(std::move(overflow))
        , previous_(edit->text())
    {
        QObject::connect(
            edit, &QLineEdit::textChanged, this, [this](const QString& text) { previous_ = text; });
    }

    // While on, every text is accepted as it is.
    void SetByProgram(bool on) { byProgram_ = on; }

    State validate(QString& input, int& pos) const override
    {
        if (byProgram_ || input == previous_)
            return Acceptable;
        const qsizetype size = Measure(input, unit_);
        if (size <= limit_ || size <= Measure(previous_, unit_))
            return Acceptable;
        // What was inserted lies between the start and the end that the new text shares
        // with the previous one, cut at whole characters.
        const qsizetype common = std::min(input.size(), previous_.size());
        qsizetype head = 0;
        while (head < common && input[head] == previous_[head])
            ++head;
        if (head > 0 && input[head - 1].isHighSurrogate())
            --head;
        qsizetype tail = 0;
        while (
            tail < common - head && input[input.size() - 1 - tail] == previous_[previous_.size() - 1 - tail])
            ++tail;
        if (tail > 0 && input[input.size() - tail].isLowSurrogate())
            --tail;
        const QString before = input.left(head);
        const QString after = input.right(tail);
        const QString inserted = input.mid(head, input.size() - head - tail);
        qsizetype room = limit_ - Measure(before, unit_) - Measure(after, unit_);
        QString fitting;
        for (qsizetype i = 0; i < inserted.size();) {
            const qsizetype n = inserted[i].isHighSurrogate() && i + 1 < inserted.size() ? 2 : 1;
            const QString character = inserted.mid(i, n);
            const qsizetype width = Measure(character, unit_);
            if (width > room)
                break;
            fitting += character;
            room -= width;
            i += n;
        }
        overflow_();
        const QString result = before + fitting + after;
        if (result == previous_)
            return Invalid;
        input = result;
        pos = static_cast<int>(before.size() + fitting.size());
        return Acceptable;
    }

private:
    int limit_;
    LimitUnit unit_;
    std::function<void()> overflow_;
    QString previous_;
    bool byProgram_ = false;
};

// Properties of an edit: the bytes SetEditText was given and the text it showed for them.
constexpr const char* kSetBytesProperty = "kvoSetBytes";
constexpr const char* kSetTextProperty = "kvoSetText";

// The hint: below the time-out edit, across the dialog.
constexpr DluRect kHintRect { 15, 90, 246, 8 };
// The gap between the hint and the buttons below it.
constexpr int kHintGap = 4;

} // namespace

// Template 102: Escape and the close box reach the handler as Cancel; while minimised the
// handler paints.
class ConnEditorWindow final : public QDialog {
public:
    explicit ConnEditorWindow(ConnEditorHandler& handler)
        : handler_(handler)
    {
    }

    ConnEditorHandler& Handler() { return handler_; }
    bool ended = false;
    int32_t result = 0;
    QComboBox* combo = nullptr;
    std::vector<QLabel*> labels;
    QLabel* hint = nullptr;
    // The template's geometry, which a hint may enlarge.
    int dluX = 0; // pixels of 100 horizontal dialog units
    int dluY = 0; // pixels of 100 vertical dialog units
    QSize baseSize;
    QRect baseOk;
    QRect baseCancel;
    QRect baseTest;

    void reject() override { handler_.OnCancel(); }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QDialog::paintEvent(event);
        if (isMinimized())
            handler_.OnPaint();
    }

private:
    ConnEditorHandler& handler_;
};

ConnEditorQtView::ConnEditorQtView() = default;
ConnEditorQtView::~ConnEditorQtView() = default;

QDialog* ConnEditorQtView::Window() const
{
    return window_.get();
}

QComboBox* ConnEditorQtView::Combo() const
{
    return window_ ? window_->combo : nullptr;
}

QLineEdit* ConnEditorQtView::Edit(int32_t id) const
{
    if (!window_)
        return nullptr;
    for (QLineEdit* edit : window_->findChildren<QLineEdit*>(Qt::FindDirectChildrenOnly))
        if (edit->property(kIdProperty).toInt() == id)
            return edit;
    return nullptr;
}

QPushButton* ConnEditorQtView::Button(int32_t id) const
{
    if (!window_)
        return nullptr;
    for (QPushButton* button : window_->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
        if (button->property(kIdProperty).toInt() == id)
            return button;
    return nullptr;
}

std::vector<QLabel*> ConnEditorQtView::Labels() const
{
    return window_ ? window_->labels : std::vector<QLabel*>();
}

QLabel* ConnEditorQtView::Hint() const
{
    return window_ ? window_->hint : nullptr;
}

QComboBox* ConnEditorQtView::ComboById(int32_t id) const
{
    QComboBox* combo = Combo();
    return combo && combo->property(kIdProperty).toInt() == id ? combo : nullptr;
}

int32_t ConnEditorQtView::RunModal(ConnEditorHandler& handler)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return -1;
    window_ = std::make_unique<ConnEditorWindow>(handler);
    ConnEditorWindow* w = window_.get();
    w->setObjectName(QStringLiteral("KvoDialog%1").arg(kTemplateId));
    w->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
        | Qt::WindowCloseButtonHint);
    w->setWindowTitle(QStringLiteral("Velmora"));
    const QFont font = TemplateFont();
    w->setFont(font);
    const DluScale dlu(font);
    const QFontMetrics fm(font);

    auto* combo = new QComboBox(w);
    combo->setProperty(kIdProperty, kIdConnection);
    combo->setEditable(false);
    QRect comboRect = dlu.Rect(kComboRect);
    comboRect.setHeight(dlu.Y(kComboFieldHeight));
    combo->setGeometry(comboRect);
    combo->setMaxVisibleItems(std::max(1, (dlu.Y(kComboRect.height) - comboRect.height()) / fm.height()));
    QObject::connect(
        combo, &QComboBox::currentIndexChanged, w, [w] { w->Handler().OnSelChange(kIdConnection); });
    w->combo = combo;

    const std::pair<int32_t, DluRect> edits[]
        = { { kIdServer, kServerRect }, { kIdService, kServiceRect }, { kIdTimeout, kTimeoutRect } };
    for (const auto& [id, rect] : edits) {
        auto* edit = new QLineEdit(w);
        edit->setProperty(kIdProperty, id);
        edit->setGeometry(dlu.Rect(rect));
        QObject::connect(edit, &QLineEdit::textChanged, w, [w, id = id] { w->Handler().OnEditChange(id); });
    }

    auto* ok = new QPushButton(QStringLiteral("Mentés"), w);
    ok->setProperty(kIdProperty, kIdOk);
    ok->setGeometry(dlu.Rect(kOkRect));
    ok->setAutoDefault(true);
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, w, [w] { w->Handler().OnOK(); });
    auto* cancel = new QPushButton(QStringLiteral("Mégsem"), w);
    cancel->setProperty(kIdProperty, kIdCancel);
    cancel->setGeometry(dlu.Rect(kCancelRect));
    cancel->setAutoDefault(true);
    QObject::connect(cancel, &QPushButton::clicked, w, [w] { w->Handler().OnCancel(); });
    auto* test = new QPushButton(QStringLiteral("Kapcsolat próbája..."), w);
    test->setProperty(kIdProperty, kIdTest);
    test->setGeometry(dlu.Rect(kTestRect));
    test->setAutoDefault(true);
    QObject::connect(test, &QPushButton::clicked, w, [w] { w->Handler().OnTest(); });

    for (const StaticLabel& spot : kLabels) {
        auto* label = new QLabel(QString::fromUtf8(spot.text), w);
        QRect rect = dlu.Rect(spot.rect);
        // The platform's font may be wider than the template's: a label grows to its text
        // (there is room up to the controls) rather than being cut.
        const QSize hint = label->sizeHint();
        rect.setWidth(std::max(rect.width(), hint.width()));
        rect.setHeight(std::max(rect.height(), hint.height()));
        label->setGeometry(rect);
        w->labels.push_back(label);
    }

    QRect frame(0, 0, dlu.X(kTemplateWidth), dlu.Y(kTemplateHeight));
    if (QScreen* screen = QGuiApplication::primaryScreen())
        frame.moveCenter(screen->availableGeometry().center());
    w->setFixedSize(frame.size());
    w->setGeometry(frame);
    w->dluX = dlu.X(100);
    w->dluY = dlu.Y(100);
    w->baseSize = frame.size();
    w->baseOk = ok->geometry();
    w->baseCancel = cancel->geometry();
    w->baseTest = test->geometry();

    const QPointer<ConnEditorWindow> guard(w);
    const bool defaultFocus = handler.OnInitDialog();
    if (guard && !w->ended) {
        if (defaultFocus)
            combo->setFocus(Qt::OtherFocusReason);
        w->exec();
    }
    const int32_t result = w->ended ? w->result : 0;
    window_.reset();
    return result;
}

void ConnEditorQtView::EndDialog(int32_t result)
{
    if (!window_)
        return;
    window_->ended = true;
    window_->result = result;
    if (window_->isVisible())
        window_->done(result);
}

void ConnEditorQtView::ComboResetContent(int32_t id)
{
    if (QComboBox* combo = ComboById(id)) {
        const QSignalBlocker block(combo);
        combo->clear();
    }
}

void ConnEditorQtView::ComboAddString(int32_t id, const std::string& text)
{
    QComboBox* combo = ComboById(id);
    if (!combo)
        return;
    const QString item = QString::fromStdString(text);
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    int at = 0;
    while (at < combo->count() && collator.compare(combo->itemText(at), item) <= 0)
        ++at;
    const QSignalBlocker block(combo);
    // The entry keeps its name's bytes: Qt shows bytes that are not UTF-8 as U+FFFD.
    combo->insertItem(at, item, QByteArray::fromStdString(text));
    // A drop-down list selects nothing until told to.
    if (combo->count() == 1)
        combo->setCurrentIndex(-1);
}

int32_t ConnEditorQtView::ComboGetCount(int32_t id) const
{
    QComboBox* combo = ComboById(id);
    return combo ? static_cast<int32_t>(combo->count()) : 0;
}

void ConnEditorQtView::ComboSetCurSel(int32_t id, int32_t index)
{
    if (QComboBox* combo = ComboById(id)) {
        const QSignalBlocker block(combo);
        combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
    }
}

std::string ConnEditorQtView::ComboGetText(int32_t id) const
{
    QComboBox* combo = ComboById(id);
    return combo && combo->currentIndex() >= 0
        ? combo->itemData(combo->currentIndex()).toByteArray().toStdString()
        : std::string();
}

void ConnEditorQtView::SetEditText(int32_t id, const std::string& text)
{
    QLineEdit* edit = Edit(id);
    if (!edit)
        return;
    const QString shown = QString::fromStdString(text);
    edit->setProperty(kSetBytesProperty, QByteArray::fromStdString(text));
    edit->setProperty(kSetTextProperty, shown);
    auto* limiter = edit->findChild<EditLimiter*>(QString(), Qt::FindDirectChildrenOnly);
    if (limiter)
        limiter->SetByProgram(true);
    edit->setText(shown);
    if (limiter)
        limiter->SetByProgram(false);
}

std::string ConnEditorQtView::GetEditText(int32_t id) const
{
    QLineEdit* edit = Edit(id);
    if (!edit)
        return {};
    const QString text = edit->text();
    // Unchanged since SetEditText: its own bytes, not what Qt made of them.
    if (text == edit->property(kSetTextProperty).toString())
        return edit->property(kSetBytesProperty).toByteArray().toStdString();
    return text.toStdString();
}

void ConnEditorQtView::LimitEditText(int32_t id, int32_t limit, LimitUnit unit)
{
    QLineEdit* edit = Edit(id);
    if (!edit)
        return;
    if (auto* old = edit->findChild<EditLimiter*>(QString(), Qt::FindDirectChildrenOnly)) {
        edit->setValidator(nullptr);
        delete old;
    }
    edit->setValidator(new EditLimiter(edit, limit, unit, [this, edit, id, limit] {
        ShowEditMessage(edit, QString::fromStdString(TooLongMessage(id, limit)));
    }));
}

void ConnEditorQtView::ReportTooLong(int32_t id, int32_t limit)
{
    if (QLineEdit* edit = Edit(id))
        ShowEditMessage(edit, QString::fromStdString(TooLongMessage(id, limit)));
}

void ConnEditorQtView::ShowEditMessage(QLineEdit* edit, const QString& message)
{
    // Only a message: the focus and the selections stay where the user has them.
    lastEditMessage_ = message;
    QApplication::beep();
    QToolTip::showText(edit->mapToGlobal(QPoint(0, edit->height())), message, edit);
}

void ConnEditorQtView::ShowHint(const std::string& text)
{
    if (!window_)
        return;
    ConnEditorWindow* w = window_.get();
    delete w->hint;
    w->hint = nullptr;
    Button(kIdOk)->setGeometry(w->baseOk);
    Button(kIdCancel)->setGeometry(w->baseCancel);
    Button(kIdTest)->setGeometry(w->baseTest);
    w->setFixedSize(w->baseSize);
    if (text.empty())
        return;
    auto* hint = new QLabel(QString::fromStdString(text), w);
    hint->setObjectName(QStringLiteral("hint"));
    hint->setWordWrap(true);
    hint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    const QRect rect(static_cast<int>(std::lround(kHintRect.x * w->dluX / 100.0)),
        static_cast<int>(std::lround(kHintRect.y * w->dluY / 100.0)),
        static_cast<int>(std::lround(kHintRect.width * w->dluX / 100.0)), 0);
    hint->setGeometry(rect.x(), rect.y(), rect.width(), hint->heightForWidth(rect.width()));
    hint->show();
    w->hint = hint;
    // The buttons move down as far as the hint needs, and the window grows with them.
    const int gap = static_cast<int>(std::lround(kHintGap * w->dluY / 100.0));
    const int shift = std::max(0, hint->geometry().bottom() + 1 + gap - w->baseOk.top());
    Button(kIdOk)->setGeometry(w->baseOk.translated(0, shift));
    Button(kIdCancel)->setGeometry(w->baseCancel.translated(0, shift));
    Button(kIdTest)->setGeometry(w->baseTest.translated(0, shift));
    w->setFixedSize(w->baseSize.width(), w->baseSize.height() + shift);
}

void ConnEditorQtView::EnableButton(int32_t id, bool enable)
{
    if (QPushButton* button = Button(id))
        button->setEnabled(enable);
}

bool ConnEditorQtView::IsButtonEnabled(int32_t id) const
{
    QPushButton* button = Button(id);
    return button && button->isEnabled();
}

DlgIcon* ConnEditorQtView::LoadProgramIcon(int32_t resourceId)
{
    if (resourceId != kIconId)
        return nullptr;
    if (icon_.isNull())
        icon_ = QIcon(QString::fromLatin1(kIconResource));
    return icon_.isNull() ? nullptr : reinterpret_cast<DlgIcon*>(&icon_);
}

void ConnEditorQtView::SetIcon(DlgIcon* icon, bool)
{
    // Qt picks the large and the small form from the same icon.
    if (window_ && icon)
        window_->setWindowIcon(*reinterpret_cast<QIcon*>(icon));
}

bool ConnEditorQtView::IsMinimized() const
{
    return window_ && window_->isMinimized();
}

void ConnEditorQtView::DrawIconCentred(DlgIcon* icon)
{
    if (!window_ || !icon)
        return;
    const QIcon& qicon = *reinterpret_cast<QIcon*>(icon);
    const int side = window_->style()->pixelMetric(QStyle::PM_LargeIconSize);
    QRect rect(0, 0, side, side);
    rect.moveCenter(window_->rect().center());
    QPainter painter(window_.get());
    qicon.paint(&painter, rect);
}

DlgFontDesc ConnEditorQtView::DialogFont() const
{
    const QFont font = window_ ? window_->font() : TemplateFont();
    DlgFontDesc desc;
    desc.face = font.family().toStdString();
    desc.height = -(font.pixelSize() > 0 ? font.pixelSize() : QFontMetrics(font).height());
    desc.charset = 0;
    return desc;
}

} // namespace conneditor
