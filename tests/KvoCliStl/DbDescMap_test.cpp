// The map of open databases on the programmable fake client library: the calls it makes and
// their order, what it does with every answer, the descriptors and dictionaries it keeps,
// and the resolution of dotted names.

#include "KvoCliStl/DbDescMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "KvoCliStl/DbDescError.h"
#include "KvoUtils/KvoErrorBox.h"
#include "support/ExpectError.h"
#include "support/FakeClientLib.h"
#include "support/ImageBuilder.h"

using kvotest::Bytes;
using kvotest::ExpectDbError;
using kvotest::FakeClientLib;
using kvotest::FakeReply;

namespace {

// Checks the map call by call against a scripted client library: which entries it uses, in what
// order and with what arguments, and what it keeps after an answer. The fake describes only a
// database marked open, so a first open runs as ask, open, ask again, load. SYSDB's rows come from
// an in-memory catalogue laid out by a parsed SYSDB image, and that image must match the one the
// map loads. Tests add rows, replace images or force answers, then compare calls, descriptors and
// the blocks still held.
constexpr const char* kModule = "GenModules/KvoCliStl/DbDescMap";
constexpr int32_t kHandle = 7;
// Has to be the number the map itself uses for SYSDB, since Open asks for that database without
// being given a number.
constexpr int32_t kSysdbId = 19;
// The catalogue rows repeat this number and the next as the texts "30" and "31", and the lock test
// as the bytes 1e and 1f; they have to change together.
constexpr int32_t kShopId = 30;
constexpr int32_t kStockId = 31;

// The catalogue: "tables" with "id" (the database number) unless legacy.
std::vector<uint8_t> SysdbImage(bool legacy = false)
{
    kvotest::ImageBuilder b;
    b.Record("tablespace")
        .Field("name", 'c', 32)
        .Unique()
        .Field("dbid", 'l', 4)
        .Key()
        .Field("vermajor", 'l', 4)
        .Field("verminor", 'l', 4)
        .Field("versub", 'l', 4)
        .Field("verbuild", 'l', 4);
    b.Record("dbuser").Field("userid", 'l', 4).Unique().Field("name", 'c', 32);
    // The older generation has no "id" in "tables", so the map must find a database's tables
    // another way.
    b.CatalogueTables(legacy);
    return b.Build();
}

// SHOP: customer, orders (orders has a field "user"); STOCK: item, orders.
std::vector<uint8_t> ShopImage(bool withNote = false)
{
    // Tables are numbered in the order they are added: customer 10000, orders 10001. "note" comes
    // last and gets 10002, so adding it moves no other table.
    kvotest::ImageBuilder b;
    b.Record("customer").Field("id", 'l', 4).Unique().Field("name", 'c', 20);
    b.Record("orders").Field("no", 'l', 4).Unique().Field("user", 'l', 4).Key();
    if (withNote)
        b.Record("note").Field("text", 'c', 40);
    return b.Build();
}

std::vector<uint8_t> StockImage()
{
    kvotest::ImageBuilder b;
    // "item" and "orders" get the same numbers as SHOP's two tables, so a table number means
    // nothing without its database number. "orders" is in both on purpose, but only SHOP's has
    // "user".
    b.Record("item").Field("code", 'c', 12).Unique();
    b.Record("orders").Field("id", 'l', 4).Unique().Field("qty", 'l', 4);
    return b.Build();
}

Bytes AsBytes(const std::vector<uint8_t>& v)
{
    return Bytes(v.begin(), v.end());
}

// Rows of SYSDB's catalogue tables as the fake serves them: FindRec by the last key
// defined, FindList by a field, GetAllRec; each compares the field's stored bytes.
class FakeCatalogue {
public:
    using Values = std::map<std::string, std::string>; // field: text or decimal number

    // Has to run before Add, which places values by this image, and again whenever the map is
    // given another SYSDB layout. Rows are dropped; answers forced with FailFind stay.
    void Load(const std::vector<uint8_t>& image)
    {
        dict_.Parse(image.data(), image.size());
        rows_.clear();
    }
    // Builds one stored row. Fields left out stay zero, and a field name the image does not have
    // cannot be placed, which is why the older layout is filled without "id".
    void Add(const std::string& table, const Values& values)
    {
        // Rows are kept by table position, so 10000 becomes 0.
        const int32_t r = dict_.FindTable(table) - DbStruct::kRecTypeBase;
        const DbRecordEntry rec = dict_.GetRecordEntry(table);
        std::string row(static_cast<std::size_t>(rec.length), '\0');
        for (const auto& [field, value] : values) {
            const DbFieldEntry e = dict_.GetFieldEntry(table, field);
            // The field's offset counts from the start of the record's data, not from the start of
            // the row.
            char* at = row.data() + rec.dataOffset + e.offset;
            if (e.type == 'c') {
                // Copies at most one byte less than the field holds, so the text always ends in a
                // null: 31 characters fit in a field of 32.
                value.copy(at, std::min<std::size_t>(value.size(), static_cast<std::size_t>(e.length - 1)));
            } else {
                // Numbers are stored with the lowest byte first: "258" becomes 02 01 00 00 in a
                // four-byte field.
                const auto v = static_cast<uint32_t>(std::stol(value));
                for (int i = 0; i < e.length; ++i)
                    at[i] = static_cast<char>(v >> (8 * i));
            }
        }
        // Rows stay in the order they were added and duplicates are kept; lists are served in that
        // order, which the OpenAll test relies on.
        rows_[r].push_back(row);
    }
    // The handlers look at this object when they are called, so rows added or reloaded later are
    // served without calling Serve again.
    void Serve(FakeClientLib& fake)
    {
        fake.Handle<KvEntry::DefineKey>([this](int32_t, int32_t dbid, int32_t recType, int32_t fieldNo) {
            // Remembers the key for SYSDB's tables only, one per table, the latest replacing the
            // earlier; other databases get the same success answer.
            if (dbid == kSysdbId)
                key_[recType] = fieldNo;
            return 0;
        });
        fake.Handle<KvEntry::FindRec>([this](int32_t, int32_t dbid, int32_t recType, int32_t size, void** record) {
            if (dbid != kSysdbId)
                return 10002;
            // A forced answer comes before any search, so it also hides rows that would match.
            if (findAnswer_.count(recType))
                return findAnswer_[recType];
            // The record is both the search value and the place for the result. Matching has
            // already copied the rows, so overwriting the buffer is harmless, and the first match
            // is the one returned.
            for (const std::string& row : Matching(recType, key_[recType], *record)) {
                std::memcpy(*record, row.data(), std::min<std::size_t>(row.size(), static_cast<std::size_t>(size)));
                return 0;
            }
            return 10002;
        });
        fake.Handle<KvEntry::FindList>([this, &fake](int32_t, int32_t* bytes, void** search, void** result,
                                           int32_t dbid, int32_t recType, int32_t fieldNo) {
            return Answer(fake, dbid == kSysdbId ? Matching(recType, fieldNo, *search) : std::vector<std::string>(),
                bytes, result);
        });
        fake.Handle<KvEntry::GetAllRec>([this, &fake](int32_t, int32_t dbid, int32_t recType, int32_t* bytes,
                                            void** result) {
            return Answer(fake, dbid == kSysdbId ? rows_[recType - DbStruct::kRecTypeBase] : std::vector<std::string>(),
                bytes, result);
        });
    }
    // Every FindRec of the table answers `code` from now on.
    void FailFind(const std::string& table, int32_t code) { findAnswer_[dict_.FindTable(table)] = code; }

private:
    // Gives copies of the rows whose field equals the one in the search record, byte for byte over
    // its full length. Bytes after the end of a text count too, so a search text must be padded
    // with zeros as the stored one is.
    std::vector<std::string> Matching(int32_t recType, int32_t fieldNo, const void* search)
    {
        const int32_t r = recType - DbStruct::kRecTypeBase;
        // A negative field means no condition: the whole table is given.
        if (fieldNo < 0)
            return rows_[r];
        const DbFieldEntry e = dict_.GetFieldEntry(fieldNo);
        // The same position serves the search record and the stored rows, since both have the
        // table's full layout.
        const std::size_t at = static_cast<std::size_t>(dict_.GetRecordTable()[static_cast<std::size_t>(r)].dataOffset + e.offset);
        const std::string wanted(static_cast<const char*>(search) + at, static_cast<std::size_t>(e.length));
        std::vector<std::string> out;
        for (const std::string& row : rows_[r])
            if (row.compare(at, static_cast<std::size_t>(e.length), wanted) == 0)
                out.push_back(row);
        return out;
    }
    static int32_t Answer(FakeClientLib& fake, const std::vector<std::string>& rows, int32_t* bytes, void** result)
    {
        // No rows is an answer of its own: 10002, with no block made and the caller's pointers
        // left as they were. That is why an empty list adds no FreePtr to the expected sequences.
        if (rows.empty())
            return 10002;
        // The rows are joined without separators, so the caller divides them by record length;
        // bytes holds the total. The block belongs to the caller until it goes back through
        // FreePtr.
        std::string all;
        for (const std::string& row : rows)
            all += row;
        *result = fake.NewBlock(all);
        *bytes = static_cast<int32_t>(all.size());
        return 0;
    }

    DbStruct dict_;
    // Keyed by table position, unlike the two maps below, which use the table number as the
    // library receives it.
    std::map<int32_t, std::vector<std::string>> rows_;
    std::map<int32_t, int32_t> key_;
    // Table number to forced FindRec answer. Load does not clear it.
    std::map<int32_t, int32_t> findAnswer_;
};

// The fake serves a description for every database marked open, opens a database on
// pfOpenDbExA unless an answer is queued for it, and serves SYSDB's catalogue rows.
class DbDescMapTest : public ::testing::Test {
protected:
    DbDescMapTest()
    {
        images[kSysdbId] = AsBytes(SysdbImage());
        images[kShopId] = AsBytes(ShopImage());
        images[kStockId] = AsBytes(StockImage());
        fake.Handle<KvEntry::GetDbDescription>([this](int32_t, int32_t dbid, void** image, int32_t* length) {
            // A database needs both an image and the open mark; otherwise 10004, the answer that
            // makes the map try to open it. Each successful request hands out a new block.
            if (!open.count(dbid) || !images.count(dbid))
                return 10004;
            *image = fake.NewBlock(images[dbid]);
            *length = static_cast<int32_t>(images[dbid].size());
            return 0;
        });
        fake.Handle<KvEntry::OpenDbExA>([this](int32_t, int32_t dbid, const char*, char) {
            // A forced answer does not mark the database open, not even when it is 0. A test that
            // wants it open despite the answer inserts the number itself.
            if (openAnswer.count(dbid))
                return openAnswer[dbid];
            open.insert(dbid);
            return 0;
        });
        // No catalogue record unless a test lists one.
        catalogue.Load(SysdbImage());
        catalogue.Serve(fake);
        map.SetHandle(kHandle);
    }

    // SYSDB, SHOP and STOCK loaded.
    void LoadAll()
    {
        // SYSDB has to come first, as the other two read its catalogue while loading. The mixed
        // spelling shows that the keys are folded.
        ASSERT_TRUE(map.OpenDb("SYSDB", kSysdbId));
        ASSERT_TRUE(map.OpenDb("shop", kShopId));
        ASSERT_TRUE(map.OpenDb("Stock", kStockId));
        fake.ClearCalls();
    }

    // The fake is declared first and the map last, so the map is destroyed while the fake library
    // is still there.
    FakeClientLib fake;
    std::map<int32_t, Bytes> images;
    std::set<int32_t> open;
    std::map<int32_t, int32_t> openAnswer;
    FakeCatalogue catalogue;
    DbDescMap map;
};

// ---- construction and the handle

TEST(DbDescMapBasics, NewMapIsEmptyWithoutHandler)
{
    DbDescMap m;
    // The number that stands for "no handler" is 10014, not 0 or -1.
    EXPECT_EQ(m.GetHandle(), 10014);
    EXPECT_EQ(m.Count(), 0);
    m.SetHandle(33);
    EXPECT_EQ(m.GetHandle(), 33);
    EXPECT_EQ(DbDescMap(m).GetHandle(), 33);
}

// ---- opening and loading

TEST_F(DbDescMapTest, FirstOpenAsksForTheDescriptionThenOpensThenLoads)
{
    ASSERT_TRUE(map.OpenDb("SYSDB", kSysdbId, 'x'));
    // The first request is refused and makes no block, so one FreePtr is enough, and it comes
    // after the version was read. No FindList appears because SYSDB is loaded without catalogue
    // attributes.
    EXPECT_EQ(fake.Sequence(),
        std::vector<KvEntry>({ KvEntry::GetDbDescription, KvEntry::OpenDbExA, KvEntry::GetDbDescription,
            KvEntry::DefineKey, KvEntry::FindRec, KvEntry::FreePtr }));
    const kvotest::FakeCall& o = fake.LastCall(KvEntry::OpenDbExA);
    EXPECT_EQ(o.Int(0), kHandle);
    EXPECT_EQ(o.Int(1), kSysdbId);
    EXPECT_EQ(o.Text(2), "SYSDB");
    EXPECT_EQ(o.Int(3), 'x');
    EXPECT_EQ(fake.LastCall(KvEntry::GetDbDescription).Int(0), kHandle);

    // Another database: its name goes to the library as given, the key is folded.
    fake.ClearCalls();
    ASSERT_TRUE(map.OpenDb("shop", kShopId));
    EXPECT_EQ(fake.LastCall(KvEntry::OpenDbExA).Text(2), "shop");
    // Only the image was a block; the empty answers about SHOP's tables and version made none.
    EXPECT_EQ(fake.CountOf(KvEntry::FreePtr), 1);
    ASSERT_EQ(map.Count(), 2);
    const DbDesc& shop = map.GetDesc("Shop");
    EXPECT_EQ(shop.GetDbName(), "SHOP");
    EXPECT_EQ(shop.GetDbId(), kShopId);
    EXPECT_EQ(shop.GetHandler(), kHandle);
    EXPECT_EQ(shop.FindTable("orders"), 10001);
    // The fake lists no version record: the version stays unknown.
    int32_t v[4] = { 0, 0, 0, 0 };
    shop.GetVersion(v[0], v[1], v[2], v[3]);
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), std::vector<int32_t>({ -1, -1, -1, -1 }));
}

TEST_F(DbDescMapTest, AnOpenDatabaseIsReloadedWithoutOpeningItAgain)
{
    ASSERT_TRUE(map.OpenDb("SYSDB", kSysdbId));
    ASSERT_TRUE(map.OpenDb("SHOP", kShopId));
    const auto before = map.GetDictionary("shop");
    // The library now describes one table more, so finding "note" below shows that the new image
    // was read and not the kept dictionary.
    images[kShopId] = AsBytes(ShopImage(true));
    fake.ClearCalls();
    ASSERT_TRUE(map.OpenDb("SHOP", kShopId));
    // The description, SHOP's tables in the catalogue (none listed), the version, the image back.
    EXPECT_EQ(fake.Sequence(),
        std::vector<KvEntry>({ KvEntry::GetDbDescription, KvEntry::FindList, KvEntry::DefineKey, KvEntry::FindRec,
            KvEntry::FreePtr }));
    EXPECT_EQ(map.Count(), 2);
    EXPECT_EQ(map.GetDesc("SHOP").FindTable("note"), 10002);
    EXPECT_NE(map.GetDictionary("shop"), before);
    EXPECT_EQ(map.GetDictionary("shop"), map.GetDesc("shop").GetDictionaryPtr());
}

TEST_F(DbDescMapTest, AnswersOfTheOpenCall)
{
    ASSERT_TRUE(map.OpenDb("SYSDB", kSysdbId));
    struct Case {
        int32_t answer;
        bool noThrow;
        bool opened; // the library opened the database anyway (10020: it was open)
        bool result;
        int32_t thrown;
    };
    // 10020 counts as success and loading goes on. The flag covers 10003, which becomes false,
    // while 10066 is tested without it and thrown. For the first case a refused description is
    // queued, or the map would load at once and never reach the open call.
    const Case cases[] = {
        { 10020, false, true, true, 0 },
        { 10003, true, false, false, 0 },
        { 10003, false, false, false, 10003 },
        { 10066, false, false, false, 10066 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Each case starts with SHOP unknown to the map and closed in the library; otherwise the
        // result of the case before would answer for it.
        map.Remove("shop");
        open.erase(kShopId);
        openAnswer[kShopId] = c.answer;
        if (c.opened)
            open.insert(kShopId);
        fake.ClearCalls();
        // The library knows the database only once it opened it.
        if (c.opened)
            fake.QueueResult(KvEntry::GetDbDescription, 10004);
        if (c.thrown != 0) {
            ExpectDbError([&] { map.OpenDb("shop", kShopId, 0, c.noThrow); }, c.thrown, { "shop" }, kModule);
        } else {
            EXPECT_EQ(map.OpenDb("shop", kShopId, 0, c.noThrow), c.result);
        }
        // A refused open must leave no entry behind, whether it threw or returned false.
        EXPECT_EQ(map.HasDesc("SHOP"), c.result);
    }
}

TEST_F(DbDescMapTest, NoDescriptionMeansNotLoadedAndNothingThrown)
{
    EXPECT_FALSE(map.LoadDescription(kShopId, "SHOP"));
    EXPECT_EQ(fake.Sequence(), std::vector<KvEntry>({ KvEntry::GetDbDescription }));
    // The library opens the database but still gives no description.
    openAnswer[kShopId] = 0;
    // The open succeeds but the second description is refused as well. That gives false even
    // though errors were asked for, and no empty entry.
    EXPECT_FALSE(map.OpenDb("SHOP", kShopId));
    EXPECT_EQ(map.Count(), 0);
}

TEST_F(DbDescMapTest, AnotherDatabaseNeedsTheSystemDatabaseFirst)
{
    // Marking SHOP open lets its description succeed, so the failure comes later, when the load
    // looks for SYSDB.
    open.insert(kShopId);
    ExpectDbError([&] { map.OpenDb("shop", kShopId); }, 2000, { "SYSDB" }, kModule);
    EXPECT_EQ(map.Count(), 0);
    // Nothing half loaded may remain: neither a descriptor nor a dictionary.
    EXPECT_EQ(map.GetDictionary("SHOP"), nullptr);
    // the image went back (the fake fails the test for a block still held)
    EXPECT_EQ(fake.OpenBlocks(), 0);
}

TEST_F(DbDescMapTest, ImagesThatCannotBeLoadedAreRefusedAndTheLoadedDatabaseStays)
{
    ASSERT_TRUE(map.OpenDb("SYSDB", kSysdbId));
    ASSERT_TRUE(map.OpenDb("SHOP", kShopId));
    const auto dict = map.GetDictionary("SHOP");
    DbDesc copy = map.GetDesc("SHOP");
    const uint8_t garbage[] = { 1, 2, 3, 4, 5 };
    struct Case {
        const char* what;
        const void* image;
        int32_t length;
    };
    // A missing image is refused like a broken one, also when its length is 0, so an empty image
    // never counts as an empty database.
    const Case cases[] = {
        { "damaged", garbage, 5 },
        { "null with a length", nullptr, 5 },
        { "negative length", garbage, -1 },
        { "null and empty", nullptr, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectDbError([&] { map.LoadDesc(c.image, c.length, "shop", kShopId); }, 10070, {});
        // The old dictionary stays because a new one takes its place only after the whole image
        // was accepted.
        EXPECT_EQ(map.GetDictionary("shop"), dict);
        EXPECT_EQ(map.GetDesc("shop").GetDictionaryPtr(), dict);
        EXPECT_EQ(map.GetDesc("shop").FindTable("customer"), 10000);
    }
    // A damaged image served by the library: thrown, the image released, SHOP unchanged.
    images[kShopId] = Bytes("\x01\x02\x03", 3);
    // Thrown although the last argument turns errors off: the flag covers a refused open, not an
    // image that cannot be read.
    ExpectDbError([&] { map.OpenDb("shop", kShopId, 0, true); }, 10070, {});
    EXPECT_EQ(fake.OpenBlocks(), 0);
    EXPECT_EQ(map.GetDictionary("shop"), dict);
    EXPECT_EQ(copy.FindTable("orders"), 10001);
}

TEST_F(DbDescMapTest, MissingEntriesAreReportedBeforeAnythingIsAsked)
{
    struct Case {
        KvEntry removed;
        const char* name;
    };
    const Case cases[] = {
        { KvEntry::GetDbDescription, "pfGetDbDescription" },
        { KvEntry::FreePtr, "pfFreePtr" },
        { KvEntry::OpenDbExA, "pfOpenDbExA" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.ClearCalls();
        fake.Remove(c.removed);
        // A missing entry is thrown with its name even when errors are turned off, since no
        // database could be opened without it.
        ExpectDbError([&] { map.OpenDb("SYSDB", kSysdbId, 0, true); }, 10038, { c.name }, kModule);
        fake.Restore(c.removed);
        // Only the description was asked for (and refused) before pfOpenDbExA was needed.
        for (KvEntry e : fake.Sequence())
            EXPECT_EQ(e, KvEntry::GetDbDescription);
        EXPECT_EQ(map.Count(), 0);
    }
}

// ---- opening by name through the catalogue

TEST_F(DbDescMapTest, FirstOpenByNameOpensTheSystemDatabaseThenTakesTheNumberFromIt)
{
    catalogue.Add("tablespace", { { "name", "SYSDB" }, { "dbid", "19" } });
    catalogue.Add("tablespace", { { "name", "SHOP" }, { "dbid", "30" } });
    // The 99 is a wrong number on purpose: the catalogue lists SHOP as 30, and the listed number
    // wins.
    ASSERT_TRUE(map.Open("shop", 99, 'x', false));
    EXPECT_EQ(fake.Sequence(),
        std::vector<KvEntry>({
            // SYSDB with number 19: asked, opened, described, its version, the image back
            KvEntry::GetDbDescription, KvEntry::OpenDbExA, KvEntry::GetDbDescription, KvEntry::DefineKey,
            KvEntry::FindRec, KvEntry::FreePtr,
            // the tablespace list and its block back
            KvEntry::GetAllRec, KvEntry::FreePtr,
            // SHOP under the listed number: asked, opened, described, its tables in the
            // catalogue, its version, the image back
            KvEntry::GetDbDescription, KvEntry::OpenDbExA, KvEntry::GetDbDescription, KvEntry::FindList,
            KvEntry::DefineKey, KvEntry::FindRec, KvEntry::FreePtr }));
    const std::vector<kvotest::FakeCall> opens = fake.CallsOf(KvEntry::OpenDbExA);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].Int(1), kSysdbId);
    EXPECT_EQ(opens[0].Text(2), "SYSDB");
    // SYSDB is opened with 0; the caller's 'x' goes only to the database the caller asked for.
    EXPECT_EQ(opens[0].Int(3), 0);
    EXPECT_EQ(opens[1].Int(1), kShopId);
    EXPECT_EQ(opens[1].Text(2), "shop");
    EXPECT_EQ(opens[1].Int(3), 'x');
    EXPECT_EQ(fake.LastCall(KvEntry::GetAllRec).Int(1), kSysdbId);
    EXPECT_EQ(fake.LastCall(KvEntry::GetAllRec).Int(2), map.GetDesc("sysdb").FindTable("tablespace"));
    EXPECT_EQ(map.GetDesc("SHOP").GetDbId(), kShopId);
}

TEST_F(DbDescMapTest, OpenByName)
{
    catalogue.Add("tablespace", { { "name", "SYSDB" }, { "dbid", "19" } });
    catalogue.Add("tablespace", { { "name", "SHOP" }, { "dbid", "30" } });
    struct Case {
        const char* name;
        int32_t given;
        int32_t opened; // the number pfOpenDbExA was given
    };
    // The number passed in counts only when the catalogue does not list the name.
    const Case cases[] = {
        { "Shop", 99, kShopId }, // listed: the catalogue's number, the name compared folded
        { "stock", kStockId, kStockId }, // not listed: the given number
        { "sysdb", kSysdbId, kSysdbId }, // opened once under 19, then reloaded
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are reset, the map's entries and the library's open marks; with either left,
        // fewer open calls would be counted.
        map.Clear();
        open.clear();
        fake.ClearCalls();
        ASSERT_TRUE(map.Open(c.name, c.given));
        EXPECT_EQ(fake.LastCall(KvEntry::OpenDbExA).Int(1), c.opened);
        EXPECT_EQ(fake.LastCall(KvEntry::OpenDbExA).Text(2), c.name == std::string("sysdb") ? "SYSDB" : c.name);
        // One call for SYSDB and one for the database itself. For "sysdb" the implicit open
        // already did the work, and the second step only reloads it.
        EXPECT_EQ(fake.CountOf(KvEntry::OpenDbExA), c.opened == kSysdbId ? 1 : 2);
        EXPECT_TRUE(map.HasDesc(c.name));
    }
    // SYSDB loaded already: only the list and the database itself.
    fake.ClearCalls();
    // The last pass left SYSDB loaded, so a single open call remains, and the 1 passed here gives
    // way to the listed 30.
    ASSERT_TRUE(map.Open("SHOP", 1));
    EXPECT_EQ(fake.CountOf(KvEntry::OpenDbExA), 1);
    EXPECT_EQ(fake.LastCall(KvEntry::OpenDbExA).Int(1), kShopId);
}

TEST_F(DbDescMapTest, WithoutTheSystemDatabaseNothingElseIsOpened)
{
    openAnswer[kSysdbId] = 10003;
    // False, not thrown, even when the caller asked for errors.
    EXPECT_FALSE(map.Open("shop", kShopId, 0, false));
    EXPECT_FALSE(map.OpenAll());
    for (const kvotest::FakeCall& call : fake.CallsOf(KvEntry::OpenDbExA))
        EXPECT_EQ(call.Int(1), kSysdbId);
    EXPECT_EQ(map.Count(), 0);
    // SYSDB opens, SHOP does not: the caller's choice decides.
    openAnswer.erase(kSysdbId);
    openAnswer[kShopId] = 10003;
    EXPECT_FALSE(map.Open("shop", kShopId, 0, true));
    ExpectDbError([&] { map.Open("shop", kShopId, 0, false); }, 10003, { "shop" }, kModule);
    // SYSDB stays loaded after SHOP failed, so a later attempt need not open it again.
    EXPECT_EQ(map.Count(), 1);
}

TEST_F(DbDescMapTest, OpenAllSkipsWhatCannotBeOpenedAndGoesOn)
{
    // SYSDB listed first: opening it again replaces the descriptor the list came through.
    catalogue.Add("tablespace", { { "name", "SYSDB" }, { "dbid", "19" } });
    catalogue.Add("tablespace", { { "name", "shop" }, { "dbid", "30" } });
    catalogue.Add("tablespace", { { "name", "BAD" }, { "dbid", "32" } });
    catalogue.Add("tablespace", { { "name", "GONE" }, { "dbid", "33" } });
    catalogue.Add("tablespace", { { "name", "STOCK" }, { "dbid", "31" } });
    // 32 opens but cannot be parsed, while 33 is refused at the open. OpenAll has to get past both
    // kinds of failure to reach STOCK.
    images[32] = Bytes("\x01\x02\x03", 3); // damaged
    openAnswer[33] = 10003;
    ASSERT_TRUE(map.OpenAll());
    std::vector<int32_t> opened;
    for (const kvotest::FakeCall& call : fake.CallsOf(KvEntry::OpenDbExA))
        opened.push_back(call.Int(1));
    // SYSDB once (reloaded, not reopened), then every listed database in list order.
    EXPECT_EQ(opened, std::vector<int32_t>({ kSysdbId, kShopId, 32, 33, kStockId }));
    EXPECT_EQ(fake.LastCall(KvEntry::OpenDbExA).Text(2), "STOCK");
    ASSERT_EQ(map.Count(), 3);
    EXPECT_EQ(map.GetDescAt(0).GetDbName(), "SHOP");
    EXPECT_EQ(map.GetDescAt(1).GetDbName(), "STOCK");
    EXPECT_EQ(map.GetDescAt(2).GetDbName(), "SYSDB");
    // The damaged image was a block too and must go back although its load failed.
    EXPECT_EQ(fake.OpenBlocks(), 0);

    // A library that cannot open anything is reported, not skipped.
    map.Clear();
    open.clear();
    fake.Remove(KvEntry::OpenDbExA);
    // Skipping is for a single database that fails; a missing entry would fail for all of them, so
    // it ends the run with an error.
    ExpectDbError([&] { map.OpenAll(); }, 10038, { "pfOpenDbExA" }, kModule);
    fake.Restore(KvEntry::OpenDbExA);

    // A catalogue that lists nothing.
    catalogue.Load(SysdbImage());
    // An empty list gives false, yet SYSDB, which was opened to read the list, stays in the map.
    EXPECT_FALSE(map.OpenAll());
    EXPECT_TRUE(map.HasDesc("SYSDB"));
}

TEST_F(DbDescMapTest, VersionOfTheFoldedNameAndItsErrors)
{
    catalogue.Add("tablespace",
        { { "name", "SYSDB" }, { "dbid", "19" }, { "vermajor", "1" }, { "verminor", "0" }, { "versub", "0" },
            { "verbuild", "3" } });
    catalogue.Add("tablespace",
        { { "name", "SHOP" }, { "dbid", "30" }, { "vermajor", "2" }, { "verminor", "5" }, { "versub", "0" },
            { "verbuild", "7" } });
    const auto version = [&](const std::string& name) {
        int32_t v[4] = { 0, 0, 0, 0 };
        map.GetDesc(name).GetVersion(v[0], v[1], v[2], v[3]);
        return std::vector<int32_t>(v, v + 4);
    };
    std::vector<int32_t> reported;
    // Collects errors that are reported but not thrown; the version lookup is one place that does
    // this.
    kvoutils::ScopedErrorReporter recorder([&](const KvoExceptBase& e) { reported.push_back(e.GetCode()); });

    ASSERT_TRUE(map.Open("shop", kShopId));
    EXPECT_EQ(version("SYSDB"), std::vector<int32_t>({ 1, 0, 0, 3 }));
    EXPECT_EQ(version("SHOP"), std::vector<int32_t>({ 2, 5, 0, 7 }));
    EXPECT_TRUE(reported.empty());

    // A read error goes to the reporter; the database loads with an unknown version.
    catalogue.FailFind("tablespace", 10066);
    ASSERT_TRUE(map.Open("shop", kShopId));
    // Exactly one report: SYSDB is not reloaded by this Open, or its own version lookup would have
    // failed as well.
    EXPECT_EQ(reported, std::vector<int32_t>({ 10066 }));
    // The earlier 2, 5, 0, 7 is not carried over: a failed read gives -1 in all four places.
    EXPECT_EQ(version("SHOP"), std::vector<int32_t>({ -1, -1, -1, -1 }));
    EXPECT_EQ(map.GetDesc("SHOP").FindTable("orders"), 10001);
}

// ---- catalogue attributes

TEST_F(DbDescMapTest, CatalogueAttributesInBothGenerations)
{
    const auto info = [](int32_t type, int16_t length, int16_t precision, uint8_t flag) {
        DbFieldSqlInfo i;
        i.sqlType = type;
        i.sqlLength = length;
        i.sqlPrecision = precision;
        i.sqlFlag = flag;
        return i;
    };
    // SHOP: CUSTOMER.ID, CUSTOMER.NAME, ORDERS.NO, ORDERS.USER by global index.
    const std::vector<DbFieldSqlInfo> expected
        = { DbFieldSqlInfo(), info(1, 19, 0, 1), info(2, 4, 0, 0), info(2, 9, 2, 1) };
    for (const bool legacy : { false, true }) {
        SCOPED_TRACE(legacy ? "without tables.id" : "with tables.id");
        images[kSysdbId] = AsBytes(SysdbImage(legacy));
        catalogue.Load(SysdbImage(legacy));
        // A new map is needed for each generation, since the old one would keep SYSDB in the
        // previous layout. The handle is lost with it and has to be set again.
        map = DbDescMap();
        map.SetHandle(kHandle);
        catalogue.Add("tablespace", { { "name", "SYSDB" }, { "dbid", "19" } });
        catalogue.Add("tablespace", { { "name", "SHOP" }, { "dbid", "30" } });
        catalogue.Add("tablespace", { { "name", "STOCK" }, { "dbid", "31" } });
        // "id" is given only when the loaded layout has that field. In the older one a table
        // cannot be tied to a database here, only through the "tspname" of its fields.
        const auto table = [&](const char* id, const char* tableid, const char* name) {
            FakeCatalogue::Values v { { "tableid", tableid }, { "tabname", name } };
            if (!legacy)
                v["id"] = id;
            catalogue.Add("tables", v);
        };
        table("30", "1", "CUSTOMER");
        table("30", "2", "ORDERS");
        table("31", "3", "ITEM");
        table("30", "4", "GONE");
        const auto field = [&](const char* tableid, const char* space, const char* name, const char* tab,
                               const char* type, const char* length, const char* precision) {
            catalogue.Add("fields",
                { { "tableid", tableid }, { "tspname", space }, { "fldname", name }, { "tabname", tab },
                    { "sqltype", type }, { "length", length }, { "precision", precision } });
        };
        field("1", "SHOP", "NAME", "CUSTOMER", "257", "19", "0"); // 0x101
        field("2", "SHOP", "USER", "ORDERS", "258", "9", "2"); // 0x102
        field("2", "SHOP", "NO", "ORDERS", "2", "4", "0");
        field("2", "SHOP", "NOSUCH", "ORDERS", "8", "5", "0"); // a field SHOP lacks
        field("4", "SHOP", "ID", "GONE", "8", "6", "0"); // a table SHOP lacks
        field("3", "STOCK", "CODE", "ITEM", "1", "11", "0"); // another database's

        ASSERT_TRUE(map.Open("shop", kShopId));
        // Rows for a field or table SHOP does not have, and rows of STOCK, must neither land on
        // another field nor stop the load, so the whole list is compared.
        EXPECT_EQ(map.GetDictionary("SHOP")->GetSqlInfo(), expected);
        EXPECT_EQ(map.GetDesc("SHOP").GetFieldSqlInfo("orders", "user"), info(2, 9, 2, 1));
        // SYSDB is read without a catalogue: no attributes.
        for (const DbFieldSqlInfo& i : map.GetDictionary("SYSDB")->GetSqlInfo())
            EXPECT_EQ(i, DbFieldSqlInfo());
        ASSERT_TRUE(map.Open("stock", kStockId));
        EXPECT_EQ(map.GetDesc("STOCK").GetFieldSqlInfo("item", "code"), info(1, 11, 0, 0));
    }
    // The older catalogue without SHOP's tablespace record has no name to search by.
    catalogue.Load(SysdbImage(true));
    catalogue.Add("fields", { { "tspname", "" }, { "fldname", "NAME" }, { "tabname", "CUSTOMER" }, { "sqltype", "1" } });
    // The map still holds the older SYSDB from the last pass, which matches the layout just
    // loaded. OpenDb gets the number from the caller, so the load does not depend on a tablespace
    // row.
    ASSERT_TRUE(map.OpenDb("shop", kShopId));
    for (const DbFieldSqlInfo& i : map.GetDictionary("SHOP")->GetSqlInfo())
        EXPECT_EQ(i, DbFieldSqlInfo());
}

TEST_F(DbDescMapTest, ACatalogueWithoutItsTablesFailsTheLoad)
{
    kvotest::ImageBuilder b;
    // SYSDB itself loads from this image, because its own load reads no attributes. The missing
    // "tables" shows only when another database needs it.
    b.Record("tablespace").Field("name", 'c', 32).Unique().Field("dbid", 'l', 4).Key();
    images[kSysdbId] = AsBytes(b.Build());
    ASSERT_TRUE(map.OpenDb("SYSDB", kSysdbId));
    ExpectDbError([&] { map.OpenDb("shop", kShopId); }, 2002, { "SYSDB", "tables" });
    EXPECT_FALSE(map.HasDesc("SHOP"));
    EXPECT_EQ(map.GetDictionary("SHOP"), nullptr);
}

// ---- descriptors and dictionaries

TEST_F(DbDescMapTest, LookupByNameAndPosition)
{
    LoadAll();
    EXPECT_TRUE(map.HasDesc("sysdb"));
    EXPECT_EQ(map.GetDesc("sysdb").GetDbId(), kSysdbId);
    ExpectDbError([&] { map.GetDesc("nosuch"); }, 2000, { "NOSUCH" }, kModule);
    DbDesc out;
    // This form fills the caller's descriptor and also returns it, so the lookup can be used in an
    // expression.
    EXPECT_EQ(map.GetDesc("stock", out).GetDbId(), kStockId);
    EXPECT_EQ(out.GetDbId(), kStockId);

    // In ascending byte order of the names: SHOP, STOCK, SYSDB.
    const std::vector<std::string> order = { "SHOP", "STOCK", "SYSDB" };
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(map.GetDescAt(i).GetDbName(), order[static_cast<std::size_t>(i)]);
        EXPECT_EQ(map.GetDescAt(out, i).GetDbName(), order[static_cast<std::size_t>(i)]);
    }
    // Just outside both ends: with three entries the valid positions are 0 to 2.
    for (int32_t bad : { -1, 3 }) {
        ExpectDbError([&] { map.GetDescAt(bad); }, 2000, {}, kModule);
        ExpectDbError([&] { map.GetDescAt(out, bad); }, 2000, {}, kModule);
    }
}

TEST_F(DbDescMapTest, RemoveAndClearKeepTheDictionaries)
{
    LoadAll();
    const auto shopDict = map.GetDictionary("SHOP");
    EXPECT_TRUE(map.Remove("shop"));
    EXPECT_FALSE(map.Remove("shop"));
    EXPECT_FALSE(map.HasDesc("SHOP"));
    // Remove takes away the descriptor only. The dictionary can still be asked for by name, so "no
    // descriptor" does not mean "no dictionary".
    EXPECT_EQ(map.GetDictionary("SHOP"), shopDict);
    map.Clear();
    EXPECT_EQ(map.Count(), 0);
    EXPECT_NE(map.GetDictionary("SYSDB"), nullptr);
    EXPECT_EQ(map.GetDictionary("STOCK")->GetName(), "STOCK");
}

TEST_F(DbDescMapTest, AddingADescriptorOfTheMapItselfIsSafe)
{
    LoadAll();
    // The option marks this very descriptor; finding it again below shows that the entry was kept
    // whole and not built anew.
    map.GetDesc("shop").AddOption("customer", 42);
    // The argument refers to the entry that is about to be replaced. An implementation that
    // removed the entry before copying it would read a destroyed descriptor.
    EXPECT_TRUE(map.AddDesc(map.GetDesc("shop")));
    EXPECT_EQ(map.Count(), 3);
    EXPECT_EQ(map.GetDesc("SHOP").FindTable("orders"), 10001);
    EXPECT_EQ(map.GetDesc("SHOP").GetOptions("customer").count(42), 1u);
    // A descriptor built elsewhere replaces the entry of its name.
    DbDesc other;
    const std::vector<uint8_t> image = ShopImage(true);
    // The name is given in lower case, and the entry it replaces is found under the folded "SHOP",
    // so the count stays at 3 while the number becomes 99.
    other.Init(image.data(), image.size(), "shop", 99);
    EXPECT_TRUE(map.AddDesc(other));
    EXPECT_EQ(map.Count(), 3);
    EXPECT_EQ(map.GetDesc("SHOP").GetDbId(), 99);
}

TEST_F(DbDescMapTest, CopiesShareDictionariesAndOutliveTheOriginal)
{
    LoadAll();
    DbDesc kept;
    // Held through a pointer so that the copy can be destroyed in the middle of the test.
    auto copy = std::make_unique<DbDescMap>(map);
    EXPECT_EQ(copy->GetHandle(), kHandle);
    EXPECT_EQ(copy->Count(), 3);
    EXPECT_EQ(copy->GetDictionary("shop"), map.GetDictionary("shop"));
    EXPECT_EQ(copy->GetDesc("shop").GetDictionaryPtr(), map.GetDesc("shop").GetDictionaryPtr());

    // Reloading in the original leaves the copy on the dictionary it had.
    const auto old = map.GetDictionary("shop");
    images[kShopId] = AsBytes(ShopImage(true));
    ASSERT_TRUE(map.OpenDb("shop", kShopId));
    EXPECT_EQ(copy->GetDictionary("shop"), old);
    // The copy still reads the layout without "note", though both maps shared one dictionary
    // before the reload.
    EXPECT_EQ(copy->GetDesc("shop").FindTable("note"), -1);

    // Assignment replaces everything; self-assignment changes nothing.
    DbDescMap assigned;
    assigned = *copy;
    // Taken out just before the copy is destroyed: "kept" and "assigned" then have to work without
    // the map they came from.
    copy->GetDesc("shop", kept);
    copy.reset();
    EXPECT_EQ(assigned.GetDesc("shop").GetTableNames(), (std::vector<std::string> { "CUSTOMER", "ORDERS" }));
    EXPECT_EQ(kept.GetTableNames(), (std::vector<std::string> { "CUSTOMER", "ORDERS" }));
    DbDescMap& self = assigned;
    // Both names mean the same object. An assignment that cleared its target first would lose all
    // three entries.
    assigned = self;
    EXPECT_EQ(assigned.Count(), 3);
    EXPECT_EQ(assigned.GetDesc("stock").FindTable("item"), 10000);

    // The original holds the reloaded SHOP at this point. Assignment replaces its descriptors and
    // its dictionaries, so both checks find the old ones.
    map = assigned;
    EXPECT_EQ(map.GetDesc("shop").FindTable("note"), -1);
    EXPECT_EQ(map.GetDictionary("shop"), old);
}

// ---- transactions

TEST_F(DbDescMapTest, Transactions)
{
    struct Case {
        int32_t code;
        bool throwIfActive;
        bool result;
        bool throws;
    };
    // The flag matters for 10023 alone, the answer for a transaction already active. Another error
    // such as 10060 is thrown even with the flag off.
    const Case cases[] = {
        { 0, true, true, false },
        { 10023, false, false, false },
        { 10023, true, false, true },
        { 10060, false, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        fake.QueueResult(KvEntry::BeginTransaction, c.code);
        if (c.throws)
            ExpectDbError([&] { map.BeginTransaction("tx", c.throwIfActive); }, c.code, {}, kModule);
        else
            EXPECT_EQ(map.BeginTransaction("tx", c.throwIfActive), c.result);
        const kvotest::FakeCall& call = fake.LastCall(KvEntry::BeginTransaction);
        EXPECT_EQ(call.Int(0), kHandle);
        EXPECT_EQ(call.Text(1), "tx");
        EXPECT_EQ(call.Int(2), 0);
        EXPECT_EQ(call.Int(3), 0);
    }
    fake.QueueResult(KvEntry::BeginTransaction, 10023);
    // The variants ending in Code return the library's answer unchanged, so a caller can tell
    // 10023 from success without catching anything.
    EXPECT_EQ(map.BeginTransactionCode("t2"), 10023);

    map.EndTransaction('\x01');
    EXPECT_EQ(fake.LastCall(KvEntry::EndTransaction).Int(1), 1);
    fake.QueueResult(KvEntry::EndTransaction, 10001);
    ExpectDbError([&] { map.EndTransaction(0); }, 10001, {}, kModule);
    fake.QueueResult(KvEntry::EndTransaction, 10001);
    EXPECT_EQ(map.EndTransactionCode('\x02'), 10001);
    EXPECT_EQ(fake.LastCall(KvEntry::EndTransaction).Int(1), 2);
}

// ---- server parameters

TEST_F(DbDescMapTest, ServerParametersThroughTheEntries)
{
    std::string text = "old";
    fake.QueueReply(KvEntry::GetServerParam, FakeReply().WithText("5000"));
    map.GetServerParam("timeout", text);
    EXPECT_EQ(text, "5000");
    EXPECT_EQ(fake.LastCall(KvEntry::GetServerParam).Text(1), "timeout");
    EXPECT_EQ(fake.LastCall(KvEntry::GetServerParam).Int(0), kHandle);

    // A null answer is an empty text; an error is thrown without arguments, the block released.
    map.GetServerParam("empty", text);
    EXPECT_EQ(text, "");
    // The library fails and still hands out a block. The block has to go back, and the caller's
    // text stays as it was.
    fake.QueueReply(KvEntry::GetServerParam, FakeReply().WithCode(10002).WithText("x"));
    text = "kept";
    ExpectDbError([&] { map.GetServerParam("nosuch", text); }, 10002, {}, kModule);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(fake.OpenBlocks(), 0);

    // With the entry present, "volumeid" is asked like any other.
    fake.QueueReply(KvEntry::GetServerParam, FakeReply().WithText("77"));
    map.GetServerParam("volumeid", text);
    EXPECT_EQ(text, "77");
    // The extension package is only the way out when the entry is missing; with the entry there it
    // is never opened.
    EXPECT_EQ(fake.CountOf(KvEntry::OpenExtPackage), 0);

    map.SetServerParam("timeout", 9);
    EXPECT_EQ(fake.LastCall(KvEntry::SetServerParam).Int(2), 9);
    fake.QueueResult(KvEntry::SetServerParam, 10069);
    // A refused set names the parameter in its error, while a refused get above carries no
    // arguments.
    ExpectDbError([&] { map.SetServerParam("volumeid", 1); }, 10069, { "volumeid" }, kModule);
}

TEST_F(DbDescMapTest, VolumeIdThroughTheExtensionPackage)
{
    fake.Remove(KvEntry::GetServerParam);
    struct Case {
        Bytes answer;
        const char* text; // null: 10057
    };
    // The first four bytes are read as an unsigned number, lowest byte first: 12 34 56 78 is
    // 0x78563412, in decimal 2018915346. A fifth byte is ignored, fewer than four give 10057, and
    // four bytes of ff show that the result never turns negative.
    const Case cases[] = {
        { Bytes("\x12\x34\x56\x78", 4), "2018915346" },
        { Bytes("\xff\xff\xff\xff\x01", 5), "4294967295" },
        { Bytes("\x01\x00\x00", 3), nullptr },
        { Bytes(), nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.size());
        fake.ClearCalls();
        fake.QueueReply(KvEntry::CallExtFnc, FakeReply().WithBlock(c.answer));
        std::string text = "before";
        if (c.text) {
            map.GetServerParam("volumeid", text);
            EXPECT_EQ(text, c.text);
        } else {
            ExpectDbError([&] { map.GetServerParam("volumeid", text); }, 10057, {}, kModule);
            EXPECT_EQ(text, "before");
        }
        // The block goes back before the package is closed, and both happen for the answers that
        // are too short as well.
        EXPECT_EQ(fake.Sequence(),
            std::vector<KvEntry>(
                { KvEntry::OpenExtPackage, KvEntry::CallExtFnc, KvEntry::FreePtr, KvEntry::CloseExtPackage }));
        const kvotest::FakeCall& call = fake.LastCall(KvEntry::CallExtFnc);
        EXPECT_EQ(call.Int(0), kHandle);
        EXPECT_EQ(call.Text(1), "ZkProcess");
        EXPECT_EQ(call.Text(2), "xd16");
        EXPECT_EQ(fake.LastCall(KvEntry::OpenExtPackage).Text(1), "ZkProcess");
    }
    // Exactly "volumeid": another spelling needs the entry.
    std::string text;
    ExpectDbError([&] { map.GetServerParam("VolumeId", text); }, 10038, { "pfGetServerParam" }, kModule);
    // An unknown package is the library's answer, thrown as it is.
    fake.QueueResult(KvEntry::OpenExtPackage, 10039);
    ExpectDbError([&] { map.GetServerParam("volumeid", text); }, 10039, {});
}

// ---- locks

TEST_F(DbDescMapTest, LockRequestsAreNineBytesPerTableInOrder)
{
    LoadAll();
    map.LockRecords({ { "customer", "write" }, { "stock.orders", "r" }, { "SHOP.ORDERS", "" } });
    const kvotest::FakeCall& call = fake.LastCall(KvEntry::LockRecords);
    EXPECT_EQ(call.Int(0), kHandle);
    EXPECT_EQ(call.Int(1), 27);
    // Nine bytes per table: database number and table number, four bytes each with the lowest
    // first, then the mode. 30 is 1e and 10000 is 0x2710, stored as 10 27. Only the first letter
    // of "write" is sent, and an empty mode becomes a zero byte.
    const Bytes expected = Bytes("\x1e\x00\x00\x00\x10\x27\x00\x00w", 9) + Bytes("\x1f\x00\x00\x00\x11\x27\x00\x00r", 9)
        + Bytes("\x1e\x00\x00\x00\x11\x27\x00\x00\x00", 9);
    EXPECT_EQ(call.BytesAt(2), expected);

    // An empty list is still sent, with length 0; it is not skipped.
    map.LockRecords({});
    EXPECT_EQ(fake.LastCall(KvEntry::LockRecords).Int(1), 0);

    // A name that does not resolve stops the request before it is sent.
    fake.ClearCalls();
    // "item" resolves and "orders" does not. All names are resolved before the call, so a list
    // with one bad name locks nothing.
    ExpectDbError([&] { map.LockRecords({ { "item", "w" }, { "orders", "w" } }); }, 2042, { "ORDERS" }, kModule);
    ExpectDbError([&] { map.LockRecords({ { "nosuch.item", "w" } }); }, 2000, { "NOSUCH.ITEM" }, kModule);
    EXPECT_EQ(fake.CountOf(KvEntry::LockRecords), 0);

    fake.QueueResult(KvEntry::LockRecords, 10041);
    ExpectDbError([&] { map.LockRecords({ { "item", "w" } }); }, 10041, {}, kModule);
    fake.Remove(KvEntry::LockRecords);
    ExpectDbError([&] { map.LockRecords({ { "item", "w" } }); }, 10038, { "pfLockRecords" }, kModule);
}

// ---- names

TEST_F(DbDescMapTest, ResolveTable)
{
    LoadAll();
    struct Case {
        const char* name;
        int32_t dbid;
        int32_t table;
        int32_t code; // thrown, 0 for none
        const char* arg;
    };
    // A bare table name must occur in exactly one database: in none gives 2002, in two gives 2042.
    // An empty part is passed over, so "stock..orders" equals "stock.orders". Three parts or none
    // give 2019 with the name as written, while the other errors carry it folded.
    const Case cases[] = {
        { "customer", kShopId, 10000, 0, nullptr },
        { "Item", kStockId, 10000, 0, nullptr },
        { "tablespace", kSysdbId, 10000, 0, nullptr },
        { "shop.orders", kShopId, 10001, 0, nullptr },
        { "stock..orders", kStockId, 10001, 0, nullptr },
        { "orders", -1, -1, 2042, "ORDERS" },
        { "nosuch", -1, -1, 2002, "NOSUCH" },
        { "nodb.orders", -1, -1, 2000, "NODB.ORDERS" },
        { "shop.item", -1, -1, 2002, "SHOP.ITEM" },
        { "shop.orders.no", -1, -1, 2019, "shop.orders.no" },
        { "", -1, -1, 2019, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at -1, which no successful case expects, so a result that was never written would
        // show.
        int32_t dbid = -1;
        int32_t table = -1;
        if (c.code != 0) {
            ExpectDbError([&] { map.ResolveTable(c.name, dbid, table); }, c.code, { c.arg }, kModule);
            continue;
        }
        map.ResolveTable(c.name, dbid, table);
        EXPECT_EQ(dbid, c.dbid);
        EXPECT_EQ(table, c.table);
    }
}

TEST_F(DbDescMapTest, ResolveNameAndSplitName)
{
    LoadAll();
    struct Case {
        const char* name;
        int32_t dbid, table, field;
        const char* db; // SplitName's parts, "-" where the caller's text stays
        const char* tab;
        const char* fld;
    };
    // Nothing is thrown here; what cannot be found becomes -1. "orders" is in two databases and
    // the last in name order wins, STOCK after SHOP, so "orders.user" has no field although SHOP's
    // table has one. "shop.nosuch" keeps its database number, but with a field added all three
    // become -1.
    const Case cases[] = {
        { "customer", kShopId, 10000, -1, "-", "customer", "-" },
        { "orders", kStockId, 10001, -1, "-", "orders", "-" }, // in two: the last wins
        { "shop.orders", kShopId, 10001, -1, "SHOP", "ORDERS", "-" },
        { "shop.nosuch", kShopId, -1, -1, "SHOP", "NOSUCH", "-" },
        // ORDERS is a table, not a loaded database: table and field.
        { "customer.name", kShopId, 10000, 1, "-", "CUSTOMER", "NAME" },
        { "orders.user", kStockId, 10001, -1, "-", "ORDERS", "USER" },
        { "item.code", kStockId, 10000, 0, "-", "ITEM", "CODE" },
        { "nosuch.field", -1, -1, -1, "-", "NOSUCH", "FIELD" },
        { "shop.orders.user", kShopId, 10001, 1001, "SHOP", "ORDERS", "USER" },
        { "shop.orders.nosuch", kShopId, 10001, -1, "SHOP", "ORDERS", "NOSUCH" },
        { "shop.nosuch.user", -1, -1, -1, "SHOP", "NOSUCH", "USER" },
        { "nodb.orders.user", -1, -1, -1, "NODB", "ORDERS", "USER" },
        { "a.b.c.d", -1, -1, -1, "-", "-", "-" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at 5 so that each -1 is known to have been written by the call.
        int32_t dbid = 5, table = 5, field = 5;
        map.ResolveName(c.name, dbid, table, field);
        EXPECT_EQ(dbid, c.dbid);
        EXPECT_EQ(table, c.table);
        EXPECT_EQ(field, c.field);
        // A "-" that survives marks a part SplitName did not touch. A single name comes back as
        // written, while the parts of a dotted name are folded.
        std::string db = "-", tab = "-", fld = "-";
        map.SplitName(c.name, db, tab, fld);
        EXPECT_EQ(db, c.db);
        EXPECT_EQ(tab, c.tab);
        EXPECT_EQ(fld, c.fld);
    }
}

// ---- options

TEST_F(DbDescMapTest, OptionsReachEveryTableOfEveryDatabase)
{
    LoadAll();
    // Compares the full set for each table of each database, so an option too many fails just like
    // a missing one.
    const auto everywhere = [&](const std::set<int32_t>& expected) {
        for (int32_t i = 0; i < map.Count(); ++i) {
            const DbDesc& d = map.GetDescAt(i);
            for (const std::string& t : d.GetTableNames())
                EXPECT_EQ(d.GetOptions(t), expected) << d.GetDbName() << "." << t;
        }
    };
    map.AddOption(1);
    // The 5 was not added by this test: the tables already carry it after loading, and it stays
    // until it is removed below.
    everywhere({ 1, 5 });
    map.AddOptions({ 2, 3 });
    everywhere({ 1, 2, 3, 5 });
    map.RemoveOption(5);
    everywhere({ 1, 2, 3 });
    map.RemoveOptions({ 1, 3 });
    everywhere({ 2 });
    // Replaces what is there: the remaining 2 is gone afterwards, where AddOptions would have kept
    // it.
    map.SetOptions({ 6, 7 });
    everywhere({ 6, 7 });
}

} // namespace
