#pragma once

// The SQLite record store (storage/RecordStore.h): one database file, its schema and one SQL
// table per record type. A record is stored as its data image together with one column per
// key field, so that every key order is an index order; the record's identifier is the
// table's row id.
//
// Cursors seek by the position's key values and identifier, and read ahead: a move that
// seeks fetches the records that follow in its direction as well, and the next moves in
// that direction take them from memory while the records cannot have changed. Nothing can
// have changed while this store wrote nothing to the table (a counter per table, bumped by
// each of its writes and rollbacks) and no connection committed anything (the header of
// the database's write-ahead-log index, which every commit rewrites, is unchanged; a file
// not in WAL mode reads nothing ahead). Each read ahead is one statement run to its end
// and reset at once, so that no read transaction stays open between calls.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvodbcli/schema/KvSchema.h"
#include "kvodbcli/storage/RecordStore.h"
#include "kvodbcli/storage/sqlite/KvSql.h"

namespace kvodb {

class Database : public RecordStore {
public:
    using Move = StoreMove;
    using Range = StoreRange;

    // Creates the file (owner-only, must not exist) with the schema's tables and indexes.
    static void Create(const std::string& path, const SchemaDef& schema, const std::string& schemaText);
    // Opens an existing database file; the schema comes from the file itself.
    static std::unique_ptr<Database> Open(const std::string& path, int busyMs);

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database() override;

    [[nodiscard]] const SchemaDef& Schema() const override { return schema_; }
    [[nodiscard]] const std::string& SchemaText() const override { return schemaText_; }
    [[nodiscard]] SqlDb& Sql() { return db_; }
    [[nodiscard]] const std::string& Path() const { return path_; }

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
    // What tells whether the records read ahead may have changed since: the table's write
    // count in this store and the write-ahead-log index header.
    struct Stamp {
        uint64_t writes = 0;
        uint32_t header[24] {};
        bool operator==(const Stamp&) const = default;
    };

    // key: position of a key field in the table, or -1 for the order of the identifiers.
    // from: the record to move away from (Next, Prev); its data give the key values.
    // Up to `limit` records in the move's order into out (cleared first): the first is the
    // one the move finds, each other the one the same move finds from the record before it.
    // Stops early before a record with a missing key value (a NaN stored as NULL), which a
    // seek from the record before might not find. False when nothing is found.
    [[nodiscard]] bool Navigate(
        int table, int key, Move move, const StoredRecord* from, std::size_t limit, Batch& out);
    // The stamp of the table now; false when it cannot be had (not in WAL mode, or a
    // commit in progress), and then nothing read ahead may be used.
    [[nodiscard]] bool TakeStamp(int table, Stamp& out) const;
    // Whether the table's stamp is still the one given (what TakeStamp would give now).
    [[nodiscard]] bool StampHolds(int table, const Stamp& stamp) const;
    // The first (Move::First), next or previous record in key order whose key equals the
    // key of probe; Next and Prev start from `from`.
    [[nodiscard]] bool Find(
        int table, int key, const uint8_t* probe, Move move, const StoredRecord* from, StoredRecord& out);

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
    [[nodiscard]] static std::string TableSqlName(const TableDef& t);

private:
    Database() = default;
    enum class Op : uint32_t;
    SqlStmt& Stmt(int table, int key, Op op);
    std::string BuildSql(int table, int key, Op op) const;
    int BindKey(SqlStmt& s, int index, int table, int key, const uint8_t* data) const;
    void BindColumns(SqlStmt& s, int index, int table, const uint8_t* data) const;
    void TakeRow(SqlStmt& s, int table, StoredRecord& out) const;
    // Appends the record images of every row of s (column 0) and resets s.
    void CollectRecords(SqlStmt& s, int table, RecordBlock& out);

    std::string path_;
    std::string schemaText_;
    SchemaDef schema_;
    SqlDb db_;
    std::unordered_map<uint64_t, SqlStmt> cache_;
    // Writes of this store per table, for the stamps.
    std::vector<uint64_t> writes_;
    bool wal_ = false;
    // The first region of the WAL index as this connection maps it, looked up again by
    // each read ahead (null: not yet).
    mutable const volatile uint32_t* walIndex_ = nullptr;
    [[nodiscard]] bool MapWalIndex() const;
};

} // namespace kvodb
