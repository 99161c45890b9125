/*
 * Supplies the lock, parameter and package operations with the handler's shared state.
 * ServerObjects and its state store are made on first use, and unmet preconditions are thrown as
 * KvodbError for Guarded to turn into a status code. A lock holder is process id, start time and
 * handle, so two handlers of one process are different holders.
 */
#include "kvodbcli/core/KvServerObjects.h"

#include "kvodbcli/core/CoreOps.h"
#include "platform/ProcessInfo.h"

namespace kvodb {

ProcessIdentity ThisProcess()
{
    // Read again after a fork: the child is another holder.
    thread_local ProcessIdentity self;
    kvoplatform::ProcessInfo& info = kvoplatform::DefaultProcessInfo();
    const int64_t pid = info.CurrentId();
    // The id starts at 0, so a thread's first call fills its copy; later calls skip the status
    // query.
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
    // A lock recorded for id 500, start 1000, is dead once id 500 runs with start 2000.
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
    // After a change of server the old folder's store is replaced. If opening throws, store and
    // folder stay unchanged, so the next call tries again.
    if (!o.store || o.storeFolder != h.server->Folder()) {
        o.store = Engine::Instance().OpenStateStore(h.server->Folder(), h.busyMs);
        o.storeFolder = h.server->Folder();
    }
    return *o.store;
}

StateHolder HolderOf(const Handler& h)
{
    const ProcessIdentity self = ThisProcess();
    return StateHolder { self.pid, self.start, h.handle };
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
    // Widened first, so that a recType near the int32 minimum cannot overflow. With two tables,
    // base and base + 1 pass and base + 2 throws.
    const int64_t t = static_cast<int64_t>(recType) - ops::kRecTypeBase;
    if (t < 0 || t >= static_cast<int64_t>(od.tables.size()))
        throw KvodbError(kBadTable, "no record type " + std::to_string(recType), KVO_POS);
    return static_cast<int>(t);
}

void ReleaseServerObjects(Handler& h) noexcept
{
    // Must precede the reset below: without a store ReleaseLocks returns early and the record
    // locks would stay behind.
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
