#pragma once

#include "kvodbcli/storage/RecordStore.h"

namespace kvodb {

// One transaction of a record store for one scope: Begin on construction; left without
// Commit, or when Commit fails, it is rolled back (RecordStore::Rollback never throws).
class StoreTransaction {
public:
    explicit StoreTransaction(RecordStore& store)
        : store_(store)
    {
        store_.Begin();
    }
    StoreTransaction(const StoreTransaction&) = delete;
    StoreTransaction& operator=(const StoreTransaction&) = delete;
    ~StoreTransaction()
    {
        if (!done_)
            store_.Rollback();
    }
    void Commit()
    {
        done_ = true;
        try {
            store_.Commit();
        } catch (...) {
            store_.Rollback();
            throw;
        }
    }

private:
    RecordStore& store_;
    bool done_ = false;
};

} // namespace kvodb
