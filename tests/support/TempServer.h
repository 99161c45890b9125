#pragma once

// A temporary database server of our client library, for every test that works on a real
// database through the class library.
//
//   kvotest::TempServer server;                // DEMO with its records, user DEMO
//   kvotest::ClientLibrary lib;                // libkvodbcli.so in the entry table
//   kvotest::TempSession s(server);            // logged in, DEMO open
//   DbDesc d;
//   s.InitDesc(d);                             // built from the served description image
//
// The server is a folder in a fresh temporary folder, removed at the end. It holds the
// example database of kvodbcli/examples: demo.kvs (DEMO, number 20: CUSTOMER, ORDERS) with
// the records of demo-customers.csv and demo-orders.csv, and one enabled user.
//
// Sessions call the client library through the process-wide entry table only, as the class
// library does; the server itself is set up with the engine directly.
//
// Tests of the engine itself start from a bare server (SYSDB only, no user) and add what
// they need; they log in with LogInParams and call the entries directly:
//
//   kvotest::TempServer server(kvotest::TempServer::Contents::Bare);
//   server.AddUser("anna", "pw");
//   server.CreateDatabase(schemaText);
//   KvConnParams p = kvotest::LogInParams(server.Folder(), "ANNA", "PW", "TESTDB");

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KvoCliStl/FunctionLoader.h"
#include "KvoCliStl/KvConnParams.h"
#include "support/TempDir.h"

class DbDesc;

namespace kvotest {
class TempPgCluster;
}

namespace kvotest {

class TempServer {
public:
    static constexpr const char* kUser = "demo";
    static constexpr const char* kPassword = "demo-pw";
    static constexpr const char* kDatabase = "DEMO";
    static constexpr int32_t kDbid = 20;
    static constexpr int32_t kCustomers = 5; // records of demo-customers.csv
    static constexpr int32_t kOrders = 4; // records of demo-orders.csv
    // The key the user rows are scrambled with. A test that reads its own user row through
    // the engine sets KVODB_SCRAMBLER_KEY to it.
    static constexpr const char* kScramblerKey = "31415926";

    // What a new server holds: the example database with its records and the user kUser,
    // or nothing but its system database SYSDB.
    enum class Contents { Demo, Bare };

    // Creates the server; a failure throws (the engine's KvodbError). With legacyCatalogue
    // SYSDB's "tables" has no "id" (the older catalogue generation).
    explicit TempServer(bool legacyCatalogue = false);
    explicit TempServer(Contents contents, bool legacyCatalogue = false);
    TempServer(const TempServer&) = delete;
    TempServer& operator=(const TempServer&) = delete;
    ~TempServer();

    // With KVO_TEST_BACKEND=postgres in the environment a server is a fresh database of the
    // test run's PostgreSQL cluster (tests/support/TempPgCluster), named by a connection
    // service of its own; Folder() is then "pg:SERVICE" and there are no files.
    static bool OnPostgres();

    // The server text that names the server: its folder, or "pg:SERVICE".
    const std::string& Folder() const { return folder_; }
    // The temporary folder that holds the server folder: room for a test's own files,
    // removed with the server.
    const std::filesystem::path& Scratch() const { return dir_.Path(); }
    // After a client process of the server was killed: returns once the server has ended its
    // sessions (on PostgreSQL they outlive the process until the server notices; their locks
    // go with them). Nothing to wait for in a server folder.
    void AwaitSessionsEnded(int pid) const;
    // The log-in record of the server's user (or of the given one).
    KvConnParams Params(const std::string& user = kUser, const std::string& password = kPassword) const;
    // Adds an enabled user (or a disabled one); a name or password the server refuses
    // throws.
    void AddUser(const std::string& name, const std::string& password, bool enabled = true) const;
    // Adds a database defined by a schema text (see kvodbcli/examples/demo.kvs); a schema
    // the server refuses throws.
    void CreateDatabase(const std::string& schemaText) const;
    // Removes a database and its catalogue rows; a name the server does not list throws.
    void DropDatabase(const std::string& name) const;
    // The file that holds the database's records (on PostgreSQL: the database's name).
    std::string DatabasePath(const std::string& name) const;
    // Damages a database: Whole makes it unreadable to the engine (its file overwritten with
    // text; on PostgreSQL its stored schema text removed); Records leaves its schema readable
    // and damages its records (the file's last page, an index, overwritten; on PostgreSQL the
    // table of its first record type dropped).
    enum class Damage { Whole, Records };
    void DamageDatabase(const std::string& name, Damage damage = Damage::Whole) const;
    // The example folder kvodbcli/examples of the source tree.
    static std::string ExamplesDir();
    // The text of one file of that folder (demo.kvs, demo-customers.csv, ...); a file that
    // cannot be read throws.
    static std::string ExampleText(const std::string& file);

private:
    TempDir dir_;
    std::string folder_;
    std::shared_ptr<TempPgCluster> pg_; // on PostgreSQL: the database that holds the server
};

// Ends the test as skipped, with the reason, when it reads or writes the files of a server
// folder and the run is on PostgreSQL.
#define KVO_SKIP_WITHOUT_FILES()                                                                             \
    do {                                                                                                     \
        if (::kvotest::TempServer::OnPostgres())                                                             \
            GTEST_SKIP() << "the test works on the files of a server folder; this run is on PostgreSQL";  \
    } while (0)

// The log-in record the entries InitUserEx and the class library take: a server folder (or
// a name under the engine's root), the user, the password, the service and the time-out in
// seconds. Inline, so that helper programs of the tests need no test library.
inline KvConnParams LogInParams(const std::string& server, const std::string& user,
    const std::string& password, const std::string& service, int32_t timeout = 5)
{
    KvConnParams p;
    std::memset(&p, 0, sizeof p); // the unused ends of the text fields are zero too
    p.size = KvConnParams::kSize;
    p.version = KvConnParams::kVersion;
    KvSetFieldText(p.user, user);
    KvSetFieldText(p.server, server);
    KvSetFieldText(p.service, service);
    KvSetFieldText(p.password, password);
    p.timeout = timeout;
    return p;
}

// For its lifetime the process-wide entry table holds our libkvodbcli.so (the one this
// build made); the entries before come back at the end.
class ClientLibrary {
public:
    ClientLibrary();
    ~ClientLibrary();
    ClientLibrary(const ClientLibrary&) = delete;
    ClientLibrary& operator=(const ClientLibrary&) = delete;

    static std::string File();

private:
    FunctionLoader loader_;
    KvEntryTable saved_;
};

// A handler logged in on a TempServer with DEMO open, through the process-wide entry
// table; released at the end. Failures are test failures (and leave the handle 10014).
class TempSession {
public:
    explicit TempSession(const TempServer& server, int32_t dbid = TempServer::kDbid,
        const std::string& database = TempServer::kDatabase);
    ~TempSession();
    TempSession(const TempSession&) = delete;
    TempSession& operator=(const TempSession&) = delete;

    int32_t Handle() const { return handle_; }
    int32_t Dbid() const { return dbid_; }
    // The description image the server gives for the open database.
    std::vector<uint8_t> Image() const;
    // Init of the descriptor from that image, with this session's handler.
    void InitDesc(DbDesc& desc) const;

private:
    int32_t handle_ = KVODBCLI_NO_HANDLER;
    int32_t dbid_;
    std::string database_;
};

} // namespace kvotest
