// The PostgreSQL test cluster: every test process gets a database of its own, dropped at its
// end; connection services reach an object's database; kvo_pg_cluster starts a cluster
// afresh over what an aborted run left, stops it, leaves folders not its own alone, and
// without server programs records why, which then reaches every test process.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/PeerProcess.h"
#include "support/PgClusterFolder.h"
#include "support/TempDir.h"
#include "support/TempPgCluster.h"

namespace {

namespace fs = std::filesystem;
using kvotest::TempPgCluster;

// The first value of the first row of a statement, as text; the server's error thrown.
std::string Value(
    const std::string& conninfo, const std::string& sql, const std::vector<std::string>& params = {})
{
    // The unique_ptr closes the connection with PQfinish on each way out, the throws included.
    // PQconnectdb gives back an object even when connecting fails, and the reason is read from it
    // before it is freed.
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(conninfo.c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error(PQerrorMessage(conn.get()));
    // The pointers borrow the text of params, which outlives the call. Without lengths or formats
    // given, libpq takes the values as null-terminated text, and the final 0 asks for text
    // results, so a boolean comes back as "t" or "f".
    std::vector<const char*> values;
    for (const std::string& p : params)
        values.push_back(p.c_str());
    std::unique_ptr<PGresult, void (*)(PGresult*)> r(
        PQexecParams(conn.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
            nullptr, nullptr, 0),
        PQclear);
    // A statement that returns no rows by nature, such as CREATE TABLE, ends here with an empty
    // string. A failed one falls through to the throw.
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK)
        return {};
    if (status != PGRES_TUPLES_OK)
        throw std::runtime_error(PQresultErrorMessage(r.get()));
    // An SQL NULL also reads as "", so a caller cannot tell it from a query without rows; the
    // tests ask for IS NULL instead where that matters.
    return PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
}

// Unlike Value, a refused connection is an answer here and not an exception.
bool Connects(const std::string& conninfo)
{
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(conninfo.c_str()), PQfinish);
    return PQstatus(conn.get()) == CONNECTION_OK;
}

// A variable of this process's environment (which peers inherit) for a scope.
class ScopedEnv {
public:
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    ScopedEnv(const char* name, const std::string& value)
        : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // A variable that was set but empty is put back as empty, and one that did not exist is
    // removed again.
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals and
    // constants.
    const char* name_;
    std::optional<std::string> old_;
};

// kvo_pg_cluster's exit status.
int RunTool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv { KVO_PG_CLUSTER_TOOL };
    argv.insert(argv.end(), args.begin(), args.end());
    kvotest::PeerProcess tool(argv);
    return tool.Wait();
}

// Stops a cluster the tool started in a test, should the test end early.
struct ToolClusterGuard {
    // Declare the guard after the TempDir it points into: locals are destroyed in reverse order,
    // so the server is stopped while its folder still exists.
    fs::path dir;
    ~ToolClusterGuard()
    {
        std::error_code ec;
        // The pid file is the sign that there is something to stop. After a successful stop the
        // data folder is gone and the guard does nothing. The error_code form keeps the destructor
        // from throwing.
        if (fs::exists(dir / "data" / "postmaster.pid", ec))
            (void)RunTool({ "stop", dir.string() });
    }
};

std::string ReadFile(const fs::path& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether a process runs (one that ended but is not yet reaped counts as gone).
bool Runs(const std::string& pid)
{
    // The command name stands in parentheses and may itself contain one, so the last ')' is
    // searched. In "12 (postgres) S 1" the state letter is two places after it; Z marks a zombie.
    // A missing process gives an empty text and so false.
    const std::string stat = ReadFile(fs::path("/proc") / pid / "stat");
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// Without a line break find gives npos and the whole text is returned; a missing file gives "".
// The first line of postmaster.pid is the server's process id.
std::string FirstLine(const fs::path& file)
{
    const std::string text = ReadFile(file);
    return text.substr(0, text.find('\n'));
}

class TempPgClusterTest : public testing::Test {
protected:
    // Missing server programs skip the test, but programs that are there and a cluster that cannot
    // be had are a failure.
    void SetUp() override
    {
        std::string why;
        if (TempPgCluster::BinDir(&why).empty())
            GTEST_SKIP() << why;
        pg_ = TempPgCluster::Shared(&why);
        ASSERT_NE(pg_, nullptr) << why;
    }

    // The question goes to the "postgres" database, so it can be asked about a database that has
    // already been dropped.
    bool Exists(const std::string& database) const
    {
        return Value(pg_->ConnInfo("postgres"), "SELECT count(*) FROM pg_database WHERE datname = $1",
                   { database })
            == "1";
    }

    // Borrowed from Shared; the fixture never deletes it.
    TempPgCluster* pg_ = nullptr;
};

TEST_F(TempPgClusterTest, EachProcessHasADatabaseOfItsOwnDroppedAtItsEnd)
{
    // The peer takes this process's cluster, be it the run's or one of this process.
    ScopedEnv host(TempPgCluster::kHostVariable, pg_->Folder().string());
    // IF NOT EXISTS lets the test be repeated within one process, where the database and its table
    // are still there.
    Value(pg_->ConnInfo(), "CREATE TABLE IF NOT EXISTS mine (n int)");
    kvotest::PeerProcess peer({ KVO_PG_CLUSTER_PEER }, true);
    std::string line;
    ASSERT_TRUE(peer.ReadLine(line));
    ASSERT_EQ(line.rfind("database ", 0), 0U) << line;
    // "database " is nine characters long, so "database abc" leaves "abc".
    const std::string theirs = line.substr(9);
    EXPECT_NE(theirs, pg_->Database());
    EXPECT_TRUE(Exists(theirs));
    // to_regclass answers NULL for an unknown table where a plain query would raise an error. The
    // table made above must be visible here and not in the peer's database.
    EXPECT_EQ(Value(pg_->ConnInfo(theirs), "SELECT to_regclass('mine') IS NULL"), "t");
    EXPECT_EQ(Value(pg_->ConnInfo(), "SELECT to_regclass('mine') IS NULL"), "f");

    // The peer keeps its database until its input closes, so the checks on a live database had to
    // come first.
    peer.CloseInput();
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_FALSE(Exists(theirs));
    EXPECT_TRUE(Exists(pg_->Database()));
}

TEST_F(TempPgClusterTest, ServicesReachTheirObjectsDatabase)
{
    // Two more objects on the same folder share its server but each has a database of its own.
    auto one = std::make_unique<TempPgCluster>(pg_->Folder());
    auto two = std::make_unique<TempPgCluster>(pg_->Folder());
    ASSERT_NE(one->Database(), two->Database());
    EXPECT_EQ(pg_->Service("kvo_self"), "kvo_self");
    EXPECT_EQ(one->Service("kvo.one-1"), "kvo.one-1");
    EXPECT_EQ(two->Service("KVO_TWO"), "KVO_TWO");
    // libpq finds the service definitions through this variable, so it must be set once a service
    // has been given.
    const char* file = std::getenv("PGSERVICEFILE");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(fs::path(file).filename(), "pg_service.conf");

    const struct {
        const char* service;
        std::string database;
    } cases[] = {
        { "kvo_self", pg_->Database() },
        { "kvo.one-1", one->Database() },
        { "KVO_TWO", two->Database() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        // The connection string names nothing but the service; host, user and database must
        // therefore all come from the service file.
        EXPECT_EQ(
            Value(std::string("service=") + c.service, "SELECT current_database() || ' ' || current_user"),
            c.database + " postgres");
    }

    // A name given again now names the later object's database; a dropped one no longer
    // connects.
    EXPECT_EQ(two->Service("kvo_self"), "kvo_self");
    EXPECT_EQ(Value("service=kvo_self", "SELECT current_database()"), two->Database());
    // The name is copied first, as the object cannot be asked once it is gone.
    const std::string gone = one->Database();
    one.reset();
    EXPECT_FALSE(Exists(gone));
    EXPECT_FALSE(Connects("service=kvo.one-1"));
    // Taking the name back must move only that entry: KVO_TWO still leads to the other object's
    // database.
    EXPECT_EQ(pg_->Service("kvo_self"), "kvo_self");
    EXPECT_EQ(Value("service=kvo_self", "SELECT current_database()"), pg_->Database());
    EXPECT_EQ(Value("service=KVO_TWO", "SELECT current_database()"), two->Database());
}

TEST_F(TempPgClusterTest, ServiceNamesAreCheckedBeforeTheyReachTheFile)
{
    // A line break, a bracket or an equals sign has a meaning in the service file's syntax, so
    // such a name could alter other entries. The refusal is an exception, before any connection is
    // tried.
    for (const std::string name : { "", "two words", "x]", "a\nb", "key=value", "[s]", "é" }) {
        SCOPED_TRACE(name);
        EXPECT_THROW(pg_->Service(name), std::invalid_argument);
    }
}

TEST_F(TempPgClusterTest, ToolStartsAfreshOverWhatAnAbortedRunLeftAndStops)
{
    kvotest::TempDir dir;
    ToolClusterGuard guard { dir.Path() };
    const fs::path pidFile = dir / "data" / "postmaster.pid";
    // The connection string follows from the folder alone, so it can be made before a server runs
    // and stays valid for the second one.
    const std::string postgres = kvotest::PgClusterFolder(dir.Path()).ConnInfo("postgres");
    ASSERT_EQ(RunTool({ "start", dir.Path().string() }), 0);
    // This table marks the first cluster's data; its absence later proves that the data folder was
    // made anew and not merely started again.
    Value(postgres, "CREATE TABLE stale (n int)");
    const std::string firstPid = FirstLine(pidFile);

    // The aborted run's cluster still runs when the next run starts.
    ASSERT_EQ(RunTool({ "start", dir.Path().string() }), 0);
    const std::string secondPid = FirstLine(pidFile);
    EXPECT_NE(secondPid, firstPid);
    EXPECT_FALSE(Runs(firstPid)) << "the earlier server still runs";
    EXPECT_TRUE(Runs(secondPid));
    EXPECT_EQ(Value(postgres, "SELECT to_regclass('stale') IS NULL"), "t");
    EXPECT_EQ(Value(postgres, "SHOW max_connections"), "200");
    EXPECT_EQ(Value(postgres, "SHOW fsync"), "off");

    ASSERT_EQ(RunTool({ "stop", dir.Path().string() }), 0);
    EXPECT_FALSE(fs::exists(dir / "data"));
    EXPECT_FALSE(Connects(postgres));
    // Refused connections alone would not prove that the process ended, so the process is looked
    // up as well.
    EXPECT_FALSE(Runs(secondPid));
    EXPECT_TRUE(fs::exists(dir / "server.log")) << "the logs stay for a look after the run";
}

TEST(PgClusterTool, LeavesFoldersNotItsOwnAlone)
{
    // The exit statuses told apart are 0 for done or nothing to do, 1 for a refusal and 2 for
    // wrong usage.
    const struct {
        const char* what;
        const char* command;
        int status;
    } cases[] = {
        { "start refuses", "start", 1 },
        { "stop has nothing to do", "stop", 0 },
        { "no such command", "restart", 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvotest::TempDir dir;
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the tool runs.
        std::ofstream(dir / "keep") << "someone's file";
        EXPECT_EQ(RunTool({ c.command, dir.Path().string() }), c.status);
        EXPECT_EQ(ReadFile(dir / "keep"), "someone's file");
    }
    EXPECT_EQ(RunTool({ "start" }), 2);
}

TEST(PgClusterTool, WithoutServerProgramsTheRunGoesOnAndEveryProcessIsToldWhy)
{
    kvotest::TempDir noPrograms;
    kvotest::TempDir dir;
    {
        // The variable is set for the tool alone. The peer below runs without it and can learn the
        // reason only from the file in the cluster folder.
        ScopedEnv bin("KVO_PG_BINDIR", noPrograms.Path().string());
        // Status 0 although no server was started: the run is meant to go on.
        ASSERT_EQ(RunTool({ "start", dir.Path().string() }), 0);
    }
    const std::string why = "no PostgreSQL server programs (initdb, pg_ctl, postgres) in KVO_PG_BINDIR "
        + noPrograms.Path().string();
    EXPECT_EQ(ReadFile(dir / TempPgCluster::kUnavailableFile), why + "\n");

    ScopedEnv host(TempPgCluster::kHostVariable, dir.Path().string());
    kvotest::PeerProcess peer({ KVO_PG_CLUSTER_PEER }, true);
    std::string line;
    ASSERT_TRUE(peer.ReadLine(line));
    EXPECT_EQ(line, "none " + why);
    peer.CloseInput();
    EXPECT_EQ(peer.Wait(), 0);
    // Stopping a folder that holds only the recorded reason succeeds too.
    EXPECT_EQ(RunTool({ "stop", dir.Path().string() }), 0);
}

} // namespace
