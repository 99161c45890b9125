// The log-in dialog on Qt, driven by TRdmLogin on the offscreen platform: the template's
// layout, the texts, the locked list, typing into the edits, and a picture of the dialog.

#include "KvoCliStl/qt/RdmLoginQtView.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <string>

#include "KvoCliStl/RdmLogin.h"
#include "support/QtDrive.h"
#include "support/TempDir.h"

using namespace rdmlogin;

namespace {

// Runs `action` once the log-in dialog is the active modal window; a failed check leaves
// the dialog open, so it is closed then for the run to end.
void WhenShown(std::function<void(QDialog*)> action)
{
    // The action is moved into the callback because the tests register it before Run opens the
    // dialog, so it has to outlive this call.
    kvotest::WhenModal(QStringLiteral("KvoLoginDialog"), [action = std::move(action)](QDialog* modal) {
        action(modal);
        if (modal->isVisible())
            modal->reject();
    });
}

using kvotest::Type;

StrVector List(std::initializer_list<std::string> names)
{
    StrVector v;
    for (const std::string& n : names)
        v.Append(n);
    return v;
}

} // namespace

// Qt Test runs each private slot as one test. Each test sets up TRdmLogin on a fresh view and
// registers its checks with WhenShown before it calls Run. In the other order nothing would be
// waiting to close the modal dialog.
class RdmLoginQtTest : public QObject {
    Q_OBJECT

private slots:
    void LayoutTextsAndPicture()
    {
        // The view is declared before the log-in object that is built on it, so it is destroyed
        // after it.
        RdmLoginQtView view;
        TRdmLogin login(view);
        login.SetUser("KOVACS");
        login.SetPassword("SECRET");
        // Both "demo" and "devel" start with "de". The checks expect the list to stand on DEMO,
        // the earlier of the two, and its entries to be in upper case.
        login.SetDatabase("de");
        login.SetDatabases(List({ "prod", "demo", "devel" }));
        // With no texts given, the default Hungarian ones are expected below. The last argument
        // decides whether the database list can be changed: true here, false in the next test.
        login.SetTexts(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true);
        // A failing QCOMPARE or QVERIFY returns only from the lambda it stands in. The flag shows
        // the test itself that the checks ran to their end.
        bool checked = false;
        WhenShown([&](QDialog* w) {
            QCOMPARE(w->windowTitle(), QStringLiteral("Bejelentkezés"));
            QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
            QVERIFY(!(w->windowFlags() & Qt::WindowSystemMenuHint));
            QCOMPARE(view.Label(kIdUserLabel)->text(), QStringLiteral("Felhasználó:"));
            QCOMPARE(view.Label(kIdPasswordLabel)->text(), QStringLiteral("Jelszó:"));
            QCOMPARE(view.Label(kIdDatabaseLabel)->text(), QStringLiteral("Adatbázis:"));
            QCOMPARE(view.Button(kIdOk)->text(), QStringLiteral("Rendben"));
            QCOMPARE(view.Button(kIdCancel)->text(), QStringLiteral("Mégse"));
            QVERIFY(view.Button(kIdOk)->isDefault());
            QCOMPARE(view.Edit(kIdPassword)->echoMode(), QLineEdit::Password);
            QCOMPARE(view.Edit(kIdUser)->text(), QStringLiteral("KOVACS"));
            QCOMPARE(view.Combo()->count(), 3);
            QCOMPARE(view.Combo()->currentText(), QStringLiteral("DEMO"));
            QVERIFY(view.Combo()->isEnabled());
            QVERIFY(view.Button(kIdOk)->isEnabled());
            // Template order: each label left of its control, rows top to bottom, the
            // buttons below them side by side, all inside the dialog.
            const QRect inside(QPoint(0, 0), w->size());
            const int32_t rows[3][2] = { { kIdUserLabel, kIdUser }, { kIdPasswordLabel, kIdPassword },
                { kIdDatabaseLabel, kIdDatabase } };
            // Holds the bottom edge of the previous row's control, despite its name. Starting at
            // -1 lets the first control sit at the very top, at 0.
            int previousTop = -1;
            for (const auto& row : rows) {
                const QRect label = view.Label(row[0])->geometry();
                // The database row has a combo box and the others have line edits, so both are
                // cast to their common base for the conditional expression.
                const QWidget* control = row[1] == kIdDatabase ? static_cast<QWidget*>(view.Combo())
                                                               : static_cast<QWidget*>(view.Edit(row[1]));
                const QRect c = control->geometry();
                // QRect::right() is left + width - 1, so touching neighbours pass: a label at x 10
                // with width 80 ends at 89, and a control may start at 90.
                QVERIFY(label.right() < c.left());
                QVERIFY(c.top() > previousTop);
                QVERIFY(inside.contains(c));
                previousTop = c.bottom();
            }
            const QRect ok = view.Button(kIdOk)->geometry();
            const QRect cancel = view.Button(kIdCancel)->geometry();
            QVERIFY(ok.top() > previousTop);
            QCOMPARE(ok.top(), cancel.top());
            QVERIFY(ok.right() < cancel.left());
            QVERIFY(inside.contains(cancel));

            const QString file = QString::fromStdString((kvotest::ArtefactDir() / "login-dialog.png").string());
            QVERIFY(w->grab().toImage().save(file));
            checked = true;
            view.Button(kIdOk)->click();
        });
        QVERIFY(login.Run());
        QVERIFY(checked);
        QCOMPARE(QString::fromStdString(login.GetDatabase()), QStringLiteral("DEMO"));
    }

    void TypingIsUpperCaseAndLimited()
    {
        RdmLoginQtView view;
        TRdmLogin login(view);
        login.SetDatabase("DEMO");
        login.SetDatabases(List({ "DEMO", "PROD" }));
        login.SetTexts(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
        bool checked = false;
        WhenShown([&](QDialog*) {
            QVERIFY(!view.Combo()->isEnabled());
            QVERIFY(!view.Button(kIdOk)->isEnabled());
            Type(view.Edit(kIdUser), QStringLiteral("kovács"));
            QCOMPARE(view.Edit(kIdUser)->text(), QStringLiteral("KOVÁCS"));
            // Types 17 letters, a to q. The edit keeps the first 15, so P and Q are dropped.
            Type(view.Edit(kIdPassword), QStringLiteral("abcdefghijklmnopq"));
            QCOMPARE(view.Edit(kIdPassword)->text(), QStringLiteral("ABCDEFGHIJKLMNO"));
            QVERIFY(view.Button(kIdOk)->isEnabled());
            checked = true;
            // Return in an edit presses the dialog's default button, which is OK.
            QTest::keyClick(view.Edit(kIdPassword), Qt::Key_Return);
        });
        QVERIFY(login.Run());
        QVERIFY(checked);
        QCOMPARE(QString::fromStdString(login.GetUser()), QStringLiteral("KOVÁCS"));
        QCOMPARE(QString::fromStdString(login.GetPassword()), QStringLiteral("ABCDEFGHIJKLMNO"));
        QCOMPARE(QString::fromStdString(login.GetDatabase()), QStringLiteral("DEMO"));
    }

    void EscapeCancelsAndPickingAnEntryIsRead()
    {
        RdmLoginQtView view;
        TRdmLogin login(view);
        login.SetUser("JOE");
        login.SetPassword("PW");
        // NONE is not in the list, so OK is expected to be disabled although user and password are
        // set.
        login.SetDatabase("NONE");
        login.SetDatabases(List({ "DEMO", "PROD" }));
        login.SetTexts(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Belépés", true);
        // Starts as true so that the check after Run fails if the action never ran.
        bool okBefore = true;
        WhenShown([&](QDialog* w) {
            okBefore = view.Button(kIdOk)->isEnabled();
            QCOMPARE(w->windowTitle(), QStringLiteral("Belépés"));
            view.Combo()->setCurrentIndex(1);
            // Setting the index from code does not emit activated(), which Qt keeps for choices by
            // the user, so the test emits it itself.
            emit view.Combo()->activated(1);
            QVERIFY(view.Button(kIdOk)->isEnabled());
            QTest::keyClick(w, Qt::Key_Escape);
        });
        QVERIFY(!login.Run());
        QVERIFY(!okBefore);
        // The picked entry is expected to be readable even though the dialog was cancelled.
        QCOMPARE(QString::fromStdString(login.GetDatabase()), QStringLiteral("PROD"));
    }
};

QTEST_MAIN(RdmLoginQtTest)
#include "RdmLoginQt_test.moc"
