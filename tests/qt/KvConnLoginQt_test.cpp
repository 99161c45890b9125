// The connection's log-in on a temporary server with the log-in dialog on Qt (offscreen):
// the user types the password and confirms, or cancels; and the log-in without the dialog
// in the same program.

#include "KvoCliStl/qt/RdmLoginQtView.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <cstdlib>
#include <functional>

#include "KvoCliStl/KvConn.h"
#include "support/QtDrive.h"
#include "support/TempHive.h"
#include "support/TempServer.h"

using namespace rdmlogin;

namespace {

// Runs `action` once the log-in dialog is the active modal window; a failed check leaves
// the dialog open, so it is closed then for the run to end.
void WhenShown(std::function<void(QDialog*)> action)
{
    kvotest::WhenModal(QStringLiteral("KvoLoginDialog"), [action = std::move(action)](QDialog* modal) {
        action(modal);
        if (modal->isVisible())
            modal->reject();
    });
}

using kvotest::Type;

kvotest::TestConnection DemoOn(const kvotest::TempServer& server)
{
    kvotest::TestConnection c;
    c.name = "DEMO";
    c.service = kvotest::TempServer::kDatabase;
    c.server = server.Folder();
    c.timeout = 5;
    return c;
}

} // namespace

class KvConnLoginQtTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { ::setenv("KVODB_SCRAMBLER_KEY", "31415926", 1); }

    void withAndWithoutTheDialog()
    {
        kvotest::TempServer server;
        kvotest::ClientLibrary lib;
        kvotest::TempHive hive(kvotest::HiveKind::Memory, { DemoOn(server) });
        kvoplatform::FixedHostFacts host { "WS", 1 };
        RdmLoginQtView view;
        ScopedLoginView installed(view);
        KvConn conn(hive.Registry(), host);

        // Cancelled: no log-in, no handler.
        bool shown = false;
        WhenShown([&](QDialog*) {
            shown = true;
            QTest::keyClick(view.Edit(kIdPassword), Qt::Key_Escape);
        });
        QVERIFY(!conn.Login("demo", "demo", "", true));
        QVERIFY(shown);
        QCOMPARE(conn.GetHandle(), KvConn::kNoHandler);

        // Confirmed with the password typed.
        shown = false;
        WhenShown([&](QDialog*) {
            shown = true;
            QCOMPARE(view.Edit(kIdUser)->text(), QStringLiteral("DEMO"));
            Type(view.Edit(kIdPassword), QStringLiteral("demo-pw"));
            QVERIFY(view.Button(kIdOk)->isEnabled());
            view.Button(kIdOk)->click();
        });
        QVERIFY(conn.Login("demo", "demo", "", true));
        QVERIFY(shown);
        QVERIFY(conn.IsConnected());
        QCOMPARE(conn.GetUserName(conn.GetUserId()), std::string("DEMO"));

        // Without the dialog, on the same program.
        KvConn other(hive.Registry(), host);
        QVERIFY(other.Login("demo", "demo", "demo-pw", false));
        QVERIFY(other.GetHandle() != conn.GetHandle());
        other.Disconnect();
        conn.Disconnect();
        QVERIFY(!conn.IsConnected());
    }
};

QTEST_MAIN(KvConnLoginQtTest)
#include "KvConnLoginQt_test.moc"
