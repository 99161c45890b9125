// Black-box tests of the velmora command line: each case runs the built program on a
// temporary hive file and looks at its exit status, its output and the stored hive.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/RegistryFormat.h"
#include "support/TempHive.h"

namespace {

using kvotest::TempHive;
using kvotest::TestConnection;
using Json = nlohmann::ordered_json;

constexpr int kOk = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A started run of the program and the folder of its standard streams.
struct Running {
    pid_t pid = -1;
    std::unique_ptr<kvotest::TempDir> io = std::make_unique<kvotest::TempDir>();
};

// Starts the program with args; stdin is the given text (never a terminal). KVO_REGISTRY is
// set to kvoRegistry, or removed when it is empty, so that only the hive a case names is used.
Running StartVelmora(
    const std::vector<std::string>& args, const std::string& input = {}, const std::string& kvoRegistry = {})
{
    Running running;
    const kvotest::TempDir& io = *running.io;
    WriteAll(io / "in", input);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open((io / "in").c_str(), O_RDONLY);
        const int out = open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        if (kvoRegistry.empty())
            unsetenv("KVO_REGISTRY");
        else
            setenv("KVO_REGISTRY", kvoRegistry.c_str(), 1);
        std::vector<char*> argv { const_cast<char*>(VELMORA_EXE) };
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VELMORA_EXE, argv.data());
        _exit(127);
    }
    running.pid = pid;
    return running;
}

// Waits for a started run to end.
Result WaitVelmora(const Running& running)
{
    Result r;
    int wstatus = 0;
    if (running.pid > 0 && waitpid(running.pid, &wstatus, 0) == running.pid && WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    r.out = ReadAll(*running.io / "out");
    r.err = ReadAll(*running.io / "err");
    // A sanitizer's report in the program would otherwise pass for a refusal (status 1).
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    return r;
}

Result RunVelmora(
    const std::vector<std::string>& args, const std::string& input = {}, const std::string& kvoRegistry = {})
{
    return WaitVelmora(StartVelmora(args, input, kvoRegistry));
}

// Sees the opens of one file from the moment it is made: made before a program starts, so
// that no open of the program can be missed.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path)
        : fd_(inotify_init1(IN_CLOEXEC))
    {
        ok_ = fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0;
    }
    ~OpenWatch()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // Blocks until the file is opened (true) or the running process `pid` has ended first
    // (false; it is left for WaitVelmora to collect).
    bool WaitForOpen(pid_t pid)
    {
        const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (!ok_ || exited < 0) {
            if (exited >= 0)
                close(exited);
            return false;
        }
        bool opened = false;
        for (;;) {
            pollfd fds[2] = { { fd_, POLLIN, 0 }, { exited, POLLIN, 0 } };
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                break;
            if (fds[0].revents & POLLIN) {
                alignas(inotify_event) char events[4096];
                opened = read(fd_, events, sizeof events) > 0;
                break;
            }
            if (fds[1].revents & POLLIN)
                break;
        }
        close(exited);
        return opened;
    }

private:
    int fd_;
    bool ok_ = false;
};

std::string Repeat(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// A connection with the given name and every value empty or zero.
TestConnection Named(const std::string& name)
{
    TestConnection c;
    c.name = name;
    return c;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

const TestConnection kProd { "Prod", "main", "db1.example", "admin", "rw", 1, 0, 1, 30, 12, 34 };
const TestConnection kTest { "teszt-ő", "q\"uote\\d", "db2", "", "", 0, 1, 0, 0, 255, 0 };

class Velmora : public ::testing::Test {
protected:
    // Runs with --registry naming the test hive, after the subcommand.
    Result On(std::vector<std::string> args, const std::string& input = {})
    {
        args.push_back("--registry");
        args.push_back(hive.Path().string());
        return RunVelmora(args, input);
    }
    Json ShowJson(const std::string& name)
    {
        const Result r = On({ "show", name, "--json" });
        EXPECT_EQ(r.status, kOk) << r.err;
        return Json::parse(r.out);
    }
    // The outcome of a refused command: exit 1, a message naming `part`, nothing on stdout,
    // and the stored hive byte for byte as before.
    void ExpectRefused(
        const std::vector<std::string>& args, const std::string& part, const std::string& input = {})
    {
        const std::string before = hive.Text();
        const Result r = On(args, input);
        EXPECT_EQ(r.status, kRefused) << r.err;
        EXPECT_TRUE(Contains(r.err, part)) << "stderr: " << r.err << "\nexpected: " << part;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(hive.Text(), before) << "the hive changed";
    }

    TempHive hive { kvotest::HiveKind::File };
    kvotest::TempDir files;
};

TEST_F(Velmora, HelpVersionAndUsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out; // part of stdout
    };
    const Case cases[] = {
        { { "--help" }, kOk, "Exit status: 0 success; 1 refused" },
        { { "--version" }, kOk, "velmora 0." },
        { { "set", "--help" }, kOk, "--regowlpages N" },
        { { "import", "--help" }, kOk, "--on-duplicate" },
        { { "list", "-h" }, kOk, "--json" },
        { {}, kUsage, "" },
        { { "rename", "a", "b" }, kUsage, "" },
        { { "show" }, kUsage, "" },
        { { "set", "X", "--password", "secret" }, kUsage, "" }, // deliberately no such option
        { { "set", "X", "--timeout" }, kUsage, "" },
        { { "import", "f.reg", "--on-duplicate", "merge" }, kUsage, "" },
        { { "list", "extra" }, kUsage, "" },
        { { "list", "--registry", "" }, kUsage, "" },
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        if (std::find(args.begin(), args.end(), "--registry") == args.end()) {
            args.push_back("--registry");
            args.push_back(hive.Path().string());
        }
        const Result r = RunVelmora(args);
        const std::string shown = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
        EXPECT_TRUE(Contains(r.out, c.out)) << shown << "\n" << r.out;
        if (c.status == kUsage) {
            EXPECT_NE(r.err, "") << shown;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(hive.Path())) << "a usage error wrote the hive";
}

TEST_F(Velmora, RegistryBeforeOrAfterTheSubcommandOrFromTheEnvironment)
{
    hive.AddConnection(kProd);
    const std::string path = hive.Path().string();
    for (const std::vector<std::string>& args : { std::vector<std::string> { "--registry", path, "list" },
             std::vector<std::string> { "list", "--registry", path },
             std::vector<std::string> { "list", "--registry=" + path } }) {
        const Result r = RunVelmora(args);
        EXPECT_EQ(r.status, kOk) << r.err;
        EXPECT_EQ(r.out, "Prod\n");
    }
    const Result env = RunVelmora({ "list" }, "", path);
    EXPECT_EQ(env.status, kOk) << env.err;
    EXPECT_EQ(env.out, "Prod\n");
    // --registry wins over the environment.
    const Result other = RunVelmora({ "list", "--registry", (files / "other.reg").string() }, "", path);
    EXPECT_EQ(other.status, kOk) << other.err;
    EXPECT_EQ(other.out, "");
}

TEST_F(Velmora, ListInTheStoresOrderAsTextAndJson)
{
    Result r = On({ "list" });
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Json::parse(On({ "list", "--json" }).out), Json::array());

    for (const char* name : { "gamma", "Alpha", "beta", "teszt-ő" })
        hive.AddConnection(Named(name));
    r = On({ "list" });
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(r.out, "Alpha\nbeta\ngamma\nteszt-ő\n");
    r = On({ "list", "--json" });
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(Json::parse(r.out), Json::parse(R"(["Alpha", "beta", "gamma", "teszt-ő"])"));
}

TEST_F(Velmora, ShowAsTextAndAsJsonParsedBack)
{
    hive.AddConnection(kProd);
    hive.AddConnection(kTest);
    Result r = On({ "show", "PROD" });
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(r.out,
        "service=main\nserver=db1.example\ndefaultuser=admin\nopenmode=rw\nuseblob=1\nuselock=0\n"
        "enableevents=1\ntimeout=30\nregdbpages=12\nregowlpages=34\n");

    const Json prod = ShowJson("prod");
    std::vector<std::string> keys;
    for (const auto& item : prod.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys,
        (std::vector<std::string> { "service", "server", "defaultuser", "openmode", "useblob", "uselock",
            "enableevents", "timeout", "regdbpages", "regowlpages" }));
    EXPECT_EQ(prod, Json::parse(R"({"service": "main", "server": "db1.example", "defaultuser": "admin",
        "openmode": "rw", "useblob": 1, "uselock": 0, "enableevents": 1, "timeout": 30, "regdbpages": 12,
        "regowlpages": 34})"));
    EXPECT_TRUE(prod["timeout"].is_number_integer());
    EXPECT_TRUE(prod["server"].is_string());

    // Quotes, backslashes and non-ASCII letters survive the JSON text.
    const Json test = ShowJson("TESZT-Ő");
    EXPECT_EQ(test["service"], "q\"uote\\d");
    EXPECT_EQ(test["regdbpages"], 255);

    // As the client library reads it: pages keep their low byte, a 32-byte text is not taken.
    hive.SetDword(kvotest::ConnectionKey("Prod"), "regdbpages", 300);
    hive.SetText(kvotest::ConnectionKey("Prod"), "server", std::string(32, 's'));
    const Json read = ShowJson("Prod");
    EXPECT_EQ(read["regdbpages"], 44);
    EXPECT_EQ(read["server"], "");

    ExpectRefused({ "show", "missing" }, "no connection named missing");
    ExpectRefused({ "show", "missing", "--json" }, "no connection named missing");
}

TEST_F(Velmora, SetCreatesAndChangesOnlyTheGivenValues)
{
    Result r = On({ "set", "New", "--server", "db9", "--timeout", "15", "--uselock", "1" });
    ASSERT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        ShowJson("New"), Json::parse(R"({"service": "", "server": "db9", "defaultuser": "", "openmode": "",
        "useblob": 0, "uselock": 1, "enableevents": 0, "timeout": 15, "regdbpages": 0, "regowlpages": 0})"));

    hive.AddConnection(kProd);
    r = On({ "set", "PROD", "--service", "other", "--user", "", "--regowlpages", "255" });
    ASSERT_EQ(r.status, kOk) << r.err;
    Json expected
        = Json::parse(R"({"service": "other", "server": "db1.example", "defaultuser": "", "openmode": "rw",
        "useblob": 1, "uselock": 0, "enableevents": 1, "timeout": 30, "regdbpages": 12, "regowlpages": 255})");
    EXPECT_EQ(ShowJson("Prod"), expected);
    EXPECT_EQ(On({ "list" }).out, "New\nProd\n") << "the stored name keeps its case";

    // The largest values that fit.
    r = On({ "set", "Prod", "--server", std::string(31, 'x'), "--timeout", "2147483647", "--regdbpages",
        "255", "--useblob", "0" });
    ASSERT_EQ(r.status, kOk) << r.err;
    expected["server"] = std::string(31, 'x');
    expected["timeout"] = 2147483647;
    expected["regdbpages"] = 255;
    expected["useblob"] = 0;
    EXPECT_EQ(ShowJson("Prod"), expected);
}

TEST_F(Velmora, SetRefusesBadValuesAndNamesWritingNothing)
{
    hive.AddConnection(kProd);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        { { "--server", std::string(32, 'x') }, "--server: the text is 32 bytes long" },
        { { "--service", Repeat("ő", 16) + "a" }, "--service: the text is 33 bytes" },
        { { "--user", std::string(40, 'u') }, "--user" },
        { { "--openmode", std::string(32, 'o') }, "--openmode" },
        { { "--timeout", "-1" }, "--timeout: '-1' is not a number" },
        { { "--timeout", "abc" }, "--timeout: 'abc' is not a number" },
        { { "--timeout", "" }, "--timeout: a number is expected" },
        { { "--timeout", "2147483648" }, "--timeout: 2147483648 is out of range" },
        { { "--timeout", "99999999999999999999999" }, "--timeout: 99999999999999999999999 is out of range" },
        { { "--timeout", "0x10" }, "--timeout: '0x10' is not a number" },
        { { "--useblob", "2" }, "--useblob: 2 is out of range; it must be 0 or 1" },
        { { "--uselock", "yes" }, "--uselock" },
        { { "--enableevents", "-0" }, "--enableevents" },
        { { "--regdbpages", "256" }, "--regdbpages: 256 is out of range; it must be 0 to 255" },
        { { "--regowlpages", " 1" }, "--regowlpages" },
        // A good value beside a bad one is not written either.
        { { "--server", "fine", "--timeout", "-5" }, "--timeout" },
    };
    for (const Case& c : cases) {
        for (const char* name : { "Prod", "Fresh" }) {
            std::vector<std::string> args { "set", name };
            args.insert(args.end(), c.args.begin(), c.args.end());
            SCOPED_TRACE(::testing::PrintToString(args));
            ExpectRefused(args, c.message);
        }
    }
    const std::string longName(256, 'n');
    ExpectRefused({ "set", "", "--server", "x" }, "the connection name is empty");
    ExpectRefused({ "set", "a\\b", "--server", "x" }, "contains a backslash");
    ExpectRefused({ "set", longName, "--server", "x" }, "256 bytes long");
    ExpectRefused({ "set", "tab\there" }, "control character");
    // 255 bytes is a valid name.
    EXPECT_EQ(On({ "set", std::string(255, 'n') }).status, kOk);
}

// A hand-made connection key: an over-long server, a time-out typed as text, a value that
// is not a connection value. set changes the values it is given and nothing else.
TEST_F(Velmora, SetKeepsEveryValueItWasNotGivenByteForByte)
{
    const std::string key = kvotest::ConnectionKey("Hand");
    const std::string longServer(40, 's');
    hive.SetText(key, "server", longServer);
    hive.SetText(key, "timeout", "30");
    hive.SetText(key, "note", "kept");
    hive.SetValue(key, "useblob", kvoplatform::kRegDword, std::string("\x07\x00\x00\x00", 4));
    auto stored = [&](const char* name) {
        uint32_t type = 0;
        std::string data;
        return hive.GetValue(key, name, type, data) ? std::to_string(type) + ":" + data : std::string("none");
    };
    const std::string server = stored("server");
    const std::string timeout = stored("timeout");

    Result r = On({ "set", "hand", "--timeout", "5" });
    ASSERT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(stored("server"), server) << "the over-long server was erased";
    EXPECT_EQ(stored("timeout"), "4:" + kvoplatform::RegDwordData(5));
    EXPECT_EQ(stored("note"), "1:" + kvotest::TextData("kept"));
    EXPECT_EQ(stored("useblob"), "4:" + std::string("\x07\x00\x00\x00", 4));
    EXPECT_EQ(stored("service"), "none") << "a value not given was added";

    // The typed text time-out stays what it is when another value is set.
    hive.SetText(key, "timeout", "30");
    r = On({ "set", "Hand", "--server", "db2" });
    ASSERT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(stored("timeout"), timeout);
    EXPECT_EQ(stored("server"), "1:" + kvotest::TextData("db2"));
    EXPECT_EQ(On({ "list" }).out, "Hand\n") << "the stored name keeps its case";
}

TEST_F(Velmora, SetRefusesControlCharactersInTexts)
{
    hive.AddConnection(kProd);
    for (const std::string& bad : { std::string("db1\nx"), std::string("a\tb"), std::string("\r"),
             std::string("x\x1b[2J"), std::string("del\x7f") }) {
        for (const char* option : { "--server", "--service", "--user", "--openmode" }) {
            SCOPED_TRACE(std::string(option) + " " + ::testing::PrintToString(bad));
            ExpectRefused({ "set", "Prod", option, bad }, std::string(option) + ": the text contains a control character");
        }
    }
    // Accented letters are no control characters.
    EXPECT_EQ(On({ "set", "Prod", "--server", "árvíztűrő" }).status, kOk);
}

TEST_F(Velmora, DeleteRemovesOnlyAnExistingConnection)
{
    hive.AddConnection(kProd);
    hive.AddConnection(kTest);
    const std::string before = hive.Text();
    Result r = On({ "delete", "prod", "--dry-run" });
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(r.out, "delete Prod\n");
    EXPECT_EQ(hive.Text(), before);

    r = On({ "delete", "prod" });
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(On({ "list" }).out, "teszt-ő\n");

    ExpectRefused({ "delete", "Prod" }, "no connection named Prod");
    ExpectRefused({ "delete", "Prod", "--dry-run" }, "no connection named Prod");
    ExpectRefused({ "delete", "x\\y" }, "backslash");
    ExpectRefused({ "delete", "" }, "empty");
}

TEST_F(Velmora, ExportThenImportGivesTheSameConnections)
{
    hive.AddConnection(kProd);
    hive.AddConnection(kTest);
    TestConnection thirdConn = Named("Third");
    thirdConn.server = "s3";
    thirdConn.timeout = 2147483647;
    hive.AddConnection(thirdConn);
    Result exported = On({ "export" });
    ASSERT_EQ(exported.status, kOk) << exported.err;
    // Only connection keys, in the .reg form that the parser reads back.
    kvoplatform::RegText text;
    kvoplatform::RegParseError error;
    ASSERT_TRUE(kvoplatform::ParseRegText(exported.out, text, error)) << error.line << ": " << error.message;
    ASSERT_EQ(text.keys.size(), 3u);
    EXPECT_EQ(text.keys[0].path, "HKEY_LOCAL_MACHINE\\software\\kvdbclients\\Prod");
    EXPECT_EQ(text.keys[0].values.size(), 10u);

    const std::filesystem::path file = files / "all.reg";
    WriteAll(file, exported.out);
    TempHive other { kvotest::HiveKind::File };
    const Result imported = RunVelmora({ "import", file.string(), "--registry", other.Path().string() });
    ASSERT_EQ(imported.status, kOk) << imported.err;
    EXPECT_TRUE(Contains(imported.err, "3 created")) << imported.err;
    const Result again = RunVelmora({ "export", "--registry", other.Path().string() });
    EXPECT_EQ(again.out, exported.out);
    for (const char* name : { "Prod", "teszt-ő", "Third" }) {
        const Result a = On({ "show", name, "--json" });
        const Result b = RunVelmora({ "show", name, "--json", "--registry", other.Path().string() });
        EXPECT_EQ(a.out, b.out) << name;
    }

    // Named connections only; a missing name fails the whole export.
    Result some = On({ "export", "third", "PROD" });
    ASSERT_EQ(some.status, kOk) << some.err;
    ASSERT_TRUE(kvoplatform::ParseRegText(some.out, text, error));
    ASSERT_EQ(text.keys.size(), 2u);
    EXPECT_EQ(text.keys[0].path, "HKEY_LOCAL_MACHINE\\software\\kvdbclients\\Prod");
    EXPECT_EQ(text.keys[1].path, "HKEY_LOCAL_MACHINE\\software\\kvdbclients\\Third");
    ExpectRefused({ "export", "Prod", "nope" }, "no connection named nope");

    // Standard input is a file too.
    TempHive third { kvotest::HiveKind::File };
    const Result piped = RunVelmora({ "import", "-", "--registry", third.Path().string() }, exported.out);
    EXPECT_EQ(piped.status, kOk) << piped.err;
    EXPECT_EQ(RunVelmora({ "list", "--registry", third.Path().string() }).out, "Prod\nteszt-ő\nThird\n");
}

// Whatever the store reads back can be exported and imported again, to the same values.
TEST_F(Velmora, ExportOfEveryStoredFormImportsBack)
{
    const std::string key = kvotest::ConnectionKey("Odd");
    hive.SetDword(key, "useblob", 2); // any non-zero byte is set
    hive.SetDword(key, "uselock", 0x1ff); // the first byte counts
    hive.SetDword(key, "enableevents", 0xff);
    hive.SetDword(key, "timeout", 0xffffffffu); // -1 as the signed field reads it
    hive.SetDword(key, "regdbpages", 300);
    hive.SetText(key, "server", std::string(32, 'x')); // not taken: reads empty
    hive.SetText(key, "timeout2", "ignored");
    const Result exported = On({ "export" });
    ASSERT_EQ(exported.status, kOk) << exported.err;
    WriteAll(files / "odd.reg", exported.out);
    TempHive other { kvotest::HiveKind::File };
    const Result imported = RunVelmora({ "import", (files / "odd.reg").string(), "--registry", other.Path().string() });
    ASSERT_EQ(imported.status, kOk) << imported.err << exported.out;
    const Result a = On({ "show", "Odd", "--json" });
    const Result b = RunVelmora({ "show", "Odd", "--json", "--registry", other.Path().string() });
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(Json::parse(a.out)["useblob"], 2);
    EXPECT_EQ(Json::parse(a.out)["timeout"], -1);
    EXPECT_EQ(RunVelmora({ "export", "--registry", other.Path().string() }).out, exported.out);

    // A line break in a hand-made text would give a file that import refuses: said at once.
    hive.SetText(kvotest::ConnectionKey("Broken"), "server", "a\nb");
    ExpectRefused({ "export" }, "connection Broken not exported: value \"server\": the text contains a control character");
    EXPECT_EQ(On({ "export", "Odd" }).out, exported.out);
}

// A REGEDIT4 hive exported on a Hungarian Windows: names and texts in Windows-1250. They are
// listed and shown in UTF-8, set addresses the one existing key and keeps the other texts.
TEST_F(Velmora, Regedit4HiveInTheWindowsCodePage)
{
    hive.Load("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\Gy\xF5r]\r\n"
              "\"server\"=\"szerver-\xF5\"\r\n\"service\"=\"\xE1rv\xEDzt\xFBr\xF5\"\r\n");
    Result r = On({ "list" });
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(r.out, "Győr\n");
    Json shown = ShowJson("GYŐR");
    EXPECT_EQ(shown["server"], "szerver-ő");
    EXPECT_EQ(shown["service"], "árvíztűrő");

    r = On({ "set", "győr", "--timeout", "9" });
    ASSERT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(On({ "list" }).out, "Győr\n") << "a second key was written";
    shown = ShowJson("Győr");
    EXPECT_EQ(shown["server"], "szerver-ő");
    EXPECT_EQ(shown["service"], "árvíztűrő");
    EXPECT_EQ(shown["timeout"], 9);
    const std::string text = hive.Text();
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << text;
    EXPECT_NE(text.find("\"server\"=\"szerver-ő\"\n"), std::string::npos) << text;
}

// Input size is bounded: a device or a file over the limit is refused at once, unread.
TEST_F(Velmora, DevicesAndHugeFilesAreRefusedUnread)
{
    ExpectRefused({ "import", "/dev/zero" }, "/dev/zero:1: not a .reg file");
    const Result dev = RunVelmora({ "list", "--registry", "/dev/zero" });
    EXPECT_EQ(dev.status, kRefused);
    EXPECT_TRUE(Contains(dev.err, "/dev/zero: the hive is not a regular file")) << dev.err;

    // Sparse files of 300 MB: the size alone refuses them.
    const std::filesystem::path huge = files / "huge.reg";
    WriteAll(huge, "Windows Registry Editor Version 5.00\n");
    std::filesystem::resize_file(huge, uint64_t { 300 } << 20);
    ExpectRefused({ "import", huge.string() }, huge.string() + " is larger than 256 MiB");
    const Result big = RunVelmora({ "set", "A", "--registry", huge.string() });
    EXPECT_EQ(big.status, kRefused);
    EXPECT_TRUE(Contains(big.err, huge.string() + ": the hive is larger than 256 MiB")) << big.err;
    EXPECT_EQ(std::filesystem::file_size(huge), uint64_t { 300 } << 20);
}

// A key deeper than 512 levels: every command names the hive and the line, and writes nothing.
TEST_F(Velmora, DeepKeyIsRefusedWithFileAndLine)
{
    std::string path;
    for (int i = 0; i < 600; ++i)
        path += "\\k";
    const std::string deep = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE" + path + "]\n";
    hive.Load(deep);
    const std::string where = hive.Path().string() + ":3: key deeper than 512 levels";
    for (const std::vector<std::string>& args :
        { std::vector<std::string> { "list" }, { "set", "A", "--server", "x" }, { "export" } }) {
        SCOPED_TRACE(::testing::PrintToString(args));
        ExpectRefused(args, where);
    }
}

// A second process that holds the hive's lock file until Release (or the end of the object).
// Its pipes are not inherited by programs the test starts, so that only the test's end of
// release keeps the holder waiting.
class LockHolder {
public:
    LockHolder() = default;
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() { Release(); }

    // True once the holder has the lock.
    bool Hold(const std::string& lockPath)
    {
        int held[2];
        if (pipe2(held, O_CLOEXEC) != 0)
            return false;
        if (pipe2(release_, O_CLOEXEC) != 0) {
            close(held[0]);
            close(held[1]);
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(release_[1]);
            close(held[0]);
            const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || flock(fd, LOCK_EX) != 0)
                _exit(1);
            const char c = 1;
            (void)!write(held[1], &c, 1);
            char r;
            (void)!read(release_[0], &r, 1);
            _exit(0);
        }
        close(held[1]);
        close(release_[0]);
        release_[0] = -1;
        char c = 0;
        const bool holding = pid_ > 0 && read(held[0], &c, 1) == 1;
        close(held[0]);
        return holding;
    }
    [[nodiscard]] pid_t Pid() const { return pid_; }
    // Lets the holder go and waits for it to end.
    void Release()
    {
        if (release_[1] >= 0) {
            close(release_[1]);
            release_[1] = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    int release_[2] { -1, -1 };
    pid_t pid_ = -1;
};

// Another process holds the hive's lock: set waits the configured time, then says who holds it.
TEST_F(Velmora, LockHeldElsewhereFailsAfterTheWait)
{
    hive.AddConnection(kProd);
    const std::string before = hive.Text();
    const std::string lockPath = hive.Path().string() + ".lock";
    LockHolder holder;
    ASSERT_TRUE(holder.Hold(lockPath));
    const pid_t holderPid = holder.Pid();
    setenv("KVO_REGISTRY_LOCK_WAIT", "0.1", 1);
    const Result r = On({ "set", "Prod", "--server", "x" });
    unsetenv("KVO_REGISTRY_LOCK_WAIT");
    holder.Release();
    EXPECT_EQ(r.status, kRefused);
    EXPECT_TRUE(Contains(r.err, "the lock file " + lockPath + " is held by process " + std::to_string(holderPid)))
        << r.err;
    EXPECT_EQ(hive.Text(), before);
}

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";
const std::string kKey = "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\";

TEST_F(Velmora, ImportTakesOnlyConnectionKeysWithGoodValues)
{
    hive.AddConnection(kProd);
    const std::string good = kKey + "Good]\n\"server\"=\"ok\"\n\n";
    struct Case {
        std::string body; // after the header and a good connection (lines 3 to 5)
        const char* message; // with its line
    };
    const Case cases[] = {
        { "[HKEY_LOCAL_MACHINE\\software\\other]\n", ":6: only connection keys" },
        { "[HKEY_CURRENT_USER\\software\\kvdbclients\\x]\n", ":6: only connection keys" },
        { "[HKEY_LOCAL_MACHINE\\software]\n", ":6: only connection keys" },
        { "[HKEY_LOCAL_MACHINE\\software\\kvdbclients]\n\"server\"=\"x\"\n", ":6: only connection keys" },
        { kKey + "x\\nested]\n", ":6: only connection keys" },
        { "[-HKEY_LOCAL_MACHINE\\software\\kvdbclients\\Prod]\n", ":6: removing a key is not imported" },
        { kKey + "x]\n\"server\"=-\n", ":7: value \"server\" of connection x: removing a value" },
        { kKey + "x]\n\"password\"=\"secret\"\n",
            ":7: value \"password\" of connection x: not a connection value" },
        { kKey + "x]\n\"timeout\"=\"30\"\n",
            ":7: value \"timeout\" of connection x: is a text (REG_SZ); it must be a dword" },
        { kKey + "x]\n\"server\"=dword:00000001\n",
            ":7: value \"server\" of connection x: is a dword (REG_DWORD); it must be a text" },
        { kKey + "x]\n\"server\"=hex(2):41,00\n",
            ":7: value \"server\" of connection x: is an expandable text" },
        { kKey + "x]\n\"uselock\"=hex(4):01,00\n",
            ":7: value \"uselock\" of connection x: a dword must hold 4 bytes" },
        { kKey + "x]\n\"server\"=\"" + std::string(32, 's') + "\"\n",
            ":7: value \"server\" of connection x: the text is 32 bytes" },
        { kKey + "x]\n\"server\"=hex(1):41,00,00,00,42,00,00,00\n",
            ":7: value \"server\" of connection x: the text contains a zero byte" },
        { kKey + "x]\n\"timeout\"=hex(4):01,00,00,00,00,00,00,00\n",
            ":7: value \"timeout\" of connection x: a dword must hold 4 bytes" },
        { kKey + "x]\n\"useblob\"=dword:00000100\n",
            ":7: value \"useblob\" of connection x: 256 is out of range; it must be 0 to 255" },
        { kKey + "x]\n\"server\"=hex(1):41,00,0a,00,42,00,00,00\n",
            ":7: value \"server\" of connection x: the text contains a control character" },
        { kKey + "x]\n\"regdbpages\"=dword:00000100\n",
            ":7: value \"regdbpages\" of connection x: 256 is out of range" },
        { kKey + "x]\n\"server\"=\"a\"\n\"SERVER\"=\"b\"\n",
            ":8: value \"SERVER\" of connection x appears again" },
        { kKey + "GOOD]\n", ":6: connection GOOD appears again (first at line 3)" },
        { kKey + "x]\n\"server\"=\"unterminated\n", ":7:" }, // the file does not parse
        { "just words\n", ":6:" },
    };
    for (const Case& c : cases) {
        const std::filesystem::path file = files / "in.reg";
        WriteAll(file, kHeader + good + c.body);
        SCOPED_TRACE(c.body);
        ExpectRefused({ "import", file.string() }, file.string() + c.message);
        ExpectRefused({ "import", file.string(), "--dry-run" }, file.string() + c.message);
    }
    ExpectRefused(
        { "import", (files / "missing.reg").string() }, "cannot read " + (files / "missing.reg").string());

    // Every problem of a file is reported, each with its line.
    WriteAll(files / "many.reg", kHeader + kKey + "a]\n\"useblob\"=dword:00000107\n\"colour\"=\"red\"\n");
    const Result many = On({ "import", (files / "many.reg").string() });
    EXPECT_EQ(many.status, kRefused);
    EXPECT_TRUE(Contains(many.err, "many.reg:4:") && Contains(many.err, "many.reg:5:")) << many.err;

    // What a Windows export holds: an empty branch key, HKLM, other cases, CR LF, a comment.
    WriteAll(files / "win.reg",
        "Windows Registry Editor Version 5.00\r\n\r\n; from "
        "Windows\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\kvdbclients]\r\n\r\n"
        "[HKLM\\Software\\KvdbClients\\Win]\r\n\"Server\"=\"w1\"\r\n\"TIMEOUT\"=dword:0000000a\r\n");
    const Result win = On({ "import", (files / "win.reg").string() });
    ASSERT_EQ(win.status, kOk) << win.err;
    EXPECT_EQ(
        ShowJson("win"), Json::parse(R"({"service": "", "server": "w1", "defaultuser": "", "openmode": "",
        "useblob": 0, "uselock": 0, "enableevents": 0, "timeout": 10, "regdbpages": 0, "regowlpages": 0})"));
}

TEST_F(Velmora, ImportOfExistingNamesFailsSkipsOrReplaces)
{
    hive.AddConnection(kProd);
    const std::filesystem::path file = files / "in.reg";
    WriteAll(file,
        kHeader + kKey + "New]\n\"server\"=\"n1\"\n\n" + kKey
            + "PROD]\n\"server\"=\"p2\"\n\"timeout\"=dword:00000005\n");
    const Json original = ShowJson("Prod");

    // fail, the default: nothing at all is imported, not even the new one.
    ExpectRefused({ "import", file.string() }, "in.reg:6: connection Prod exists already");
    ExpectRefused({ "import", file.string(), "--on-duplicate", "fail", "--dry-run" }, "exists already");

    // The dry runs say what would happen and change nothing.
    const std::string before = hive.Text();
    Result r = On({ "import", file.string(), "--on-duplicate", "skip", "--dry-run" });
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(r.out, "create New\nskip Prod\n");
    r = On({ "import", file.string(), "--on-duplicate", "replace", "--dry-run" });
    EXPECT_EQ(r.out, "create New\nreplace Prod\n");
    EXPECT_EQ(hive.Text(), before);

    r = On({ "import", file.string(), "--on-duplicate", "skip" });
    ASSERT_EQ(r.status, kOk) << r.err;
    EXPECT_TRUE(Contains(r.err, "1 created, 0 replaced, 1 skipped")) << r.err;
    EXPECT_EQ(ShowJson("Prod"), original);
    EXPECT_EQ(ShowJson("New")["server"], "n1");

    // Replaced: the connection holds the file's values, those it does not give are empty.
    r = On({ "import", file.string(), "--on-duplicate", "replace" });
    ASSERT_EQ(r.status, kOk) << r.err;
    EXPECT_TRUE(Contains(r.err, "0 created, 2 replaced, 0 skipped")) << r.err;
    EXPECT_EQ(
        ShowJson("Prod"), Json::parse(R"({"service": "", "server": "p2", "defaultuser": "", "openmode": "",
        "useblob": 0, "uselock": 0, "enableevents": 0, "timeout": 5, "regdbpages": 0, "regowlpages": 0})"));
    EXPECT_EQ(On({ "list" }).out, "New\nProd\n") << "the stored name keeps its case";
}

TEST_F(Velmora, AHiveThatDoesNotParseIsNamedAndLeftAlone)
{
    const std::string broken
        = kHeader + "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\A]\n\"server\"=\"x\"\nnot a line\n";
    hive.Load(broken);
    WriteAll(files / "in.reg", kHeader + kKey + "B]\n");
    const std::string where = hive.Path().string() + ":5:";
    for (const std::vector<std::string>& args : { std::vector<std::string> { "list" }, { "list", "--json" },
             { "show", "A" }, { "set", "A", "--server", "y" }, { "set", "B" }, { "delete", "A" },
             { "export" }, { "export", "A" }, { "import", (files / "in.reg").string() },
             { "import", (files / "in.reg").string(), "--dry-run" } }) {
        SCOPED_TRACE(::testing::PrintToString(args));
        ExpectRefused(args, where);
    }
    EXPECT_EQ(hive.Text(), broken);
}

// A change that the store refuses is reported with the store's own reason.
TEST_F(Velmora, ARefusedChangeGivesTheStoresReason)
{
    hive.AddConnection(kProd);
    hive.SetText(kvotest::ConnectionKey("Prod") + "\\inner", "server", "x");
    ExpectRefused({ "delete", "prod" },
        "connection Prod not deleted: " + hive.Path().string() + ": the key software\\kvdbclients\\Prod has subkeys");
}

// The import is planned again inside its change, on the hive as it is then: a connection
// that another writer stored while the import waited for the lock is the reason it gives.
TEST_F(Velmora, ImportReportsAConflictThatAroseWhileItWaited)
{
    hive.AddConnection(kProd);
    WriteAll(files / "in.reg", kHeader + kKey + "New]\n\"server\"=\"n1\"\n");
    TempHive meanwhile { kvotest::HiveKind::Memory };
    meanwhile.AddConnection(kProd);
    meanwhile.AddConnection(Named("NEW"));
    const std::string lockPath = hive.Path().string() + ".lock";
    LockHolder holder;
    ASSERT_TRUE(holder.Hold(lockPath));

    OpenWatch watch(lockPath);
    setenv("KVO_REGISTRY_LOCK_WAIT", "60", 1);
    const Running run = StartVelmora({ "import", (files / "in.reg").string(), "--registry", hive.Path().string() });
    unsetenv("KVO_REGISTRY_LOCK_WAIT");
    // The import has planned on the hive it read before it opens the lock file to wait.
    const bool waiting = watch.WaitForOpen(run.pid);
    if (waiting)
        hive.Load(meanwhile.Text());
    holder.Release();
    const Result r = WaitVelmora(run);
    ASSERT_TRUE(waiting) << r.err;
    EXPECT_EQ(r.status, kRefused);
    EXPECT_TRUE(Contains(r.err, "in.reg:3: connection NEW exists already")) << r.err;
    EXPECT_FALSE(Contains(r.err, "given up")) << r.err;
    EXPECT_FALSE(Contains(r.err, "access denied")) << r.err;
    EXPECT_EQ(hive.Text(), meanwhile.Text());
}

} // namespace
