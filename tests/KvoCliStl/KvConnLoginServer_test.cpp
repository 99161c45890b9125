// The connection's log-in on a temporary server of our client library: by connection name,
// with and without the (scripted) dialog, each refusal, over-long credentials, reading a
// record, and a copy that outlives its source.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KvoCliStl/KvConn.h"
#include "KvoCliStl/RdmTable.h"
#include "KvoUtils/KvoMsgBox.h"
#include "platform/DialogKitRecording.h"
#include "support/FakeLoginView.h"
#include "support/TempHive.h"
#include "support/TempServer.h"

using kvotest::FakeLoginView;
using kvotest::TempServer;

namespace {

kvotest::TestConnection DemoOn(const TempServer& server)
{
    kvotest::TestConnection c;
    c.name = "DEMO";
    c.service = TempServer::kDatabase;
    c.server = server.Folder();
    c.timeout = 5;
    return c;
}

class LoginServer : public ::testing::Test {
protected:
    // The body runs after the members are built, so this value is set for the test body and not
    // while server and conn are constructed.
    LoginServer() { ::setenv("KVODB_SCRAMBLER_KEY", "31415926", 1); }
    ~LoginServer() override { ::unsetenv("KVODB_SCRAMBLER_KEY"); }

    // One text for each recorded dialog that has the main text control, oldest first. Dialogs are
    // not removed, so the tests compare with an earlier count.
    std::vector<std::string> Boxes() const
    {
        std::vector<std::string> texts;
        for (FakeWindow* d : kit.Dialogs())
            if (FakeWindow* t = RecordingDialogKit::Control(d, kvoutils::kIdMainText))
                texts.push_back(t->text);
        return texts;
    }

    // The customers' ids, read through the connection's map.
    static std::vector<int32_t> Customers(KvConn& conn)
    {
        // The database is opened on the first call for a connection only; a later call finds the
        // descriptor in the map.
        DbDescMap& map = conn.GetDescMap();
        if (!map.HasDesc(TempServer::kDatabase)) {
            EXPECT_TRUE(map.Open(TempServer::kDatabase, TempServer::kDbid));
        }
        RdmTable customers(map.GetDesc(TempServer::kDatabase), "customer");
        std::vector<int32_t> ids;
        EXPECT_TRUE(customers.FindList("", DbDesc::kNone));
        while (customers.ListNext())
            ids.push_back(customers.Field("custid").GetLong());
        return ids;
    }

    // The order matters: hive reads the folder of server, and each Scoped object needs the kit or
    // view above it. conn comes last, so it is destroyed first, while the library and the server
    // still exist.
    TempServer server;
    kvotest::ClientLibrary lib;
    kvotest::TempHive hive { kvotest::HiveKind::Memory, { DemoOn(server) } };
    kvoplatform::FixedHostFacts host { "WS", 1 };
    RecordingDialogKit kit;
    ScopedDialogKit installedKit { kit };
    FakeLoginView view;
    rdmlogin::ScopedLoginView installedView { view };
    KvConn conn { hive.Registry(), host };
};

TEST_F(LoginServer, LogsInByConnectionNameReadsRecordsAndDisconnects)
{
    // Typed in lower case: stored and checked in upper case.
    ASSERT_TRUE(conn.Login("demo", "demo", "demo-pw", false));
    EXPECT_TRUE(conn.IsConnected());
    EXPECT_NE(conn.GetHandle(), KvConn::kNoHandler);
    EXPECT_GE(conn.GetUserId(), 0);
    EXPECT_EQ(conn.GetUserName(conn.GetUserId()), "DEMO");
    // An unknown id gives an empty name, not an error.
    EXPECT_EQ(conn.GetUserName(12345), "");
    EXPECT_EQ(Customers(conn).size(), static_cast<std::size_t>(TempServer::kCustomers));
    EXPECT_TRUE(Boxes().empty());
    conn.Disconnect();
    EXPECT_FALSE(conn.IsConnected());
    EXPECT_EQ(conn.GetHandle(), KvConn::kNoHandler);
}

TEST_F(LoginServer, RefusalsShowTheirTextAndLeaveNoHandler)
{
    server.AddUser("off", "off-pw", false);
    struct Case {
        const char* user;
        std::string password;
        const char* text;
    };
    // The last password is the 7 bytes of the right one plus 25 more, so comparing only the
    // leading part would let it in.
    const Case cases[] = {
        { "demo", "wrong", "Nem megfelelő jelszó!" },
        { "nobody", "pw", "Ismeretlen felhasználónév!" },
        { "off", "off-pw", "A felhasználó tiltott!" },
        { "demo", std::string(32, 'x'), "Nem megfelelő jelszó!" },
        { "demo", "demo-pw" + std::string(25, 'x'), "Nem megfelelő jelszó!" }, // 32 bytes beginning with it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user + std::string(" / ") + c.password);
        // Exactly one new box per refusal. The ASSERT below also keeps back() from being called on
        // an empty vector.
        const std::size_t before = Boxes().size();
        EXPECT_FALSE(conn.Login("demo", c.user, c.password, false));
        ASSERT_EQ(Boxes().size(), before + 1);
        EXPECT_EQ(Boxes().back(), c.text);
        EXPECT_EQ(conn.GetHandle(), KvConn::kNoHandler);
        EXPECT_FALSE(conn.IsConnected());
    }
    // The right password still works afterwards.
    EXPECT_TRUE(conn.Login("demo", "demo", "demo-pw", false));
}

TEST_F(LoginServer, DialogAsksAgainAfterADisabledUserUntilCancelled)
{
    server.AddUser("off", "off-pw", false);
    view.scripts = {
        [](FakeLoginView& v) {
            // The field already holds the "demo" passed to Login, so it is cleared before typing.
            v.Clear(rdmlogin::kIdUser);
            v.Type(rdmlogin::kIdUser, "off");
            v.Type(rdmlogin::kIdPassword, "off-pw");
            v.Press(rdmlogin::kIdOk);
        },
        [](FakeLoginView& v) { v.Escape(); },
    };
    EXPECT_FALSE(conn.Login("demo", "demo", "", true));
    EXPECT_EQ(Boxes(), std::vector<std::string>({ "A felhasználó tiltott!" }));
    EXPECT_EQ(view.runs, 2);

    // Only the password is typed: the user is the "demo" of this call again, not the "off" left
    // from the dialog before.
    view.scripts = { [](FakeLoginView& v) {
        v.Type(rdmlogin::kIdPassword, "demo-pw");
        v.Press(rdmlogin::kIdOk);
    } };
    ASSERT_TRUE(conn.Login("demo", "demo", "", true));
    EXPECT_EQ(Customers(conn).size(), static_cast<std::size_t>(TempServer::kCustomers));
}

TEST_F(LoginServer, CopyOfAConnectedObjectOutlivesItsSource)
{
    auto source = std::make_unique<KvConn>(hive.Registry(), host);
    ASSERT_TRUE(source->Login("demo", "demo", "demo-pw", false));
    // Read before copying, as the source is gone when the copy is compared with it.
    const std::vector<int32_t> expected = Customers(*source);
    KvConn copy(*source);
    ASSERT_TRUE(copy.IsConnected());
    EXPECT_NE(copy.GetHandle(), source->GetHandle());
    // Destroying the source ends its own log-in; the copy must go on with its separate handler.
    source.reset();
    EXPECT_EQ(Customers(copy), expected);
    EXPECT_EQ(copy.GetUserName(copy.GetUserId()), "DEMO");

    KvConn assigned(hive.Registry(), host);
    assigned = copy;
    EXPECT_NE(assigned.GetHandle(), copy.GetHandle());
    EXPECT_EQ(Customers(assigned), expected);
}

} // namespace
