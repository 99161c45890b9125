// The credential scrambler: rotation rules, agreement with the engine's scrambler (both
// sides of the user table must read the same bytes), and how the deployment's key is read.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include "KvoCliStl/KvScrambler.h"
#include "KvoUtils/KvoUtils.h"
#include "kvodbcli/catalogue/KvScrambler.h"
#include "support/TempDir.h"

namespace {

// Returns 256 bytes in which the byte at index i has the value i. A scrambler picks its key digit
// by position, so with an 8-digit key each digit is applied to 32 different values.
std::string AllBytes()
{
    std::string s(256, '\0');
    for (int i = 0; i < 256; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<char>(i);
    return s;
}

TEST(KvScrambler, UnscrambleUndoesScrambleForEveryByte)
{
    // Each key has at least one digit that is not a multiple of 8, otherwise the scrambled text
    // would equal the input and the inequality below would fail. With "00000001" just positions 7,
    // 15, 23 and so on change: the byte 0x07 at position 7 becomes 0x83.
    for (const char* key : { "12345678", "90817263", "00000001", "99999999" }) {
        const KvScrambler s(key);
        const std::string all = AllBytes();
        const std::string scrambled = s.Scrambled(all);
        EXPECT_NE(scrambled, all) << key;
        EXPECT_EQ(s.Unscrambled(scrambled), all) << key;
    }
}

TEST(KvScrambler, RotatesByTheKeyDigitAtEachPosition)
{
    struct Case {
        const char* key;
        uint8_t in;
        std::size_t pos; // position of the byte in a run of equal bytes
        uint8_t scrambled;
    };
    const Case cases[] = {
        { "01234567", 0x81, 0, 0x81 }, // digit 0: unchanged
        { "81234567", 0x81, 0, 0x81 }, // digit 8: a full rotation
        { "01234567", 0x81, 1, 0xC0 }, // right by 1: low bit to the top
        { "01234567", 0x01, 4, 0x10 }, // right by 4
        { "91234567", 0x02, 0, 0x01 }, // 9 is one rotation
        { "01234567", 0x80, 9, 0x40 }, // position 9 uses digit 1 (modulo the key length)
    };
    for (const Case& c : cases) {
        const KvScrambler s(c.key);
        // The run has to start at position 0 and reach c.pos, because the digit depends on the
        // offset in the buffer. For position 9 it is 10 bytes long and the last one is checked.
        std::string bytes(c.pos + 1, static_cast<char>(c.in));
        s.Scramble(bytes.size(), reinterpret_cast<uint8_t*>(bytes.data()));
        EXPECT_EQ(static_cast<uint8_t>(bytes[c.pos]), c.scrambled) << c.key << " at " << c.pos;
        // Undoes the rotation in the same buffer, again from its first byte, so each byte meets
        // the digit that scrambled it.
        s.Unscramble(bytes.size(), reinterpret_cast<uint8_t*>(bytes.data()));
        EXPECT_EQ(static_cast<uint8_t>(bytes[c.pos]), c.in) << c.key << " at " << c.pos;
    }
}

TEST(KvScrambler, NoKeyLeavesBytesAlone)
{
    const KvScrambler none;
    EXPECT_EQ(none.KeyLength(), 0u);
    EXPECT_EQ(none.Scrambled("DEMO"), "DEMO");
    EXPECT_EQ(none.Unscrambled("DEMO"), "DEMO");
}

TEST(KvScrambler, AgreesWithTheEngine)
{
    const std::string all = AllBytes();
    // "80808080" holds just the digits 0 and 8, so it checks that both sides take 8 as a full
    // turn.
    for (const char* key : { "12345678", "98765432", "80808080" }) {
        const KvScrambler ours(key);
        EXPECT_EQ(ours.Scrambled(all), kvodb::Scrambled(key, all)) << key;
        EXPECT_EQ(ours.Unscrambled(all), kvodb::Unscrambled(key, all)) << key;
    }
}

// ---- the key setting

std::map<std::string, std::string>& Env()
{
    // Shared by the tests and FakeEnv, which receives a name and has no other way to reach the
    // values. It outlives a single test, so the fixture empties it.
    static std::map<std::string, std::string> env;
    return env;
}

// Gives null for an unset name, as getenv does. The pointer leads into the map's own string, so it
// is good until that entry changes or is erased.
const char* FakeEnv(const char* name)
{
    const auto it = Env().find(name);
    return it == Env().end() ? nullptr : it->second.c_str();
}

class ScramblerKeySetting : public ::testing::Test {
protected:
    void SetUp() override { Env().clear(); }
    void TearDown() override { Env().clear(); }

    std::string KeyFile(const std::string& content, mode_t mode)
    {
        const std::string path = (dir_ / "scrambler.key").string();
        // The stream is a temporary that closes at the end of this statement, so the content is
        // written out before the mode changes and the key is read.
        std::ofstream(path, std::ios::trunc) << content;
        ::chmod(path.c_str(), mode);
        Env()[KvScrambler::kKeyFileEnv] = path;
        return path;
    }

    // The text of the error reading the key throws; empty when it throws none.
    static std::string Refusal()
    {
        // Exceptions of other types are not caught and fail the test.
        try {
            (void)KvScrambler::FromSetting(kvoplatform::DefaultFileSystem(), FakeEnv);
        } catch (const KvoExceptBase& e) {
            EXPECT_EQ(e.GetCode(), 2041);
            return e.what();
        }
        // An empty text contains none of the expected names, so a key that is wrongly accepted
        // fails the caller's search.
        return {};
    }

    kvotest::TempDir dir_;
};

TEST_F(ScramblerKeySetting, TheVariableComesFirst)
{
    // Both sources are set, with different keys. Both start with digit 1, so 'A' scrambles alike
    // and the 'B' at position 1 tells them apart: rotated by 2 or by 1.
    KeyFile("11111111\n", 0600);
    Env()[KvScrambler::kKeyEnv] = "12345678";
    const KvScrambler s = KvScrambler::FromSetting(kvoplatform::DefaultFileSystem(), FakeEnv);
    EXPECT_EQ(s.Scrambled("AB"), KvScrambler("12345678").Scrambled("AB"));
}

TEST_F(ScramblerKeySetting, TheKeyFileIsReadWithoutTheVariable)
{
    // The key ends before the trailing blanks, the carriage return and the second line, which
    // leaves 8 digits. A read-only file is enough.
    KeyFile("87654321  \r\nrest\n", 0400);
    const KvScrambler s = KvScrambler::FromSetting(kvoplatform::DefaultFileSystem(), FakeEnv);
    EXPECT_EQ(s.KeyLength(), 8u);
    EXPECT_EQ(s.Scrambled("USER"), KvScrambler("87654321").Scrambled("USER"));
}

TEST_F(ScramblerKeySetting, MissingOrMalformedKeysFailClosedNamingTheSetting)
{
    struct Case {
        const char* what;
        const char* envKey; // null: unset
        const char* fileContent; // null: no file
        mode_t mode;
        const char* named; // the text names this
    };
    const Case cases[] = {
        { "variable too short", "1234567", nullptr, 0, "KVODB_SCRAMBLER_KEY" },
        { "variable not digits", "1234567a", nullptr, 0, "KVODB_SCRAMBLER_KEY" },
        { "no file", nullptr, nullptr, 0, "KVODB_SCRAMBLER_KEY_FILE" },
        { "file not digits", nullptr, "abcdefgh\n", 0600, "scrambler.key" },
        { "file too long", nullptr, "123456789\n", 0600, "scrambler.key" },
        { "file empty", nullptr, "", 0600, "scrambler.key" },
        { "file readable by others", nullptr, "12345678\n", 0644, "chmod 600" },
    };
    for (const Case& c : cases) {
        // A variable left from an earlier case would be used before the key file and hide what
        // this case tests.
        Env().clear();
        if (c.envKey)
            Env()[KvScrambler::kKeyEnv] = c.envKey;
        if (c.fileContent)
            KeyFile(c.fileContent, c.mode);
        else
            Env()[KvScrambler::kKeyFileEnv] = (dir_ / "missing.key").string();
        const std::string text = Refusal();
        EXPECT_NE(text.find(c.named), std::string::npos) << c.what << ": " << text;
    }
}

} // namespace
