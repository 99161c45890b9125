// kvodb-admin run as a program, and a client of libkvodbcli.so working on what it set up.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/TempDir.h"
#include "tests/kvodbcli/KvodbCliFixture.h"

using namespace kvotest::cli;
namespace fs = std::filesystem;

namespace {

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

std::string Slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class KvodbAdminTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KVODB_ROOT", (dir.Path() / "root").c_str(), 1);
        ::setenv("KVODB_SCRAMBLER_KEY_FILE", (dir.Path() / "etc" / "scrambler.key").c_str(), 1);
        ::unsetenv("KVODB_SCRAMBLER_KEY");
    }
    void TearDown() override
    {
        ::unsetenv("KVODB_ROOT");
        ::unsetenv("KVODB_SCRAMBLER_KEY_FILE");
    }

    // Runs kvodb-admin with the arguments (no shell quoting needed: plain words only).
    Result Admin(const std::string& args, const std::string& input = "")
    {
        fs::path in = dir / "stdin";
        std::ofstream(in, std::ios::binary) << input;
        std::string cmd = std::string(KVODB_ADMIN) + " " + args + " <" + in.string() + " >"
            + (dir / "out").string() + " 2>" + (dir / "err").string();
        int status = std::system(cmd.c_str());
        Result r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = Slurp(dir / "out");
        r.err = Slurp(dir / "err");
        return r;
    }
    void SetUpDemo()
    {
        ASSERT_EQ(Admin("key generate").code, 0);
        ASSERT_EQ(Admin("init demo").code, 0);
        ASSERT_EQ(Admin(std::string("create-db demo ") + kExamples + "/demo.kvs").code, 0);
        ASSERT_EQ(Admin(std::string("load demo demo customer ") + kExamples + "/demo-customers.csv").code, 0);
        ASSERT_EQ(Admin("user add demo anna --hash-strength test", "Secret\n").code, 0);
    }

    const std::string kExamples = std::string(KVO_SOURCE_DIR) + "/kvodbcli/examples";
    kvotest::TempDir dir;
};

TEST_F(KvodbAdminTest, DemoServerRoundTrip)
{
    SetUpDemo();
    Result list = Admin("list demo");
    EXPECT_EQ(list.code, 0);
    EXPECT_NE(list.out.find("SYSDB"), std::string::npos);
    EXPECT_NE(list.out.find("DEMO                            20"), std::string::npos) << list.out;
    Result users = Admin("user list demo");
    EXPECT_NE(users.out.find("ANNA"), std::string::npos);
    EXPECT_NE(users.out.find("enabled"), std::string::npos);
    Result describe = Admin("describe demo demo customer");
    EXPECT_EQ(describe.code, 0);
    EXPECT_NE(describe.out.find("(NAME, CITY)"), std::string::npos) << describe.out;
    EXPECT_EQ(describe.out.find("ORDERS"), std::string::npos);

    // A dump gives back the loaded file; loading the dump with --replace changes nothing.
    Result dump = Admin("dump demo demo customer");
    ASSERT_EQ(dump.code, 0);
    EXPECT_EQ(dump.out, Slurp(kExamples + "/demo-customers.csv"));
    ASSERT_EQ(Admin(std::string("load demo demo orders ") + kExamples + "/demo-orders.csv").code, 0);
    ASSERT_EQ(Admin("dump demo demo orders -o " + (dir / "orders.csv").string()).code, 0);
    EXPECT_FALSE(fs::exists(dir / "orders.csv.part"));
    ASSERT_EQ(Admin("load demo demo orders --replace " + (dir / "orders.csv").string()).code, 0);
    EXPECT_EQ(Admin("dump demo demo orders").out, Slurp(kExamples + "/demo-orders.csv"));

    ASSERT_EQ(Admin("user disable demo ANNA").code, 0);
    EXPECT_NE(Admin("user list demo").out.find("disabled"), std::string::npos);
    ASSERT_EQ(Admin("drop-db demo demo").code, 0);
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
    EXPECT_FALSE(fs::exists(dir / "root" / "demo" / "OTHER.db"));

    // The scrambler key must match the one the user table was written with.
    ::setenv("KVODB_SCRAMBLER_KEY", "11111111", 1);
    Result r = Admin("user add demo bob --hash-strength test", "pw\n");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("scrambler key is not the one"), std::string::npos) << r.err;
    ::unsetenv("KVODB_SCRAMBLER_KEY");
}

TEST_F(KvodbAdminTest, ClientLogsInAndWorksOnTheDemoDatabase)
{
    SetUpDemo();
    int32_t h = 0;
    ASSERT_EQ(_CreateDbHandler_4(&h), 0);
    KvConnParams p = Params("demo", "ANNA", "SECRET");
    ASSERT_EQ(_InitUserEx_8(h, &p), 0);
    ASSERT_EQ(_OpenDbExA_16(h, 19, "SYSDB", 0), 0);
    ASSERT_EQ(_OpenDbExA_16(h, 20, "DEMO", 0), 0);
    DbStruct d = Describe(h, 20);
    ASSERT_EQ(d.GetRecordNames(), (std::vector<std::string> { "CUSTOMER", "ORDERS" }));
    int32_t customer = d.FindTable("customer");

    Rec r(d, "customer");
    r.Set("custid", 6).SetText("name", "Kiss Jozsef").SetText("city", "Gyor").SetReal("balance", 10.5);
    void* data = r.Data();
    ASSERT_EQ(_NewRec_20(h, 20, customer, r.Size(), &data), 0);

    Rec probe(d, "customer");
    probe.SetText("name", "Kovacs Anna");
    void* pp = probe.Data();
    ASSERT_EQ(_DefineKey_16(h, 20, customer, probe.FieldNo("name")), 0);
    ASSERT_EQ(_FindRec_20(h, 20, customer, probe.Size(), &pp), 0);
    EXPECT_EQ(probe.Text("city"), "Budapest");

    std::vector<std::string> names;
    void* rec = nullptr;
    for (int32_t rc = _FirstRec_20(h, 20, customer, r.Size(), &rec); rc == 0;
         rc = _NextRec_20(h, 20, customer, r.Size(), &rec)) {
        names.push_back(Rec(d, "customer", rec).Text("name"));
        _FreePtr_4(rec);
    }
    EXPECT_EQ(names,
        (std::vector<std::string> {
            "Kiss Jozsef", "Kovacs Anna", "Kovacs Anna", "Nagy Eva", "Szabo Peter", "Toth Gabor" }));

    int32_t bytes = r.Size();
    void* result = nullptr;
    ASSERT_EQ(_FindList_28(h, &bytes, &pp, &result, 20, customer, probe.FieldNo("name")), 0);
    EXPECT_EQ(bytes, 2 * r.Size());
    _FreePtr_4(result);
    _FreeDbHandler_4(h);
}

} // namespace
