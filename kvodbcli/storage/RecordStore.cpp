/*
 * Holds the parts that every record store shares: the malloc-backed block that collects record
 * images, the range checks for table and key numbers, and a wrapper that passes each store call on
 * to its target. A store appends images to a RecordBlock, and Release hands the memory to a caller
 * who frees it. The checks read the schema through the virtual Schema(), so they work for any
 * implementation. The wrapper keeps no state but the reference to its target.
 */
#include "kvodbcli/storage/RecordStore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kvodbcli/KvodbError.h"

namespace kvodb {

// ---- RecordBlock

RecordBlock::~RecordBlock()
{
    std::free(data_);
}

void RecordBlock::Append(const void* data, std::size_t size)
{
    // Leaves an empty block at null and keeps memcpy from being called with a null pointer.
    if (size == 0)
        return;
    if (size_ + size > capacity_) {
        // The first block is just big enough (one record, as a move hands out, stays a small
        // allocation); a growing block at least doubles.
        std::size_t want = size_ + size;
        // Appending 100 bytes to an empty block allocates exactly 100; the next 100 need 200,
        // which the floor raises to 4096. From there the capacity goes to 8192 when full, or
        // straight to the needed size if that is larger.
        if (capacity_ != 0)
            want = std::max<std::size_t>({ want, capacity_ * 2, 4096 });
        // The result goes to a local first: when realloc fails the old memory is still valid, and
        // data_ must keep pointing to it so that the destructor frees it.
        void* grown = std::realloc(data_, want);
        if (grown == nullptr)
            throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(grown);
        capacity_ = want;
    }
    std::memcpy(data_ + size_, data, size);
    size_ += size;
}

uint8_t* RecordBlock::Release()
{
    uint8_t* out = data_;
    // With the fields reset the destructor frees only null, and the block can be filled again. A
    // block that never got a byte hands out null.
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
}

// ---- RecordStore

Cursor::~Cursor() = default;

void Cursor::PlaceAt(int64_t id, const uint8_t* data, std::size_t size)
{
    // The record passed on is a temporary, so Place must copy what it keeps.
    Place(StoredRecord { id, std::vector<uint8_t>(data, data + size) });
}
RecordStore::~RecordStore() = default;

void RecordStore::CheckTable(int table) const
{
    if (table < 0 || table >= static_cast<int>(Schema().tables.size()))
        throw KvodbError(kBadTable, "no table number " + std::to_string(table), KVO_POS);
}

void RecordStore::CheckKey(int table, int key) const
{
    // The table is checked first because the next line indexes the tables without a check of its
    // own.
    CheckTable(table);
    const TableDef& t = Schema().tables[static_cast<std::size_t>(table)];
    if (key == -1)
        return;
    // The range tests stand before IsKey, since they guard the index into the fields.
    if (key < -1 || key >= static_cast<int>(t.fields.size())
        || !t.fields[static_cast<std::size_t>(key)].IsKey())
        throw KvodbError(
            kBadKey, "field " + std::to_string(key) + " of " + t.name + " is not a key", KVO_POS);
}

std::vector<int> RecordStore::KeyColumns(int table, int key) const
{
    // The table number is not looked at in this case. For other keys at() throws
    // std::out_of_range, not KvodbError, when a number is outside the schema.
    if (key < 0)
        return {};
    const FieldDef& f
        = Schema().tables.at(static_cast<std::size_t>(table)).fields.at(static_cast<std::size_t>(key));
    if (f.IsCompound())
        return f.components;
    return { key };
}

// ---- RecordStoreWrapper

const SchemaDef& RecordStoreWrapper::Schema() const
{
    return target_.Schema();
}
const std::string& RecordStoreWrapper::SchemaText() const
{
    return target_.SchemaText();
}
std::unique_ptr<Cursor> RecordStoreWrapper::OpenCursor(int table, int key)
{
    // The cursor works on the target itself, so a derived class that changes ReadById, say, must
    // wrap the cursor too if Reread is to follow.
    return WrapCursor(target_.OpenCursor(table, key));
}
std::unique_ptr<Cursor> RecordStoreWrapper::WrapCursor(std::unique_ptr<Cursor> cursor)
{
    return cursor;
}
bool RecordStoreWrapper::ReadById(int table, int64_t id, StoredRecord& out)
{
    return target_.ReadById(table, id, out);
}
bool RecordStoreWrapper::FindFirstId(int table, int key, const uint8_t* probe, int64_t& id)
{
    return target_.FindFirstId(table, key, probe, id);
}
int64_t RecordStoreWrapper::Insert(int table, const uint8_t* data)
{
    return target_.Insert(table, data);
}
bool RecordStoreWrapper::Update(int table, int64_t id, const uint8_t* data)
{
    return target_.Update(table, id, data);
}
bool RecordStoreWrapper::Delete(int table, int64_t id)
{
    return target_.Delete(table, id);
}
void RecordStoreWrapper::Truncate(int table)
{
    target_.Truncate(table);
}
void RecordStoreWrapper::All(int table, RecordBlock& out)
{
    target_.All(table, out);
}
void RecordStoreWrapper::List(
    int table, int key, StoreRange range, const uint8_t* a, const uint8_t* b, RecordBlock& out)
{
    target_.List(table, key, range, a, b, out);
}
int64_t RecordStoreWrapper::Count(int table)
{
    return target_.Count(table);
}
void RecordStoreWrapper::Put(int table, int64_t id, const uint8_t* data)
{
    target_.Put(table, id, data);
}
void RecordStoreWrapper::AddCommitMark(const std::string& mark)
{
    target_.AddCommitMark(mark);
}
bool RecordStoreWrapper::HasCommitMark(const std::string& mark)
{
    return target_.HasCommitMark(mark);
}
std::vector<std::string> RecordStoreWrapper::CommitMarks()
{
    return target_.CommitMarks();
}
void RecordStoreWrapper::RemoveCommitMark(const std::string& mark)
{
    target_.RemoveCommitMark(mark);
}
void RecordStoreWrapper::SetSyncedCommits(bool on)
{
    target_.SetSyncedCommits(on);
}
void RecordStoreWrapper::Begin()
{
    target_.Begin();
}
void RecordStoreWrapper::Commit()
{
    target_.Commit();
}
void RecordStoreWrapper::Rollback() noexcept
{
    target_.Rollback();
}
bool RecordStoreWrapper::InTransaction() const
{
    return target_.InTransaction();
}
void RecordStoreWrapper::SetBusyTimeout(int busyMs)
{
    target_.SetBusyTimeout(busyMs);
}

} // namespace kvodb
