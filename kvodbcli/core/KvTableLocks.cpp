// Table locks, taken several at once (LockRecords). A lock is on (database, record type) in
// mode 'r' (shared: any number of handlers) or 'w' (exclusive: one handler, no shared
// holder besides it). A request is granted all or nothing: when one of its tables is held
// in a conflicting mode by another handler of any process, nothing of it is taken and
// 10041 is answered. A handler asking again for a table it holds keeps the stronger mode.
//
// The rows live in the server's state file beside the record locks. A lock taken inside
// the handler's transaction ends with that transaction (EndTransaction); one taken outside
// ends with the handler: closing the database, logging out, FreeDbHandler, or the end of
// its process (a row of a process that no longer runs counts as no lock and is removed
// when met).

#include <map>
#include <utility>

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

    SqlDb& db = StoreOf(h).Sql();
    SqlTransaction tx(db);
    const ProcessIdentity self = ThisProcess();
    for (const auto& [table, mode] : wanted) {
        std::vector<ProcessIdentity> ended;
        SqlStmt q(db, "SELECT mode, pid, pstart, handler FROM kvo_tablelocks WHERE dbid = ? AND rectype = ?");
        q.Bind(1, int64_t(table.first)).Bind(2, int64_t(table.second));
        bool conflict = false;
        while (q.Step()) {
            const ProcessIdentity p { q.Int(1), q.Int(2) };
            const bool mine = p.pid == self.pid && p.start == self.start && q.Int(3) == h.handle;
            if (mine)
                continue;
            if (!ProcessAlive(p)) {
                ended.push_back(p);
                continue;
            }
            const std::string held = q.Text(0);
            if (mode == 'w' || held == "w")
                conflict = true;
        }
        q.Reset();
        for (const ProcessIdentity& p : ended) {
            SqlStmt del(db, "DELETE FROM kvo_tablelocks WHERE pid = ? AND pstart = ?");
            del.Bind(1, p.pid).Bind(2, p.start).Run();
        }
        if (conflict) {
            tx.Commit(); // only the rows of ended processes went
            return kTableLocked;
        }
    }
    for (const auto& [table, mode] : wanted) {
        // Kept: the stronger mode, and the longer life (outside a transaction) of the two.
        SqlStmt put(db,
            "INSERT INTO kvo_tablelocks (dbid, rectype, mode, pid, pstart, handler, intx, username) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (dbid, rectype, pid, pstart, handler) DO UPDATE SET "
            "mode = CASE WHEN mode = 'w' THEN 'w' ELSE excluded.mode END, intx = MIN(intx, excluded.intx)");
        put.Bind(1, int64_t(table.first))
            .Bind(2, int64_t(table.second))
            .Bind(3, std::string_view(&mode, 1))
            .Bind(4, self.pid)
            .Bind(5, self.start)
            .Bind(6, int64_t(h.handle))
            .Bind(7, int64_t(h.transaction ? 1 : 0))
            .Bind(8, h.userName)
            .Run();
    }
    tx.Commit();
    return kOk;
}

void ReleaseTableLocks(Handler& h, int32_t dbid, bool transactionOnly) noexcept
{
    if (!h.objects || !h.objects->store)
        return; // this handler never locked anything
    (void)Guarded([&] {
        SqlDb& db = h.objects->store->Sql();
        const ProcessIdentity self = ThisProcess();
        std::string sql = "DELETE FROM kvo_tablelocks WHERE pid = ? AND pstart = ? AND handler = ?";
        if (dbid != -1)
            sql += " AND dbid = ?";
        if (transactionOnly)
            sql += " AND intx = 1";
        SqlStmt del(db, sql);
        del.Bind(1, self.pid).Bind(2, self.start).Bind(3, int64_t(h.handle));
        if (dbid != -1)
            del.Bind(4, int64_t(dbid));
        del.Run();
        return 0;
    });
}

} // namespace kvodb::ops
