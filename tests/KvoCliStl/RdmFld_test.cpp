// The field model: detached and bound fields, getters, setters, SetRaw, comparisons,
// display widths; bound fields on a descriptor with the fake client library and end to end
// on the temporary server.

#include "KvoCliStl/RdmFld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "KvoCliStl/DbDesc.h"
#include "support/ExpectError.h"
#include "support/FakeClientLib.h"
#include "support/ImageBuilder.h"
#include "support/TempServer.h"

using kvotest::ExpectDbError;
using kvotest::ImageBuilder;

namespace {

// The two names differ in case only, and the error checks use them to tell where an error arose:
// the field's own members report the first, the comparison operators the second.
constexpr const char* kModule = "GenModules/KvoCliStl/RdmFld";
constexpr const char* kCompareModule = "GenModules/KvoCliStl/rdmfld";

// VEVŐ: ID l u | NAME c11 | GRP s | FLAG c1 | PRICE F | RATIO f | CNT d | BIG l unsigned
//       | II i | US s unsigned | UC c1 unsigned | BYNAME k (NAME, ID) | G g
DbDesc Loaded()
{
    // Builds the dictionary image in memory, so tests on this descriptor need no server. Table and
    // field names are given in small letters here and come back in capitals in the descriptor's
    // own errors, as VEVŐ and GRP.
    ImageBuilder b;
    b.Record("Vevő", 2)
        .Field("id", 'l', 4)
        .Unique()
        .Field("name", 'c', 11)
        .Key()
        .Field("grp", 's', 2)
        .Field("flag", 'c', 1)
        .Field("price", 'F', 8)
        .Field("ratio", 'f', 4)
        .Field("cnt", 'd', 4)
        .Field("big", 'l', 4)
        .Unsigned()
        .Field("ii", 'i', 4)
        .Field("us", 's', 2)
        .Unsigned()
        .Field("uc", 'c', 1)
        .Unsigned()
        .CompoundKey("byName", { "name", "id" })
        .Group("g", 0);
    const std::vector<uint8_t> image = b.Build();
    DbDesc d;
    d.Init(image.data(), image.size(), "démó", 20);
    d.SetHandler(3);
    return d;
}

TEST(RdmFldMake, StandAloneTypes)
{
    struct Case {
        char type;
        int16_t length;
        bool isUnsigned;
        // Works as a marker because no accepted field has length 0.
        int16_t expectLength; // 0: refused with 2006
    };
    // The given length counts for 'c' alone, which must have at least 1. The numeric types take
    // their own size whatever is passed: 'F' with 3 becomes 8. Keys, groups and unknown letters
    // cannot stand alone.
    const Case cases[] = {
        { 'F', 3, false, 8 },
        { 'c', 10, false, 10 },
        { 'c', 1, true, 1 },
        { 'd', 0, false, 4 },
        { 'f', 9, false, 4 },
        { 'i', 0, true, 4 },
        { 'l', 0, false, 4 },
        { 's', 0, true, 2 },
        { 'c', 0, false, 0 },
        { 'g', 4, false, 0 },
        { 'k', 4, false, 0 },
        { 'x', 4, false, 0 },
    };
    for (const Case& c : cases) {
        if (c.expectLength == 0) {
            ExpectDbError(
                [&] { RdmFld f("T", "F", c.type, c.length, c.isUnsigned); }, 2006, { "T", "F" }, kModule);
            continue;
        }
        RdmFld f("T", "F", c.type, c.length, c.isUnsigned);
        EXPECT_EQ(f.GetEntry().type, c.type);
        EXPECT_EQ(f.GetEntry().length, c.expectLength) << c.type;
        EXPECT_EQ(f.GetEntry().flags, c.isUnsigned ? 4 : 0);
        EXPECT_TRUE(f.IsDetached());
        // -1 means that the field has no place in a dictionary. A field of its own also has no
        // descriptor.
        EXPECT_EQ(f.GetFieldNo(), -1);
        EXPECT_EQ(f.GetDesc(), nullptr);
    }
    RdmFld none;
    EXPECT_TRUE(none.IsDetached());
    EXPECT_EQ(none.GetFieldNo(), -1);
    EXPECT_EQ(none.GetEntry(), DbFieldEntry());
    EXPECT_EQ(none.GetText(), "");
}

TEST(RdmFldMake, BoundFieldsTakeTheirEntryFromTheDictionary)
{
    DbDesc d = Loaded();
    // Names are found without regard to case, yet the field keeps the spelling it was given, while
    // the database name comes from the descriptor in capitals.
    RdmFld f(d, "vevő", "Price");
    // Fields count from 0 in dictionary order: id, name, grp, flag, price.
    EXPECT_EQ(f.GetFieldNo(), 4);
    EXPECT_EQ(f.GetEntry().type, 'F');
    EXPECT_EQ(f.GetSqlInfo(), DbFieldSqlInfo());
    EXPECT_FALSE(f.IsDetached());
    EXPECT_EQ(f.GetName(), "Price");
    EXPECT_EQ(f.GetTableName(), "vevő");
    EXPECT_EQ(f.GetDbName(), "DÉMÓ");
    EXPECT_EQ(f.GetFullName(), "DÉMÓ.vevő.Price");
    // An unknown field and an unknown table give the same code, and the arguments repeat the names
    // as the caller wrote them.
    ExpectDbError([&] { RdmFld x(d, "vevő", "nope"); }, 2003, { "vevő", "nope" }, kModule);
    ExpectDbError([&] { RdmFld x(d, "nope", "id"); }, 2003, { "nope", "id" }, kModule);
    // With true as the last argument the field takes its entry from the dictionary but is detached
    // from the start.
    EXPECT_TRUE(RdmFld(d, "vevő", "id", true).IsDetached());
}

// ---- values ----

TEST(RdmFldValues, DetachedGettersReadTheText)
{
    // The value is held as the text "-5" and each getter converts it. GetChar takes its first
    // character, and the unsigned getters wrap: 4294967296 - 5 is 4294967291 and 65536 - 5 is
    // 65531.
    RdmFld l("T", "L", 'l', 0, false);
    l.SetLong(-5);
    EXPECT_EQ(l.GetText(), "-5");
    EXPECT_EQ(l.GetDouble(), -5.0);
    EXPECT_EQ(l.GetChar(), '-');
    EXPECT_EQ(l.GetULong(), 4294967291u);
    EXPECT_EQ(l.GetUShort(), 65531);

    // A text field of length 1 gives its character code as a number, where empty text counts as 0.
    // It does not parse digits.
    RdmFld c("T", "C", 'c', 1, false);
    EXPECT_EQ(c.GetLong(), 0);
    c.SetChar('A');
    EXPECT_EQ(c.GetLong(), 65);
    EXPECT_EQ(c.GetDouble(), 65.0);
    c.SetChar('\0');
    EXPECT_EQ(c.GetText(), "");
    // 0xE9 is 233, and 233 - 256 is -23.
    c.SetText("\xE9");
    EXPECT_EQ(c.GetLong(), -23); // a signed 8-bit number
    EXPECT_EQ(c.GetUChar(), 0xE9);

    RdmFld t("T", "X", 'c', 10, false);
    // A longer text field refuses to be read as a number even though the text starts with digits,
    // and the refusal leaves the text alone.
    t = "12abc";
    ExpectDbError([&] { (void)t.GetInt(); }, 2006, { "T", "X" }, kModule);
    ExpectDbError([&] { (void)t.GetDouble(); }, 2006, { "T", "X" });
    EXPECT_EQ(t.GetText(), "12abc");

    RdmFld s("T", "S", 's', 0, false);
    s = int16_t(-2);
    EXPECT_EQ(s.GetShort(), -2);
    // A detached field takes the text without a range check. The getter cuts it: 70000 - 65536 is
    // 4464.
    s.SetText("70000");
    EXPECT_EQ(s.GetShort(), 4464); // kept to 16 bits
    RdmFld f("T", "F", 'F', 0, false);
    f = 0.1;
    EXPECT_EQ(f.GetText(), "0.1");
    f.SetFloat(0.5F);
    EXPECT_EQ(f.GetFloat(), 0.5F);
    f = 42;
    EXPECT_EQ(f.GetInt(), 42);
    // For a numeric type the conversion stops at the first character that does not belong to the
    // number, so the tail is no error.
    f.SetText("2.5xyz");
    EXPECT_EQ(f.GetDouble(), 2.5);
}

TEST(RdmFldValues, BoundFieldsReadAndWriteTheRecordBuffer)
{
    DbDesc d = Loaded();
    RdmFld id(d, "vevő", "id");
    RdmFld other(id); // copies of a bound field share the buffer
    id = 17;
    EXPECT_EQ(d.GetFieldText("vevő", "id"), "17");
    EXPECT_EQ(other.GetLong(), 17);
    // The other direction: a change made through the descriptor is seen by the field, which reads
    // the buffer at each call.
    d.SetFieldText("18", "vevő", "id");
    EXPECT_EQ(id.GetText(), "18");

    // The descriptor refuses what the field cannot hold; the field keeps its value.
    RdmFld grp(d, "vevő", "grp");
    // A bound field checks the range where a detached one wraps: 70000 is above 32767, the most
    // that GRP can hold, so the 5 must stay.
    grp = 5;
    ExpectDbError([&] { grp.SetLong(70000); }, 2004, { "VEVŐ", "GRP" }, "GenModules/KvoCliStl/DbDesc");
    EXPECT_EQ(grp.GetShort(), 5);
    RdmFld name(d, "vevő", "name");
    // The field has 11 bytes and one is for the closing zero, so 10 characters fit and these 11 do
    // not.
    ExpectDbError([&] { name = "abcdefghijk"; }, 2040, { "VEVŐ", "NAME" });
    RdmFld big(d, "vevő", "big");
    // Fits just because BIG is unsigned; the signed limit is 2147483647.
    big.SetText("4294967295");
    EXPECT_EQ(big.GetULong(), 4294967295u);

    // A detached field keeps its last value and leaves the buffer alone.
    other.Detach();
    other = 99;
    EXPECT_EQ(id.GetLong(), 18);
    EXPECT_EQ(other.GetLong(), 99);
    EXPECT_EQ(other.GetDbName(), "");
    // The database name is empty after detaching, but its dot stays in front.
    EXPECT_EQ(other.GetFullName(), ".vevő.id");

    // Key and group fields can be bound by name, but they have no single value, so the getters
    // refuse them.
    RdmFld key(d, "vevő", "byname");
    ExpectDbError([&] { (void)key.GetText(); }, 2006, { "vevő", "byname" }, kModule);
    ExpectDbError([&] { (void)key.GetChar(); }, 2006, { "vevő", "byname" });
    RdmFld group(d, "vevő", "g");
    ExpectDbError([&] { (void)group.GetLong(); }, 2006, { "vevő", "g" });

    // No list, no current record; a detached field never lacks one.
    EXPECT_TRUE(id.HasNoCurrent());
    // Appending a record does not by itself matter to the test; the index set on the next line
    // points the table at that record before the field is asked again.
    d.AppendCurrent("vevő");
    d.SetListIndex("vevő", 0);
    EXPECT_FALSE(id.HasNoCurrent());
    EXPECT_FALSE(other.HasNoCurrent());
}

TEST(RdmFldValues, SetRawGivesTheTextOfTheRecordForm)
{
    DbDesc d = Loaded();
    StrVector names;
    d.GetFieldNames("vevő", names);
    // Each pattern has 8 bytes, the size of the longest numeric field. Shorter fields use its
    // beginning.
    const uint8_t patterns[][8] = {
        { 0, 0, 0, 0, 0, 0, 0, 0 },
        { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0x7F },
        { 0x80, 0x00, 0x00, 0x80, 0x41, 0x42, 0x00, 0xC0 },
        { 0x01, 0x80, 0x7F, 0x3F, 0x61, 0, 0, 0 },
    };
    for (const std::string& n : names) {
        const DbFieldEntry e = d.GetFieldEntry("vevő", n);
        for (const auto& p : patterns) {
            std::vector<uint8_t> raw(static_cast<std::size_t>(e.length), 0);
            // Copies no more than the field or the pattern holds. NAME has 11 bytes, so its last 3
            // stay zero.
            std::memcpy(raw.data(), p, std::min<std::size_t>(raw.size(), 8));
            // Detached, so SetRaw fills the field's own text and does not write to the record
            // buffer.
            RdmFld f(d, "vevő", n, true);
            // An unsigned character field has no text form here, so SetRaw must refuse it for each
            // pattern.
            if (e.type == 'c' && e.IsUnsigned()) {
                ExpectDbError([&] { f.SetRaw(raw.data()); }, 2006, { "vevő", n }, kModule);
                continue;
            }
            f.SetRaw(raw.data());
            // FieldToText is the reference, so a field filled from raw bytes reads the same as one
            // read through the descriptor. The cast prints the first byte as a number, not as a
            // character.
            EXPECT_EQ(f.GetText(), DbDesc::FieldToText(e, raw.data())) << n << " " << int(p[0]);
        }
    }
    RdmFld key(d, "vevő", "byname", true);
    const uint8_t zero[16] = {};
    ExpectDbError([&] { key.SetRaw(zero); }, 2006, { "vevő", "byname" });
    // A text field without its zero ends at the field's end.
    RdmFld name(d, "vevő", "name", true);
    // 16 characters with no zero: reading must stop after the field's 11 bytes. That is one
    // character more than setting the text of a bound field allows.
    name.SetRaw("abcdefghijklmnop");
    EXPECT_EQ(name.GetText(), "abcdefghijk");
}

// ---- comparisons ----

TEST(RdmFldCompare, ByTheLeftFieldsType)
{
    // Builds a detached field from text, so the pairs below need no descriptor and can hold values
    // such as "-1" in an unsigned field.
    auto make = [](char type, int16_t len, bool u, const std::string& v) {
        RdmFld f("T", "F", type, len, u);
        f.SetText(v);
        return f;
    };
    struct Case {
        RdmFld a;
        RdmFld b;
        int order; // -1 a < b, 0 equal, 1 a > b
    };
    // The pairs show which type does the comparing. Read as signed 16 bits, 65535 would be -1 and
    // sort below 1. As text, "2.5" would sort after "10". The character 0xE9 counts as -23 and so
    // sorts before 'a', which is 97. Longer texts ignore case, accented letters included.
    const Case cases[] = {
        { make('s', 0, true, "65535"), make('s', 0, true, "1"), 1 },
        { make('s', 0, false, "-1"), make('s', 0, false, "1"), -1 },
        { make('l', 0, true, "4294967295"), make('l', 0, true, "1"), 1 },
        { make('l', 0, false, "-1"), make('l', 0, false, "1"), -1 },
        { make('i', 0, true, "-1"), make('i', 0, true, "1"), 1 },
        { make('i', 0, false, "-1"), make('i', 0, false, "1"), -1 },
        { make('F', 0, false, "2.5"), make('F', 0, false, "10"), -1 },
        { make('f', 0, false, "0.5"), make('f', 0, false, "0.5"), 0 },
        { make('c', 1, false, "a"), make('c', 1, false, "a"), 0 },
        { make('c', 1, false, "\xE9"), make('c', 1, false, "a"), -1 }, // signed characters
        { make('c', 20, false, "word"), make('c', 20, false, "WORD"), 0 },
        { make('c', 20, false, "árvíz"), make('c', 20, false, "ÁRVÍZ"), 0 },
        { make('c', 20, false, "abc"), make('c', 20, false, "ABD"), -1 },
        // The right operand is read by the left field's type.
        { make('l', 0, false, "12"), make('F', 0, false, "12.7"), 0 },
    };
    // Each pair goes through four operators, so they must agree with one another and not just give
    // the right order once.
    for (const Case& c : cases) {
        EXPECT_EQ(c.a < c.b, c.order < 0) << c.a.GetText() << " " << c.b.GetText();
        EXPECT_EQ(c.a > c.b, c.order > 0) << c.a.GetText() << " " << c.b.GetText();
        EXPECT_EQ(c.a == c.b, c.order == 0) << c.a.GetText() << " " << c.b.GetText();
        EXPECT_EQ(c.a != c.b, c.order != 0);
    }
    EXPECT_TRUE(make('l', 0, false, "12") == std::string("12"));
    // A string is read by the left field's type as well: "12.9" becomes the whole number 12.
    EXPECT_TRUE(make('l', 0, false, "12") == std::string("12.9"));
    EXPECT_TRUE(make('c', 10, false, "ABC") == std::string("abc"));
    EXPECT_FALSE(make('c', 10, false, "ABC") == std::string("abd"));
    // Type 'd' has no ordering, so even comparing the field with itself throws.
    const RdmFld d = make('d', 0, false, "1");
    ExpectDbError([&] { (void)(d < d); }, 2006, { "T", "F" }, kCompareModule);
    // The right operand's getter refuses what it cannot give.
    const RdmFld l = make('l', 0, false, "12");
    // The left side is a long, so the right side is asked for a number, which a 20-character text
    // refuses even when it holds "12". The error comes from that getter and so carries the field's
    // module name.
    ExpectDbError([&] { (void)(l == make('c', 20, false, "12")); }, 2006, { "T", "F" }, kModule);
}

TEST(RdmFldCompare, TheRightOperandIsNotTouched)
{
    DbDesc desc = Loaded();
    RdmFld bound(desc, "vevő", "id");
    bound = 7;
    RdmFld left("T", "L", 'l', 0, false);
    left = 7;
    // Comparing must not detach the right operand or change the record it is bound to; the checks
    // after this line look at both.
    EXPECT_TRUE(left == bound);
    EXPECT_EQ(desc.GetFieldText("vevő", "id"), "7");
    EXPECT_FALSE(bound.IsDetached());
    // The first comparison saw 7. A value remembered from then would make the two fields equal and
    // the next check fail.
    bound = 8;
    EXPECT_TRUE(left < bound); // read afresh through the copy
    RdmFld copy(left);
    copy = left; // assignment drops the comparison copy, never shares it
    EXPECT_TRUE(copy < bound);
}

// ---- widths ----

TEST(RdmFldWidth, DisplayWidthAndDecimals)
{
    struct Case {
        char type;
        int16_t len;
        bool u;
        int32_t sqlType;
        int16_t sqlLength;
        // Negative values stand for the expected error code, since a real width is 0 or more.
        int32_t width; // -1: 2022, -2: 2040
    };
    // With no SQL type or length the width follows the field: a text of 21 bytes shows 20
    // characters because one is the closing zero, while an unsigned one shows all 21. A positive
    // SQL length wins, 30 over 10, and a negative one is refused with 2040. Otherwise the SQL type
    // and the field type must fit together: type 8 gives 12 for 'i' and 'd' but 2022 for 'F'.
    const Case cases[] = {
        { 'c', 21, false, 0, 0, 20 },
        { 'c', 21, true, 0, 0, 21 },
        { 'F', 0, false, 32, 0, 14 },
        { 'f', 0, false, 16, 0, -1 },
        { 'c', 10, false, 0, 30, 30 },
        { 'c', 10, false, 0, -1, -2 },
        { 'c', 10, false, 1, 0, 9 },
        { 'c', 10, true, 1, 0, 10 },
        { 'c', 1, false, 1, 0, -1 },
        { 'F', 0, false, 2, 0, 16 },
        { 'f', 0, false, 2, 0, 7 },
        { 's', 0, false, 2, 0, 7 },
        { 'c', 10, false, 2, 0, -1 },
        { 'l', 0, false, 4, 0, 0 },
        { 'c', 1, false, 8, 0, 5 },
        { 'c', 2, false, 8, 0, -1 },
        { 'i', 0, false, 8, 0, 12 },
        { 'd', 0, false, 8, 0, 12 },
        { 'F', 0, false, 8, 0, -1 },
        { 'l', 0, false, 16, 0, 8 },
        { 'i', 0, false, 16, 0, -1 },
        { 'F', 0, false, 0, 0, 15 },
        { 'f', 0, false, 64, 0, 6 },
        { 'd', 0, false, 0, 0, 12 },
        { 's', 0, false, 0, 0, 7 },
        { 'c', 1, false, 0, 0, 1 },
    };
    for (const Case& c : cases) {
        RdmFld f("T", "F", c.type, c.len, c.u);
        DbFieldSqlInfo info;
        info.sqlType = c.sqlType;
        info.sqlLength = c.sqlLength;
        f.SetSqlInfo(info);
        if (c.width >= 0)
            EXPECT_EQ(f.GetDisplayWidth(), c.width) << c.type << c.len << " " << c.sqlType;
        else
            ExpectDbError([&] { (void)f.GetDisplayWidth(); }, c.width == -1 ? 2022 : 2040, {}, kModule);
        // Checked for the refused widths too: an SQL length of 0 or -1 does not count, and the
        // entry's own length is given.
        EXPECT_EQ(f.GetDeclaredLength(), c.sqlLength > 0 ? c.sqlLength : f.GetEntry().length);
    }

    struct Decimals {
        char type;
        int32_t sqlType;
        int16_t precision;
        int32_t decimals; // -1: 2022
    };
    // Decimals come from the SQL precision, and a negative one counts as 0. 0x102 behaves like 2,
    // so the higher bit does not matter here. A long gives 0 with SQL type 8 but is refused with
    // type 0.
    const Decimals decimals[] = {
        { 'F', 0, 2, 2 },
        { 'f', 2, 3, 3 },
        { 'F', 0x102, 4, 4 },
        { 'F', 2, 0, 0 },
        { 'F', 2, -1, 0 },
        { 'l', 0, 2, -1 },
        { 'c', 2, 2, -1 },
        { 'l', 8, 2, 0 },
        { 'F', 32, 2, 0 },
    };
    for (const Decimals& c : decimals) {
        // The length 4 is there for the 'c' case, which would be refused with 0; the numeric types
        // ignore it.
        RdmFld f("T", "F", c.type, 4, false);
        DbFieldSqlInfo info;
        info.sqlType = c.sqlType;
        info.sqlPrecision = c.precision;
        f.SetSqlInfo(info);
        if (c.decimals >= 0)
            EXPECT_EQ(f.GetDecimals(), c.decimals) << c.type << " " << c.sqlType;
        else
            ExpectDbError([&] { (void)f.GetDecimals(); }, 2022, {}, kModule);
    }
}

TEST(RdmFldWidth, FullNameIsCutAtACharacterBoundary)
{
    RdmFld g(std::string(250, 't'), "őőőőőő", 'l', 0, false);
    // The dots and the table name take 252 bytes and each ő takes 2, so three make 258. A fourth
    // would end at 260, and half a character must not be left at the end.
    EXPECT_EQ(g.GetFullName().size(), 258u); // "." + 250 + "." + three ő, the fourth cut off
    EXPECT_EQ(g.GetFullName().substr(252), "őőő");
    RdmFld h("t", "f", 'l', 0, false);
    EXPECT_EQ(h.GetFullName(), ".t.f");
}

// ---- storing ----

TEST(RdmFldStore, BoundFieldsStoreTheirRecordDetachedOnesRefuse)
{
    kvotest::FakeClientLib fake;
    DbDesc d = Loaded();
    RdmFld name(d, "vevő", "name");
    name = "Kiss";
    EXPECT_TRUE(name.Store());
    EXPECT_EQ(fake.LastCall(KvEntry::ModRec).Int(2), 10000);
    // The whole record is sent, not just this field. ID takes the first 4 bytes, so NAME begins at
    // offset 4.
    EXPECT_EQ(fake.LastCall(KvEntry::ModRec).BytesAt(4).substr(4, 4), "Kiss");
    fake.SetResult(KvEntry::ModRec, 10002);
    EXPECT_FALSE(name.Store()); // not found is no error here
    name.Detach();
    // Detaching after two good calls shows that it is the binding that counts: the field still has
    // its names and value but no record to store.
    ExpectDbError([&] { name.Store(); }, 2010, { "vevő", "name" }, kModule);
    RdmFld alone("T", "F", 'l', 0, false);
    ExpectDbError([&] { alone.Store(); }, 2010, { "T", "F" });
    // Still the two calls from before: both refusals came without calling the library.
    EXPECT_EQ(fake.CountOf(KvEntry::ModRec), 2);
}

// ---- end to end ----

class RdmFldServer : public ::testing::Test {
protected:
    // The order of the members matters. The session is built on the server, and members are
    // destroyed in reverse, so the descriptor goes first, then the session, and the server after
    // them.
    kvotest::TempServer server;
    kvotest::ClientLibrary lib;
    kvotest::TempSession session { server };
    DbDesc d;

    void SetUp() override { session.InitDesc(d); }
};

TEST_F(RdmFldServer, ReadsEveryFieldOfTheDemoRecordsTyped)
{
    // The fields are bound before any record is read. They hold no value of their own, so the same
    // objects show each record the descriptor moves to.
    RdmFld custid(d, "customer", "custid");
    RdmFld name(d, "customer", "name");
    RdmFld city(d, "customer", "city");
    RdmFld balance(d, "customer", "balance");
    RdmFld since(d, "customer", "since");
    RdmFld category(d, "customer", "category");
    ASSERT_TRUE(d.MoveWithKey(DbDesc::kFirst, "custid", "customer"));
    EXPECT_EQ(custid.GetLong(), 1);
    EXPECT_EQ(name.GetText(), "Kovacs Anna");
    EXPECT_EQ(city.GetText(), "Budapest");
    EXPECT_EQ(balance.GetDouble(), 1250.5);
    EXPECT_EQ(since.GetLong(), 20190312);
    EXPECT_EQ(category.GetChar(), 'A');
    EXPECT_TRUE(city == std::string("BUDAPEST"));
    ASSERT_TRUE(d.Move(DbDesc::kNext, "customer"));
    EXPECT_EQ(custid.GetInt(), 2);
    EXPECT_EQ(balance.GetText(), "0");
    EXPECT_EQ(category.GetText(), "B");

    RdmFld orderid(d, "orders", "orderid");
    RdmFld ordered(d, "orders", "ordered");
    RdmFld amount(d, "orders", "amount");
    RdmFld quantity(d, "orders", "quantity");
    RdmFld status(d, "orders", "status");
    RdmFld note(d, "orders", "note");
    ASSERT_TRUE(d.MoveWithKey(DbDesc::kLast, "orderid", "orders"));
    EXPECT_EQ(orderid.GetULong(), 1004u);
    // The date and time form one 14-digit number. It is far below 2 to the 53rd, about 9 * 10 to
    // the 15th, so a double holds it exactly and the text shows no exponent.
    EXPECT_EQ(ordered.GetDouble(), 20240302170000.0);
    EXPECT_EQ(ordered.GetText(), "20240302170000");
    EXPECT_FLOAT_EQ(amount.GetFloat(), 15.75F);
    EXPECT_EQ(quantity.GetShort(), 3);
    EXPECT_EQ(status.GetUChar(), 'O');
    EXPECT_EQ(note.GetText(), "gift, wrapped");

    // A detached copy keeps the value it had when the record moves on.
    RdmFld kept(note);
    // Detaching has to come before the move, since until then the copy reads the same buffer as
    // the original.
    kept.Detach();
    ASSERT_TRUE(d.Move(DbDesc::kPrev, "orders"));
    EXPECT_EQ(note.GetText(), "bulk");
    EXPECT_EQ(kept.GetText(), "gift, wrapped");
    // Holds because case is ignored: by plain character codes 'b' is 98 and 'S' is 83, which would
    // turn the order round.
    EXPECT_TRUE(note < RdmFld(d, "orders", "status")); // "BULK" before "S"
}

TEST_F(RdmFldServer, WritesThroughFieldsInsertAndStore)
{
    // Clears what the buffer held before, so fields not set below, such as the note, do not carry
    // old values into the new record.
    d.ClearRecord("orders");
    RdmFld orderid(d, "orders", "orderid");
    RdmFld custid(d, "orders", "custid");
    RdmFld amount(d, "orders", "amount");
    RdmFld quantity(d, "orders", "quantity");
    RdmFld status(d, "orders", "status");
    RdmFld ordered(d, "orders", "ordered");
    // Above the signed 32-bit limit of 2147483647, so it is set as text and read back with
    // GetULong.
    orderid.SetText("4000000000");
    custid = 2;
    amount = 99.5;
    // The cast picks the 16-bit assignment; a plain -3 is an int.
    quantity = int16_t(-3);
    status = 'N';
    ordered.SetDouble(20250101120000.0);
    d.NewRec("orders");

    // Emptied so that the values checked below come from the server. Just the key is filled in
    // again, because the search takes it from the buffer.
    d.ClearRecord("orders");
    orderid.SetText("4000000000");
    ASSERT_TRUE(d.FindRec("orders", "orderid", true));
    EXPECT_EQ(orderid.GetULong(), 4000000000u);
    EXPECT_EQ(custid.GetLong(), 2);
    EXPECT_EQ(amount.GetDouble(), 99.5);
    EXPECT_EQ(quantity.GetShort(), -3);
    EXPECT_EQ(status.GetChar(), 'N');
    EXPECT_EQ(ordered.GetText(), "20250101120000");

    // Store updates the server's current record.
    amount = 100.25;
    EXPECT_TRUE(amount.Store());
    // Without clearing and finding the record again, the check would read back the buffer that was
    // just written.
    d.ClearRecord("orders");
    orderid.SetText("4000000000");
    ASSERT_TRUE(d.FindRec("orders", "orderid", true));
    EXPECT_EQ(amount.GetText(), "100.25");
}

} // namespace
