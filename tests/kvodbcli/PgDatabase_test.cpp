// What the PostgreSQL record store does beyond the common contract (that is in
// RecordStoreContract_test.cpp): identifiers never handed out twice, a waiting connection
// seen waiting on the server, lost connections, names and databases it refuses, missing
// key values handled as the SQLite store handles them. On a throw-away cluster; skipped
// without the server programs.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/schema/KvRecord.h"
#include "kvodbcli/schema/KvSchema.h"
#include "kvodbcli/storage/postgres/PgDatabase.h"
#include "kvodbcli/storage/postgres/PgSql.h"
#include "kvodbcli/storage/sqlite/KvDatabase.h"
#include "support/TempDir.h"
#include "support/TempPgCluster.h"

using namespace kvodb;

namespace {

const char* const kSchema = R"(database PGONLY 41
table item
  field num   l unique
  field price F key
  field tag   c 8
)";

class PgDatabaseTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (kvotest::TempPgCluster::BinDir(&why).empty())
            GTEST_SKIP() << why;
        pg_ = kvotest::TempPgCluster::Shared(&why);
        ASSERT_NE(pg_, nullptr) << why;
        static int serial = 0;
        schema_ = ParseSchema(kSchema, "pgonly.kvs");
        schema_.name = "PGONLY" + std::to_string(++serial);
        PgDatabase::Create(pg_->ConnInfo(), schema_, kSchema);
        a_ = Open();
    }

    std::unique_ptr<PgDatabase> Open(int busyMs = 10000) const
    {
        return PgDatabase::Open(pg_->ConnInfo(), schema_.name, busyMs);
    }

    std::vector<uint8_t> Image(int32_t num, double price = 0) const
    {
        const TableDef& t = schema_.tables[0];
        std::vector<uint8_t> data(static_cast<std::size_t>(t.dataSize), 0);
        SetFieldInt(t.fields[0], data.data(), num);
        std::memcpy(data.data() + t.fields[1].offset, &price, sizeof price);
        return data;
    }

    int64_t Insert(RecordStore& s, int32_t num, double price = 0) const
    {
        std::vector<uint8_t> data = Image(num, price);
        return s.Insert(0, data.data());
    }

    // A connection of the test's own to the cluster's database.
    std::unique_ptr<PgConn> Admin() const
    {
        auto c = std::make_unique<PgConn>();
        c->Connect(pg_->ConnInfo());
        return c;
    }

    static int32_t CodeOf(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const KvodbError& e) {
            return e.GetCode();
        }
        return kOk;
    }

    kvotest::TempPgCluster* pg_ = nullptr;
    SchemaDef schema_;
    std::unique_ptr<PgDatabase> a_;
};

TEST_F(PgDatabaseTest, IdentifiersAreNeverHandedOutTwice)
{
    const int64_t first = Insert(*a_, 1);
    const int64_t last = Insert(*a_, 2);
    ASSERT_TRUE(a_->Delete(0, last));
    const int64_t afterDelete = Insert(*a_, 3);
    EXPECT_GT(afterDelete, last);
    a_->Begin();
    const int64_t rolledBack = Insert(*a_, 4);
    a_->Rollback();
    const int64_t afterRollback = Insert(*a_, 5);
    EXPECT_GT(afterRollback, rolledBack);
    std::vector<uint8_t> data = Image(6);
    a_->Put(0, afterRollback + 50, data.data());
    const int64_t afterPut = Insert(*a_, 7);
    EXPECT_GT(afterPut, afterRollback + 50);
    // A record put back below the sequence does not lower it.
    ASSERT_TRUE(a_->Delete(0, first));
    std::vector<uint8_t> back = Image(8);
    a_->Put(0, first, back.data());
    EXPECT_GT(Insert(*a_, 9), afterPut);
}

TEST_F(PgDatabaseTest, ASecondConnectionIsSeenWaitingForTheLockAndGoesOnWhenItIsFreed)
{
    constexpr int kLong = 600000;
    const struct {
        const char* name;
        std::function<std::unique_ptr<PgDatabase>()> open;
    } cases[] = {
        { "opened with a long busy time", [this] { return Open(kLong); } },
        { "busy time set in a transaction rolled back",
            [this] {
                std::unique_ptr<PgDatabase> b = Open(1);
                b->Begin();
                b->SetBusyTimeout(kLong);
                b->Rollback();
                return b;
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PgDatabase> b = c.open();
        a_->Begin();
        (void)Insert(*a_, static_cast<int32_t>(a_->Count(0)));
        auto waiting = std::async(std::launch::async, [&b] {
            b->Begin();
            return b->InTransaction();
        });
        // The server shows b waiting for the advisory lock that a holds.
        std::unique_ptr<PgConn> admin = Admin();
        PgParams none;
        for (;;) {
            PgResult r = admin->Query(
                "SELECT count(*)::int8 FROM pg_locks WHERE locktype = 'advisory' AND NOT granted", none,
                PgWork::Read);
            if (r.Int(0, 0) > 0)
                break;
            if (waiting.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
                a_->Rollback();
                FAIL() << "b did not wait for the lock";
            }
        }
        a_->Commit();
        EXPECT_TRUE(waiting.get());
        EXPECT_EQ(b->Count(0), a_->Count(0));
        b->Rollback();
    }
}

TEST_F(PgDatabaseTest, ALostConnectionIsAReadOrWriteError)
{
    const struct {
        const char* name;
        std::function<void(PgDatabase&)> call;
        int32_t code;
    } cases[] = {
        { "read", [](PgDatabase& s) { (void)s.Count(0); }, kReadError },
        { "walk",
            [](PgDatabase& s) {
                StoredRecord r;
                (void)s.OpenCursor(0, 0)->Move(StoreMove::First, r);
            },
            kReadError },
        { "write", [this](PgDatabase& s) { (void)Insert(s, 9); }, kWriteError },
        { "commit",
            [this](PgDatabase& s) {
                s.Begin();
                (void)Insert(s, 10);
                // The server ends the session between the write and the commit.
                std::unique_ptr<PgConn> admin = Admin();
                PgParams none;
                (void)admin->Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                   "datname = current_database() AND pid <> pg_backend_pid() AND state = "
                                   "'idle in transaction'",
                    none, PgWork::Write);
                s.Commit();
            },
            kWriteError },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PgDatabase> s = Open();
        std::unique_ptr<PgConn> admin = Admin();
        PgParams none;
        if (std::string(c.name) != "commit")
            (void)admin->Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                               "datname = current_database() AND pid <> pg_backend_pid() AND state = 'idle'",
                none, PgWork::Write);
        EXPECT_EQ(CodeOf([&] { c.call(*s); }), c.code);
        EXPECT_FALSE(s->InTransaction());
        s->Rollback(); // never throws
    }
    a_ = Open();
    EXPECT_EQ(a_->Count(0), 0);
}

TEST_F(PgDatabaseTest, RefusesWhatItCannotOpenOrCreate)
{
    SchemaDef bad = schema_;
    bad.name = "X\"; DROP SCHEMA public CASCADE; --";
    const struct {
        const char* name;
        std::function<void()> call;
        int32_t code;
    } cases[] = {
        { "no such database", [&] { (void)PgDatabase::Open(pg_->ConnInfo(), "NOSUCH", 1000); },
            kUnknownDatabase },
        { "no server",
            [&] {
                (void)PgDatabase::Open(
                    "host=/nonexistent port=1 user=postgres dbname=kvotest", schema_.name, 1000);
            },
            kReadError },
        { "database exists", [&] { PgDatabase::Create(pg_->ConnInfo(), schema_, kSchema); }, kWriteError },
        { "not a name", [&] { PgDatabase::Create(pg_->ConnInfo(), bad, kSchema); }, kServerError },
        { "open not a name", [&] { (void)PgDatabase::Open(pg_->ConnInfo(), bad.name, 1000); }, kServerError },
    };
    (void)Insert(*a_, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CodeOf(c.call), c.code);
    }
    // The existing database is untouched.
    EXPECT_EQ(a_->Count(0), 1);
    EXPECT_EQ(a_->SchemaText(), kSchema);
    EXPECT_EQ(a_->Schema().dbid, 41);
    EXPECT_TRUE(PgDatabase::Drop(pg_->ConnInfo(), schema_.name));
    EXPECT_FALSE(PgDatabase::Drop(pg_->ConnInfo(), schema_.name));
}

// The same calls on both stores give the same records: a NaN key value (stored as NULL) is
// ordered first and found only from the ends.
TEST_F(PgDatabaseTest, MissingKeyValuesAsInTheSqliteStore)
{
    kvotest::TempDir dir;
    const std::string path = (dir / "same.kvdb").string();
    Database::Create(path, schema_, kSchema);
    std::unique_ptr<Database> lite = Database::Open(path, 1000);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double prices[] = { 2, nan, -1, nan, 5, 2 };
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Insert(*lite, i, prices[i]), Insert(*a_, i, prices[i]));
    }
    auto trace = [&prices](RecordStore& s, bool inTransaction) {
        if (inTransaction)
            s.Begin();
        std::vector<int64_t> out;
        for (auto [start, step] :
            { std::pair { StoreMove::First, StoreMove::Next }, { StoreMove::Last, StoreMove::Prev } }) {
            std::unique_ptr<Cursor> c = s.OpenCursor(0, 1);
            StoredRecord r;
            for (bool ok = c->Move(start, r); ok; ok = c->Move(step, r))
                out.push_back(r.id);
            out.push_back(-1);
            // From a record with a missing value, both ways.
            for (StoreMove m : { StoreMove::Next, StoreMove::Prev }) {
                StoredRecord at;
                EXPECT_TRUE(s.ReadById(0, 2, at));
                c->Place(at);
                out.push_back(c->Move(m, r) ? r.id : 0);
            }
            out.push_back(-2);
        }
        RecordBlock block;
        std::vector<uint8_t> probe(static_cast<std::size_t>(s.RecordSize(0)), 0);
        std::memcpy(probe.data() + s.Schema().tables[0].fields[1].offset, &prices[0], sizeof prices[0]);
        s.List(0, 1, StoreRange::Greater, probe.data(), probe.data(), block);
        out.push_back(static_cast<int64_t>(block.Size()));
        if (inTransaction)
            s.Rollback();
        return out;
    };
    for (bool inTransaction : { false, true }) {
        SCOPED_TRACE(inTransaction ? "in a transaction" : "outside a transaction");
        EXPECT_EQ(trace(*a_, inTransaction), trace(*lite, inTransaction));
    }
}

} // namespace

// Databases opened on one session (the stores of one handler) share its transaction: the
// last to commit commits for all, a rollback of one takes the others' writes along.
TEST_F(PgDatabaseTest, DatabasesOfOneSessionCommitTogetherOrNotAtAll)
{
    SchemaDef second = schema_;
    second.name = schema_.name + "B";
    PgDatabase::Create(pg_->ConnInfo(), second, kSchema);
    auto session = std::make_shared<PgSession>(pg_->ConnInfo());
    std::unique_ptr<PgDatabase> one = PgDatabase::Open(session, schema_.name, 10000);
    std::unique_ptr<PgDatabase> two = PgDatabase::Open(session, second.name, 10000);
    std::unique_ptr<PgDatabase> otherOne = Open();
    std::unique_ptr<PgDatabase> otherTwo = PgDatabase::Open(pg_->ConnInfo(), second.name, 10000);

    struct Case {
        const char* what;
        bool rollbackFirst; // the first store rolls back, the second tries to commit
        int32_t num; // of the records written (the key is unique)
    };
    for (const Case& c : { Case { "both commit", false, 1 }, Case { "the first rolls back", true, 2 } }) {
        SCOPED_TRACE(c.what);
        const int64_t before1 = otherOne->Count(0);
        const int64_t before2 = otherTwo->Count(0);
        one->Begin();
        two->Begin();
        (void)Insert(*one, c.num);
        (void)Insert(*two, c.num);
        if (c.rollbackFirst) {
            one->Rollback();
            EXPECT_FALSE(one->InTransaction());
            EXPECT_TRUE(two->InTransaction());
            try {
                two->Commit();
                ADD_FAILURE() << "a commit after another store's rollback succeeded";
            } catch (const KvodbError& e) {
                EXPECT_EQ(e.GetCode(), kWriteError);
            }
            EXPECT_EQ(otherOne->Count(0), before1);
            EXPECT_EQ(otherTwo->Count(0), before2);
        } else {
            one->Commit();
            // Not yet visible: the second store is still in the transaction.
            EXPECT_EQ(otherOne->Count(0), before1);
            two->Commit();
            EXPECT_EQ(otherOne->Count(0), before1 + 1);
            EXPECT_EQ(otherTwo->Count(0), before2 + 1);
        }
        EXPECT_FALSE(two->InTransaction());
        EXPECT_EQ(session->Participants(), 0);
    }

    // A write of a store outside its own transaction while another store of the session
    // holds one runs in it, under its own database's lock, and ends with it.
    const int64_t before = otherTwo->Count(0);
    one->Begin();
    (void)Insert(*two, 3);
    EXPECT_EQ(otherTwo->Count(0), before);
    EXPECT_EQ(two->Count(0), before + 1);
    one->Rollback();
    EXPECT_EQ(otherTwo->Count(0), before);
    EXPECT_EQ(two->Count(0), before);

    // A new transaction works after all that, and writes outside one commit at once.
    (void)Insert(*two, 4);
    EXPECT_EQ(otherTwo->Count(0), before + 1);
}
