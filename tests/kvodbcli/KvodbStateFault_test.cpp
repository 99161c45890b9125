// Faults of the server-state store under the engine's lock and counter entries: the n-th
// state call fails, for n = 1, 2, ... until the operation completes without a fault. After
// each failed run the entry reports the failure, no lock is half-taken or half-released, no
// counter value is used up, and the handler still works.
//
// The entries are compiled into this test (not loaded from libkvodbcli.so), so that the
// engine they reach is the one whose state stores the test replaces.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KvoCliStl/KvoDbCliApi.h"
#include "kvodbcli/core/KvEngine.h"
#include "kvodbcli/core/KvServerObjects.h"
#include "kvodbcli/storage/FaultyRecordStore.h"
#include "kvodbcli/storage/StateStore.h"
#include "kvodbcli/storage/sqlite/KvStateStore.h"
#include "support/TempServer.h"

using kvotest::TempServer;

namespace {

constexpr int32_t kDbid = TempServer::kDbid;
constexpr int32_t kCustomers = 10000; // record types of the example database
constexpr int32_t kOrders = 10001;

// Every call of the state store counts down; the armed one throws before it reaches the store.
class FaultyStateStore : public kvodb::StateStoreWrapper {
public:
    FaultyStateStore(std::unique_ptr<kvodb::StateStore> target, kvodb::StoreCountdown& countdown)
        : StateStoreWrapper(*target)
        , owned_(std::move(target))
        , countdown_(countdown)
    {
    }

    kvodb::LockTake TakeRecordLock(const kvodb::RecordLock& lock) override
    {
        countdown_.Tick("TakeRecordLock");
        return StateStoreWrapper::TakeRecordLock(lock);
    }
    bool ReleaseRecordLock(const kvodb::RecordLockKey& key, const kvodb::StateHolder& holder) override
    {
        countdown_.Tick("ReleaseRecordLock");
        return StateStoreWrapper::ReleaseRecordLock(key, holder);
    }
    std::optional<kvodb::RecordLock> FindRecordLock(const kvodb::RecordLockKey& key) override
    {
        countdown_.Tick("FindRecordLock");
        return StateStoreWrapper::FindRecordLock(key);
    }
    std::vector<kvodb::RecordLock> RecordLocks() override
    {
        countdown_.Tick("RecordLocks");
        return StateStoreWrapper::RecordLocks();
    }
    bool TakeTableLocks(const std::vector<kvodb::TableLockRequest>& tables, const kvodb::StateHolder& holder,
        const std::string& userName, bool inTransaction) override
    {
        countdown_.Tick("TakeTableLocks");
        return StateStoreWrapper::TakeTableLocks(tables, holder, userName, inTransaction);
    }
    std::optional<int64_t> NextCounterValue(const std::string& name, int64_t limit) override
    {
        countdown_.Tick("NextCounterValue");
        return StateStoreWrapper::NextCounterValue(name, limit);
    }

private:
    std::unique_ptr<kvodb::StateStore> owned_;
    kvodb::StoreCountdown& countdown_;
};

std::vector<uint8_t> TableRequest(const std::vector<std::pair<int32_t, char>>& tables)
{
    std::vector<uint8_t> r;
    for (const auto& [recType, mode] : tables) {
        for (int32_t v : { kDbid, recType })
            for (int i = 0; i < 4; ++i)
                r.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
        r.push_back(static_cast<uint8_t>(mode));
    }
    return r;
}

class KvodbStateFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvodb::Engine::Instance().SetStateStoreOpener([this](const std::string& folder, int busyMs) {
            return std::make_unique<FaultyStateStore>(kvodb::SqliteStateStore::Open(folder, busyMs,
                                                          [](int64_t pid, int64_t start) {
                                                              return kvodb::ProcessAlive({ pid, start });
                                                          }),
                countdown_);
        });
        a_ = LogIn();
        b_ = LogIn();
    }
    void TearDown() override
    {
        (void)_FreeDbHandler_4(a_);
        (void)_FreeDbHandler_4(b_);
        kvodb::Engine::Instance().SetStateStoreOpener({});
    }

    int32_t LogIn()
    {
        int32_t h = KVODBCLI_NO_HANDLER;
        EXPECT_EQ(_CreateDbHandler_4(&h), kvodb::kOk);
        const KvConnParams p = server_.Params();
        EXPECT_EQ(_InitUserEx_8(h, &p), kvodb::kOk);
        EXPECT_EQ(_OpenDbExA_16(h, kDbid, TempServer::kDatabase, 0), kvodb::kOk);
        return h;
    }
    static int32_t LockTables(int32_t h, const std::vector<uint8_t>& r)
    {
        return _LockRecords_12(h, static_cast<int32_t>(r.size()), r.data());
    }
    // The record locks of the server as GetRecLocks hands them out.
    std::vector<uint8_t> RecordLocks()
    {
        int32_t bytes = 0;
        void* block = nullptr;
        EXPECT_EQ(_GetRecLocks_12(b_, &bytes, &block), kvodb::kOk);
        std::vector<uint8_t> out;
        if (block != nullptr)
            out.assign(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + bytes);
        _FreePtr_4(block);
        return out;
    }
    // Whether b can take the tables, shared or exclusive; what it took ends with its
    // transaction, rolled back at once.
    bool TablesFree(char mode)
    {
        EXPECT_EQ(_BeginTransaction_16(b_, "probe", 0, 0), kvodb::kOk);
        const int32_t rc = LockTables(b_, TableRequest({ { kCustomers, mode }, { kOrders, mode } }));
        EXPECT_EQ(_EndTransaction_8(b_, 0), kvodb::kOk);
        EXPECT_TRUE(rc == kvodb::kOk || rc == 10041) << rc;
        return rc == kvodb::kOk;
    }

    // Runs op on handler a with the n-th state call failing, n = 1, 2, ..., until it completes
    // without a fault. Every failed run must answer the failure and leave the record locks as
    // they were, with `unchanged` holding too and the handler still able to lock.
    void Countdown(const std::function<int32_t()>& op, const std::function<void()>& unchanged)
    {
        for (int n = 1; n <= 50; ++n) {
            SCOPED_TRACE("state call " + std::to_string(n) + " fails");
            const std::vector<uint8_t> before = RecordLocks();
            countdown_.Arm(n);
            const int32_t rc = op();
            const bool struck = countdown_.Struck();
            countdown_.Disarm();
            if (!struck) {
                EXPECT_EQ(rc, kvodb::kOk);
                EXPECT_GT(n, 1) << "the operation made no state call";
                return;
            }
            EXPECT_EQ(rc, kvodb::kWriteError);
            EXPECT_EQ(RecordLocks(), before);
            unchanged();
            EXPECT_EQ(_LockRecord_16(a_, kDbid, kOrders, 999), kvodb::kOk);
            EXPECT_EQ(_UnlockRecord_16(a_, kDbid, kOrders, 999), kvodb::kOk);
            if (::testing::Test::HasFailure())
                return;
        }
        ADD_FAILURE() << "the operation never completed";
    }

    TempServer server_;
    kvodb::StoreCountdown countdown_;
    int32_t a_ = KVODBCLI_NO_HANDLER;
    int32_t b_ = KVODBCLI_NO_HANDLER;
};

TEST_F(KvodbStateFaultTest, LockRecordIsTakenWholeOrNotAtAll)
{
    Countdown([&] { return _LockRecord_16(a_, kDbid, kCustomers, 7); },
        [&] {
            EXPECT_EQ(_LockRecord_16(b_, kDbid, kCustomers, 7), kvodb::kOk) << "taken by a failed run";
            EXPECT_EQ(_UnlockRecord_16(b_, kDbid, kCustomers, 7), kvodb::kOk);
        });
    EXPECT_EQ(_LockRecord_16(b_, kDbid, kCustomers, 7), 10005);
    char holder[KVODBCLI_HOLDER_SIZE] = {};
    EXPECT_EQ(_WhoMadeLock_20(b_, kDbid, kCustomers, 7, holder), kvodb::kOk);
    EXPECT_STREQ(holder, TempServer::kUser);
}

TEST_F(KvodbStateFaultTest, UnlockRecordReleasesWholeOrNotAtAll)
{
    ASSERT_EQ(_LockRecord_16(a_, kDbid, kCustomers, 8), kvodb::kOk);
    Countdown([&] { return _UnlockRecord_16(a_, kDbid, kCustomers, 8); },
        [&] { EXPECT_EQ(_LockRecord_16(b_, kDbid, kCustomers, 8), 10005) << "released by a failed run"; });
    EXPECT_EQ(_LockRecord_16(b_, kDbid, kCustomers, 8), kvodb::kOk);
}

TEST_F(KvodbStateFaultTest, TableLocksAreTakenAllOrNone)
{
    const std::vector<uint8_t> request = TableRequest({ { kCustomers, 'w' }, { kOrders, 'r' } });
    Countdown([&] { return LockTables(a_, request); },
        [&] { EXPECT_TRUE(TablesFree('w')) << "taken by a failed run"; });
    EXPECT_FALSE(TablesFree('r'));
}

TEST_F(KvodbStateFaultTest, CounterValueIsNotUsedUpByAFailure)
{
    int32_t first = 0;
    ASSERT_EQ(_GetNextId_12(b_, "faults", &first), kvodb::kOk);
    int32_t next = 0;
    Countdown([&] { return _GetNextId_12(a_, "faults", &next); }, [] {});
    EXPECT_EQ(next, first + 1);
}

TEST_F(KvodbStateFaultTest, LockQueriesReportTheFailure)
{
    ASSERT_EQ(_LockRecord_16(b_, kDbid, kCustomers, 5), kvodb::kOk);
    char holder[KVODBCLI_HOLDER_SIZE] = {};
    Countdown([&] { return _WhoMadeLock_20(a_, kDbid, kCustomers, 5, holder); }, [] {});
    EXPECT_STREQ(holder, TempServer::kUser);

    int32_t bytes = -1;
    void* block = nullptr;
    Countdown([&] { return _GetRecLocks_12(a_, &bytes, &block); },
        [&] { EXPECT_EQ(block, nullptr) << "a block handed out by a failed run"; });
    EXPECT_EQ(bytes, 28);
    _FreePtr_4(block);
}

} // namespace
