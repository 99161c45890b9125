// The hive at 1, 10 and 100 MB: parsing and writing its text, and on a hive file the two
// things velmora does, listing the connections (a cold read) and setting one value (a
// locked read, change and rewrite). Hives are made of connection keys as velmora writes
// them, in the store's order or shuffled as a hand-made file may hold them. Each figure
// is reported with bytes per second, so that linear growth shows as an even rate.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "KvoCliStl/KvConn.h"
#include "platform/Registry.h"
#include "platform/RegistryHive.h"

using namespace kvoplatform;

namespace {

// The .reg text of connection keys adding up to about `bytes`, or of `count` keys.
std::string HiveText(std::size_t bytes, bool shuffled, int count = -1)
{
    std::vector<std::string> sections;
    std::size_t total = 0;
    for (int i = 0; count < 0 ? total < bytes : i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "conn%08d", i);
        std::string s = std::string("\n[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\") + name + "]\n"
            + "\"service\"=\"db" + std::to_string(i) + "\"\n\"server\"=\"server" + std::to_string(i % 17)
            + ".example.org\"\n\"defaultuser\"=\"user\"\n\"openmode\"=\"rw\"\n"
            + "\"useblob\"=dword:00000001\n\"timeout\"=dword:0000001e\n\"enableevents\"=dword:00000000\n"
            + "\"uselock\"=dword:00000001\n\"regdbpages\"=dword:00000010\n\"regowlpages\"=dword:00000008\n";
        total += s.size();
        sections.push_back(std::move(s));
    }
    if (shuffled)
        std::shuffle(sections.begin(), sections.end(), std::mt19937(7));
    std::string text = "Windows Registry Editor Version 5.00\n";
    for (const std::string& s : sections)
        text += s;
    return text;
}

const std::string& Text(int mb, bool shuffled)
{
    static std::string cache[2][101];
    std::string& t = cache[shuffled ? 1 : 0][mb];
    if (t.empty())
        t = HiveText(static_cast<std::size_t>(mb) << 20, shuffled);
    return t;
}

void Parse(benchmark::State& state, bool shuffled)
{
    const std::string& text = Text(static_cast<int>(state.range(0)), shuffled);
    for (auto _ : state) {
        RegHive hive;
        RegParseError error;
        if (!ParseHive(text, hive, error))
            state.SkipWithError(error.message.c_str());
        benchmark::DoNotOptimize(hive);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseSorted(benchmark::State& state) { Parse(state, false); }
void BM_ParseShuffled(benchmark::State& state) { Parse(state, true); }

void BM_Write(benchmark::State& state)
{
    const std::string& text = Text(static_cast<int>(state.range(0)), false);
    RegHive hive;
    RegParseError error;
    if (!ParseHive(text, hive, error))
        state.SkipWithError(error.message.c_str());
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string out = WriteHive(hive);
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// A hive file in a fresh folder, removed afterwards.
struct HiveFile {
    explicit HiveFile(const std::string& text)
    {
        dir = std::filesystem::temp_directory_path() / ("registry_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        path = (dir / "hklm.reg").string();
        std::ofstream(path, std::ios::binary) << text;
    }
    ~HiveFile() { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    std::string path;
};

void BM_FileList(benchmark::State& state)
{
    const std::string& text = Text(static_cast<int>(state.range(0)), false);
    HiveFile file(text);
    for (auto _ : state) {
        FileRegistry reg(file.path); // a new process reads the file cold
        KvConn conn(reg);
        StrVector names;
        conn.ListConnections(names);
        benchmark::DoNotOptimize(names.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_FileSet(benchmark::State& state)
{
    const std::string& text = Text(static_cast<int>(state.range(0)), false);
    HiveFile file(text);
    int n = 0;
    for (auto _ : state) {
        FileRegistry reg(file.path);
        RegError error;
        const RegStatus st = reg.Transact(
            [&](Registry& staged, RegError& reason) {
                RegKeyHandle key = kNoRegKey;
                if (staged.CreateKey("software\\kvdbclients\\conn00000001", key, reason) != RegStatus::Ok)
                    return reason.status;
                (void)staged.SetValue(key, "timeout", kRegDword, RegDwordData(static_cast<uint32_t>(++n)), reason);
                return staged.CloseKey(key, reason);
            },
            error);
        if (st != RegStatus::Ok)
            state.SkipWithError(error.Text().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// 1,000 connections: listing them and reading each one's values from the hive file, in one
// snapshot of the store as velmora's export reads them, against parsing the same text once
// in the same run.
constexpr int kConnections = 1000;

const std::string& ThousandText()
{
    static const std::string text = HiveText(0, true, kConnections);
    return text;
}

void BM_ListAndReadConnections(benchmark::State& state)
{
    HiveFile file(ThousandText());
    for (auto _ : state) {
        FileRegistry reg(file.path); // a new process reads the file cold
        KvConn conn(reg);
        KvConn::StoreSnapshot snapshot(conn); // the listing and its reads from one hive
        StrVector names;
        conn.ListConnections(names);
        int read = 0;
        for (const std::string& name : names) {
            KvConnParams params {};
            read += conn.ReadParams(name, params) ? 1 : 0;
        }
        if (read != kConnections)
            state.SkipWithError("not every connection was read");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kConnections);
}

void BM_ParseConnectionsReference(benchmark::State& state)
{
    const std::string& text = ThousandText();
    for (auto _ : state) {
        RegHive hive;
        RegParseError error;
        if (!ParseHive(text, hive, error))
            state.SkipWithError(error.message.c_str());
        benchmark::DoNotOptimize(hive);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kConnections);
}

} // namespace

BENCHMARK(BM_ListAndReadConnections)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseConnectionsReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSorted)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseShuffled)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileList)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSet)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
