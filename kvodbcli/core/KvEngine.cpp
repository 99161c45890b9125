/*
 * Keeps the table of client handlers and carries out their operations on a server's databases.
 * Engine maps numbers to shared Handler objects; the functions in ops work on one Handler, which
 * holds the server, the log-in, the open databases and, per table, a current key and current
 * record. A client logs in (InitUser), opens databases (OpenDb) and then navigates, searches or
 * writes. Record operations reach their database through OpenOf, which also joins it to an open
 * transaction. Failures come back as status codes or as thrown KvodbError, so a caller has to
 * handle both.
 */
#include "kvodbcli/core/KvEngine.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "KvoCliStl/KvConnParams.h"
#include "kvodbcli/schema/KvRecord.h"
#include "kvodbcli/catalogue/KvScrambler.h"
#include "kvodbcli/KvodbError.h"

namespace kvodb {

// ---- Engine

Handler::~Handler()
{
    // sodium_memzero is used because a plain memset on memory about to be released may be
    // optimised away.
    sodium_memzero(provenPassword.data(), provenPassword.size());
    sodium_memzero(scramblerKey.data(), scramblerKey.size());
}

Engine& Engine::Instance()
{
    // A function-local static is built on the first call, and the language makes that
    // initialisation happen once even when threads race for it.
    static Engine engine;
    return engine;
}

// The result shares ownership, so a handler found here stays alive even if FreeHandler removes its
// number meanwhile. mutex_ guards just the map; work on the handler itself is serialised by the
// handler's own mutex.
std::shared_ptr<Handler> Engine::Find(int32_t handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(handle);
    return it == handlers_.end() ? nullptr : it->second;
}

int32_t Engine::CreateHandler(int32_t* handle)
{
    if (handle == nullptr)
        return kBadPointer;
    // The lookup of a free number and the insertion share one lock, so two threads cannot pick the
    // same number. Guarded turns an exception, such as a failed allocation, into the returned
    // status, and *handle is then left unwritten.
    return Guarded([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        // Handles run from 1 upward; 10014 stands for no handler and is never given out.
        while (next_ <= 0 || next_ == kUnknownUser || handlers_.count(next_) != 0)
            next_ = next_ <= 0 || next_ == 2147483647 ? 1 : next_ + 1;
        // The counter moves on before the insertion, so a freed number is not reused at once. With
        // next_ at 10014 the loop above steps to 10015, which is handed out.
        int32_t id = next_++;
        handlers_.emplace(id, std::make_shared<Handler>());
        *handle = id;
        return 0;
    });
}

int32_t Engine::FreeHandler(int32_t handle)
{
    std::shared_ptr<Handler> h;
    {
        // The map lock is held just for the removal. Waiting for the handler's mutex while holding
        // it would block Find and CreateHandler for every other handler during a long call.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = handlers_.find(handle);
        if (it == handlers_.end())
            return kBadHandler;
        // The pointer is moved out before the erase so that the handler survives it. As h is
        // declared before the lock on its mutex, the mutex is unlocked before h can destroy the
        // handler that contains it.
        h = std::move(it->second);
        handlers_.erase(it);
    }
    // Wait for a call still running on another thread, then let the last owner close it.
    std::lock_guard<std::mutex> lock(h->mutex);
    return 0;
}

namespace ops {

namespace {

// Record type numbers are table positions plus this base: 10002 is the table at position 2.
constexpr int32_t kRecTypeBase = 10000;
// A field number is table position * 1000 + field position: 2003 is field 3 of table 2.
constexpr int32_t kFieldsPerRecord = 1000;

// Returns a malloc block that the receiver must release with free. Throws std::bad_alloc when
// there is no memory.
void* CopyOut(const void* data, std::size_t n)
{
    // malloc(0) may return null, which would look like a failed allocation, so an empty result
    // still gets one byte and a non-null pointer.
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    if (n != 0)
        std::memcpy(p, data, n);
    return p;
}

[[noreturn]] void Fail(int32_t code, const std::string& what)
{
    throw KvodbError(code, what, KVO_POS);
}

// Leaves the handler without server, log-in and databases; an open transaction is rolled back.
void Reset(Handler& h)
{
    for (auto& entry : h.open) {
        // A named variable, not a structured binding: clang before 16 cannot capture those.
        auto& od = entry.second;
        // Both flags are asked: the handler may count the database as joined while the connection
        // has no transaction left, and ROLLBACK would then fail. Guarded keeps a failing rollback
        // from stopping the rest of the reset.
        if (od->inTransaction && od->db->Sql().InTransaction())
            (void)Guarded([&] {
                od->db->Sql().Exec("ROLLBACK");
                return 0;
            });
    }
    h.open.clear();
    h.transaction = false;
    h.server.reset();
    h.folder.clear();
    h.loggedIn = false;
    h.userId = -1;
    // The bytes are wiped before clear(), which sets the length to 0 but leaves the old characters
    // in the buffer. The scrambler key is not tied to a log-in and is kept.
    sodium_memzero(h.provenPassword.data(), h.provenPassword.size());
    h.provenPassword.clear();
}

// Reads the key on first need and keeps it in the handler. An empty string means not read yet, so
// after a failed read the next call tries again. The reference points into the handler.
const std::string& ScramblerKeyOf(Handler& h)
{
    if (h.scramblerKey.empty()) {
        try {
            h.scramblerKey = ReadScramblerKey();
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
    // OpenDb sets userTable for SYSDB alone, so rows of other tables pass through unchanged.
    if (t != od.userTable)
        return;
    const TableDef& def = od.db->Schema().tables[static_cast<std::size_t>(t)];
    const FieldDef& userid = def.fields[static_cast<std::size_t>(od.userIdField)];
    const FieldDef& psw = def.fields[static_cast<std::size_t>(od.passwordField)];
    auto size = static_cast<std::size_t>(def.dataSize);
    // Walks whole rows only: with rows of 100 bytes and 250 bytes of data it handles offsets 0 and
    // 100 and leaves the last 50 bytes alone.
    for (std::size_t at = 0; at + size <= bytes; at += size) {
        uint8_t* row = data + at;
        // Zeroing comes first and without condition, so a row that is not the user's own, or a key
        // that cannot be read, never leaves stored bytes showing in the field.
        std::memset(row + psw.offset, 0, static_cast<std::size_t>(psw.length));
        if (h.loggedIn && h.userId >= 0 && GetFieldInt(userid, row) == h.userId) {
            std::string copy = Scrambled(ScramblerKeyOf(h), h.provenPassword);
            SetFieldBytes(psw, row, copy);
            sodium_memzero(copy.data(), copy.size());
        }
    }
}

// Builds the block handed to the client. Passwords are filled into the copy, never into the
// store's or the handler's own record data.
void* RecordsOut(Handler& h, const OpenDatabase& od, int t, const uint8_t* data, std::size_t bytes)
{
    void* out = CopyOut(data, bytes);
    try {
        ShowPasswords(h, od, t, static_cast<uint8_t*>(out), bytes);
    } catch (...) {
        // The malloc block has no owner object, so it must be freed by hand when filling in the
        // password throws.
        std::free(out);
        throw;
    }
    return out;
}

// Joins the handler's transaction, if one is open, on first use of a database.
void Touch(Handler& h, OpenDatabase& od)
{
    if (h.transaction && !od.inTransaction) {
        // The flag is set only after BEGIN has succeeded; if it throws, the next use of the
        // database tries to join again. IMMEDIATE asks for the write lock at once, so even a first
        // read can wait for, or fail on, another writer.
        od.db->Sql().Exec("BEGIN IMMEDIATE");
        od.inTransaction = true;
    }
}

// The common entry of the record operations: checks log-in and open database, then joins the
// transaction. Going to h.open directly would leave the work outside it. The reference stays valid
// until the database is closed or the handler reset.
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

// Turns a record type into an index that is valid for both od.tables and the schema's tables,
// which OpenDb sizes alike.
int TableOf(const OpenDatabase& od, int32_t recType)
{
    int t = recType - kRecTypeBase;
    if (t < 0 || t >= static_cast<int>(od.tables.size()))
        Fail(kBadTable, "no record type " + std::to_string(recType));
    return t;
}

// Callers pass raw pointers to record images, so the stated size is the one check that client and
// schema agree on the layout before those bytes are read or written.
void CheckSize(const OpenDatabase& od, int t, int32_t size)
{
    if (size != od.db->RecordSize(t))
        Fail(kBadRecordSize,
            "record size " + std::to_string(size) + ", not " + std::to_string(od.db->RecordSize(t)));
}

// The key position of a field number of record type t; -1 stays -1.
int KeyOf(const OpenDatabase& od, int t, int32_t fieldNo)
{
    if (fieldNo == -1)
        return -1;
    const TableDef& def = od.db->Schema().tables[static_cast<std::size_t>(t)];
    int k = fieldNo % kFieldsPerRecord;
    // The sign and table tests stand before the index into def.fields, since a negative number
    // gives a negative remainder. For table 2, 2003 yields 3, while 3003 is refused because it
    // belongs to table 3.
    if (fieldNo < 0 || fieldNo / kFieldsPerRecord != t || k >= static_cast<int>(def.fields.size())
        || !def.fields[static_cast<std::size_t>(k)].IsKey())
        Fail(kBadKey, "field " + std::to_string(fieldNo) + " is not a key of " + def.name);
    return k;
}

// Finishes the list operations. An empty block answers kNotFound and leaves both outputs alone, so
// callers set *result to null and *bytes to 0 beforehand. The size limit exists because the length
// is returned as a signed 32-bit number.
int32_t HandOut(
    Handler& h, const OpenDatabase& od, int t, const RecordBlock& block, int32_t* bytes, void** result)
{
    if (block.Size() == 0)
        return kNotFound;
    if (block.Size() > 2147483647u)
        Fail(kNoMemory, "the result is too large");
    *result = RecordsOut(h, od, t, block.Data(), block.Size());
    *bytes = static_cast<int32_t>(block.Size());
    return 0;
}

// Orders two compound keys column by column; the first difference decides, so (1, 9) comes before
// (2, 0). Both lists must come from the same key columns, as length and kind are taken from a
// alone.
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
    return 0;
}

} // namespace

int32_t InitUser(Handler& h, const void* params)
{
    if (params == nullptr)
        return kBadPointer;
    KvConnParams p;
    // Works on a private copy, which needs no alignment of the caller's pointer and can be wiped
    // without touching the caller's memory.
    std::memcpy(&p, params, sizeof p);
    // Clears the copied password on every way out, including the early return and exceptions.
    struct Wipe {
        KvConnParams& p;
        ~Wipe() { sodium_memzero(p.password, sizeof p.password); }
    } wipe { p };
    if (p.size.Get() != KvConnParams::kSize)
        return kMissingParameter;
    // From here the old session is gone. If resolving the server or the log-in fails, the handler
    // stays logged out rather than returning to its previous server.
    Reset(h);
    int32_t timeout = p.timeout.Get();
    // Seconds become milliseconds, capped at one day so that the product fits 32 bits: 30 gives
    // 30000, 100000 gives 86400000, and 0 or less gives the default 5000.
    h.busyMs = timeout > 0 ? std::min(timeout, 86400) * 1000 : 5000;
    std::string folder = ResolveServer(KvFieldText(p.server));
    std::unique_ptr<Server> server = Server::Open(folder, h.busyMs);
    std::string password = KvFieldText(p.password);
    int32_t user = 0;
    try {
        user = server->Authenticate(KvFieldText(p.user), password);
    } catch (...) {
        sodium_memzero(password.data(), password.size());
        throw;
    }
    // Kept in upper case for ShowPasswords, which scrambles it into the user's own row.
    h.provenPassword = UpperAscii(password);
    sodium_memzero(password.data(), password.size());
    // The handler takes over the server only after the log-in succeeded, so a refused one leaves
    // h.server empty.
    h.server = std::move(server);
    h.folder = folder;
    h.userId = user;
    h.loggedIn = true;
    return 0;
}

int32_t SetCode(Handler& h, int32_t length, const char* code)
{
    // A null pointer is accepted together with length 0, which empties the code. The length
    // decides, so the text may contain zero bytes and needs no terminator.
    if (length < 0 || (length > 0 && code == nullptr))
        return kBadPointer;
    h.code.assign(code ? code : "", static_cast<std::size_t>(length));
    return 0;
}

// Attaches a server without a log-in: GetServiceNames then works, while OpenDb still answers
// kNoRight. Any earlier session is dropped first, even if the new server cannot be opened.
int32_t Connect(Handler& h, const char* server)
{
    if (server == nullptr)
        return kBadPointer;
    Reset(h);
    std::string folder = ResolveServer(server);
    h.server = Server::Open(folder, h.busyMs);
    h.folder = folder;
    return 0;
}

// Returns the names back to back, each with a terminating zero: "A" and "BC" give 5 bytes and a
// count of 2. With no databases the block is still allocated and must be freed.
int32_t GetServiceNames(Handler& h, char** block, int32_t* bytes, int32_t* count)
{
    if (block == nullptr || bytes == nullptr || count == nullptr)
        return kBadPointer;
    if (!h.server)
        return kNotInitialised;
    std::string names;
    int32_t n = 0;
    for (const DatabaseInfo& d : h.server->Databases()) {
        names += d.name;
        names += '\0';
        ++n;
    }
    *block = static_cast<char*>(CopyOut(names.data(), names.size()));
    *bytes = static_cast<int32_t>(names.size());
    *count = n;
    return 0;
}

int32_t OpenDb(Handler& h, int32_t dbid, const char* name)
{
    if (name == nullptr)
        return kBadPointer;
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
    // The database is built up in a local owner and enters h.open as the last step, so a failure
    // on the way closes it and leaves the handler as it was.
    auto od = std::make_unique<OpenDatabase>();
    od->dbid = dbid;
    od->name = upper;
    od->db = Database::Open(h.server->DatabasePath(upper), h.busyMs);
    // Guards against a database file standing under another database's name.
    if (od->db->Schema().name != upper)
        Fail(kStructureDamaged, "the file of " + upper + " holds " + od->db->Schema().name);
    od->image = BuildImage(od->db->Schema(), upper + ".db");
    od->tables.resize(od->db->Schema().tables.size());
    if (dbid == kSysdbId) {
        const SchemaDef& schema = od->db->Schema();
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
    return 0;
}

int32_t CloseDb(Handler& h, int32_t dbid)
{
    auto it = h.open.find(dbid);
    if (it == h.open.end())
        return kAlreadyClosed;
    // A database that joined the transaction must stay open until EndTransaction, which finds its
    // participants through h.open.
    if (it->second->inTransaction)
        return kTransactionActive;
    h.open.erase(it);
    return 0;
}

int32_t GetDbDescription(Handler& h, int32_t dbid, void** image, int32_t* length)
{
    if (image == nullptr || length == nullptr)
        return kBadPointer;
    if (!h.loggedIn)
        return kNotInitialised;
    // Looks in h.open itself rather than through OpenOf: the image was built by OpenDb, so reading
    // it need not join a transaction.
    auto it = h.open.find(dbid);
    if (it == h.open.end())
        return kDatabaseClosed;
    const std::vector<uint8_t>& img = it->second->image;
    *image = CopyOut(img.data(), img.size());
    *length = static_cast<int32_t>(img.size());
    return 0;
}

int32_t Move(Handler& h, int32_t dbid, int32_t recType, int32_t size, void** record, Nav nav)
{
    if (record == nullptr)
        return kBadPointer;
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    CheckSize(od, t, size);
    TableState& ts = od.tables[static_cast<std::size_t>(t)];
    StoredRecord found;
    bool ok = false;
    switch (nav) {
    case Nav::First:
        ok = od.db->Navigate(t, ts.key, Database::Move::First, nullptr, found);
        break;
    case Nav::Last:
        ok = od.db->Navigate(t, ts.key, Database::Move::Last, nullptr, found);
        break;
    case Nav::Next:
        // Without a current record, Next starts at the first record and Prev at the last.
        ok = ts.hasCurrent ? od.db->Navigate(t, ts.key, Database::Move::Next, &ts.current, found)
                           : od.db->Navigate(t, ts.key, Database::Move::First, nullptr, found);
        break;
    case Nav::Prev:
        ok = ts.hasCurrent ? od.db->Navigate(t, ts.key, Database::Move::Prev, &ts.current, found)
                           : od.db->Navigate(t, ts.key, Database::Move::Last, nullptr, found);
        break;
    case Nav::Current:
        ok = ts.hasCurrent && od.db->ReadById(t, ts.current.id, found);
        break;
    }
    // On failure the position and *record stay as they were, so a client that runs past the end
    // can still step back from the last record.
    if (!ok)
        return kNotFound;
    *record = RecordsOut(h, od, t, found.data.data(), found.data.size());
    // The position moves only after the output block exists, because RecordsOut can throw. It
    // keeps the stored bytes, without the password shown to the client.
    ts.current = std::move(found);
    ts.hasCurrent = true;
    return 0;
}

int32_t DefineKey(Handler& h, int32_t dbid, int32_t recType, int32_t fieldNo)
{
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    // Changes the order for later moves and searches but keeps the current record, so Next
    // continues from it in the new order. With -1 no key is set and Find answers kNoKey.
    od.tables[static_cast<std::size_t>(t)].key = KeyOf(od, t, fieldNo);
    return 0;
}

int32_t Find(Handler& h, int32_t dbid, int32_t recType, int32_t size, void** record, FindKind kind)
{
    if (record == nullptr || *record == nullptr)
        return kBadPointer;
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    CheckSize(od, t, size);
    TableState& ts = od.tables[static_cast<std::size_t>(t)];
    if (ts.key < 0)
        return kNoKey;
    // *record is both input and output: it holds the key values to search for and is overwritten
    // with the record found, but only on success.
    const auto* probe = static_cast<const uint8_t*>(*record);
    StoredRecord found;
    bool ok = false;
    // Without a current record, Next acts like First, whereas a backward search has nothing to
    // start from and ends as not found.
    if (kind == FindKind::First || (kind == FindKind::Next && !ts.hasCurrent))
        ok = od.db->Find(t, ts.key, probe, Database::Move::First, nullptr, found);
    else if (ts.hasCurrent)
        ok = od.db->Find(t, ts.key, probe,
            kind == FindKind::Next ? Database::Move::Next : Database::Move::Prev, &ts.current, found);
    if (!ok)
        return kNotFound;
    // The password goes into a temporary copy, so that ts.current keeps the stored bytes.
    std::vector<uint8_t> shown = found.data;
    ShowPasswords(h, od, t, shown.data(), shown.size());
    std::memcpy(*record, shown.data(), shown.size());
    sodium_memzero(shown.data(), shown.size());
    ts.current = std::move(found);
    ts.hasCurrent = true;
    return 0;
}

int32_t WriteRec(Handler& h, int32_t dbid, int32_t recType, int32_t size, void** record, Write kind)
{
    if (record == nullptr || *record == nullptr)
        return kBadPointer;
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    CheckSize(od, t, size);
    TableState& ts = od.tables[static_cast<std::size_t>(t)];
    const auto* data = static_cast<const uint8_t*>(*record);
    auto n = static_cast<std::size_t>(size);
    // No password copy is ever stored in "dbuser", whatever a client writes there.
    std::vector<uint8_t> withoutPassword;
    if (t == od.userTable) {
        const FieldDef& psw = od.db->Schema()
                                  .tables[static_cast<std::size_t>(t)]
                                  .fields[static_cast<std::size_t>(od.passwordField)];
        withoutPassword.assign(data, data + n);
        std::memset(withoutPassword.data() + psw.offset, 0, static_cast<std::size_t>(psw.length));
        // Everything below, including the copy kept in ts.current, now uses the cleaned image. The
        // vector is declared outside the block because data points into it until the function
        // returns.
        data = withoutPassword.data();
    }
    if (kind == Write::New) {
        int64_t id = od.db->Insert(t, data);
        ts.current.id = id;
        ts.current.data.assign(data, data + n);
        ts.hasCurrent = true;
        return 0;
    }
    // The record the image's unique key names when that is the current key, else the
    // current record.
    int64_t id = 0;
    const TableDef& def = od.db->Schema().tables[static_cast<std::size_t>(t)];
    // With a unique key current, the image picks the target whatever the position is: an image
    // with key 7 changes record 7 even while the handler stands on record 3. Other keys may match
    // several records, so the position decides.
    if (ts.key >= 0 && def.fields[static_cast<std::size_t>(ts.key)].keyKind == 'u') {
        if (!od.db->FindFirstId(t, ts.key, data, id))
            return kNotFound;
    } else if (ts.hasCurrent)
        id = ts.current.id;
    else
        return kNotFound;
    if (kind == Write::Modify) {
        if (!od.db->Update(t, id, data))
            return kNotFound;
        ts.current.id = id;
        ts.current.data.assign(data, data + n);
        ts.hasCurrent = true;
        return 0;
    }
    StoredRecord gone;
    // The record is read before it is deleted, since its key values are needed as the position and
    // could not be fetched afterwards.
    bool had = od.db->ReadById(t, id, gone);
    if (!had || !od.db->Delete(t, id))
        return kNotFound;
    // The deleted record stays the position to move on from.
    ts.current = std::move(gone);
    ts.hasCurrent = true;
    return 0;
}

int32_t GetAll(Handler& h, int32_t dbid, int32_t recType, int32_t* bytes, void** result)
{
    if (bytes == nullptr || result == nullptr)
        return kBadPointer;
    *result = nullptr;
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    RecordBlock block;
    od.db->All(t, block);
    *bytes = 0;
    return HandOut(h, od, t, block, bytes, result);
}

int32_t FindList(Handler& h, int32_t* bytes, void** search, void** result, int32_t dbid, int32_t recType,
    int32_t fieldNo, ListKind kind)
{
    if (bytes == nullptr || search == nullptr || *search == nullptr || result == nullptr)
        return kBadPointer;
    *result = nullptr;
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    // On input *bytes is the size of the search record, on output that of the result, so it is set
    // to 0 only after this check and the search.
    CheckSize(od, t, *bytes);
    int key = KeyOf(od, t, fieldNo);
    if (key < 0)
        return kBadKey;
    Database::Range range = kind == ListKind::Equal ? Database::Range::Equal
        : kind == ListKind::Greater                 ? Database::Range::Greater
                                                    : Database::Range::Less;
    RecordBlock block;
    od.db->List(t, key, range, static_cast<const uint8_t*>(*search), nullptr, block);
    *bytes = 0;
    return HandOut(h, od, t, block, bytes, result);
}

int32_t FindListOr(
    Handler& h, int32_t* bytes, void** search, void** result, int32_t dbid, int32_t recType, int32_t fieldNo)
{
    if (bytes == nullptr || search == nullptr || result == nullptr)
        return kBadPointer;
    *result = nullptr;
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    int key = KeyOf(od, t, fieldNo);
    if (key < 0)
        return kBadKey;
    int size = od.db->RecordSize(t);
    // *bytes must be a multiple of the record size: 120 bytes with records of 40 are three search
    // records. Zero bytes pass, even with a null search block, and end as kNotFound.
    if (*bytes < 0 || *bytes % size != 0 || (*bytes > 0 && *search == nullptr))
        return kBadRecordSize;
    // Each distinct key value once, in ascending order, so that the result is in key order.
    const TableDef& def = od.db->Schema().tables[static_cast<std::size_t>(t)];
    std::vector<int> columns = od.db->KeyColumns(t, key);
    std::vector<std::pair<std::vector<KeyValue>, const uint8_t*>> probes;
    const auto* records = static_cast<const uint8_t*>(*search);
    for (int32_t at = 0; at < *bytes; at += size) {
        std::vector<KeyValue> values;
        for (int c : columns)
            values.push_back(ExtractKey(def.fields[static_cast<std::size_t>(c)], records + at));
        // Each entry points into the caller's search block instead of copying the record.
        probes.emplace_back(std::move(values), records + at);
    }
    std::stable_sort(probes.begin(), probes.end(),
        [](const auto& a, const auto& b) { return CompareKeys(a.first, b.first) < 0; });
    // std::unique drops only neighbouring duplicates and so depends on the sort: keys 7, 3, 7
    // become 3, 7, 7 and then 3, 7. Otherwise the records with key 7 would be listed twice.
    probes.erase(std::unique(probes.begin(), probes.end(),
                     [](const auto& a, const auto& b) { return CompareKeys(a.first, b.first) == 0; }),
        probes.end());
    RecordBlock block;
    for (const auto& probe : probes)
        od.db->List(t, key, Database::Range::Equal, probe.second, nullptr, block);
    *bytes = 0;
    return HandOut(h, od, t, block, bytes, result);
}

int32_t FindBetween(Handler& h, int32_t dbid, int32_t recType, const void* lower, const void* upper,
    void** result, int32_t fieldNo, int32_t* bytes)
{
    if (lower == nullptr || upper == nullptr || result == nullptr || bytes == nullptr)
        return kBadPointer;
    *result = nullptr;
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    // *bytes is the size of one record image, and both bounds must have that size.
    CheckSize(od, t, *bytes);
    int key = KeyOf(od, t, fieldNo);
    if (key < 0)
        return kBadKey;
    RecordBlock block;
    od.db->List(t, key, Database::Range::Between, static_cast<const uint8_t*>(lower),
        static_cast<const uint8_t*>(upper), block);
    *bytes = 0;
    return HandOut(h, od, t, block, bytes, result);
}

int32_t GetCount(Handler& h, int32_t dbid, int32_t recType, int32_t* count)
{
    if (count == nullptr)
        return kBadPointer;
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    int64_t n = od.db->Count(t);
    *count = static_cast<int32_t>(std::min<int64_t>(n, 2147483647));
    return 0;
}

int32_t Truncate(Handler& h, int32_t dbid, int32_t recType)
{
    OpenDatabase& od = OpenOf(h, dbid);
    if (recType != -1) {
        int t = TableOf(od, recType);
        od.db->Truncate(t);
        // The current record no longer exists, so the next Move starts from an end of the table.
        // The chosen key stays.
        od.tables[static_cast<std::size_t>(t)].hasCurrent = false;
        return 0;
    }
    // Every table or none.
    std::optional<SqlTransaction> tx;
    // Opens a transaction of its own only if none is running, as a second BEGIN on the same
    // connection would fail. Inside the handler's transaction, EndTransaction decides the outcome.
    if (!od.db->Sql().InTransaction())
        tx.emplace(od.db->Sql());
    for (std::size_t t = 0; t < od.tables.size(); ++t)
        od.db->Truncate(static_cast<int>(t));
    if (tx)
        tx->Commit();
    // Positions are dropped after the commit, so they survive if a table cannot be emptied.
    for (TableState& ts : od.tables)
        ts.hasCurrent = false;
    return 0;
}

int32_t BeginTransaction(Handler& h, const char* name)
{
    (void)name;
    if (!h.loggedIn)
        return kNotInitialised;
    if (h.transaction)
        return kTransactionActive;
    // Only marks the handler; each database begins its own transaction on first use through
    // OpenOf, and unused ones are never locked.
    h.transaction = true;
    return 0;
}

int32_t EndTransaction(Handler& h, char flag)
{
    if (!h.transaction)
        return kTransactionFailed;
    // Cleared before any database is asked, so the handler's transaction is over whatever the
    // outcome.
    h.transaction = false;
    int32_t rc = 0;
    for (auto& [id, od] : h.open) {
        if (!od->inTransaction)
            continue;
        od->inTransaction = false;
        SqlDb& db = od->db->Sql();
        if (!db.InTransaction())
            continue;
        // After the first failure the remaining databases are rolled back even when a commit was
        // asked for.
        bool commit = flag != 0 && rc == 0;
        int32_t one = Guarded([&] {
            db.Exec(commit ? "COMMIT" : "ROLLBACK");
            return 0;
        });
        // A failed COMMIT can leave the transaction open, which would keep its locks and block the
        // next BEGIN.
        if (one != 0 && db.InTransaction())
            (void)Guarded([&] {
                db.Exec("ROLLBACK");
                return 0;
            });
        // The first failure is the one reported; later ones do not replace it.
        if (rc == 0)
            rc = one;
    }
    return rc;
}

} // namespace ops

} // namespace kvodb
