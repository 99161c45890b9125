/*
 * Gives a test process a PostgreSQL database, either on a cluster it starts itself or on one that
 * is already running. Both constructors end in a CREATE DATABASE sent through Execute, and the
 * destructor undoes what the constructor did: it drops the database or stops the server. Shared()
 * picks the constructor from the environment once per process and keeps the object, or the reason
 * for its absence, in function statics. Service() works on state shared by the objects of the
 * process, a list of sections under a mutex, and publishes it as one file named by PGSERVICEFILE.
 */
#include "support/TempPgCluster.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kvotest {

namespace {

// Runs one statement on the database "postgres" of the cluster; the server's reason of a
// failure, or empty.
std::string Execute(const PgClusterFolder& cluster, const std::string& sql)
{
    // The target is "postgres" because a session cannot drop the database it is connected to.
    // CREATE and DROP DATABASE are refused inside a transaction block, so the statement is sent
    // alone, without BEGIN.
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(
        PQconnectdb(cluster.ConnInfo("postgres").c_str()), PQfinish);
    if (!conn)
        return "out of memory";
    // libpq owns the message text; it is copied into the returned string before PQfinish frees the
    // connection.
    if (PQstatus(conn.get()) != CONNECTION_OK)
        return PQerrorMessage(conn.get());
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(conn.get(), sql.c_str()), PQclear);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
        return PQresultErrorMessage(result.get());
    return {};
}

// The database names made here are letters, digits and '_' only; quoted all the same.
std::string Identifier(const std::string& name)
{
    return '"' + name + '"';
}

// A database name no other process of the run uses: the process id, and a random part
// against a process id used again.
std::string ProcessDatabaseName()
{
    std::random_device random;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    // Process 4711 with the random value 0x2a gives "kvotest_4711_0000002a", well within
    // PostgreSQL's 63-byte limit, beyond which names are cut.
    return "kvotest_" + std::to_string(getpid()) + "_" + suffix;
}

bool IsServiceName(const std::string& name)
{
    // The name becomes a "[name]" line of the service file, so a bracket or line break must not
    // pass. Plain ranges keep the test independent of the locale, unlike isalnum.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
            || c == '-' || c == '.';
    });
}

// The service file of the process: its sections, name and body, in the order first given.
struct ServiceFile {
    // Held by Service() from the lookup until PGSERVICEFILE is set, so it covers the files on disk
    // as well as the two members below.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> sections;
    std::unique_ptr<TempDir> dir;
};

ServiceFile& Services()
{
    static ServiceFile file;
    return file;
}

} // namespace

// The members are initialised in the order the class declares them: the folder must exist before
// the server object that takes its path. dropAtEnd_ stays false, since the database goes with its
// cluster.
TempPgCluster::TempPgCluster()
    : ownDir_(std::make_unique<TempDir>())
    , ownServer_(std::make_unique<PgClusterFolder>(ownDir_->Path()))
    , folder_(ownDir_->Path())
    , database_(kDatabase)
    , owner_(getpid())
{
    ownServer_->Start();
    // The destructor does not run for an object whose constructor throws, so the server just
    // started has to be stopped here.
    if (std::string err = Execute(*ownServer_, "CREATE DATABASE " + Identifier(database_)); !err.empty()) {
        (void)ownServer_->Stop();
        throw std::runtime_error("cannot create the database " + database_ + ": " + err);
    }
}

TempPgCluster::TempPgCluster(const std::filesystem::path& host)
    : folder_(host)
    , database_(ProcessDatabaseName())
    , owner_(getpid())
{
    if (std::string err = Execute(PgClusterFolder(folder_), "CREATE DATABASE " + Identifier(database_));
        !err.empty())
        throw std::runtime_error("cannot create the database " + database_ + " on the cluster at "
            + folder_.string() + ": " + err);
    // ownServer_ stays null in this constructor, so the destructor drops the database but leaves
    // the server running for the other processes.
    dropAtEnd_ = true;
}

TempPgCluster::~TempPgCluster()
{
    if (getpid() != owner_)
        return; // a forked child leaves its parent's database and server alone
    // Without FORCE the drop fails while any session is still connected to the database. The
    // result is ignored, as a destructor has nobody to report it to.
    if (dropAtEnd_)
        (void)Execute(
            PgClusterFolder(folder_), "DROP DATABASE IF EXISTS " + Identifier(database_) + " WITH (FORCE)");
    if (ownServer_)
        (void)ownServer_->Stop();
}

std::string TempPgCluster::ConnInfo(const std::string& database) const
{
    return PgClusterFolder(folder_).ConnInfo(database.empty() ? database_ : database);
}

std::string TempPgCluster::Service(const std::string& name) const
{
    if (!IsServiceName(name))
        throw std::invalid_argument("not a connection service name: " + name);
    const std::string host = folder_.string();
    // A line break in the path would end the host line early and turn the rest into a line of its
    // own.
    if (host.find_first_of("\r\n") != std::string::npos)
        throw std::runtime_error("the cluster's folder cannot be named in a service file: " + host);
    std::ostringstream section;
    section << "host=" << host << "\nport=" << PgClusterFolder::kPort << "\ndbname=" << database_
            << "\nuser=" << PgClusterFolder::kSuperuser << "\n";

    ServiceFile& services = Services();
    std::lock_guard lock(services.mutex);
    auto known = std::find_if(
        services.sections.begin(), services.sections.end(), [&](const auto& s) { return s.first == name; });
    if (known != services.sections.end() && known->second == section.str())
        return name;
    if (known != services.sections.end())
        known->second = section.str();
    else
        services.sections.emplace_back(name, section.str());
    if (!services.dir)
        services.dir = std::make_unique<TempDir>();
    // Written beside and renamed over, so that a connection never reads half a file.
    const std::filesystem::path file = *services.dir / "pg_service.conf";
    const std::filesystem::path next = *services.dir / "pg_service.conf.new";
    {
        std::ofstream out(next, std::ios::trunc);
        for (const auto& [service, body] : services.sections)
            out << "[" << service << "]\n" << body << "\n";
        // Buffered bytes may fail only when they are flushed, so the stream is closed before its
        // state is tested and before the rename.
        out.close();
        if (!out)
            throw std::runtime_error("cannot write the service file " + next.string());
    }
    std::filesystem::rename(next, file);
    if (setenv("PGSERVICEFILE", file.c_str(), 1) != 0)
        throw std::runtime_error("cannot set PGSERVICEFILE");
    return name;
}

std::filesystem::path TempPgCluster::BinDir(std::string* why)
{
    return PgClusterFolder::BinDir(why);
}

TempPgCluster* TempPgCluster::Shared(std::string* why)
{
    // Initialised before cluster, whose initialiser writes to it. Both run once, so a failure is
    // not retried and later calls report the same reason.
    static std::string failure;
    static std::unique_ptr<TempPgCluster> cluster = []() -> std::unique_ptr<TempPgCluster> {
        // A variable that is set but empty counts as unset.
        if (const char* host = std::getenv(kHostVariable); host && *host) {
            std::ifstream unavailable(std::filesystem::path(host) / kUnavailableFile);
            if (unavailable) {
                std::stringstream reason;
                reason << unavailable.rdbuf();
                failure = reason.str();
                while (!failure.empty() && failure.back() == '\n')
                    failure.pop_back();
                if (failure.empty())
                    failure = "the run has no PostgreSQL test cluster";
                return nullptr;
            }
            try {
                return std::make_unique<TempPgCluster>(std::filesystem::path(host));
            } catch (const std::exception& e) {
                // Caught here because an exception leaving the initialiser would make the next
                // call try again. There is no fallback to an own cluster when the named one fails.
                failure = std::string("the PostgreSQL test cluster of the run cannot be used (")
                    + kHostVariable + "): " + e.what();
                return nullptr;
            }
        }
        if (BinDir(&failure).empty())
            return nullptr;
        try {
            return std::make_unique<TempPgCluster>();
        } catch (const std::exception& e) {
            failure = std::string("the PostgreSQL test cluster did not start: ") + e.what();
            return nullptr;
        }
    }();
    if (!cluster && why)
        *why = failure;
    return cluster.get();
}

} // namespace kvotest
