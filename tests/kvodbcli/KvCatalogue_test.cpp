// The catalogue stores: settings, users, and their place in the record store's transactions,
// run against each store — the SYSDB file and the SYSDB schema of a PostgreSQL database on a
// throw-away cluster (skipped without the server programs) — and then what only the
// PostgreSQL one does: a creation that fails or rolls back leaves nothing, a database store
// goes with the transaction it was made in, compacting leaves no deleted row in the tables.

#include "kvodbcli/storage/sqlite/KvCatalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/catalogue/KvServer.h"
#include "kvodbcli/storage/StoreTransaction.h"
#include "kvodbcli/storage/postgres/PgCatalogue.h"
#include "kvodbcli/storage/postgres/PgDatabase.h"
#include "kvodbcli/storage/sqlite/KvDatabase.h"
#include "support/TempDir.h"
#include "support/TempPgCluster.h"

using namespace kvodb;

namespace {

int32_t CodeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const KvodbError& e) {
        return e.GetCode();
    }
    return 0;
}

const char* const kShopSchema = "database shop 30\ntable item\n  field id l unique\n  field name c 20 key\n";

enum class Kind { Sqlite, Postgres };

void PrintTo(Kind kind, std::ostream* os)
{
    *os << (kind == Kind::Sqlite ? "SQLite" : "PostgreSQL");
}

std::string KindName(const testing::TestParamInfo<Kind>& info)
{
    return info.param == Kind::Sqlite ? "SQLite" : "PostgreSQL";
}

// One catalogue per test: a SYSDB file in a folder of its own, or a PostgreSQL database of
// its own (the schema "SYSDB" is one per PostgreSQL database).
class CatalogueFixture {
public:
    explicit CatalogueFixture(Kind kind)
        : kind_(kind)
    {
    }

    // Makes the catalogue (on the cluster for PostgreSQL).
    void Make(kvotest::TempPgCluster* pg)
    {
        if (kind_ == Kind::Sqlite) {
            path_ = (dir_ / "SYSDB.db").string();
        } else {
            pg_ = pg;
            static int serial = 0;
            database_ = "kvocat_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
            // template0: nobody is connected to it, so parallel test processes cannot meet there.
            Admin("postgres")->Exec("CREATE DATABASE " + database_ + " TEMPLATE template0", PgWork::Write);
        }
        Create();
    }

    ~CatalogueFixture()
    {
        if (database_.empty())
            return;
        try {
            Admin("postgres")->Exec("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)", PgWork::Write);
        } catch (const KvodbError&) {
            // The cluster goes at the end of the process in any case.
        }
    }

    void Create() const
    {
        const std::string text = SysdbSchemaText(CatalogueGeneration::Current);
        const SchemaDef schema = ParseSchema(text, "SYSDB");
        if (kind_ == Kind::Sqlite) {
            SqliteCatalogue::Create(path_, schema, text);
        } else {
            PgSession session(ConnInfo());
            PgCatalogue::Create(session, schema, text);
        }
    }

    std::unique_ptr<CatalogueStore> Open(int busyMs = 10000) const
    {
        if (kind_ == Kind::Sqlite)
            return SqliteCatalogue::Open(path_, busyMs);
        return PgCatalogue::Open(std::make_shared<PgSession>(ConnInfo()), busyMs);
    }

    // Where a new database of that name is made.
    std::string Location(const std::string& name) const
    {
        return kind_ == Kind::Sqlite ? (dir_ / (name + ".db")).string() : name;
    }

    std::unique_ptr<RecordStore> OpenDatabase(const std::string& location) const
    {
        if (kind_ == Kind::Sqlite)
            return Database::Open(location, 2000);
        return PgDatabase::Open(ConnInfo(), location, 2000);
    }

    std::string ConnInfo() const { return pg_->ConnInfo(database_); }
    // A connection of the test's own to the catalogue's database.
    std::unique_ptr<PgConn> Connect() const { return Admin(database_); }

    // A connection of the test's own to a database of the cluster.
    std::unique_ptr<PgConn> Admin(const std::string& database) const
    {
        auto c = std::make_unique<PgConn>();
        c->Connect(pg_->ConnInfo(database));
        return c;
    }

private:
    Kind kind_;
    kvotest::TempDir dir_;
    std::string path_;
    kvotest::TempPgCluster* pg_ = nullptr;
    std::string database_;
};

// The PostgreSQL cluster, or null with the reason to skip when no server programs are
// installed; a server that is installed but does not start is a failure.
kvotest::TempPgCluster* Cluster(std::string* why)
{
    if (kvotest::TempPgCluster::BinDir(why).empty())
        return nullptr;
    kvotest::TempPgCluster* pg = kvotest::TempPgCluster::Shared(why);
    if (!pg)
        throw std::runtime_error("the PostgreSQL cluster does not start: " + *why);
    return pg;
}

class CatalogueContract : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        kvotest::TempPgCluster* pg = nullptr;
        if (GetParam() == Kind::Postgres) {
            std::string why;
            pg = Cluster(&why);
            if (!pg)
                GTEST_SKIP() << why;
        }
        fixture.Make(pg);
        store = fixture.Open();
    }

    void TearDown() override { store.reset(); }

    // A zeroed TABLESPACE record.
    std::vector<uint8_t> Row() const
    {
        const int t = store->Records().Schema().FindTable("TABLESPACE");
        return std::vector<uint8_t>(static_cast<std::size_t>(store->Records().RecordSize(t)), 0);
    }

    CatalogueFixture fixture { GetParam() };
    std::unique_ptr<CatalogueStore> store;
};

TEST_P(CatalogueContract, CreateRefusesAnExistingStoreAndLeavesIt)
{
    store->PutSetting("volumeid", "77");
    store.reset();
    EXPECT_NE(CodeOf([&] { fixture.Create(); }), 0);
    EXPECT_EQ(fixture.Open()->Setting("volumeid"), "77");
}

TEST_P(CatalogueContract, SettingsAreReplacedAndMissingOnesAreNone)
{
    EXPECT_EQ(store->Setting("nothing"), std::nullopt);
    store->PutSetting("catalogue", "legacy");
    store->PutSetting("catalogue", "current");
    store->PutSetting("empty", "");
    EXPECT_EQ(store->Setting("catalogue"), "current");
    // Open again: the values are stored.
    store = fixture.Open();
    EXPECT_EQ(store->Setting("catalogue"), "current");
    EXPECT_EQ(store->Setting("empty"), "");
    EXPECT_EQ(store->Setting("CATALOGUE"), std::nullopt);
}

TEST_P(CatalogueContract, UsersByNameAndNumber)
{
    store->AddUser({ 2, "BELA", "h2", false });
    store->AddUser({ 1, "ANNA", "h1", true });
    const std::vector<StoredUser> all = store->Users();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "ANNA");
    EXPECT_EQ(all[1].name, "BELA");
    ASSERT_TRUE(store->FindUser("BELA"));
    EXPECT_EQ(store->FindUser("BELA")->userid, 2);
    EXPECT_FALSE(store->FindUser("BELA")->enabled);
    EXPECT_EQ(store->FindUser(1)->hash, "h1");
    EXPECT_TRUE(store->FindUser(1)->enabled);
    EXPECT_FALSE(store->FindUser("bela")); // names are stored as given (upper case)
    EXPECT_FALSE(store->FindUser(3));

    struct Case {
        const char* what;
        StoredUser user;
        int32_t code;
    } cases[] = {
        { "name taken", { 3, "ANNA", "h", true }, kDuplicateKey },
        { "number taken", { 1, "CSABA", "h", true }, kDuplicateKey },
    };
    for (const Case& c : cases)
        EXPECT_EQ(CodeOf([&] { store->AddUser(c.user); }), c.code) << c.what;
    EXPECT_EQ(store->Users().size(), 2u);

    // An update changes the hash and the flag, never the name.
    EXPECT_TRUE(store->UpdateUser({ 2, "OTHER", "h2b", true }));
    EXPECT_EQ(store->FindUser(2)->name, "BELA");
    EXPECT_EQ(store->FindUser(2)->hash, "h2b");
    EXPECT_TRUE(store->FindUser(2)->enabled);
    EXPECT_FALSE(store->UpdateUser({ 9, "NOBODY", "h", true }));
    // The numbers at the ends of the range are numbers like any other.
    store->AddUser({ 2147483647, "MAX", "hm", true });
    store->AddUser({ -2147483647 - 1, "MIN", "hn", false });
    EXPECT_EQ(store->FindUser("MAX")->userid, 2147483647);
    EXPECT_EQ(store->Users().front().name, "MIN");
}

TEST_P(CatalogueContract, UsersAndSettingsFollowTheRecordTransaction)
{
    store->AddUser({ 1, "ANNA", "h1", true });
    const int t = store->Records().Schema().FindTable("TABLESPACE");
    std::vector<uint8_t> row = Row();
    {
        StoreTransaction tx(store->Records());
        store->AddUser({ 2, "BELA", "h2", true });
        ASSERT_TRUE(store->UpdateUser({ 1, "ANNA", "changed", false }));
        store->PutSetting("volumeid", "5");
        (void)store->Records().Insert(t, row.data());
        EXPECT_EQ(store->FindUser(2)->hash, "h2"); // seen inside
    } // left without a commit
    EXPECT_EQ(store->Users().size(), 1u);
    EXPECT_EQ(store->FindUser(1)->hash, "h1");
    EXPECT_EQ(store->Setting("volumeid"), std::nullopt);
    EXPECT_EQ(store->Records().Count(t), 0);
    {
        StoreTransaction tx(store->Records());
        store->AddUser({ 2, "BELA", "h2", true });
        // A write that fails leaves the transaction open with what came before it.
        EXPECT_EQ(CodeOf([&] { store->AddUser({ 3, "BELA", "h3", true }); }), kDuplicateKey);
        store->PutSetting("volumeid", "5");
        (void)store->Records().Insert(t, row.data());
        tx.Commit();
    }
    store = fixture.Open();
    EXPECT_EQ(store->Users().size(), 2u);
    EXPECT_FALSE(store->FindUser(3));
    EXPECT_EQ(store->Setting("volumeid"), "5");
    EXPECT_EQ(store->Records().Count(t), 1);
}

TEST_P(CatalogueContract, AWriteWaitsForAnotherConnectionsTransactionAndSeesOnlyItsCommit)
{
    std::unique_ptr<CatalogueStore> other = fixture.Open();
    other->Records().Begin();
    other->AddUser({ 1, "ANNA", "h1", true });
    other->PutSetting("volumeid", "5");

    std::unique_ptr<CatalogueStore> waiting = fixture.Open(100);
    EXPECT_FALSE(waiting->FindUser("ANNA"));
    EXPECT_EQ(waiting->Setting("volumeid"), std::nullopt);
    struct Case {
        const char* what;
        std::function<void()> write;
    } cases[] = {
        { "setting", [&] { waiting->PutSetting("other", "1"); } },
        { "new user", [&] { waiting->AddUser({ 2, "BELA", "h2", true }); } },
        { "user updated", [&] { (void)waiting->UpdateUser({ 1, "ANNA", "h", true }); } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(CodeOf(c.write), kTimeout) << c.what;
    EXPECT_EQ(waiting->Setting("other"), std::nullopt);

    other->Records().Commit();
    EXPECT_EQ(waiting->FindUser("ANNA")->hash, "h1");
    for (const Case& c : cases)
        EXPECT_EQ(CodeOf(c.write), 0) << c.what;
    EXPECT_EQ(other->Users().size(), 2u);
    EXPECT_EQ(other->Setting("other"), "1");
}

TEST_P(CatalogueContract, CreateDatabaseStoreMakesAnEmptyStoreAndRefusesATakenName)
{
    const std::string location = fixture.Location("SHOP");
    store->CreateDatabaseStore(location, ParseSchema(kShopSchema, "shop"), kShopSchema);
    {
        std::unique_ptr<RecordStore> db = fixture.OpenDatabase(location);
        EXPECT_EQ(db->Schema().name, "SHOP");
        EXPECT_EQ(db->Schema().dbid, 30);
        EXPECT_EQ(db->Count(0), 0);
    }
    EXPECT_NE(CodeOf([&] { store->CreateDatabaseStore(location, ParseSchema(kShopSchema, "shop"), kShopSchema); }),
        0);
    EXPECT_EQ(fixture.OpenDatabase(location)->Schema().name, "SHOP");
}

TEST_P(CatalogueContract, CompactKeepsWhatIsStoredAndIsRefusedInATransaction)
{
    store->AddUser({ 1, "ANNA", "h1", true });
    store->PutSetting("volumeid", "5");
    const int t = store->Records().Schema().FindTable("TABLESPACE");
    std::vector<uint8_t> row = Row();
    (void)store->Records().Insert(t, row.data());
    store->Compact();
    EXPECT_EQ(store->FindUser("ANNA")->hash, "h1");
    EXPECT_EQ(store->Setting("volumeid"), "5");
    EXPECT_EQ(store->Records().Count(t), 1);

    {
        StoreTransaction tx(store->Records());
        store->PutSetting("volumeid", "6");
        EXPECT_NE(CodeOf([&] { store->Compact(); }), 0);
        tx.Commit();
    }
    EXPECT_EQ(store->Setting("volumeid"), "6");
}

TEST_P(CatalogueContract, CompactTimesOutWhileAnotherConnectionWrites)
{
    std::unique_ptr<CatalogueStore> other = fixture.Open();
    other->Records().Begin();
    other->AddUser({ 1, "ANNA", "h1", true });
    std::unique_ptr<CatalogueStore> compacting = fixture.Open(100);
    EXPECT_EQ(CodeOf([&] { compacting->Compact(); }), kTimeout);
    other->Records().Commit();
    compacting->Compact();
    EXPECT_EQ(compacting->FindUser("ANNA")->hash, "h1");
}

INSTANTIATE_TEST_SUITE_P(Stores, CatalogueContract, testing::Values(Kind::Sqlite, Kind::Postgres), KindName);

// ---- the PostgreSQL catalogue only

class PgCatalogueTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        pg = Cluster(&why);
        if (!pg)
            GTEST_SKIP() << why;
        fixture.Make(pg);
    }

    bool SchemaExists(const std::string& name) const
    {
        PgSession session(fixture.ConnInfo());
        return PgDatabase::Exists(session, name);
    }

    kvotest::TempPgCluster* pg = nullptr;
    CatalogueFixture fixture { Kind::Postgres };
};

TEST_F(PgCatalogueTest, ADatabaseStoreGoesWithTheTransactionItWasMadeIn)
{
    std::unique_ptr<CatalogueStore> store = fixture.Open();
    for (bool commit : { false, true }) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        {
            StoreTransaction tx(store->Records());
            store->AddUser({ 1, "ANNA", "h1", true });
            store->CreateDatabaseStore("SHOP", ParseSchema(kShopSchema, "shop"), kShopSchema);
            EXPECT_FALSE(SchemaExists("SHOP")); // not seen by another connection before the commit
            if (commit)
                tx.Commit();
        }
        EXPECT_EQ(SchemaExists("SHOP"), commit);
        EXPECT_EQ(store->FindUser("ANNA").has_value(), commit);
    }
    EXPECT_EQ(fixture.OpenDatabase("SHOP")->Schema().dbid, 30);
    // A name that is no valid schema name makes nothing.
    EXPECT_NE(CodeOf([&] { store->CreateDatabaseStore("SHOP.new", ParseSchema(kShopSchema, "shop"), kShopSchema); }),
        0);
    EXPECT_FALSE(SchemaExists("SHOP.new"));
}

TEST_F(PgCatalogueTest, ADatabaseWithoutSystemSchemaHoldsNoServer)
{
    PgSession session(fixture.ConnInfo());
    ASSERT_TRUE(PgDatabase::Drop(session, PgCatalogue::kSchemaName));
    EXPECT_EQ(CodeOf([&] { (void)fixture.Open(); }), kUnknownService);
}

TEST_F(PgCatalogueTest, CreateIsAllOrNothingAndJoinsAnOpenTransaction)
{
    {
        PgSession session(fixture.ConnInfo());
        ASSERT_TRUE(PgDatabase::Drop(session, PgCatalogue::kSchemaName));
    }
    // A creation that fails at its last table: nothing is left, in or out of a transaction.
    std::unique_ptr<PgConn> admin = fixture.Connect();
    admin->Exec("CREATE FUNCTION refuse_users() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN "
                "IF EXISTS (SELECT 1 FROM pg_event_trigger_ddl_commands() WHERE object_identity LIKE '%kvo_users') "
                "THEN RAISE EXCEPTION 'refused'; END IF; END $$; "
                "CREATE EVENT TRIGGER refuse_users ON ddl_command_end EXECUTE FUNCTION refuse_users()",
        PgWork::Write);
    {
        SCOPED_TRACE("a transaction of its own");
        EXPECT_NE(CodeOf([&] { fixture.Create(); }), 0);
        EXPECT_FALSE(SchemaExists(PgCatalogue::kSchemaName));
    }
    const std::string text = SysdbSchemaText(CatalogueGeneration::Current);
    const SchemaDef schema = ParseSchema(text, "SYSDB");
    {
        SCOPED_TRACE("inside an open transaction");
        PgSession session(fixture.ConnInfo());
        session.Join("");
        PgDatabase::Create(session, ParseSchema(kShopSchema, "shop"), kShopSchema);
        EXPECT_NE(CodeOf([&] { PgCatalogue::Create(session, schema, text); }), 0);
        ASSERT_TRUE(session.InTransaction());
        EXPECT_TRUE(PgDatabase::Exists(session, "SHOP")); // what came before stays
        session.Leave(true);
        EXPECT_TRUE(SchemaExists("SHOP"));
        EXPECT_FALSE(SchemaExists(PgCatalogue::kSchemaName));
    }
    admin->Exec("DROP EVENT TRIGGER refuse_users", PgWork::Write);

    // Inside an open transaction the new catalogue commits or goes with it.
    for (bool commit : { false, true }) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        auto session = std::make_shared<PgSession>(fixture.ConnInfo());
        session->Join("");
        PgCatalogue::Create(*session, schema, text);
        std::unique_ptr<PgCatalogue> store = PgCatalogue::Open(session, 2000);
        store->PutSetting("volumeid", "9");
        session->Leave(commit);
        EXPECT_EQ(SchemaExists(PgCatalogue::kSchemaName), commit);
    }
    EXPECT_EQ(fixture.Open()->Setting("volumeid"), "9");
}

// Whether a text is in any page of a table's main file, dead rows included (pageinspect).
bool InPages(PgConn& c, const std::string& table, const std::string& text)
{
    PgParams p;
    p.Bytes(text.data(), text.size()).Text(table);
    PgResult r = c.Query("SELECT count(*)::int8 FROM generate_series(0, "
                         "(pg_relation_size($2::text::regclass) / current_setting('block_size')::int8) - 1) g "
                         "WHERE position($1::bytea IN get_raw_page($2::text, g::int8)) > 0",
        p, PgWork::Read);
    return r.Int(0, 0) > 0;
}

TEST_F(PgCatalogueTest, CompactLeavesNoImageOfWhatWasDeletedOrReplaced)
{
    std::unique_ptr<PgConn> admin = fixture.Connect();
    try {
        admin->Exec("CREATE EXTENSION IF NOT EXISTS pageinspect", PgWork::Write);
    } catch (const KvodbError& e) {
        GTEST_SKIP() << "pageinspect is not installed: " << e.what();
    }
    std::unique_ptr<CatalogueStore> store = fixture.Open();
    const int t = store->Records().Schema().FindTable("TABLESPACE");
    std::vector<uint8_t> row(static_cast<std::size_t>(store->Records().RecordSize(t)), 0);
    const std::string marker = "OLDIMAGE_4711";
    std::copy(marker.begin(), marker.end(), row.begin() + 8);

    struct Case {
        const char* what;
        std::string table;
        std::function<void()> write; // leaves marker in a dead row only
    } cases[] = {
        { "a replaced hash", "\"SYSDB\".kvo_users",
            [&] {
                store->AddUser({ 1, "ANNA", marker, true });
                ASSERT_TRUE(store->UpdateUser({ 1, "ANNA", "new", true }));
            } },
        { "a replaced setting", "\"SYSDB\".kvo_settings",
            [&] {
                store->PutSetting("secret", marker);
                store->PutSetting("secret", "none");
            } },
        { "a deleted record", "\"SYSDB\".\"T_TABLESPACE\"",
            [&] { ASSERT_TRUE(store->Records().Delete(t, store->Records().Insert(t, row.data()))); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.write();
        EXPECT_TRUE(InPages(*admin, c.table, marker)); // the dead row is still there
    }
    // A snapshot of another connection to the cluster, however short (a backend that is
    // starting takes one), keeps a deleted row while it lasts: the compaction is run again
    // until the rows are gone, a bounded number of times.
    const auto anyLeft = [&] {
        return std::any_of(std::begin(cases), std::end(cases),
            [&](const Case& c) { return InPages(*admin, c.table, marker); });
    };
    store->Compact();
    for (int again = 0; again < 100 && anyLeft(); ++again)
        store->Compact();
    for (const Case& c : cases)
        EXPECT_FALSE(InPages(*admin, c.table, marker)) << c.what;
    EXPECT_EQ(store->FindUser(1)->hash, "new");
    EXPECT_EQ(store->Setting("secret"), "none");
}

} // namespace
