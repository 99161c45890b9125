/*
 * Tests the Qt dialog kit in two ways: contract tests run the same checks on it and on
 * RecordingDialogKit, so that both keep to one behaviour, and the others open real message boxes
 * with ShowMsgBox. Because a box blocks until it ends, each of those goes through WithShownBox,
 * which queues an action for the open dialog; the action copies out what is compared after the box
 * has ended. initTestCase has to install the kit first, since the helpers reach it through qtKit.
 * Reported error messages are gathered in errorMessages, and cleanup fails a test that leaves one
 * there.
 */
#include "platform/qt/QtDialogKit.h"

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "KvoUtils/KvoMsgBox.h"
#include "KvoUtils/KvoUtils.h"
#include "KvoUtils/KvoWinUtils.h"
#include "platform/DialogKitRecording.h"
#include "support/TempDir.h"

using namespace kvoutils;

namespace {

// Set once by initTestCase and not owned here; the helpers below dereference it, so they may be
// called only after that.
QtDialogKit* qtKit = nullptr;
std::vector<std::string> errorMessages;

// Runs `action` on the box's dialog once it is shown. A box the action leaves open is
// ended with -2, so that a fault shows as a wrong result instead of a hanging test.
int32_t WithShownBox(const std::function<void(QDialog*)>& action, const std::function<int32_t()>& show)
{
    // The zero timer cannot fire before show() runs an event loop, which is when the box is open.
    // Capturing by reference works because show() does not return until the box has ended.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            qWarning("no modal dialog is shown");
            return;
        }
        action(dialog);
        if (dialog->isVisible())
            qtKit->EndDialog(QtDialogKit::Handle(dialog), -2);
    });
    return show();
}

// Gives null both for an id the dialog lacks and for a control of another widget class; the
// details test relies on the first to see that the control does not exist yet.
template <class W = QWidget> W* ControlOf(QDialog* dialog, int32_t id)
{
    return qobject_cast<W*>(QtDialogKit::Widget(qtKit->GetControl(QtDialogKit::Handle(dialog), id)));
}

// Builds a dialog through the kit alone and checks what every kit promises; ends the
// dialog with 42.
class ContractHandler final : public DialogHandler {
public:
    explicit ContractHandler(DialogKit& kit)
        : kit_(kit)
    {
    }
    void OnInitDialog(DlgWindow* dialog) override
    {
        DlgSize client;
        DlgRect window;
        QVERIFY(kit_.GetClientSize(dialog, client));
        QVERIFY(client.width > 0 && client.height > 0);
        QVERIFY(kit_.GetWindowRect(dialog, window));
        // What the frame adds around the client area depends on the platform, so it is measured
        // here and used below to predict the client size after the move.
        const int32_t frameWidth = window.width - client.width;
        const int32_t frameHeight = window.height - client.height;
        QVERIFY(frameWidth >= 0 && frameHeight >= 0);

        const DlgRect moved { 100, 80, 300, 200 };
        QVERIFY(kit_.MoveWindow(dialog, moved, false));
        QVERIFY(kit_.GetWindowRect(dialog, window));
        QVERIFY(window == moved);
        QVERIFY(kit_.GetClientSize(dialog, client));
        QVERIFY((client == DlgSize { 300 - frameWidth, 200 - frameHeight }));

        const DlgRect textRect { 10, 5, 120, 40 };
        DlgWindow* text
            = kit_.CreateTextControl(dialog, 7, textRect, "egy\r\nkettő", TextControlStyle(), nullptr);
        QVERIFY(text);
        QCOMPARE(kit_.GetControl(dialog, 7), text);
        DlgRect r;
        QVERIFY(kit_.GetChildRect(text, r));
        QVERIFY(r == textRect);
        QVERIFY(kit_.MoveWindow(text, { 12, 6, 100, 30 }, true));
        QVERIFY(kit_.GetChildRect(text, r));
        QVERIFY((r == DlgRect { 12, 6, 100, 30 }));
        QVERIFY(!kit_.IsWindowVisible(text)); // the dialog is not shown yet

        DlgWindow* button = kit_.CreateButton(dialog, 1, { 10, 60, 75, 25 }, "&Igen", true);
        QVERIFY(button);
        // The focus has to be known while the dialog is still hidden, before it could become the
        // active window.
        QCOMPARE(kit_.GetFocus(), button);
        QCOMPARE(kit_.GetControl(dialog, 999), nullptr);
        QVERIFY(kit_.SetWindowText(dialog, "Cím"));
        // Ended before it was ever shown; RunModal still has to return 42 to dialogContract.
        QVERIFY(kit_.EndDialog(dialog, 42));
        completed = true;
    }
    void OnCommand(DlgWindow*, int32_t) override { }
    void OnHelp(DlgWindow*) override { }
    DlgBrush* OnCtlColor(DlgWindow*, int32_t, CtlColorKind, DlgColor&, DlgColor&) override { return nullptr; }

    // Set after the last check. A failed QVERIFY merely returns from OnInitDialog, so this tells
    // dialogContract that the handler ran and reached its end.
    bool completed = false;

private:
    DialogKit& kit_;
};

} // namespace

// Qt Test runs the private slots in order: initTestCase once, then init and cleanup around every
// test row. A slot ending in _data fills the table for the slot of the same name without the
// suffix.
class QtDialogKitTest : public QObject {
    Q_OBJECT

private:
    DialogKit& KitNamed(const QString& name)
    {
        // Any name but qt gives the recording kit. The cast gives both branches the common base
        // type, which the conditional needs to yield one reference.
        return name == "qt" ? static_cast<DialogKit&>(*qtKit) : fake_;
    }
    RecordingDialogKit fake_;

private slots:
    void initTestCase()
    {
        qtKit = &InstallQtDialogKit();
        // ShowMsgBox is called without a kit, so the tests of the message box reach Qt only if
        // this one is the default.
        QCOMPARE(&DialogKit::Default(), static_cast<DialogKit*>(qtKit));
        qtKit->errorMessageHook = [](const std::string& text, const std::string& caption) {
            errorMessages.push_back(caption + ": " + text);
        };
    }
    void init() { errorMessages.clear(); }
    void cleanup() { QCOMPARE(errorMessages.size(), std::size_t(0)); }

    // --- the same cases on the Qt kit and on the recording kit

    void measurerContract_data()
    {
        QTest::addColumn<QString>("kit");
        QTest::newRow("qt") << "qt";
        QTest::newRow("recording") << "recording";
    }
    void measurerContract()
    {
        QFETCH(QString, kit);
        TextMeasurer& m = KitNamed(kit).Measurer();
        const std::string word = "Mégse"; // six bytes, five characters
        DlgSize extent;
        QVERIFY(m.TextExtent(nullptr, word, extent));
        QVERIFY(extent.width > 0 && extent.height > 0);
        // Starts beyond any possible answer, so that a FitText that succeeds without writing it is
        // caught.
        std::size_t fit = 99;
        QVERIFY(m.FitText(nullptr, word, extent.width, fit));
        QCOMPARE(fit, word.size());
        // One pixel short of the full width must drop at least one character, and the cut may not
        // fall inside one. In UTF-8 the é takes bytes 1 and 2, so a fit of 2 would point at a
        // continuation byte (10xxxxxx), which the mask test below refuses.
        QVERIFY(m.FitText(nullptr, word, extent.width - 1, fit));
        QVERIFY(fit < word.size());
        QVERIFY(fit == 0 || (static_cast<unsigned char>(word[fit]) & 0xC0) != 0x80);
        QVERIFY(m.FitText(nullptr, word, 0, fit));
        QCOMPARE(fit, std::size_t(0));
        QVERIFY(m.FitText(nullptr, "", 100, fit));
        QCOMPARE(fit, std::size_t(0));
        // Fitting stops at whole characters of two bytes each.
        DlgSize two;
        QVERIFY(m.TextExtent(nullptr, "őű", two));
        // Room for two of the six characters gives 2 * 2 = 4 of the 12 bytes: fit counts bytes,
        // not characters.
        QVERIFY(m.FitText(nullptr, "őűőűőű", two.width, fit));
        QCOMPARE(fit, std::size_t(4));
        QVERIFY(m.TextExtent(nullptr, "", extent));
        QCOMPARE(extent.width, 0);

        const DlgFontDesc dialogFont = m.DialogFont();
        // Heights follow the Windows font convention, where a negative value gives the character
        // height instead of the cell height; the bold font below keeps to that sign.
        QVERIFY(dialogFont.height < 0);
        QVERIFY(m.LogPixelsY() > 0);
        DlgFontDesc bold = dialogFont;
        bold.weight = 700;
        bold.height = -19;
        DlgFont* font = m.CreateFont(bold);
        QVERIFY(font);
        DlgSize regular;
        DlgSize big;
        QVERIFY(m.TextExtent(nullptr, word, regular));
        QVERIFY(m.TextExtent(font, word, big));
        QVERIFY(big.width >= regular.width);
        // The caller has to give back a font it got from CreateFont once the measuring is done.
        m.DeleteFont(font);

        // Only relations are checked, since sizes and colours vary with screen and theme; text and
        // background must differ for anything to be readable.
        const SystemMetrics& s = KitNamed(kit).Metrics();
        QVERIFY(s.ScreenSize().width > 0 && s.ScreenSize().height > 0);
        QVERIFY(s.Metric(SysMetric::CxHScroll) > 0);
        QVERIFY(s.Metric(SysMetric::CxEdge) >= 0);
        QVERIFY(s.Color(SysColor::WindowText) != s.Color(SysColor::Window));
    }

    void dialogContract_data() { measurerContract_data(); }
    void dialogContract()
    {
        QFETCH(QString, kit);
        DialogKit& k = KitNamed(kit);
        ContractHandler handler(k);
        const DlgTemplate tmpl { kMsgBoxTemplate, 63, 34, true, "", "MS Sans Serif", 8 };
        QCOMPARE(k.RunModal(nullptr, tmpl, handler), 42);
        QVERIFY(handler.completed);
    }

    // --- the message box on the real dialog

    void escapeAndCloseBox_data()
    {
        // thenPress is the button pressed if the box survives the action. With Cancel present,
        // Escape gives 2, while a box that ignored it would end with 1 or 4. Yes-No has no
        // cancelling answer, so Escape must do nothing and the 7 comes from the press.
        QTest::addColumn<uint>("style");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("thenPress");
        QTest::addColumn<bool>("closeButton");
        QTest::addColumn<int>("result");
        QTest::newRow("ok only, escape") << 0x40000u << "escape" << 1 << false << 1;
        QTest::newRow("ok only, close box") << 0x40000u << "close" << 1 << false << 1;
        QTest::newRow("yes no, escape") << 0x4u << "escape" << 7 << false << 7;
        QTest::newRow("ok cancel, escape") << 0x1u << "escape" << 1 << true << 2;
        QTest::newRow("ok cancel, close box") << 0x1u << "close" << 1 << true << 2;
        QTest::newRow("ok cancel, cancel") << 0x1u << "none" << 2 << true << 2;
        QTest::newRow("retry cancel, escape") << 0x5u << "escape" << 4 << true << 2;
    }
    void escapeAndCloseBox()
    {
        QFETCH(uint, style);
        QFETCH(QString, action);
        QFETCH(int, thenPress);
        QFETCH(bool, closeButton);
        QFETCH(int, result);
        // Starts as the opposite of the expected value, so an action that did not run fails the
        // comparison.
        bool hadCloseButton = !closeButton;
        const int32_t got = WithShownBox(
            [&](QDialog* dialog) {
                hadCloseButton = dialog->windowFlags().testFlag(Qt::WindowCloseButtonHint);
                if (action == "escape")
                    QTest::keyClick(dialog, Qt::Key_Escape);
                else if (action == "close")
                    dialog->close();
                if (dialog->isVisible())
                    ControlOf<QPushButton>(dialog, thenPress)->click();
            },
            [&] { return ShowMsgBox(nullptr, "Cím", "Szöveg", "", style); });
        QCOMPARE(got, result);
        QCOMPARE(hadCloseButton, closeButton);
    }

    void detailsShowHideShow()
    {
        int collapsed = 0, expanded = 0, hidden = 0, again = 0, buttonsBottom = 0, detailsTop = 0;
        QTextEdit* created = nullptr;
        QTextEdit* reused = nullptr;
        bool shownAtFirst = false, visibleAfterHide = true;
        const int32_t result = WithShownBox(
            [&](QDialog* dialog) {
                // The details control is created on the first press of the details button, so at
                // this point the lookup must find nothing.
                shownAtFirst = ControlOf(dialog, kIdDetailsText) != nullptr;
                collapsed = dialog->height();
                auto* details = ControlOf<QPushButton>(dialog, kIdDetails);
                details->click();
                expanded = dialog->height();
                created = ControlOf<QTextEdit>(dialog, kIdDetailsText);
                // Leaving here keeps the box open, so WithShownBox ends it with -2 and the result
                // check below fails.
                if (!created)
                    return;
                buttonsBottom = details->geometry().bottom();
                detailsTop = created->geometry().top();
                // The second press hides the control without destroying it and shrinks the box to
                // its first height; the third must show the same object again, not a new one.
                details->click();
                hidden = dialog->height();
                visibleAfterHide = created->isVisible();
                details->click();
                again = dialog->height();
                reused = ControlOf<QTextEdit>(dialog, kIdDetailsText);
                QVERIFY(reused->isVisible());
                ControlOf<QPushButton>(dialog, kIdOk)->click();
            },
            [] { return ShowMsgBox(nullptr, "Cím", "Fő szöveg", "Hibakód:\t705\nSor:\t12", 0); });
        QCOMPARE(result, kIdOk);
        QVERIFY(!shownAtFirst);
        QVERIFY(created);
        QVERIFY(expanded > collapsed);
        QVERIFY(detailsTop > buttonsBottom);
        QCOMPARE(hidden, collapsed);
        QVERIFY(!visibleAfterHide);
        QCOMPARE(again, expanded);
        QCOMPARE(reused, created);
    }

    void coloursOfTheTexts()
    {
        _TextInfo main("Piros szöveg");
        main.font.color = DlgRgb(164, 0, 0);
        main.background = DlgRgb(255, 255, 0);
        QPalette mainPalette, detailsPalette;
        WithShownBox(
            [&](QDialog* dialog) {
                // Opened first, because the details control does not exist before; the palettes
                // are copied, as the widgets need not outlive the box.
                ControlOf<QPushButton>(dialog, kIdDetails)->click();
                mainPalette = ControlOf(dialog, kIdMainText)->palette();
                detailsPalette = ControlOf(dialog, kIdDetailsText)->palette();
            },
            [&] { return ShowMsgBox(nullptr, "", main, _TextInfo("részletek"), 0); });
        QCOMPARE(mainPalette.color(QPalette::Text), QColor(164, 0, 0));
        QCOMPARE(mainPalette.color(QPalette::Base), QColor(255, 255, 0));
        // Default colours: the window text on the button face, as a static control.
        const QPalette app = QApplication::palette();
        QCOMPARE(detailsPalette.color(QPalette::Text), app.color(QPalette::WindowText));
        QCOMPARE(detailsPalette.color(QPalette::Base), app.color(QPalette::Button));
        // If the two were the same colour, the check of the details background could not tell the
        // button face from a text field's background.
        QVERIFY(app.color(QPalette::Button) != app.color(QPalette::Base));
    }

    void taskModalDisablesPopups()
    {
        QDialog popup;
        popup.show();
        QWidget tool(nullptr, Qt::Tool);
        // Disabled beforehand, to see that the box gives back each window's earlier state instead
        // of enabling them all.
        tool.setEnabled(false);
        tool.show();
        QWidget mainWindow(nullptr, Qt::Window);
        mainWindow.show();
        bool popupDuring = true, toolDuring = true, mainDuring = false;
        WithShownBox(
            [&](QDialog* dialog) {
                popupDuring = popup.isEnabled();
                toolDuring = tool.isEnabled();
                mainDuring = mainWindow.isEnabled();
                ControlOf<QPushButton>(dialog, kIdOk)->click();
            },
            [] { return ShowMsgBox(nullptr, "", "Feladat-modális", "", kMsgBoxTaskModal); });
        // Of the three windows, the dialog and the tool window are disabled while the box is open.
        // The plain window stays enabled, as Qt's modality blocks its input without touching
        // isEnabled().
        QVERIFY(!popupDuring);
        QVERIFY(!toolDuring);
        QVERIFY(mainDuring);
        QVERIFY(popup.isEnabled());
        QVERIFY(!tool.isEnabled()); // it was disabled before
        QVERIFY(mainWindow.isEnabled());
    }

    void helpKeyWithoutExtensionDoesNothing()
    {
        bool open = false;
        QWidget* focusBefore = nullptr;
        QWidget* focusAfter = nullptr;
        const int32_t result = WithShownBox(
            [&](QDialog* dialog) {
                // Asked of the dialog, not the application: a window remembers its focus widget
                // even while it is not active.
                focusBefore = dialog->focusWidget();
                QTest::keyClick(dialog, Qt::Key_F1);
                ControlOf<QPushButton>(dialog, kIdHelp)->click();
                focusAfter = dialog->focusWidget();
                open = dialog->isVisible();
                // Escape can cancel because the style has a Cancel button; reaching kIdCancel also
                // shows that neither help request ended the box.
                QTest::keyClick(dialog, Qt::Key_Escape);
            },
            [] { return ShowMsgBox(nullptr, "", "Súgó nélkül", "", kMsgBoxHelp | kMsgBoxOkCancel); });
        QVERIFY(open);
        QVERIFY(focusBefore);
        QCOMPARE(focusAfter, focusBefore);
        QCOMPARE(result, kIdCancel);
    }

    void extensionCallbackGetsItsValuesAndFocusReturns()
    {
        struct Call {
            QWidget* box;
            int32_t id;
            intptr_t context;
            int32_t value;
        };
        std::vector<Call> calls;
        QDialog* shown = nullptr;
        _MsgBoxExt ext;
        // The key is the control id and 7 the value handed to the callback; the context of 55 goes
        // with it unchanged.
        ext.buttons[100] = { -1, "Extra", 7 };
        ext.context = 55;
        ext.helpValue = 3;
        // shown is captured by reference and set by the action before its first click, so it is
        // valid when the callback runs.
        ext.callback = [&](DlgWindow* box, int32_t id, intptr_t context, int32_t value) {
            calls.push_back({ QtDialogKit::Widget(box), id, context, value });
            ControlOf(shown, kIdMainText)->setFocus(); // taken away; the box gives it back
            return true;
        };
        QWidget* focusBefore = nullptr;
        QWidget* focusAfterButton = nullptr;
        QWidget* focusAfterHelp = nullptr;
        bool openAfterExtra = false;
        QString extraCaption;
        const int32_t result = WithShownBox(
            [&](QDialog* dialog) {
                shown = dialog;
                focusBefore = dialog->focusWidget();
                auto* extra = ControlOf<QPushButton>(dialog, 100);
                extraCaption = extra->text();
                extra->click();
                focusAfterButton = dialog->focusWidget();
                openAfterExtra = dialog->isVisible();
                QTest::keyClick(dialog, Qt::Key_F1);
                focusAfterHelp = dialog->focusWidget();
                ControlOf<QPushButton>(dialog, kIdOk)->click();
            },
            [&] { return ShowMsgBox(nullptr, "", _TextInfo("Kiterjesztés"), _TextInfo(), 0, &ext); });
        QCOMPARE(result, kIdOk);
        QCOMPARE(extraCaption, QString("Extra"));
        QVERIFY(openAfterExtra);
        // The extra button and F1 make two calls; the closing OK must not reach the callback.
        QCOMPARE(calls.size(), std::size_t(2));
        QCOMPARE(calls[0].box, static_cast<QWidget*>(shown));
        QCOMPARE(calls[0].id, 100);
        QCOMPARE(calls[0].context, intptr_t(55));
        QCOMPARE(calls[0].value, 7);
        QCOMPARE(calls[1].id, kIdHelp);
        QCOMPARE(calls[1].value, 3);
        QVERIFY(focusBefore);
        QCOMPARE(focusAfterButton, focusBefore);
        QCOMPARE(focusAfterHelp, focusBefore);
    }

    // A main text of several lines, in the error box's 14-point bold and in the dialog
    // font: the box measures the text as the text control lays it out, so its document
    // fits the control's viewport and no line is cut off.
    void manyLinesFitTheTextControl_data()
    {
        QTest::addColumn<bool>("errorFont");
        QTest::addColumn<int>("lines");
        QTest::newRow("error font, 7 lines") << true << 7;
        QTest::newRow("error font, 5 lines") << true << 5;
        QTest::newRow("dialog font, 7 lines") << false << 7;
    }
    void manyLinesFitTheTextControl()
    {
        QFETCH(bool, errorFont);
        QFETCH(int, lines);
        std::string text = "A /etc/kvo/hklm.reg fájl nem megfelelő szerkezetű!";
        // Starts at 2 because the first line is already there: for 7 lines it adds 2 to 7, and
        // each line break makes one block in the document.
        for (int i = 2; i <= lines; ++i)
            text += "\n" + std::to_string(i) + ". sor: ő és ű";
        _TextInfo main(text);
        if (errorFont) {
            main.font.size = 14;
            main.font.style = kFontBold;
        }
        int documentHeight = 0;
        int viewportHeight = 0;
        int blockCount = 0;
        bool scrollBar = true;
        const int32_t result = WithShownBox(
            [&](QDialog* dialog) {
                auto* edit = ControlOf<QTextEdit>(dialog, kIdMainText);
                QVERIFY(edit);
                // Pending layout work has to finish before the heights and the scroll bar's
                // visibility mean anything.
                QApplication::processEvents();
                QTextDocument* doc = edit->document();
                // The height is fractional; rounding up makes a line cut by part of a pixel count
                // as not fitting.
                documentHeight = static_cast<int>(std::ceil(doc->size().height()));
                viewportHeight = edit->viewport()->height();
                blockCount = doc->blockCount();
                scrollBar = edit->verticalScrollBar()->isVisible();
                ControlOf<QPushButton>(dialog, kIdOk)->click();
            },
            [&] { return ShowMsgBox(nullptr, "Hiba történt!", main, _TextInfo(), kMsgBoxTopmost); });
        QCOMPARE(result, kIdOk);
        QCOMPARE(blockCount, lines);
        QVERIFY(!scrollBar);
        QVERIFY2(documentHeight <= viewportHeight,
            qPrintable(
                QStringLiteral("document %1 px, viewport %2 px").arg(documentHeight).arg(viewportHeight)));
    }

    // The error box of the connection editor, kept as a picture for people to look at.
    void errorBoxRendersToPng()
    {
        const KvoFileExcept error(705, KVO_POS, StrVector("adat.txt"));
        _TextInfo main(std::string(error.what()).substr(0, 511));
        main.font.size = 14;
        main.font.style = kFontBold;
        main.font.color = DlgRgb(164, 0, 0);
        // Longer text is cut to 1023 bytes and a terminator. The c_str() pointers come from
        // temporaries, which live until the snprintf statement ends.
        char details[1024];
        std::snprintf(details, sizeof details, "%s\n%s\t%d\n%s",
            LoadResString(24050, "Additional datas:", nullptr, false, true).c_str(),
            LoadResString(24051, "ErrCode:", nullptr, false, true).c_str(), error.GetCode(),
            error.GetPosText("%s\t%s\n%s\t%s\n%s\t%d").c_str());
        const std::string title = LoadResString(24052, "Error occured:", nullptr, false, true);

        QImage collapsed, expanded;
        QFont mainFont;
        bool topmost = false;
        const int32_t result = WithShownBox(
            [&](QDialog* dialog) {
                topmost = dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
                mainFont = ControlOf(dialog, kIdMainText)->font();
                // Lets the open box finish its layout before it is grabbed; the same is needed
                // after the details open.
                QApplication::processEvents();
                collapsed = dialog->grab().toImage();
                ControlOf<QPushButton>(dialog, kIdDetails)->click();
                QApplication::processEvents();
                expanded = dialog->grab().toImage();
                ControlOf<QPushButton>(dialog, kIdOk)->click();
            },
            [&] { return ShowMsgBox(nullptr, title, main, _TextInfo(details), kMsgBoxTopmost); });
        QCOMPARE(result, kIdOk);
        QVERIFY(topmost);
        QVERIFY(mainFont.bold());
        // Points to pixels: at 96 per inch, 14 * 96 / 72 = 18.67, so 19.
        QCOMPARE(mainFont.pixelSize(), static_cast<int>(std::lround(14 * qtKit->LogPixelsY() / 72.0)));

        const auto dir = kvotest::ArtefactDir();
        const QString collapsedFile = QString::fromStdString((dir / "msgbox-error-collapsed.png").string());
        const QString expandedFile = QString::fromStdString((dir / "msgbox-error-details.png").string());
        QVERIFY(collapsed.save(collapsedFile));
        QVERIFY(expanded.save(expandedFile));
        qInfo("pictures: %s, %s", qPrintable(collapsedFile), qPrintable(expandedFile));

        for (const QImage* image : { &collapsed, &expanded }) {
            QVERIFY(!image->isNull());
            QSet<QRgb> colours;
            int redPixels = 0;
            for (int y = 0; y < image->height(); ++y)
                for (int x = 0; x < image->width(); ++x) {
                    const QColor c = image->pixelColor(x, y);
                    colours.insert(c.rgb());
                    // Adds 1 for each red pixel. The limits accept the main text's colour 164, 0,
                    // 0 and smoothed edges close to it, but not white or grey.
                    redPixels += c.red() > 120 && c.green() < 80 && c.blue() < 80;
                }
            QVERIFY2(colours.size() > 10, "the picture is blank");
            QVERIFY2(redPixels > 50, "the main text is not drawn in red");
        }
        QVERIFY(expanded.height() > collapsed.height());
    }
};

// Creates the QApplication that the widgets need and runs the slots. The generated moc code is
// included after it because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(QtDialogKitTest)
#include "QtDialogKit_test.moc"
