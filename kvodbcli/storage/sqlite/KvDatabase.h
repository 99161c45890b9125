#pragma once

// One database file: its schema and one SQL table per record type. A record is stored as its
// data image together with one column per key field, so that every key order is an index
// order; the record's identifier is the table's row id.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvodbcli/schema/KvSchema.h"
#include "kvodbcli/storage/sqlite/KvSql.h"

namespace kvodb {

// A growing block of packed record images in memory from malloc, so that the client
// library's FreePtr can release it with free.
class RecordBlock {
public:
    RecordBlock() = default;
    RecordBlock(const RecordBlock&) = delete;
    RecordBlock& operator=(const RecordBlock&) = delete;
    ~RecordBlock();
    void Append(const void* data, std::size_t size);
    [[nodiscard]] std::size_t Size() const { return size_; }
    [[nodiscard]] const uint8_t* Data() const { return data_; }
    // Hands the block over; the caller frees it with free().
    [[nodiscard]] uint8_t* Release();

private:
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

struct StoredRecord {
    int64_t id = 0;
    std::vector<uint8_t> data;
};

class Database {
public:
    enum class Move { First, Last, Next, Prev };
    enum class Range { Equal, Greater, Less, Between };

    // Creates the file (owner-only, must not exist) with the schema's tables and indexes.
    static void Create(const std::string& path, const SchemaDef& schema, const std::string& schemaText);
    // Opens an existing database file; the schema comes from the file itself.
    static std::unique_ptr<Database> Open(const std::string& path, int busyMs);

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    [[nodiscard]] const SchemaDef& Schema() const { return schema_; }
    [[nodiscard]] const std::string& SchemaText() const { return schemaText_; }
    [[nodiscard]] SqlDb& Sql() { return db_; }
    [[nodiscard]] const std::string& Path() const { return path_; }
    [[nodiscard]] int RecordSize(int table) const
    {
        return schema_.tables.at(static_cast<std::size_t>(table)).dataSize;
    }

    // key: position of a key field in the table, or -1 for the order of the identifiers.
    // from: the record to move away from (Next, Prev); its data give the key values.
    [[nodiscard]] bool Navigate(int table, int key, Move move, const StoredRecord* from, StoredRecord& out);
    // The first (Move::First), next or previous record in key order whose key equals the
    // key of probe; Next and Prev start from `from`.
    [[nodiscard]] bool Find(
        int table, int key, const uint8_t* probe, Move move, const StoredRecord* from, StoredRecord& out);
    [[nodiscard]] bool ReadById(int table, int64_t id, StoredRecord& out);
    // The first record whose key equals probe's, or false.
    [[nodiscard]] bool FindFirstId(int table, int key, const uint8_t* probe, int64_t& id);

    // Throws KvodbError kDuplicateKey when a unique key already exists.
    [[nodiscard]] int64_t Insert(int table, const uint8_t* data);
    // False when no record has that identifier.
    [[nodiscard]] bool Update(int table, int64_t id, const uint8_t* data);
    [[nodiscard]] bool Delete(int table, int64_t id);

    // Every record in identifier order.
    void All(int table, RecordBlock& out);
    // Records of a key range in key order: Equal, Greater and Less against a's key, Between
    // from a's key to b's key, both included.
    void List(int table, int key, Range range, const uint8_t* a, const uint8_t* b, RecordBlock& out);
    [[nodiscard]] int64_t Count(int table);
    void Truncate(int table);

    // Column names of a key (one for a simple key, the components of a compound one).
    [[nodiscard]] std::vector<int> KeyColumns(int table, int key) const;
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
    void CheckTable(int table) const;
    void CheckKey(int table, int key) const;

    std::string path_;
    std::string schemaText_;
    SchemaDef schema_;
    SqlDb db_;
    std::unordered_map<uint64_t, SqlStmt> cache_;
};

} // namespace kvodb
