/*
 * Copies whole PostgreSQL schemas to make numbered archives and to restore them, and also rebuilds
 * indexes and measures a schema's size. Archives have no register of their own: the names in
 * pg_namespace are the record, from which the next number and the parts of an archive are read.
 * Archiving and restoring share one copying path, run in opposite directions; it makes sequences
 * first, then tables, then the ownership that links them. Both refuse a transaction already open
 * and run in one of their own, so a failure at any step leaves no half-made schema. Reindexing may
 * instead join the caller's transaction, under a savepoint.
 */
#include "kvodbcli/storage/postgres/PgMaintenance.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <new>
#include <set>
#include <string_view>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/storage/postgres/PgDatabase.h"
#include "kvodbcli/storage/sqlite/KvSql.h"

namespace kvodb {

namespace {

// Archives are recognised by this prefix alone, so with another value the existing ones would no
// longer be listed, restored or counted in the numbering.
constexpr std::string_view kArchivePrefix = "kvo_archive_";
// In bytes, as std::string::size counts them. The prefix takes 12 and the separator 1, so a
// one-digit archive number leaves 49 for the schema's own name and a two-digit one 48.
constexpr std::size_t kMaxName = 63; // PostgreSQL cuts longer names
// The key of the session-level advisory lock under which archives are numbered and made,
// one at a time.
constexpr int64_t kArchiveLockKey = 0x6b766f2d61726368; // "kvo-arch"

[[noreturn]] void Fail(int32_t code, const std::string& text)
{
    throw KvodbError(code, text, KVO_POS);
}

// ParseArchiveSchema is the inverse, so the two must change together: 3 and SHOP give
// kvo_archive_3_SHOP, which parses back to 3 and SHOP.
std::string ArchiveSchema(int32_t n, const std::string& schema)
{
    return std::string(kArchivePrefix) + std::to_string(n) + "_" + schema;
}

// The archive number and the schema's own name of a schema of an archive; false for any
// other name.
bool ParseArchiveSchema(std::string_view name, int32_t& n, std::string& schema)
{
    if (!name.starts_with(kArchivePrefix))
        return false;
    name.remove_prefix(kArchivePrefix.size());
    // Refuses a sign and a leading zero, so that a number has one spelling only: kvo_archive_07_A
    // is not taken for a part of archive 7.
    if (name.empty() || name[0] < '1' || name[0] > '9')
        return false;
    const char* const stop = name.data() + name.size();
    // A number above the int32_t range, such as 2147483648, sets ec and the name is refused.
    const auto [end, ec] = std::from_chars(name.data(), stop, n);
    // end is compared with stop before it is read, since the digits may run to the end of the
    // view, as in kvo_archive_12. The last test refuses an empty schema name, as in
    // kvo_archive_12_. By now n may be written, so callers may use it only after true.
    if (ec != std::errc() || end == stop || *end != '_' || end + 1 == stop)
        return false;
    // Only the underscore right after the digits separates: kvo_archive_12_A_1 gives 12 and A_1.
    schema.assign(end + 1, stop);
    return true;
}

// Wider than ParseArchiveSchema: the prefix is enough, so a name like kvo_archive_x is refused by
// the callers although it belongs to no numbered archive.
bool IsArchiveName(const std::string& name)
{
    return name.starts_with(kArchivePrefix);
}

// The parts are quoted one by one, so a dot or upper case inside a name stays part of that name.
// The result serves both as SQL and as text cast to regclass, which reads the same quoting.
std::string Qualified(const std::string& schema, const std::string& name)
{
    return QuoteIdent(schema) + "." + QuoteIdent(name);
}

// The schema's object identifier; 0 when there is none of that name.
int64_t SchemaOid(PgConn& c, const std::string& name)
{
    PgParams p;
    p.Text(name);
    PgResult r = c.Query("SELECT oid::int8 FROM pg_namespace WHERE nspname = $1::text", p, PgWork::Read);
    // PostgreSQL gives no object the identifier 0, so it is free to mean none.
    return r.Rows() > 0 ? r.Int(0, 0) : 0;
}

int64_t ExistingSchema(PgConn& c, const std::string& name)
{
    const int64_t oid = SchemaOid(c, name);
    if (oid == 0)
        Fail(kUnknownDatabase, "no schema " + name + " on the PostgreSQL server");
    return oid;
}

// The names of the schema's relations of one kind ("r" table, "S" sequence), in name order.
std::vector<std::string> Relations(PgConn& c, int64_t schema, const char* kind)
{
    PgParams p;
    p.Int(schema).Text(kind);
    PgResult r = c.Query("SELECT relname::text FROM pg_class WHERE relnamespace = $1::int8::oid"
                         " AND relkind::text = $2::text ORDER BY relname",
        p, PgWork::Read);
    // The names are gathered before the caller changes anything, so the tables can be altered
    // while the list is walked.
    std::vector<std::string> names;
    for (int i = 0; i < r.Rows(); ++i)
        names.push_back(r.Text(i, 0));
    return names;
}

// The archives' schemas: name, archive number, the schema's own name.
struct ArchivedSchema {
    std::string name;
    int32_t number = 0;
    std::string schema;
};

std::vector<ArchivedSchema> ArchivedSchemas(PgConn& c)
{
    PgParams p;
    p.Text(kArchivePrefix);
    // starts_with rather than LIKE, in which the underscores of the prefix would match any
    // character. The order is that of text, so archive 10 comes before archive 2; callers must not
    // take it for the order of numbers.
    PgResult r = c.Query("SELECT nspname::text FROM pg_namespace WHERE starts_with(nspname::text, $1::text)"
                         " ORDER BY nspname",
        p, PgWork::Read);
    std::vector<ArchivedSchema> out;
    for (int i = 0; i < r.Rows(); ++i) {
        ArchivedSchema a;
        a.name = r.Text(i, 0);
        if (ParseArchiveSchema(a.name, a.number, a.schema))
            out.push_back(std::move(a));
    }
    return out;
}

// ---- transactions of this module's own

void RefuseInTransaction(PgSession& session)
{
    // Inside an open transaction PostgreSQL answers BEGIN with a mere warning, and the COMMIT that
    // follows would then commit the caller's unfinished work too.
    if (session.InTransaction())
        Fail(kTransactionActive, "a transaction is open on the connection");
}

// Runs while another error is being handled, so it swallows its own failures to let the first one
// reach the caller. After a commit that already ended the transaction it sends no ROLLBACK.
void RollbackOwn(PgSession& session) noexcept
{
    PgConn& c = session.Conn();
    if (c.InTransaction()) {
        try {
            c.Exec("ROLLBACK", PgWork::Write);
        } catch (const KvodbError&) {
            // A lost connection ends its transaction as well.
        } catch (const std::bad_alloc&) {
            // Only the error's text could not be made.
        }
        session.Ended();
    }
    // ROLLBACK also undoes a SET made inside the transaction, so the session's settings are sent
    // again if they were applied there.
    session.SettingsAfterRollback();
}

// Query instead of Exec, because the command tag is the only sign that the server answered COMMIT
// with a rollback. The session is told of the end on each path, before any error leaves.
void CommitOwn(PgSession& session)
{
    PgParams none;
    std::string tag;
    try {
        tag = session.Conn().Query("COMMIT", none, PgWork::Write).Tag();
    } catch (...) {
        session.Ended();
        session.SettingsAfterRollback();
        throw;
    }
    session.Ended();
    // A transaction that an error aborted ends with ROLLBACK, without an error.
    if (tag != "COMMIT") {
        session.SettingsAfterRollback();
        Fail(kWriteError, "the PostgreSQL server rolled the change back");
    }
}

// Runs body in a transaction of its own begun by begin; all or nothing.
template <class Body> void InOwnTransaction(PgSession& session, const char* begin, Body&& body)
{
    // The check and the BEGIN stand outside the try block: if either fails, there is no
    // transaction of this function's to roll back.
    RefuseInTransaction(session);
    session.Conn().Exec(begin, PgWork::Write);
    try {
        body(session.Conn());
        CommitOwn(session);
    } catch (...) {
        RollbackOwn(session);
        throw;
    }
}

// Runs body all or nothing: under a savepoint inside the session's open transaction, else
// in a transaction of its own.
template <class Body> void AllOrNothing(PgSession& session, Body&& body)
{
    PgConn& c = session.Conn();
    if (!c.InTransaction()) {
        InOwnTransaction(session, "BEGIN", std::forward<Body>(body));
        return;
    }
    // After an error PostgreSQL refuses further statements until a rollback. Going back to the
    // savepoint undoes only what body did and leaves the caller's transaction usable.
    c.Exec("SAVEPOINT kvo_maint", PgWork::Write);
    try {
        body(c);
        c.Exec("RELEASE SAVEPOINT kvo_maint", PgWork::Write);
    } catch (...) {
        try {
            // ROLLBACK TO keeps the savepoint itself, so it is released as well; otherwise it
            // would stay open in the caller's transaction.
            c.Exec("ROLLBACK TO SAVEPOINT kvo_maint; RELEASE SAVEPOINT kvo_maint", PgWork::Write);
        } catch (const KvodbError&) {
            // The connection is gone; so is its transaction.
        }
        throw;
    }
}

// ---- copying a schema

struct SequenceState {
    // Both fields are needed to know the next value: with an increment of 1, last 5 gives 6 if
    // called is true, and 5 if it is false, as on a sequence not yet drawn from.
    int64_t last = 0;
    bool called = false;
};

SequenceState ReadSequence(PgConn& c, const std::string& schema, const std::string& sequence)
{
    PgParams none;
    PgResult r = c.Query(
        "SELECT last_value, is_called::int4::int8 FROM " + Qualified(schema, sequence), none, PgWork::Read);
    if (r.Rows() != 1)
        Fail(kReadError, "cannot read sequence " + schema + "." + sequence);
    return { r.Int(0, 0), r.Int(0, 1) != 0 };
}

// Sets the sequence given by its qualified name (as text, or an expression giving it).
void SetSequence(PgConn& c, const std::string& sequenceExpr, PgParams& p, SequenceState s)
{
    // The two values go behind the parameters that sequenceExpr uses, so p must hold exactly those
    // on entry. With a table and a column bound as $1 and $2, the count becomes 4 and setval gets
    // $3 and $4.
    p.Int(s.last).Int(s.called ? 1 : 0);
    const int last = p.Count();
    (void)c.Query("SELECT setval(" + sequenceExpr + ", $" + std::to_string(last - 1) + "::int8, $"
            + std::to_string(last) + "::int8 <> 0)",
        p, PgWork::Write);
}

// Refuses a schema holding what a copy would lose.
void CheckCopyable(PgConn& c, const std::string& schema, int64_t oid)
{
    PgParams p;
    p.Int(oid);
    // Indexes pass because they come along with their tables. A view, a partitioned table or any
    // other kind is refused by name before the target schema is made.
    PgResult r = c.Query("SELECT relname::text FROM pg_class WHERE relnamespace = $1::int8::oid"
                         " AND relkind::text NOT IN ('r', 'i', 'S') ORDER BY relname LIMIT 1",
        p, PgWork::Read);
    if (r.Rows() > 0)
        Fail(kServerError,
            "cannot copy " + schema + "." + r.Text(0, 0) + ": only tables, indexes and sequences are copied");
    // CREATE TABLE ... LIKE leaves foreign keys out without an error, so they have to be looked
    // for here, as do triggers below.
    r = c.Query("SELECT conname::text FROM pg_constraint WHERE connamespace = $1::int8::oid AND contype = 'f'"
                " ORDER BY conname LIMIT 1",
        p, PgWork::Read);
    if (r.Rows() > 0)
        Fail(kServerError, "cannot copy " + schema + ": foreign key " + r.Text(0, 0) + " is not copied");
    // Internal triggers are those the server makes for constraints, so they are no reason to
    // refuse.
    r = c.Query("SELECT t.tgname::text FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid"
                " WHERE c.relnamespace = $1::int8::oid AND NOT t.tgisinternal ORDER BY t.tgname LIMIT 1",
        p, PgWork::Read);
    if (r.Rows() > 0)
        Fail(kServerError, "cannot copy " + schema + ": trigger " + r.Text(0, 0) + " is not copied");
}

// The sequences of the schema's own (not those of identity columns), made again in the copy
// with their settings and values.
void CopySequences(PgConn& c, const std::string& from, int64_t fromOid, const std::string& to)
{
    PgParams p;
    p.Int(fromOid);
    // A dependency of type 'i' marks the sequence of an identity column. LIKE makes that one
    // itself with the table, so making it here too would leave a second, unused sequence.
    PgResult r = c.Query("SELECT c.relname::text, format_type(s.seqtypid, NULL), s.seqstart, s.seqincrement,"
                         " s.seqmax, s.seqmin, s.seqcache, s.seqcycle::int4::int8, c.relpersistence::text"
                         " FROM pg_class c JOIN pg_sequence s ON s.seqrelid = c.oid"
                         " WHERE c.relnamespace = $1::int8::oid AND c.relkind = 'S'"
                         " AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass"
                         " AND d.objid = c.oid AND d.deptype = 'i')"
                         " ORDER BY c.relname",
        p, PgWork::Read);
    for (int i = 0; i < r.Rows(); ++i) {
        const std::string name = r.Text(i, 0);
        const std::string type = r.Text(i, 1);
        // The type goes into the statement unquoted, so only these three fixed words are let
        // through.
        if (type != "bigint" && type != "integer" && type != "smallint")
            Fail(kServerError, "cannot copy sequence " + from + "." + name + " of type " + type);
        // The query gives the maximum in column 4 before the minimum in column 5. The limits and
        // the start are written out because the server's defaults for them depend on the type and
        // the direction of counting.
        c.Exec(std::string(r.Text(i, 8) == "u" ? "CREATE UNLOGGED SEQUENCE " : "CREATE SEQUENCE ")
                + Qualified(to, name) + " AS " + type + " INCREMENT BY " + std::to_string(r.Int(i, 3))
                + " MINVALUE " + std::to_string(r.Int(i, 5)) + " MAXVALUE " + std::to_string(r.Int(i, 4))
                + " START WITH " + std::to_string(r.Int(i, 2)) + " CACHE " + std::to_string(r.Int(i, 6))
                + (r.Int(i, 7) != 0 ? " CYCLE" : " NO CYCLE"),
            PgWork::Write);
        PgParams s;
        s.Text(Qualified(to, name));
        // START WITH only sets where a restart begins; the present position has to be carried over
        // separately.
        SetSequence(c, "$1::text::regclass", s, ReadSequence(c, from, name));
    }
}

// Defaults of the copied table that draw from a sequence of the schema copied from (as
// CREATE TABLE ... LIKE leaves them) draw from the copy's sequence of that name.
void RepointDefaults(PgConn& c, const std::string& table, int64_t fromOid, const std::string& to)
{
    // Left alone, the copy would draw from the original's sequence, and dropping the original
    // schema with CASCADE would take the copy's defaults with it. The sequences are found through
    // pg_depend, not by reading the expression.
    PgParams p;
    p.Text(Qualified(to, table)).Int(fromOid);
    PgResult r = c.Query("SELECT a.attname::text, s.relname::text, pg_get_expr(ad.adbin, ad.adrelid)"
                         " FROM pg_attrdef ad"
                         " JOIN pg_attribute a ON a.attrelid = ad.adrelid AND a.attnum = ad.adnum"
                         " JOIN pg_depend d ON d.classid = 'pg_attrdef'::regclass AND d.objid = ad.oid"
                         " AND d.refclassid = 'pg_class'::regclass"
                         " JOIN pg_class s ON s.oid = d.refobjid AND s.relkind = 'S'"
                         " WHERE ad.adrelid = $1::text::regclass AND s.relnamespace = $2::int8::oid"
                         " ORDER BY a.attnum",
        p, PgWork::Read);
    for (int i = 0; i < r.Rows(); ++i) {
        const std::string column = r.Text(i, 0);
        // An addition after the call fails the test of the ending. A sum of two nextval calls has
        // the right start and ending, but its second parenthesis gives it away.
        const std::string expr = r.Text(i, 2);
        // Only a plain draw (nextval('seq'::regclass)) is known to mean the same on the copy.
        if (!expr.starts_with("nextval('") || !expr.ends_with("'::regclass)")
            || std::count(expr.begin(), expr.end(), '(') != 1)
            Fail(kServerError, "cannot copy the default of " + table + "." + column + ": " + expr);
        // The regclass constant is resolved when this statement runs, so the copy's sequence must
        // exist already; CopySchema makes the sequences before the tables for this reason.
        c.Exec("ALTER TABLE " + Qualified(to, table) + " ALTER COLUMN " + QuoteIdent(column)
                + " SET DEFAULT nextval('" + Qualified(to, r.Text(i, 1)) + "'::regclass)",
            PgWork::Write);
    }
}

// The copy's sequences belong to the copy's columns as the originals belong to theirs.
void CopyOwnership(PgConn& c, int64_t fromOid, const std::string& to)
{
    PgParams p;
    p.Int(fromOid);
    // Type 'a' is the dependency that OWNED BY makes. Both ends must lie in the schema copied
    // from, since only then do both have a counterpart in the copy.
    PgResult r = c.Query("SELECT s.relname::text, t.relname::text, a.attname::text FROM pg_depend d"
                         " JOIN pg_class s ON s.oid = d.objid"
                         " JOIN pg_class t ON t.oid = d.refobjid"
                         " JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = d.refobjsubid"
                         " WHERE d.classid = 'pg_class'::regclass AND d.refclassid = 'pg_class'::regclass"
                         " AND d.deptype = 'a' AND s.relkind = 'S'"
                         " AND s.relnamespace = $1::int8::oid AND t.relnamespace = $1::int8::oid"
                         " ORDER BY s.relname",
        p, PgWork::Read);
    for (int i = 0; i < r.Rows(); ++i)
        c.Exec("ALTER SEQUENCE " + Qualified(to, r.Text(i, 0)) + " OWNED BY " + Qualified(to, r.Text(i, 1))
                + "." + QuoteIdent(r.Text(i, 2)),
            PgWork::Write);
}

struct IndexInfo {
    std::string name;
    std::string shape; // what tells indexes apart besides their names
};

std::vector<IndexInfo> Indexes(PgConn& c, const std::string& qualifiedTable)
{
    PgParams p;
    p.Text(qualifiedTable);
    // concat_ws skips nulls together with their separator, hence the coalesce: without it, an
    // index on an expression and one with the same text as its predicate would get equal shapes.
    PgResult r
        = c.Query("SELECT ic.relname::text, concat_ws('|', i.indisunique, i.indisprimary, i.indkey::text,"
                  " i.indclass::text, i.indoption::text, coalesce(pg_get_expr(i.indexprs, i.indrelid), ''),"
                  " coalesce(pg_get_expr(i.indpred, i.indrelid), ''))"
                  " FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid"
                  " WHERE i.indrelid = $1::text::regclass ORDER BY i.indexrelid",
            p, PgWork::Read);
    std::vector<IndexInfo> out;
    for (int i = 0; i < r.Rows(); ++i)
        out.push_back({ r.Text(i, 0), r.Text(i, 1) });
    return out;
}

// The copy's indexes under the names of the originals. CREATE TABLE ... LIKE makes them in
// the order of the originals' identifiers and names them itself.
void CopyIndexNames(PgConn& c, const std::string& from, const std::string& to, const std::string& table)
{
    const std::vector<IndexInfo> originals = Indexes(c, Qualified(from, table));
    const std::vector<IndexInfo> copies = Indexes(c, Qualified(to, table));
    // Originals and copies are paired by position, and the shapes confirm the pairing. Unequal
    // counts keep the loop from starting, so copies[i] is always in range.
    bool same = originals.size() == copies.size();
    bool named = true;
    for (std::size_t i = 0; same && i < originals.size(); ++i) {
        same = originals[i].shape == copies[i].shape;
        named = named && originals[i].name == copies[i].name;
    }
    if (!same)
        Fail(kServerError, "the indexes of " + to + "." + table + " do not match those of " + from);
    if (named)
        return;
    // Aside first, so that no name is taken twice on the way.
    for (std::size_t i = 0; i < copies.size(); ++i)
        c.Exec("ALTER INDEX " + Qualified(to, copies[i].name) + " RENAME TO "
                + QuoteIdent("kvo_index_" + std::to_string(i)),
            PgWork::Write);
    // With originals a, b and copies b, a, the first pass leaves kvo_index_0 and kvo_index_1, and
    // this one names them a and b. Renaming the index behind a primary key or unique constraint
    // renames the constraint as well.
    for (std::size_t i = 0; i < copies.size(); ++i)
        c.Exec("ALTER INDEX " + Qualified(to, "kvo_index_" + std::to_string(i)) + " RENAME TO "
                + QuoteIdent(originals[i].name),
            PgWork::Write);
}

void CopyTable(
    PgConn& c, const std::string& from, int64_t fromOid, const std::string& to, const std::string& table)
{
    const std::string source = Qualified(from, table);
    const std::string target = Qualified(to, table);
    PgParams p;
    p.Text(source);
    // LIKE does not carry over whether a table is unlogged, so it is looked up and written into
    // the statement.
    const bool unlogged
        = c.Query("SELECT relpersistence::text FROM pg_class WHERE oid = $1::text::regclass", p, PgWork::Read)
              .Text(0, 0)
        == "u";
    c.Exec(std::string(unlogged ? "CREATE UNLOGGED TABLE " : "CREATE TABLE ") + target + " (LIKE " + source
            + " INCLUDING ALL)",
        PgWork::Write);
    // p still binds the source table. Generated columns are left out because the server computes
    // them and refuses values for them; a positive attnum leaves out the system columns.
    PgResult columns = c.Query("SELECT attname::text, attidentity::text FROM pg_attribute"
                               " WHERE attrelid = $1::text::regclass AND attnum > 0 AND NOT attisdropped"
                               " AND attgenerated = '' ORDER BY attnum",
        p, PgWork::Read);
    std::string list;
    for (int i = 0; i < columns.Rows(); ++i)
        list += (list.empty() ? "" : ", ") + QuoteIdent(columns.Text(i, 0));
    // The same list on both sides pairs columns by name. OVERRIDING SYSTEM VALUE keeps the numbers
    // in GENERATED ALWAYS identity columns, for which the server would otherwise refuse given
    // values.
    if (!list.empty())
        c.Exec("INSERT INTO " + target + " (" + list + ") OVERRIDING SYSTEM VALUE SELECT " + list + " FROM "
                + source,
            PgWork::Write);
    // The identity columns' sequences where the originals' are.
    for (int i = 0; i < columns.Rows(); ++i) {
        if (columns.Text(i, 1).empty())
            continue;
        const std::string column = columns.Text(i, 0);
        PgParams q;
        q.Text(source).Text(column);
        // Looked up through the dependency, because a sequence may have been renamed and its name
        // need not follow from the table and column.
        PgResult seq
            = c.Query("SELECT s.relname::text FROM pg_depend d JOIN pg_class s ON s.oid = d.objid"
                      " JOIN pg_attribute a ON a.attrelid = d.refobjid AND a.attnum = d.refobjsubid"
                      " WHERE d.classid = 'pg_class'::regclass AND d.refclassid = 'pg_class'::regclass"
                      " AND d.deptype = 'i' AND s.relkind = 'S'"
                      " AND d.refobjid = $1::text::regclass AND a.attname = $2::text",
                q, PgWork::Read);
        if (seq.Rows() != 1)
            Fail(kServerError, "no sequence found for " + from + "." + table + "." + column);
        const SequenceState state = ReadSequence(c, from, seq.Text(0, 0));
        PgParams s;
        s.Text(target).Text(column);
        // Rows inserted with given numbers do not advance the sequence, so without this the copy
        // would hand out numbers its rows already have. The function reads its first argument as
        // an identifier, hence the quoted target, but takes the column name literally.
        SetSequence(c, "pg_get_serial_sequence($1::text, $2::text)", s, state);
    }
    RepointDefaults(c, table, fromOid, to);
    CopyIndexNames(c, from, to, table);
}

// Makes schema `to` (it must not exist) a copy of schema `from`.
void CopySchema(PgConn& c, const std::string& from, const std::string& to)
{
    const int64_t fromOid = ExistingSchema(c, from);
    CheckCopyable(c, from, fromOid);
    // Fails if the schema exists, so a copy is never mixed into other tables.
    c.Exec("CREATE SCHEMA " + QuoteIdent(to), PgWork::Write);
    CopySequences(c, from, fromOid, to);
    for (const std::string& table : Relations(c, fromOid, "r"))
        CopyTable(c, from, fromOid, to, table);
    // Last, because OWNED BY needs both the sequence and the table with its column.
    CopyOwnership(c, fromOid, to);
}

void LockArchives(PgConn& c)
{
    // A session-level lock outlives commit and rollback and is counted, so each call needs its own
    // UnlockArchives.
    c.Exec("SELECT pg_advisory_lock(" + std::to_string(kArchiveLockKey) + ")", PgWork::Write);
}

void UnlockArchives(PgConn& c) noexcept
{
    try {
        c.Exec("SELECT pg_advisory_unlock(" + std::to_string(kArchiveLockKey) + ")", PgWork::Write);
    } catch (const KvodbError&) {
        // A lost connection lets go of its locks as well.
    } catch (const std::bad_alloc&) {
        // As above.
    }
}

} // namespace

int32_t PgArchive(PgSession& session, const std::vector<std::string>& schemas)
{
    RefuseInTransaction(session);
    if (schemas.empty())
        Fail(kMissingParameter, "no schema to archive");
    std::set<std::string> seen;
    for (const std::string& s : schemas) {
        if (IsArchiveName(s))
            Fail(kMissingParameter, s + " is a schema of an archive");
        if (!seen.insert(s).second)
            Fail(kMissingParameter, s + " is given twice");
    }
    PgConn& c = session.Conn();
    int32_t number = 0;
    // Numbered under the lock, in a snapshot taken after it is had: one archive at a time
    // sees the numbers of all before it.
    LockArchives(c);
    // The lock is let go only after the commit or rollback, on both paths. Released earlier, it
    // would let another session number its archive before this one's schemas can be seen.
    try {
        InOwnTransaction(session, "BEGIN ISOLATION LEVEL REPEATABLE READ", [&](PgConn& conn) {
            // Without archives this stays 0 and the first gets number 1. Gaps are not filled: with
            // 1 and 4 present the next is 5.
            int32_t highest = 0;
            for (const ArchivedSchema& a : ArchivedSchemas(conn))
                highest = std::max(highest, a.number);
            if (highest == std::numeric_limits<int32_t>::max())
                Fail(kServerError, "no archive number left");
            number = highest + 1;
            // The length depends on the digits of the number, so it can only be checked here; all
            // names are checked before the first schema is copied.
            for (const std::string& s : schemas)
                if (ArchiveSchema(number, s).size() > kMaxName)
                    Fail(kMissingParameter, "the name " + s + " is too long for an archive");
            for (const std::string& s : schemas)
                CopySchema(conn, s, ArchiveSchema(number, s));
        });
    } catch (...) {
        UnlockArchives(c);
        throw;
    }
    UnlockArchives(c);
    return number;
}

std::vector<int32_t> PgArchiveNumbers(PgSession& session)
{
    // An archive gives its number once for each of its schemas, and in text order; the set removes
    // the repeats and sorts by value.
    std::set<int32_t> numbers;
    for (const ArchivedSchema& a : ArchivedSchemas(session.Conn()))
        numbers.insert(a.number);
    return { numbers.begin(), numbers.end() };
}

void PgRestoreArchive(PgSession& session, int32_t n, const std::vector<std::string>& current)
{
    RefuseInTransaction(session);
    // The set drops repeated names and gives the fixed order in which the locks are taken below.
    const std::set<std::string> replaced(current.begin(), current.end());
    for (const std::string& s : replaced)
        if (IsArchiveName(s))
            Fail(kMissingParameter, s + " is a schema of an archive");
    InOwnTransaction(session, "BEGIN", [&](PgConn& c) {
        std::vector<ArchivedSchema> archive;
        for (ArchivedSchema& a : ArchivedSchemas(c))
            if (a.number == n)
                archive.push_back(std::move(a));
        // This check and the next come before the locks and drops, so a refusal costs no waiting
        // and touches no schema.
        if (archive.empty())
            Fail(kNoFolder, "no archive " + std::to_string(n));
        for (const ArchivedSchema& a : archive)
            if (!replaced.contains(a.schema) && SchemaOid(c, a.schema) != 0)
                Fail(kMissingParameter,
                    "schema " + a.schema + " of archive " + std::to_string(n)
                        + " exists and is not among those replaced");
        // In name order, as every holder of several takes them.
        for (const std::string& s : replaced)
            c.Exec(PgDatabase::LockStatement(s), PgWork::Write);
        // All drops come before the first copy, which needs its name free. A name without a schema
        // is passed over. A schema listed in current but absent from the archive is dropped and
        // not made again.
        for (const std::string& s : replaced)
            if (SchemaOid(c, s) != 0)
                c.Exec("DROP SCHEMA " + QuoteIdent(s) + " CASCADE", PgWork::Write);
        // The same copy as for archiving with source and target exchanged; the archive's schemas
        // are only read.
        for (const ArchivedSchema& a : archive)
            CopySchema(c, a.name, a.schema);
    });
}

void PgReindex(PgSession& session, const std::string& schema, const std::string& table)
{
    PgConn& c = session.Conn();
    const int64_t oid = ExistingSchema(c, schema);
    std::vector<std::string> tables = Relations(c, oid, "r");
    if (!table.empty()) {
        // The caller's name is turned into the stored one and must be among the schema's tables,
        // so an unknown table is reported before a transaction or savepoint is begun.
        const std::string name = PgDatabase::RecordTableName(table);
        if (std::find(tables.begin(), tables.end(), name) == tables.end())
            Fail(kBadTable, "no table " + table + " in " + schema);
        tables.assign(1, name);
    }
    // Plain REINDEX TABLE may run inside a transaction, unlike its CONCURRENTLY form, so a failure
    // on a later table also undoes the earlier rebuilds.
    AllOrNothing(session, [&](PgConn& conn) {
        for (const std::string& t : tables)
            conn.Exec("REINDEX TABLE " + Qualified(schema, t), PgWork::Write);
    });
}

int64_t PgSchemaBytes(PgSession& session, const std::string& schema)
{
    PgConn& c = session.Conn();
    PgParams p;
    p.Int(ExistingSchema(c, schema));
    // The size function already includes a table's indexes and out-of-line storage, so listing
    // indexes as a kind would count them twice. A schema without relations gives a null sum, which
    // coalesce turns into 0.
    PgResult r = c.Query("SELECT coalesce(sum(pg_total_relation_size(oid)), 0)::int8 FROM pg_class"
                         " WHERE relnamespace = $1::int8::oid AND relkind::text IN ('r', 'm', 'S')",
        p, PgWork::Read);
    return r.Int(0, 0);
}

} // namespace kvodb
