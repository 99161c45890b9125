/*
 * Tests the registry emulation from the text format up to the hive file on disk. Text is parsed
 * into a key tree and written back. One set of contract tests then runs the same calls on a memory
 * hive and a file hive, and file-only tests cover caching, locking, modes, links and failing
 * steps. The contract they share is that CreateKey gives a handle that gathers changes, CloseKey
 * stores them, and OpenKey gives a handle on a snapshot. Each handle has to be closed, since the
 * fixture counts the open ones after every contract test.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <fcntl.h>
#include <iterator>
#include <cerrno>
#include <fstream>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/RegistryFormat.h"
#include "platform/RegistryHive.h"
#include "support/TempHive.h"

using namespace kvoplatform;
using kvotest::HiveKind;
using kvotest::TempHive;
using kvotest::TextData;

namespace {

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

// Uses EXPECT because ASSERT may stand only in a function that returns void. A text that does not
// parse is therefore recorded as a failure with its line and message, and the caller goes on with
// whatever out holds.
RegText MustParse(std::string_view text)
{
    RegText out;
    RegParseError err;
    EXPECT_TRUE(ParseRegText(text, out, err)) << "line " << err.line << ": " << err.message;
    return out;
}

// Goes one stage further than MustParse: ParseHive gives the key tree, in which repeated sections
// are merged and subkeys sorted, while ParseRegText keeps the sections as a list.
RegHive MustParseHive(std::string_view text)
{
    RegHive hive;
    RegParseError err;
    EXPECT_TRUE(ParseHive(text, hive, err)) << "line " << err.line << ": " << err.message;
    return hive;
}

// The result points into the hive, so the hive has to outlive it; do not pass a temporary. A
// missing key and a missing value both give null.
const RegValue* ValueAt(const RegHive& hive, std::string_view path, std::string_view name)
{
    const RegHiveKey* key = hive.root.FindPath(path);
    return key ? key->FindValue(name) : nullptr;
}

// Widens each byte to one UTF-16 unit with a zero high byte, so "A" becomes 41 00. That is right
// for ASCII only: the two UTF-8 bytes of "ő" would come out as two wrong characters.
std::string Utf16Le(std::string_view ascii)
{
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// ---- the text form

TEST(RegText, RoundTripKeepsKeysValuesAndTypes)
{
    // The product is cut to one byte, so the list starts 00, 07, 0e and wraps round at i = 37,
    // where 259 becomes 03. A hundred bytes are enough to make the writer break the line.
    std::string longBinary;
    for (int i = 0; i < 100; ++i)
        longBinary += static_cast<char>(i * 7);
    RegText text;
    RegTextKey a;
    a.path = "HKEY_LOCAL_MACHINE\\software\\kvdbclients\\quo\"te]name";
    // The later entries are data that the quoted or dword form cannot hold without loss: text
    // without a terminator, text that is not UTF-8, text with a line break, a dword of two bytes.
    // They have to come back with the same type and bytes. Strings with embedded zeros give their
    // length, as in the multi entry: a, 0, b, two bytes for é, 0, 0 make 7.
    const std::vector<RegValue> values = {
        { "server", kRegSz, TextData("C:\\path \"quoted\"") },
        { "empty", kRegSz, TextData("") },
        { "", kRegSz, TextData("unnamed") },
        { "back\\slash \"name\"", kRegSz, TextData("őrző ÁRVÍZTŰRŐ") },
        { "zero", kRegDword, RegDwordData(0) },
        { "ones", kRegDword, RegDwordData(0xffffffff) },
        { "long", kRegBinary, longBinary },
        { "nobytes", kRegBinary, "" },
        { "expand", kRegExpandSz, TextData("%PATH%;ő") },
        { "multi", kRegMultiSz, std::string("a\0bé\0\0", 7) },
        { "qword", kRegQword, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) },
        { "none", kRegNone, "" },
        { "latin2", kRegSz, std::string("\xF5r\xFB\0", 4) }, // not UTF-8
        { "unterminated", kRegSz, "abc" },
        { "twolines", kRegSz, TextData("one\r\ntwo") },
        { "shortdword", kRegDword, "\x01\x02" },
        { "bigtype", 0x12345, "\xff" },
    };
    // The second member marks a value for removal. It is false here, and true for "gone" below,
    // which is written as a name followed by a minus sign.
    for (const RegValue& v : values)
        a.values.push_back({ v, false, 0, {} });
    text.keys.push_back(a);
    RegTextKey removed;
    removed.path = "HKEY_LOCAL_MACHINE\\software\\old";
    removed.remove = true;
    text.keys.push_back(removed);
    RegTextKey b;
    b.path = "HKEY_LOCAL_MACHINE\\software\\kvdbclients\\b";
    b.values.push_back({ { "gone", kRegNone, "" }, true, 0, {} });
    text.keys.push_back(b);

    // The text is written, parsed, compared and written again. The second writing has to equal the
    // first, so saving a hive that was only read does not change its text.
    const std::string written = WriteRegText(text);
    const RegText back = MustParse(written);
    EXPECT_EQ(back.format, RegTextFormat::Version5);
    ASSERT_EQ(back.keys.size(), text.keys.size());
    // Sizes are asserted before the indexing, which would otherwise run past the shorter list.
    // Values are compared one at a time before the whole key, so that a failure names the value.
    for (std::size_t k = 0; k < text.keys.size(); ++k) {
        ASSERT_EQ(back.keys[k].values.size(), text.keys[k].values.size()) << k;
        for (std::size_t i = 0; i < text.keys[k].values.size(); ++i)
            EXPECT_EQ(back.keys[k].values[i], text.keys[k].values[i]) << text.keys[k].values[i].value.name;
        EXPECT_EQ(back.keys[k], text.keys[k]);
    }
    EXPECT_EQ(WriteRegText(back), written);

    // Texts that the quoted form holds exactly are written quoted, escapes doubled.
    EXPECT_NE(written.find("\"server\"=\"C:\\\\path \\\"quoted\\\"\"\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\"zero\"=dword:00000000\n"), std::string::npos);
    EXPECT_NE(written.find("\"ones\"=dword:ffffffff\n"), std::string::npos);
    EXPECT_NE(written.find("@=\"unnamed\"\n"), std::string::npos);
    EXPECT_NE(written.find("\"gone\"=-\n"), std::string::npos);
    EXPECT_NE(written.find("[-HKEY_LOCAL_MACHINE\\software\\old]\n"), std::string::npos);
    // A long byte list wraps with a trailing backslash; no line is longer than 80.
    EXPECT_NE(written.find("\"long\"=hex:00,07,0e,"), std::string::npos);
    std::size_t continued = 0;
    // Walks the text line by line: at is the start of a line, nl its newline, and nl - at its
    // length. The test nl > at keeps an empty line from looking at the character before its own
    // start, which for the first line would be index -1.
    for (std::size_t at = 0, nl; (nl = written.find('\n', at)) != std::string::npos; at = nl + 1) {
        EXPECT_LE(nl - at, 80u) << written.substr(at, nl - at);
        continued += nl > at && written[nl - 1] == '\\' ? 1 : 0;
    }
    // A hundred bytes at three characters each, such as "07,", make about 300 characters. At 80 a
    // line they need at least four lines, so three of them end in a backslash.
    EXPECT_GE(continued, 3u);
}

TEST(RegText, BothHeadersAndEncodings)
{
    // "Aő" as UTF-16LE in a version 5 text, as bytes of the file in a REGEDIT4 one.
    const std::string v5
        = kHeader + "[HKEY_LOCAL_MACHINE\\software\\x]\n\"e\"=hex(2):41,00,51,01,00,00\n\"s\"=\"plain\"\n";
    const std::string v4
        = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\software\\x]\n\"e\"=hex(2):41,c5,91,00\n\"s\"=\"plain\"\n";
    for (const std::string& text : { v5, v4 }) {
        const RegHive hive = MustParseHive(text);
        const RegValue* e = ValueAt(hive, "software\\x", "e");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type, kRegExpandSz);
        // ő is U+0151: 51,01 in UTF-16LE, low byte first, and c5,91 in UTF-8. Both spellings have
        // to end as the same UTF-8 bytes, with a terminator of one byte rather than two.
        EXPECT_EQ(e->data, std::string("A\xC5\x91\0", 4));
        EXPECT_EQ(ValueAt(hive, "software\\x", "s")->data, TextData("plain"));
    }
    EXPECT_EQ(MustParse(v4).format, RegTextFormat::Regedit4);

    // The same version 5 text as UTF-16LE with a byte-order mark and CR LF line ends, as
    // Windows exports it; and as UTF-8 with a byte-order mark.
    std::string crlf;
    // Carriage returns are added before the text is widened, so that they become two-byte units
    // like all the other characters. The text is pure ASCII, since its ő is spelt in a byte list,
    // which is what Utf16Le needs.
    for (char c : v5) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    const std::string utf16 = "\xFF\xFE" + Utf16Le(crlf);
    const RegHive fromUtf16 = MustParseHive(utf16);
    // The trees are compared by their written form, which takes in key names, value names, types
    // and data in one string.
    EXPECT_EQ(WriteHive(fromUtf16), WriteHive(MustParseHive(v5)));
    EXPECT_EQ(WriteHive(MustParseHive("\xEF\xBB\xBF" + v5)), WriteHive(MustParseHive(v5)));
    // Blank texts are empty hives.
    for (const char* blank : { "", "\n\n", "  \r\n" })
        EXPECT_EQ(MustParseHive(blank).root.SubkeyCount(), 0u) << blank;
}

// A REGEDIT4 file exported on a Hungarian Windows holds Windows-1250 bytes; one written by a
// UTF-8 tool holds UTF-8. Either way the hive holds UTF-8 and writes it in the 5.00 form.
TEST(RegText, Regedit4IsUtf8WhenValidElseWindows1250)
{
    // "Győr" key, server "szerver-ő", comment "; ű", a hex(2) text in the code page.
    const std::string cp1250 = "REGEDIT4\r\n\r\n; \xFB\r\n[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\Gy\xF5r]\r\n"
                               "\"server\"=\"szerver-\xF5\"\r\n\"e\"=hex(2):c1,00\r\n\"\xC1rv\xEDz\"=\"\x8A\x9A\x80\"\r\n";
    const std::string utf8 = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\Győr]\n"
                             "\"server\"=\"szerver-ő\"\n\"e\"=hex(2):c3,81,00\n\"Árvíz\"=\"Šš€\"\n";
    for (const std::string& text : { cp1250, utf8 }) {
        SCOPED_TRACE(text);
        const RegHive hive = MustParseHive(text);
        // The lookup uses another case than the file, while Name() gives the spelling of the file.
        // Finding a key and showing its name are separate matters here.
        const RegHiveKey* key = hive.root.FindPath("software\\kvdbclients\\GYŐR");
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->Name(), "Győr");
        ASSERT_NE(key->FindValue("server"), nullptr);
        EXPECT_EQ(key->FindValue("server")->data, TextData("szerver-ő"));
        // Byte lists of text types follow the encoding of the file as well: c1 is Á in
        // Windows-1250 and c3,81 is Á in UTF-8. Decoding only the quoted strings would leave a
        // bare c1 in the hive.
        EXPECT_EQ(key->FindValue("e")->data, TextData("Á"));
        ASSERT_NE(key->FindValue("árvíz"), nullptr);
        EXPECT_EQ(key->FindValue("árvíz")->data, TextData("Šš€"));
        const std::string written = WriteHive(hive);
        // Searching backwards from position 0 can match at position 0 alone, so this asks whether
        // the text starts with the heading.
        EXPECT_EQ(written.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
        EXPECT_NE(written.find("[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\Győr]\n\"server\"=\"szerver-ő\"\n"),
            std::string::npos)
            << written;
    }
    // Every byte of the code page comes through, the five it leaves undefined as C1 controls.
    std::string all = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\x]\n\"v\"=\"";
    // The counter is an int because an unsigned char could never exceed 0xFF and the loop would
    // not end. It puts the 128 upper bytes of the code page into one quoted value.
    for (int b = 0x80; b <= 0xFF; ++b)
        all += static_cast<char>(b);
    all += "\"\n";
    const RegHive allBytes = MustParseHive(all);
    const RegValue* v = ValueAt(allBytes, "x", "v");
    ASSERT_NE(v, nullptr);
    // 0x80 is €, three bytes in UTF-8; 0x81 is undefined and becomes U+0081, two bytes; 0x82 is
    // the low quotation mark, three bytes. Together they make the 8 bytes compared.
    EXPECT_EQ(v->data.substr(0, 8), "€\xC2\x81‚");
    // The last two code page bytes, 0xFE and 0xFF, become two UTF-8 bytes each, and the terminator
    // adds one: five bytes from the end.
    EXPECT_EQ(v->data.substr(v->data.size() - 5), "ţ˙" + std::string(1, '\0'));
}

// Keys in any order (a hand-made file) come out sorted, each once, spelt as first written.
TEST(RegText, KeysInAnyOrderAreSortedAndMerged)
{
    // Bé\x comes before BÉ, so Bé is created on the way to x and its spelling stays when the
    // section for BÉ arrives later. The six sections make three keys below s: a from two of them,
    // Bé from three, and c.
    const RegHive hive = MustParseHive(kHeader + "[HKLM\\s\\c]\n[HKLM\\s\\Bé\\x]\n[HKLM\\s\\a]\n\"v\"=\"1\"\n"
        + "[HKLM\\S\\BÉ]\n\"w\"=\"2\"\n[HKLM\\s\\A\\z]\n[HKLM\\s\\bé\\X]\n\"u\"=\"3\"\n");
    const RegHiveKey* s = hive.root.FindPath("S");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->SubkeyCount(), 3u);
    EXPECT_EQ(s->Subkey(0).Name(), "a");
    EXPECT_EQ(s->Subkey(1).Name(), "Bé");
    EXPECT_EQ(s->Subkey(2).Name(), "c");
    // x and X are the same key, so the second section adds its value u to the first instead of
    // making a second subkey.
    EXPECT_EQ(s->Subkey(1).SubkeyCount(), 1u);
    EXPECT_EQ(ValueAt(hive, "s\\BÉ", "w")->data, TextData("2"));
    EXPECT_EQ(ValueAt(hive, "s\\bé\\x", "u")->data, TextData("3"));
    EXPECT_EQ(ValueAt(hive, "S\\A", "v")->data, TextData("1"));
    EXPECT_NE(hive.root.FindPath("s\\a\\Z"), nullptr);
}

TEST(RegText, HandEditedTextWithMixedCaseAndComments)
{
    // Gathers the liberties of hand-made files: blanks round the equals sign and after the value,
    // an indented comment, upper-case DWORD and HEX, a short dword, a continued byte list with
    // indentation, and the root in short and long form.
    const std::string text = "Windows Registry Editor Version 5.00\r\n"
                             "\r\n"
                             "; connections of the test servers\r\n"
                             "[HKLM\\SOFTWARE\\KvDbClients\\Prod]\r\n"
                             "  \"Server\" = \"db1\"   \r\n"
                             "\t; the time-out in seconds\r\n"
                             "\"TimeOut\"=DWORD:1E\r\n"
                             "\"blob\"=HEX:01,02,\\\r\n"
                             "    03\r\n"
                             "\r\n"
                             "[hkey_local_machine\\software\\kvdbclients\\PROD]\r\n"
                             "\"server\"=\"db2\"\r\n";
    const RegHive hive = MustParseHive(text);
    const RegHiveKey* branch = hive.root.FindPath("software\\kvdbclients");
    ASSERT_NE(branch, nullptr);
    ASSERT_EQ(branch->SubkeyCount(), 1u);
    const RegHiveKey& prod = branch->Subkey(0);
    EXPECT_EQ(prod.Name(), "Prod"); // the case first written
    ASSERT_EQ(prod.Values().size(), 3u);
    // The second section writes "server", yet the entry keeps its first spelling and its first
    // position. Only the data is replaced.
    EXPECT_EQ(prod.Values()[0].name, "Server");
    EXPECT_EQ(prod.Values()[0].data, TextData("db2")); // the later section wins
    // 1E is hexadecimal, so the time-out is 30. Fewer than eight digits are accepted; the error
    // table below shows that nine are not.
    EXPECT_EQ(prod.Values()[1], (RegValue { "TimeOut", kRegDword, RegDwordData(30) }));
    EXPECT_EQ(prod.Values()[2], (RegValue { "blob", kRegBinary, "\x01\x02\x03" }));
}

TEST(RegText, ErrorsNameTheLine)
{
    const std::string key = "[HKEY_LOCAL_MACHINE\\software\\x]\n";
    struct Case {
        std::string text;
        int line;
        const char* says;
    } cases[] = {
        { "REGEDIT5\n", 1, "first line" },
        { "\n" + kHeader, 1, "first line" },
        { kHeader + "\"a\"=\"b\"\n", 3, "before the first key" },
        { kHeader + key + "\"a\"=\"unterminated\n", 4, "closing quote" },
        { kHeader + key + "\"path\"=\"C:\\temp\"\n", 4, "backslash" },
        { kHeader + key + "\"a\"=\"b\" tail\n", 4, "after the closing quote" },
        { kHeader + key + "\"a\"=dword:123456789\n", 4, "dword" },
        { kHeader + key + "\"a\"=dword:12g4\n", 4, "dword" },
        { kHeader + key + "\"a\"=dword:\n", 4, "dword" },
        { kHeader + key + "\"a\"=hex:01,zz\n", 4, "byte list" },
        { kHeader + key + "\"a\"=hex:01,,02\n", 4, "empty byte" },
        { kHeader + key + "\"a\"=hex(x):01\n", 4, "hex(n)" },
        { kHeader + key + "\"a\"=hex:01,\\", 4, "past the end" },
        { kHeader + key + "\"a\"=hex(1):41\n", 4, "even number" },
        { kHeader + key + "\"a\"=42\n", 4, "unknown value form" },
        { kHeader + key + "\"a\"\n", 4, "'='" },
        { kHeader + key + "\n\nnonsense\n", 6, "expected a key line" },
        { kHeader + "[HKEY_LOCAL_MACHINE\\software\n", 3, "end with ']'" },
        { kHeader + "[HKEY_LOCAL_MACHINE\\\\x]\n", 3, "empty key name" },
        { kHeader + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n", 3, "255 bytes" },
        { kHeader + "[HKEY_LOCAL_MACHINE\\a\tb]\n", 3, "control character" },
        { kHeader + key + "\"a\tb\"=\"x\"\n", 4, "value name" },
        { kHeader + key + "\"a\"=\"b\"\n[HKEY_CURRENT_USER\\software]\n", 5, "outside HKEY_LOCAL_MACHINE" },
        { "\xFE\xFF", 1, "big-endian" },
        { "\xFF\xFE" + Utf16Le("REGEDIT4\n\n") + "x", 3, "odd number" },
    };
    for (const Case& c : cases) {
        RegHive hive;
        RegParseError err;
        EXPECT_FALSE(ParseHive(c.text, hive, err)) << c.text;
        EXPECT_EQ(err.line, c.line) << c.text << " -> " << err.message;
        EXPECT_NE(err.message.find(c.says), std::string::npos) << c.text << " -> " << err.message;
    }
}

TEST(RegText, NamesCompareWithoutCase)
{
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        { "kvdbclients", "KVDBCLIENTS", true },
        { "árvíztűrő tükörfúrógép", "ÁRVÍZTŰRŐ TÜKÖRFÚRÓGÉP", true },
        { "ÿ", "Ÿ", true },
        { "łódź", "ŁÓDŹ", true },
        { "москва", "МОСКВА", true },
        { "α", "Α", true },
        { "a", "b", false },
        { "ő", "ö", false },
        { "\xF5", "\xD5", false }, // bytes outside UTF-8 compare as they are
        { "abc", "abcd", false },
    };
    // ÿ is U+00FF and its capital Ÿ is U+0178, so folding by a fixed distance of 32 would give ß
    // instead. ő and ö have to stay different letters, and the pair abc and abcd catches a
    // comparison that stops at the end of the shorter name.
    for (const Case& c : cases) {
        EXPECT_EQ(RegNamesEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // Equality and folding have to agree on every pair. Were they to differ, a name could be
        // equal to another by one function and distinct by the other.
        EXPECT_EQ(FoldRegName(c.a) == FoldRegName(c.b), c.equal) << c.a << " / " << c.b;
    }
}

// ---- the seam: one table of cases on both implementations

class RegistryContract : public ::testing::TestWithParam<HiveKind> {
protected:
    // Runs after each contract test, so a handle left open anywhere in the body fails it here. The
    // cast is needed because the count is asked of HiveRegistry and not through the plain Registry
    // reference.
    void TearDown() override
    {
        auto* hr = dynamic_cast<HiveRegistry*>(&reg);
        ASSERT_NE(hr, nullptr);
        EXPECT_EQ(hr->OpenHandles(), 0u) << "a handle was not closed";
    }

    // Values set through the handle are stored by CloseKey, so its status is the one that tells
    // whether the write took place. When CreateKey fails there is no handle to close. An empty
    // list creates the key without values.
    RegStatus Write(std::string_view path, std::vector<RegValue> values)
    {
        RegKeyHandle key = kNoRegKey;
        const RegStatus st = reg.CreateKey(path, key, err);
        if (st != RegStatus::Ok)
            return st;
        for (const RegValue& v : values)
            EXPECT_EQ(reg.SetValue(key, v.name, v.type, v.data, err), RegStatus::Ok);
        return reg.CloseKey(key, err);
    }

    // A missing key gives an empty list, just like a key without subkeys. Where the difference
    // matters, ask HasKey as well.
    std::vector<std::string> Subkeys(std::string_view path)
    {
        std::vector<std::string> names;
        RegKeyHandle key = kNoRegKey;
        if (reg.OpenKey(path, key, err) != RegStatus::Ok)
            return names;
        std::string name;
        for (uint32_t i = 0; reg.EnumKey(key, i, name, err) == RegStatus::Ok; ++i)
            names.push_back(name);
        // The loop stops at any status other than Ok. Asking once more for the index after the
        // last name shows that it stopped at the end of the list and not on an error, which would
        // have shortened the result silently.
        EXPECT_EQ(reg.EnumKey(key, static_cast<uint32_t>(names.size()), name, err), RegStatus::NoMoreItems);
        EXPECT_EQ(reg.CloseKey(key, err), RegStatus::Ok);
        return names;
    }

    // The hive is declared before reg because members are initialised in the order of declaration,
    // and reg refers to the registry that the hive hands out. Swapping the two would bind the
    // reference through an object not yet built.
    TempHive hive { GetParam() };
    Registry& reg = hive.Registry();
    RegError err; // the reason of the last call
};

TEST_P(RegistryContract, MissingKeysAndTheEmptyHive)
{
    // Starts from a value that is not kNoRegKey, so the check below shows that a failed open
    // resets the handle instead of leaving an old number in it.
    RegKeyHandle key = 77;
    EXPECT_EQ(reg.OpenKey("software\\kvdbclients", key, err), RegStatus::NotFound);
    EXPECT_EQ(key, kNoRegKey);
    EXPECT_EQ(err.status, RegStatus::NotFound);
    EXPECT_TRUE(Subkeys("").empty());
    EXPECT_TRUE(reg.Check().Ok());
}

TEST_P(RegistryContract, WritesAppearWhenTheKeyIsClosed)
{
    // Sets three values through one handle, two of them under the same name in different case.
    // Nothing of this is in the hive until the CloseKey further down.
    RegKeyHandle w = kNoRegKey;
    ASSERT_EQ(reg.CreateKey("software\\kvdbclients\\Prod", w, err), RegStatus::Ok);
    ASSERT_EQ(reg.SetValue(w, "server", kRegSz, TextData("db1"), err), RegStatus::Ok);
    ASSERT_EQ(reg.SetValue(w, "timeout", kRegDword, RegDwordData(30), err), RegStatus::Ok);
    ASSERT_EQ(reg.SetValue(w, "SERVER", kRegSz, TextData("db2"), err), RegStatus::Ok); // a later set wins
    uint32_t type = 0;
    std::string data;
    // The handle gathers changes and does not answer questions, even about a value just set
    // through it. To read a value back, close the key and open it again.
    EXPECT_EQ(reg.QueryValue(w, "server", type, data, err), RegStatus::AccessDenied);
    EXPECT_FALSE(hive.HasKey("software\\kvdbclients\\Prod"));

    // A reader opened before the close keeps its snapshot.
    RegKeyHandle before = kNoRegKey;
    ASSERT_EQ(reg.OpenKey("", before, err), RegStatus::Ok);
    ASSERT_EQ(reg.CloseKey(w, err), RegStatus::Ok);
    std::string name;
    // The root had no subkeys when this handle was opened. "software" has been stored since, but
    // index 0 is still past the end of the snapshot.
    EXPECT_EQ(reg.EnumKey(before, 0, name, err), RegStatus::NoMoreItems);
    EXPECT_EQ(reg.CloseKey(before, err), RegStatus::Ok);

    ASSERT_TRUE(hive.GetValue("SOFTWARE\\KVDBCLIENTS\\prod", "Server", type, data));
    EXPECT_EQ(type, kRegSz);
    EXPECT_EQ(data, TextData("db2"));
    ASSERT_TRUE(hive.GetValue("software\\kvdbclients\\Prod", "timeout", type, data));
    EXPECT_EQ(type, kRegDword);
    EXPECT_EQ(data, RegDwordData(30));
    EXPECT_EQ(Subkeys("software\\kvdbclients"), std::vector<std::string> { "Prod" });

    // Later changes to the same key and its neighbours leave an open reader's view alone.
    RegKeyHandle reader = kNoRegKey;
    ASSERT_EQ(reg.OpenKey("software\\kvdbclients\\Prod", reader, err), RegStatus::Ok);
    // Rewrites the value while the reader is open. The reader goes on giving db2, and GetValue,
    // which looks at the current hive, gives db3.
    ASSERT_EQ(Write("software\\kvdbclients\\Prod", { { "server", kRegSz, TextData("db3") } }), RegStatus::Ok);
    ASSERT_EQ(Write("software\\kvdbclients\\Test", {}), RegStatus::Ok);
    ASSERT_EQ(reg.QueryValue(reader, "server", type, data, err), RegStatus::Ok);
    EXPECT_EQ(data, TextData("db2"));
    EXPECT_EQ(reg.CloseKey(reader, err), RegStatus::Ok);
    ASSERT_TRUE(hive.GetValue("software\\kvdbclients\\Prod", "server", type, data));
    EXPECT_EQ(data, TextData("db3"));
}

TEST_P(RegistryContract, NamesKeepTheirCaseAndSortWithoutIt)
{
    for (const char* name : { "beta", "Alpha", "GAMMA", "alpha2", "Ötödik", "oktató" })
        ASSERT_EQ(Write(std::string("software\\kvdbclients\\") + name, {}), RegStatus::Ok) << name;
    // A second write through another case changes the value but keeps the first names.
    ASSERT_EQ(Write("software\\kvdbclients\\Beta", { { "Server", kRegSz, TextData("one") } }), RegStatus::Ok);
    ASSERT_EQ(Write("SOFTWARE\\KVDBCLIENTS\\BETA", { { "SERVER", kRegSz, TextData("two") } }), RegStatus::Ok);
    // Plain byte order would put GAMMA before alpha2 and beta; sorting by folded names does not.
    // Alpha comes before alpha2 as its prefix, and Ö sorts behind the plain letters, so oktató
    // comes before Ötödik.
    EXPECT_EQ(Subkeys("software\\kvdbclients"),
        (std::vector<std::string> { "Alpha", "alpha2", "beta", "GAMMA", "oktató", "Ötödik" }));
    EXPECT_EQ(Subkeys("SOFTWARE"), std::vector<std::string> { "kvdbclients" });
    uint32_t type = 0;
    std::string data;
    ASSERT_TRUE(hive.GetValue("software\\kvdbclients\\beta", "server", type, data));
    EXPECT_EQ(data, TextData("two"));
    // GetValue finds names in any case and so cannot show which spelling was stored. The text of
    // the hive is parsed again to look at the names themselves.
    const RegHive stored = MustParseHive(hive.Text());
    const RegHiveKey* beta = stored.root.FindPath("software\\kvdbclients\\beta");
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(beta->Name(), "beta");
    ASSERT_EQ(beta->Values().size(), 1u);
    EXPECT_EQ(beta->Values()[0].name, "Server");
}

TEST_P(RegistryContract, DeleteKey)
{
    ASSERT_EQ(Write("software\\kvdbclients\\a", { { "x", kRegDword, RegDwordData(1) } }), RegStatus::Ok);
    ASSERT_EQ(Write("software\\kvdbclients\\b\\nested", {}), RegStatus::Ok);
    RegKeyHandle branch = kNoRegKey;
    // DeleteKey takes a handle from OpenKey and a path relative to it. The path may have several
    // names, as b\nested below.
    ASSERT_EQ(reg.OpenKey("software\\kvdbclients", branch, err), RegStatus::Ok);
    EXPECT_EQ(reg.DeleteKey(branch, "missing", err), RegStatus::NotFound);
    EXPECT_EQ(reg.DeleteKey(branch, "B", err), RegStatus::AccessDenied); // it has a subkey
    EXPECT_TRUE(hive.HasKey("software\\kvdbclients\\b\\nested"));
    // Removes the leaf only: b stays as an empty key, which is why the final list still holds it.
    // Deleting a whole branch means deleting its subkeys first.
    EXPECT_EQ(reg.DeleteKey(branch, "b\\nested", err), RegStatus::Ok);
    EXPECT_EQ(reg.DeleteKey(branch, "A", err), RegStatus::Ok);
    // An empty path would name the key behind the handle itself, and that is refused.
    EXPECT_EQ(reg.DeleteKey(branch, "", err), RegStatus::InvalidArgument);
    EXPECT_EQ(reg.CloseKey(branch, err), RegStatus::Ok);
    EXPECT_EQ(Subkeys("software\\kvdbclients"), std::vector<std::string> { "b" });
    // The number in branch was valid until CloseKey. Afterwards it is refused even though the key
    // b exists, so the handle is checked before the path counts.
    EXPECT_EQ(reg.DeleteKey(branch, "b", err), RegStatus::InvalidHandle);
}

TEST_P(RegistryContract, HandlesAndArgumentsAreChecked)
{
    uint32_t type = 0;
    std::string data;
    std::string name;
    EXPECT_EQ(reg.QueryValue(12345, "x", type, data, err), RegStatus::InvalidHandle);
    EXPECT_EQ(reg.SetValue(12345, "x", kRegSz, "y", err), RegStatus::InvalidHandle);
    EXPECT_EQ(reg.EnumKey(12345, 0, name, err), RegStatus::InvalidHandle);
    EXPECT_EQ(reg.CloseKey(12345, err), RegStatus::InvalidHandle);
    EXPECT_EQ(err.status, RegStatus::InvalidHandle);

    RegKeyHandle key = kNoRegKey;
    // Each of these but the last two has an empty name somewhere: the whole path, the middle, the
    // front or the end. The others hold a line break and a name of 256 bytes, one over the limit.
    for (std::string bad : { std::string(""), std::string("a\\\\b"), std::string("\\a"), std::string("a\\"),
             std::string("a\nb"), std::string(256, 'n') }) {
        EXPECT_EQ(reg.CreateKey(bad, key, err), RegStatus::InvalidArgument) << bad;
        // The empty path is skipped for OpenKey because there it names the root and is valid.
        // CreateKey refuses it.
        if (!bad.empty()) {
            EXPECT_EQ(reg.OpenKey(bad, key, err), RegStatus::InvalidArgument) << bad;
        }
    }
    // Exactly 255 bytes, the longest name allowed, next to the refused 256.
    EXPECT_EQ(reg.CreateKey(std::string(255, 'n'), key, err), RegStatus::Ok);
    // A refused value name does not spoil the handle: the CloseKey below still succeeds and stores
    // the key, which then opens with no value x.
    EXPECT_EQ(reg.SetValue(key, "line\nbreak", kRegSz, "x", err), RegStatus::InvalidArgument);
    EXPECT_EQ(reg.EnumKey(key, 0, name, err), RegStatus::AccessDenied);
    EXPECT_EQ(reg.CloseKey(key, err), RegStatus::Ok);
    // A second close of the same handle is an error, so code that closes on several paths has to
    // forget the number after the first close.
    EXPECT_EQ(reg.CloseKey(key, err), RegStatus::InvalidHandle);
    ASSERT_EQ(reg.OpenKey(std::string(255, 'N'), key, err), RegStatus::Ok);
    EXPECT_EQ(reg.SetValue(key, "x", kRegSz, "y", err), RegStatus::AccessDenied);
    EXPECT_EQ(reg.QueryValue(key, "x", type, data, err), RegStatus::NotFound);
    EXPECT_EQ(reg.CloseKey(key, err), RegStatus::Ok);
}

TEST_P(RegistryContract, AnyDataSurvivesTheStore)
{
    // One string with all 256 byte values, including zero, quotes, line ends and bytes that are
    // not UTF-8. As a text type it cannot be written between quotes, so it shows that the store
    // falls back to a form without loss.
    std::string allBytes;
    for (int b = 0; b < 256; ++b)
        allBytes += static_cast<char>(b);
    const std::vector<RegValue> values = {
        { "all", kRegBinary, allBytes },
        { "text", kRegSz, allBytes },
        { "expand", kRegExpandSz, allBytes },
        { "multi", kRegMultiSz, allBytes },
        { "odd", 0x4000, allBytes },
        { "", kRegSz, TextData("default") },
        { "q\"uo\\te", kRegSz, TextData("\"\\") },
    };
    ASSERT_EQ(Write("software\\data", values), RegStatus::Ok);
    for (const RegValue& v : values) {
        uint32_t type = 0;
        std::string data;
        ASSERT_TRUE(hive.GetValue("software\\data", v.name, type, data)) << v.name;
        EXPECT_EQ(type, v.type) << v.name;
        EXPECT_EQ(data, v.data) << v.name;
    }
    // The stored text parses back to the same values.
    const RegHive stored = MustParseHive(hive.Text());
    const RegHiveKey* key = stored.root.FindPath("software\\data");
    ASSERT_NE(key, nullptr);
    // Comparing the vectors also compares the order: values stay in the order in which they were
    // set, with the unnamed one in the middle. Values are not sorted as subkeys are.
    EXPECT_EQ(key->Values(), values);
}

TEST_P(RegistryContract, TransactStoresAllOrNothing)
{
    ASSERT_EQ(Write("software\\kvdbclients\\a", { { "server", kRegSz, TextData("one") } }), RegStatus::Ok);
    ASSERT_EQ(Write("software\\kvdbclients\\b", {}), RegStatus::Ok);

    // Given up: neither the new key nor the deletion is stored, the hive stays byte for byte.
    const std::string before = hive.Text();
    // The body works on the staged registry and on its own err parameter, which hides the member
    // of that name. Within the body a closed key is part of the staged hive, and the returned
    // status decides whether the store takes it; anything but Ok drops it all.
    const RegStatus given = reg.Transact([](Registry& staged, RegError& err) {
        RegKeyHandle key = kNoRegKey;
        EXPECT_EQ(staged.CreateKey("software\\kvdbclients\\c", key, err), RegStatus::Ok);
        EXPECT_EQ(staged.CloseKey(key, err), RegStatus::Ok);
        EXPECT_EQ(staged.OpenKey("software\\kvdbclients", key, err), RegStatus::Ok);
        EXPECT_EQ(staged.DeleteKey(key, "a", err), RegStatus::Ok);
        EXPECT_EQ(staged.CloseKey(key, err), RegStatus::Ok);
        return RegStatus::AccessDenied;
    }, err);
    EXPECT_EQ(given, RegStatus::AccessDenied);
    EXPECT_EQ(err.status, RegStatus::AccessDenied);
    EXPECT_EQ(hive.Text(), before);

    // A body that changes nothing leaves the stored text as it was, hand-written or not.
    const std::string handWritten
        = kHeader + "; kept as written\r\n[HKLM\\Software\\kvdbclients\\a]\r\n\"server\"=\"one\"\r\n";
    hive.Load(handWritten);
    // The text is read back after Load and serves as the reference. CR LF ends and the short root
    // name are forms the writer does not use, so rewriting a file that holds them would change its
    // text.
    const std::string loaded = hive.Text();
    EXPECT_EQ(reg.Transact([](Registry&, RegError&) { return RegStatus::Ok; }, err), RegStatus::Ok);
    EXPECT_EQ(hive.Text(), loaded);

    // Taken: the body sees the newest hive and all its changes appear together.
    const RegStatus taken = reg.Transact([](Registry& staged, RegError& err) {
        RegKeyHandle key = kNoRegKey;
        uint32_t type = 0;
        std::string data;
        EXPECT_EQ(staged.OpenKey("software\\kvdbclients\\A", key, err), RegStatus::Ok);
        EXPECT_EQ(staged.QueryValue(key, "server", type, data, err), RegStatus::Ok);
        EXPECT_EQ(data, TextData("one"));
        EXPECT_EQ(staged.CloseKey(key, err), RegStatus::Ok);
        EXPECT_EQ(staged.CreateKey("software\\kvdbclients\\c", key, err), RegStatus::Ok);
        EXPECT_EQ(staged.SetValue(key, "server", kRegSz, TextData("three"), err), RegStatus::Ok);
        EXPECT_EQ(staged.CloseKey(key, err), RegStatus::Ok);
        EXPECT_EQ(staged.OpenKey("software\\kvdbclients", key, err), RegStatus::Ok);
        EXPECT_EQ(staged.DeleteKey(key, "a", err), RegStatus::Ok);
        EXPECT_EQ(staged.CloseKey(key, err), RegStatus::Ok);
        return RegStatus::Ok;
    }, err);
    EXPECT_EQ(taken, RegStatus::Ok);
    // a was deleted and c created in the same transaction. The key b of the first part is missing
    // because Load replaced the whole hive, not because of the body.
    EXPECT_EQ(Subkeys("software\\kvdbclients"), std::vector<std::string> { "c" });
    uint32_t type = 0;
    std::string data;
    ASSERT_TRUE(hive.GetValue("software\\kvdbclients\\c", "server", type, data));
    EXPECT_EQ(data, TextData("three"));
}

// Every failing call gives its own reason, whatever its RegError held before, and a call
// that succeeds leaves none.
TEST_P(RegistryContract, EachCallGivesItsOwnReason)
{
    // Gives a one subkey, so that deleting it is refused, and leaves the branch with a as its
    // single subkey, so that index 1 is past the end.
    ASSERT_EQ(Write("software\\kvdbclients\\a\\nested", {}), RegStatus::Ok);
    RegKeyHandle branch = kNoRegKey;
    RegKeyHandle writer = kNoRegKey;
    ASSERT_EQ(reg.OpenKey("software\\kvdbclients", branch, err), RegStatus::Ok);
    // Stays open for writing through the whole table, for the cases that use a handle the wrong
    // way. Its key is stored only by the last line of the test.
    ASSERT_EQ(reg.CreateKey("software\\w", writer, err), RegStatus::Ok);
    uint32_t type = 0;
    std::string data;
    std::string name;
    RegKeyHandle other = kNoRegKey;
    struct Case {
        const char* what;
        std::function<RegStatus(RegError&)> call;
        RegStatus status;
        std::string says;
    };
    // The lambdas take the handles and result variables by reference, so branch and writer have to
    // stay open until the loop is done. The refused calls change nothing in the hive, so no case
    // depends on the one before it.
    const Case cases[] = {
        { "open a missing key", [&](RegError& e) { return reg.OpenKey("software\\none", other, e); },
            RegStatus::NotFound, "no key software\\none" },
        { "open an invalid path", [&](RegError& e) { return reg.OpenKey("a\\\\b", other, e); },
            RegStatus::InvalidArgument, "invalid key path" },
        { "create an invalid path", [&](RegError& e) { return reg.CreateKey("a\\", other, e); },
            RegStatus::InvalidArgument, "invalid key path" },
        { "query a missing value", [&](RegError& e) { return reg.QueryValue(branch, "none", type, data, e); },
            RegStatus::NotFound, "no value none" },
        { "query through a write handle",
            [&](RegError& e) { return reg.QueryValue(writer, "x", type, data, e); }, RegStatus::AccessDenied,
            "the key is open for writing only" },
        { "set through a read handle", [&](RegError& e) { return reg.SetValue(branch, "x", kRegSz, "y", e); },
            RegStatus::AccessDenied, "the key is open for reading only" },
        { "set an invalid value name",
            [&](RegError& e) { return reg.SetValue(writer, "a\nb", kRegSz, "y", e); }, RegStatus::InvalidArgument,
            "invalid value name" },
        { "enumerate past the end", [&](RegError& e) { return reg.EnumKey(branch, 1, name, e); },
            RegStatus::NoMoreItems, "no more items" },
        { "delete a key with subkeys", [&](RegError& e) { return reg.DeleteKey(branch, "a", e); },
            RegStatus::AccessDenied, "the key software\\kvdbclients\\a has subkeys" },
        { "delete a missing key", [&](RegError& e) { return reg.DeleteKey(branch, "b", e); },
            RegStatus::NotFound, "no key software\\kvdbclients\\b" },
        { "close an unknown handle", [&](RegError& e) { return reg.CloseKey(4242, e); },
            RegStatus::InvalidHandle, "invalid key handle" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegError e;
        e.status = RegStatus::IoError;
        e.sysError = EIO;
        e.line = 9;
        e.message = "an older failure";
        EXPECT_EQ(c.call(e), c.status);
        EXPECT_EQ(e.status, c.status);
        EXPECT_NE(e.Text().find(c.says), std::string::npos) << e.Text();
        EXPECT_EQ(e.Text().find("older"), std::string::npos) << e.Text();
        EXPECT_EQ(e.sysError, 0);
        EXPECT_EQ(e.line, 0);

        // The same object goes into a call that succeeds, which has to clear the reason just set.
        // A caller can therefore use one RegError for a row of calls.
        ASSERT_EQ(reg.EnumKey(branch, 0, name, e), RegStatus::Ok);
        EXPECT_TRUE(e.Ok());
        EXPECT_EQ(e.Text(), "success");
    }
    EXPECT_EQ(reg.CloseKey(branch, err), RegStatus::Ok);
    EXPECT_EQ(reg.CloseKey(writer, err), RegStatus::Ok);
}

// The reason of a Transact is its body's, or that the changes were given up when the body
// gives none; the result's status is the body's result.
TEST_P(RegistryContract, TransactGivesTheReasonOfItsBody)
{
    const std::string before = hive.Text();
    RegError e;
    // The body first creates a key that succeeds and then fails on its last call. The failure has
    // to drop the new key as well, which the comparison with before at the end of the giving-up
    // cases shows.
    EXPECT_EQ(reg.Transact(
                  [](Registry& staged, RegError& reason) {
                      RegKeyHandle key = kNoRegKey;
                      EXPECT_EQ(staged.CreateKey("software\\new", key, reason), RegStatus::Ok);
                      EXPECT_EQ(staged.CloseKey(key, reason), RegStatus::Ok);
                      return staged.OpenKey("software\\none", key, reason);
                  },
                  e),
        RegStatus::NotFound);
    EXPECT_EQ(e.status, RegStatus::NotFound);
    EXPECT_NE(e.Text().find("no key software\\none"), std::string::npos) << e.Text();

    // This body returns a failure without touching its reason, so Transact supplies a text of its
    // own. The status is still the one returned.
    EXPECT_EQ(reg.Transact([](Registry&, RegError&) { return RegStatus::AccessDenied; }, e), RegStatus::AccessDenied);
    EXPECT_EQ(e.status, RegStatus::AccessDenied);
    EXPECT_NE(e.Text().find("the changes were given up"), std::string::npos) << e.Text();

    // The body sets one status in its reason and returns another. The returned one wins and the
    // message is kept, so a caller can rely on the result and e.status being equal.
    EXPECT_EQ(reg.Transact(
                  [](Registry&, RegError& reason) {
                      reason.status = RegStatus::NotFound;
                      reason.message = "the plan does not fit";
                      return RegStatus::InvalidArgument;
                  },
                  e),
        RegStatus::InvalidArgument);
    EXPECT_EQ(e.status, RegStatus::InvalidArgument);
    EXPECT_NE(e.Text().find("the plan does not fit"), std::string::npos) << e.Text();
    EXPECT_EQ(hive.Text(), before);

    EXPECT_EQ(reg.Transact([](Registry&, RegError&) { return RegStatus::Ok; }, e), RegStatus::Ok);
    EXPECT_TRUE(e.Ok());
}

// Threads that fail on one registry at the same time, each in its own way, each get their
// own reason every time.
TEST_P(RegistryContract, ConcurrentFailuresKeepTheirOwnReasons)
{
    ASSERT_EQ(Write("software\\kvdbclients\\a\\nested", {}), RegStatus::Ok);
    constexpr int kThreads = 3;
    constexpr int kRounds = 200;
    // A simple gate: it starts at 3, each thread takes one off and then yields until it reads 0.
    // No thread makes its first call before all three are running.
    std::atomic<int> waiting { kThreads };
    std::atomic<int> wrong { 0 };
    // The threads count their mismatches in an atomic instead of each reporting them, and the
    // total is checked once after the joins. The message has to match exactly here, so a text
    // mixed from two failures counts as wrong.
    auto run = [&](const std::function<RegStatus(RegError&)>& call, RegStatus status, const std::string& says) {
        // Started together, so that the failures interleave.
        waiting.fetch_sub(1);
        while (waiting.load() > 0)
            std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            // Each call has a RegError of its own. The registry is what the threads share, so a
            // reason kept inside the registry would show up here as another thread's text.
            RegError e;
            if (call(e) != status || e.status != status || e.message != says)
                wrong.fetch_add(1);
        }
    };
    RegKeyHandle branch = kNoRegKey;
    // Asserted before a thread is started, since a return from the test with a running thread in
    // the vector would end the process. The handle is shared by reference and closed only after
    // the joins.
    ASSERT_EQ(reg.OpenKey("software\\kvdbclients", branch, err), RegStatus::Ok);
    std::vector<std::thread> threads;
    threads.emplace_back(run,
        [&](RegError& e) {
            RegKeyHandle key = kNoRegKey;
            return reg.OpenKey("software\\none", key, e);
        },
        RegStatus::NotFound, "no key software\\none");
    threads.emplace_back(run,
        [&](RegError& e) {
            uint32_t type = 0;
            std::string data;
            return reg.QueryValue(4242, "x", type, data, e);
        },
        RegStatus::InvalidHandle, "invalid key handle");
    // The deletion is refused each time because a has a subkey, so the hive stays the same and all
    // 200 rounds expect the same answer.
    threads.emplace_back(run, [&](RegError& e) { return reg.DeleteKey(branch, "a", e); }, RegStatus::AccessDenied,
        "the key software\\kvdbclients\\a has subkeys");
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(reg.CloseKey(branch, err), RegStatus::Ok);
}

// Comment and blank lines typed into the hive stay above the key or value they precede
// through every write; a deleted key takes its own comments with it.
TEST_P(RegistryContract, CommentsAndBlankLinesAreKept)
{
    // The layout matters: a comment belongs to what stands below it. The blank line and "; B goes
    // away" belong to B, the blank line before "timeout" to that value, and the last comment to no
    // key at all.
    const std::string typed = kHeader
        + "; Managed by hand: the test servers\n"
        + "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\A]\n"
        + "; the main server\n"
        + "\"server\"=\"db1\"\n"
        + "\n"
        + "\"timeout\"=dword:0000001e\n"
        + "\n"
        + "; B goes away\n"
        + "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\B]\n"
        + "\"server\"=\"x\"\n"
        + "\n"
        + ";; the end\n";
    hive.Load(typed);
    ASSERT_EQ(Write("software\\kvdbclients\\a", { { "server", kRegSz, TextData("db2") } }), RegStatus::Ok);
    // The expected text is made from the typed one by the single change of data. Writing through
    // the lower-case "a" must not touch the spelling of A, the comments or the blank lines.
    std::string expected = typed;
    expected.replace(expected.find("db1"), 3, "db2");
    EXPECT_EQ(hive.Text(), expected);

    // A new value and key come without comments; Transact keeps them too.
    ASSERT_EQ(Write("software\\kvdbclients\\a", { { "service", kRegSz, TextData("s") } }), RegStatus::Ok);
    ASSERT_EQ(reg.Transact([](Registry& staged, RegError& err) {
        RegKeyHandle key = kNoRegKey;
        EXPECT_EQ(staged.CreateKey("software\\kvdbclients\\C", key, err), RegStatus::Ok);
        return staged.CloseKey(key, err);
    }, err),
        RegStatus::Ok);
    // The newline found is the blank line above B's comment. Inserting before it puts the new
    // value directly under "timeout", as the last value of A, and leaves the blank line with B.
    expected.insert(expected.find("\n; B goes away"), "\"service\"=\"s\"\n");
    // Here the newline is the blank line above the last comment. C goes in before it with a blank
    // line of its own, so the new key comes after B and the closing comment stays at the end of
    // the text.
    expected.insert(expected.find("\n;; the end"), "\n[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\C]\n");
    EXPECT_EQ(hive.Text(), expected);

    RegKeyHandle branch = kNoRegKey;
    ASSERT_EQ(reg.OpenKey("software\\kvdbclients", branch, err), RegStatus::Ok);
    ASSERT_EQ(reg.DeleteKey(branch, "b", err), RegStatus::Ok);
    ASSERT_EQ(reg.CloseKey(branch, err), RegStatus::Ok);
    const std::string after = hive.Text();
    EXPECT_EQ(after.find("B goes away"), std::string::npos) << after;
    EXPECT_NE(after.find("; Managed by hand: the test servers\n[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\A]\n"
                         "; the main server\n\"server\"=\"db2\"\n\n\"timeout\""),
        std::string::npos)
        << after;
    // A newline, the ten characters of ";; the end" and another newline make 12. This comment has
    // no key below it, so deleting the key above it must not take it along.
    EXPECT_EQ(after.substr(after.size() - 12), "\n;; the end\n") << after;
}

// A snapshot view reads the hive as it was when the view was taken, whatever the store
// holds afterwards, and changes nothing.
TEST_P(RegistryContract, SnapshotViewKeepsItsHiveAndRefusesChanges)
{
    ASSERT_EQ(Write("software\\kvdbclients\\a", { { "server", kRegSz, TextData("one") } }), RegStatus::Ok);
    ASSERT_EQ(Write("software\\kvdbclients\\c", {}), RegStatus::Ok);
    // Set to an old failure first, so the check below shows that a successful SnapshotView clears
    // it.
    RegError error;
    error.status = RegStatus::IoError;
    const std::shared_ptr<Registry> view = reg.SnapshotView(error);
    ASSERT_NE(view, nullptr) << error.Text();
    EXPECT_TRUE(error.Ok());
    EXPECT_EQ(view->Location(), reg.Location());

    // The store changes after the view was taken: a value, a new key, a deleted key.
    ASSERT_EQ(Write("software\\kvdbclients\\a", { { "server", kRegSz, TextData("two") } }), RegStatus::Ok);
    ASSERT_EQ(Write("software\\kvdbclients\\b", {}), RegStatus::Ok);
    // One variable holds handles of both registries in turn. Each has to be closed through the
    // registry that gave it before the variable is used again.
    RegKeyHandle key = kNoRegKey;
    ASSERT_EQ(reg.OpenKey("software\\kvdbclients", key, err), RegStatus::Ok);
    ASSERT_EQ(reg.DeleteKey(key, "c", err), RegStatus::Ok);
    ASSERT_EQ(reg.CloseKey(key, err), RegStatus::Ok);
    // The store now holds a and b. The view still has to list a and c: the key deleted since is
    // there and the one added since is not.
    EXPECT_EQ(Subkeys("software\\kvdbclients"), (std::vector<std::string> { "a", "b" }));

    // The view: the old names and the old value, handles opened after the changes included.
    ASSERT_EQ(view->OpenKey("software\\kvdbclients", key, err), RegStatus::Ok);
    std::vector<std::string> names;
    std::string name;
    for (uint32_t i = 0; view->EnumKey(key, i, name, err) == RegStatus::Ok; ++i)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string> { "a", "c" }));
    EXPECT_EQ(view->CloseKey(key, err), RegStatus::Ok);
    ASSERT_EQ(view->OpenKey("software\\kvdbclients\\A", key, err), RegStatus::Ok);
    uint32_t type = 0;
    std::string data;
    EXPECT_EQ(view->QueryValue(key, "server", type, data, err), RegStatus::Ok);
    EXPECT_EQ(data, TextData("one"));
    EXPECT_EQ(view->CloseKey(key, err), RegStatus::Ok);
    EXPECT_EQ(view->OpenKey("software\\kvdbclients\\b", key, err), RegStatus::NotFound);

    // Every change through the view is refused and the store keeps its text.
    const std::string before = hive.Text();
    // CreateKey and SetValue succeed on a view because they only gather changes. The refusal comes
    // with CloseKey, so code that ignores the status of the close would take the write for stored.
    ASSERT_EQ(view->CreateKey("software\\kvdbclients\\d", key, err), RegStatus::Ok);
    EXPECT_EQ(view->SetValue(key, "server", kRegSz, TextData("x"), err), RegStatus::Ok);
    EXPECT_EQ(view->CloseKey(key, err), RegStatus::AccessDenied);
    ASSERT_EQ(view->OpenKey("software\\kvdbclients", key, err), RegStatus::Ok);
    // A deletion does not wait for the close: DeleteKey itself gives the refusal, and closing the
    // handle then succeeds.
    EXPECT_EQ(view->DeleteKey(key, "a", err), RegStatus::AccessDenied);
    EXPECT_EQ(view->CloseKey(key, err), RegStatus::Ok);
    // Within the body the staged registry accepts CreateKey. The refusal is checked on the result
    // of Transact, the one that tells whether the store was changed.
    EXPECT_EQ(view->Transact(
                  [](Registry& staged, RegError& e) {
                      RegKeyHandle k = kNoRegKey;
                      EXPECT_EQ(staged.CreateKey("software\\kvdbclients\\e", k, e), RegStatus::Ok);
                      return staged.CloseKey(k, e);
                  },
                  err),
        RegStatus::AccessDenied);
    EXPECT_EQ(hive.Text(), before);
    // TearDown looks only at the registry of the fixture, so the view's handles are counted here.
    // The close that was refused above has to have given up its handle too.
    auto* viewHive = dynamic_cast<HiveRegistry*>(view.get());
    ASSERT_NE(viewHive, nullptr);
    EXPECT_EQ(viewHive->OpenHandles(), 0u);
}

// Runs each contract test once per kind of hive and puts the kind into the test's name. A new
// contract test needs no entry here; a new kind of hive does.
INSTANTIATE_TEST_SUITE_P(Hives, RegistryContract, ::testing::Values(HiveKind::Memory, HiveKind::File),
    [](const ::testing::TestParamInfo<HiveKind>& info) { return kvotest::HiveKindName(info.param); });

// ---- the hive file

TEST(FileRegistry, CreatedOnFirstWriteWithModeAndHeader)
{
    TempHive hive(HiveKind::File);
    const std::filesystem::path folder = hive.Path().parent_path();
    EXPECT_FALSE(hive.HasKey("software"));
    EXPECT_TRUE(hive.Registry().Check().Ok());
    EXPECT_FALSE(std::filesystem::exists(folder)) << "a read created the folder";

    // Under this mask a file created with 0644 would end as 0600, so the check below shows that
    // the mode is set apart from creation. The old mask is put back before the first assertion, so
    // that a failure does not leave it on for later tests.
    const mode_t oldMask = umask(077);
    hive.SetText("software\\kvdbclients\\x", "server", "db");
    umask(oldMask);
    struct stat st { };
    ASSERT_EQ(stat(hive.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(hive.Text(),
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\x]\n\"server\"=\"db\"\n\n");
    std::vector<std::string> names;
    // The complete list of names is compared: the lock file stays after a write, and the temporary
    // file does not.
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "hklm.reg", "hklm.reg.lock" }));
}

TEST(FileRegistry, ParsedHiveIsReusedUntilTheFileChanges)
{
    // Wraps the real file system and has no fault armed, so it serves as a counter. It is declared
    // before the hive, which uses it, and so is destroyed after it.
    FaultyFileSystem counting(DefaultFileSystem());
    TempHive hive(HiveKind::File, &counting);
    hive.Load(kHeader + "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\a]\n\"server\"=\"one\"\n");
    counting.ResetCounts();
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(hive.HasKey("software\\kvdbclients\\a"));
    // Fifty lookups cost one read and fifty stats. Each lookup asks whether the file has changed
    // and parses it again only if it has.
    EXPECT_EQ(counting.Calls(FsOp::ReadFile), 1);
    EXPECT_EQ(counting.Calls(FsOp::Stat), 50);

    // An edit by hand (a new file, as editors save) is seen at once.
    hive.Load(kHeader + "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\b]\n");
    EXPECT_FALSE(hive.HasKey("software\\kvdbclients\\a"));
    EXPECT_TRUE(hive.HasKey("software\\kvdbclients\\b"));
    // The counters were not reset after the first part, so 2 means one more read. The two lookups
    // after the edit share it.
    EXPECT_EQ(counting.Calls(FsOp::ReadFile), 2);

    // A write keeps the cache current without another parse by the reader.
    hive.SetText("software\\kvdbclients\\c", "server", "x");
    // Reset after the write, whose own reads are not the point. The lookup that follows has to be
    // answered from the hive that the write left in the cache.
    counting.ResetCounts();
    EXPECT_TRUE(hive.HasKey("software\\kvdbclients\\c"));
    EXPECT_EQ(counting.Calls(FsOp::ReadFile), 0);
}

TEST(FileRegistry, BadHiveIsNeitherReadNorOverwritten)
{
    TempHive hive(HiveKind::File);
    const std::string broken = kHeader + "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\a]\n\"server\"=\"db\n";
    hive.Load(broken);
    Registry& reg = hive.Registry();

    RegError err;
    RegKeyHandle key = kNoRegKey;
    EXPECT_EQ(reg.OpenKey("software\\kvdbclients", key, err), RegStatus::BadHive);
    RegError e = err;
    EXPECT_EQ(e.status, RegStatus::BadHive);
    EXPECT_EQ(e.file, hive.Path().string());
    EXPECT_EQ(e.line, 4);
    EXPECT_EQ(e.Text(), hive.Path().string() + ":4: missing closing quote");
    EXPECT_EQ(reg.Check().line, 4);

    // The failure comes with CreateKey already, before a value can be set. Writing a hive that was
    // not understood would replace the user's text, so the file has to stay as it is, fault
    // included.
    EXPECT_EQ(reg.CreateKey("software\\kvdbclients\\b", key, err), RegStatus::BadHive);
    EXPECT_EQ(hive.Text(), broken);

    // Fixed by hand, it reads again.
    hive.Load(kHeader + "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\a]\n\"server\"=\"db\"\n");
    EXPECT_TRUE(reg.Check().Ok());
    EXPECT_TRUE(hive.HasKey("software\\kvdbclients\\a"));
}

// A view never goes back to the file: it reads on when the file is broken or gone. A hive
// that does not parse gives no view.
TEST(FileRegistry, SnapshotViewOutlivesItsFileAndABadHiveGivesNone)
{
    TempHive hive(HiveKind::File);
    hive.Load(kHeader + "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\a]\n\"server\"=\"db\"\n");
    Registry& reg = hive.Registry();
    RegError error;
    const std::shared_ptr<Registry> view = reg.SnapshotView(error);
    ASSERT_NE(view, nullptr) << error.Text();

    const std::string broken = kHeader + "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\a]\n\"server\"=\"db\n";
    hive.Load(broken);
    RegKeyHandle key = kNoRegKey;
    EXPECT_EQ(reg.OpenKey("software\\kvdbclients\\a", key, error), RegStatus::BadHive);
    // The registry has parsed this hive successfully before, yet it must not fall back on that
    // older content. A view is given only for what the file holds now.
    const std::shared_ptr<Registry> none = reg.SnapshotView(error);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(error.status, RegStatus::BadHive);
    EXPECT_EQ(error.file, hive.Path().string());
    EXPECT_EQ(error.line, 4);

    // With the file gone, the view opens a key and reads its value from the tree it holds. Its
    // Check succeeds as well.
    std::filesystem::remove(hive.Path());
    ASSERT_EQ(view->OpenKey("software\\kvdbclients\\a", key, error), RegStatus::Ok);
    uint32_t type = 0;
    std::string data;
    EXPECT_EQ(view->QueryValue(key, "server", type, data, error), RegStatus::Ok);
    EXPECT_EQ(data, TextData("db"));
    EXPECT_EQ(view->CloseKey(key, error), RegStatus::Ok);
    EXPECT_TRUE(view->Check().Ok());
}

TEST(FileRegistry, UnreadableHiveIsAnIoError)
{
    TempHive hive(HiveKind::File);
    // Reading a directory gives EISDIR for any user. Taking away read permission would not do,
    // because root can read the file all the same.
    std::filesystem::create_directories(hive.Path()); // a folder where the file should be
    const RegError e = hive.Registry().Check();
    EXPECT_EQ(e.status, RegStatus::IoError);
    EXPECT_EQ(e.sysError, EISDIR);
    EXPECT_EQ(e.file, hive.Path().string());
    RegError err;
    RegKeyHandle key = kNoRegKey;
    // A hive that cannot be read must not be taken for a missing one. A missing file is an empty
    // hive and may be created; here that would lose content.
    EXPECT_EQ(hive.Registry().CreateKey("software\\x", key, err), RegStatus::IoError);
}

// Every step of a write fails in turn (each kind of call once, then the n-th call of any
// kind for n = 1, 2, ... until a write meets no fault): after each failure the file holds
// exactly the text it held before and no temporary file is left.
TEST(FileRegistry, FailureAtEachStepLeavesTheOldHive)
{
    // Each of these has to be called at least once by a write. A step that the write no longer
    // makes fails the struck check below, and its entry has to go from this list.
    const FsOp steps[] = { FsOp::CreateDirs, FsOp::LockFile, FsOp::ReadFile, FsOp::CreateTempFile,
        FsOp::Append, FsOp::Sync, FsOp::Close, FsOp::SetMode, FsOp::Rename, FsOp::SyncDir };
    for (const bool existed : { true, false }) {
        for (const int error : { EIO, ENOSPC }) {
            SCOPED_TRACE(
                std::string(existed ? "over a hive" : "first write") + ", errno " + std::to_string(error));
            FaultyFileSystem faulty(DefaultFileSystem());
            TempHive hive(HiveKind::File, &faulty);
            if (existed)
                hive.SetText("software\\kvdbclients\\a", "server", "old");
            std::set<std::string> failures;
            bool clean = false;
            // Rounds 0 to 9 fail the first call of one named step each. From round 10 on any call
            // counts and nth is round - 9, so round 12 fails the third call. The bound of 100 more
            // rounds stops the loop if a write never runs without a fault.
            for (std::size_t round = 0; !clean && round < std::size(steps) + 100; ++round) {
                const bool sweep = round >= std::size(steps);
                const FsOp op = sweep ? FsOp::Any : steps[round];
                const int nth = sweep ? static_cast<int>(round - std::size(steps)) + 1 : 1;
                // The text is read before the fault is armed, since reading goes through the same
                // file system and would use the fault up. The value differs in each round, so an
                // old value cannot pass for the new one.
                const std::string before = hive.Text();
                const std::string value = "v" + std::to_string(round);
                faulty.Arm(op, nth, error);
                RegError err;
                RegKeyHandle key = kNoRegKey;
                RegStatus st = hive.Registry().CreateKey("software\\kvdbclients\\a", key, err);
                // The fault may strike in CreateKey, which reads the hive, or in CloseKey, which
                // writes it. In the first case there is no handle, and st already holds the
                // failure.
                if (st == RegStatus::Ok) {
                    EXPECT_EQ(
                        hive.Registry().SetValue(key, "server", kRegSz, TextData(value), err), RegStatus::Ok);
                    st = hive.Registry().CloseKey(key, err);
                }
                // Whether the fault was met is asked before Disarm. The fault is then taken away
                // so that the checks below read the hive undisturbed.
                const bool struck = faulty.Struck();
                faulty.Disarm();
                if (!sweep) {
                    ASSERT_TRUE(struck) << "round " << round;
                }
                // A write that met no fault has made fewer calls than nth, so every call has had
                // its turn and the loop can end.
                clean = !struck;
                std::vector<std::string> names;
                // The listing goes through the plain file system. It fails when the folder does
                // not exist yet, as after a first write that could not create it, and then there
                // is nothing to look for.
                if (DefaultFileSystem().ListDir(hive.Path().parent_path().string(), names) == 0) {
                    for (const std::string& name : names)
                        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "round " << round << ": " << name;
                }
                uint32_t type = 0;
                std::string data;
                if (st == RegStatus::Ok) {
                    // Faults in best-effort steps (clearing stale files, refreshing the
                    // cache) do not fail a write.
                    ASSERT_TRUE(sweep) << "round " << round;
                    // A reported success has to mean that the new value is in the hive, even when
                    // a fault struck on the way.
                    ASSERT_TRUE(hive.GetValue("software\\kvdbclients\\a", "server", type, data));
                    EXPECT_EQ(data, TextData(value)) << "round " << round;
                    continue;
                }
                failures.insert(err.message);
                // This holds for a failed SyncDir as well, though it is listed after Rename: a
                // reported failure leaves the old text in the file.
                EXPECT_EQ(hive.Text(), before)
                    << "round " << round << " " << err.message;
            }
            EXPECT_TRUE(clean);
            // Every step has to have reported itself under its own wording at least once. The
            // slash begins the absolute path of a file and keeps "cannot sync /" apart from
            // "cannot sync the folder".
            for (const char* step : { "cannot create the folder", "cannot lock", "cannot read the hive",
                     "cannot create a temporary file", "cannot write /", "cannot sync /", "cannot close /",
                     "cannot set the mode", "cannot rename over the hive", "cannot sync the folder" }) {
                EXPECT_TRUE(std::any_of(failures.begin(), failures.end(), [&](const std::string& s) {
                    return s.rfind(step, 0) == 0;
                })) << step;
            }
        }
    }
}

TEST(FileRegistry, TemporaryFilesOfDeadWritersAreCleared)
{
    TempHive hive(HiveKind::File);
    hive.SetText("software\\x", "a", "1");
    const std::filesystem::path folder = hive.Path().parent_path();
    // A temporary name is a dot, the hive's name, ".tmp-" and six characters. Each stream is a
    // temporary object, so the file is written and closed by the end of the statement.
    for (const char* stale : { ".hklm.reg.tmp-AbC123", ".hklm.reg.tmp-zzzzzz" })
        std::ofstream(folder / stale) << "half a hive";
    // It has ".tmp-" in its name but does not begin with the hive's name. Clearing by ".tmp-"
    // alone would delete files that belong to others.
    std::ofstream(folder / "unrelated.tmp-1") << "kept";
    hive.SetText("software\\x", "a", "2");
    std::vector<std::string> names;
    ASSERT_EQ(DefaultFileSystem().ListDir(folder.string(), names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "hklm.reg", "hklm.reg.lock", "unrelated.tmp-1" }));
}

// Uses stat, so for a link it gives the mode of the target. The mask keeps the permission bits
// with setuid, setgid and sticky, and drops the file type.
mode_t ModeOf(const std::filesystem::path& path)
{
    struct stat st { };
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A hive reached through a symbolic link is changed where the link leads, with the mode (and,
// where the writer may set it, the owner) the file had.
TEST(FileRegistry, WritesThroughALinkAndKeepsModeAndOwner)
{
    kvotest::TempDir dir;
    const std::filesystem::path managed = dir / "managed" / "hklm.reg";
    const std::filesystem::path link = dir / "etc" / "kvo" / "hklm.reg";
    std::filesystem::create_directories(managed.parent_path());
    std::filesystem::create_directories(link.parent_path());
    {
        // The stream is a temporary object and closes at the end of the statement, so the whole
        // text is in the file before its mode is changed and the registry reads it.
        std::ofstream(managed) << kHeader << "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\a]\n\"server\"=\"old\"\n";
    }
    ASSERT_EQ(chmod(managed.c_str(), 0600), 0);
    // Only root may give a file to another owner, so the owner part of the test is left out for
    // other users.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(managed.c_str(), 65534, 65534), 0);
    }
    // A relative target counts from the folder of the link: from etc/kvo two levels up and then
    // into managed. Resolving it from the working directory would lead elsewhere.
    std::filesystem::create_symlink("../../managed/hklm.reg", link);

    FileRegistry reg(link.string());
    RegError err;
    RegKeyHandle key = kNoRegKey;
    ASSERT_EQ(reg.CreateKey("software\\kvdbclients\\a", key, err), RegStatus::Ok);
    ASSERT_EQ(reg.SetValue(key, "server", kRegSz, TextData("new"), err), RegStatus::Ok);
    ASSERT_EQ(reg.CloseKey(key, err), RegStatus::Ok) << err.Text();

    // Renaming a new file onto the path of the link would replace the link and leave the managed
    // file old. The rename has to go to the resolved path.
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link was replaced";
    // Reads the managed file by its own path and not through the registry, so a cached hive cannot
    // hide that the file was left unchanged.
    RegHive written = MustParseHive([&] {
        std::ifstream in(managed);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }());
    ASSERT_NE(ValueAt(written, "software\\kvdbclients\\a", "server"), nullptr);
    EXPECT_EQ(ValueAt(written, "software\\kvdbclients\\a", "server")->data, TextData("new"));
    EXPECT_EQ(ModeOf(managed), 0600u);
    EXPECT_EQ(ModeOf(managed.string() + ".lock"), 0600u) << "the lock file grants more than the hive";
    // The lock file stands beside the target and not beside the link. Writers that come through
    // the link and writers that use the real path therefore meet at one lock.
    EXPECT_FALSE(std::filesystem::exists(link.string() + ".lock"));
    if (root) {
        struct stat st { };
        ASSERT_EQ(stat(managed.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }

    // A dangling link gets its target created; only a new hive gets the documented mode.
    const std::filesystem::path dangling = dir / "etc" / "kvo" / "other.reg";
    // Neither the target nor its folder "new" exists. The write has to create the folder where the
    // link leads.
    std::filesystem::create_symlink("../../managed/new/other.reg", dangling);
    FileRegistry fresh(dangling.string());
    ASSERT_EQ(fresh.CreateKey("software\\x", key, err), RegStatus::Ok);
    ASSERT_EQ(fresh.CloseKey(key, err), RegStatus::Ok) << err.Text();
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    EXPECT_EQ(ModeOf(dir / "managed" / "new" / "other.reg"), 0644u);
    EXPECT_EQ(ModeOf(dir / "managed" / "new" / "other.reg.lock") & 0007, 0u) << "others may hold the lock";
}

TEST(FileRegistry, LockFileGrantsNoMoreThanTheHive)
{
    TempHive hive(HiveKind::File);
    const std::string lock = hive.Path().string() + ".lock";
    hive.SetText("software\\x", "a", "1");
    // The hive is 0644 and the lock 0640: the bits for others are dropped even though the hive
    // lets them read. With a hive of 0600 below, the lock follows to 0600.
    EXPECT_EQ(ModeOf(lock), 0640u);
    // A lock file left world-writable by an older writer is tightened.
    ASSERT_EQ(chmod(lock.c_str(), 0666), 0);
    hive.SetText("software\\x", "a", "2");
    EXPECT_EQ(ModeOf(lock), 0640u);
    ASSERT_EQ(chmod(hive.Path().c_str(), 0600), 0);
    hive.SetText("software\\x", "a", "3");
    EXPECT_EQ(ModeOf(lock), 0600u);
    EXPECT_EQ(ModeOf(hive.Path()), 0600u) << "a write reset the hive's mode";
}

// Another process holds the lock: a writer waits the lock wait, then fails naming the lock
// file and the holder, and the hive stays as it was. Once the lock is free it writes.
TEST(FileRegistry, LockHeldByAnotherProcessFailsAfterTheWait)
{
    TempHive hive(HiveKind::File);
    hive.SetText("software\\x", "a", "1");
    const std::string before = hive.Text();
    const std::string lockPath = hive.Path().string() + ".lock";
    // Two pipes order the two processes. The child writes to held once it has the lock, and the
    // parent ends the child's wait by closing its end of release.
    int held[2];
    int release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        // The child has to close its copy of the write end. Its read of release ends only when no
        // write end is open anywhere, so with this copy left open it would wait for itself.
        close(release[1]);
        close(held[0]);
        // Opened without O_CREAT: the lock file exists because SetText above has written the hive.
        // The child leaves with _exit, so it runs none of the test program's cleanup.
        const int fd = open(lockPath.c_str(), O_RDWR);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            _exit(1);
        const char c = 1;
        (void)!write(held[1], &c, 1);
        char r;
        (void)!read(release[0], &r, 1); // until the test closes its end
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    // With the parent's copy closed, a child that exits without the lock ends the read below with
    // 0 bytes, and the test fails instead of hanging.
    close(held[1]);
    close(release[0]);
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1) << "the holder did not take the lock";

    FileRegistry reg(hive.Path().string());
    // 100 milliseconds instead of the default of 10000, so the expected failure comes soon.
    reg.SetLockWait(100);
    RegError err;
    RegKeyHandle key = kNoRegKey;
    // CreateKey succeeds while the lock is held elsewhere. The lock is needed by the close, which
    // is where the wait and the failure appear.
    ASSERT_EQ(reg.CreateKey("software\\x", key, err), RegStatus::Ok);
    ASSERT_EQ(reg.SetValue(key, "a", kRegSz, TextData("2"), err), RegStatus::Ok);
    EXPECT_EQ(reg.CloseKey(key, err), RegStatus::IoError);
    const RegError e = err;
    EXPECT_EQ(e.sysError, ETIMEDOUT);
    const std::string text = e.Text();
    EXPECT_NE(text.find("the lock file " + lockPath + " is held by process " + std::to_string(holder)),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("KVO_REGISTRY_LOCK_WAIT"), std::string::npos) << text;
    EXPECT_EQ(hive.Text(), before);

    close(release[1]);
    int status = 0;
    // Waiting for the child makes sure it has exited and its lock is gone before the next write.
    // Its status of 0 also shows that it did take the lock.
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(held[0]);
    // The failed close ended the earlier handle and its gathered changes, so the retry starts
    // again from CreateKey.
    ASSERT_EQ(reg.CreateKey("software\\x", key, err), RegStatus::Ok);
    ASSERT_EQ(reg.SetValue(key, "a", kRegSz, TextData("2"), err), RegStatus::Ok);
    EXPECT_EQ(reg.CloseKey(key, err), RegStatus::Ok) << err.Text();
}

TEST(FileRegistry, LockWaitSetting)
{
    const char* old = std::getenv("KVO_REGISTRY_LOCK_WAIT");
    // Copied because setenv may invalidate the pointer that getenv gave. The pointer itself is
    // used later only to tell an unset variable from an empty one.
    const std::string saved = old ? old : "";
    struct Case {
        const char* value; // nullptr: unset
        int64_t ms;
    } cases[] = { { nullptr, 10000 }, { "", 10000 }, { "2.5", 2500 }, { "0", 0 }, { "abc", 10000 },
        { "-1", 10000 }, { "3s", 10000 } };
    // The setting is in seconds and the result in milliseconds, so "2.5" gives 2500. Zero is valid
    // and means no waiting. Text that is not a whole number or fraction, such as "3s", and
    // negative numbers fall back to 10000.
    for (const Case& c : cases) {
        if (c.value)
            setenv("KVO_REGISTRY_LOCK_WAIT", c.value, 1);
        else
            unsetenv("KVO_REGISTRY_LOCK_WAIT");
        EXPECT_EQ(DefaultHiveLockWaitMs(), c.ms) << (c.value ? c.value : "unset");
        // The registry object is built after the variable is set, and takes its wait from it.
        // SetLockWait can still change it for one object.
        EXPECT_EQ(FileRegistry("x.reg").LockWait(), c.ms);
    }
    if (old)
        setenv("KVO_REGISTRY_LOCK_WAIT", saved.c_str(), 1);
    else
        unsetenv("KVO_REGISTRY_LOCK_WAIT");
}

// A key path of `depth` names below the root, each name `name`.
std::string DeepPath(std::size_t depth, const std::string& name)
{
    // DeepPath(3, "k") gives k\k\k: the separator goes before each name but the first. A depth of
    // 0 gives the empty path, which is the root.
    std::string path;
    for (std::size_t i = 0; i < depth; ++i)
        path += (i ? "\\" : "") + name;
    return path;
}

// Keys deeper than 512 levels are refused with their line; a tree of the deepest kind allowed
// is read, written and taken apart without recursion and written without its ancestors
// blowing it up.
TEST(RegHive, DeepKeysAreRefusedWithTheirLine)
{
    // 512 levels are exactly the limit, so this one has to parse and its value has to be found.
    // The root does not count as a level.
    const std::string ok = kHeader + "; deepest\n[HKEY_LOCAL_MACHINE\\" + DeepPath(512, "k") + "]\n\"v\"=\"1\"\n";
    RegHive hive = MustParseHive(ok);
    EXPECT_NE(ValueAt(hive, DeepPath(512, "k"), "v"), nullptr);

    RegHive refused;
    RegParseError err;
    EXPECT_FALSE(ParseHive(kHeader + "[HKEY_LOCAL_MACHINE\\a]\n[HKEY_LOCAL_MACHINE\\" + DeepPath(513, "k") + "]\n",
        refused, err));
    EXPECT_EQ(err.line, 4);
    EXPECT_EQ(err.message, "key deeper than 512 levels");
    // What crashed every reader: a 350 KB chain of one-letter names.
    EXPECT_FALSE(ParseHive(kHeader + "[HKEY_LOCAL_MACHINE\\" + DeepPath(175000, "a") + "]\n", refused, err));
    EXPECT_EQ(err.line, 3);

    EXPECT_TRUE(IsValidRegKeyPath(DeepPath(512, "k")));
    EXPECT_FALSE(IsValidRegKeyPath(DeepPath(513, "k")));
    // The limit holds for calls as well as for files. Without it a program could store a key
    // through CreateKey that the parser would then refuse to read.
    MemoryRegistry reg;
    RegKeyHandle key = kNoRegKey;
    RegError regErr;
    EXPECT_EQ(reg.CreateKey(DeepPath(513, "k"), key, regErr), RegStatus::InvalidArgument);

    // The longest names at the deepest level: only the key with values is written, not each
    // of its 511 ancestors on a line of its own.
    const std::string longName(255, 'n');
    const std::string deep = kHeader + "[HKEY_LOCAL_MACHINE\\" + DeepPath(512, longName) + "]\n\"v\"=\"1\"\n";
    const std::string written = WriteHive(MustParseHive(deep));
    // 512 names of 255 bytes make a path of about 131 KB. A line for each ancestor would add up to
    // about 33 MB, while one line for the deepest key stays near the size of the input.
    EXPECT_LT(written.size(), 2 * deep.size());
    EXPECT_EQ(WriteHive(MustParseHive(written)), written);
}

TEST(FileRegistry, DeepKeyIsNamedWithFileAndLine)
{
    TempHive hive(HiveKind::File);
    const std::string deep = kHeader + "[HKEY_LOCAL_MACHINE\\" + DeepPath(600, "x") + "]\n";
    hive.Load(deep);
    const RegError e = hive.Registry().Check();
    EXPECT_EQ(e.status, RegStatus::BadHive);
    EXPECT_EQ(e.Text(), hive.Path().string() + ":3: key deeper than 512 levels");
    RegError err;
    RegKeyHandle key = kNoRegKey;
    // The key asked for has nothing to do with the deep one, but a write stores the whole hive. It
    // is refused, and the file keeps the text that somebody has to correct.
    EXPECT_EQ(hive.Registry().CreateKey("software\\x", key, err), RegStatus::BadHive);
    EXPECT_EQ(hive.Text(), deep);
}

TEST(RegText, CouldStartRegTextTellsAtTheFirstBlock)
{
    // The prefix may end anywhere, so half a heading, half a byte-order mark or blank lines still
    // count as possible. A complete first line that is no heading settles it, and so does text
    // after REGEDIT4. Strings with embedded zeros give their length, which would otherwise end at
    // the first zero.
    const struct {
        std::string prefix;
        bool could;
    } cases[] = {
        { "", true }, { "\n \r\n", true }, { "Windows Registry Editor Version 5.00\n[x", true },
        { "Windows Reg", true }, { "REGEDIT4", true }, { "  REGEDIT4  \r\n", true },
        { "\xEF\xBB\xBFREGEDIT4\n", true }, { "\xEF\xBB", true }, { std::string("\xFF\xFER\0E\0G\0", 8), true },
        { std::string(64, '\0'), false }, { "REGEDIT5\n", false }, { "REGEDIT4 x\n", false },
        { "[HKEY_LOCAL_MACHINE\\x]\n", false }, { std::string("\xFF\xFEX\0", 4), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(CouldStartRegText(c.prefix), c.could) << ::testing::PrintToString(c.prefix);
}

TEST(FileRegistry, HugeOrSpecialFilesAreRefusedUnread)
{
    TempHive hive(HiveKind::File);
    std::filesystem::create_directories(hive.Path().parent_path());
    std::ofstream(hive.Path()) << kHeader;
    // Growing the file with resize_file sets its size without writing that much data. One byte
    // over the limit is enough, and the refusal has to come from the size, before the content is
    // read.
    std::filesystem::resize_file(hive.Path(), kRegMaxHiveBytes + 1);
    RegError e = hive.Registry().Check();
    EXPECT_EQ(e.status, RegStatus::IoError);
    EXPECT_EQ(e.sysError, EFBIG);
    EXPECT_EQ(e.Text(), hive.Path().string() + ": the hive is larger than 256 MiB, the most a hive may hold");
    RegError err;
    RegKeyHandle key = kNoRegKey;
    // A write has to read the hive first, so it meets the same refusal and does not replace the
    // large file.
    EXPECT_EQ(hive.Registry().CreateKey("software\\x", key, err), RegStatus::IoError);

    // This device never ends, so reading it to the end would not return. The check of the file
    // type has to come before the first read; a size check alone would not help, since a device
    // has no meaningful size.
    FileRegistry device("/dev/zero");
    e = device.Check();
    EXPECT_EQ(e.status, RegStatus::IoError);
    EXPECT_EQ(e.Text(), "/dev/zero: the hive is not a regular file");
}

} // namespace
