/*
 * Wraps an SQLite connection, its prepared statements and a write transaction in owning objects,
 * and throws when opening, executing, preparing, binding or stepping fails. A SqlDb is opened
 * first; a SqlStmt borrows its raw handle, takes bound values, is stepped row by row and must be
 * reset before it is bound again. The commit-mark functions at the end are built from these parts
 * and join whatever transaction the caller has open.
 */
#include "kvodbcli/storage/sqlite/KvSql.h"

#include <sqlite3.h>

#include <utility>

#include "kvodbcli/KvodbError.h"

namespace kvodb {

namespace {

// Letters are compared by ASCII range, so the locale has no say and the bytes of a multi-byte
// UTF-8 character are refused. The empty test must stay first, since name[0] is read after it.
bool IsIdentifier(std::string_view name, std::size_t maxLength)
{
    if (name.empty() || name.size() > maxLength)
        return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name[0]))
        return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9'))
            return false;
    return true;
}

} // namespace

bool IsValidName(std::string_view name)
{
    return IsIdentifier(name, 31);
}

std::string QuoteIdent(std::string_view name)
{
    // The wider limit leaves room for joined names: two of 31 bytes and an underscore make 63. No
    // double quote can pass this test, so the name goes between quotes without escaping.
    if (!IsIdentifier(name, 128))
        throw KvodbError(kServerError, "not a valid name: " + std::string(name), KVO_POS);
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    out += name;
    out += '"';
    return out;
}

int32_t StatusOfSqlite(int rc)
{
    // The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and
    // 2067 & 0xFF gives 19, SQLITE_CONSTRAINT. The inner test needs the full rc, as the primary
    // code alone does not tell a duplicate key from a NOT NULL violation.
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return kOk;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return kTimeout;
    case SQLITE_CONSTRAINT:
        if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
            return kDuplicateKey;
        return kServerError;
    case SQLITE_NOMEM:
        return kNoMemory;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return kDamaged;
    case SQLITE_CANTOPEN:
        return kReadError;
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
        return kWriteError;
    default:
        return kServerError;
    }
}

namespace {

// SQLite's own messages ("database is locked") say nothing of the file: put it in front.
std::string FileOf(sqlite3* db)
{
    const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
    return name && *name ? std::string(name) : std::string("database");
}

[[noreturn]] void Throw(int rc, sqlite3* db, const char* what)
{
    std::string text = FileOf(db) + ": ";
    if (std::string_view(what) != "step") {
        text += what;
        text += ": ";
    }
    text += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw KvodbError(StatusOfSqlite(rc), text, KVO_POS);
}

} // namespace

// ---- SqlDb

SqlDb::SqlDb(SqlDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr))
{
}

SqlDb& SqlDb::operator=(SqlDb&& other) noexcept
{
    if (this != &other) {
        Close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

SqlDb::~SqlDb()
{
    Close();
}

void SqlDb::Close()
{
    // close_v2 lets a connection with unfinalized statements live on until the last of them is
    // finalized, so a SqlStmt may be destroyed after its SqlDb. Clearing the pointer makes a
    // second Close do nothing.
    if (db_ != nullptr)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

SqlDb SqlDb::Open(const std::string& path, bool create, int busyMs)
{
    sqlite3* db = nullptr;
    // NOMUTEX drops the connection's own lock: one SqlDb must not be used by two threads at the
    // same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        throw KvodbError(StatusOfSqlite(rc), text, KVO_POS);
    }
    // From here on calls return extended codes, which StatusOfSqlite needs to tell a duplicate key
    // from other constraint failures.
    sqlite3_extended_result_codes(db, 1);
    SqlDb out(db);
    out.SetBusyTimeout(busyMs);
    return out;
}

void SqlDb::SetBusyTimeout(int busyMs)
{
    sqlite3_busy_timeout(db_, busyMs);
}

void SqlDb::Check(int rc, const char* what) const
{
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        Throw(rc, db_, what);
}

void SqlDb::Exec(const char* sql)
{
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = FileOf(db_) + ": " + (message ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        throw KvodbError(StatusOfSqlite(rc), text, KVO_POS);
    }
}

int64_t SqlDb::LastInsertId() const
{
    return sqlite3_last_insert_rowid(db_);
}
int SqlDb::Changes() const
{
    return sqlite3_changes(db_);
}
bool SqlDb::InTransaction() const
{
    return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// ---- SqlStmt

SqlStmt::SqlStmt(const SqlDb& db, std::string_view sql)
    : db_(db.Raw())
{
    int rc = sqlite3_prepare_v3(
        db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc != SQLITE_OK)
        Throw(rc, db_, "prepare");
}

SqlStmt::SqlStmt(SqlStmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr))
    , db_(other.db_)
{
}

SqlStmt& SqlStmt::operator=(SqlStmt&& other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = other.db_;
    }
    return *this;
}

SqlStmt::~SqlStmt()
{
    sqlite3_finalize(stmt_);
}

SqlStmt& SqlStmt::Bind(int index, int64_t value)
{
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK)
        Throw(rc, db_, "bind");
    return *this;
}

SqlStmt& SqlStmt::Bind(int index, double value)
{
    int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK)
        Throw(rc, db_, "bind");
    return *this;
}

SqlStmt& SqlStmt::Bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may end before the
    // statement runs.
    int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        Throw(rc, db_, "bind");
    return *this;
}

SqlStmt& SqlStmt::BindBlob(int index, const void* data, std::size_t size)
{
    // A null pointer would bind NULL; an empty value must stay an empty blob.
    static const char empty = 0;
    int rc = sqlite3_bind_blob(stmt_, index, data ? data : &empty, static_cast<int>(size), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        Throw(rc, db_, "bind");
    return *this;
}

SqlStmt& SqlStmt::BindNull(int index)
{
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK)
        Throw(rc, db_, "bind");
    return *this;
}

bool SqlStmt::Step()
{
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Keep the error of the step, then rewind so that the statement can be used again.
    std::string text = FileOf(db_) + ": " + sqlite3_errmsg(db_);
    int code = sqlite3_extended_errcode(db_);
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    throw KvodbError(StatusOfSqlite(code != SQLITE_OK ? code : rc), text, KVO_POS);
}

void SqlStmt::Run()
{
    while (Step()) { }
    Reset();
}

void SqlStmt::Reset()
{
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int64_t SqlStmt::Int(int column) const
{
    return sqlite3_column_int64(stmt_, column);
}
double SqlStmt::Double(int column) const
{
    return sqlite3_column_double(stmt_, column);
}
std::string SqlStmt::Text(int column) const
{
    // Text first, then bytes: column_text may convert the value, and the count must be that of the
    // converted text. NULL comes back as an empty string, so only IsNull tells the two apart.
    const unsigned char* t = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n)) : std::string();
}
// The pointer belongs to SQLite and lasts at most until the next Step, Reset or destruction; copy
// the data before that. A blob of zero length also gives null, as NULL does.
const void* SqlStmt::BlobData(int column) const
{
    return sqlite3_column_blob(stmt_, column);
}
int SqlStmt::Bytes(int column) const
{
    return sqlite3_column_bytes(stmt_, column);
}
bool SqlStmt::IsNull(int column) const
{
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
int SqlStmt::ColumnCount() const
{
    return sqlite3_column_count(stmt_);
}

// ---- SqlTransaction

SqlTransaction::SqlTransaction(SqlDb& db)
    : db_(db)
{
    // IMMEDIATE takes the write lock now, so what is read inside cannot be changed by another
    // connection before the write. BEGIN does not nest: a second SqlTransaction on the same
    // connection throws.
    db_.Exec("BEGIN IMMEDIATE");
}

SqlTransaction::~SqlTransaction()
{
    // SQLite may have rolled back by itself after an error such as a full disk, hence the second
    // test. A destructor must not throw, so the result of the rollback is dropped.
    if (!done_ && db_.InTransaction())
        sqlite3_exec(db_.Raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqlTransaction::Commit()
{
    db_.Exec("COMMIT");
    // Reached only if COMMIT succeeded; after a failed one the destructor still rolls back.
    done_ = true;
}

// ---- commit marks

namespace {

bool HasMarkTable(SqlDb& db)
{
    SqlStmt s(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kvo_commits'");
    return s.Step();
}

} // namespace

void AddCommitMark(SqlDb& db, const std::string& mark)
{
    db.Exec("CREATE TABLE IF NOT EXISTS kvo_commits(mark TEXT PRIMARY KEY)");
    // OR IGNORE makes adding the same mark twice leave one row. Within the caller's transaction,
    // the mark is stored or rolled back together with the caller's other changes.
    SqlStmt s(db, "INSERT OR IGNORE INTO kvo_commits(mark) VALUES(?)");
    s.Bind(1, std::string_view(mark));
    s.Run();
}

bool HasCommitMark(SqlDb& db, const std::string& mark)
{
    if (!HasMarkTable(db))
        return false;
    SqlStmt s(db, "SELECT 1 FROM kvo_commits WHERE mark = ?");
    s.Bind(1, std::string_view(mark));
    return s.Step();
}

std::vector<std::string> CommitMarks(SqlDb& db)
{
    std::vector<std::string> out;
    if (!HasMarkTable(db))
        return out;
    SqlStmt s(db, "SELECT mark FROM kvo_commits ORDER BY mark");
    while (s.Step())
        out.push_back(s.Text(0));
    return out;
}

void RemoveCommitMark(SqlDb& db, const std::string& mark)
{
    if (!HasMarkTable(db))
        return;
    SqlStmt s(db, "DELETE FROM kvo_commits WHERE mark = ?");
    s.Bind(1, std::string_view(mark));
    s.Run();
}

} // namespace kvodb
