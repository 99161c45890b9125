#pragma once

// The engine core: handlers, their log-in, their open databases and, per record type, a
// cursor that keeps the current key and the current record. The operations live one file
// per concern: core/Session.cpp (log-in, servers, opening databases), core/Navigation.cpp
// (moves and searches), core/Records.cpp (writes, lists, counts), core/Transactions.cpp.
// A new concern (locks, counters, blobs...) gets its own file here, its operations declared
// in namespace ops below, its per-handler state in Handler or OpenDatabase, and its entry in
// boundary/ (see boundary/KvodbEntries.h).
//
// Every operation returns a status code (kOk, kNotFound for no such or no further record,
// other codes of KvodbError.h) or throws KvodbError; Guarded turns what is thrown into the
// code. Blocks handed out are allocated with malloc and released by the caller through free
// (the FreePtr entry). Handles are safe to use from several threads; one handler serialises
// its own calls. Records are reached only through the storage seam (storage/RecordStore.h).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "KvoCliStl/KvConnParams.h"

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/catalogue/KvServer.h"
#include "kvodbcli/core/EngineSettings.h"
#include "kvodbcli/storage/RecordStore.h"
#include "kvodbcli/storage/StateStore.h"

namespace kvodb {

struct TableState {
    // In the current key's order (-1: identifier order); its position is the current record
    // as last read or written, which gives the place for the next move even after another
    // handler deleted it.
    std::unique_ptr<Cursor> cursor;
    // The record a move found, kept so that its buffer serves the next move.
    StoredRecord found;
};

struct OpenDatabase {
    int32_t dbid = 0;
    std::string name;
    std::string path; // the database file
    std::unique_ptr<RecordStore> store;
    std::vector<uint8_t> image;
    std::vector<TableState> tables;
    bool inTransaction = false;
    // What the handler's transaction changed here: records (table, identifier), in the order
    // written and as often as written (a list is cheaper to grow than a set on every write),
    // and tables emptied, for the commit journal of a transaction over several files.
    std::vector<std::pair<int, int64_t>> changed;
    std::set<int> cleared;
    // SYSDB only: the table "dbuser" and its fields "userid" and "psw" (else -1).
    int userTable = -1;
    int userIdField = -1;
    int passwordField = -1;
};

struct ServerObjects; // locks, counters, cursors and bookmarks: core/KvServerObjects.h
class HandlerBlobs; // blobs and blob streams: core/KvBlobs.h

struct Handler {
    Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    ~Handler(); // wipes the proven password

    std::mutex mutex;
    // Where named servers live, the scrambler key's source, the temporary folder: given when
    // the handler is made (Engine::CreateHandler), read nowhere else.
    EngineSettings settings;
    // Made from the process environment: the scrambler key's source is taken again from
    // there when the key is first needed (Engine::CurrentSettings), so a key set after the
    // handler was made is seen.
    bool settingsFromEnvironment = false;
    std::string folder; // empty until Connect or InitUserEx
    std::unique_ptr<Server> server;
    bool loggedIn = false;
    int32_t userId = -1;
    // The password the log-in proved, upper-cased: "dbuser" shows it, scrambled, in this
    // user's own row. Kept in memory only, wiped when the handler logs out or goes.
    std::string provenPassword;
    std::string scramblerKey; // read when first needed
    std::string code;
    int busyMs = 5000;
    bool transaction = false;
    std::map<int32_t, std::unique_ptr<OpenDatabase>> open;
    int32_t handle = 0; // the handle the engine gave out for this handler
    std::string userName; // as the log-in gave it; names the holder of this handler's locks
    std::shared_ptr<ServerObjects> objects; // made on first use
    // Blob files and streams (core/KvBlobs.h), opened on first use.
    std::shared_ptr<HandlerBlobs> blobs;
};

enum class Nav { First, Last, Next, Prev, Current };
enum class FindKind { First, Next, Prev };
enum class Write { New, Modify, Delete };
enum class ListKind { Equal, Greater, Less };

// Opens the record store of a database file; the busy time is how long a call waits for
// another connection's lock.
using StoreOpener = std::function<std::unique_ptr<RecordStore>(const std::string& path, int busyMs)>;
// Opens the shared state (locks, counters) of the server in a folder.
using StateStoreOpener = std::function<std::unique_ptr<StateStore>(const std::string& folder, int busyMs)>;

class Engine {
public:
    static Engine& Instance();

    // The stores of databases opened from now on come from opener (tests: a fault-injecting
    // store); an empty one restores the SQLite store.
    void SetStoreOpener(StoreOpener opener);
    // Without an opener the store comes from the server (its file, or its PostgreSQL
    // schema on the server's connection), or is the file at path when no server is given.
    [[nodiscard]] std::unique_ptr<RecordStore> OpenStore(
        const std::string& path, int busyMs, Server* server = nullptr);
    // The same for the state stores handlers open from now on; an empty one restores the
    // default (the SQLite state file, or the state schema of a PostgreSQL server).
    void SetStateStoreOpener(StateStoreOpener opener);
    [[nodiscard]] std::unique_ptr<StateStore> OpenStateStore(const std::string& folder, int busyMs);
    // The same for the catalogue stores of servers opened from now on.
    void SetCatalogueOpener(CatalogueOpener opener);
    [[nodiscard]] std::unique_ptr<Server> OpenServer(const std::string& folder, int busyMs);

    // A new handler takes the settings given here, or (nullopt, the default) those of the
    // process environment as it is at that moment.
    void UseSettings(std::optional<EngineSettings> settings);
    // The settings given above, else those of the process environment as it is now: the one
    // place the engine reads its settings.
    [[nodiscard]] EngineSettings CurrentSettings();
    int32_t CreateHandler(int32_t& handle);
    int32_t FreeHandler(int32_t handle);

    // Whether a handler other than `self` has a database of the server in `folder` open (or
    // is busy, so that it cannot be asked). core/Maintenance.cpp.
    [[nodiscard]] bool OthersUsing(const std::string& folder, const Handler& self);

    // Runs f(handler) under the handler's lock; an unknown handle answers kBadHandler.
    // Exceptions become status codes.
    template <class F> int32_t With(int32_t handle, F&& f);

private:
    Engine() = default;
    std::shared_ptr<Handler> Find(int32_t handle);
    // A member read or written under the engine's mutex (the openers and the settings).
    template <class T>
    T Read(const T& member)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return member;
    }
    template <class T>
    void Write(T& member, T value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        member = std::move(value);
    }

    std::mutex mutex_;
    std::map<int32_t, std::shared_ptr<Handler>> handlers_;
    int32_t next_ = 1;
    StoreOpener opener_;
    StateStoreOpener stateOpener_;
    CatalogueOpener catalogueOpener_;
    std::optional<EngineSettings> settings_;
};

// Turns anything thrown into a status code.
template <class F> int32_t Guarded(F&& f) noexcept;

// The operations on one handler (the caller holds its lock).
namespace ops {

// Pointers are checked and converted by the boundary; records handed out are appended to a
// RecordBlock as the client sees them.

// core/Session.cpp
int32_t InitUser(Handler& h, const KvConnParams& params);
int32_t SetCode(Handler& h, std::string_view code);
int32_t Connect(Handler& h, std::string_view server);
// The names of the server's databases, each followed by a zero byte.
int32_t GetServiceNames(Handler& h, std::string& names, int32_t& count);
int32_t OpenDb(Handler& h, int32_t dbid, std::string_view name);
int32_t CloseDb(Handler& h, int32_t dbid);
// The image stays valid until the database is closed.
int32_t GetDbDescription(Handler& h, int32_t dbid, const std::vector<uint8_t>*& image);

// core/Navigation.cpp
int32_t Move(Handler& h, int32_t dbid, int32_t recType, int32_t size, Nav nav, RecordBlock& out);
int32_t DefineKey(Handler& h, int32_t dbid, int32_t recType, int32_t fieldNo);
// record: size bytes, the probe in and the record found out.
int32_t Find(Handler& h, int32_t dbid, int32_t recType, int32_t size, uint8_t* record, FindKind kind);

// core/Records.cpp
int32_t WriteRec(Handler& h, int32_t dbid, int32_t recType, int32_t size, const uint8_t* record, Write kind);
int32_t GetAll(Handler& h, int32_t dbid, int32_t recType, RecordBlock& out);
int32_t FindList(Handler& h, int32_t dbid, int32_t recType, int32_t fieldNo, const uint8_t* search,
    int32_t size, ListKind kind, RecordBlock& out);
// records: bytes of packed probes (null allowed when bytes is 0).
int32_t FindListOr(Handler& h, int32_t dbid, int32_t recType, int32_t fieldNo, const uint8_t* records,
    int32_t bytes, RecordBlock& out);
int32_t FindBetween(Handler& h, int32_t dbid, int32_t recType, int32_t fieldNo, const uint8_t* lower,
    const uint8_t* upper, int32_t size, RecordBlock& out);
int32_t GetCount(Handler& h, int32_t dbid, int32_t recType, int32_t& count);
int32_t Truncate(Handler& h, int32_t dbid, int32_t recType);

// core/Transactions.cpp
int32_t BeginTransaction(Handler& h, const char* name);
int32_t EndTransaction(Handler& h, char flag);

// core/Maintenance.cpp: the server's administration. A server's archives are the folders
// archive/<n> of its folder; the recorded stamps of its databases are its file kvo-stamps.
int32_t ArchiveDb(Handler& h, int32_t* number = nullptr);
// For the administration tool, which reaches the server's files itself: connects the handler
// to the server with an administrator's rights, without a log-in. Not an entry.
int32_t Administer(Handler& h, std::string_view server);
int32_t RestoreArchive(Handler& h, int32_t number);
int32_t CreateDatabase(Handler& h, std::string_view name, std::string_view schemaText, std::string_view number);
int32_t DropDatabase(Handler& h, std::string_view name);
// recType -1: every table of every database of the server; otherwise that record type in
// each database the handler has open.
int32_t Reindex(Handler& h, int32_t recType);
int32_t RestoreTimestamps(Handler& h, std::string_view service, std::string_view user, std::string_view password);
// The file named by a dictionary file entry (a database file of the server): state 0 intact,
// 1 changed since its recorded stamp (or none recorded), 2 damaged; its size in bytes and
// its record count.
int32_t GetFileInfo(Handler& h, std::string_view service, const uint8_t* entry, int32_t& state, int32_t& size,
    int32_t& records);
// Every database of the server: int32 count, then per database its 260-byte name, int32 image
// length and image (little-endian).
int32_t GetAllDescriptors(Handler& h, std::string_view service, std::string& block);

} // namespace ops

// ---- templates

template <class F> int32_t Guarded(F&& f) noexcept
{
    try {
        return f();
    } catch (const KvoExceptBase& e) {
        return e.GetCode() > 0 ? e.GetCode() : kServerError;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (...) {
        // Nothing may cross the C boundary; this is the one place that stops everything.
        return kServerError;
    }
}

template <class F> int32_t Engine::With(int32_t handle, F&& f)
{
    std::shared_ptr<Handler> h;
    int32_t rc = Guarded([&] {
        h = Find(handle);
        return 0;
    });
    if (rc != 0)
        return rc;
    if (!h)
        return kBadHandler;
    std::lock_guard<std::mutex> lock(h->mutex);
    return Guarded([&] { return f(*h); });
}

} // namespace kvodb
