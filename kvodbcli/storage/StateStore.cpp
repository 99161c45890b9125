/*
 * Passes the calls for record locks, table locks and counters on to another state store, with
 * arguments, answers and exceptions unchanged. The wrapper caches nothing and adds no locking, so
 * the guarantees of a call are those of its target. A derived class overrides the calls it wants
 * to change and leaves the rest to these.
 */
#include "kvodbcli/storage/StateStore.h"

namespace kvodb {

StateStore::~StateStore() = default;

// Checking and taking stay one call of the target; a FindRecordLock put before it could not
// replace that, as another holder may come in between.
LockTake StateStoreWrapper::TakeRecordLock(const RecordLock& lock)
{
    return target_.TakeRecordLock(lock);
}

bool StateStoreWrapper::ReleaseRecordLock(const RecordLockKey& key, const StateHolder& holder)
{
    return target_.ReleaseRecordLock(key, holder);
}

std::optional<RecordLock> StateStoreWrapper::FindRecordLock(const RecordLockKey& key)
{
    return target_.FindRecordLock(key);
}

std::vector<RecordLock> StateStoreWrapper::RecordLocks()
{
    return target_.RecordLocks();
}

void StateStoreWrapper::ReleaseRecordLocks(const StateHolder& holder, std::optional<int32_t> dbid)
{
    target_.ReleaseRecordLocks(holder, dbid);
}

bool StateStoreWrapper::TakeTableLocks(const std::vector<TableLockRequest>& tables, const StateHolder& holder,
    const std::string& userName, bool inTransaction)
{
    return target_.TakeTableLocks(tables, holder, userName, inTransaction);
}

void StateStoreWrapper::ReleaseTableLocks(
    const StateHolder& holder, std::optional<int32_t> dbid, bool transactionOnly)
{
    target_.ReleaseTableLocks(holder, dbid, transactionOnly);
}

std::optional<int64_t> StateStoreWrapper::NextCounterValue(const std::string& name, int64_t limit)
{
    return target_.NextCounterValue(name, limit);
}

std::vector<CounterValue> StateStoreWrapper::Counters()
{
    return target_.Counters();
}

void StateStoreWrapper::RaiseCounter(const std::string& name, int64_t value)
{
    target_.RaiseCounter(name, value);
}

void StateStoreWrapper::SetBusyTimeout(int busyMs)
{
    target_.SetBusyTimeout(busyMs);
}

} // namespace kvodb
