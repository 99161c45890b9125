/*
 * Runs modal dialogs and their controls on Qt widgets behind opaque handles, and answers the
 * questions about text sizes, metrics and colours that layouts ask. RunModal builds a KvoQtDialog,
 * lets the handler fill it in OnInitDialog and then enters exec; clicks, Escape, the close box and
 * F1 go back to the handler, which finishes through EndDialog. Controls are Qt children of their
 * dialog and are found again by an id kept in a widget property. Many failing calls leave a code
 * in lastError_ through Fail, and work that needs fonts, styles or screens depends on a
 * QApplication.
 */
#include "platform/qt/QtDialogKit.h"

#include <QApplication>
#include <QBrush>
#include <QCloseEvent>
#include <QDialog>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

#include "platform/qt/DluScale.h"

// A modal dialog of the kit: Escape and the close box reach the handler as command 2 and
// the dialog stays open unless the handler ends it; F1 reaches it as the help key.
class KvoQtDialog final : public QDialog {
public:
    // Keeps a reference to the handler, which must outlive the dialog; RunModal has it for the
    // length of its call.
    KvoQtDialog(QWidget* parent, DialogHandler& handler)
        : QDialog(parent)
        , handler_(handler)
    {
    }

    DialogHandler& Handler() { return handler_; }
    DlgWindow* Handle() { return QtDialogKit::Handle(this); }

    void End(int32_t result)
    {
        // Recorded before the visibility test because the handler may end the dialog in
        // OnInitDialog, before it is shown; RunModal then sees the flag and skips exec. For a
        // visible dialog, done hides it and makes exec return.
        ended = true;
        endResult = result;
        if (isVisible())
            done(result);
    }

    bool ended = false;
    int32_t endResult = 0;
    bool foregroundPending = false;

    // QDialog calls this for Escape and, from its close event, for the close box. Leaving out the
    // base call is what keeps the dialog open; QDialog ignores a close event if the dialog is
    // still visible afterwards.
    void reject() override { handler_.OnCommand(Handle(), 2); }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // F1 with a modifier goes on to QDialog like other keys. The base call must stay, as it
        // turns Enter into the default button and Escape into reject.
        if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
            handler_.OnHelp(Handle());
            return;
        }
        QDialog::keyPressEvent(event);
    }

    void showEvent(QShowEvent* event) override
    {
        QDialog::showEvent(event);
        // Carries out a SetForeground that came before the dialog was visible. Clearing the flag
        // makes it happen once, not on every later show.
        if (foregroundPending) {
            foregroundPending = false;
            raise();
            activateWindow();
        }
    }

private:
    DialogHandler& handler_;
};

namespace {

// Names of the controls' identifiers on their widgets.
constexpr const char* kIdProperty = "kvoControlId";
// The template's font, and what stands for it here.
constexpr const char* kTemplateFace = "MS Sans Serif";
constexpr int kTemplatePoints = 8;
// The frame that rectangles of top-level windows include on each side. The window
// manager's real frame is unknown before a window is shown and lies outside the client
// geometry; layouts made for framed windows expect a few pixels of it.
constexpr int kNominalFrame = 3;

bool AppAvailable()
{
    // The cast gives null for a plain QCoreApplication as well as for none, since widgets, styles
    // and system fonts need the full QApplication.
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

QString DefaultFamily()
{
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

int Dpi()
{
    QScreen* screen = AppAvailable() ? QGuiApplication::primaryScreen() : nullptr;
    // 96 dots per inch is assumed without a screen, so sizes can still be computed.
    return screen ? static_cast<int>(std::lround(screen->logicalDotsPerInchY())) : 96;
}

int PointsToPixels(int points)
{
    // A point is 1/72 inch: 8 points at 96 dpi are 10.67, rounded to 11 pixels.
    return static_cast<int>(std::lround(points * Dpi() / 72.0));
}

QFont FromDesc(const DlgFontDesc& desc)
{
    QFont font(desc.face.empty() || desc.face == kTemplateFace ? DefaultFamily()
                                                               : QString::fromStdString(desc.face));
    font.setStyleHint(QFont::SansSerif);
    // The sign is dropped, so -11 and 11 both give 11 pixels. Zero leaves the font's default size,
    // as Qt accepts only positive pixel sizes.
    if (desc.height != 0)
        font.setPixelSize(std::abs(desc.height));
    // Qt's weights run from 1 to 1000; values outside are pulled to the nearer end before the
    // cast.
    font.setWeight(static_cast<QFont::Weight>(std::clamp(desc.weight, 1, 1000)));
    font.setItalic(desc.italic);
    font.setUnderline(desc.underline);
    font.setStrikeOut(desc.strikeOut);
    return font;
}

QColor ToQColor(DlgColor c)
{
    // Red is in the low byte: 0x336699 gives red 0x99, green 0x66 and blue 0x33. Bits above the
    // low 24 are ignored.
    return QColor(
        static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF));
}

DlgColor FromQColor(const QColor& c)
{
    return DlgRgb(
        static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()), static_cast<uint8_t>(c.blue()));
}

QRect ToQRect(const DlgRect& r)
{
    return QRect(r.x, r.y, r.width, r.height);
}

DlgRect FromQRect(const QRect& r)
{
    return { r.x(), r.y(), r.width(), r.height() };
}

// Lengths of the UTF-8 sequence starting with `lead`; a stray byte is one character.
std::size_t SequenceLength(unsigned char lead)
{
    // Tested from the highest range down: 0xE2, which starts the euro sign, gives 3, and a
    // continuation byte such as 0x82 gives 1. The length is only what the lead byte promises, so
    // FitText also limits it to the bytes left.
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// The height of `text` as one line of a text control: the controls are QTextEdits, whose
// document gives every line a whole number of pixels from the ascent, descent and leading
// of the fonts it really uses (a fallback font for some characters included), which can be
// more than the font's line spacing.
int LaidOutLineHeight(const QFont& font, const QString& text)
{
    QTextDocument doc;
    // CreateTextControl sets its document margin to 0 too. The two must agree, or heights measured
    // here would not match the controls.
    doc.setDocumentMargin(0);
    doc.setDefaultFont(font);
    doc.setPlainText(text);
    // Rounded up, so a fraction of a pixel does not cut off the bottom of the line.
    return static_cast<int>(std::ceil(doc.size().height()));
}

QStyle::StandardPixmap PixmapOf(SystemIcon icon)
{
    switch (icon) {
    case SystemIcon::Stop:
        return QStyle::SP_MessageBoxCritical;
    case SystemIcon::Question:
        return QStyle::SP_MessageBoxQuestion;
    case SystemIcon::Exclamation:
        return QStyle::SP_MessageBoxWarning;
    case SystemIcon::Information:
        break;
    }
    return QStyle::SP_MessageBoxInformation;
}

QPixmap IconPixmap(SystemIcon icon)
{
    QStyle* style = QApplication::style();
    const int size = style->pixelMetric(QStyle::PM_MessageBoxIconSize);
    return style->standardIcon(PixmapOf(icon)).pixmap(size, size);
}

// Icon handles carry the icon's number; the pixmap is made when a control needs it.
DlgIcon* IconHandle(SystemIcon icon)
{
    // One is added so that an icon numbered 0 does not become the null handle, which
    // CreateIconControl takes as no icon. IconOf subtracts it again.
    return reinterpret_cast<DlgIcon*>(static_cast<std::uintptr_t>(icon) + 1);
}

SystemIcon IconOf(DlgIcon* handle)
{
    return static_cast<SystemIcon>(reinterpret_cast<std::uintptr_t>(handle) - 1);
}

} // namespace

QtDialogKit::QtDialogKit() = default;
QtDialogKit::~QtDialogKit() = default;

bool QtDialogKit::Fail(int32_t code)
{
    // Returns false so that a bool method can record the code and leave in one statement.
    lastError_ = code;
    return false;
}

bool QtDialogKit::HaveApp()
{
    return AppAvailable() || Fail(ENODEV);
}

KvoQtDialog* QtDialogKit::Dialog(DlgWindow* dialog)
{
    // KvoQtDialog has no Q_OBJECT macro, so dynamic_cast is what tells it from other dialogs.
    // Handles of controls and null end in EINVAL.
    auto* d = dynamic_cast<KvoQtDialog*>(Widget(dialog));
    if (!d)
        Fail(EINVAL);
    return d;
}

QFont QtDialogKit::QtFont(DlgFont* font) const
{
    // A null handle means the dialog font, built anew on each call. Others must come from
    // CreateFont, since the cast checks nothing.
    return font ? *reinterpret_cast<QFont*>(font) : FromDesc(DialogFont());
}

// --- DialogKit

int32_t QtDialogKit::RunModal(DlgWindow* owner, const DlgTemplate& tmpl, DialogHandler& handler)
{
    if (!HaveApp())
        return -1;
    // The owner becomes the Qt parent and deletes the dialog if it is destroyed first, although
    // unique_ptr also owns it; the guard below settles which of the two did.
    auto dialog = std::make_unique<KvoQtDialog>(Widget(owner), handler);
    dialog->setObjectName(QStringLiteral("KvoDialog%1").arg(tmpl.id));
    // CustomizeWindowHint drops the default title bar hints, so the ones listed here decide what
    // it shows.
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
        | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    dialog->setWindowTitle(QString::fromStdString(tmpl.caption));
    DlgFontDesc fontDesc = DialogFont();
    if (!(tmpl.fontFace.empty() || tmpl.fontFace == kTemplateFace))
        fontDesc.face = tmpl.fontFace;
    // The size always comes from the template; the 8 points in DialogFont apply only where no
    // template is at hand.
    fontDesc.height = -PointsToPixels(tmpl.fontPoints);
    const QFont font = FromDesc(fontDesc);
    dialog->setFont(font);

    // Measures the font the dialog itself uses, so the dialog grows with its text. With a
    // horizontal base of 7, 200 units are 200 * 7 / 4 = 350 pixels.
    const kvoplatform::DluScale dlu(font);
    const int width = dlu.X(tmpl.widthDlu);
    const int height = dlu.Y(tmpl.heightDlu);
    QRect rect(0, 0, width, height);
    if (tmpl.centred)
        rect.moveCenter(QGuiApplication::primaryScreen()->geometry().center());
    dialog->setFixedSize(width, height);
    dialog->setGeometry(rect);

    // Added before OnInitDialog, so GetFocus can already find the dialog while the handler builds
    // it. A dialog run from within another goes behind it in the list, making back() the
    // innermost.
    running_.push_back(dialog.get());
    // Becomes null when the dialog is deleted, which can happen inside the handler or exec if the
    // owner goes. Members of the dialog may be read afterwards only once this has been tested.
    QPointer<KvoQtDialog> guard(dialog.get());
    handler.OnInitDialog(dialog->Handle());
    if (guard && !dialog->ended)
        dialog->exec();
    running_.erase(std::find(running_.begin(), running_.end(), dialog.get()));
    // The object no longer exists, so release stops unique_ptr from deleting it a second time.
    if (!guard) {
        // The owner took the dialog with it.
        dialog.release();
        return 0;
    }
    // A loop that stopped without EndDialog gives 0, the same as a dialog lost with its owner; -1
    // is kept for a missing application.
    return dialog->ended ? dialog->endResult : 0;
}

bool QtDialogKit::EndDialog(DlgWindow* dialog, int32_t result)
{
    KvoQtDialog* d = Dialog(dialog);
    if (!d)
        return false;
    d->End(result);
    return true;
}

DlgWindow* QtDialogKit::CreateTextControl(DlgWindow* dialog, int32_t id, const DlgRect& rect,
    const std::string& text, const TextControlStyle& style, DlgFont* font)
{
    KvoQtDialog* d = Dialog(dialog);
    if (!d)
        return nullptr;
    // The dialog owns the control as its Qt parent, so the returned handle is good only while the
    // dialog lives.
    auto* edit = new QTextEdit(d);
    edit->setProperty(kIdProperty, id);
    edit->setReadOnly(true);
    edit->setAcceptRichText(false);
    edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // A click gives it the focus for selecting text, but it stays out of the Tab order.
    edit->setFocusPolicy(Qt::ClickFocus);
    edit->setLineWrapMode(QTextEdit::WidgetWidth);
    // A word longer than the line is broken inside, as there is no horizontal scroll bar to reach
    // the rest.
    edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit->setVerticalScrollBarPolicy(style.vScroll ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    if (style.clientEdge)
        edit->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    else if (style.border)
        edit->setFrameStyle(QFrame::Box | QFrame::Plain);
    else
        edit->setFrameStyle(QFrame::NoFrame);
    if (font)
        edit->setFont(QtFont(font));
    QTextDocument* doc = edit->document();
    doc->setDocumentMargin(0);
    QTextOption option = doc->defaultTextOption();
    option.setAlignment(style.align == TextAlign::Centre ? Qt::AlignHCenter
            : style.align == TextAlign::Right            ? Qt::AlignRight
                                                         : Qt::AlignLeft);
    // defaultTextOption returned a copy, so the alignment takes effect only when it is set back.
    doc->setDefaultTextOption(option);
    edit->setPlainText(QString::fromStdString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    edit->setGeometry(ToQRect(rect));

    // Read-only text asks for its colours as a static control does.
    DlgColor textColor = 0;
    DlgColor background = 0;
    // A null brush keeps Qt's own colours. The palette stores its own copy of the brush, so the
    // control does not need the handle afterwards. The colours are asked for once, here, and not
    // at each repaint.
    if (DlgBrush* brush = d->Handler().OnCtlColor(dialog, id, CtlColorKind::Static, textColor, background)) {
        QPalette palette = edit->palette();
        palette.setColor(QPalette::Text, ToQColor(textColor));
        palette.setColor(QPalette::WindowText, ToQColor(textColor));
        palette.setBrush(QPalette::Base, *reinterpret_cast<QBrush*>(brush));
        palette.setBrush(QPalette::Window, *reinterpret_cast<QBrush*>(brush));
        edit->setPalette(palette);
    }
    // Qt keeps a child hidden when it is added to a parent already on screen, so it must be shown
    // explicitly.
    edit->show();
    return Handle(edit);
}

DlgWindow* QtDialogKit::CreateButton(
    DlgWindow* dialog, int32_t id, const DlgRect& rect, const std::string& text, bool isDefault)
{
    KvoQtDialog* d = Dialog(dialog);
    if (!d)
        return nullptr;
    auto* button = new QPushButton(QString::fromStdString(text), d);
    button->setProperty(kIdProperty, id);
    // Lets Enter press whichever button has the focus; when no such button has it, the default one
    // is pressed.
    button->setAutoDefault(true);
    button->setDefault(isDefault);
    button->setGeometry(ToQRect(rect));
    // Passing d as the context makes Qt drop the connection when the dialog is destroyed, so the
    // captured pointer is not used after that.
    QObject::connect(button, &QPushButton::clicked, d, [d, id] { d->Handler().OnCommand(d->Handle(), id); });
    button->show();
    if (isDefault)
        button->setFocus(Qt::OtherFocusReason);
    return Handle(button);
}

DlgIcon* QtDialogKit::LoadSystemIcon(SystemIcon icon)
{
    if (!HaveApp())
        return nullptr;
    // The pixmap is made here just to find out whether the style has one. It is not kept;
    // CreateIconControl makes it again from the number in the handle.
    if (IconPixmap(icon).isNull()) {
        Fail(ENOENT);
        return nullptr;
    }
    return IconHandle(icon);
}

DlgWindow* QtDialogKit::CreateIconControl(DlgWindow* dialog, int32_t id, int32_t x, int32_t y, DlgIcon* icon)
{
    KvoQtDialog* d = Dialog(dialog);
    if (!d)
        return nullptr;
    auto* label = new QLabel(d);
    label->setProperty(kIdProperty, id);
    QSize size(0, 0);
    if (icon) {
        const QPixmap pixmap = IconPixmap(IconOf(icon));
        label->setPixmap(pixmap);
        // Widget sizes are in device-independent pixels: a 64-pixel pixmap with a ratio of 2 takes
        // up 32. Without an icon the label is 0 by 0.
        size = pixmap.deviceIndependentSize().toSize();
    }
    label->setGeometry(x, y, size.width(), size.height());
    label->show();
    return Handle(label);
}

DlgWindow* QtDialogKit::GetControl(DlgWindow* dialog, int32_t id)
{
    // Cleared first, so a null result with error 0 means that a valid dialog has no such control.
    lastError_ = 0;
    QWidget* d = Widget(dialog);
    if (!d)
        return nullptr;
    for (QObject* child : d->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        const QVariant value = w ? w->property(kIdProperty) : QVariant();
        // Widgets without the property must be skipped by isValid, as their empty value converts
        // to 0 and would match id 0. Only direct children are searched, which is where the Create
        // methods put controls.
        if (value.isValid() && value.toInt() == id)
            return Handle(w);
    }
    return nullptr;
}

bool QtDialogKit::GetWindowRect(DlgWindow* window, DlgRect& rect)
{
    QWidget* w = Widget(window);
    if (!w)
        return Fail(EINVAL);
    // Both branches give screen coordinates. A client area at 100,100 of 200 by 150 is reported as
    // 97,97 of 206 by 156.
    if (w->isWindow())
        rect
            = FromQRect(w->geometry().adjusted(-kNominalFrame, -kNominalFrame, kNominalFrame, kNominalFrame));
    else
        rect = FromQRect(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()));
    return true;
}

bool QtDialogKit::GetChildRect(DlgWindow* child, DlgRect& rect)
{
    QWidget* w = Widget(child);
    if (!w)
        return Fail(EINVAL);
    // Relative to the parent, unlike GetWindowRect; MoveWindow takes a control's rectangle in this
    // form.
    rect = FromQRect(w->geometry());
    return true;
}

bool QtDialogKit::GetClientSize(DlgWindow* window, DlgSize& size)
{
    QWidget* w = Widget(window);
    if (!w)
        return Fail(EINVAL);
    size = { w->width(), w->height() };
    return true;
}

bool QtDialogKit::MoveWindow(DlgWindow* window, const DlgRect& rect, bool repaint)
{
    QWidget* w = Widget(window);
    if (!w)
        return Fail(EINVAL);
    if (w->isWindow()) {
        const QRect client
            = ToQRect(rect).adjusted(kNominalFrame, kNominalFrame, -kNominalFrame, -kNominalFrame);
        // Undoes the frame that GetWindowRect adds: 97,97 of 206 by 156 gives a client area of 200
        // by 150 at 100,100. The fixed size must change first, or the one set earlier would hold
        // the geometry to the old size.
        w->setFixedSize(client.size());
        w->setGeometry(client);
    } else {
        w->setGeometry(ToQRect(rect));
    }
    if (repaint)
        w->update();
    return true;
}

bool QtDialogKit::SetWindowText(DlgWindow* window, const std::string& text)
{
    QWidget* w = Widget(window);
    if (!w)
        return Fail(EINVAL);
    const QString qtext = QString::fromStdString(text);
    // Windows, buttons and text controls have a text to set; an icon label ends in EINVAL.
    if (w->isWindow())
        w->setWindowTitle(qtext);
    else if (auto* button = qobject_cast<QPushButton*>(w))
        button->setText(qtext);
    else if (auto* edit = qobject_cast<QTextEdit*>(w))
        edit->setPlainText(QString(qtext).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    else
        return Fail(EINVAL);
    return true;
}

bool QtDialogKit::ShowWindow(DlgWindow* window, bool show)
{
    QWidget* w = Widget(window);
    if (!w)
        return Fail(EINVAL);
    w->setVisible(show);
    return true;
}

bool QtDialogKit::IsWindowVisible(DlgWindow* window)
{
    QWidget* w = Widget(window);
    if (!w)
        return false;
    // For a control both parts must hold: nothing between it and its window is hidden, and the
    // window itself is on screen.
    return w->isWindow() ? w->isVisible() : w->isVisibleTo(w->window()) && w->window()->isVisible();
}

bool QtDialogKit::Redraw(DlgWindow* window)
{
    if (!HaveApp())
        return false;
    // With no window given, every visible top-level window is repainted instead.
    if (QWidget* w = Widget(window)) {
        w->update();
        return true;
    }
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible())
            w->update();
    return true;
}

bool QtDialogKit::SetSystemMenu(DlgWindow* dialog, bool present)
{
    KvoQtDialog* d = Dialog(dialog);
    if (!d)
        return false;
    // Read before the flags change, because Qt hides a window when its flags are set; a visible
    // dialog has to be shown again.
    const bool visible = d->isVisible();
    d->setWindowFlag(Qt::WindowSystemMenuHint, present);
    d->setWindowFlag(Qt::WindowCloseButtonHint, present);
    if (visible)
        d->show();
    return true;
}

bool QtDialogKit::SetTopmost(DlgWindow* dialog)
{
    KvoQtDialog* d = Dialog(dialog);
    if (!d)
        return false;
    // As in SetSystemMenu, setting the flag hides the window, so its state is noted first.
    const bool visible = d->isVisible();
    d->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    if (visible)
        d->show();
    return true;
}

bool QtDialogKit::SetForeground(DlgWindow* dialog)
{
    KvoQtDialog* d = Dialog(dialog);
    if (!d)
        return false;
    // A dialog not yet shown cannot be activated, as during OnInitDialog. The request is kept and
    // showEvent carries it out.
    if (!d->isVisible()) {
        d->foregroundPending = true;
        return true;
    }
    d->raise();
    d->activateWindow();
    return true;
}

DlgWindow* QtDialogKit::GetFocus()
{
    if (!AppAvailable())
        return nullptr;
    if (QWidget* w = QApplication::focusWidget())
        return Handle(w);
    // An inactive window keeps the widget that gets the focus when it is activated.
    return running_.empty() ? nullptr : Handle(running_.back()->focusWidget());
}

bool QtDialogKit::SetFocus(DlgWindow* window)
{
    QWidget* w = Widget(window);
    if (!w)
        return Fail(EINVAL);
    w->setFocus(Qt::OtherFocusReason);
    return true;
}

std::vector<TopLevelWindow> QtDialogKit::EnumTopLevelWindows()
{
    std::vector<TopLevelWindow> list;
    if (!AppAvailable())
        return list;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = w->windowType();
        if (type == Qt::Desktop)
            continue;
        // Compared as whole values, not tested as flags, because Qt's window types share bits:
        // Tool contains those of Popup and Dialog.
        const bool popup = type == Qt::Dialog || type == Qt::Sheet || type == Qt::Drawer || type == Qt::Popup
            || type == Qt::Tool || type == Qt::ToolTip || type == Qt::SplashScreen;
        const bool topmost = w->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        list.push_back({ Handle(w), popup, topmost });
    }
    return list;
}

bool QtDialogKit::IsWindowEnabled(DlgWindow* window)
{
    QWidget* w = Widget(window);
    return w && w->isEnabled();
}

bool QtDialogKit::EnableWindow(DlgWindow* window, bool enable)
{
    QWidget* w = Widget(window);
    if (!w)
        return Fail(EINVAL);
    w->setEnabled(enable);
    return true;
}

DlgBrush* QtDialogKit::CreateSolidBrush(DlgColor color)
{
    // The handle is a QBrush on the heap that the caller owns and must give back to DeleteBrush.
    return reinterpret_cast<DlgBrush*>(new QBrush(ToQColor(color)));
}

void QtDialogKit::DeleteBrush(DlgBrush* brush)
{
    delete reinterpret_cast<QBrush*>(brush);
}

void QtDialogKit::ShowErrorMessage(const std::string& text, const std::string& caption)
{
    // The hook comes first and replaces all display, even when an application exists. Without an
    // application the message goes to standard error, since a message box cannot be shown.
    if (errorMessageHook) {
        errorMessageHook(text, caption);
        return;
    }
    if (!AppAvailable()) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        return;
    }
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption),
        QString::fromStdString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")), QMessageBox::Ok);
    box.exec();
}

// --- TextMeasurer

DlgFontDesc QtDialogKit::DialogFont() const
{
    DlgFontDesc desc;
    desc.height = -PointsToPixels(kTemplatePoints);
    desc.weight = 400;
    desc.charset = 0;
    // Without an application the system font cannot be asked for, so the face stays empty;
    // FromDesc looks it up when it builds the font.
    if (AppAvailable())
        desc.face = DefaultFamily().toStdString();
    return desc;
}

DlgFont* QtDialogKit::CreateFont(const DlgFontDesc& desc)
{
    if (!HaveApp())
        return nullptr;
    // The caller owns this heap object and releases it with DeleteFont. QtFont hands out copies,
    // so widgets already using the font are not affected by that.
    return reinterpret_cast<DlgFont*>(new QFont(FromDesc(desc)));
}

void QtDialogKit::DeleteFont(DlgFont* font)
{
    delete reinterpret_cast<QFont*>(font);
}

int32_t QtDialogKit::LogPixelsY() const
{
    return Dpi();
}

bool QtDialogKit::FitText(DlgFont* font, const std::string& text, int32_t maxWidth, std::size_t& fit)
{
    fit = 0;
    if (!HaveApp())
        return false;
    // Each character as UTF-16 and where it ends in the UTF-8 text.
    QString qtext;
    std::vector<std::pair<qsizetype, std::size_t>> ends;
    // Pairs are needed because the lengths differ: for "aé" the ends are (1, 1) and (2, 3), and a
    // character outside the basic plane adds 2 UTF-16 units for 4 bytes. Cuts fall only at these
    // ends, never inside a character.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = std::min(text.size() - i, SequenceLength(static_cast<unsigned char>(text[i])));
        qtext += QString::fromUtf8(text.data() + i, static_cast<qsizetype>(n));
        i += n;
        ends.emplace_back(qtext.size(), i);
    }
    const QFontMetrics fm(QtFont(font));
    // The widths of prefixes grow with their length: search the longest that fits.
    std::size_t low = 0;
    std::size_t high = ends.size();
    while (low < high) {
        // Rounded up so the search always ends: with low 1 and high 2, rounding down would test 1
        // for ever. If just the first of two characters fits, mid 1 raises low to 1, mid 2 lowers
        // high to 1, and the loop stops.
        const std::size_t mid = (low + high + 1) / 2;
        if (fm.horizontalAdvance(qtext.left(ends[mid - 1].first)) <= maxWidth)
            low = mid;
        else
            high = mid - 1;
    }
    // low counts characters and fit counts bytes. Zero means that not even the first character
    // fits, or that the text is empty; the call still succeeds.
    fit = low == 0 ? 0 : ends[low - 1].second;
    return true;
}

bool QtDialogKit::TextExtent(DlgFont* font, const std::string& text, DlgSize& size)
{
    size = {};
    if (!HaveApp())
        return false;
    const QFont qfont = QtFont(font);
    const QString qtext = QString::fromStdString(text);
    // The width is that of the text on one line without wrapping. The height comes from a real
    // layout, so that a control sized from it shows the whole line.
    size = { QFontMetrics(qfont).horizontalAdvance(qtext), LaidOutLineHeight(qfont, qtext) };
    return true;
}

// --- SystemMetrics

int32_t QtDialogKit::Metric(SysMetric metric) const
{
    // Qt has no thin-border metric: its styles draw plain frames one pixel wide.
    constexpr int32_t kThinBorder = 1;
    // Without an application the fixed values below stand in for the style's, so layouts can still
    // be computed.
    QStyle* style = AppAvailable() ? QApplication::style() : nullptr;
    switch (metric) {
    case SysMetric::CxEdge:
    case SysMetric::CyEdge:
        return style ? style->pixelMetric(QStyle::PM_DefaultFrameWidth) : 2;
    case SysMetric::CxBorder:
    case SysMetric::CyBorder:
        return kThinBorder;
    case SysMetric::CxHScroll:
        return style ? style->pixelMetric(QStyle::PM_ScrollBarExtent) : 16;
    }
    return 0;
}

DlgColor QtDialogKit::Color(SysColor color) const
{
    const QPalette palette = AppAvailable() ? QApplication::palette() : QPalette();
    switch (color) {
    case SysColor::WindowText:
        return FromQColor(palette.color(QPalette::WindowText));
    case SysColor::Window:
        return FromQColor(palette.color(QPalette::Base));
    case SysColor::ButtonFace:
        break;
    }
    // The button colour is the answer for ButtonFace and for any value the switch does not name.
    return FromQColor(palette.color(QPalette::Button));
}

DlgSize QtDialogKit::ScreenSize() const
{
    QScreen* screen = AppAvailable() ? QGuiApplication::primaryScreen() : nullptr;
    if (!screen)
        return {};
    return { screen->geometry().width(), screen->geometry().height() };
}

QtDialogKit& InstallQtDialogKit()
{
    // Created on the first call and kept until the program ends, as the default kit is set by
    // pointer. Later calls install the same object again.
    static QtDialogKit kit;
    DialogKit::SetDefault(&kit);
    return kit;
}
