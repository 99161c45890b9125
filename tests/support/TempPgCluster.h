#pragma once

// A throw-away PostgreSQL cluster for the tests of the PostgreSQL record store.
//
//   std::string why;
//   kvotest::TempPgCluster* pg = kvotest::TempPgCluster::Shared(&why);
//   if (!pg)
//       GTEST_SKIP() << why;                  // no server programs on this machine
//   auto store = PgDatabase::Open(pg->ConnInfo(), ...);
//
// The cluster lives in a fresh temporary folder: initdb makes it, pg_ctl starts it with
// its socket in that folder and no TCP listener (so the port number cannot meet another
// server's), one database "kvotest" is created, and at the end the server stops and the
// folder goes. The server programs come from $KVO_PG_BINDIR when it is set (and then from
// nowhere else), or else `pg_config --bindir` or /usr/lib/postgresql/<version>/bin. Run as root (initdb and
// postgres refuse root), they run as the system user "postgres", which owns the folder; clients connect over
// the socket as the cluster's superuser "postgres" (trust authentication, local socket only).

#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace kvotest {

class TempPgCluster {
public:
    static constexpr const char* kDatabase = "kvotest";

    // Makes and starts the cluster; a failure throws std::runtime_error with the programs'
    // output.
    TempPgCluster();
    ~TempPgCluster();
    TempPgCluster(const TempPgCluster&) = delete;
    TempPgCluster& operator=(const TempPgCluster&) = delete;

    // A libpq connection string for a database of the cluster.
    std::string ConnInfo(const std::string& database = kDatabase) const;
    const std::filesystem::path& Folder() const { return dir_.Path(); }

    // The folder of the server programs; empty with the reason in why when none is found.
    static std::filesystem::path BinDir(std::string* why);
    // The cluster of this test process, started by the first call and stopped at exit;
    // null with the reason in why when no server is installed or it could not start.
    static TempPgCluster* Shared(std::string* why);

private:
    // Runs a server program (as "postgres" when this process is root), its output appended
    // to the folder's log; the reason of a failure, or empty.
    std::string Run(const std::string& program, const std::vector<std::string>& args) const;
    std::string Log() const;

    TempDir dir_;
    std::filesystem::path bin_;
    std::filesystem::path data_;
    bool started_ = false;
};

} // namespace kvotest
