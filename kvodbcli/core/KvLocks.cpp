// Record locks. A lock is on (database, record type, record id) and is held by one handler
// of one process; the rows live in the server's state file, so that every process of the
// server sees them. A lock ends with UnlockRecord, the handler closing the database or
// going, or the end of the holding process: a row whose process no longer runs (by id and
// start time) counts as no lock and is removed when met.
//
// GetRecLocks hands out 28 bytes per lock, little-endian 32-bit each: database number,
// record type number, record id, user id, process id, handler, lock time (seconds since
// 1970-01-01 UTC).

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "KvoCliStl/KvoDbCliApi.h"
#include "kvodbcli/core/KvServerObjects.h"

namespace kvodb {

namespace ops {

namespace {

struct Holder {
    ProcessIdentity process;
    int32_t handler = 0;
    std::string user;
};

bool IsSelf(const Handler& h, const Holder& x)
{
    const ProcessIdentity self = ThisProcess();
    return x.process.pid == self.pid && x.process.start == self.start && x.handler == h.handle;
}

// The live holder of a lock; a row of an ended process is removed.
bool LiveHolder(SqlDb& db, int32_t dbid, int32_t recType, int32_t id, Holder& out)
{
    SqlStmt q(db,
        "SELECT pid, pstart, handler, username FROM kvo_locks WHERE dbid = ? AND rectype = ? AND recid = ?");
    q.Bind(1, int64_t(dbid)).Bind(2, int64_t(recType)).Bind(3, int64_t(id));
    if (!q.Step())
        return false;
    out.process.pid = q.Int(0);
    out.process.start = q.Int(1);
    out.handler = static_cast<int32_t>(q.Int(2));
    out.user = q.Text(3);
    q.Reset();
    if (ProcessAlive(out.process))
        return true;
    SqlStmt del(db, "DELETE FROM kvo_locks WHERE dbid = ? AND rectype = ? AND recid = ?");
    del.Bind(1, int64_t(dbid)).Bind(2, int64_t(recType)).Bind(3, int64_t(id)).Run();
    return false;
}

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
    SqlDb& db = StoreOf(h).Sql();
    SqlTransaction tx(db);
    Holder holder;
    if (LiveHolder(db, dbid, recType, id, holder)) {
        if (IsSelf(h, holder))
            return 0;
        return kLockedByOther;
    }
    const ProcessIdentity self = ThisProcess();
    SqlStmt ins(db, "INSERT INTO kvo_locks VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    ins.Bind(1, int64_t(dbid))
        .Bind(2, int64_t(recType))
        .Bind(3, int64_t(id))
        .Bind(4, int64_t(h.userId))
        .Bind(5, self.pid)
        .Bind(6, self.start)
        .Bind(7, int64_t(h.handle))
        .Bind(8, static_cast<int64_t>(std::time(nullptr)))
        .Bind(9, h.userName)
        .Run();
    tx.Commit();
    return 0;
}

int32_t UnlockRecord(Handler& h, int32_t dbid, int32_t recType, int32_t id)
{
    OpenDatabase& od = RequireOpen(h, dbid);
    (void)RequireTable(od, recType);
    SqlDb& db = StoreOf(h).Sql();
    const ProcessIdentity self = ThisProcess();
    SqlStmt del(db,
        "DELETE FROM kvo_locks WHERE dbid = ? AND rectype = ? AND recid = ? AND pid = ? AND pstart = ? "
        "AND handler = ?");
    del.Bind(1, int64_t(dbid))
        .Bind(2, int64_t(recType))
        .Bind(3, int64_t(id))
        .Bind(4, self.pid)
        .Bind(5, self.start)
        .Bind(6, int64_t(h.handle))
        .Run();
    return db.Changes() > 0 ? 0 : kNotFound;
}

int32_t WhoMadeLock(Handler& h, int32_t dbid, int32_t recType, int32_t id, char* holderName)
{
    if (holderName == nullptr)
        return kBadPointer;
    OpenDatabase& od = RequireOpen(h, dbid);
    (void)RequireTable(od, recType);
    SqlDb& db = StoreOf(h).Sql();
    SqlTransaction tx(db);
    Holder holder;
    const bool held = LiveHolder(db, dbid, recType, id, holder);
    tx.Commit();
    if (!held)
        return kNotFound;
    const std::string name = CutAtCharacter(holder.user, KVODBCLI_HOLDER_SIZE - 1);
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
    SqlDb& db = StoreOf(h).Sql();
    SqlTransaction tx(db);
    std::vector<uint8_t> out;
    std::vector<std::array<int64_t, 3>> ended;
    {
        SqlStmt q(db,
            "SELECT dbid, rectype, recid, userid, pid, pstart, handler, locktime FROM kvo_locks "
            "ORDER BY dbid, rectype, recid");
        while (q.Step()) {
            ProcessIdentity p { q.Int(4), q.Int(5) };
            if (!ProcessAlive(p)) {
                ended.push_back({ q.Int(0), q.Int(1), q.Int(2) });
                continue;
            }
            for (int c : { 0, 1, 2, 3, 4, 6, 7 })
                Put32(out, q.Int(c));
        }
    }
    for (const auto& k : ended) {
        SqlStmt del(db, "DELETE FROM kvo_locks WHERE dbid = ? AND rectype = ? AND recid = ?");
        del.Bind(1, k[0]).Bind(2, k[1]).Bind(3, k[2]).Run();
    }
    tx.Commit();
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
        SqlDb& db = h.objects->store->Sql();
        const ProcessIdentity self = ThisProcess();
        SqlStmt del(db,
            dbid == -1 ? "DELETE FROM kvo_locks WHERE pid = ? AND pstart = ? AND handler = ?"
                       : "DELETE FROM kvo_locks WHERE pid = ? AND pstart = ? AND handler = ? AND dbid = ?");
        del.Bind(1, self.pid).Bind(2, self.start).Bind(3, int64_t(h.handle));
        if (dbid != -1)
            del.Bind(4, int64_t(dbid));
        del.Run();
        return 0;
    });
    ReleaseTableLocks(h, dbid, false);
}

} // namespace ops

} // namespace kvodb
