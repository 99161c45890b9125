/*
 * Builds small dictionary images in memory, feeds them to DbStruct and compares what it answers
 * with values worked out by hand. The usual path runs from ImageBuilder to a byte vector, through
 * Parsed into a DbStruct, and from there to lookups, Serialise or Save; calls expected to fail go
 * through Thrown, which hands back the error for inspection. The expected numbers follow two
 * rules: the record at index r has type 10000 + r, and its field at position p has number 1000 * r
 * + p. Many tests start from Fixture, so adding or moving a record, field or key there shifts
 * numbers and indexes in tests far from it. The tests share no changing state, and those that save
 * dictionaries do so in a temporary folder of their own.
 */
#include "KvoCliStl/DbStruct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "KvoCliStl/DbDescError.h"
#include "platform/FileSystem.h"
#include "support/ImageBuilder.h"
#include "support/TempDir.h"

using kvotest::ImageBuilder;

namespace {

using Strings = std::vector<std::string>;

// Turns a StrVector into a type that compares with a Strings literal by == and that GoogleTest
// prints element by element on a mismatch.
Strings AsStrings(const StrVector& v)
{
    return Strings(v.begin(), v.end());
}

// An empty list gives an empty vector, which the compound key tests use as a case of its own.
StrVector Names(std::initializer_list<const char*> items)
{
    StrVector v;
    for (const char* s : items)
        v.Append(s);
    return v;
}

// The DbDescError a call throws; a failure when it throws none.
DbDescError Thrown(const std::function<void()>& call)
{
    // An exception of another type is not caught here; it reaches GoogleTest, which fails the
    // test.
    try {
        call();
    } catch (const DbDescError& e) {
        return e;
    }
    // ADD_FAILURE does not stop the test, so a value still has to be returned. Its code 0 is
    // expected by no test, so the caller's own comparison fails as well.
    ADD_FAILURE() << "no DbDescError thrown";
    return DbDescError(0, KvoExceptPos(), StrVector());
}

// Two tables with plain, group and compound-key fields and a table without fields between
// them; all opaque tables present.
//   USERS  (record 0, type 10000): ID 0, NAME 1, INITIAL 2, AGE 3, ADDR 4, BYNAME 5
//   EMPTY  (record 1, type 10001): no fields
//   ORDERS (record 2, type 10002): NO 2000, USER 2001, CODE 2002, PAIR 2003, TRIO 2004
ImageBuilder Fixture()
{
    // Unique, Key and Unsigned apply to the field added just before them, and fields go to the
    // record added last. The eleven fields have global indexes 0 to 10: USERS holds 0 to 5 and
    // ORDERS 6 to 10. The seven key entries follow the order of the compound keys: BYNAME 0 and 1,
    // PAIR 2 and 3, TRIO 4 to 6.
    ImageBuilder b;
    // The 4 puts the first field at byte 4 of the record, so ID starts at 4 and NAME at 8. The
    // record is 32 bytes long, 28 of them data.
    b.Record("Users", 4)
        .Field("id", 'l', 4)
        .Unique()
        .Field("name", 'c', 21)
        .Key()
        .Field("initial", 'c', 1)
        .Field("age", 's', 2)
        .Unsigned()
        .Group("addr", 10)
        .CompoundKey("byName", { "name", "id" });
    // Takes a record index but no field index. It makes the two ways of counting differ: the first
    // field of ORDERS has number 2000 but global index 6, so code that mixes them up fails.
    b.Record("Empty");
    b.Record("Orders")
        .Field("no", 'l', 4)
        .Field("user", 'l', 4)
        .Key()
        .Field("code", 'c', 10)
        .Unsigned()
        .CompoundKey("pair", { "user", "no" })
        .Unique()
        .CompoundKey("trio", { "no", "user", "code" });
    // The reserved bytes mix letters with 0, 0xFE and 0xFF, so treating them as zero-terminated
    // text would lose some of them when the image is written back.
    b.Files(1).Sets(2).Members(3).Sorts(1).Reserved({ 'K', 'V', 'O', 0, 1, 2, 0xFE, 0xFF });
    return b;
}

// Parse takes neither a name nor an id, so the result has an empty name and the id -1. A refused
// image throws out of this helper, which is why tests of damaged bytes call Parse themselves
// inside Thrown.
DbStruct Parsed(const std::vector<uint8_t>& image)
{
    DbStruct d;
    d.Parse(image.data(), image.size());
    return d;
}

// Defines the empty state through the getters and the written image, so that a new, a cleared and
// an emptied dictionary are held to the same standard.
void ExpectEmpty(const DbStruct& d)
{
    EXPECT_EQ(d.GetRecordCount(), 0u);
    EXPECT_EQ(d.GetFieldCount(), 0u);
    EXPECT_TRUE(d.GetRecordNames().empty());
    EXPECT_TRUE(d.GetFieldNames().empty());
    EXPECT_TRUE(d.GetKeyTable().empty());
    EXPECT_TRUE(d.GetSqlInfo().empty());
    EXPECT_EQ(d.GetHeader(), DbImageHeader());
    EXPECT_EQ(d.GetDbid(), -1);
    EXPECT_EQ(d.GetName(), "");
    std::vector<uint8_t> image;
    d.Serialise(image);
    // The header is 8 reserved bytes and seven 16-bit counts, 22 bytes in all. With every count
    // zero nothing follows it, not even a line feed for the names.
    EXPECT_EQ(image, std::vector<uint8_t>(22, 0));
}

// ---- layout ----

TEST(DbStructLayout, ReadsEveryValueLittleEndianAtItsOffset)
{
    // One record, a unique 'l' field and a compound key over it; names without the final
    // line feed.
    const std::vector<uint8_t> image = {
        'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', // not interpreted
        0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, // files 0, records 1, fields 2, keys 1
        0x05, 0x01, 0x23, 0x01, 3, 0, 0, 0, 2, 0, 0x00, 0x7F, // record
        'u', 'l', 4, 0, 1, 0, 2, 0, 3, 0, 0x01, 0x02, 0xFE, 0xFF, 3, 0, 0, 0, 4, 0, // field 0
        'n', 'k', 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, // field 1
        1, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, // key entry
        'T', 'a', 'b', '\n', 'A', '\n', 'b', // names
    };
    // The image has 89 bytes: 22 for the header, 12 for the record, 20 for each of the two fields,
    // 8 for the key entry and 7 for the names. Adjacent values differ where it matters, so a read
    // at a wrong offset gives a wrong number.
    const DbStruct d = Parsed(image);

    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.GetHeader().reserved), 8), "ABCDEFGH");
    EXPECT_EQ(d.GetHeader().recordCount, 1);
    EXPECT_EQ(d.GetHeader().keyCount, 1);
    const DbRecordEntry r = d.GetRecordEntry(10000);
    // The bytes 0x05, 0x01 have the low byte first and give 0x0105; read the other way round they
    // would give 0x0501.
    EXPECT_EQ(r.file, 0x0105);
    EXPECT_EQ(r.length, 0x0123);
    EXPECT_EQ(r.dataOffset, 3);
    EXPECT_EQ(r.firstField, 0);
    EXPECT_EQ(r.fieldCount, 2);
    EXPECT_EQ(r.flags, 0x7F00);
    const DbFieldEntry f = d.GetFieldEntry(0);
    EXPECT_EQ(f.keyKind, 'u');
    EXPECT_EQ(f.type, 'l');
    EXPECT_EQ(f.length, 4);
    EXPECT_EQ(f.dims[0], 1);
    EXPECT_EQ(f.dims[2], 3);
    EXPECT_EQ(f.keyFile, 0x0201);
    // The bytes 0xFE, 0xFF form 0xFFFE, which has to be read as a signed 16-bit value to give -2.
    EXPECT_EQ(f.keyNumber, -2);
    EXPECT_EQ(f.offset, 3);
    EXPECT_EQ(f.recordIndex, 0);
    EXPECT_TRUE(f.IsUnsigned());
    std::vector<DbKeyEntry> keys;
    // Field 1 is the compound key B. The 0 in its offset position is not a place in the record but
    // the index of its first entry in the key table.
    d.GetKeyEntries(1, keys);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].keyField, 1);
    EXPECT_EQ(keys[0].field, 0);
    EXPECT_EQ(keys[0].reserved[0], 0x1234);
    EXPECT_EQ(keys[0].reserved[1], 0x5678);
    EXPECT_EQ(d.GetRecordNames(), Strings({ "TAB" }));
    EXPECT_EQ(d.GetFieldNames(), Strings({ "A", "B" }));

    // Written back with upper-case names and the final line feed, otherwise unchanged.
    std::vector<uint8_t> expected = image;
    // The last seven bytes are the names, so the table name sits 7 to 5 bytes before the end.
    // These positions count from the end of the image and hold only until the line feed is
    // appended below.
    expected[expected.size() - 7] = 'T';
    expected[expected.size() - 6] = 'A';
    expected[expected.size() - 5] = 'B';
    expected.back() = 'B';
    expected.push_back('\n');
    std::vector<uint8_t> out;
    EXPECT_EQ(d.Serialise(out), 0);
    EXPECT_EQ(out, expected);
}

// ---- names and numbering ----

TEST(DbStructNames, UpperCasedAndFoundInAnyCase)
{
    ImageBuilder b;
    b.Record("tab").Field("A", 'l', 4).Field("b", 'l', 4);
    const DbStruct d = Parsed(b.Build());
    EXPECT_EQ(d.GetFieldNames(), Strings({ "A", "B" }));
    EXPECT_EQ(d.FindTable("tab"), 10000);
    EXPECT_EQ(d.FindTable("TAB"), 10000);
    EXPECT_EQ(d.FindField("tab", "a"), 0);
    EXPECT_EQ(d.FindField("Tab", "b"), 1);
    // A missing field and a missing table give the same -1; FindField does not tell them apart.
    EXPECT_EQ(d.FindField("tab", "c"), -1);
    EXPECT_EQ(d.FindField("nope", "a"), -1);
    EXPECT_EQ(d.FindTable("nope"), -1);
}

TEST(DbStructNames, AccentedLettersFoldAndOtherBytesStay)
{
    ImageBuilder b;
    // The accented letters take two bytes each in UTF-8, so folding has to work on whole
    // characters. The second field ends in 0xC3, which opens a two-byte character that never gets
    // its second byte; folding must neither change it nor read past the end of the name.
    b.Record("árvíztűrő_tab1").Field("mező", 'l', 4).Field("x\xFF\xC3", 'l', 4);
    const DbStruct d = Parsed(b.Build());
    // GetTableName takes the record's index, here 0, and not its type 10000.
    EXPECT_EQ(d.GetTableName(0), "ÁRVÍZTŰRŐ_TAB1");
    EXPECT_EQ(d.FindField("ÁRVÍZTŰRŐ_TAB1", "mező"), 0);
    EXPECT_EQ(d.FindField("árvíztűrő_tab1", "MEZő"), 0);
    EXPECT_EQ(d.FindTable("vevő"), -1);
    // Bytes that are no UTF-8 pass unchanged.
    EXPECT_EQ(d.GetFieldName(1), "X\xFF\xC3");
    EXPECT_EQ(d.FindField("árvíztűrő_tab1", "x\xFF\xC3"), 1);
}

TEST(DbStructNames, LastNameWithoutLineFeedIsReadToTheEnd)
{
    ImageBuilder b;
    b.Record("t").Field("first", 'l', 4).Field("last", 'l', 4);
    // The image now ends right after the last letter of the last name, so the end of the data has
    // to close the name in place of the line feed.
    b.OmitFinalLineFeed();
    const DbStruct d = Parsed(b.Build());
    EXPECT_EQ(d.GetFieldNames(), Strings({ "FIRST", "LAST" }));
}

// Names that fold alike are one name: the first table and, within a table, the first field
// of the name are found, whatever the case or the order of the lookups.
TEST(DbStructNames, DuplicateNamesFindTheFirst)
{
    // DUP holds A at positions 0 and 2, and OTHER holds ÁRVÍZ at 1 and 2. A lookup that kept the
    // last match would answer 2 and 2002 instead of 0 and 2001.
    ImageBuilder b;
    b.Record("dup").Field("a", 'l', 4).Field("x", 'l', 4).Field("A", 'l', 4);
    b.Record("Dup").Field("x", 'l', 4).Field("y", 'l', 4);
    b.Record("other").Field("y", 'l', 4).Field("árvíz", 'l', 4).Field("ÁRVÍZ", 'l', 4);
    const DbStruct d = Parsed(b.Build());
    struct Case {
        const char* table;
        const char* field;
        int32_t fieldNo;
    };
    const Case cases[] = {
        { "dup", "a", 0 },
        { "DUP", "A", 0 },
        { "dup", "x", 1 },
        { "Dup", "y", -1 }, // the second DUP is never reached by name
        { "other", "y", 2000 },
        { "OTHER", "Árvíz", 2001 },
        { "other", "árvíz", 2001 },
        { "other", "x", -1 },
        { "", "", -1 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(d.FindField(c.table, c.field), c.fieldNo) << c.table << "." << c.field;
    EXPECT_EQ(d.FindTable("dUP"), 10000);
    EXPECT_EQ(d.FindTable("other"), 10002);
}

// A copy answers lookups by its own contents, also after the original is parsed again or
// cleared, and a moved dictionary keeps its lookups.
TEST(DbStructNames, CopiesKeepTheirLookupsWhenTheOriginalChanges)
{
    // Copy construction and assignment are both tried, since either could leave the copy with
    // lookup data that still refers to the original's names. Parsing d again below would then make
    // the copies answer for ONLY or read stale memory.
    DbStruct d = Parsed(Fixture().Build());
    const DbStruct copy(d);
    DbStruct assigned;
    assigned = d;
    ImageBuilder small;
    small.Record("only").Field("x", 'l', 4);
    const std::vector<uint8_t> image = small.Build();
    d.Parse(image.data(), image.size());
    EXPECT_EQ(d.FindField("only", "x"), 0);
    EXPECT_EQ(d.FindTable("orders"), -1);
    for (const DbStruct* c : std::initializer_list<const DbStruct*> { &copy, &assigned }) {
        EXPECT_EQ(c->FindField("orders", "trio"), 2004);
        EXPECT_EQ(c->FindTable("only"), -1);
    }
    d.Clear();
    EXPECT_EQ(d.FindTable("only"), -1);
    EXPECT_EQ(copy.FindField("users", "byname"), 5);
    // Comes last because assigned is not to be used once its contents have been moved out.
    DbStruct moved(std::move(assigned));
    EXPECT_EQ(moved.FindField("orders", "no"), 2000);
}

TEST(DbStructNumbering, FieldNumbersAndNamesByRecord)
{
    const DbStruct d = Parsed(Fixture().Build());
    EXPECT_EQ(d.FindTable("orders"), 10002);
    EXPECT_EQ(d.FindField("orders", "no"), 2000);
    EXPECT_EQ(d.FindField("orders", "trio"), 2004);
    EXPECT_EQ(d.FindField("users", "byname"), 5);
    EXPECT_EQ(d.FindField("empty", "id"), -1);
    EXPECT_EQ(d.FindField("orders", "id"), -1); // a field of another table

    struct Case {
        int32_t fieldNo;
        const char* field;
        const char* table;
    };
    // The rows take the last valid position and the one after it. USERS has positions 0 to 5, so 6
    // fails; ORDERS has 0 to 4, so 2004 is TRIO and 2005 fails; 3000 would need a fourth record.
    const Case cases[] = {
        { 0, "ID", "USERS" },
        { 5, "BYNAME", "USERS" },
        { 2002, "CODE", "ORDERS" },
        { 2004, "TRIO", "ORDERS" },
        { 6, "", "" }, // past the record's fields: ORDERS.NO by global index, not USERS
        { 1000, "", "" }, // EMPTY has none
        { 2005, "", "" },
        { 3000, "", "" },
        { -1, "", "" },
    };
    for (const Case& c : cases) {
        // Filled beforehand so that a failed lookup has to empty the string; leaving it untouched
        // would show as "stale".
        std::string table = "stale";
        EXPECT_EQ(d.GetFieldName(c.fieldNo, &table), c.field) << c.fieldNo;
        EXPECT_EQ(table, c.table) << c.fieldNo;
    }
    EXPECT_EQ(d.GetTableName(2), "ORDERS");
    EXPECT_EQ(d.GetTableName(3), "");
    EXPECT_EQ(d.GetTableName(-1), "");
}

TEST(DbStructNumbering, FieldsPastPosition999HaveNoNumber)
{
    ImageBuilder b;
    b.Record("wide");
    // Gives positions 0 to 1000. A field number has room for positions up to 999 before it runs
    // into the next record's range, so one field too many is enough to reach the limit.
    for (int i = 0; i < 1001; ++i)
        b.Field("f" + std::to_string(i), 'c', 1);
    b.Record("next").Field("x", 'l', 4);
    const DbStruct d = Parsed(b.Build());
    EXPECT_EQ(d.FindField("wide", "f999"), 999);
    // 1000 would be the first field of NEXT.
    EXPECT_EQ(d.FindField("wide", "f1000"), -1);
    EXPECT_EQ(d.GetFieldName(1000), "X");
}

// ---- entries and their failures ----

TEST(DbStructEntries, EntriesOfTheFixture)
{
    const DbStruct d = Parsed(Fixture().Build());
    // The length counts from the start of the record and includes the 4 bytes before the first
    // field: 4 + 4 + 21 + 1 + 2 = 32. The data length leaves them out and gives 28; for ORDERS it
    // is 4 + 4 + 10 = 18.
    EXPECT_EQ(d.GetRecordEntry("users").length, 4 + 4 + 21 + 1 + 2);
    EXPECT_EQ(d.GetRecordDataLength("users"), 28);
    EXPECT_EQ(d.GetRecordDataLength("orders"), 18);
    EXPECT_EQ(d.GetFieldEntry("users", "name").offset, 8);
    EXPECT_EQ(d.GetFieldEntry(2002).type, 'c');
    // Global index 6 and field number 2000 name the same field, ORDERS.NO.
    EXPECT_EQ(d.GetFieldEntryByIndex(6), d.GetFieldEntry(2000));
    EXPECT_EQ(d.GetFieldEntry(2000).recordIndex, 2);
    const std::vector<uint8_t> image = Fixture().Build();
    const DbFileEntry file = d.GetFileEntry(0);
    // The file table directly follows the 22-byte header, and its entry must hold the image's
    // bytes unchanged.
    EXPECT_TRUE(std::equal(std::begin(file.bytes), std::end(file.bytes), image.begin() + 22));
    std::vector<DbFileEntry> files;
    d.GetFileEntries(files);
    EXPECT_EQ(files.size(), 1u);
}

TEST(DbStructEntries, MissingEntriesThrowWithTheirArguments)
{
    const DbStruct d = Parsed(Fixture().Build());
    // A call by number expects an error without arguments; a call by name expects the names
    // exactly as passed, not upper-cased.
    struct Case {
        const char* what;
        std::function<void()> call;
        int32_t code;
        Strings args;
    };
    // Code 2001 stands for a file entry, 2002 for a record and 2003 for a field. A field looked up
    // by name gives 2003 even when the table is what is missing, while GetUniqueKeyEntry gives
    // 2002 for a missing table and 2003 for a table without a unique key.
    const Case cases[] = {
        { "file 1", [&] { (void)d.GetFileEntry(1); }, 2001, {} },
        { "file -1", [&] { (void)d.GetFileEntry(-1); }, 2001, {} },
        { "record 9999", [&] { (void)d.GetRecordEntry(9999); }, 2002, {} },
        { "record 10003", [&] { (void)d.GetRecordEntry(10003); }, 2002, {} },
        { "record by name", [&] { (void)d.GetRecordEntry("nope"); }, 2002, { "nope" } },
        { "data length", [&] { (void)d.GetRecordDataLength("nope"); }, 2002, { "nope" } },
        { "field 6", [&] { (void)d.GetFieldEntry(6); }, 2003, {} },
        { "field 1000", [&] { (void)d.GetFieldEntry(1000); }, 2003, {} },
        { "field -5", [&] { (void)d.GetFieldEntry(-5); }, 2003, {} },
        { "field by name", [&] { (void)d.GetFieldEntry("users", "nope"); }, 2003, { "users", "nope" } },
        { "field of missing table", [&] { (void)d.GetFieldEntry("nope", "id"); }, 2003, { "nope", "id" } },
        { "global index", [&] { (void)d.GetFieldEntryByIndex(11); }, 2003, {} },
        { "field length", [&] { (void)d.GetFieldLength("users", "x", true); }, 2003, { "users", "x" } },
        { "sql info", [&] { (void)d.GetFieldSqlInfo(2005); }, 2003, {} },
        { "sql info by name", [&] { (void)d.GetFieldSqlInfo("orders", "id"); }, 2003, { "orders", "id" } },
        { "unique key entry", [&] { (void)d.GetUniqueKeyEntry("empty"); }, 2003, { "empty" } },
        { "unique key table", [&] { (void)d.GetUniqueKeyEntry("nope"); }, 2002, { "nope" } },
        { "is unique key", [&] { (void)d.IsUniqueKey("users", "nope"); }, 2003, { "users", "nope" } },
    };
    for (const Case& c : cases) {
        const DbDescError e = Thrown(c.call);
        EXPECT_EQ(e.GetCode(), c.code) << c.what;
        EXPECT_EQ(AsStrings(e.GetArgs()), c.args) << c.what;
        EXPECT_EQ(e.GetPos().file, "GenModules/KvoCliStl/DbStruct") << c.what;
    }
}

TEST(DbStructEntries, RequireThrowsAtTheCallersPlace)
{
    const DbStruct d = Parsed(Fixture().Build());
    // A made-up place unlike any inside DbStruct, so the checks below can tell whether the error
    // carries the position passed in or one of DbStruct's own.
    const KvoExceptPos here("GenModules/KvoCliStl/DbDesc", "NULL", 77);
    EXPECT_EQ(d.RequireTable("ORDERS", here), 10002);
    EXPECT_EQ(d.RequireField("orders", "code", here), 2002);
    const DbTableField tf = d.RequireTableAndField("users", "age", here);
    EXPECT_EQ(tf.recType, 10000);
    EXPECT_EQ(tf.fieldNo, 3);

    struct Case {
        std::function<void()> call;
        int32_t code;
        Strings args;
    };
    // The two field calls differ for a missing table. RequireField makes one lookup and reports
    // 2003 with both names; RequireTableAndField checks the table first and reports 2002 with the
    // table name alone.
    const Case cases[] = {
        { [&] { (void)d.RequireTable("nope", here); }, 2002, { "nope" } },
        { [&] { (void)d.RequireField("users", "nope", here); }, 2003, { "users", "nope" } },
        { [&] { (void)d.RequireField("nope", "id", here); }, 2003, { "nope", "id" } },
        { [&] { (void)d.RequireTableAndField("nope", "id", here); }, 2002, { "nope" } },
        { [&] { (void)d.RequireTableAndField("users", "nope", here); }, 2003, { "users", "nope" } },
    };
    for (const Case& c : cases) {
        const DbDescError e = Thrown(c.call);
        EXPECT_EQ(e.GetCode(), c.code);
        EXPECT_EQ(AsStrings(e.GetArgs()), c.args);
        EXPECT_EQ(e.GetPos().file, here.file);
        EXPECT_EQ(e.GetPos().line, 77);
    }
}

// The text length differs from the stored one for a 'c' field that is not unsigned and is longer
// than 1: 10 becomes 9. A 'c' field of length 1, an unsigned one and the numeric types keep their
// stored length.
TEST(DbStructEntries, FieldLengthAsText)
{
    ImageBuilder b;
    b.Record("t")
        .Field("c10", 'c', 10)
        .Field("c1", 'c', 1)
        .Field("c1u", 'c', 1)
        .Unsigned()
        .Field("c10u", 'c', 10)
        .Unsigned()
        .Field("l", 'l', 4)
        .Field("s", 's', 2);
    const DbStruct d = Parsed(b.Build());
    struct Case {
        const char* field;
        int32_t storage;
        int32_t text;
    };
    const Case cases[] = { { "c10", 10, 9 }, { "c1", 1, 1 }, { "c1u", 1, 1 }, { "c10u", 10, 10 },
        { "l", 4, 4 }, { "s", 2, 2 } };
    for (const Case& c : cases) {
        EXPECT_EQ(d.GetFieldLength("t", c.field, false), c.storage) << c.field;
        EXPECT_EQ(d.GetFieldLength("t", c.field, true), c.text) << c.field;
    }
}

TEST(DbStructEntries, RecordFieldsWithAndWithoutKeys)
{
    const DbStruct d = Parsed(Fixture().Build());
    StrVector names;
    // With false, both the group ADDR and the compound key BYNAME are left out, so the four plain
    // fields remain.
    d.GetRecordFieldNames("users", names, false);
    EXPECT_EQ(AsStrings(names), Strings({ "ID", "NAME", "INITIAL", "AGE" }));
    d.GetRecordFieldNames(10000, names, true);
    EXPECT_EQ(AsStrings(names), Strings({ "ID", "NAME", "INITIAL", "AGE", "ADDR", "BYNAME" }));
    d.GetRecordFieldNames("empty", names, true);
    EXPECT_TRUE(names.empty());
    // The previous call left the vector empty, so something is put in to prove that a missing
    // table clears it and does not just add nothing.
    names.Append("stale");
    d.GetRecordFieldNames("nope", names, true);
    EXPECT_TRUE(names.empty());

    std::vector<DbFieldEntry> entries;
    d.GetRecordFieldEntries("orders", entries, false);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2], d.GetFieldEntry(2002));
    d.GetRecordFieldEntries(10002, entries, true);
    EXPECT_EQ(entries.size(), 5u);
    d.GetRecordFieldEntries(10003, entries, true);
    EXPECT_TRUE(entries.empty());
}

// ---- keys ----

TEST(DbStructKeys, UniqueKeys)
{
    const DbStruct d = Parsed(Fixture().Build());
    // The unique key can be asked for by table name or by record type, and the answer is a field
    // number, or -1 when there is none. NAME is a key too but not a unique one, so it must not be
    // chosen.
    EXPECT_EQ(d.GetUniqueKeyField("users"), 0);
    EXPECT_EQ(d.GetUniqueKeyField(10002), 2003); // the compound key PAIR
    EXPECT_EQ(d.GetUniqueKeyField("empty"), -1);
    EXPECT_EQ(d.GetUniqueKeyField("nope"), -1);
    EXPECT_EQ(d.GetUniqueKeyEntry("orders").type, 'k');
    EXPECT_TRUE(d.IsUniqueKey("users", "ID"));
    EXPECT_FALSE(d.IsUniqueKey("users", "name"));
    // An empty name is no key, without a lookup: even a missing table answers false.
    EXPECT_FALSE(d.IsUniqueKey("nope", ""));
}

TEST(DbStructKeys, CompoundKeyComponents)
{
    const DbStruct d = Parsed(Fixture().Build());
    EXPECT_TRUE(d.IsCompoundKey(2003));
    EXPECT_TRUE(d.IsCompoundKey("users", "byname"));
    // USER is a key on its own, but without components it is not a compound key.
    EXPECT_FALSE(d.IsCompoundKey(2001));
    EXPECT_FALSE(d.IsCompoundKey("users", "nope"));

    std::vector<DbKeyEntry> keys;
    d.GetKeyEntries(2004, keys);
    ASSERT_EQ(keys.size(), 3u);
    for (const DbKeyEntry& k : keys)
        EXPECT_EQ(k.keyField, 10); // global index of TRIO
    d.GetKeyEntries(2000, keys);
    EXPECT_TRUE(keys.empty());

    StrVector names;
    d.GetKeyComponentNames(2003, names);
    EXPECT_EQ(AsStrings(names), Strings({ "USER", "NO" }));
    d.GetKeyComponentNames(2001, names);
    EXPECT_TRUE(names.empty());
    std::vector<DbFieldEntry> entries;
    // The components come in the order the key was declared, NAME then ID, not in the order of the
    // fields in the record.
    d.GetKeyComponentEntries(5, entries);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], d.GetFieldEntry(1));
    EXPECT_EQ(entries[1], d.GetFieldEntry(0));

    // Unlike GetKeyComponentNames, this form answers for a plain field as well, with the field
    // itself as its one component. An unknown field still gives an empty list.
    d.GetKeyComponents("orders", "trio", names);
    EXPECT_EQ(AsStrings(names), Strings({ "NO", "USER", "CODE" }));
    d.GetKeyComponents("orders", "user", names);
    EXPECT_EQ(AsStrings(names), Strings({ "USER" }));
    d.GetKeyComponents("orders", "nope", names);
    EXPECT_TRUE(names.empty());
}

TEST(DbStructKeys, IsKeyComponent)
{
    const DbStruct d = Parsed(Fixture().Build());
    EXPECT_TRUE(d.IsKeyComponent(2003, "NO"));
    EXPECT_FALSE(d.IsKeyComponent(2003, "no")); // the number form compares as given
    EXPECT_FALSE(d.IsKeyComponent(2003, "CODE"));
    EXPECT_FALSE(d.IsKeyComponent(2001, "USER")); // not compound
    // The form that takes names folds all three of them, so any case matches, and a missing table
    // or key gives false where other calls throw.
    EXPECT_TRUE(d.IsKeyComponent("orders", "pair", "no"));
    EXPECT_TRUE(d.IsKeyComponent("ORDERS", "Trio", "Code"));
    EXPECT_FALSE(d.IsKeyComponent("orders", "nope", "no"));
    EXPECT_FALSE(d.IsKeyComponent("nope", "pair", "no"));
}

TEST(DbStructKeys, FindCompoundKey)
{
    const DbStruct d = Parsed(Fixture().Build());
    struct Case {
        const char* table;
        StrVector fields;
        const char* key;
    };
    // The given fields must be exactly the components of a key, in any order and any case. NO
    // alone is too few for PAIR, and NO with CODE has the right count for PAIR but the wrong
    // second field. An empty list finds nothing here because each compound key of the fixture has
    // components.
    const Case cases[] = {
        { "orders", Names({ "no", "user" }), "PAIR" },
        { "orders", Names({ "USER", "no" }), "PAIR" },
        { "orders", Names({ "code", "no", "user" }), "TRIO" },
        { "orders", Names({ "no" }), "" },
        { "orders", Names({ "no", "code" }), "" },
        { "orders", Names({ "no", "" }), "" },
        { "users", Names({ "id", "name" }), "BYNAME" },
        { "nope", Names({ "id", "name" }), "" },
        { "orders", Names({}), "" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(d.FindCompoundKey(c.table, c.fields), c.key) << c.table << " " << c.fields.size();
        // A search that finds nothing also sets the last key name, to empty. Rows without a match
        // follow rows with one, so a name left over from an earlier search would show.
        EXPECT_EQ(d.GetLastKeyName(), c.key);
    }
}

// ---- life ----

TEST(DbStructLife, NewClearedAndSharedEmpty)
{
    DbStruct fresh;
    ExpectEmpty(fresh);
    ExpectEmpty(DbStruct::SharedEmpty());
    // Compares addresses: each call has to return the same object, not an equal one.
    EXPECT_EQ(&DbStruct::SharedEmpty(), &DbStruct::SharedEmpty());
    EXPECT_EQ(DbStruct::SharedEmpty().FindTable(""), -1);

    const std::vector<uint8_t> image = Fixture().Build();
    DbStruct d;
    // Load parses like Parse and also sets the id and the name, which it upper-cases.
    EXPECT_EQ(d.Load(image.data(), image.size(), "MyDb", 7), 0);
    EXPECT_EQ(d.GetName(), "MYDB");
    EXPECT_EQ(d.GetDbid(), 7);
    d.Clear();
    ExpectEmpty(d);
}

TEST(DbStructLife, ReloadStartsFromEmpty)
{
    DbStruct d = Parsed(Fixture().Build());
    ImageBuilder small;
    small.Record("only").Field("x", 'l', 4);
    const std::vector<uint8_t> image = small.Build();
    d.Parse(image.data(), image.size());
    EXPECT_EQ(d.GetRecordNames(), Strings({ "ONLY" }));
    // There is one SQL entry per field, so the count drops from the fixture's 11 to 1; entries
    // added to the old ones would make it 12.
    EXPECT_EQ(d.GetSqlInfo().size(), 1u);
    EXPECT_EQ(d.FindTable("users"), -1);
}

TEST(DbStructLife, CopyLeavesTheLastKeyNameBehind)
{
    const std::vector<uint8_t> image = Fixture().Build();
    DbStruct d;
    d.Load(image.data(), image.size(), "db", 3);
    // Gives d a last key name; without it the copies would have nothing to leave behind and the
    // checks below would prove nothing.
    ASSERT_EQ(d.FindCompoundKey("orders", Names({ "no", "user" })), "PAIR");

    DbStruct copy(d);
    EXPECT_EQ(copy.GetLastKeyName(), "");
    EXPECT_EQ(copy.GetName(), "DB");
    EXPECT_EQ(copy.GetDbid(), 3);
    EXPECT_EQ(copy.FindField("orders", "trio"), 2004);

    DbStruct assigned;
    assigned = d;
    EXPECT_EQ(assigned.GetLastKeyName(), "");
    std::vector<uint8_t> a, b;
    d.Serialise(a);
    assigned.Serialise(b);
    // At this point d still holds PAIR as its last key name and assigned holds none, so equal
    // bytes also show that the name is not part of the image.
    EXPECT_EQ(a, b);
}

TEST(DbStructLife, SqlInfoStaysZeroWithoutCatalogue)
{
    DbStruct d = Parsed(Fixture().Build());
    // Without a catalogue the call must neither fail nor change the number of entries, which stays
    // equal to the number of fields.
    d.ReadSqlInfo(5, nullptr);
    ASSERT_EQ(d.GetSqlInfo().size(), d.GetFieldCount());
    for (const DbFieldSqlInfo& s : d.GetSqlInfo())
        EXPECT_EQ(s, DbFieldSqlInfo());
    EXPECT_EQ(d.GetFieldSqlInfo("orders", "code"), DbFieldSqlInfo());
    EXPECT_EQ(d.GetFieldSqlInfo(5), DbFieldSqlInfo());
}

// ---- round trips ----

TEST(DbStructRoundTrip, SerialiseParseSerialiseIsByteIdentical)
{
    // Upper-case names, so the builder's image is already what the dictionary writes.
    ImageBuilder b;
    // The key lists Y before X, against the order of the fields, so sorting the components on the
    // way would change the bytes.
    b.Record("A", 2).Field("X", 'l', 4).Unique().Field("Y", 'c', 8).CompoundKey("K", { "Y", "X" });
    b.Record("B").Group("G", 4).Field("Z", 'F', 8);
    b.Files(2).Sets(3).Members(2).Sorts(4).Reserved({ 1, 2, 3, 4, 5, 6, 7, 8 });
    const std::vector<uint8_t> image = b.Build();

    const DbStruct d = Parsed(image);
    std::vector<uint8_t> once;
    d.Serialise(once);
    EXPECT_EQ(once, image);
    std::vector<uint8_t> twice;
    Parsed(once).Serialise(twice);
    EXPECT_EQ(twice, once);

    // This form passes ownership of the buffer to the caller and gives its size separately, since
    // the array does not carry one.
    std::unique_ptr<uint8_t[]> raw;
    std::size_t length = 0;
    EXPECT_EQ(d.Serialise(raw, length), 0);
    ASSERT_EQ(length, image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), raw.get()));
}

TEST(DbStructRoundTrip, WithoutOpaqueTablesSameTablesAndNames)
{
    // The names are in lower case, so the written image differs from the builder's. The test
    // therefore compares the parsed tables and names of both dictionaries and not the raw bytes.
    ImageBuilder b;
    b.Record("one").Field("a", 'l', 4).Record("two").Field("b", 'c', 3).CompoundKey("k", { "b" });
    const DbStruct d = Parsed(b.Build());
    std::vector<uint8_t> image;
    d.Serialise(image);
    const DbStruct again = Parsed(image);
    EXPECT_EQ(again.GetHeader(), d.GetHeader());
    EXPECT_EQ(again.GetRecordTable(), d.GetRecordTable());
    EXPECT_EQ(again.GetFieldTable(), d.GetFieldTable());
    EXPECT_EQ(again.GetKeyTable(), d.GetKeyTable());
    EXPECT_EQ(again.GetRecordNames(), d.GetRecordNames());
    EXPECT_EQ(again.GetFieldNames(), d.GetFieldNames());
}

TEST(DbStructFiles, SaveThenLoadFile)
{
    kvotest::TempDir dir;
    const std::vector<uint8_t> image = Fixture().Build();
    DbStruct d;
    d.Load(image.data(), image.size(), "shop", 12);
    // The prefix is joined to the name as plain text and need not end at a folder: "dict-", SHOP
    // and ".dbd" give dict-SHOP.dbd.
    const std::string prefix = (dir.Path() / "dict-").string();
    ASSERT_EQ(d.Save(prefix), 0);
    const std::string path = prefix + "SHOP.dbd";
    ASSERT_TRUE(std::filesystem::exists(path));

    DbStruct loaded;
    EXPECT_EQ(loaded.LoadFile(path, "shop", 12), 0);
    EXPECT_EQ(loaded.GetName(), "shop"); // kept as given
    EXPECT_EQ(loaded.GetDbid(), 12);
    std::vector<uint8_t> a, b;
    d.Serialise(a);
    loaded.Serialise(b);
    EXPECT_EQ(a, b);

    // Saving again replaces the file and leaves no temporary file behind.
    ImageBuilder small;
    small.Record("t").Field("f", 'l', 4);
    const std::vector<uint8_t> smallImage = small.Build();
    d.Load(smallImage.data(), smallImage.size(), "shop", 12);
    ASSERT_EQ(d.Save(prefix), 0);
    // Counts every entry in the folder, so a leftover temporary file would make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
    EXPECT_EQ(loaded.LoadFile(path, "shop", 12), 0);
    EXPECT_EQ(loaded.GetRecordNames(), Strings({ "T" }));
}

TEST(DbStructFiles, FailuresReturnTheirCodes)
{
    kvotest::TempDir dir;
    const std::vector<uint8_t> image = Fixture().Build();
    DbStruct d;
    d.Load(image.data(), image.size(), "shop", 1);
    // Save does not create folders; a prefix inside one that does not exist is an error.
    EXPECT_EQ(d.Save((dir.Path() / "missing" / "x").string()), 10006);

    DbStruct escaping;
    // Joined to the prefix below, this name would put the file in the parent of the temporary
    // folder. Save has to refuse it, and the check after it confirms that nothing was written
    // there.
    escaping.Load(image.data(), image.size(), "../shop", 1);
    EXPECT_EQ(escaping.GetName(), "../SHOP");
    EXPECT_EQ(escaping.Save(dir.Path().string() + "/"), 10006);
    EXPECT_FALSE(std::filesystem::exists(dir.Path().parent_path() / "SHOP.dbd"));

    // A failed open or read leaves the dictionary as it was.
    EXPECT_EQ(d.LoadFile((dir.Path() / "none.dbd").string(), "x", 2), 10011);
    // A folder given in place of a file exists but cannot be read as one, and gives the same code
    // as a missing file.
    EXPECT_EQ(d.LoadFile(dir.Path().string(), "x", 2), 10011);
    EXPECT_EQ(d.GetName(), "SHOP");
    EXPECT_EQ(d.FindTable("users"), 10000);

    // A damaged image empties it.
    const std::string damaged = (dir.Path() / "damaged.dbd").string();
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before LoadFile reads them. The first 100 bytes break off before the tables are complete.
    std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 100);
    EXPECT_EQ(d.LoadFile(damaged, "x", 2), 10070);
    ExpectEmpty(d);
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a difference
// in the comparisons.
std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Strings FolderEntries(const std::filesystem::path& dir)
{
    Strings names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // The order in which a folder is listed is not specified, so the names are sorted to compare
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Fails the n-th file-system call of a Save for n = 1, 2, ... until a Save runs without a
// fault. A refused Save leaves the old file byte for byte and no temporary file.
TEST(DbStructFiles, SaveUnderAFaultAtEveryCallKeepsTheOldFile)
{
    kvotest::TempDir dir;
    const std::string prefix = (dir.Path() / "dict-").string();
    const std::string path = prefix + "SHOP.dbd";
    ImageBuilder small;
    small.Record("t").Field("f", 'l', 4);
    const std::vector<uint8_t> oldImage = small.Build();
    DbStruct old;
    old.Load(oldImage.data(), oldImage.size(), "shop", 1);
    ASSERT_EQ(old.Save(prefix), 0);
    std::vector<uint8_t> serialised;
    old.Serialise(serialised);
    const std::string oldBytes = FileBytes(path);
    // Makes sure the file holds exactly the serialised image before it serves as the reference for
    // the refused saves.
    ASSERT_EQ(oldBytes, std::string(serialised.begin(), serialised.end()));

    const std::vector<uint8_t> newImage = Fixture().Build();
    DbStruct d;
    d.Load(newImage.data(), newImage.size(), "shop", 1);
    d.Serialise(serialised);
    const std::string newBytes(serialised.begin(), serialised.end());

    // Passes the calls on to the real file system except for the one it is armed to fail, so a
    // refused Save acts on real files up to that point.
    kvoplatform::FaultyFileSystem fs(kvoplatform::DefaultFileSystem());
    int refused = 0;
    int n = 1;
    for (;; ++n) {
        // Ends the loop with a failure if Save never gets through, for example because it still
        // reports an error when no fault struck.
        ASSERT_LT(n, 100) << "Save keeps failing";
        // The counts must cover this one Save alone, since the checks after the loop read those of
        // the last run.
        fs.ResetCounts();
        fs.Arm(kvoplatform::FsOp::Any, n, EIO);
        const int32_t rc = d.Save(prefix, fs);
        fs.Disarm();
        EXPECT_EQ(FolderEntries(dir.Path()), Strings({ "dict-SHOP.dbd" })) << n;
        // No fault struck because Save made fewer than n calls. This run is the clean one and has
        // to put the new image in place.
        if (!fs.Struck()) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(FileBytes(path), newBytes);
            break;
        }
        ++refused;
        EXPECT_EQ(rc, 10006) << n;
        EXPECT_EQ(FileBytes(path), oldBytes) << n;
    }
    // The clean run wrote, flushed and renamed a temporary file and synced the folder;
    // every call, the folder sync included (the old file is put back), refused the Save.
    using kvoplatform::FsOp;
    for (FsOp op : { FsOp::CreateTempFile, FsOp::Sync, FsOp::Close, FsOp::Rename, FsOp::SyncDir })
        EXPECT_EQ(fs.Calls(op), 1) << static_cast<int>(op);
    EXPECT_GE(fs.Calls(FsOp::Append), 1);
    // Every call was refused once when its turn came, so the refused runs number the same as the
    // calls of the clean run. If a clean Save made 6 calls, n = 1 to 6 would be refused and n = 7
    // would run through.
    EXPECT_EQ(refused, fs.Calls(FsOp::Any));
}

TEST(DbStructFiles, LoadFileReadFailuresLeaveTheDictionary)
{
    kvotest::TempDir dir;
    const std::vector<uint8_t> image = Fixture().Build();
    DbStruct saved;
    saved.Load(image.data(), image.size(), "shop", 1);
    // Joining an empty name leaves a separator at the end, so the file is written inside the
    // folder and not beside it.
    const std::string prefix = (dir.Path() / "").string();
    ASSERT_EQ(saved.Save(prefix), 0);

    struct Case {
        int error;
        int32_t code;
    };
    // Running out of memory has a code of its own; the other two read errors share the general
    // one.
    for (const Case& c : { Case { EIO, 10011 }, Case { EACCES, 10011 }, Case { ENOMEM, 10016 } }) {
        kvoplatform::FaultyFileSystem fs(kvoplatform::DefaultFileSystem());
        fs.Arm(kvoplatform::FsOp::ReadFile, 1, c.error);
        // Holds a table that is not in the saved file. Finding it afterwards, with the id still -1
        // and not 2, shows that a failed read changes neither contents nor id.
        DbStruct d = Parsed(ImageBuilder().Record("keep").Build());
        EXPECT_EQ(d.LoadFile(prefix + "SHOP.dbd", "shop", 2, fs), c.code) << c.error;
        EXPECT_EQ(d.FindTable("keep"), 10000) << c.error;
        EXPECT_EQ(d.GetDbid(), -1) << c.error;
    }
}

// ---- damaged images ----

TEST(DbStructDamage, EveryTruncationIsRefusedOrReadInBounds)
{
    const std::vector<uint8_t> image = Fixture().Build();
    const std::string lastName = "trio";
    // The image ends with the last name and a line feed, so the name starts 5 bytes before the
    // end.
    const std::size_t lastNameStart = image.size() - lastName.size() - 1;
    for (std::size_t length = 0; length < image.size(); ++length) {
        // A copy of exactly `length` bytes, so that a read past it shows under ASan.
        const std::vector<uint8_t> cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
        // Starts from a full dictionary each time, so that the empty state checked after a refusal
        // is the work of Parse and not just how the object began.
        DbStruct d = Parsed(Fixture().Build());
        // A cut exactly at the start of the last name leaves one name fewer than there are fields,
        // so it is refused too. One byte more gives the name "T", and four more give "TRIO"
        // without its line feed.
        if (length <= lastNameStart) {
            const DbDescError e = Thrown([&] { d.Parse(cut.data(), cut.size()); });
            EXPECT_EQ(e.GetCode(), 10070) << length;
            EXPECT_EQ(d.GetRecordCount(), 0u) << length;
            EXPECT_EQ(d.FindTable("users"), -1) << length;
            continue;
        }
        // Only the last name is cut short: it is read up to the end.
        d.Parse(cut.data(), cut.size());
        EXPECT_EQ(d.GetFieldNames().back(), std::string("TRIO").substr(0, length - lastNameStart)) << length;
    }
}

TEST(DbStructDamage, BadCountsAndIndexesAreRefused)
{
    const ImageBuilder b = Fixture();
    // Gives the byte offsets of the table entries in the built image, so a case can overwrite a
    // single value and leave the rest sound.
    const ImageBuilder::Layout at = b.GetLayout();
    struct Case {
        const char* what;
        std::size_t offset;
        int16_t value;
    };
    // The limits follow from the fixture's 11 fields and 7 key entries. A first field of 12 and a
    // key start of 8 lie one past the permitted end, while a component has to name an existing
    // field, so 11 is already too large. Offset 6 of a record is its first field, 14 of a field
    // its key start, and 2 of a key entry its component.
    const Case cases[] = {
        { "negative field count", ImageBuilder::kFieldCount, -1 },
        { "negative set count", ImageBuilder::kSetCount, -3 },
        { "key count past the image", ImageBuilder::kKeyCount, 30000 },
        { "file count past the image", ImageBuilder::kFileCount, 100 },
        { "first field past the table", at.Record(2) + 6, 12 },
        { "negative first field", at.Record(0) + 6, -1 },
        { "compound key start past the table", at.Field(5) + 14, 8 },
        { "negative compound key start", at.Field(9) + 14, -2 },
        { "key component past the table", at.Key(0) + 2, 11 },
        { "negative key component", at.Key(6) + 2, -1 },
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> image = b.Build();
        ImageBuilder::PutI16(image, c.offset, c.value);
        // Filled from the sound image first, so the checks below show that the refused image has
        // emptied it.
        DbStruct d = Parsed(b.Build());
        const DbDescError e = Thrown([&] { d.Parse(image.data(), image.size()); });
        EXPECT_EQ(e.GetCode(), 10070) << c.what;
        EXPECT_EQ(e.GetPos().file, "GenModules/KvoCliStl/DbStruct") << c.what;
        EXPECT_EQ(d.GetRecordCount(), 0u) << c.what;
        EXPECT_EQ(d.GetHeader(), DbImageHeader()) << c.what;
    }
    // A null pointer with a non-zero length must be refused before anything is read from it.
    EXPECT_EQ(Thrown([] { DbStruct().Parse(nullptr, 100); }).GetCode(), 10070);
}

TEST(DbStructDamage, BoundaryIndexesAreAccepted)
{
    // A record without fields pointing just past the field table, and a key index that
    // ends the key table, are part of sound images.
    ImageBuilder b;
    b.Record("t").Field("a", 'l', 4).CompoundKey("k", { "a" }).Record("none");
    const DbStruct d = Parsed(b.Build());
    // The table has two fields, A and K, at indexes 0 and 1. NONE starts at 2, where nothing
    // follows, and this is valid because it has no fields.
    EXPECT_EQ(d.GetRecordEntry("none").firstField, 2);
    StrVector names;
    d.GetRecordFieldNames("none", names, true);
    EXPECT_TRUE(names.empty());
    d.GetKeyComponentNames(1, names);
    EXPECT_EQ(AsStrings(names), Strings({ "A" }));

    // A compound key whose entries are missing has no components.
    std::vector<uint8_t> image = b.Build();
    // The key table has one entry, so a start of 1 is the end of the table: still accepted, but
    // with no entries left for K.
    ImageBuilder::PutI16(image, b.GetLayout().Field(1) + 14, 1);
    const DbStruct noParts = Parsed(image);
    noParts.GetKeyComponentNames(1, names);
    EXPECT_TRUE(names.empty());
    // K now has no components, so an empty list of fields matches it exactly, whereas the same
    // list finds nothing in the fixture.
    EXPECT_EQ(noParts.FindCompoundKey("t", Names({})), "K");
}

// Writes the seed corpus of the dictionary's fuzz target into $KVO_FUZZ_SEEDS:
//   KVO_FUZZ_SEEDS=fuzz/corpus/dbstruct DbStruct_test --gtest_also_run_disabled_tests
//       --gtest_filter='*WriteFuzzSeeds'
TEST(DbStructFuzzSeeds, DISABLED_WriteFuzzSeeds)
{
    const char* dir = std::getenv("KVO_FUZZ_SEEDS");
    // Checks for an empty value as well as an unset one. ASSERT ends the test here, before a null
    // pointer could be used to build a path.
    ASSERT_TRUE(dir && *dir) << "set KVO_FUZZ_SEEDS to the corpus folder";
    ImageBuilder minimal;
    minimal.Record("t").Field("a", 'l', 4).Unique();
    ImageBuilder opaque;
    opaque.Record("A", 2).Field("X", 'l', 4).Unique().Field("Y", 'c', 8).CompoundKey("K", { "Y", "X" });
    opaque.Record("B").Group("G", 4).Field("Z", 'F', 8);
    opaque.Files(1).Sets(1).Members(1).Sorts(1).OmitFinalLineFeed();
    // The first seed is what an empty dictionary writes. The others add fields, keys and opaque
    // tables, and the last one also lacks the final line feed.
    const std::pair<const char*, std::vector<uint8_t>> seeds[] = {
        { "empty-header", std::vector<uint8_t>(22, 0) },
        { "minimal", minimal.Build() },
        { "fixture", Fixture().Build() },
        { "opaque-tables", opaque.Build() },
    };
    for (const auto& [name, bytes] : seeds) {
        // A seed has to be an image that Parse accepts, so that fuzzing starts from inputs that
        // get past its checks.
        EXPECT_NO_THROW(Parsed(bytes)) << name;
        // The stream creates the file but not its folder; if the folder is missing, opening fails
        // and the check below reports the seed by name.
        std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good()) << name;
    }
}

} // namespace
