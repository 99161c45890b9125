/*
 * Stores blobs in SQLite as a size row plus numbered chunk rows, and serves them whole or piece by
 * piece. Control enters through BlobsOf, which opens a handler's HandlerBlobs on first use and
 * joins the handler's transaction before handing it out. Creating, replacing and deleting run
 * inside a Change, so they nest in that transaction or commit by themselves. Bytes written to a
 * stream collect in PendingBytes and reach the chunk rows through ForEachPiece and ChunkWriter
 * when the stream is closed with keep. Some failures come back as status codes, others are thrown,
 * so a caller must handle both.
 */
#include "kvodbcli/KvBlobs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kvodbcli/KvEngine.h"
#include "kvodbcli/KvodbError.h"

namespace kvodb {

namespace {

[[noreturn]] void Fail(int32_t code, const std::string& what)
{
    throw KvodbError(code, what, KVO_POS);
}

// Makes the file owner-only when it is missing, so that SQLite opens rather than creates it.
void CreateOwnerOnly(const std::string& path)
{
    // Without O_EXCL an existing file is simply opened; its content and mode stay as they are,
    // since 0600 applies on creation only.
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        Fail(kWriteError, "cannot create " + path + ": " + std::strerror(errno));
    ::close(fd);
}

SqlDb OpenFile(const std::string& path, int busyMs, const char* schema)
{
    CreateOwnerOnly(path);
    SqlDb db = SqlDb::Open(path, false, busyMs);
    // Large pages (taken by a new file only) hold a chunk of a blob in few pages.
    db.Exec("PRAGMA page_size=65536");
    // Has to follow the page size: SQLite does not change the page size of a database that is
    // already in WAL mode.
    db.Exec("PRAGMA journal_mode=WAL");
    db.Exec("PRAGMA synchronous=NORMAL");
    // Runs on each open, so the schema statements must tolerate tables that exist already.
    db.Exec(schema);
    return db;
}

// One blob change, all or nothing: its own transaction, or a savepoint inside the
// handler's, rolled back when the change fails half-way.
class Change {
public:
    explicit Change(SqlDb& db)
        : db_(db)
        , nested_(db.InTransaction())
    {
        // BEGIN cannot nest in SQLite, hence the savepoint. IMMEDIATE takes the write lock now
        // rather than at the first write.
        db_.Exec(nested_ ? "SAVEPOINT kvo_blob" : "BEGIN IMMEDIATE");
    }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    ~Change()
    {
        // Leaving the scope without Commit, by an early return or an exception, undoes the change.
        // Guarded keeps a failing rollback from throwing out of the destructor.
        if (done_)
            return;
        (void)Guarded([&] {
            // ROLLBACK TO undoes the work but leaves the savepoint on the stack; RELEASE removes
            // it. The handler's outer transaction stays open.
            db_.Exec(nested_ ? "ROLLBACK TO kvo_blob; RELEASE kvo_blob" : "ROLLBACK");
            return 0;
        });
    }
    void Commit()
    {
        db_.Exec(nested_ ? "RELEASE kvo_blob" : "COMMIT");
        // Set only after the statement succeeded, so that a failing COMMIT still ends in the
        // destructor's rollback.
        done_ = true;
    }

private:
    SqlDb& db_;
    bool nested_;
    bool done_ = false;
};

void* Malloc(std::size_t n)
{
    // malloc(0) may return null, which would look like a lack of memory; one byte gives an empty
    // blob a real block.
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
    // Subtracting on the right keeps the sum from overflowing; size_ never exceeds the limit, so
    // the difference is not negative.
    if (static_cast<int64_t>(n) > kMaxBlobBytes - size_)
        Fail(kNoMemory, "a blob holds at most 2 GiB - 1 bytes");
    // Exactly 4 MiB still stays in memory; one byte more moves everything to the file. Once file_
    // is set, later bytes go there until Clear.
    if (!file_ && memory_.size() + n > kStreamMemory)
        Spill();
    if (file_) {
        if (std::fwrite(data, 1, n, file_) != n)
            Fail(kWriteError, "cannot write the stream's temporary file");
    } else {
        memory_.insert(memory_.end(), data, data + n);
    }
    size_ += static_cast<int64_t>(n);
}

void PendingBytes::Spill()
{
    // tmpfile: owner-only and already unlinked, so nothing stays behind.
    std::FILE* f = std::tmpfile();
    if (!f)
        Fail(kWriteError, "cannot make a temporary file for the stream");
    if (!memory_.empty() && std::fwrite(memory_.data(), 1, memory_.size(), f) != memory_.size()) {
        std::fclose(f);
        Fail(kWriteError, "cannot write the stream's temporary file");
    }
    // Set only after the copy is complete: a failure above leaves memory_ as the sole, intact
    // holder of the bytes.
    file_ = f;
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<uint8_t>().swap(memory_);
}

void PendingBytes::Clear()
{
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
    std::vector<uint8_t>().swap(memory_);
    size_ = 0;
}

// Bytes in memory go to the sink as one piece, bytes in the file in pieces of at most
// kStreamPiece. With nothing pending in memory the sink is not called at all.
template <class F> void PendingBytes::ForEachPiece(F&& sink)
{
    if (!file_) {
        if (!memory_.empty())
            sink(memory_.data(), memory_.size());
        return;
    }
    // C requires a flush or a seek between writing and reading the same stream.
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
        Fail(kReadError, "cannot read the stream's temporary file");
    std::vector<uint8_t> piece(static_cast<std::size_t>(kStreamPiece));
    int64_t left = size_;
    // size_ rather than end of file decides when to stop, so a file shorter than expected is an
    // error and not a silently shorter blob.
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<int64_t>(left, kStreamPiece));
        if (std::fread(piece.data(), 1, n, file_) != n)
            Fail(kReadError, "cannot read the stream's temporary file");
        sink(piece.data(), n);
        left -= static_cast<int64_t>(n);
    }
    // Further writes append again.
    if (std::fseek(file_, 0, SEEK_END) != 0)
        Fail(kReadError, "cannot read the stream's temporary file");
}

// ---- HandlerBlobs
//
// A blob is a row of "blob" (its size) and its bytes in rows of "chunk", kChunk bytes each
// but the last: a piece at any offset is reached through the index, never by walking the
// bytes before it.

namespace {

constexpr int64_t kChunk = 256 * 1024;

// Cuts a run of pieces into chunks and stores them in order.
class ChunkWriter {
public:
    ChunkWriter(SqlDb& db, int32_t blobId)
        : insert_(db, "INSERT INTO chunk(blob, n, data) VALUES(?, ?, ?)")
        , blobId_(blobId)
    {
    }
    void Add(const uint8_t* data, std::size_t count)
    {
        // Pieces need not match chunks. With 100 KiB buffered and 300 KiB arriving, 156 KiB fill
        // the buffer and are stored as a chunk, and the other 144 KiB wait. A 1 MiB piece on an
        // empty buffer is stored as four chunks without copying.
        while (count > 0) {
            const std::size_t room = static_cast<std::size_t>(kChunk) - buffer_.size();
            const std::size_t take = std::min(room, count);
            if (buffer_.empty() && take == static_cast<std::size_t>(kChunk)) {
                Store(data, take); // a whole chunk straight from the caller's bytes
            } else {
                buffer_.insert(buffer_.end(), data, data + take);
                if (buffer_.size() == static_cast<std::size_t>(kChunk)) {
                    Store(buffer_.data(), buffer_.size());
                    buffer_.clear();
                }
            }
            data += take;
            count -= take;
        }
    }
    // Must follow the last Add, or the tail shorter than kChunk is lost. An empty blob gets no
    // chunk row.
    void Finish()
    {
        if (!buffer_.empty())
            Store(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

private:
    void Store(const uint8_t* data, std::size_t count)
    {
        // Numbers count from 0 without gaps, so chunk n starts at byte n * kChunk; ReadAt relies
        // on this.
        insert_.Bind(1, static_cast<int64_t>(blobId_)).Bind(2, next_++).BindBlob(3, data, count);
        insert_.Run();
    }

    SqlStmt insert_;
    int32_t blobId_;
    int64_t next_ = 0;
    std::vector<uint8_t> buffer_;
};

} // namespace

HandlerBlobs::HandlerBlobs(const std::string& folder, int busyMs)
    : db_(OpenFile(folder + "/" + kBlobFile, busyMs,
          "CREATE TABLE IF NOT EXISTS blob(id INTEGER PRIMARY KEY, size INTEGER NOT NULL);"
          "CREATE TABLE IF NOT EXISTS chunk(blob INTEGER NOT NULL, n INTEGER NOT NULL, data BLOB NOT NULL);"
          "CREATE UNIQUE INDEX IF NOT EXISTS chunk_of_blob ON chunk(blob, n)"))
    , ids_(OpenFile(folder + "/" + kBlobIdFile, busyMs,
          "CREATE TABLE IF NOT EXISTS counter(next INTEGER NOT NULL)"))
{
}

HandlerBlobs::~HandlerBlobs()
{
    streams_.clear();
    // Closing the connection rolls back a transaction that is still open.
}

void HandlerBlobs::Touch(bool open)
{
    // Joins once per transaction; joined_ stays set until EndTransaction, and calls in between
    // leave the transaction alone.
    if (open && !joined_) {
        db_.Exec("BEGIN IMMEDIATE");
        joined_ = true;
    }
}

int32_t HandlerBlobs::EndTransaction(bool commit)
{
    if (!joined_)
        return 0;
    // Cleared whatever the outcome, so the next Touch can begin a new transaction.
    joined_ = false;
    if (!db_.InTransaction())
        return 0;
    int32_t rc = Guarded([&] {
        db_.Exec(commit ? "COMMIT" : "ROLLBACK");
        return 0;
    });
    // A failed COMMIT can leave the transaction open with its lock held. It is rolled back here,
    // while the caller still gets the status of the first failure.
    if (rc != 0 && db_.InTransaction())
        (void)Guarded([&] {
            db_.Exec("ROLLBACK");
            return 0;
        });
    return rc;
}

int32_t HandlerBlobs::NextId()
{
    // Its own file and its own commit: an identifier handed out stays used, whatever
    // happens to the transaction the blob belongs to.
    SqlTransaction tx(ids_);
    SqlStmt get(ids_, "SELECT next FROM counter");
    int64_t next = get.Step() ? get.Int(0) : 1;
    // Ends the read before the row it came from is deleted.
    get.Reset();
    if (next < 1)
        next = 1;
    // The size limit serves here as the largest int32_t. Identifier 2147483647 is still handed out
    // and 2147483648 stored; the next call then fails.
    if (next > kMaxBlobBytes)
        Fail(kServerError, "no blob identifiers left");
    ids_.Exec("DELETE FROM counter");
    SqlStmt put(ids_, "INSERT INTO counter(next) VALUES(?)");
    put.Bind(1, next + 1);
    put.Run();
    tx.Commit();
    return static_cast<int32_t>(next);
}

template <class F> bool HandlerBlobs::Replace(int32_t blobId, int64_t n, F&& fill)
{
    Change change(db_);
    SqlStmt size(db_, "UPDATE blob SET size = ? WHERE id = ?");
    size.Bind(1, n).Bind(2, static_cast<int64_t>(blobId));
    size.Run();
    // SQLite counts matched rows even when the size is unchanged, so 0 means there is no such
    // blob. Returning here lets Change undo its empty transaction.
    if (db_.Changes() == 0)
        return false;
    SqlStmt drop(db_, "DELETE FROM chunk WHERE blob = ?");
    drop.Bind(1, static_cast<int64_t>(blobId));
    drop.Run();
    ChunkWriter w(db_, blobId);
    // fill must deliver exactly n bytes, because n is already stored as the size that Find and
    // ReadStream go by.
    fill([&](const uint8_t* data, std::size_t count) { w.Add(data, count); });
    w.Finish();
    change.Commit();
    return true;
}

int32_t HandlerBlobs::Create(int32_t* blobId, const uint8_t* data, int64_t n)
{
    if (n > kMaxBlobBytes)
        return kNoMemory;
    // Taken after the size check, so a refused blob uses up no identifier; a failure further down
    // does.
    const int32_t id = NextId();
    Change change(db_);
    SqlStmt insert(db_, "INSERT INTO blob(id, size) VALUES(?, ?)");
    insert.Bind(1, static_cast<int64_t>(id)).Bind(2, n);
    insert.Run();
    ChunkWriter w(db_, id);
    if (n > 0)
        w.Add(data, static_cast<std::size_t>(n));
    w.Finish();
    change.Commit();
    *blobId = id;
    return 0;
}

// Starts at the chunk that holds offset and copies on from there. For offset 300000 and n 300000
// it begins in chunk 1, at 262144, skips 37856 bytes and takes 224288, then takes the remaining
// 75712 from chunk 2.
void HandlerBlobs::ReadAt(int32_t blobId, int64_t offset, void* out, int32_t n)
{
    SqlStmt chunk(db_, "SELECT n, data FROM chunk WHERE blob = ? AND n >= ? ORDER BY n");
    chunk.Bind(1, static_cast<int64_t>(blobId)).Bind(2, offset / kChunk);
    auto* to = static_cast<uint8_t*>(out);
    int64_t at = offset;
    const int64_t end = offset + n;
    while (at < end) {
        // The chunk number must match the position: a missing row, or a chunk too short to reach
        // the next one, is reported as damage instead of shifting the later bytes.
        if (!chunk.Step() || chunk.Int(0) != at / kChunk)
            Fail(kDamaged, "blob " + std::to_string(blobId) + " lacks a piece");
        const int64_t start = chunk.Int(0) * kChunk;
        const int64_t bytes = chunk.Bytes(1);
        const int64_t from = at - start;
        const int64_t take = std::min(end - at, bytes - from);
        if (take <= 0)
            Fail(kDamaged, "blob " + std::to_string(blobId) + " lacks a piece");
        std::memcpy(to + (at - offset), static_cast<const uint8_t*>(chunk.BlobData(1)) + from,
            static_cast<std::size_t>(take));
        at += take;
    }
}

int32_t HandlerBlobs::Find(int32_t blobId, int32_t* length, void** block)
{
    // Fits the int32_t length, since Create and PendingBytes both stop at kMaxBlobBytes.
    const int64_t n = SizeOf(blobId);
    if (n < 0)
        return kNotFound;
    void* out = Malloc(static_cast<std::size_t>(n));
    try {
        if (n > 0)
            ReadAt(blobId, 0, out, static_cast<int32_t>(n));
    } catch (...) {
        // The block passes to the caller only on success, so it is freed here; the output
        // parameters are then still untouched.
        std::free(out);
        throw;
    }
    *block = out;
    *length = static_cast<int32_t>(n);
    return 0;
}

int32_t HandlerBlobs::Delete(int32_t blobId)
{
    Change change(db_);
    SqlStmt del(db_, "DELETE FROM blob WHERE id = ?");
    del.Bind(1, static_cast<int64_t>(blobId));
    del.Run();
    // No commit in this case; Change rolls back.
    if (db_.Changes() == 0)
        return kNotFound;
    SqlStmt chunks(db_, "DELETE FROM chunk WHERE blob = ?");
    chunks.Bind(1, static_cast<int64_t>(blobId));
    chunks.Run();
    change.Commit();
    return 0;
}

int64_t HandlerBlobs::SizeOf(int32_t blobId)
{
    SqlStmt s(db_, "SELECT size FROM blob WHERE id = ?");
    s.Bind(1, static_cast<int64_t>(blobId));
    return s.Step() ? s.Int(0) : -1;
}

// ---- streams

int32_t HandlerBlobs::CreateStream(int32_t stream, int32_t blobId)
{
    // Stream numbers are chosen by the caller and stay taken until DestroyStream; closing does not
    // free them.
    if (streams_.count(stream) != 0)
        return kAlreadyOpen;
    if (SizeOf(blobId) < 0)
        return kNotFound;
    auto s = std::make_unique<BlobStream>();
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

// Reads the stored blob, not the bytes pending in this stream; those become readable only after
// CloseStream with keep.
int32_t HandlerBlobs::ReadStream(int32_t stream, int32_t* length, void** block)
{
    auto it = streams_.find(stream);
    if (it == streams_.end() || length == nullptr || block == nullptr)
        return kBadPointer;
    BlobStream& s = *it->second;
    // On entry *length is the wish: 0 or less gives 1 MiB, 32 MiB is cut to 16 MiB. On return it
    // holds the bytes delivered.
    const int32_t want = *length > 0 ? std::min(*length, kMaxStreamPiece) : kStreamPiece;
    // Looked up on each call, because the blob may have been replaced or deleted since the last
    // piece.
    const int64_t size = SizeOf(s.blobId);
    if (size < 0)
        return kNotFound;
    if (s.readPos >= size)
        return kNoMoreData;
    const auto n = static_cast<int32_t>(std::min<int64_t>(size - s.readPos, want));
    void* out = Malloc(static_cast<std::size_t>(n));
    try {
        ReadAt(s.blobId, s.readPos, out, n);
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
    // keep replaces the whole blob rather than appending, so closing with nothing written leaves
    // the blob empty.
    if (keep) {
        const bool found
            = Replace(s.blobId, s.pending.Size(), [&](auto&& write) { s.pending.ForEachPiece(write); });
        rc = found ? 0 : kNotFound;
    }
    // The stream stays registered, empty and back at the start, and can be used again until it is
    // destroyed.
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
        h.blobs = std::make_shared<HandlerBlobs>(h.server->Folder(), h.busyMs);
    // Needed on each call, not just on opening: the handler's transaction may have begun after its
    // blobs were opened.
    h.blobs->Touch(h.transaction);
    return *h.blobs;
}

} // namespace kvodb
