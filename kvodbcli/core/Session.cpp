// The session: log-in, servers and their databases, opening and closing them.

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "KvoCliStl/KvConnParams.h"
#include "kvodbcli/core/CommitJournal.h"
#include "kvodbcli/core/CoreOps.h"
#include "kvodbcli/core/KvServerObjects.h"

namespace kvodb::ops {

// The new server stays in a local pointer until Authenticate returns, so a refused log-in releases
// it and the handler never holds a server its user could not log in to. Failures of OpenServer and
// Authenticate leave as exceptions, not as return codes.
int32_t InitUser(Handler& h, const KvConnParams& p)
{
    // Checked before Reset, so a structure of the wrong size leaves the handler's present state
    // alone.
    if (p.size.Get() != KvConnParams::kSize)
        return kMissingParameter;
    Reset(h);
    int32_t timeout = p.timeout.Get();
    // The timeout counts seconds and is held to one day, which keeps the product within 32 bits:
    // 30 gives 30000 ms, 100000 gives 86400000 ms, and zero or less gives 5000 ms.
    h.busyMs = timeout > 0 ? std::min(timeout, 86400) * 1000 : 5000;
    std::string folder = ResolveServer(KvFieldText(p.server), h.settings.serverRoot);
    std::unique_ptr<Server> server = Engine::Instance().OpenServer(folder, h.busyMs);
    std::string password = KvFieldText(p.password);
    int32_t user = 0;
    try {
        user = server->Authenticate(KvFieldText(p.user), password);
    } catch (...) {
        // The throw skips the wipe further down, so this path needs its own.
        sodium_memzero(password.data(), password.size());
        throw;
    }
    h.provenPassword = UpperAscii(password);
    sodium_memzero(password.data(), password.size());
    h.server = std::move(server);
    h.folder = folder;
    h.userId = user;
    h.userName = KvFieldText(p.user);
    h.loggedIn = true;
    return kOk;
}

int32_t SetCode(Handler& h, std::string_view code)
{
    h.code.assign(code);
    return kOk;
}

// Sets neither a user nor loggedIn itself. GetServiceNames needs only the server opened here,
// while OpenDb also demands loggedIn.
int32_t Connect(Handler& h, std::string_view server)
{
    Reset(h);
    std::string folder = ResolveServer(server, h.settings.serverRoot);
    h.server = Engine::Instance().OpenServer(folder, h.busyMs);
    h.folder = folder;
    return kOk;
}

// Each name is followed by a zero byte, the last one too: databases A and B give the four bytes A,
// 0, B, 0 and a count of 2. Without a server both outputs stay untouched.
int32_t GetServiceNames(Handler& h, std::string& names, int32_t& count)
{
    if (!h.server)
        return kNotInitialised;
    names.clear();
    int32_t n = 0;
    for (const DatabaseInfo& d : h.server->Databases()) {
        names += d.name;
        names += '\0';
        ++n;
    }
    count = n;
    return kOk;
}

// The entry is built apart and joins h.open as the last step, so an exception on the way leaves no
// half-open database in the handler.
int32_t OpenDb(Handler& h, int32_t dbid, std::string_view name)
{
    if (!h.server)
        return kNotInitialised;
    if (!h.loggedIn)
        return kNoRight;
    std::string upper = UpperAscii(name);
    std::optional<DatabaseInfo> info = h.server->FindDatabase(upper);
    if (!info)
        return kUnknownDatabase;
    if (info->dbid != dbid)
        return kBadDatabaseId;
    if (h.open.count(dbid) != 0)
        return kAlreadyOpen;
    // A transaction left half-committed by a process that died is completed before its
    // files are read (not from inside a transaction, whose own locks it could meet).
    if (!h.transaction && h.server->InFiles())
        RepairCommits(kvoplatform::DefaultFileSystem(), h.server->Folder(), h.busyMs);
    auto od = std::make_unique<OpenDatabase>();
    od->dbid = dbid;
    od->name = upper;
    od->path = h.server->DatabasePath(upper);
    // A create that committed but could not move its file into place left that to a repair.
    kvoplatform::FileStat st;
    if (h.server->InFiles() && kvoplatform::DefaultFileSystem().Stat(od->path, st) != 0)
        h.server->RepairFilesIfFree();
    od->store = Engine::Instance().OpenStore(od->path, h.busyMs, h.server.get());
    // The file records its own database name; a mismatch means that another database's file lies
    // at this path.
    if (od->store->Schema().name != upper)
        Fail(kStructureDamaged, "the file of " + upper + " holds " + od->store->Schema().name);
    od->image = BuildImage(od->store->Schema(), upper + ".db");
    od->tables.resize(od->store->Schema().tables.size());
    for (std::size_t t = 0; t < od->tables.size(); ++t)
        od->tables[t].cursor = od->store->OpenCursor(static_cast<int>(t), -1);
    if (dbid == kSysdbId) {
        const SchemaDef& schema = od->store->Schema();
        int t = schema.FindTable("DBUSER");
        if (t >= 0) {
            const TableDef& def = schema.tables[static_cast<std::size_t>(t)];
            od->userTable = t;
            od->userIdField = def.FindField("USERID");
            od->passwordField = def.FindField("PSW");
            if (od->userIdField < 0 || od->passwordField < 0)
                Fail(kStructureDamaged, "the user table of SYSDB lacks \"userid\" or \"psw\"");
        }
    }
    h.open.emplace(dbid, std::move(od));
    return kOk;
}

int32_t CloseDb(Handler& h, int32_t dbid)
{
    auto it = h.open.find(dbid);
    if (it == h.open.end())
        return kAlreadyClosed;
    // Only a database that has joined the transaction is held back; one not yet used in it can
    // still be closed.
    if (it->second->inTransaction)
        return kTransactionActive;
    ReleaseLocks(h, dbid);
    h.open.erase(it);
    return kOk;
}

// The pointer leads into the entry owned by h.open, so it is valid only until CloseDb erases that
// entry.
int32_t GetDbDescription(Handler& h, int32_t dbid, const std::vector<uint8_t>*& image)
{
    if (!h.loggedIn)
        return kNotInitialised;
    auto it = h.open.find(dbid);
    if (it == h.open.end())
        return kDatabaseClosed;
    image = &it->second->image;
    return kOk;
}

} // namespace kvodb::ops
