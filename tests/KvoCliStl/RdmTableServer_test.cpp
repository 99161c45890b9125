// The table object end to end on the temporary server: the demo database walked in each
// key order, found by key and by external name, edited through fields, listed and walked
// with ListNext, bookmarks and cursors; and the system database's catalogue tables as the
// descriptor map reads them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "KvoCliStl/RdmTable.h"
#include "support/ExpectError.h"
#include "support/TempServer.h"

using kvotest::ExpectDbError;

namespace {

class TableServer : public ::testing::Test {
protected:
    kvotest::TempServer server;
    kvotest::ClientLibrary lib;
    kvotest::TempSession session { server };
    DbDesc d;

    void SetUp() override { session.InitDesc(d); }

    // The values of one field of every record read by `step` until it gives false.
    static std::vector<std::string> Walk(RdmTable& t, const std::string& field, bool first, const auto& step)
    {
        std::vector<std::string> seen;
        for (bool ok = first; ok; ok = step())
            seen.push_back(t.Field(field).GetText());
        return seen;
    }
};

TEST_F(TableServer, WalksTheTableInEachKeyOrder)
{
    RdmTable c(d, "customer");
    EXPECT_EQ(c.GetFullName(), "DEMO.CUSTOMER");
    EXPECT_EQ(c.GetCount(), kvotest::TempServer::kCustomers);

    const std::vector<std::string> byId { "1", "2", "3", "4", "5" };
    EXPECT_EQ(Walk(c, "custid", c.MoveWithKey(DbDesc::kFirst, "custid"), [&] { return c.Move(DbDesc::kNext); }), byId);
    std::vector<std::string> backwards(byId.rbegin(), byId.rend());
    EXPECT_EQ(Walk(c, "custid", c.Move(DbDesc::kLast), [&] { return c.Move(DbDesc::kPrev); }), backwards);

    const std::vector<std::string> names
        = Walk(c, "name", c.MoveWithKey(DbDesc::kFirst, "NAME"), [&] { return c.Move(DbDesc::kNext); });
    EXPECT_EQ(names,
        (std::vector<std::string> { "Kovacs Anna", "Kovacs Anna", "Nagy Eva", "Szabo Peter", "Toth Gabor" }));
    EXPECT_EQ(c.GetKeyName(), "NAME");

    // The compound key orders by name, then city.
    EXPECT_EQ(Walk(c, "city", c.MoveWithKey(DbDesc::kFirst, "name_city"), [&] { return c.Move(DbDesc::kNext); }),
        (std::vector<std::string> { "Budapest", "Pecs", "Szeged", "Debrecen", "Budapest" }));
    EXPECT_EQ(c.GetKeyName(), "NAME_CITY");
    StrVector parts;
    c.KeyFieldNames("name_city", parts);
    EXPECT_EQ(std::vector<std::string>(parts.begin(), parts.end()), (std::vector<std::string> { "NAME", "CITY" }));
}

TEST_F(TableServer, FindsByKeyAndByExternalName)
{
    RdmTable c(d, "customer");
    c.Field("custid").SetLong(3);
    ASSERT_TRUE(c.FindByKey("custid"));
    EXPECT_EQ(c.Field("name").GetText(), "Nagy Eva");
    EXPECT_EQ(c.Field("balance").GetDouble(), -75.25);
    EXPECT_EQ(c.GetListCount(), 1);

    ASSERT_TRUE(c.AddAliases({ { "nev", "name" }, { "varos", "city" } }));
    c.ClearRecord();
    c.Field("Nev").SetText("Toth Gabor");
    ASSERT_TRUE(c.FindByKey("NEV"));
    EXPECT_EQ(c.Field("custid").GetLong(), 4);
    EXPECT_EQ(c.Field("varos").GetText(), "Budapest");
    EXPECT_EQ(c.GetKeyName(), "NEV");

    // Duplicates: the next record with the same key value.
    c.Field("nev").SetText("Kovacs Anna");
    ASSERT_TRUE(c.FindByKey("nev"));
    const int32_t first = c.Field("custid").GetLong();
    ASSERT_TRUE(c.FindNext());
    EXPECT_NE(c.Field("custid").GetLong(), first);
    EXPECT_EQ(c.Field("nev").GetText(), "Kovacs Anna");
    EXPECT_FALSE(c.FindNext());

    c.Field("nev").SetText("Nobody");
    EXPECT_FALSE(c.FindByKey("nev"));
    EXPECT_TRUE(c.IsListEmpty());
}

TEST_F(TableServer, EditsThroughFields)
{
    RdmTable o(d, "orders");
    o.ClearRecord();
    o.Field("orderid").SetText("2001");
    o.Field("custid").SetLong(2);
    o.Field("amount").SetDouble(10.5);
    o.Field("quantity").SetShort(4);
    o.Field("status").SetChar('N');
    o.Field("note").SetText("new");
    o.Insert();
    EXPECT_EQ(o.GetCount(), kvotest::TempServer::kOrders + 1);

    RdmTable reader(d, "orders"); // another object on the same table
    reader.ClearRecord();
    reader.Field("orderid").SetLong(2001);
    ASSERT_TRUE(reader.FindByKey("orderid"));
    EXPECT_EQ(o.Field("note").GetText(), "new"); // one record buffer
    o.Field("amount").SetDouble(11.25);
    EXPECT_TRUE(o.Field("amount").Store());
    o.Field("quantity").SetShort(5);
    EXPECT_TRUE(o.Modify(true));

    o.ClearRecord();
    o.Field("orderid").SetLong(2001);
    ASSERT_TRUE(o.FindByKey("orderid"));
    EXPECT_EQ(o.Field("amount").GetText(), "11.25");
    EXPECT_EQ(o.Field("quantity").GetShort(), 5);

    EXPECT_TRUE(o.Delete(true));
    EXPECT_EQ(o.GetCount(), kvotest::TempServer::kOrders);
    o.Field("orderid").SetLong(2001);
    EXPECT_FALSE(o.FindByKey("orderid"));
}

TEST_F(TableServer, ListsWalkedWithListNextAndStoredInto)
{
    RdmTable c(d, "customer");
    // Every record, none current; ListNext visits each once and runs off the end.
    ASSERT_TRUE(c.FindList("", DbDesc::kNone));
    EXPECT_EQ(c.GetListIndex(), -1);
    std::vector<std::string> ids = Walk(c, "custid", c.ListNext(), [&] { return c.ListNext(); });
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string> { "1", "2", "3", "4", "5" }));
    EXPECT_FALSE(c.ListNext());
    const std::vector<uint8_t>& buffer = d.GetRecordBuffer("customer");
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));

    // A search by a key value, walked to its end and beyond.
    c.AddAlias("nev", "name");
    c.Field("nev").SetText("Kovacs Anna");
    ASSERT_TRUE(c.FindList("nev", DbDesc::kNone));
    ASSERT_EQ(c.GetListCount(), 2);
    std::vector<std::string> cities = Walk(c, "city", c.ListNext(), [&] { return c.ListNext(); });
    std::sort(cities.begin(), cities.end());
    EXPECT_EQ(cities, (std::vector<std::string> { "Budapest", "Pecs" }));
    EXPECT_FALSE(c.ListNext());

    // Past the end StoreInList writes nothing; inside the list it writes the current one.
    const std::vector<uint8_t> before = d.GetList("customer").data;
    c.Field("city").SetText("Nowhere");
    EXPECT_FALSE(c.StoreInList(false));
    ExpectDbError([&] { c.StoreInList(true); }, 10002, { "CUSTOMER" });
    EXPECT_EQ(d.GetList("customer").data, before);
    ASSERT_TRUE(c.GoTo(1));
    c.Field("city").SetText("Eger");
    EXPECT_TRUE(c.StoreInList(true));
    ASSERT_TRUE(c.MoveInList(DbDesc::kFirst));
    ASSERT_TRUE(c.SetListIndex(1));
    EXPECT_EQ(c.Field("city").GetText(), "Eger");
    EXPECT_EQ(c.LocateInList("city", "Eger", 0), 1);
    // The list is the table object's own copy: the server's records did not change.
    RdmTable fresh(d, "customer");
    ASSERT_TRUE(fresh.FindList("", DbDesc::kNone));
    EXPECT_EQ(fresh.GetListCount(), kvotest::TempServer::kCustomers);
    EXPECT_EQ(fresh.LocateInList("city", "Eger", 0), -1);
}

TEST_F(TableServer, BookmarksKeptAcrossNavigationAndCopies)
{
    RdmTable c(d, "customer");
    ASSERT_TRUE(c.MoveWithKey(DbDesc::kFirst, "custid"));
    ASSERT_TRUE(c.Move(DbDesc::kNext));
    c.CreateBookmark("second");
    ExpectDbError([&] { c.CreateBookmark("second"); }, 2036, { "second" });
    ASSERT_TRUE(c.Move(DbDesc::kLast));
    EXPECT_EQ(c.Field("custid").GetLong(), 5);

    ASSERT_TRUE(c.BookmarkOp0("second"));
    ASSERT_TRUE(c.Move(DbDesc::kCurrent));
    EXPECT_EQ(c.Field("custid").GetLong(), 2);
    ASSERT_TRUE(c.Move(DbDesc::kNext));
    EXPECT_EQ(c.Field("custid").GetLong(), 3);

    // Moved to the current record, through a copy; the original sees it, also after the
    // copy let go of its share.
    {
        RdmTable copy(c);
        ASSERT_TRUE(copy.BookmarkOp1("second"));
        ASSERT_TRUE(copy.Move(DbDesc::kFirst));
        EXPECT_TRUE(copy.DropBookmark("second"));
    }
    ASSERT_TRUE(c.BookmarkOp0("second"));
    ASSERT_TRUE(c.Move(DbDesc::kCurrent));
    EXPECT_EQ(c.Field("custid").GetLong(), 3);

    // The last holder drops it on the server: the server no longer knows its number.
    RdmBookmark probe;
    ASSERT_EQ(probe.Create(&d, "CUSTOMER"), 0);
    const int32_t id = probe.GetId();
    ASSERT_EQ(probe.Release(), 0);
    EXPECT_NE(d.BookmarkOperation(id, 0), 0);
    EXPECT_TRUE(c.DropBookmark("second"));
    ExpectDbError([&] { c.BookmarkOp0("second"); }, 2034, { "second" });
}

TEST_F(TableServer, ACursorWalksWhileTheTableKeepsItsKeyAndPosition)
{
    RdmTable c(d, "customer");
    ASSERT_TRUE(c.MoveWithKey(DbDesc::kFirst, "custid"));
    ASSERT_TRUE(c.Move(DbDesc::kNext));
    c.CreateBookmark("here");
    ASSERT_TRUE(c.CreateCursor("byCity", "name_city"));

    std::vector<std::string> cities = Walk(c, "city", c.CursorOperation("byCity", DbDesc::kFirst),
        [&] { return c.CursorOperation("byCity", DbDesc::kNext); });
    EXPECT_EQ(cities, (std::vector<std::string> { "Budapest", "Pecs", "Szeged", "Debrecen", "Budapest" }));
    EXPECT_EQ(c.GetKeyName(), "CUSTID");

    // The table goes on from where it was, in its own key order.
    ASSERT_TRUE(c.BookmarkOp0("here"));
    ASSERT_TRUE(c.Move(DbDesc::kCurrent));
    EXPECT_EQ(c.Field("custid").GetLong(), 2);
    ASSERT_TRUE(c.Move(DbDesc::kNext));
    EXPECT_EQ(c.Field("custid").GetLong(), 3);
}

// The system database's catalogue tables, read as the descriptor map and the log-in read
// them: every record of "tablespace", a user of "dbuser" by name.
TEST(TableSysdb, CatalogueTablesReadByListAndByKey)
{
    // The user rows are scrambled with the temporary server's key (TempServer.cpp).
    struct ScramblerKey {
        ScramblerKey() { ::setenv("KVODB_SCRAMBLER_KEY", "31415926", 1); }
        ~ScramblerKey() { ::unsetenv("KVODB_SCRAMBLER_KEY"); }
    } key;
    kvotest::TempServer server;
    kvotest::ClientLibrary lib;
    kvotest::TempSession session(server, 19, "SYSDB");
    DbDesc d;
    session.InitDesc(d);

    RdmTable spaces(d, "tablespace");
    ASSERT_TRUE(spaces.FindList("", DbDesc::kNone));
    std::vector<std::pair<std::string, int32_t>> seen;
    while (spaces.ListNext())
        seen.emplace_back(spaces.Field("name").GetText(), spaces.Field("dbid").GetLong());
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(std::string("DEMO"), int32_t(20))), seen.end());

    RdmTable users(d, "dbuser");
    EXPECT_TRUE(users.HasField("Name"));
    EXPECT_FALSE(users.HasField("nosuch"));
    ASSERT_TRUE(users.FindList("", DbDesc::kNone));
    ASSERT_TRUE(users.ListNext());
    const std::string name = users.Field("name").GetText();
    const int32_t id = users.Field("userid").GetLong();
    users.ClearRecord();
    users.Field("name").SetText(name);
    ASSERT_TRUE(users.FindByKey("name"));
    EXPECT_EQ(users.Field("userid").GetLong(), id);
    EXPECT_EQ(users.Field("enabled").GetShort(), 1); // the server's one user is enabled
}

} // namespace
