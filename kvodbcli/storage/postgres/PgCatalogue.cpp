/*
 * Keeps a server's settings and users in two tables beside the record tables of one PostgreSQL
 * schema, and creates the schemas of new databases next to it. Create must have committed, or run
 * in the same transaction, before Open finds the schema; Open then wraps a record store, whose
 * session the later calls share. Reads query that connection directly, while changes to settings
 * and users pass through the record store's WriteAsOne and so follow its locking and savepoints.
 * Compact stands apart, as it must run outside a transaction.
 */
#include "kvodbcli/storage/postgres/PgCatalogue.h"

#include <libpq-fe.h>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/storage/sqlite/KvSql.h"

namespace kvodb {

namespace {

// The columns of a user, in the order TakeUser reads them (binary results: int8 and text).
const char* const kUserColumns = "SELECT userid::int8, name, hash, enabled::int4::int8 FROM ";

// The enabled flag arrives as 0 or 1, since the query casts it through int4: PostgreSQL has no
// direct cast from bool to int8. Narrowing the identifier loses nothing, because its column is
// int4.
StoredUser TakeUser(const PgResult& r, int row)
{
    return StoredUser { static_cast<int32_t>(r.Int(row, 0)), r.Text(row, 1), r.Text(row, 2), r.Int(row, 3) != 0 };
}

// Without the quotes PostgreSQL would fold the upper-case schema name to lower case. The table
// name is appended unquoted, so it must be a plain lower-case identifier.
std::string Qualified(const char* table)
{
    return QuoteIdent(PgCatalogue::kSchemaName) + "." + table;
}

} // namespace

PgCatalogue::PgCatalogue(std::unique_ptr<PgDatabase> db)
    : db_(std::move(db))
    , settings_(Qualified("kvo_settings"))
    , users_(Qualified("kvo_users"))
{
}

PgCatalogue::~PgCatalogue() = default;

void PgCatalogue::Create(PgSession& session, const SchemaDef& sysdb, const std::string& schemaText)
{
    SchemaDef schema = sysdb;
    schema.name = kSchemaName;
    // The outer call has already opened a transaction or savepoint, so the inner Create nests
    // under a savepoint of its own, and a failure in the two extra tables also undoes the record
    // tables.
    PgDatabase::AllOrNothing(session, [&](PgConn& c) {
        PgDatabase::Create(session, schema, schemaText);
        c.Exec("CREATE TABLE " + Qualified("kvo_settings")
                + "(name text COLLATE \"C\" PRIMARY KEY, value text NOT NULL); "
                  "CREATE TABLE "
                + Qualified("kvo_users")
                + "(userid int4 PRIMARY KEY, name text COLLATE \"C\" NOT NULL UNIQUE, hash text NOT NULL, "
                  "enabled bool NOT NULL)",
            PgWork::Write);
    });
}

std::unique_ptr<PgCatalogue> PgCatalogue::Open(std::shared_ptr<PgSession> session, int busyMs)
{
    PgConn& c = session->Conn();
    PgParams p;
    // to_regclass parses its argument as an identifier, hence the quoted form, and gives NULL for
    // a missing table where a plain query on it would raise an error.
    p.Text(Qualified("kvo_users"));
    // The users table stands for the whole: Create makes it last, in the same transaction.
    if (c.Query("SELECT 1 WHERE to_regclass($1::text) IS NOT NULL", p, PgWork::Read).Rows() == 0) {
        const char* db = PQdb(c.Raw());
        throw KvodbError(kUnknownService,
            std::string("no server at the PostgreSQL database ") + (db ? db : "") + " (no schema "
                + kSchemaName + ")",
            KVO_POS);
    }
    return std::unique_ptr<PgCatalogue>(new PgCatalogue(PgDatabase::Open(std::move(session), kSchemaName, busyMs)));
}

std::optional<std::string> PgCatalogue::Setting(const std::string& name)
{
    PgParams p;
    p.Text(name);
    PgResult r = Session().Conn().Query("SELECT value FROM " + settings_ + " WHERE name = $1::text", p, PgWork::Read);
    if (r.Rows() == 0)
        return std::nullopt;
    // A setting stored as an empty text comes back as an empty string, distinct from the nullopt
    // of an absent one.
    return r.Text(0, 0);
}

void PgCatalogue::PutSetting(const std::string& name, const std::string& value)
{
    db_->WriteAsOne([&](PgConn& c) {
        PgParams p;
        p.Text(name).Text(value);
        (void)c.Query("INSERT INTO " + settings_
                + "(name, value) VALUES($1::text, $2::text) ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value",
            p, PgWork::Write);
    });
}

std::vector<StoredUser> PgCatalogue::QueryUsers(const std::string& where, PgParams& params)
{
    PgResult r = Session().Conn().Query(kUserColumns + users_ + where, params, PgWork::Read);
    std::vector<StoredUser> out;
    out.reserve(static_cast<std::size_t>(r.Rows()));
    for (int i = 0; i < r.Rows(); ++i)
        out.push_back(TakeUser(r, i));
    return out;
}

std::vector<StoredUser> PgCatalogue::Users()
{
    PgParams none;
    return QueryUsers(" ORDER BY userid", none);
}

std::optional<StoredUser> PgCatalogue::FindUser(const std::string& name)
{
    PgParams p;
    p.Text(name);
    // The UNIQUE constraint on name allows one row at most.
    std::vector<StoredUser> found = QueryUsers(" WHERE name = $1::text", p);
    if (found.empty())
        return std::nullopt;
    return found.front();
}

std::optional<StoredUser> PgCatalogue::FindUser(int32_t userid)
{
    PgParams p;
    p.Int(userid);
    std::vector<StoredUser> found = QueryUsers(" WHERE userid = $1::int8", p);
    if (found.empty())
        return std::nullopt;
    return found.front();
}

void PgCatalogue::AddUser(const StoredUser& user)
{
    db_->WriteAsOne([&](PgConn& c) {
        PgParams p;
        // A userid or name already taken violates a constraint and fails the insert; nothing is
        // overwritten, unlike in PutSetting.
        p.Int(user.userid).Text(user.name).Text(user.hash).Int(user.enabled ? 1 : 0);
        (void)c.Query("INSERT INTO " + users_
                + "(userid, name, hash, enabled) VALUES($1::int8, $2::text, $3::text, $4::int8 <> 0)",
            p, PgWork::Write);
    });
}

// Finds the user by userid and leaves the name as stored. PostgreSQL counts matched rows, so
// writing identical values still returns true; false means no such user.
bool PgCatalogue::UpdateUser(const StoredUser& user)
{
    bool changed = false;
    db_->WriteAsOne([&](PgConn& c) {
        PgParams p;
        p.Text(user.hash).Int(user.enabled ? 1 : 0).Int(user.userid);
        changed = c.Query("UPDATE " + users_ + " SET hash = $1::text, enabled = $2::int8 <> 0 WHERE userid = $3::int8",
                       p, PgWork::Write)
                      .Changed()
            > 0;
    });
    return changed;
}

void PgCatalogue::Compact()
{
    PgConn& c = Session().Conn();
    if (c.InTransaction())
        throw KvodbError(kTransactionActive, "the system database is compacted outside a transaction", KVO_POS);
    // The names come quoted from the server itself; VACUUM runs one table at a time, in no
    // transaction block.
    PgParams p;
    p.Text(kSchemaName);
    PgResult r = c.Query("SELECT format('%I.%I', n.nspname, t.relname) FROM pg_class t "
                         "JOIN pg_namespace n ON n.oid = t.relnamespace "
                         "WHERE n.nspname = $1::text AND t.relkind = 'r' ORDER BY t.relname",
        p, PgWork::Read);
    std::vector<std::string> tables;
    for (int i = 0; i < r.Rows(); ++i)
        tables.push_back(r.Text(i, 0));
    // Each table needs its own Exec, because several statements in one string form an implicit
    // transaction block, which VACUUM refuses. A failure midway leaves the earlier tables
    // compacted.
    for (const std::string& table : tables)
        c.Exec("VACUUM FULL " + table, PgWork::Write);
}

void PgCatalogue::CreateDatabaseStore(
    const std::string& location, const SchemaDef& schema, const std::string& schemaText)
{
    SchemaDef named = schema;
    named.name = location;
    PgDatabase::Create(Session(), named, schemaText);
}

} // namespace kvodb
