/*
 * Gives a handler its blobs: whole-blob calls go straight to the store, while a stream gathers its
 * writes in PendingBytes and changes the stored blob only when closed with keep. Reading a stream
 * therefore yields the stored blob, not what was just written to the stream. BlobsOf makes the
 * object on first use and joins it to the handler's open transaction, and EndTransaction ends that
 * part. While joined, the identifiers of created, deleted and replaced blobs gather in changed_.
 */
#include "kvodbcli/core/KvBlobs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kvodbcli/core/KvEngine.h"
#include "kvodbcli/KvodbError.h"

namespace kvodb {

namespace {

[[noreturn]] void Fail(int32_t code, const std::string& what)
{
    throw KvodbError(code, what, KVO_POS);
}

void* Malloc(std::size_t n)
{
    // malloc(0) may return null, which would pass for exhausted memory; asking for one byte gives
    // an empty blob a real block.
    void* p = std::malloc(n > 0 ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

// ---- PendingBytes

void PendingBytes::Append(const uint8_t* data, std::size_t n)
{
    if (n == 0)
        return;
    // Subtracting from the limit keeps the check itself from overflowing.
    if (static_cast<int64_t>(n) > kMaxBlobBytes - size_)
        Fail(kNoMemory, "a blob holds at most 2 GiB - 1 bytes");
    // A total of exactly kStreamMemory still stays in memory. Once file_ is set, all further bytes
    // go there until Clear.
    if (!file_ && memory_.size() + n > kStreamMemory)
        Spill();
    if (file_) {
        const std::string_view bytes(reinterpret_cast<const char*>(data), n);
        if (file_->WriteAt(static_cast<uint64_t>(size_), bytes) != 0)
            Fail(kWriteError, "cannot write the stream's temporary file");
    } else {
        memory_.insert(memory_.end(), data, data + n);
    }
    // Advanced only after the bytes are stored: after a failed write the next append starts at the
    // same offset.
    size_ += static_cast<int64_t>(n);
}

void PendingBytes::Spill()
{
    // Made owner-only in the temporary folder, opened for positional access and unlinked at
    // once, so nothing stays behind.
    kvoplatform::FileSystem& fs = kvoplatform::DefaultFileSystem();
    std::string path;
    std::unique_ptr<kvoplatform::WritableFile> made;
    if (fs.CreateTempFile(tempFolder_, "kvo-stream-", path, made) != 0)
        Fail(kWriteError, "cannot make a temporary file for the stream");
    (void)made->Close(); // empty: nothing of it to lose
    made.reset();
    kvoplatform::OpenMode mode;
    mode.write = true;
    std::unique_ptr<kvoplatform::RandomFile> f;
    // The error is held until the name is removed, so a failed open leaves no file either.
    const int err = fs.OpenFile(path, mode, 0600, f);
    (void)fs.RemoveFile(path);
    if (err != 0)
        Fail(kWriteError, "cannot make a temporary file for the stream");
    if (!memory_.empty()
        && f->WriteAt(0, std::string_view(reinterpret_cast<const char*>(memory_.data()), memory_.size())) != 0)
        Fail(kWriteError, "cannot write the stream's temporary file");
    // Set only once the memory's bytes are in the file; a failure before this leaves memory_ as it
    // was.
    file_ = std::move(f);
    // Swapping with an empty vector gives the room back, where clear() would keep the capacity.
    std::vector<uint8_t>().swap(memory_);
}

void PendingBytes::Clear()
{
    file_.reset(); // closing it frees its room
    std::vector<uint8_t>().swap(memory_);
    size_ = 0;
}

template <class F> void PendingBytes::ForEachPiece(F&& sink)
{
    if (!file_) {
        if (!memory_.empty())
            sink(memory_.data(), memory_.size());
        return;
    }
    std::vector<uint8_t> piece(static_cast<std::size_t>(kStreamPiece));
    uint64_t at = 0;
    while (at < static_cast<uint64_t>(size_)) {
        // The last piece may be shorter: were kStreamPiece 4, a size_ of 10 would give pieces of
        // 4, 4 and 2.
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(size_) - at, kStreamPiece));
        std::size_t got = 0;
        if (file_->ReadAt(at, reinterpret_cast<char*>(piece.data()), n, got) != 0 || got != n)
            Fail(kReadError, "cannot read the stream's temporary file");
        sink(piece.data(), n);
        at += n;
    }
}

// ---- HandlerBlobs

HandlerBlobs::HandlerBlobs(std::unique_ptr<BlobStore> store, std::string tempFolder)
    : store_(std::move(store))
    , tempFolder_(std::move(tempFolder))
{
}

HandlerBlobs::~HandlerBlobs()
{
    streams_.clear();
    // Closing the store rolls back its transaction when it is still open.
}

void HandlerBlobs::Touch(bool open)
{
    if (open && !joined_) {
        store_->SetSyncedCommits(true); // as the databases' (core/Engine.cpp)
        store_->Begin();
        // Set last, so that when Begin throws the next call tries again.
        joined_ = true;
    }
}

int32_t HandlerBlobs::EndTransaction(bool commit)
{
    if (!joined_)
        return 0;
    // Reset before End, so a second call returns 0 even when End failed. changed_ is emptied too:
    // whoever needs it must read it before this call.
    joined_ = false;
    changed_.clear();
    const int32_t rc = store_->End(commit);
    // As the databases' (core/Transactions.cpp): should it fail, later commits are slower.
    (void)Guarded([&] {
        store_->SetSyncedCommits(false);
        return 0;
    });
    return rc;
}

int32_t HandlerBlobs::Create(int32_t* blobId, const uint8_t* data, int64_t n)
{
    if (n > kMaxBlobBytes)
        return kNoMemory;
    const int32_t id = store_->NewId();
    store_->Insert(id, data, n);
    if (joined_)
        changed_.insert(id);
    *blobId = id;
    return 0;
}

int32_t HandlerBlobs::Find(int32_t blobId, int32_t* length, void** block)
{
    const int64_t n = store_->Size(blobId);
    if (n < 0)
        return kNotFound;
    void* out = Malloc(static_cast<std::size_t>(n));
    try {
        if (n > 0)
            store_->Read(blobId, 0, out, static_cast<int32_t>(n));
    } catch (...) {
        // The caller receives the block only on success, so a failed read must free it here.
        std::free(out);
        throw;
    }
    *block = out;
    *length = static_cast<int32_t>(n);
    return 0;
}

int32_t HandlerBlobs::Delete(int32_t blobId)
{
    if (!store_->Remove(blobId))
        return kNotFound;
    if (joined_)
        changed_.insert(blobId);
    return 0;
}

// ---- streams

int32_t HandlerBlobs::CreateStream(int32_t stream, int32_t blobId)
{
    if (streams_.count(stream) != 0)
        return kAlreadyOpen;
    if (store_->Size(blobId) < 0)
        return kNotFound;
    auto s = std::make_unique<BlobStream>(tempFolder_);
    s->blobId = blobId;
    streams_.emplace(stream, std::move(s));
    return 0;
}

int32_t HandlerBlobs::WriteStream(int32_t stream, int32_t length, const void* data)
{
    auto it = streams_.find(stream);
    // A null pointer is accepted with length 0, which appends nothing.
    if (it == streams_.end() || length < 0 || (length > 0 && data == nullptr))
        return kBadPointer;
    it->second->pending.Append(static_cast<const uint8_t*>(data), static_cast<std::size_t>(length));
    return 0;
}

int32_t HandlerBlobs::ReadStream(int32_t stream, int32_t* length, void** block)
{
    auto it = streams_.find(stream);
    if (it == streams_.end() || length == nullptr || block == nullptr)
        return kBadPointer;
    BlobStream& s = *it->second;
    // A length of zero or less asks for the default piece; a larger wish than kMaxStreamPiece is
    // cut to it.
    const int32_t want = *length > 0 ? std::min(*length, kMaxStreamPiece) : kStreamPiece;
    // Asked anew on each call, since the blob may have been deleted or replaced between two reads.
    const int64_t size = store_->Size(s.blobId);
    if (size < 0)
        return kNotFound;
    if (s.readPos >= size)
        return kNoMoreData;
    // With 10 bytes stored, readPos 8 and want 4, n is 2; the next call finds readPos at 10 and
    // returns kNoMoreData.
    const auto n = static_cast<int32_t>(std::min<int64_t>(size - s.readPos, want));
    void* out = Malloc(static_cast<std::size_t>(n));
    try {
        store_->Read(s.blobId, s.readPos, out, n);
    } catch (...) {
        std::free(out);
        throw;
    }
    s.readPos += n;
    *block = out;
    *length = n;
    return 0;
}

int32_t HandlerBlobs::CloseStream(int32_t stream, bool keep)
{
    auto it = streams_.find(stream);
    if (it == streams_.end())
        return kBadPointer;
    BlobStream& s = *it->second;
    int32_t rc = 0;
    // The pending bytes take the place of the blob's whole content; they are not added to it. If
    // Replace throws, they and the read position stay.
    if (keep) {
        const bool found = store_->Replace(
            s.blobId, s.pending.Size(), [&](const BlobPieceSink& sink) { s.pending.ForEachPiece(sink); });
        rc = found ? 0 : kNotFound;
        if (found && joined_)
            changed_.insert(s.blobId);
    }
    // The stream stays registered and starts afresh; its number is free for CreateStream only
    // after DestroyStream.
    s.pending.Clear();
    s.readPos = 0;
    return rc;
}

int32_t HandlerBlobs::DestroyStream(int32_t stream)
{
    return streams_.erase(stream) == 0 ? kBadPointer : 0;
}

HandlerBlobs& BlobsOf(Handler& h)
{
    if (!h.loggedIn || !h.server)
        Fail(kNotInitialised, "not logged in");
    if (!h.blobs)
        h.blobs = std::make_shared<HandlerBlobs>(h.server->OpenBlobStore(h.busyMs), h.settings.tempFolder);
    // Done on every call, so an object made before the transaction opened joins it at its next
    // use.
    h.blobs->Touch(h.transaction);
    return *h.blobs;
}

} // namespace kvodb
