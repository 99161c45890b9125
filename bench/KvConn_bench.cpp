// The settings store with 1,000 stored connections: listing them and reading every one,
// and writing one, on the hive file (with and without flushes to the disk) and on the
// memory hive as the reference without any file work.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "KvoCliStl/KvConn.h"

using namespace kvoplatform;

namespace {

// Must stay above 500, because WriteOne reads and rewrites "conn500".
constexpr int kConnections = 1000;
enum class Kind { File, Memory };

// A hive of 1,000 connections in a fresh temporary folder or in memory.
class BenchHive {
public:
    // Seeds a memory hive first and then hands its text to the hive under test, so both kinds
    // start from the same content and the seeding itself goes through no file registry.
    BenchHive(Kind kind, FileSystem& fs)
    {
        MemoryRegistry seed;
        KvConn writer(seed);
        for (int i = 0; i < kConnections; ++i) {
            KvConnParams p {};
            KvSetFieldText(p.service, "db" + std::to_string(i));
            KvSetFieldText(p.server, "server" + std::to_string(i % 17) + ".example.org");
            KvSetFieldText(p.user, "user");
            KvSetFieldText(p.openmode, "rw");
            p.useblob = 1;
            p.uselock = 1;
            // Gives timeouts from 30 to 89: connection 75 gets 30 + 15 = 45.
            p.timeout = 30 + i % 60;
            p.regdbpages = 16;
            p.regowlpages = 8;
            (void)writer.WriteParams("conn" + std::to_string(i), p);
        }
        // Returns before a folder is made, so dir_ stays empty and fs goes unused for this kind.
        if (kind == Kind::Memory) {
            auto memory = std::make_unique<MemoryRegistry>();
            (void)memory->Load(seed.Text());
            registry_ = std::move(memory);
            return;
        }
        // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds
        // the folder's real path.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kvo-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        dir_ = tmpl;
        const std::string path = dir_ + "/hklm.reg";
        FILE* f = std::fopen(path.c_str(), "wb");
        const std::string text = seed.Text();
        std::fwrite(text.data(), 1, text.size(), f);
        // Closing writes out the buffered text, so it has to come before FileRegistry is given the
        // path.
        std::fclose(f);
        registry_ = std::make_unique<FileRegistry>(path, fs);
    }
    ~BenchHive()
    {
        // Members are destroyed only after this body, so without the reset the registry would
        // still exist while its folder is removed.
        registry_.reset();
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    Registry& Reg() { return *registry_; }

private:
    std::string dir_;
    std::unique_ptr<Registry> registry_;
};

void ListAndReadAll(benchmark::State& state, Kind kind)
{
    BenchHive hive(kind, DefaultFileSystem());
    FixedHostFacts host("bench", 1);
    KvConn conn(hive.Reg(), host);
    for (auto _ : state) {
        StrVector names;
        conn.ListConnections(names);
        KvConnParams p;
        int read = 0;
        for (const std::string& name : names)
            read += conn.ReadParams(name, p) ? 1 : 0;
        if (read != kConnections)
            state.SkipWithError("not every connection was read");
        benchmark::DoNotOptimize(p);
    }
}

// Rewrites one connection per round; flush decides whether syncs reach the real file system.
void WriteOne(benchmark::State& state, Kind kind, bool flush)
{
    // Declared before hive and so destroyed after it, since the file registry is given a reference
    // to it.
    FaultyFileSystem fs(DefaultFileSystem());
    fs.SkipSyncs(!flush);
    BenchHive hive(kind, fs);
    KvConn conn(hive.Reg());
    KvConnParams p;
    // The record read here is written back with only its timeout changed. On a miss the run is
    // marked as skipped and the loop does no rounds.
    if (!conn.ReadParams("conn500", p))
        state.SkipWithError("seed missing");
    // The seeded timeout of conn500 is 30 + 500 % 60 = 50; the rounds write 1, 2, 3 and so on, so
    // each value differs from the one stored before it.
    int n = 0;
    for (auto _ : state) {
        p.timeout = ++n; // a real change, so that every round rewrites the hive
        if (!conn.WriteParams("conn500", p))
            state.SkipWithError("write failed");
    }
}

void BM_ListAndReadAll_File(benchmark::State& s)
{
    ListAndReadAll(s, Kind::File);
}
void BM_ListAndReadAll_Memory(benchmark::State& s)
{
    ListAndReadAll(s, Kind::Memory);
}
void BM_WriteOne_File(benchmark::State& s)
{
    WriteOne(s, Kind::File, true);
}
void BM_WriteOne_FileNoFlush(benchmark::State& s)
{
    WriteOne(s, Kind::File, false);
}
void BM_WriteOne_Memory(benchmark::State& s)
{
    // The flush argument has no effect here, because the memory hive never receives the file
    // system.
    WriteOne(s, Kind::Memory, true);
}

BENCHMARK(BM_ListAndReadAll_File)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAndReadAll_Memory)->Unit(benchmark::kMillisecond);
// Time spent waiting for the disk is not CPU time, so the file writes are measured by the wall
// clock.
BENCHMARK(BM_WriteOne_File)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteOne_FileNoFlush)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteOne_Memory)->Unit(benchmark::kMillisecond);

} // namespace
