// The server-state store (storage/StateStore.h): record locks, table locks and counters,
// one table of contract cases for every implementation. Holders are made-up processes whose
// end the test decides through the ProcessCheck it gives the store.

#include "kvodbcli/storage/StateStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/storage/sqlite/KvSql.h"
#include "kvodbcli/storage/sqlite/KvStateStore.h"
#include "support/TempDir.h"

using kvodb::LockTake;
using kvodb::RecordLock;
using kvodb::RecordLockKey;
using kvodb::StateHolder;
using kvodb::StateStore;
using kvodb::TableLockMode;
using kvodb::TableLockRequest;

namespace {

using Opener
    = std::function<std::unique_ptr<StateStore>(const std::string& folder, kvodb::ProcessCheck alive)>;

struct Backend {
    const char* name;
    Opener open;
};

void PrintTo(const Backend& b, std::ostream* os)
{
    *os << b.name;
}

const Backend kBackends[] = {
    { "sqlite",
        [](const std::string& folder, kvodb::ProcessCheck alive) -> std::unique_ptr<StateStore> {
            return kvodb::SqliteStateStore::Open(folder, 2000, std::move(alive));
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
    void SetUp() override { store_ = Open(); }

    std::unique_ptr<StateStore> Open()
    {
        return GetParam().open(dir_.Path().string(), [this](int64_t pid, int64_t start) {
            return ended_.count({ pid, start }) == 0;
        });
    }
    void End(const StateHolder& h) { ended_.insert({ h.pid, h.pidStart }); }
    StateStore& S() { return *store_; }

    bool Tables(const StateHolder& h, std::vector<TableLockRequest> t, bool inTransaction = false)
    {
        return S().TakeTableLocks(t, h, "user", inTransaction);
    }

    kvotest::TempDir dir_;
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
    ASSERT_EQ(S().TakeRecordLock(LockOf(kK1, kA)), LockTake::Taken);
    ASSERT_EQ(S().TakeRecordLock(LockOf(kK2, kA2)), LockTake::Taken);
    ASSERT_EQ(S().TakeRecordLock(LockOf({ 20, 10000, 8 }, kB)), LockTake::Taken);
    ASSERT_TRUE(Tables(kA, { { 20, 10000, kExclusive }, { 20, 10001, kShared } }));
    End(kA); // both handlers of that process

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
}

INSTANTIATE_TEST_SUITE_P(Backends, StateStoreContract, ::testing::ValuesIn(kBackends),
    [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

// A state file held by another connection: the call waits its busy time, fails with the
// time-out code and takes nothing.
TEST(SqliteStateStore, BusyFileTimesOutAndChangesNothing)
{
    kvotest::TempDir dir;
    std::unique_ptr<StateStore> store = kvodb::SqliteStateStore::Open(dir.Path().string(), 2000, nullptr);
    kvodb::SqlDb blocker = kvodb::SqlDb::Open((dir / "kvo-state.db").string(), false, 0);
    blocker.Exec("BEGIN IMMEDIATE");
    store->SetBusyTimeout(20);
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        { "record lock", [&] { (void)store->TakeRecordLock(LockOf(kK1, kA)); } },
        { "table locks",
            [&] {
                (void)store->TakeTableLocks({ { 20, 10000, kExclusive } }, kA, "a", false);
            } },
        { "counter", [&] { (void)store->NextCounterValue("N", 10); } },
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
    blocker.Exec("ROLLBACK");
    EXPECT_FALSE(store->FindRecordLock(kK1).has_value());
    EXPECT_TRUE(store->TakeTableLocks({ { 20, 10000, kExclusive } }, kB, "b", false));
    EXPECT_EQ(store->NextCounterValue("N", 10), 1);
}

} // namespace
