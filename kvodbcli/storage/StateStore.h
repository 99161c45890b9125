#pragma once

// The storage seam of a server's shared state: record locks, table locks and named
// counters, seen alike by every handler of every process of one server, apart from the
// databases, so that no transaction of a handler holds them back or rolls them back.
//
// Holders: a lock is held by one handler of one process (StateHolder). The process is told
// apart by its id and its start time, so that a later process that reuses the id is another
// holder. A lock whose holder has ended counts as no lock: a call that meets it treats it as
// absent and may remove it. How an implementation learns that a holder ended is its own (a
// store that keeps locks in a shared file asks the ProcessCheck it was given; one on a
// database server may let the server end a session's locks).
//
// Record locks are on (database, record type, record id); one holder each. Table locks are on
// (database, record type), shared (any number of holders) or exclusive (one holder and no
// shared one beside it); a holder keeps one lock per table, in the stronger mode it asked for
// and, when asked both inside and outside its transaction, for the longer life (outside).
// Counters hand out each value once, from 1 upward, under the name as the caller gives it
// (the caller folds it).
//
// Consistency and transactions: every call is atomic and durable when it returns, and is
// seen by every store on the same server after that; there is no transaction across calls.
// Take calls check and take in one step: no other holder takes the same lock in between.
//
// Errors: failures throw KvodbError with a server status code (kTimeout when another
// connection holds the state beyond the busy time, kWriteError, kReadError, kDamaged). A call
// that throws has changed nothing (a lock not taken, none released, a counter not stepped).
// "Held by another", "not held" and "exhausted" are answers, not errors.
//
// Threads: a store belongs to one thread at a time (the engine serialises the calls of a
// handler). Several stores on one server, in this process or others, may be used at once.
//
// Implementations: SqliteStateStore (storage/sqlite/KvStateStore.h: one state file in the
// server folder), PgStateStore (storage/postgres/PgStateStore.h: the schema kvo_state of a
// PostgreSQL database; a lock ends with its store's session) and StateStoreWrapper
// (forwards every call; derive from it to change one).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kvodb {

struct StateHolder {
    int64_t pid = 0;
    int64_t pidStart = 0; // the process's start time, in the caller's units
    int32_t handler = 0;
    bool operator==(const StateHolder&) const = default;
};

// Whether the process (id, start time) of a holder still runs.
using ProcessCheck = std::function<bool(int64_t pid, int64_t pidStart)>;

struct RecordLockKey {
    int32_t dbid = 0;
    int32_t recType = 0;
    int32_t id = 0;
};

struct RecordLock {
    RecordLockKey key;
    StateHolder holder;
    int32_t userId = 0;
    std::string userName; // as the holder logged in
    int64_t lockTime = 0; // seconds since 1970-01-01 UTC
};

enum class LockTake {
    Taken, // the lock is new
    AlreadyHeld, // the same holder has it already; nothing changed
    HeldByOther, // a live holder other than this one has it; nothing changed
};

enum class TableLockMode { Shared, Exclusive };

// A counter and the last value it handed out (0 before the first).
struct CounterValue {
    std::string name;
    int64_t value = 0;
    bool operator==(const CounterValue&) const = default;
};

struct TableLockRequest {
    int32_t dbid = 0;
    int32_t recType = 0;
    TableLockMode mode = TableLockMode::Shared;
};

class StateStore {
public:
    virtual ~StateStore();

    // Record locks.
    // Takes lock.key for lock.holder, with the rest of lock as what the lock tells of it.
    [[nodiscard]] virtual LockTake TakeRecordLock(const RecordLock& lock) = 0;
    // False when the holder does not hold it.
    [[nodiscard]] virtual bool ReleaseRecordLock(const RecordLockKey& key, const StateHolder& holder) = 0;
    // The live lock on key, if any.
    [[nodiscard]] virtual std::optional<RecordLock> FindRecordLock(const RecordLockKey& key) = 0;
    // Every live lock, ordered by database, record type and id.
    [[nodiscard]] virtual std::vector<RecordLock> RecordLocks() = 0;
    // The holder's locks: of one database, or of all (no dbid).
    virtual void ReleaseRecordLocks(const StateHolder& holder, std::optional<int32_t> dbid) = 0;

    // Table locks.
    // All the tables (each named once) for the holder, or none: false when another live
    // holder holds one of them in a conflicting mode. inTransaction: the locks end with the
    // holder's transaction (ReleaseTableLocks with transactionOnly).
    [[nodiscard]] virtual bool TakeTableLocks(const std::vector<TableLockRequest>& tables,
        const StateHolder& holder, const std::string& userName, bool inTransaction)
        = 0;
    // The holder's table locks: of one database or of all (no dbid); with transactionOnly
    // only those taken inside its transaction.
    virtual void ReleaseTableLocks(
        const StateHolder& holder, std::optional<int32_t> dbid, bool transactionOnly)
        = 0;

    // Counters.
    // The counter's next value (the first is 1); none, and the counter unchanged, once its
    // last value has reached limit.
    [[nodiscard]] virtual std::optional<int64_t> NextCounterValue(const std::string& name, int64_t limit) = 0;
    // Every counter with the last value it handed out, in name order (bytewise).
    [[nodiscard]] virtual std::vector<CounterValue> Counters() = 0;
    // Makes value the counter's last value handed out when it is below (a counter that does
    // not exist yet is made; a value below 1 changes nothing); never lowers it. For a copy of
    // a server's state.
    virtual void RaiseCounter(const std::string& name, int64_t value) = 0;

    // How long a call waits for another connection before it fails with kTimeout.
    virtual void SetBusyTimeout(int busyMs) = 0;
};

// Forwards every call to a target that must outlive it.
class StateStoreWrapper : public StateStore {
public:
    explicit StateStoreWrapper(StateStore& target)
        : target_(target)
    {
    }
    [[nodiscard]] StateStore& Target() const { return target_; }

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

private:
    StateStore& target_;
};

} // namespace kvodb
