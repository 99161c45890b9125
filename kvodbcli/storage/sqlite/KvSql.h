#pragma once

// A thin RAII layer over SQLite. Values always travel as bound parameters; identifiers only
// as names that passed IsValidName, quoted by QuoteIdent. Every failure is thrown as
// KvodbError with the status code that fits the SQLite result.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kvodb {

// Names of databases, tables and fields: a letter or underscore, then letters, digits and
// underscores, 1 to 31 bytes.
[[nodiscard]] bool IsValidName(std::string_view name);
// The identifier in double quotes: a valid name, or one made of valid names joined with
// "_" (at most 128 bytes); throws KvodbError (kServerError) for anything else.
[[nodiscard]] std::string QuoteIdent(std::string_view name);
// The status code for an SQLite result code (extended codes understood).
[[nodiscard]] int32_t StatusOfSqlite(int rc);

class SqlDb {
public:
    SqlDb() = default;
    SqlDb(const SqlDb&) = delete;
    SqlDb& operator=(const SqlDb&) = delete;
    SqlDb(SqlDb&& other) noexcept;
    SqlDb& operator=(SqlDb&& other) noexcept;
    ~SqlDb();

    // Opens an existing file for reading and writing (create: the file may be made). The
    // busy time-out is how long a call waits for another connection's lock.
    static SqlDb Open(const std::string& path, bool create, int busyMs);

    void Exec(const char* sql);
    void SetBusyTimeout(int busyMs);
    [[nodiscard]] int64_t LastInsertId() const;
    [[nodiscard]] int Changes() const;
    [[nodiscard]] bool InTransaction() const;
    [[nodiscard]] sqlite3* Raw() const { return db_; }
    [[nodiscard]] bool IsOpen() const { return db_ != nullptr; }
    void Close();

    // Throws KvodbError for a failed result, with the connection's message.
    void Check(int rc, const char* what) const;

private:
    explicit SqlDb(sqlite3* db)
        : db_(db)
    {
    }
    sqlite3* db_ = nullptr;
};

class SqlStmt {
public:
    SqlStmt() = default;
    SqlStmt(const SqlDb& db, std::string_view sql);
    SqlStmt(const SqlStmt&) = delete;
    SqlStmt& operator=(const SqlStmt&) = delete;
    SqlStmt(SqlStmt&& other) noexcept;
    SqlStmt& operator=(SqlStmt&& other) noexcept;
    ~SqlStmt();

    [[nodiscard]] bool IsPrepared() const { return stmt_ != nullptr; }

    // Parameters count from 1.
    SqlStmt& Bind(int index, int64_t value);
    SqlStmt& Bind(int index, double value);
    SqlStmt& Bind(int index, std::string_view text);
    SqlStmt& BindBlob(int index, const void* data, std::size_t size);
    SqlStmt& BindNull(int index);

    // One step: true when a row is there, false when done. Errors throw.
    [[nodiscard]] bool Step();
    // Runs to the end (for statements without rows) and resets.
    void Run();
    // Clears the bindings and rewinds, ready for the next use.
    void Reset();

    [[nodiscard]] int64_t Int(int column) const;
    [[nodiscard]] double Double(int column) const;
    [[nodiscard]] std::string Text(int column) const;
    [[nodiscard]] const void* BlobData(int column) const;
    [[nodiscard]] int Bytes(int column) const;
    [[nodiscard]] bool IsNull(int column) const;
    [[nodiscard]] int ColumnCount() const;

private:
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE on construction; rolled back on destruction unless committed.
class SqlTransaction {
public:
    explicit SqlTransaction(SqlDb& db);
    SqlTransaction(const SqlTransaction&) = delete;
    SqlTransaction& operator=(const SqlTransaction&) = delete;
    ~SqlTransaction();
    void Commit();

private:
    SqlDb& db_;
    bool done_ = false;
};

// Commit marks (storage/RecordStore.h) in the table kvo_commits of a file, made when the
// first mark is added.
void AddCommitMark(SqlDb& db, const std::string& mark);
[[nodiscard]] bool HasCommitMark(SqlDb& db, const std::string& mark);
[[nodiscard]] std::vector<std::string> CommitMarks(SqlDb& db);
void RemoveCommitMark(SqlDb& db, const std::string& mark);

} // namespace kvodb
