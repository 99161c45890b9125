// Storage faults under the engine's entries: the n-th storage call fails, for n = 1, 2, ...
// until the operation completes without a fault. After each failed run the operation has
// changed nothing (no half row, no half transaction) and the handler still works.
//
// The entries are compiled into this test (not loaded from libkvodbcli.so), so that the
// engine they reach is the one whose stores the test replaces.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KvoCliStl/KvoDbCliApi.h"
#include "kvodbcli/core/KvEngine.h"
#include "kvodbcli/storage/FaultyRecordStore.h"
#include "kvodbcli/storage/sqlite/KvDatabase.h"
#include "support/EntryRecords.h"
#include "support/TempServer.h"

using kvotest::TempServer;
using kvotest::cli::Rec;

namespace {

constexpr int32_t kDbid = TempServer::kDbid;

class KvodbFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvodb::Engine::Instance().SetStoreOpener([this](const std::string& path, int busyMs) {
            return std::make_unique<kvodb::FaultyRecordStore>(
                kvodb::Database::Open(path, busyMs), countdown_);
        });
        ASSERT_EQ(_CreateDbHandler_4(&h_), kvodb::kOk);
        const KvConnParams p = server_.Params();
        ASSERT_EQ(_InitUserEx_8(h_, &p), kvodb::kOk);
        ASSERT_EQ(_OpenDbExA_16(h_, kDbid, TempServer::kDatabase, 0), kvodb::kOk);
        dict_ = kvotest::cli::Describe(h_, kDbid);
        ASSERT_GE(dict_.FindTable("customer"), 0);
    }
    void TearDown() override
    {
        (void)_FreeDbHandler_4(h_);
        kvodb::Engine::Instance().SetStoreOpener({});
    }

    Rec Customer() const { return Rec(dict_, "customer"); }
    Rec Customer(int64_t id, const std::string& city) const
    {
        Rec r = Customer();
        r.Set("custid", id).SetText("name", "Fault " + std::to_string(id)).SetText("city", city);
        return r;
    }
    int32_t Write(decltype(&_NewRec_20) entry, Rec r)
    {
        void* p = r.Data();
        return entry(h_, kDbid, r.RecType(), r.Size(), &p);
    }
    // Every customer record, in identifier order (read with no fault armed).
    std::vector<uint8_t> Customers()
    {
        int32_t bytes = 0;
        void* block = nullptr;
        const int32_t rc = _GetAllRec_20(h_, kDbid, Customer().RecType(), &bytes, &block);
        EXPECT_TRUE(rc == kvodb::kOk || rc == kvodb::kNotFound) << rc;
        std::vector<uint8_t> out;
        if (rc == kvodb::kOk)
            out.assign(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + bytes);
        _FreePtr_4(block);
        return out;
    }
    void UseCustidOrder()
    {
        ASSERT_EQ(_DefineKey_16(h_, kDbid, Customer().RecType(), Customer().FieldNo("custid")), kvodb::kOk);
    }

    // Runs op with the n-th storage call failing, n = 1, 2, ..., until it completes without a
    // fault; returns the customers after that run. Every failed run must report its failure
    // and leave the customers as they were, with the handler still able to read.
    std::vector<uint8_t> Countdown(const std::function<int32_t()>& op)
    {
        for (int n = 1; n <= 200; ++n) {
            SCOPED_TRACE("storage call " + std::to_string(n) + " fails");
            const std::vector<uint8_t> before = Customers();
            countdown_.Arm(n);
            const int32_t rc = op();
            const bool struck = countdown_.Struck();
            countdown_.Disarm();
            if (!struck) {
                EXPECT_EQ(rc, kvodb::kOk);
                EXPECT_GT(n, 1) << "the operation made no storage call";
                return Customers();
            }
            EXPECT_EQ(rc, kvodb::kWriteError);
            EXPECT_EQ(Customers(), before);
            void* rec = nullptr;
            EXPECT_EQ(_FirstRec_20(h_, kDbid, Customer().RecType(), Customer().Size(), &rec), kvodb::kOk);
            _FreePtr_4(rec);
            if (::testing::Test::HasFailure())
                break;
        }
        ADD_FAILURE() << "the operation never completed";
        return {};
    }

    TempServer server_;
    kvodb::StoreCountdown countdown_;
    int32_t h_ = KVODBCLI_NO_HANDLER;
    DbStruct dict_;
};

TEST_F(KvodbFaultTest, NewRecIsWholeOrAbsent)
{
    const std::vector<uint8_t> before = Customers();
    const std::vector<uint8_t> after = Countdown([&] { return Write(&_NewRec_20, Customer(100, "Pecs")); });
    EXPECT_EQ(after.size(), before.size() + static_cast<std::size_t>(Customer().Size()));
}

TEST_F(KvodbFaultTest, ModRecIsWholeOrAbsent)
{
    UseCustidOrder();
    const std::vector<uint8_t> before = Customers();
    const std::vector<uint8_t> after = Countdown([&] { return Write(&_ModRec_20, Customer(1, "Szeged")); });
    EXPECT_EQ(after.size(), before.size());
    EXPECT_NE(after, before);
}

TEST_F(KvodbFaultTest, DelRecIsWholeOrAbsent)
{
    UseCustidOrder();
    const std::vector<uint8_t> before = Customers();
    const std::vector<uint8_t> after = Countdown([&] { return Write(&_DelRec_20, Customer(2, "")); });
    EXPECT_EQ(after.size() + static_cast<std::size_t>(Customer().Size()), before.size());
}

TEST_F(KvodbFaultTest, TransactionCommitsAllOrNothing)
{
    UseCustidOrder();
    const std::vector<uint8_t> before = Customers();
    const std::vector<uint8_t> after = Countdown([&] {
        int32_t rc = _BeginTransaction_16(h_, "t", 0, 0);
        if (rc != kvodb::kOk)
            return rc;
        for (auto step :
            { std::function<int32_t()>([&] { return Write(&_NewRec_20, Customer(101, "Gyor")); }),
                std::function<int32_t()>([&] { return Write(&_NewRec_20, Customer(102, "Eger")); }),
                std::function<int32_t()>([&] { return Write(&_ModRec_20, Customer(1, "Vac")); }) }) {
            rc = step();
            if (rc != kvodb::kOk) {
                EXPECT_EQ(_EndTransaction_8(h_, 0), kvodb::kOk);
                return rc;
            }
        }
        return _EndTransaction_8(h_, 1);
    });
    EXPECT_EQ(after.size(), before.size() + 2 * static_cast<std::size_t>(Customer().Size()));
}

} // namespace
