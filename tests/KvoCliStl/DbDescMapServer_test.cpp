// The map of open databases end to end: our libkvodbcli.so on a temporary server with the
// demo database, and a second process contending for table locks.

#include "KvoCliStl/DbDescMap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fstream>

#include "KvoCliStl/RdmTable.h"
#include "KvoUtils/KvoErrorBox.h"
#include "support/ExpectError.h"
#include "support/TempServer.h"

using kvotest::ExpectDbError;
using kvotest::TempServer;

// Drives the map against a live temporary server and checks what it opens, resolves, locks and
// reloads. The fixture opens SYSDB before DEMO, because loading any other database reads SYSDB's
// catalogue; the catalogue tests start with only SYSDB open and let the map find the other numbers
// there. Lock tests start a second process that reports one line and then holds its locks until
// its input is closed or it is killed, which keeps the two sides in step. Reload tests keep old
// descriptors, tables and maps alive beside the new ones.
extern char** environ;

namespace {

// "orders" also exists in DEMO, which makes the bare name ambiguous once SHOP is loaded. No rows
// are ever stored, so a move in "shelf" finds nothing.
constexpr const char* kShopSchema = R"(
database SHOP 31
table orders
  field no     l    unique
  field user   l    key
table shelf
  field code   c 12 unique
)";
// Must equal the number after SHOP in the schema text.
constexpr int32_t kShop = 31;

class DbDescMapServer : public ::testing::Test {
protected:
    // The order matters: without SYSDB loaded, opening "demo" would fail with 2000. A failed
    // ASSERT here also keeps the test body from running.
    void SetUp() override
    {
        map.SetHandle(session.Handle());
        ASSERT_TRUE(map.OpenDb("SYSDB", DbDescMap::kSysdbId));
        ASSERT_TRUE(map.OpenDb("demo", TempServer::kDbid));
    }

    // Members are built in this order and destroyed in reverse: the session needs the running
    // server, and the map goes first, while its session is still logged in.
    TempServer server;
    kvotest::ClientLibrary lib;
    kvotest::TempSession session { server };
    DbDescMap map;
};

TEST_F(DbDescMapServer, OpensTheSystemAndTheDemoDatabase)
{
    ASSERT_EQ(map.Count(), 2);
    const DbDesc& sysdb = map.GetDesc("sysdb");
    EXPECT_EQ(sysdb.GetDbId(), DbDescMap::kSysdbId);
    // Table numbers start at 10000 and an unknown table gives -1, so this checks that the table
    // was found without fixing its place in the catalogue.
    for (const char* t : { "tablespace", "tables", "fields", "dbuser" })
        EXPECT_GE(sysdb.FindTable(t), 10000) << t;
    const DbDesc& demo = map.GetDesc("DEMO");
    EXPECT_EQ(demo.GetDbName(), "DEMO");
    EXPECT_EQ(demo.GetHandler(), session.Handle());
    EXPECT_EQ(demo.GetTableNames(), (std::vector<std::string> { "CUSTOMER", "ORDERS" }));

    // The descriptor works on the server: the demo customers are there.
    DbDesc d = map.GetDesc("demo");
    EXPECT_TRUE(d.Move(DbDesc::kFirst, "customer"));
    // Starts at 1 because the move to the first row has already read one customer; the loop counts
    // only the rows after it.
    int32_t count = 1;
    while (d.Move(DbDesc::kNext, "customer"))
        ++count;
    EXPECT_EQ(count, TempServer::kCustomers);

    // Opened again: reloaded, one entry still.
    const auto before = map.GetDictionary("demo");
    ASSERT_TRUE(map.OpenDb("DEMO", TempServer::kDbid));
    EXPECT_EQ(map.Count(), 2);
    // The pointers are compared, not the contents: a reload has to build a new dictionary rather
    // than refill the one that older descriptors still use.
    EXPECT_NE(map.GetDictionary("demo"), before);
    EXPECT_EQ(d.GetDictionaryPtr(), before); // the copy keeps what it was built with
    EXPECT_TRUE(d.Move(DbDesc::kLast, "customer"));

    // A database the server does not have.
    EXPECT_FALSE(map.OpenDb("nosuch", 77, 0, true));
    const DbDescError e = kvotest::Thrown([&] { map.OpenDb("nosuch", 77); });
    // Codes from 10000 up are the library's own answers, while the map's name errors lie around
    // 2000. The exact code is left open here; the argument is the name as the caller spelled it.
    EXPECT_GE(e.GetCode(), 10000);
    EXPECT_EQ(kvotest::ArgsOf(e), std::vector<std::string> { "nosuch" });
    EXPECT_EQ(map.Count(), 2);
}

TEST_F(DbDescMapServer, ADatabaseAddedLaterAndTheNamesOfAll)
{
    // The database is created after the session logged in and the map was filled, so the open must
    // reach the server and cannot rely on anything read earlier.
    server.CreateDatabase(kShopSchema);
    ASSERT_TRUE(map.OpenDb("Shop", kShop));
    DbDesc keptShop = map.GetDesc("shop");

    int32_t dbid = 0, table = 0, field = 0;
    map.ResolveTable("customer", dbid, table);
    EXPECT_EQ(dbid, TempServer::kDbid);
    EXPECT_EQ(table, 10000);
    map.ResolveTable("sysdb.dbuser", dbid, table);
    EXPECT_EQ(dbid, DbDescMap::kSysdbId);
    EXPECT_EQ(table, map.GetDesc("sysdb").FindTable("dbuser"));
    // DEMO and SHOP both have the table, so a one-part name cannot be resolved and the folded name
    // is reported. Prefixing the database, as in the next call, settles it.
    ExpectDbError([&] { map.ResolveTable("orders", dbid, table); }, 2042, { "ORDERS" });
    map.ResolveTable("shop.orders", dbid, table);
    EXPECT_EQ(dbid, kShop);

    // The field number counts 1000 per table: ORDERS is table 1 of DEMO and CUSTID its field 1,
    // giving 1001. CITY below is field 2 of table 0, giving 2.
    map.ResolveName("demo.orders.custid", dbid, table, field);
    EXPECT_EQ(std::vector<int32_t>({ dbid, table, field }), std::vector<int32_t>({ TempServer::kDbid, 10001, 1001 }));
    map.ResolveName("customer.city", dbid, table, field);
    EXPECT_EQ(std::vector<int32_t>({ dbid, table, field }), std::vector<int32_t>({ TempServer::kDbid, 10000, 2 }));

    std::string db, tab, fld;
    map.SplitName("orders.user", db, tab, fld);
    EXPECT_EQ(std::vector<std::string>({ db, tab, fld }), std::vector<std::string>({ "", "ORDERS", "USER" }));
    // SplitName leaves the parts a name does not have untouched, so without this reset "USER" from
    // the previous call would still be in fld.
    db = tab = fld = "";
    // Two parts are read as database and table when the first names a loaded database, as here;
    // "orders.user" above was read as table and field.
    map.SplitName("shop.orders", db, tab, fld);
    EXPECT_EQ(std::vector<std::string>({ db, tab, fld }), std::vector<std::string>({ "SHOP", "ORDERS", "" }));

    // Reloading SHOP while a copy of its old descriptor lives: the copy goes on working.
    ASSERT_TRUE(map.OpenDb("shop", kShop));
    EXPECT_NE(keptShop.GetDictionaryPtr(), map.GetDesc("shop").GetDictionaryPtr());
    // False means that the empty table was asked and had no first row; a stale descriptor would
    // have thrown instead.
    EXPECT_FALSE(keptShop.Move(DbDesc::kFirst, "shelf"));
    // FindField counts within the table, so "user" is 1 here, where ResolveName would give 1001.
    EXPECT_EQ(keptShop.FindField("orders", "user"), 1);
}

TEST_F(DbDescMapServer, Transactions)
{
    EXPECT_TRUE(map.BeginTransaction("t"));
    // With a transaction already active the flag decides between a false result and error 10023;
    // neither call disturbs the open transaction, which the next EndTransaction still ends.
    EXPECT_FALSE(map.BeginTransaction("t", false));
    ExpectDbError([&] { map.BeginTransaction("t", true); }, 10023, {});
    map.EndTransaction(1);
    // Nothing is left to end, so the server refuses. EndTransactionCode must hand back the same
    // refusal as a number instead of throwing it.
    const DbDescError e = kvotest::Thrown([&] { map.EndTransaction(1); });
    EXPECT_NE(e.GetCode(), 0);
    EXPECT_EQ(map.EndTransactionCode(1), e.GetCode());
}

TEST_F(DbDescMapServer, ServerParameters)
{
    std::string asked;
    map.GetServerParam("volumeid", asked);
    ASSERT_FALSE(asked.empty());
    // Without the entry the package answers the same.
    const auto entry = GetFunctionLoader().pfGetServerParam;
    // Takes the entry out of the shared loader so that the map has to go through the extension
    // package. The saved pointer is put back below, because the later calls need the entry again.
    GetFunctionLoader().Clear(KvEntry::GetServerParam);
    std::string packaged;
    map.GetServerParam("volumeid", packaged);
    EXPECT_EQ(packaged, asked);
    // Only "volumeid" has a way around the missing entry; another parameter reports the entry by
    // name.
    ExpectDbError([&] { map.GetServerParam("timeout", packaged); }, 10038, { "pfGetServerParam" });
    GetFunctionLoader().pfGetServerParam = entry;

    // Set as a number, read back as text.
    map.SetServerParam("timeout", 7);
    std::string timeout;
    map.GetServerParam("timeout", timeout);
    EXPECT_EQ(timeout, "7");
    ExpectDbError([&] { map.SetServerParam("volumeid", 1); }, 10069, { "volumeid" });
    ExpectDbError([&] { map.GetServerParam("nosuch", timeout); }, 10002, {});
}

// A peer process holding table locks through its own map, until its input ends or it is
// killed.
class Peer {
public:
    // Returns only after the peer has written its line or closed its output, so a test can rely on
    // the locks being held, or refused, as soon as the object exists.
    Peer(const TempServer& server, const std::string& mode, const std::vector<std::string>& tables)
    {
        int in[2];
        int out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // The peer must not keep the writing end of its own input: it would then never see the end
        // of that input, and Release would wait forever.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // The order is the peer's command line: library, server, user, password, number, database,
        // mode, then the tables.
        std::vector<std::string> args { KVO_MAP_PEER, kvotest::ClientLibrary::File(), server.Folder(),
            TempServer::kUser, TempServer::kPassword, std::to_string(TempServer::kDbid), TempServer::kDatabase,
            mode };
        args.insert(args.end(), tables.begin(), tables.end());
        // Holds pointers into the strings of args, so args may not change from here until the
        // spawn. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the peer's ends. If it kept the writing end of the output, the read
        // loop would hang when a peer dies without writing a line.
        close(in[0]);
        close(out[1]);
        toPeer_ = in[1];
        char c = 0;
        // Reads byte by byte up to and including the newline, which is why the tests compare with
        // "locked\n". End of output or a read error also ends the loop.
        while (said_.find('\n') == std::string::npos && read(out[0], &c, 1) == 1)
            said_ += c;
        close(out[0]);
    }
    ~Peer()
    {
        // After Release or Kill the number is -1 and nothing is left to do. Otherwise a test that
        // leaves early still gets rid of its peer and the peer's locks.
        if (pid_ > 0)
            Kill();
    }
    const std::string& Said() const { return said_; }
    [[nodiscard]] int Pid() const { return pid_; }
    // Lets the peer release its handler and end; its exit status.
    int Release()
    {
        // Closing comes first: the peer reads until its input ends, so waiting before that would
        // block both processes.
        close(toPeer_);
        return Wait();
    }
    void Kill()
    {
        // The signal is sent before the input is closed; the other way round, the peer could leave
        // its loop and release its handler in the orderly way.
        kill(pid_, SIGKILL);
        close(toPeer_);
        (void)Wait();
    }

private:
    // Collects the ended process and forgets its number. Gives the exit status, or -1 when a
    // signal ended it.
    int Wait()
    {
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Positive only while there is a process to collect. The destructor tests this, since kill()
    // with -1 would signal every process it is allowed to.
    pid_t pid_ = -1;
    int toPeer_ = -1;
    std::string said_;
};

TEST_F(DbDescMapServer, TableLocksContendedByAnotherProcess)
{
    {
        Peer peer(server, "w", { "customer" });
        ASSERT_EQ(peer.Said(), "locked\n");
        // Nothing of a request that meets the peer's lock is granted.
        ExpectDbError([&] { map.LockRecords({ { "orders", "w" }, { "demo.customer", "r" } }); }, 10041, {});
        // A second peer gets an exclusive lock on "orders", which shows that the refused request
        // above left no lock on that table.
        Peer other(server, "w", { "orders" });
        EXPECT_EQ(other.Said(), "locked\n");
        EXPECT_EQ(other.Release(), 0);
        // The peer dies holding its lock: the lock goes with it.
        const int peerPid = peer.Pid();
        peer.Kill();
        // The server has to notice the dead process before its lock is gone; asking at once could
        // still meet it.
        server.AwaitSessionsEnded(peerPid);
        map.LockRecords({ { "customer", "r" } });
    }
    {
        // Shared with the peer, exclusive only once it let go.
        Peer peer(server, "r", { "customer", "orders" });
        ASSERT_EQ(peer.Said(), "locked\n");
        // Both sides hold "customer" for reading; the exclusive request for "orders" that follows
        // meets the peer's read lock and is refused.
        map.LockRecords({ { "customer", "r" } });
        ExpectDbError([&] { map.LockRecords({ { "orders", "w" } }); }, 10041, {});
        EXPECT_EQ(peer.Release(), 0);
        // The map already holds "customer" for reading, so this also raises its own lock to
        // exclusive.
        map.LockRecords({ { "orders", "w" }, { "customer", "w" } });
        Peer late(server, "r", { "orders" });
        EXPECT_EQ(late.Said(), "refused 10041\n");
        EXPECT_EQ(late.Release(), 1);
    }
}

TEST_F(DbDescMapServer, TableLocksOfATransactionEndWithIt)
{
    ASSERT_TRUE(map.BeginTransaction("t"));
    map.LockRecords({ { "customer", "w" } });
    {
        Peer peer(server, "r", { "customer" });
        EXPECT_EQ(peer.Said(), "refused 10041\n");
        EXPECT_EQ(peer.Release(), 1);
    }
    // No unlock call is made: ending the transaction is what lets the next peer in.
    map.EndTransaction(1);
    Peer peer(server, "r", { "customer" });
    EXPECT_EQ(peer.Said(), "locked\n");
    EXPECT_EQ(peer.Release(), 0);
}


// ---- opening by name through the catalogue, on a handler that has only SYSDB open

constexpr const char* kFlagSchema = R"(
database FLAGS 33
version 4 1 2 9
table tag
  field code   c 12 unique sqlflag
  field weight F    len=10 prec=3
)";

std::vector<int32_t> VersionOf(const DbDesc& d)
{
    int32_t v[4] = { 0, 0, 0, 0 };
    d.GetVersion(v[0], v[1], v[2], v[3]);
    return std::vector<int32_t>(v, v + 4);
}

// Order: type, length, precision, flag. Widening all four to int32_t lets one vector comparison
// check a field.
std::vector<int32_t> InfoOf(const RdmFld& f)
{
    const DbFieldSqlInfo& i = f.GetSqlInfo();
    return { i.sqlType, i.sqlLength, i.sqlPrecision, i.sqlFlag };
}

TEST(DbDescMapCatalogue, ATypicalClientRequestUpToTheFieldRead)
{
    for (const bool legacy : { false, true }) {
        SCOPED_TRACE(legacy ? "older catalogue" : "current catalogue");
        TempServer server(legacy);
        server.CreateDatabase(kFlagSchema);
        kvotest::ClientLibrary lib;
        // Logged in through the entries with only SYSDB open.
        kvotest::TempSession session(server, DbDescMap::kSysdbId, "SYSDB");
        DbDescMap map;
        map.SetHandle(session.Handle());
        std::vector<int32_t> reported;
        // Errors the map reports instead of throwing end up in this list, which must still be
        // empty at the end of the pass. Declared after the list it refers to, it is destroyed
        // first.
        kvoutils::ScopedErrorReporter recorder([&](const KvoExceptBase& e) { reported.push_back(e.GetCode()); });

        ASSERT_TRUE(map.Open("SYSDB", DbDescMap::kSysdbId, 0, false));
        // The user check of a connection in "dbuser" (the row as stored, scrambled with the
        // temporary server's key, TempServer.cpp), by the key "name".
        struct ScramblerKey {
            // The variable exists only while this object lives, so it is removed at the end of
            // each pass and when an ASSERT leaves early.
            ScramblerKey() { ::setenv("KVODB_SCRAMBLER_KEY", "31415926", 1); }
            ~ScramblerKey() { ::unsetenv("KVODB_SCRAMBLER_KEY"); }
        } key;
        RdmTable users(map.GetDesc("SYSDB"), "dbuser");
        ASSERT_TRUE(users.FindList("", 5));
        ASSERT_TRUE(users.ListNext());
        const std::string user = users.Field("name").GetText();
        // Clearing drops the row that was just listed, so "enabled" can only come from the row the
        // key search finds.
        users.ClearRecord();
        users.Field("name").SetText(user);
        EXPECT_TRUE(users.FindByKey("name"));
        EXPECT_EQ(users.Field("enabled").GetShort(), 1);

        // DEMO by name: its number comes from the catalogue, not from the caller.
        ASSERT_TRUE(map.Open("demo", 0, 0, false));
        const DbDesc& demo = map.GetDesc("DEMO");
        EXPECT_EQ(demo.GetDbId(), TempServer::kDbid);
        EXPECT_EQ(VersionOf(demo), std::vector<int32_t>({ 1, 0, 0, 0 }));
        EXPECT_EQ(VersionOf(map.GetDesc("sysdb")), std::vector<int32_t>({ 1, 0, 0, 0 }));

        RdmTable customers(map.GetDesc("demo"), "customer");
        ASSERT_TRUE(customers.Move(0));
        EXPECT_EQ(customers.Field("name").GetText(), "Kovacs Anna");
        EXPECT_EQ(customers.Field("city").GetText(), "Budapest");

        // Catalogue attributes of the fields (type, length, decimals, flag).
        struct Case {
            const char* db;
            const char* table;
            const char* field;
            std::vector<int32_t> info;
        };
        // The length of a text leaves out its terminating null: "code" is c 12 and gives 11.
        // "weight" takes 10 and 3 from len and prec in the schema, and sqlflag sets the last
        // number of "code".
        const Case cases[] = {
            { "demo", "customer", "name", { 1, 31, 0, 0 } },
            { "demo", "customer", "custid", { 8, 0, 0, 0 } },
            { "demo", "customer", "balance", { 2, 0, 2, 0 } },
            { "demo", "customer", "since", { 16, 0, 0, 0 } },
            { "demo", "orders", "ordered", { 32, 0, 0, 0 } },
            { "flags", "tag", "code", { 1, 11, 0, 1 } },
            { "flags", "tag", "weight", { 2, 10, 3, 0 } },
        };
        ASSERT_TRUE(map.Open("Flags", 0));
        EXPECT_EQ(map.GetDesc("FLAGS").GetDbId(), 33);
        EXPECT_EQ(VersionOf(map.GetDesc("FLAGS")), std::vector<int32_t>({ 4, 1, 2, 9 }));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.table) + "." + c.field);
            RdmTable t(map.GetDesc(c.db), c.table);
            EXPECT_EQ(InfoOf(t.Field(c.field)), c.info);
        }
        // SYSDB itself has none.
        for (const DbFieldSqlInfo& i : map.GetDictionary("SYSDB")->GetSqlInfo())
            EXPECT_EQ(i, DbFieldSqlInfo());
        EXPECT_TRUE(reported.empty());
    }
}

TEST(DbDescMapCatalogue, OpenAllSkipsADamagedDatabase)
{
    TempServer server;
    server.CreateDatabase(kShopSchema);
    server.CreateDatabase(kFlagSchema);
    server.DamageDatabase("FLAGS");
    kvotest::ClientLibrary lib;
    kvotest::TempSession session(server, DbDescMap::kSysdbId, "SYSDB");
    DbDescMap map;
    map.SetHandle(session.Handle());
    // True although FLAGS cannot be loaded: the damaged database is left out, and opening it alone
    // with errors turned off gives false.
    ASSERT_TRUE(map.OpenAll());
    ASSERT_EQ(map.Count(), 3);
    EXPECT_EQ(map.GetDescAt(0).GetDbName(), "DEMO");
    EXPECT_EQ(map.GetDescAt(1).GetDbName(), "SHOP");
    EXPECT_EQ(map.GetDescAt(2).GetDbName(), "SYSDB");
    EXPECT_EQ(map.GetDesc("shop").GetDbId(), kShop);
    // What was opened works.
    RdmTable orders(map.GetDesc("demo"), "orders");
    EXPECT_TRUE(orders.Move(0));
    EXPECT_FALSE(map.Open("flags", 33, 0, true));
}

TEST(DbDescMapCatalogue, ReloadAfterASchemaChangeWhileOldCopiesLive)
{
    TempServer server;
    server.CreateDatabase(kShopSchema);
    kvotest::ClientLibrary lib;
    kvotest::TempSession session(server, DbDescMap::kSysdbId, "SYSDB");
    DbDescMap map;
    map.SetHandle(session.Handle());
    ASSERT_TRUE(map.Open("shop", 0));
    // Three holders of the old layout: a descriptor, a table built on it and a whole map. All must
    // survive the reload below.
    DbDesc oldShop = map.GetDesc("shop");
    RdmTable oldShelf(oldShop, "shelf");
    DbDescMap oldMap(map);

    // SHOP dropped and made again with another layout, under the same number.
    server.DropDatabase("SHOP");
    server.CreateDatabase(R"(
database SHOP 31
table orders
  field no     l    unique
  field user   l    key
  field note   c 40 sql=binary len=39
table shelf
  field code   c 12 unique
)");
    // A handler that opens the new SHOP (the first still has the old one open).
    kvotest::TempSession second(server, DbDescMap::kSysdbId, "SYSDB");
    // Descriptors loaded from now on carry the second handler, while the old copies keep the first
    // one and so still reach the old SHOP.
    map.SetHandle(second.Handle());
    ASSERT_TRUE(map.Open("shop", 0));
    const DbDesc& shop = map.GetDesc("SHOP");
    EXPECT_EQ(shop.GetHandler(), second.Handle());
    EXPECT_EQ(shop.FindField("orders", "note"), 2);
    RdmTable orders(map.GetDesc("shop"), "orders");
    EXPECT_EQ(InfoOf(orders.Field("note")), (std::vector<int32_t> { 4, 39, 0, 0 }));

    // The old copies keep the layout they were built with and still reach the server.
    EXPECT_EQ(oldShop.FindField("orders", "note"), -1);
    EXPECT_EQ(oldMap.GetDesc("shop").FindField("orders", "note"), -1);
    EXPECT_EQ(InfoOf(oldShelf.Field("code")), (std::vector<int32_t> { 1, 11, 0, 0 }));
    // The empty table answers "no row" through the first session, which shows that the old table
    // object still works.
    EXPECT_FALSE(oldShelf.Move(0));
    EXPECT_NE(oldShop.GetDictionaryPtr(), shop.GetDictionaryPtr());
}

} // namespace
