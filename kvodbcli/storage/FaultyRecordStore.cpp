/*
 * Makes storage calls fail on demand: a counted call first goes through StoreCountdown::Tick,
 * which throws the armed error or returns, and then on to the wrapped store with its arguments
 * unchanged. Stores, cursors and the catalogue hold a reference to the countdown, which must
 * outlive them. A test arms it, runs the code under test and asks Struck whether the fault was
 * reached.
 */
#include "kvodbcli/storage/FaultyRecordStore.h"

#include <string>

namespace kvodb {

// Turns the relative nth into an absolute call number: with 5 calls seen, Arm(3) sets failAt_ to
// 8. Arming again replaces the earlier fault and clears struck_.
void StoreCountdown::Arm(int nth, int32_t code, bool persistent)
{
    failAt_ = calls_ + nth;
    code_ = code;
    persistent_ = persistent;
    struck_ = false;
}

// Leaves struck_ and the count as they are, so a test can disarm, let the store work normally and
// still ask Struck.
void StoreCountdown::Disarm()
{
    failAt_ = 0;
    persistent_ = false;
}

void StoreCountdown::Tick(const char* what)
{
    ++calls_;
    // With failAt_ at 8, call 7 returns, call 8 throws and call 9 returns again unless the fault
    // is persistent; 0 means disarmed.
    if (failAt_ == 0 || calls_ < failAt_ || (calls_ > failAt_ && !persistent_))
        return;
    struck_ = true;
    throw KvodbError(code_, std::string("injected fault: ") + what, KVO_POS);
}

namespace {

// Ticks only in Move, Seek and Reread, the calls that fill a record; the others go straight to the
// target and neither fail nor shift the count. Tick comes first, so a fault leaves the target
// cursor where it was.
class FaultyCursor final : public Cursor {
public:
    FaultyCursor(std::unique_ptr<Cursor> target, StoreCountdown& countdown)
        : target_(std::move(target))
        , countdown_(countdown)
    {
    }
    bool Move(StoreMove move, StoredRecord& out) override
    {
        countdown_.Tick("cursor move");
        return target_->Move(move, out);
    }
    bool Seek(const uint8_t* probe, StoreMove move, StoredRecord& out) override
    {
        countdown_.Tick("cursor seek");
        return target_->Seek(probe, move, out);
    }
    bool Reread(StoredRecord& out) override
    {
        countdown_.Tick("cursor reread");
        return target_->Reread(out);
    }
    const StoredRecord* Position() const override { return target_->Position(); }
    void Place(const StoredRecord& at) override { target_->Place(at); }
    void PlaceAt(int64_t id, const uint8_t* data, std::size_t size) override { target_->PlaceAt(id, data, size); }
    void Forget() override { target_->Forget(); }
    int Key() const override { return target_->Key(); }

private:
    std::unique_ptr<Cursor> target_;
    StoreCountdown& countdown_;
};

} // namespace

// The base binds to *target before the pointer moves into owned_, since bases are initialised
// before members; the move leaves the store itself in place. target must not be null.
FaultyRecordStore::FaultyRecordStore(std::unique_ptr<RecordStore> target, StoreCountdown& countdown)
    : RecordStoreWrapper(*target)
    , owned_(std::move(target))
    , countdown_(countdown)
{
}

FaultyRecordStore::FaultyRecordStore(RecordStore& target, StoreCountdown& countdown)
    : RecordStoreWrapper(target)
    , countdown_(countdown)
{
}

// Puts the cursor on the store's own countdown, so a fault can strike in the middle of a scan.
std::unique_ptr<Cursor> FaultyRecordStore::WrapCursor(std::unique_ptr<Cursor> cursor)
{
    return std::make_unique<FaultyCursor>(std::move(cursor), countdown_);
}

bool FaultyRecordStore::ReadById(int table, int64_t id, StoredRecord& out)
{
    countdown_.Tick("read");
    return RecordStoreWrapper::ReadById(table, id, out);
}
bool FaultyRecordStore::FindFirstId(int table, int key, const uint8_t* probe, int64_t& id)
{
    countdown_.Tick("find");
    return RecordStoreWrapper::FindFirstId(table, key, probe, id);
}
int64_t FaultyRecordStore::Insert(int table, const uint8_t* data)
{
    countdown_.Tick("insert");
    return RecordStoreWrapper::Insert(table, data);
}
bool FaultyRecordStore::Update(int table, int64_t id, const uint8_t* data)
{
    countdown_.Tick("update");
    return RecordStoreWrapper::Update(table, id, data);
}
bool FaultyRecordStore::Delete(int table, int64_t id)
{
    countdown_.Tick("delete");
    return RecordStoreWrapper::Delete(table, id);
}
void FaultyRecordStore::Truncate(int table)
{
    countdown_.Tick("truncate");
    RecordStoreWrapper::Truncate(table);
}
void FaultyRecordStore::All(int table, RecordBlock& out)
{
    countdown_.Tick("all");
    RecordStoreWrapper::All(table, out);
}
void FaultyRecordStore::List(
    int table, int key, StoreRange range, const uint8_t* a, const uint8_t* b, RecordBlock& out)
{
    countdown_.Tick("list");
    RecordStoreWrapper::List(table, key, range, a, b, out);
}
int64_t FaultyRecordStore::Count(int table)
{
    countdown_.Tick("count");
    return RecordStoreWrapper::Count(table);
}
void FaultyRecordStore::Put(int table, int64_t id, const uint8_t* data)
{
    countdown_.Tick("put");
    RecordStoreWrapper::Put(table, id, data);
}
void FaultyRecordStore::AddCommitMark(const std::string& mark)
{
    countdown_.Tick("commit mark");
    RecordStoreWrapper::AddCommitMark(mark);
}
void FaultyRecordStore::Begin()
{
    countdown_.Tick("begin");
    RecordStoreWrapper::Begin();
}
void FaultyRecordStore::Commit()
{
    // On a fault the target's Commit is not reached, so this call has not ended its transaction;
    // the caller still has to roll back.
    countdown_.Tick("commit");
    RecordStoreWrapper::Commit();
}

// Members are built in declaration order, so owned_ is filled before records_ reads it; target is
// already empty by then. records_ only borrows the record store and, declared last, is destroyed
// before the catalogue that holds it.
FaultyCatalogueStore::FaultyCatalogueStore(std::unique_ptr<CatalogueStore> target, StoreCountdown& countdown)
    : CatalogueStoreWrapper(*target)
    , owned_(std::move(target))
    , countdown_(countdown)
    , records_(owned_->Records(), countdown)
{
}

std::optional<std::string> FaultyCatalogueStore::Setting(const std::string& name)
{
    countdown_.Tick("setting");
    return CatalogueStoreWrapper::Setting(name);
}
void FaultyCatalogueStore::PutSetting(const std::string& name, const std::string& value)
{
    countdown_.Tick("put setting");
    CatalogueStoreWrapper::PutSetting(name, value);
}
std::vector<StoredUser> FaultyCatalogueStore::Users()
{
    countdown_.Tick("users");
    return CatalogueStoreWrapper::Users();
}
std::optional<StoredUser> FaultyCatalogueStore::FindUser(const std::string& name)
{
    countdown_.Tick("find user");
    return CatalogueStoreWrapper::FindUser(name);
}
std::optional<StoredUser> FaultyCatalogueStore::FindUser(int32_t userid)
{
    countdown_.Tick("find user");
    return CatalogueStoreWrapper::FindUser(userid);
}
void FaultyCatalogueStore::AddUser(const StoredUser& user)
{
    countdown_.Tick("add user");
    CatalogueStoreWrapper::AddUser(user);
}
bool FaultyCatalogueStore::UpdateUser(const StoredUser& user)
{
    countdown_.Tick("update user");
    return CatalogueStoreWrapper::UpdateUser(user);
}
void FaultyCatalogueStore::Compact()
{
    countdown_.Tick("compact");
    CatalogueStoreWrapper::Compact();
}
void FaultyCatalogueStore::CreateDatabaseStore(
    const std::string& location, const SchemaDef& schema, const std::string& schemaText)
{
    // One tick stands for the whole making of a database: a fault strikes before the target
    // starts, not halfway through.
    countdown_.Tick("create database store");
    CatalogueStoreWrapper::CreateDatabaseStore(location, schema, schemaText);
}

} // namespace kvodb
