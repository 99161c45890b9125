// The record stores under the engine, side by side: a cursor walk over the 100,000 records
// of the bench database (bench/BenchServer.h), first to last, on the SQLite store (a file)
// and on the PostgreSQL store (a throw-away cluster of tests/support/TempPgCluster, over
// its local socket). Arguments: store (0 SQLite, 1 PostgreSQL), key (-1 identifier order,
// 1 the text key "name"), transaction (1: the walk runs inside the store's transaction,
// where the PostgreSQL store reads ahead). items_per_second counts records; the counter
// time_per_move (seconds) is the cost of one navigation call. Real time: the PostgreSQL
// store's work is mostly the server's. scripts/bench.sh prints them as
// information rows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchServer.h"
#include "kvodbcli/schema/KvSchema.h"
#include "kvodbcli/storage/postgres/PgDatabase.h"
#include "kvodbcli/storage/sqlite/KvDatabase.h"
#include "support/TempDir.h"
#include "support/TempPgCluster.h"

namespace {

using kvobench::kRecords;

// A store of each kind, made and filled with the bench records at its first use and kept
// for the whole run.
class Stores {
public:
    static Stores& Get()
    {
        static Stores stores;
        return stores;
    }

    // Null with the reason in why when there is no PostgreSQL server to run.
    kvodb::RecordStore* Store(int kind, std::string& why)
    {
        if (kind == 0) {
            if (!lite_) {
                const std::string path = (dir_ / "bench.kvdb").string();
                kvodb::Database::Create(path, schema_, kvobench::kSchema);
                lite_ = kvodb::Database::Open(path, 5000);
                Fill(*lite_);
            }
            return lite_.get();
        }
        if (!pg_) {
            if (kvotest::TempPgCluster::BinDir(&why).empty())
                return nullptr;
            kvotest::TempPgCluster* cluster = kvotest::TempPgCluster::Shared(&why);
            if (!cluster)
                return nullptr;
            kvodb::PgDatabase::Create(cluster->ConnInfo(), schema_, kvobench::kSchema);
            pg_ = kvodb::PgDatabase::Open(cluster->ConnInfo(), schema_.name, 5000);
            Fill(*pg_);
        }
        return pg_.get();
    }

private:
    Stores()
        : schema_(kvodb::ParseSchema(kvobench::kSchema, "bench.kvs"))
    {
    }

    void Fill(kvodb::RecordStore& s) const
    {
        const kvodb::TableDef& t = schema_.tables[0];
        auto at = [&t](const char* field) {
            return t.fields[static_cast<std::size_t>(t.FindField(field))].offset;
        };
        std::vector<uint8_t> img(static_cast<std::size_t>(t.dataSize));
        s.Begin();
        for (int i = 0; i < kRecords; ++i) {
            kvobench::FillRecord(img, i, at);
            (void)s.Insert(0, img.data());
        }
        s.Commit();
    }

    kvodb::SchemaDef schema_;
    kvotest::TempDir dir_;
    std::unique_ptr<kvodb::Database> lite_;
    std::unique_ptr<kvodb::PgDatabase> pg_;
};

void StoreWalk(benchmark::State& state)
{
    const int kind = static_cast<int>(state.range(0));
    const int key = static_cast<int>(state.range(1));
    const bool inTransaction = state.range(2) != 0;
    std::string why;
    kvodb::RecordStore* s = Stores::Get().Store(kind, why);
    if (!s) {
        std::replace(why.begin(), why.end(), ',', ';'); // the reason goes into CSV output
        state.SkipWithError(why.c_str());
        return;
    }
    int64_t moves = 0;
    for (auto _ : state) {
        if (inTransaction)
            s->Begin();
        std::unique_ptr<kvodb::Cursor> c = s->OpenCursor(0, key);
        kvodb::StoredRecord r;
        int n = 0;
        for (bool ok = c->Move(kvodb::StoreMove::First, r); ok; ok = c->Move(kvodb::StoreMove::Next, r))
            ++n;
        if (inTransaction)
            s->Rollback();
        moves += n + 1;
        if (n != kRecords) {
            state.SkipWithError("the walk did not give every record");
            return;
        }
        benchmark::DoNotOptimize(r.id);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.counters["time_per_move"] = benchmark::Counter(
        static_cast<double>(moves), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(StoreWalk)
    ->ArgNames({ "store", "key", "tx" })
    ->ArgsProduct({ { 0, 1 }, { -1, 1 }, { 0, 1 } })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
