// The entries of libkvodbcli.so, called directly on a temporary server.

#include "KvoCliStl/KvoDbCliApi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "kvodbcli/catalogue/KvScrambler.h"
#include "kvodbcli/catalogue/KvServer.h"
#include "kvodbcli/schema/KvRecord.h"
#include "support/EntryRecords.h"
#include "support/PeerProcess.h"
#include "support/TempServer.h"

using namespace kvotest::cli;
using kvotest::LogInParams;
using kvotest::PeerProcess;

namespace {

// The tests put this key in the environment for the library and also pass it to Scrambled, so the
// scrambled texts they expect are made with the key the library uses.
const char* const kKey = kvotest::TempServer::kScramblerKey;

// One server, with its users and its database, serves the whole suite, while each test gets its
// own handler and starts with empty tables. Whatever a test changes outside those tables, such as
// a user's enabled flag or the environment, it has to put back itself, or later tests meet the
// changed state.
class KvodbCliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::setenv("KVODB_SCRAMBLER_KEY", kKey, 1);
        temp_ = new kvotest::TempServer(kvotest::TempServer::Contents::Bare);
        server_ = temp_->Folder();
        // The order of these two calls matters: the tests look for anna under userid 1 and bela
        // under userid 2. The false leaves bela disabled, which LogInCodes relies on for its
        // 10067.
        temp_->AddUser("anna", "pw");
        temp_->AddUser("bela", "pw", false);
        temp_->CreateDatabase(kTestSchema);
    }
    static void TearDownTestSuite()
    {
        ::unsetenv("KVODB_SCRAMBLER_KEY");
        delete temp_;
        temp_ = nullptr;
    }

    // The calls build on one another: a handler, then the log-in on it, then the open database,
    // then its description. An ASSERT that fails here ends the set-up, and googletest then skips
    // the test body but still runs TearDown.
    void SetUp() override
    {
        ASSERT_EQ(_CreateDbHandler_4(&h), 0);
        KvConnParams p = LogInParams(server_, "ANNA", "PW", kTestDatabase);
        ASSERT_EQ(_InitUserEx_8(h, &p), 0);
        ASSERT_EQ(_OpenDbExA_16(h, kTestDbid, "testdb", 0), 0);
        dict = Describe(h, kTestDbid);
        ASSERT_EQ(dict.GetRecordCount(), 2u);
        // The database outlives each test, so the previous test's records are cleared here. The -1
        // stands for every table of the database, as CountsAndTruncation checks.
        ASSERT_EQ(_TruncateFile_12(h, kTestDbid, -1), 0);
    }
    void TearDown() override { _FreeDbHandler_4(h); }

    Rec Item() const { return Rec(dict, "item"); }
    Rec Item(int64_t id, const std::string& name, int64_t grp, int64_t big, double price) const
    {
        Rec r(dict, "item");
        r.Set("id", id).SetText("name", name).Set("grp", grp).Set("big", big).SetReal("price", price);
        // The note is derived from the id, so item -7 carries "n-7". A test can thereby tell that
        // the whole record came back and not just its key.
        r.SetText("note", "n" + std::to_string(id));
        return r;
    }
    // The record is taken by value, so the entry works on the copy's bytes through p and the
    // caller's record stays as it was. The result is the entry's own code, 0 when the record was
    // stored.
    int32_t New(Rec r)
    {
        void* p = r.Data();
        return _NewRec_20(h, kTestDbid, kItem, r.Size(), &p);
    }
    // Five items whose orders differ under every key.
    void InsertFive()
    {
        // Insertion order is what breaks ties: items -7 and 1 share the name "a" and the price
        // 2.25, and -7 goes in first. Three of the big values lie above 2147483647, so a signed
        // 32-bit comparison would put them before 0 and 5 and show up as a wrong order.
        ASSERT_EQ(New(Item(3, "b", 2, 3000000000LL, -1.5)), 0);
        ASSERT_EQ(New(Item(-7, "a", 1, 5, 2.25)), 0);
        ASSERT_EQ(New(Item(10, "\xC3\xA9", 2, 2147483648LL, 0)), 0);
        ASSERT_EQ(New(Item(0, "B", 1, 4294967295LL, -100)), 0);
        ASSERT_EQ(New(Item(1, "a", 2, 0, 2.25)), 0);
    }
    // A null field becomes -1, which selects no key: walks then follow the insertion order and
    // _FindRec_20 is refused with 10021. The choice holds for this handler and this table until
    // the next call.
    int32_t Key(const char* field)
    {
        return _DefineKey_16(h, kTestDbid, kItem, field ? Item().FieldNo(field) : -1);
    }
    // The ids met by a walk from one end with the given entries, each record released.
    std::vector<int64_t> Walk(decltype(&_FirstRec_20) start, decltype(&_NextRec_20) step)
    {
        std::vector<int64_t> ids;
        void* rec = nullptr;
        int32_t size = Item().Size();
        // Any code other than 0 ends the walk, whether it means the end or a failure, so an error
        // shows up as a list that is too short. Each record comes in memory handed over by the
        // entry, hence the release in every round.
        for (int32_t rc = start(h, kTestDbid, kItem, size, &rec); rc == 0;
             rc = step(h, kTestDbid, kItem, size, &rec)) {
            ids.push_back(Rec(dict, "item", rec).Int("id"));
            _FreePtr_4(rec);
            rec = nullptr;
        }
        return ids;
    }
    // The ids of a returned block of packed records, the block released.
    std::vector<int64_t> Ids(void* block, int32_t bytes)
    {
        std::vector<int64_t> ids;
        int32_t size = Item().Size();
        EXPECT_EQ(bytes % size, 0);
        // The bound at + size <= bytes keeps the loop from reading a partial record when the
        // length is not a multiple of the record size, which the check above has by then reported.
        for (int32_t at = 0; at + size <= bytes; at += size)
            ids.push_back(Rec(dict, "item", static_cast<uint8_t*>(block) + at).Int("id"));
        _FreePtr_4(block);
        return ids;
    }
    int64_t CurrentId()
    {
        void* rec = nullptr;
        // -999 stands for "no readable current record", as after a delete or a truncation. It
        // works because the tests give no item that id.
        if (_ReadCurrentRec_20(h, kTestDbid, kItem, Item().Size(), &rec) != 0)
            return -999;
        int64_t id = Rec(dict, "item", rec).Int("id");
        _FreePtr_4(rec);
        return id;
    }

    // These are static because the suite set-up runs without a fixture object. The handler and the
    // description below are plain members, since googletest builds a new fixture object for each
    // test.
    static kvotest::TempServer* temp_;
    static std::string server_;
    int32_t h = KVODBCLI_NO_HANDLER;
    DbStruct dict;
};

kvotest::TempServer* KvodbCliTest::temp_ = nullptr;
std::string KvodbCliTest::server_;

TEST_F(KvodbCliTest, LogInCodes)
{
    struct Case {
        const char* server;
        const char* user;
        const char* password;
        int32_t code;
    };
    // The table below keeps raw pointers into this string, so it must stay unchanged until the
    // loop is done.
    std::string srv = server_;
    // Both spellings of anna's name and password are accepted, so case does not count. For bela,
    // who is disabled, the right password gives 10067 but a wrong one 10068: the password is
    // judged before the enabled flag. An unknown user has a code of its own, and both an absolute
    // and a relative folder that cannot be used give 10039.
    const Case cases[] = {
        { srv.c_str(), "ANNA", "PW", 0 },
        { srv.c_str(), "anna", "pw", 0 },
        { srv.c_str(), "ANNA", "PX", 10068 },
        { srv.c_str(), "CARL", "PW", 10014 },
        { srv.c_str(), "BELA", "PW", 10067 },
        { srv.c_str(), "BELA", "XX", 10068 },
        { "/nonexistent/kvodb", "ANNA", "PW", 10039 },
        { "../escape", "ANNA", "PW", 10039 },
    };
    for (const Case& c : cases) {
        int32_t handle = KVODBCLI_NO_HANDLER;
        // Every case gets a new handler, so a log-in that succeeded in one case cannot help the
        // next.
        ASSERT_EQ(_CreateDbHandler_4(&handle), 0);
        KvConnParams p = LogInParams(c.server, c.user, c.password, kTestDatabase);
        EXPECT_EQ(_InitUserEx_8(handle, &p), c.code) << c.server << " " << c.user << " " << c.password;
        // A refused log-in leaves nothing to open.
        if (c.code != 0) {
            EXPECT_EQ(_OpenDbExA_16(handle, 19, "SYSDB", 0), 10060);
        }
        EXPECT_EQ(_FreeDbHandler_4(handle), 0);
    }
    int32_t handle = 0;
    ASSERT_EQ(_CreateDbHandler_4(&handle), 0);
    KvConnParams p = LogInParams(server_, "ANNA", "PW", kTestDatabase);
    // Only the size differs from a record that logs in successfully, so the 10059 is about the
    // size alone.
    p.size = 250;
    EXPECT_EQ(_InitUserEx_8(handle, &p), 10059);
    EXPECT_EQ(_InitUserEx_8(handle, nullptr), 10050);
    EXPECT_EQ(_SetCode_12(handle, 4, "ABCD"), 0);
    EXPECT_EQ(_SetCode_12(handle, 4, nullptr), 10050);
    EXPECT_EQ(_FreeDbHandler_4(handle), 0);
    // The parameter record still has the wrong size here, yet the answer is 10015 and not 10059:
    // the handler number is checked first. Freeing the same number a second time is reported too,
    // not ignored.
    EXPECT_EQ(_InitUserEx_8(handle, &p), 10015);
    EXPECT_EQ(_FreeDbHandler_4(handle), 10015);
    EXPECT_EQ(_CreateDbHandler_4(nullptr), 10050);
}

// All the handlers stay open until the end, so the library has to keep giving out new numbers and
// cannot reuse a freed one. As many distinct values as handlers means that none was given twice.
TEST_F(KvodbCliTest, HandlesSkipTheNoHandlerValue)
{
    std::vector<int32_t> handles;
    for (int i = 0; i < 10100; ++i) {
        int32_t x = 0;
        ASSERT_EQ(_CreateDbHandler_4(&x), 0);
        handles.push_back(x);
    }
    std::set<int32_t> distinct(handles.begin(), handles.end());
    EXPECT_EQ(distinct.size(), handles.size());
    EXPECT_EQ(distinct.count(KVODBCLI_NO_HANDLER), 0u);
    // This shows that the loop was long enough: the numbers really ran past the reserved value.
    // Without it the check above would also pass if they had stopped short of it.
    EXPECT_GT(*distinct.rbegin(), KVODBCLI_NO_HANDLER);
    for (int32_t x : handles)
        _FreeDbHandler_4(x);
}

TEST_F(KvodbCliTest, OpenCloseAndDescriptions)
{
    // The set-up already opened the database under this number, so opening it again gives 10020.
    // Asking for the open TESTDB under the unused number 31 is a different refusal, 10017, and an
    // unknown name gives 10003.
    EXPECT_EQ(_OpenDbExA_16(h, kTestDbid, "TESTDB", 1), 10020);
    EXPECT_EQ(_OpenDbExA_16(h, 19, "sysdb", 0), 0);
    EXPECT_EQ(_OpenDbExA_16(h, 31, "NOSUCH", 0), 10003);
    EXPECT_EQ(_OpenDbExA_16(h, 31, "TESTDB", 0), 10017);
    EXPECT_EQ(_OpenDbExA_16(h, 31, nullptr, 0), 10050);

    DbStruct sys = Describe(h, 19);
    EXPECT_EQ(
        sys.GetRecordNames(), (std::vector<std::string> { "TABLESPACE", "TABLES", "FIELDS", "DBUSER" }));
    EXPECT_EQ(sys.GetUniqueKeyField(sys.FindTable("dbuser")), sys.FindField("dbuser", "userid"));
    EXPECT_EQ(sys.GetFieldEntry("dbuser", "enabled").length, 1);
    EXPECT_EQ(sys.GetFieldEntry("dbuser", "name").keyKind, 'd');
    EXPECT_GE(sys.FindField("tables", "id"), 0);
    // A compound key is numbered like a field, here 6, so it can be handed to _DefineKey_16 and
    // the list searches in the same way as a single field.
    EXPECT_EQ(dict.FindField("item", "grp_name"), 6);
    EXPECT_TRUE(dict.IsCompoundKey(6));

    // The user table as the class library reads it: scrambled name, enabled byte 1.
    DbStruct& d = sys;
    Rec probe(d, "dbuser");
    probe.Set("userid", 1);
    // p points at the probe's own bytes, which serve twice: they carry the userid to look for, and
    // after the call they hold the row that was found. The checks that follow therefore read probe
    // itself.
    void* p = probe.Data();
    EXPECT_EQ(_DefineKey_16(h, 19, probe.RecType(), probe.FieldNo("userid")), 0);
    ASSERT_EQ(_FindRec_20(h, 19, probe.RecType(), probe.Size(), &p), 0);
    EXPECT_EQ(probe.Int("userid"), 1);
    EXPECT_NE(probe.Text("name"), "ANNA");
    // Scrambling keeps the length: the four letters of ANNA are stored as four other characters.
    EXPECT_EQ(probe.Text("name").size(), 4u);
    EXPECT_EQ(probe.Int("enabled"), 1);

    char* names = nullptr;
    int32_t bytes = 0;
    int32_t count = 0;
    ASSERT_EQ(_GetServiceNames_16(h, &names, &bytes, &count), 0);
    EXPECT_EQ(count, 2);
    // Each name ends with a zero byte, which counts in the length: 6 bytes for SYSDB and 7 for
    // TESTDB make 13. Both strings are built with an explicit length, because otherwise they would
    // end at the first zero.
    EXPECT_EQ(std::string(names, static_cast<std::size_t>(bytes)), std::string("SYSDB\0TESTDB\0", 13));
    _FreePtr_4(names);

    void* image = nullptr;
    int32_t length = 0;
    EXPECT_EQ(_CloseDb_8(h, 19), 0);
    EXPECT_EQ(_CloseDb_8(h, 19), 10019);
    // Once closed, the number is unknown to the handler, and the refused call leaves image null,
    // so there is nothing to release.
    EXPECT_EQ(_GetDbDescription_16(h, 19, &image, &length), 10004);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(_FreePtr_4(nullptr), 0);

    // Connected without a log-in: service names, but no databases.
    int32_t admin = 0;
    ASSERT_EQ(_CreateDbHandler_4(&admin), 0);
    EXPECT_EQ(_GetServiceNames_16(admin, &names, &bytes, &count), 10060);
    EXPECT_EQ(_Connect_8(admin, server_.c_str()), 0);
    ASSERT_EQ(_GetServiceNames_16(admin, &names, &bytes, &count), 0);
    EXPECT_EQ(count, 2);
    _FreePtr_4(names);
    // The code tells the two states apart: 10060 came while the handler had no server at all,
    // 10066 comes now that it has a server but no user.
    EXPECT_EQ(_OpenDbExA_16(admin, 19, "SYSDB", 0), 10066);
    EXPECT_EQ(_Connect_8(admin, "no/such"), 10039);
    _FreeDbHandler_4(admin);
}

// "dbuser" read the way the class library checks a log-in: the handler's own row carries
// the password its log-in proved, scrambled; every other row reads zeros, whichever entry
// reads it; and a password a client writes is not stored.
TEST_F(KvodbCliTest, UserTableShowsOnlyTheLoggedInUsersOwnPassword)
{
    ASSERT_EQ(_OpenDbExA_16(h, 19, "SYSDB", 0), 0);
    DbStruct sys = Describe(h, 19);
    Rec probe(sys, "dbuser");
    const int32_t type = probe.RecType();
    // The user was added with "pw", but the row shows the upper-case form scrambled. This holds
    // even for a log-in typed in lower case, as bela's at the end of this test.
    const std::string annaPsw = kvodb::Scrambled(kKey, "PW");
    auto psw = [&](const void* image) { return Rec(sys, "dbuser", image).Text("psw"); };
    auto userid = [&](const void* image) { return Rec(sys, "dbuser", image).Int("userid"); };

    // FindRec by the scrambled name, as CheckUser does.
    ASSERT_EQ(_DefineKey_16(h, 19, type, probe.FieldNo("name")), 0);
    for (const char* name : { "ANNA", "BELA" }) {
        // Names are stored scrambled, so the search value has to be scrambled with the same key to
        // match. In the second round the probe still holds anna's password from the first, so the
        // empty text for BELA also shows that the entry overwrote it.
        probe.SetText("name", kvodb::Scrambled(kKey, name));
        void* p = probe.Data();
        ASSERT_EQ(_FindRec_20(h, 19, type, probe.Size(), &p), 0) << name;
        EXPECT_EQ(probe.Text("psw"), std::string(name) == "ANNA" ? annaPsw : "") << name;
    }
    // Walks and blocks.
    void* rec = nullptr;
    int rows = 0;
    for (int32_t rc = _FirstRec_20(h, 19, type, probe.Size(), &rec); rc == 0;
         rc = _NextRec_20(h, 19, type, probe.Size(), &rec), ++rows) {
        // The walk follows the scrambled names, whose order is not obvious, so the expected
        // password is chosen by userid and not by position.
        EXPECT_EQ(psw(rec), userid(rec) == 1 ? annaPsw : "");
        _FreePtr_4(rec);
    }
    EXPECT_EQ(rows, 2);
    // After the walk the current record is the last row met. The empty password means that this is
    // not ANNA's row, so reading the current record hides a foreign password as well.
    ASSERT_EQ(_ReadCurrentRec_20(h, 19, type, probe.Size(), &rec), 0);
    EXPECT_EQ(psw(rec), "");
    _FreePtr_4(rec);
    int32_t bytes = 0;
    void* block = nullptr;
    ASSERT_EQ(_GetAllRec_20(h, 19, type, &bytes, &block), 0);
    ASSERT_EQ(bytes, 2 * probe.Size());
    EXPECT_EQ(psw(block), annaPsw);
    EXPECT_EQ(psw(static_cast<uint8_t*>(block) + probe.Size()), "");
    _FreePtr_4(block);
    // bytes goes in as the size of one probe record and comes back as the size of the block, so it
    // must be set again before the call. The bounds 0 and 9 enclose both userids.
    bytes = probe.Size();
    void* lower = probe.Set("userid", 0).Data();
    Rec upper(sys, "dbuser");
    upper.Set("userid", 9);
    ASSERT_EQ(_FindBetween_32(h, 19, type, lower, upper.Data(), &block, probe.FieldNo("userid"), &bytes), 0);
    ASSERT_EQ(bytes, 2 * probe.Size());
    EXPECT_EQ(psw(block), annaPsw);
    EXPECT_EQ(psw(static_cast<uint8_t*>(block) + probe.Size()), "");
    _FreePtr_4(block);

    // A client that writes a password into a row does not get it stored.
    ASSERT_EQ(_DefineKey_16(h, 19, type, probe.FieldNo("userid")), 0);
    Rec bela(sys, "dbuser");
    bela.Set("userid", 2);
    void* b = bela.Data();
    ASSERT_EQ(_FindRec_20(h, 19, type, bela.Size(), &b), 0);
    bela.SetText("psw", kvodb::Scrambled(kKey, "PW"));
    ASSERT_EQ(_ModRec_20(h, 19, type, bela.Size(), &b), 0);
    // The stored rows are read through the server classes here. Through the entries, anna's
    // handler would see bela's password as empty even if it had been stored.
    auto s = kvodb::Server::Open(server_, 2000);
    kvodb::RecordStore& db = s->Sysdb();
    int t = db.Schema().FindTable("DBUSER");
    kvodb::RecordBlock all;
    db.All(t, all);
    const kvodb::TableDef& def = db.Schema().tables[static_cast<std::size_t>(t)];
    const kvodb::FieldDef& pswField = def.fields[static_cast<std::size_t>(def.FindField("PSW"))];
    // The block holds the rows back to back, each dataSize bytes long, so stepping by that size
    // lands on the start of every row.
    for (std::size_t at = 0; at < all.Size(); at += static_cast<std::size_t>(def.dataSize))
        EXPECT_EQ(kvodb::FieldText(pswField, all.Data() + at), "");

    // Another handler logged in as BELA sees its own password only.
    int32_t h2 = 0;
    ASSERT_EQ(_CreateDbHandler_4(&h2), 0);
    // bela was created disabled and could not log in otherwise. The last line of the test disables
    // her again, because the server is shared and LogInCodes expects her to be refused.
    s->SetEnabled("bela", true, kKey);
    KvConnParams p2 = LogInParams(server_, "bela", "pw", kTestDatabase);
    ASSERT_EQ(_InitUserEx_8(h2, &p2), 0);
    ASSERT_EQ(_OpenDbExA_16(h2, 19, "SYSDB", 0), 0);
    ASSERT_EQ(_GetAllRec_20(h2, 19, type, &bytes, &block), 0);
    EXPECT_EQ(psw(block), "");
    EXPECT_EQ(psw(static_cast<uint8_t*>(block) + probe.Size()), kvodb::Scrambled(kKey, "PW"));
    _FreePtr_4(block);
    _FreeDbHandler_4(h2);
    s->SetEnabled("bela", false, kKey);
}

TEST_F(KvodbCliTest, OwnPasswordNeedsAKeyOnlyItsOwnerCanRead)
{
    ASSERT_EQ(_OpenDbExA_16(h, 19, "SYSDB", 0), 0);
    DbStruct sys = Describe(h, 19);
    Rec probe(sys, "dbuser");
    std::string file = (temp_->Scratch() / "open.key").string();
    {
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before its permissions are taken away.
        std::ofstream(file) << kKey << "\n";
    }
    // The call replaces the whole mode, leaving read access for the owner and the group. The
    // variable with the key itself is removed next, so that the key has to come from this file.
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    ::unsetenv("KVODB_SCRAMBLER_KEY");
    ::setenv("KVODB_SCRAMBLER_KEY_FILE", file.c_str(), 1);
    int32_t fresh = 0;
    ASSERT_EQ(_CreateDbHandler_4(&fresh), 0);
    KvConnParams p = LogInParams(server_, "ANNA", "PW", kTestDatabase);
    // The log-in succeeds although the group can read the key file. The refusal comes only later,
    // when the own row has to show its password.
    ASSERT_EQ(_InitUserEx_8(fresh, &p), 0);
    ASSERT_EQ(_OpenDbExA_16(fresh, 19, "SYSDB", 0), 0);
    ASSERT_EQ(_DefineKey_16(fresh, 19, probe.RecType(), probe.FieldNo("userid")), 0);
    // Another user's row needs no key; the own row cannot be shown without a safe one.
    void* p2 = probe.Set("userid", 2).Data();
    EXPECT_EQ(_FindRec_20(fresh, 19, probe.RecType(), probe.Size(), &p2), 0);
    void* p1 = probe.Set("userid", 1).Data();
    EXPECT_EQ(_FindRec_20(fresh, 19, probe.RecType(), probe.Size(), &p1), 10059);
    std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    // The same handler succeeds once only the owner can read the file: the earlier 10059 is not
    // remembered, and the file's permissions are looked at again. The probe still asks for userid
    // 1.
    EXPECT_EQ(_FindRec_20(fresh, 19, probe.RecType(), probe.Size(), &p1), 0);
    EXPECT_EQ(probe.Text("psw"), kvodb::Scrambled(kKey, "PW"));
    _FreeDbHandler_4(fresh);
    ::unsetenv("KVODB_SCRAMBLER_KEY_FILE");
    ::setenv("KVODB_SCRAMBLER_KEY", kKey, 1);
}

TEST_F(KvodbCliTest, InsertFindModifyDelete)
{
    InsertFive();
    // Only the id repeats an existing record. That is enough for 10005, because id is a unique
    // key.
    Rec dup = Item(3, "z", 9, 9, 9);
    EXPECT_EQ(New(dup), 10005);
    Rec small = Item();
    void* p = small.Data();
    EXPECT_EQ(_NewRec_20(h, kTestDbid, kItem, small.Size() - 1, &p), 10036);
    EXPECT_EQ(_NewRec_20(h, kTestDbid, 10002, small.Size(), &p), 10012);
    EXPECT_EQ(_NewRec_20(h, 31, kItem, small.Size(), &p), 10004);
    EXPECT_EQ(_NewRec_20(h, kTestDbid, kItem, small.Size(), nullptr), 10050);

    // Finding needs a key; DefineKey refuses fields that are none.
    ASSERT_EQ(Key(nullptr), 0);
    Rec probe = Item();
    probe.SetText("name", "a");
    p = probe.Data();
    EXPECT_EQ(_FindRec_20(h, kTestDbid, kItem, probe.Size(), &p), 10021);
    // "note" is a field without a key and 1001 is no field at all. Both get the same code.
    EXPECT_EQ(_DefineKey_16(h, kTestDbid, kItem, probe.FieldNo("note")), 10013);
    EXPECT_EQ(_DefineKey_16(h, kTestDbid, kItem, 1001), 10013);

    // "a" twice: first, next, no further; previous goes back.
    ASSERT_EQ(Key("name"), 0);
    ASSERT_EQ(_FindRec_20(h, kTestDbid, kItem, probe.Size(), &p), 0);
    EXPECT_EQ(probe.Int("id"), -7);
    EXPECT_EQ(probe.Text("note"), "n-7");
    // The probe now holds the record just found, whose name is still "a", so it serves as the
    // search value for the next match too. When there is none, the position stays on the last
    // match, as the check of the current id shows.
    EXPECT_EQ(_FindRecNext_20(h, kTestDbid, kItem, probe.Size(), &p), 0);
    EXPECT_EQ(probe.Int("id"), 1);
    EXPECT_EQ(_FindRecNext_20(h, kTestDbid, kItem, probe.Size(), &p), 10002);
    EXPECT_EQ(CurrentId(), 1);
    EXPECT_EQ(_FindRecPrev_20(h, kTestDbid, kItem, probe.Size(), &p), 0);
    EXPECT_EQ(probe.Int("id"), -7);
    probe.SetText("name", "A");
    // Keys are compared byte by byte, so "A" does not match the stored "a", unlike the user names
    // at log-in.
    EXPECT_EQ(_FindRec_20(h, kTestDbid, kItem, probe.Size(), &p), 10002);

    // Modify the current record (found by a key that is not unique).
    probe.SetText("name", "b");
    ASSERT_EQ(_FindRec_20(h, kTestDbid, kItem, probe.Size(), &p), 0);
    // The new name "c" belongs to no record yet, so the change cannot be finding its target by the
    // name in the image: under a key that is not unique it goes to the current record. The two
    // searches after it show that the old key value is gone and the new one can be found.
    probe.SetText("note", "changed").SetText("name", "c");
    EXPECT_EQ(_ModRec_20(h, kTestDbid, kItem, probe.Size(), &p), 0);
    probe.SetText("name", "b");
    EXPECT_EQ(_FindRec_20(h, kTestDbid, kItem, probe.Size(), &p), 10002);
    probe.SetText("name", "c");
    ASSERT_EQ(_FindRec_20(h, kTestDbid, kItem, probe.Size(), &p), 0);
    EXPECT_EQ(probe.Int("id"), 3);
    EXPECT_EQ(probe.Text("note"), "changed");

    // With the unique key current, the image's key names the record to change.
    ASSERT_EQ(Key("id"), 0);
    // The current record is item 3, but the image says 10, and 10 is the one changed and made
    // current. An id that does not exist, such as 99, gives 10002 instead of falling back to the
    // current record.
    Rec other = Item(10, "x", 7, 7, 7);
    other.SetText("note", "by key");
    void* o = other.Data();
    EXPECT_EQ(_ModRec_20(h, kTestDbid, kItem, other.Size(), &o), 0);
    EXPECT_EQ(CurrentId(), 10);
    Rec nobody = Item(99, "x", 0, 0, 0);
    o = nobody.Data();
    EXPECT_EQ(_ModRec_20(h, kTestDbid, kItem, nobody.Size(), &o), 10002);
    EXPECT_EQ(_DelRec_20(h, kTestDbid, kItem, nobody.Size(), &o), 10002);
    // A change that would duplicate a unique key is refused.
    ASSERT_EQ(Key("name"), 0);
    Rec clash = Item(0, "c", 1, 1, 1);
    o = clash.Data();
    clash.SetText("name", "B");
    ASSERT_EQ(_FindRec_20(h, kTestDbid, kItem, clash.Size(), &o), 0);
    // The search put item 0 into the image; giving it the id of item -7 makes the duplicate. The
    // name key is current so that the change is aimed at item 0 and not at the record named by the
    // new id.
    clash.Set("id", -7);
    EXPECT_EQ(_ModRec_20(h, kTestDbid, kItem, clash.Size(), &o), 10005);

    // Delete the current record: it can no longer be read, and the walk goes on after it.
    ASSERT_EQ(Key("id"), 0);
    Rec del = Item(0, "", 0, 0, 0);
    o = del.Data();
    ASSERT_EQ(_FindRec_20(h, kTestDbid, kItem, del.Size(), &o), 0);
    // Switching to grp keeps item 0 as the current record, and as grp is not unique the delete
    // removes that one. By now the grp order is -7, 0, 3, 1, 10, so the step back from the gap
    // left by item 0 meets -7.
    ASSERT_EQ(Key("grp"), 0);
    EXPECT_EQ(_DelRec_20(h, kTestDbid, kItem, del.Size(), &o), 0);
    EXPECT_EQ(CurrentId(), -999);
    void* rec = nullptr;
    ASSERT_EQ(_PrevRec_20(h, kTestDbid, kItem, del.Size(), &rec), 0);
    EXPECT_EQ(Rec(dict, "item", rec).Int("id"), -7);
    _FreePtr_4(rec);
    int32_t count = 0;
    ASSERT_EQ(_GetCount_16(h, kTestDbid, kItem, &count), 0);
    EXPECT_EQ(count, 4);
}

TEST_F(KvodbCliTest, EveryNavigationOrder)
{
    InsertFive();
    struct Case {
        const char* key;
        std::vector<int64_t> order;
    };
    // For grp, items -7 and 0 have the value 1 and items 3, 10 and 1 have 2, each group in
    // insertion order. For grp_name the name decides inside a group, so the second group becomes
    // "a", "b", 0xC3, that is 1, 3, 10.
    const Case cases[] = {
        { nullptr, { 3, -7, 10, 0, 1 } }, // identifier (insertion) order
        { "id", { -7, 0, 1, 3, 10 } }, // signed
        { "name", { 0, -7, 1, 3, 10 } }, // bytes: "B" < "a" < "b" < 0xC3; ties by identifier
        { "grp", { -7, 0, 3, 10, 1 } }, { "big", { 1, -7, 10, 3, 0 } }, // unsigned 32-bit
        { "price", { 0, 3, 10, -7, 1 } }, // doubles, negatives first
        { "grp_name", { 0, -7, 1, 3, 10 } }, // compound: grp, then name
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Key(c.key), 0) << (c.key ? c.key : "-1");
        EXPECT_EQ(Walk(_FirstRec_20, _NextRec_20), c.order) << (c.key ? c.key : "-1");
        // Going back must give the exact reverse, ties included: records with equal keys are also
        // met in reverse insertion order.
        std::vector<int64_t> back(c.order.rbegin(), c.order.rend());
        EXPECT_EQ(Walk(_LastRec_20, _PrevRec_20), back) << (c.key ? c.key : "-1");
        // After the end the current record stays the last one.
        EXPECT_EQ(CurrentId(), c.order.front());
    }
    // Changing the key keeps the current record; the walk continues in the new order.
    ASSERT_EQ(Key("id"), 0);
    void* rec = nullptr;
    int32_t size = Item().Size();
    ASSERT_EQ(_FirstRec_20(h, kTestDbid, kItem, size, &rec), 0); // -7
    _FreePtr_4(rec);
    ASSERT_EQ(Key("price"), 0);
    ASSERT_EQ(_NextRec_20(h, kTestDbid, kItem, size, &rec), 0); // the other 2.25 after -7
    EXPECT_EQ(Rec(dict, "item", rec).Int("id"), 1);
    _FreePtr_4(rec);

    // An empty table has no first or last record.
    ASSERT_EQ(_TruncateFile_12(h, kTestDbid, kItem), 0);
    rec = nullptr;
    EXPECT_EQ(_FirstRec_20(h, kTestDbid, kItem, size, &rec), 10002);
    EXPECT_EQ(_LastRec_20(h, kTestDbid, kItem, size, &rec), 10002);
    EXPECT_EQ(rec, nullptr);
}

TEST_F(KvodbCliTest, ListSearches)
{
    InsertFive();
    int32_t size = Item().Size();
    void* result = nullptr;
    int32_t bytes = 0;
    ASSERT_EQ(_GetAllRec_20(h, kTestDbid, kItem, &bytes, &result), 0);
    EXPECT_EQ(Ids(result, bytes), (std::vector<int64_t> { 3, -7, 10, 0, 1 }));

    struct Case {
        // The three searches have the same parameters, so one pointer type fits them all.
        // _FindBetween_32 has another signature and is tested apart.
        decltype(&_FindList_28) entry;
        const char* field;
        Rec probe;
        std::vector<int64_t> ids;
    };
    // Greater and less leave out the bound itself: a price above -1.5 skips item 3, which has
    // exactly that price. The hits come in the order of the searched field, and none of these
    // cases defines a key first, as the field number is passed along.
    const Case cases[] = {
        { _FindList_28, "name", Item(0, "a", 0, 0, 0), { -7, 1 } },
        { _FindList_28, "grp", Item(0, "", 2, 0, 0), { 3, 10, 1 } },
        { _FindList_28, "grp_name", Item(0, "a", 2, 0, 0), { 1 } },
        { _FindList_28, "name", Item(0, "zz", 0, 0, 0), {} },
        { _FindGreater_28, "price", Item(0, "", 0, 0, -1.5), { 10, -7, 1 } },
        { _FindGreater_28, "big", Item(0, "", 0, 2147483647, 0), { 10, 3, 0 } },
        { _FindLess_28, "id", Item(1, "", 0, 0, 0), { -7, 0 } },
        { _FindLess_28, "name", Item(0, "b", 0, 0, 0), { 0, -7, 1 } },
        { _FindLess_28, "id", Item(-7, "", 0, 0, 0), {} },
    };
    for (const Case& c : cases) {
        Rec probe = c.probe;
        void* search = probe.Data();
        // The entry overwrites bytes with the length of its result, so the probe's size has to be
        // put back before every search.
        bytes = size;
        result = nullptr;
        int32_t rc = c.entry(h, &bytes, &search, &result, kTestDbid, kItem, probe.FieldNo(c.field));
        if (c.ids.empty()) {
            EXPECT_EQ(rc, 10002) << c.field;
            EXPECT_EQ(result, nullptr);
            continue;
        }
        ASSERT_EQ(rc, 0) << c.field;
        EXPECT_EQ(Ids(result, bytes), c.ids) << c.field;
    }

    // Between: both bounds included, ascending key order.
    Rec low = Item(-7, "", 0, 0, 0);
    Rec high = Item(3, "", 0, 0, 0);
    bytes = size;
    ASSERT_EQ(
        _FindBetween_32(h, kTestDbid, kItem, low.Data(), high.Data(), &result, low.FieldNo("id"), &bytes), 0);
    EXPECT_EQ(Ids(result, bytes), (std::vector<int64_t> { -7, 0, 1, 3 }));
    // Bounds given the wrong way round are not swapped; they simply enclose nothing.
    bytes = size;
    EXPECT_EQ(
        _FindBetween_32(h, kTestDbid, kItem, high.Data(), low.Data(), &result, low.FieldNo("id"), &bytes),
        10002);

    // Or: the records matching any probe, each value once, in key order.
    std::vector<uint8_t> probes;
    for (const Rec& r :
        { Item(0, "b", 0, 0, 0), Item(0, "a", 0, 0, 0), Item(0, "b", 0, 0, 0), Item(0, "q", 0, 0, 0) })
        probes.insert(probes.end(), r.Bytes().begin(), r.Bytes().end());
    void* search = probes.data();
    // The length tells the entry how many probes follow, here four records. The second "b" must
    // not bring item 3 twice, and "q", which matches nothing, must not make the search fail.
    bytes = static_cast<int32_t>(probes.size());
    ASSERT_EQ(_FindListOr_28(h, &bytes, &search, &result, kTestDbid, kItem, Item().FieldNo("name")), 0);
    EXPECT_EQ(Ids(result, bytes), (std::vector<int64_t> { -7, 1, 3 }));

    // Searches need a key field and a record of the right size.
    Rec probe = Item();
    search = probe.Data();
    bytes = size;
    EXPECT_EQ(_FindList_28(h, &bytes, &search, &result, kTestDbid, kItem, probe.FieldNo("note")), 10013);
    EXPECT_EQ(_FindList_28(h, &bytes, &search, &result, kTestDbid, kItem, -1), 10013);
    bytes = size + 1;
    EXPECT_EQ(_FindList_28(h, &bytes, &search, &result, kTestDbid, kItem, probe.FieldNo("id")), 10036);
    bytes = size + 1;
    EXPECT_EQ(_FindListOr_28(h, &bytes, &search, &result, kTestDbid, kItem, probe.FieldNo("id")), 10036);
}

TEST_F(KvodbCliTest, CountsAndTruncation)
{
    InsertFive();
    Rec tag(dict, "tag");
    tag.Set("itemid", 3).SetText("label", "x");
    void* p = tag.Data();
    ASSERT_EQ(_NewRec_20(h, kTestDbid, kTag, tag.Size(), &p), 0);
    int32_t items = 0;
    int32_t tags = 0;
    ASSERT_EQ(_GetCount_16(h, kTestDbid, kItem, &items), 0);
    ASSERT_EQ(_GetCount_16(h, kTestDbid, kTag, &tags), 0);
    EXPECT_EQ(items, 5);
    EXPECT_EQ(tags, 1);
    EXPECT_EQ(_GetCount_16(h, kTestDbid, kItem, nullptr), 10050);
    ASSERT_EQ(_TruncateFile_12(h, kTestDbid, kTag), 0);
    ASSERT_EQ(_GetCount_16(h, kTestDbid, kTag, &tags), 0);
    ASSERT_EQ(_GetCount_16(h, kTestDbid, kItem, &items), 0);
    EXPECT_EQ(tags, 0);
    EXPECT_EQ(items, 5);
    // The tag row that was inserted before goes in again, so that both tables hold records when -1
    // empties them together.
    ASSERT_EQ(_NewRec_20(h, kTestDbid, kTag, tag.Size(), &p), 0);
    ASSERT_EQ(_TruncateFile_12(h, kTestDbid, -1), 0);
    ASSERT_EQ(_GetCount_16(h, kTestDbid, kTag, &tags), 0);
    ASSERT_EQ(_GetCount_16(h, kTestDbid, kItem, &items), 0);
    EXPECT_EQ(tags + items, 0);
    EXPECT_EQ(_TruncateFile_12(h, kTestDbid, 10005), 10012);
    EXPECT_EQ(CurrentId(), -999);
}

TEST_F(KvodbCliTest, TransactionCommitsOrRollsBack)
{
    ASSERT_EQ(_BeginTransaction_16(h, "t1", 0, 0), 0);
    // Transactions do not nest: a second begin is refused, whatever its name, and so is closing
    // the database while one is open, with the same code.
    EXPECT_EQ(_BeginTransaction_16(h, "t2", 0, 0), 10023);
    ASSERT_EQ(New(Item(1, "a", 1, 1, 1)), 0);
    EXPECT_EQ(_CloseDb_8(h, kTestDbid), 10023);
    // The second argument decides the outcome: 0 drops the insert, so the count is 0, and 1 keeps
    // it, so the later count is 1. Ending without an open transaction gives 10001.
    ASSERT_EQ(_EndTransaction_8(h, 0), 0);
    int32_t count = -1;
    ASSERT_EQ(_GetCount_16(h, kTestDbid, kItem, &count), 0);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(_BeginTransaction_16(h, "t3", 0, 0), 0);
    ASSERT_EQ(New(Item(1, "a", 1, 1, 1)), 0);
    ASSERT_EQ(_EndTransaction_8(h, 1), 0);
    ASSERT_EQ(_GetCount_16(h, kTestDbid, kItem, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(_EndTransaction_8(h, 1), 10001);
}

TEST_F(KvodbCliTest, TwoHandlersShareRecordsNotPositions)
{
    InsertFive();
    int32_t h2 = 0;
    ASSERT_EQ(_CreateDbHandler_4(&h2), 0);
    KvConnParams p = LogInParams(server_, "ANNA", "PW", kTestDatabase);
    ASSERT_EQ(_InitUserEx_8(h2, &p), 0);
    ASSERT_EQ(_OpenDbExA_16(h2, kTestDbid, "TESTDB", 0), 0);
    int32_t size = Item().Size();

    ASSERT_EQ(Key("id"), 0);
    void* rec = nullptr;
    ASSERT_EQ(_FirstRec_20(h, kTestDbid, kItem, size, &rec), 0);
    _FreePtr_4(rec);
    // No key was chosen on h2, so its last record is the one inserted last, item 1; by id it would
    // be item 10. The key and the position belong to a handler, so the first one still stands on
    // -7 afterwards.
    ASSERT_EQ(_LastRec_20(h2, kTestDbid, kItem, size, &rec), 0); // identifier order on h2
    EXPECT_EQ(Rec(dict, "item", rec).Int("id"), 1);
    _FreePtr_4(rec);
    EXPECT_EQ(CurrentId(), -7);

    // A record the second handler inserts is seen by the first at once.
    Rec r = Item(-100, "new", 0, 0, 0);
    void* data = r.Data();
    ASSERT_EQ(_NewRec_20(h2, kTestDbid, kItem, size, &data), 0);
    ASSERT_EQ(_FirstRec_20(h, kTestDbid, kItem, size, &rec), 0);
    EXPECT_EQ(Rec(dict, "item", rec).Int("id"), -100);
    _FreePtr_4(rec);
    // And a record the second deletes disappears for the first's current record.
    ASSERT_EQ(_DefineKey_16(h2, kTestDbid, kItem, r.FieldNo("id")), 0);
    ASSERT_EQ(_FindRec_20(h2, kTestDbid, kItem, size, &data), 0);
    ASSERT_EQ(_DelRec_20(h2, kTestDbid, kItem, size, &data), 0);
    EXPECT_EQ(CurrentId(), -999);
    // The first handler stood on -100, which is gone. Its place in the id order is kept all the
    // same, so the next record is -7, the smallest id above it.
    ASSERT_EQ(_NextRec_20(h, kTestDbid, kItem, size, &rec), 0);
    EXPECT_EQ(Rec(dict, "item", rec).Int("id"), -7);
    _FreePtr_4(rec);
    _FreeDbHandler_4(h2);
}

TEST_F(KvodbCliTest, TwoProcessesInsertAtOnce)
{
    PeerProcess peer({ KVODBCLI_PEER, "insert", server_, "1000", "300" });
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(New(Item(i, "p", 1, 1, 1)), 0) << i;
    // Waiting for the peer before counting makes the total final: 300 records from each side.
    // Fewer than 600 would mean that an insert was lost.
    EXPECT_EQ(peer.Wait(), 0);
    int32_t count = 0;
    ASSERT_EQ(_GetCount_16(h, kTestDbid, kItem, &count), 0);
    EXPECT_EQ(count, 600);
}

// A walk that has gone some way in one direction (so that the engine reads ahead) meets
// what another handler or another process wrote since its last move: the next moves give
// exactly the records a seek from the position finds in the table as it is now.
TEST_F(KvodbCliTest, WalksSeeWhatOthersWriteBetweenMoves)
{
    int32_t h2 = 0;
    ASSERT_EQ(_CreateDbHandler_4(&h2), 0);
    KvConnParams p = LogInParams(server_, "ANNA", "PW", kTestDatabase);
    ASSERT_EQ(_InitUserEx_8(h2, &p), 0);
    ASSERT_EQ(_OpenDbExA_16(h2, kTestDbid, "TESTDB", 0), 0);
    const int32_t size = Item().Size();

    struct Case {
        const char* kind;
        int64_t id; // relative to the position, in the walk's direction
        int64_t newId;
    };
    const Case cases[] = {
        { "insert", 1, 0 }, // a new record just ahead
        { "delete", 2, 0 }, // the next record goes
        { "rekey", 2, -21 }, // the next record moves behind the position
        { "rekey", 20, 1 }, // a far record moves just ahead
        { "rekey", 4, 7 }, // the one after next moves a little further
    };
    for (const bool peer : { false, true })
        for (const int dir : { 1, -1 })
            for (const Case& c : cases) {
                const std::string what = std::string(peer ? "peer " : "handler ") + c.kind
                    + (dir > 0 ? " forward " : " backward ") + std::to_string(c.id);
                ASSERT_EQ(_TruncateFile_12(h, kTestDbid, kItem), 0);
                std::set<int64_t> model;
                // Only even ids are used, so the odd offsets in the table above always lead to a
                // free id. There are 40 records, 0 to 78.
                for (int64_t id = 0; id < 80; id += 2) {
                    ASSERT_EQ(New(Item(id, "x" + std::to_string(id), 1, 1, 1)), 0);
                    model.insert(id);
                }
                ASSERT_EQ(Key("id"), 0);
                void* rec = nullptr;
                int64_t at = -1;
                for (int i = 0; i < 12; ++i) {
                    const int32_t rc = i == 0 ? (dir > 0 ? _FirstRec_20 : _LastRec_20)(h, kTestDbid, kItem, size, &rec)
                                              : (dir > 0 ? _NextRec_20 : _PrevRec_20)(h, kTestDbid, kItem, size, &rec);
                    ASSERT_EQ(rc, 0) << what;
                    at = Rec(dict, "item", rec).Int("id");
                    _FreePtr_4(rec);
                }
                // Twelve moves reach 22 from the front or 56 from the back, with more than enough
                // records left for the four moves that follow.
                ASSERT_EQ(at, dir > 0 ? 22 : 56) << what;

                // The offsets turn with the direction. For the "rekey" from 2 to -21, going
                // forward changes 24 into 1, and going backward changes 54 into 77; in both cases
                // the record ends up behind the position.
                const int64_t id = at + dir * c.id;
                const int64_t newId = at + dir * c.newId;
                if (peer) {
                    PeerProcess writer({ KVODBCLI_PEER, "write", server_, c.kind, std::to_string(id),
                        std::to_string(newId) });
                    ASSERT_EQ(writer.Wait(), 0) << what;
                } else
                    ASSERT_EQ(WriteItem(h2, dict, c.kind, id, newId), 0) << what;
                // For "insert" the id is not in the model yet, so erasing does nothing and the id
                // is added next. "delete" only erases, and "rekey" puts the new id in place of the
                // old one.
                model.erase(id);
                if (std::string(c.kind) != "delete")
                    model.insert(std::string(c.kind) == "insert" ? id : newId);

                std::vector<int64_t> expected;
                for (int64_t from = at; expected.size() < 4;) {
                    // upper_bound gives the first id above the position. Going backward,
                    // lower_bound gives the first one not below it, and one step back is the
                    // nearest smaller id. After the forward insert at 23 the list is 23, 24, 26,
                    // 28.
                    auto it = dir > 0 ? model.upper_bound(from) : model.lower_bound(from);
                    if (dir < 0)
                        --it;
                    expected.push_back(from = *it);
                }
                std::vector<int64_t> got;
                for (int i = 0; i < 4; ++i) {
                    ASSERT_EQ((dir > 0 ? _NextRec_20 : _PrevRec_20)(h, kTestDbid, kItem, size, &rec), 0) << what;
                    got.push_back(Rec(dict, "item", rec).Int("id"));
                    _FreePtr_4(rec);
                }
                EXPECT_EQ(got, expected) << what;
            }
    _FreeDbHandler_4(h2);
}

TEST_F(KvodbCliTest, LockWaitEndsAfterTheParameterRecordsTimeOut)
{
    // Logged in first, so that only the insert falls inside the peer's hold.
    int32_t h1 = 0;
    ASSERT_EQ(_CreateDbHandler_4(&h1), 0);
    // The last argument shortens the lock wait for this handler, which is why the test does not
    // use the one from the set-up.
    KvConnParams p = LogInParams(server_, "ANNA", "PW", kTestDatabase, 1);
    ASSERT_EQ(_InitUserEx_8(h1, &p), 0);
    ASSERT_EQ(_OpenDbExA_16(h1, kTestDbid, "TESTDB", 0), 0);

    // The peer says when it holds its write and keeps it until told to let go (through
    // pipes), so the insert below always meets the held write however slowly either runs.
    PeerProcess peer({ KVODBCLI_PEER, "hold", server_ }, true);
    std::string said;
    ASSERT_TRUE(peer.ReadLine(said)) << "the peer ended before it held the write";
    ASSERT_EQ(said, "held");

    Rec r = Item(5, "w", 1, 1, 1);
    void* data = r.Data();
    // A steady clock does not jump when the system time is set, so the measured wait can be relied
    // on.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(_NewRec_20(h1, kTestDbid, kItem, r.Size(), &data), 10054);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The time-out is a lower bound only: how much longer it takes depends on the machine.
    EXPECT_GE(waited, 0.8);
    peer.CloseInput(); // the end of its input lets the peer go
    EXPECT_EQ(peer.Wait(), 0);
    // The same insert now succeeds on the same handler. Had the refused attempt left its record
    // behind, id 5 would be a duplicate and the code 10005.
    EXPECT_EQ(_NewRec_20(h1, kTestDbid, kItem, r.Size(), &data), 0);
    _FreeDbHandler_4(h1);
}

} // namespace
