// Maintenance end to end: KvConn through our client library on a temporary server. Archive,
// change, restore and check the data files; re-index; create and drop a database.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KvoCliStl/KvConn.h"
#include "support/ExpectError.h"
#include "support/TempHive.h"
#include "support/TempServer.h"

using kvotest::ExpectDbError;
using kvotest::TempServer;

// Runs KvConn's maintenance calls on the files of a temporary server: archive and restore, file
// checks, re-indexing, creating and dropping databases. The connection does not log in itself;
// SetUp gets a handler straight from the client library and KvConnTestAccess writes it into the
// connection's fields. That handler starts with no database open, which matters because restoring
// is refused while one is open on another handler. The effects are therefore checked through short
// sessions of their own, which have to end before the next restore.
struct KvConnTestAccess {
    static void Attach(KvConn& conn, int32_t handle, const std::string& database)
    {
        conn.handle_ = handle;
        conn.connected_ = true;
        conn.databaseName_ = database;
    }
};

namespace {

// The database name in the text must equal the one passed to CreateDatabase; the last test shows
// that another name is refused with 10059.
constexpr const char* kScratchSchema = "database SCRATCH\n"
                                       "table item\n"
                                       "  field id l unique\n"
                                       "  field label c 200\n";

class MaintenanceServer : public ::testing::Test {
protected:
    TempServer server;
    kvotest::ClientLibrary lib;
    kvotest::TempHive hive { kvotest::HiveKind::Memory };
    kvoplatform::FixedHostFacts host { "WS", 1 };
    KvConn conn { hive.Registry(), host };
    // Owned by the fixture and freed in TearDown.
    int32_t handle = KvConn::kNoHandler;

    void SetUp() override
    {
        kvotest::TestConnection c;
        c.name = "DEMO";
        c.service = TempServer::kDatabase;
        c.server = server.Folder();
        hive.AddConnection(c);
        // A logged-in handler without open databases, as maintenance tools hold one.
        FunctionLoader& f = GetFunctionLoader();
        ASSERT_EQ(f.pfCreateDbHandler(&handle), 0);
        const KvConnParams p = server.Params();
        // The log-in needs the handler from the call above. If either fails, the ASSERT leaves
        // SetUp and conn is not attached.
        ASSERT_EQ(f.pfInitUserEx(handle, &p), 0);
        KvConnTestAccess::Attach(conn, handle, "DEMO");
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when there may be no handler to free.
        if (handle != KvConn::kNoHandler)
            (void)GetFunctionLoader().pfFreeDbHandler(handle);
    }

    // Counts table 10000, the customers, in a session that is closed on return, so no database
    // stays open. The start value -1 keeps a failed call from looking like an empty table.
    int32_t CustomerCount()
    {
        kvotest::TempSession s(server);
        int32_t count = -1;
        EXPECT_EQ(GetFunctionLoader().pfGetCount(s.Handle(), s.Dbid(), 10000, &count), 0);
        return count;
    }

    std::vector<std::string> Services()
    {
        StrVector names;
        conn.GetServiceNames(names);
        return std::vector<std::string>(names.begin(), names.end());
    }

    // State per data file name ("DEMO.db": state).
    std::map<std::string, DbFileState> Check()
    {
        // The map makes the tests independent of the order in which the files are reported. The
        // name is read up to its terminating zero.
        std::vector<DbFileState> states;
        conn.CheckDataFiles("DEMO", states);
        std::map<std::string, DbFileState> byName;
        for (const DbFileState& s : states)
            byName[reinterpret_cast<const char*>(s.entry.bytes)] = s;
        return byName;
    }
};

TEST_F(MaintenanceServer, ArchiveChangeRestoreCheck)
{
    // Nothing recorded yet: every file counts as changed.
    auto states = Check();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states["DEMO.db"].state, kKvFileChanged);

    // Records the present state of the files, so the check that follows finds them intact.
    EXPECT_TRUE(conn.RestoreTimestamps("DEMO", TempServer::kUser, TempServer::kPassword, false, false));
    states = Check();
    EXPECT_EQ(states["DEMO.db"].state, kKvFileIntact);
    EXPECT_EQ(states["SYSDB.db"].state, kKvFileIntact);
    // value2 is the number of records in the file, here customers plus orders. After the customers
    // are emptied below, only the orders are left in it.
    EXPECT_EQ(states["DEMO.db"].value2, TempServer::kCustomers + TempServer::kOrders);
    EXPECT_GT(states["DEMO.db"].value1, 0);

    EXPECT_TRUE(conn.ArchiveDb());
    // The numbered archive folder is looked for only when the server does not run on Postgres.
    if (!TempServer::OnPostgres()) {
        EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(server.Folder()) / "archive" / "1"));
    }

    // Change: empty a table, add a database.
    {
        // The braces close the session, since an open database would make the restore fail.
        kvotest::TempSession s(server);
        ASSERT_EQ(GetFunctionLoader().pfTruncateFile(s.Handle(), s.Dbid(), 10000), 0);
    }
    // Created after the archive, so the restore has to remove it again.
    server.CreateDatabase(kScratchSchema);
    EXPECT_EQ(CustomerCount(), 0);
    states = Check();
    EXPECT_EQ(states["DEMO.db"].state, kKvFileChanged);
    EXPECT_EQ(states["DEMO.db"].value2, TempServer::kOrders);
    EXPECT_EQ(states["SCRATCH.db"].state, kKvFileChanged);

    // Refused while another handler has a database of the server open.
    {
        kvotest::TempSession s(server);
        ExpectDbError([&] { conn.RestoreArchive(1); }, 10042, {});
    }
    // Only archive 1 exists so far.
    ExpectDbError([&] { conn.RestoreArchive(7); }, 10058, {});

    EXPECT_TRUE(conn.RestoreArchive(1));
    EXPECT_EQ(CustomerCount(), TempServer::kCustomers);
    EXPECT_EQ(Services(), (std::vector<std::string> { "SYSDB", "DEMO" }));
    // The restore brings back the recorded state along with the data, so DEMO counts as intact
    // without a new RestoreTimestamps.
    states = Check();
    EXPECT_EQ(states["DEMO.db"].state, kKvFileIntact);
    EXPECT_EQ(states.count("SCRATCH.db"), 0u);

    // A second archive gets the next number.
    EXPECT_TRUE(conn.ArchiveDb());
    if (!TempServer::OnPostgres()) {
        EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(server.Folder()) / "archive" / "2"));
    }
}

TEST_F(MaintenanceServer, DamagedFileIsReported)
{
    server.CreateDatabase(kScratchSchema);
    // The schema stays readable, the records do not.
    server.DamageDatabase("SCRATCH", TempServer::Damage::Records);
    const auto states = Check();
    ASSERT_EQ(states.count("SCRATCH.db"), 1u);
    EXPECT_EQ(states.at("SCRATCH.db").state, kKvFileDamaged);
    // Damage in one file does not affect the others: DEMO is merely changed, as no state was
    // recorded in this test.
    EXPECT_EQ(states.at("DEMO.db").state, kKvFileChanged);
}

TEST_F(MaintenanceServer, RestoreTimestampsNeedsAValidUser)
{
    ExpectDbError(
        [&] { conn.RestoreTimestamps("DEMO", TempServer::kUser, "wrong", false, false); }, 10068, {});
    ExpectDbError([&] { conn.RestoreTimestamps("DEMO", "nobody", "x", false, false); }, 10014, {});
    // A refused call records nothing, so the file still counts as changed.
    EXPECT_EQ(Check()["DEMO.db"].state, kKvFileChanged);
}

TEST_F(MaintenanceServer, ReindexCreateAndDrop)
{
    // -1 works without an open database, whereas a single table number needs one, as the next line
    // shows.
    conn.Reindex(-1);
    ExpectDbError([&] { conn.Reindex(10000); }, 10012, {}); // no database open on the handler
    // Stays open to the end of the test, which is why dropping DEMO fails with 10020 in the last
    // line.
    ASSERT_EQ(GetFunctionLoader().pfOpenDbExA(handle, TempServer::kDbid, TempServer::kDatabase, 0), 0);
    conn.Reindex(10000);
    conn.Reindex(10001);
    EXPECT_EQ(CustomerCount(), TempServer::kCustomers);

    conn.CreateDatabase(server.Folder(), "SCRATCH", kScratchSchema, "0");
    EXPECT_EQ(Services(), (std::vector<std::string> { "SYSDB", "DEMO", "SCRATCH" }));
    ExpectDbError([&] { conn.CreateDatabase(server.Folder(), "OTHER", kScratchSchema, "0"); }, 10059, {});
    ExpectDbError([&] { conn.CreateDatabase(server.Folder() + "/nope", "SCRATCH", kScratchSchema, "0"); }, 10039,
        {});
    // The name is accepted in lower case although the database was created as SCRATCH.
    conn.DropDatabase("scratch");
    EXPECT_EQ(Services(), (std::vector<std::string> { "SYSDB", "DEMO" }));
    ExpectDbError([&] { conn.DropDatabase("SYSDB"); }, 10066, {});
    ExpectDbError([&] { conn.DropDatabase("DEMO"); }, 10020, {}); // open on this handler
}

} // namespace
