// Black-box tests of "velmora test": the built program logs in to a temporary server with a
// connection of a temporary hive file; exit status, output and error text are checked.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempHive.h"
#include "support/TempServer.h"

namespace {

using kvotest::TempServer;
using Json = nlohmann::ordered_json;

// Runs the built program as a child process and judges it only by exit status, standard output and
// standard error. The fixture first gives the temporary server an extra user and writes two
// connections to the hive; Run then hands hive, client library and key to the child through its
// environment and returns a Result. The tests sort outcomes by status: 0 for a login, 1 for a
// refusal with its reason, 2 for a command line that cannot be carried out.
struct Result {
    // Stays -1 unless the child exits by itself, so a failed fork or a death by signal matches no
    // expected status.
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, not an error.
std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class VelmoraTest : public ::testing::Test {
protected:
    VelmoraTest()
    {
        server.AddUser("off", "off-pw", false);
        kvotest::TestConnection demo;
        demo.name = "DEMO";
        demo.service = TempServer::kDatabase;
        demo.server = server.Folder();
        demo.defaultuser = "demo";
        demo.timeout = 5;
        // A copy of DEMO that differs only in its name and its empty default user, so a login
        // through it depends on --user.
        kvotest::TestConnection nouser = demo;
        nouser.name = "NOUSER";
        nouser.defaultuser = "";
        hive.AddConnection(demo);
        hive.AddConnection(nouser);
    }

    // Runs "velmora test ARGS" with `input` as standard input (never a terminal).
    Result Run(const std::vector<std::string>& args, const std::string& input, const char* key = "31415926")
    {
        kvotest::TempDir io;
        // The temporary stream is closed at the end of this statement, so the whole input is on
        // disk before the child opens it.
        std::ofstream(io / "in", std::ios::binary) << input;
        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open((io / "in").c_str(), O_RDONLY);
            const int out = open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(126);
            // Set after the fork, so these changes reach only the child and the test process keeps
            // its own environment.
            setenv("KVO_REGISTRY", hive.Path().c_str(), 1);
            setenv("KVODBCLI", kvotest::ClientLibrary::File().c_str(), 1);
            if (key)
                setenv("KVODB_SCRAMBLER_KEY", key, 1);
            else
                unsetenv("KVODB_SCRAMBLER_KEY");
            // Names a file that does not exist in the fresh folder, so a run with a null key
            // cannot pick one up from a key file set outside the test.
            setenv("KVODB_SCRAMBLER_KEY_FILE", (io / "no-such-key").c_str(), 1);
            std::vector<std::string> all { VELMORA_EXE, "test" };
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            // The pointers refer into the strings of `all`, which must not grow or change from
            // here until execv.
            for (std::string& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(VELMORA_EXE, argv.data());
            // Reached only when execv fails; 127, like 126 above for the stream setup, differs
            // from the statuses 0, 1 and 2 that the tests expect.
            _exit(127);
        }
        Result r;
        int wstatus = 0;
        if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
            r.status = WEXITSTATUS(wstatus);
        r.out = ReadAll(io / "out");
        r.err = ReadAll(io / "err");
        // Checked on every run, since a sanitizer's report could otherwise hide behind an expected
        // failure status.
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        return r;
    }

    TempServer server;
    kvotest::TempHive hive;
};

TEST_F(VelmoraTest, ConnectsAndSaysWhatItReached)
{
    const std::string expected
        = "connected to " + server.Folder() + ", database DEMO, user DEMO: ok\n";
    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    // The rows also vary the end of the password line: LF, CR LF and none. Names typed as "demo"
    // or "Demo" are still reported as DEMO.
    const Case cases[] = {
        { { "DEMO" }, "demo-pw\n" }, // the stored default user
        { { "demo", "--user", "Demo" }, "demo-pw\r\n" },
        { { "NOUSER", "--user", "demo" }, "demo-pw" },
    };
    for (const Case& c : cases) {
        const Result r = Run(c.args, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.args[0] == "NOUSER" ? "connected to " + server.Folder() + ", database DEMO, user DEMO: ok\n"
                                               : expected);
    }

    const Result j = Run({ "DEMO", "--json" }, "demo-pw\n");
    // Stops here on failure, because parsing output that is not JSON would throw and hide the
    // error text.
    ASSERT_EQ(j.status, 0) << j.err;
    const Json o = Json::parse(j.out);
    EXPECT_EQ(o["connection"], "DEMO");
    EXPECT_EQ(o["server"], server.Folder());
    EXPECT_EQ(o["database"], "DEMO");
    EXPECT_EQ(o["user"], "DEMO");
    EXPECT_EQ(o["ok"], true);
}

TEST_F(VelmoraTest, RefusalsAndFailuresExitOneWithTheReason)
{
    struct Case {
        std::vector<std::string> args;
        std::string input;
        const char* key;
        std::string error; // found in the error text
    };
    // Each row spoils one thing, such as the password, user, connection name or key. The null key
    // in the last row makes Run unset the variable, and the error must then name it.
    const Case cases[] = {
        { { "DEMO" }, "wrong\n", "31415926", "wrong password (Nem megfelelő jelszó!)" },
        { { "DEMO", "--user", "nobody" }, "pw\n", "31415926", "unknown user (Ismeretlen felhasználónév!)" },
        { { "DEMO", "--user", "off" }, "off-pw\n", "31415926", "user disabled (A felhasználó tiltott!)" },
        { { "DEMO" }, std::string(32, 'x') + "\n", "31415926", "wrong password" },
        { { "DEMO" }, "", "31415926", "wrong password" }, // no password at all
        { { "MISSING" }, "pw\n", "31415926", "no connection named MISSING" },
        { { "DEMO" }, "demo-pw\n", nullptr, "KVODB_SCRAMBLER_KEY" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const Result r = Run(c.args, c.input, c.key);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }

    // With --json the failure is reported on standard output as an object, where the text form
    // above leaves that stream empty; the status is 1 either way.
    const Result j = Run({ "DEMO", "--json" }, "wrong\n");
    EXPECT_EQ(j.status, 1);
    const Json o = Json::parse(j.out);
    EXPECT_EQ(o["ok"], false);
    EXPECT_EQ(o["error"], "wrong password (Nem megfelelő jelszó!)");
}

TEST_F(VelmoraTest, UsageErrorsExitTwo)
{
    // In turn: a connection without a default user and no --user, no connection name at all, and
    // --user without its value.
    for (const std::vector<std::string>& args :
        { std::vector<std::string> { "NOUSER" }, std::vector<std::string> {},
            std::vector<std::string> { "DEMO", "--user" } }) {
        const Result r = Run(args, "demo-pw\n");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
