// libkvodbcli.so against raw SQLite on the same records in the same file: 100,000 inserts
// in one transaction, reading all 100,000 records as one block, walks from the first record
// to the last and back in identifier order and by a text key, and finding records by a
// unique key. Compare the items_per_second of each Kvodb* benchmark with its Raw* partner
// of the same arguments (scripts/bench.sh prints the ratios).
//
// The Pg* benchmarks run the same bodies on a server on PostgreSQL (a throw-away cluster
// of tests/support/TempPgCluster over its local socket, reached through a connection
// service), in real time since most of their work is the server's: the walks inside the
// handler's transaction (where the engine's cursor reads ahead a batch of records) and one
// walk outside it (every move a query, so one iteration only), and PgRoundTrip, one trivial
// query on the same socket. Without the PostgreSQL server programs they are skipped with
// the reason. scripts/bench.sh prints them beside the SQLite figures, with no target.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KvoCliStl/DbStruct.h"
#include "KvoCliStl/KvConnParams.h"
#include "KvoCliStl/KvoDbCliApi.h"
#include "bench/BenchServer.h"
#include "kvodbcli/catalogue/KvServer.h"
#include "kvodbcli/storage/postgres/PgSql.h"
#include "support/TempPgCluster.h"

namespace {

using kvobench::kDbid;
using kvobench::kRecords;
constexpr int32_t kRecType = 10000;

enum class Backend { SQLite, Pg };

// One server with the bench database, a user, a logged-in handler and the records'
// images, set up at its first use for the whole run and removed at its end: in a
// temporary folder, or in the database of the process on a PostgreSQL cluster.
class Bench {
public:
    static Bench& Get() { return *Get(Backend::SQLite, nullptr); }
    // Null with the reason in why when there is no PostgreSQL server to run.
    // Each bench is a static made once its server is up, so that it is freed before the
    // engine and the cluster it uses.
    static Bench* Get(Backend backend, std::string* why)
    {
        if (backend == Backend::SQLite) {
            static Bench lite { std::string() };
            return &lite;
        }
        static std::string pgWhy;
        static const std::unique_ptr<Bench> pg = []() -> std::unique_ptr<Bench> {
            kvotest::TempPgCluster* cluster = kvotest::TempPgCluster::BinDir(&pgWhy).empty()
                ? nullptr
                : kvotest::TempPgCluster::Shared(&pgWhy);
            if (!cluster) {
                if (pgWhy.empty())
                    pgWhy = "no PostgreSQL cluster";
                return nullptr;
            }
            return std::unique_ptr<Bench>(new Bench(std::string(kvodb::kPgPrefix) + cluster->Service("kvobench")));
        }();
        if (!pg && why)
            *why = pgWhy;
        return pg.get();
    }

    int32_t handle = 0;
    int32_t size = 0;
    std::vector<std::vector<uint8_t>> images;
    std::string file;     // the SQLite database file (empty on PostgreSQL)
    std::string location; // the server text

    void Truncate()
    {
        _TruncateFile_12(handle, kDbid, kRecType);
        filled_ = false;
    }
    // Makes the table hold exactly the bench records (again only after a change).
    void Fill()
    {
        if (filled_)
            return;
        Truncate();
        _BeginTransaction_16(handle, "fill", 0, 0);
        for (auto& img : images) {
            void* p = img.data();
            _NewRec_20(handle, kDbid, kRecType, size, &p);
        }
        filled_ = _EndTransaction_8(handle, 1) == 0;
    }
    ~Bench()
    {
        _FreeDbHandler_4(handle);
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

private:
    // On a new temporary folder for an empty location.
    explicit Bench(const std::string& where)
    {
        const std::string folder = where.empty() ? kvobench::MakeServer("kvodbcli-bench", dir_) : kvobench::MakeServerAt(where);
        location = folder;
        if (where.empty())
            file = folder + "/BENCH.db";
        KvConnParams p = kvobench::LogInParams(folder);
        if (_CreateDbHandler_4(&handle) != 0 || _InitUserEx_8(handle, &p) != 0
            || _OpenDbExA_16(handle, kDbid, "BENCH", 0) != 0)
            std::abort();

        void* image = nullptr;
        int32_t length = 0;
        _GetDbDescription_16(handle, kDbid, &image, &length);
        DbStruct d;
        d.Load(image, static_cast<std::size_t>(length), "BENCH", kDbid);
        _FreePtr_4(image);
        DbRecordEntry r = d.GetRecordEntry(kRecType);
        size = r.length - r.dataOffset;
        auto at = [&](const char* field) { return d.GetFieldEntry("rec", field).offset - r.dataOffset; };
        for (int i = 0; i < kRecords; ++i) {
            std::vector<uint8_t> img(static_cast<std::size_t>(size));
            kvobench::FillRecord(img, i, at);
            images.push_back(std::move(img));
        }
    }

    std::string dir_;
    bool filled_ = false;
};

// The bench server on backend, or null after skipping state with the reason.
Bench* Need(benchmark::State& state, Backend backend)
{
    std::string why;
    Bench* b = Bench::Get(backend, &why);
    if (!b) {
        std::replace(why.begin(), why.end(), ',', ';'); // the reason goes into CSV output
        state.SkipWithError(why.c_str());
    }
    return b;
}

// A raw connection to the same file, with the statements the engine's storage answers to.
struct Raw {
    sqlite3* db = nullptr;
    explicit Raw(const std::string& file)
    {
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db, 10000);
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    }
    ~Raw() { sqlite3_close_v2(db); }
};

void NewRecOn(benchmark::State& state, Bench& b)
{
    for (auto _ : state) {
        state.PauseTiming();
        b.Truncate();
        state.ResumeTiming();
        _BeginTransaction_16(b.handle, "insert", 0, 0);
        for (auto& img : b.images) {
            void* p = img.data();
            if (_NewRec_20(b.handle, kDbid, kRecType, b.size, &p) != 0)
                state.SkipWithError("NewRec failed");
        }
        _EndTransaction_8(b.handle, 1);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void KvodbNewRec(benchmark::State& state)
{
    NewRecOn(state, Bench::Get());
}

void RawInsert(benchmark::State& state)
{
    Bench& b = Bench::Get();
    Raw raw(b.file);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(
        raw.db, "INSERT INTO \"T_REC\"(img, \"K_ID\", \"K_NAME\") VALUES(?, ?, ?)", -1, &s, nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        b.Truncate();
        state.ResumeTiming();
        sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (auto& img : b.images) {
            int32_t id;
            std::memcpy(&id, img.data(), 4);
            const char* name = reinterpret_cast<const char*>(img.data() + 4);
            sqlite3_bind_blob(s, 1, img.data(), b.size, SQLITE_STATIC);
            sqlite3_bind_int64(s, 2, id);
            sqlite3_bind_blob(s, 3, name, static_cast<int>(strnlen(name, 24)), SQLITE_STATIC);
            if (sqlite3_step(s) != SQLITE_DONE)
                state.SkipWithError("raw insert failed");
            sqlite3_reset(s);
        }
        sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(s);
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void GetAllRecOn(benchmark::State& state, Bench& b)
{
    b.Fill();
    for (auto _ : state) {
        int32_t bytes = 0;
        void* block = nullptr;
        if (_GetAllRec_20(b.handle, kDbid, kRecType, &bytes, &block) != 0 || bytes != kRecords * b.size)
            state.SkipWithError("GetAllRec failed");
        benchmark::DoNotOptimize(block);
        _FreePtr_4(block);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void KvodbGetAllRec(benchmark::State& state)
{
    GetAllRecOn(state, Bench::Get());
}

void RawSelect(benchmark::State& state)
{
    Bench& b = Bench::Get();
    b.Fill();
    Raw raw(b.file);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw.db, "SELECT img FROM \"T_REC\" ORDER BY id", -1, &s, nullptr);
    for (auto _ : state) {
        std::vector<uint8_t> block;
        while (sqlite3_step(s) == SQLITE_ROW) {
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, 0));
            block.insert(block.end(), p, p + sqlite3_column_bytes(s, 0));
        }
        sqlite3_reset(s);
        if (block.size() != static_cast<std::size_t>(kRecords) * static_cast<std::size_t>(b.size))
            state.SkipWithError("raw select failed");
        benchmark::DoNotOptimize(block.data());
    }
    sqlite3_finalize(s);
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// Walks one entry call per record: arg 0 is the order (0 identifiers, 1 the text key
// "name"), arg 1 the direction (0 FirstRec + NextRec, 1 LastRec + PrevRec). In a
// transaction, each walk runs inside the handler's transaction (rolled back at its end).
void WalkOn(benchmark::State& state, Bench& b, bool inTransaction)
{
    b.Fill();
    _DefineKey_16(b.handle, kDbid, kRecType, state.range(0) == 0 ? -1 : 1);
    const bool back = state.range(1) != 0;
    auto start = back ? _LastRec_20 : _FirstRec_20;
    auto step = back ? _PrevRec_20 : _NextRec_20;
    for (auto _ : state) {
        if (inTransaction)
            _BeginTransaction_16(b.handle, "walk", 0, 0);
        int n = 0;
        void* rec = nullptr;
        for (int32_t rc = start(b.handle, kDbid, kRecType, b.size, &rec); rc == 0;
             rc = step(b.handle, kDbid, kRecType, b.size, &rec)) {
            benchmark::DoNotOptimize(rec);
            _FreePtr_4(rec);
            ++n;
        }
        if (inTransaction)
            _EndTransaction_8(b.handle, 0);
        if (n != kRecords)
            state.SkipWithError("walk incomplete");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void KvodbWalk(benchmark::State& state)
{
    WalkOn(state, Bench::Get(), false);
}

// The same rows in the same order stepped by one raw statement, each image copied out.
void RawWalk(benchmark::State& state)
{
    Bench& b = Bench::Get();
    b.Fill();
    Raw raw(b.file);
    const bool back = state.range(1) != 0;
    const char* const orders[2][2] = { { "id", "id DESC" }, { "\"K_NAME\", id", "\"K_NAME\" DESC, id DESC" } };
    std::string sql = "SELECT id, img FROM \"T_REC\" ORDER BY ";
    sql.append(orders[state.range(0) == 0 ? 0 : 1][back ? 1 : 0]);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw.db, sql.c_str(), -1, &s, nullptr);
    std::vector<uint8_t> record(static_cast<std::size_t>(b.size));
    for (auto _ : state) {
        int n = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::memcpy(record.data(), sqlite3_column_blob(s, 1),
                std::min<std::size_t>(record.size(), static_cast<std::size_t>(sqlite3_column_bytes(s, 1))));
            benchmark::DoNotOptimize(record.data());
            ++n;
        }
        sqlite3_reset(s);
        if (n != kRecords)
            state.SkipWithError("raw walk incomplete");
    }
    sqlite3_finalize(s);
    state.SetItemsProcessed(state.iterations() * kRecords);
}

constexpr int kLookups = 20000;

// The identifiers looked up, spread over the table.
int32_t LookupId(int i)
{
    return static_cast<int32_t>((static_cast<int64_t>(i) * 7919) % kRecords);
}

void FindRecOn(benchmark::State& state, Bench& b)
{
    b.Fill();
    _DefineKey_16(b.handle, kDbid, kRecType, 0);
    std::vector<uint8_t> probe(static_cast<std::size_t>(b.size), 0);
    for (auto _ : state) {
        for (int i = 0; i < kLookups; ++i) {
            int32_t id = LookupId(i);
            std::memcpy(probe.data(), &id, 4);
            void* p = probe.data();
            if (_FindRec_20(b.handle, kDbid, kRecType, b.size, &p) != 0)
                state.SkipWithError("FindRec failed");
        }
        benchmark::DoNotOptimize(probe.data());
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
}

void KvodbFindRec(benchmark::State& state)
{
    FindRecOn(state, Bench::Get());
}

void RawLookup(benchmark::State& state)
{
    Bench& b = Bench::Get();
    b.Fill();
    Raw raw(b.file);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw.db, "SELECT id, img FROM \"T_REC\" WHERE \"K_ID\" = ?", -1, &s, nullptr);
    std::vector<uint8_t> record(static_cast<std::size_t>(b.size));
    for (auto _ : state) {
        for (int i = 0; i < kLookups; ++i) {
            sqlite3_bind_int64(s, 1, LookupId(i));
            if (sqlite3_step(s) != SQLITE_ROW)
                state.SkipWithError("raw lookup failed");
            else
                std::memcpy(record.data(), sqlite3_column_blob(s, 1),
                    std::min<std::size_t>(record.size(), static_cast<std::size_t>(sqlite3_column_bytes(s, 1))));
            sqlite3_reset(s);
        }
        benchmark::DoNotOptimize(record.data());
    }
    sqlite3_finalize(s);
    state.SetItemsProcessed(state.iterations() * kLookups);
}

// The PostgreSQL server's partners of the Kvodb* benchmarks. PgKvodbWalk has a third
// argument: 1 inside the handler's transaction, 0 outside.
void PgKvodbNewRec(benchmark::State& state)
{
    if (Bench* b = Need(state, Backend::Pg))
        NewRecOn(state, *b);
}

void PgKvodbGetAllRec(benchmark::State& state)
{
    if (Bench* b = Need(state, Backend::Pg))
        GetAllRecOn(state, *b);
}

void PgKvodbWalk(benchmark::State& state)
{
    if (Bench* b = Need(state, Backend::Pg))
        WalkOn(state, *b, state.range(2) != 0);
}

void PgKvodbFindRec(benchmark::State& state)
{
    if (Bench* b = Need(state, Backend::Pg))
        FindRecOn(state, *b);
}

// One trivial query and its answer on a connection of its own to the bench server: the
// round trip over the local socket that a query of the engine costs at the least.
void PgRoundTrip(benchmark::State& state)
{
    Bench* b = Need(state, Backend::Pg);
    if (!b)
        return;
    kvodb::PgConn c;
    c.Connect(kvodb::PgConnInfo(b->location));
    for (auto _ : state)
        c.Exec("SELECT 1", kvodb::PgWork::Read);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(KvodbNewRec)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(RawInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(KvodbGetAllRec)->Unit(benchmark::kMillisecond);
BENCHMARK(RawSelect)->Unit(benchmark::kMillisecond);
BENCHMARK(KvodbWalk)->ArgsProduct({ { 0, 1 }, { 0, 1 } })->Unit(benchmark::kMillisecond);
BENCHMARK(RawWalk)->ArgsProduct({ { 0, 1 }, { 0, 1 } })->Unit(benchmark::kMillisecond);
BENCHMARK(KvodbFindRec)->Unit(benchmark::kMillisecond);
BENCHMARK(RawLookup)->Unit(benchmark::kMillisecond);

BENCHMARK(PgRoundTrip)->UseRealTime();
BENCHMARK(PgKvodbNewRec)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(PgKvodbGetAllRec)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PgKvodbWalk)->ArgsProduct({ { 0, 1 }, { 0, 1 }, { 1 } })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PgKvodbWalk)->Args({ 0, 0, 0 })->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PgKvodbFindRec)->Unit(benchmark::kMillisecond)->UseRealTime();
