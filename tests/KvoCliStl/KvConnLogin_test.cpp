// The connection's log-in on the programmable client library: each refusal of the server and
// of the user table with its message, the errors and where they stop, the dialog loop with
// the user scripted, the connect callback, Disconnect, copies and the log-in again.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KvoCliStl/KvConn.h"
#include "KvoCliStl/KvScrambler.h"
#include "KvoUtils/KvoMsgBox.h"
#include "platform/DialogKitRecording.h"
#include "support/ExpectError.h"
#include "support/FakeClientLib.h"
#include "support/FakeLoginView.h"
#include "support/ImageBuilder.h"
#include "support/TempHive.h"

using kvotest::Bytes;
using kvotest::ExpectDbError;
using kvotest::FakeClientLib;
using kvotest::FakeLoginView;

namespace {

// Runs KvConn's log-in against a fake client library, so that each entry can be made to fail, to
// refuse or to be missing. The fixture's handlers play a small server: they number the handlers,
// remember which database was opened on which handler, and answer user reads from the `users`
// vector. They read the fixture's members at the time of the call, so a test may change `users` or
// `nextHandle` between log-ins. Results are judged from the connection's state, the recorded
// library calls and the recorded boxes. Since calls pile up, tests clear them before the step they
// want to measure.
constexpr const char* kModule = "GenModules/KvoCliStl/KvConn";
// Used for both the environment variable and the fixture's own scrambler. The two must agree, or
// the rows the fake returns would not match what the connection looks for.
constexpr const char* kKey = "27182818";
constexpr int32_t kSysdbId = 19;
constexpr int32_t kShopId = 30;
// Handlers count up from here, also for log-ins that are refused later. A test's third created
// handler is therefore 103, written as kFirstHandle + 2.
constexpr int32_t kFirstHandle = 101;

// "dbuser": userid 0..3, name 4..35, psw 36..67, enabled 68.
constexpr std::size_t kUserRecord = 69;

// The fields of "dbuser" add up to 4 + 32 + 32 + 1 = 69 bytes, which is kUserRecord. The FindRec
// handler recognises a user read by this size and writes at fixed offsets, so a change of the
// fields has to be made there too.
std::vector<uint8_t> SysdbImage()
{
    kvotest::ImageBuilder b;
    b.Record("tablespace").Field("name", 'c', 32).Unique().Field("dbid", 'l', 4).Key();
    b.Record("dbuser")
        .Field("userid", 'l', 4)
        .Unique()
        .Field("name", 'c', 32)
        .Key()
        .Field("psw", 'c', 32)
        .Field("enabled", 'c', 1);
    // The catalogue tables every other database's attributes are read from (empty here).
    b.CatalogueTables();
    return b.Build();
}

// A second database besides SYSDB, used to see whether further databases of the map follow the
// connection to a new handler.
std::vector<uint8_t> ShopImage()
{
    kvotest::ImageBuilder b;
    b.Record("customer").Field("id", 'l', 4).Unique();
    return b.Build();
}

// The name is upper-cased by the fake when it builds the row, the password is not. A password must
// therefore be given in upper case here, or no log-in can match it.
struct User {
    int32_t id;
    std::string name; // as typed, before upper-casing
    std::string password; // what the row shows: the proven password, upper-cased
    char enabled;
};

kvotest::TestConnection Demo()
{
    kvotest::TestConnection c;
    c.name = "DEMO";
    c.service = "DEMOSVC";
    c.server = "/srv/kvodb/main";
    return c;
}

// Sorts after DEMO, so the dialog's list has it at index 1.
kvotest::TestConnection Other()
{
    kvotest::TestConnection c;
    c.name = "OTHER";
    c.service = "OTHERSVC";
    c.server = "/srv/kvodb/other";
    return c;
}

// Sets a variable for the life of the object, or removes it when value is null, and puts the
// former state back. Objects can be nested, since they are destroyed in reverse order. Only the
// pointer to the name is kept, so the name must outlive the object; the tests pass constants.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value)
        : name_(name)
    {
        // Copied before the change, because setenv and unsetenv may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        // An empty old_ stands for a variable that was not set before.
        if (old_.empty())
            ::unsetenv(name_);
        else
            ::setenv(name_, old_.c_str(), 1);
    }
    // A copy would put the old value back a second time, possibly in the middle of the other one's
    // life.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::string old_;
};

// A server of SYSDB (with "dbuser") and SHOP on the fake: handlers are numbered from
// kFirstHandle, every database opens, "dbuser" answers from `users`.
class Login : public ::testing::Test {
protected:
    Login()
    {
        // sysdb and shop are members and so are already built when this body runs.
        images[kSysdbId] = Bytes(sysdb.begin(), sysdb.end());
        images[kShopId] = Bytes(shop.begin(), shop.end());
        InstallServer();
    }

    // May be called again within a test to undo what it changed: Restore brings back the removed
    // entries and the handlers below replace the test's own. It does not reset nextHandle, open or
    // users.
    void InstallServer()
    {
        for (KvEntry e : { KvEntry::CreateDbHandler, KvEntry::InitUserEx, KvEntry::SetCode, KvEntry::FreeDbHandler })
            fake.Restore(e);
        // The number is taken when the library is called, so a test that sets nextHandle decides
        // the next handler.
        fake.Handle<KvEntry::CreateDbHandler>([this](int32_t* handle) {
            *handle = nextHandle++;
            return 0;
        });
        // A description is given only for a database opened on this very handler. A connection
        // that kept using descriptors after a new log-in without opening the databases again would
        // get 10004.
        fake.Handle<KvEntry::GetDbDescription>([this](int32_t h, int32_t dbid, void** image, int32_t* length) {
            if (!open.count({ h, dbid }))
                return 10004;
            *image = fake.NewBlock(images[dbid]);
            *length = static_cast<int32_t>(images[dbid].size());
            return 0;
        });
        // Pairs are not taken out when a handler is freed, so a test can check afterwards what was
        // opened on which handler.
        fake.Handle<KvEntry::OpenDbExA>([this](int32_t h, int32_t dbid, const char*, char) {
            open.insert({ h, dbid });
            return 0;
        });
        fake.SetResult(KvEntry::FindList, 10002); // no catalogue attributes
        // Serves two kinds of read. With a name in the record it searches by name, as the log-in
        // does; with an empty name it searches by id, as GetUserName does. The row is written over
        // the caller's record.
        fake.Handle<KvEntry::FindRec>([this](int32_t, int32_t, int32_t, int32_t size, void** record) {
            if (static_cast<std::size_t>(size) != kUserRecord)
                return 10002; // no catalogue records
            auto* r = static_cast<uint8_t*>(*record);
            int32_t id = 0;
            std::memcpy(&id, r, 4);
            // A name that fills all 32 bytes has no terminating zero, so the length is limited to
            // the field.
            const std::string name(reinterpret_cast<const char*>(r + 4), strnlen(reinterpret_cast<const char*>(r + 4), 32));
            for (const User& u : users) {
                // Names are compared in scrambled form, because that is how the table holds them.
                // Id 7 with no name and the scrambled "DEMO" both find the first user.
                const bool hit = name.empty() ? u.id == id : scrambler.Scrambled(StrUpper(u.name)) == name;
                if (!hit)
                    continue;
                // Clearing first pads the texts with zeros and removes the search key. The name
                // has bytes 4 to 35 and the password 36 to 67, so neither scrambled text may be
                // longer than 32 bytes, or it would run into the next field.
                std::memset(r, 0, kUserRecord);
                std::memcpy(r, &u.id, 4);
                const std::string n = scrambler.Scrambled(StrUpper(u.name));
                const std::string p = scrambler.Scrambled(u.password);
                std::memcpy(r + 4, n.data(), n.size());
                std::memcpy(r + 36, p.data(), p.size());
                r[68] = static_cast<uint8_t>(u.enabled);
                return 0;
            }
            return 10002;
        });
    }

    // Changes the letters a to z only; every other byte, accented letters included, stays as it is
    // and does not depend on the locale.
    static std::string StrUpper(std::string s)
    {
        for (char& c : s)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return s;
    }

    // The main texts of the message boxes shown, in order.
    std::vector<std::string> Boxes() const
    {
        std::vector<std::string> texts;
        for (FakeWindow* d : kit.Dialogs())
            if (FakeWindow* t = RecordingDialogKit::Control(d, kvoutils::kIdMainText))
                texts.push_back(t->text);
        return texts;
    }

    // The handlers passed to FreeDbHandler since the last ClearCalls, in the order of the calls.
    std::vector<int32_t> Freed() const
    {
        std::vector<int32_t> handles;
        for (const kvotest::FakeCall& c : fake.CallsOf(KvEntry::FreeDbHandler))
            handles.push_back(c.Int(0));
        return handles;
    }

    // The defaults are the accepted user. The connection is named in lower case on purpose, while
    // the hive holds it as "DEMO".
    bool LoginDemo(const std::string& user = "demo", const std::string& password = "pw", bool dialog = false,
        const std::string& code = "")
    {
        return conn.Login("demo", user, password, dialog, code);
    }

    // The key comes first and conn last: conn is built with the variable set and destroyed while
    // the key, the hive and the fake are all still there to serve its release.
    ScopedEnv keyEnv { KvScrambler::kKeyEnv, kKey };
    KvScrambler scrambler { kKey };
    kvotest::TempHive hive { kvotest::HiveKind::Memory, { Demo(), Other() } };
    kvoplatform::FixedHostFacts host { "WS", 1 };
    RecordingDialogKit kit;
    ScopedDialogKit installedKit { kit };
    FakeLoginView view;
    rdmlogin::ScopedLoginView installedView { view };
    FakeClientLib fake;
    std::vector<uint8_t> sysdb = SysdbImage();
    std::vector<uint8_t> shop = ShopImage();
    std::map<int32_t, Bytes> images;
    std::set<std::pair<int32_t, int32_t>> open;
    // One enabled and one disabled user with the same password, so that "off" can be refused for
    // nothing but the flag.
    std::vector<User> users { { 7, "demo", "PW", 1 }, { 8, "off", "PW", 0 } };
    int32_t nextHandle = kFirstHandle;
    KvConn conn { hive.Registry(), host };
};

// ---- a log-in without the dialog

TEST_F(Login, AcceptedUserIsConnectedWithTheValuesUpperCased)
{
    ASSERT_TRUE(LoginDemo("demo", "pw", false, "C0DE"));
    EXPECT_TRUE(conn.IsConnected());
    EXPECT_EQ(conn.GetHandle(), kFirstHandle);
    EXPECT_EQ(conn.GetUserId(), 7);
    EXPECT_EQ(conn.GetDatabaseName(), "DEMO");
    EXPECT_EQ(conn.GetServiceName(), "DEMOSVC");
    EXPECT_EQ(conn.GetLoginUser(), "DEMO");
    EXPECT_EQ(conn.GetServerName(), "/srv/kvodb/main");
    EXPECT_TRUE(Boxes().empty());

    // The server got the upper-cased credentials; the record keeps no password afterwards.
    const Bytes record = fake.LastCall(KvEntry::InitUserEx).BytesAt(1);
    // Points into the bytes of record, which must stay alive while sent is used. They are the
    // state at the time of the call; the connection's own record has lost the password since.
    const KvConnParams* sent = reinterpret_cast<const KvConnParams*>(record.data());
    EXPECT_EQ(KvFieldText(sent->user), "DEMO");
    EXPECT_EQ(KvFieldText(sent->password), "PW");
    EXPECT_EQ(KvFieldText(conn.GetParams().password), "");
    EXPECT_EQ(fake.LastCall(KvEntry::SetCode).Int(0), kFirstHandle);
    EXPECT_EQ(fake.LastCall(KvEntry::SetCode).Text(2), "C0DE");
    EXPECT_EQ(fake.LastCall(KvEntry::OpenDbExA).Int(1), kSysdbId);

    // The system descriptor and the user table work on this handler.
    EXPECT_EQ(conn.GetSystemDesc().GetHandler(), kFirstHandle);
    EXPECT_EQ(conn.GetDescMap().GetHandle(), kFirstHandle);
    EXPECT_EQ(conn.GetUserName(7), "DEMO");
    EXPECT_EQ(conn.GetUserName(99), "");
    // Still one after the two name look-ups above: they work on the logged-in handler and do not
    // log in again.
    EXPECT_EQ(fake.CountOf(KvEntry::SetCode), 1);
    EXPECT_TRUE(Freed().empty());
}

TEST_F(Login, EachRefusalShowsItsTextReleasesTheHandlerAndFails)
{
    struct Case {
        const char* name;
        int32_t serverCode; // of InitUserEx
        std::string user;
        std::string password;
        const char* text;
        int32_t textId;
    };
    // In the first three cases InitUserEx itself refuses. In the last three it returns 0 and the
    // connection refuses after reading "dbuser". Both ways must end in the same text and id, for
    // example 10067 and a cleared enabled flag both in id 2.
    const Case cases[] = {
        { "server: unknown user", 10014, "demo", "pw", "Ismeretlen felhasználónév!", 1 },
        { "server: user forbidden", 10067, "demo", "pw", "A felhasználó tiltott!", 2 },
        { "server: wrong password", 10068, "demo", "pw", "Nem megfelelő jelszó!", 0 },
        { "table: no such user", 0, "nobody", "pw", "Ismeretlen felhasználónév!", 1 },
        { "table: disabled", 0, "off", "pw", "A felhasználó tiltott!", 2 },
        { "table: password differs", 0, "demo", "other", "Nem megfelelő jelszó!", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = Boxes().size();
        fake.ClearCalls();
        // A queued result answers one call, so nothing carries over to the next case.
        fake.QueueResult(KvEntry::InitUserEx, c.serverCode);
        // The handler this case is about to get: 101 for the first, 102 for the second, and so on.
        // Each must be released by the refused log-in itself.
        const int32_t handle = nextHandle;
        EXPECT_FALSE(conn.Login("demo", c.user, c.password, false));
        const std::vector<std::string> boxes = Boxes();
        ASSERT_EQ(boxes.size(), before + 1);
        EXPECT_EQ(boxes.back(), c.text);
        EXPECT_EQ(conn.LastRefusal(), c.textId);
        EXPECT_EQ(Freed(), std::vector<int32_t>({ handle }));
        EXPECT_FALSE(conn.IsConnected());
        EXPECT_EQ(conn.GetHandle(), KvConn::kNoHandler);
        EXPECT_EQ(conn.GetUserId(), -1);
        EXPECT_EQ(conn.GetDatabaseName(), "");
    }
}

TEST_F(Login, ReporterTakesTheRefusalInsteadOfTheBox)
{
    std::vector<std::pair<int32_t, std::string>> reported;
    conn.SetRefusalReporter([&](int32_t id, const std::string& text) { reported.emplace_back(id, text); });
    EXPECT_FALSE(LoginDemo("demo", "other"));
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(reported, (std::vector<std::pair<int32_t, std::string>> { { 0, "Nem megfelelő jelszó!" } }));
    ASSERT_TRUE(LoginDemo());
    // A successful log-in clears the refusal of the one before; -1 means none.
    EXPECT_EQ(conn.LastRefusal(), -1);
}

TEST_F(Login, RefusalBoxIsBoldRedOkOnlyAndTopmost)
{
    DlgColor color = 0;
    // The text colour is asked for from the script, which is given the box; the font and the other
    // properties are read from the recorded dialog afterwards.
    kit.script = [&](RecordingDialogKit& k, DlgWindow* d) {
        DlgColor background = 0;
        k.RequestColors(d, kvoutils::kIdMainText, CtlColorKind::Static, color, background);
    };
    fake.QueueResult(KvEntry::InitUserEx, 10068);
    ASSERT_FALSE(LoginDemo());
    FakeWindow* box = kit.LastDialog();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->topmost);
    EXPECT_EQ(box->text, "");
    int buttons = 0;
    for (FakeWindow* c : box->children)
        buttons += c->kind == FakeWindow::Kind::Button ? 1 : 0;
    EXPECT_EQ(buttons, 1);
    const FakeWindow* text = RecordingDialogKit::Control(box, kvoutils::kIdMainText);
    ASSERT_NE(text, nullptr);
    const RecordingDialogKit::FontRecord* font = kit.Font(text->font);
    ASSERT_NE(font, nullptr);
    // 700 is the weight of a bold font.
    EXPECT_EQ(font->desc.weight, 700);
    EXPECT_EQ(color, DlgRgb(164, 0, 0));
}

TEST_F(Login, OverLongCredentialsAreRefusedWithoutReachingTheLibrary)
{
    // The longest text that fits: 31 bytes, leaving one of the field's 32 for the terminating
    // zero.
    const std::string longest(KvConn::kMaxCredential, 'a');
    const std::string tooLong(KvConn::kMaxCredential + 1, 'a');
    struct Case {
        std::string user;
        std::string password;
        const char* text;
    };
    // The limit applies to user and password separately, each with the text of an ordinary
    // refusal. The last password is 16 + 16 = 32 bytes, one too many.
    const Case cases[] = {
        { tooLong, "pw", "Ismeretlen felhasználónév!" },
        { "demo", tooLong, "Nem megfelelő jelszó!" },
        { "demo", std::string(16, '\xc3') + std::string(16, '\xa9'), "Nem megfelelő jelszó!" }, // 32 bytes
    };
    for (const Case& c : cases) {
        // Makes the zero counts below speak of this case alone.
        fake.ClearCalls();
        EXPECT_FALSE(conn.Login("demo", c.user, c.password, false));
        EXPECT_EQ(Boxes().back(), c.text);
        EXPECT_EQ(fake.CountOf(KvEntry::CreateDbHandler), 0);
        EXPECT_EQ(fake.CountOf(KvEntry::InitUserEx), 0);
    }
    // 31 bytes fit the record and are passed whole.
    users.push_back({ 9, longest, std::string(KvConn::kMaxCredential, 'A'), 1 });
    // The row just added has the password in upper case, as User needs it; the name is upper-cased
    // by the fake. Nothing may be cut off on the way, or the row would not be found.
    ASSERT_TRUE(conn.Login("demo", longest, longest, false));
    const Bytes record = fake.LastCall(KvEntry::InitUserEx).BytesAt(1);
    const KvConnParams* sent = reinterpret_cast<const KvConnParams*>(record.data());
    EXPECT_EQ(KvFieldText(sent->password), std::string(KvConn::kMaxCredential, 'A'));
    EXPECT_EQ(conn.GetUserId(), 9);
}

// ---- errors: where they stop, what is left

TEST_F(Login, ErrorsAreThrownWithTheirArgumentsAndLeaveNoHandler)
{
    // arrange breaks one thing in an otherwise working server; freed lists the releases expected
    // before the object is destroyed.
    struct Case {
        const char* name;
        std::function<void(FakeClientLib&)> arrange;
        std::string code; // the log-in's code
        int32_t error;
        std::vector<std::string> args;
        std::vector<int32_t> freed; // FreeDbHandler calls
    };
    // A missing entry gives 10038 with the function's name, a failing one its own code with the
    // connection and the step. Without CreateDbHandler or InitUserEx nothing is released, while
    // SetCode is missed only after a handler exists, which must then be freed. A failed
    // CreateDbHandler leaves nothing to free, whatever it wrote to its output.
    const std::vector<Case> cases = {
        { "no CreateDbHandler", [](FakeClientLib& f) { f.Remove(KvEntry::CreateDbHandler); }, "", 10038,
            { "pfCreateDbHandler" }, {} },
        { "no InitUserEx", [](FakeClientLib& f) { f.Remove(KvEntry::InitUserEx); }, "", 10038, { "pfInitUserEx" },
            {} },
        { "handler refused",
            [](FakeClientLib& f) {
                f.Handle<KvEntry::CreateDbHandler>([](int32_t* h) {
                    *h = 555; // a value the library left behind is not kept
                    return 10010;
                });
            },
            "", 10010, { "DEMO", "CreateDbHandler" }, {} },
        { "other server refusal", [](FakeClientLib& f) { f.QueueResult(KvEntry::InitUserEx, 10099); }, "", 10099,
            { "DEMO", "InitUserEx" }, { kFirstHandle } },
        { "no SetCode", [](FakeClientLib& f) { f.Remove(KvEntry::SetCode); }, "X", 10038, { "pfSetCode" },
            { kFirstHandle } },
        { "code refused", [](FakeClientLib& f) { f.QueueResult(KvEntry::SetCode, 10050); }, "X", 10050,
            { "DEMO", "SetCode" }, { kFirstHandle } },
        { "SYSDB does not open", [](FakeClientLib& f) { f.Handle<KvEntry::OpenDbExA>([](int32_t, int32_t, const char*, char) { return 10004; }); },
            "", 10004, { "DEMO", "OpenTablespace: SYSDB" }, { kFirstHandle } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Numbering starts again for each case, so the table can name the handler as kFirstHandle.
        // InstallServer then removes the previous case's change before the next is made.
        nextHandle = kFirstHandle;
        InstallServer();
        fake.ClearCalls();
        c.arrange(fake);
        KvConn k(hive.Registry(), host);
        ExpectDbError([&] { k.Login("demo", "demo", "pw", false, c.code); }, c.error, c.args, kModule);
        EXPECT_FALSE(k.IsConnected());
        EXPECT_EQ(k.GetHandle(), KvConn::kNoHandler);
        // Checked while k is still alive, so the release was made by the failing Login and not by
        // the destructor.
        EXPECT_EQ(Freed(), c.freed);
    }
    // Takes back the last case's failing OpenDbExA.
    InstallServer();
}

TEST_F(Login, UnknownConnectionFailsBeforeAnyHandler)
{
    // The error carries the name in upper case, as the connection looked for it.
    ExpectDbError([&] { conn.Login("nosuch", "demo", "pw", false); }, 10039, { "NOSUCH" }, kModule);
    EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(Login, MissingOrMalformedKeyFailsClosedBeforeAnything)
{
    // No value at all, one that is too short, and one of eight characters that are not digits. The
    // cast gives the list a single element type; a bare nullptr would keep it from being deduced.
    for (const char* value : { static_cast<const char*>(nullptr), "1234", "abcdefgh" }) {
        SCOPED_TRACE(value ? value : "unset");
        ScopedEnv key(KvScrambler::kKeyEnv, value);
        // A key file that does not exist, so that no key can come from there instead.
        ScopedEnv file(KvScrambler::kKeyFileEnv, "/nonexistent/velmora-test/scrambler.key");
        fake.ClearCalls();
        try {
            // The dialog is requested here, so view.runs staying 0 shows that the key is checked
            // before the user is asked for anything.
            conn.Login("demo", "demo", "pw", true);
            ADD_FAILURE() << "no error";
        } catch (const KvoExceptBase& e) {
            EXPECT_EQ(e.GetCode(), 2041);
        }
        EXPECT_TRUE(fake.Calls().empty());
        EXPECT_EQ(view.runs, 0);
        EXPECT_FALSE(conn.IsConnected());
    }
}

TEST_F(Login, RefusalWithoutFreeDbHandlerIsReportedAndLeavesNoHandler)
{
    fake.Remove(KvEntry::FreeDbHandler);
    fake.QueueResult(KvEntry::InitUserEx, 10068);
    // The failed release takes the place of the refusal and reaches the caller as an error, but
    // the connection has dropped the handler all the same.
    ExpectDbError([&] { LoginDemo(); }, 10038, { "pfFreeDbHandler" }, kModule);
    EXPECT_EQ(conn.GetHandle(), KvConn::kNoHandler);
    EXPECT_FALSE(conn.IsConnected());
}

// ---- the dialog

TEST_F(Login, DialogIsAskedAgainAfterEachRefusalUntilCancelled)
{
    int callbacks = 0;
    conn.SetConnectCallback([&](KvConn&) { ++callbacks; });
    // Builds a script that enters one password and confirms. The password is captured by value,
    // because the script runs long after this call has returned.
    auto confirm = [](const std::string& password) {
        return [password](FakeLoginView& v) {
            v.Clear(rdmlogin::kIdPassword);
            v.Type(rdmlogin::kIdPassword, password);
            v.Press(rdmlogin::kIdOk);
        };
    };
    // A refusal of the server, one of the user table, then the user gives up.
    view.scripts = { confirm("pw"), confirm("wrong"), [](FakeLoginView& v) { v.Escape(); } };
    // Only the first attempt takes this result. On the second the server accepts and the password
    // fails against the user table.
    fake.QueueResult(KvEntry::InitUserEx, 10067);
    EXPECT_FALSE(conn.Login("demo", "demo", "", true, "", std::string("Név:"), std::nullopt, std::nullopt,
        std::nullopt, std::nullopt, std::string("Belépés"), true, nullptr));
    EXPECT_EQ(view.runs, 3);
    EXPECT_EQ(Boxes(), std::vector<std::string>({ "A felhasználó tiltott!", "Nem megfelelő jelszó!" }));
    // Once for the whole Login call, although the dialog ran three times.
    EXPECT_EQ(callbacks, 1);
    // Two attempts, two handlers; the cancelled third run created none.
    EXPECT_EQ(Freed(), std::vector<int32_t>({ kFirstHandle, kFirstHandle + 1 }));
    EXPECT_EQ(view.caption, "Belépés");
    EXPECT_EQ(view.texts[rdmlogin::kIdUserLabel], "Név:");
    EXPECT_EQ(conn.Text(KvConn::kTextCaption), "Belépés");
    EXPECT_EQ(conn.GetHandle(), KvConn::kNoHandler);

    // The next log-in calls the callback again, once.
    view.scripts = { confirm("wrong"), confirm("pw") };
    ASSERT_TRUE(conn.Login("demo", "demo", "", true));
    EXPECT_EQ(callbacks, 2);
    EXPECT_EQ(conn.GetUserId(), 7);
    // The first call used 101 and 102, the wrong password here 103, so the accepted attempt has
    // 104.
    EXPECT_EQ(conn.GetHandle(), kFirstHandle + 3);
}

TEST_F(Login, DialogChoosesTheConnectionAndTheCallbackRunsFirst)
{
    std::vector<std::string> seen;
    // Records the connection name and the number of handlers created so far: the name is already
    // the one chosen in the dialog, and no handler exists yet. The exception must not stop the
    // log-in.
    conn.SetConnectCallback([&](KvConn& c) {
        seen.push_back(c.GetDatabaseName());
        seen.push_back(std::to_string(fake.CountOf(KvEntry::CreateDbHandler)));
        throw std::runtime_error("swallowed");
    });
    view.scripts = { [](FakeLoginView& v) {
        v.Select(0); // the list is sorted: DEMO, OTHER
        v.Select(1);
        v.Press(rdmlogin::kIdOk);
    } };
    ASSERT_TRUE(conn.Login("demo", "demo", "pw", true));
    EXPECT_EQ(seen, std::vector<std::string>({ "OTHER", "0" }));
    EXPECT_EQ(conn.GetDatabaseName(), "OTHER");
    EXPECT_EQ(conn.GetServiceName(), "OTHERSVC");
}

TEST_F(Login, NestedLoginFromTheCallbackLeavesTheRunningDialogAlone)
{
    KvConn other(hive.Registry(), host);
    conn.SetConnectCallback([&](KvConn&) {
        // Put in front, so that the nested dialog takes this script and not one meant for the
        // outer dialog.
        view.scripts.push_front([](FakeLoginView& v) { v.Press(rdmlogin::kIdOk); });
        EXPECT_TRUE(other.Login("other", "demo", "pw", true));
        other.Disconnect();
    });
    view.scripts = { [](FakeLoginView& v) { v.Press(rdmlogin::kIdOk); } };
    ASSERT_TRUE(conn.Login("demo", "demo", "pw", true));
    EXPECT_EQ(conn.GetDatabaseName(), "DEMO");
    // One run for the outer log-in and one for the nested.
    EXPECT_EQ(view.runs, 2);
}

// ---- Disconnect and copies

TEST_F(Login, DisconnectAlwaysResets)
{
    KvConn fresh(hive.Registry(), host);
    fresh.Disconnect();
    // Disconnect calls the library even if there was no log-in, and then passes kNoHandler.
    EXPECT_EQ(Freed(), std::vector<int32_t>({ KvConn::kNoHandler }));

    ASSERT_TRUE(LoginDemo());
    fake.Remove(KvEntry::FreeDbHandler);
    // The error is thrown, yet everything below is already reset; a caller that catches it does
    // not hold a half-connected object.
    ExpectDbError([&] { conn.Disconnect(); }, 10038, { "pfFreeDbHandler" }, kModule);
    EXPECT_FALSE(conn.IsConnected());
    EXPECT_EQ(conn.GetHandle(), KvConn::kNoHandler);
    EXPECT_EQ(conn.GetUserId(), -1);
    EXPECT_EQ(conn.GetServiceName(), "");
    EXPECT_EQ(conn.GetDatabaseName(), "");
    // The map stays, without the released handle.
    EXPECT_TRUE(conn.GetDescMap().HasDesc("SYSDB"));
    EXPECT_EQ(conn.GetDescMap().GetHandle(), KvConn::kNoHandler);
    EXPECT_EQ(conn.GetDescMap().GetDesc("SYSDB").GetHandler(), KvConn::kNoHandler);
    fake.Restore(KvEntry::FreeDbHandler);
}

TEST_F(Login, DestructorOfAConnectedObjectReleasesAndNeverThrows)
{
    {
        KvConn k(hive.Registry(), host);
        ASSERT_TRUE(k.Login("demo", "demo", "pw", false));
    }
    EXPECT_EQ(Freed(), std::vector<int32_t>({ kFirstHandle }));
    {
        KvConn k(hive.Registry(), host);
        ASSERT_TRUE(k.Login("demo", "demo", "pw", false));
        // Removed inside the scope, so the destructor at the closing brace meets the missing
        // function. An exception leaving a destructor would end the whole test program, so getting
        // past the brace is the check.
        fake.Remove(KvEntry::FreeDbHandler);
    }
    fake.Restore(KvEntry::FreeDbHandler);
}

TEST_F(Login, CopyOfAConnectedObjectLogsInOnItsOwnHandler)
{
    ASSERT_TRUE(LoginDemo("demo", "pw", false, "C0DE"));
    ASSERT_TRUE(conn.GetDescMap().Open("shop", kShopId));
    // From here on the recorded calls belong to the copy, which the loop below relies on.
    fake.ClearCalls();
    auto copy = std::make_unique<KvConn>(conn);
    EXPECT_TRUE(copy->IsConnected());
    EXPECT_EQ(copy->GetHandle(), kFirstHandle + 1);
    EXPECT_EQ(conn.GetHandle(), kFirstHandle);
    EXPECT_TRUE(conn.IsConnected());
    EXPECT_EQ(copy->GetUserId(), 7);
    EXPECT_EQ(fake.LastCall(KvEntry::SetCode).Text(2), "C0DE");
    // The copy's descriptors, SHOP included, are on its own handler.
    EXPECT_EQ(copy->GetDescMap().GetHandle(), kFirstHandle + 1);
    EXPECT_EQ(copy->GetDescMap().GetDesc("SHOP").GetHandler(), kFirstHandle + 1);
    EXPECT_EQ(copy->GetSystemDesc().GetHandler(), kFirstHandle + 1);
    for (const kvotest::FakeCall& c : fake.Calls()) {
        // These two are left out because their first argument is not a handler.
        if (c.entry != KvEntry::CreateDbHandler && c.entry != KvEntry::FreePtr) {
            EXPECT_EQ(c.Int(0), kFirstHandle + 1) << static_cast<int>(c.entry);
        }
    }

    // The source goes; the copy keeps working on its own handler.
    conn.Disconnect();
    EXPECT_EQ(Freed(), std::vector<int32_t>({ kFirstHandle }));
    fake.ClearCalls();
    EXPECT_EQ(copy->GetUserName(7), "DEMO");
    // The look-up goes to the copy's handler, although the source has been disconnected in
    // between.
    EXPECT_EQ(fake.LastCall(KvEntry::FindRec).Int(0), kFirstHandle + 1);
    copy.reset();
    EXPECT_EQ(Freed(), std::vector<int32_t>({ kFirstHandle + 1 }));
}

TEST_F(Login, AssignmentAndSelfAssignment)
{
    ASSERT_TRUE(LoginDemo());
    KvConn target(hive.Registry(), host);
    ASSERT_TRUE(target.Login("other", "demo", "pw", false));
    fake.ClearCalls();

    // Assigning through a reference avoids the compiler's warning about plain self-assignment.
    KvConn& self = conn;
    conn = self;
    // Self-assignment must do nothing: releasing the old handler first would end the very log-in
    // that is to be copied.
    EXPECT_TRUE(fake.Calls().empty());
    EXPECT_EQ(conn.GetHandle(), kFirstHandle);

    target = conn;
    // target held 102. It is released and a new log-in gets 103, while conn stays on 101.
    EXPECT_EQ(Freed(), std::vector<int32_t>({ kFirstHandle + 1 }));
    EXPECT_EQ(target.GetHandle(), kFirstHandle + 2);
    EXPECT_EQ(target.GetDatabaseName(), "DEMO");
    EXPECT_EQ(conn.GetHandle(), kFirstHandle);

    // A copy of an object that is not connected stays so, without a handler anywhere, its
    // user table on its own system descriptor.
    conn.Disconnect();
    fake.ClearCalls();
    KvConn idle(conn);
    EXPECT_FALSE(idle.IsConnected());
    EXPECT_EQ(idle.GetDescMap().GetHandle(), KvConn::kNoHandler);
    // Compares addresses: a user table still pointing at the source's descriptor would be left
    // dangling when the source is destroyed.
    EXPECT_EQ(idle.GetUserTable().GetDesc(), &idle.GetSystemDesc());
    EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(Login, NewLoginReopensTheMapsDatabasesOnTheNewHandler)
{
    ASSERT_TRUE(LoginDemo());
    ASSERT_TRUE(conn.GetDescMap().Open("shop", kShopId));
    // A second log-in on a connected object: it gets 102, releases 101 and opens SHOP again
    // without being told to.
    ASSERT_TRUE(LoginDemo());
    EXPECT_EQ(conn.GetHandle(), kFirstHandle + 1);
    EXPECT_EQ(Freed(), std::vector<int32_t>({ kFirstHandle }));
    EXPECT_TRUE(open.count({ kFirstHandle + 1, kShopId }));
    EXPECT_EQ(conn.GetDescMap().GetDesc("SHOP").GetHandler(), kFirstHandle + 1);

    // LoginLike takes the other's values.
    KvConn like(hive.Registry(), host);
    ASSERT_TRUE(like.LoginLike(conn, false));
    EXPECT_EQ(like.GetDatabaseName(), "DEMO");
    EXPECT_EQ(like.GetUserId(), 7);
    EXPECT_EQ(like.GetHandle(), kFirstHandle + 2);
}

} // namespace
