/*
 * Checks the server catalogue from the outside: server folders, databases, user accounts, server
 * names and settings. The fixture opens a new server folder for each test, and results are
 * compared both through the Server object and through what lies on disk: catalogue rows, file
 * modes, raw bytes. The kill tests close the fixture's connection, run an operation in a forked
 * child that a step hook ends with SIGKILL, and reopen the folder in the parent, as opening is
 * what repairs it. The settings tests use an in-memory environment or hand the engine its
 * settings, so they leave the process's variables alone.
 */
#include "kvodbcli/catalogue/KvServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "kvodbcli/schema/KvRecord.h"
#include "kvodbcli/catalogue/KvScrambler.h"
#include "kvodbcli/core/EngineSettings.h"
#include "kvodbcli/core/KvEngine.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "kvodbcli/KvodbError.h"
#include "support/TempDir.h"
#include "support/TempServer.h"

using namespace kvodb;
namespace fs = std::filesystem;

namespace {

// Eight decimal digits, the form a scrambler key must have. Calls on one server must keep to one
// key, as a second key is refused once users exist.
const char* const kKey = "31415926";

std::string DemoSchema()
{
    return kvotest::TempServer::ExampleText("demo.kvs");
}

// Masking with 0777 drops the file type, so a regular file's 0100600 compares as 0600. When stat
// fails the expectation is recorded and the zeroed struct gives mode 0.
unsigned Mode(const fs::path& p)
{
    struct stat st { };
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Turns a refusal into a comparable number. A call that throws nothing gives 0, so a missing
// refusal shows up as 0 against the expected code; exceptions of other types pass through and fail
// the test.
template <class F> int32_t CodeOf(F f)
{
    try {
        f();
    } catch (const KvodbError& e) {
        return e.GetCode();
    }
    return 0;
}

// The catalogue rows of one SYSDB table as text, one line per record: field texts joined by "|".
std::vector<std::string> Rows(Server& s, const char* table)
{
    RecordStore& db = s.Sysdb();
    // The table has to exist in SYSDB, because the index found here goes straight into the table
    // list.
    int t = db.Schema().FindTable(table);
    const TableDef& def = db.Schema().tables[static_cast<std::size_t>(t)];
    RecordBlock block;
    db.All(t, block);
    std::vector<std::string> out;
    // The block holds the records back to back, each dataSize bytes long, so the offset moves on
    // by one record at a time.
    for (std::size_t at = 0; at < block.Size(); at += static_cast<std::size_t>(def.dataSize)) {
        std::string line;
        // A separator is put in only once the line has text, which relies on the first field not
        // being empty. Number 1, a name, an empty password and the byte 1 come out as
        // "1|name||\x01".
        for (const FieldDef& f : def.fields)
            line += (line.empty() ? "" : "|") + FieldText(f, block.Data() + at);
        out.push_back(line);
    }
    return out;
}

// GoogleTest builds a new fixture object for each test, so numbering starts afresh every time: the
// first database created gets 20 and the first user 1. Member order matters: dir and folder are
// initialised from temp, and server, declared last, is destroyed first, while temp still exists.
class KvServerTest : public ::testing::Test {
protected:
    void SetUp() override { server = Server::Open(folder, 2000); }
    // A server folder just made by Server::Init, in a folder of its own (dir).
    kvotest::TempServer temp { kvotest::TempServer::Contents::Bare };
    // A reference into temp, which must therefore stay declared above it.
    const std::filesystem::path& dir = temp.Scratch();
    std::string folder = temp.Folder();
    std::unique_ptr<Server> server;
};

TEST_F(KvServerTest, InitMakesOwnerOnlyFolderAndSysdb)
{
    EXPECT_EQ(Mode(folder), 0700u);
    EXPECT_EQ(Mode(folder + "/SYSDB.db"), 0600u);
    // A name ending in ".new" is a working file; none may remain once the database is complete.
    EXPECT_FALSE(fs::exists(folder + "/SYSDB.db.new"));
    // A second Init on the same folder has to be refused instead of writing over the catalogue.
    EXPECT_EQ(CodeOf([&] { Server::Init(folder, CatalogueGeneration::Current); }), kAlreadyOpen);
    // A new server lists itself: SYSDB is a database with the number 19, and its own tables stand
    // in its own TABLES.
    ASSERT_EQ(server->Databases().size(), 1u);
    EXPECT_EQ(server->Databases()[0].name, "SYSDB");
    EXPECT_EQ(server->Databases()[0].dbid, 19);
    EXPECT_EQ(Rows(*server, "TABLES").front(), "19|1|TABLESPACE");
}

TEST_F(KvServerTest, SqliteMessagesNameTheirFile)
{
    // Gives the text of the error f throws. The fallback "no error" contains none of the texts
    // searched for, so a call that wrongly succeeds fails the check below it.
    auto messageOf = [](auto f) {
        try {
            f();
        } catch (const KvodbError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // Another process's write lock.
    SqlDb holder = SqlDb::Open(folder + "/SYSDB.db", false, 2000);
    // Stays open until the end of the test, so the other server's create cannot get the write
    // lock.
    SqlTransaction hold(holder);
    // Opening has to work while the lock is held; only the create that follows needs to write.
    std::unique_ptr<Server> other = Server::Open(folder, 50);
    std::string locked = messageOf([&] { (void)other->CreateDatabase(DemoSchema(), "demo.kvs", 0); });
    EXPECT_NE(locked.find(folder + "/SYSDB.db: database is locked"), std::string::npos) << locked;

    std::string junk = (dir / "junk").string();
    fs::create_directory(junk);
    // 4096 bytes of 'x' lack the header every SQLite file starts with, so SQLite itself rejects
    // the file and the message only has to gain the path.
    std::ofstream(junk + "/SYSDB.db") << std::string(4096, 'x');
    std::string notDb = messageOf([&] { (void)Server::Open(junk, 50); });
    EXPECT_NE(notDb.find(junk + "/SYSDB.db: file is not a database"), std::string::npos) << notDb;
}

TEST_F(KvServerTest, OpenUnknownFolderIsUnknownService)
{
    // Open does not make a folder that is missing; it reports an unknown service.
    EXPECT_EQ(CodeOf([&] { (void)Server::Open((dir / "none").string(), 100); }), kUnknownService);
}

TEST_F(KvServerTest, CreateDatabaseWritesFileAndCatalogue)
{
    DatabaseInfo info = server->CreateDatabase(DemoSchema(), "demo.kvs", 0);
    EXPECT_EQ(info.name, "DEMO");
    // The next number after SYSDB's 19.
    EXPECT_EQ(info.dbid, 20);
    EXPECT_EQ(Mode(folder + "/DEMO.db"), 0600u);
    EXPECT_FALSE(fs::exists(folder + "/DEMO.db.new"));
    // Stored as DEMO and found as "demo": the lookup ignores case.
    std::optional<DatabaseInfo> found = server->FindDatabase("demo");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, (std::array<int32_t, 4> { 1, 0, 0, 0 }));

    std::vector<std::string> tables = Rows(*server, "TABLES");
    ASSERT_EQ(tables.size(), 6u); // four of SYSDB, two of DEMO
    // Table numbers run on across the databases of a server: SYSDB's tables start at 1, and DEMO's
    // two go on with 5 and 6 after its four.
    EXPECT_EQ(tables[4], "20|5|CUSTOMER");
    EXPECT_EQ(tables[5], "20|6|ORDERS");
    std::vector<std::string> fields = Rows(*server, "FIELDS");
    // Looks for a whole row anywhere in the list, so the test does not depend on the order in
    // which FIELDS returns its rows.
    auto has = [&](const std::string& row) {
        return std::find(fields.begin(), fields.end(), row) != fields.end();
    };
    // Reads as table number 5, database DEMO, field NAME, table CUSTOMER and three attribute
    // numbers. The 5 is the number CUSTOMER has in TABLES above.
    EXPECT_TRUE(has("5|DEMO|NAME|CUSTOMER|1|31|0"));
    EXPECT_TRUE(has("5|DEMO|BALANCE|CUSTOMER|2|0|2"));
    EXPECT_TRUE(has("5|DEMO|SINCE|CUSTOMER|16|0|0"));
    EXPECT_TRUE(has("6|DEMO|ORDERED|ORDERS|32|0|0"));
    EXPECT_FALSE(has("5|DEMO|NAME_CITY|CUSTOMER|0|0|0")); // compound keys have no SQL attributes

    // The database's own file answers with its schema.
    std::unique_ptr<Database> db = Database::Open(server->DatabasePath("DEMO"), 100);
    // The number given by the catalogue is stored in the database's own file too, so the file can
    // be opened without the server.
    EXPECT_EQ(db->Schema().dbid, 20);
    EXPECT_EQ(db->Schema().tables.size(), 2u);
}

TEST_F(KvServerTest, CreateDatabaseRefusalsLeaveNothingBehind)
{
    (void)server->CreateDatabase(DemoSchema(), "demo.kvs", 0);
    // Counted after the one successful create, so that any row a refused create leaves shows as a
    // difference below.
    std::size_t tables = Rows(*server, "TABLES").size();
    EXPECT_EQ(CodeOf([&] { (void)server->CreateDatabase(DemoSchema(), "demo.kvs", 0); }), kAlreadyOpen);
    // The number can come from two places, and both are checked for clashes: here the schema text
    // asks for 20, which DEMO has; the next case passes SYSDB's 19 as the argument.
    EXPECT_EQ(
        CodeOf([&] { (void)server->CreateDatabase("database other 20\ntable t\nfield a l\n", "o", 0); }),
        kBadDatabaseId);
    EXPECT_EQ(CodeOf([&] { (void)server->CreateDatabase("database other\ntable t\nfield a l\n", "o", 19); }),
        kBadDatabaseId);
    // The name SYSDB is taken in any case of letters.
    EXPECT_EQ(CodeOf([&] { (void)server->CreateDatabase("database sysdb\ntable t\nfield a l\n", "o", 0); }),
        kAlreadyOpen);
    // A table without fields is refused as a damaged structure.
    EXPECT_EQ(CodeOf([&] { (void)server->CreateDatabase("database other\ntable t\n", "o", 0); }),
        kStructureDamaged);
    EXPECT_EQ(Rows(*server, "TABLES").size(), tables);
    EXPECT_EQ(server->Databases().size(), 2u);
    // Only the two databases (and the write-ahead logs of open connections) are there.
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string n = e.path().filename().string();
        // rfind with position 0 can match only at the start, so it is a "begins with" test. It
        // lets companions such as "DEMO.db-wal" pass as well as "DEMO.db".
        EXPECT_TRUE(n.rfind("SYSDB.db", 0) == 0 || n.rfind("DEMO.db", 0) == 0) << n;
        EXPECT_EQ(n.find(".new"), std::string::npos) << n;
    }
    // The next free number follows the highest one.
    EXPECT_EQ(server->CreateDatabase("database other\ntable t\nfield a l\n", "o", 0).dbid, 21);
}

TEST_F(KvServerTest, KeysWhoseTableAndFieldNamesJoinAlikeGetTheirOwnIndexes)
{
    // Table a_b with field c and table a with field b_c both join to "a_b_c", which is also the
    // name of the third table. An index named by simply joining the two would clash, and the
    // create would fail.
    const char* schema = "database clash\n"
                         "table a_b\n  field c l unique\n  field d l key\n  key e_f d c\n"
                         "table a\n  field b_c l unique\n  field d_e l key\n  field f l\n  key g d_e f\n"
                         "table a_b_c\n  field x l key\n";
    ASSERT_NO_THROW((void)server->CreateDatabase(schema, "clash.kvs", 0));
    std::unique_ptr<Database> db = Database::Open(server->DatabasePath("CLASH"), 100);
    // The LIKE filter leaves out the indexes SQLite makes by itself, whose names begin with
    // "sqlite_".
    SqlStmt s(
        db->Sql(), "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite%'");
    ASSERT_TRUE(s.Step());
    // Three for a_b (c, d and the compound e_f), three for a (b_c, d_e and the compound g; f has
    // no key) and one for a_b_c (x).
    EXPECT_EQ(s.Int(0), 7);
}

TEST_F(KvServerTest, DropDatabaseRemovesFileAndCatalogueRows)
{
    (void)server->CreateDatabase(DemoSchema(), "demo.kvs", 0);
    server->DropDatabase("demo");
    EXPECT_FALSE(fs::exists(folder + "/DEMO.db"));
    EXPECT_FALSE(server->FindDatabase("DEMO"));
    // Only SYSDB's own four tables are left.
    EXPECT_EQ(Rows(*server, "TABLES").size(), 4u);
    // The bars on both sides match a whole column, not a part of a longer name.
    for (const std::string& row : Rows(*server, "FIELDS"))
        EXPECT_EQ(row.find("|DEMO|"), std::string::npos) << row;
    // A second drop finds no such database, while SYSDB is known but may not be dropped, so the
    // two refusals have different codes.
    EXPECT_EQ(CodeOf([&] { server->DropDatabase("demo"); }), kUnknownDatabase);
    EXPECT_EQ(CodeOf([&] { server->DropDatabase("SYSDB"); }), kNoRight);
}

TEST_F(KvServerTest, LegacyCatalogueHasNoDatabaseNumberInTables)
{
    // Here a second server is made with the legacy catalogue, next to the fixture's current one.
    kvotest::TempServer legacyServer(kvotest::TempServer::Contents::Bare, true);
    std::string legacy = legacyServer.Folder();
    std::unique_ptr<Server> s = Server::Open(legacy, 100);
    EXPECT_EQ(s->Generation(), CatalogueGeneration::Legacy);
    const SchemaDef& sys = s->Sysdb().Schema();
    // FindField answers with a negative number for a field the table lacks.
    EXPECT_LT(sys.tables[static_cast<std::size_t>(sys.FindTable("TABLES"))].FindField("ID"), 0);
    (void)s->CreateDatabase(DemoSchema(), "demo.kvs", 0);
    // The same table reads "20|6|ORDERS" in a current catalogue; here the leading database number
    // is missing.
    EXPECT_EQ(Rows(*s, "TABLES").back(), "6|ORDERS");
    s->DropDatabase("DEMO");
    // Dropping must find DEMO's rows without a database number in TABLES, and must leave SYSDB's
    // four.
    EXPECT_EQ(Rows(*s, "TABLES").size(), 4u);
}

TEST_F(KvServerTest, UsersAuthenticateByHashAndKeepScrambledRows)
{
    int32_t id = server->AddUser("anna", "Secret1", true, kKey, HashStrength::Test);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(server->AddUser("bela", "pw", false, kKey, HashStrength::Test), 2);
    // Names are unique without regard to case, so ANNA clashes with anna. The cases after it
    // refuse a name with a space and a password of 32 characters, one more than the 31 allowed.
    EXPECT_EQ(
        CodeOf([&] { (void)server->AddUser("ANNA", "x", true, kKey, HashStrength::Test); }), kDuplicateKey);
    EXPECT_EQ(CodeOf([&] { (void)server->AddUser("bad name", "x", true, kKey, HashStrength::Test); }),
        kUnknownUser);
    EXPECT_EQ(
        CodeOf([&] { (void)server->AddUser("c", std::string(32, 'x'), true, kKey, HashStrength::Test); }),
        kWrongPassword);

    // The class library sends both in upper case.
    EXPECT_EQ(server->Authenticate("ANNA", "SECRET1"), 1);
    // Set as "Secret1", accepted as "SECRET1" and "secret1": letter case does not count in names
    // or in passwords.
    EXPECT_EQ(server->Authenticate("anna", "secret1"), 1);
    EXPECT_EQ(CodeOf([&] { (void)server->Authenticate("ANNA", "SECRET2"); }), kWrongPassword);
    EXPECT_EQ(CodeOf([&] { (void)server->Authenticate("CARL", "SECRET1"); }), kUnknownUser);
    // Bela is disabled. The right password gives kUserDisabled but a wrong one kWrongPassword, so
    // the state of an account is told only to a caller who knows its password.
    EXPECT_EQ(CodeOf([&] { (void)server->Authenticate("BELA", "PW"); }), kUserDisabled);
    EXPECT_EQ(CodeOf([&] { (void)server->Authenticate("BELA", "XX"); }), kWrongPassword);

    // "dbuser": scrambled upper-case name, no password, enabled as the byte 1 or 0.
    std::vector<std::string> rows = Rows(*server, "DBUSER");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "1|" + Scrambled(kKey, "ANNA") + "||\x01");
    // Ends in two bars: the password is empty, and the byte 0 for disabled has no text either.
    EXPECT_EQ(rows[1], "2|" + Scrambled(kKey, "BELA") + "||");

    server->SetEnabled("bela", true, kKey);
    EXPECT_EQ(server->Authenticate("BELA", "PW"), 2);
    server->SetPassword("bela", "new", kKey, HashStrength::Test);
    EXPECT_EQ(CodeOf([&] { (void)server->Authenticate("BELA", "PW"); }), kWrongPassword);
    EXPECT_EQ(server->Authenticate("BELA", "NEW"), 2);
    // The new password changed neither the empty password field nor the enabled byte that
    // SetEnabled wrote.
    EXPECT_EQ(Rows(*server, "DBUSER")[1], "2|" + Scrambled(kKey, "BELA") + "||\x01");

    std::vector<UserInfo> users = server->Users();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[1].name, "BELA");
    EXPECT_TRUE(users[1].enabled);

    // Stored hashes are Argon2id strings, never the password.
    SqlDb raw = SqlDb::Open(folder + "/SYSDB.db", false, 2000);
    // The hash is kept in kvo_users, apart from the DBUSER rows checked above, and is read here
    // over a connection of its own.
    SqlStmt s(raw, "SELECT pwhash FROM kvo_users WHERE userid = 1");
    ASSERT_TRUE(s.Step());
    EXPECT_EQ(s.Text(0).rfind("$argon2id$", 0), 0u);
}

// Every byte of every file of the server folder, to look for secrets in.
std::string FolderBytes(const std::string& folder)
{
    std::string all;
    // Takes in the write-ahead logs as well, since they lie in the same folder as the databases.
    for (const auto& e : fs::directory_iterator(folder)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream s;
        // An empty file sets the fail bit on s, which does no harm: s is new for each file and its
        // text is then empty.
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

TEST_F(KvServerTest, NoFileHoldsAPasswordInAnyForm)
{
    // Passwords whose scrambled forms are not plain text either.
    (void)server->AddUser("anna", "Kx7Qz9Wm", true, kKey, HashStrength::Test);
    (void)server->AddUser("bela", "Jp4Rt8Yv", true, kKey, HashStrength::Test);
    // Bela's first password stays in the search below, because a replaced password must not
    // survive in a log or in free space either.
    server->SetPassword("bela", "Hn2Sd6Uc", kKey, HashStrength::Test);
    server->SetEnabled("anna", false, kKey);
    std::string bytes = FolderBytes(folder);
    for (const char* pw : { "KX7QZ9WM", "JP4RT8YV", "HN2SD6UC" }) {
        EXPECT_EQ(bytes.find(pw), std::string::npos) << pw;
        EXPECT_EQ(bytes.find(Scrambled(kKey, pw)), std::string::npos) << pw;
        // Six characters are enough to find a copy that was partly overwritten.
        EXPECT_EQ(bytes.find(Scrambled(kKey, pw).substr(0, 6)), std::string::npos) << pw;
    }
}

TEST_F(KvServerTest, StoredPasswordCopiesOfAnOlderServerAreDroppedWhenItIsOpened)
{
    (void)server->AddUser("anna", "pw", true, kKey, HashStrength::Test);
    // What an older engine left: the scrambled password in "dbuser" (and no mark that the
    // copies were dropped).
    const std::string copy = Scrambled(kKey, "QW3ER5TY7U");
    // Belongs to a row that gets deleted, while the other string stays in a live row, so the
    // clean-up is tested on both records and free space.
    const std::string gone = Scrambled(kKey, "ZX9CV7BN5M");
    {
        std::unique_ptr<Database> sysdb = Database::Open(folder + "/SYSDB.db", 2000);
        Database& db = *sysdb;
        int t = db.Schema().FindTable("DBUSER");
        const TableDef& def = db.Schema().tables[static_cast<std::size_t>(t)];
        RecordBlock block;
        db.All(t, block);
        // Exactly one record, Anna's, is expected; the code below edits the block as that single
        // row.
        ASSERT_EQ(block.Size(), static_cast<std::size_t>(def.dataSize));
        std::vector<uint8_t> row(block.Data(), block.Data() + block.Size());
        SetFieldBytes(def.fields[static_cast<std::size_t>(def.FindField("PSW"))], row.data(), copy);
        int64_t id = 0;
        // Looks the row up by the USERID in its own image, to learn the identifier that Update
        // needs.
        ASSERT_TRUE(db.FindFirstId(t, def.FindField("USERID"), row.data(), id));
        ASSERT_TRUE(db.Update(t, id, row.data()));
        // and a row deleted since, whose bytes stay in the file's free space (where SQLite is
        // not built to zero it).
        db.Sql().Exec("PRAGMA secure_delete = OFF");
        SetFieldInt(def.fields[static_cast<std::size_t>(def.FindField("USERID"))], row.data(), 7);
        SetFieldBytes(def.fields[static_cast<std::size_t>(def.FindField("PSW"))], row.data(), gone);
        ASSERT_TRUE(db.Delete(t, db.Insert(t, row.data())));
        // Takes away the mark that the copies were dropped, so that the next open does the
        // clean-up again.
        db.Sql().Exec("DELETE FROM kvo_meta WHERE key LIKE 'psw%'");
    }
    // Closes the fixture's connection, so that the open further down is a real first open of the
    // folder.
    server.reset();
    // Proves the preparation: if the strings were not on disk now, finding them absent later would
    // show nothing.
    ASSERT_NE(FolderBytes(folder).find(copy), std::string::npos);
    ASSERT_NE(FolderBytes(folder).find(gone), std::string::npos);

    server = Server::Open(folder, 2000);
    EXPECT_EQ(Rows(*server, "DBUSER").at(0), "1|" + Scrambled(kKey, "ANNA") + "||\x01");
    // Closed before the bytes are read, because SQLite moves the write-ahead log into the main
    // file when the last connection closes.
    server.reset();
    EXPECT_EQ(FolderBytes(folder).find(copy), std::string::npos);
    EXPECT_EQ(FolderBytes(folder).find(gone), std::string::npos);
    server = Server::Open(folder, 2000);
    // Login still works after the clean-up, as it goes by the hash and not by the dropped copy.
    EXPECT_EQ(server->Authenticate("ANNA", "PW"), 1);
}

TEST_F(KvServerTest, AnotherScramblerKeyIsRefusedOnceUsersExist)
{
    (void)server->AddUser("anna", "pw", true, kKey, HashStrength::Test);
    // Names in DBUSER are scrambled with the key, so a second key would leave rows that one key
    // alone cannot read. Changing an existing user is refused in the same way.
    EXPECT_EQ(CodeOf([&] { (void)server->AddUser("bela", "pw", true, "27182818", HashStrength::Test); }),
        kMissingParameter);
    EXPECT_EQ(CodeOf([&] { server->SetEnabled("anna", false, "27182818"); }), kMissingParameter);
    EXPECT_EQ(server->Users().size(), 1u);
    EXPECT_TRUE(server->Users()[0].enabled);
}

// ---- kills inside CreateDatabase and DropDatabase

int g_killAt = 0;
// Set only in the forked child, so the parent's counters stay at 0 and each run starts counting
// anew.
int g_steps = 0;

// Counts before it compares, so the first step is number 1. SIGKILL cannot be caught: no
// destructor or clean-up runs, as in a crash. A g_killAt beyond the last step lets the operation
// finish.
void KillAtStep(const char*)
{
    if (++g_steps == g_killAt)
        ::raise(SIGKILL);
}

// Runs op in a child process that is killed at its k-th step; true when it ran to the end.
bool RunKilledAtStep(int k, const std::function<void()>& op)
{
    // SQLite connections must not be carried across a fork, so callers close theirs first and op
    // opens its own.
    pid_t pid = ::fork();
    if (pid == 0) {
        g_killAt = k;
        g_steps = 0;
        // Installed in the child alone; the parent's repairs run without it.
        SetStepHook(KillAtStep);
        // Both ways out use _exit, so the child runs none of the destructors and exit handlers it
        // inherited from the test program. An exception becomes status 3, which the parent
        // reports.
        try {
            op();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        return false;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return true;
}

// After any kill, the next open finds DEMO either listed with its file holding its records,
// or neither listed nor on disk, and no working file left over. True when it is listed.
bool InStep(const std::string& folder, int64_t records)
{
    // Opening does the repair, so it has to come before any look at the folder.
    std::unique_ptr<Server> s = Server::Open(folder, 2000);
    bool listed = s->FindDatabase("DEMO").has_value();
    EXPECT_EQ(listed, fs::exists(folder + "/DEMO.db"));
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string n = e.path().filename().string();
        EXPECT_EQ(n.find(".new"), std::string::npos) << n;
        EXPECT_EQ(n.find(".dropped"), std::string::npos) << n;
        // When DEMO is not listed, its log files must be gone too, not just the database file.
        if (!listed) {
            EXPECT_NE(n.rfind("DEMO.db", 0), 0u) << n;
        }
    }
    // The file is tested for again because a mismatch above does not stop the function, and
    // opening a missing file would hide it behind another error. Count(0) counts the first table.
    if (listed && fs::exists(folder + "/DEMO.db")) {
        EXPECT_EQ(Database::Open(s->DatabasePath("DEMO"), 2000)->Count(0), records);
    }
    return listed;
}

void CreateDemo(const std::string& folder, bool withRecord)
{
    std::unique_ptr<Server> s = Server::Open(folder, 2000);
    (void)s->CreateDatabase(DemoSchema(), "demo.kvs", 0);
    if (withRecord) {
        std::unique_ptr<Database> db = Database::Open(s->DatabasePath("DEMO"), 2000);
        // A record of zero bytes of the right size is enough, as only the number of records is
        // compared later.
        std::vector<uint8_t> row(static_cast<std::size_t>(db->RecordSize(0)), 0);
        (void)db->Insert(0, row.data());
    }
}

TEST_F(KvServerTest, KilledCreateLeavesAStateTheNextOpenRepairs)
{
    server.reset();
    int k = 1;
    // Kills at step 1, then 2, and so on, until a run gets to its end. The limit of 50 stops the
    // loop if that never happens.
    for (;; ++k) {
        ASSERT_LT(k, 50);
        bool done = RunKilledAtStep(k, [&] { CreateDemo(folder, false); });
        bool listed = InStep(folder, 0);
        if (done) {
            EXPECT_TRUE(listed);
            break;
        }
        // The next command works: a second create when it is not there, a drop when it is.
        std::unique_ptr<Server> s = Server::Open(folder, 2000);
        if (!listed) {
            EXPECT_NO_THROW((void)s->CreateDatabase(DemoSchema(), "demo.kvs", 0)) << "kill at step " << k;
        }
        // Also clears the way for the next round, which has to start without DEMO.
        EXPECT_NO_THROW(s->DropDatabase("DEMO")) << "kill at step " << k;
    }
    // With n steps the loop ends at k = n + 1, so 3 means at least two steps were interrupted.
    // Without a working hook the first run would finish and k would be 1.
    EXPECT_GE(k, 3);
}

TEST_F(KvServerTest, KilledDropLeavesAStateTheNextOpenRepairs)
{
    server.reset();
    int k = 1;
    for (;; ++k) {
        ASSERT_LT(k, 50);
        // Each round needs a DEMO to drop, with one record, so that a drop undone by the repair
        // can be seen to keep its data.
        if (!Server::Open(folder, 2000)->FindDatabase("DEMO"))
            CreateDemo(folder, true);
        bool done = RunKilledAtStep(k, [&] { Server::Open(folder, 2000)->DropDatabase("DEMO"); });
        bool listed = InStep(folder, 1);
        if (done) {
            EXPECT_FALSE(listed);
            break;
        }
        // A drop that was not committed left the data as it was; the next drop works.
        if (listed) {
            EXPECT_NO_THROW(Server::Open(folder, 2000)->DropDatabase("DEMO")) << "kill at step " << k;
        }
        EXPECT_TRUE(InStep(folder, 1) == false);
    }
    EXPECT_GE(k, 3);
}

// The settings as the engine reads them from an environment of these variables.
EngineSettings SettingsOf(std::map<std::string, std::string> vars)
{
    kvoplatform::MemoryEnvironment env(std::move(vars));
    // Variables come from memory but the file system is the real one, so a TMPDIR is checked
    // against folders that exist.
    return EngineSettings::FromEnvironment(env, kvoplatform::DefaultFileSystem());
}

TEST(EngineSettingsFromEnvironment, EachVariableOrItsDefault)
{
    // TMPDIR counts only when it names an existing folder, hence a real folder for the good case
    // and a plain file for a bad one.
    kvotest::TempDir dir;
    const std::string tmp = dir.Path().string();
    const std::string file = (dir / "file").string();
    std::ofstream(file) << "x";
    struct Case {
        const char* name;
        std::map<std::string, std::string> vars;
        std::string root, key, keyFile, temp;
    };
    const Case cases[] = {
        { "nothing set", {}, kDefaultServerRoot, "", kDefaultScramblerKeyFile, kDefaultTempFolder },
        { "all set",
            { { "KVODB_ROOT", "/srv/kv" }, { "KVODB_SCRAMBLER_KEY", "12345678" },
                { "KVODB_SCRAMBLER_KEY_FILE", "/etc/k" }, { "TMPDIR", tmp } },
            "/srv/kv", "12345678", "/etc/k", tmp },
        { "empty values count as unset",
            { { "KVODB_ROOT", "" }, { "KVODB_SCRAMBLER_KEY", "" }, { "KVODB_SCRAMBLER_KEY_FILE", "" },
                { "TMPDIR", "" } },
            kDefaultServerRoot, "", kDefaultScramblerKeyFile, kDefaultTempFolder },
        { "TMPDIR that is no folder", { { "TMPDIR", file } }, kDefaultServerRoot, "", kDefaultScramblerKeyFile,
            kDefaultTempFolder },
        { "TMPDIR missing", { { "TMPDIR", tmp + "/none" } }, kDefaultServerRoot, "", kDefaultScramblerKeyFile,
            kDefaultTempFolder },
        // Kept as given, not checked: the key is checked where it is used.
        { "a bad key", { { "KVODB_SCRAMBLER_KEY", "12" } }, kDefaultServerRoot, "12", kDefaultScramblerKeyFile,
            kDefaultTempFolder },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EngineSettings s = SettingsOf(c.vars);
        EXPECT_EQ(s.serverRoot, c.root);
        EXPECT_EQ(s.scrambler.key, c.key);
        EXPECT_EQ(s.scrambler.file, c.keyFile);
        EXPECT_EQ(s.tempFolder, c.temp);
    }
}

// A handler takes the settings the engine was given when it was made, else those of the
// process environment.
TEST(EngineSettingsFromEnvironment, HandlersTakeTheEnginesSettings)
{
    kvotest::TempDir dir;
    Server::Init((dir / "srv").string(), CatalogueGeneration::Current);
    // One engine serves the whole process, so settings given to it would reach later tests if they
    // were not taken back below.
    Engine& engine = Engine::Instance();
    EngineSettings given;
    given.serverRoot = dir.Path().string();
    given.scrambler.key = "12345678";
    engine.UseSettings(given);
    int32_t mine = 0;
    ASSERT_EQ(engine.CreateHandler(mine), kOk);
    // Taken back before either handler is used: the first must still have the key "12345678",
    // which shows that settings are fixed when a handler is made.
    engine.UseSettings(std::nullopt);
    int32_t plain = 0;
    ASSERT_EQ(engine.CreateHandler(plain), kOk);
    EXPECT_EQ(engine.With(mine,
                  [&](Handler& h) {
                      EXPECT_EQ(h.settings.scrambler.key, "12345678");
                      const int32_t rc = ops::Connect(h, "srv");
                      EXPECT_EQ(h.folder, (dir / "srv").string());
                      return rc;
                  }),
        kOk);
    // The test cannot know the process's own root, so it computes the expected result: "srv" is
    // found if that root happens to be this folder, and is an unknown service otherwise.
    const EngineSettings fromProcess = EngineSettings::FromEnvironment();
    EXPECT_EQ(engine.With(plain,
                  [&](Handler& h) {
                      EXPECT_EQ(h.settings.serverRoot, fromProcess.serverRoot);
                      return ops::Connect(h, "srv");
                  }),
        fromProcess.serverRoot == dir.Path().string() ? kOk : kUnknownService);
    EXPECT_EQ(engine.FreeHandler(mine), kOk);
    EXPECT_EQ(engine.FreeHandler(plain), kOk);
}

TEST(KvServerNames, ResolveServerUsesRootForPlainNames)
{
    const std::string root = SettingsOf({ { "KVODB_ROOT", "/srv/kv" } }).serverRoot;
    EXPECT_EQ(ResolveServer("main", root), "/srv/kv/main");
    EXPECT_EQ(ResolveServer("/abs/path", root), "/abs/path");
    // A plain name may not be empty, stand for a folder above or the same one, hold a slash or
    // hold a space, so it cannot lead out of the root.
    for (const char* bad : { "", ".", "..", "a/b", "../x", "a b" })
        EXPECT_THROW((void)ResolveServer(bad, root), KvodbError) << bad;
    EXPECT_EQ(ResolveServer("main", SettingsOf({}).serverRoot), std::string(kDefaultServerRoot) + "/main");
}

// "pg:" and a connection service name: the whole server field of 31 bytes at most, and
// nothing that could add to or change the connection string.
TEST(KvServerNames, PostgreSqlServersNameAService)
{
    // 3 characters of prefix and 28 of name make 31, the longest allowed; one more 's' is among
    // the refused names below.
    const std::string longest = "pg:" + std::string(28, 's');
    for (const std::string& good : { std::string("pg:main"), std::string("pg:Site_2-b.x"), longest }) {
        EXPECT_EQ(ResolveServer(good, "/srv/kv"), good);
        EXPECT_TRUE(IsPgServer(ResolveServer(good, "/srv/kv")));
        EXPECT_EQ(PgConnInfo(good), "service=" + good.substr(3));
    }
    // The last name gives its length, 6, because a constructor without it would stop at the NUL
    // and yield "pg:a", which is a good name.
    for (const std::string& bad : { std::string("pg:"), longest + "s", std::string("pg:a b"),
             std::string("pg:a host=evil"), std::string("pg:a'b"), std::string("pg:a\\b"),
             std::string("pg:/tmp"), std::string("pg:x=y"), std::string("pg:a\0b", 6) }) {
        try {
            (void)ResolveServer(bad, "/srv/kv");
            ADD_FAILURE() << bad << " accepted";
        } catch (const KvodbError& e) {
            EXPECT_EQ(e.GetCode(), kUnknownService) << bad;
        }
    }
    // The prefix counts only at the very start, not inside a path.
    EXPECT_FALSE(IsPgServer("/srv/kv/pg:main"));
    EXPECT_FALSE(IsPgServer("main"));
}

TEST(KvScramblerSetting, EnvironmentThenFile)
{
    kvotest::TempDir dir;
    std::string file = (dir / "key").string();
    // Only names the path. The file does not exist yet, so the first read must fail.
    const ScramblerKeySource fromFile = SettingsOf({ { "KVODB_SCRAMBLER_KEY_FILE", file } }).scrambler;
    EXPECT_THROW((void)ReadScramblerKey(fromFile), KvodbError);
    std::string key = CreateScramblerKeyFile(file);
    EXPECT_TRUE(IsValidScramblerKey(key));
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_EQ(ReadScramblerKey(fromFile), key);
    // A key file that group or others can read or write is refused, naming the file.
    for (unsigned mode : { 0640u, 0604u, 0620u }) {
        // Each mode adds a single bit to 0600: read for the group, read for others, write for the
        // group.
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        try {
            (void)ReadScramblerKey(fromFile);
            ADD_FAILURE() << "mode " << mode << " accepted";
        } catch (const KvodbError& e) {
            EXPECT_EQ(e.GetCode(), kMissingParameter);
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("group or others"), std::string::npos) << e.what();
        }
    }
    // Less than 0600 is accepted: the owner need not be able to write the file.
    ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
    EXPECT_EQ(ReadScramblerKey(fromFile), key);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    // An existing key file is not replaced; a new key would no longer fit the user rows written
    // with the old one.
    EXPECT_THROW((void)CreateScramblerKeyFile(file), KvodbError);
    // The key itself comes before the file.
    EXPECT_EQ(ReadScramblerKey(
                  SettingsOf({ { "KVODB_SCRAMBLER_KEY", "12345678" }, { "KVODB_SCRAMBLER_KEY_FILE", file } }).scrambler),
        "12345678");
    // A malformed key in the environment is an error even though the file holds a good one: there
    // is no falling back.
    EXPECT_THROW(
        (void)ReadScramblerKey(
            SettingsOf({ { "KVODB_SCRAMBLER_KEY", "1234" }, { "KVODB_SCRAMBLER_KEY_FILE", file } }).scrambler),
        KvodbError);
}

TEST(KvScramblerSetting, AKeyFileThatHoldsNoKeyIsRefused)
{
    kvotest::TempDir dir;
    struct Case {
        const char* name;
        std::string content; // empty: a folder of that name
        const char* says;
    };
    // "huge" has a good key on its first line and is refused all the same, unlike the short
    // commented file at the end. For "missing" the content "-" means that nothing is made.
    const Case cases[] = {
        { "folder", "", "not a regular file" },
        { "short", "1234567\n", "8 decimal digits" },
        { "letters", "1234567x\n", "8 decimal digits" },
        { "huge", "12345678\n" + std::string(8192, '#'), "8 decimal digits" },
        { "missing", "-", "no scrambler key" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = (dir / c.name).string();
        if (c.content.empty())
            ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
        else if (c.content != "-") {
            std::ofstream(file, std::ios::binary) << c.content;
            // Owner-only, so that the refusal comes from the content and not from the mode.
            ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        }
        try {
            (void)ReadScramblerKey(SettingsOf({ { "KVODB_SCRAMBLER_KEY_FILE", file } }).scrambler);
            ADD_FAILURE() << "accepted";
        } catch (const KvodbError& e) {
            EXPECT_EQ(e.GetCode(), kMissingParameter);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // The key on the first line, a comment after it: read.
    const std::string file = (dir / "commented").string();
    // The blank and the carriage return after the digits are ignored, and so is the second line.
    std::ofstream(file, std::ios::binary) << "87654321 \r\n# made by hand\n";
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(ReadScramblerKey(SettingsOf({ { "KVODB_SCRAMBLER_KEY_FILE", file } }).scrambler), "87654321");
}

} // namespace
