/*
 * Follows a schema from its text to a parsed definition and on to the binary dictionary image,
 * checking sizes, offsets and ids worked out by hand. The image is read back through DbStruct, so
 * the writer and the reader have to agree on the layout. Later tests take a parsed table and move
 * values between text, record bytes and keys, and the last one checks the digit-keyed scrambling
 * of bytes by itself.
 */
#include "kvodbcli/schema/KvSchema.h"

#include <gtest/gtest.h>

#include <cstring>

#include "KvoCliStl/DbStruct.h"
#include "kvodbcli/schema/KvRecord.h"
#include "kvodbcli/catalogue/KvScrambler.h"
#include "kvodbcli/KvodbError.h"

using namespace kvodb;

namespace {

// The expected numbers below depend on the order of these lines: customer has fields 0 to 4 and
// its compound key at 5, item has fields 0 to 3 and its key at 4. Inserting a line shifts indices,
// offsets and ids in two tests.
const char* const kShop = R"(# a comment line
database Shop 21
version 2 1 0 7
table customer
  field custid  l unique
  field name    c 32 key
  field code    c 1 unsigned
  field balance F prec=2
  field born    l sql=date   # trailing comment
  key name_code name code
table item
  key by_price unique price itemno
  field itemno  d
  field price   f
  field qty     s unsigned
  field label   c 8 sql=binary len=8 sqlflag
)";

TEST(KvSchema, ParsesTablesFieldsAndKeys)
{
    SchemaDef s = ParseSchema(kShop, "shop.kvs");
    EXPECT_EQ(s.name, "SHOP");
    EXPECT_EQ(s.dbid, 21);
    EXPECT_EQ(s.version, (std::array<int32_t, 4> { 2, 1, 0, 7 }));
    ASSERT_EQ(s.tables.size(), 2u);

    const TableDef& c = s.tables[0];
    ASSERT_EQ(c.fields.size(), 6u);
    // Fields are packed without padding: the 8-byte balance directly follows the one-byte code,
    // for 49 bytes in all. The compound key adds none, as it only refers to other fields.
    EXPECT_EQ(c.dataSize, 4 + 32 + 1 + 8 + 4);
    EXPECT_EQ(c.fields[1].offset, 4);
    EXPECT_EQ(c.fields[2].offset, 36);
    // The kind is 'u' for a unique key, 'd' for a plain key and 'n' for a field that is no key.
    EXPECT_EQ(c.fields[0].keyKind, 'u');
    EXPECT_EQ(c.fields[1].keyKind, 'd');
    EXPECT_EQ(c.fields[3].keyKind, 'n');
    EXPECT_TRUE(c.fields[2].isUnsigned);
    const FieldDef& k = c.fields[5];
    EXPECT_EQ(k.type, 'k');
    EXPECT_EQ(k.keyKind, 'd');
    // Components are indices into fields, and the key's length is the sum of theirs: 32 for name
    // and 1 for code.
    EXPECT_EQ(k.components, (std::vector<int> { 1, 2 }));
    EXPECT_EQ(k.length, 33);
    // Components of a compound key get a column; other non-key fields do not.
    EXPECT_TRUE(c.HasColumn(2));
    EXPECT_FALSE(c.HasColumn(3));
    EXPECT_FALSE(c.HasColumn(5));

    // Catalogue attributes: by type, or as given.
    EXPECT_EQ(c.fields[0].sqlType, 8);
    EXPECT_EQ(c.fields[1].sqlType, 1);
    // The default length of a text leaves out one byte for the terminator: 32 - 1 = 31. An
    // explicit len= is taken as it stands, so label gets 8 and not 7.
    EXPECT_EQ(c.fields[1].sqlLength, 31);
    EXPECT_EQ(c.fields[2].sqlType, 8);
    EXPECT_EQ(c.fields[3].sqlType, 2);
    EXPECT_EQ(c.fields[3].sqlPrecision, 2);
    EXPECT_EQ(c.fields[4].sqlType, 16);

    // A key line may come before the fields it names; keys follow the data fields.
    const TableDef& i = s.tables[1];
    ASSERT_EQ(i.fields.size(), 5u);
    EXPECT_EQ(i.fields[4].name, "BY_PRICE");
    EXPECT_EQ(i.fields[4].keyKind, 'u');
    // The order is that of the key line, price then itemno, and not that of the declarations, so
    // the indices run 1, 0.
    EXPECT_EQ(i.fields[4].components, (std::vector<int> { 1, 0 }));
    EXPECT_EQ(i.fields[3].sqlType, 4);
    EXPECT_EQ(i.fields[3].sqlLength, 8);
    EXPECT_TRUE(i.fields[3].sqlFlag);
}

TEST(KvSchema, RejectsBadSchemasNamingTheLine)
{
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        { "", "x.kvs:1: no \"database\" line" },
        { "database D\n", "no tables" },
        { "table t\n", "x.kvs:1: the schema must start with a \"database\" line" },
        { "database D\ndatabase E\n", "x.kvs:2: a second \"database\" line" },
        { "database 1D\n", "database name \"1D\" is not a valid name" },
        { "database D 19x\n", "the database number must be a number" },
        { "database D 0\n", "the database number must be a number from 1" },
        { "database D\ntable t\n", "table T has no fields" },
        { "database D\ntable t\nfield a l\ntable T\n", "x.kvs:4: table T is defined twice" },
        { "database D\ntable t\nfield a l\nfield A s\n", "x.kvs:4: field A is defined twice" },
        { "database D\ntable t\nfield a x\n", "unknown type \"x\"" },
        { "database D\ntable t\nfield a L\n", "unknown type \"L\"" },
        { "database D\ntable t\nfield a c\n", "a \"c\" field needs a length" },
        { "database D\ntable t\nfield a c 0\n", "the length must be a number from 1" },
        { "database D\ntable t\nfield a l 2\n", "a \"l\" field is 4 bytes long" },
        { "database D\ntable t\nfield a l unique key\n", "two key kinds" },
        { "database D\ntable t\nfield a l sql=date\nfield b s sql=date\n", "x.kvs:4: sql=DATE does not fit" },
        { "database D\ntable t\nfield a l colour=red\n", "unknown field option \"colour=red\"" },
        { "database D\ntable t\nfield a l\nkey k a\n", "a key needs at least two fields" },
        { "database D\ntable t\nfield a l\nkey k a b\n", "x.kvs:4: key K: table T has no field B" },
        { "database D\ntable t\nfield a l\nfield b l\nkey k a a\n", "names field A twice" },
        { "database D\ntable t\nfield a l\nkey a a a\n", "key A has the name of a field" },
        { "database D\ntable t\nfield a c 4096\nfield b c 4096\nfield c c 4096\nfield d c 4096\n"
          "field e c 4096\nfield f c 4096\nfield g c 4096\nfield h c 4096\n",
            "x.kvs:10: records of table T are longer than 32767 bytes" },
        { "database D\nselect * from t\n", "x.kvs:2: unknown statement \"select\"" },
        { "database D\ntable t\nfield a l\nfield b\xC3\xA9 l\n", "x.kvs:4: unexpected character" },
        { "database D\ntable t;drop\n", "table name \"t;drop\" is not a valid name" },
    };
    for (const Case& c : cases) {
        try {
            (void)ParseSchema(c.text, "x.kvs");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const KvodbError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << "text: " << c.text << "\nmessage: " << e.what();
            // Schema errors share one code, so only the message tells them apart.
            EXPECT_EQ(e.GetCode(), kStructureDamaged);
        }
    }
}

TEST(KvSchema, ImageParsesWithTheDictionary)
{
    SchemaDef s = ParseSchema(kShop, "shop.kvs");
    std::vector<uint8_t> image = BuildImage(s, "SHOP.db");
    DbStruct d;
    d.Load(image.data(), image.size(), "shop", 21);

    ASSERT_EQ(d.GetRecordCount(), 2u);
    // Compound keys count as fields here: 6 for customer and 5 for item.
    ASSERT_EQ(d.GetFieldCount(), 11u);
    EXPECT_EQ(d.GetRecordNames(), (std::vector<std::string> { "CUSTOMER", "ITEM" }));
    // Table ids start at 10000. A field id is the table's index times 1000 plus the field's index,
    // so label, field 3 of table 1, is 1003.
    EXPECT_EQ(d.FindTable("item"), 10001);
    EXPECT_EQ(d.FindField("customer", "born"), 4);
    EXPECT_EQ(d.FindField("item", "label"), 1003);
    EXPECT_EQ(d.FindField("item", "by_price"), 1004);

    DbRecordEntry r = d.GetRecordEntry(10000);
    EXPECT_EQ(r.length - r.dataOffset, s.tables[0].dataSize);
    EXPECT_EQ(r.firstField, 0);
    // This is a position in the list of all fields, not a field id: customer fills 0 to 5, so item
    // starts at 6.
    EXPECT_EQ(d.GetRecordEntry(10001).firstField, 6);

    // Field offsets count from the record's start: the data begin at the data offset.
    DbFieldEntry name = d.GetFieldEntry(1);
    EXPECT_EQ(name.type, 'c');
    EXPECT_EQ(name.length, 32);
    EXPECT_EQ(name.offset - r.dataOffset, 4);
    EXPECT_EQ(name.keyKind, 'd');
    EXPECT_EQ(d.GetFieldEntry(0).keyKind, 'u');
    EXPECT_TRUE(d.GetFieldEntry(2).IsUnsigned());
    // The schema's sqlflag option does not reach the dictionary's flags, so label has 0 here.
    EXPECT_EQ(d.GetFieldEntry(1003).flags, 0);
    EXPECT_EQ(d.GetUniqueKeyField(10000), 0);
    EXPECT_EQ(d.GetUniqueKeyField(10001), 1004);

    // Compound keys list their components in key order through the key table.
    std::vector<DbFieldEntry> parts;
    d.GetKeyComponentEntries(1004, parts);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].type, 'f');
    EXPECT_EQ(parts[1].type, 'd');
    StrVector names;
    d.GetKeyComponentNames(5, names);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "NAME");
    EXPECT_EQ(names[1], "CODE");

    // Serialising the parsed dictionary gives back the very image.
    std::vector<uint8_t> again;
    // Comparing whole images also covers bytes that the checks above do not look at.
    d.Serialise(again);
    EXPECT_EQ(again, image);
}

// The image counts key entries in 16 bits: a schema whose compound keys have more
// components in all than that holds is refused; one that just fits parses with the
// dictionary.
TEST(KvSchema, KeyComponentsInAllFitTheImage)
{
    // Builds a table whose only possible fault is the number of key components: 500 fields of 4
    // bytes make a record of 2000 bytes, far below the record limit. The argument sets the size of
    // the last key and so the exact total.
    auto schema = [](int lastKeyComponents) {
        std::string text = "database D\ntable t\n";
        std::string all;
        for (int i = 0; i < 500; ++i) {
            text += "field f" + std::to_string(i) + " l\n";
            all += " f" + std::to_string(i);
        }
        for (int k = 0; k < 65; ++k) // 65 x 500 = 32500 components
            text += "key k" + std::to_string(k) + all + "\n";
        text += "key last";
        for (int i = 0; i < lastKeyComponents; ++i)
            text += " f" + std::to_string(i);
        return text + "\n";
    };

    SchemaDef s = ParseSchema(schema(267), "x.kvs");
    std::vector<uint8_t> image = BuildImage(s, "D.db");
    DbStruct d;
    d.Load(image.data(), image.size(), "d", 1);
    // 32500 + 267 = 32767, the largest signed 16-bit value, with one table entry for each
    // component.
    EXPECT_EQ(d.GetKeyTable().size(), 32767u);
    StrVector names;
    d.GetKeyComponentNames(d.FindField("t", "last"), names);
    ASSERT_EQ(names.size(), 267u);
    // The last key is listed after 32500 other components, so its names come out right only if
    // positions near the top of the range are kept intact.
    EXPECT_EQ(names[266], "F266");

    // One component more makes 32768. ParseSchema itself must refuse it, before an image is built.
    try {
        (void)ParseSchema(schema(268), "x.kvs");
        ADD_FAILURE() << "32768 key components accepted";
    } catch (const KvodbError& e) {
        EXPECT_EQ(e.GetCode(), kStructureDamaged);
        EXPECT_NE(std::string(e.what()).find("more than 32767 compound key components"), std::string::npos)
            << e.what();
    }
}

TEST(KvRecord, TextInAndOut)
{
    SchemaDef s
        = ParseSchema("database D\ntable t\n"
                      "field c1 c 1\nfield c4 c 4\nfield d d\nfield i i\nfield l l\nfield lu l unsigned\n"
                      "field s s\nfield su s unsigned\nfield f f\nfield ff F\n",
            "t");
    const TableDef& t = s.tables[0];
    std::vector<uint8_t> data(static_cast<std::size_t>(t.dataSize));
    struct Case {
        const char* field;
        const char* in;
        const char* out; // nullptr: refused
    };
    // A c 1 field is a single byte, given as a character or as 0xHH, while a longer c needs room
    // for its terminator, so c 4 takes "abc" but not "abcd". Limits are tried on both sides, as
    // with 65535 and 65536 for an unsigned s. Type d takes no negative numbers even without the
    // unsigned option. The fractions are exact in binary, so they print back unchanged, and 1e400
    // is beyond the range of a double.
    const Case cases[] = {
        { "c1", "A", "A" },
        { "c1", "", "" },
        { "c1", "0x41", "A" },
        { "c1", "AB", nullptr },
        { "c4", "abc", "abc" },
        { "c4", "abcd", nullptr },
        { "d", "4294967295", "4294967295" },
        { "d", "-1", nullptr },
        { "i", "-2147483648", "-2147483648" },
        { "i", "2147483648", nullptr },
        { "l", "12x", nullptr },
        { "lu", "4294967295", "4294967295" },
        { "s", "-32768", "-32768" },
        { "su", "65535", "65535" },
        { "su", "65536", nullptr },
        { "f", "1.5", "1.5" },
        { "ff", "-0.125", "-0.125" },
        { "ff", "1e400", nullptr },
        { "ff", "", nullptr },
    };
    for (const Case& c : cases) {
        const FieldDef& f = t.fields[static_cast<std::size_t>(t.FindField(c.field))];
        std::string why;
        bool ok = SetFieldText(f, data.data(), c.in, &why);
        EXPECT_EQ(ok, c.out != nullptr) << c.field << " <- " << c.in;
        // The buffer is shared by the cases and may hold an earlier value, so it is read back only
        // after a successful store.
        if (ok)
            EXPECT_EQ(FieldText(f, data.data()), c.out) << c.field << " <- " << c.in;
        else
            EXPECT_FALSE(why.empty());
    }
}

TEST(KvRecord, KeysOrderNumbersNumericallyAndTextsBytewise)
{
    SchemaDef s = ParseSchema("database D\ntable t\nfield n l unsigned key\nfield t c 8 key\n", "t");
    const TableDef& t = s.tables[0];
    std::vector<uint8_t> data(static_cast<std::size_t>(t.dataSize));
    // This is above 2147483647: read as a signed 32-bit number it would become -294967296 and sort
    // before the small keys.
    ASSERT_TRUE(SetFieldText(t.fields[0], data.data(), "4000000000", nullptr));
    ASSERT_TRUE(SetFieldText(t.fields[1], data.data(), "ab\xE9", nullptr));
    KeyValue n = ExtractKey(t.fields[0], data.data());
    EXPECT_EQ(n.kind, KeyValue::Kind::Int);
    EXPECT_EQ(n.i, 4000000000);
    KeyValue b = ExtractKey(t.fields[1], data.data());
    EXPECT_EQ(b.kind, KeyValue::Kind::Bytes);
    // The key ends with the text, 3 bytes and not the field's 8, and the byte above 0x7F is kept
    // as it is.
    EXPECT_EQ(b.bytes, "ab\xE9");
}

TEST(KvScrambler, RoundTripAndDigits)
{
    const std::string key = "80123456";
    // Every byte value occurs once, so a transformation that mapped two values to one could not be
    // undone here.
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[static_cast<std::size_t>(i)] = static_cast<char>(i);
    std::string scrambled = Scrambled(key, all);
    // Without this check, a scrambler that changed nothing would pass the round trip.
    EXPECT_NE(scrambled, all);
    EXPECT_EQ(Unscrambled(key, scrambled), all);
    // Digit 8 (position 0) and digit 0 (position 1) leave their bytes alone; digit 1
    // (position 2) rotates right by one.
    std::string text = Scrambled(key, "\x81\x81\x81");
    EXPECT_EQ(static_cast<uint8_t>(text[0]), 0x81);
    EXPECT_EQ(static_cast<uint8_t>(text[1]), 0x81);
    // 0x81 is 1000 0001 in binary; the low bit wraps round to the top, giving 1100 0000, which is
    // 0xC0.
    EXPECT_EQ(static_cast<uint8_t>(text[2]), 0xC0);
    EXPECT_EQ(Scrambled("", "abc"), "abc");
    EXPECT_TRUE(IsValidScramblerKey("01234567"));
    // Seven digits are too few, and eight characters are refused if one is a letter.
    EXPECT_FALSE(IsValidScramblerKey("0123456"));
    EXPECT_FALSE(IsValidScramblerKey("0123456a"));
}

} // namespace
