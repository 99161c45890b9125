#pragma once

// The state store (storage/StateStore.h) on a PostgreSQL server: record locks, table locks
// and counters in the schema "kvo_state" of the server's database, seen alike by every
// machine that connects to it. The store has a connection of its own, apart from any
// record store, so that no record transaction holds its calls back or rolls them back.
//
// Holders across machines. A lock's holder is the StateHolder the caller gives and the
// PostgreSQL session of the store that took it: the same fields through another store are
// another holder. Each store numbers its session from the sequence kvo_state.sessions and
// holds, for its whole life, a session-level advisory lock on that number (the two-key form,
// first key kSessionLockClass). A row names the session that took it; the row counts only
// while the session's advisory lock is held, as the server's pg_locks shows. When a client
// process crashes or its machine goes away, the server ends the session and its advisory
// lock with it, so that its locks count as none without any check of processes (a process
// on another machine cannot be checked from here). Advisory locks rather than the
// backend's pid and start time from pg_stat_activity: pg_locks shows every session's locks
// to every role, while pg_stat_activity hides the start time of another role's session, and
// a lock cannot outlive its session. The store needs a session of its own: a pooler that
// hands one session to several clients (transaction pooling) breaks this.
//
// Rows of ended sessions are passed over by every call and removed when a store opens.
//
// Calls: each is one short statement or transaction. A record lock is taken by one insert
// that replaces only the row of an ended session; table locks check and take under
// transaction-scoped advisory locks on the tables (first key kTableLockClass), so that two
// stores cannot both take conflicting ones. Waits are bounded by the busy time
// (lock_timeout), then kTimeout; other failures as PgStatus maps them.
//
// Counters: one sequence per name (kvo_state.counter_N, N its number in the table
// kvo_state.counters, which keeps the name as given, in bytes), with NO CYCLE, so that a
// value is never handed out twice. A step with the limit equal to the sequence's MAXVALUE
// runs under a shared advisory lock on the counter (first key kCounterLockClass) and at
// MAXVALUE answers none, the value kept (kvo_state.next_value turns nextval's failure into
// none). A step with another limit runs under the exclusive lock: none when the value has
// reached the limit, else the next value, MAXVALUE first raised to the limit when it is
// below it. A value whose commit fails is lost, never handed out again.
//
// The connection is not made again when it is lost: a new session would be another holder
// and the locks of the old one are gone. Every later call fails (kReadError/kWriteError);
// open a new store.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kvodbcli/storage/StateStore.h"
#include "kvodbcli/storage/postgres/PgSql.h"

namespace kvodb {

class PgStateStore : public StateStore {
public:
    // First keys of the store's advisory locks ('KVOS', 'KVOT', 'KVOC'); key (kSessionLockClass,
    // 0) guards the making of the schema.
    static constexpr int32_t kSessionLockClass = 0x4B564F53;
    static constexpr int32_t kTableLockClass = 0x4B564F54;
    static constexpr int32_t kCounterLockClass = 0x4B564F43;

    // Connects with a libpq connection string, makes the schema and its tables when missing
    // (safe when several processes open at once) and takes the store's session lock.
    static std::unique_ptr<PgStateStore> Open(const std::string& conninfo, int busyMs);

    LockTake TakeRecordLock(const RecordLock& lock) override;
    bool ReleaseRecordLock(const RecordLockKey& key, const StateHolder& holder) override;
    std::optional<RecordLock> FindRecordLock(const RecordLockKey& key) override;
    std::vector<RecordLock> RecordLocks() override;
    void ReleaseRecordLocks(const StateHolder& holder, std::optional<int32_t> dbid) override;
    bool TakeTableLocks(const std::vector<TableLockRequest>& tables, const StateHolder& holder,
        const std::string& userName, bool inTransaction) override;
    void ReleaseTableLocks(
        const StateHolder& holder, std::optional<int32_t> dbid, bool transactionOnly) override;
    std::optional<int64_t> NextCounterValue(const std::string& name, int64_t limit) override;
    std::vector<CounterValue> Counters() override;
    void RaiseCounter(const std::string& name, int64_t value) override;
    void SetBusyTimeout(int busyMs) override;

    // The store's session number and the process id of its server backend (for diagnostics).
    [[nodiscard]] int64_t Session() const { return session_; }
    [[nodiscard]] int BackendPid() const;

private:
    PgStateStore() = default;
    void MakeSchema();
    void TakeSession();
    void Prepare();
    // The counter's sequence, made (with MAXVALUE limit) when the name is new.
    const std::string& CounterSequence(const std::string& name, int64_t limit, int64_t& number);

    PgConn conn_;
    int64_t session_ = 0;
    std::map<std::string, std::pair<int64_t, std::string>> counters_; // name: number, sequence
};

} // namespace kvodb
