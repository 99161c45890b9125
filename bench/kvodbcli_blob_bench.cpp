// A 100 MB blob through libkvodbcli.so's blob streams against the same bytes in a plain
// file: writing (1 MiB pieces, then the close that stores them) and reading (1 MiB pieces).
// Compare the bytes_per_second (of the wall-clock time) of each Kvodb* benchmark with its
// File* partner. The whole blob at once (NewBlob, FindBlob) is measured too.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "KvoCliStl/KvConnParams.h"
#include "KvoCliStl/KvoDbCliApi.h"
#include "kvodbcli/catalogue/KvServer.h"

namespace {

// A decimal 100 MB, well under the int32_t limit of 2,147,483,647, so the casts of whole-blob
// lengths to int32_t below lose nothing.
constexpr std::size_t kBlobBytes = 100u * 1000u * 1000u;
// 100,000,000 bytes make 95 full pieces of 1,048,576 and a last one of 385,280, so the loops must
// cope with a short final piece.
constexpr int32_t kPiece = 1 << 20;

// One server with a user and a logged-in handler, and the bytes, set up once for the run
// and removed at its end.
class Bench {
public:
    static Bench& Get()
    {
        // Built on the first call, so set-up falls before the timed loop of whichever benchmark
        // runs first. An abort skips the destructor and leaves the folder behind.
        static Bench bench;
        return bench;
    }

    int32_t handle = 0;
    std::vector<uint8_t> bytes;
    std::string dir;

private:
    Bench()
        : bytes(kBlobBytes)
    {
        // mkdtemp replaces the X's in this buffer, so the string must be writable and afterwards
        // holds the real folder name.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kvoblob-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        dir = tmpl;
        // Short enough for the parameter record's 31-byte server text.
        const std::string folder = dir + "/srv";
        // The server must exist in the folder before it can be opened to add the user, and the
        // user must exist before the log-in below.
        kvodb::Server::Init(folder, kvodb::CatalogueGeneration::Current);
        (void)kvodb::Server::Open(folder, 5000)
            ->AddUser("bench", "pw", true, "12345678", kvodb::HashStrength::Test);
        KvConnParams p;
        std::memset(&p, 0, sizeof p);
        p.size = KvConnParams::kSize;
        p.version = KvConnParams::kVersion;
        KvSetFieldText(p.user, "BENCH");
        KvSetFieldText(p.password, "PW");
        KvSetFieldText(p.server, folder);
        p.timeout = 10;
        if (_CreateDbHandler_4(&handle) != 0)
            std::abort();
        if (const int32_t rc = _InitUserEx_8(handle, &p); rc != 0) {
            std::fprintf(stderr, "log-in: %d\n", rc);
            std::abort();
        }
        // A repeatable, varied pattern: the product is shifted before the cast keeps its low 8
        // bits. For i = 1, 2654435761 >> 13 is 324027, which gives byte 187; i = 2 gives 119.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    }
    ~Bench()
    {
        // The handler goes before the folder that its server lives in. The error_code overload
        // keeps a failed removal from throwing out of the destructor.
        _FreeDbHandler_4(handle);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Null start and end pointers create a blob without content. The caller owns the identifier and
// deletes the blob.
int32_t NewEmptyBlob(Bench& b)
{
    int32_t id = 0;
    if (_NewBlob_16(b.handle, &id, nullptr, nullptr) != 0)
        std::abort();
    return id;
}

void StreamWrite(Bench& b, int32_t id)
{
    if (_CreateBlobStream_12(b.handle, 1, id) != 0)
        std::abort();
    // Steps by full pieces, and the minimum trims the last one: at offset 99,614,720 only 385,280
    // bytes remain.
    for (std::size_t at = 0; at < b.bytes.size(); at += kPiece) {
        const auto n = static_cast<int32_t>(std::min<std::size_t>(kPiece, b.bytes.size() - at));
        if (_WriteBlobStream_16(b.handle, 1, n, b.bytes.data() + at) != 0)
            std::abort();
    }
    // Close comes first because it stores the written bytes; it therefore belongs to the measured
    // work.
    if (_CloseBlobStream_12(b.handle, 1, 1) != 0 || _DestroyBlobStream_8(b.handle, 1) != 0)
        std::abort();
}

void KvodbStreamWrite(benchmark::State& state)
{
    Bench& b = Bench::Get();
    for (auto _ : state) {
        // Creating and deleting the blob stay outside the clock, and deleting it each round keeps
        // blobs from piling up in the server.
        state.PauseTiming();
        const int32_t id = NewEmptyBlob(b);
        state.ResumeTiming();
        StreamWrite(b, id);
        state.PauseTiming();
        _DelBlob_8(b.handle, id);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlobBytes));
}

void KvodbStreamRead(benchmark::State& state)
{
    Bench& b = Bench::Get();
    const int32_t id = NewEmptyBlob(b);
    StreamWrite(b, id);
    for (auto _ : state) {
        // A new stream each round starts again at the first byte. Number 2 keeps it apart from the
        // write stream's 1.
        if (_CreateBlobStream_12(b.handle, 2, id) != 0)
            std::abort();
        std::size_t total = 0;
        void* block = nullptr;
        int32_t length = kPiece;
        // Any nonzero result ends the loop, be it the end or an error; the total checked
        // afterwards tells a complete read from a broken one.
        while (_ReadBlobStream_16(b.handle, 2, &length, &block) == 0) {
            benchmark::DoNotOptimize(static_cast<uint8_t*>(block)[0]);
            total += static_cast<std::size_t>(length);
            _FreePtr_4(block);
            // The call overwrites length with the bytes delivered, so the wanted size must be set
            // again before the next read.
            length = kPiece;
        }
        if (total != kBlobBytes || _DestroyBlobStream_8(b.handle, 2) != 0)
            std::abort();
    }
    _DelBlob_8(b.handle, id);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlobBytes));
}

void KvodbWholeNewBlob(benchmark::State& state)
{
    Bench& b = Bench::Get();
    for (auto _ : state) {
        int32_t id = 0;
        const uint8_t* p = b.bytes.data();
        // The end pointer is passed before the start pointer.
        if (_NewBlob_16(b.handle, &id, p + b.bytes.size(), p) != 0)
            std::abort();
        state.PauseTiming();
        _DelBlob_8(b.handle, id);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlobBytes));
}

void KvodbWholeFindBlob(benchmark::State& state)
{
    Bench& b = Bench::Get();
    const int32_t id = NewEmptyBlob(b);
    StreamWrite(b, id);
    for (auto _ : state) {
        void* block = nullptr;
        int32_t length = 0;
        if (_FindBlob_16(b.handle, id, &length, &block) != 0 || length != static_cast<int32_t>(kBlobBytes))
            std::abort();
        _FreePtr_4(block);
    }
    _DelBlob_8(b.handle, id);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlobBytes));
}

// The same bytes in 1 MiB pieces to a new file in the same folder; with state.range(0)
// the file is synced before it is closed.
void FileWrite(benchmark::State& state)
{
    Bench& b = Bench::Get();
    const std::string path = b.dir + "/plain.bin";
    for (auto _ : state) {
        // O_TRUNC empties the previous round's file, so from the second round on the timing
        // includes discarding the old content.
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0)
            std::abort();
        for (std::size_t at = 0; at < b.bytes.size(); at += kPiece) {
            const auto n = std::min<std::size_t>(kPiece, b.bytes.size() - at);
            // A short write counts as a failure; it is not continued.
            if (::write(fd, b.bytes.data() + at, n) != static_cast<ssize_t>(n))
                std::abort();
        }
        if (state.range(0) != 0)
            (void)::fdatasync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlobBytes));
}

void FileRead(benchmark::State& state)
{
    Bench& b = Bench::Get();
    const std::string path = b.dir + "/plain.bin";
    {
        // Writes its own input, so it does not depend on FileWrite having run; fclose flushes the
        // buffered tail before the first read.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(b.bytes.data(), 1, b.bytes.size(), f) != b.bytes.size())
            std::abort();
        std::fclose(f);
    }
    std::vector<uint8_t> piece(kPiece);
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t total = 0;
        // Ends at 0 for end of file or -1 for an error. A failed open also lands here, leaving
        // total at 0 and aborting below.
        for (ssize_t n; (n = ::read(fd, piece.data(), piece.size())) > 0;) {
            benchmark::DoNotOptimize(piece[0]);
            total += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (total != kBlobBytes)
            std::abort();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlobBytes));
}

// Real time makes the rates count waiting on the disk, which CPU time would leave out. Five fixed
// rounds move 500 MB per benchmark.
BENCHMARK(KvodbStreamWrite)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(FileWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(KvodbStreamRead)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(FileRead)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(KvodbWholeNewBlob)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(KvodbWholeFindBlob)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
