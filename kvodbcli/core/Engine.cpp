#include "kvodbcli/core/KvEngine.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kvodbcli/catalogue/KvScrambler.h"
#include "kvodbcli/core/CoreOps.h"
#include "kvodbcli/core/KvBlobs.h"
#include "kvodbcli/core/KvServerObjects.h"
#include "kvodbcli/storage/sqlite/KvDatabase.h"
#include "kvodbcli/storage/postgres/PgStateStore.h"
#include "kvodbcli/storage/sqlite/KvStateStore.h"

namespace kvodb {

// ---- Engine

Handler::~Handler()
{
    sodium_memzero(provenPassword.data(), provenPassword.size());
    sodium_memzero(scramblerKey.data(), scramblerKey.size());
    sodium_memzero(settings.scrambler.key.data(), settings.scrambler.key.size());
}

Engine& Engine::Instance()
{
    static Engine engine;
    return engine;
}

std::shared_ptr<Handler> Engine::Find(int32_t handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(handle);
    return it == handlers_.end() ? nullptr : it->second;
}

void Engine::SetStoreOpener(StoreOpener opener)
{
    Write(opener_, std::move(opener));
}

void Engine::UseSettings(std::optional<EngineSettings> settings)
{
    Write(settings_, std::move(settings));
}

EngineSettings Engine::CurrentSettings()
{
    const std::optional<EngineSettings> given = Read(settings_);
    return given ? *given : EngineSettings::FromEnvironment();
}

std::unique_ptr<RecordStore> Engine::OpenStore(const std::string& path, int busyMs, Server* server)
{
    const StoreOpener opener = Read(opener_);
    if (opener)
        return opener(path, busyMs);
    if (server)
        return server->OpenStore(path, busyMs);
    return Database::Open(path, busyMs);
}

void Engine::SetStateStoreOpener(StateStoreOpener opener)
{
    Write(stateOpener_, std::move(opener));
}

std::unique_ptr<StateStore> Engine::OpenStateStore(const std::string& folder, int busyMs)
{
    const StateStoreOpener opener = Read(stateOpener_);
    if (opener)
        return opener(folder, busyMs);
    // On PostgreSQL a holder ends with its connection: the server tells.
    if (IsPgServer(folder))
        return PgStateStore::Open(PgConnInfo(folder), busyMs);
    // Whether a lock's holder still runs is the process check's, not the store's.
    return SqliteStateStore::Open(folder, busyMs, [](int64_t pid, int64_t start) {
        return ProcessAlive(ProcessIdentity { pid, start });
    });
}

void Engine::SetCatalogueOpener(CatalogueOpener opener)
{
    Write(catalogueOpener_, std::move(opener));
}

std::unique_ptr<Server> Engine::OpenServer(const std::string& folder, int busyMs)
{
    const CatalogueOpener opener = Read(catalogueOpener_);
    return Server::Open(folder, busyMs, opener);
}

int32_t Engine::CreateHandler(int32_t& handle)
{
    return Guarded([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        // Handles run from 1 upward; 10014 stands for no handler and is never given out.
        while (next_ <= 0 || next_ == kUnknownUser || handlers_.count(next_) != 0)
            next_ = next_ <= 0 || next_ == 2147483647 ? 1 : next_ + 1;
        int32_t id = next_++;
        auto h = std::make_shared<Handler>();
        h->handle = id;
        h->settingsFromEnvironment = !settings_;
        h->settings = settings_ ? *settings_ : EngineSettings::FromEnvironment();
        handlers_.emplace(id, std::move(h));
        handle = id;
        return kOk;
    });
}

int32_t Engine::FreeHandler(int32_t handle)
{
    std::shared_ptr<Handler> h;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = handlers_.find(handle);
        if (it == handlers_.end())
            return kBadHandler;
        h = std::move(it->second);
        handlers_.erase(it);
    }
    // Wait for a call still running on another thread, then let the last owner close it.
    std::lock_guard<std::mutex> lock(h->mutex);
    ops::ReleaseServerObjects(*h);
    return kOk;
}

namespace ops {

[[noreturn]] void Fail(int32_t code, const std::string& what)
{
    throw KvodbError(code, what, KVO_POS);
}

void Reset(Handler& h)
{
    ReleaseServerObjects(h);
    for (auto& entry : h.open) {
        auto& od = entry.second;
        if (od->inTransaction)
            od->store->Rollback();
    }
    h.open.clear();
    h.blobs.reset(); // closing rolls back its part of the transaction
    h.transaction = false;
    h.server.reset();
    h.folder.clear();
    h.loggedIn = false;
    h.userId = -1;
    h.userName.clear();
    sodium_memzero(h.provenPassword.data(), h.provenPassword.size());
    h.provenPassword.clear();
}

const std::string& ScramblerKeyOf(Handler& h)
{
    if (h.scramblerKey.empty()) {
        try {
            if (h.settingsFromEnvironment)
                h.settings.scrambler = Engine::Instance().CurrentSettings().scrambler;
            h.scramblerKey = ReadScramblerKey(h.settings.scrambler);
        } catch (const KvodbError& e) {
            // The caller sees only the status code; the reason goes where a library can say it.
            std::fprintf(stderr, "libkvodbcli: %s\n", e.what());
            throw;
        }
    }
    return h.scramblerKey;
}

// "dbuser" rows as a client reads them: the stored rows hold no password; the row of the
// user this handler logged in as carries the password the log-in proved, scrambled as the
// class library compares it, and every other row zeros.
void ShowPasswords(Handler& h, const OpenDatabase& od, int t, uint8_t* data, std::size_t bytes)
{
    if (t != od.userTable)
        return;
    const TableDef& def = od.store->Schema().tables[static_cast<std::size_t>(t)];
    const FieldDef& userid = def.fields[static_cast<std::size_t>(od.userIdField)];
    const FieldDef& psw = def.fields[static_cast<std::size_t>(od.passwordField)];
    auto size = static_cast<std::size_t>(def.dataSize);
    for (std::size_t at = 0; at + size <= bytes; at += size) {
        uint8_t* row = data + at;
        std::memset(row + psw.offset, 0, static_cast<std::size_t>(psw.length));
        if (h.loggedIn && h.userId >= 0 && GetFieldInt(userid, row) == h.userId) {
            std::string copy = Scrambled(ScramblerKeyOf(h), h.provenPassword);
            SetFieldBytes(psw, row, copy);
            sodium_memzero(copy.data(), copy.size());
        }
    }
}

void AppendShown(
    Handler& h, const OpenDatabase& od, int t, const std::vector<uint8_t>& data, RecordBlock& out)
{
    const std::size_t at = out.Size();
    out.Append(data.data(), data.size());
    ShowPasswords(h, od, t, out.MutableData() + at, data.size());
}

namespace {

// Joins the handler's transaction, if one is open, on first use of a database.
void Touch(Handler& h, OpenDatabase& od)
{
    if (h.transaction && !od.inTransaction) {
        // A handler's transaction commits to the device: one that spans several files
        // removes its journal only once every file's part is there (core/CommitJournal.h).
        od.store->SetSyncedCommits(true);
        od.store->Begin();
        od.inTransaction = true;
    }
}

} // namespace

OpenDatabase& OpenOf(Handler& h, int32_t dbid)
{
    if (!h.loggedIn)
        Fail(kNotInitialised, "not logged in");
    auto it = h.open.find(dbid);
    if (it == h.open.end())
        Fail(kDatabaseClosed, "database " + std::to_string(dbid) + " is not open");
    Touch(h, *it->second);
    return *it->second;
}

int TableOf(const OpenDatabase& od, int32_t recType)
{
    int t = recType - kRecTypeBase;
    if (t < 0 || t >= static_cast<int>(od.tables.size()))
        Fail(kBadTable, "no record type " + std::to_string(recType));
    return t;
}

void CheckSize(const OpenDatabase& od, int t, int32_t size)
{
    if (size != od.store->RecordSize(t))
        Fail(kBadRecordSize,
            "record size " + std::to_string(size) + ", not " + std::to_string(od.store->RecordSize(t)));
}

// The key position of a field number of record type t; -1 stays -1.
int KeyOf(const OpenDatabase& od, int t, int32_t fieldNo)
{
    if (fieldNo == -1)
        return -1;
    const TableDef& def = od.store->Schema().tables[static_cast<std::size_t>(t)];
    int k = fieldNo % kFieldsPerRecord;
    if (fieldNo < 0 || fieldNo / kFieldsPerRecord != t || k >= static_cast<int>(def.fields.size())
        || !def.fields[static_cast<std::size_t>(k)].IsKey())
        Fail(kBadKey, "field " + std::to_string(fieldNo) + " is not a key of " + def.name);
    return k;
}

int CompareKeys(const std::vector<KeyValue>& a, const std::vector<KeyValue>& b)
{
    for (std::size_t i = 0; i < a.size(); ++i) {
        const KeyValue& x = a[i];
        const KeyValue& y = b[i];
        int c = 0;
        if (x.kind == KeyValue::Kind::Bytes)
            c = x.bytes.compare(y.bytes) < 0 ? -1 : x.bytes == y.bytes ? 0 : 1;
        else if (x.kind == KeyValue::Kind::Real)
            c = x.d < y.d ? -1 : y.d < x.d ? 1 : 0;
        else
            c = x.i < y.i ? -1 : y.i < x.i ? 1 : 0;
        if (c != 0)
            return c;
    }
    return kOk;
}

} // namespace ops

} // namespace kvodb
