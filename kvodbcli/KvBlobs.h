#pragma once

// Blobs and blob streams. Blobs belong to the server, not to a database: they live in
// kvo-blobs.db in the server folder (a name no database can have), one row per blob with
// its bytes in chunks of 256 KiB, so that any piece is read without the ones before it. Their
// identifiers come from a counter in kvo-blob-ids.db, a file of its own that commits at
// once, so an identifier is handed out once ever: 1 upward, never 0 or -1, never again
// after a deletion or a rolled-back transaction (a stale identifier in a record never meets
// new data).
//
// Each handler keeps its own connection to both files (HandlerBlobs), opened on first use.
// Blob changes join the handler's open transaction; EndTransaction commits or rolls them
// back with the databases.
//
// Streams read and write a blob in pieces, so no blob needs to fit in memory: reading
// fetches each piece from the file; written bytes wait in memory up to kStreamMemory and
// beyond that in an unlinked temporary file, and go into the blob on CloseBlobStream.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvodbcli/KvSql.h"

namespace kvodb {

struct Handler;

inline constexpr int32_t kNoMoreData = 10073;
// The largest blob: 2 GiB - 1 bytes.
inline constexpr int64_t kMaxBlobBytes = 2147483647;
// Piece of ReadBlobStream when the caller asks for none (a length of 0 or less).
inline constexpr int32_t kStreamPiece = 1 << 20;
// The largest piece handed out at once.
inline constexpr int32_t kMaxStreamPiece = 16 << 20;
// Written bytes a stream keeps in memory before it moves them to a temporary file.
inline constexpr std::size_t kStreamMemory = 4u << 20;

inline constexpr const char* kBlobFile = "kvo-blobs.db";
inline constexpr const char* kBlobIdFile = "kvo-blob-ids.db";

// Bytes written to a stream and not yet closed.
class PendingBytes {
public:
    PendingBytes() = default;
    PendingBytes(const PendingBytes&) = delete;
    PendingBytes& operator=(const PendingBytes&) = delete;
    ~PendingBytes() { Clear(); }

    // Throws KvodbError kNoMemory beyond kMaxBlobBytes in all, kWriteError when the
    // temporary file fails.
    void Append(const uint8_t* data, std::size_t n);
    [[nodiscard]] int64_t Size() const { return size_; }
    // Calls sink(data, n) for the bytes in order, in pieces.
    template <class F> void ForEachPiece(F&& sink);
    void Clear();

private:
    void Spill();

    std::vector<uint8_t> memory_;
    std::FILE* file_ = nullptr;
    int64_t size_ = 0;
};

struct BlobStream {
    int32_t blobId = -1;
    int64_t readPos = 0;
    PendingBytes pending;
};

// One handler's blob files and streams.
class HandlerBlobs {
public:
    // Opens (creating when missing, owner-only) the blob files of the server folder.
    HandlerBlobs(const std::string& folder, int busyMs);
    HandlerBlobs(const HandlerBlobs&) = delete;
    HandlerBlobs& operator=(const HandlerBlobs&) = delete;
    ~HandlerBlobs();

    // ---- blobs (each returns a status code)
    int32_t Create(int32_t* blobId, const uint8_t* data, int64_t n);
    // The whole blob as a malloc block (also for an empty blob).
    int32_t Find(int32_t blobId, int32_t* length, void** block);
    int32_t Delete(int32_t blobId);

    // ---- streams
    int32_t CreateStream(int32_t stream, int32_t blobId);
    int32_t WriteStream(int32_t stream, int32_t length, const void* data);
    int32_t ReadStream(int32_t stream, int32_t* length, void** block);
    int32_t CloseStream(int32_t stream, bool keep);
    int32_t DestroyStream(int32_t stream);

    // ---- the handler's transaction
    // Joins it (BEGIN IMMEDIATE) when `open` and not joined yet.
    void Touch(bool open);
    // Commits (commit) or rolls back what joined; 0 or the failure's status.
    int32_t EndTransaction(bool commit);

private:
    int32_t NextId();
    // The blob's size, -1 when there is none.
    int64_t SizeOf(int32_t blobId);
    // Replaces the blob's bytes by the `n` bytes fill(sink) hands to sink(data, count);
    // false for no blob.
    template <class F> bool Replace(int32_t blobId, int64_t n, F&& fill);
    // `n` bytes from `offset`, which the blob must hold.
    void ReadAt(int32_t blobId, int64_t offset, void* out, int32_t n);

    SqlDb db_;
    SqlDb ids_;
    bool joined_ = false;
    std::map<int32_t, std::unique_ptr<BlobStream>> streams_;
};

// The handler's blobs, opened on first use for the server it is connected to; joins the
// handler's transaction. Throws KvodbError kNotInitialised before a log-in.
HandlerBlobs& BlobsOf(Handler& h);

} // namespace kvodb
