#pragma once

// Server-side objects of a handler beyond its records: record locks, named identifier
// counters, server parameters, cursors and bookmarks. Each concern has its own file
// (KvLocks.cpp, KvCounters.cpp, KvParams.cpp, KvCursors.cpp); this header is their
// common ground and the operations the exported entries call.
//
// Locks and counters are shared by every process of a server: they live in the server's
// state store (storage/StateStore.h), apart from the databases, so that a transaction of
// a handler never holds them back and never rolls them back. Cursors and bookmarks belong
// to one handler and live in its memory.
//
// Status codes as in KvEngine.h; a null pointer where data is needed answers 10050.

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "kvodbcli/core/KvEngine.h"
#include "kvodbcli/storage/StateStore.h"

namespace kvodb {

inline constexpr int32_t kLockedByOther = 10005;
inline constexpr int32_t kBadOperation = 10029;
inline constexpr int32_t kIdsExhausted = 10061;
inline constexpr int32_t kRecordGone = 10063;
inline constexpr int32_t kBadParameter = 10069;

struct ServerCursor {
    int32_t dbid = 0;
    int table = 0;
    int key = -1; // key position in the table, -1 for identifier order
    bool hasPosition = false;
    StoredRecord position;
};

struct Bookmark {
    int32_t dbid = 0;
    int table = 0;
    int64_t id = 0;
};

struct ServerObjects {
    // The server's shared state, opened on first use, and the server folder it belongs to.
    std::unique_ptr<StateStore> store;
    std::string storeFolder;
    std::map<int32_t, ServerCursor> cursors;
    std::map<int32_t, Bookmark> bookmarks;
    int32_t nextCursor = 1;
    int32_t nextBookmark = 1;
    std::set<std::string> packages; // extension packages open, by folded name
};

// This process as a lock holder: its id and its start time (which tells a later process
// that reuses the id apart from it).
struct ProcessIdentity {
    int64_t pid = 0;
    int64_t start = 0;
};
ProcessIdentity ThisProcess();
// Whether the process still runs (a zombie counts as ended).
bool ProcessAlive(const ProcessIdentity& p);

namespace ops {

// Helpers of the files above.
ServerObjects& ObjectsOf(Handler& h);
StateStore& StoreOf(Handler& h);
// This handler of this process as a lock holder.
StateHolder HolderOf(const Handler& h);
// Logged in (10060), the database open for the handler (10004).
OpenDatabase& RequireOpen(Handler& h, int32_t dbid);
// The table index of a record type (10012).
int RequireTable(const OpenDatabase& od, int32_t recType);

int32_t LockRecord(Handler& h, int32_t dbid, int32_t recType, int32_t id);
int32_t UnlockRecord(Handler& h, int32_t dbid, int32_t recType, int32_t id);
int32_t WhoMadeLock(Handler& h, int32_t dbid, int32_t recType, int32_t id, char* holder);
int32_t GetRecLocks(Handler& h, int32_t* bytes, void** result);
// Ends the handler's locks: of one database, or all of them (dbid -1). Never throws.
void ReleaseLocks(Handler& h, int32_t dbid) noexcept;
// Table locks, several in one request of KVODBCLI_LOCK_REQUEST_SIZE-byte entries
// (KvTableLocks.cpp): all granted (0) or none (10041).
int32_t LockTables(Handler& h, const uint8_t* request, int32_t length);
// Ends the handler's table locks: of one database or all (dbid -1); with transactionOnly
// only those taken inside its transaction. Never throws.
void ReleaseTableLocks(Handler& h, int32_t dbid, bool transactionOnly) noexcept;
// Extension packages (KvExtPackages.cpp): "ZkProcess" with the function "xd16", the
// server's volume identifier as 4 bytes little-endian. Unknown or unopened package, or
// unknown function: 10039. The answer is a malloc block for FreePtr.
int32_t OpenExtPackage(Handler& h, const char* package);
int32_t CloseExtPackage(Handler& h, const char* package);
int32_t CallExtFnc(Handler& h, const char* package, const char* function, const void* input, void** answer,
    int32_t* length);
// Ends everything of the handler's: locks, cursors and bookmarks. Never throws.
void ReleaseServerObjects(Handler& h) noexcept;

int32_t GetNextId(Handler& h, const char* name, int32_t* value);

int32_t GetServerParam(Handler& h, const char* name, char** value);
int32_t SetServerParam(Handler& h, const char* name, int32_t value);

int32_t CursorCreate(Handler& h, int32_t dbid, int32_t recType, int32_t fieldNo, int32_t* cursorId);
int32_t CursorDrop(Handler& h, int32_t cursorId);
int32_t CursorOperation(Handler& h, int32_t cursorId, int32_t op, int32_t size, void* record);
int32_t BookmarkCreate(Handler& h, int32_t dbid, int32_t recType, int32_t* bookmarkId);
int32_t BookmarkDrop(Handler& h, int32_t bookmarkId);
int32_t BookmarkOperation(Handler& h, int32_t bookmarkId, int32_t op);

} // namespace ops

} // namespace kvodb
