// Transactions: one per handler, joined by each database on its first use within it.

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "kvodbcli/core/CoreOps.h"
#include "kvodbcli/core/KvBlobs.h"
#include "kvodbcli/core/KvServerObjects.h"

namespace kvodb::ops {

int32_t BeginTransaction(Handler& h, const char* name)
{
    (void)name;
    if (!h.loggedIn)
        return kNotInitialised;
    if (h.transaction)
        return kTransactionActive;
    h.transaction = true;
    return kOk;
}

int32_t EndTransaction(Handler& h, char flag)
{
    if (!h.transaction)
        return kTransactionFailed;
    h.transaction = false;
    // The table locks taken inside the transaction end with it, whatever its outcome.
    ReleaseTableLocks(h, -1, true);
    // Blobs first: when they cannot commit, neither do the records that refer to them.
    int32_t rc = h.blobs ? h.blobs->EndTransaction(flag != 0) : 0;
    for (auto& [id, od] : h.open) {
        if (!od->inTransaction)
            continue;
        od->inTransaction = false;
        RecordStore& store = *od->store;
        if (!store.InTransaction())
            continue;
        bool commit = flag != 0 && rc == kOk;
        int32_t one = kOk;
        if (commit)
            one = Guarded([&] {
                store.Commit();
                return kOk;
            });
        else
            store.Rollback();
        if (one != kOk && store.InTransaction())
            store.Rollback();
        if (rc == 0)
            rc = one;
    }
    return rc;
}

} // namespace kvodb::ops
