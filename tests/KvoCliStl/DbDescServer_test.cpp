// The descriptor end to end: our libkvodbcli.so on a temporary server with the example
// database DEMO and its records.

#include "KvoCliStl/DbDesc.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/ExpectError.h"
#include "support/TempServer.h"

using kvotest::ExpectDbError;

namespace {

class DbDescServer : public ::testing::Test {
protected:
    kvotest::TempServer server;
    kvotest::ClientLibrary lib;
    kvotest::TempSession session { server };
    DbDesc d;

    void SetUp() override { session.InitDesc(d); }

    // The values of one field met by walking the table from one end in the key's order.
    std::vector<std::string> Walk(
        const std::string& table, const std::string& key, const std::string& field, bool backwards = false)
    {
        std::vector<std::string> out;
        for (bool ok = d.MoveWithKey(backwards ? DbDesc::kLast : DbDesc::kFirst, key, table); ok;
             ok = d.Move(backwards ? DbDesc::kPrev : DbDesc::kNext, table))
            out.push_back(d.GetFieldText(table, field));
        return out;
    }
};

using Strings = std::vector<std::string>;

TEST_F(DbDescServer, DescriptorFromTheServedImage)
{
    EXPECT_EQ(d.GetDbName(), "DEMO");
    EXPECT_EQ(d.GetDbId(), 20);
    EXPECT_EQ(d.GetHandler(), session.Handle());
    EXPECT_EQ(d.FindTable("customer"), 10000);
    EXPECT_EQ(d.FindTable("Orders"), 10001);
    EXPECT_EQ(d.FindField("customer", "category"), 5);
    EXPECT_EQ(d.GetUniqueKeyName("orders"), "ORDERID");
    EXPECT_TRUE(d.IsCompoundKey("customer", "name_city"));
    EXPECT_EQ(d.GetFieldLength("customer", "name", true), 31);
}

TEST_F(DbDescServer, ReadsEveryFieldOfTheDemoRecordsAsText)
{
    d.DefineKey("customer", "custid");
    d.SetFieldText("3", "customer", "custid");
    ASSERT_TRUE(d.FindRec("customer", true));
    StrVector texts;
    d.GetFieldTexts("customer",
        StrVector().Append("custid").Append("name").Append("city").Append("balance").Append("since").Append(
            "category"),
        texts);
    EXPECT_EQ(Strings(texts.begin(), texts.end()),
        Strings({ "3", "Nagy Eva", "Szeged", "-75.25", "20210615", "A" }));

    d.SetFieldText("1004", "orders", "orderid");
    ASSERT_TRUE(d.FindRec("orders", "orderid", true));
    d.GetFieldTexts("orders",
        StrVector()
            .Append("orderid")
            .Append("custid")
            .Append("ordered")
            .Append("amount")
            .Append("quantity")
            .Append("status")
            .Append("note"),
        texts);
    EXPECT_EQ(Strings(texts.begin(), texts.end()),
        Strings({ "1004", "4", "20240302170000", "15.75", "3", "O", "gift, wrapped" }));
    // A key without a record behind it.
    d.SetFieldText("99", "customer", "custid");
    EXPECT_FALSE(d.FindRec("customer", true));
    EXPECT_EQ(d.GetFieldText("customer", "name"), "");
}

TEST_F(DbDescServer, WalksInEveryKeyOrderBothWays)
{
    EXPECT_EQ(Walk("customer", "custid", "custid"), Strings({ "1", "2", "3", "4", "5" }));
    EXPECT_EQ(Walk("customer", "custid", "custid", true), Strings({ "5", "4", "3", "2", "1" }));
    EXPECT_EQ(Walk("customer", "name", "custid"), Strings({ "1", "5", "3", "2", "4" }));
    EXPECT_EQ(Walk("customer", "name_city", "city"),
        Strings({ "Budapest", "Pecs", "Szeged", "Debrecen", "Budapest" }));
    EXPECT_EQ(Walk("orders", "custid", "orderid"), Strings({ "1001", "1002", "1003", "1004" }));
    EXPECT_EQ(Walk("orders", "cust_date", "orderid", true), Strings({ "1004", "1003", "1002", "1001" }));
    // The server's order of identifiers without a key.
    EXPECT_EQ(Walk("orders", "", "orderid"), Strings({ "1001", "1002", "1003", "1004" }));

    // Past the end: false, the last record stays in the buffer and the list.
    ASSERT_TRUE(d.MoveWithKey(DbDesc::kLast, "custid", "customer"));
    EXPECT_FALSE(d.Move(DbDesc::kNext, "customer"));
    EXPECT_EQ(d.GetFieldText("customer", "custid"), "5");
    EXPECT_EQ(d.GetListCount("customer"), 1);
    EXPECT_TRUE(d.ReadCurrent("customer", true));
    EXPECT_EQ(d.GetFieldText("customer", "custid"), "5");
}

TEST_F(DbDescServer, InsertFindModifyDeleteThroughTheUniqueKey)
{
    d.ClearRecord("customer");
    d.SetFieldText("6", "customer", "custid");
    d.SetFieldText("Kiss Ödön", "customer", "name");
    d.SetFieldText("Győr", "customer", "city");
    d.SetFieldText("12.5", "customer", "balance");
    d.SetFieldText("20240101", "customer", "since");
    d.SetFieldText("0x42", "customer", "category");
    d.NewRec("customer");
    // The same unique key again is refused by the server.
    ExpectDbError([&] { d.NewRec("customer"); }, 10005, { "customer" });

    // Found by each key: the unique key, a key with duplicates, the compound key.
    d.ClearRecord("customer");
    d.SetFieldText("6", "customer", "custid");
    ASSERT_TRUE(d.FindRec("customer", "custid", true));
    EXPECT_EQ(d.GetFieldText("customer", "city"), "Győr");
    EXPECT_EQ(d.GetFieldText("customer", "category"), "B");
    d.ClearRecord("customer");
    d.SetFieldText("Kiss Ödön", "customer", "name");
    ASSERT_TRUE(d.FindRec("customer", "name", true));
    EXPECT_EQ(d.GetFieldText("customer", "custid"), "6");
    d.ClearRecord("customer");
    d.SetFieldText("Kovacs Anna", "customer", "name");
    d.SetFieldText("Pecs", "customer", "city");
    ASSERT_TRUE(d.FindRec("customer", "name_city", false));
    EXPECT_EQ(d.GetFieldText("customer", "custid"), "0"); // search values stay
    // Appended to the list the read before left.
    ASSERT_EQ(d.GetListCount("customer"), 2);
    ASSERT_TRUE(d.SetListIndex("customer", 1));
    EXPECT_EQ(d.GetFieldText("customer", "custid"), "5");
    d.ClearRecord("customer");
    d.SetFieldText("Kovacs Anna", "customer", "name");
    ASSERT_TRUE(d.FindRec("customer", "name", true));
    ASSERT_TRUE(d.FindRecNext("customer", true));
    EXPECT_EQ(d.GetFieldText("customer", "custid"), "5");
    ASSERT_TRUE(d.FindRecPrev("customer", true));
    EXPECT_EQ(d.GetFieldText("customer", "custid"), "1");

    // Modify through the unique key while the name key is current: the name key comes back.
    d.AddOption("customer", kOptUniqueKeyWrite);
    d.ClearRecord("customer");
    d.SetFieldText("Kiss Ödön", "customer", "name");
    ASSERT_TRUE(d.FindRec("customer", "name", true));
    d.SetFieldText("Sopron", "customer", "city");
    EXPECT_TRUE(d.ModRec("customer", true));
    EXPECT_EQ(d.GetKeyName("customer"), "NAME");
    EXPECT_EQ(Walk("customer", "custid", "city"),
        Strings({ "Budapest", "Debrecen", "Szeged", "Budapest", "Pecs", "Sopron" }));

    // Delete through the unique key; deleting it again is not found.
    d.ClearRecord("customer");
    d.SetFieldText("6", "customer", "custid");
    d.DefineKey("customer", "name");
    EXPECT_TRUE(d.DelRec("customer", true));
    EXPECT_EQ(d.GetKeyName("customer"), "NAME");
    EXPECT_FALSE(d.DelRec("customer", false));
    ExpectDbError([&] { d.DelRec("customer", true); }, 10002, { "customer" });
    EXPECT_EQ(Walk("customer", "custid", "custid"), Strings({ "1", "2", "3", "4", "5" }));
}

TEST_F(DbDescServer, TruncateEmptiesTheTable)
{
    d.TruncateFile("orders");
    EXPECT_FALSE(d.MoveWithKey(DbDesc::kFirst, "orderid", "orders"));
    EXPECT_EQ(d.GetListCount("orders"), 0);
    EXPECT_TRUE(d.MoveWithKey(DbDesc::kFirst, "custid", "customer"));
    d.TruncateFile("");
    EXPECT_FALSE(d.Move(DbDesc::kFirst, "customer"));
}

TEST(DbDescServerNames, PasswordsFoldLikeNamesInTheEngine)
{
    // The class library sends the log-in folded; the engine folds what it stores the same
    // way, accented letters included.
    kvotest::TempServer server;
    kvotest::ClientLibrary lib;
    server.AddUser("eva", "tűzjelző");
    for (const char* password : { "TŰZJELZŐ", "tűzjelző", "Tűzjelző" }) {
        int32_t h = KVODBCLI_NO_HANDLER;
        ASSERT_EQ(KVO_PF(CreateDbHandler)(&h), 0);
        const KvConnParams p = server.Params("EVA", password);
        EXPECT_EQ(KVO_PF(InitUserEx)(h, &p), 0) << password;
        EXPECT_EQ(KVO_PF(FreeDbHandler)(h), 0);
    }
    int32_t h = KVODBCLI_NO_HANDLER;
    ASSERT_EQ(KVO_PF(CreateDbHandler)(&h), 0);
    const KvConnParams p = server.Params("EVA", "TUZJELZO");
    EXPECT_EQ(KVO_PF(InitUserEx)(h, &p), 10068);
    EXPECT_EQ(KVO_PF(FreeDbHandler)(h), 0);
}

} // namespace
