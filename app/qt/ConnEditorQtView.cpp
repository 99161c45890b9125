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

#include "KvoUtils/KvoWinUtils.h"
#include "platform/qt/QtDialogKit.h"

namespace conneditor {

namespace {

constexpr const char* kIconResource = ":/velmora/velmora-editor.png";
constexpr const char* kIdProperty = "kvoControlId";

// The template's controls, in dialog units: left, top, width, height.
struct DluRect {
    int x, y, width, height;
};
constexpr int kTemplateWidth = 274;
constexpr int kTemplateHeight = 123;
constexpr DluRect kComboRect { 131, 15, 130, 208 }; // the height includes the dropped list
constexpr DluRect kServerRect { 131, 33, 129, 14 };
constexpr DluRect kServiceRect { 131, 53, 129, 14 };
constexpr DluRect kTimeoutRect { 131, 73, 40, 14 };
constexpr DluRect kOkRect { 92, 102, 50, 14 };
constexpr DluRect kCancelRect { 146, 102, 50, 14 };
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

// Dialog units to pixels: a quarter of the font's average character width horizontally,
// an eighth of its height vertically.
class DluScale {
public:
    explicit DluScale(const QFont& font)
    {
        const QFontMetrics fm(font);
        baseX_ = (fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"))
                         / 26
                     + 1)
            / 2;
        baseY_ = fm.height();
    }
    int X(int dlu) const { return static_cast<int>(std::lround(dlu * baseX_ / 4.0)); }
    int Y(int dlu) const { return static_cast<int>(std::lround(dlu * baseY_ / 8.0)); }
    QRect Rect(const DluRect& r) const { return QRect(X(r.x), Y(r.y), X(r.width), Y(r.height)); }

private:
    int baseX_ = 1;
    int baseY_ = 1;
};

// Limits what is typed to `limit` bytes of UTF-8 (and so to as many characters). A line
// edit undoes a typed change only from a text that was acceptable, so a text over the limit
// that the program set may still be edited down.
class ByteLimitValidator final : public QValidator {
public:
    ByteLimitValidator(QObject* parent, int limit)
        : QValidator(parent)
        , limit_(limit)
    {
    }
    State validate(QString& input, int&) const override
    {
        return input.toUtf8().size() <= limit_ ? Acceptable : Invalid;
    }

private:
    int limit_;
};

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
    combo->insertItem(at, item);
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
    return combo && combo->currentIndex() >= 0 ? combo->currentText().toStdString() : std::string();
}

void ConnEditorQtView::SetEditText(int32_t id, const std::string& text)
{
    if (QLineEdit* edit = Edit(id))
        edit->setText(QString::fromStdString(text));
}

std::string ConnEditorQtView::GetEditText(int32_t id) const
{
    QLineEdit* edit = Edit(id);
    return edit ? edit->text().toStdString() : std::string();
}

void ConnEditorQtView::LimitEditText(int32_t id, int32_t limit)
{
    QLineEdit* edit = Edit(id);
    if (!edit)
        return;
    delete edit->validator();
    edit->setValidator(new ByteLimitValidator(edit, limit));
}

void ConnEditorQtView::ReportTooLong(int32_t id, int32_t)
{
    QLineEdit* edit = Edit(id);
    if (!edit)
        return;
    edit->setFocus(Qt::OtherFocusReason);
    edit->selectAll();
    QApplication::beep();
    QToolTip::showText(edit->mapToGlobal(QPoint(0, edit->height())),
        QString::fromStdString(kvoutils::LoadResString(20010, "Value too large", nullptr, false, true)),
        edit);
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
