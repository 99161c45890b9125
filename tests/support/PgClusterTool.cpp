// kvo_pg_cluster: the PostgreSQL cluster of a whole ctest run.
//
//   kvo_pg_cluster start DIR   makes DIR afresh and starts a cluster in it (see
//                              PgClusterFolder); without server programs it writes the
//                              reason to DIR/unavailable instead and still succeeds
//   kvo_pg_cluster stop DIR    stops that cluster and removes its data
//
// A cluster folder left by an aborted run is stopped and removed by the next start. DIR is
// removed only when it carries the mark this program leaves in every folder it makes, so a
// wrong argument cannot wipe a folder of someone else's.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "support/PgClusterFolder.h"
#include "support/TempPgCluster.h"

namespace {

namespace fs = std::filesystem;

const char* const kMark = ".kvo-pg-cluster";

bool Marked(const fs::path& dir)
{
    std::error_code ec;
    return fs::exists(dir / kMark, ec);
}

// Stops what an earlier run may have left running and removes the folder.
bool Clear(const fs::path& dir)
{
    std::error_code ec;
    if (!fs::exists(dir, ec))
        return true;
    if (!Marked(dir) && !fs::is_empty(dir, ec)) {
        std::fprintf(
            stderr, "kvo_pg_cluster: %s is not a folder of this program; not touching it\n", dir.c_str());
        return false;
    }
    kvotest::PgClusterFolder stale(dir);
    if (stale.MayRun()) {
        // A server gone with the aborted run leaves its pid file; pg_ctl then fails, harmlessly.
        if (std::string err = stale.Stop(); err.empty())
            std::printf("stopped the cluster an earlier run left in %s\n", dir.c_str());
    }
    fs::remove_all(dir, ec);
    if (ec) {
        std::fprintf(stderr, "kvo_pg_cluster: cannot remove %s: %s\n", dir.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

int Start(const fs::path& dir)
{
    if (!Clear(dir))
        return 1;
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::ofstream(dir / kMark) << "a PostgreSQL cluster of the tests, made by kvo_pg_cluster\n";
    if (ec || !Marked(dir)) {
        std::fprintf(stderr, "kvo_pg_cluster: cannot make %s\n", dir.c_str());
        return 1;
    }
    std::string why;
    if (kvotest::PgClusterFolder::BinDir(&why).empty()) {
        std::ofstream out(dir / kvotest::TempPgCluster::kUnavailableFile);
        out << why << "\n";
        out.close();
        if (!out) {
            std::fprintf(stderr, "kvo_pg_cluster: cannot write %s\n",
                (dir / kvotest::TempPgCluster::kUnavailableFile).c_str());
            return 1;
        }
        std::printf("no PostgreSQL test cluster: %s\n", why.c_str());
        return 0;
    }
    kvotest::PgClusterFolder cluster(dir);
    try {
        cluster.Start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvo_pg_cluster: the cluster did not start: %s\n", e.what());
        if (cluster.MayRun())
            (void)cluster.Stop();
        return 1;
    }
    std::printf("PostgreSQL test cluster running, socket in %s\n", dir.c_str());
    return 0;
}

int Stop(const fs::path& dir)
{
    if (!Marked(dir)) {
        std::printf("no PostgreSQL test cluster in %s\n", dir.c_str());
        return 0;
    }
    kvotest::PgClusterFolder cluster(dir);
    int rc = 0;
    if (cluster.MayRun()) {
        if (std::string err = cluster.Stop(); !err.empty()) {
            std::fprintf(stderr, "kvo_pg_cluster: the cluster did not stop: %s\n", err.c_str());
            rc = 1;
        }
    }
    // The logs stay for a look after the run; the next start removes them.
    std::error_code ec;
    fs::remove_all(cluster.DataDir(), ec);
    if (ec) {
        std::fprintf(stderr, "kvo_pg_cluster: cannot remove %s: %s\n", cluster.DataDir().c_str(),
            ec.message().c_str());
        rc = 1;
    }
    if (rc == 0)
        std::printf("PostgreSQL test cluster in %s stopped\n", dir.c_str());
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
        std::fprintf(stderr, "usage: kvo_pg_cluster start|stop DIR\n");
        return 2;
    }
    const fs::path dir = fs::absolute(argv[2]);
    return std::strcmp(argv[1], "start") == 0 ? Start(dir) : Stop(dir);
}
