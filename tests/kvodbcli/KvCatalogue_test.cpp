// The catalogue store of a SYSDB file: settings, users, and their place in the record
// store's transactions.

#include "kvodbcli/storage/sqlite/KvCatalogue.h"

#include <gtest/gtest.h>

#include <functional>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/catalogue/KvServer.h"
#include "kvodbcli/storage/StoreTransaction.h"
#include "support/TempDir.h"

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

class KvCatalogueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = (dir / "SYSDB.db").string();
        const std::string text = SysdbSchemaText(CatalogueGeneration::Current);
        SqliteCatalogue::Create(path, ParseSchema(text, "SYSDB"), text);
        store = SqliteCatalogue::Open(path, 2000);
    }
    kvotest::TempDir dir;
    std::string path;
    std::unique_ptr<SqliteCatalogue> store;
};

TEST_F(KvCatalogueTest, CreateRefusesAnExistingFileAndLeavesIt)
{
    const std::string text = SysdbSchemaText(CatalogueGeneration::Current);
    store->PutSetting("volumeid", "77");
    store.reset();
    EXPECT_NE(CodeOf([&] { SqliteCatalogue::Create(path, ParseSchema(text, "SYSDB"), text); }), 0);
    EXPECT_EQ(SqliteCatalogue::Open(path, 2000)->Setting("volumeid"), "77");
}

TEST_F(KvCatalogueTest, SettingsAreReplacedAndMissingOnesAreNone)
{
    EXPECT_EQ(store->Setting("nothing"), std::nullopt);
    store->PutSetting("catalogue", "legacy");
    store->PutSetting("catalogue", "current");
    EXPECT_EQ(store->Setting("catalogue"), "current");
    // Open again: the value is stored.
    store = SqliteCatalogue::Open(path, 2000);
    EXPECT_EQ(store->Setting("catalogue"), "current");
}

TEST_F(KvCatalogueTest, UsersByNameAndNumber)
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
}

TEST_F(KvCatalogueTest, UsersAndSettingsFollowTheRecordTransaction)
{
    store->AddUser({ 1, "ANNA", "h1", true });
    const int t = store->Records().Schema().FindTable("TABLESPACE");
    std::vector<uint8_t> row(static_cast<std::size_t>(store->Records().RecordSize(t)), 0);
    {
        StoreTransaction tx(store->Records());
        store->AddUser({ 2, "BELA", "h2", true });
        ASSERT_TRUE(store->UpdateUser({ 1, "ANNA", "changed", false }));
        store->PutSetting("volumeid", "5");
        (void)store->Records().Insert(t, row.data());
    } // left without a commit
    EXPECT_EQ(store->Users().size(), 1u);
    EXPECT_EQ(store->FindUser(1)->hash, "h1");
    EXPECT_EQ(store->Setting("volumeid"), std::nullopt);
    EXPECT_EQ(store->Records().Count(t), 0);
    {
        StoreTransaction tx(store->Records());
        store->AddUser({ 2, "BELA", "h2", true });
        store->PutSetting("volumeid", "5");
        tx.Commit();
    }
    store = SqliteCatalogue::Open(path, 2000);
    EXPECT_EQ(store->Users().size(), 2u);
    EXPECT_EQ(store->Setting("volumeid"), "5");
}

TEST_F(KvCatalogueTest, CreateDatabaseStoreMakesAnEmptyStoreAndRefusesATakenName)
{
    const std::string text = "database shop 30\ntable item\n  field id l unique\n  field name c 20 key\n";
    const std::string location = (dir / "SHOP.db").string();
    store->CreateDatabaseStore(location, ParseSchema(text, "shop"), text);
    {
        std::unique_ptr<Database> db = Database::Open(location, 2000);
        EXPECT_EQ(db->Schema().name, "SHOP");
        EXPECT_EQ(db->Schema().dbid, 30);
        EXPECT_EQ(db->Count(0), 0);
    }
    EXPECT_NE(CodeOf([&] { store->CreateDatabaseStore(location, ParseSchema(text, "shop"), text); }), 0);
    EXPECT_EQ(Database::Open(location, 2000)->Schema().name, "SHOP");
}

TEST_F(KvCatalogueTest, CompactKeepsWhatIsStored)
{
    store->AddUser({ 1, "ANNA", "h1", true });
    store->PutSetting("volumeid", "5");
    store->Compact();
    EXPECT_EQ(store->FindUser("ANNA")->hash, "h1");
    EXPECT_EQ(store->Setting("volumeid"), "5");
}

} // namespace
