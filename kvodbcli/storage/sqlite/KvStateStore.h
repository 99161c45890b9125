#pragma once

// The SQLite state store (storage/StateStore.h): one file, "kvo-state.db" in the server
// folder, shared by every process of the server. A lock is a row naming its holder's process
// id, process start time and handler; a row whose process the ProcessCheck finds ended is
// removed when a call meets it. Every call is one write transaction of the file (BEGIN
// IMMEDIATE), so that a check and the take that follows it see the same rows.

#include <memory>
#include <string>

#include "kvodbcli/storage/StateStore.h"
#include "kvodbcli/storage/sqlite/KvSql.h"

namespace kvodb {

class SqliteStateStore : public StateStore {
public:
    // Opens the server folder's state file, made with its tables when missing. Without a
    // check every holder counts as running.
    static std::unique_ptr<SqliteStateStore> Open(const std::string& folder, int busyMs, ProcessCheck alive);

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
    SqliteStateStore(SqlDb db, ProcessCheck alive);
    // The live lock on key; a row of an ended process is removed (inside the caller's
    // transaction).
    std::optional<RecordLock> LiveRecordLock(const RecordLockKey& key);
    [[nodiscard]] bool Alive(const StateHolder& holder) const;

    SqlDb db_;
    ProcessCheck alive_;
};

} // namespace kvodb
