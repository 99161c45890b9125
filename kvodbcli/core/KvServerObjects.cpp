#include "kvodbcli/core/KvServerObjects.h"

#include "platform/ProcessInfo.h"

namespace kvodb {

StateStore::StateStore(const std::string& folder, int busyMs)
    : folder_(folder)
    , db_(SqlDb::Open(folder + "/kvo-state.db", true, busyMs))
{
    // One row per lock: (database, record type, record id) is held by one handler of one
    // process. One row per counter, under its folded name.
    db_.Exec(
        "CREATE TABLE IF NOT EXISTS kvo_locks (dbid INTEGER NOT NULL, rectype INTEGER NOT NULL, "
        "recid INTEGER NOT NULL, userid INTEGER NOT NULL, pid INTEGER NOT NULL, pstart INTEGER NOT NULL, "
        "handler INTEGER NOT NULL, locktime INTEGER NOT NULL, username TEXT NOT NULL, "
        "PRIMARY KEY (dbid, rectype, recid))");
    // One row per table lock and holder (KvTableLocks.cpp): mode 'r' or 'w', intx 1 while it
    // ends with the holder's transaction.
    db_.Exec(
        "CREATE TABLE IF NOT EXISTS kvo_tablelocks (dbid INTEGER NOT NULL, rectype INTEGER NOT NULL, "
        "mode TEXT NOT NULL, pid INTEGER NOT NULL, pstart INTEGER NOT NULL, handler INTEGER NOT NULL, "
        "intx INTEGER NOT NULL, username TEXT NOT NULL, PRIMARY KEY (dbid, rectype, pid, pstart, handler))");
    db_.Exec("CREATE TABLE IF NOT EXISTS kvo_counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL)");
}

ProcessIdentity ThisProcess()
{
    // Read again after a fork: the child is another holder.
    thread_local ProcessIdentity self;
    kvoplatform::ProcessInfo& info = kvoplatform::DefaultProcessInfo();
    const int64_t pid = info.CurrentId();
    if (self.pid != pid) {
        ProcessIdentity p;
        p.pid = pid;
        kvoplatform::ProcessStatus st;
        p.start = info.Status(pid, st) == 0 ? st.start : 0;
        self = p;
    }
    return self;
}

bool ProcessAlive(const ProcessIdentity& p)
{
    kvoplatform::ProcessStatus st;
    if (kvoplatform::DefaultProcessInfo().Status(p.pid, st) != 0)
        return false;
    return st.start == p.start && st.running;
}

namespace ops {

ServerObjects& ObjectsOf(Handler& h)
{
    if (!h.objects)
        h.objects = std::make_shared<ServerObjects>();
    return *h.objects;
}

StateStore& StoreOf(Handler& h)
{
    ServerObjects& o = ObjectsOf(h);
    if (!h.server)
        throw KvodbError(kNotInitialised, "not connected", KVO_POS);
    if (!o.store || o.store->Folder() != h.server->Folder())
        o.store = std::make_unique<StateStore>(h.server->Folder(), h.busyMs);
    return *o.store;
}

OpenDatabase& RequireOpen(Handler& h, int32_t dbid)
{
    if (!h.loggedIn)
        throw KvodbError(kNotInitialised, "not logged in", KVO_POS);
    auto it = h.open.find(dbid);
    if (it == h.open.end())
        throw KvodbError(kDatabaseClosed, "database " + std::to_string(dbid) + " is not open", KVO_POS);
    return *it->second;
}

int RequireTable(const OpenDatabase& od, int32_t recType)
{
    const int64_t t = static_cast<int64_t>(recType) - 10000;
    if (t < 0 || t >= static_cast<int64_t>(od.tables.size()))
        throw KvodbError(kBadTable, "no record type " + std::to_string(recType), KVO_POS);
    return static_cast<int>(t);
}

void ReleaseServerObjects(Handler& h) noexcept
{
    ReleaseLocks(h, -1);
    if (h.objects) {
        h.objects->cursors.clear();
        h.objects->bookmarks.clear();
        h.objects->packages.clear();
        h.objects->store.reset();
    }
}

} // namespace ops

} // namespace kvodb
