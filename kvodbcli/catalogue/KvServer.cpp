/*
 * Creates, opens and changes a server: a system catalogue, SYSDB, that lists databases, their
 * tables and fields, and users, held in SQLite files or in PostgreSQL. Init builds the catalogue
 * and Open attaches to it, finishing leftover work on the way. Commands that change databases or
 * users open a transaction on SYSDB, check under it, write the rows and commit. With PostgreSQL
 * the databases change inside that transaction; with files, working names bridge the gap between a
 * rename and the commit, and RepairFiles later brings the folder in line with the catalogue. Both
 * backends are reached through catalogue_, and pg_ is set only for PostgreSQL.
 */
#include "kvodbcli/catalogue/KvServer.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/catalogue/KvScrambler.h"
#include "kvodbcli/schema/KvRecord.h"
#include "kvodbcli/storage/StoreTransaction.h"
#include "kvodbcli/storage/postgres/PgBlobStore.h"
#include "kvodbcli/storage/postgres/PgCatalogue.h"
#include "kvodbcli/storage/postgres/PgDatabase.h"
#include "kvodbcli/storage/postgres/PgSession.h"
#include "kvodbcli/storage/sqlite/KvBlobStore.h"
#include "kvodbcli/storage/sqlite/KvCatalogue.h"
#include "kvodbcli/storage/sqlite/KvDatabase.h"
#include "platform/FileSystem.h"

namespace kvodb {

namespace {

// kvo_meta key whose value "none" records that "dbuser" holds no password copies (servers
// written by older engines stored them).
const char* const kPasswordCopyKey = "pswcopy";
// Settings: the catalogue generation ("current" or "legacy") and the volume identifier.
const char* const kGenerationKey = "catalogue";
const char* const kVolumeIdKey = "volumeid";

// SysdbSchemaText replaces the %ID% marker with a whole extra field line or with nothing, so the
// marker must stay directly before the TABLEID line.
const char* const kSysdbTables = R"(
table tablespace
  field name      c 32 unique
  field dbid      l    unique
  field vermajor  l
  field verminor  l
  field versub    l
  field verbuild  l
table tables
%ID%  field tableid   l    unique
  field tabname   c 32
table fields
  field tableid   l    key
  field tspname   c 32 key
  field fldname   c 32
  field tabname   c 32
  field sqltype   l
  field length    s
  field precision s
table dbuser
  field userid    l    unique
  field name      c 32 key
  field psw       c 32
  field enabled   c 1
)";

// Builds one record's data for a table of a schema, field by field.
class Row {
public:
    // The data starts as zeros, so a field that is never set is stored as zero. The table
    // definition is held by reference and must outlive the row.
    explicit Row(const TableDef& t)
        : table_(t)
        , data_(static_cast<std::size_t>(t.dataSize), 0)
    {
    }
    // Returns the row itself so that calls can be chained. Int and Bytes both find the field by
    // name and throw when the table lacks it.
    Row& Int(const char* field, int64_t v)
    {
        SetFieldInt(Field(field), data_.data(), v);
        return *this;
    }
    Row& Bytes(const char* field, std::string_view v)
    {
        SetFieldBytes(Field(field), data_.data(), v);
        return *this;
    }
    [[nodiscard]] const uint8_t* Data() const { return data_.data(); }

private:
    const FieldDef& Field(const char* name) const
    {
        int i = table_.FindField(name);
        if (i < 0)
            throw KvodbError(kStructureDamaged, "table " + table_.name + " has no field " + name, KVO_POS);
        return table_.fields[static_cast<std::size_t>(i)];
    }
    const TableDef& table_;
    std::vector<uint8_t> data_;
};

// Turns a missing system table into kStructureDamaged, so callers can index the schema with the
// result unchecked.
int TableIndex(const SchemaDef& s, const char* name)
{
    int t = s.FindTable(name);
    if (t < 0)
        throw KvodbError(kStructureDamaged, std::string("SYSDB has no table ") + name, KVO_POS);
    return t;
}

int FieldIndex(const SchemaDef& s, int t, const char* name)
{
    int f = s.tables[static_cast<std::size_t>(t)].FindField(name);
    if (f < 0)
        throw KvodbError(kStructureDamaged, std::string("SYSDB has no field ") + name, KVO_POS);
    return f;
}

// Every file-system call of a server goes through the platform seam.
kvoplatform::FileSystem& Fs()
{
    return kvoplatform::DefaultFileSystem();
}

// False also when the path cannot be examined at all, not just when it is something other than a
// folder.
bool IsDirectory(const std::string& path)
{
    kvoplatform::FileStat st;
    return Fs().Stat(path, st) == 0 && st.type == kvoplatform::FileType::Directory;
}

bool Exists(const std::string& path)
{
    kvoplatform::FileStat st;
    return Fs().Stat(path, st) == 0;
}

void SyncFolder(const std::string& folder)
{
    // Best effort, as before: a folder that cannot be flushed leaves the rename in the cache.
    (void)Fs().SyncDir(folder);
}

// The empty suffix is the database file itself, the others are SQLite's side files. Errors are
// ignored because some of these files are normally absent.
void RemoveDatabaseFiles(const std::string& path)
{
    for (const char* suffix : { "", "-wal", "-shm", "-journal" })
        (void)Fs().RemoveFile(path + suffix);
}

// sodium_init may be called repeatedly: it returns 1 when the library is already initialised, so
// only a negative result is a failure.
void InitSodium()
{
    if (sodium_init() < 0)
        throw KvodbError(kServerError, "libsodium cannot be initialised", KVO_POS);
}

// One hook for the whole process, null unless SetStepHook was called. Step calls it at the named
// points of a create or drop, between the file work and the commit, and a hook that throws takes
// the same error path as a failing step there.
StepHook g_stepHook = nullptr;

void Step(const char* step)
{
    if (g_stepHook != nullptr)
        g_stepHook(step);
}

// Hashes the password in upper case, so "Secret1" and "SECRET1" are one password; Authenticate
// must convert the same way. The resulting text carries its salt and cost limits, so users hashed
// with different strengths can be verified without storing the strength.
std::string HashPassword(std::string_view password, HashStrength strength)
{
    InitSodium();
    unsigned long long ops = crypto_pwhash_OPSLIMIT_INTERACTIVE;
    std::size_t mem = crypto_pwhash_MEMLIMIT_INTERACTIVE;
    switch (strength) {
    case HashStrength::Interactive:
        break;
    case HashStrength::Moderate:
        ops = crypto_pwhash_OPSLIMIT_MODERATE;
        mem = crypto_pwhash_MEMLIMIT_MODERATE;
        break;
    case HashStrength::Sensitive:
        ops = crypto_pwhash_OPSLIMIT_SENSITIVE;
        mem = crypto_pwhash_MEMLIMIT_SENSITIVE;
        break;
    case HashStrength::Test:
        ops = crypto_pwhash_argon2id_OPSLIMIT_MIN;
        mem = crypto_pwhash_argon2id_MEMLIMIT_MIN;
        break;
    }
    std::string upper = UpperAscii(password);
    char out[crypto_pwhash_STRBYTES];
    int rc = crypto_pwhash_str_alg(out, upper.data(), upper.size(), ops, mem, crypto_pwhash_ALG_ARGON2ID13);
    // The readable copy is wiped before the result is examined, so the throwing path leaves none
    // behind either.
    sodium_memzero(upper.data(), upper.size());
    if (rc != 0)
        throw KvodbError(kNoMemory, "the password hash cannot be computed", KVO_POS);
    return out;
}

} // namespace

void SetStepHook(StepHook hook)
{
    g_stepHook = hook;
}

// ---- names and paths

std::string NormalisedFolder(std::string_view path)
{
    // Works on the text alone and follows no links: "/srv//a/../b/" becomes "/srv/b". The loop
    // stops at one character, which keeps "/" itself.
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

namespace {

// Letters, digits, "_", "-", ".": the characters of server folder and service names.
bool IsServerNameText(std::string_view name)
{
    // An empty name passes, so callers test for that themselves.
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
                || c == '.'))
            return false;
    return true;
}

} // namespace

bool IsPgServer(std::string_view location)
{
    // substr cuts at the end of a shorter text, so a location shorter than the prefix simply
    // compares unequal.
    return location.substr(0, kPgPrefix.size()) == kPgPrefix;
}

std::string PgConnInfo(std::string_view location)
{
    // The service name was checked by ResolveServer: no character of it can change what
    // the connection string says.
    return "service=" + std::string(location.substr(kPgPrefix.size()));
}

// Accepts three forms: a PostgreSQL service, returned unchanged for IsPgServer to recognise later;
// an absolute path, normalised; and a bare name placed under root, so "office" with root "/var/kv"
// gives "/var/kv/office". Whether the server exists is not tested here.
std::string ResolveServer(std::string_view server, std::string_view root)
{
    if (IsPgServer(server)) {
        const std::string_view service = server.substr(kPgPrefix.size());
        if (service.empty() || service.size() > 28 || !IsServerNameText(service))
            throw KvodbError(kUnknownService,
                "not a valid PostgreSQL server: \"" + std::string(server)
                    + "\" (pg: and a connection service name of 1 to 28 letters, digits, _ - .)",
                KVO_POS);
        return std::string(server);
    }
    if (!server.empty() && server[0] == '/') {
        // System calls end a path at its first zero byte, so a path containing one would name a
        // different folder than its text says.
        if (server.find('\0') != std::string_view::npos)
            throw KvodbError(kUnknownService, "not a valid server path", KVO_POS);
        return NormalisedFolder(server);
    }
    // The dots are allowed characters, so "." and ".." pass the character test and need their own
    // refusal: they would name root itself or its parent. A slash fails the character test.
    if (server.empty() || server == "." || server == ".." || !IsServerNameText(server))
        throw KvodbError(kUnknownService,
            "not a valid server name: \"" + std::string(server)
                + "\" (an absolute path, or a folder name of letters, digits, _ - .)",
            KVO_POS);
    return std::string(root) + "/" + std::string(server);
}

// The two generations differ in one field: a current catalogue has ID in TABLES, a legacy one does
// not. Code that fills or searches ID must therefore look at generation_ first.
std::string SysdbSchemaText(CatalogueGeneration generation)
{
    std::string text
        = std::string("database SYSDB ") + std::to_string(kSysdbId) + "\nversion 1 0 0 0\n" + kSysdbTables;
    std::size_t at = text.find("%ID%");
    text.replace(at, 4, generation == CatalogueGeneration::Current ? "  field id        l    key\n" : "");
    return text;
}

bool IsValidUserName(std::string_view name)
{
    // One character less than the 32 of the NAME field in DBUSER.
    if (name.empty() || name.size() > 31)
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'
                || c == '.' || c == '@' || c == '-'))
            return false;
    return true;
}

bool IsValidPassword(std::string_view password)
{
    if (password.empty() || password.size() > 31)
        return false;
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and be
    // refused as control characters. As it stands they are accepted.
    for (char c : password)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

// ---- Server

Server::~Server() = default;

namespace {

// Refuses a folder that holds anything but the working files of an interrupted Init.
void CheckEmptyFolder(const std::string& folder)
{
    std::vector<std::string> names;
    // A folder that does not exist yet cannot be listed and counts as empty; Init creates it
    // afterwards.
    if (Fs().ListDir(folder, names) != 0)
        return;
    std::string other;
    for (const std::string& n : names) {
        // Matching the start of the name also covers the side files, such as "SYSDB.db.new-wal".
        // The first other entry is enough to refuse the folder.
        if (n.rfind("SYSDB.db.new", 0) == 0)
            continue;
        other = n;
        break;
    }
    if (!other.empty())
        throw KvodbError(kNoFolder,
            folder + " is not empty and holds no server (it holds " + other + "): give a new or empty folder",
            KVO_POS);
}

} // namespace

// Builds SYSDB under a temporary name and renames it last, so a file named SYSDB.db appears only
// once its schema, settings and first rows are committed. When the build fails, the temporary
// files and the folders made here are removed again.
void Server::Init(const std::string& given, CatalogueGeneration generation)
{
    if (IsPgServer(given)) {
        InitPg(given, generation);
        return;
    }
    if (given.empty() || given[0] != '/')
        throw KvodbError(kNoFolder, "the server folder must be an absolute path", KVO_POS);
    // "/a/../b" names /b: created as such, with no folder /a left behind.
    const std::string folder = NormalisedFolder(given);
    if (folder == "/")
        throw KvodbError(kNoFolder, "the root folder cannot hold a server", KVO_POS);
    std::string sysdb = folder + "/SYSDB.db";
    std::string temp = sysdb + ".new";
    if (Exists(sysdb))
        throw KvodbError(kAlreadyOpen, folder + " already holds a server", KVO_POS);
    CheckEmptyFolder(folder);
    // Create the missing folders of the path, remembering them to remove them on failure.
    std::vector<std::string> created;
    // Visits each leading part of the path: for "/srv/kv" first "/srv", then "/srv/kv". On the
    // last part find returns npos, substr then yields the whole path, and the loop ends.
    for (std::size_t pos = 1; pos != std::string::npos;) {
        pos = folder.find('/', pos + 1);
        std::string part = folder.substr(0, pos);
        if (IsDirectory(part))
            continue;
        if (int err = Fs().MakeDir(part, 0700); err != 0) {
            // Deepest folder first, since a parent cannot be removed while it still holds its
            // child.
            for (auto it = created.rbegin(); it != created.rend(); ++it)
                (void)Fs().RemoveDir(*it);
            throw KvodbError(kNoFolder, "cannot create " + part + ": " + std::strerror(err), KVO_POS);
        }
        created.push_back(part);
    }
    // Creating the folders took time in which another process may have set up a server here, so
    // the first test is repeated before any file is written.
    if (Exists(sysdb))
        throw KvodbError(kAlreadyOpen, folder + " already holds a server", KVO_POS);
    try {
        // An interrupted Init may have left a partly built file under this name, and
        // CheckEmptyFolder lets it through on purpose.
        RemoveDatabaseFiles(temp);
        std::string text = SysdbSchemaText(generation);
        SchemaDef schema = ParseSchema(text, "SYSDB");
        SqliteCatalogue::Create(temp, schema, text);
        {
            // The scope closes the catalogue before the file is renamed; the transaction, declared
            // last, ends before the server that owns its store.
            Server s;
            s.folder_ = folder;
            s.generation_ = generation;
            s.catalogue_ = SqliteCatalogue::Open(temp, 5000);
            StoreTransaction tx(s.Sysdb());
            s.FirstRows(schema);
            tx.Commit();
        }
        if (int err = Fs().Rename(temp, sysdb); err != 0)
            throw KvodbError(kWriteError, "cannot rename " + temp + ": " + std::strerror(err), KVO_POS);
        SyncFolder(folder);
    } catch (...) {
        RemoveDatabaseFiles(temp);
        for (auto it = created.rbegin(); it != created.rend(); ++it)
            (void)Fs().RemoveDir(*it);
        throw;
    }
}

// Needs generation_ and catalogue_ set, and a transaction opened by the caller. The schema is
// SYSDB's own, so the catalogue lists itself as a database, and loops over Databases() must expect
// that entry.
void Server::FirstRows(const SchemaDef& schema)
{
    InitSodium();
    catalogue_->PutSetting(kGenerationKey, generation_ == CatalogueGeneration::Current ? "current" : "legacy");
    catalogue_->PutSetting(kVolumeIdKey, std::to_string(randombytes_random()));
    // A new server has never stored password copies, so DropStoredPasswords finds its work done at
    // the first open.
    catalogue_->PutSetting(kPasswordCopyKey, "none");
    AddCatalogueRows(schema);
}

// The PostgreSQL counterpart of the file steps in Init. There is no temporary name to rename: the
// session's transaction hides the half-built catalogue, and rolling it back removes everything.
void Server::InitPg(const std::string& location, CatalogueGeneration generation)
{
    auto session = std::make_shared<PgSession>(PgConnInfo(location));
    if (PgDatabase::Exists(*session, kSysdbName))
        throw KvodbError(kAlreadyOpen, location + " already holds a server", KVO_POS);
    std::string text = SysdbSchemaText(generation);
    SchemaDef schema = ParseSchema(text, kSysdbName);
    // The schema, the settings and the rows in one transaction: all or nothing.
    session->Join("");
    try {
        PgCatalogue::Create(*session, schema, text);
        Server s;
        s.folder_ = location;
        s.generation_ = generation;
        // The catalogue shares this session, so the rows from FirstRows fall into the transaction
        // joined above.
        s.pg_ = session;
        s.catalogue_ = PgCatalogue::Open(session, 5000);
        s.FirstRows(schema);
        s.catalogue_.reset();
        session->Leave(true);
    } catch (...) {
        session->LeaveRolledBack();
        throw;
    }
}

// Attaches to an existing server and never creates one. A given opener replaces the standard way
// to open the catalogue, for files and PostgreSQL alike. Both branches then read the generation
// and remove old password copies, while repairing files applies to folders alone.
std::unique_ptr<Server> Server::Open(const std::string& folder, int busyMs, const CatalogueOpener& opener)
{
    if (IsPgServer(folder)) {
        std::unique_ptr<Server> s(new Server());
        s->folder_ = folder;
        s->pg_ = std::make_shared<PgSession>(PgConnInfo(folder));
        s->catalogue_ = opener ? opener(folder, busyMs) : PgCatalogue::Open(s->pg_, busyMs);
        // Just the value "legacy" changes the generation; a missing setting or any other value
        // leaves the member's default.
        if (s->catalogue_->Setting(kGenerationKey) == "legacy")
            s->generation_ = CatalogueGeneration::Legacy;
        s->busyMs_ = busyMs;
        s->DropStoredPasswords();
        return s;
    }
    std::string sysdb = folder + "/SYSDB.db";
    // Tested before opening, so that a wrong folder is reported as an unknown service and not as a
    // failure to open a file.
    if (!IsDirectory(folder) || !Exists(sysdb))
        throw KvodbError(kUnknownService, "no server at " + folder, KVO_POS);
    std::unique_ptr<Server> s(new Server());
    s->folder_ = folder;
    s->catalogue_ = opener ? opener(sysdb, busyMs) : SqliteCatalogue::Open(sysdb, busyMs);
    if (s->catalogue_->Setting(kGenerationKey) == "legacy")
        s->generation_ = CatalogueGeneration::Legacy;
    // Must be set before RepairFilesIfFree, which sets the store's timeout to 0 for a moment and
    // restores it from busyMs_.
    s->busyMs_ = busyMs;
    s->DropStoredPasswords();
    s->RepairFilesIfFree();
    return s;
}

// Gives 0 when the setting is missing. The value is an unsigned 32-bit number, up to 4294967295,
// hence the parse through a 64-bit type before the cast.
uint32_t Server::VolumeId()
{
    std::optional<std::string> value = catalogue_->Setting(kVolumeIdKey);
    return value ? static_cast<uint32_t>(std::strtoll(value->c_str(), nullptr, 10)) : 0;
}

// The value is remembered as well as applied, because RepairFilesIfFree later restores the store's
// timeout from the member.
void Server::SetBusyTimeout(int busyMs)
{
    busyMs_ = busyMs;
    Sysdb().SetBusyTimeout(busyMs);
}

std::unique_ptr<BlobStore> Server::OpenBlobStore(int busyMs)
{
    if (pg_)
        return std::make_unique<PgBlobStore>(pg_, busyMs);
    return std::make_unique<SqliteBlobStore>(folder_, busyMs);
}

// Reads the whole TABLESPACE table, SYSDB's own row included, into one block and decodes it.
std::vector<DatabaseInfo> Server::Databases()
{
    const SchemaDef& s = Sysdb().Schema();
    int t = TableIndex(s, "TABLESPACE");
    const TableDef& table = s.tables[static_cast<std::size_t>(t)];
    RecordBlock block;
    Sysdb().All(t, block);
    std::vector<DatabaseInfo> out;
    auto field = [&](const char* n) -> const FieldDef& {
        return table.fields[static_cast<std::size_t>(FieldIndex(s, t, n))];
    };
    // Records lie end to end at a fixed size, so a 200-byte block of 100-byte records is read at
    // offsets 0 and 100. The bound is tested for a full record, which keeps reads inside the block
    // and makes an empty one yield an empty list.
    for (std::size_t at = 0; at + static_cast<std::size_t>(table.dataSize) <= block.Size();
         at += static_cast<std::size_t>(table.dataSize)) {
        const uint8_t* p = block.Data() + at;
        DatabaseInfo info;
        info.name = FieldText(field("NAME"), p);
        info.dbid = static_cast<int32_t>(GetFieldInt(field("DBID"), p));
        info.version = { static_cast<int32_t>(GetFieldInt(field("VERMAJOR"), p)),
            static_cast<int32_t>(GetFieldInt(field("VERMINOR"), p)),
            static_cast<int32_t>(GetFieldInt(field("VERSUB"), p)),
            static_cast<int32_t>(GetFieldInt(field("VERBUILD"), p)) };
        out.push_back(std::move(info));
    }
    return out;
}

// Reads the list anew on each call, so inside a transaction it also sees rows that transaction has
// just added or removed. The name may be given in any case, as listed names are compared with its
// upper-case form.
std::optional<DatabaseInfo> Server::FindDatabase(std::string_view name)
{
    std::string upper = UpperAscii(name);
    for (DatabaseInfo& d : Databases())
        if (d.name == upper)
            return d;
    return std::nullopt;
}

// Gives what OpenStore expects: a file path for a folder server, the bare upper-case name for
// PostgreSQL. The name is validated before it becomes part of a path; whether such a database
// exists is not checked.
std::string Server::DatabasePath(std::string_view name) const
{
    std::string upper = UpperAscii(name);
    if (!IsValidName(upper))
        throw KvodbError(kUnknownDatabase, "not a valid database name: " + std::string(name), KVO_POS);
    if (pg_)
        return upper;
    return folder_ + "/" + upper + ".db";
}

std::unique_ptr<RecordStore> Server::OpenStore(const std::string& path, int busyMs)
{
    if (pg_)
        return PgDatabase::Open(pg_, path, busyMs);
    return Database::Open(path, busyMs);
}

// Describes a database in the catalogue: one TABLESPACE row, one TABLES row per table and one
// FIELDS row per simple field. It opens no transaction, so the caller must hold one, or a failure
// midway would leave a partly listed database.
void Server::AddCatalogueRows(const SchemaDef& schema)
{
    const SchemaDef& sys = Sysdb().Schema();
    int tsp = TableIndex(sys, "TABLESPACE");
    int tab = TableIndex(sys, "TABLES");
    int fld = TableIndex(sys, "FIELDS");
    const TableDef& tspDef = sys.tables[static_cast<std::size_t>(tsp)];
    const TableDef& tabDef = sys.tables[static_cast<std::size_t>(tab)];
    const TableDef& fldDef = sys.tables[static_cast<std::size_t>(fld)];

    Row space(tspDef);
    space.Bytes("NAME", schema.name)
        .Int("DBID", schema.dbid)
        .Int("VERMAJOR", schema.version[0])
        .Int("VERMINOR", schema.version[1])
        .Int("VERSUB", schema.version[2])
        .Int("VERBUILD", schema.version[3]);
    (void)Sysdb().Insert(tsp, space.Data());

    // Table numbers run on across all databases. The cursor goes to the highest TABLEID in key
    // order, so with 41 as the last the new tables get 42, 43 and so on; an empty table starts at
    // 1.
    int64_t tableid = 1;
    {
        const int key = FieldIndex(sys, tab, "TABLEID");
        std::unique_ptr<Cursor> c = Sysdb().OpenCursor(tab, key);
        StoredRecord last;
        if (c->Move(StoreMove::Last, last))
            tableid = GetFieldInt(tabDef.fields[static_cast<std::size_t>(key)], last.data.data()) + 1;
    }
    for (const TableDef& t : schema.tables) {
        Row r(tabDef);
        // A legacy catalogue has no ID field, and Row would throw on setting it.
        if (generation_ == CatalogueGeneration::Current)
            r.Int("ID", schema.dbid);
        r.Int("TABLEID", tableid).Bytes("TABNAME", t.name);
        (void)Sysdb().Insert(tab, r.Data());
        for (const FieldDef& f : t.fields) {
            // Compound fields get no row of their own. A table that has nothing else therefore
            // leaves no trace in FIELDS, which matters when its rows are removed.
            if (f.IsCompound())
                continue;
            // SQLTYPE packs two values: the type, with 0x100 added when sqlFlag is set. Type 4 is
            // stored as 4 without the flag and as 260 with it.
            Row fr(fldDef);
            fr.Int("TABLEID", tableid)
                .Bytes("TSPNAME", schema.name)
                .Bytes("FLDNAME", f.name)
                .Bytes("TABNAME", t.name)
                .Int("SQLTYPE", f.sqlType | (f.sqlFlag ? 0x100 : 0))
                .Int("LENGTH", f.sqlLength)
                .Int("PRECISION", f.sqlPrecision);
            (void)Sysdb().Insert(fld, fr.Data());
        }
        ++tableid;
    }
}

namespace {

// Deletes every record of the table whose key equals probe's; the deleted records go to out
// when it is given.
void DeleteMatching(RecordStore& store, int table, int key, const uint8_t* probe, std::vector<StoredRecord>* out)
{
    int64_t id = 0;
    // Each round looks for the first match again, so the loop ends only because the record found
    // is deleted. That is why a delete that removes nothing throws: the same record would be found
    // forever.
    while (store.FindFirstId(table, key, probe, id)) {
        StoredRecord rec;
        // The record has to be read before it is deleted, as its content is gone afterwards.
        if (out != nullptr && store.ReadById(table, id, rec))
            out->push_back(std::move(rec));
        if (!store.Delete(table, id))
            throw KvodbError(kWriteError, "a catalogue row vanished while it was deleted", KVO_POS);
    }
}

} // namespace

// Undoes AddCatalogueRows, inside the caller's transaction. The fields go first because they name
// both the database and the table numbers; in a legacy catalogue they are the only link from a
// database to its TABLES rows.
void Server::RemoveCatalogueRows(const std::string& name, int32_t dbid)
{
    RecordStore& sysdb = Sysdb();
    const SchemaDef& sys = sysdb.Schema();
    int tsp = TableIndex(sys, "TABLESPACE");
    int tab = TableIndex(sys, "TABLES");
    int fld = TableIndex(sys, "FIELDS");
    const TableDef& tabDef = sys.tables[static_cast<std::size_t>(tab)];
    const TableDef& fldDef = sys.tables[static_cast<std::size_t>(fld)];

    // The fields of the database, and the tables they belong to.
    std::vector<StoredRecord> fields;
    Row fieldProbe(fldDef);
    fieldProbe.Bytes("TSPNAME", name);
    DeleteMatching(sysdb, fld, FieldIndex(sys, fld, "TSPNAME"), fieldProbe.Data(), &fields);
    const int fieldTableId = FieldIndex(sys, fld, "TABLEID");
    // A table has one field row per field, so numbers repeat: rows with 7, 7 and 8 reduce to 7 and
    // 8, and each table is deleted once.
    std::set<int64_t> tableids;
    for (const StoredRecord& f : fields)
        tableids.insert(GetFieldInt(fldDef.fields[static_cast<std::size_t>(fieldTableId)], f.data.data()));
    const int tableIdKey = FieldIndex(sys, tab, "TABLEID");
    for (int64_t tableid : tableids) {
        Row probe(tabDef);
        probe.Int("TABLEID", tableid);
        DeleteMatching(sysdb, tab, tableIdKey, probe.Data(), nullptr);
    }
    // A current catalogue also names the database's number in its tables (which finds a
    // table without fields).
    if (generation_ == CatalogueGeneration::Current) {
        // Tables already removed through their fields are no longer found here, so this pass
        // deletes just what the first one missed.
        Row probe(tabDef);
        probe.Int("ID", dbid);
        DeleteMatching(sysdb, tab, FieldIndex(sys, tab, "ID"), probe.Data(), nullptr);
    }
    Row space(sys.tables[static_cast<std::size_t>(tsp)]);
    space.Bytes("NAME", name);
    DeleteMatching(sysdb, tsp, FieldIndex(sys, tsp, "NAME"), space.Data(), nullptr);
}

// Working names of database files: "<NAME>.db.new" is built before the catalogue lists the
// database, "<NAME>.db.dropped" is where a drop moves the file before it commits. The
// catalogue decides what they become: RepairFiles moves a listed database's working file into
// place and removes those of databases the catalogue does not list.
namespace {

// These must match the ".new" and ".dropped" that CreateDatabase, DropDatabase and RepairFiles
// append to DatabasePath. With another spelling, WorkingFiles would not find the leftovers of a
// crash.
constexpr std::string_view kNewSuffix = ".db.new";
constexpr std::string_view kDroppedSuffix = ".db.dropped";

bool EndsWith(std::string_view s, std::string_view suffix)
{
    // The text must be longer than the suffix, so a file called just ".db.new" does not yield an
    // empty database name.
    return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Database names that have a working file in the folder.
std::set<std::string> WorkingFiles(const std::string& folder)
{
    // "SALES.db.new" and "SALES.db.dropped" both yield SALES, held once in the set. A folder that
    // cannot be read yields no names.
    std::set<std::string> out;
    std::vector<std::string> entries;
    if (Fs().ListDir(folder, entries) != 0)
        return out;
    for (const std::string& entry : entries) {
        std::string_view n = entry;
        for (std::string_view suffix : { kNewSuffix, kDroppedSuffix })
            if (EndsWith(n, suffix)) {
                std::string name(n.substr(0, n.size() - suffix.size()));
                // SYSDB's working file belongs to Init, not to a create or drop. Foreign files
                // whose names are not valid database names are left alone, and DatabasePath would
                // throw on them later.
                if (IsValidName(name) && name != kSysdbName)
                    out.insert(name);
            }
    }
    return out;
}

// Unlike RemoveDatabaseFiles, this leaves the database file itself in place.
void RemoveLogs(const std::string& path)
{
    for (const char* suffix : { "-wal", "-shm", "-journal" })
        (void)Fs().RemoveFile(path + suffix);
}

void Rename(const std::string& from, const std::string& to)
{
    if (int err = Fs().Rename(from, to); err != 0)
        throw KvodbError(
            kWriteError, "cannot rename " + from + " to " + to + ": " + std::strerror(err), KVO_POS);
}

} // namespace

// Reads only and takes no write lock, so that an ordinary open need not wait for one. The answer
// may be outdated at once; RepairFiles therefore collects its own lists again under the lock.
bool Server::FilesOutOfStep()
{
    if (pg_)
        return false;
    if (!WorkingFiles(folder_).empty())
        return true;
    for (const DatabaseInfo& d : Databases())
        if (d.name != kSysdbName && !Exists(DatabasePath(d.name)))
            return true;
    return false;
}

// Callers hold a transaction on SYSDB, so no other process can change the catalogue between
// reading it and moving files. It may be repeated freely: with everything in place it changes
// nothing.
void Server::RepairFiles()
{
    if (pg_)
        return; // no files: the schemas change with the catalogue's transaction
    // Collects the names to examine: those with a working file, plus listed databases whose own
    // file is missing.
    std::set<std::string> names = WorkingFiles(folder_);
    std::set<std::string> listed;
    for (const DatabaseInfo& d : Databases())
        if (d.name != kSysdbName) {
            listed.insert(d.name);
            if (!Exists(DatabasePath(d.name)))
                names.insert(d.name);
        }
    bool changed = false;
    for (const std::string& name : names) {
        std::string path = DatabasePath(name);
        std::string fresh = path + ".new";
        std::string dropped = path + ".dropped";
        if (listed.count(name) != 0) {
            // With a file at the final name, nothing is moved over it.
            if (Exists(path))
                continue;
            if (Exists(dropped)) {
                // A drop that did not commit: the file goes back, to its own log.
                Rename(dropped, path);
                changed = true;
            } else if (Exists(fresh)) {
                // A create that committed: its file is complete; a log under the final name
                // belongs to an older file of that name.
                RemoveLogs(path);
                Rename(fresh, path);
                changed = true;
            }
            continue;
        }
        // Not listed: a create that did not commit or a drop that did.
        for (const std::string& gone : { fresh, dropped })
            if (Exists(gone)) {
                // Takes the working file together with any logs written under the working name.
                RemoveDatabaseFiles(gone);
                changed = true;
            }
        // A drop moves just the database file, so its logs stay behind under the final name. They
        // go once no file of that name exists; left there, a later database of the same name would
        // meet foreign logs.
        if (!Exists(path))
            RemoveLogs(path);
    }
    if (changed)
        SyncFolder(folder_);
}

void Server::RepairFilesIfFree()
{
    if (!FilesOutOfStep())
        return;
    // Another process holding the write lock is creating or dropping, and repairs after
    // itself; a lock that is not free at once is left to it.
    RecordStore& db = Sysdb();
    // With no waiting time, a held lock is reported as kTimeout at once instead of delaying the
    // open.
    db.SetBusyTimeout(0);
    try {
        StoreTransaction tx(db);
        // The short timeout was meant for getting the lock only; the repair itself runs with the
        // normal one. The handler restores it too, since a failed lock attempt never reaches this
        // line.
        db.SetBusyTimeout(busyMs_);
        RepairFiles();
        tx.Commit();
    } catch (const KvodbError& e) {
        db.SetBusyTimeout(busyMs_);
        // Only the busy lock is passed over. Other errors, such as a failed rename, reach the
        // caller of Open.
        if (e.GetCode() != kTimeout)
            throw;
    }
}

// Parses the schema, settles the database number, builds the store and lists it. A nonzero dbid
// overrides the number in the schema text, and if both are zero the next free number is chosen.
// The returned info carries the number actually used.
DatabaseInfo Server::CreateDatabase(const std::string& schemaText, const std::string& source, int32_t dbid)
{
    SchemaDef schema = ParseSchema(schemaText, source);
    if (schema.name == kSysdbName)
        throw KvodbError(kAlreadyOpen, "SYSDB is the system database of every server", KVO_POS);
    {
        // Opened before the checks, so that no other process can take the name or the number
        // between the check and the insert.
        StoreTransaction tx(Sysdb());
        // Clears up after an earlier crash first; otherwise leftovers of a database with this name
        // could be mistaken for current files.
        RepairFiles();
        if (FindDatabase(schema.name))
            throw KvodbError(kAlreadyOpen, "database " + schema.name + " exists already", KVO_POS);
        if (dbid != 0)
            schema.dbid = dbid;
        std::vector<DatabaseInfo> all = Databases();
        if (schema.dbid == 0) {
            // Automatic numbers start at 20, above SYSDB's 19, and follow the highest one in use:
            // with 19, 20 and 25 listed the result is 26, and the gap is not filled. The largest
            // 32-bit number is skipped, as adding 1 to it would overflow.
            int32_t next = 20;
            for (const DatabaseInfo& d : all)
                if (d.dbid >= next && d.dbid < 2147483647)
                    next = d.dbid + 1;
            schema.dbid = next;
        }
        // Comes after both ways of choosing the number, so it also stops a 19 given by the caller
        // or written in the schema text.
        if (schema.dbid == kSysdbId)
            throw KvodbError(kBadDatabaseId, "the number 19 belongs to SYSDB", KVO_POS);
        for (const DatabaseInfo& d : all)
            if (d.dbid == schema.dbid)
                throw KvodbError(kBadDatabaseId,
                    "database number " + std::to_string(schema.dbid) + " belongs to " + d.name, KVO_POS);

        if (pg_) {
            // The schema is made inside the catalogue's transaction: both commit or neither.
            catalogue_->CreateDatabaseStore(schema.name, schema, schemaText);
            AddCatalogueRows(schema);
            tx.Commit();
            return DatabaseInfo { schema.name, schema.dbid, schema.version };
        }
        std::string path = DatabasePath(schema.name);
        std::string temp = path + ".new";
        // RepairFiles has already run, so a file here belongs to no listed database. It is refused
        // rather than overwritten, because its content may matter to someone.
        if (Exists(path))
            throw KvodbError(kWriteError, path + " exists already but is not in the catalogue", KVO_POS);
        RemoveDatabaseFiles(temp);
        // The file is complete and on disk before the catalogue names it; until then a crash
        // leaves only a working file that the next repair removes.
        try {
            Step("create: building the file");
            // The file's own record of its number (kvo_meta) wins over the schema text's.
            catalogue_->CreateDatabaseStore(temp, schema, schemaText);
            Step("create: file built");
            AddCatalogueRows(schema);
            Step("create: rows added");
            // The decisive moment: before it, the handler deletes the working file and the
            // database never existed; after it, the database is listed and the file merely waits
            // for its final name.
            tx.Commit();
        } catch (...) {
            RemoveDatabaseFiles(temp);
            throw;
        }
    }
    // The block above has ended its transaction by now; SettleFiles opens one of its own on the
    // same store.
    Step("create: committed");
    // Listed now: the file moves into place here, or at the next repair after a crash.
    SettleFiles();
    return DatabaseInfo { schema.name, schema.dbid, schema.version };
}

// Removes the catalogue rows and the database together. A file is first renamed, then the rows are
// committed, and the renamed file is deleted last, so a failure before the commit can still bring
// the data back.
void Server::DropDatabase(std::string_view name)
{
    std::string upper = UpperAscii(name);
    // SYSDB has a TABLESPACE row like other databases, so the lookup below would find it and its
    // rows would be deleted.
    if (upper == kSysdbName)
        throw KvodbError(kNoRight, "SYSDB cannot be dropped", KVO_POS);
    {
        StoreTransaction tx(Sysdb());
        RepairFiles();
        std::optional<DatabaseInfo> info = FindDatabase(upper);
        if (!info)
            throw KvodbError(kUnknownDatabase, "no database " + upper, KVO_POS);
        RemoveCatalogueRows(upper, info->dbid);
        Step("drop: rows deleted");
        if (pg_) {
            (void)PgDatabase::Drop(*pg_, upper);
            tx.Commit();
            return;
        }
        // Moved aside before the commit, so that a listed database always has its file at
        // its name or at the working name a repair moves back.
        std::string path = DatabasePath(upper);
        std::string dropped = path + ".dropped";
        // A listed database may already lack its file even after the repair; then its rows are
        // dropped and there is nothing to move.
        bool moved = Exists(path);
        if (moved) {
            Rename(path, dropped);
            // Flushes the new name before the commit, so that the folder on disk does not lag
            // behind the catalogue.
            SyncFolder(folder_);
        }
        Step("drop: file moved");
        try {
            tx.Commit();
        } catch (...) {
            // Puts the file back at once, as the database is still listed. If this fails, the next
            // repair finds the ".dropped" file and does the same.
            if (moved)
                (void)Fs().Rename(dropped, path);
            throw;
        }
    }
    Step("drop: committed");
    // Not listed now: the file goes here, or at the next repair after a crash.
    SettleFiles();
}

// Declared noexcept, so an exception of a type not caught below would end the process. Code added
// to RepairFiles must keep to these two types.
void Server::SettleFiles() noexcept
{
    // The catalogue commit has decided the command; a failure here only delays the files,
    // which the next repair (this server's next command or open, or another process's) puts
    // in step.
    try {
        StoreTransaction tx(Sysdb());
        RepairFiles();
        tx.Commit();
    } catch (const KvodbError&) {
    } catch (const std::bad_alloc&) {
    }
}

// ---- users

std::vector<UserInfo> Server::Users()
{
    // Copies number, name and state, and leaves the password hash out; StoredUsers is the call
    // that includes it.
    std::vector<UserInfo> out;
    for (const StoredUser& u : catalogue_->Users())
        out.push_back(UserInfo { u.userid, u.name, u.enabled });
    return out;
}

// Proves the key against data written with it: each user's scrambled name in DBUSER must
// unscramble to the plain name in the catalogue. Without it, a mistyped key would write rows that
// clients using the right key cannot match. On a server without users, a well-formed key is
// accepted as it is.
void Server::CheckKey(std::string_view key)
{
    if (!IsValidScramblerKey(key))
        throw KvodbError(kMissingParameter, "the scrambler key is not 8 decimal digits", KVO_POS);
    const SchemaDef& sys = Sysdb().Schema();
    int t = TableIndex(sys, "DBUSER");
    const TableDef& def = sys.tables[static_cast<std::size_t>(t)];
    int useridField = FieldIndex(sys, t, "USERID");
    const FieldDef& nameField = def.fields[static_cast<std::size_t>(FieldIndex(sys, t, "NAME"))];
    for (const UserInfo& u : Users()) {
        Row probe(def);
        probe.Int("USERID", u.userid);
        int64_t id = 0;
        StoredRecord rec;
        // A user without a DBUSER row offers nothing to compare and is passed over.
        if (!Sysdb().FindFirstId(t, useridField, probe.Data(), id) || !Sysdb().ReadById(t, id, rec))
            continue;
        if (Unscrambled(key, FieldText(nameField, rec.data.data())) != u.name)
            throw KvodbError(kMissingParameter,
                "the scrambler key is not the one the user table of this server was written with", KVO_POS);
    }
}

// Writes the DBUSER row that mirrors a user of the catalogue, replacing the row with that number
// or adding a new one. The caller holds the transaction and has checked the key.
void Server::WriteUserRow(const StoredUser& user, std::string_view key)
{
    const SchemaDef& sys = Sysdb().Schema();
    int t = TableIndex(sys, "DBUSER");
    const TableDef& def = sys.tables[static_cast<std::size_t>(t)];
    // "PSW" stays zero: the engine fills it for the logged-in user when a client reads the row.
    Row r(def);
    r.Int("USERID", user.userid).Bytes("NAME", Scrambled(key, user.name)).Int("ENABLED", user.enabled ? 1 : 0);
    int64_t id = 0;
    // The finished row doubles as the search probe, since its USERID is already filled in.
    if (Sysdb().FindFirstId(t, FieldIndex(sys, t, "USERID"), r.Data(), id))
        (void)Sysdb().Update(t, id, r.Data());
    else
        (void)Sysdb().Insert(t, r.Data());
}

int32_t Server::AddUser(std::string_view name, std::string_view password, bool enabled, std::string_view key,
    HashStrength strength)
{
    if (!IsValidUserName(name))
        throw KvodbError(kUnknownUser,
            "not a valid user name: \"" + std::string(name) + "\" (1 to 31 of letters, digits, _ . @ -)",
            KVO_POS);
    if (!IsValidPassword(password))
        throw KvodbError(kWrongPassword, "a password is 1 to 31 printable characters", KVO_POS);
    std::string upper = UpperAscii(name);
    // Hashing is slow by design, so it happens before the transaction opens and does not keep
    // others waiting for the lock.
    std::string hash = HashPassword(password, strength);
    StoreTransaction tx(Sysdb());
    CheckKey(key);
    if (catalogue_->FindUser(upper))
        throw KvodbError(kDuplicateKey, "user " + upper + " exists already", KVO_POS);
    const std::vector<StoredUser> users = catalogue_->Users();
    // Numbers start at 1 and continue from the last entry, which relies on Users() listing them in
    // ascending order.
    const StoredUser user { users.empty() ? 1 : users.back().userid + 1, upper, hash, enabled };
    // A user lives in two places, the catalogue's own record with the hash and the DBUSER row
    // without it. Both are written in one transaction so that they cannot drift apart.
    catalogue_->AddUser(user);
    WriteUserRow(user, key);
    tx.Commit();
    return user.userid;
}

// Includes the hashes, in the form AdoptUsers takes on another server.
std::vector<StoredUser> Server::StoredUsers()
{
    return catalogue_->Users();
}

// Takes over users with their numbers and hashes unchanged, so their passwords keep working
// without being known here, and replaces this server's volume identifier. A single clash in name
// or number throws before the commit, and then none of the users is added.
void Server::AdoptUsers(const std::vector<StoredUser>& users, std::string_view key, uint32_t volumeId)
{
    StoreTransaction tx(Sysdb());
    CheckKey(key);
    for (const StoredUser& user : users) {
        if (catalogue_->FindUser(user.name) || catalogue_->FindUser(user.userid))
            throw KvodbError(kDuplicateKey,
                "user " + user.name + " or number " + std::to_string(user.userid) + " exists already", KVO_POS);
        catalogue_->AddUser(user);
        WriteUserRow(user, key);
    }
    catalogue_->PutSetting(kVolumeIdKey, std::to_string(volumeId));
    tx.Commit();
}

// Expects the name in upper case, as AddUser stores it, and throws instead of returning an empty
// result.
StoredUser Server::UserNamed(const std::string& upperName)
{
    std::optional<StoredUser> user = catalogue_->FindUser(upperName);
    if (!user)
        throw KvodbError(kUnknownUser, "no user " + upperName, KVO_POS);
    return *user;
}

// Changes both copies of a user and needs the caller's open transaction. The DBUSER row is rebuilt
// with its scrambled name, which is why even enabling a user requires the key.
void Server::UpdateUser(const StoredUser& user, std::string_view key)
{
    if (!catalogue_->UpdateUser(user))
        throw KvodbError(kUnknownUser, "no user " + user.name, KVO_POS);
    WriteUserRow(user, key);
}

void Server::SetEnabled(std::string_view name, bool enabled, std::string_view key)
{
    std::string upper = UpperAscii(name);
    StoreTransaction tx(Sysdb());
    CheckKey(key);
    // The user is read inside the transaction and written back whole, so a hash changed by someone
    // else just before is kept.
    StoredUser user = UserNamed(upper);
    user.enabled = enabled;
    UpdateUser(user, key);
    tx.Commit();
}

void Server::SetPassword(
    std::string_view name, std::string_view password, std::string_view key, HashStrength strength)
{
    if (!IsValidPassword(password))
        throw KvodbError(kWrongPassword, "a password is 1 to 31 printable characters", KVO_POS);
    std::string upper = UpperAscii(name);
    std::string hash = HashPassword(password, strength);
    StoreTransaction tx(Sysdb());
    CheckKey(key);
    StoredUser user = UserNamed(upper);
    // Number, name and enabled state stay as read: a new password does not enable a disabled user.
    user.hash = hash;
    UpdateUser(user, key);
    tx.Commit();
}

// Removes the password copies in two stages that survive a crash: first the PSW fields are zeroed
// and marked "zeroed" in one transaction, then the store is compacted and marked "none". An
// interrupted run resumes at the stage the setting names.
void Server::DropStoredPasswords()
{
    // "zeroed": the rows are, but the file may still hold old images; "none": done.
    auto state = [&] { return catalogue_->Setting(kPasswordCopyKey).value_or(std::string()); };
    if (state() == "none")
        return;
    {
        StoreTransaction tx(Sysdb());
        // Read again under the lock, because another process may have done the work since the
        // first look. Returning here loses nothing, as nothing has been written yet.
        std::string now = state();
        if (now == "none")
            return;
        if (now != "zeroed") {
            const SchemaDef& sys = Sysdb().Schema();
            int t = TableIndex(sys, "DBUSER");
            const TableDef& def = sys.tables[static_cast<std::size_t>(t)];
            const FieldDef& psw = def.fields[static_cast<std::size_t>(FieldIndex(sys, t, "PSW"))];
            // The rows are gathered first and the cursor is closed before the updates, so the
            // table does not change under a running scan.
            std::vector<StoredRecord> rows;
            {
                std::unique_ptr<Cursor> c = Sysdb().OpenCursor(t, -1);
                StoredRecord rec;
                while (c->Move(StoreMove::Next, rec))
                    rows.push_back(rec);
            }
            for (StoredRecord& rec : rows) {
                // Clears the bytes of PSW alone and leaves the rest of the row, including the
                // scrambled name, as it was; no key is needed.
                std::fill_n(rec.data.begin() + psw.offset, psw.length, uint8_t { 0 });
                (void)Sysdb().Update(t, rec.id, rec.data.data());
            }
            catalogue_->PutSetting(kPasswordCopyKey, "zeroed");
        }
        tx.Commit();
    }
    // The old row images may live on in free space and logs: the store is rebuilt. Another
    // connection in the way leaves it to the next open.
    try {
        catalogue_->Compact();
        // Reached only when the compaction succeeded. If it did not, the setting remains "zeroed"
        // and the next open tries again.
        catalogue_->PutSetting(kPasswordCopyKey, "none");
    } catch (const KvodbError& e) {
        if (e.GetCode() != kTimeout)
            throw;
    }
}

// Returns the user's number or throws a separate error for an unknown name, a wrong password and a
// disabled user.
int32_t Server::Authenticate(std::string_view name, std::string_view password)
{
    InitSodium();
    std::string upper = UpperAscii(name);
    std::optional<StoredUser> user = catalogue_->FindUser(upper);
    if (!user)
        throw KvodbError(kUnknownUser, "no user " + upper, KVO_POS);
    std::string pass = UpperAscii(password);
    // The stored hash text holds the salt and cost limits, so verification repeats the computation
    // with the values in force when the password was set.
    int rc = crypto_pwhash_str_verify(user->hash.c_str(), pass.data(), pass.size());
    sodium_memzero(pass.data(), pass.size());
    if (rc != 0)
        throw KvodbError(kWrongPassword, "wrong password for " + upper, KVO_POS);
    // Tested after the password, so that the disabled state is reported only to a caller who gave
    // the right one.
    if (!user->enabled)
        throw KvodbError(kUserDisabled, "user " + upper + " is disabled", KVO_POS);
    return user->userid;
}

} // namespace kvodb
