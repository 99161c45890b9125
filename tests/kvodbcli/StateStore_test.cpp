// The server-state store (storage/StateStore.h): record locks, table locks and counters,
// one table of contract cases for every implementation. Holders are made-up processes whose
// end the test decides: through the ProcessCheck it gives the SQLite store, and by ending
// the store's session for the PostgreSQL one (on a throw-away cluster, skipped without the
// server programs). Then what the PostgreSQL store does across machines: two stores with
// connections of their own stand for two machines.

#include "kvodbcli/storage/StateStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/storage/postgres/PgSql.h"
#include "kvodbcli/storage/postgres/PgStateStore.h"
#include "kvodbcli/storage/sqlite/KvSql.h"
#include "kvodbcli/storage/sqlite/KvStateStore.h"
#include "support/TempDir.h"
#include "support/TempPgCluster.h"

using kvodb::LockTake;
using kvodb::RecordLock;
using kvodb::RecordLockKey;
using kvodb::StateHolder;
using kvodb::StateStore;
using kvodb::TableLockMode;
using kvodb::TableLockRequest;

namespace {

// The databases FreshPgDatabase made, by connection string.
std::map<std::string, std::string>& PgDatabases()
{
    static std::map<std::string, std::string> names;
    return names;
}

// A fresh database of the shared test cluster, as a connection string; empty with the
// reason in why when there is no cluster.
std::string FreshPgDatabase(std::string* why)
{
    kvotest::TempPgCluster* pg = kvotest::TempPgCluster::Shared(why);
    if (!pg)
        return {};
    // Named by process too: test processes may share one cluster.
    static int serial = 0;
    const std::string name = "state_" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
    kvodb::PgConn admin;
    admin.Connect(pg->ConnInfo());
    admin.Exec("CREATE DATABASE " + name, kvodb::PgWork::Write);
    const std::string conninfo = pg->ConnInfo(name);
    PgDatabases()[conninfo] = name;
    return conninfo;
}

// Drops a database of FreshPgDatabase, ending its sessions; other places are left.
void DropPgDatabase(const std::string& conninfo)
{
    auto it = PgDatabases().find(conninfo);
    std::string why;
    kvotest::TempPgCluster* pg = kvotest::TempPgCluster::Shared(&why);
    if (it == PgDatabases().end() || !pg)
        return;
    kvodb::PgConn admin;
    admin.Connect(pg->ConnInfo());
    admin.Exec("DROP DATABASE " + it->second + " WITH (FORCE)", kvodb::PgWork::Write);
    PgDatabases().erase(it);
}

// Returns once the server has ended the session of the backend pid and released its locks
// (a session whose client has gone ends at once when told to; the call waits for its end).
void WaitSessionGone(const std::string& conninfo, int pid)
{
    kvodb::PgConn admin;
    admin.Connect(conninfo);
    kvodb::PgParams p;
    p.Int(pid);
    (void)admin.Query("SELECT pg_terminate_backend($1::int8::int4, 60000)", p, kvodb::PgWork::Read);
    ASSERT_EQ(admin.Query("SELECT 1 FROM pg_locks WHERE pid = $1::int8", p, kvodb::PgWork::Read).Rows(), 0)
        << "backend " << pid << " did not end";
}

// Where the stores of one test keep their state (a folder, a database), how they open, and
// how a store ends as a crashed process ends: for SQLite only the store object goes (its
// rows stay in the file; the ProcessCheck tells they are dead), for PostgreSQL its session
// ends.
struct Backend {
    const char* name;
    std::function<std::string(const kvotest::TempDir& dir, std::string* why)> place;
    std::function<std::unique_ptr<StateStore>(const std::string& place, kvodb::ProcessCheck alive)> open;
    std::function<void(std::unique_ptr<StateStore>& store, const std::string& place)> crash;
};

void PrintTo(const Backend& b, std::ostream* os)
{
    *os << b.name;
}

const Backend kBackends[] = {
    { "sqlite", [](const kvotest::TempDir& dir, std::string*) { return dir.Path().string(); },
        [](const std::string& folder, kvodb::ProcessCheck alive) -> std::unique_ptr<StateStore> {
            return kvodb::SqliteStateStore::Open(folder, 2000, std::move(alive));
        },
        [](std::unique_ptr<StateStore>& store, const std::string&) { store.reset(); } },
    { "postgres", [](const kvotest::TempDir&, std::string* why) { return FreshPgDatabase(why); },
        [](const std::string& conninfo, kvodb::ProcessCheck) -> std::unique_ptr<StateStore> {
            return kvodb::PgStateStore::Open(conninfo, 2000);
        },
        [](std::unique_ptr<StateStore>& store, const std::string& conninfo) {
            const int pid = dynamic_cast<kvodb::PgStateStore&>(*store).BackendPid();
            store.reset();
            WaitSessionGone(conninfo, pid);
        } },
};

// Two handlers of one process, a later process that reused its id, and another process.
const StateHolder kA { 100, 1, 1 };
const StateHolder kA2 { 100, 1, 2 };
const StateHolder kReused { 100, 2, 1 };
const StateHolder kB { 200, 5, 1 };

const RecordLockKey kK1 { 20, 10000, 7 };
const RecordLockKey kK2 { 20, 10001, 7 };

constexpr TableLockMode kShared = TableLockMode::Shared;
constexpr TableLockMode kExclusive = TableLockMode::Exclusive;

RecordLock LockOf(const RecordLockKey& key, const StateHolder& holder, const std::string& user = "anna")
{
    RecordLock l;
    l.key = key;
    l.holder = holder;
    l.userId = holder.pid == kB.pid ? 2 : 1;
    l.userName = user;
    l.lockTime = 1700000000 + key.id;
    return l;
}

std::vector<std::tuple<int32_t, int32_t, int32_t, int64_t, int32_t>> Listed(StateStore& s)
{
    std::vector<std::tuple<int32_t, int32_t, int32_t, int64_t, int32_t>> out;
    for (const RecordLock& l : s.RecordLocks())
        out.emplace_back(l.key.dbid, l.key.recType, l.key.id, l.holder.pid, l.holder.handler);
    return out;
}

class StateStoreContract : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        std::string why;
        place_ = GetParam().place(dir_, &why);
        if (place_.empty())
            GTEST_SKIP() << why;
        store_ = Open();
    }
    void TearDown() override
    {
        store_.reset();
        DropPgDatabase(place_);
    }

    std::unique_ptr<StateStore> Open()
    {
        return GetParam().open(place_, [this](int64_t pid, int64_t start) {
            return ended_.count({ pid, start }) == 0;
        });
    }
    // The process of h has ended, and with it the store it used.
    void End(const StateHolder& h, std::unique_ptr<StateStore>& itsStore)
    {
        ended_.insert({ h.pid, h.pidStart });
        GetParam().crash(itsStore, place_);
    }
    StateStore& S() { return *store_; }

    bool Tables(const StateHolder& h, std::vector<TableLockRequest> t, bool inTransaction = false)
    {
        return S().TakeTableLocks(t, h, "user", inTransaction);
    }

    kvotest::TempDir dir_;
    std::string place_;
    std::set<std::pair<int64_t, int64_t>> ended_;
    std::unique_ptr<StateStore> store_;
};

TEST_P(StateStoreContract, RecordLockHasOneHolder)
{
    ASSERT_EQ(S().TakeRecordLock(LockOf(kK1, kA, "Árvíztűrő")), LockTake::Taken);
    const struct {
        const char* who;
        StateHolder holder;
        LockTake answer;
    } asks[] = {
        { "the holder", kA, LockTake::AlreadyHeld },
        { "another handler of its process", kA2, LockTake::HeldByOther },
        { "a process that reused its id", kReused, LockTake::HeldByOther },
        { "another process", kB, LockTake::HeldByOther },
    };
    for (const auto& c : asks) {
        SCOPED_TRACE(c.who);
        EXPECT_EQ(S().TakeRecordLock(LockOf(kK1, c.holder, "other")), c.answer);
        // Only the holder releases it.
        if (!(c.holder == kA)) {
            EXPECT_FALSE(S().ReleaseRecordLock(kK1, c.holder));
        }
    }
    // What the lock tells stays as its holder took it.
    const std::optional<RecordLock> found = S().FindRecordLock(kK1);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->holder, kA);
    EXPECT_EQ(found->userName, "Árvíztűrő");
    EXPECT_EQ(found->userId, 1);
    EXPECT_EQ(found->lockTime, 1700000007);
    EXPECT_FALSE(S().FindRecordLock(kK2).has_value());

    EXPECT_TRUE(S().ReleaseRecordLock(kK1, kA));
    EXPECT_FALSE(S().ReleaseRecordLock(kK1, kA));
    EXPECT_FALSE(S().FindRecordLock(kK1).has_value());
    EXPECT_EQ(S().TakeRecordLock(LockOf(kK1, kB)), LockTake::Taken);
}

TEST_P(StateStoreContract, StoresOfOneServerShareTheState)
{
    std::unique_ptr<StateStore> other = Open();
    ASSERT_EQ(S().TakeRecordLock(LockOf(kK1, kA)), LockTake::Taken);
    EXPECT_EQ(other->TakeRecordLock(LockOf(kK1, kB)), LockTake::HeldByOther);
    ASSERT_TRUE(other->FindRecordLock(kK1).has_value());
    EXPECT_EQ(other->FindRecordLock(kK1)->holder, kA);

    ASSERT_TRUE(Tables(kA, { { 20, 10000, kExclusive } }));
    EXPECT_FALSE(other->TakeTableLocks({ { 20, 10000, kShared } }, kB, "b", false));

    EXPECT_EQ(S().NextCounterValue("ORDERS", 100), 1);
    EXPECT_EQ(other->NextCounterValue("ORDERS", 100), 2);
    EXPECT_EQ(S().NextCounterValue("ORDERS", 100), 3);
}

TEST_P(StateStoreContract, LocksListedInKeyOrderAndReleasedByHolder)
{
    const std::vector<std::pair<RecordLockKey, StateHolder>> taken = {
        { { 21, 10000, 5 }, kA },
        { { 20, 10001, 1 }, kB },
        { { 20, 10000, 9 }, kA },
        { { 20, 10000, 3 }, kA2 },
        { { 21, 10000, -4 }, kA },
    };
    for (const auto& [key, holder] : taken)
        ASSERT_EQ(S().TakeRecordLock(LockOf(key, holder)), LockTake::Taken);
    using Row = std::tuple<int32_t, int32_t, int32_t, int64_t, int32_t>;
    EXPECT_EQ(Listed(S()),
        (std::vector<Row> { { 20, 10000, 3, 100, 2 }, { 20, 10000, 9, 100, 1 }, { 20, 10001, 1, 200, 1 },
            { 21, 10000, -4, 100, 1 }, { 21, 10000, 5, 100, 1 } }));

    // One database of one holder; the other handler of its process keeps its lock.
    S().ReleaseRecordLocks(kA, 20);
    EXPECT_EQ(Listed(S()),
        (std::vector<Row> { { 20, 10000, 3, 100, 2 }, { 20, 10001, 1, 200, 1 }, { 21, 10000, -4, 100, 1 },
            { 21, 10000, 5, 100, 1 } }));
    S().ReleaseRecordLocks(kA, std::nullopt);
    EXPECT_EQ(Listed(S()), (std::vector<Row> { { 20, 10000, 3, 100, 2 }, { 20, 10001, 1, 200, 1 } }));
    // Releasing what one does not hold is no error.
    S().ReleaseRecordLocks(kReused, std::nullopt);
    EXPECT_EQ(Listed(S()).size(), 2U);
}

TEST_P(StateStoreContract, LocksOfAnEndedProcessAreNoLocks)
{
    std::unique_ptr<StateStore> ending = Open(); // the store of A's process
    ASSERT_EQ(ending->TakeRecordLock(LockOf(kK1, kA)), LockTake::Taken);
    ASSERT_EQ(ending->TakeRecordLock(LockOf(kK2, kA2)), LockTake::Taken);
    ASSERT_EQ(S().TakeRecordLock(LockOf({ 20, 10000, 8 }, kB)), LockTake::Taken);
    ASSERT_TRUE(
        ending->TakeTableLocks({ { 20, 10000, kExclusive }, { 20, 10001, kShared } }, kA, "a", false));
    ASSERT_EQ(Listed(S()).size(), 3U);
    End(kA, ending); // both handlers of that process

    EXPECT_FALSE(S().FindRecordLock(kK1).has_value());
    EXPECT_EQ(Listed(S()),
        (std::vector<std::tuple<int32_t, int32_t, int32_t, int64_t, int32_t>> { { 20, 10000, 8, 200, 1 } }));
    // A later process with the same id takes what the ended one held.
    EXPECT_EQ(S().TakeRecordLock(LockOf(kK2, kReused)), LockTake::Taken);
    EXPECT_EQ(S().FindRecordLock(kK2)->holder, kReused);
    EXPECT_TRUE(Tables(kB, { { 20, 10000, kExclusive } }));
    EXPECT_TRUE(Tables(kReused, { { 20, 10001, kExclusive } }));
}

TEST_P(StateStoreContract, TableLockModes)
{
    const struct {
        TableLockMode held; // by B
        TableLockMode asked; // by A
        bool granted;
    } cases[] = {
        { kShared, kShared, true },
        { kShared, kExclusive, false },
        { kExclusive, kShared, false },
        { kExclusive, kExclusive, false },
    };
    int32_t table = 10000;
    for (const auto& c : cases) {
        SCOPED_TRACE(table);
        ASSERT_TRUE(Tables(kB, { { 20, table, c.held } }));
        EXPECT_EQ(Tables(kA, { { 20, table, c.asked } }), c.granted);
        // Another handler of the holder's process is another holder; the holder itself asks again.
        EXPECT_EQ(S().TakeTableLocks({ { 20, table, c.asked } }, { kB.pid, kB.pidStart, 9 }, "b", false),
            c.granted);
        EXPECT_TRUE(Tables(kB, { { 20, table, c.held } }));
        // The same table of another database is another table.
        EXPECT_TRUE(Tables(kA, { { 21, table, kExclusive } }));
        ++table;
    }
}

TEST_P(StateStoreContract, TableLocksAllOrNone)
{
    ASSERT_TRUE(Tables(kB, { { 20, 10001, kExclusive } }));
    EXPECT_FALSE(
        Tables(kA, { { 20, 10000, kExclusive }, { 20, 10001, kShared }, { 20, 10002, kExclusive } }));
    // None of the request was taken.
    EXPECT_TRUE(Tables(kA2, { { 20, 10000, kExclusive }, { 20, 10002, kExclusive } }));
    EXPECT_TRUE(Tables(kB, { { 20, 10003, kShared } }));
    EXPECT_TRUE(Tables(kA, {}));
}

TEST_P(StateStoreContract, TableLockKeepsStrongerModeAndLongerLife)
{
    // Shared, then exclusive, then shared again: exclusive stays.
    ASSERT_TRUE(Tables(kA, { { 20, 10000, kShared } }));
    ASSERT_TRUE(Tables(kA, { { 20, 10000, kExclusive } }));
    ASSERT_TRUE(Tables(kA, { { 20, 10000, kShared } }));
    EXPECT_FALSE(Tables(kB, { { 20, 10000, kShared } }));

    const struct {
        const char* what;
        std::vector<bool> takes; // inTransaction of each take by A
        bool outlivesTransaction;
    } cases[] = {
        { "inside only", { true }, false },
        { "inside, then outside", { true, false }, true },
        { "outside, then inside", { false, true }, true },
        { "outside only", { false }, true },
    };
    int32_t table = 10001;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool inTx : c.takes)
            ASSERT_TRUE(Tables(kA, { { 20, table, kExclusive } }, inTx));
        S().ReleaseTableLocks(kA, std::nullopt, true);
        EXPECT_EQ(Tables(kB, { { 20, table, kShared } }), !c.outlivesTransaction);
        ++table;
    }
    // The exclusive lock on 10000 was taken outside a transaction: it outlived them all.
    EXPECT_FALSE(Tables(kB, { { 20, 10000, kShared } }));

    // Release by database, then all.
    ASSERT_TRUE(Tables(kA, { { 21, 10000, kExclusive } }));
    S().ReleaseTableLocks(kA, 20, false);
    EXPECT_TRUE(Tables(kB, { { 20, 10000, kShared } }));
    EXPECT_FALSE(Tables(kB, { { 21, 10000, kShared } }));
    S().ReleaseTableLocks(kA, std::nullopt, false);
    EXPECT_TRUE(Tables(kB, { { 21, 10000, kShared } }));
}

TEST_P(StateStoreContract, CountersStepOnceAndStopAtTheLimit)
{
    EXPECT_EQ(S().NextCounterValue("A", 3), 1);
    EXPECT_EQ(S().NextCounterValue("B", 3), 1);
    EXPECT_EQ(S().NextCounterValue("A", 3), 2);
    EXPECT_EQ(S().NextCounterValue("A", 3), 3);
    // At the limit: none, and the value kept.
    EXPECT_EQ(S().NextCounterValue("A", 3), std::nullopt);
    EXPECT_EQ(S().NextCounterValue("A", 3), std::nullopt);
    EXPECT_EQ(S().NextCounterValue("A", 5), 4);
    EXPECT_EQ(S().NextCounterValue("B", 3), 2);
    // Names are taken as given: folding is the caller's.
    EXPECT_EQ(S().NextCounterValue("a", 3), 1);
    // A limit below the value reached: none, and the value kept for a later, higher limit.
    EXPECT_EQ(S().NextCounterValue("A", 2), std::nullopt);
    EXPECT_EQ(S().NextCounterValue("A", 5), 5);
    EXPECT_EQ(S().NextCounterValue("A", 5), std::nullopt);
    EXPECT_EQ(S().NextCounterValue("A", 0), std::nullopt);
    EXPECT_EQ(S().NextCounterValue("NEW", 0), std::nullopt);
    EXPECT_EQ(S().NextCounterValue("NEW", 1), 1);
}

TEST_P(StateStoreContract, CounterNamesAreData)
{
    const std::string names[] = {
        "x\"; DROP SCHEMA kvo_state CASCADE; --",
        "it's",
        std::string(200, 'N'),
        "\xC1RV\xCDZ", // Latin-2 bytes, not UTF-8
        "COUNTER_1",
    };
    for (int round = 1; round <= 2; ++round)
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            EXPECT_EQ(S().NextCounterValue(name, 10), round);
        }
    EXPECT_EQ(S().TakeRecordLock(LockOf(kK1, kA, "\xC1rv\xEDzt\xFBr\xF5")), LockTake::Taken);
    EXPECT_EQ(S().FindRecordLock(kK1)->userName, "\xC1rv\xEDzt\xFBr\xF5");
}

// What a copy of a server's state reads and writes: the counters with their last values,
// raised but never lowered, and stepping on after the raised value with any limit.
TEST_P(StateStoreContract, CountersAreListedAndRaisedNeverLowered)
{
    EXPECT_TRUE(S().Counters().empty());
    EXPECT_EQ(S().NextCounterValue("B", 10), 1);
    EXPECT_EQ(S().NextCounterValue("B", 10), 2);
    EXPECT_EQ(S().NextCounterValue("A'x", 10), 1);
    EXPECT_EQ(S().Counters(), (std::vector<kvodb::CounterValue> { { "A'x", 1 }, { "B", 2 } }));

    std::unique_ptr<StateStore> other = Open();
    other->RaiseCounter("B", 40); // above its limit so far
    other->RaiseCounter("A'x", 0); // below: stays
    other->RaiseCounter("NEW", 7); // made
    other->RaiseCounter("NONE", 0); // nothing handed out: nothing to keep
    EXPECT_EQ(S().Counters(), (std::vector<kvodb::CounterValue> { { "A'x", 1 }, { "B", 40 }, { "NEW", 7 } }));
    EXPECT_EQ(S().NextCounterValue("B", 100), 41);
    EXPECT_EQ(S().NextCounterValue("B", 41), std::nullopt) << "41 was handed out";
    EXPECT_EQ(S().NextCounterValue("NEW", 1000), 8);
    EXPECT_EQ(S().NextCounterValue("A'x", 10), 2);
    S().RaiseCounter("B", 3);
    EXPECT_EQ(other->NextCounterValue("B", 100), 42) << "never lowered";
}

INSTANTIATE_TEST_SUITE_P(Backends, StateStoreContract, ::testing::ValuesIn(kBackends),
    [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

// A state file held by another connection: the call waits its busy time, fails with the
// time-out code and takes nothing.
// Each call that takes something fails with the time-out code while the state is held.
void ExpectEveryTakeTimesOut(StateStore& store)
{
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        { "record lock", [&] { (void)store.TakeRecordLock(LockOf(kK1, kA)); } },
        { "table locks",
            [&] {
                (void)store.TakeTableLocks({ { 20, 10000, kExclusive } }, kA, "a", false);
            } },
        { "counter", [&] { (void)store.NextCounterValue("N", 10); } },
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const kvodb::KvodbError& e) {
            EXPECT_EQ(e.GetCode(), kvodb::kTimeout);
        }
    }
}

TEST(SqliteStateStore, BusyFileTimesOutAndChangesNothing)
{
    kvotest::TempDir dir;
    std::unique_ptr<StateStore> store = kvodb::SqliteStateStore::Open(dir.Path().string(), 2000, nullptr);
    kvodb::SqlDb blocker = kvodb::SqlDb::Open((dir / "kvo-state.db").string(), false, 0);
    blocker.Exec("BEGIN IMMEDIATE");
    store->SetBusyTimeout(20);
    ExpectEveryTakeTimesOut(*store);
    blocker.Exec("ROLLBACK");
    EXPECT_FALSE(store->FindRecordLock(kK1).has_value());
    EXPECT_TRUE(store->TakeTableLocks({ { 20, 10000, kExclusive } }, kB, "b", false));
    EXPECT_EQ(store->NextCounterValue("N", 10), 1);
}

// ---- PostgreSQL: stores on separate connections stand for separate machines

class PgStateStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        conninfo_ = FreshPgDatabase(&why);
        if (conninfo_.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override { DropPgDatabase(conninfo_); }

    std::unique_ptr<kvodb::PgStateStore> Open(int busyMs = 10000) const
    {
        return kvodb::PgStateStore::Open(conninfo_, busyMs);
    }

    std::unique_ptr<kvodb::PgConn> Admin() const
    {
        auto c = std::make_unique<kvodb::PgConn>();
        c->Connect(conninfo_);
        return c;
    }

    std::string conninfo_;
};

TEST_F(PgStateStoreTest, LocksOfAMachineGoneAreFree)
{
    const struct {
        const char* how;
        bool terminate; // the server ends the session (its machine went away); else the store closes
    } ends[] = {
        { "store closed", false },
        { "backend terminated", true },
    };
    int32_t table = 10000;
    for (const auto& e : ends) {
        SCOPED_TRACE(e.how);
        std::unique_ptr<kvodb::PgStateStore> first = Open();
        std::unique_ptr<kvodb::PgStateStore> second = Open();
        EXPECT_NE(first->Session(), second->Session());
        const RecordLockKey key { 20, table, 7 };
        ASSERT_EQ(first->TakeRecordLock(LockOf(key, kA)), LockTake::Taken);
        ASSERT_TRUE(first->TakeTableLocks({ { 20, table, kExclusive } }, kA, "a", false));

        // Refused to the other machine, even to a holder of the same fields: its session
        // is another.
        for (const StateHolder& h : { kB, kA }) {
            EXPECT_EQ(second->TakeRecordLock(LockOf(key, h)), LockTake::HeldByOther);
            EXPECT_FALSE(second->ReleaseRecordLock(key, h));
            EXPECT_FALSE(second->TakeTableLocks({ { 20, table, kShared } }, h, "b", false));
        }
        second->ReleaseRecordLocks(kA, std::nullopt);
        second->ReleaseTableLocks(kA, std::nullopt, false);
        ASSERT_TRUE(second->FindRecordLock(key).has_value());
        EXPECT_EQ(second->FindRecordLock(key)->holder, kA);
        EXPECT_EQ(second->RecordLocks().size(), 1U);
        EXPECT_EQ(first->TakeRecordLock(LockOf(key, kA)), LockTake::AlreadyHeld);

        const int pid = first->BackendPid();
        if (e.terminate) {
            std::unique_ptr<kvodb::PgConn> admin = Admin();
            kvodb::PgParams p;
            p.Int(pid);
            // Waits (up to a minute) until the backend has gone.
            kvodb::PgResult r = admin->Query(
                "SELECT pg_terminate_backend($1::int8::int4, 60000)::int4::int8", p, kvodb::PgWork::Write);
            ASSERT_EQ(r.Int(0, 0), 1);
            WaitSessionGone(conninfo_, pid);
            // The store of the machine gone fails its calls; it does not come back as another
            // session.
            EXPECT_THROW((void)first->FindRecordLock(key), kvodb::KvodbError);
        } else {
            first.reset();
            WaitSessionGone(conninfo_, pid);
        }

        EXPECT_FALSE(second->FindRecordLock(key).has_value());
        EXPECT_TRUE(second->RecordLocks().empty());
        EXPECT_EQ(second->TakeRecordLock(LockOf(key, kB)), LockTake::Taken);
        EXPECT_EQ(second->FindRecordLock(key)->holder, kB);
        EXPECT_TRUE(second->TakeTableLocks({ { 20, table, kExclusive } }, kB, "b", false));
        // A store opened later sees the new holder only.
        std::unique_ptr<kvodb::PgStateStore> third = Open();
        EXPECT_EQ(third->TakeRecordLock(LockOf(key, kA)), LockTake::HeldByOther);
        EXPECT_FALSE(third->TakeTableLocks({ { 20, table, kShared } }, kA, "a", false));
        ++table;
    }
}

// Stores that open at once on a database without the schema, and take the same locks and
// counter values at once: one schema, one holder of each lock, no value twice and none past
// the limit.
TEST_F(PgStateStoreTest, StoresRacingFromSeparateConnections)
{
    constexpr int kStores = 4;
    constexpr int64_t kLimit = 400;
    struct Run {
        std::unique_ptr<kvodb::PgStateStore> store; // kept open: its locks stay
        LockTake record = LockTake::HeldByOther;
        bool table = false;
        std::vector<int64_t> values;
    };
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<Run>> runs;
    for (int i = 0; i < kStores; ++i)
        runs.push_back(std::async(std::launch::async, [this, start, i] {
            start.wait();
            Run run;
            run.store = Open();
            const StateHolder me { 300 + i, 1, 1 };
            run.record = run.store->TakeRecordLock(LockOf(kK1, me));
            run.table = run.store->TakeTableLocks({ { 20, 10000, kExclusive } }, me, "u", false);
            while (const std::optional<int64_t> v = run.store->NextCounterValue("ORDERS", kLimit))
                run.values.push_back(*v);
            return run;
        }));
    go.set_value();
    std::vector<Run> done;
    for (auto& run : runs)
        done.push_back(run.get());
    int records = 0;
    int tables = 0;
    std::vector<int64_t> all;
    for (const Run& run : done) {
        records += run.record == LockTake::Taken ? 1 : 0;
        EXPECT_NE(run.record, LockTake::AlreadyHeld);
        tables += run.table ? 1 : 0;
        EXPECT_TRUE(std::is_sorted(run.values.begin(), run.values.end()));
        all.insert(all.end(), run.values.begin(), run.values.end());
    }
    EXPECT_EQ(records, 1);
    EXPECT_EQ(tables, 1);
    std::sort(all.begin(), all.end());
    std::vector<int64_t> expected(kLimit);
    for (int64_t v = 1; v <= kLimit; ++v)
        expected[static_cast<std::size_t>(v - 1)] = v;
    EXPECT_EQ(all, expected);
    std::unique_ptr<kvodb::PgStateStore> later = Open();
    EXPECT_EQ(later->NextCounterValue("ORDERS", kLimit), std::nullopt);
    EXPECT_EQ(later->NextCounterValue("ORDERS", kLimit + 1), kLimit + 1);
}

// Two stores that ask for one table in conflicting modes at once: the second waits until the
// first has taken its lock, then is refused. The first is held up between its check and its
// take by a row of the test's own connection that its insert has to wait for.
TEST_F(PgStateStoreTest, ConflictingTableLocksAtOnceGoToOne)
{
    std::unique_ptr<kvodb::PgStateStore> first = Open();
    std::unique_ptr<kvodb::PgStateStore> second = Open();
    std::unique_ptr<kvodb::PgConn> admin = Admin();
    admin->Exec("BEGIN", kvodb::PgWork::Write);
    kvodb::PgParams row;
    row.Int(first->Session()).Int(kA.pid).Int(kA.pidStart).Int(kA.handler);
    (void)admin->Query(
        "INSERT INTO kvo_state.table_locks VALUES (20, 10000, 'r', $1::int8, $2::int8, $3::int8, "
        "$4::int8, 0, ''::bytea)",
        row, kvodb::PgWork::Write);

    // The backend of pid shows it waiting for a lock, or done is ready (it did not wait).
    const auto waitsOrEnds = [&](int pid, const std::future<bool>& done) {
        kvodb::PgParams p;
        p.Int(pid);
        std::unique_ptr<kvodb::PgConn> watch = Admin();
        for (;;) {
            const char* const sql
                = "SELECT 1 FROM pg_stat_activity WHERE pid = $1::int8 AND wait_event_type = 'Lock'";
            if (watch->Query(sql, p, kvodb::PgWork::Read).Rows() > 0)
                return true;
            if (done.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready)
                return false;
        }
    };
    std::future<bool> firstTakes = std::async(std::launch::async, [&] {
        return first->TakeTableLocks({ { 20, 10000, kExclusive } }, kA, "a", false);
    });
    ASSERT_TRUE(waitsOrEnds(first->BackendPid(), firstTakes));
    std::future<bool> secondTakes = std::async(std::launch::async, [&] {
        return second->TakeTableLocks({ { 20, 10000, kShared } }, kB, "b", false);
    });
    EXPECT_TRUE(waitsOrEnds(second->BackendPid(), secondTakes)) << "the second did not wait for the first";
    admin->Exec("ROLLBACK", kvodb::PgWork::Write);
    EXPECT_TRUE(firstTakes.get());
    EXPECT_FALSE(secondTakes.get());
}

// Counters stepped at once under different limits: a value under each caller's limit, never
// one twice.
TEST_F(PgStateStoreTest, CountersUnderDifferentLimitsAtOnce)
{
    const int64_t limits[] = { 150, 300 };
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<std::vector<int64_t>>> runs;
    for (const int64_t limit : limits)
        runs.push_back(std::async(std::launch::async, [this, start, limit] {
            start.wait();
            std::unique_ptr<kvodb::PgStateStore> s = Open();
            std::vector<int64_t> values;
            while (const std::optional<int64_t> v = s->NextCounterValue("MIXED", limit))
                values.push_back(*v);
            return values;
        }));
    go.set_value();
    std::vector<int64_t> all;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::vector<int64_t> values = runs[i].get();
        for (int64_t v : values)
            EXPECT_LE(v, limits[i]);
        all.insert(all.end(), values.begin(), values.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), 300);
    EXPECT_EQ(all.size(), 300U);
}

// State held by another connection beyond the busy time: the call fails with the time-out
// code and changes nothing.
TEST_F(PgStateStoreTest, BusyStateTimesOutAndChangesNothing)
{
    std::unique_ptr<kvodb::PgStateStore> store = Open();
    std::unique_ptr<kvodb::PgConn> blocker = Admin();
    blocker->Exec("BEGIN; LOCK TABLE kvo_state.record_locks, kvo_state.table_locks, kvo_state.counters "
                  "IN ACCESS EXCLUSIVE MODE",
        kvodb::PgWork::Write);
    store->SetBusyTimeout(20);
    ExpectEveryTakeTimesOut(*store);
    blocker->Exec("ROLLBACK", kvodb::PgWork::Write);
    store->SetBusyTimeout(10000);
    EXPECT_FALSE(store->FindRecordLock(kK1).has_value());
    EXPECT_TRUE(store->TakeTableLocks({ { 20, 10000, kExclusive } }, kB, "b", false));
    EXPECT_EQ(store->NextCounterValue("N", 10), 1);
}

} // namespace
