#pragma once

// Where a server's blobs are stored: the only blob code that speaks SQL.
//
// kvo-blobs.db in the server folder (a name no database can have) holds one row per blob
// (its size) and its bytes in rows of 256 KiB chunks, so that a piece at any offset is
// read without the bytes before it. kvo-blob-ids.db holds the identifier counter, a file of
// its own that commits at once: an identifier is handed out once ever, 1 upward, never 0
// or -1, never again after a deletion or a rolled-back transaction. Both files are made
// owner-only. Failures throw KvodbError.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kvodbcli/storage/sqlite/KvSql.h"

namespace kvodb {

inline constexpr const char* kBlobFile = "kvo-blobs.db";
inline constexpr const char* kBlobIdFile = "kvo-blob-ids.db";

// Hands the bytes of a blob, in order and in pieces, to the sink it is given.
using BlobPieceSink = std::function<void(const uint8_t* data, std::size_t count)>;
using BlobPieces = std::function<void(const BlobPieceSink& sink)>;

class BlobStore {
public:
    // Opens both files, creating them when missing.
    BlobStore(const std::string& folder, int busyMs);
    BlobStore(const BlobStore&) = delete;
    BlobStore& operator=(const BlobStore&) = delete;

    // A new identifier, committed at once.
    [[nodiscard]] int32_t NewId();
    // Stores a new blob; all or nothing.
    void Insert(int32_t id, const uint8_t* data, int64_t n);
    // Replaces the blob's bytes by the `n` bytes `pieces` gives; all or nothing. False when
    // there is no such blob.
    [[nodiscard]] bool Replace(int32_t id, int64_t n, const BlobPieces& pieces);
    // False when there is no such blob.
    [[nodiscard]] bool Remove(int32_t id);
    // The blob's size, -1 when there is none.
    [[nodiscard]] int64_t Size(int32_t id);
    // `n` bytes from `offset`, which the blob must hold (kDamaged otherwise).
    void Read(int32_t id, int64_t offset, void* out, int32_t n);

    // Stores the blob under this identifier with these bytes, replacing the one that has it
    // (a repair writes back a blob as a transaction left it); all or nothing.
    void Put(int32_t id, const uint8_t* data, int64_t n);

    // Commit marks, as those of a record store (storage/RecordStore.h).
    void AddCommitMark(const std::string& mark);
    [[nodiscard]] bool HasCommitMark(const std::string& mark);
    [[nodiscard]] std::vector<std::string> CommitMarks();
    void RemoveCommitMark(const std::string& mark);
    [[nodiscard]] bool InTransaction() const { return db_.InTransaction(); }
    // As RecordStore::SetSyncedCommits.
    void SetSyncedCommits(bool on);

    // The transaction a handler's blob changes join: begun once (BEGIN IMMEDIATE), ended
    // with a commit or a rollback; End returns 0 or the failure's status.
    void Begin();
    [[nodiscard]] int32_t End(bool commit);

private:
    SqlDb db_;
    SqlDb ids_;
};

} // namespace kvodb
