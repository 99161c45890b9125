/*
 * Keeps the settings and users of the system database, working over the SQLite connection of the
 * Database it owns, and creates the files of new databases. Create builds the file and closes it
 * again; Open then gives the object the other calls need. No call here opens a transaction, so
 * each statement commits by itself unless the connection is already in one.
 */
#include "kvodbcli/storage/sqlite/KvCatalogue.h"

#include <cstring>

#include "kvodbcli/KvodbError.h"
#include "platform/FileSystem.h"

namespace kvodb {

namespace {

// TakeUser reads these columns by position, so their order has to match it.
const char* const kUserColumns = "SELECT userid, name, pwhash, enabled FROM kvo_users";

StoredUser TakeUser(const SqlStmt& s)
{
    return StoredUser { static_cast<int32_t>(s.Int(0)), s.Text(1), s.Text(2), s.Int(3) != 0 };
}

// Takes the side files as well, since a leftover journal could be taken for that of a later file
// with the same path. Results are ignored because some of the files are usually absent.
void RemoveFiles(const std::string& path)
{
    for (const char* suffix : { "", "-wal", "-shm", "-journal" })
        (void)kvoplatform::DefaultFileSystem().RemoveFile(path + suffix);
}

} // namespace

SqliteCatalogue::~SqliteCatalogue() = default;

void SqliteCatalogue::Create(const std::string& path, const SchemaDef& schema, const std::string& schemaText)
{
    // Stands outside the try: when it fails because the path is already taken, the cleanup must
    // not delete the file found there.
    Database::Create(path, schema, schemaText);
    try {
        SqlDb db = SqlDb::Open(path, false, 5000);
        db.Exec("CREATE TABLE kvo_users(userid INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
                "pwhash TEXT NOT NULL, enabled INTEGER NOT NULL)");
    } catch (...) {
        RemoveFiles(path);
        throw;
    }
}

std::unique_ptr<SqliteCatalogue> SqliteCatalogue::Open(const std::string& path, int busyMs)
{
    // make_unique cannot reach the private constructor.
    return std::unique_ptr<SqliteCatalogue>(new SqliteCatalogue(Database::Open(path, busyMs)));
}

// No value means the setting was never stored, which differs from a stored empty text.
std::optional<std::string> SqliteCatalogue::Setting(const std::string& name)
{
    SqlStmt s(db_->Sql(), "SELECT value FROM kvo_meta WHERE key = ?");
    s.Bind(1, std::string_view(name));
    if (!s.Step())
        return std::nullopt;
    return s.Text(0);
}

void SqliteCatalogue::PutSetting(const std::string& name, const std::string& value)
{
    SqlStmt(db_->Sql(), "INSERT OR REPLACE INTO kvo_meta(key, value) VALUES(?, ?)")
        .Bind(1, std::string_view(name))
        .Bind(2, std::string_view(value))
        .Run();
}

std::vector<StoredUser> SqliteCatalogue::Users()
{
    SqlStmt s(db_->Sql(), std::string(kUserColumns) + " ORDER BY userid");
    std::vector<StoredUser> out;
    while (s.Step())
        out.push_back(TakeUser(s));
    return out;
}

std::optional<StoredUser> SqliteCatalogue::FindUser(const std::string& name)
{
    // The column has SQLite's default collation, so names match byte for byte, case included.
    SqlStmt s(db_->Sql(), std::string(kUserColumns) + " WHERE name = ?");
    s.Bind(1, std::string_view(name));
    if (!s.Step())
        return std::nullopt;
    return TakeUser(s);
}

std::optional<StoredUser> SqliteCatalogue::FindUser(int32_t userid)
{
    SqlStmt s(db_->Sql(), std::string(kUserColumns) + " WHERE userid = ?");
    s.Bind(1, int64_t { userid });
    if (!s.Step())
        return std::nullopt;
    return TakeUser(s);
}

// A userid or name already in the table breaks its key or UNIQUE rule, and the insert fails.
void SqliteCatalogue::AddUser(const StoredUser& user)
{
    SqlStmt(db_->Sql(), "INSERT INTO kvo_users(userid, name, pwhash, enabled) VALUES(?, ?, ?, ?)")
        .Bind(1, int64_t { user.userid })
        .Bind(2, std::string_view(user.name))
        .Bind(3, std::string_view(user.hash))
        .Bind(4, int64_t { user.enabled ? 1 : 0 })
        .Run();
}

// Finds the user by userid and leaves the name as stored, whatever user.name holds. False means no
// such userid; writing equal values still counts as a change.
bool SqliteCatalogue::UpdateUser(const StoredUser& user)
{
    SqlStmt(db_->Sql(), "UPDATE kvo_users SET pwhash = ?, enabled = ? WHERE userid = ?")
        .Bind(1, std::string_view(user.hash))
        .Bind(2, int64_t { user.enabled ? 1 : 0 })
        .Bind(3, int64_t { user.userid })
        .Run();
    return db_->Sql().Changes() > 0;
}

void SqliteCatalogue::Compact()
{
    // In WAL mode the rebuilt pages go to the log first, so the checkpoint has to follow to shrink
    // the main file and empty the log. VACUUM fails inside a transaction.
    db_->Sql().Exec("VACUUM");
    db_->Sql().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void SqliteCatalogue::CreateDatabaseStore(
    const std::string& location, const SchemaDef& schema, const std::string& schemaText)
{
    Database::Create(location, schema, schemaText);
    // The new file is synced before the call returns; if that fails it is removed, so that a later
    // try finds the path free.
    if (int err = kvoplatform::DefaultFileSystem().SyncFile(location); err != 0) {
        RemoveFiles(location);
        throw KvodbError(kWriteError, "cannot write " + location + ": " + std::strerror(err), KVO_POS);
    }
}

} // namespace kvodb
