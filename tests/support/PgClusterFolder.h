#pragma once

// A PostgreSQL cluster kept in a folder of the tests: the server programs that make, start
// and stop it. Used by TempPgCluster (a cluster of one test process, in a temporary folder)
// and by the program kvo_pg_cluster (one cluster for a whole ctest run, in the build tree).
//
// The folder holds the data folder "data", the server's socket (no TCP listener, so the
// port number cannot meet another server's), the server's log "server.log" and the
// programs' output "programs.log". The server programs come from $KVO_PG_BINDIR when it is
// set (and then from nowhere else), or else `pg_config --bindir` or
// /usr/lib/postgresql/<version>/bin. Run as root (initdb and postgres refuse root), they run
// as the system user "postgres", which then owns the folder; clients connect over the socket
// as the cluster's superuser "postgres" (trust authentication, local socket only).
//
// The settings suit a throw-away cluster: no fsync, no full-page writes, commits not waited
// for on the device, room for the connections of tests running in parallel.

#include <filesystem>
#include <string>
#include <vector>

namespace kvotest {

class PgClusterFolder {
public:
    static constexpr const char* kSuperuser = "postgres";
    static constexpr const char* kPort = "5432";

    // The folder must exist; nothing runs until Start.
    explicit PgClusterFolder(std::filesystem::path folder);

    // The folder of the server programs; empty with the reason in why when none is found.
    static std::filesystem::path BinDir(std::string* why);

    // Makes the cluster in the folder (initdb) and starts its server; throws
    // std::runtime_error with the programs' output on failure.
    void Start();
    // Whether a server started from the folder may still run (its pid file is there).
    bool MayRun() const;
    // Stops the server at once (its data is thrown away); the reason of a failure, or empty.
    [[nodiscard]] std::string Stop();

    // A libpq connection string for a database of the cluster.
    std::string ConnInfo(const std::string& database) const;
    const std::filesystem::path& Folder() const { return folder_; }
    std::filesystem::path DataDir() const { return folder_ / "data"; }

private:
    // Runs a server program (as "postgres" when this process is root), its output appended
    // to programs.log; the reason of a failure, or empty.
    std::string Run(const std::string& program, const std::vector<std::string>& args) const;
    std::string Log() const;

    std::filesystem::path folder_;
    std::filesystem::path bin_;
};

// A value quoted for a libpq connection string or postgresql.conf.
std::string PgQuoted(const std::string& value);

} // namespace kvotest
