#pragma once

// A thin RAII layer over libpq. Values always travel as bound parameters in binary form;
// identifiers only as names checked and quoted by QuoteIdent (storage/sqlite/KvSql.h).
// Every failure is thrown as KvodbError with the status code that fits the server's
// SQLSTATE (PgStatus).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace kvodb {

// What a failed statement was doing, for the status code of errors without a SQLSTATE of
// their own (a lost connection): kReadError for a read, kWriteError for a write.
enum class PgWork { Read, Write };

// The status code for a SQLSTATE ("23505" unique violation: kDuplicateKey; "55P03" lock
// not available, "57014" cancelled and "40P01" deadlock: kTimeout; "42P01" no such table and
// "42703" no such column: kStructureDamaged; anything else, a lost connection included:
// kReadError or kWriteError by the work).
[[nodiscard]] int32_t PgStatus(std::string_view sqlstate, PgWork work);

// Parameters of one statement, in binary form; a missing value is SQL NULL.
class PgParams {
public:
    void Clear();
    PgParams& Int(int64_t value);
    // A NaN is bound as NULL (as the SQLite store stores it).
    PgParams& Real(double value);
    PgParams& Bytes(const void* data, std::size_t size);
    PgParams& Text(std::string_view text);
    PgParams& Null();
    [[nodiscard]] int Count() const { return static_cast<int>(lengths_.size()); }

private:
    friend class PgConn;
    void Add(const void* data, std::size_t size, bool null);
    // Points values_ at the buffer, ready to send.
    void Seal();
    std::string buffer_;
    std::vector<std::size_t> offsets_;
    std::vector<int> lengths_;
    std::vector<char> nulls_;
    // Filled when the statement is sent (the buffer may move while parameters are added).
    std::vector<const char*> values_;
    std::vector<int> formats_;
};

// The result of one statement; rows in binary form.
class PgResult {
public:
    PgResult() = default;
    explicit PgResult(pg_result* r)
        : r_(r)
    {
    }
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    PgResult(PgResult&& other) noexcept;
    PgResult& operator=(PgResult&& other) noexcept;
    ~PgResult();

    [[nodiscard]] int Rows() const;
    [[nodiscard]] int Columns() const;
    [[nodiscard]] bool IsNull(int row, int column) const;
    // int8 (binary)
    [[nodiscard]] int64_t Int(int row, int column) const;
    [[nodiscard]] const uint8_t* Data(int row, int column) const;
    [[nodiscard]] std::size_t Size(int row, int column) const;
    [[nodiscard]] std::string Text(int row, int column) const;
    // The command tag ("COMMIT", "ROLLBACK", "UPDATE 1", ...).
    [[nodiscard]] std::string Tag() const;
    // The rows a command changed.
    [[nodiscard]] int64_t Changed() const;
    // Hands the result over (the caller clears it).
    [[nodiscard]] pg_result* Release();

private:
    pg_result* r_ = nullptr;
};

class PgConn {
public:
    PgConn() = default;
    PgConn(const PgConn&) = delete;
    PgConn& operator=(const PgConn&) = delete;
    ~PgConn();

    // Connects with a libpq connection string ("service=NAME", "host=... dbname=...");
    // passwords come from libpq's own sources (the password file, the service file). The
    // session's application name is "kvodb <process id>" unless the string gives one. A
    // failure throws KvodbError (kReadError).
    void Connect(const std::string& conninfo);
    [[nodiscard]] bool IsOpen() const { return c_ != nullptr; }
    [[nodiscard]] pg_conn* Raw() const { return c_; }

    // A statement or several without parameters, results discarded.
    void Exec(const std::string& sql, PgWork work);
    // One statement with parameters (binary results).
    PgResult Query(const std::string& sql, PgParams& params, PgWork work);
    // Prepares a statement under a name; the statement gives each parameter its type by a
    // cast ($1::int8).
    void Prepare(const std::string& name, const std::string& sql, PgWork work);
    // Runs a prepared statement with the parameters (binary results).
    PgResult RunPrepared(const std::string& name, PgParams& params, PgWork work);

    // The statements of before (without parameters), the prepared statement, then those of
    // after, sent together and answered in one round trip (libpq's pipeline mode). Gives the
    // prepared statement's result and the command tag of the last statement; the first
    // failure throws, and the server skips the statements after it.
    PgResult RunPreparedBetween(const std::vector<std::string>& before, const std::string& name,
        PgParams& params, const std::vector<std::string>& after, PgWork work, std::string* lastTag = nullptr);

    // Whether a transaction block is open (also one aborted by an error).
    [[nodiscard]] bool InTransaction() const;
    // Closes the connection (with its prepared statements).
    void Close();

private:
    PgResult Check(pg_result* r, PgWork work, const std::string& what);
    pg_conn* c_ = nullptr;
};

} // namespace kvodb
