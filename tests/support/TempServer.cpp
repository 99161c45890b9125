/*
 * Sets up a database server for a test, as a folder or inside a PostgreSQL database, and opens
 * client sessions on it. TempServer keeps only the text that names the server, and its set-up
 * methods each open the engine's Server from it afresh. TempSession does not use the engine: it
 * calls whatever entries are in the process-wide function table. A ClientLibrary therefore has to
 * be constructed before the session and destroyed after it, or the handler would be released
 * through other entries than those that made it.
 */
#include "support/TempServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "KvoCliStl/DbDesc.h"
#include "KvoCliStl/KvBlock.h"
#include "kvodbcli/admin/KvCsv.h"
#include "kvodbcli/catalogue/KvServer.h"
#include "kvodbcli/storage/postgres/PgSql.h"
#include "kvodbcli/storage/sqlite/KvSql.h"
#include "support/TempPgCluster.h"

namespace kvotest {

namespace {

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Looks the table up in the stored schema rather than by a fixed number; a negative index means
// that the schema has no such table.
void LoadCsv(kvodb::Server& server, const std::string& table, const std::string& file)
{
    std::unique_ptr<kvodb::RecordStore> db = server.OpenStore(server.DatabasePath(TempServer::kDatabase), 5000);
    const int t = db->Schema().FindTable(table);
    if (t < 0)
        throw std::runtime_error("the example schema has no table " + table);
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file);
    (void)kvodb::LoadCsv(*db, t, in, file, false);
}

// On PostgreSQL without a cluster every test of the program is skipped, with the reason.
class PgClusterCheck : public testing::Environment {
public:
    // This is usually the first call of Shared(), which remembers its outcome, so the servers made
    // later meet the same cluster or the same reason.
    void SetUp() override
    {
        if (!TempServer::OnPostgres())
            return;
        std::string why;
        if (!TempPgCluster::Shared(&why))
            GTEST_SKIP() << "no PostgreSQL cluster for the tests: " << why;
    }
};

// The initialiser registers the environment before main runs, and googletest then owns and deletes
// the object. The pointer exists only to make that call happen.
[[maybe_unused]] testing::Environment* const kPgClusterCheck = testing::AddGlobalTestEnvironment(new PgClusterCheck);

} // namespace

bool TempServer::OnPostgres()
{
    // The comparison is exact: an unset variable, "Postgres" or an empty text all select the
    // server folder.
    const char* backend = std::getenv("KVO_TEST_BACKEND");
    return backend && std::string(backend) == "postgres";
}

TempServer::~TempServer() = default;

std::string TempServer::ExamplesDir()
{
    return std::string(KVO_SOURCE_DIR) + "/kvodbcli/examples";
}

std::string TempServer::ExampleText(const std::string& file)
{
    return ReadText(ExamplesDir() + "/" + file);
}

TempServer::TempServer(bool legacyCatalogue)
    : TempServer(Contents::Demo, legacyCatalogue)
{
}

// dir_ is declared before folder_, so its path is ready here. The server gets a subfolder, which
// leaves the rest of the temporary folder to the test.
TempServer::TempServer(Contents contents, bool legacyCatalogue)
    : folder_((dir_.Path() / "server").string())
{
    if (OnPostgres()) {
        std::string why;
        // Only the socket folder of the shared object is used. Each server makes another database
        // there, so two servers in one test do not see each other's data.
        TempPgCluster* cluster = TempPgCluster::Shared(&why);
        if (!cluster)
            throw std::runtime_error("no PostgreSQL cluster for the test: " + why);
        // A database of its own on the cluster, reached through a service of its name.
        pg_ = std::make_shared<TempPgCluster>(cluster->Folder());
        // Replaces the folder path before Init, since everything below reaches the server by this
        // text, for example "pg:kvotest_4711_0000002a".
        folder_ = "pg:" + pg_->Service(pg_->Database());
    }
    kvodb::Server::Init(
        folder_, legacyCatalogue ? kvodb::CatalogueGeneration::Legacy : kvodb::CatalogueGeneration::Current);
    if (contents == Contents::Bare)
        return;
    std::unique_ptr<kvodb::Server> s = kvodb::Server::Open(folder_, 5000);
    const std::string examples = ExamplesDir();
    (void)s->CreateDatabase(ReadText(examples + "/demo.kvs"), "demo.kvs", 0);
    LoadCsv(*s, "customer", examples + "/demo-customers.csv");
    LoadCsv(*s, "orders", examples + "/demo-orders.csv");
    // Releases this Server before AddUser opens its own on the same folder.
    s.reset();
    AddUser(kUser, kPassword);
}

void TempServer::AddUser(const std::string& name, const std::string& password, bool enabled) const
{
    (void)kvodb::Server::Open(folder_, 5000)
        ->AddUser(name, password, enabled, kScramblerKey, kvodb::HashStrength::Test);
}

void TempServer::CreateDatabase(const std::string& schemaText) const
{
    (void)kvodb::Server::Open(folder_, 5000)->CreateDatabase(schemaText, "test schema", 0);
}

void TempServer::DropDatabase(const std::string& name) const
{
    kvodb::Server::Open(folder_, 5000)->DropDatabase(name);
}

std::string TempServer::DatabasePath(const std::string& name) const
{
    return kvodb::Server::Open(folder_, 5000)->DatabasePath(name);
}

// Works beneath the engine, on the file or the tables themselves. The path is a file name in a
// server folder and a schema name on PostgreSQL.
void TempServer::DamageDatabase(const std::string& name, Damage damage) const
{
    const std::string path = DatabasePath(name);
    if (pg_) {
        kvodb::PgConn c;
        c.Connect(kvodb::PgConnInfo(folder_));
        const std::string schema = kvodb::QuoteIdent(path);
        if (damage == Damage::Whole) {
            c.Exec("DELETE FROM " + schema + ".kvo_meta WHERE key = 'schema'", kvodb::PgWork::Write);
        } else {
            // The engine has to name the table while the schema is still readable: a first record
            // type X is stored in the table "T_X". The store is a temporary that is gone before
            // the DROP TABLE, and a schema without tables makes at(0) throw.
            const std::unique_ptr<kvodb::Server> s = kvodb::Server::Open(folder_, 5000);
            const std::string table = s->OpenStore(path, 5000)->Schema().tables.at(0).name;
            c.Exec("DROP TABLE " + schema + "." + kvodb::QuoteIdent("T_" + table), kvodb::PgWork::Write);
        }
        return;
    }
    if (damage == Damage::Whole) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "this is not a database file, not at all, just some bytes of text";
        if (!out.flush())
            throw std::runtime_error("cannot overwrite the file of " + name);
        return;
    }
    // The size check keeps at least the first 4096 bytes untouched. A file of 40960 bytes is
    // overwritten from offset 36864 to its end, and its length does not change.
    const auto size = std::filesystem::file_size(path);
    if (size <= 8192u)
        throw std::runtime_error("the file of " + name + " is too small to damage its last page only");
    // Opening for reading as well keeps the existing bytes; an output stream alone would truncate
    // the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 4096));
    const std::string junk(4096, '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    if (!f.flush())
        throw std::runtime_error("cannot damage the file of " + name);
}

void TempServer::AwaitSessionsEnded(int pid) const
{
    if (!pg_)
        return;
    kvodb::PgConn c;
    c.Connect(kvodb::PgConnInfo(folder_));
    kvodb::PgParams p;
    // The sessions are found by application name, "kvodb 4711" for client process 4711. The pid
    // inside the query is another number, that of the server process behind each session.
    p.Text("kvodb " + std::to_string(pid));
    // A session whose client is gone ends at once when told to; the call returns when it has.
    kvodb::PgResult r = c.Query("SELECT bool_and(pg_terminate_backend(pid, 60000)) FROM pg_stat_activity "
                                "WHERE application_name = $1::text",
        p, kvodb::PgWork::Read);
    // bool_and gives null when no session matched, which means there is nothing left to wait for.
    // A zero byte is a binary false: at least one session was still there after 60000
    // milliseconds.
    if (r.Rows() == 1 && !r.IsNull(0, 0) && r.Data(0, 0)[0] == 0)
        throw std::runtime_error("the sessions of process " + std::to_string(pid) + " did not end");
}

KvConnParams TempServer::Params(const std::string& user, const std::string& password) const
{
    return LogInParams(folder_, user, password, kDatabase);
}

std::string ClientLibrary::File()
{
    return KVO_CLIENT_LIBRARY;
}

ClientLibrary::ClientLibrary()
{
    // Loading comes first, so a failure throws with the process-wide table still unchanged.
    if (!loader_.Load(File()))
        throw std::runtime_error("cannot load " + File());
    saved_ = GetFunctionLoader().InstallEntries(loader_);
}

ClientLibrary::~ClientLibrary()
{
    // Runs before loader_ is destroyed. Nested objects must end in reverse order, because each
    // puts back the entries it found.
    GetFunctionLoader().InstallEntries(saved_);
}

TempSession::TempSession(const TempServer& server, int32_t dbid, const std::string& database)
    : dbid_(dbid)
    , database_(database)
{
    FunctionLoader& f = GetFunctionLoader();
    int32_t h = KVODBCLI_NO_HANDLER;
    // The entry is null when no library has been installed. handle_ is set only after success, so
    // otherwise the destructor has nothing to release.
    if (!f.pfCreateDbHandler || f.pfCreateDbHandler(&h) != 0) {
        ADD_FAILURE() << "no handler";
        return;
    }
    handle_ = h;
    const KvConnParams p = server.Params();
    // A failed log-in or open is recorded without stopping the constructor; handle_ is already
    // stored, so the handler is still released at the end.
    EXPECT_EQ(f.pfInitUserEx(handle_, &p), 0) << "log-in";
    EXPECT_EQ(f.pfOpenDbExA(handle_, dbid_, database_.c_str(), 0), 0) << "open " << database_;
}

TempSession::~TempSession()
{
    FunctionLoader& f = GetFunctionLoader();
    if (handle_ != KVODBCLI_NO_HANDLER && f.pfFreeDbHandler)
        (void)f.pfFreeDbHandler(handle_);
}

std::vector<uint8_t> TempSession::Image() const
{
    KvBlock block(KVO_POS);
    int32_t length = 0;
    const int32_t rc = KVO_PF(GetDbDescription)(handle_, dbid_, block.Out(), &length);
    EXPECT_EQ(rc, 0) << "description image";
    if (rc != 0 || !block.Get() || length < 0)
        return {};
    // The bytes are copied, so the result does not depend on the block. A failed call, a null
    // block or a negative length gives an empty vector instead.
    return std::vector<uint8_t>(block.Bytes(), block.Bytes() + length);
}

void TempSession::InitDesc(DbDesc& desc) const
{
    // The local vector keeps the image alive until Init returns; after a failed Image() Init is
    // given a size of 0.
    const std::vector<uint8_t> image = Image();
    desc.Init(image.data(), image.size(), database_, dbid_);
    desc.SetHandler(handle_);
}

} // namespace kvotest
