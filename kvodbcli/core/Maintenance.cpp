// The server's administration: archives, restores, creating and dropping databases,
// index rebuilds, recorded stamps of the database files and their states.

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>

#include "kvodbcli/core/CoreOps.h"
#include "kvodbcli/core/KvServerObjects.h"
#include "kvodbcli/storage/postgres/PgDatabase.h"
#include "kvodbcli/storage/postgres/PgMaintenance.h"
#include "kvodbcli/storage/postgres/PgSession.h"
#include "kvodbcli/storage/sqlite/KvBlobStore.h"
#include "kvodbcli/storage/sqlite/KvMaintenance.h"
#include "platform/FileSystem.h"

namespace kvodb {

namespace {

// Archives are numbered subfolders of this folder in the server's folder, such as archive/1 and
// archive/2. A name starting with ".building-" is one still being written.
constexpr const char* kArchiveFolder = "archive";
constexpr const char* kStampFile = "kvo-stamps";
// On PostgreSQL the recorded stamps are a setting of the catalogue, in the file's format.
constexpr const char* kStampSetting = "stamps";
// The schema of a PostgreSQL server's blobs (storage/postgres/PgBlobStore.h).
constexpr const char* kPgBlobSchema = "kvo_blobs";
// Width in bytes of the name field before each image that GetAllDescriptors writes.
constexpr std::size_t kNameField = 260;
constexpr std::size_t kFileNameBytes = 48; // the file name at the start of a file entry

kvoplatform::FileSystem& Fs()
{
    return kvoplatform::DefaultFileSystem();
}

// Turns a non-zero errno value from a file call into a failure whose text is `what` plus the
// system's message. The code defaults to kWriteError, so callers that were reading pass kReadError
// themselves.
void Check(int err, const std::string& what, int32_t code = kWriteError)
{
    if (err != 0)
        ops::Fail(code, what + ": " + std::strerror(err));
}

Server& ServerOf(Handler& h)
{
    if (!h.server)
        ops::Fail(kNotInitialised, "the handler is not connected to a server");
    return *h.server;
}

// Stricter than ServerOf: a connection alone is not enough, the handler must also be logged in.
// Operations that call this get the failure before they touch anything.
Server& LoggedInServer(Handler& h)
{
    Server& s = ServerOf(h);
    if (!h.loggedIn)
        ops::Fail(kNoRight, "the handler is not logged in");
    return s;
}

// This name is also used on PostgreSQL, where no such file exists: stamps are keyed by it, file
// entries are matched against it and descriptor images carry it. Changing it would orphan recorded
// stamps and make existing archives unreadable to RestoreArchive.
std::string FileOf(const DatabaseInfo& d)
{
    return d.name + ".db";
}

// Appends the lowest byte first, whatever the machine's byte order: 258 (0x0102) becomes 02 01 00
// 00.
void PutLe32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The numbers of the archives in the server's archive folder.
std::vector<int32_t> ArchiveNumbers(const std::string& dir)
{
    std::vector<std::string> names;
    std::vector<int32_t> numbers;
    // A folder that cannot be listed counts as holding no archives, so ArchiveDb then starts at 1.
    if (Fs().ListDir(dir, names) != 0)
        return numbers;
    for (const std::string& n : names) {
        int32_t v = 0;
        const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
        // The whole name must be one positive number that fits 32 bits. "12" is taken, while "12a"
        // (parsing stops before the end), "0" and ".building-3" are passed over.
        if (ec == std::errc() && end == n.data() + n.size() && v > 0)
            numbers.push_back(v);
    }
    return numbers;
}

// Goes one level deep, which is enough for a build folder because ArchiveDb puts only files into
// it. Errors are ignored, so calling it for a folder that does not exist does nothing.
void RemoveTree(const std::string& dir)
{
    std::vector<std::string> names;
    if (Fs().ListDir(dir, names) == 0)
        for (const std::string& n : names)
            (void)Fs().RemoveFile(dir + "/" + n);
    (void)Fs().RemoveDir(dir);
}

// The stamp of a database's contents: a hash of every record of every table, and the
// record count.
std::string ContentStamp(RecordStore& store, int64_t& records)
{
    crypto_generichash_state state;
    // No key and a 32-byte result; crypto_generichash_final must be given the same length.
    crypto_generichash_init(&state, nullptr, 0, 32);
    records = 0;
    const std::size_t tables = store.Schema().tables.size();
    for (std::size_t t = 0; t < tables; ++t) {
        // Declared inside the loop, so one table's records are released before the next table is
        // read.
        RecordBlock block;
        store.All(static_cast<int>(t), block);
        const uint32_t index = static_cast<uint32_t>(t);
        const uint64_t size = block.Size();
        // The table's index and byte size go in ahead of its records. Without them, the same bytes
        // held by table 0 or by table 1 would give the same stamp, as would records that moved
        // across the border between two neighbouring tables.
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&index), sizeof index);
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&size), sizeof size);
        // An empty table adds only its index and size; its data pointer is not handed on.
        if (size != 0)
            crypto_generichash_update(&state, block.Data(), block.Size());
        records += store.Count(static_cast<int>(t));
    }
    unsigned char hash[32];
    crypto_generichash_final(&state, hash, sizeof hash);
    // 32 bytes make 64 hex digits, plus one byte for the terminating zero.
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

// Reads the lines WriteStamps writes, "name stamp", split at the first space. "A.db 9f" followed
// by a line end gives A.db -> 9f. A line without a space is skipped, a last line without a line
// end still counts, and of two lines with one name the later wins.
std::map<std::string, std::string> ParseStamps(const std::string& data)
{
    std::map<std::string, std::string> stamps;
    std::size_t at = 0;
    while (at < data.size()) {
        std::size_t end = data.find('\n', at);
        if (end == std::string::npos)
            end = data.size();
        const std::string line = data.substr(at, end - at);
        const std::size_t space = line.find(' ');
        if (space != std::string::npos)
            stamps[line.substr(0, space)] = line.substr(space + 1);
        // Steps over the line end. For an unterminated last line this lands one past the size,
        // which ends the loop too.
        at = end + 1;
    }
    return stamps;
}

std::map<std::string, std::string> ReadStamps(Server& s)
{
    // A setting that was never written reads as no stamps at all.
    if (!s.InFiles())
        return ParseStamps(s.Catalogue().Setting(kStampSetting).value_or(std::string()));
    std::string data;
    // Reading is limited to 1 << 20 = 1048576 bytes. A failed read yields no stamps rather than an
    // error, and GetFileInfo then answers state 1 for intact databases.
    if (Fs().ReadFileBounded(s.Folder() + "/" + kStampFile, 1 << 20, data, nullptr) != 0)
        return {};
    return ParseStamps(data);
}

// Replaces the whole set, so a name absent from the map loses its recorded stamp.
void WriteStamps(Server& s, const std::map<std::string, std::string>& stamps)
{
    std::string text;
    for (const auto& [name, stamp] : stamps)
        text += name + " " + stamp + "\n";
    if (!s.InFiles()) {
        s.Catalogue().PutSetting(kStampSetting, text);
        return;
    }
    const std::string& folder = s.Folder();
    kvoplatform::ReplaceOptions options;
    // Readable and writable by the owner only.
    options.mode = 0600;
    options.tempPrefix = ".kvo-stamps-";
    kvoplatform::ReplaceStep step = kvoplatform::ReplaceStep::None;
    const int err = Fs().ReplaceAtomically(folder + "/" + kStampFile, text, options, &step);
    // The step reached decides whether the message names the folder or the file. After a success
    // err is 0 and none of these checks fails.
    if (step == kvoplatform::ReplaceStep::CreateTemp)
        Check(err, "cannot create a file in " + folder);
    if (step == kvoplatform::ReplaceStep::SyncDir)
        Check(err, "cannot write " + folder);
    Check(err, "cannot write " + folder + "/" + kStampFile);
}

// Whether the database's records can be read: its file's own check, or on PostgreSQL
// whether its schema opens and each of its tables can be read.
bool DatabaseIntact(Server& s, const std::string& path, int busyMs)
{
    if (s.InFiles())
        return DatabaseFileIntact(path, busyMs);
    // Opening the store tests the schema, and counting each table tests that it can be read; the
    // counts themselves are dropped.
    try {
        std::unique_ptr<RecordStore> store = s.OpenStore(path, busyMs);
        for (std::size_t t = 0; t < store->Schema().tables.size(); ++t)
            (void)store->Count(static_cast<int>(t));
        return true;
    } catch (const KvodbError& e) {
        // Only these two codes mean damage. Other failures are passed on, so that a passing
        // trouble is not reported as a damaged database.
        if (e.GetCode() == kStructureDamaged || e.GetCode() == kUnknownDatabase)
            return false;
        throw;
    }
}

// The schemas that make a PostgreSQL server's data: its system database, its databases and
// its blobs.
std::vector<std::string> PgServerSchemas(Server& s)
{
    std::vector<std::string> schemas;
    for (const DatabaseInfo& d : s.Databases())
        schemas.push_back(s.DatabasePath(d.name));
    // The blob schema may not exist, and is listed only when it does.
    if (PgDatabase::Exists(*s.Pg(), kPgBlobSchema))
        schemas.emplace_back(kPgBlobSchema);
    return schemas;
}

// The database of the server whose file the entry names; nullopt for any other name.
std::optional<DatabaseInfo> DatabaseOfEntry(Server& s, const uint8_t* entry)
{
    const char* p = reinterpret_cast<const char*>(entry);
    // The name field need not end in a zero byte: a name that fills all 48 bytes is taken whole,
    // and a shorter one ends at its first zero. The comparison below is exact, upper and lower
    // case included.
    const std::string file(p, strnlen(p, kFileNameBytes));
    for (const DatabaseInfo& d : s.Databases())
        if (FileOf(d) == file)
            return d;
    return std::nullopt;
}

// An empty service name passes unchecked; any other must name a database of this server.
void CheckService(Server& s, std::string_view service)
{
    if (!service.empty() && !s.FindDatabase(service))
        ops::Fail(kUnknownService, "no database " + std::string(service) + " on the server");
}

} // namespace

// Whether a handler other than `self` has a database open in this folder. The restores ask this
// before they replace the data under the server.
bool Engine::OthersUsing(const std::string& folder, const Handler& self)
{
    // The handlers are copied under the engine's mutex and examined after it is released, so that
    // mutex is not held while a handler's own is tried. The shared pointers keep each handler
    // alive even if it is freed meanwhile.
    std::vector<std::shared_ptr<Handler>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [handle, h] : handlers_)
            if (h.get() != &self)
                all.push_back(h);
    }
    for (const auto& h : all) {
        // Only tried, never waited for, so two handlers asking about each other cannot block. A
        // handler whose mutex is taken counts as a user whatever its folder, because its fields
        // cannot be read without the lock.
        std::unique_lock<std::mutex> lock(h->mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return true;
        if (h->server && h->folder == folder && !h->open.empty())
            return true;
    }
    return false;
}

namespace ops {

int32_t Administer(Handler& h, std::string_view server)
{
    // On failure Connect's code is returned as it is, before the login fields are changed.
    const int32_t rc = Connect(h, server);
    if (rc != kOk)
        return rc;
    h.loggedIn = true;
    h.userName = "kvodb-admin";
    return kOk;
}

// Stores a copy of the server's databases and blobs under a new number and reports it through
// `archived`, which may be null. On PostgreSQL PgArchive does this and picks the number; with
// files the steps below do.
int32_t ArchiveDb(Handler& h, int32_t* archived)
{
    Server& s = LoggedInServer(h);
    if (!s.InFiles()) {
        // One transaction at REPEATABLE READ: every schema as one snapshot shows it.
        s.Pg()->SetBusyTimeout(h.busyMs);
        const int32_t number = PgArchive(*s.Pg(), PgServerSchemas(s));
        if (archived)
            *archived = number;
        return kOk;
    }
    const std::string dir = h.folder + "/" + kArchiveFolder;
    Check(Fs().CreateDirs(dir, 0700), "cannot create " + dir);
    const std::vector<int32_t> numbers = ArchiveNumbers(dir);
    // One above the highest number present, so gaps are not refilled: with archives 1, 2 and 5 the
    // next is 6.
    const int32_t number = numbers.empty() ? 1 : *std::max_element(numbers.begin(), numbers.end()) + 1;
    // Built aside, then renamed into place: an archive folder is whole or absent.
    const std::string building = dir + "/.building-" + std::to_string(number);
    // An interrupted run may have left a folder of this name, and MakeDir would then fail.
    RemoveTree(building);
    Check(Fs().MakeDir(building, 0700), "cannot create " + building);
    try {
        std::vector<std::pair<std::string, std::string>> files;
        for (const DatabaseInfo& d : s.Databases())
            files.emplace_back(s.DatabasePath(d.name), building + "/" + FileOf(d));
        // The blob files belong to the databases' records.
        for (const char* blobFile : { kBlobFile, kBlobIdFile }) {
            kvoplatform::FileStat st;
            // A blob file that does not exist is left out of the archive without an error.
            if (Fs().Stat(h.folder + "/" + blobFile, st) == 0)
                files.emplace_back(h.folder + "/" + blobFile, building + "/" + blobFile);
        }
        SnapshotDatabaseFiles(files, h.busyMs);
        // The order matters for a crash: the build folder's entries are flushed before the rename
        // gives it its number, and the archive folder is flushed afterwards so that the rename
        // itself lasts.
        Check(Fs().SyncDir(building), "cannot write " + building);
        // If another archive has taken the number meanwhile, this fails instead of replacing it.
        Check(Fs().RenameNoReplace(building, dir + "/" + std::to_string(number)),
            "cannot store archive " + std::to_string(number));
        Check(Fs().SyncDir(dir), "cannot write " + dir);
        if (archived)
            *archived = number;
    } catch (...) {
        // Once the rename has happened the build folder is gone and this finds nothing, so an
        // archive already in place stays.
        RemoveTree(building);
        throw;
    }
    return kOk;
}

// RestoreArchive on PostgreSQL: the archive's schemas replace the server's in one transaction
// that holds every database's write lock.
int32_t RestorePgArchive(Handler& h, int32_t number)
{
    Server& s = LoggedInServer(h);
    PgSession& pg = *s.Pg();
    const std::vector<int32_t> numbers = PgArchiveNumbers(pg);
    if (std::find(numbers.begin(), numbers.end(), number) == numbers.end())
        Fail(kNoFolder, "no archive " + std::to_string(number));
    // An archive's schemas carry its number in their names: those of archive 3 begin with
    // "kvo_archive_3_".
    if (!PgDatabase::Exists(pg, "kvo_archive_" + std::to_string(number) + "_" + kSysdbName))
        Fail(kStructureDamaged, "archive " + std::to_string(number) + " holds no SYSDB");
    // All refusals come before the handler gives anything up, so a refused restore leaves it
    // connected with its databases open.
    if (Engine::Instance().OthersUsing(h.folder, h))
        Fail(kServerLocked, "another handler uses a database of the server");
    for (const auto& [dbid, od] : h.open)
        if (od->inTransaction)
            Fail(kTransactionActive, "a transaction is open");
    // Read while the present server object is still in use; this is the list of schemas the
    // restore replaces.
    const std::vector<std::string> current = PgServerSchemas(s);
    const std::string folder = h.folder;
    const int busyMs = h.busyMs;
    const int32_t userId = h.userId;
    const std::string proven = h.provenPassword;
    const std::string user = h.userName;
    // This handler lets go of its stores (they share the connection); it is logged in again
    // below.
    for (auto& [dbid, od] : h.open)
        ReleaseLocks(h, dbid);
    h.open.clear();
    h.blobs.reset();
    try {
        pg.SetBusyTimeout(busyMs);
        PgRestoreArchive(pg, number, current);
        // The old server object is held until the new one is assigned here. That matters because
        // `pg` refers to the session inside it.
        h.server = Engine::Instance().OpenServer(folder, busyMs);
    } catch (...) {
        // The handler's databases are already closed by now, so it is reset instead of being left
        // half connected.
        Reset(h);
        throw;
    }
    h.userId = userId;
    h.provenPassword = proven;
    h.userName = user;
    return kOk;
}

// Checks everything first, stages copies next to the live files, closes this handler's databases,
// swaps the files in and reopens the server. Until the swap begins a failure leaves the live files
// as they were.
int32_t RestoreArchive(Handler& h, int32_t number)
{
    if (!LoggedInServer(h).InFiles())
        return RestorePgArchive(h, number);
    const std::string archive = h.folder + "/" + kArchiveFolder + "/" + std::to_string(number);
    kvoplatform::FileStat st;
    // Numbers below 1 are refused before the disk is asked, and a plain file with a number for its
    // name is not an archive.
    if (number <= 0 || Fs().Stat(archive, st) != 0 || st.type != kvoplatform::FileType::Directory)
        Fail(kNoFolder, "no archive " + std::to_string(number));
    if (Engine::Instance().OthersUsing(h.folder, h))
        Fail(kServerLocked, "another handler uses a database of the server");
    for (const auto& [dbid, od] : h.open)
        if (od->inTransaction)
            Fail(kTransactionActive, "a transaction is open");
    std::vector<std::string> names;
    Check(Fs().ListDir(archive, names), "cannot read " + archive, kReadError);
    std::vector<std::string> files;
    for (const std::string& n : names)
        if (n.size() > 3 && n.ends_with(".db"))
            files.push_back(n);
    if (std::find(files.begin(), files.end(), std::string(kSysdbName) + ".db") == files.end())
        Fail(kStructureDamaged, "archive " + std::to_string(number) + " holds no SYSDB");
    // Every file is checked before any is copied, so one damaged database refuses the whole
    // restore.
    for (const std::string& f : files)
        if (!DatabaseFileIntact(archive + "/" + f, h.busyMs))
            Fail(kStructureDamaged, "archive " + std::to_string(number) + ": " + f + " is damaged");

    // Copies of the archive's files beside the live ones, then one rename each: a file is
    // the old or the restored one, never a mixture. The live files' logs are folded in and
    // emptied first, so that no log of the old file meets the new one.
    const std::string folder = h.folder;
    const int busyMs = h.busyMs;
    const std::string user = h.userName;
    std::vector<std::pair<std::string, std::string>> staged;
    try {
        std::vector<std::pair<std::string, std::string>> copies;
        for (const std::string& f : files)
            copies.emplace_back(archive + "/" + f, folder + "/.restore-" + f);
        // Removes copies of the same names that an earlier, interrupted restore may have left.
        for (const auto& [from, to] : copies)
            (void)Fs().RemoveFile(to);
        SnapshotDatabaseFiles(copies, busyMs);
        staged = copies;
    } catch (...) {
        for (const auto& [from, to] : staged)
            (void)Fs().RemoveFile(to);
        throw;
    }
    // This handler lets go of the server; it is logged in again below.
    for (auto& [dbid, od] : h.open)
        ReleaseLocks(h, dbid);
    // The stores, the server and the blobs must be let go before the live files are checkpointed
    // and replaced, or this handler would still be using the old files.
    h.open.clear();
    const int32_t userId = h.userId;
    const std::string proven = h.provenPassword;
    h.server.reset();
    h.blobs.reset();
    try {
        for (const auto& [from, to] : staged) {
            // Cuts the folder and the staging prefix off to get the file name back. With folder
            // "/srv/k" (6 characters) and a prefix of 10, "/srv/k/.restore-A.db" from position 16
            // is "A.db".
            const std::string live = folder + "/" + to.substr(folder.size() + std::strlen("/.restore-"));
            kvoplatform::FileStat liveStat;
            // A database dropped since the archive was made has no live file and so no log to fold
            // in; the rename simply brings it back.
            if (Fs().Stat(live, liveStat) == 0)
                CheckpointDatabaseFile(live, busyMs);
            Check(Fs().Rename(to, live), "cannot replace " + live);
        }
        Check(Fs().SyncDir(folder), "cannot write " + folder);
    } catch (...) {
        // Copies already renamed are no longer under their staged names, so only the remaining
        // ones are removed.
        for (const auto& [from, to] : staged)
            (void)Fs().RemoveFile(to);
        Reset(h);
        throw;
    }
    try {
        h.server = Engine::Instance().OpenServer(folder, busyMs);
    } catch (...) {
        Reset(h);
        throw;
    }
    // The login carries over from before the restore, but the databases do not: the client has to
    // open them again.
    h.userId = userId;
    h.provenPassword = proven;
    h.userName = user;
    return kOk;
}

// Creates a database from its schema text. `name` and `number` are optional: an empty name skips
// the comparison with the schema, and an empty number passes 0 on as the database number.
int32_t CreateDatabase(Handler& h, std::string_view name, std::string_view schemaText, std::string_view number)
{
    Server& s = ServerOf(h);
    int32_t dbid = 0;
    if (!number.empty()) {
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), dbid);
        // The whole text must be a number of at least 0 that fits 32 bits; "12x" and "-3" are
        // refused.
        if (ec != std::errc() || end != number.data() + number.size() || dbid < 0)
            Fail(kMissingParameter, "not a database number: " + std::string(number));
    }
    const SchemaDef schema = ParseSchema(schemaText, "CreateDatabase");
    // The given name is upper-cased first, so "stock" fits a schema that defines STOCK.
    if (!name.empty() && UpperAscii(name) != schema.name)
        Fail(kMissingParameter, "the schema defines " + schema.name + ", not " + std::string(name));
    (void)s.CreateDatabase(std::string(schemaText), "CreateDatabase", dbid);
    return kOk;
}

int32_t DropDatabase(Handler& h, std::string_view name)
{
    Server& s = LoggedInServer(h);
    const std::string upper = UpperAscii(name);
    if (upper == kSysdbName)
        Fail(kNoRight, "SYSDB cannot be dropped");
    if (!s.FindDatabase(upper))
        Fail(kUnknownDatabase, "no database " + upper);
    // Open databases are keyed by number, so the name has to be searched for. The handler must
    // close the database before dropping it.
    for (const auto& [dbid, od] : h.open)
        if (od->name == upper)
            Fail(kAlreadyOpen, upper + " is open");
    s.DropDatabase(upper);
    return kOk;
}

// With -1 every database of the server is rebuilt, open or not. With a record type only this
// handler's open databases are considered, and each one that has the table gets that table
// rebuilt.
int32_t Reindex(Handler& h, int32_t recType)
{
    Server& s = LoggedInServer(h);
    if (!s.InFiles())
        s.Pg()->SetBusyTimeout(h.busyMs);
    if (recType == -1) {
        for (const DatabaseInfo& d : s.Databases()) {
            if (s.InFiles())
                ReindexDatabaseFile(s.DatabasePath(d.name), nullptr, h.busyMs);
            else
                PgReindex(*s.Pg(), s.DatabasePath(d.name), std::string());
        }
        return kOk;
    }
    bool found = false;
    for (const auto& [dbid, od] : h.open) {
        const int t = TableOf(*od, recType);
        // A database without this table is no error as long as another open one has it; kBadTable
        // is answered only when none does.
        if (t == kBadTable)
            continue;
        found = true;
        const TableDef& table = od->store->Schema().tables[static_cast<std::size_t>(t)];
        if (s.InFiles())
            ReindexDatabaseFile(s.DatabasePath(od->name), &table, h.busyMs);
        else
            PgReindex(*s.Pg(), s.DatabasePath(od->name), table.name);
    }
    return found ? kOk : kBadTable;
}

int32_t RestoreTimestamps(Handler& h, std::string_view service, std::string_view user, std::string_view password)
{
    Server& s = ServerOf(h);
    CheckService(s, service);
    // Recording the stamps vouches for the files as they are: only a user may do it.
    (void)s.Authenticate(user, password);
    // Starts empty and is written only after the loop, so one damaged database leaves the recorded
    // stamps as they were, and a success drops those of databases that no longer exist.
    std::map<std::string, std::string> stamps;
    for (const DatabaseInfo& d : s.Databases()) {
        const std::string path = s.DatabasePath(d.name);
        if (!DatabaseIntact(s, path, h.busyMs))
            Fail(kStructureDamaged, d.name + " is damaged");
        std::unique_ptr<RecordStore> store = Engine::Instance().OpenStore(path, h.busyMs, &s);
        // ContentStamp needs somewhere to put the count; only GetFileInfo uses it.
        int64_t records = 0;
        stamps[FileOf(d)] = ContentStamp(*store, records);
    }
    WriteStamps(s, stamps);
    return kOk;
}

// Compares a database's present contents with its recorded stamp. `state` becomes 0 when they
// agree, 1 when they differ or no stamp is recorded, and 2 when the database is damaged. The
// comparison reads every record, so it takes longer the larger the database is.
int32_t GetFileInfo(
    Handler& h, std::string_view service, const uint8_t* entry, int32_t& state, int32_t& size, int32_t& records)
{
    Server& s = ServerOf(h);
    CheckService(s, service);
    const std::optional<DatabaseInfo> d = DatabaseOfEntry(s, entry);
    if (!d)
        Fail(kReadError, "the file entry names no database file of the server");
    const std::string path = s.DatabasePath(d->name);
    uint64_t bytes = 0;
    if (s.InFiles()) {
        kvoplatform::FileStat st;
        Check(Fs().Stat(path, st), "cannot read " + path, kReadError);
        // A negative size would turn into a huge one when made unsigned, hence the floor of 0.
        bytes = st.size;
    } else {
        // The space of the database's schema on the server's disk.
        bytes = static_cast<uint64_t>(std::max<int64_t>(PgSchemaBytes(*s.Pg(), path), 0));
    }
    // Sizes beyond 32 bits are capped: 3221225472 bytes are reported as 2147483647.
    size = static_cast<int32_t>(std::min<uint64_t>(bytes, 2147483647u));
    // Set before the check so that the answer for a damaged database has a defined count.
    records = 0;
    if (!DatabaseIntact(s, path, h.busyMs)) {
        state = 2;
        return kOk;
    }
    std::unique_ptr<RecordStore> store = Engine::Instance().OpenStore(path, h.busyMs, &s);
    int64_t count = 0;
    const std::string stamp = ContentStamp(*store, count);
    records = static_cast<int32_t>(std::min<int64_t>(count, 2147483647));
    const auto stamps = ReadStamps(s);
    const auto it = stamps.find(FileOf(*d));
    state = it != stamps.end() && it->second == stamp ? 0 : 1;
    return kOk;
}

// Fills `block` with the number of databases, then for each a 260-byte name, the image's size and
// the image, numbers being 4 bytes with the lowest first. Two databases with images of 100 and 50
// bytes take 4 + 364 + 314 = 682 bytes.
int32_t GetAllDescriptors(Handler& h, std::string_view service, std::string& block)
{
    Server& s = ServerOf(h);
    CheckService(s, service);
    const std::vector<DatabaseInfo> all = s.Databases();
    block.clear();
    PutLe32(block, static_cast<uint32_t>(all.size()));
    for (const DatabaseInfo& d : all) {
        std::unique_ptr<RecordStore> store = Engine::Instance().OpenStore(s.DatabasePath(d.name), h.busyMs, &s);
        const std::vector<uint8_t> image = BuildImage(store->Schema(), FileOf(d));
        std::string name(kNameField, '\0');
        // Overwrites the front of the zero-filled field without changing its length. At most 259
        // characters are copied, so a zero byte always ends the name.
        name.replace(0, std::min(d.name.size(), kNameField - 1), d.name.substr(0, kNameField - 1));
        block += name;
        PutLe32(block, static_cast<uint32_t>(image.size()));
        block.append(reinterpret_cast<const char*>(image.data()), image.size());
    }
    return kOk;
}

} // namespace ops

} // namespace kvodb
