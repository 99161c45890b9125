#pragma once

// Fault injection for the engine's storage: a record store (and a server's catalogue store)
// that fails the n-th storage call, counted across every store and cursor that share one
// countdown, the way a full disk or a lost lock would. A failed call throws KvodbError with the armed status code before it
// reaches the store, so a write that fails has changed nothing; Rollback never fails.
// Not thread-safe: one test thread drives it.

#include <cstdint>
#include <memory>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/storage/CatalogueStore.h"
#include "kvodbcli/storage/RecordStore.h"

namespace kvodb {

class StoreCountdown {
public:
    // Fails the nth (1-based) call counted from now; persistent: also every later one.
    void Arm(int nth, int32_t code = kWriteError, bool persistent = false);
    void Disarm();
    // Calls seen since construction.
    [[nodiscard]] int Calls() const { return calls_; }
    // True once an armed fault has struck.
    [[nodiscard]] bool Struck() const { return struck_; }
    // Counts one call; throws when it is the one to fail.
    void Tick(const char* what);

private:
    int calls_ = 0;
    int failAt_ = 0;
    bool persistent_ = false;
    bool struck_ = false;
    int32_t code_ = kWriteError;
};

class FaultyRecordStore : public RecordStoreWrapper {
public:
    FaultyRecordStore(std::unique_ptr<RecordStore> target, StoreCountdown& countdown);
    // Over a store it does not own, which must outlive it.
    FaultyRecordStore(RecordStore& target, StoreCountdown& countdown);

    bool ReadById(int table, int64_t id, StoredRecord& out) override;
    bool FindFirstId(int table, int key, const uint8_t* probe, int64_t& id) override;
    int64_t Insert(int table, const uint8_t* data) override;
    bool Update(int table, int64_t id, const uint8_t* data) override;
    bool Delete(int table, int64_t id) override;
    void Truncate(int table) override;
    void All(int table, RecordBlock& out) override;
    void List(
        int table, int key, StoreRange range, const uint8_t* a, const uint8_t* b, RecordBlock& out) override;
    int64_t Count(int table) override;
    void Put(int table, int64_t id, const uint8_t* data) override;
    void AddCommitMark(const std::string& mark) override;
    void Begin() override;
    void Commit() override;

protected:
    std::unique_ptr<Cursor> WrapCursor(std::unique_ptr<Cursor> cursor) override;

private:
    std::unique_ptr<RecordStore> owned_;
    StoreCountdown& countdown_;
};

// The same for a server's catalogue: every call but Records() counts, and Records() is a
// FaultyRecordStore on the same countdown.
class FaultyCatalogueStore : public CatalogueStoreWrapper {
public:
    FaultyCatalogueStore(std::unique_ptr<CatalogueStore> target, StoreCountdown& countdown);

    RecordStore& Records() override { return records_; }
    std::optional<std::string> Setting(const std::string& name) override;
    void PutSetting(const std::string& name, const std::string& value) override;
    std::vector<StoredUser> Users() override;
    std::optional<StoredUser> FindUser(const std::string& name) override;
    std::optional<StoredUser> FindUser(int32_t userid) override;
    void AddUser(const StoredUser& user) override;
    bool UpdateUser(const StoredUser& user) override;
    void Compact() override;
    void CreateDatabaseStore(
        const std::string& location, const SchemaDef& schema, const std::string& schemaText) override;

private:
    std::unique_ptr<CatalogueStore> owned_;
    StoreCountdown& countdown_;
    FaultyRecordStore records_;
};

} // namespace kvodb
