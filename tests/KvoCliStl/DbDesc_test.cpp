// The descriptor on the programmable fake client library: buffers, lists, table states,
// text forms and the result paths of every record call.

#include "KvoCliStl/DbDesc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>

#include "KvoCliStl/DbDescError.h"
#include "platform/NameFold.h"
#include "support/ExpectError.h"
#include "support/FakeClientLib.h"
#include "support/ImageBuilder.h"
#include "support/TempDir.h"

using kvotest::Bytes;
using kvotest::ExpectDbError;
using kvotest::FakeClientLib;
using kvotest::FakeReply;
using kvotest::ImageBuilder;
using kvotest::Thrown;

namespace {

// Expected as the module in many of the error checks below; the checks that leave this argument
// out do not name a module themselves.
constexpr const char* kModule = "GenModules/KvoCliStl/DbDesc";
// Differs from 10014, which a new descriptor reports, so a handler that was not taken over or not
// copied shows up in the checks.
constexpr int32_t kHandler = 42;
constexpr int32_t kDbid = 20;

// VEVŐ (record 0, type 10000, data offset 4, record size 50):
//   ID l u 0 | NAME c11 d 1 | GRP s d 2 | FLAG c1 3 | PRICE F 4 | RATIO f 5 | CNT d 6
//   | BIG l unsigned 7 | II i 8 | US s unsigned 9 | UC c1 unsigned 10 | NOTE c5 11
//   | BYNAME k (NAME, ID) 12
// NOKEY (record 1, type 10001): A l d 1000, B c4 1001
// EMPTY (record 2, type 10002): no fields, size 0
ImageBuilder Schema()
{
    // Records are numbered in the order they are added and fields in the order they are declared.
    // The tests rely on both: type 10000 is record 0, and field 4 of it is PRICE. Inserting a
    // field in the middle shifts the numbers, the offsets and kSize together.
    ImageBuilder b;
    b.Record("Vevő", 4)
        .Field("id", 'l', 4)
        .Unique()
        .Field("name", 'c', 11)
        .Key()
        .Field("grp", 's', 2)
        .Key()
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
        .Field("note", 'c', 5)
        .CompoundKey("byName", { "name", "id" });
    // A is a key but not a unique one. That makes this the table for the cases where a unique key
    // is asked for and there is none.
    b.Record("NoKey").Field("a", 'l', 4).Key().Field("b", 'c', 4);
    // Size 0 is an edge case of its own: no record count can be had by dividing a list's length by
    // it.
    b.Record("Empty");
    return b;
}

const std::vector<uint8_t>& Image()
{
    // Built at the first call and kept until the program ends, so the pointer and the returned
    // reference stay valid for every test.
    static const std::vector<uint8_t> image = Schema().Build();
    return image;
}

// The fields lie packed, without padding: 4 + 11 + 2 + 1 + 8 + 4 + 4 + 4 + 4 + 2 + 1 + 5 = 50.
// NAME therefore starts at 4, GRP at 15 and NOTE at 45. The data offset is not counted in it.
constexpr int32_t kSize = 50;

// Starting point of most tests: a zeroed buffer, empty lists, option 5 on each table and no
// current key. The database name is given in lower case with accents so that its folding is tested
// too.
DbDesc Loaded()
{
    DbDesc d;
    d.Init(Image().data(), Image().size(), "démó", kDbid);
    d.SetHandler(kHandler);
    return d;
}

// A record image of VEVŐ with the given id and name.
Bytes Record(int32_t id, const std::string& name)
{
    // Everything starts as zero, and at most 10 bytes of the name are copied into its 11, so the
    // text keeps its closing zero however long the argument is. The id is stored in the machine's
    // own byte order.
    Bytes r(kSize, '\0');
    std::memcpy(&r[0], &id, 4);
    std::memcpy(&r[4], name.data(), std::min<std::size_t>(name.size(), 10));
    return r;
}

// Returns a copy of the bytes, so a test can hold the state from before a call and compare it
// afterwards.
Bytes Buffer(const DbDesc& d, const std::string& table = "VEVŐ")
{
    const std::vector<uint8_t>& b = d.GetRecordBuffer(table);
    return Bytes(b.begin(), b.end());
}

// Reads the record buffer, not the list. The two can differ: SetList makes record 0 current
// without loading it, whereas SetListIndex loads the record it selects.
std::string Id(const DbDesc& d)
{
    return d.GetFieldText("vevő", "id");
}

// ---- loading and copying ----

TEST(DbDescLife, NewDescriptorIsEmptyAndPointsAtTheSharedDictionary)
{
    DbDesc d;
    EXPECT_EQ(d.GetHandler(), 10014);
    int32_t v[4];
    d.GetVersion(v[0], v[1], v[2], v[3]);
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), std::vector<int32_t>(4, -1));
    // Compares addresses, not contents: descriptors with nothing loaded all refer to the one
    // shared empty dictionary.
    EXPECT_EQ(&d.GetDictionary(), &DbStruct::SharedEmpty());
    EXPECT_EQ(d.GetDbId(), -1);
    EXPECT_EQ(d.FindTable("VEVŐ"), -1);
    // With no dictionary loaded the table name cannot be resolved, so the move ends with 2002. No
    // fake library is set up in this test.
    ExpectDbError([&] { d.Move(0, "VEVŐ"); }, 2002, { "VEVŐ" }, kModule);
}

TEST(DbDescLife, InitBuildsBuffersListsAndStatesUnderFoldedNames)
{
    const DbDesc d = Loaded();
    EXPECT_NE(&d.GetDictionary(), &DbStruct::SharedEmpty());
    // Loading must create a dictionary of its own. Filling the shared one in place would make
    // these tables appear in every descriptor that has not been loaded.
    EXPECT_EQ(DbStruct::SharedEmpty().GetRecordCount(), 0u);
    EXPECT_EQ(d.GetDbName(), "DÉMÓ");
    EXPECT_EQ(d.GetDbId(), kDbid);
    // Accented letters fold too: the dictionary holds VEVŐ, any spelling finds it.
    for (const char* t : { "vevő", "VEVŐ", "Vevő" })
        EXPECT_EQ(d.FindTable(t), 10000) << t;
    // The result is the field's position in its record, counted from 0: id, name, grp, flag, price
    // gives 4.
    EXPECT_EQ(d.FindField("vevő", "Price"), 4);
    EXPECT_EQ(d.GetTableName(10001), "NOKEY");
    EXPECT_EQ(d.GetRecordSize("vevő"), kSize);
    EXPECT_EQ(Buffer(d), Bytes(kSize, '\0'));
    EXPECT_EQ(Buffer(d, "EMPTY"), Bytes());
    // Option 5 is there from the start. It decides whether a failed find with read clears the
    // buffer, which FailedFindDiscardsTheListAndClearsOnlyWithOption5 checks.
    EXPECT_EQ(d.GetOptions("vevő"), std::set<int32_t>({ 5 }));
    EXPECT_EQ(d.GetKeyName("vevő"), "");
    EXPECT_EQ(d.GetListIndex("vevő"), -1);
    EXPECT_EQ(d.GetListCount("nokey"), 0);
    EXPECT_EQ(d.GetList("vevő").recordSize, kSize);
    EXPECT_EQ(d.GetUniqueKeyName("vevő"), "ID");
    // NOKEY has the key A, but a key that is not unique does not count here; the answer is an
    // empty name, not an error.
    EXPECT_EQ(d.GetUniqueKeyName("nokey"), "");
    EXPECT_TRUE(d.IsUniqueKeyField("vevő", "id"));
    EXPECT_FALSE(d.IsUniqueKeyField("vevő", "name"));
}

TEST(DbDescLife, DamagedLayoutsAreRefusedAndLeaveTheDescriptorAsItWas)
{
    const std::vector<uint8_t> good = Schema().Build();
    // Comes from a second builder with the same schema, so its offsets fit the image above. They
    // are byte positions within the image.
    const ImageBuilder::Layout at = Schema().GetLayout();
    struct Case {
        const char* what;
        std::size_t offset;
        int16_t value;
    };
    // Each row overwrites one 16-bit value. In a record entry the length is at +2 and the data
    // offset at +4; in a field entry the length is at +2 and the offset at +14. Field offsets
    // count from the start of the record, data offset included: NOTE normally lies at 4 + 45 = 49,
    // and moved to 52 its 5 bytes would end at 57, past the record's 54.
    const Case cases[] = {
        { "data offset beyond the record length", at.Record(0) + 4, 60 },
        { "negative data offset", at.Record(0) + 4, -2 },
        { "field before the data offset", at.Field(0) + 14, 2 },
        { "field past the record's end", at.Field(11) + 14, 52 },
        { "negative field length", at.Field(1) + 2, -1 },
        { "'l' shorter than 4 bytes", at.Field(0) + 2, 2 },
        { "'c' of length 0", at.Field(3) + 2, 0 },
        { "'F' shorter than 8 bytes", at.Field(4) + 2, 4 },
        { "record length shrunk under its fields", at.Record(0) + 2, 40 },
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        ImageBuilder::PutI16(bad, c.offset, c.value);
        // A fresh descriptor with a value in its buffer for each row. Init has to check the whole
        // image before it replaces anything, or the old dictionary, buffer or name would be lost
        // with the refusal.
        DbDesc d = Loaded();
        d.SetFieldText("7", "vevő", "id");
        const DbStruct* before = &d.GetDictionary();
        ExpectDbError([&] { d.Init(bad.data(), bad.size(), "x", 1); }, 10070, {});
        EXPECT_EQ(&d.GetDictionary(), before) << c.what;
        EXPECT_EQ(Id(d), "7") << c.what;
        EXPECT_EQ(d.GetDbName(), "DÉMÓ") << c.what;
    }
    // A record of size 0 holds nothing and is fine.
    ImageBuilder b;
    // A data offset of 6 with no fields behind it: there are header bytes but no data, so the
    // record size is 0.
    b.Record("Zero", 6);
    const std::vector<uint8_t> zero = b.Build();
    DbDesc d;
    EXPECT_EQ(d.Init(zero.data(), zero.size(), "z", 1), 0);
    EXPECT_EQ(d.GetRecordSize("zero"), 0);
}

TEST(DbDescLife, GroupsAndKeysAnywhereHaveNoBytes)
{
    // A group and a compound key whose offsets lie outside the record are no fault: their
    // bytes are never read or written.
    ImageBuilder b;
    b.Record("T", 8).Field("a", 'l', 4).Key().Group("g", 2).CompoundKey("k", { "a" });
    std::vector<uint8_t> image = b.Build();
    const ImageBuilder::Layout at = b.GetLayout();
    // The group now starts before the data offset of 8 and claims 900 bytes, far more than the
    // record has. For a field with bytes either value would be refused, as the test above shows.
    ImageBuilder::PutI16(image, at.Field(1) + 14, 0);
    ImageBuilder::PutI16(image, at.Field(1) + 2, 900);
    DbDesc d;
    d.Init(image.data(), image.size(), "x", 1);
    EXPECT_EQ(d.GetFieldText("t", "g"), "");
    EXPECT_EQ(d.GetFieldText("t", "k"), "");
    EXPECT_FALSE(d.SetFieldText("1", "t", "g"));
    const std::vector<uint8_t> record(4, 0);
    // Larger than the group's forged length of 900. ReadField has to refuse with 2003 instead of
    // copying, since the source record is only 4 bytes long.
    uint8_t out[1024];
    ExpectDbError([&] { d.ReadField(record.data(), out, "t", "g"); }, 2003, {});
}

TEST(DbDescLife, CopiesShareTheDictionaryAndReloadsNeverChangeIt)
{
    DbDesc a = Loaded();
    a.SetVersion(1, 2, 3, 4);
    a.SetFieldText("12", "vevő", "id");
    const Bytes rec = Record(5, "x");
    // Leaves the buffer alone: the id stays 12 although the list's record has 5. The checks on the
    // copy depend on this difference.
    a.SetList("vevő", rec.data(), kSize);
    a.AddOption("vevő", 0);
    // Switched after the list was set, so the record lies in the primary list while the original
    // now looks at its empty alternate one.
    a.UseAltList("vevő", true);

    DbDesc b(a);
    EXPECT_EQ(b.GetDictionaryPtr(), a.GetDictionaryPtr());
    EXPECT_EQ(Id(b), "12");
    EXPECT_EQ(b.GetHandler(), kHandler);
    EXPECT_EQ(b.GetOptions("vevő"), std::set<int32_t>({ 0, 5 }));
    // The copy starts on its primary lists, which hold what the original's did.
    EXPECT_FALSE(b.UsesAltList("vevő"));
    EXPECT_EQ(b.GetListCount("vevő"), 1);
    int32_t v[4];
    b.GetVersion(v[0], v[1], v[2], v[3]);
    EXPECT_EQ(v[3], 4);

    // Reloading the original with another layout gives it a new dictionary; the copy
    // keeps reading the old one at the old offsets.
    ImageBuilder other;
    // The id moves from offset 0 to 30 and the record shrinks from 50 to 34 bytes. A copy that
    // followed the new dictionary would read its old buffer at the wrong place and report the
    // wrong size.
    other.Record("Vevő").Field("pad", 'c', 30).Field("id", 'l', 4);
    const std::vector<uint8_t> image = other.Build();
    a.Init(image.data(), image.size(), "new", 3);
    EXPECT_EQ(a.GetRecordSize("vevő"), 34);
    // The new buffer starts zeroed; the 12 stored under the old layout is not carried over to the
    // id's new place.
    EXPECT_EQ(Id(a), "0");
    EXPECT_EQ(b.GetRecordSize("vevő"), kSize);
    EXPECT_EQ(Id(b), "12");
    EXPECT_EQ(b.GetDbName(), "DÉMÓ");
    // Init started the original from empty: options, lists, alternate flags.
    EXPECT_EQ(a.GetOptions("vevő"), std::set<int32_t>({ 5 }));
    EXPECT_FALSE(a.UsesAltList("vevő"));
    EXPECT_EQ(a.GetListCount("vevő"), 0);

    // The assignment goes through a reference to the same object. An operator that released its
    // own state before copying from the source would lose the id here.
    const DbDesc& same = b;
    b = same; // self-assignment changes nothing
    EXPECT_EQ(Id(b), "12");
    DbDesc c;
    c = b;
    EXPECT_EQ(c.GetDictionaryPtr(), b.GetDictionaryPtr());
}

TEST(DbDescLife, InitFromFileReportsByResult)
{
    kvotest::TempDir dir;
    const std::string path = (dir / "demo.dbd").string();
    {
        std::ofstream out(path, std::ios::binary);
        out.write(
            reinterpret_cast<const char*>(Image().data()), static_cast<std::streamsize>(Image().size()));
    }
    const std::string damaged = (dir / "bad.dbd").string();
    {
        std::ofstream out(damaged, std::ios::binary);
        // Cuts the image off after 30 bytes. The file can be read, so the result is the code for a
        // damaged layout and not the one for a missing file.
        out.write(reinterpret_cast<const char*>(Image().data()), 30);
    }
    DbDesc d;
    // Unlike Init, which throws for a bad layout, loading from a file returns the code: 0 for
    // success, 10011 for a missing file, 10070 for a damaged one and 10016 when memory runs out.
    EXPECT_EQ(d.InitFromFile(path, "demo", 9), 0);
    EXPECT_EQ(d.FindTable("vevő"), 10000);
    EXPECT_EQ(d.GetDbName(), "DEMO");
    const DbStruct* loaded = &d.GetDictionary();
    EXPECT_EQ(d.InitFromFile((dir / "missing.dbd").string(), "x", 1), 10011);
    EXPECT_EQ(d.InitFromFile(damaged, "x", 1), 10070);
    // Wraps the real file system and makes the read fail with ENOMEM, since a real shortage of
    // memory cannot be produced reliably in a test.
    kvoplatform::FaultyFileSystem noMemory(kvoplatform::DefaultFileSystem());
    noMemory.Arm(kvoplatform::FsOp::ReadFile, 1, ENOMEM);
    EXPECT_EQ(d.InitFromFile(path, "x", 1, noMemory), 10016);
    // Three loads have failed by now, and the dictionary must still be the very object that the
    // first one installed.
    EXPECT_EQ(&d.GetDictionary(), loaded);

    // Saved and read back, the dictionary is the same.
    EXPECT_EQ(d.SaveDictionary((dir.Path() / "").string()), 0);
    DbDesc again;
    EXPECT_EQ(again.InitFromFile((dir / "DEMO.dbd").string(), "demo", 9), 0);
    std::unique_ptr<uint8_t[]> x, y;
    std::size_t nx = 0, ny = 0;
    // Comparing the serialized bytes covers the whole dictionary without asking for every property
    // one by one.
    d.SerializeDictionary(x, nx);
    again.SerializeDictionary(y, ny);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(x.get()), nx), Bytes(reinterpret_cast<char*>(y.get()), ny));
}

// ---- text forms ----

struct TextCase {
    // Given in lower case. The test folds it for the expected error parameters, because a refused
    // value is reported with the names as the dictionary holds them.
    const char* field;
    const char* text;
    const char* back; // nullptr: refused
    int32_t code; // the refusal's code
};

TEST(DbDescText, EveryTypeStoresExactlyOrRefuses)
{
    // Numbers are read up to the first character that does not fit, so 12abc gives 12 and an empty
    // text 0; values outside the type's range are refused, not wrapped. A one-byte field takes a
    // single character as it is, or two hex digits with or without 0x: 7 stays the character 7,
    // while 41 becomes A. NAME holds 10 bytes and a closing zero, counted in bytes and not
    // letters: tűrő takes 6 in UTF-8 and fits, árvíztűrő takes 13 and does not.
    const TextCase cases[] = {
        { "price", "1.5", "1.5", 0 },
        { "price", "-0.125", "-0.125", 0 },
        { "price", "12abc", "12", 0 },
        { "price", "", "0", 0 },
        { "price", "1e20", "100000000000000000000", 0 },
        { "price", "1e999", nullptr, 2004 },
        { "price", "inf", nullptr, 2004 },
        { "price", "nan", nullptr, 2004 },
        { "ratio", "0.25", "0.25", 0 },
        { "ratio", "1e39", nullptr, 2004 },
        { "ratio", "-inf", nullptr, 2004 },
        { "id", "-5", "-5", 0 },
        { "id", "12abc", "12", 0 },
        { "id", "", "0", 0 },
        { "id", " +7", "7", 0 },
        { "id", "2147483647", "2147483647", 0 },
        { "id", "-2147483648", "-2147483648", 0 },
        { "id", "2147483648", nullptr, 2004 },
        { "id", "5000000000", nullptr, 2004 },
        { "id", "99999999999999999999999", nullptr, 2004 },
        { "cnt", "4294967295", "4294967295", 0 },
        { "cnt", "-1", nullptr, 2004 },
        { "cnt", "4294967296", nullptr, 2004 },
        { "big", "4294967295", "4294967295", 0 },
        { "big", "-1", nullptr, 2004 },
        { "ii", "-7", "-7", 0 },
        { "ii", "3000000000", nullptr, 2004 },
        { "grp", "-32768", "-32768", 0 },
        { "grp", "32767", "32767", 0 },
        { "grp", "32768", nullptr, 2004 },
        { "grp", "70000", nullptr, 2004 },
        { "us", "65535", "65535", 0 },
        { "us", "-1", nullptr, 2004 },
        { "flag", "7", "7", 0 },
        { "flag", "0x41", "A", 0 },
        { "flag", "0X4f", "O", 0 },
        { "flag", "41", "A", 0 },
        { "flag", "", "", 0 },
        { "flag", "0x4", nullptr, 2004 },
        { "flag", "4G", nullptr, 2004 },
        { "flag", "0y41", nullptr, 2004 },
        { "flag", "abc", nullptr, 2004 },
        { "uc", "", "\0", 0 },
        { "uc", "00", "\0", 0 },
        { "name", "abcdefghij", "abcdefghij", 0 },
        { "name", "abcdefghijk", nullptr, 2040 },
        { "name", "árvíztűrő", nullptr, 2040 }, // 9 letters, 18 bytes
        { "name", "tűrő", "tűrő", 0 },
        { "note", "a\0b", nullptr, 2004 },
    };
    for (const TextCase& c : cases) {
        // A const char* ends at the first zero, so the row for NOTE arrives here as just "a", and
        // the literal it is compared with is cut the same way. The three bytes are rebuilt with an
        // explicit length. Any other row with the text "a" would be turned into these three bytes
        // as well.
        const std::string text = std::string(c.text) == "a\0b" ? std::string("a\0b", 3) : std::string(c.text);
        DbDesc d = Loaded();
        // Makes the buffer differ from all zeros, so a refusal that cleared the buffer would be
        // noticed as well as one that stored part of the value.
        d.SetFieldText("9", "vevő", "grp"); // something to see unchanged
        const Bytes before = Buffer(d);
        const std::string field = c.field;
        if (!c.back) {
            ExpectDbError([&] { d.SetFieldText(text, "vevő", field); }, c.code,
                { "VEVŐ", kvoplatform::FoldName(field) }, kModule);
            EXPECT_EQ(Buffer(d), before) << field << " " << text;
            continue;
        }
        EXPECT_TRUE(d.SetFieldText(text, "vevő", field)) << field << " " << text;
        // An unsigned one-byte field reads back as one byte even when it is zero, whereas FLAG
        // reads back as empty. The expected zero byte cannot pass through a const char*, so it is
        // built here for every UC row; a row with another value would need this line changed.
        const std::string back = field == "uc" ? std::string(1, '\0') : std::string(c.back);
        EXPECT_EQ(d.GetFieldText("vevő", field), back) << field << " " << text;
    }
}

TEST(DbDescText, ShorterTextZeroesTheRestOfTheField)
{
    DbDesc d = Loaded();
    d.SetFieldText("abcdefghij", "vevő", "name");
    d.SetFieldText("xy", "vevő", "name");
    // The length is given because the literal holds zeros: 2 letters and 9 zeros make the 11 bytes
    // of the field. Without the zeroing, cdefghij would still stand behind xy in the buffer and in
    // the record sent to the server.
    EXPECT_EQ(Buffer(d).substr(4, 11), Bytes("xy\0\0\0\0\0\0\0\0\0", 11));
    // A text field read from outside without its zero ends at the field's end.
    Bytes raw = Record(1, "");
    // Fills all 11 bytes, including the last one, which stays zero when the text is stored through
    // SetFieldText.
    std::memset(&raw[4], 'z', 11);
    d.LoadRecord(raw.data(), "vevő");
    EXPECT_EQ(d.GetFieldText("vevő", "name"), std::string(11, 'z'));
}

struct CommaPoint : std::numpunct<char> {
    // The one thing changed from the classic locale, so a difference in the results can come only
    // from the decimal point.
    char do_decimal_point() const override { return ','; }
};

TEST(DbDescText, FloatsUseTheGlobalLocalesDecimalPointBothWays)
{
    // The new locale owns the facet and deletes it with its last copy, so no delete is needed
    // here. The previous global locale is kept to be put back, since the setting holds for the
    // whole process.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
    DbDesc d = Loaded();
    d.SetFieldText("2,5", "vevő", "price");
    d.SetFieldText("0,75", "vevő", "ratio");
    const std::string price = d.GetFieldText("vevő", "price");
    const std::string ratio = d.GetFieldText("vevő", "ratio");
    // Restored after the texts have been read and before the checks, so that the comparisons and
    // any failure message run under the usual locale.
    std::locale::global(saved);
    EXPECT_EQ(price, "2,5");
    EXPECT_EQ(ratio, "0,75");
}

TEST(DbDescText, OneCharacterValues)
{
    EXPECT_EQ(DbDesc::CharValueText(0x4F), "0x4F");
    EXPECT_EQ(DbDesc::CharValueText(0), "0x00");
    EXPECT_EQ(DbDesc::CharValueText(0xAB), "0xAB");
    // Counts in an int, because a uint8_t would wrap from 255 to 0 and the loop would not end.
    // Every byte value must survive the way to text and back.
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(DbDesc::ParseCharValue(DbDesc::CharValueText(static_cast<uint8_t>(b)), "t", "f"), b);
    EXPECT_EQ(DbDesc::ParseCharValue("ab", "t", "f"), 0xAB);
}

TEST(DbDescText, FieldAccessByNumberAndName)
{
    DbDesc d = Loaded();
    // A field number is the record's position times 1000 plus the field's, so 5000 asks for field
    // 0 of record 5. The getter throws when the record does not exist; SetFieldText with 7000
    // below returns false instead. In both, a missing field of an existing record, such as 99, is
    // an error.
    ExpectDbError([&] { (void)d.GetFieldText(5000); }, 2003, {}, kModule);
    ExpectDbError([&] { (void)d.GetFieldText(-1); }, 2003, {}, kModule);
    ExpectDbError([&] { (void)d.GetFieldText(99); }, 2003, {}, kModule);
    ExpectDbError([&] { d.SetFieldText("1", 99); }, 2003, {}, kModule);
    // Names that cannot be found are reported in the caller's spelling, since there is no
    // dictionary name to report instead.
    ExpectDbError([&] { (void)d.GetFieldText("vevő", "nope"); }, 2003, { "vevő", "nope" }, kModule);
    ExpectDbError([&] { d.SetFieldText("1", "nope", "id"); }, 2003, { "nope", "id" }, kModule);
    EXPECT_FALSE(d.SetFieldText("1", 7000));
    // Record 1, field 0: A of NOKEY.
    EXPECT_TRUE(d.SetFieldText("258", 1000));
    EXPECT_EQ(d.GetFieldText(1000), "258");
    // The compound key has no text and takes none.
    EXPECT_EQ(d.GetFieldText("vevő", "byname"), "");
    EXPECT_FALSE(d.SetFieldText("1", "vevő", "byname"));

    // Counted from the start of the record's data, without the data offset; the 4 is the length of
    // ID in front of it.
    EXPECT_EQ(d.GetFieldOffset("vevő", "name"), 4);
    // The offset lookup tells an unknown table (2002) from an unknown field (2003), whereas the
    // text access above answers 2003 for both.
    ExpectDbError([&] { (void)d.GetFieldOffset("nope", "name"); }, 2002, { "nope" });
    ExpectDbError([&] { (void)d.GetFieldOffset("vevő", "nope"); }, 2003, { "vevő", "nope" });

    Bytes image = Record(0, "");
    const int32_t value = 77;
    // WriteField and ReadField work on the image passed in. The descriptor's own buffer gets the
    // value only through LoadRecord below.
    d.WriteField(image.data(), &value, "vevő", "id");
    int32_t out = 0;
    d.ReadField(image.data(), &out, 0);
    EXPECT_EQ(out, 77);
    // Field 12 is the compound key BYNAME. It has no bytes of its own, so both raw copies refuse
    // it instead of touching the image.
    ExpectDbError([&] { d.ReadField(image.data(), &out, 12); }, 2003, {});
    ExpectDbError([&] { d.WriteField(image.data(), &out, "vevő", "byname"); }, 2003, {});

    EXPECT_TRUE(d.LoadRecord(image.data(), "vevő"));
    EXPECT_EQ(Id(d), "77");
    std::vector<uint8_t> copy;
    EXPECT_TRUE(d.CopyRecord(copy, "vevő"));
    EXPECT_EQ(Bytes(copy.begin(), copy.end()), image);
    EXPECT_TRUE(d.ClearRecord("vevő"));
    EXPECT_EQ(Buffer(d), Bytes(kSize, '\0'));
    EXPECT_FALSE(d.LoadRecord(image.data(), "nope"));
    EXPECT_FALSE(d.CopyRecord(copy, "nope"));
    EXPECT_FALSE(d.ClearRecord("nope"));

    d.SetFieldText("3", "vevő", "id");
    d.SetFieldText("x", "vevő", "name");
    StrVector texts;
    d.GetFieldTexts("vevő", StrVector().Append("id").Append("name"), texts);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.end()), std::vector<std::string>({ "3", "x" }));
}

// ---- lists ----

// A list of VEVŐ records with ids 1..n.
DbDesc WithList(int n)
{
    // The result has record 0 as current but a buffer still full of zeros. With n of 0 the list is
    // empty and the current index -1.
    DbDesc d = Loaded();
    Bytes all;
    for (int i = 1; i <= n; ++i)
        all += Record(i, "r");
    d.SetList("vevő", all.data(), static_cast<int32_t>(all.size()));
    return d;
}

TEST(DbDescLists, MoveInList)
{
    struct Case {
        int records;
        int32_t start; // current before
        int32_t direction;
        bool result;
        int32_t current; // after
        const char* id; // the buffer's id after
    };
    // Directions are 0 first, 1 previous, 2 next, 3 last; 5 leaves the list, with current -1 and a
    // zeroed buffer, and still counts as success. A step that finds no record zeroes the buffer
    // but keeps the index: previous from 0 of 3 gives false and stays at 0.
    const Case cases[] = {
        { 3, 1, 0, true, 0, "1" },
        { 3, 1, 3, true, 2, "3" },
        { 3, 1, 2, true, 2, "3" },
        { 3, 1, 1, true, 0, "1" },
        { 3, 0, 1, false, 0, "0" },
        { 3, 2, 2, false, 2, "0" }, // next at the last: false, buffer zeroed, current kept
        { 3, -1, 2, false, -1, "0" },
        { 3, 3, 1, false, 3, "0" }, // ran off the end: there is no current record
        { 3, 3, 2, false, 3, "0" },
        { 3, 1, 5, true, -1, "0" },
        { 0, -1, 0, false, -1, "0" },
        { 0, -1, 3, false, -1, "0" },
    };
    for (const Case& c : cases) {
        DbDesc d = WithList(c.records);
        // The index one past the last record cannot be set directly, since SetListIndex refuses
        // it. It is reached by stepping on from the last record.
        if (c.start == c.records && c.records > 0) {
            d.SetListIndex("vevő", c.records - 1);
            EXPECT_FALSE(d.ListNext("vevő"));
        } else if (c.records > 0) {
            ASSERT_TRUE(d.SetListIndex("vevő", c.start));
        }
        // 99 is neither an id in the list nor the zero of a cleared buffer, so each row proves
        // that the buffer was rewritten.
        d.SetFieldText("99", "vevő", "id");
        EXPECT_EQ(d.MoveInList(c.direction, "vevő"), c.result) << c.start << " " << c.direction;
        EXPECT_EQ(d.GetListIndex("vevő"), c.current) << c.start << " " << c.direction;
        EXPECT_EQ(Id(d), c.id) << c.start << " " << c.direction;
    }
    // 4 is a direction of Move, not of the list; an unknown direction changes nothing.
    for (int records : { 0, 2 }) {
        DbDesc d = WithList(records);
        d.SetFieldText("99", "vevő", "id");
        ExpectDbError([&] { d.MoveInList(4, "vevő"); }, 2005, { "vevő" }, kModule);
        ExpectDbError([&] { d.MoveInList(-1, "vevő"); }, 2005, { "vevő" });
        EXPECT_EQ(Id(d), "99");
    }
    DbDesc d = WithList(1);
    ExpectDbError([&] { d.MoveInList(0, "nope"); }, 2002, { "nope" });
}

TEST(DbDescLists, ListNextRunsOffTheEndOnce)
{
    DbDesc d = WithList(2);
    EXPECT_EQ(d.GetListIndex("vevő"), 0);
    // -1 is accepted as the place before the first record, so that a loop of ListNext visits the
    // list from its start.
    EXPECT_TRUE(d.SetListIndex("vevő", -1));
    EXPECT_TRUE(d.ListNext("vevő"));
    EXPECT_EQ(Id(d), "1");
    EXPECT_TRUE(d.ListNext("vevő"));
    EXPECT_EQ(Id(d), "2");
    // Repeated to show that the index stops at the count, here 2, instead of growing with every
    // call. A growing index would break the checks that compare it with the length.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(d.ListNext("vevő"));
        EXPECT_EQ(d.GetListIndex("vevő"), 2);
        EXPECT_FALSE(d.HasCurrent("vevő"));
        EXPECT_EQ(Id(d), "0");
    }
    // GetListIndex just reported 2, yet it cannot be set: SetListIndex takes -1 up to the last
    // record, here 1. Setting a valid index brings the list back from its end.
    EXPECT_FALSE(d.SetListIndex("vevő", 2));
    EXPECT_FALSE(d.SetListIndex("vevő", -2));
    EXPECT_TRUE(d.SetListIndex("vevő", 1));
    EXPECT_EQ(Id(d), "2");
    EXPECT_TRUE(d.HasCurrent("vevő"));
    ExpectDbError([&] { d.ListNext("nope"); }, 2002, { "nope" });
    ExpectDbError([&] { (void)d.GetListCount("nope"); }, 2002, { "nope" });
}

TEST(DbDescLists, SetAppendAndDiscard)
{
    DbDesc d = Loaded();
    const Bytes two = Record(1, "a") + Record(2, "b");
    d.SetList("vevő", two.data(), 2 * kSize);
    EXPECT_EQ(d.GetListCount("vevő"), 2);
    EXPECT_EQ(d.GetListIndex("vevő"), 0);
    d.SetSortField("vevő", "ID");
    d.SetListIndex("vevő", 1);
    const Bytes three = Record(3, "c");
    // Appending leaves the current index where it was, here at 1, and the buffer keeps record 2.
    d.AppendList("vevő", three.data(), kSize);
    EXPECT_EQ(d.GetListCount("vevő"), 3);
    EXPECT_EQ(d.GetListIndex("vevő"), 1);
    // Adds the buffer's record, loaded by SetListIndex above, which makes four records or 200
    // bytes.
    d.AppendCurrent("vevő");
    EXPECT_EQ(d.GetListCount("vevő"), 4);
    EXPECT_EQ(d.GetList("vevő").Length(), 4 * kSize);

    // Partial records are refused, the list unchanged.
    ExpectDbError([&] { d.SetList("vevő", two.data(), kSize + 1); }, 10036, { "VEVŐ" }, kModule);
    ExpectDbError([&] { d.AppendList(0, two.data(), kSize - 1); }, 10036, { "VEVŐ" });
    ExpectDbError([&] { d.AppendList(0, nullptr, kSize); }, 10036, { "VEVŐ" });
    ExpectDbError([&] { d.SetList(2, two.data(), 1); }, 10036, { "EMPTY" });
    ExpectDbError([&] { d.SetList(7, two.data(), kSize); }, 2002, {});
    EXPECT_EQ(d.GetListCount("vevő"), 4);

    // An empty list has no current record.
    d.SetList("vevő", nullptr, 0);
    EXPECT_EQ(d.GetListIndex("vevő"), -1);
    EXPECT_TRUE(d.IsListEmpty("vevő"));
    EXPECT_EQ(d.GetSortField("vevő"), "");

    d.SetList("vevő", two.data(), 2 * kSize);
    d.SetSortField("vevő", "ID");
    EXPECT_TRUE(d.DiscardList("vevő"));
    EXPECT_EQ(d.GetListCount("vevő"), 0);
    EXPECT_EQ(d.GetListIndex("vevő"), -1);
    EXPECT_EQ(d.GetSortField("vevő"), "");
    EXPECT_FALSE(d.DiscardList("nope"));

    // The alternate list is apart from the primary one.
    d.SetList("vevő", two.data(), 2 * kSize);
    d.UseAltList("vevő", true);
    EXPECT_EQ(d.GetListCount("vevő"), 0);
    d.UseAltList("vevő", false);
    EXPECT_EQ(d.GetListCount("vevő"), 2);
}

TEST(DbDescLists, OptionsAndTableStates)
{
    DbDesc d = Loaded();
    d.AddOption("vevő", 0);
    d.AddOptions("nokey", { 7, 8 });
    d.RemoveOption("vevő", 5);
    EXPECT_EQ(d.GetOptions("VEVŐ"), std::set<int32_t>({ 0 }));
    // NOKEY held 5 from the start plus 7 and 8, so only 8 is left.
    d.RemoveOptions("nokey", { 5, 7 });
    EXPECT_EQ(d.GetOptions("nokey"), std::set<int32_t>({ 8 }));
    d.SetOptions("empty", { 1 });
    EXPECT_EQ(d.GetOptions("empty"), std::set<int32_t>({ 1 }));
    // Without a table name the change goes to every table. VEVŐ goes from 0 to 0, 6, then with 2
    // and 3 to 0, 2, 3, 6, and after removing 3 and 6 it holds 0 and 2. Removing 8, which VEVŐ
    // does not have, is no error.
    d.AddOption(6);
    d.RemoveOption(8);
    EXPECT_EQ(d.GetOptions("nokey"), std::set<int32_t>({ 6 }));
    d.AddOptions({ 2, 3 });
    d.RemoveOptions({ 3, 6 });
    EXPECT_EQ(d.GetOptions("vevő"), std::set<int32_t>({ 0, 2 }));
    d.SetOptions({ 4 });
    EXPECT_EQ(d.GetOptions("empty"), std::set<int32_t>({ 4 }));

    // An unknown table raises KvMapExcept from the option calls but the descriptor's own error
    // 2002 from the key and sort field getters, so a caller has to handle both kinds.
    EXPECT_THROW(d.AddOption("nope", 1), KvMapExcept);
    EXPECT_THROW((void)d.GetOptions("nope"), KvMapExcept);
    ExpectDbError([&] { (void)d.GetKeyName("nope"); }, 2002, { "nope" }, kModule);
    ExpectDbError([&] { (void)d.GetSortField("nope"); }, 2002, { "nope" });

    StrVector names;
    d.KeyFieldNames("vevő", "byname", names);
    EXPECT_EQ(
        std::vector<std::string>(names.begin(), names.end()), std::vector<std::string>({ "NAME", "ID" }));
    // The same vector is used again and must end up with GRP alone: the result replaces what was
    // there. A simple key counts as its own single component.
    d.KeyFieldNames("vevő", "grp", names);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), std::vector<std::string>({ "GRP" }));
    EXPECT_TRUE(d.IsCompoundKey("vevő", "byname"));
    EXPECT_TRUE(d.IsKeyComponent("vevő", "byname", "name"));
}

// ---- server record operations ----

class DbDescCalls : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the fake library is in place
    // during the whole life of the descriptor.
    FakeClientLib fake;
    DbDesc d = Loaded();

    // The record call's fixed arguments.
    void ExpectRecordCall(KvEntry entry, int32_t recType, int32_t size)
    {
        // Looks at the latest call of the entry, so it must run before the next call of the same
        // kind. Calls that send a record have its bytes in argument 4, which the tests check
        // themselves.
        const kvotest::FakeCall& c = fake.LastCall(entry);
        EXPECT_EQ(c.Int(0), kHandler);
        EXPECT_EQ(c.Int(1), kDbid);
        EXPECT_EQ(c.Int(2), recType);
        EXPECT_EQ(c.Int(3), size);
    }
};

TEST_F(DbDescCalls, MoveLoadsTheRecordAsTheOnlyOneOfTheList)
{
    // Ordered so that the direction, 0 to 4, is the index of the entry it must call.
    const KvEntry entries[] = { KvEntry::FirstRec, KvEntry::PrevRec, KvEntry::NextRec, KvEntry::LastRec,
        KvEntry::ReadCurrentRec };
    for (int direction = 0; direction < 5; ++direction) {
        DbDesc desc = WithList(3);
        // Set to the alternate list beforehand, so that the test sees the move switch back to the
        // primary one and replace its three records.
        desc.UseAltList("vevő", true);
        fake.QueueReply(entries[direction], FakeReply().WithBlock(Record(10 + direction, "m")));
        EXPECT_TRUE(desc.Move(direction, "Vevő"));
        ExpectRecordCall(entries[direction], 10000, kSize);
        EXPECT_FALSE(desc.UsesAltList("vevő"));
        EXPECT_EQ(desc.GetListCount("vevő"), 1);
        EXPECT_EQ(desc.GetListIndex("vevő"), 0);
        EXPECT_EQ(Id(desc), std::to_string(10 + direction));
        EXPECT_EQ(fake.OpenBlocks(), 0);
    }
    // One release for each of the five moves: the library allocates the block and the descriptor
    // must give it back through FreePtr once it has copied the record.
    EXPECT_EQ(fake.CountOf(KvEntry::FreePtr), 5);
}

// A move by record type uses the number while it names the given table and goes by the
// name otherwise; the sort field it clears is the moving descriptor's own, not a copy's.
TEST_F(DbDescCalls, MoveByRecordTypeAndTheTablesOwnState)
{
    struct Case {
        const char* what;
        int32_t recType;
    };
    // Wherever the number does not belong to VEVŐ the name decides, so each row must send 10000.
    // The number 42 lies below the first type; taken as a position it would be negative.
    const Case cases[] = {
        { "the table's number", 10000 },
        { "another table's number", 10001 },
        { "no table's number", 10009 },
        { "below the numbers", 42 },
    };
    for (const Case& c : cases) {
        DbDesc desc = WithList(2);
        desc.SetSortField("vevő", "ID");
        // Copied after the sort field was set, so both have it. The move runs on the copy, and the
        // original's sort field and two records must stay.
        DbDesc copy = desc;
        fake.QueueReply(KvEntry::NextRec, FakeReply().WithBlock(Record(7, "m")));
        EXPECT_TRUE(copy.Move(DbDesc::kNext, c.recType, "VEVŐ")) << c.what;
        ExpectRecordCall(KvEntry::NextRec, 10000, kSize);
        EXPECT_EQ(Id(copy), "7") << c.what;
        EXPECT_EQ(copy.GetSortField("vevő"), "") << c.what;
        EXPECT_EQ(desc.GetSortField("vevő"), "ID") << c.what;
        EXPECT_EQ(desc.GetListCount("vevő"), 2) << c.what;
    }
    // The number alone names an existing table, but an unknown name is still refused.
    ExpectDbError([&] { d.Move(DbDesc::kFirst, 10000, "nope"); }, 2002, { "nope" }, kModule);
    ExpectDbError([&] { d.Move(5, 10000, "VEVŐ"); }, 2005, { "VEVŐ" }, kModule);
    // Not found: the first record's move clears the buffer and discards the list.
    DbDesc desc = WithList(2);
    fake.QueueReply(KvEntry::FirstRec, FakeReply().WithCode(10002));
    EXPECT_FALSE(desc.Move(DbDesc::kFirst, 10000, "VEVŐ"));
    EXPECT_EQ(desc.GetListCount("vevő"), 0);
    EXPECT_EQ(Id(desc), "0");
    EXPECT_EQ(fake.OpenBlocks(), 0);
}

TEST_F(DbDescCalls, MoveNotFoundAndFailures)
{
    struct Case {
        int32_t direction;
        int32_t code;
        bool cleared; // buffer zeroed and list discarded
    };
    // Not found returns false in every direction, but only first and last clear the buffer and the
    // list; previous, next and current leave both as they were. Any other code, such as 10001, is
    // thrown.
    const Case cases[] = {
        { 0, 10002, true },
        { 3, 10002, true },
        { 1, 10002, false },
        { 2, 10002, false },
        { 4, 10002, false },
        { 2, 10001, false },
    };
    const KvEntry entries[] = { KvEntry::FirstRec, KvEntry::PrevRec, KvEntry::NextRec, KvEntry::LastRec,
        KvEntry::ReadCurrentRec };
    for (const Case& c : cases) {
        DbDesc desc = WithList(2);
        // Loads id 2 into the buffer, which is how an untouched buffer is recognized below.
        desc.SetListIndex("vevő", 1);
        // A block handed out with a failure is released too.
        fake.QueueReply(entries[c.direction], FakeReply().WithCode(c.code).WithBlock(Record(9, "x")));
        if (c.code == 10002)
            EXPECT_FALSE(desc.Move(c.direction, "vevő"));
        else
            ExpectDbError([&] { desc.Move(c.direction, "vevő"); }, c.code, {}, kModule);
        EXPECT_EQ(fake.OpenBlocks(), 0);
        EXPECT_EQ(desc.GetListCount("vevő"), c.cleared ? 0 : 2) << c.direction;
        EXPECT_EQ(Id(desc), c.cleared ? "0" : "2") << c.direction;
    }
    ExpectDbError([&] { d.Move(5, "vevő"); }, 2005, { "vevő" }, kModule);
    // The direction must be checked before the key is defined. Otherwise the server's current key
    // would be changed for a move that never takes place.
    const std::size_t calls = fake.Calls().size();
    ExpectDbError([&] { d.MoveWithKey(-1, "id", "vevő"); }, 2005, { "vevő" });
    EXPECT_EQ(fake.Calls().size(), calls);
    ExpectDbError([&] { d.Move(0, "nope"); }, 2002, { "nope" }, kModule);
    // Success without a record is no record at all.
    fake.QueueReply(KvEntry::FirstRec, FakeReply());
    ExpectDbError([&] { d.Move(0, "vevő"); }, 10036, { "vevő" });
    // One for each of the six rows, whose replies all carried a block. The successful reply
    // without a block has nothing to release and must not lead to a call.
    EXPECT_EQ(fake.CountOf(KvEntry::FreePtr), 6);
}

TEST_F(DbDescCalls, MissingEntriesAreReportedBeforeAnythingHappens)
{
    struct Case {
        KvEntry missing;
        std::function<void(DbDesc&)> call;
        const char* name;
    };
    // A call names the entry it lacks in the error's parameter. Moves need FreePtr as well as
    // their own entry, since without it the returned block could not be released; MoveWithKey also
    // needs DefineKey.
    const Case cases[] = {
        { KvEntry::FreePtr, [](DbDesc& x) { x.Move(0, "vevő"); }, "pfFreePtr" },
        { KvEntry::NextRec, [](DbDesc& x) { x.Move(2, "vevő"); }, "pfNextRec" },
        { KvEntry::FreePtr, [](DbDesc& x) { x.ReadCurrent("vevő", false); }, "pfFreePtr" },
        { KvEntry::ReadCurrentRec, [](DbDesc& x) { x.Move(4, "vevő"); }, "pfReadCurrentRec" },
        { KvEntry::DefineKey, [](DbDesc& x) { x.DefineKey("vevő", "id"); }, "pfDefineKey" },
        { KvEntry::FindRecNext, [](DbDesc& x) { x.FindRecNext("vevő", true); }, "pfFindRecNext" },
        { KvEntry::NewRec, [](DbDesc& x) { x.NewRec("vevő"); }, "pfNewRec" },
        { KvEntry::DelRec, [](DbDesc& x) { x.DelRec("vevő", false); }, "pfDelRec" },
        { KvEntry::TruncateFile, [](DbDesc& x) { x.TruncateFile("vevő"); }, "pfTruncateFile" },
        // The key is not changed for a call that cannot follow.
        { KvEntry::FreePtr, [](DbDesc& x) { x.MoveWithKey(0, "id", "vevő"); }, "pfFreePtr" },
        { KvEntry::LastRec, [](DbDesc& x) { x.MoveWithKey(3, "id", "vevő"); }, "pfLastRec" },
        { KvEntry::FindRecPrev, [](DbDesc& x) { x.FindRecPrev("vevő", "id", true); }, "pfFindRecPrev" },
        { KvEntry::DefineKey,
            [](DbDesc& x) {
                // With option 0 ModRec defines the unique key before it sends the record, so it
                // depends on DefineKey as well as on its own entry.
                x.AddOption("vevő", 0);
                x.ModRec("vevő", false);
            },
            "pfDefineKey" },
    };
    for (const Case& c : cases) {
        DbDesc desc = WithList(2);
        desc.SetListIndex("vevő", 1);
        fake.Remove(c.missing);
        fake.ClearCalls();
        ExpectDbError([&] { c.call(desc); }, 10038, { c.name });
        // No call at all may have gone out, not even one whose entry exists, and the buffer and
        // list must be as before. Checking the entries one at a time on the way would leave half
        // of the work done.
        EXPECT_TRUE(fake.Calls().empty()) << c.name;
        EXPECT_EQ(Id(desc), "2") << c.name;
        EXPECT_EQ(desc.GetListCount("vevő"), 2) << c.name;
        // Puts the entry back so that the next row lacks only its own.
        fake.Restore(c.missing);
    }
}

TEST_F(DbDescCalls, ReadCurrentFillsTheBufferOnly)
{
    DbDesc desc = WithList(2);
    fake.QueueReply(KvEntry::ReadCurrentRec, FakeReply().WithBlock(Record(8, "c")));
    // The flag says whether not found is an error: with false, 10002 is returned as false, with
    // true it is thrown. Other codes, such as 10004, are thrown even with false. Unlike Move with
    // direction 4, the list keeps its two records.
    EXPECT_TRUE(desc.ReadCurrent("vevő", true));
    ExpectRecordCall(KvEntry::ReadCurrentRec, 10000, kSize);
    EXPECT_EQ(Id(desc), "8");
    EXPECT_EQ(desc.GetListCount("vevő"), 2);

    fake.SetResult(KvEntry::ReadCurrentRec, 10002);
    EXPECT_FALSE(desc.ReadCurrent("vevő", false));
    ExpectDbError([&] { desc.ReadCurrent("vevő", true); }, 10002, { "vevő" }, kModule);
    fake.SetResult(KvEntry::ReadCurrentRec, 10004);
    ExpectDbError([&] { desc.ReadCurrent("vevő", false); }, 10004, { "vevő" });
    EXPECT_EQ(Id(desc), "8");
    EXPECT_EQ(fake.OpenBlocks(), 0);
}

TEST_F(DbDescCalls, DefineKey)
{
    d.DefineKey("vevő", "name");
    // Argument 3 is the key field's position in its record, here 1 for NAME; an empty key name is
    // sent as -1.
    EXPECT_EQ(fake.LastCall(KvEntry::DefineKey).Int(3), 1);
    EXPECT_EQ(fake.LastCall(KvEntry::DefineKey).Int(2), 10000);
    EXPECT_EQ(d.GetKeyName("vevő"), "NAME");
    d.DefineKey("vevő", "byName");
    EXPECT_EQ(d.GetKeyName("vevő"), "BYNAME");

    // Three different refusals: a field that is not a key, a field that does not exist and a table
    // that does not exist. None of them reaches the library.
    ExpectDbError([&] { d.DefineKey("vevő", "price"); }, 2009, { "vevő", "price" }, kModule);
    ExpectDbError([&] { d.DefineKey("vevő", "nope"); }, 2003, { "vevő", "nope" }, kModule);
    ExpectDbError([&] { d.DefineKey("nope", "id"); }, 2002, { "nope" });
    fake.SetResult(KvEntry::DefineKey, 10030);
    ExpectDbError([&] { d.DefineKey("vevő", "id"); }, 10030, {}, kModule);
    // The remembered name changes only after the library has accepted the key, so it still matches
    // the key last accepted.
    EXPECT_EQ(d.GetKeyName("vevő"), "BYNAME");
    fake.SetResult(KvEntry::DefineKey, 0);
    d.DefineKey("vevő", "");
    EXPECT_EQ(fake.LastCall(KvEntry::DefineKey).Int(3), -1);
    EXPECT_EQ(d.GetKeyName("vevő"), "");
    // Two successes, the one answered with 10030 and the empty key make 4; the three refused names
    // are not among them.
    EXPECT_EQ(fake.CountOf(KvEntry::DefineKey), 4);

    EXPECT_TRUE(d.DefineUniqueKey("vevő"));
    EXPECT_EQ(d.GetKeyName("vevő"), "ID");
    fake.ClearCalls();
    EXPECT_FALSE(d.DefineUniqueKey("nokey"));
    EXPECT_TRUE(fake.Calls().empty());

    fake.QueueReply(KvEntry::FirstRec, FakeReply().WithBlock(Record(4, "k")));
    EXPECT_TRUE(d.MoveWithKey(0, "grp", "vevő"));
    EXPECT_EQ(
        fake.Sequence(), std::vector<KvEntry>({ KvEntry::DefineKey, KvEntry::FirstRec, KvEntry::FreePtr }));
}

TEST_F(DbDescCalls, FindWithAndWithoutRead)
{
    for (KvEntry entry : { KvEntry::FindRec, KvEntry::FindRecNext, KvEntry::FindRecPrev }) {
        auto find = [&](DbDesc& x, bool read) {
            return entry == KvEntry::FindRec    ? x.FindRec("vevő", read)
                : entry == KvEntry::FindRecNext ? x.FindRecNext("vevő", read)
                                                : x.FindRecPrev("vevő", read);
        };
        // read: the found record becomes the list and the buffer.
        DbDesc a = WithList(2);
        a.UseAltList("vevő", true);
        a.SetFieldText("5", "vevő", "id");
        // The fake writes these bytes into the record passed to it. A find has no block to
        // release, unlike a move.
        fake.QueueReply(entry, FakeReply().WithFill(Record(5, "found")));
        EXPECT_TRUE(find(a, true));
        ExpectRecordCall(entry, 10000, kSize);
        // Compares the id alone, the value the search was started with.
        EXPECT_EQ(fake.LastCall(entry).BytesAt(4).substr(0, 4), Record(5, "").substr(0, 4));
        EXPECT_FALSE(a.UsesAltList("vevő"));
        EXPECT_EQ(a.GetListCount("vevő"), 1);
        EXPECT_EQ(a.GetFieldText("vevő", "name"), "found");

        // Without read the buffer keeps the search values; the record is appended.
        DbDesc b = WithList(2);
        // Clears the whole record first, so the name read back later can be empty only if the
        // found record did not reach the buffer.
        b.ClearRecord("vevő");
        b.SetFieldText("5", "vevő", "id");
        fake.QueueReply(entry, FakeReply().WithFill(Record(5, "found")));
        EXPECT_TRUE(find(b, false));
        EXPECT_EQ(b.GetFieldText("vevő", "name"), "");
        // The two records of the list and the found one behind them; loading index 2 below proves
        // that it was stored whole.
        EXPECT_EQ(b.GetListCount("vevő"), 3);
        b.SetListIndex("vevő", 2);
        EXPECT_EQ(b.GetFieldText("vevő", "name"), "found");
    }
}

TEST_F(DbDescCalls, FailedFindDiscardsTheListAndClearsOnlyWithOption5)
{
    struct Case {
        bool read;
        bool option5;
        int32_t code;
        bool cleared;
    };
    // Clearing needs both read and option 5, whether the failure is returned or thrown. The list
    // is discarded in all four rows.
    const Case cases[] = {
        { true, true, 10002, true },
        { true, false, 10002, false },
        { false, true, 10002, false },
        { true, true, 10001, true },
    };
    for (const Case& c : cases) {
        DbDesc desc = WithList(2);
        desc.SetFieldText("7", "vevő", "id");
        if (!c.option5)
            desc.RemoveOption("vevő", 5);
        fake.QueueResult(KvEntry::FindRec, c.code);
        if (c.code == 10002)
            EXPECT_FALSE(desc.FindRec("vevő", c.read));
        else
            ExpectDbError([&] { desc.FindRec("vevő", c.read); }, c.code, { "vevő" }, kModule);
        EXPECT_EQ(desc.GetListCount("vevő"), 0);
        EXPECT_EQ(Id(desc), c.cleared ? "0" : "7");
    }
    fake.ClearCalls();
    d.FindRec("vevő", "grp", false);
    // The form with a field name first defines that key and then searches; GRP is field 2.
    EXPECT_EQ(fake.Sequence(), std::vector<KvEntry>({ KvEntry::DefineKey, KvEntry::FindRec }));
    EXPECT_EQ(fake.LastCall(KvEntry::DefineKey).Int(3), 2);
}

TEST_F(DbDescCalls, NewRecSendsTheBufferAndTakesBackWhatTheLibraryLeft)
{
    d.SetFieldText("3", "vevő", "id");
    fake.QueueReply(KvEntry::NewRec, FakeReply().WithFill(Record(3, "given")));
    d.NewRec("vevő");
    ExpectRecordCall(KvEntry::NewRec, 10000, kSize);
    // The fake keeps the record as it was sent, before its own reply is filled in, so the name is
    // still empty here although the buffer already holds the one given back.
    EXPECT_EQ(fake.LastCall(KvEntry::NewRec).BytesAt(4), Record(3, ""));
    EXPECT_EQ(d.GetFieldText("vevő", "name"), "given");

    const Bytes before = Buffer(d);
    // The library writes into the record even though it fails. These bytes must not reach the
    // buffer, so the result may be taken over only after the code has been checked.
    fake.QueueReply(KvEntry::NewRec, FakeReply().WithCode(10005).WithFill(Record(9, "junk")));
    ExpectDbError([&] { d.NewRec("vevő"); }, 10005, { "vevő" }, kModule);
    EXPECT_EQ(Buffer(d), before);
    ExpectDbError([&] { d.NewRec("nope"); }, 2002, { "nope" });
}

TEST_F(DbDescCalls, ModRecAndDelRecThroughTheUniqueKeyRestoreTheKey)
{
    struct Case {
        bool modify;
        int32_t code;
        bool notFoundIsError;
        int expect; // 1 true, 0 false, -1 thrown
    };
    // Success and not found are returned, the latter thrown if the flag asks for it; every other
    // code is thrown. All rows, thrown or not, must end with the key put back.
    const Case cases[] = {
        { true, 0, false, 1 },
        { false, 0, false, 1 },
        { true, 10002, false, 0 },
        { false, 10002, true, -1 },
        { true, 10005, false, -1 },
        { false, 10001, false, -1 },
    };
    for (const Case& c : cases) {
        DbDesc desc = Loaded();
        // The key to be restored. It differs from the unique key ID, so the two DefineKey calls
        // can be told apart by their numbers, 0 and then 1.
        desc.DefineKey("vevő", "name");
        // Option 0 makes ModRec and DelRec find their record through the unique key instead of the
        // current one.
        desc.AddOption("vevő", 0);
        desc.SetFieldText("4", "vevő", "id");
        const KvEntry entry = c.modify ? KvEntry::ModRec : KvEntry::DelRec;
        fake.ClearCalls();
        fake.QueueReply(entry, FakeReply().WithCode(c.code).WithFill(Record(4, "server")));
        auto call = [&] {
            return c.modify ? desc.ModRec("Vevő", c.notFoundIsError) : desc.DelRec("Vevő", c.notFoundIsError);
        };
        if (c.expect < 0)
            ExpectDbError([&] { call(); }, c.code, { "Vevő" }, kModule);
        else
            EXPECT_EQ(call(), c.expect == 1);
        EXPECT_EQ(fake.Sequence(), std::vector<KvEntry>({ KvEntry::DefineKey, entry, KvEntry::DefineKey }));
        const std::vector<kvotest::FakeCall> keys = fake.CallsOf(KvEntry::DefineKey);
        EXPECT_EQ(keys[0].Int(3), 0);
        EXPECT_EQ(keys[1].Int(3), 1);
        EXPECT_EQ(desc.GetKeyName("vevő"), "NAME");
        ExpectRecordCall(entry, 10000, kSize);
        EXPECT_EQ(fake.LastCall(entry).BytesAt(4), Record(4, ""));
        // Only a successful update takes the record back.
        const bool took = c.modify && c.code == 0;
        EXPECT_EQ(desc.GetFieldText("vevő", "name"), took ? "server" : "");
    }
}

TEST_F(DbDescCalls, UniqueKeyWritesFailSafely)
{
    // No unique key: refused before anything is sent.
    d.AddOption("nokey", 0);
    fake.ClearCalls();
    ExpectDbError([&] { d.ModRec("nokey", false); }, 10028, { "nokey" }, kModule);
    ExpectDbError([&] { d.DelRec("nokey", false); }, 10028, { "nokey" });
    EXPECT_TRUE(fake.Calls().empty());

    // The unique key cannot be defined: the key before is put back, the record not sent.
    d.AddOption("vevő", 0);
    d.DefineKey("vevő", "grp");
    fake.ClearCalls();
    // Only the first DefineKey fails. The second, which puts back GRP as field 2, gets the fake's
    // normal answer.
    fake.QueueResult(KvEntry::DefineKey, 10030);
    ExpectDbError([&] { d.ModRec("vevő", false); }, 10030, {});
    EXPECT_EQ(fake.Sequence(), std::vector<KvEntry>({ KvEntry::DefineKey, KvEntry::DefineKey }));
    EXPECT_EQ(fake.LastCall(KvEntry::DefineKey).Int(3), 2);
    EXPECT_EQ(d.GetKeyName("vevő"), "GRP");

    // A failure to restore after a failed update does not hide the update's error.
    fake.ClearCalls();
    fake.QueueResult(KvEntry::DelRec, 10005);
    // Answers are used up in order: the unique key is accepted, then restoring the old key fails.
    // The caller must see 10005 from the deletion, the first error, not 10030.
    fake.QueueResult(KvEntry::DefineKey, 0);
    fake.QueueResult(KvEntry::DefineKey, 10030);
    ExpectDbError([&] { d.DelRec("vevő", false); }, 10005, { "vevő" });
    // After a successful update it is reported.
    fake.QueueResult(KvEntry::DefineKey, 0);
    // Here the library has already accepted the deletion when the restore fails. The error 10030
    // therefore does not mean that the record is still there.
    fake.QueueResult(KvEntry::DefineKey, 10030);
    ExpectDbError([&] { d.DelRec("vevő", false); }, 10030, {});

    // Without option 0 the current key is used as it is.
    d.RemoveOption("vevő", 0);
    fake.ClearCalls();
    EXPECT_TRUE(d.ModRec("vevő", true));
    // No DefineKey at all: without option 0 the call neither changes the key nor has to restore
    // it.
    EXPECT_EQ(fake.Sequence(), std::vector<KvEntry>({ KvEntry::ModRec }));
    ExpectDbError([&] { d.ModRec("nope", false); }, 2002, { "nope" });
}

TEST_F(DbDescCalls, TruncateFile)
{
    d.TruncateFile("nokey");
    EXPECT_EQ(fake.LastCall(KvEntry::TruncateFile).Int(2), 10001);
    EXPECT_EQ(fake.LastCall(KvEntry::TruncateFile).Int(1), kDbid);
    // An empty name is passed on as record type -1, not refused like an unknown name. A caller
    // that passes an empty string by mistake gets no error from the descriptor.
    d.TruncateFile("");
    EXPECT_EQ(fake.LastCall(KvEntry::TruncateFile).Int(2), -1);
    fake.SetResult(KvEntry::TruncateFile, 10001);
    ExpectDbError([&] { d.TruncateFile("vevő"); }, 10001, {}, kModule);
    ExpectDbError([&] { d.TruncateFile("nope"); }, 2002, { "nope" });
}

TEST_F(DbDescCalls, RecordOfSizeZero)
{
    // A success without a block is accepted here, while for a table with data it ends in 10036:
    // with size 0 there is nothing the library could have handed over.
    fake.QueueReply(KvEntry::FirstRec, FakeReply());
    EXPECT_TRUE(d.Move(0, "empty"));
    ExpectRecordCall(KvEntry::FirstRec, 10002, 0);
    // The move succeeded, but a record without bytes adds nothing to a list measured in bytes, so
    // the count stays 0 and ListNext finds nothing.
    EXPECT_EQ(d.GetListCount("empty"), 0);
    EXPECT_FALSE(d.ListNext("empty"));
    d.NewRec("empty");
    EXPECT_TRUE(d.FindRec("empty", true));
}

// Writes the seed corpus of fuzz/desc_fuzz.cpp: an image (its length in two bytes first)
// and a script touching every operation.
//   KVO_FUZZ_SEEDS=fuzz/corpus/desc build/tests/DbDesc_test --gtest_also_run_disabled_tests
//       --gtest_filter='*WriteFuzzSeeds'
TEST(DbDescFuzzSeeds, DISABLED_WriteFuzzSeeds)
{
    const char* dir = std::getenv("KVO_FUZZ_SEEDS");
    ASSERT_TRUE(dir && *dir) << "set KVO_FUZZ_SEEDS to the corpus folder";
    auto seed = [](const std::vector<uint8_t>& image, const Bytes& script) {
        Bytes s;
        // Low byte first: an image of 300 bytes starts with 0x2C 0x01. Two bytes can give a length
        // of at most 65535, so a seed's image must not be larger.
        s += static_cast<char>(image.size() & 0xFF);
        s += static_cast<char>(image.size() >> 8);
        s.append(image.begin(), image.end());
        return s + script;
    };
    // Operation, table 0, field, flag, then answers: success and record bytes.
    Bytes every;
    for (int op = 0; op < 24; ++op) {
        every += static_cast<char>(op);
        // The explicit length of 1 keeps the zero byte for the table; as a plain literal it would
        // be an empty string. The field runs through 0 to 11 twice over the 24 operations.
        every += std::string("\0", 1) + static_cast<char>(op % 12) + "\1";
        // 58 bytes, enough for one record of VEVŐ and 8 more.
        every += Bytes(kSize + 8, '\x01');
    }
    Bytes failing;
    for (int op = 0; op < 24; ++op) {
        failing += static_cast<char>(op);
        // Table 1, field 3, flag 0, then five bytes of answers. The length is spelled out because
        // of the zeros inside.
        failing += Bytes("\1\3\0\xC8\xC8\xFF\x30\x00", 8);
    }
    ImageBuilder zero;
    // One record with no data and one with a single byte: the smallest sizes next to each other,
    // with a unique key on the second.
    zero.Record("Zero", 6).Record("One").Field("c", 'c', 1).Unique();
    const std::pair<const char*, Bytes> seeds[] = {
        { "every-operation", seed(Image(), every) },
        { "failing-library", seed(Image(), failing) },
        { "size-zero-records", seed(zero.Build(), every) },
        { "damaged", seed(std::vector<uint8_t>(Image().begin(), Image().begin() + 40), every) },
    };
    for (const auto& [name, bytes] : seeds) {
        std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good()) << name;
    }
}

} // namespace
