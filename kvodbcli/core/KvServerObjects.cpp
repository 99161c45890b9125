#include "kvodbcli/core/KvServerObjects.h"

#include "kvodbcli/core/CoreOps.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kvodb {

namespace {

// Field 22 of /proc/<pid>/stat (start time in clock ticks since boot) and field 3 (state),
// counted after the command name, which may itself hold blanks and parentheses.
bool ReadStat(int64_t pid, char& state, int64_t& start)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line))
        return false;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 22 && rest >> field; ++n) {
        if (n == 3)
            state = field.empty() ? '?' : field[0];
        if (n == 22) {
            start = std::stoll(field);
            return true;
        }
    }
    return false;
}

} // namespace

ProcessIdentity ThisProcess()
{
    // Read again after a fork: the child is another holder.
    thread_local ProcessIdentity self;
    const auto pid = static_cast<int64_t>(getpid());
    if (self.pid != pid) {
        ProcessIdentity p;
        p.pid = pid;
        char state = 0;
        if (!ReadStat(p.pid, state, p.start))
            p.start = 0;
        self = p;
    }
    return self;
}

bool ProcessAlive(const ProcessIdentity& p)
{
    char state = 0;
    int64_t start = 0;
    if (!ReadStat(p.pid, state, start))
        return false;
    return start == p.start && state != 'Z' && state != 'X';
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
    const int64_t t = static_cast<int64_t>(recType) - ops::kRecTypeBase;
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
