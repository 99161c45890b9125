#pragma once

// The SQLite blob store (storage/BlobStore.h).
//
// kvo-blobs.db in the server folder (a name no database can have) holds one row per blob
// (its size) and its bytes in rows of 256 KiB chunks, so that a piece at any offset is
// read without the bytes before it. kvo-blob-ids.db holds the identifier counter, a file of
// its own that commits at once: an identifier is handed out once ever, 1 upward, never 0
// or -1, never again after a deletion or a rolled-back transaction. Both files are made
// owner-only. The store's transaction is a write transaction of kvo-blobs.db (BEGIN
// IMMEDIATE), apart from the databases' files: a commit over both goes through the commit
// journal (core/CommitJournal.h).

#include <cstdint>
#include <string>
#include <vector>

#include "kvodbcli/storage/BlobStore.h"
#include "kvodbcli/storage/sqlite/KvSql.h"

namespace kvodb {

inline constexpr const char* kBlobFile = "kvo-blobs.db";
inline constexpr const char* kBlobIdFile = "kvo-blob-ids.db";

class SqliteBlobStore : public BlobStore {
public:
    // Opens both files of the server folder, creating them when missing.
    SqliteBlobStore(const std::string& folder, int busyMs);

    [[nodiscard]] int32_t NewId() override;
    [[nodiscard]] std::vector<int32_t> Ids() override;
    [[nodiscard]] int32_t LastIssuedId() override;
    void RaiseIssuedId(int32_t last) override;
    void Insert(int32_t id, const uint8_t* data, int64_t n) override;
    [[nodiscard]] bool Replace(int32_t id, int64_t n, const BlobPieces& pieces) override;
    [[nodiscard]] bool Remove(int32_t id) override;
    [[nodiscard]] int64_t Size(int32_t id) override;
    void Read(int32_t id, int64_t offset, void* out, int32_t n) override;
    void Put(int32_t id, const uint8_t* data, int64_t n) override;

    void AddCommitMark(const std::string& mark) override;
    [[nodiscard]] bool HasCommitMark(const std::string& mark) override;
    [[nodiscard]] std::vector<std::string> CommitMarks() override;
    void RemoveCommitMark(const std::string& mark) override;
    [[nodiscard]] bool InTransaction() const override { return db_.InTransaction(); }
    void SetSyncedCommits(bool on) override;

    void Begin() override;
    [[nodiscard]] int32_t End(bool commit) override;

private:
    SqlDb db_;
    SqlDb ids_;
};

} // namespace kvodb
