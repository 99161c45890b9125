#pragma once

// The storage seam of a server's blobs: byte strings of up to 2 GiB - 1 bytes under an
// identifier, seen alike by every handler of every process of one server.
//
// Identifiers: NewId hands out an identifier, 1 upward, never 0 or -1, once ever: it is
// committed at once, apart from any transaction, and is not handed out again after the blob
// is removed or the transaction it was made in is rolled back. Insert stores a blob under an
// identifier NewId gave; Put stores one under any identifier (a repair writes back what a
// transaction left).
//
// Bytes: a blob is stored in pieces, so that a piece at any offset is read without the
// bytes before it, and a blob is written from pieces (Replace) without being held whole in
// memory. Read gives `n` bytes from `offset`; the blob must hold them all, else the call
// throws kDamaged (as it does for a negative offset or length).
//
// Consistency and transactions: outside a transaction each write is atomic and durable when
// it returns. Begin() opens the transaction a handler's blob changes join; End(true) commits
// them, End(false) rolls them back, and End returns 0 or the failure's status code (never
// throws). A write that throws inside a transaction has changed nothing and leaves the
// transaction open. Where the implementation shares one transaction between several stores
// (PostgreSQL: one per engine session), Begin and End join and leave that one.
//
// Commit marks: as those of a record store (storage/RecordStore.h), written inside the
// transaction and so committed or lost with the blob changes.
//
// Errors: failures throw KvodbError with a server status code (kTimeout when another
// connection holds a lock beyond the busy time, kWriteError, kReadError, kDamaged,
// kServerError when no identifiers are left). "No such blob" is an answer, not an error.
//
// Threads: a store belongs to one thread at a time (the engine serialises the calls of a
// handler). Several stores on one server, in this process or others, may be used at once.
//
// Implementations: SqliteBlobStore (storage/sqlite/KvBlobStore.h: two SQLite files in the
// server folder) and PgBlobStore (storage/postgres/PgBlobStore.h: the schema kvo_blobs).

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvodb {

// Hands the bytes of a blob, in order and in pieces, to the sink it is given.
using BlobPieceSink = std::function<void(const uint8_t* data, std::size_t count)>;
using BlobPieces = std::function<void(const BlobPieceSink& sink)>;

// Cuts a run of pieces into chunks of a fixed size and hands each, in order, to the
// derived class's Store(data, count) (the last one may be shorter); a whole chunk of the
// caller's bytes goes on without a copy. The stores keep a blob's bytes in such chunks.
template <class Derived> class BlobChunkCutter {
public:
    explicit BlobChunkCutter(std::size_t chunk)
        : chunk_(chunk)
    {
    }
    void Add(const uint8_t* data, std::size_t count)
    {
        while (count > 0) {
            const std::size_t take = std::min(chunk_ - buffer_.size(), count);
            if (buffer_.empty() && take == chunk_) {
                static_cast<Derived&>(*this).Store(data, take);
            } else {
                buffer_.insert(buffer_.end(), data, data + take);
                if (buffer_.size() == chunk_) {
                    static_cast<Derived&>(*this).Store(buffer_.data(), buffer_.size());
                    buffer_.clear();
                }
            }
            data += take;
            count -= take;
        }
    }
    void Finish()
    {
        if (!buffer_.empty())
            static_cast<Derived&>(*this).Store(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

private:
    std::size_t chunk_;
    std::vector<uint8_t> buffer_;
};

class BlobStore {
public:
    BlobStore() = default;
    BlobStore(const BlobStore&) = delete;
    BlobStore& operator=(const BlobStore&) = delete;
    virtual ~BlobStore() = default;

    // A new identifier, committed at once.
    [[nodiscard]] virtual int32_t NewId() = 0;
    // Stores a new blob of `n` bytes; all or nothing. kDuplicateKey or a write error when
    // the identifier has a blob.
    virtual void Insert(int32_t id, const uint8_t* data, int64_t n) = 0;
    // Replaces the blob's bytes by the `n` bytes `pieces` gives; all or nothing. False when
    // there is no such blob.
    [[nodiscard]] virtual bool Replace(int32_t id, int64_t n, const BlobPieces& pieces) = 0;
    // False when there is no such blob.
    [[nodiscard]] virtual bool Remove(int32_t id) = 0;
    // The blob's size, -1 when there is none.
    [[nodiscard]] virtual int64_t Size(int32_t id) = 0;
    // `n` bytes from `offset`, which the blob must hold (kDamaged otherwise).
    virtual void Read(int32_t id, int64_t offset, void* out, int32_t n) = 0;
    // Stores the blob under this identifier with these bytes, replacing the one that has it;
    // all or nothing.
    virtual void Put(int32_t id, const uint8_t* data, int64_t n) = 0;

    // The identifiers of every blob, ascending (a copy of the server reads them).
    [[nodiscard]] virtual std::vector<int32_t> Ids() = 0;
    // The last identifier NewId handed out, 0 when it handed out none.
    [[nodiscard]] virtual int32_t LastIssuedId() = 0;
    // Makes NewId hand out identifiers after last only (nothing changes when it does
    // already); committed at once, apart from any transaction, as NewId.
    virtual void RaiseIssuedId(int32_t last) = 0;

    virtual void AddCommitMark(const std::string& mark) = 0;
    [[nodiscard]] virtual bool HasCommitMark(const std::string& mark) = 0;
    [[nodiscard]] virtual std::vector<std::string> CommitMarks() = 0;
    virtual void RemoveCommitMark(const std::string& mark) = 0;

    // Whether this store's transaction is open (Begin without End).
    [[nodiscard]] virtual bool InTransaction() const = 0;
    // As RecordStore::SetSyncedCommits: commits flushed to the device (on) or not.
    virtual void SetSyncedCommits(bool on) = 0;

    // The transaction a handler's blob changes join: begun once, ended with a commit or a
    // rollback; End returns 0 or the failure's status.
    virtual void Begin() = 0;
    [[nodiscard]] virtual int32_t End(bool commit) = 0;
};

} // namespace kvodb
