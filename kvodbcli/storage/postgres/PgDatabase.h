#pragma once

// The PostgreSQL record store (storage/RecordStore.h): one schema of a PostgreSQL database
// per engine database, named as the engine database, with one table per record type. A
// record is stored as its data image (bytea) together with one column per key field
// (int8, float8, or bytea for texts, which so compare byte-wise), so that every key order
// is an index order (the key columns, then the identifier); a NaN is stored as NULL and
// ordered first, as the SQLite store does. Identifiers come from the table's identity
// sequence and are never handed out twice. The schema also holds kvo_meta (format, name,
// number and schema text) and kvo_commits (the commit marks).
//
// The database's write lock is a transaction-scoped advisory lock keyed by the schema's
// name. Begin() takes it at once and holds it until Commit() or Rollback(); a write outside
// a transaction runs in a transaction of its own that takes it too, so that no connection
// writes while another holds a transaction. Waits for it (and for any other lock) end
// after the busy time with kTimeout (lock_timeout). Inside a transaction each write runs
// under a savepoint, so that a failed write leaves the transaction open with the writes
// before it.
//
// Cursors seek by the position's key values and identifier (keyset queries). They read
// ahead only while this store holds the write lock (inside its transaction): then no other
// connection can have written, and a write through this store, a commit or a rollback
// drops what was read ahead. Outside a transaction nothing could tell without a round trip
// whether another connection wrote meanwhile, so each move is one query.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvodbcli/schema/KvSchema.h"
#include "kvodbcli/storage/RecordStore.h"
#include "kvodbcli/storage/postgres/PgSession.h"
#include "kvodbcli/storage/postgres/PgSql.h"

namespace kvodb {

class PgDatabase : public RecordStore {
public:
    using Move = StoreMove;
    using Range = StoreRange;

    // Creates the schema named as the database (it must not exist) with its tables and
    // indexes, all or nothing: inside the session's open transaction (under a savepoint),
    // else in one of its own. conninfo: a libpq connection string.
    static void Create(PgSession& session, const SchemaDef& schema, const std::string& schemaText);
    static void Create(const std::string& conninfo, const SchemaDef& schema, const std::string& schemaText);
    // The statement that takes the write lock of the database of that name until the end of
    // the current transaction.
    [[nodiscard]] static std::string LockStatement(const std::string& name);
    // The name of the table of a record type (TableDef::name) in the database's schema.
    [[nodiscard]] static std::string RecordTableName(const std::string& table);
    // Opens the database of that name on the session (its transaction is shared with the
    // session's other stores, PgSession.h); the schema comes from the database itself. A
    // name without a schema throws kUnknownDatabase.
    static std::unique_ptr<PgDatabase> Open(
        std::shared_ptr<PgSession> session, const std::string& name, int busyMs);
    // The same on a session of its own.
    static std::unique_ptr<PgDatabase> Open(const std::string& conninfo, const std::string& name, int busyMs);
    // Removes the database's schema with everything in it, as Create does; false when there
    // is none.
    static bool Drop(PgSession& session, const std::string& name);
    static bool Drop(const std::string& conninfo, const std::string& name);
    // Whether the database exists.
    [[nodiscard]] static bool Exists(PgSession& session, const std::string& name);
    // Runs body (statements on the session's connection) all or nothing: under a savepoint
    // inside the session's open transaction, else in a transaction of its own.
    static void AllOrNothing(PgSession& session, const std::function<void(PgConn&)>& body);

    PgDatabase(const PgDatabase&) = delete;
    PgDatabase& operator=(const PgDatabase&) = delete;
    ~PgDatabase() override;

    [[nodiscard]] const SchemaDef& Schema() const override { return schema_; }
    [[nodiscard]] const std::string& SchemaText() const override { return schemaText_; }
    [[nodiscard]] PgSession& Session() const { return *session_; }

    // Records read ahead, in the order of the move that read them.
    struct Batch {
        std::vector<int64_t> ids;
        std::vector<uint8_t> images; // ids.size() records of the table's size, packed
        void Clear()
        {
            ids.clear();
            images.clear();
        }
    };
    // What tells whether records read ahead may still be given: the session's transaction
    // they were read in and the table's write count in this store since.
    struct Stamp {
        uint64_t transaction = 0;
        uint64_t writes = 0;
        bool operator==(const Stamp&) const = default;
    };

    // As Database::Navigate (storage/sqlite/KvDatabase.h): up to `limit` records in the
    // move's order, stopping early before a record with a missing key value.
    [[nodiscard]] bool Navigate(
        int table, int key, Move move, const StoredRecord* from, std::size_t limit, Batch& out);
    // The stamp of the table now; false when nothing read now may be given later (no
    // transaction of this store holds the write lock).
    [[nodiscard]] bool TakeStamp(int table, Stamp& out) const;
    [[nodiscard]] bool StampHolds(int table, const Stamp& stamp) const;
    [[nodiscard]] bool Find(
        int table, int key, const uint8_t* probe, Move move, const StoredRecord* from, StoredRecord& out);

    // Runs body (statements on the session's connection) as one write of this database, as
    // the store's own writes run: inside a transaction under a savepoint (a failure leaves
    // the transaction as it was before body), outside one in a transaction of its own that
    // takes the write lock and commits when body returns.
    void WriteAsOne(const std::function<void(PgConn&)>& body);

    // The record store (storage/RecordStore.h).
    std::unique_ptr<Cursor> OpenCursor(int table, int key) override;
    bool ReadById(int table, int64_t id, StoredRecord& out) override;
    bool FindFirstId(int table, int key, const uint8_t* probe, int64_t& id) override;
    int64_t Insert(int table, const uint8_t* data) override;
    bool Update(int table, int64_t id, const uint8_t* data) override;
    bool Delete(int table, int64_t id) override;
    void All(int table, RecordBlock& out) override;
    void List(int table, int key, Range range, const uint8_t* a, const uint8_t* b, RecordBlock& out) override;
    int64_t Count(int table) override;
    void Truncate(int table) override;
    void Put(int table, int64_t id, const uint8_t* data) override;
    void AddCommitMark(const std::string& mark) override;
    bool HasCommitMark(const std::string& mark) override;
    std::vector<std::string> CommitMarks() override;
    void RemoveCommitMark(const std::string& mark) override;
    void SetSyncedCommits(bool on) override;
    void Begin() override;
    void Commit() override;
    void Rollback() noexcept override;
    bool InTransaction() const override;
    void SetBusyTimeout(int busyMs) override;

private:
    PgDatabase() = default;
    enum class Op : uint32_t;
    // The name of the table's statement, prepared at its first use.
    const std::string& Statement(int table, int key, Op op, PgWork work);
    PgResult Run(int table, int key, Op op, PgParams& params, PgWork work);
    // One statement as one write (as Write), in one round trip with what surrounds it.
    PgResult WriteOne(int table, Op op, PgParams& params);
    // Back to the state before the write that failed inside a transaction.
    void UndoWrite() noexcept;
    std::string BuildSql(int table, int key, Op op) const;
    void BindKey(PgParams& p, int table, int key, const uint8_t* data) const;
    void BindColumns(PgParams& p, int table, const uint8_t* data) const;
    void TakeRow(const PgResult& r, int row, int table, StoredRecord& out) const;
    void CollectRecords(const PgResult& r, int table, RecordBlock& out) const;
    std::string TableName(int table) const;
    // Runs body as one write: inside a transaction under a savepoint, outside in a
    // transaction of its own that takes the write lock. Counts a write of the table.
    template <class Body> auto Write(int table, Body&& body);
    // A write in a transaction of its own, under the write lock.
    void BeginOwn();
    void CommitOwn();
    void RollbackOwn() noexcept;
    [[nodiscard]] PgConn& Conn() const { return session_->Conn(); }

    std::string name_;
    std::string schemaSql_; // the schema's quoted name
    std::string lockSql_; // takes the write lock
    std::string schemaText_;
    SchemaDef schema_;
    std::shared_ptr<PgSession> session_;
    std::string prefix_; // of this store's prepared statements
    PgParams params_;
    std::unordered_map<uint64_t, std::string> statements_; // prepared, by table, key and op
    std::vector<uint64_t> writes_;
    bool joined_ = false; // in the session's transaction by Begin
};

} // namespace kvodb
