#pragma once

// The PostgreSQL blob store (storage/BlobStore.h): the schema kvo_blobs of the database the
// session is connected to, shared by every engine database there.
//
//   kvo_blobs.blob(id, size)          one row per blob
//   kvo_blobs.chunk(blob, n, data)    its bytes in rows of 256 KiB (n from 0), so that a
//                                     piece at any offset is read without the bytes before it
//   kvo_blobs.commits(mark)           the commit marks
//   kvo_blobs.ids                     the identifier sequence: 1 to 2^31 - 1, no cycle
//
// The schema is made when missing, under a transaction-scoped advisory lock so that two
// processes opening at once do not meet; while the session's transaction is open it is made
// on a connection of its own, so that it stays whatever that transaction does.
//
// Identifiers come from the sequence, which PostgreSQL steps outside any transaction: an
// identifier is handed out once, also when the transaction it was taken in rolls back.
//
// The store's transaction is the session's (PgSession.h): Begin joins it, End leaves it.
// A write outside it runs in a transaction of its own, or, while other stores of the session
// hold theirs, under a savepoint inside it (and ends with it). No statement carries text
// from outside: every value is a bound parameter.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvodbcli/storage/BlobStore.h"
#include "kvodbcli/storage/postgres/PgSession.h"
#include "kvodbcli/storage/postgres/PgSql.h"

namespace kvodb {

class PgBlobStore : public BlobStore {
public:
    // The bytes of one chunk row.
    static constexpr int64_t kChunk = 256 * 1024;

    // Works on the session's connection, making the schema when it is missing; busyMs: how
    // long a statement waits for a lock (the session's setting).
    PgBlobStore(std::shared_ptr<PgSession> session, int busyMs);
    // Leaves the session's transaction with a rollback when it is still joined.
    ~PgBlobStore() override;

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
    [[nodiscard]] bool InTransaction() const override { return joined_; }
    void SetSyncedCommits(bool on) override;

    void Begin() override;
    [[nodiscard]] int32_t End(bool commit) override;

    [[nodiscard]] PgSession& Session() const { return *session_; }

private:
    enum class Op : int;
    static constexpr int kOps = 12;
    class ChunkWriter;

    [[nodiscard]] PgConn& Conn() const { return session_->Conn(); }
    // Runs the statement, preparing it at its first use.
    PgResult Run(Op op, PgParams& params, PgWork work);
    // Runs body as one write: under a savepoint inside the session's transaction, else in a
    // transaction of its own.
    template <class Body> auto Write(Body&& body);
    // The rows of a write, inside the one Write opened.
    void InsertRows(int32_t id, const uint8_t* data, int64_t n);
    bool RemoveRows(int32_t id);

    std::shared_ptr<PgSession> session_;
    std::string prefix_; // of this store's prepared statements
    std::array<bool, kOps> prepared_ {};
    PgParams params_;
    bool joined_ = false;
};

} // namespace kvodb
