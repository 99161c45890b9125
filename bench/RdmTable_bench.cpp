// The table object's walk against the bare entry walk, on one server of 100,000 records
// with libkvodbcli.so loaded into the process-wide entry table as the class library loads
// it at start-up:
//   TableWalk  RdmTable Move first / next over the whole table in identifier order, the
//              text of three fields (id, name, value) read per record;
//   EntryWalk  FirstRec + NextRec through the same entry table on the same handler, key
//              and rows, no text conversion.
// scripts/bench.sh prints the ratio of their items_per_second.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "KvoCliStl/DbDesc.h"
#include "KvoCliStl/FunctionLoader.h"
#include "KvoCliStl/KvBlock.h"
#include "KvoCliStl/KvConnParams.h"
#include "KvoCliStl/RdmTable.h"
#include "bench/BenchServer.h"

namespace {

using kvobench::kDatabase;
using kvobench::kDbid;
using kvobench::kRecords;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "RdmTable_bench: %s\n", what);
    std::abort();
}

// The server, the loaded client library, one logged-in handler with BENCH open and the
// descriptor built from its description image; the records are written once through the
// entry table. Set up on first use, removed at the end of the run.
class Bench {
public:
    static Bench& Get()
    {
        static Bench bench;
        return bench;
    }

    int32_t handle = 0;
    int32_t recType = 0;
    int32_t size = 0;
    int32_t idField = -1; // field number of the key "id"
    std::size_t idAt = 0; // its offset in a record image
    DbDesc desc;

private:
    Bench()
    {
        const std::string folder = kvobench::MakeServer("rdmtable-bench", dir_);

        if (!InitFunctionLoader(DynLibLoader::Default(), KVO_CLIENT_LIBRARY))
            Fail("cannot load the client library");
        FunctionLoader& f = GetFunctionLoader();
        KvConnParams p = kvobench::LogInParams(folder);
        if (f.pfCreateDbHandler(&handle) != 0 || f.pfInitUserEx(handle, &p) != 0
            || f.pfOpenDbExA(handle, kDbid, kDatabase, 0) != 0)
            Fail("cannot log in");

        KvBlock image(KVO_POS);
        int32_t length = 0;
        if (f.pfGetDbDescription(handle, kDbid, image.Out(), &length) != 0 || length <= 0)
            Fail("no description image");
        desc.Init(image.Get(), static_cast<std::size_t>(length), kDatabase, kDbid);
        desc.SetHandler(handle);
        image.Free();

        recType = desc.FindTable("rec");
        size = desc.GetRecordSize("rec");
        idField = desc.FindField("rec", "id");
        const DbRecordEntry r = desc.GetRecordEntry(recType);
        auto at = [&](const char* field) {
            return static_cast<std::size_t>(desc.GetFieldEntry("rec", field).offset - r.dataOffset);
        };
        idAt = at("id");

        std::vector<uint8_t> img(static_cast<std::size_t>(size));
        if (f.pfBeginTransaction(handle, "fill", 0, 0) != 0)
            Fail("no transaction");
        for (int i = 0; i < kRecords; ++i) {
            kvobench::FillRecord(img, i, at);
            void* rec = img.data();
            if (f.pfNewRec(handle, kDbid, recType, size, &rec) != 0)
                Fail("cannot insert");
        }
        if (f.pfEndTransaction(handle, 1) != 0)
            Fail("cannot commit");
    }
    ~Bench()
    {
        GetFunctionLoader().pfFreeDbHandler(handle);
        ReleaseFunctionLoader();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string dir_;
};

// The class library's walk: a table object in key order "id", three field texts a record,
// fields looked up by name each time as client code does.
void TableWalk(benchmark::State& state)
{
    Bench& b = Bench::Get();
    RdmTable t(b.desc, "rec");
    t.DefineKey("id");
    std::size_t chars = 0;
    std::string last;
    for (auto _ : state) {
        int n = 0;
        for (bool ok = t.Move(DbDesc::kFirst); ok; ok = t.Move(DbDesc::kNext)) {
            last = t.Field("id").GetText();
            chars += last.size() + t.Field("name").GetText().size() + t.Field("value").GetText().size();
            ++n;
        }
        if (n != kRecords || last != std::to_string(kRecords - 1))
            state.SkipWithError("table walk incomplete or out of order");
    }
    benchmark::DoNotOptimize(chars);
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// The bare walk through the same entry table: the same handler, key and rows, each
// record's block released, nothing converted.
void EntryWalk(benchmark::State& state)
{
    Bench& b = Bench::Get();
    FunctionLoader& f = GetFunctionLoader();
    if (f.pfDefineKey(b.handle, kDbid, b.recType, b.idField) != 0)
        state.SkipWithError("DefineKey failed");
    int32_t lastId = -1;
    for (auto _ : state) {
        int n = 0;
        void* rec = nullptr;
        for (int32_t rc = f.pfFirstRec(b.handle, kDbid, b.recType, b.size, &rec); rc == 0;
             rc = f.pfNextRec(b.handle, kDbid, b.recType, b.size, &rec)) {
            std::memcpy(&lastId, static_cast<const uint8_t*>(rec) + b.idAt, 4);
            f.pfFreePtr(rec);
            ++n;
        }
        if (n != kRecords || lastId != kRecords - 1)
            state.SkipWithError("entry walk incomplete or out of order");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

} // namespace

BENCHMARK(TableWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(EntryWalk)->Unit(benchmark::kMillisecond);
