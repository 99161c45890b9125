// The map of open databases end to end: our libkvodbcli.so on a temporary server with the
// demo database, and a second process contending for table locks.

#include "KvoCliStl/DbDescMap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/ExpectError.h"
#include "support/TempServer.h"

using kvotest::ExpectDbError;
using kvotest::TempServer;

extern char** environ;

namespace {

constexpr const char* kShopSchema = R"(
database SHOP 31
table orders
  field no     l    unique
  field user   l    key
table shelf
  field code   c 12 unique
)";
constexpr int32_t kShop = 31;

class DbDescMapServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        map.SetHandle(session.Handle());
        ASSERT_TRUE(map.OpenDb("SYSDB", DbDescMap::kSysdbId));
        ASSERT_TRUE(map.OpenDb("demo", TempServer::kDbid));
    }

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
    for (const char* t : { "tablespace", "tables", "fields", "dbuser" })
        EXPECT_GE(sysdb.FindTable(t), 10000) << t;
    const DbDesc& demo = map.GetDesc("DEMO");
    EXPECT_EQ(demo.GetDbName(), "DEMO");
    EXPECT_EQ(demo.GetHandler(), session.Handle());
    EXPECT_EQ(demo.GetTableNames(), (std::vector<std::string> { "CUSTOMER", "ORDERS" }));

    // The descriptor works on the server: the demo customers are there.
    DbDesc d = map.GetDesc("demo");
    EXPECT_TRUE(d.Move(DbDesc::kFirst, "customer"));
    int32_t count = 1;
    while (d.Move(DbDesc::kNext, "customer"))
        ++count;
    EXPECT_EQ(count, TempServer::kCustomers);

    // Opened again: reloaded, one entry still.
    const auto before = map.GetDictionary("demo");
    ASSERT_TRUE(map.OpenDb("DEMO", TempServer::kDbid));
    EXPECT_EQ(map.Count(), 2);
    EXPECT_NE(map.GetDictionary("demo"), before);
    EXPECT_EQ(d.GetDictionaryPtr(), before); // the copy keeps what it was built with
    EXPECT_TRUE(d.Move(DbDesc::kLast, "customer"));

    // A database the server does not have.
    EXPECT_FALSE(map.OpenDb("nosuch", 77, 0, true));
    const DbDescError e = kvotest::Thrown([&] { map.OpenDb("nosuch", 77); });
    EXPECT_GE(e.GetCode(), 10000);
    EXPECT_EQ(kvotest::ArgsOf(e), std::vector<std::string> { "nosuch" });
    EXPECT_EQ(map.Count(), 2);
}

TEST_F(DbDescMapServer, ADatabaseAddedLaterAndTheNamesOfAll)
{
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
    ExpectDbError([&] { map.ResolveTable("orders", dbid, table); }, 2042, { "ORDERS" });
    map.ResolveTable("shop.orders", dbid, table);
    EXPECT_EQ(dbid, kShop);

    map.ResolveName("demo.orders.custid", dbid, table, field);
    EXPECT_EQ(std::vector<int32_t>({ dbid, table, field }), std::vector<int32_t>({ TempServer::kDbid, 10001, 1001 }));
    map.ResolveName("customer.city", dbid, table, field);
    EXPECT_EQ(std::vector<int32_t>({ dbid, table, field }), std::vector<int32_t>({ TempServer::kDbid, 10000, 2 }));

    std::string db, tab, fld;
    map.SplitName("orders.user", db, tab, fld);
    EXPECT_EQ(std::vector<std::string>({ db, tab, fld }), std::vector<std::string>({ "", "ORDERS", "USER" }));
    db = tab = fld = "";
    map.SplitName("shop.orders", db, tab, fld);
    EXPECT_EQ(std::vector<std::string>({ db, tab, fld }), std::vector<std::string>({ "SHOP", "ORDERS", "" }));

    // Reloading SHOP while a copy of its old descriptor lives: the copy goes on working.
    ASSERT_TRUE(map.OpenDb("shop", kShop));
    EXPECT_NE(keptShop.GetDictionaryPtr(), map.GetDesc("shop").GetDictionaryPtr());
    EXPECT_FALSE(keptShop.Move(DbDesc::kFirst, "shelf"));
    EXPECT_EQ(keptShop.FindField("orders", "user"), 1);
}

TEST_F(DbDescMapServer, Transactions)
{
    EXPECT_TRUE(map.BeginTransaction("t"));
    EXPECT_FALSE(map.BeginTransaction("t", false));
    ExpectDbError([&] { map.BeginTransaction("t", true); }, 10023, {});
    map.EndTransaction(1);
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
    GetFunctionLoader().Clear(KvEntry::GetServerParam);
    std::string packaged;
    map.GetServerParam("volumeid", packaged);
    EXPECT_EQ(packaged, asked);
    ExpectDbError([&] { map.GetServerParam("timeout", packaged); }, 10038, { "pfGetServerParam" });
    GetFunctionLoader().pfGetServerParam = entry;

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
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args { KVO_MAP_PEER, kvotest::ClientLibrary::File(), server.Folder(),
            TempServer::kUser, TempServer::kPassword, std::to_string(TempServer::kDbid), TempServer::kDatabase,
            mode };
        args.insert(args.end(), tables.begin(), tables.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toPeer_ = in[1];
        char c = 0;
        while (said_.find('\n') == std::string::npos && read(out[0], &c, 1) == 1)
            said_ += c;
        close(out[0]);
    }
    ~Peer()
    {
        if (pid_ > 0)
            Kill();
    }
    const std::string& Said() const { return said_; }
    // Lets the peer release its handler and end; its exit status.
    int Release()
    {
        close(toPeer_);
        return Wait();
    }
    void Kill()
    {
        kill(pid_, SIGKILL);
        close(toPeer_);
        (void)Wait();
    }

private:
    int Wait()
    {
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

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
        Peer other(server, "w", { "orders" });
        EXPECT_EQ(other.Said(), "locked\n");
        EXPECT_EQ(other.Release(), 0);
        // The peer dies holding its lock: the lock goes with it.
        peer.Kill();
        map.LockRecords({ { "customer", "r" } });
    }
    {
        // Shared with the peer, exclusive only once it let go.
        Peer peer(server, "r", { "customer", "orders" });
        ASSERT_EQ(peer.Said(), "locked\n");
        map.LockRecords({ { "customer", "r" } });
        ExpectDbError([&] { map.LockRecords({ { "orders", "w" } }); }, 10041, {});
        EXPECT_EQ(peer.Release(), 0);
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
    map.EndTransaction(1);
    Peer peer(server, "r", { "customer" });
    EXPECT_EQ(peer.Said(), "locked\n");
    EXPECT_EQ(peer.Release(), 0);
}

} // namespace
