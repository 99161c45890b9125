#pragma once

// Blobs and blob streams of one handler, over the server's blob store (storage/BlobStore.h).
//
// Each handler keeps its own store, opened on first use (Server::OpenBlobStore). Blob changes join the
// handler's open transaction; EndTransaction commits or rolls them back with the databases.
//
// Streams read and write a blob in pieces, so no blob needs to fit in memory: each read
// fetches its piece from the store; written bytes wait in memory up to kStreamMemory and
// beyond that in an unlinked temporary file, and go into the blob on CloseBlobStream.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kvodbcli/storage/BlobStore.h"
#include "platform/FileSystem.h"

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

// Bytes written to a stream and not yet closed.
class PendingBytes {
public:
    // Bytes beyond kStreamMemory go to a temporary file of tempFolder.
    explicit PendingBytes(std::string tempFolder)
        : tempFolder_(std::move(tempFolder))
    {
    }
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

    std::string tempFolder_;
    std::vector<uint8_t> memory_;
    // Past kStreamMemory: an owner-only file already unlinked, so nothing stays behind.
    std::unique_ptr<kvoplatform::RandomFile> file_;
    int64_t size_ = 0;
};

struct BlobStream {
    explicit BlobStream(std::string tempFolder)
        : pending(std::move(tempFolder))
    {
    }
    int32_t blobId = -1;
    int64_t readPos = 0;
    PendingBytes pending;
};

// One handler's blob files and streams.
class HandlerBlobs {
public:
    // Works on the store given; streams keep their overflow in tempFolder.
    HandlerBlobs(std::unique_ptr<BlobStore> store, std::string tempFolder);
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
    // Joins it (the store's Begin) when `open` and not joined yet.
    void Touch(bool open);
    // Commits (commit) or rolls back what joined; 0 or the failure's status.
    int32_t EndTransaction(bool commit);
    // The blobs the open transaction created, changed or deleted.
    [[nodiscard]] const std::set<int32_t>& Changed() const { return changed_; }
    [[nodiscard]] BlobStore& Store() { return *store_; }

private:
    std::unique_ptr<BlobStore> store_;
    std::string tempFolder_;
    bool joined_ = false;
    std::set<int32_t> changed_;
    std::map<int32_t, std::unique_ptr<BlobStream>> streams_;
};

// The handler's blobs, opened on first use for the server it is connected to; joins the
// handler's transaction. Throws KvodbError kNotInitialised before a log-in.
HandlerBlobs& BlobsOf(Handler& h);

} // namespace kvodb
