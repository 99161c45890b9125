// Table locks, taken several at once (LockRecords). A lock is on (database, record type) in
// mode 'r' (shared: any number of handlers) or 'w' (exclusive: one handler, no shared
// holder besides it). A request is granted all or nothing: when one of its tables is held
// in a conflicting mode by another handler of any process, nothing of it is taken and
// 10041 is answered. A handler asking again for a table it holds keeps the stronger mode.
//
// The locks live in the server's state store beside the record locks. A lock taken inside
// the handler's transaction ends with that transaction (EndTransaction); one taken outside
// ends with the handler: closing the database, logging out, FreeDbHandler, or the end of
// its process (a row of a process that no longer runs counts as no lock and is removed
// when met).

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "KvoCliStl/KvoDbCliApi.h"
#include "kvodbcli/core/KvServerObjects.h"

namespace kvodb::ops {

namespace {

constexpr int32_t kTableLocked = 10041;

bool Stronger(char a, char b)
{
    return a == 'w' && b != 'w';
}

int32_t Le32(const uint8_t* p)
{
    uint32_t u = 0;
    for (int i = 3; i >= 0; --i)
        u = (u << 8) | p[i];
    return static_cast<int32_t>(u);
}

} // namespace

int32_t LockTables(Handler& h, const uint8_t* request, int32_t length)
{
    if (length < 0 || length % KVODBCLI_LOCK_REQUEST_SIZE != 0)
        return kBadRecordSize;
    if (length > 0 && request == nullptr)
        return kBadPointer;
    if (!h.loggedIn)
        return kNotInitialised;

    // The tables wanted, each once, in its strongest mode asked for.
    std::map<std::pair<int32_t, int32_t>, char> wanted;
    for (int32_t at = 0; at < length; at += KVODBCLI_LOCK_REQUEST_SIZE) {
        const int32_t dbid = Le32(request + at);
        const int32_t recType = Le32(request + at + 4);
        const char mode = static_cast<char>(request[at + 8]);
        if (mode != 'r' && mode != 'w')
            return kBadParameter;
        (void)RequireTable(RequireOpen(h, dbid), recType);
        char& m = wanted[{ dbid, recType }];
        if (m == 0 || Stronger(mode, m))
            m = mode;
    }
    if (wanted.empty())
        return kOk;

    std::vector<TableLockRequest> tables;
    tables.reserve(wanted.size());
    for (const auto& [table, mode] : wanted)
        tables.push_back(
            { table.first, table.second, mode == 'w' ? TableLockMode::Exclusive : TableLockMode::Shared });
    const bool granted = StoreOf(h).TakeTableLocks(tables, HolderOf(h), h.userName, h.transaction);
    return granted ? kOk : kTableLocked;
}

void ReleaseTableLocks(Handler& h, int32_t dbid, bool transactionOnly) noexcept
{
    if (!h.objects || !h.objects->store)
        return; // this handler never locked anything
    (void)Guarded([&] {
        h.objects->store->ReleaseTableLocks(
            HolderOf(h), dbid == -1 ? std::nullopt : std::optional<int32_t>(dbid), transactionOnly);
        return 0;
    });
}

} // namespace kvodb::ops
