// kvodb-admin run as a program, and a client of libkvodbcli.so working on what it set up.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <tuple>
#include <vector>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/catalogue/KvScrambler.h"
#include "kvodbcli/catalogue/KvServer.h"
#include "kvodbcli/core/KvEngine.h"
#include "support/EntryRecords.h"
#include "support/TempDir.h"
#include "support/TempPgCluster.h"
#include "support/TempServer.h"

using namespace kvotest::cli;
namespace fs = std::filesystem;

namespace {

// code stays -1 when the program did not exit by itself, for instance when a signal ended it.
struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// Binary mode keeps line ends as they are, so dumps can be compared byte for byte. A file that
// cannot be opened reads as an empty string.
std::string Slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Points the whole process at a folder of its own for each test. The variables are inherited by
// the program that Admin starts and are also seen by library calls made in the test itself. The
// key variable is cleared because it would win over the key file.
class KvodbAdminTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KVODB_ROOT", (dir.Path() / "root").c_str(), 1);
        ::setenv("KVODB_SCRAMBLER_KEY_FILE", (dir.Path() / "etc" / "scrambler.key").c_str(), 1);
        ::unsetenv("KVODB_SCRAMBLER_KEY");
    }
    // The environment outlives the test, so paths into its folder must not be left for the next
    // one.
    void TearDown() override
    {
        ::unsetenv("KVODB_ROOT");
        ::unsetenv("KVODB_SCRAMBLER_KEY_FILE");
    }

    // Runs kvodb-admin with the arguments (no shell quoting needed: plain words only).
    Result Admin(const std::string& args, const std::string& input = "")
    {
        fs::path in = dir / "stdin";
        // Written even when there is no input, so that a command asking for a password meets the
        // end of the file instead of waiting at a terminal.
        std::ofstream(in, std::ios::binary) << input;
        std::string cmd = std::string(KVODB_ADMIN) + " " + args + " <" + in.string() + " >"
            + (dir / "out").string() + " 2>" + (dir / "err").string();
        int status = std::system(cmd.c_str());
        Result r;
        // system() returns a wait status, not the exit code, so it has to be unpacked.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = Slurp(dir / "out");
        r.err = Slurp(dir / "err");
        return r;
    }
    // Builds key, server, database, customers and one user, in that order because each command
    // needs what the ones before it made. ORDERS stays empty. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void SetUpDemo()
    {
        ASSERT_EQ(Admin("key generate").code, 0);
        ASSERT_EQ(Admin("init demo").code, 0);
        ASSERT_EQ(Admin(std::string("create-db demo ") + kExamples + "/demo.kvs").code, 0);
        ASSERT_EQ(Admin(std::string("load demo demo customer ") + kExamples + "/demo-customers.csv").code, 0);
        ASSERT_EQ(Admin("user add demo anna --hash-strength test", "Secret\n").code, 0);
    }

    const std::string kExamples = kvotest::TempServer::ExamplesDir();
    kvotest::TempDir dir;
};

TEST_F(KvodbAdminTest, DemoServerRoundTrip)
{
    SetUpDemo();
    Result list = Admin("list demo");
    EXPECT_EQ(list.code, 0);
    EXPECT_NE(list.out.find("SYSDB"), std::string::npos);
    // The name column is padded, so the spaces are part of the expected text; 20 is the first
    // number after SYSDB's 19.
    EXPECT_NE(list.out.find("DEMO                            20"), std::string::npos) << list.out;
    Result users = Admin("user list demo");
    EXPECT_NE(users.out.find("ANNA"), std::string::npos);
    EXPECT_NE(users.out.find("enabled"), std::string::npos);
    Result describe = Admin("describe demo demo customer");
    EXPECT_EQ(describe.code, 0);
    EXPECT_NE(describe.out.find("(NAME, CITY)"), std::string::npos) << describe.out;
    // Only the table asked for is described.
    EXPECT_EQ(describe.out.find("ORDERS"), std::string::npos);

    // A dump gives back the loaded file; loading the dump with --replace changes nothing.
    Result dump = Admin("dump demo demo customer");
    ASSERT_EQ(dump.code, 0);
    EXPECT_EQ(dump.out, Slurp(kExamples + "/demo-customers.csv"));
    ASSERT_EQ(Admin(std::string("load demo demo orders ") + kExamples + "/demo-orders.csv").code, 0);
    ASSERT_EQ(Admin("dump demo demo orders -o " + (dir / "orders.csv").string()).code, 0);
    // The output is written under a working name first, and that name must be gone when the
    // command is done.
    EXPECT_FALSE(fs::exists(dir / "orders.csv.part"));
    ASSERT_EQ(Admin("load demo demo orders --replace " + (dir / "orders.csv").string()).code, 0);
    EXPECT_EQ(Admin("dump demo demo orders").out, Slurp(kExamples + "/demo-orders.csv"));

    ASSERT_EQ(Admin("user disable demo ANNA").code, 0);
    EXPECT_NE(Admin("user list demo").out.find("disabled"), std::string::npos);
    ASSERT_EQ(Admin("drop-db demo demo").code, 0);
    // The search is case-sensitive, so the server's own name, "demo", would not count as a match.
    EXPECT_EQ(Admin("list demo").out.find("DEMO"), std::string::npos);
}

TEST_F(KvodbAdminTest, BadInputFailsClearlyAndChangesNothing)
{
    SetUpDemo();
    fs::path bad = dir / "bad.csv";
    std::ofstream(bad) << "CUSTID,NAME\n77,fine\n1,duplicate\n";
    fs::path schema = dir / "bad.kvs";
    std::ofstream(schema) << "database OTHER\ntable t\nfield a q\n";
    fs::path quoted = dir / "quoted.csv";
    std::ofstream(quoted) << "CUSTID,NAME\n78,\"open\n";
    struct Case {
        std::string args;
        std::string input;
        std::string message;
    };
    // Each message is looked for as a part of the error text. An empty one matches anything, so
    // for "frobnicate" only the exit code is tested. 5000000000 is out of range because it does
    // not fit 32 bits.
    const Case cases[] = {
        { "init demo", "", "already holds a server" },
        { "create-db demo " + schema.string(), "", "bad.kvs:3: unknown type \"q\"" },
        { "create-db demo " + kExamples + "/demo.kvs", "", "database DEMO exists already" },
        { "create-db demo " + kExamples + "/demo.kvs --dbid 0", "", "--dbid" },
        { "load demo demo customer " + bad.string(), "", "bad.csv:3: a unique key exists already" },
        { "load demo demo customer " + quoted.string(), "", "quoted.csv:2: a quoted field is not closed" },
        { "load demo demo customer -", "CUSTID,NAME,CUSTID\n", "field CUSTID is named twice" },
        { "load demo demo customer -", "CUSTID\n5000000000\n",
            "<stdin>:2: field CUSTID: \"5000000000\": out of range" },
        { "load demo sysdb dbuser -", "USERID\n9\n", "SYSDB is written by kvodb-admin's own commands only" },
        { "load demo demo nosuch -", "", "has no table NOSUCH" },
        { "user add demo anna --hash-strength test", "x\n", "user ANNA exists already" },
        { "user add demo bob --hash-strength test", "", "no password on standard input" },
        { "user add demo bob --hash-strength test", std::string(32, 'p') + "\n",
            "1 to 31 printable characters" },
        { "user passwd demo carl --hash-strength test", "x\n", "no user CARL" },
        { "drop-db demo sysdb", "", "SYSDB cannot be dropped" },
        { "list nowhere", "", "no server at" },
        { "list ../etc", "", "not a valid server name" },
        { "key generate", "", "File exists" },
        { "frobnicate", "", "" },
        { "user add demo", "", "name is required" },
    };
    // Taken before the refused commands and compared after them, to show that none left a trace.
    std::string before = Admin("dump demo demo customer").out;
    std::string usersBefore = Admin("user list demo").out;
    for (const Case& c : cases) {
        Result r = Admin(c.args, c.input);
        EXPECT_NE(r.code, 0) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
    EXPECT_EQ(Admin("dump demo demo customer").out, before);
    EXPECT_EQ(Admin("user list demo").out, usersBefore);
    EXPECT_EQ(Admin("list demo").out.find("OTHER"), std::string::npos);
    // The refused schema must not leave a database file either.
    EXPECT_FALSE(fs::exists(dir / "root" / "demo" / "OTHER.db"));

    // The scrambler key must match the one the user table was written with.
    ::setenv("KVODB_SCRAMBLER_KEY", "11111111", 1);
    // The key set in the environment wins over the good key file. It has the right form but is not
    // the key in use, so the refusal is about the match.
    Result r = Admin("user add demo bob --hash-strength test", "pw\n");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("scrambler key is not the one"), std::string::npos) << r.err;
    ::unsetenv("KVODB_SCRAMBLER_KEY");
}

TEST_F(KvodbAdminTest, ExitCodesTellUsageErrorsFromRefusals)
{
    struct Case {
        std::string args;
        int code;
    };
    // 2 means the command line itself is wrong, 1 that a proper command was refused. No server
    // exists here, so "--dbid 0" must be caught before x.kvs or the server is looked for.
    const Case cases[] = {
        { "--help", 0 },
        { "init --help", 0 },
        { "frobnicate", 2 },
        { "", 2 },
        { "user add demo", 2 },
        { "create-db demo x.kvs --dbid 0", 2 },
        { "dump demo demo customer --bogus", 2 },
        { "list nowhere", 1 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Admin(c.args).code, c.code) << c.args;
}

TEST_F(KvodbAdminTest, DumpToAFileIgnoresPlantedLinksAndIsOwnerOnly)
{
    SetUpDemo();
    // Someone else's file, and links to it at every name a writer might use beside the target.
    fs::path victim = dir / "victim";
    // Opening one of the linked names for writing in the usual way would follow the link and
    // overwrite this text.
    std::ofstream(victim) << "precious\n";
    fs::path out = dir / "customer.csv";
    for (const char* suffix : { ".part", ".tmp", ".new", "~" })
        fs::create_symlink(victim, out.string() + suffix);
    ASSERT_EQ(Admin("dump demo demo customer -o " + out.string()).code, 0);
    EXPECT_EQ(Slurp(victim), "precious\n");
    EXPECT_EQ(Slurp(out), Slurp(kExamples + "/demo-customers.csv"));
    // No permission bit may be left for the group or for others, whatever the umask is.
    EXPECT_EQ(
        fs::status(out).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    // A link at the target itself is replaced, not followed.
    fs::remove(out);
    fs::create_symlink(victim, out);
    ASSERT_EQ(Admin("dump demo demo customer -o " + out.string()).code, 0);
    EXPECT_EQ(Slurp(victim), "precious\n");
    // The target is now a plain file of its own, put in place of the link.
    EXPECT_FALSE(fs::is_symlink(out));
    // Nothing else is left in the folder; a folder that cannot take the file is an error.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.Path()))
        entries += e.path().filename().string().rfind("customer.csv", 0) == 0 ? 1 : 0;
    // The dump itself and the four planted links; a working file left behind would make six.
    EXPECT_EQ(entries, 5u);
    Result r = Admin("dump demo demo customer -o " + (dir / "none" / "x.csv").string());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find((dir / "none").string()), std::string::npos) << r.err;
}

TEST_F(KvodbAdminTest, EndlessOrBinaryInputIsRefusedClearly)
{
    SetUpDemo();
    fs::path big = dir / "big.kvs";
    std::ofstream(big) << "database BIG\ntable t\nfield a l\n";
    // Extends the file with zero bytes to 5242880, past the limit of 4194304. The message must be
    // about the size, although the file also holds NUL bytes.
    fs::resize_file(big, 5u << 20);
    fs::path longLine = dir / "long.csv";
    // One record of more than 2 MiB, twice the limit of 1048576 bytes for a record.
    std::ofstream(longLine) << "CUSTID,NAME\n1," << std::string(2u << 20, 'a') << "\n";
    struct Case {
        std::string args;
        std::string input;
        std::string message;
    };
    // /dev/zero has no end, so reading must stop at the first bad byte or at a limit. A reader
    // that took in the whole input first would not return.
    const Case cases[] = {
        { "create-db demo /dev/zero", "", "/dev/zero: not a schema text (a NUL byte at offset 0)" },
        { "create-db demo " + big.string(), "", "big.kvs: larger than 4194304 bytes" },
        { "create-db demo " + dir.Path().string(), "", "is a folder" },
        { "load demo demo customer /dev/zero", "",
            "/dev/zero:1: not CSV text (a NUL byte in the header line)" },
        { "load demo demo customer " + longLine.string(), "",
            "long.csv:2: a record longer than 1048576 bytes" },
        { "user add demo bob --hash-strength test", std::string(100000, 'p'), "password line is too long" },
    };
    for (const Case& c : cases) {
        Result r = Admin(c.args, c.input);
        EXPECT_EQ(r.code, 1) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
    EXPECT_EQ(Admin("list demo").out.find("BIG"), std::string::npos);
}

TEST_F(KvodbAdminTest, InitRefusesTheRootAndForeignFoldersAndNormalisesPaths)
{
    // The path is put in order as text: "a" does not exist, must not be needed, and must not be
    // created on the way.
    fs::path odd = dir / "a" / ".." / "b";
    Result r = Admin("init " + odd.string());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find((dir / "b").string()), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir / "b" / "SYSDB.db"));
    EXPECT_FALSE(fs::exists(dir / "a"));

    fs::create_directories(dir / "full");
    std::ofstream(dir / "full" / "notes.txt") << "mine\n";
    struct Case {
        std::string args;
        std::string message;
    };
    // Paths are compared after they are put in order: "/tmp/.." is the root, and a slash at the
    // end still means the same folder.
    const Case cases[] = {
        { "init /", "the root folder" },
        { "init /tmp/..", "the root folder" },
        { "init " + (dir / "full").string(), "not empty and holds no server" },
        { "init " + (dir / "b").string() + "/", "already holds a server" },
    };
    for (const Case& c : cases) {
        Result refused = Admin(c.args);
        EXPECT_EQ(refused.code, 1) << c.args;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << c.args << "\n" << refused.err;
    }
    // The refusals must come before anything is written.
    EXPECT_FALSE(fs::exists("/SYSDB.db"));
    EXPECT_FALSE(fs::exists(dir / "full" / "SYSDB.db"));
}

TEST_F(KvodbAdminTest, PasswordsAreNowhereToBeSeen)
{
    SetUpDemo();
    // The key is the first eight characters of the file; whatever follows them is left out.
    std::string key = Slurp(dir / "etc" / "scrambler.key").substr(0, 8);
    ASSERT_TRUE(kvodb::IsValidScramblerKey(key));
    Result dump = Admin("dump demo sysdb dbuser");
    ASSERT_EQ(dump.code, 0) << dump.err;
    // Shows that the password column was really dumped, so that the missing values below mean
    // something.
    EXPECT_NE(dump.out.find("PSW"), std::string::npos);
    EXPECT_EQ(dump.out.find(kvodb::Scrambled(key, "SECRET")), std::string::npos);
    EXPECT_EQ(dump.out.find("SECRET"), std::string::npos);

    // A key file others can read is refused, and the message says why and what to do.
    fs::permissions(dir / "etc" / "scrambler.key", fs::perms::others_read, fs::perm_options::add);
    Result r = Admin("user add demo bob --hash-strength test", "pw\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("accessible by group or others"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("chmod 600"), std::string::npos) << r.err;
    // --if-missing does not wave through a key file that is there but open to others.
    Result gen = Admin("key generate --if-missing");
    EXPECT_EQ(gen.code, 1);
    EXPECT_NE(gen.err.find("accessible by group or others"), std::string::npos) << gen.err;
}

TEST_F(KvodbAdminTest, ClientLogsInAndWorksOnTheDemoDatabase)
{
    SetUpDemo();
    int32_t h = 0;
    // The library runs inside the test process and reads the same KVODB_ROOT, so "demo" is the
    // folder the program has just set up.
    ASSERT_EQ(_CreateDbHandler_4(&h), 0);
    // The password was set as "Secret"; the client sends it in upper case.
    KvConnParams p = kvotest::LogInParams("demo", "ANNA", "SECRET", "DEMO");
    ASSERT_EQ(_InitUserEx_8(h, &p), 0);
    ASSERT_EQ(_OpenDbExA_16(h, 19, "SYSDB", 0), 0);
    ASSERT_EQ(_OpenDbExA_16(h, 20, "DEMO", 0), 0);
    DbStruct d = Describe(h, 20);
    ASSERT_EQ(d.GetRecordNames(), (std::vector<std::string> { "CUSTOMER", "ORDERS" }));
    int32_t customer = d.FindTable("customer");

    Rec r(d, "customer");
    r.Set("custid", 6).SetText("name", "Kiss Jozsef").SetText("city", "Gyor").SetReal("balance", 10.5);
    // The call takes the address of the record pointer, so the pointer needs a variable of its
    // own.
    void* data = r.Data();
    ASSERT_EQ(_NewRec_20(h, 20, customer, r.Size(), &data), 0);

    Rec probe(d, "customer");
    probe.SetText("name", "Kovacs Anna");
    void* pp = probe.Data();
    // Chooses the field the search goes by, and the walk below follows it too, which is why its
    // names come out sorted.
    ASSERT_EQ(_DefineKey_16(h, 20, customer, probe.FieldNo("name")), 0);
    ASSERT_EQ(_FindRec_20(h, 20, customer, probe.Size(), &pp), 0);
    // The search filled in the probe's own buffer, where only the name had been set.
    EXPECT_EQ(probe.Text("city"), "Budapest");

    std::vector<std::string> names;
    void* rec = nullptr;
    for (int32_t rc = _FirstRec_20(h, 20, customer, r.Size(), &rec); rc == 0;
         rc = _NextRec_20(h, 20, customer, r.Size(), &rec)) {
        // Each step hands out a record that the caller must free, so the name is copied before
        // that.
        names.push_back(Rec(d, "customer", rec).Text("name"));
        _FreePtr_4(rec);
    }
    EXPECT_EQ(names,
        (std::vector<std::string> {
            "Kiss Jozsef", "Kovacs Anna", "Kovacs Anna", "Nagy Eva", "Szabo Peter", "Toth Gabor" }));

    // Goes in as the size of one record and comes back as the size of the whole result.
    int32_t bytes = r.Size();
    void* result = nullptr;
    // pp still points to the probe, whose name is the key looked for. Two customers are called
    // Kovacs Anna, so two records come back.
    ASSERT_EQ(_FindList_28(h, &bytes, &pp, &result, 20, customer, probe.FieldNo("name")), 0);
    EXPECT_EQ(bytes, 2 * r.Size());
    _FreePtr_4(result);
    _FreeDbHandler_4(h);
}

} // namespace

namespace {

// The state word `check` prints for a file, or "" when it does not list it.
std::string StateOf(const std::string& checkOut, const std::string& file)
{
    std::istringstream lines(checkOut);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name;
        std::string state;
        words >> name >> state;
        // Compares the whole first word, so "DEMO.db" does not match a line for "DEMO.db-wal".
        // Blank lines give an empty name and are passed over.
        if (name == file)
            return state;
    }
    return {};
}

TEST_F(KvodbAdminTest, ArchiveRestoreCheckReindex)
{
    SetUpDemo();
    Result check = Admin("check demo");
    EXPECT_EQ(check.code, 0) << check.err;
    EXPECT_EQ(StateOf(check.out, "DEMO.db"), "changed") << check.out; // nothing recorded yet

    // Stamping asks for the user's password; the upper-case step of the client is not needed here.
    EXPECT_EQ(Admin("stamp demo anna", "wrong\n").code, 1);
    Result stamp = Admin("stamp demo anna", "Secret\n");
    ASSERT_EQ(stamp.code, 0) << stamp.err;
    check = Admin("check demo");
    EXPECT_EQ(StateOf(check.out, "DEMO.db"), "intact") << check.out;
    EXPECT_EQ(StateOf(check.out, "SYSDB.db"), "intact") << check.out;

    Result archive = Admin("archive demo");
    ASSERT_EQ(archive.code, 0) << archive.err;
    EXPECT_NE(archive.out.find("archive 1 written"), std::string::npos) << archive.out;

    ASSERT_EQ(Admin(std::string("load demo demo orders ") + kExamples + "/demo-orders.csv").code, 0);
    // Any change after the stamp shows, even one made by kvodb-admin itself.
    EXPECT_EQ(StateOf(Admin("check demo").out, "DEMO.db"), "changed");
    // More than the header line, so there really are orders for the restore to undo.
    ASSERT_NE(Admin("dump demo demo orders").out, "ORDERID,CUSTID,ORDERED,AMOUNT,QUANTITY,STATUS,NOTE\n");

    Result restore = Admin("restore demo 1");
    ASSERT_EQ(restore.code, 0) << restore.err;
    // The restored file matches the recorded state again without a new stamp.
    EXPECT_EQ(StateOf(Admin("check demo").out, "DEMO.db"), "intact");
    EXPECT_EQ(Admin("dump demo demo customer").out, Slurp(kExamples + "/demo-customers.csv"));

    struct Case {
        std::string args;
        int code;
        std::string message;
    };
    // "restore demo 0" is a usage error, as archives are counted from 1, while 9 is a proper
    // number with no archive behind it. "reindex demo demo" names a database without a table.
    const Case cases[] = {
        { "reindex demo", 0, "every table" },
        { "reindex demo demo customer", 0, "DEMO.CUSTOMER" },
        { "reindex demo demo nosuch", 1, "no table NOSUCH" },
        { "reindex demo nosuch customer", 1, "no database NOSUCH" },
        { "reindex demo demo", 1, "both a database and a table" },
        { "restore demo 9", 1, "no archive 9" },
        { "restore demo 0", 2, "" },
        { "archive nosuch", 1, "" },
    };
    for (const Case& c : cases) {
        Result r = Admin(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
        // Successful commands report on standard output and refused ones on standard error, so
        // both are searched.
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.args << ": " << r.out << r.err;
    }

    // A damaged page is found.
    const fs::path file = dir.Path() / "root" / "demo" / "DEMO.db";
    const auto size = fs::file_size(file);
    {
        // Opened for reading and writing, as writing alone would empty the file. The inner block
        // closes the stream, and so flushes it, before the check runs.
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        // Overwrites the last 4096 bytes and keeps the size, so the damage lies in the content
        // only.
        f.seekp(static_cast<std::streamoff>(size - 4096));
        const std::string junk(4096, '\xA5');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    check = Admin("check demo");
    EXPECT_EQ(check.code, 1);
    EXPECT_EQ(StateOf(check.out, "DEMO.db"), "damaged") << check.out;
}

} // namespace

namespace {

// ---- copy

// Every record of every database of a server but SYSDB, as (database, table, id, image).
using Contents = std::vector<std::tuple<std::string, int, int64_t, std::vector<uint8_t>>>;

// Leaves out SYSDB, whose users and catalogue are checked by other means. Two results are equal
// only if databases, tables, identifiers and bytes agree in the same order.
Contents ContentsOf(kvodb::Server& server)
{
    Contents out;
    for (const kvodb::DatabaseInfo& d : server.Databases()) {
        if (d.name == kvodb::kSysdbName)
            continue;
        auto store = server.OpenStore(server.DatabasePath(d.name), 5000);
        for (std::size_t t = 0; t < store->Schema().tables.size(); ++t) {
            auto c = store->OpenCursor(static_cast<int>(t), -1);
            kvodb::StoredRecord rec;
            // On a cursor just opened, Next gives the first record.
            while (c->Move(kvodb::StoreMove::Next, rec))
                out.emplace_back(d.name, static_cast<int>(t), rec.id, rec.data);
        }
    }
    return out;
}

// Every blob of a store, as (identifier, bytes).
using Blobs = std::vector<std::pair<int32_t, std::vector<uint8_t>>>;

Blobs BlobsOf(kvodb::BlobStore& store)
{
    Blobs out;
    for (const int32_t id : store.Ids()) {
        // Sized to the whole blob, so one read from offset 0 fetches all of it.
        std::vector<uint8_t> bytes(static_cast<std::size_t>(store.Size(id)));
        store.Read(id, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
        out.emplace_back(id, std::move(bytes));
    }
    return out;
}

// One pairing of kinds of server to copy between; name becomes part of the test's name.
struct CopyCase {
    const char* name;
    bool pgSource;
    bool pgTarget;
};
// GoogleTest finds this function by the type of its argument and uses it in messages; without it
// the struct would be shown as raw bytes.
void PrintTo(const CopyCase& c, std::ostream* os)
{
    *os << c.name;
}

class KvodbAdminCopyTest : public KvodbAdminTest, public ::testing::WithParamInterface<CopyCase> {
protected:
    // Clears the key as well, in case a test ended while it was set.
    void TearDown() override
    {
        ::unsetenv("KVODB_SCRAMBLER_KEY");
        KvodbAdminTest::TearDown();
    }
    // An initialised, empty server: a folder under the root, or a fresh PostgreSQL database.
    std::string NewServer(bool pg, const std::string& name)
    {
        if (!pg) {
            EXPECT_EQ(Admin("init " + name).code, 0);
            return (dir.Path() / "root" / name).string();
        }
        // Needs cluster to be set already. The object is kept in the list so that its database
        // lasts until the test is over.
        databases.push_back(std::make_unique<kvotest::TempPgCluster>(cluster->Folder()));
        const std::string location = "pg:" + databases.back()->Service("copy_" + name);
        EXPECT_EQ(Admin("init " + location).code, 0);
        return location;
    }

    kvotest::TempPgCluster* cluster = nullptr;
    std::vector<std::unique_ptr<kvotest::TempPgCluster>> databases;
};

TEST_P(KvodbAdminCopyTest, CopiesEverythingAndRefusesWhatWouldMixServers)
{
    const CopyCase c = GetParam();
    // The folder-to-folder case runs without PostgreSQL; the others are skipped, with the reason,
    // when no cluster can be had.
    if (c.pgSource || c.pgTarget) {
        std::string why;
        cluster = kvotest::TempPgCluster::Shared(&why);
        if (!cluster)
            GTEST_SKIP() << why;
    }
    ASSERT_EQ(Admin("key generate").code, 0);
    const std::string source = NewServer(c.pgSource, "src");
    ASSERT_EQ(Admin("create-db " + source + " " + kExamples + "/demo.kvs").code, 0);
    ASSERT_EQ(Admin("load " + source + " demo customer " + kExamples + "/demo-customers.csv").code, 0);
    ASSERT_EQ(Admin("load " + source + " demo orders " + kExamples + "/demo-orders.csv").code, 0);
    ASSERT_EQ(Admin("user add " + source + " anna --hash-strength test", "Secret\n").code, 0);
    ASSERT_EQ(Admin("user add " + source + " bob --disabled --hash-strength test", "Other\n").code, 0);
    Contents before;
    Blobs beforeBlobs;
    uint32_t volume = 0;
    {
        // A gap in the identifiers: a copy that inserts anew instead of keeping them shows.
        auto s = kvodb::Server::Open(source, 5000);
        auto demo = s->OpenStore(s->DatabasePath("DEMO"), 5000);
        ASSERT_TRUE(demo->Delete(0, 2));
        // Taken after the deletion, so the gap is part of what the copy must reproduce.
        before = ContentsOf(*s);
        volume = s->VolumeId();
        // Blobs, one of them removed and one identifier handed out without a blob: the
        // counter stands past the last blob.
        auto blobs = s->OpenBlobStore(5000);
        // Makes blobs 1, 2 and 3 of 7, 1007 and 2007 bytes, each filled with its own number, so a
        // mix-up of size or content shows.
        for (int i = 0; i < 3; ++i) {
            const std::vector<uint8_t> bytes(static_cast<std::size_t>(1000 * i + 7), static_cast<uint8_t>(i + 1));
            blobs->Insert(blobs->NewId(), bytes.data(), static_cast<int64_t>(bytes.size()));
        }
        ASSERT_TRUE(blobs->Remove(2));
        // 4 is handed out and left unused: the last blob is 3 while the counter stands at 4.
        ASSERT_EQ(blobs->NewId(), 4);
        beforeBlobs = BlobsOf(*blobs);
        // Named counters (GetNextId) that handed out values.
        auto state = kvodb::Engine::Instance().OpenStateStore(source, 5000);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(state->NextCounterValue("ORDERNO", 1000).has_value());
        // ORDERNO has now given 1, 2 and 3, and INVOICE only 1, so the target must go on with 4
        // and 2.
        ASSERT_EQ(state->NextCounterValue("INVOICE", 1000), 1);
    }
    // With nothing in the source, the comparison after the copy would hold without a single record
    // copied.
    ASSERT_FALSE(before.empty());

    // A wrong scrambler key is refused before anything is written.
    const std::string target = NewServer(c.pgTarget, "dst");
    ::setenv("KVODB_SCRAMBLER_KEY", "13572468", 1);
    Result wrongKey = Admin("copy " + source + " " + target);
    ::unsetenv("KVODB_SCRAMBLER_KEY");
    EXPECT_EQ(wrongKey.code, 1);
    EXPECT_NE(wrongKey.err.find("scrambler key"), std::string::npos) << wrongKey.err;
    {
        auto t = kvodb::Server::Open(target, 5000);
        // Only SYSDB: the refused copy made no database.
        EXPECT_EQ(t->Databases().size(), 1u);
        EXPECT_TRUE(t->Users().empty());
        EXPECT_TRUE(t->OpenBlobStore(5000)->Ids().empty());
    }

    Result copied = Admin("copy " + source + " " + target);
    ASSERT_EQ(copied.code, 0) << copied.err;
    EXPECT_NE(copied.out.find("database DEMO (number 20)"), std::string::npos) << copied.out;
    // The disabled user is copied too.
    EXPECT_NE(copied.out.find("2 users"), std::string::npos) << copied.out;
    EXPECT_NE(copied.out.find("2 blobs (identifiers handed out up to 4)"), std::string::npos) << copied.out;
    EXPECT_NE(copied.out.find("2 counters"), std::string::npos) << copied.out;
    {
        // Counters go on after the source's values.
        auto state = kvodb::Engine::Instance().OpenStateStore(target, 5000);
        EXPECT_EQ(state->NextCounterValue("ORDERNO", 1000), 4);
        EXPECT_EQ(state->NextCounterValue("INVOICE", 1000), 2);
    }

    {
        auto t = kvodb::Server::Open(target, 5000);
        // Holds only if identifiers were kept, since the deleted record left a gap.
        EXPECT_EQ(ContentsOf(*t), before);
        auto blobs = t->OpenBlobStore(5000);
        EXPECT_EQ(BlobsOf(*blobs), beforeBlobs);
        EXPECT_EQ(blobs->LastIssuedId(), 4);
        EXPECT_EQ(blobs->NewId(), 5) << "no identifier of the source is handed out again";
        EXPECT_EQ(t->VolumeId(), volume);
        // The password check works in the copy, so the hashes came along; Bob, who gives the right
        // password, is still refused as disabled.
        EXPECT_EQ(t->Authenticate("anna", "Secret"), 1);
        try {
            (void)t->Authenticate("bob", "Other");
            ADD_FAILURE() << "a disabled user logged in";
        } catch (const kvodb::KvodbError& e) {
            EXPECT_EQ(e.GetCode(), kvodb::kUserDisabled);
        }
        // New records take identifiers after the copied ones.
        auto demo = t->OpenStore(t->DatabasePath("DEMO"), 5000);
        int64_t last = 0;
        kvodb::StoredRecord rec;
        ASSERT_TRUE(demo->OpenCursor(0, -1)->Move(kvodb::StoreMove::Last, rec));
        last = rec.id;
        kvodb::StoredRecord first;
        ASSERT_TRUE(demo->OpenCursor(0, -1)->Move(kvodb::StoreMove::First, first));
        // The first record's bytes are used again for the insert, and its unique key would be
        // refused while the original is there.
        ASSERT_TRUE(demo->Delete(0, first.id));
        EXPECT_GT(demo->Insert(0, first.data.data()), last);
    }
    // The copy's scrambler key still reads the user table: the user commands work there.
    EXPECT_EQ(Admin("user enable " + target + " bob").code, 0);

    // A target that is no longer empty is refused and left as it is.
    Contents after;
    {
        auto t = kvodb::Server::Open(target, 5000);
        // Taken anew, because the delete and insert above changed the target.
        after = ContentsOf(*t);
    }
    Result again = Admin("copy " + source + " " + target);
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("holds the database DEMO"), std::string::npos) << again.err;
    auto t = kvodb::Server::Open(target, 5000);
    EXPECT_EQ(ContentsOf(*t), after);
    // The refused second copy did not add the users again.
    EXPECT_EQ(t->Users().size(), 2u);
}

// Runs the test for all four pairings. The last argument takes the case's name as the test's
// suffix, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, KvodbAdminCopyTest,
    ::testing::Values(CopyCase { "FolderToFolder", false, false }, CopyCase { "FolderToPg", false, true },
        CopyCase { "PgToFolder", true, false }, CopyCase { "PgToPg", true, true }),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

TEST_F(KvodbAdminTest, CopyRefusesAMixOfCatalogueGenerations)
{
    ASSERT_EQ(Admin("key generate").code, 0);
    ASSERT_EQ(Admin("init old --legacy-catalogue").code, 0);
    ASSERT_EQ(Admin("user add old anna --hash-strength test", "Secret\n").code, 0);
    ASSERT_EQ(Admin("init new").code, 0);
    Result r = Admin("copy old new");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("init the target with --legacy-catalogue"), std::string::npos) << r.err;
    // The refused copy wrote no user into the target.
    EXPECT_EQ(Admin("user list new").out, "");
    // Copying a server onto itself is refused.
    EXPECT_EQ(Admin("copy new new").code, 1);

    ASSERT_EQ(Admin("init older --legacy-catalogue").code, 0);
    // Two legacy servers go together, so the refusal above was about the mix and not about the
    // legacy catalogue as such.
    ASSERT_EQ(Admin("copy old older").code, 0);
    EXPECT_NE(Admin("user list older").out.find("ANNA"), std::string::npos);
}

} // namespace
