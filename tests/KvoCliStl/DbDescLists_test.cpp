// The descriptor's server searches (on the programmable fake client library) and its local
// list tools.

#include "KvoCliStl/DbDesc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <locale>

#include "KvoCliStl/DbDescError.h"
#include "support/ExpectError.h"
#include "support/FakeClientLib.h"
#include "support/ImageBuilder.h"

using kvotest::Bytes;
using kvotest::ExpectDbError;
using kvotest::FakeClientLib;
using kvotest::FakeReply;

namespace {

// Expected module name of the errors, handed to ExpectDbError wherever a check covers the module
// as well as the code and the arguments.
constexpr const char* kModule = "GenModules/KvoCliStl/DbDesc";
// Handler and database id differ on purpose: the call checks below would notice if the two
// arguments changed places.
constexpr int32_t kHandler = 7;
constexpr int32_t kDbid = 31;

// ITEM (record type 10000, size 34):
//   ID l 0 (unique) | NAME c11 4 (key) | PRICE F 15 | BIG l unsigned 23 | CNT d 27
//   | GRP s 31 (key) | FLAG c1 33
// OTHER (10001): A l
constexpr int32_t kSize = 34;

const std::vector<uint8_t>& Image()
{
    // Built once on the first call and kept for the whole run, so the pointer and size handed to
    // Init stay valid for every descriptor.
    static const std::vector<uint8_t> image = [] {
        kvotest::ImageBuilder b;
        b.Record("Item")
            .Field("id", 'l', 4)
            .Unique()
            .Field("name", 'c', 11)
            .Key()
            .Field("price", 'F', 8)
            .Field("big", 'l', 4)
            .Unsigned()
            .Field("cnt", 'd', 4)
            .Field("grp", 's', 2)
            .Key()
            .Field("flag", 'c', 1);
        b.Record("Other").Field("a", 'l', 4);
        return b.Build();
    }();
    return image;
}

DbDesc Loaded()
{
    DbDesc d;
    d.Init(Image().data(), Image().size(), "shop", kDbid);
    d.SetHandler(kHandler);
    return d;
}

struct Item {
    int32_t id = 0;
    std::string name;
    double price = 0;
    uint32_t big = 0;
    uint32_t cnt = 0;
    int16_t grp = 0;
};

// Writes each member to its own record offset, because the struct itself may contain padding and a
// std::string has no fixed form. Starting from zero bytes leaves FLAG and the unused part of NAME
// at zero, which makes whole records comparable byte by byte.
Bytes Rec(const Item& it)
{
    Bytes r(kSize, '\0');
    std::memcpy(&r[0], &it.id, 4);
    // Copies at most 10 of the 11 NAME bytes, so the byte at offset 14 remains the terminating
    // zero even for a longer name.
    std::memcpy(&r[4], it.name.data(), std::min<std::size_t>(it.name.size(), 10));
    std::memcpy(&r[15], &it.price, 8);
    std::memcpy(&r[23], &it.big, 4);
    std::memcpy(&r[27], &it.cnt, 4);
    std::memcpy(&r[31], &it.grp, 2);
    return r;
}

Bytes Rec(int32_t id, const std::string& name = "r")
{
    return Rec(Item { id, name, 0, 0, 0, 0 });
}

Bytes Recs(std::initializer_list<int32_t> ids)
{
    Bytes all;
    for (int32_t id : ids)
        all += Rec(id);
    return all;
}

// Returns a copy, so a test can take a snapshot before a call and compare it after the descriptor
// has changed its buffer.
Bytes Buffer(const DbDesc& d)
{
    const std::vector<uint8_t>& b = d.GetRecordBuffer("item");
    return Bytes(b.begin(), b.end());
}

Bytes ListBytes(const DbDesc& d)
{
    const DbListBuf& l = d.GetList("item");
    return Bytes(l.data.begin(), l.data.end());
}

void SetList(DbDesc& d, const Bytes& all)
{
    d.SetList("item", all.data(), static_cast<int32_t>(all.size()));
}

// Reads the ids straight from the list bytes instead of stepping through the records, so looking
// at the list moves neither the current record nor the buffer.
std::vector<std::string> Ids(DbDesc& d)
{
    std::vector<std::string> out;
    const DbListBuf& l = d.GetList("item");
    for (int32_t i = 0; i < l.Count(); ++i) {
        int32_t id = 0;
        // Record i starts at i * 34, for example at 34 for the second one, which is not a multiple
        // of 4. Hence memcpy and not a cast to int32_t*.
        std::memcpy(&id, l.data.data() + i * kSize, 4);
        out.push_back(std::to_string(id));
    }
    return out;
}

using Strings = std::vector<std::string>;

// The fake is declared before the descriptor, so it is constructed first and destroyed last, and
// is in place for the descriptor's whole life.
class DbDescSearch : public ::testing::Test {
protected:
    FakeClientLib fake;
    DbDesc d = Loaded();
};

// ---- server searches ----

TEST_F(DbDescSearch, FindListReplaceSendsTheBufferAndPositionsTheResult)
{
    d.SetFieldText("Anna", "item", "name");
    // Taken before the search, because replace mode with a position loads a result record into the
    // same buffer that supplied the search values.
    const Bytes search = Buffer(d);
    fake.QueueReply(KvEntry::FindList, FakeReply().WithBlock(Recs({ 4, 5, 6 })));
    EXPECT_TRUE(d.FindList("Item", "Name", DbDesc::kLast));
    const kvotest::FakeCall& c = fake.LastCall(KvEntry::FindList);
    EXPECT_EQ(c.Int(0), kHandler);
    EXPECT_EQ(c.Int(1), kSize);
    EXPECT_EQ(c.BytesAt(2), search);
    EXPECT_EQ(c.Int(4), kDbid);
    EXPECT_EQ(c.Int(5), 10000);
    // The field goes out as its zero-based place in the record type: ID is 0, NAME is 1.
    EXPECT_EQ(c.Int(6), 1);
    EXPECT_EQ(Ids(d), Strings({ "4", "5", "6" }));
    EXPECT_EQ(d.GetListIndex("item"), 2);
    EXPECT_EQ(d.GetFieldText("item", "id"), "6");
    // Zero open blocks means that the result block handed out by the fake has been given back
    // after its records were taken over.
    EXPECT_EQ(fake.OpenBlocks(), 0);

    // No field: all records through GetAllRec.
    fake.QueueReply(KvEntry::GetAllRec, FakeReply().WithBlock(Recs({ 1, 2 })));
    EXPECT_TRUE(d.FindList("item", "", DbDesc::kFirst));
    const kvotest::FakeCall& all = fake.LastCall(KvEntry::GetAllRec);
    EXPECT_EQ(all.Int(0), kHandler);
    EXPECT_EQ(all.Int(1), kDbid);
    EXPECT_EQ(all.Int(2), 10000);
    EXPECT_EQ(Ids(d), Strings({ "1", "2" }));
    EXPECT_EQ(d.GetFieldText("item", "id"), "1");
    // Still the one call from the first half: the search without a field did not touch FindList.
    EXPECT_EQ(fake.CountOf(KvEntry::FindList), 1);
    EXPECT_EQ(fake.OpenBlocks(), 0);
}

TEST_F(DbDescSearch, AppendModeAddsResultsAndKeepsBufferAndCurrent)
{
    SetList(d, Recs({ 1 }));
    d.SetFieldText("k1", "item", "name");
    fake.QueueReply(KvEntry::FindList, FakeReply().WithBlock(Recs({ 10, 11 })));
    // Without a third argument the search runs in append mode: the result goes behind the existing
    // records.
    EXPECT_TRUE(d.FindList("item", "name"));
    // A second, different search value shows that the buffer is sent as it stands at the time of
    // each call, and that appending has not overwritten it with a found record.
    d.SetFieldText("k2", "item", "name");
    const Bytes search = Buffer(d);
    fake.QueueReply(KvEntry::FindList, FakeReply().WithBlock(Recs({ 20 })));
    EXPECT_TRUE(d.FindList("item", "name"));
    EXPECT_EQ(fake.LastCall(KvEntry::FindList).BytesAt(2), search);
    EXPECT_EQ(Ids(d), Strings({ "1", "10", "11", "20" }));
    // SetList made record 0 current, and two appended results have not moved it.
    EXPECT_EQ(d.GetListIndex("item"), 0);
    EXPECT_EQ(Buffer(d), search);

    // FindGreater and FindLess start from an empty list: only their result remains.
    fake.QueueReply(KvEntry::FindGreater, FakeReply().WithBlock(Recs({ 30, 31 })));
    EXPECT_TRUE(d.FindGreater("item", "id"));
    EXPECT_EQ(Ids(d), Strings({ "30", "31" }));
    EXPECT_EQ(Buffer(d), search);
    fake.QueueReply(KvEntry::FindLess, FakeReply().WithBlock(Recs({ 3 })));
    EXPECT_TRUE(d.FindLess("item", "id"));
    EXPECT_EQ(Ids(d), Strings({ "3" }));
    EXPECT_EQ(fake.OpenBlocks(), 0);
}

// The search is started while the alternate list is active. Its result lands behind record 1 of
// the primary list, and record 2 is still in the alternate list when that is switched on again.
TEST_F(DbDescSearch, SearchesTakeTheRecordTypeBackToItsPrimaryList)
{
    SetList(d, Recs({ 1 }));
    d.UseAltList("item");
    SetList(d, Recs({ 2 }));
    fake.QueueReply(KvEntry::FindList, FakeReply().WithBlock(Recs({ 5 })));
    EXPECT_TRUE(d.FindList("item", "name"));
    EXPECT_FALSE(d.UsesAltList("item"));
    EXPECT_EQ(Ids(d), Strings({ "1", "5" }));
    d.SetAltList("item", true);
    EXPECT_EQ(Ids(d), Strings({ "2" }));
}

// "Not found" (10002) is a return value of false, while another code such as 10001 is thrown.
// Replace mode empties list and buffer in both cases; append mode keeps them on 10002 but loses
// them on a real failure.
TEST_F(DbDescSearch, NotFoundAndFailuresByMode)
{
    struct Case {
        bool replace;
        int32_t code;
        bool cleared;
    };
    const Case cases[] = {
        { true, 10002, true },
        { false, 10002, false },
        { true, 10001, true },
        { false, 10001, true },
    };
    for (const Case& c : cases) {
        // A fresh descriptor for each case, since a case may leave the list and the buffer empty.
        DbDesc x = Loaded();
        SetList(x, Recs({ 1, 2 }));
        const Bytes before = Buffer(x);
        // A block handed out with the failure goes back too.
        fake.QueueReply(KvEntry::FindList, FakeReply().WithCode(c.code).WithBlock(Recs({ 9 })));
        // Append mode is chosen by leaving the third argument out, so the two modes need two
        // different calls.
        const auto call
            = [&] { return c.replace ? x.FindList("item", "name", 0) : x.FindList("item", "name"); };
        if (c.code == 10002)
            EXPECT_FALSE(call());
        else
            ExpectDbError([&] { call(); }, c.code, { "item", "name" }, kModule);
        EXPECT_EQ(x.GetListCount("item"), c.cleared ? 0 : 2) << c.replace << c.code;
        EXPECT_EQ(Buffer(x), c.cleared ? Bytes(kSize, '\0') : before) << c.replace << c.code;
        EXPECT_EQ(fake.OpenBlocks(), 0);
    }
    // A result that is not whole records.
    fake.QueueReply(KvEntry::FindList, FakeReply().WithBlock(Bytes(kSize + 1, 'x')));
    ExpectDbError([&] { d.FindList("item", "name", 0); }, 10036, { "item" }, kModule);
    EXPECT_EQ(fake.OpenBlocks(), 0);
}

// Bad names, positions and search values are found on the client side. Each case must leave the
// one-record list alone even in replace mode, so the checks have to run before the list is
// cleared.
TEST_F(DbDescSearch, RefusalsComeBeforeTheCall)
{
    struct Case {
        std::function<void(DbDesc&)> call;
        int32_t code;
        Strings args;
    };
    const Case cases[] = {
        { [](DbDesc& x) { x.FindList("nope", "", 0); }, 2002, { "nope" } },
        { [](DbDesc& x) { x.FindList("item", "nope", 0); }, 2003, { "item", "nope" } },
        { [](DbDesc& x) { x.FindGreater("item", "", 0); }, 2003, { "item", "" } },
        { [](DbDesc& x) { x.FindLess("item", "nope"); }, 2003, { "item", "nope" } },
        { [](DbDesc& x) { x.FindList("item", "id", 4); }, 2005, { "item" } },
        { [](DbDesc& x) { x.FindGreater("item", "id", 9); }, 2005, { "item" } },
        { [](DbDesc& x) { x.FindBetween("item", "id", 0); }, 2039, { "item", "id" } },
        // "d" fields have no comparison: the filter cannot run, so nothing is fetched.
        { [](DbDesc& x) { x.FindListNotEqual("item", "cnt", 0); }, 2006, { "item", "cnt" } },
        { [](DbDesc& x) { x.FindListNotEqual("item", ""); }, 2003, { "item", "" } },
    };
    SetList(d, Recs({ 1 }));
    for (const Case& c : cases) {
        ExpectDbError([&] { c.call(d); }, c.code, c.args, kModule);
        EXPECT_EQ(d.GetListCount("item"), 1);
    }
    EXPECT_TRUE(fake.Calls().empty());
}

// A search checks the entries it may need before it changes the list or calls the library. FreePtr
// is among them, because without it a fetched block could not be given back.
TEST_F(DbDescSearch, MissingEntriesAreReportedBeforeTheCall)
{
    struct Case {
        KvEntry missing;
        std::function<void(DbDesc&)> call;
        const char* name;
    };
    const Case cases[] = {
        { KvEntry::GetAllRec, [](DbDesc& x) { x.FindList("item", "name", 0); }, "pfGetAllRec" },
        { KvEntry::FindList, [](DbDesc& x) { x.FindList("item", "", 0); }, "pfFindList" },
        { KvEntry::FreePtr, [](DbDesc& x) { x.FindListOr("item", "name"); }, "pfFreePtr" },
        { KvEntry::FindListOr, [](DbDesc& x) { x.FindListOr("item", "name"); }, "pfFindListOr" },
        { KvEntry::FreePtr, [](DbDesc& x) { x.FindListNotEqual("item", "name"); }, "pfFreePtr" },
        { KvEntry::FreePtr, [](DbDesc& x) { x.FindGreater("item", "id"); }, "pfFreePtr" },
        { KvEntry::FindLess, [](DbDesc& x) { x.FindLess("item", "id"); }, "pfFindLess" },
        { KvEntry::FreePtr, [](DbDesc& x) { x.FindBetween("item", "id", 0); }, "pfFreePtr" },
    };
    for (const Case& c : cases) {
        DbDesc x = Loaded();
        // Two records are needed so that the FindBetween case gets past its check for two limits
        // and reaches the missing entry.
        SetList(x, Recs({ 1, 2 }));
        fake.Remove(c.missing);
        ExpectDbError([&] { c.call(x); }, 10038, { c.name });
        // Put back before the next case, so that exactly one entry is missing at a time.
        fake.Restore(c.missing);
        EXPECT_EQ(x.GetListCount("item"), 2) << c.name;
    }
    EXPECT_TRUE(fake.Calls().empty());
    // The answer follows the library's present state: the same descriptor says true now and false
    // once the entry is removed.
    EXPECT_TRUE(d.HasFindListOr());
    fake.Remove(KvEntry::FindListOr);
    EXPECT_FALSE(d.HasFindListOr());
}

TEST_F(DbDescSearch, FindListOrSendsTheListAndFindBetweenItsFirstTwoRecords)
{
    SetList(d, Recs({ 1, 2, 3 }));
    fake.QueueReply(KvEntry::FindListOr, FakeReply().WithBlock(Recs({ 7 })));
    EXPECT_TRUE(d.FindListOr("item", "grp", DbDesc::kFirst));
    const kvotest::FakeCall& c = fake.LastCall(KvEntry::FindListOr);
    // The whole list is the search argument, 3 * 34 = 102 bytes, and not the record buffer as in
    // FindList.
    EXPECT_EQ(c.Int(1), 3 * kSize);
    EXPECT_EQ(c.BytesAt(2), Recs({ 1, 2, 3 }));
    EXPECT_EQ(c.Int(6), 5);
    EXPECT_EQ(Ids(d), Strings({ "7" }));

    // The records 10 and 20 are the limits and travel as two separate arguments. The third record,
    // 30, is not sent and disappears when the result replaces the list.
    SetList(d, Recs({ 10, 20, 30 }));
    fake.QueueReply(KvEntry::FindBetween, FakeReply().WithBlock(Recs({ 11, 12 })));
    EXPECT_TRUE(d.FindBetween("item", "id", DbDesc::kNone));
    const kvotest::FakeCall& b = fake.LastCall(KvEntry::FindBetween);
    EXPECT_EQ(b.Int(1), kDbid);
    EXPECT_EQ(b.Int(2), 10000);
    EXPECT_EQ(b.BytesAt(3), Rec(10));
    EXPECT_EQ(b.BytesAt(4), Rec(20));
    EXPECT_EQ(b.Int(6), 0);
    EXPECT_EQ(b.Int(7), kSize);
    EXPECT_EQ(Ids(d), Strings({ "11", "12" }));
    // kNone replaces the list but selects nothing, so the index is -1 and the buffer is all zeros.
    EXPECT_EQ(d.GetListIndex("item"), -1);
    EXPECT_EQ(Buffer(d), Bytes(kSize, '\0'));
    EXPECT_EQ(fake.OpenBlocks(), 0);
}

// All records are fetched and the equal ones dropped on the client. Comparison ignores case, so
// "anna" removes records 1 and 3 and leaves 2 and 4.
TEST_F(DbDescSearch, NotEqualFiltersLocallyAndLeavesTheSearchValues)
{
    d.SetFieldText("anna", "item", "name");
    const Bytes search = Buffer(d);
    const Bytes all = Rec(1, "Anna") + Rec(2, "Bela") + Rec(3, "ANNA") + Rec(4, "Cili");
    fake.QueueReply(KvEntry::GetAllRec, FakeReply().WithBlock(all));
    EXPECT_TRUE(d.FindListNotEqual("item", "name"));
    EXPECT_EQ(Ids(d), Strings({ "2", "4" }));
    EXPECT_EQ(Buffer(d), search);
    // Appending to an empty list does not select a record either; the index stays at -1.
    EXPECT_EQ(d.GetListIndex("item"), -1);

    // Replace mode positions the kept records; nothing kept is still a success.
    fake.QueueReply(KvEntry::GetAllRec, FakeReply().WithBlock(all));
    EXPECT_TRUE(d.FindListNotEqual("item", "name", DbDesc::kLast));
    EXPECT_EQ(d.GetFieldText("item", "id"), "4");
    // The search value must be set again, because the kLast search before has loaded record 4 into
    // the buffer.
    d.SetFieldText("x", "item", "name");
    fake.QueueReply(KvEntry::GetAllRec, FakeReply().WithBlock(Rec(1, "x") + Rec(2, "X")));
    EXPECT_TRUE(d.FindListNotEqual("item", "name", DbDesc::kFirst));
    EXPECT_EQ(d.GetListCount("item"), 0);
    EXPECT_EQ(fake.CountOf(KvEntry::FindList), 0);
    EXPECT_EQ(fake.OpenBlocks(), 0);
}

TEST_F(DbDescSearch, DataBlocks)
{
    // Both calls are refused before they reach the library. WriteData with the same mode 2 goes
    // through further down, where a fifth argument is given.
    ExpectDbError(
        [&] {
            std::vector<uint8_t> out;
            d.FindData(1, 2, out, 2);
        },
        2003, { "-1" }, kModule);
    ExpectDbError([&] { d.WriteData(1, 2, 3, 2); }, 2003, { "-1" }, kModule);
    EXPECT_TRUE(fake.Calls().empty());

    fake.QueueReply(KvEntry::FindData, FakeReply().WithBlock("abc"));
    // Filled with five bytes beforehand, to show that the three bytes of the reply replace the old
    // content instead of being added or copied over its start.
    std::vector<uint8_t> out { 9, 9, 9, 9, 9 };
    d.FindData(11, 22, out, 1);
    EXPECT_EQ(out, std::vector<uint8_t>({ 'a', 'b', 'c' }));
    const kvotest::FakeCall& c = fake.LastCall(KvEntry::FindData);
    // The first two arguments reach the library in reverse order: 11, 22 arrive as 22, 11.
    // WriteData below does the same with 5 and 6.
    EXPECT_EQ(c.Int(3), 22);
    EXPECT_EQ(c.Int(4), 11);
    EXPECT_EQ(c.Int(5), kDbid);
    EXPECT_EQ(c.Int(6), 1);

    d.WriteData(5, 6, 7, 2, 40);
    const kvotest::FakeCall& w = fake.LastCall(KvEntry::WriteData);
    EXPECT_EQ(w.Int(1), 6);
    EXPECT_EQ(w.Int(2), 5);
    EXPECT_EQ(w.Int(3), 7);
    EXPECT_EQ(w.Int(4), 40);
    fake.QueueResult(KvEntry::WriteData, 10001);
    ExpectDbError([&] { d.WriteData(5, 6, 7, 2, 40); }, 10001, {}, kModule);
    EXPECT_EQ(fake.OpenBlocks(), 0);
}

// ---- local list tools ----

TEST(DbDescListTools, Aggregates)
{
    DbDesc d = Loaded();
    struct Case {
        std::string field;
        int32_t op;
        std::string result;
    };
    SetList(d,
        Rec(Item { 1, "bela", 0.1, 4294967295u, 7, -2 }) + Rec(Item { 2, "Anna", 0.2, 1, 4000000000u, 5 })
            + Rec(Item { 3, "cili", 2.5, 0, 1, 3 }));
    const Case cases[] = {
        { "*", 0, "3" },
        { "id", 0, "3" },
        { "price", 1, "2.8" },
        { "price", 2, "0.933333333333333" },
        // Unsigned fields count unsigned.
        { "big", 1, "4294967296" },
        { "cnt", 1, "4000000008" },
        { "grp", 2, "2" },
        { "name", 3, "cili" },
        { "name", 4, "Anna" },
        { "cnt", 3, "4000000000" },
        { "big", 4, "0" },
        { "grp", 4, "-2" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(d.Aggregate("item", c.field, c.op), c.result) << c.field << c.op;
    ExpectDbError([&] { d.Aggregate("item", "id", 5); }, 2007, { "item" }, kModule);
    // "*" is good for counting only; with another operation it is looked up as a field name and
    // not found.
    ExpectDbError([&] { d.Aggregate("item", "*", 1); }, 2003, { "item", "*" }, kModule);
    ExpectDbError([&] { d.Aggregate("item", "name", 1); }, 2006, { "item", "name" }, kModule);
    ExpectDbError([&] { d.Aggregate("nope", "*", 0); }, 2002, { "nope" });

    DbDesc empty = Loaded();
    // An empty list gives "0" for each operation tried, even for the maximum of a text field.
    EXPECT_EQ(empty.Aggregate("item", "price", 1), "0");
    EXPECT_EQ(empty.Aggregate("item", "price", 2), "0");
    EXPECT_EQ(empty.Aggregate("item", "name", 3), "0");
    EXPECT_EQ(empty.Aggregate("item", "*", 0), "0");
}

// Number format with a decimal comma, used to show that results follow the global C++ locale.
struct CommaPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

TEST(DbDescListTools, AggregatesWriteTheFieldTextForm)
{
    DbDesc d = Loaded();
    SetList(d, Rec(Item { 1, "a", 0.25, 0, 0, 0 }) + Rec(Item { 2, "b", 1.5, 0, 0, 0 }));
    // The locale takes ownership of the facet, so it is not deleted here. A locale built this way
    // has no name, and std::locale::global passes only named ones on to the C library.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
    const std::string sum = d.Aggregate("item", "price", 1);
    const std::string average = d.Aggregate("item", "price", 2);
    // Restored before the results are compared, so that the rest of the test and later tests run
    // with the usual decimal point.
    std::locale::global(saved);
    EXPECT_EQ(sum, "1,75");
    EXPECT_EQ(average, "0,875");
    // 15 significant digits, where "%g" would give 6.
    SetList(d, Rec(Item { 1, "a", 1234567.125, 0, 0, 0 }));
    EXPECT_EQ(d.Aggregate("item", "price", 1), "1234567.125");
}

TEST(DbDescListTools, SortIsStableAndDescendingReversesIt)
{
    DbDesc d = Loaded();
    // grp 2 (A, id 1), 1 (id 2), 2 (B, id 3).
    SetList(d,
        Rec(Item { 1, "A", 0, 0, 0, 2 }) + Rec(Item { 2, "x", 0, 0, 0, 1 })
            + Rec(Item { 3, "B", 0, 0, 0, 2 }));
    d.SetListIndex("item", 1);
    d.SortList("item", "grp", true);
    // Ascending order would be 2, 1, 3, with the equal records 1 and 3 in their old order.
    // Descending is that sequence turned round, so the equal ones change places too.
    EXPECT_EQ(Ids(d), Strings({ "3", "1", "2" }));
    // The index stays, not the record: position 1 held id 2 before the sort and holds id 1 now,
    // and the buffer is loaded anew to match.
    EXPECT_EQ(d.GetListIndex("item"), 1);
    EXPECT_EQ(d.GetFieldText("item", "id"), "1");
    EXPECT_EQ(d.GetSortField("item"), "GRP");
    // An empty field name sorts by the last sort field again, here GRP. Records 3 and 1 are equal
    // in it and keep the order they have at this point.
    d.SortList("item", "", false);
    EXPECT_EQ(Ids(d), Strings({ "2", "3", "1" }));
    // Texts ignore case; "d" numbers order unsigned.
    SetList(d,
        Rec(Item { 1, "b", 0, 0, 4000000000u, 0 }) + Rec(Item { 2, "C", 0, 0, 5, 0 })
            + Rec(Item { 3, "a", 0, 0, 9, 0 }));
    d.SortList("item", "name", false);
    EXPECT_EQ(Ids(d), Strings({ "3", "1", "2" }));
    // As a signed number 4000000000 would be negative and would come first; unsigned it comes
    // last.
    d.SortList("item", "cnt", false);
    EXPECT_EQ(Ids(d), Strings({ "2", "3", "1" }));
    // No current record: the buffer is cleared.
    d.SetListIndex("item", -1);
    d.SetFieldText("9", "item", "id");
    d.SortList("item", "id", true);
    EXPECT_EQ(Buffer(d), Bytes(kSize, '\0'));
    // The failed sort reports the names in upper case and leaves the remembered sort field as it
    // was.
    ExpectDbError([&] { d.SortList("item", "nope", false); }, 2003, { "ITEM", "NOPE" }, kModule);
    EXPECT_EQ(d.GetSortField("item"), "ID");
}

TEST(DbDescListTools, Locating)
{
    DbDesc d = Loaded();
    SetList(d,
        Rec(Item { 1, "a", 0, 0, 0, 1 }) + Rec(Item { 2, "b", 0, 0, 0, 1 })
            + Rec(Item { 3, "B", 0, 0, 0, 2 }));
    struct Case {
        std::string field;
        std::string value;
        int32_t start;
        int32_t found;
    };
    // The start record is itself examined and the search does not wrap round to the beginning. A
    // start past the end or below zero finds nothing, even where record 0 would match.
    const Case cases[] = {
        { "name", "B", 0, 1 },
        { "name", "b", 2, 2 },
        { "name", "a", 1, -1 },
        { "id", "3", 3, -1 },
        { "id", "1", 0, 0 },
        { "id", "1", -1, -1 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(d.LocateInList("item", c.field, c.value, c.start), c.found)
            << c.field << c.value << c.start;
    // All conditions must hold in the same record: record 1 matches the name only, record 2
    // matches both name and group.
    EXPECT_EQ(d.LocateInListMulti("item", { { "name", "b" }, { "grp", "2" } }, 0), 2);
    // With no conditions nothing can fail, so the start record itself is the answer.
    EXPECT_EQ(d.LocateInListMulti("item", {}, 1), 1);
    // The buffer holds the current record afterwards.
    EXPECT_EQ(d.GetFieldText("item", "id"), "1");
    EXPECT_TRUE(d.LocateAndSetCurrent("item", "id", "2", 0));
    EXPECT_EQ(d.GetListIndex("item"), 1);
    EXPECT_EQ(d.GetFieldText("item", "id"), "2");
    // A search without a hit leaves the current record where it was.
    EXPECT_FALSE(d.LocateAndSetCurrent("item", { { "id", "9" } }, 0));
    EXPECT_EQ(d.GetListIndex("item"), 1);
    // Without a current record the buffer keeps the last record examined.
    d.SetListIndex("item", -1);
    EXPECT_EQ(d.LocateInList("item", "id", "9", 0), -1);
    EXPECT_EQ(d.GetFieldText("item", "id"), "3");
    ExpectDbError([&] { d.LocateInList("nope", "id", "1", 0); }, 2002, { "nope" });
    // A field without a comparison fails and leaves the list where it was.
    d.SetListIndex("item", 2);
    EXPECT_EQ(kvotest::Thrown([&] { d.LocateInList("item", "cnt", "0", 0); }).GetCode(), 2006);
    EXPECT_EQ(d.GetListIndex("item"), 2);
}

// Removing a record in front of the current one lowers the index by one; removing one behind it
// changes nothing. If the current record goes, its neighbour becomes current and is loaded into
// the buffer.
TEST(DbDescListTools, RemovingKeepsTheCurrentRecord)
{
    struct Case {
        int32_t current;
        int32_t index;
        int32_t newCurrent;
        std::string bufferId; // "0": cleared or untouched zero buffer
        Strings ids;
    };
    const Case cases[] = {
        { 2, 0, 1, "3", { "2", "3" } }, // the current record moves down with the list
        { 1, 1, 1, "3", { "1", "3" } }, // the record after the removed one takes its place
        { 2, 2, 1, "2", { "1", "2" } }, // the removed last: the new last one
        { 0, 2, 0, "1", { "1", "2" } }, { -1, 0, -1, "0", { "2", "3" } },
        { 3, 1, 2, "0", { "1", "3" } }, // past the end stays past the end
    };
    for (const Case& c : cases) {
        DbDesc d = Loaded();
        SetList(d, Recs({ 1, 2, 3 }));
        if (c.current == 3)
            while (d.ListNext("item")) { }
        else
            d.SetListIndex("item", c.current);
        EXPECT_TRUE(d.RemoveFromList("item", c.index));
        EXPECT_EQ(Ids(d), c.ids);
        EXPECT_EQ(d.GetListIndex("item"), c.newCurrent) << c.current << c.index;
        EXPECT_EQ(d.GetFieldText("item", "id"), c.bufferId) << c.current << c.index;
    }
    DbDesc d = Loaded();
    SetList(d, Recs({ 5 }));
    EXPECT_FALSE(d.RemoveFromList("item", 1));
    EXPECT_FALSE(d.RemoveFromList("item", -1));
    EXPECT_TRUE(d.RemoveCurrent("item"));
    EXPECT_EQ(d.GetListCount("item"), 0);
    EXPECT_EQ(d.GetListIndex("item"), -1);
    EXPECT_EQ(Buffer(d), Bytes(kSize, '\0'));
    EXPECT_FALSE(d.RemoveCurrent("item"));

    SetList(d, Recs({ 1, 2, 1, 3, 1 }));
    // Starting at 1 skips the match at 0 and removes the one at index 2, which is also the return
    // value. RemoveAllMatches returns a count instead: the two matches left in 1, 2, 3, 1.
    EXPECT_EQ(d.RemoveFirstMatch("item", "id", "1", 1), 2);
    EXPECT_EQ(d.RemoveAllMatches("item", "id", "1", 0), 2);
    EXPECT_EQ(Ids(d), Strings({ "2", "3" }));
    EXPECT_EQ(d.RemoveFirstMatch("item", "id", "1", 0), -1);
}

// A row that cannot be converted makes the whole call fail, and good rows before it are not kept
// either. The list bytes are therefore compared in full after the failures.
TEST(DbDescListTools, FillingAppendsAllRowsOrNone)
{
    DbDesc d = Loaded();
    SetList(d, Recs({ 1 }));
    EXPECT_TRUE(d.FillListFromValues("item", "name", { "x", "y" }));
    EXPECT_EQ(d.GetListCount("item"), 3);
    // substr skips the record that was there before. The new rows have the given field set and
    // zeros everywhere else, so their id is 0.
    EXPECT_EQ(ListBytes(d).substr(kSize), Rec(0, "x") + Rec(0, "y"));
    EXPECT_FALSE(d.FillListFromValues("item", "name", {}));
    const Bytes before = ListBytes(d);
    ExpectDbError(
        [&] {
            // Twelve characters do not fit into the 11 bytes of NAME.
            d.FillListFromValues("item", "name", { "ok", "far too long" });
        },
        2040, { "item", "name" });
    ExpectDbError(
        [&] {
            // 99999999999 is beyond the range of a 32-bit field.
            d.FillListFromValues("item", "id", { "1", "x9", "99999999999" });
        },
        2004, { "item", "id" });
    ExpectDbError([&] { d.FillListFromValues("item", "nope", { "1" }); }, 2003, { "item", "nope" });
    EXPECT_EQ(ListBytes(d), before);

    using Columns = std::map<std::string, std::vector<std::string>>;
    EXPECT_FALSE(
        d.FillListFromColumns("item", Columns { { "id", { "1", "2", "3" } }, { "name", { "a", "b" } } }));
    EXPECT_FALSE(d.FillListFromColumns("item", Columns {}));
    EXPECT_FALSE(d.FillListFromColumns("item", Columns { { "id", {} } }));
    ExpectDbError(
        [&] {
            d.FillListFromColumns("item", Columns { { "id", { "1" } }, { "x", { "a" } } });
        },
        2003, { "item", "x" }, kModule);
    EXPECT_EQ(ListBytes(d), before);
    EXPECT_TRUE(d.FillListFromColumns("item", Columns { { "id", { "7", "8" } }, { "name", { "g", "h" } } }));
    EXPECT_EQ(ListBytes(d), before + Rec(7, "g") + Rec(8, "h"));
}

TEST(DbDescListTools, WriteBackAndAlternateList)
{
    DbDesc d = Loaded();
    SetList(d, Recs({ 1, 2 }));
    d.MoveInList(DbDesc::kNone, "item");
    // Without a current record there is no place to write to. The flag decides whether that is a
    // false return or error 10002.
    EXPECT_FALSE(d.WriteBackCurrent("item", false));
    ExpectDbError([&] { d.WriteBackCurrent("item", true); }, 10002, { "item" }, kModule);
    d.SetListIndex("item", 1);
    // Changes the buffer only; the list gets the new id when WriteBackCurrent copies the buffer
    // over record 1.
    d.SetFieldText("20", "item", "id");
    EXPECT_TRUE(d.WriteBackCurrent("item", true));
    EXPECT_EQ(Ids(d), Strings({ "1", "20" }));

    d.UseAltList("item");
    SetList(d, Recs({ 9 }));
    // SetAltList merely switches, so both lists keep their records through the changes below,
    // unlike with UseAltList.
    d.SetAltList("item", false);
    EXPECT_EQ(Ids(d), Strings({ "1", "20" }));
    d.SetAltList("item", true);
    EXPECT_EQ(Ids(d), Strings({ "9" }));
    d.SetAltList("item", false);
    d.UseAltList("item"); // switches and discards
    EXPECT_EQ(d.GetListCount("item"), 0);
}

} // namespace
