// Record locks. A lock is on (database, record type, record id) and is held by one handler
// of one process; the locks live in the server's state store, so that every process of the
// server sees them. A lock ends with UnlockRecord, the handler closing the database or
// going, or the end of the holding process: a lock whose process no longer runs (by id and
// start time) counts as no lock and is removed when met.
//
// GetRecLocks hands out 28 bytes per lock, little-endian 32-bit each: database number,
// record type number, record id, user id, process id, handler, lock time (seconds since
// 1970-01-01 UTC).

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "KvoCliStl/KvoDbCliApi.h"
#include "kvodbcli/core/KvServerObjects.h"

namespace kvodb {

namespace ops {

namespace {

void Put32(std::vector<uint8_t>& out, int64_t v)
{
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// At most `room` bytes of the UTF-8 text, not cutting a character.
std::string CutAtCharacter(const std::string& s, std::size_t room)
{
    if (s.size() <= room)
        return s;
    std::size_t n = room;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

} // namespace

int32_t LockRecord(Handler& h, int32_t dbid, int32_t recType, int32_t id)
{
    OpenDatabase& od = RequireOpen(h, dbid);
    (void)RequireTable(od, recType);
    RecordLock lock;
    lock.key = RecordLockKey { dbid, recType, id };
    lock.holder = HolderOf(h);
    lock.userId = h.userId;
    lock.userName = h.userName;
    lock.lockTime = static_cast<int64_t>(std::time(nullptr));
    return StoreOf(h).TakeRecordLock(lock) == LockTake::HeldByOther ? kLockedByOther : kOk;
}

int32_t UnlockRecord(Handler& h, int32_t dbid, int32_t recType, int32_t id)
{
    OpenDatabase& od = RequireOpen(h, dbid);
    (void)RequireTable(od, recType);
    return StoreOf(h).ReleaseRecordLock(RecordLockKey { dbid, recType, id }, HolderOf(h)) ? kOk : kNotFound;
}

int32_t WhoMadeLock(Handler& h, int32_t dbid, int32_t recType, int32_t id, char* holderName)
{
    if (holderName == nullptr)
        return kBadPointer;
    OpenDatabase& od = RequireOpen(h, dbid);
    (void)RequireTable(od, recType);
    const std::optional<RecordLock> lock = StoreOf(h).FindRecordLock(RecordLockKey { dbid, recType, id });
    if (!lock)
        return kNotFound;
    const std::string name = CutAtCharacter(lock->userName, KVODBCLI_HOLDER_SIZE - 1);
    std::memset(holderName, 0, KVODBCLI_HOLDER_SIZE);
    std::memcpy(holderName, name.data(), name.size());
    return 0;
}

int32_t GetRecLocks(Handler& h, int32_t* bytes, void** result)
{
    if (bytes == nullptr || result == nullptr)
        return kBadPointer;
    if (!h.loggedIn)
        return kNotInitialised;
    std::vector<uint8_t> out;
    for (const RecordLock& lock : StoreOf(h).RecordLocks()) {
        for (int64_t v : { int64_t(lock.key.dbid), int64_t(lock.key.recType), int64_t(lock.key.id),
                 int64_t(lock.userId), lock.holder.pid, int64_t(lock.holder.handler), lock.lockTime })
            Put32(out, v);
    }
    void* block = nullptr;
    if (!out.empty()) {
        block = std::malloc(out.size());
        if (block == nullptr)
            return kNoMemory; // nothing handed out, the count untouched
        std::memcpy(block, out.data(), out.size());
    }
    *bytes = static_cast<int32_t>(out.size());
    *result = block;
    return 0;
}

void ReleaseLocks(Handler& h, int32_t dbid) noexcept
{
    if (!h.objects || !h.objects->store)
        return; // this handler never locked anything
    (void)Guarded([&] {
        h.objects->store->ReleaseRecordLocks(
            HolderOf(h), dbid == -1 ? std::nullopt : std::optional<int32_t>(dbid));
        return 0;
    });
    ReleaseTableLocks(h, dbid, false);
}

} // namespace ops

} // namespace kvodb
