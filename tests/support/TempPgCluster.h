#pragma once

// A throw-away PostgreSQL database for the tests of the PostgreSQL stores.
//
//   std::string why;
//   kvotest::TempPgCluster* pg = kvotest::TempPgCluster::Shared(&why);
//   if (!pg)
//       GTEST_SKIP() << why;                  // no server programs on this machine
//   auto store = PgDatabase::Open(pg->ConnInfo(), ...);
//
// Under ctest one cluster serves the whole run: the program kvo_pg_cluster starts it before
// the first test and stops it after the last, and every test process that may use it gets
// its socket folder in $KVO_TEST_PG_HOST. Shared() then makes a database of the process's
// own on that cluster (dropped at exit), so that test processes running in parallel never
// see each other's data. When kvo_pg_cluster found no server programs it left the reason in
// the file "unavailable" of that folder, and Shared() gives that reason.
//
// Without $KVO_TEST_PG_HOST (a test program run by hand) the process starts a cluster of its
// own in a temporary folder (see PgClusterFolder), with one database "kvotest", and stops it
// and removes the folder at exit.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/PgClusterFolder.h"
#include "support/TempDir.h"

namespace kvotest {

class TempPgCluster {
public:
    static constexpr const char* kDatabase = "kvotest";
    // The variable naming the socket folder of the cluster of a ctest run.
    static constexpr const char* kHostVariable = "KVO_TEST_PG_HOST";
    // The file of that folder that holds why the run has no cluster.
    static constexpr const char* kUnavailableFile = "unavailable";

    // Makes and starts a cluster of its own with the database kDatabase; a failure throws
    // std::runtime_error with the programs' output.
    TempPgCluster();
    // Makes a fresh database, named for this process, on the running cluster whose socket is
    // in host; dropped by the destructor. A failure throws std::runtime_error.
    explicit TempPgCluster(const std::filesystem::path& host);
    ~TempPgCluster();
    TempPgCluster(const TempPgCluster&) = delete;
    TempPgCluster& operator=(const TempPgCluster&) = delete;

    // A libpq connection string for a database of the cluster; by default Database().
    std::string ConnInfo(const std::string& database = {}) const;
    // The database of this object: kDatabase on a cluster of its own, else the process's.
    const std::string& Database() const { return database_; }
    // The cluster's socket folder.
    const std::filesystem::path& Folder() const { return folder_; }

    // A libpq connection service named name that reaches Database() as the superuser, so that
    // "service=NAME" connects there. The process has one service file, in a temporary folder
    // of its own, with a section per name (a name given again by another object is pointed at
    // that object's database); $PGSERVICEFILE names it, set before this returns, so call it
    // before threads that connect are started. Returns name. Throws std::invalid_argument for
    // a name other than letters, digits, '_', '-' and '.'.
    std::string Service(const std::string& name) const;

    // The folder of the server programs; empty with the reason in why when none is found.
    static std::filesystem::path BinDir(std::string* why);
    // The database of this test process, made by the first call and dropped at exit (on the
    // run's cluster when $KVO_TEST_PG_HOST names one, else on a cluster of its own); null
    // with the reason in why when no server is installed or it could not start.
    static TempPgCluster* Shared(std::string* why);

private:
    std::unique_ptr<TempDir> ownDir_;
    std::unique_ptr<PgClusterFolder> ownServer_;
    std::filesystem::path folder_;
    std::string database_;
    bool dropAtEnd_ = false;
    pid_t owner_;
};

} // namespace kvotest
