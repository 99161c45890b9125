/*
 * Stores each record type of a schema in its own SQL table, as the whole record image plus columns
 * for its key fields, and turns record operations into SQL. BuildSql writes the text for a table,
 * key and operation, Stmt prepares it once and keeps it, and BindKey and BindColumns fill it from
 * a record image. As these statements are shared, each use has to leave its statement reset for
 * the next. Writes raise the table's counter in writes_, which TakeStamp and StampHolds combine
 * with the write-ahead-log header to tell whether records fetched by Navigate are still current.
 */
#include "kvodbcli/storage/sqlite/KvDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/schema/KvRecord.h"
#include "kvodbcli/storage/ReadAheadCursor.h"
#include "platform/FileSystem.h"

namespace kvodb {

// ---- Database

enum class Database::Op : uint32_t {
    // The operation fixes the row layout its reader expects: First to Prev give id, img and the
    // REAL key columns, FindFirst to FindPrev and ReadId give id and img, FindId gives id alone,
    // and All and the lists give img alone.
    First,
    Last,
    Next,
    Prev,
    FindFirst,
    FindNext,
    FindPrev,
    FindId,
    ReadId,
    Insert,
    Update,
    Delete,
    All,
    ListEqual,
    ListGreater,
    ListLess,
    ListBetween,
    Count,
    Truncate,
};

namespace {

// The prefix keeps a field apart from the table's own columns: a field named id becomes K_id.
std::string ColumnName(const FieldDef& f)
{
    return QuoteIdent("K_" + f.name);
}

bool IsRealType(const FieldDef& f)
{
    return f.type == 'f' || f.type == 'F';
}

// A 'c' field longer than 1 becomes a BLOB, which SQLite orders byte by byte as memcmp does. A 'c'
// of length 1 is kept as a number, like the remaining types.
const char* ColumnType(const FieldDef& f)
{
    if (IsRealType(f))
        return "REAL";
    if (f.type == 'c' && f.length > 1)
        return "BLOB";
    return "INTEGER";
}

void BindValue(SqlStmt& s, int index, const KeyValue& v)
{
    switch (v.kind) {
    case KeyValue::Kind::Int:
        s.Bind(index, v.i);
        break;
    case KeyValue::Kind::Real:
        // A NaN is stored as NULL, which sorts before every number and for which =, < and > are
        // never true; Navigate has to allow for both.
        if (std::isnan(v.d))
            s.BindNull(index);
        else
            s.Bind(index, v.d);
        break;
    case KeyValue::Kind::Bytes:
        s.BindBlob(index, v.bytes.data(), v.bytes.size());
        break;
    }
}

// Removes the database and the companion files either journal mode may leave beside it. Some of
// them normally do not exist, so a failed removal is ignored.
void RemoveFiles(const std::string& path)
{
    for (const char* suffix : { "", "-wal", "-shm", "-journal" })
        (void)kvoplatform::DefaultFileSystem().RemoveFile(path + suffix);
}

} // namespace

// The prefix keeps record types apart from kvo_meta and from the names SQLite reserves: a type
// named kvo_meta becomes T_kvo_meta.
std::string Database::TableSqlName(const TableDef& t)
{
    return QuoteIdent("T_" + t.name);
}

void Database::Create(const std::string& path, const SchemaDef& schema, const std::string& schemaText)
{
    // Created here, owner-only and never over an existing file, before SQLite opens it.
    kvoplatform::OpenMode mode;
    mode.write = true;
    mode.create = true;
    // An existing file makes the open fail, and that error is thrown before the try block below,
    // so the cleanup there does not delete a database that was already present.
    mode.exclusive = true;
    std::unique_ptr<kvoplatform::RandomFile> file;
    int err = kvoplatform::DefaultFileSystem().OpenFile(path, mode, 0600, file);
    if (err == 0)
        err = file->Close();
    if (err != 0)
        throw KvodbError(kWriteError, "cannot create " + path + ": " + std::strerror(err), KVO_POS);
    try {
        SqlDb db = SqlDb::Open(path, false, 5000);
        // The mode is recorded in the file, so later connections find it set. SQLite does not
        // switch to WAL inside a transaction, so this has to come before tx.
        db.Exec("PRAGMA journal_mode=WAL");
        SqlTransaction tx(db);
        db.Exec("CREATE TABLE kvo_meta(key TEXT PRIMARY KEY, value NOT NULL)");
        SqlStmt meta(db, "INSERT INTO kvo_meta(key, value) VALUES(?, ?)");
        meta.Bind(1, std::string_view("format")).Bind(2, int64_t { 1 }).Run();
        meta.Bind(1, std::string_view("name")).Bind(2, std::string_view(schema.name)).Run();
        meta.Bind(1, std::string_view("dbid")).Bind(2, int64_t { schema.dbid }).Run();
        meta.Bind(1, std::string_view("schema")).Bind(2, std::string_view(schemaText)).Run();
        for (const TableDef& t : schema.tables) {
            std::string sql
                = "CREATE TABLE " + TableSqlName(t) + "(id INTEGER PRIMARY KEY, img BLOB NOT NULL";
            // Insert, Update and Put name the columns, and BindColumns fills them, by this same
            // walk over the fields with the same HasColumn test. A change to the order or the test
            // has to be made in all of them.
            for (std::size_t i = 0; i < t.fields.size(); ++i)
                if (t.HasColumn(static_cast<int>(i)))
                    sql += ", " + ColumnName(t.fields[i]) + " " + ColumnType(t.fields[i]);
            sql += ")";
            db.Exec(sql.c_str());
            for (const FieldDef& f : t.fields) {
                if (!f.IsKey())
                    continue;
                std::string cols;
                // A compound key is indexed over its components' columns in their listed order, so
                // the first component sorts first: components 2 and 0 index the third field's
                // column, then the first field's.
                if (f.IsCompound()) {
                    for (int c : f.components)
                        cols
                            += (cols.empty() ? "" : ", ") + ColumnName(t.fields[static_cast<std::size_t>(c)]);
                } else
                    cols = ColumnName(f);
                // With a unique key, table A_B with field C gives the index name U3_A_B_C, and
                // table A with field B_C gives U1_A_B_C. SQLite counts NULLs as distinct, so a
                // unique index still admits several records whose key is NaN.
                bool unique = f.keyKind == 'u';
                // The table name's length keeps "A_B"."C" and "A"."B_C" apart. Files made
                // before carry other names; nothing refers to an index by its name.
                std::string index = QuoteIdent(std::string(unique ? "U" : "I") + std::to_string(t.name.size())
                    + "_" + t.name + "_" + f.name);
                std::string ddl = std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + index
                    + " ON " + TableSqlName(t) + "(" + cols + ")";
                db.Exec(ddl.c_str());
            }
        }
        tx.Commit();
    } catch (...) {
        // db and tx are local to the try block and already destroyed here, so the files are
        // removed after the connection is gone and no half-built database stays behind.
        RemoveFiles(path);
        throw;
    }
}

// A file without a schema row is refused, while a missing dbid row leaves the value that
// ParseSchema gave.
std::unique_ptr<Database> Database::Open(const std::string& path, int busyMs)
{
    std::unique_ptr<Database> d(new Database());
    d->path_ = path;
    d->db_ = SqlDb::Open(path, false, busyMs);
    d->db_.Exec("PRAGMA synchronous=NORMAL");
    SqlStmt meta(d->db_, "SELECT value FROM kvo_meta WHERE key = ?");
    meta.Bind(1, std::string_view("schema"));
    if (!meta.Step())
        throw KvodbError(kStructureDamaged, path + ": the schema is missing", KVO_POS);
    d->schemaText_ = meta.Text(0);
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    meta.Reset();
    d->schema_ = ParseSchema(d->schemaText_, path);
    meta.Bind(1, std::string_view("dbid"));
    if (meta.Step())
        d->schema_.dbid = static_cast<int32_t>(meta.Int(0));
    meta.Reset();
    // One counter per table, indexed by the same table number as schema_.tables.
    d->writes_.assign(d->schema_.tables.size(), 0);
    SqlStmt mode(d->db_, "PRAGMA journal_mode");
    d->wal_ = mode.Step() && mode.Text(0) == "wal";
    mode.Reset();
    return d;
}

// Members are destroyed in reverse order of declaration, so the statements in cache_ go before
// db_, the connection they were prepared on. Keep cache_ declared after db_.
Database::~Database() = default;

// The text may depend on nothing but table, key and op, because Stmt caches it under these three.
// Placeholders stand in the order in which the callers bind them: FindNext on a two-column key has
// the probe's key at 1 and 2, the starting record's key at 3 and 4, and its id at 5.
std::string Database::BuildSql(int table, int key, Op op) const
{
    const TableDef& t = schema_.tables[static_cast<std::size_t>(table)];
    std::string name = TableSqlName(t);
    std::vector<std::string> cols;
    for (int c : KeyColumns(table, key))
        cols.push_back(ColumnName(t.fields[static_cast<std::size_t>(c)]));

    // For columns K_A and K_B, join(" = ?", " AND ") gives K_A = ? AND K_B = ?, apart from the
    // quoting. Without key columns it gives an empty string, which is why the orders below treat
    // that case apart.
    auto join = [&](const char* suffix, const char* sep) {
        std::string out;
        for (const std::string& c : cols)
            out += (out.empty() ? "" : sep) + c + suffix;
        return out;
    };
    auto marks = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += i ? ", ?" : "?";
        return out;
    };
    // The id as last term makes the order total: records with equal keys follow each other by id,
    // so a move can neither repeat nor skip one of them.
    std::string asc = cols.empty() ? "id" : join("", ", ") + ", id";
    // Every term is reversed, the id too, which makes this the exact mirror of asc; Prev therefore
    // retraces the steps of Next.
    std::string desc = cols.empty() ? "id DESC" : join(" DESC", ", ") + ", id DESC";
    auto paren = [](const std::string& inner) {
        std::string out;
        out.reserve(inner.size() + 2);
        out += '(';
        out += inner;
        out += ')';
        return out;
    };
    // Row values compare term by term from the left. Starting from key 5 and id 7, "greater"
    // accepts key 5 with id 9 as well as key 6 with id 1, but not key 5 with id 3.
    std::string tuple = paren(cols.empty() ? std::string("id") : join("", ", ") + ", id");
    std::string tupleMarks = paren(marks(cols.size() + 1));
    std::string keyTuple = paren(join("", ", "));
    std::string keyMarks = paren(marks(cols.size()));
    std::string eq = join(" = ?", " AND ");
    std::string select = "SELECT id, img FROM " + name;
    // The moves also give the key columns that can hold NULL (a NaN), after id and img.
    std::string moveSelect = "SELECT id, img";
    // Navigate reads these columns from index 2 on, purely to test them for NULL.
    for (int c : KeyColumns(table, key))
        if (IsRealType(t.fields[static_cast<std::size_t>(c)]))
            moveSelect += ", " + ColumnName(t.fields[static_cast<std::size_t>(c)]);
    moveSelect += " FROM " + name;

    switch (op) {
    case Op::First:
        return moveSelect + " ORDER BY " + asc + " LIMIT ?";
    case Op::Last:
        return moveSelect + " ORDER BY " + desc + " LIMIT ?";
    case Op::Next:
        return moveSelect + " WHERE " + tuple + " > " + tupleMarks + " ORDER BY " + asc + " LIMIT ?";
    case Op::Prev:
        return moveSelect + " WHERE " + tuple + " < " + tupleMarks + " ORDER BY " + desc + " LIMIT ?";
    case Op::FindFirst:
        return select + " WHERE " + eq + " ORDER BY " + asc + " LIMIT 1";
    case Op::FindNext:
        // The equality confines the search to the probe's key while the tuple moves past the
        // starting record, so the search ends after the last duplicate instead of running on into
        // the next key.
        return select + " WHERE " + eq + " AND " + tuple + " > " + tupleMarks + " ORDER BY " + asc
            + " LIMIT 1";
    case Op::FindPrev:
        return select + " WHERE " + eq + " AND " + tuple + " < " + tupleMarks + " ORDER BY " + desc
            + " LIMIT 1";
    case Op::FindId:
        return "SELECT id FROM " + name + " WHERE " + eq + " ORDER BY " + asc + " LIMIT 1";
    case Op::ReadId:
        return select + " WHERE id = ?";
    case Op::Insert: {
        std::string columns = "img";
        std::string values = "?";
        for (std::size_t i = 0; i < t.fields.size(); ++i)
            if (t.HasColumn(static_cast<int>(i))) {
                columns += ", " + ColumnName(t.fields[i]);
                values += ", ?";
            }
        return "INSERT INTO " + name + "(" + columns + ") VALUES(" + values + ")";
    }
    case Op::Update: {
        std::string sets = "img = ?";
        for (std::size_t i = 0; i < t.fields.size(); ++i)
            if (t.HasColumn(static_cast<int>(i)))
                sets += ", " + ColumnName(t.fields[i]) + " = ?";
        return "UPDATE " + name + " SET " + sets + " WHERE id = ?";
    }
    case Op::Delete:
        return "DELETE FROM " + name + " WHERE id = ?";
    case Op::All:
        return "SELECT img FROM " + name + " ORDER BY id";
    case Op::ListEqual:
        return "SELECT img FROM " + name + " WHERE " + eq + " ORDER BY " + asc;
    case Op::ListGreater:
        // The id is left out of this comparison, so all records whose key equals the bound is left
        // out, not just one of them. A comparison that comes down to a NULL column is not true, so
        // such a record is not listed.
        return "SELECT img FROM " + name + " WHERE " + keyTuple + " > " + keyMarks + " ORDER BY " + asc;
    case Op::ListLess:
        return "SELECT img FROM " + name + " WHERE " + keyTuple + " < " + keyMarks + " ORDER BY " + asc;
    case Op::ListBetween:
        // Both bounds are included, and a lower bound above the upper one gives no rows.
        return "SELECT img FROM " + name + " WHERE " + keyTuple + " >= " + keyMarks + " AND " + keyTuple
            + " <= " + keyMarks + " ORDER BY " + asc;
    case Op::Count:
        return "SELECT count(*) FROM " + name;
    case Op::Truncate:
        return "DELETE FROM " + name;
    }
    return std::string();
}

SqlStmt& Database::Stmt(int table, int key, Op op)
{
    // Table, operation and key each have their own bits: table 2, ReadId (8) and key -1 give
    // 0x200080000. Adding 1 turns key -1 into 0; a key has to stay below 65535 so as not to run
    // into the operation's bits.
    uint64_t id = (static_cast<uint64_t>(table) << 32) | (static_cast<uint64_t>(op) << 16)
        | static_cast<uint64_t>(key + 1);
    auto it = cache_.find(id);
    if (it != cache_.end())
        return it->second;
    // References to elements of an unordered_map survive later insertions, so a caller may keep
    // the returned statement while others are added.
    return cache_.emplace(id, SqlStmt(db_, BuildSql(table, key, op))).first->second;
}

// Binds the key values in the KeyColumns order that BuildSql used for the placeholders, and
// returns the next free index so that calls can be chained: a two-column key started at 1 returns
// 3.
int Database::BindKey(SqlStmt& s, int index, int table, int key, const uint8_t* data) const
{
    const TableDef& t = schema_.tables[static_cast<std::size_t>(table)];
    for (int c : KeyColumns(table, key))
        BindValue(s, index++, ExtractKey(t.fields[static_cast<std::size_t>(c)], data));
    return index;
}

void Database::BindColumns(SqlStmt& s, int index, int table, const uint8_t* data) const
{
    const TableDef& t = schema_.tables[static_cast<std::size_t>(table)];
    for (std::size_t i = 0; i < t.fields.size(); ++i)
        if (t.HasColumn(static_cast<int>(i)))
            BindValue(s, index++, ExtractKey(t.fields[i], data));
}

// Expects the id in column 0 and the image in column 1 of the current row. The image is copied
// because SQLite's pointer ends with the next step or reset. An image of the wrong size throws
// after the reset, with out.id already set and out.data untouched.
void Database::TakeRow(SqlStmt& s, int table, StoredRecord& out) const
{
    out.id = s.Int(0);
    const auto* p = static_cast<const uint8_t*>(s.BlobData(1));
    int n = s.Bytes(1);
    if (n != RecordSize(table)) {
        s.Reset();
        throw KvodbError(kStructureDamaged,
            "record " + std::to_string(out.id) + " of " + schema_.tables[static_cast<std::size_t>(table)].name
                + " has " + std::to_string(n) + " bytes",
            KVO_POS);
    }
    out.data.assign(p, p + n);
}

// Runs one limited SELECT to its end and packs the rows into out. Next and Prev need a non-null
// from, whose image gives the key values; First and Last ignore it.
bool Database::Navigate(int table, int key, Move move, const StoredRecord* from, std::size_t limit, Batch& out)
{
    CheckKey(table, key);
    out.Clear();
    Op op = move == Move::First ? Op::First
        : move == Move::Last    ? Op::Last
        : move == Move::Next    ? Op::Next
                                : Op::Prev;
    SqlStmt& s = Stmt(table, key, op);
    int i = 1;
    if (op == Op::Next || op == Op::Prev) {
        i = BindKey(s, i, table, key, from->data.data());
        s.Bind(i++, from->id);
    }
    // The limit is the last placeholder: with a two-column key it is 4 for Next and 1 for First. A
    // limit of 0 is raised to 1, so the move itself still takes place.
    s.Bind(i, static_cast<int64_t>(std::max<std::size_t>(limit, 1)));
    // A failure here needs no handling: it leaves walIndex_ null, and TakeStamp then tries again
    // or reports that there is no stamp.
    if (limit > 1)
        (void)MapWalIndex();
    const int columns = s.ColumnCount();
    const auto size = static_cast<std::size_t>(RecordSize(table));
    StoredRecord row;
    try {
        while (s.Step()) {
            // Going back from the end over the keys NaN, 1.5 and 2.5, the batch holds 2.5 and 1.5
            // and stops, just as a seek from 1.5 would not find the NaN. If the NaN row comes
            // first, as First finds it, it is returned alone.
            bool missingKey = false;
            for (int c = 2; c < columns; ++c)
                missingKey = missingKey || s.IsNull(c);
            // A record with a missing key value is found by First and Last only; after it
            // and before it the moves seek again.
            if (missingKey && !out.ids.empty())
                break;
            // Images are packed without lengths, so one of another size would shift every record
            // after it.
            if (static_cast<std::size_t>(s.Bytes(1)) != size) {
                if (!out.ids.empty())
                    break; // reported when a seek reaches it
                // The size is known to be wrong here, so this call is made for the exception it
                // throws and row is never used.
                TakeRow(s, table, row);
            }
            out.ids.push_back(s.Int(0));
            const auto* p = static_cast<const uint8_t*>(s.BlobData(1));
            out.images.insert(out.images.end(), p, p + size);
            if (missingKey)
                break;
        }
    } catch (...) {
        s.Reset();
        // A failure halfway leaves no partial batch behind that could pass for a result.
        out.Clear();
        throw;
    }
    s.Reset();
    return !out.ids.empty();
}

bool Database::MapWalIndex() const
{
    // Cleared first, so that each failure below leaves it null and StampHolds then answers false.
    walIndex_ = nullptr;
    sqlite3_file* file = nullptr;
    // The shared-memory methods exist from version 2 of SQLite's I/O methods on, so the version is
    // tested before xShmMap is read.
    if (!wal_ || sqlite3_file_control(db_.Raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK
        || !file || !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
        return false;
    // The region is the connection's own mapping (32 KiB regions), made when it opened the
    // log; it stays until the connection closes.
    void volatile* region = nullptr;
    // The 0 before the result pointer asks for the region without creating it; a region that does
    // not exist yet comes back as null and counts as a failure.
    if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK || !region)
        return false;
    walIndex_ = static_cast<const volatile uint32_t*>(region);
    return true;
}

// A stamp vouches only for records read after it was taken, since a change between an earlier read
// and the stamp would go unnoticed.
bool Database::TakeStamp(int table, Stamp& out) const
{
    if (!walIndex_ && !MapWalIndex())
        return false;
    out.writes = writes_[static_cast<std::size_t>(table)];
    // The WAL index begins with two copies of its header (12 words each), which every
    // commit rewrites, the second copy first; a reader that finds them different meets a
    // commit in progress.
    std::atomic_thread_fence(std::memory_order_acquire);
    // The copies are read in the opposite order to the writer's. If a commit falls between the two
    // loops, the old first copy meets a new second one, and the comparison below rejects the
    // stamp.
    for (std::size_t i = 0; i < 12; ++i)
        out.header[i] = walIndex_[i];
    std::atomic_thread_fence(std::memory_order_acquire);
    for (std::size_t i = 12; i < 24; ++i)
        out.header[i] = walIndex_[i];
    // isInit (byte 12 of the header) set, and both copies alike.
    const auto* bytes = reinterpret_cast<const uint8_t*>(out.header);
    // Twelve words of 4 bytes make the 48 bytes of one copy.
    return bytes[12] != 0 && std::memcmp(out.header, out.header + 12, 48) == 0;
}

// Compares against the live header without copying it. The stamp has to be one for which TakeStamp
// returned true, as neither isInit nor the likeness of the two copies is tested again.
bool Database::StampHolds(int table, const Stamp& stamp) const
{
    if (!walIndex_ || stamp.writes != writes_[static_cast<std::size_t>(table)])
        return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    for (std::size_t i = 0; i < 24; ++i)
        if (walIndex_[i] != stamp.header[i])
            return false;
    return true;
}

bool Database::Find(
    int table, int key, const uint8_t* probe, Move move, const StoredRecord* from, StoredRecord& out)
{
    CheckKey(table, key);
    if (key < 0)
        throw KvodbError(kNoKey, "no key is defined", KVO_POS);
    // Every move other than Next and Prev, Last included, searches for the first match.
    Op op = move == Move::Next ? Op::FindNext : move == Move::Prev ? Op::FindPrev : Op::FindFirst;
    SqlStmt& s = Stmt(table, key, op);
    int i = BindKey(s, 1, table, key, probe);
    if (op != Op::FindFirst) {
        // The probe's key fills the equality and the starting record's key and id fill the tuple,
        // so the two records may hold different keys.
        i = BindKey(s, i, table, key, from->data.data());
        s.Bind(i, from->id);
    }
    bool found = s.Step();
    if (found)
        TakeRow(s, table, out);
    s.Reset();
    return found;
}

// Among records with equal keys this gives the lowest id. When nothing matches, id keeps its
// value.
bool Database::FindFirstId(int table, int key, const uint8_t* probe, int64_t& id)
{
    CheckKey(table, key);
    SqlStmt& s = Stmt(table, key, Op::FindId);
    BindKey(s, 1, table, key, probe);
    bool found = s.Step();
    if (found)
        id = s.Int(0);
    s.Reset();
    return found;
}

bool Database::ReadById(int table, int64_t id, StoredRecord& out)
{
    CheckTable(table);
    SqlStmt& s = Stmt(table, -1, Op::ReadId);
    s.Bind(1, id);
    bool found = s.Step();
    if (found)
        TakeRow(s, table, out);
    s.Reset();
    return found;
}

int64_t Database::Insert(int table, const uint8_t* data)
{
    CheckTable(table);
    // Raised before the statement runs, so a write that fails counts too. Counting one too many
    // merely costs a new seek, while one too few would let outdated records be used.
    ++writes_[static_cast<std::size_t>(table)];
    SqlStmt& s = Stmt(table, -1, Op::Insert);
    s.BindBlob(1, data, static_cast<std::size_t>(RecordSize(table)));
    BindColumns(s, 2, table, data);
    s.Run();
    // SQLite chooses the id, normally one above the largest in the table, so the id of a deleted
    // last record can be given out again.
    return db_.LastInsertId();
}

bool Database::Update(int table, int64_t id, const uint8_t* data)
{
    CheckTable(table);
    ++writes_[static_cast<std::size_t>(table)];
    SqlStmt& s = Stmt(table, -1, Op::Update);
    s.BindBlob(1, data, static_cast<std::size_t>(RecordSize(table)));
    BindColumns(s, 2, table, data);
    // The id follows the image and all the columns: with three columns the image is 1, the columns
    // are 2 to 4 and the id is 5.
    int columns = 0;
    const TableDef& t = schema_.tables[static_cast<std::size_t>(table)];
    for (std::size_t i = 0; i < t.fields.size(); ++i)
        columns += t.HasColumn(static_cast<int>(i)) ? 1 : 0;
    s.Bind(2 + columns, id);
    s.Run();
    // SQLite counts matched rows even when their values stay the same, so false means that no
    // record has this id.
    return db_.Changes() > 0;
}

bool Database::Delete(int table, int64_t id)
{
    CheckTable(table);
    ++writes_[static_cast<std::size_t>(table)];
    SqlStmt& s = Stmt(table, -1, Op::Delete);
    s.Bind(1, id);
    s.Run();
    return db_.Changes() > 0;
}

// The image is column 0 here, not column 1 as in TakeRow. When a row fails, the records appended
// before it stay in out, but the statement is reset either way.
void Database::CollectRecords(SqlStmt& s, int table, RecordBlock& out)
{
    std::size_t size = static_cast<std::size_t>(RecordSize(table));
    try {
        while (s.Step()) {
            if (static_cast<std::size_t>(s.Bytes(0)) != size)
                throw KvodbError(kStructureDamaged, "a record of the wrong size", KVO_POS);
            out.Append(s.BlobData(0), size);
        }
    } catch (...) {
        s.Reset();
        throw;
    }
    s.Reset();
}

void Database::All(int table, RecordBlock& out)
{
    CheckTable(table);
    SqlStmt& s = Stmt(table, -1, Op::All);
    CollectRecords(s, table, out);
}

void Database::List(int table, int key, Range range, const uint8_t* a, const uint8_t* b, RecordBlock& out)
{
    CheckKey(table, key);
    if (key < 0)
        throw KvodbError(kNoKey, "no key is given", KVO_POS);
    Op op = range == Range::Equal ? Op::ListEqual
        : range == Range::Greater ? Op::ListGreater
        : range == Range::Less    ? Op::ListLess
                                  : Op::ListBetween;
    SqlStmt& s = Stmt(table, key, op);
    int i = BindKey(s, 1, table, key, a);
    // b is read for this range alone and may be anything for the others. Its values follow those
    // of a: with a two-column key, a takes 1 and 2, and b takes 3 and 4.
    if (op == Op::ListBetween)
        BindKey(s, i, table, key, b);
    CollectRecords(s, table, out);
}

int64_t Database::Count(int table)
{
    CheckTable(table);
    SqlStmt& s = Stmt(table, -1, Op::Count);
    int64_t n = s.Step() ? s.Int(0) : 0;
    s.Reset();
    return n;
}

// The table and its indexes remain. Once it is empty, SQLite starts the ids at 1 again.
void Database::Truncate(int table)
{
    CheckTable(table);
    ++writes_[static_cast<std::size_t>(table)];
    Stmt(table, -1, Op::Truncate).Run();
}

// Stores a record under a given id, replacing one that has it. The Delete also raises the write
// counter on behalf of the INSERT. The two statements take effect as one only inside a
// transaction.
void Database::Put(int table, int64_t id, const uint8_t* data)
{
    CheckTable(table);
    (void)Delete(table, id);
    const TableDef& t = schema_.tables[static_cast<std::size_t>(table)];
    std::string columns = "id, img";
    std::string values = "?, ?";
    for (std::size_t i = 0; i < t.fields.size(); ++i)
        if (t.HasColumn(static_cast<int>(i))) {
            columns += ", " + ColumnName(t.fields[i]);
            values += ", ?";
        }
    // Rare (a repair), so not kept among the prepared statements.
    SqlStmt s(db_, "INSERT INTO " + TableSqlName(t) + "(" + columns + ") VALUES(" + values + ")");
    s.Bind(1, id);
    s.BindBlob(2, data, static_cast<std::size_t>(RecordSize(table)));
    // The id comes before the image here, so the columns start at 3 and not at 2 as in Insert.
    BindColumns(s, 3, table, data);
    s.Run();
}

void Database::AddCommitMark(const std::string& mark)
{
    // The qualifier is needed because the member of the same name hides the free function.
    kvodb::AddCommitMark(db_, mark);
}

bool Database::HasCommitMark(const std::string& mark)
{
    return kvodb::HasCommitMark(db_, mark);
}

std::vector<std::string> Database::CommitMarks()
{
    return kvodb::CommitMarks(db_);
}

void Database::RemoveCommitMark(const std::string& mark)
{
    kvodb::RemoveCommitMark(db_, mark);
}

void Database::SetSyncedCommits(bool on)
{
    // NORMAL: a commit survives the death of the process; FULL: also a power loss.
    db_.Exec(on ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
}

// ---- cursors and transactions

std::unique_ptr<Cursor> Database::OpenCursor(int table, int key)
{
    // A Database cannot be copied, so the cursor works on this very object and must not outlive
    // it.
    CheckKey(table, key);
    return std::make_unique<ReadAheadCursor<Database>>(*this, table, key);
}

void Database::Begin()
{
    // IMMEDIATE takes the write lock at once, so a conflict with another writer shows here and not
    // at some later write inside the transaction. SQLite rejects a BEGIN while a transaction is
    // open.
    db_.Exec("BEGIN IMMEDIATE");
}

void Database::Commit()
{
    // A commit that fails may end the transaction as a rollback does.
    for (uint64_t& w : writes_)
        ++w;
    // Runs after the counters have been raised, so they have changed even when this throws.
    db_.Exec("COMMIT");
}

void Database::Rollback() noexcept
{
    if (!db_.InTransaction())
        return;
    // Which tables the transaction wrote is not recorded, so all of them count as changed. Undone
    // writes need not alter the log header, which leaves these counters as the only sign.
    for (uint64_t& w : writes_)
        ++w;
    try {
        db_.Exec("ROLLBACK");
    } catch (const KvodbError&) {
        // SQLite ends the transaction even when ROLLBACK reports an error.
    } catch (const std::bad_alloc&) {
        // Only the error's text could not be made.
    }
}

bool Database::InTransaction() const
{
    return db_.InTransaction();
}

void Database::SetBusyTimeout(int busyMs)
{
    db_.SetBusyTimeout(busyMs);
}

} // namespace kvodb
