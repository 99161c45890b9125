// Parsing a description image of 200 tables x 30 fields and looking every field up by
// name, against references measured in the same run: copying the image's bytes, and a
// hash map from qualified name to field number.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "KvoCliStl/DbStruct.h"
#include "support/ImageBuilder.h"

namespace {

// Together these give 200 x 30 = 6,000 names, the lookups made in one round. kFields must stay at
// 2 or more, because the compound key names fields 0 and 1.
constexpr int kTables = 200;
constexpr int kFields = 30;

std::string TableName(int t)
{
    return "table_" + std::to_string(t);
}
std::string FieldName(int f)
{
    return "field_" + std::to_string(f);
}

// Builds the image on the first call and keeps it in a function-local static, so later calls
// return the same bytes. The benchmarks call it before their loops, which keeps the building out
// of the measured time.
const std::vector<uint8_t>& Image()
{
    static const std::vector<uint8_t> image = [] {
        kvotest::ImageBuilder b;
        for (int t = 0; t < kTables; ++t) {
            b.Record(TableName(t), 8);
            // Fields 0, 3, 6 and so on are 'l' with 4, the rest 'c' with 16: 10 and 20 of the 30
            // in each table.
            for (int f = 0; f < kFields; ++f)
                b.Field(FieldName(f), f % 3 == 0 ? 'l' : 'c', f % 3 == 0 ? 4 : 16);
            b.CompoundKey("key", { FieldName(0), FieldName(1) });
        }
        return b.Build();
    }();
    return image;
}

void BM_Parse(benchmark::State& state)
{
    const std::vector<uint8_t>& image = Image();
    // One object serves all rounds, so from the second round on Parse runs on an object that
    // already holds a parsed image.
    DbStruct d;
    for (auto _ : state) {
        d.Parse(image.data(), image.size());
        benchmark::DoNotOptimize(d.GetFieldCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_Parse);

void BM_CopyImageReference(benchmark::State& state)
{
    const std::vector<uint8_t>& image = Image();
    // Allocated before the loop, so the rounds do not pay for the allocation.
    std::vector<uint8_t> copy(image.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), image.data(), image.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_CopyImageReference);

void BM_Serialise(benchmark::State& state)
{
    DbStruct d;
    d.Parse(Image().data(), Image().size());
    std::vector<uint8_t> out;
    for (auto _ : state) {
        d.Serialise(out);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the bytes of the source image, not out.size(), so the rate has the same base as those
    // of parsing and copying.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Image().size()));
}
BENCHMARK(BM_Serialise);

// Every field of every table by name, with names in lower case as callers give them.
void BM_FindEveryField(benchmark::State& state)
{
    DbStruct d;
    d.Parse(Image().data(), Image().size());
    // The names are made up front, so that no string building is timed with the lookups.
    std::vector<std::string> tables, fields;
    for (int t = 0; t < kTables; ++t)
        tables.push_back(TableName(t));
    for (int f = 0; f < kFields; ++f)
        fields.push_back(FieldName(f));
    for (auto _ : state) {
        // Adding up the results and handing the sum to DoNotOptimize keeps the compiler from
        // dropping the lookups.
        int64_t sum = 0;
        for (const std::string& t : tables)
            for (const std::string& f : fields)
                sum += d.FindField(t, f);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kTables * kFields);
}
BENCHMARK(BM_FindEveryField);

void BM_HashMapReference(benchmark::State& state)
{
    // Table 3, field 7 is stored as 3 * 1000 + 7 = 3007; the numbers stay distinct while kFields
    // is at most 1000.
    std::unordered_map<std::string, int32_t> map;
    for (int t = 0; t < kTables; ++t)
        for (int f = 0; f < kFields; ++f)
            map.emplace(TableName(t) + "." + FieldName(f), t * 1000 + f);
    // Made by the same loops as the map's entries, so every find below hits and its result can be
    // dereferenced unchecked. The joining of table and field name is not timed.
    std::vector<std::string> keys;
    for (int t = 0; t < kTables; ++t)
        for (int f = 0; f < kFields; ++f)
            keys.push_back(TableName(t) + "." + FieldName(f));
    for (auto _ : state) {
        int64_t sum = 0;
        for (const std::string& k : keys)
            sum += map.find(k)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kTables * kFields);
}
BENCHMARK(BM_HashMapReference);

} // namespace
