/*
 * Finds the PostgreSQL server programs, makes a cluster in the folder and starts or stops its
 * server by running initdb and pg_ctl as child processes. Start fills bin_, which Run needs to
 * build a program's path; Stop fills it itself when Start was not called on this object. Run
 * appends each program's output to programs.log and returns an error text that is empty on
 * success, and Start turns such a text into an exception. When the process is root, Run goes
 * through runuser, so Start first gives the folder to the system user.
 */
#include "support/PgClusterFolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kvotest {

namespace {

bool IsRoot()
{
    return geteuid() == 0;
}

// The first executable runuser at a fixed path, or an empty path, which Start refuses when running
// as root.
std::filesystem::path RunuserPath()
{
    for (const char* p : { "/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser" })
        if (access(p, X_OK) == 0)
            return p;
    return {};
}

// The first line a command prints, or empty.
std::string FirstLineOf(const char* command)
{
    // The deleter closes the pipe and waits for the command on every return; unique_ptr does not
    // call it for a null pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> f(popen(command, "r"), pclose);
    if (!f)
        return {};
    char line[4096];
    if (!fgets(line, sizeof line, f.get()))
        return {};
    std::string out = line;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace

// Puts a backslash before each quote and backslash and encloses the whole in single quotes: it's
// becomes 'it\'s', and an empty value becomes '', which still counts as a value.
std::string PgQuoted(const std::string& value)
{
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "'";
}

PgClusterFolder::PgClusterFolder(std::filesystem::path folder)
    : folder_(std::move(folder))
{
}

std::filesystem::path PgClusterFolder::BinDir(std::string* why)
{
    std::vector<std::filesystem::path> candidates;
    const char* env = std::getenv("KVO_PG_BINDIR");
    if (env && *env)
        candidates.emplace_back(env); // the only place looked at when set
    else if (std::string dir = FirstLineOf("pg_config --bindir 2>/dev/null"); !dir.empty())
        candidates.emplace_back(dir);
    std::error_code ec;
    std::vector<std::filesystem::path> versions;
    // With the error code given, a missing folder yields an empty loop instead of an exception.
    if (!env || !*env)
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
            versions.push_back(e.path() / "bin");
    // Sorting the reversed range gives descending path order, so .../16/bin is tried before
    // .../15/bin. These come after the folder pg_config named.
    std::sort(versions.rbegin(), versions.rend());
    candidates.insert(candidates.end(), versions.begin(), versions.end());
    // The first folder with all three programs wins; one holding only client tools is passed over.
    for (const auto& dir : candidates)
        if (access((dir / "initdb").c_str(), X_OK) == 0 && access((dir / "pg_ctl").c_str(), X_OK) == 0
            && access((dir / "postgres").c_str(), X_OK) == 0)
            return dir;
    if (why)
        *why = env && *env
            ? "no PostgreSQL server programs (initdb, pg_ctl, postgres) in KVO_PG_BINDIR " + std::string(env)
            : "no PostgreSQL server programs (initdb, pg_ctl, postgres) found: install the Debian "
              "package postgresql or set KVO_PG_BINDIR";
    return {};
}

void PgClusterFolder::Start()
{
    std::string why;
    bin_ = BinDir(&why);
    if (bin_.empty())
        throw std::runtime_error(why);
    const std::string socket = (folder_ / (std::string(".s.PGSQL.") + kPort)).string();
    // sun_path also has to hold the terminating zero. On Linux it has 108 bytes, so a path of 107
    // passes and one of 108 is refused here, before initdb has made anything.
    if (socket.size() >= sizeof(sockaddr_un::sun_path))
        throw std::runtime_error("the server's socket " + socket + " would be longer than "
            + std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes: use a shorter folder");
    if (IsRoot()) {
        const passwd* pw = getpwnam(kSuperuser);
        if (!pw)
            throw std::runtime_error(
                "running as root, but there is no system user postgres to run the server as");
        if (RunuserPath().empty())
            throw std::runtime_error("running as root, but runuser is missing");
        // This has to come before initdb, which runs as that user and creates the data folder
        // inside this one.
        if (chown(folder_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("cannot hand the cluster folder to the user postgres");
    }
    const std::filesystem::path data = DataDir();
    if (std::string err = Run("initdb",
            { "-D", data.string(), "-U", kSuperuser, "-A", "trust", "-E", "UTF8", "--locale=C",
                "--no-sync" });
        !err.empty())
        throw std::runtime_error(err);
    {
        // Socket only, in the cluster's own folder; nothing here needs to survive a crash.
        std::ofstream conf(data / "postgresql.conf", std::ios::app);
        // Appended after the settings initdb wrote, since PostgreSQL takes the last of repeated
        // entries. The enclosing block closes the stream before pg_ctl starts the server that
        // reads the file.
        conf << "\nlisten_addresses = ''\n"
             << "unix_socket_directories = " << PgQuoted(folder_.string()) << "\n"
             << "port = " << kPort << "\n"
             << "fsync = off\nfull_page_writes = off\nsynchronous_commit = off\n"
             << "shared_buffers = 16MB\nmax_connections = 200\n"
             // No background vacuum or analyze: its snapshot would keep rows a test has
             // deleted, and what a test compacts must be gone afterwards.
             << "autovacuum = off\n";
        if (!conf)
            throw std::runtime_error("cannot write the cluster's settings");
    }
    // With -w, pg_ctl returns only when the server is ready or 300 seconds have passed, so clients
    // can connect as soon as Start returns.
    if (std::string err = Run("pg_ctl",
            { "-D", data.string(), "-l", (folder_ / "server.log").string(), "-w", "-t", "300", "start" });
        !err.empty())
        throw std::runtime_error(err);
}

bool PgClusterFolder::MayRun() const
{
    std::error_code ec;
    // The error code keeps this from throwing; a path that cannot be examined counts as no server.
    return std::filesystem::exists(DataDir() / "postmaster.pid", ec);
}

std::string PgClusterFolder::Stop()
{
    // An object made for a folder of an earlier run has not been through Start, so the programs
    // are looked up here.
    if (bin_.empty()) {
        std::string why;
        bin_ = BinDir(&why);
        if (bin_.empty())
            return why;
    }
    return Run("pg_ctl", { "-D", DataDir().string(), "-m", "immediate", "-w", "-t", "300", "stop" });
}

std::string PgClusterFolder::ConnInfo(const std::string& database) const
{
    // libpq takes a host that begins with a slash as the folder of the socket and uses the port
    // only to form the socket's name, here .s.PGSQL.5432.
    return "host=" + PgQuoted(folder_.string()) + " port=" + kPort + " user=" + kSuperuser
        + " dbname=" + PgQuoted(database);
}

std::string PgClusterFolder::Log() const
{
    std::ifstream in(folder_ / "programs.log");
    std::stringstream text;
    text << in.rdbuf();
    std::ifstream server(folder_ / "server.log");
    // The section is left out when no server has written its log yet, as after a failed initdb.
    if (server)
        text << "\n--- server.log\n" << server.rdbuf();
    return text.str();
}

std::string PgClusterFolder::Run(const std::string& program, const std::vector<std::string>& args) const
{
    std::vector<std::string> argv;
    // As root the command becomes, for example, /usr/sbin/runuser -u postgres -- BIN/initdb -D
    // ...; the -- keeps runuser from taking the program's options as its own.
    if (IsRoot())
        argv = { RunuserPath().string(), "-u", kSuperuser, "--" };
    argv.push_back((bin_ / program).string());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // These pointers lead into the strings of argv, so argv must not change from here until the
    // spawn.
    for (std::string& a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);

    const std::string log = (folder_ / "programs.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(
        &actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in the order added: output is already the log at this point, so errors go to
    // the same file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The server started by pg_ctl must not keep the caller's working folder or output.
    posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return "cannot run " + argv[0];
    int status = 0;
    // A signal can interrupt the wait, which is then repeated; any other error means the exit
    // status cannot be had.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return "lost " + program;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    // The message carries the whole log, including output of earlier runs of the programs in this
    // folder.
    return program + " failed:\n" + Log();
}

} // namespace kvotest
