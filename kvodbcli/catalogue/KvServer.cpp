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
#include "platform/FileSystem.h"

namespace kvodb {

namespace {

// kvo_meta key whose value "none" records that "dbuser" holds no password copies (servers
// written by older engines stored them).
const char* const kPasswordCopyKey = "pswcopy";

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
    explicit Row(const TableDef& t)
        : table_(t)
        , data_(static_cast<std::size_t>(t.dataSize), 0)
    {
    }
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

void RemoveDatabaseFiles(const std::string& path)
{
    for (const char* suffix : { "", "-wal", "-shm", "-journal" })
        (void)Fs().RemoveFile(path + suffix);
}

void InitSodium()
{
    if (sodium_init() < 0)
        throw KvodbError(kServerError, "libsodium cannot be initialised", KVO_POS);
}

StepHook g_stepHook = nullptr;

void Step(const char* step)
{
    if (g_stepHook != nullptr)
        g_stepHook(step);
}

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
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

std::string ResolveServer(std::string_view server, std::string_view root)
{
    if (!server.empty() && server[0] == '/') {
        if (server.find('\0') != std::string_view::npos)
            throw KvodbError(kUnknownService, "not a valid server path", KVO_POS);
        return NormalisedFolder(server);
    }
    bool ok = !server.empty() && server != "." && server != "..";
    for (char c : server)
        ok = ok
            && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'
                || c == '-' || c == '.');
    if (!ok)
        throw KvodbError(kUnknownService,
            "not a valid server name: \"" + std::string(server)
                + "\" (an absolute path, or a folder name of letters, digits, _ - .)",
            KVO_POS);
    return std::string(root) + "/" + std::string(server);
}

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
    if (Fs().ListDir(folder, names) != 0)
        return;
    std::string other;
    for (const std::string& n : names) {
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

void Server::Init(const std::string& given, CatalogueGeneration generation)
{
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
    for (std::size_t pos = 1; pos != std::string::npos;) {
        pos = folder.find('/', pos + 1);
        std::string part = folder.substr(0, pos);
        if (IsDirectory(part))
            continue;
        if (int err = Fs().MakeDir(part, 0700); err != 0) {
            for (auto it = created.rbegin(); it != created.rend(); ++it)
                (void)Fs().RemoveDir(*it);
            throw KvodbError(kNoFolder, "cannot create " + part + ": " + std::strerror(err), KVO_POS);
        }
        created.push_back(part);
    }
    if (Exists(sysdb))
        throw KvodbError(kAlreadyOpen, folder + " already holds a server", KVO_POS);
    try {
        RemoveDatabaseFiles(temp);
        std::string text = SysdbSchemaText(generation);
        SchemaDef schema = ParseSchema(text, "SYSDB");
        Database::Create(temp, schema, text);
        {
            Server s;
            s.folder_ = folder;
            s.generation_ = generation;
            s.sysdb_ = Database::Open(temp, 5000);
            SqlDb& db = s.sysdb_->Sql();
            SqlTransaction tx(db);
            db.Exec("CREATE TABLE kvo_users(userid INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
                    "pwhash TEXT NOT NULL, enabled INTEGER NOT NULL)");
            InitSodium();
            SqlStmt meta(db, "INSERT INTO kvo_meta(key, value) VALUES(?, ?)");
            meta.Bind(1, std::string_view("catalogue"))
                .Bind(2, std::string_view(generation == CatalogueGeneration::Current ? "current" : "legacy"))
                .Run();
            meta.Bind(1, std::string_view("volumeid"))
                .Bind(2, static_cast<int64_t>(randombytes_random()))
                .Run();
            meta.Bind(1, std::string_view(kPasswordCopyKey)).Bind(2, std::string_view("none")).Run();
            s.AddCatalogueRows(schema);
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

std::unique_ptr<Server> Server::Open(const std::string& folder, int busyMs)
{
    std::string sysdb = folder + "/SYSDB.db";
    if (!IsDirectory(folder) || !Exists(sysdb))
        throw KvodbError(kUnknownService, "no server at " + folder, KVO_POS);
    std::unique_ptr<Server> s(new Server());
    s->folder_ = folder;
    s->sysdb_ = Database::Open(sysdb, busyMs);
    SqlStmt meta(s->sysdb_->Sql(), "SELECT value FROM kvo_meta WHERE key = 'catalogue'");
    if (meta.Step() && meta.Text(0) == "legacy")
        s->generation_ = CatalogueGeneration::Legacy;
    meta.Reset();
    s->busyMs_ = busyMs;
    s->DropStoredPasswords();
    s->RepairFilesIfFree();
    return s;
}

uint32_t Server::VolumeId()
{
    SqlStmt meta(sysdb_->Sql(), "SELECT value FROM kvo_meta WHERE key = 'volumeid'");
    return meta.Step() ? static_cast<uint32_t>(meta.Int(0)) : 0;
}

std::vector<DatabaseInfo> Server::Databases()
{
    const SchemaDef& s = sysdb_->Schema();
    int t = TableIndex(s, "TABLESPACE");
    const TableDef& table = s.tables[static_cast<std::size_t>(t)];
    RecordBlock block;
    sysdb_->All(t, block);
    std::vector<DatabaseInfo> out;
    auto field = [&](const char* n) -> const FieldDef& {
        return table.fields[static_cast<std::size_t>(FieldIndex(s, t, n))];
    };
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

std::optional<DatabaseInfo> Server::FindDatabase(std::string_view name)
{
    std::string upper = UpperAscii(name);
    for (DatabaseInfo& d : Databases())
        if (d.name == upper)
            return d;
    return std::nullopt;
}

std::string Server::DatabasePath(std::string_view name) const
{
    std::string upper = UpperAscii(name);
    if (!IsValidName(upper))
        throw KvodbError(kUnknownDatabase, "not a valid database name: " + std::string(name), KVO_POS);
    return folder_ + "/" + upper + ".db";
}

void Server::AddCatalogueRows(const SchemaDef& schema)
{
    const SchemaDef& sys = sysdb_->Schema();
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
    (void)sysdb_->Insert(tsp, space.Data());

    int64_t tableid = 1;
    {
        SqlStmt s(sysdb_->Sql(),
            "SELECT max(" + QuoteIdent("K_TABLEID") + ") FROM " + Database::TableSqlName(tabDef));
        if (s.Step() && !s.IsNull(0))
            tableid = s.Int(0) + 1;
    }
    for (const TableDef& t : schema.tables) {
        Row r(tabDef);
        if (generation_ == CatalogueGeneration::Current)
            r.Int("ID", schema.dbid);
        r.Int("TABLEID", tableid).Bytes("TABNAME", t.name);
        (void)sysdb_->Insert(tab, r.Data());
        for (const FieldDef& f : t.fields) {
            if (f.IsCompound())
                continue;
            Row fr(fldDef);
            fr.Int("TABLEID", tableid)
                .Bytes("TSPNAME", schema.name)
                .Bytes("FLDNAME", f.name)
                .Bytes("TABNAME", t.name)
                .Int("SQLTYPE", f.sqlType | (f.sqlFlag ? 0x100 : 0))
                .Int("LENGTH", f.sqlLength)
                .Int("PRECISION", f.sqlPrecision);
            (void)sysdb_->Insert(fld, fr.Data());
        }
        ++tableid;
    }
}

// Working names of database files: "<NAME>.db.new" is built before the catalogue lists the
// database, "<NAME>.db.dropped" is where a drop moves the file before it commits. The
// catalogue decides what they become: RepairFiles moves a listed database's working file into
// place and removes those of databases the catalogue does not list.
namespace {

constexpr std::string_view kNewSuffix = ".db.new";
constexpr std::string_view kDroppedSuffix = ".db.dropped";

bool EndsWith(std::string_view s, std::string_view suffix)
{
    return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Database names that have a working file in the folder.
std::set<std::string> WorkingFiles(const std::string& folder)
{
    std::set<std::string> out;
    std::vector<std::string> entries;
    if (Fs().ListDir(folder, entries) != 0)
        return out;
    for (const std::string& entry : entries) {
        std::string_view n = entry;
        for (std::string_view suffix : { kNewSuffix, kDroppedSuffix })
            if (EndsWith(n, suffix)) {
                std::string name(n.substr(0, n.size() - suffix.size()));
                if (IsValidName(name) && name != kSysdbName)
                    out.insert(name);
            }
    }
    return out;
}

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

void SyncFile(const std::string& path)
{
    if (int err = Fs().SyncFile(path); err != 0)
        throw KvodbError(kWriteError, "cannot write " + path + ": " + std::strerror(err), KVO_POS);
}

} // namespace

bool Server::FilesOutOfStep()
{
    if (!WorkingFiles(folder_).empty())
        return true;
    for (const DatabaseInfo& d : Databases())
        if (d.name != kSysdbName && !Exists(DatabasePath(d.name)))
            return true;
    return false;
}

void Server::RepairFiles()
{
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
                RemoveDatabaseFiles(gone);
                changed = true;
            }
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
    SqlDb& db = sysdb_->Sql();
    db.SetBusyTimeout(0);
    try {
        SqlTransaction tx(db);
        db.SetBusyTimeout(busyMs_);
        RepairFiles();
        tx.Commit();
    } catch (const KvodbError& e) {
        db.SetBusyTimeout(busyMs_);
        if (e.GetCode() != kTimeout)
            throw;
    }
}

DatabaseInfo Server::CreateDatabase(const std::string& schemaText, const std::string& source, int32_t dbid)
{
    SchemaDef schema = ParseSchema(schemaText, source);
    if (schema.name == kSysdbName)
        throw KvodbError(kAlreadyOpen, "SYSDB is the system database of every server", KVO_POS);
    SqlDb& db = sysdb_->Sql();
    {
        SqlTransaction tx(db);
        RepairFiles();
        if (FindDatabase(schema.name))
            throw KvodbError(kAlreadyOpen, "database " + schema.name + " exists already", KVO_POS);
        if (dbid != 0)
            schema.dbid = dbid;
        std::vector<DatabaseInfo> all = Databases();
        if (schema.dbid == 0) {
            int32_t next = 20;
            for (const DatabaseInfo& d : all)
                if (d.dbid >= next && d.dbid < 2147483647)
                    next = d.dbid + 1;
            schema.dbid = next;
        }
        if (schema.dbid == kSysdbId)
            throw KvodbError(kBadDatabaseId, "the number 19 belongs to SYSDB", KVO_POS);
        for (const DatabaseInfo& d : all)
            if (d.dbid == schema.dbid)
                throw KvodbError(kBadDatabaseId,
                    "database number " + std::to_string(schema.dbid) + " belongs to " + d.name, KVO_POS);

        std::string path = DatabasePath(schema.name);
        std::string temp = path + ".new";
        if (Exists(path))
            throw KvodbError(kWriteError, path + " exists already but is not in the catalogue", KVO_POS);
        RemoveDatabaseFiles(temp);
        // The file is complete and on disk before the catalogue names it; until then a crash
        // leaves only a working file that the next repair removes.
        try {
            Step("create: building the file");
            // The file's own record of its number (kvo_meta) wins over the schema text's.
            Database::Create(temp, schema, schemaText);
            SyncFile(temp);
            Step("create: file built");
            AddCatalogueRows(schema);
            Step("create: rows added");
            tx.Commit();
        } catch (...) {
            RemoveDatabaseFiles(temp);
            throw;
        }
    }
    Step("create: committed");
    // Listed now: the file moves into place here, or at the next repair after a crash.
    SqlTransaction tx(db);
    RepairFiles();
    tx.Commit();
    return DatabaseInfo { schema.name, schema.dbid, schema.version };
}

void Server::DropDatabase(std::string_view name)
{
    std::string upper = UpperAscii(name);
    if (upper == kSysdbName)
        throw KvodbError(kNoRight, "SYSDB cannot be dropped", KVO_POS);
    SqlDb& db = sysdb_->Sql();
    {
        SqlTransaction tx(db);
        RepairFiles();
        std::optional<DatabaseInfo> info = FindDatabase(upper);
        if (!info)
            throw KvodbError(kUnknownDatabase, "no database " + upper, KVO_POS);
        const SchemaDef& sys = sysdb_->Schema();
        std::string tsp
            = Database::TableSqlName(sys.tables[static_cast<std::size_t>(TableIndex(sys, "TABLESPACE"))]);
        std::string tab
            = Database::TableSqlName(sys.tables[static_cast<std::size_t>(TableIndex(sys, "TABLES"))]);
        std::string fld
            = Database::TableSqlName(sys.tables[static_cast<std::size_t>(TableIndex(sys, "FIELDS"))]);
        std::string tableid = QuoteIdent("K_TABLEID");
        std::string tspname = QuoteIdent("K_TSPNAME");
        SqlStmt(db,
            "DELETE FROM " + tab + " WHERE " + tableid + " IN (SELECT " + tableid + " FROM " + fld + " WHERE "
                + tspname + " = ?)")
            .BindBlob(1, upper.data(), upper.size())
            .Run();
        if (generation_ == CatalogueGeneration::Current)
            SqlStmt(db, "DELETE FROM " + tab + " WHERE " + QuoteIdent("K_ID") + " = ?")
                .Bind(1, int64_t { info->dbid })
                .Run();
        SqlStmt(db, "DELETE FROM " + fld + " WHERE " + tspname + " = ?")
            .BindBlob(1, upper.data(), upper.size())
            .Run();
        SqlStmt(db, "DELETE FROM " + tsp + " WHERE " + QuoteIdent("K_NAME") + " = ?")
            .BindBlob(1, upper.data(), upper.size())
            .Run();
        Step("drop: rows deleted");
        // Moved aside before the commit, so that a listed database always has its file at
        // its name or at the working name a repair moves back.
        std::string path = DatabasePath(upper);
        std::string dropped = path + ".dropped";
        bool moved = Exists(path);
        if (moved) {
            Rename(path, dropped);
            SyncFolder(folder_);
        }
        Step("drop: file moved");
        try {
            tx.Commit();
        } catch (...) {
            if (moved)
                (void)Fs().Rename(dropped, path);
            throw;
        }
    }
    Step("drop: committed");
    // Not listed now: the file goes here, or at the next repair after a crash.
    SqlTransaction tx(db);
    RepairFiles();
    tx.Commit();
}

// ---- users

std::vector<UserInfo> Server::Users()
{
    SqlStmt s(sysdb_->Sql(), "SELECT userid, name, enabled FROM kvo_users ORDER BY userid");
    std::vector<UserInfo> out;
    while (s.Step())
        out.push_back(UserInfo { static_cast<int32_t>(s.Int(0)), s.Text(1), s.Int(2) != 0 });
    return out;
}

void Server::CheckKey(std::string_view key)
{
    if (!IsValidScramblerKey(key))
        throw KvodbError(kMissingParameter, "the scrambler key is not 8 decimal digits", KVO_POS);
    const SchemaDef& sys = sysdb_->Schema();
    int t = TableIndex(sys, "DBUSER");
    const TableDef& def = sys.tables[static_cast<std::size_t>(t)];
    int useridField = FieldIndex(sys, t, "USERID");
    const FieldDef& nameField = def.fields[static_cast<std::size_t>(FieldIndex(sys, t, "NAME"))];
    for (const UserInfo& u : Users()) {
        Row probe(def);
        probe.Int("USERID", u.userid);
        int64_t id = 0;
        StoredRecord rec;
        if (!sysdb_->FindFirstId(t, useridField, probe.Data(), id) || !sysdb_->ReadById(t, id, rec))
            continue;
        if (Unscrambled(key, FieldText(nameField, rec.data.data())) != u.name)
            throw KvodbError(kMissingParameter,
                "the scrambler key is not the one the user table of this server was written with", KVO_POS);
    }
}

void Server::WriteUserRow(int32_t userid, std::string_view key)
{
    SqlStmt s(sysdb_->Sql(), "SELECT name, enabled FROM kvo_users WHERE userid = ?");
    s.Bind(1, int64_t { userid });
    if (!s.Step())
        throw KvodbError(kUnknownUser, "no user " + std::to_string(userid), KVO_POS);
    std::string name = s.Text(0);
    bool enabled = s.Int(1) != 0;
    s.Reset();
    const SchemaDef& sys = sysdb_->Schema();
    int t = TableIndex(sys, "DBUSER");
    const TableDef& def = sys.tables[static_cast<std::size_t>(t)];
    // "PSW" stays zero: the engine fills it for the logged-in user when a client reads the row.
    Row r(def);
    r.Int("USERID", userid).Bytes("NAME", Scrambled(key, name)).Int("ENABLED", enabled ? 1 : 0);
    int64_t id = 0;
    if (sysdb_->FindFirstId(t, FieldIndex(sys, t, "USERID"), r.Data(), id))
        (void)sysdb_->Update(t, id, r.Data());
    else
        (void)sysdb_->Insert(t, r.Data());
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
    std::string hash = HashPassword(password, strength);
    SqlDb& db = sysdb_->Sql();
    SqlTransaction tx(db);
    CheckKey(key);
    {
        SqlStmt s(db, "SELECT 1 FROM kvo_users WHERE name = ?");
        s.Bind(1, std::string_view(upper));
        if (s.Step())
            throw KvodbError(kDuplicateKey, "user " + upper + " exists already", KVO_POS);
    }
    int32_t userid = 1;
    {
        SqlStmt s(db, "SELECT max(userid) FROM kvo_users");
        if (s.Step() && !s.IsNull(0))
            userid = static_cast<int32_t>(s.Int(0) + 1);
    }
    SqlStmt(db, "INSERT INTO kvo_users(userid, name, pwhash, enabled) VALUES(?, ?, ?, ?)")
        .Bind(1, int64_t { userid })
        .Bind(2, std::string_view(upper))
        .Bind(3, std::string_view(hash))
        .Bind(4, int64_t { enabled ? 1 : 0 })
        .Run();
    StorePassword(userid, hash, key);
    tx.Commit();
    return userid;
}

int32_t Server::UserId(const std::string& upperName)
{
    SqlStmt s(sysdb_->Sql(), "SELECT userid FROM kvo_users WHERE name = ?");
    s.Bind(1, std::string_view(upperName));
    if (!s.Step())
        throw KvodbError(kUnknownUser, "no user " + upperName, KVO_POS);
    return static_cast<int32_t>(s.Int(0));
}

void Server::SetEnabled(std::string_view name, bool enabled, std::string_view key)
{
    std::string upper = UpperAscii(name);
    SqlDb& db = sysdb_->Sql();
    SqlTransaction tx(db);
    CheckKey(key);
    const int32_t userid = UserId(upper);
    SqlStmt(db, "UPDATE kvo_users SET enabled = ? WHERE userid = ?")
        .Bind(1, int64_t { enabled ? 1 : 0 })
        .Bind(2, int64_t { userid })
        .Run();
    WriteUserRow(userid, key);
    tx.Commit();
}

void Server::SetPassword(
    std::string_view name, std::string_view password, std::string_view key, HashStrength strength)
{
    if (!IsValidPassword(password))
        throw KvodbError(kWrongPassword, "a password is 1 to 31 printable characters", KVO_POS);
    std::string upper = UpperAscii(name);
    std::string hash = HashPassword(password, strength);
    SqlDb& db = sysdb_->Sql();
    SqlTransaction tx(db);
    CheckKey(key);
    const int32_t userid = UserId(upper);
    StorePassword(userid, hash, key);
    tx.Commit();
}

void Server::StorePassword(int32_t userid, const std::string& hash, std::string_view key)
{
    SqlStmt(sysdb_->Sql(), "UPDATE kvo_users SET pwhash = ? WHERE userid = ?")
        .Bind(1, std::string_view(hash))
        .Bind(2, int64_t { userid })
        .Run();
    WriteUserRow(userid, key);
}

void Server::DropStoredPasswords()
{
    SqlDb& db = sysdb_->Sql();
    // "zeroed": the rows are, but the file may still hold old images; "none": done.
    auto state = [&] {
        SqlStmt s(db, "SELECT value FROM kvo_meta WHERE key = ?");
        s.Bind(1, std::string_view(kPasswordCopyKey));
        return s.Step() ? s.Text(0) : std::string();
    };
    auto mark = [&](std::string_view value) {
        SqlStmt(db, "INSERT OR REPLACE INTO kvo_meta(key, value) VALUES(?, ?)")
            .Bind(1, std::string_view(kPasswordCopyKey))
            .Bind(2, value)
            .Run();
    };
    if (state() == "none")
        return;
    {
        SqlTransaction tx(db);
        std::string now = state();
        if (now == "none")
            return;
        if (now != "zeroed") {
            const SchemaDef& sys = sysdb_->Schema();
            int t = TableIndex(sys, "DBUSER");
            const TableDef& def = sys.tables[static_cast<std::size_t>(t)];
            const FieldDef& psw = def.fields[static_cast<std::size_t>(FieldIndex(sys, t, "PSW"))];
            std::vector<int64_t> ids;
            {
                SqlStmt s(db, "SELECT id FROM " + Database::TableSqlName(def));
                while (s.Step())
                    ids.push_back(s.Int(0));
            }
            for (int64_t id : ids) {
                StoredRecord rec;
                if (!sysdb_->ReadById(t, id, rec))
                    continue;
                std::fill_n(rec.data.begin() + psw.offset, psw.length, uint8_t { 0 });
                (void)sysdb_->Update(t, id, rec.data.data());
            }
            mark("zeroed");
        }
        tx.Commit();
    }
    // The old row images may live on in free pages and in the write-ahead log: rebuild the
    // file and empty the log. Another connection in the way leaves it to the next open.
    try {
        db.Exec("VACUUM");
        db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
        mark("none");
    } catch (const KvodbError& e) {
        if (e.GetCode() != kTimeout)
            throw;
    }
}

int32_t Server::Authenticate(std::string_view name, std::string_view password)
{
    InitSodium();
    std::string upper = UpperAscii(name);
    SqlStmt s(sysdb_->Sql(), "SELECT userid, pwhash, enabled FROM kvo_users WHERE name = ?");
    s.Bind(1, std::string_view(upper));
    if (!s.Step())
        throw KvodbError(kUnknownUser, "no user " + upper, KVO_POS);
    auto userid = static_cast<int32_t>(s.Int(0));
    std::string hash = s.Text(1);
    bool enabled = s.Int(2) != 0;
    s.Reset();
    std::string pass = UpperAscii(password);
    int rc = crypto_pwhash_str_verify(hash.c_str(), pass.data(), pass.size());
    sodium_memzero(pass.data(), pass.size());
    if (rc != 0)
        throw KvodbError(kWrongPassword, "wrong password for " + upper, KVO_POS);
    if (!enabled)
        throw KvodbError(kUserDisabled, "user " + upper + " is disabled", KVO_POS);
    return userid;
}

} // namespace kvodb
