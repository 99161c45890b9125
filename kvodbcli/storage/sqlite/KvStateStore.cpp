/*
 * Keeps record locks, table locks and counters as rows of one SQLite file, so that processes
 * opening the same folder see each other's state. Open makes the tables, then hands the connection
 * and the process check to the store. A take reads the rows that stand in the way, drops those
 * whose process has ended and writes its own, all under one write transaction; a release is a
 * single DELETE that commits by itself. Counters only rise through these methods.
 */
#include "kvodbcli/storage/sqlite/KvStateStore.h"

#include <utility>

namespace kvodb {

namespace {

const char* const kStateFile = "/kvo-state.db";

void DeleteRecordLock(SqlDb& db, const RecordLockKey& key)
{
    // The holder is not compared: callers must have found this row's process ended within the same
    // write transaction, or a lock taken since would be lost.
    SqlStmt del(db, "DELETE FROM kvo_locks WHERE dbid = ? AND rectype = ? AND recid = ?");
    del.Bind(1, int64_t(key.dbid)).Bind(2, int64_t(key.recType)).Bind(3, int64_t(key.id)).Run();
}

} // namespace

std::unique_ptr<SqliteStateStore> SqliteStateStore::Open(
    const std::string& folder, int busyMs, ProcessCheck alive)
{
    SqlDb db = SqlDb::Open(folder + kStateFile, true, busyMs);
    // One row per lock: (database, record type, record id) is held by one handler of one
    // process. One row per table lock and holder: mode 'r' or 'w', intx 1 while it ends
    // with the holder's transaction. One row per counter, under its name.
    db.Exec("CREATE TABLE IF NOT EXISTS kvo_locks (dbid INTEGER NOT NULL, rectype INTEGER NOT NULL, "
            "recid INTEGER NOT NULL, userid INTEGER NOT NULL, pid INTEGER NOT NULL, pstart INTEGER NOT NULL, "
            "handler INTEGER NOT NULL, locktime INTEGER NOT NULL, username TEXT NOT NULL, "
            "PRIMARY KEY (dbid, rectype, recid))");
    db.Exec(
        "CREATE TABLE IF NOT EXISTS kvo_tablelocks (dbid INTEGER NOT NULL, rectype INTEGER NOT NULL, "
        "mode TEXT NOT NULL, pid INTEGER NOT NULL, pstart INTEGER NOT NULL, handler INTEGER NOT NULL, "
        "intx INTEGER NOT NULL, username TEXT NOT NULL, PRIMARY KEY (dbid, rectype, pid, pstart, handler))");
    db.Exec("CREATE TABLE IF NOT EXISTS kvo_counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL)");
    return std::unique_ptr<SqliteStateStore>(new SqliteStateStore(std::move(db), std::move(alive)));
}

SqliteStateStore::SqliteStateStore(SqlDb db, ProcessCheck alive)
    : db_(std::move(db))
    , alive_(std::move(alive))
{
}

bool SqliteStateStore::Alive(const StateHolder& holder) const
{
    // The handler plays no part: once a process has ended, so have all its handlers. The start
    // time goes along because the system can give the same process id to a later process.
    return !alive_ || alive_(holder.pid, holder.pidStart);
}

void SqliteStateStore::SetBusyTimeout(int busyMs)
{
    db_.SetBusyTimeout(busyMs);
}

// ---- Record locks

std::optional<RecordLock> SqliteStateStore::LiveRecordLock(const RecordLockKey& key)
{
    SqlStmt q(db_,
        "SELECT userid, pid, pstart, handler, locktime, username FROM kvo_locks "
        "WHERE dbid = ? AND rectype = ? AND recid = ?");
    q.Bind(1, int64_t(key.dbid)).Bind(2, int64_t(key.recType)).Bind(3, int64_t(key.id));
    if (!q.Step())
        return std::nullopt;
    RecordLock lock;
    lock.key = key;
    lock.userId = static_cast<int32_t>(q.Int(0));
    lock.holder.pid = q.Int(1);
    lock.holder.pidStart = q.Int(2);
    lock.holder.handler = static_cast<int32_t>(q.Int(3));
    lock.lockTime = q.Int(4);
    lock.userName = q.Text(5);
    q.Reset();
    if (Alive(lock.holder))
        return lock;
    DeleteRecordLock(db_, key);
    return std::nullopt;
}

LockTake SqliteStateStore::TakeRecordLock(const RecordLock& lock)
{
    SqlTransaction tx(db_);
    // Both early returns leave tx uncommitted, and its rollback loses nothing: a returned lock
    // means LiveRecordLock deleted no row.
    if (const std::optional<RecordLock> held = LiveRecordLock(lock.key)) {
        if (held->holder == lock.holder)
            return LockTake::AlreadyHeld;
        return LockTake::HeldByOther;
    }
    SqlStmt ins(db_, "INSERT INTO kvo_locks VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    ins.Bind(1, int64_t(lock.key.dbid))
        .Bind(2, int64_t(lock.key.recType))
        .Bind(3, int64_t(lock.key.id))
        .Bind(4, int64_t(lock.userId))
        .Bind(5, lock.holder.pid)
        .Bind(6, lock.holder.pidStart)
        .Bind(7, int64_t(lock.holder.handler))
        .Bind(8, lock.lockTime)
        .Bind(9, lock.userName)
        .Run();
    tx.Commit();
    return LockTake::Taken;
}

bool SqliteStateStore::ReleaseRecordLock(const RecordLockKey& key, const StateHolder& holder)
{
    // The holder is part of the condition, so one handler cannot release another's lock; such a
    // call deletes nothing and returns false, as does one for a lock that is not there.
    SqlStmt del(db_,
        "DELETE FROM kvo_locks WHERE dbid = ? AND rectype = ? AND recid = ? AND pid = ? AND pstart = ? "
        "AND handler = ?");
    del.Bind(1, int64_t(key.dbid))
        .Bind(2, int64_t(key.recType))
        .Bind(3, int64_t(key.id))
        .Bind(4, holder.pid)
        .Bind(5, holder.pidStart)
        .Bind(6, int64_t(holder.handler))
        .Run();
    return db_.Changes() > 0;
}

std::optional<RecordLock> SqliteStateStore::FindRecordLock(const RecordLockKey& key)
{
    // A lookup can delete the row of an ended process, so it takes a write transaction and commits
    // even when it finds no lock.
    SqlTransaction tx(db_);
    std::optional<RecordLock> lock = LiveRecordLock(key);
    tx.Commit();
    return lock;
}

std::vector<RecordLock> SqliteStateStore::RecordLocks()
{
    SqlTransaction tx(db_);
    std::vector<RecordLock> live;
    // Deleting waits until the query is finalized at the end of the block, since SQLite does not
    // define which rows a running SELECT still returns once its table is changed.
    std::vector<RecordLockKey> ended;
    {
        SqlStmt q(db_,
            "SELECT dbid, rectype, recid, userid, pid, pstart, handler, locktime, username FROM kvo_locks "
            "ORDER BY dbid, rectype, recid");
        while (q.Step()) {
            RecordLock lock;
            lock.key.dbid = static_cast<int32_t>(q.Int(0));
            lock.key.recType = static_cast<int32_t>(q.Int(1));
            lock.key.id = static_cast<int32_t>(q.Int(2));
            lock.userId = static_cast<int32_t>(q.Int(3));
            lock.holder.pid = q.Int(4);
            lock.holder.pidStart = q.Int(5);
            lock.holder.handler = static_cast<int32_t>(q.Int(6));
            lock.lockTime = q.Int(7);
            lock.userName = q.Text(8);
            if (Alive(lock.holder))
                live.push_back(std::move(lock));
            else
                ended.push_back(lock.key);
        }
    }
    for (const RecordLockKey& key : ended)
        DeleteRecordLock(db_, key);
    tx.Commit();
    return live;
}

void SqliteStateStore::ReleaseRecordLocks(const StateHolder& holder, std::optional<int32_t> dbid)
{
    // The fourth parameter exists only in the longer text; binding it to the shorter one would be
    // out of range and throw.
    SqlStmt del(db_,
        dbid ? "DELETE FROM kvo_locks WHERE pid = ? AND pstart = ? AND handler = ? AND dbid = ?"
             : "DELETE FROM kvo_locks WHERE pid = ? AND pstart = ? AND handler = ?");
    del.Bind(1, holder.pid).Bind(2, holder.pidStart).Bind(3, int64_t(holder.handler));
    if (dbid)
        del.Bind(4, int64_t(*dbid));
    del.Run();
}

// ---- Table locks

bool SqliteStateStore::TakeTableLocks(const std::vector<TableLockRequest>& tables, const StateHolder& holder,
    const std::string& userName, bool inTransaction)
{
    if (tables.empty())
        return true;
    // The first loop checks every table before the second writes a lock, so a refusal on the last
    // table leaves none of the earlier ones taken.
    SqlTransaction tx(db_);
    for (const TableLockRequest& want : tables) {
        std::vector<StateHolder> ended;
        bool conflict = false;
        {
            SqlStmt q(
                db_, "SELECT mode, pid, pstart, handler FROM kvo_tablelocks WHERE dbid = ? AND rectype = ?");
            q.Bind(1, int64_t(want.dbid)).Bind(2, int64_t(want.recType));
            while (q.Step()) {
                const StateHolder other { q.Int(1), q.Int(2), static_cast<int32_t>(q.Int(3)) };
                // A holder's own rows never conflict, which lets it raise its own 'r' to 'w' while
                // no other live holder has the table.
                if (other == holder)
                    continue;
                if (!Alive(other)) {
                    ended.push_back(other);
                    continue;
                }
                // Shared with shared is the one pair that can coexist; 'w' on either side
                // conflicts. The loop goes on after a conflict, so that the ended holders further
                // down are still gathered and removed.
                if (want.mode == TableLockMode::Exclusive || q.Text(0) == "w")
                    conflict = true;
            }
        }
        // Every table lock of an ended process goes, whatever its table.
        for (const StateHolder& p : ended) {
            SqlStmt del(db_, "DELETE FROM kvo_tablelocks WHERE pid = ? AND pstart = ?");
            del.Bind(1, p.pid).Bind(2, p.pidStart).Run();
        }
        if (conflict) {
            tx.Commit(); // only the rows of ended processes went
            return false;
        }
    }
    for (const TableLockRequest& want : tables) {
        // Kept: the stronger mode, and the longer life (outside a transaction) of the two.
        SqlStmt put(db_,
            "INSERT INTO kvo_tablelocks (dbid, rectype, mode, pid, pstart, handler, intx, username) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (dbid, rectype, pid, pstart, handler) DO UPDATE SET "
            "mode = CASE WHEN mode = 'w' THEN 'w' ELSE excluded.mode END, intx = MIN(intx, excluded.intx)");
        // Worked through: a row 'r' with intx 1, asked for again as exclusive outside a
        // transaction, becomes 'w' with intx 0; asking then for shared inside a transaction
        // changes nothing.
        put.Bind(1, int64_t(want.dbid))
            .Bind(2, int64_t(want.recType))
            .Bind(3, std::string_view(want.mode == TableLockMode::Exclusive ? "w" : "r"))
            .Bind(4, holder.pid)
            .Bind(5, holder.pidStart)
            .Bind(6, int64_t(holder.handler))
            .Bind(7, int64_t(inTransaction ? 1 : 0))
            .Bind(8, userName)
            .Run();
    }
    tx.Commit();
    return true;
}

void SqliteStateStore::ReleaseTableLocks(
    const StateHolder& holder, std::optional<int32_t> dbid, bool transactionOnly)
{
    std::string sql = "DELETE FROM kvo_tablelocks WHERE pid = ? AND pstart = ? AND handler = ?";
    if (dbid)
        sql += " AND dbid = ?";
    // A literal, not a parameter, so dbid stays parameter 4 with or without it. A lock also taken
    // outside a transaction has intx 0 and survives this release.
    if (transactionOnly)
        sql += " AND intx = 1";
    SqlStmt del(db_, sql);
    del.Bind(1, holder.pid).Bind(2, holder.pidStart).Bind(3, int64_t(holder.handler));
    if (dbid)
        del.Bind(4, int64_t(*dbid));
    del.Run();
}

// ---- Counters

std::optional<int64_t> SqliteStateStore::NextCounterValue(const std::string& name, int64_t limit)
{
    // The write lock is held from the read to the update, so two processes cannot be handed the
    // same value.
    SqlTransaction tx(db_);
    int64_t last = 0;
    {
        SqlStmt q(db_, "SELECT value FROM kvo_counters WHERE name = ?");
        q.Bind(1, name);
        if (q.Step())
            last = q.Int(0);
    }
    // With limit 3 a new counter gives 1, 2 and 3, then nothing, and the stored 3 stays. Past this
    // test last is below limit, so last + 1 cannot overflow.
    if (last >= limit)
        return std::nullopt;
    SqlStmt put(db_,
        "INSERT INTO kvo_counters (name, value) VALUES (?, ?) "
        "ON CONFLICT (name) DO UPDATE SET value = excluded.value");
    put.Bind(1, name).Bind(2, last + 1).Run();
    tx.Commit();
    return last + 1;
}

std::vector<CounterValue> SqliteStateStore::Counters()
{
    std::vector<CounterValue> out;
    // The cast sorts by raw bytes, whatever the column's collation.
    SqlStmt q(db_, "SELECT name, value FROM kvo_counters ORDER BY CAST(name AS BLOB)");
    while (q.Step())
        out.push_back(CounterValue { q.Text(0), q.Int(1) });
    return out;
}

void SqliteStateStore::RaiseCounter(const std::string& name, int64_t value)
{
    if (value < 1)
        return; // nothing handed out: as a counter not made yet
    SqlTransaction tx(db_);
    // A stored 7 stays 7 when raised to 5 and becomes 12 when raised to 12, after which 13 is
    // next. A missing counter is made with the given value.
    SqlStmt put(db_,
        "INSERT INTO kvo_counters (name, value) VALUES (?, ?) "
        "ON CONFLICT (name) DO UPDATE SET value = max(value, excluded.value)");
    put.Bind(1, name).Bind(2, value).Run();
    tx.Commit();
}

} // namespace kvodb
