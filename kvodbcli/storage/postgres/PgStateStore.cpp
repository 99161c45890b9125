#include "kvodbcli/storage/postgres/PgStateStore.h"

#include <libpq-fe.h>

#include <algorithm>
#include <utility>

#include "kvodbcli/KvodbError.h"

namespace kvodb {

namespace {

// The session numbers whose store still holds its session lock, of this database.
std::string LiveSessions()
{
    return "(SELECT l.objid::int8 FROM pg_catalog.pg_locks l WHERE l.locktype = 'advisory' AND l.classid = "
        + std::to_string(PgStateStore::kSessionLockClass)
        + " AND l.objsubid = 2 AND l.granted AND l.database = (SELECT d.oid FROM pg_catalog.pg_database d "
          "WHERE d.datname = current_database()))";
}

// The tables a request names, from three lists (database ids, record types, modes 'r'/'w').
const char* const kWanted
    = "unnest(string_to_array($1::text, ',')::int8[], string_to_array($2::text, ',')::int8[], "
      "string_to_array($3::text, ',')) AS w(dbid, rectype, mode)";

const char* const kHolder
    = "session = $4::int8 AND pid = $5::int8 AND pstart = $6::int8 AND handler = $7::int8";

struct Statement {
    const char* name;
    std::string sql;
};

std::vector<Statement> Statements()
{
    const std::string live = LiveSessions();
    const std::string wanted = kWanted;
    const std::string holder = kHolder;
    return {
        // A new lock, or the lock of an ended session taken over; nothing when it is live.
        { "take_record",
            "INSERT INTO kvo_state.record_locks AS r (dbid, rectype, recid, userid, session, pid, pstart, "
            "handler, locktime, username) VALUES ($1::int8, $2::int8, $3::int8, $8::int8, $4::int8, "
            "$5::int8, "
            "$6::int8, $7::int8, $9::int8, $10::bytea) ON CONFLICT (dbid, rectype, recid) DO UPDATE SET "
            "userid = excluded.userid, session = excluded.session, pid = excluded.pid, pstart = "
            "excluded.pstart, "
            "handler = excluded.handler, locktime = excluded.locktime, username = excluded.username "
            "WHERE r.session NOT IN "
                + live + " RETURNING 1" },
        { "find_record",
            "SELECT userid, session, pid, pstart, handler, locktime, username FROM kvo_state.record_locks "
            "WHERE dbid = $1::int8 AND rectype = $2::int8 AND recid = $3::int8 AND session IN "
                + live },
        { "all_records",
            "SELECT dbid, rectype, recid, userid, pid, pstart, handler, locktime, username "
            "FROM kvo_state.record_locks WHERE session IN "
                + live + " ORDER BY dbid, rectype, recid" },
        { "release_record",
            "DELETE FROM kvo_state.record_locks WHERE dbid = $1::int8 AND rectype = $2::int8 AND recid = "
            "$3::int8 "
            "AND "
                + holder },
        { "release_records",
            "DELETE FROM kvo_state.record_locks WHERE session = $1::int8 AND pid = $2::int8 AND pstart = "
            "$3::int8 "
            "AND handler = $4::int8 AND ($5::int8 IS NULL OR dbid = $5::int8)" },
        // Transaction-scoped locks on the tables' keys, in order (no two callers wait on
        // each other in a circle).
        { "lock_tables",
            "SELECT count(*) FROM (SELECT pg_advisory_xact_lock("
                + std::to_string(PgStateStore::kTableLockClass)
                + ", k) FROM (SELECT DISTINCT unnest(string_to_array($1::text, ','))::int4 AS k ORDER BY 1) "
                  "s) l" },
        { "table_conflict",
            "SELECT 1 FROM kvo_state.table_locks t JOIN " + wanted
                + " ON t.dbid = w.dbid AND t.rectype = w.rectype WHERE (w.mode = 'w' OR t.mode = 'w') "
                  "AND NOT (t.session = $4::int8 AND t.pid = $5::int8 AND t.pstart = $6::int8 AND t.handler "
                  "= "
                  "$7::int8) AND t.session IN "
                + live + " LIMIT 1" },
        // Kept: the stronger mode, and the longer life (outside a transaction) of the two.
        { "put_tables",
            "INSERT INTO kvo_state.table_locks AS t (dbid, rectype, mode, session, pid, pstart, handler, "
            "intx, "
            "username) SELECT w.dbid, w.rectype, w.mode, $4::int8, $5::int8, $6::int8, $7::int8, $8::int8, "
            "$9::bytea FROM "
                + wanted
                + " ON CONFLICT (dbid, rectype, session, pid, pstart, handler) DO UPDATE SET "
                  "mode = CASE WHEN t.mode = 'w' THEN 'w' ELSE excluded.mode END, "
                  "intx = LEAST(t.intx, excluded.intx)" },
        { "release_tables",
            "DELETE FROM kvo_state.table_locks WHERE session = $1::int8 AND pid = $2::int8 AND pstart = "
            "$3::int8 "
            "AND handler = $4::int8 AND ($5::int8 IS NULL OR dbid = $5::int8) AND ($6::int8 = 0 OR intx = "
            "1)" },
        { "counter_add",
            "INSERT INTO kvo_state.counters (name) VALUES ($1::bytea) ON CONFLICT (name) DO NOTHING "
            "RETURNING id" },
        { "counter_find", "SELECT id FROM kvo_state.counters WHERE name = $1::bytea" },
        { "counter_shared",
            "SELECT count(*) FROM (SELECT pg_advisory_xact_lock_shared("
                + std::to_string(PgStateStore::kCounterLockClass) + ", ($1::int8 % 2147483648)::int4)) l" },
        { "counter_exclusive",
            "SELECT count(*) FROM (SELECT pg_advisory_xact_lock("
                + std::to_string(PgStateStore::kCounterLockClass) + ", ($1::int8 % 2147483648)::int4)) l" },
        // The sequence's MAXVALUE, its last value (0 before the first) and, when the
        // MAXVALUE is the limit, the next value (none once it is reached).
        { "counter_step",
            "SELECT p.seqmax, COALESCE(pg_sequence_last_value(p.seqrelid), 0), CASE WHEN p.seqmax = $2::int8 "
            "THEN kvo_state.next_value(p.seqrelid::regclass) END FROM pg_catalog.pg_sequence p "
            "WHERE p.seqrelid = $1::text::regclass" },
        { "counter_next", "SELECT nextval($1::text::regclass)" },
        { "counter_list",
            "SELECT name, COALESCE(pg_sequence_last_value(('kvo_state.counter_' || id)::regclass), 0) "
            "FROM kvo_state.counters ORDER BY name" },
        { "counter_set", "SELECT setval($1::text::regclass, $2::int8, true)" },
    };
}

// Rolls back the transaction a call left open when it threw.
class TxGuard {
public:
    explicit TxGuard(PgConn& c)
        : c_(c)
    {
    }
    TxGuard(const TxGuard&) = delete;
    TxGuard& operator=(const TxGuard&) = delete;
    ~TxGuard() { Rollback(); }
    void Rollback() noexcept
    {
        if (!c_.InTransaction())
            return;
        try {
            c_.Exec("ROLLBACK", PgWork::Write);
        } catch (const KvodbError&) {
            // The connection is gone; so is its transaction.
        }
    }

private:
    PgConn& c_;
};

// The second key of a table's transaction lock: (database, record type) mixed into 31 bits.
// Two tables that meet on one key only wait for each other.
int32_t TableKey(int32_t dbid, int32_t recType)
{
    uint64_t h = (static_cast<uint64_t>(static_cast<uint32_t>(dbid)) << 32) | static_cast<uint32_t>(recType);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return static_cast<int32_t>(h & 0x7fffffff);
}

void AddHolder(PgParams& p, int64_t session, const StateHolder& holder)
{
    p.Int(session).Int(holder.pid).Int(holder.pidStart).Int(holder.handler);
}

void AddOptional(PgParams& p, std::optional<int32_t> value)
{
    if (value)
        p.Int(*value);
    else
        p.Null();
}

} // namespace

std::unique_ptr<PgStateStore> PgStateStore::Open(const std::string& conninfo, int busyMs)
{
    std::unique_ptr<PgStateStore> s(new PgStateStore());
    s->conn_.Connect(conninfo);
    s->SetBusyTimeout(busyMs);
    s->MakeSchema();
    s->TakeSession();
    s->Prepare();
    return s;
}

void PgStateStore::MakeSchema()
{
    PgParams none;
    if (conn_.Query("SELECT 1 WHERE to_regclass('kvo_state.sessions') IS NOT NULL", none, PgWork::Read).Rows()
        > 0)
        return;
    TxGuard tx(conn_);
    // Under one lock, so that two stores that open at once make it once; the sequence last,
    // as the mark that the rest is there.
    conn_.Exec(
        "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(kSessionLockClass) + ", 0)", PgWork::Write);
    conn_.Exec(
        "CREATE SCHEMA IF NOT EXISTS kvo_state; "
        // One row per lock: (database, record type, record id) held by one handler of one
        // process through one session.
        "CREATE TABLE IF NOT EXISTS kvo_state.record_locks (dbid int8 NOT NULL, rectype int8 NOT NULL, "
        "recid int8 NOT NULL, userid int8 NOT NULL, session int8 NOT NULL, pid int8 NOT NULL, "
        "pstart int8 NOT NULL, handler int8 NOT NULL, locktime int8 NOT NULL, username bytea NOT NULL, "
        "PRIMARY KEY (dbid, rectype, recid)); "
        "CREATE INDEX IF NOT EXISTS record_locks_holder ON kvo_state.record_locks (session, pid, pstart, "
        "handler); "
        // One row per table lock and holder: mode 'r' or 'w', intx 1 while it ends with the
        // holder's transaction.
        "CREATE TABLE IF NOT EXISTS kvo_state.table_locks (dbid int8 NOT NULL, rectype int8 NOT NULL, "
        "mode text NOT NULL CHECK (mode IN ('r', 'w')), session int8 NOT NULL, pid int8 NOT NULL, "
        "pstart int8 NOT NULL, handler int8 NOT NULL, intx int8 NOT NULL, username bytea NOT NULL, "
        "PRIMARY KEY (dbid, rectype, session, pid, pstart, handler)); "
        "CREATE INDEX IF NOT EXISTS table_locks_holder ON kvo_state.table_locks (session, pid, pstart, "
        "handler); "
        // One row per counter: its name as given and the number of its sequence.
        "CREATE TABLE IF NOT EXISTS kvo_state.counters (name bytea PRIMARY KEY, "
        "id int8 GENERATED ALWAYS AS IDENTITY UNIQUE); "
        // A sequence's next value, or none at its MAXVALUE (where nextval fails).
        "CREATE OR REPLACE FUNCTION kvo_state.next_value(s regclass) RETURNS int8 LANGUAGE plpgsql AS $f$ "
        "BEGIN RETURN nextval(s); EXCEPTION WHEN sequence_generator_limit_exceeded THEN RETURN NULL; END "
        "$f$; "
        "CREATE SEQUENCE IF NOT EXISTS kvo_state.sessions AS integer MINVALUE 1 CYCLE; "
        "COMMIT",
        PgWork::Write);
}

void PgStateStore::TakeSession()
{
    PgParams none;
    // A number still held (the numbers went round) is passed over.
    for (int i = 0; i < 1000 && session_ == 0; ++i) {
        PgResult r = conn_.Query("SELECT n::int8, pg_try_advisory_lock(" + std::to_string(kSessionLockClass)
                + ", n)::int4::int8 FROM (SELECT nextval('kvo_state.sessions')::int4 AS n) s",
            none, PgWork::Write);
        if (r.Rows() == 1 && r.Int(0, 1) == 1)
            session_ = r.Int(0, 0);
    }
    if (session_ == 0)
        throw KvodbError(kWriteError, "PostgreSQL: no free session number for the state store", KVO_POS);
    // Rows under this number are of an ended session that had it before. Rows of other
    // ended sessions go where no call is busy with them. One round trip, one commit.
    const std::string live = LiveSessions();
    const std::string me = std::to_string(session_);
    conn_.Exec("DELETE FROM kvo_state.record_locks WHERE session = " + me
            + "; DELETE FROM kvo_state.table_locks WHERE session = " + me
            + "; DELETE FROM kvo_state.record_locks WHERE (dbid, rectype, recid) IN (SELECT dbid, rectype, "
              "recid "
              "FROM kvo_state.record_locks WHERE session NOT IN "
            + live
            + " FOR UPDATE SKIP LOCKED); DELETE FROM kvo_state.table_locks WHERE ctid IN (SELECT ctid FROM "
              "kvo_state.table_locks WHERE session NOT IN "
            + live + " FOR UPDATE SKIP LOCKED)",
        PgWork::Write);
}

void PgStateStore::Prepare()
{
    // All in one round trip; a statement prepared in SQL is run as one prepared by the protocol.
    std::string sql;
    for (const Statement& s : Statements())
        sql += std::string("PREPARE ") + s.name + " AS " + s.sql + ";\n";
    conn_.Exec(sql, PgWork::Write);
}

int PgStateStore::BackendPid() const
{
    return conn_.IsOpen() ? PQbackendPID(conn_.Raw()) : 0;
}

void PgStateStore::SetBusyTimeout(int busyMs)
{
    // 0 would mean no limit to PostgreSQL.
    conn_.Exec("SET lock_timeout = " + std::to_string(std::max(busyMs, 1)), PgWork::Write);
}

// ---- Record locks

LockTake PgStateStore::TakeRecordLock(const RecordLock& lock)
{
    PgParams p;
    // The insert checks and takes in one step. When it finds a live lock, the lock is read
    // to tell whose it is; one that went in between is asked for again.
    for (int round = 0; round < 100; ++round) {
        p.Clear();
        p.Int(lock.key.dbid).Int(lock.key.recType).Int(lock.key.id);
        AddHolder(p, session_, lock.holder);
        p.Int(lock.userId).Int(lock.lockTime).Bytes(lock.userName.data(), lock.userName.size());
        if (conn_.RunPrepared("take_record", p, PgWork::Write).Rows() > 0)
            return LockTake::Taken;
        p.Clear();
        p.Int(lock.key.dbid).Int(lock.key.recType).Int(lock.key.id);
        PgResult r = conn_.RunPrepared("find_record", p, PgWork::Read);
        if (r.Rows() == 0)
            continue;
        const bool same = r.Int(0, 1) == session_ && r.Int(0, 2) == lock.holder.pid
            && r.Int(0, 3) == lock.holder.pidStart && r.Int(0, 4) == lock.holder.handler;
        return same ? LockTake::AlreadyHeld : LockTake::HeldByOther;
    }
    return LockTake::HeldByOther; // others took it every time it was asked for
}

bool PgStateStore::ReleaseRecordLock(const RecordLockKey& key, const StateHolder& holder)
{
    PgParams p;
    p.Int(key.dbid).Int(key.recType).Int(key.id);
    AddHolder(p, session_, holder);
    return conn_.RunPrepared("release_record", p, PgWork::Write).Changed() > 0;
}

std::optional<RecordLock> PgStateStore::FindRecordLock(const RecordLockKey& key)
{
    PgParams p;
    p.Int(key.dbid).Int(key.recType).Int(key.id);
    PgResult r = conn_.RunPrepared("find_record", p, PgWork::Read);
    if (r.Rows() == 0)
        return std::nullopt;
    RecordLock lock;
    lock.key = key;
    lock.userId = static_cast<int32_t>(r.Int(0, 0));
    lock.holder.pid = r.Int(0, 2);
    lock.holder.pidStart = r.Int(0, 3);
    lock.holder.handler = static_cast<int32_t>(r.Int(0, 4));
    lock.lockTime = r.Int(0, 5);
    lock.userName = r.Text(0, 6);
    return lock;
}

std::vector<RecordLock> PgStateStore::RecordLocks()
{
    PgParams none;
    PgResult r = conn_.RunPrepared("all_records", none, PgWork::Read);
    std::vector<RecordLock> out;
    out.reserve(static_cast<std::size_t>(r.Rows()));
    for (int i = 0; i < r.Rows(); ++i) {
        RecordLock lock;
        lock.key.dbid = static_cast<int32_t>(r.Int(i, 0));
        lock.key.recType = static_cast<int32_t>(r.Int(i, 1));
        lock.key.id = static_cast<int32_t>(r.Int(i, 2));
        lock.userId = static_cast<int32_t>(r.Int(i, 3));
        lock.holder.pid = r.Int(i, 4);
        lock.holder.pidStart = r.Int(i, 5);
        lock.holder.handler = static_cast<int32_t>(r.Int(i, 6));
        lock.lockTime = r.Int(i, 7);
        lock.userName = r.Text(i, 8);
        out.push_back(std::move(lock));
    }
    return out;
}

void PgStateStore::ReleaseRecordLocks(const StateHolder& holder, std::optional<int32_t> dbid)
{
    PgParams p;
    AddHolder(p, session_, holder);
    AddOptional(p, dbid);
    (void)conn_.RunPrepared("release_records", p, PgWork::Write);
}

// ---- Table locks

bool PgStateStore::TakeTableLocks(const std::vector<TableLockRequest>& tables, const StateHolder& holder,
    const std::string& userName, bool inTransaction)
{
    if (tables.empty())
        return true;
    // Each table once, in the stronger mode asked for it.
    std::map<std::pair<int32_t, int32_t>, bool> wanted; // exclusive
    for (const TableLockRequest& t : tables)
        wanted[{ t.dbid, t.recType }] |= t.mode == TableLockMode::Exclusive;
    std::string dbids;
    std::string recTypes;
    std::string modes;
    std::string keys;
    for (const auto& [table, exclusive] : wanted) {
        const char* sep = dbids.empty() ? "" : ",";
        dbids += sep + std::to_string(table.first);
        recTypes += sep + std::to_string(table.second);
        modes += sep + std::string(exclusive ? "w" : "r");
        keys += sep + std::to_string(TableKey(table.first, table.second));
    }

    TxGuard tx(conn_);
    PgParams p;
    p.Text(keys);
    (void)conn_.RunPreparedBetween({ "BEGIN" }, "lock_tables", p, {}, PgWork::Write);
    p.Clear();
    p.Text(dbids).Text(recTypes).Text(modes);
    AddHolder(p, session_, holder);
    if (conn_.RunPrepared("table_conflict", p, PgWork::Read).Rows() > 0) {
        tx.Rollback();
        return false;
    }
    p.Int(inTransaction ? 1 : 0).Bytes(userName.data(), userName.size());
    (void)conn_.RunPreparedBetween({}, "put_tables", p, { "COMMIT" }, PgWork::Write);
    return true;
}

void PgStateStore::ReleaseTableLocks(
    const StateHolder& holder, std::optional<int32_t> dbid, bool transactionOnly)
{
    PgParams p;
    AddHolder(p, session_, holder);
    AddOptional(p, dbid);
    p.Int(transactionOnly ? 1 : 0);
    (void)conn_.RunPrepared("release_tables", p, PgWork::Write);
}

// ---- Counters

const std::string& PgStateStore::CounterSequence(const std::string& name, int64_t limit, int64_t& number)
{
    auto it = counters_.find(name);
    if (it == counters_.end()) {
        TxGuard tx(conn_);
        PgParams p;
        p.Bytes(name.data(), name.size());
        PgResult r = conn_.RunPreparedBetween({ "BEGIN" }, "counter_add", p, {}, PgWork::Write);
        int64_t id = 0;
        if (r.Rows() > 0) {
            // New: its sequence is made in the same transaction, so that a store that finds
            // the name finds the sequence.
            id = r.Int(0, 0);
            conn_.Exec("CREATE SEQUENCE kvo_state.counter_" + std::to_string(id)
                    + " AS int8 MINVALUE 0 MAXVALUE " + std::to_string(limit)
                    + " START 1 CACHE 1 NO CYCLE; COMMIT",
                PgWork::Write);
        } else {
            // Made by another store (the insert waited for its commit).
            conn_.Exec("COMMIT", PgWork::Write);
            r = conn_.RunPrepared("counter_find", p, PgWork::Read);
            if (r.Rows() == 0)
                throw KvodbError(kWriteError, "PostgreSQL: the counter vanished while it was made", KVO_POS);
            id = r.Int(0, 0);
        }
        it = counters_.emplace(name, std::make_pair(id, "kvo_state.counter_" + std::to_string(id))).first;
    }
    number = it->second.first;
    return it->second.second;
}

std::optional<int64_t> PgStateStore::NextCounterValue(const std::string& name, int64_t limit)
{
    if (limit < 1)
        return std::nullopt; // the first value is 1
    int64_t number = 0;
    const std::string& sequence = CounterSequence(name, limit, number);
    PgParams lockKey;
    lockKey.Int(number);
    PgParams step;
    step.Text(sequence).Int(limit);
    TxGuard tx(conn_);

    // The usual step: the sequence's MAXVALUE is the limit, and every caller with this limit
    // steps it at once, under the shared lock.
    int64_t max = 0;
    {
        (void)conn_.RunPreparedBetween({ "BEGIN" }, "counter_shared", lockKey, {}, PgWork::Write);
        PgResult r = conn_.RunPrepared("counter_step", step, PgWork::Write);
        if (r.Rows() != 1)
            throw KvodbError(
                kDamaged, "PostgreSQL: the sequence of counter " + sequence + " is missing", KVO_POS);
        max = r.Int(0, 0);
        if (!r.IsNull(0, 2)) {
            const int64_t value = r.Int(0, 2);
            conn_.Exec("COMMIT", PgWork::Write);
            return value;
        }
        if (max == limit || r.Int(0, 1) >= limit) {
            conn_.Exec("COMMIT", PgWork::Write);
            return std::nullopt;
        }
        tx.Rollback();
    }

    // Another limit: alone on the counter, step it below the limit, raising MAXVALUE to the
    // limit when it is above.
    (void)conn_.RunPreparedBetween({ "BEGIN" }, "counter_exclusive", lockKey, {}, PgWork::Write);
    PgResult r = conn_.RunPrepared("counter_step", step, PgWork::Write);
    if (r.Rows() != 1)
        throw KvodbError(
            kDamaged, "PostgreSQL: the sequence of counter " + sequence + " is missing", KVO_POS);
    if (!r.IsNull(0, 2)) { // the MAXVALUE became the limit in between
        const int64_t value = r.Int(0, 2);
        conn_.Exec("COMMIT", PgWork::Write);
        return value;
    }
    if (r.Int(0, 1) >= limit) {
        conn_.Exec("COMMIT", PgWork::Write);
        return std::nullopt;
    }
    if (r.Int(0, 0) < limit)
        conn_.Exec("ALTER SEQUENCE " + sequence + " MAXVALUE " + std::to_string(limit), PgWork::Write);
    PgParams next;
    next.Text(sequence);
    r = conn_.RunPrepared("counter_next", next, PgWork::Write);
    const int64_t value = r.Int(0, 0);
    conn_.Exec("COMMIT", PgWork::Write);
    return value;
}

std::vector<CounterValue> PgStateStore::Counters()
{
    PgParams none;
    PgResult r = conn_.RunPrepared("counter_list", none, PgWork::Read);
    std::vector<CounterValue> out;
    for (int i = 0; i < r.Rows(); ++i) {
        const auto* d = reinterpret_cast<const char*>(r.Data(i, 0));
        out.push_back(CounterValue { std::string(d, r.Size(i, 0)), r.Int(i, 1) });
    }
    return out;
}

void PgStateStore::RaiseCounter(const std::string& name, int64_t value)
{
    if (value < 1)
        return; // nothing handed out: as a counter not made yet
    int64_t number = 0;
    const std::string& sequence = CounterSequence(name, value, number);
    PgParams lockKey;
    lockKey.Int(number);
    PgParams step;
    step.Text(sequence).Int(-1); // a limit no MAXVALUE has: reads without stepping
    TxGuard tx(conn_);
    // Alone on the counter, as a step with another limit is.
    (void)conn_.RunPreparedBetween({ "BEGIN" }, "counter_exclusive", lockKey, {}, PgWork::Write);
    PgResult r = conn_.RunPrepared("counter_step", step, PgWork::Write);
    if (r.Rows() != 1)
        throw KvodbError(kDamaged, "PostgreSQL: the sequence of counter " + sequence + " is missing", KVO_POS);
    if (r.Int(0, 0) < value)
        conn_.Exec("ALTER SEQUENCE " + sequence + " MAXVALUE " + std::to_string(value), PgWork::Write);
    if (r.Int(0, 1) < value) {
        PgParams set;
        set.Text(sequence).Int(value);
        (void)conn_.RunPrepared("counter_set", set, PgWork::Write);
    }
    conn_.Exec("COMMIT", PgWork::Write);
}

} // namespace kvodb
