// The connection editor's real Qt dialog, driven headless on the offscreen platform over
// temporary hives, with the library's message box on the Qt dialog kit.

#include "qt/ConnEditorQtView.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <string>

#include "ConnEditorDlg.h"
#include "KvoCliStl/KvConn.h"
#include "KvoUtils/KvoMsgBox.h"
#include "platform/qt/QtDialogKit.h"
#include "support/QtDrive.h"
#include "support/TempDir.h"
#include "support/TempHive.h"

using namespace conneditor;
using kvotest::HiveKind;
using kvotest::TempHive;
using kvotest::TestConnection;

namespace {

const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";
// WhenModal picks a dialog by these names. That keeps a wait for the editor and a wait for the
// message box apart when both are pending at once.
const QString kEditorName = QStringLiteral("KvoDialog102");
const QString kBoxName = QStringLiteral("KvoDialog24100");

// Sets only the four values that most tests vary; the other fields keep the defaults of
// TestConnection. A test that needs more, such as defaultuser, sets it on the returned copy before
// adding it to a hive.
TestConnection Conn(std::string name, std::string service, std::string server, int32_t timeout)
{
    TestConnection c;
    c.name = std::move(name);
    c.service = std::move(service);
    c.server = std::move(server);
    c.timeout = timeout;
    return c;
}

using kvotest::WhenModal;

// Finds a control by its "kvoControlId" property among the direct children of the box. The first
// widget with the id decides: if it is not a W, qobject_cast gives null and the search ends. A
// widget without the property reads as 0, so 0 is no usable id here.
template <class W> W* BoxControl(QDialog* box, int32_t id)
{
    for (QWidget* w : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (w->property("kvoControlId").toInt() == id)
            return qobject_cast<W*>(w);
    return nullptr;
}

// Copies of what the box showed, because the box is closed by the time a test compares them. If no
// box came up the strings stay empty, and the checks on title and text fail.
struct SeenBox {
    QString title;
    QString main;
    QColor mainColor;
    bool bold = false;
};

// Reads the next error box and closes it with OK.
void CloseNextBox(SeenBox& seen)
{
    // Only registers the wait and returns, so it has to be called before the action that opens the
    // box. `seen` is held by reference and must outlive that action.
    WhenModal(kBoxName, [&seen](QDialog* box) {
        seen.title = box->windowTitle();
        if (auto* main = BoxControl<QTextEdit>(box, kvoutils::kIdMainText)) {
            seen.main = main->toPlainText();
            seen.mainColor = main->palette().color(QPalette::Text);
            seen.bold = main->font().bold();
        }
        // The code that opened the box waits in its modal loop until this click ends it, so the
        // reading above has to come first.
        if (auto* ok = BoxControl<QPushButton>(box, kvoutils::kIdOk))
            ok->click();
    });
}

using kvotest::Type;

// Deletes with a real key press, because QLineEdit emits textEdited for user input but not for
// setText(). On an empty edit the key changes nothing.
void ClearEdit(QLineEdit* edit)
{
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
}

} // namespace

// Each test builds its own hive, passes a script to Run and checks the hive or the copied values
// after the dialog has closed. A QCOMPARE or QVERIFY that fails inside a script returns from the
// script only: Run still ends the dialog, and the rest of the test function goes on with the
// failure already recorded.
class ConnEditorQtTest : public QObject {
    Q_OBJECT

private:
    // Runs the editor on `hive`; `script` acts as the user once the dialog is shown. A
    // dialog the script leaves open is ended with -2.
    int32_t Run(TempHive& hive, const std::function<void(ConnEditorQtView&, ConnEditorDlg&)>& script)
    {
        // The dialog works on the view by reference, so the view is declared first and destroyed
        // last.
        ConnEditorQtView view;
        ConnEditorDlg dlg(view, hive.RegistryPtr());
        // Registered before DoModal, which does not return until the dialog ends. The captured
        // references stay valid because the callback runs inside that call.
        WhenModal(kEditorName, [&](QDialog*) {
            script(view, dlg);
            // Ends the dialog only if it is still showing, so the result of a Save or Cancel made
            // by the script is kept. It also closes the dialog after a script that stopped early
            // at a failed check, which would otherwise leave DoModal waiting.
            if (view.Window() && view.Window()->isVisible())
                view.EndDialog(-2);
        });
        return dlg.DoModal();
    }

    // Gives a stored value as text, so numbers and strings can be compared in the same way: a
    // dword in decimal, anything else up to its first NUL. An absent value becomes "<missing>",
    // which shows up plainly in a failed comparison.
    static QString Value(const TempHive& hive, const std::string& conn, const char* name)
    {
        uint32_t type = 0;
        std::string data;
        if (!hive.GetValue(kvotest::ConnectionKey(conn), name, type, data))
            return QStringLiteral("<missing>");
        // Type 4 is REG_DWORD, stored with the low byte first. 100000 is A0 86 01 00, that is 160
        // + 134 * 256 + 1 * 65536. The casts to unsigned char matter for bytes from 0x80 up: where
        // char is signed, A0 would otherwise widen to a negative number and set all the higher
        // bits.
        if (type == 4 && data.size() == 4)
            return QString::number(static_cast<uint32_t>(static_cast<unsigned char>(data[0]))
                | static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 8
                | static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 16
                | static_cast<uint32_t>(static_cast<unsigned char>(data[3])) << 24);
        // Without a NUL, find gives npos and substr takes the whole string. fromStdString decodes
        // UTF-8 and replaces invalid bytes, so the tests on Windows-1250 texts read the hive with
        // GetValue and compare raw bytes instead.
        return QString::fromStdString(data.substr(0, data.find('\0')));
    }

private slots:
    // Qt Test runs this once before the other slots. The tests that wait for a message box need
    // the kit in place by then.
    void initTestCase() { InstallQtDialogKit(); }

    void templateLayout()
    {
        TempHive hive(HiveKind::Memory, { Conn("A", "adb", "asrv", 5) });
        Run(hive, [](ConnEditorQtView& v, ConnEditorDlg&) {
            QDialog* w = v.Window();
            QCOMPARE(w->windowTitle(), QStringLiteral("Velmora"));
            // Equal minimum and maximum sizes mean that the user cannot resize the window.
            QCOMPARE(w->minimumSize(), w->maximumSize());
            QVERIFY(!w->windowIcon().isNull());
            QVERIFY(!v.Combo()->isEditable());
            QCOMPARE(v.Button(kIdOk)->text(), QStringLiteral("Mentés"));
            QCOMPARE(v.Button(kIdCancel)->text(), QStringLiteral("Mégsem"));
            QVERIFY(v.Button(kIdOk)->isDefault());
            // The connection test sits left of Save on the same row, its text whole.
            QPushButton* test = v.Button(kIdTest);
            QVERIFY(test);
            QCOMPARE(test->text(), QStringLiteral("Kapcsolat próbája..."));
            QVERIFY(test->isEnabled());
            QCOMPARE(test->geometry().top(), v.Button(kIdOk)->geometry().top());
            // QRect::right() is the last pixel inside the rectangle (x + width - 1), so buttons
            // that touch still pass and only an overlap fails.
            QVERIFY(test->geometry().right() < v.Button(kIdOk)->geometry().left());
            QVERIFY(test->geometry().left() >= 0);
            QVERIFY(test->width() >= test->sizeHint().width());

            // Dialog units from the kit's font: the edits of 129 units share a width, the
            // time-out edit of 40 is about a third of it, the window is 274 by 123.
            const QRect server = v.Edit(kIdServer)->geometry();
            const QRect service = v.Edit(kIdService)->geometry();
            const QRect timeout = v.Edit(kIdTimeout)->geometry();
            QCOMPARE(server.x(), service.x());
            QCOMPARE(server.width(), service.width());
            QVERIFY(server.bottom() < service.top() && service.bottom() < timeout.top());
            // The ratio 40/129 is checked by cross-multiplying, which avoids rounding in a
            // division. The tolerance 129 * 2 stands for two pixels of time-out width: with a
            // server edit of 258 pixels the exact width is 80, so 78 to 82 pass and 83 gives a
            // difference of 387, over the 258 allowed.
            QVERIFY(std::abs(timeout.width() * 129 - server.width() * 40) <= 129 * 2);
            // Same method with a tolerance of four pixels: a server edit of 258 pixels calls for a
            // window 548 wide, give or take 4.
            QVERIFY(std::abs(w->width() * 129 - server.width() * 274) <= 129 * 4);
            QVERIFY(v.Combo()->geometry().bottom() < server.top());
            QVERIFY(v.Button(kIdOk)->geometry().top() > timeout.bottom());

            const QStringList texts { QStringLiteral("Kapcsolat neve:"),
                QStringLiteral("Kiszolgáló (szerver):"), QStringLiteral("Adatbázis neve:"),
                QStringLiteral("Időtúllépés (másodperc):") };
            const std::vector<QLabel*> labels = v.Labels();
            // A wrong count returns here, so the loop below cannot index past the four expected
            // texts.
            QCOMPARE(labels.size(), std::size_t(4));
            for (std::size_t i = 0; i < labels.size(); ++i) {
                QLabel* label = labels[i];
                QCOMPARE(label->text(), texts[static_cast<qsizetype>(i)]);
                // Not cut: the whole text fits, and the label ends before the controls.
                QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->width(),
                    qPrintable(label->text()));
                QVERIFY(label->fontMetrics().height() <= label->height());
                QVERIFY(label->geometry().right() < server.left());
            }
        });
    }

    void noConnections()
    {
        TempHive hive(HiveKind::Memory);
        // The whole hive text is compared again after the dialog closes, so any write at all would
        // show, not only one to an expected key.
        const std::string before = hive.Text();
        Run(hive, [](ConnEditorQtView& v, ConnEditorDlg&) {
            QCOMPARE(v.Combo()->count(), 0);
            QCOMPARE(v.Combo()->currentIndex(), -1);
            for (int32_t id : { kIdServer, kIdService, kIdTimeout })
                QCOMPARE(v.Edit(id)->text(), QString());
            QVERIFY(!v.Button(kIdOk)->isEnabled());
            // Both edits get text, yet Save must stay disabled: with no connection in the list
            // there is no key to save under.
            Type(v.Edit(kIdServer), "srv");
            Type(v.Edit(kIdService), "db");
            QVERIFY(!v.Button(kIdOk)->isEnabled());
            // The dialog says how connections are created, whole and above the buttons.
            QLabel* hint = v.Hint();
            QVERIFY(hint);
            QVERIFY(hint->isVisible());
            QVERIFY2(hint->text().contains(QStringLiteral("velmora set NÉV")), qPrintable(hint->text()));
            // The hint can wrap, so its height is compared with what the text needs at the current
            // width; a smaller height would cut off the last lines.
            QVERIFY(hint->height() >= hint->heightForWidth(hint->width()));
            QVERIFY(hint->geometry().top() > v.Edit(kIdTimeout)->geometry().bottom());
            QVERIFY(hint->geometry().bottom() < v.Button(kIdOk)->geometry().top());
            QVERIFY(v.Button(kIdOk)->geometry().bottom() < v.Window()->height());
            // Lets pending layout and paint events run before the window is grabbed.
            QApplication::processEvents();
            const QString file
                = QString::fromStdString((kvotest::ArtefactDir() / "conn-editor-empty.png").string());
            QVERIFY(v.Window()->grab().toImage().save(file));
        });
        QCOMPARE(hive.Text(), before);
    }

    void listedSortedFirstShownAndSaveRule()
    {
        // B is added before A, so a list that merely kept the order of adding would fail the
        // checks below.
        TempHive hive(HiveKind::Memory, { Conn("B", "bdb", "bsrv", 7), Conn("A", "adb", "asrv", 30) });
        Run(hive, [](ConnEditorQtView& v, ConnEditorDlg& dlg) {
            QCOMPARE(v.Combo()->count(), 2);
            QCOMPARE(v.Combo()->itemText(0), QStringLiteral("A"));
            QCOMPARE(v.Combo()->itemText(1), QStringLiteral("B"));
            QCOMPARE(v.Combo()->currentText(), QStringLiteral("A"));
            QVERIFY(!v.Hint());
            QCOMPARE(v.Edit(kIdServer)->text(), QStringLiteral("asrv"));
            QCOMPARE(v.Edit(kIdService)->text(), QStringLiteral("adb"));
            QCOMPARE(v.Edit(kIdTimeout)->text(), QStringLiteral("30"));
            QVERIFY(!v.Button(kIdOk)->isEnabled());

            // Save needs two things, a change and a server that is not empty. Clearing the edit
            // meets only the first; the "x" typed next meets both.
            ClearEdit(v.Edit(kIdServer));
            QVERIFY(dlg.Edited());
            QVERIFY(!v.Button(kIdOk)->isEnabled());
            Type(v.Edit(kIdServer), "x");
            QVERIFY(v.Button(kIdOk)->isEnabled());

            // The user picks B with the keyboard: B's values, Save disabled again.
            QTest::keyClick(v.Combo(), Qt::Key_Down);
            // Moving to B drops the unsaved "x" typed for A and resets the edited state. The check
            // on A's server after the dialog closes confirms that nothing of it was stored.
            QCOMPARE(v.Combo()->currentText(), QStringLiteral("B"));
            QCOMPARE(v.Edit(kIdServer)->text(), QStringLiteral("bsrv"));
            QCOMPARE(v.Edit(kIdTimeout)->text(), QStringLiteral("7"));
            QVERIFY(!dlg.Edited());
            QVERIFY(!v.Button(kIdOk)->isEnabled());
            // Enter on a disabled Save does nothing.
            QTest::keyClick(v.Window(), Qt::Key_Return);
            QVERIFY(v.Window()->isVisible());
            QTest::keyClick(v.Window(), Qt::Key_Escape);
        });
        QCOMPARE(Value(hive, "A", "server"), QStringLiteral("asrv"));
    }

    // Qt Test runs timeoutTyped once for each row: the text typed, what the edit then shows, and
    // the number that Save stores. The stored number comes from the leading digits, so "12ab"
    // gives 12 and "abc" gives 0.
    void timeoutTyped_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("stored");
        QTest::newRow("digits then letters") << "12ab"
                                             << "12ab"
                                             << "12";
        QTest::newRow("no digits") << "abc"
                                   << "abc"
                                   << "0";
        // The edit accepts five characters, so the 6 is refused and 12345 is what gets saved.
        QTest::newRow("six digits") << "123456"
                                    << "12345"
                                    << "12345";
        // Shows that this limit counts characters, not bytes: "12őűé" is five characters but eight
        // bytes in UTF-8. The server edit differs, its limit is in bytes (see
        // pasteOverTheLimitInsertsWhatFits).
        QTest::newRow("accented letters are characters") << "12őűéá"
                                                         << "12őűé"
                                                         << "12";
    }
    void timeoutTyped()
    {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(QString, stored);
        TempHive hive(HiveKind::Memory, { Conn("A", "adb", "asrv", 9) });
        QString seen;
        const int32_t result = Run(hive, [&](ConnEditorQtView& v, ConnEditorDlg&) {
            // The stored 9 has to go first, or the typed text would be joined to it and reach the
            // limit one character early.
            ClearEdit(v.Edit(kIdTimeout));
            Type(v.Edit(kIdTimeout), typed);
            seen = v.Edit(kIdTimeout)->text();
            // Return reaches Save as the default button. The shown text is copied before this,
            // while the dialog is still open.
            QTest::keyClick(v.Window(), Qt::Key_Return);
        });
        QCOMPARE(seen, shown);
        QCOMPARE(result, kIdOk);
        QCOMPARE(Value(hive, "A", "timeout"), stored);
    }

    void missingTimeoutShowsZero()
    {
        TempHive hive(HiveKind::Memory);
        // The key has no "timeout" value at all. The script only reads the edit, so Run ends the
        // dialog and nothing is saved.
        hive.Load(kHeader + "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\Bare]\r\n\"server\"=\"s\"\r\n");
        QString timeout;
        Run(hive, [&](ConnEditorQtView& v, ConnEditorDlg&) { timeout = v.Edit(kIdTimeout)->text(); });
        QCOMPARE(timeout, QStringLiteral("0"));
    }

    void saveWritesFlagsAndKeepsTheRest()
    {
        TempHive hive(HiveKind::File);
        TestConnection a = Conn("A", "adb", "asrv", 30);
        // These five values are not touched by the script. A Save that rewrote the connection from
        // the edits alone would lose them.
        a.defaultuser = "admin";
        a.openmode = "rw";
        a.enableevents = 1;
        a.regdbpages = 16;
        a.regowlpages = 8;
        hive.AddConnection(a);
        const int32_t result = Run(hive, [](ConnEditorQtView& v, ConnEditorDlg&) {
            ClearEdit(v.Edit(kIdServer));
            Type(v.Edit(kIdServer), "db2.example.org");
            QTest::mouseClick(v.Button(kIdOk), Qt::LeftButton);
        });
        QCOMPARE(result, kIdOk);
        QCOMPARE(Value(hive, "A", "server"), QStringLiteral("db2.example.org"));
        QCOMPARE(Value(hive, "A", "service"), QStringLiteral("adb"));
        QCOMPARE(Value(hive, "A", "timeout"), QStringLiteral("30"));
        // The test sets neither flag itself; both must read 1 after a Save. The five values below
        // must come back exactly as they were added.
        QCOMPARE(Value(hive, "A", "useblob"), QStringLiteral("1"));
        QCOMPARE(Value(hive, "A", "uselock"), QStringLiteral("1"));
        QCOMPARE(Value(hive, "A", "defaultuser"), QStringLiteral("admin"));
        QCOMPARE(Value(hive, "A", "openmode"), QStringLiteral("rw"));
        QCOMPARE(Value(hive, "A", "enableevents"), QStringLiteral("1"));
        QCOMPARE(Value(hive, "A", "regdbpages"), QStringLiteral("16"));
        QCOMPARE(Value(hive, "A", "regowlpages"), QStringLiteral("8"));
    }

    // Three ways to leave without saving. They must all give the same result, kIdCancel, and the
    // same untouched hive.
    void cancelLeavesTheHive_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("button") << "button";
        QTest::newRow("escape") << "escape";
        QTest::newRow("close box") << "close";
    }
    void cancelLeavesTheHive()
    {
        QFETCH(QString, how);
        TempHive hive(HiveKind::File, { Conn("A", "adb", "asrv", 30) });
        const std::string before = hive.Text();
        bool closed = false;
        const int32_t result = Run(hive, [&](ConnEditorQtView& v, ConnEditorDlg&) {
            Type(v.Edit(kIdServer), "changed");
            Type(v.Edit(kIdTimeout), "9");
            if (how == "button")
                v.Button(kIdCancel)->click();
            else if (how == "escape")
                QTest::keyClick(v.Window(), Qt::Key_Escape);
            else
                v.Window()->close();
            // Read inside the script, because Run would close a dialog that is still open and hide
            // a Cancel that did not work.
            closed = !v.Window()->isVisible();
        });
        QVERIFY(closed);
        QCOMPARE(result, kIdCancel);
        QCOMPARE(hive.Text(), before);
    }

    void failedWriteShowsTheBoxAndStaysOpen()
    {
        TempHive hive(HiveKind::File, { Conn("A", "adb", "asrv", 3) });
        const std::string broken
            = kHeader + "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\A]\r\n\"server\"=dword:zz\r\n";
        SeenBox seen;
        bool openAfter = false;
        Run(hive, [&](ConnEditorQtView& v, ConnEditorDlg&) {
            // The change is needed to enable Save: click() on a disabled button does nothing, and
            // no box would appear.
            Type(v.Edit(kIdServer), "2");
            // The file is replaced only after the dialog has loaded A, so it is the Save that
            // meets the malformed dword, not the loading.
            hive.Load(broken);
            // Must come before the click, which returns only once the box has been closed.
            CloseNextBox(seen);
            v.Button(kIdOk)->click();
            // Copied here because Run ends the dialog as soon as the script returns.
            openAfter = v.Window()->isVisible();
        });
        QVERIFY(openAfter);
        QCOMPARE(seen.title, QStringLiteral("Hiba történt!"));
        QVERIFY2(seen.main.contains(QStringLiteral("software\\kvdbclients\\A")), qPrintable(seen.main));
        QVERIFY2(seen.main.contains(QString::fromStdString(hive.Path().string())), qPrintable(seen.main));
        QCOMPARE(seen.mainColor, QColor(164, 0, 0));
        QVERIFY(seen.bold);
        // A failed Save must leave the file as it found it, malformed line included, rather than
        // replace it with a partial hive.
        QCOMPARE(hive.Text(), broken);
    }

    void brokenHiveIsNamedWithItsLine()
    {
        TempHive hive(HiveKind::File);
        hive.Load(kHeader
            + "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\A]\r\n\"server\"=\"a\"\r\n\"timeout\"=dword:"
              "1x\r\n");
        SeenBox seen;
        // The hive is already broken when the dialog starts, so the box can come up before the
        // script runs. The wait is therefore set before Run, not inside the script.
        CloseNextBox(seen);
        // Starts at -1 so that a script that did not run cannot pass for an empty list.
        int count = -1;
        Run(hive, [&](ConnEditorQtView& v, ConnEditorDlg&) { count = v.Combo()->count(); });
        QCOMPARE(count, 0);
        QVERIFY2(seen.main.contains(QString::fromStdString(hive.Path().string())), qPrintable(seen.main));
        QVERIFY2(seen.main.contains(QStringLiteral("5. sor")), qPrintable(seen.main));
    }

    // "velmora set Demo --timeout 100000" is accepted; the editor shows the time-out whole,
    // and typing into the server edit stays there: no report moves the focus or selects the
    // time-out, and Save keeps the time-out nobody touched.
    void overLongStoredTimeoutDoesNotTakeTheTyping()
    {
        // 100000 has six digits, one more than the edit lets a user type, so it can get there only
        // by being loaded.
        TempHive hive(HiveKind::File, { Conn("Demo", "demodb", "localhost", 100000) });
        QString timeoutShown, serverAfter, timeoutAfter, selected;
        bool focusStayed = false;
        const int32_t result = Run(hive, [&](ConnEditorQtView& v, ConnEditorDlg&) {
            QLineEdit* server = v.Edit(kIdServer);
            timeoutShown = v.Edit(kIdTimeout)->text();
            // With OtherFocusReason the edit keeps its selection as it is. A Tab reason would
            // select the whole text, and the first key would replace "localhost" instead of adding
            // to it.
            server->setFocus(Qt::OtherFocusReason);
            server->end(false);
            // Each key goes where the dialog's focus is (whether or not the window manager
            // has activated the window yet).
            for (const QString& key : { QStringLiteral("2"), QStringLiteral("x"), QStringLiteral("y") })
                if (QWidget* target = v.Window()->focusWidget())
                    Type(target, key);
            focusStayed = v.Window()->focusWidget() == server;
            serverAfter = server->text();
            timeoutAfter = v.Edit(kIdTimeout)->text();
            selected = v.Edit(kIdTimeout)->selectedText();
            v.Button(kIdOk)->click();
        });
        QCOMPARE(timeoutShown, QStringLiteral("100000"));
        QVERIFY(focusStayed);
        QCOMPARE(serverAfter, QStringLiteral("localhost2xy"));
        QCOMPARE(timeoutAfter, QStringLiteral("100000"));
        QCOMPARE(selected, QString());
        QCOMPARE(result, kIdOk);
        QCOMPARE(Value(hive, "Demo", "server"), QStringLiteral("localhost2xy"));
        QCOMPARE(Value(hive, "Demo", "timeout"), QStringLiteral("100000"));
    }

    // "velmora set Demo --user bob" while the editor is open survives the editor's Save.
    void secondWriterSurvivesSave()
    {
        // A file hive, because the second writer opens the same path through a registry object of
        // its own.
        TempHive hive(HiveKind::File);
        TestConnection demo = Conn("Demo", "demodb", "localhost", 30);
        demo.defaultuser = "alice";
        hive.AddConnection(demo);
        const int32_t result = Run(hive, [&](ConnEditorQtView& v, ConnEditorDlg&) {
            Type(v.Edit(kIdServer), "2");
            kvoplatform::FileRegistry other(hive.Path().string());
            KvConn writer(other);
            KvConnParams p;
            // Reads all the parameters, changes the user and writes them back, so the second
            // writer keeps the other values. If the read fails nothing is written, and the check
            // for "bob" fails.
            if (writer.ReadParams("Demo", p)) {
                KvSetFieldText(p.user, "bob");
                (void)writer.WriteParams("Demo", p);
            }
            v.Button(kIdOk)->click();
        });
        QCOMPARE(result, kIdOk);
        QCOMPARE(Value(hive, "Demo", "server"), QStringLiteral("localhost2"));
        // The dialog loaded the connection while the user was still "alice". A Save that wrote
        // back everything it had loaded would restore that name, so both changes must be there at
        // the end.
        QCOMPARE(Value(hive, "Demo", "defaultuser"), QStringLiteral("bob"));
    }

    // Names and texts that Qt cannot show (bytes that are not UTF-8) come back as given.
    void namesAndTextsComeBackByteExact()
    {
        // In UTF-8, C9 opens a two-byte sequence, and "l" cannot be its second byte, so the name
        // is not valid UTF-8. The hex escape ends at "l" because that is no hex digit; a letter
        // from a to f there would be read as part of the escape.
        const std::string name = "\xC9les"; // "Éles" in Windows-1250
        const std::string server = "szerver-\xE1\xE9";
        TempHive hive(HiveKind::Memory);
        std::string nameBack, serverBack, typedBack;
        Run(hive, [&](ConnEditorQtView& v, ConnEditorDlg&) {
            // The list is filled by hand through the view, since the hive is empty; index 1 is
            // then the name with the raw byte.
            v.ComboResetContent(kIdConnection);
            v.ComboAddString(kIdConnection, "Alfa");
            v.ComboAddString(kIdConnection, name);
            v.ComboSetCurSel(kIdConnection, 1);
            nameBack = v.ComboGetText(kIdConnection);
            v.SetEditText(kIdServer, server);
            serverBack = v.GetEditText(kIdServer);
            Type(v.Edit(kIdService), "ő");
            typedBack = v.GetEditText(kIdService);
            QTest::keyClick(v.Window(), Qt::Key_Escape);
        });
        QCOMPARE(QByteArray::fromStdString(nameBack), QByteArray::fromStdString(name));
        QCOMPARE(QByteArray::fromStdString(serverBack), QByteArray::fromStdString(server));
        QCOMPARE(typedBack, std::string("ő"));
    }

    // A REGEDIT4 hive exported on Windows, with Windows-1250 bytes in a connection name and
    // in its texts. Saving a change of the time-out leaves the texts as the store has them
    // and writes under the connection's own key, adding none.
    void windowsCodePageHiveSavesWithoutDamage()
    {
        const std::string key = "HKEY_LOCAL_MACHINE\\software\\kvdbclients\\";
        TempHive hive(HiveKind::File);
        // The first key has Windows-1250 bytes in its name and both texts, and a time-out of 0x1e,
        // which is 30. The second is plain ASCII, so the test can tell the two apart.
        hive.Load("REGEDIT4\r\n\r\n[" + key + "\xC9les]\r\n\"server\"=\"szerver-\xE1\"\r\n"
            + "\"service\"=\"adatb\xE1zis\"\r\n\"timeout\"=dword:0000001e\r\n\r\n[" + key
            + "Teszt]\r\n\"server\"=\"t\"\r\n\"service\"=\"t\"\r\n");
        KvConn store(hive.Registry());
        StrVector before;
        store.ListConnections(before);
        QCOMPARE(before.size(), std::size_t(2));
        // Takes whichever name is not "Teszt", so the test assumes neither the order of the list
        // nor the form in which the store returns the accented name.
        const std::string name = before[0] == "Teszt" ? before[1] : before[0];
        uint32_t type = 0;
        std::string serverBefore, serviceBefore;
        QVERIFY(hive.GetValue(kvotest::ConnectionKey(name), "server", type, serverBefore));
        QVERIFY(hive.GetValue(kvotest::ConnectionKey(name), "service", type, serviceBefore));

        QString shownName;
        const int32_t result = Run(hive, [&](ConnEditorQtView& v, ConnEditorDlg&) {
            // The user picks the connection.
            v.Combo()->setCurrentIndex(v.Combo()->findText(QString::fromStdString(name)));
            shownName = v.Combo()->currentText();
            ClearEdit(v.Edit(kIdTimeout));
            Type(v.Edit(kIdTimeout), "45");
            v.Button(kIdOk)->click();
        });
        QCOMPARE(result, kIdOk);
        QCOMPARE(shownName, QString::fromStdString(name));
        StrVector after;
        store.ListConnections(after);
        // An equal list shows that the Save did not create a second key under a differently
        // encoded name.
        QCOMPARE(after, before);
        std::string serverAfter, serviceAfter;
        QVERIFY(hive.GetValue(kvotest::ConnectionKey(name), "server", type, serverAfter));
        QVERIFY(hive.GetValue(kvotest::ConnectionKey(name), "service", type, serviceAfter));
        // Compared with what the store returned before the Save, not with literals, so the test
        // holds whatever encoding the store hands out.
        QCOMPARE(QByteArray::fromStdString(serverAfter), QByteArray::fromStdString(serverBefore));
        QCOMPARE(QByteArray::fromStdString(serviceAfter), QByteArray::fromStdString(serviceBefore));
        QCOMPARE(Value(hive, name, "timeout"), QStringLiteral("45"));
    }

    // A paste that would go over the limit inserts what fits and says so; a typed
    // character that does not fit is not inserted.
    void pasteOverTheLimitInsertsWhatFits()
    {
        TempHive hive(HiveKind::Memory, { Conn("A", "adb", "asrv", 5) });
        QString afterPaste, afterAccent, afterLetter, message;
        bool focusOnServer = false;
        Run(hive, [&](ConnEditorQtView& v, ConnEditorDlg& dlg) {
            QLineEdit* server = v.Edit(kIdServer);
            server->setFocus(Qt::OtherFocusReason);
            server->end(false);
            // "asrv" takes 4 of the 31 bytes, so 27 of the 40 letters fit.
            server->insert(QString(40, QLatin1Char('p'))); // what a paste inserts
            afterPaste = server->text();
            // Copied at once, before the edits below can change the message.
            message = v.LastEditMessage();
            // Leaves 30 bytes, so one is free: too little for "ő", enough for the "z" typed after
            // it.
            server->backspace();
            server->insert(QStringLiteral("ő")); // two bytes where one is left
            afterAccent = server->text();
            Type(server, QStringLiteral("z"));
            afterLetter = server->text();
            focusOnServer = v.Window()->focusWidget() == server;
            // The dialog's own copy of the text must match the edit after the refused and
            // shortened inputs, since a Save works from the dialog's side.
            QCOMPARE(dlg.ServerText(), afterLetter.toStdString());
            QTest::keyClick(v.Window(), Qt::Key_Escape);
        });
        QCOMPARE(afterPaste, QStringLiteral("asrv") + QString(27, QLatin1Char('p')));
        QVERIFY2(message.contains(QStringLiteral("31 bájt")), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("Kiszolgáló")), qPrintable(message));
        QCOMPARE(afterAccent, QStringLiteral("asrv") + QString(26, QLatin1Char('p')));
        QCOMPARE(afterLetter, QStringLiteral("asrv") + QString(26, QLatin1Char('p')) + QStringLiteral("z"));
        QVERIFY(focusOnServer);
    }

    // The dialog with a connection loaded, kept as a picture for people to look at.
    void screenshot()
    {
        TempHive hive(HiveKind::Memory,
            { Conn("Éles", "proddb", "db1.example.org", 30), Conn("Teszt", "tesztdb", "localhost", 10) });
        QImage image;
        QSize windowSize;
        Run(hive, [&](ConnEditorQtView& v, ConnEditorDlg&) {
            Type(v.Edit(kIdServer), "2");
            QApplication::processEvents();
            windowSize = v.Window()->size();
            image = v.Window()->grab().toImage();
        });
        QVERIFY(!image.isNull());
        // The image is measured in device pixels and the window in logical ones. At a ratio of 2,
        // a window of 300 by 200 gives an image of 600 by 400.
        QCOMPARE(image.size() / image.devicePixelRatio(), windowSize);
        // Counts distinct colours: a window that was not painted would give one or very few, while
        // a drawn one with text and controls gives more than ten.
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                colours.insert(image.pixel(x, y));
        QVERIFY2(colours.size() > 10, "the picture is blank");
        const QString file = QString::fromStdString((kvotest::ArtefactDir() / "conn-editor.png").string());
        QVERIFY(image.save(file));
        qInfo("picture: %s", qPrintable(file));
    }
};

// Generates main() with a QApplication, which the widgets need. The .moc include after it is
// required because the Q_OBJECT class is defined in a .cpp and not in a header.
QTEST_MAIN(ConnEditorQtTest)
#include "ConnEditorQt_test.moc"
