// The descriptor's calls about server-side state: record locks, transactions, the
// identifier counters, record counts, server parameters, cursors and bookmarks.

#include <cstring>

#include "KvoCliStl/DbDesc.h"
#include "KvoCliStl/DbDescCommon.h"
#include "KvoCliStl/DbDescError.h"
#include "KvoCliStl/KvBlock.h"

using namespace kvodesc;

// ---- locks

bool DbDesc::LockRecord(const std::string& table, int32_t id, std::string& holder)
{
    auto entry = DESC_PF(LockRecord);
    const int32_t rc = entry(handler_, GetDbId(), FindTable(table), id);
    if (rc == 0)
        return true;
    // Another holder is an expected outcome, not an error. The name comes from a second call, so
    // the lock may be gone by then; WhoMadeLock then answers false and holder keeps its earlier
    // text.
    if (rc == kLockedByOther) {
        (void)WhoMadeLock(table, id, holder);
        return false;
    }
    throw DbDescError(rc, DESC_POS, Args(table));
}

bool DbDesc::UnlockRecord(const std::string& table, int32_t id)
{
    auto entry = DESC_PF(UnlockRecord);
    const int32_t rc = entry(handler_, GetDbId(), FindTable(table), id);
    if (rc == 0)
        return true;
    // Nothing to unlock is an answer, not an error; other codes throw with the table name.
    if (rc == kNotFound)
        return false;
    throw DbDescError(rc, DESC_POS, Args(table));
}

bool DbDesc::WhoMadeLock(const std::string& table, int32_t id, std::string& holder)
{
    auto entry = DESC_PF(WhoMadeLock);
    // Zero-filled, so that a call that succeeds without writing a name gives an empty holder
    // rather than stray bytes.
    char name[KVODBCLI_HOLDER_SIZE] = {};
    const int32_t rc = entry(handler_, GetDbId(), FindTable(table), id, name);
    if (rc == 0) {
        // Within the buffer, also when the library left it without a terminating zero.
        holder.assign(name, strnlen(name, sizeof name));
        return true;
    }
    // holder stays untouched here, so a caller must look at the result before reading it.
    if (rc == kNotFound)
        return false;
    throw DbDescError(rc, DESC_POS, Args(table));
}

// Appends to entries instead of replacing them. The rows are checked and collected in a local
// vector first, so a failed call or a malformed size leaves the caller's list as it was.
void DbDesc::GetLockList(std::vector<LockEntry>& entries)
{
    auto entry = FunctionLoader::Need(GetFunctionLoader().pfGetRecLocks, "pfGetLockList", DESC_POS);
    KvBlock block(DESC_POS);
    int32_t bytes = 0;
    const int32_t rc = entry(handler_, &bytes, block.Out());
    if (rc != 0)
        throw DbDescError(rc, DESC_POS, StrVector());
    // The byte count must be a whole number of entries, or trailing bytes would be dropped
    // unnoticed. Zero bytes without a block is valid and adds nothing.
    if (bytes < 0 || bytes % KVODBCLI_LOCK_ENTRY_SIZE != 0 || (bytes > 0 && !block.Get()))
        throw DbDescError(kBadRecordSize, DESC_POS, StrVector());
    std::vector<LockEntry> got(static_cast<std::size_t>(bytes / KVODBCLI_LOCK_ENTRY_SIZE));
    for (std::size_t i = 0; i < got.size(); ++i)
        std::memcpy(got[i].data(), block.Bytes() + i * KVODBCLI_LOCK_ENTRY_SIZE, KVODBCLI_LOCK_ENTRY_SIZE);
    entries.insert(entries.end(), got.begin(), got.end());
}

// ---- transactions, identifiers, counts, parameters

bool DbDesc::BeginTransaction(const std::string& name, bool failIfActive)
{
    auto entry = DESC_PF(BeginTransaction);
    const int32_t rc = entry(handler_, name.c_str(), 0, 0);
    if (rc == 0)
        return true;
    // A transaction that is already running gives false, which tells the caller that this call
    // started none; with failIfActive it throws like the other failures.
    if (rc == kTransactionActive && !failIfActive)
        return false;
    throw DbDescError(rc, DESC_POS, Args(name));
}

int32_t DbDesc::EndTransaction(char flag)
{
    auto entry = DESC_PF(EndTransaction);
    const int32_t rc = entry(handler_, flag);
    if (rc != 0)
        throw DbDescError(rc, DESC_POS, StrVector());
    return 0;
}

int32_t DbDesc::GetNextId(const std::string& name)
{
    auto entry = DESC_PF(GetNextId);
    int32_t value = 0;
    const int32_t rc = entry(handler_, name.c_str(), &value);
    if (rc != 0)
        throw DbDescError(rc, DESC_POS, Args(name));
    return value;
}

int32_t DbDesc::GetCount(const std::string& table)
{
    const int32_t r = RecIndex(table);
    auto entry = DESC_PF(GetCount);
    (void)DESC_PF(FreePtr);
    int32_t count = 0;
    const int32_t rc = entry(handler_, GetDbId(), DbStruct::kRecTypeBase + r, &count);
    if (rc == kNotFound)
        return 0;
    if (rc != 0)
        throw DbDescError(rc, DESC_POS, StrVector());
    return count;
}

void DbDesc::GetServerParam(const std::string& name, std::string& value)
{
    auto entry = DESC_PF(GetServerParam);
    KvBlock block(DESC_POS);
    char* text = nullptr;
    const int32_t rc = entry(handler_, name.c_str(), &text);
    *block.Out() = text; // released on every way out
    if (rc != 0)
        throw DbDescError(rc, DESC_POS, StrVector());
    // Assigned only after the status check, so a failed call leaves value alone; a null text
    // becomes an empty string.
    value = text ? std::string(text) : std::string();
}

int32_t DbDesc::SetServerParam(const std::string& name, int32_t value)
{
    auto entry = DESC_PF(SetServerParam);
    const int32_t rc = entry(handler_, name.c_str(), value);
    if (rc != 0)
        throw DbDescError(rc, DESC_POS, Args(name));
    return 0;
}

// ---- bookmarks and cursors

int32_t DbDesc::BookmarkCreate(int32_t& bookmarkId, const std::string& table)
{
    // Set before RecIndex, so that an exception there leaves -1 and not an old number in the
    // caller's variable. The entry's own status is returned, not thrown.
    bookmarkId = -1;
    const int32_t r = RecIndex(table);
    auto entry = DESC_PF(BookmarkCreate);
    return entry(handler_, GetDbId(), DbStruct::kRecTypeBase + r, &bookmarkId);
}

int32_t DbDesc::BookmarkDrop(int32_t bookmarkId)
{
    return DESC_PF(BookmarkDrop)(handler_, bookmarkId);
}

int32_t DbDesc::BookmarkOperation(int32_t bookmarkId, int32_t op)
{
    return DESC_PF(BookmarkOperation)(handler_, bookmarkId, op);
}

int32_t DbDesc::CursorCreate(int32_t& cursorId, const std::string& table, const std::string& field)
{
    cursorId = -1;
    const int32_t r = RecIndex(table);
    // An empty field name is passed on as -1; a name the dictionary lacks throws here, before the
    // entry is called.
    const int32_t fieldNo = field.empty() ? -1 : dict_->RequireField(table, field, DESC_POS);
    auto entry = DESC_PF(CursorCreate);
    return entry(handler_, GetDbId(), DbStruct::kRecTypeBase + r, fieldNo, &cursorId);
}

int32_t DbDesc::CursorDrop(int32_t cursorId)
{
    return DESC_PF(CursorDrop)(handler_, cursorId);
}

bool DbDesc::CursorOperation(int32_t cursorId, const std::string& table, int32_t op)
{
    const int32_t r = RecIndex(table);
    auto entry = DESC_PF(CursorOperation);
    // The entry works on a copy, so a failed call leaves the record buffer as it was; only success
    // hands the bytes to SetList.
    std::vector<uint8_t> copy = recordBufs_[static_cast<std::size_t>(r)];
    const int32_t rc = entry(handler_, cursorId, op, static_cast<int32_t>(copy.size()), copy.data());
    if (rc == 0) {
        SetList(r, copy.data(), static_cast<int32_t>(copy.size()));
        return true;
    }
    if (rc == kNotFound) {
        // With kFirst or kLast, not found means that there is no record to stand on, so the stale
        // buffer and list go. After another op the previous record stays in place.
        if (op == kFirst || op == kLast) {
            ClearBuffer(r);
            DiscardList(r);
        }
        return false;
    }
    throw DbDescError(rc, DESC_POS, StrVector());
}
