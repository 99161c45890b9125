/*
 * Checks the 251-byte connection record and the settings store that keeps such records as registry
 * values, on a hive in memory and on a hive file. Values are mostly put in on one side and looked
 * at on the other, as raw hive data or through KvConn, so that reading and writing are not tested
 * only against each other. Records are filled with a non-zero byte before a read to expose bytes
 * left untouched. A second KvConn on the same registry plays another writer in the snapshot tests.
 * The last part uses damaged files, injected failures and forked writers, whose records repeat one
 * round number in many fields so that a mixture of two writes shows.
 */
#include "KvoCliStl/KvConn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "KvoUtils/KvoUtils.h"
#include "support/TempHive.h"

using namespace kvoplatform;
using kvotest::ConnectionKey;
using kvotest::HiveKind;
using kvotest::TempHive;
using kvotest::TestConnection;
using kvotest::TextData;

namespace {

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro under its address sanitizer. The constant only lowers the number of writes
// in TwoWritersLoseNothing.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// With a byte other than zero, a field that a read leaves alone keeps the pattern and is not
// mistaken for one that was set to zero.
KvConnParams Filled(unsigned char byte)
{
    KvConnParams p;
    std::memset(&p, byte, sizeof p);
    return p;
}

// Looks at the raw bytes, so it also covers spare and whatever stands behind a text's terminator.
bool AllZero(const KvConnParams& p)
{
    const auto* b = reinterpret_cast<const unsigned char*>(&p);
    return std::all_of(b, b + sizeof p, [](unsigned char c) { return c == 0; });
}

// Starts from an empty list because ListConnections appends to the one it is given.
StrVector List(const KvConn& conn)
{
    StrVector names;
    conn.ListConnections(names);
    return names;
}

// Parses the hive's text on its own instead of asking KvConn, which yields the names in stored
// order and includes values the record does not know. A key that does not exist gives an empty
// list.
std::vector<std::string> ValueNames(TempHive& hive, const std::string& name)
{
    RegHive stored;
    RegParseError err;
    EXPECT_TRUE(ParseHive(hive.Text(), stored, err)) << err.message;
    std::vector<std::string> names;
    if (const RegHiveKey* key = stored.root.FindPath(ConnectionKey(name)))
        for (const RegValue& v : key->Values())
            names.push_back(v.name);
    return names;
}

// ---- the record

TEST(KvConnParams, IntegersAreLittleEndianAtTheirOffsets)
{
    KvConnParams p = Filled(0);
    p.size = 251;
    p.timeout = -2;
    p.processid = 0x01020304;
    p.regowlpages = 0xA0B0C0D0;
    const auto* b = reinterpret_cast<const unsigned char*>(&p);
    // 251 is 0xFB and fits the first byte, so the size at offset 0 is stored as FB followed by
    // zeros.
    EXPECT_EQ(b[0], 251);
    EXPECT_EQ(b[1], 0);
    // The time-out occupies the offsets 207 to 210; -2 is 0xFFFFFFFE, so FE comes first and FF
    // three times after it.
    EXPECT_EQ(b[207], 0xFE);
    for (int i = 208; i < 211; ++i)
        EXPECT_EQ(b[i], 0xFF) << i;
    // The process id takes 203 to 206, directly before the time-out, with 0x04 as its lowest byte.
    EXPECT_EQ(b[203], 0x04);
    EXPECT_EQ(b[206], 0x01);
    // The last four bytes of the record, 247 to 250: 0xA0B0C0D0 begins with D0 and ends with A0.
    EXPECT_EQ(b[247], 0xD0);
    EXPECT_EQ(b[250], 0xA0);
    EXPECT_EQ(p.timeout.Get(), -2);
    EXPECT_EQ(static_cast<uint32_t>(p.regowlpages), 0xA0B0C0D0u);
}

TEST(KvConnParams, TextFieldsCountBytes)
{
    KvConnParams p = Filled(0x55);
    // 31 bytes plus the terminator are the most that a 32-byte field holds.
    EXPECT_TRUE(KvSetFieldText(p.server, std::string(31, 'x')));
    EXPECT_EQ(KvFieldText(p.server), std::string(31, 'x'));
    EXPECT_EQ(p.server[31], '\0');
    // 16 two-byte letters are 32 bytes: refused, the field unchanged.
    std::string wide;
    // The letter takes two bytes in UTF-8, so 16 of them already leave no room for the terminator,
    // although they are far fewer than 32 characters.
    for (int i = 0; i < 16; ++i)
        wide += "ő";
    EXPECT_FALSE(KvSetFieldText(p.server, wide));
    EXPECT_EQ(KvFieldText(p.server), std::string(31, 'x'));
    EXPECT_TRUE(KvSetFieldText(p.service, ""));
    // Setting a text clears the rest of the field too: none of the 0x55 bytes may be left after an
    // empty text.
    EXPECT_EQ(std::count(p.service, p.service + 32, '\0'), 32);
    // A field without a terminator reads as all its 32 bytes, never beyond.
    EXPECT_EQ(KvFieldText(p.spare), std::string(32, '\x55'));
}

// ---- the settings store on both hives

class KvConnStore : public ::testing::TestWithParam<HiveKind> {
protected:
    // Each TEST_P runs once for the memory hive and once for the hive file, with the kind supplied
    // by the instantiation further down.
    TempHive hive { GetParam() };
    // The name has exactly 15 bytes, the longest that the record takes;
    // ComputerNameOfMoreThan15BytesIsLeftEmpty tries one byte more.
    FixedHostFacts host { "WORKSTATION-015", 4242 };
    KvConn conn { hive.Registry(), host };
};

// For tests that care about the names only; the other settings keep the defaults of
// TestConnection.
TestConnection Named(const char* name)
{
    TestConnection c;
    c.name = name;
    return c;
}

// The numbers at the end are the flags 1, 1 and 0, the time-out 30, and 7 and 9 for regdbpages and
// regowlpages, different so that swapped fields show.
const TestConnection kProd { "Prod", "proddb", "db1.example", "admin", "rw", 1, 1, 0, 30, 7, 9 };

TEST_P(KvConnStore, MissingConnectionReadsFalseAndAllZero)
{
    KvConnParams p = Filled(0xAB);
    // The hive is still empty at this point, so not even the branch exists. The second read below
    // finds the branch but not the name, and both must clear the record.
    EXPECT_FALSE(conn.ReadParams("nothing", p));
    EXPECT_TRUE(AllZero(p));
    hive.AddConnection(kProd);
    p = Filled(0xAB);
    EXPECT_FALSE(conn.ReadParams("nothing", p));
    EXPECT_TRUE(AllZero(p));
    // On success these two hold 251 and 4, so a zero size also tells a cleared record from one
    // that was read.
    EXPECT_EQ(p.size.Get(), 0u);
    EXPECT_EQ(p.version.Get(), 0u);
}

TEST_P(KvConnStore, ReadFillsEveryField)
{
    hive.AddConnection(kProd);
    KvConnParams p = Filled(0xAB);
    ASSERT_TRUE(conn.ReadParams("PROD", p)); // names ignore case
    // Size and version are not among the stored values; the read supplies them itself.
    EXPECT_EQ(p.size.Get(), 251u);
    EXPECT_EQ(p.version.Get(), 4u);
    EXPECT_EQ(KvFieldText(p.user), "admin");
    // Comes from the host facts, like the process id below, and not from the hive.
    EXPECT_EQ(KvFieldText(p.computer), "WORKSTATION-015");
    EXPECT_EQ(KvFieldText(p.server), "db1.example");
    EXPECT_EQ(KvFieldText(p.service), "proddb");
    EXPECT_EQ(KvFieldText(p.openmode), "rw");
    EXPECT_EQ(p.useblob, 1);
    EXPECT_EQ(p.uselock, 1);
    EXPECT_EQ(p.enableevents, 0);
    EXPECT_EQ(p.processid.Get(), 4242u);
    EXPECT_EQ(p.timeout.Get(), 30);
    EXPECT_EQ(p.regdbpages.Get(), 7u);
    EXPECT_EQ(p.regowlpages.Get(), 9u);
    EXPECT_EQ(std::count(p.spare, p.spare + 32, '\0'), 32);
    EXPECT_EQ(std::count(p.password, p.password + 32, '\0'), 32);
    // The bytes after a text's terminator are zero.
    EXPECT_EQ(std::count(p.server + 11, p.server + 32, '\0'), 21);
    // A successful read also leaves the service in the connection object, not only in the record.
    EXPECT_EQ(conn.GetServiceName(), "proddb");
}

// One stored value, and what ReadParams makes of it.
struct ValueCase {
    const char* what;
    const char* value;
    // Stored with the data but not looked at by the read: the cases below include a dword taken as
    // text and a text taken as a flag.
    uint32_t type;
    std::string data;
    std::function<void(const KvConnParams&)> check;
};

TEST_P(KvConnStore, EachValueAsTheRecordTakesIt)
{
    // 16 letters of two bytes each are 32 bytes, one too many for a field that needs a terminator.
    std::string utf8Of32;
    for (int i = 0; i < 16; ++i)
        utf8Of32 += "ő";
    // Fills the 260-byte read limit exactly. The text is only "abc", because the zero behind it
    // ends the text and the 0x07 bytes after it do not count.
    std::string fits260(260, '\x07');
    fits260.replace(0, 4, std::string("abc\0", 4));
    // Worked numbers: 300 is 0x12C, and its low byte 0x2C is 44. 0xFFFFFFFB is -5 as a signed
    // value. The two bytes 10 01 make 0x0110, with the absent high bytes taken as zero. The dword
    // 0x00434241 lies in memory as 41 42 43 00 and therefore reads as "ABC". A text or value that
    // does not fit leaves the field at zero instead of being cut.
    const ValueCase cases[] = {
        { "31-byte server is taken", "server", kRegSz, TextData(std::string(31, 's')),
            [](const KvConnParams& p) { EXPECT_EQ(KvFieldText(p.server), std::string(31, 's')); } },
        { "32-byte server is ignored, not cut", "server", kRegSz, TextData(std::string(32, 's')),
            [](const KvConnParams& p) { EXPECT_EQ(KvFieldText(p.server), ""); } },
        { "16 two-byte letters are 32 bytes", "service", kRegSz, TextData(utf8Of32),
            [](const KvConnParams& p) { EXPECT_EQ(KvFieldText(p.service), ""); } },
        { "text without terminator", "openmode", kRegBinary, "abc",
            [](const KvConnParams& p) { EXPECT_EQ(KvFieldText(p.openmode), "abc"); } },
        { "text ends at its first zero", "defaultuser", kRegSz, std::string("ab\0cd\0", 6),
            [](const KvConnParams& p) { EXPECT_EQ(KvFieldText(p.user), "ab"); } },
        { "regdbpages 256 keeps its low byte", "regdbpages", kRegDword, RegDwordData(256),
            [](const KvConnParams& p) { EXPECT_EQ(p.regdbpages.Get(), 0u); } },
        { "regdbpages 255", "regdbpages", kRegDword, RegDwordData(255),
            [](const KvConnParams& p) { EXPECT_EQ(p.regdbpages.Get(), 255u); } },
        { "regowlpages 300 reads as 44", "regowlpages", kRegDword, RegDwordData(300),
            [](const KvConnParams& p) { EXPECT_EQ(p.regowlpages.Get(), 44u); } },
        { "useblob dword 1", "useblob", kRegDword, RegDwordData(1),
            [](const KvConnParams& p) { EXPECT_EQ(p.useblob, 1); } },
        { "flag takes the first byte only", "uselock", kRegDword, RegDwordData(0x100),
            [](const KvConnParams& p) { EXPECT_EQ(p.uselock, 0); } },
        { "type is ignored: text \"1\" as a flag", "enableevents", kRegSz, TextData("1"),
            [](const KvConnParams& p) { EXPECT_EQ(p.enableevents, '1'); } },
        { "type is ignored: dword as text", "server", kRegDword, RegDwordData(0x00434241),
            [](const KvConnParams& p) { EXPECT_EQ(KvFieldText(p.server), "ABC"); } },
        { "negative time-out", "timeout", kRegDword, RegDwordData(0xFFFFFFFB),
            [](const KvConnParams& p) { EXPECT_EQ(p.timeout.Get(), -5); } },
        { "short time-out data", "timeout", kRegBinary, "\x10\x01",
            [](const KvConnParams& p) { EXPECT_EQ(p.timeout.Get(), 0x110); } },
        { "empty data", "timeout", kRegBinary, "",
            [](const KvConnParams& p) { EXPECT_EQ(p.timeout.Get(), 0); } },
        { "260 bytes fit the buffer", "server", kRegBinary, fits260,
            [](const KvConnParams& p) { EXPECT_EQ(KvFieldText(p.server), "abc"); } },
        { "261 bytes are not read", "server", kRegBinary, fits260 + "x",
            [](const KvConnParams& p) { EXPECT_EQ(KvFieldText(p.server), ""); } },
        { "261-byte time-out is not read", "timeout", kRegBinary, std::string(261, '\x01'),
            [](const KvConnParams& p) { EXPECT_EQ(p.timeout.Get(), 0); } },
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The element's index gives each case a key of its own, so a value stored for one case
        // cannot be read in a later one.
        const std::string name = std::string("c") + std::to_string(&c - cases);
        hive.SetValue(ConnectionKey(name), c.value, c.type, c.data);
        // Filled anew for each case, so that an expected zero or empty text was put there by the
        // read.
        KvConnParams p = Filled(0xAB);
        ASSERT_TRUE(conn.ReadParams(name, p));
        c.check(p);
    }
}

TEST_P(KvConnStore, MissingValuesLeaveZerosAndWriteBackFillsThem)
{
    hive.SetText(ConnectionKey("sparse"), "server", "db9");
    KvConnParams p = Filled(0xAB);
    ASSERT_TRUE(conn.ReadParams("sparse", p));
    EXPECT_EQ(KvFieldText(p.server), "db9");
    EXPECT_EQ(KvFieldText(p.service), "");
    EXPECT_EQ(p.timeout.Get(), 0);
    EXPECT_EQ(p.useblob, 0);

    // Writing back what was read turns the absent values into stored ones, empty texts and zeros,
    // so the key no longer shows which settings it lacked.
    ASSERT_TRUE(conn.WriteParams("sparse", p));
    // The ten values in the order written; none of size, version, computer, spare,
    // processid or password.
    EXPECT_EQ(ValueNames(hive, "sparse"),
        (std::vector<std::string> { "server", "service", "defaultuser", "openmode", "useblob", "timeout",
            "enableevents", "uselock", "regdbpages", "regowlpages" }));
    // Texts are stored as REG_SZ and everything else as a dword, including the three flags that
    // take a single byte in the record.
    const struct {
        const char* name;
        uint32_t type;
        std::string data;
    } expected[] = {
        { "service", kRegSz, TextData("") },
        { "server", kRegSz, TextData("db9") },
        { "defaultuser", kRegSz, TextData("") },
        { "openmode", kRegSz, TextData("") },
        { "useblob", kRegDword, RegDwordData(0) },
        { "timeout", kRegDword, RegDwordData(0) },
        { "enableevents", kRegDword, RegDwordData(0) },
        { "uselock", kRegDword, RegDwordData(0) },
        { "regdbpages", kRegDword, RegDwordData(0) },
        { "regowlpages", kRegDword, RegDwordData(0) },
    };
    for (const auto& e : expected) {
        uint32_t type = 0;
        std::string data;
        ASSERT_TRUE(hive.GetValue(ConnectionKey("sparse"), e.name, type, data)) << e.name;
        EXPECT_EQ(type, e.type) << e.name;
        EXPECT_EQ(data, e.data) << e.name;
    }
}

TEST_P(KvConnStore, WriteCreatesTheKeyAndRoundTrips)
{
    KvConnParams p = Filled(0);
    KvSetFieldText(p.service, "szolgáltatás");
    // Backslashes and quotes have to be escaped in the hive's text; the round trip below shows
    // that they come back unchanged.
    KvSetFieldText(p.server, "C:\\srv \"x\"");
    KvSetFieldText(p.user, "user");
    KvSetFieldText(p.openmode, "");
    KvSetFieldText(p.password, "secret"); // never stored
    KvSetFieldText(p.computer, "elsewhere");
    p.useblob = 1;
    p.uselock = 1;
    p.enableevents = 1;
    p.timeout = 45;
    p.regdbpages = 255;
    p.regowlpages = 1;
    ASSERT_TRUE(conn.WriteParams("Új kapcsolat", p));
    EXPECT_EQ(List(conn), StrVector("Új kapcsolat"));
    uint32_t type = 0;
    std::string data;
    // Looks the key up in another case than it was written in, accented letter included.
    ASSERT_TRUE(hive.GetValue(ConnectionKey("új KAPCSOLAT"), "useblob", type, data));
    EXPECT_EQ(type, kRegDword);
    EXPECT_EQ(data, RegDwordData(1));
    // Searches the whole text of the hive, so the password would be found under whatever name it
    // had been stored.
    EXPECT_EQ(hive.Text().find("secret"), std::string::npos);
    EXPECT_EQ(hive.Text().find("elsewhere"), std::string::npos);

    KvConnParams back = Filled(0xAB);
    ASSERT_TRUE(conn.ReadParams("Új kapcsolat", back));
    // Starts from the record as written and replaces just the fields that a read supplies itself:
    // the password becomes zeros, and size, version, computer and process id come from the
    // connection and its host.
    KvConnParams expected = p;
    std::memset(expected.password, 0, 32);
    KvSetFieldText(expected.computer, "WORKSTATION-015");
    expected.size = 251;
    expected.version = 4;
    expected.processid = 4242;
    // Compares all 251 bytes, so leftovers of the 0xAB filling behind a terminator would fail it
    // too.
    EXPECT_EQ(std::memcmp(&back, &expected, sizeof back), 0);

    // A text field without a terminator is stored as its 32 bytes, and then ignored on
    // reading as any text of 32 bytes is.
    std::memset(p.server, 'z', 32);
    ASSERT_TRUE(conn.WriteParams("Új kapcsolat", p));
    ASSERT_TRUE(hive.GetValue(ConnectionKey("Új kapcsolat"), "server", type, data));
    // The missing terminator must not let the write run on into the next field: 32 letters are
    // stored, not more.
    EXPECT_EQ(data, TextData(std::string(32, 'z')));
    ASSERT_TRUE(conn.ReadParams("Új kapcsolat", back));
    EXPECT_EQ(KvFieldText(back.server), "");
}

TEST_P(KvConnStore, ListAppendsTheDirectSubkeysInOrder)
{
    StrVector names;
    names.Append("kept");
    conn.ListConnections(names);
    EXPECT_EQ(names, StrVector("kept")); // no branch: unchanged
    // Added out of order and in mixed case; the listing has to give Alpha, beta, GAMMA, an order
    // that ignores case.
    for (const char* n : { "beta", "Alpha", "GAMMA" })
        hive.AddConnection(Named(n));
    // A key two levels below the branch, which must not appear as a connection; the next line adds
    // one in a different branch.
    hive.SetText(ConnectionKey("beta") + "\\nested", "server", "x");
    hive.SetText("software\\other\\notlisted", "server", "x");
    conn.ListConnections(names);
    EXPECT_EQ(names, StrVector("kept").Append("Alpha").Append("beta").Append("GAMMA"));
}

TEST_P(KvConnStore, Delete)
{
    EXPECT_FALSE(conn.DeleteParams("a")); // no branch
    hive.AddConnection(Named("a"));
    hive.AddConnection(Named("B"));
    EXPECT_FALSE(conn.DeleteParams("c"));
    // Stored as "B": deleting ignores case as reading does. The same call again gives false
    // because the key is gone.
    EXPECT_TRUE(conn.DeleteParams("b"));
    EXPECT_FALSE(conn.DeleteParams("b"));
    EXPECT_EQ(List(conn), StrVector("a"));
    KvConnParams p = Filled(0xAB);
    EXPECT_FALSE(conn.ReadParams("B", p));
    EXPECT_TRUE(AllZero(p));
}

TEST_P(KvConnStore, UpdateWritesOnlyTheGivenValuesOfTheKeyAsItIsNow)
{
    hive.AddConnection(kProd);
    const std::string key = ConnectionKey("Prod");
    // Values the record cannot carry as stored: they must come through untouched.
    const std::string longServer(40, 's');
    // The record cannot hold this value and the next ones as they are: 40 bytes read as an empty
    // server, and 300 reads as 44. Storing the whole record again would therefore destroy them.
    hive.SetText(key, "server", longServer);
    hive.SetText(key, "timeout", "30");
    hive.SetDword(key, "regdbpages", 300);
    hive.SetText(key, "comment", "kept");
    // Read only to stand for an older state. The update has to fetch the record itself, or it
    // would not see the user changed below.
    KvConnParams stale;
    ASSERT_TRUE(conn.ReadParams("Prod", stale));
    hive.SetText(key, "defaultuser", "bob"); // another writer, after the read

    std::string userSeen;
    RegError error;
    // The edit gets the record as it is now, changes it and returns a mask of the fields to store;
    // values not named in the mask are not written. The name "prod" finds "Prod".
    const RegStatus status = conn.UpdateParams(
        "prod",
        [&](KvConnParams& p) {
            userSeen = KvFieldText(p.user);
            EXPECT_TRUE(KvSetFieldText(p.service, "newdb"));
            p.useblob = 0;
            p.uselock = 1;
            // Changed in the record but not named in the mask, so the hive must keep "rw".
            KvSetFieldText(p.openmode, "not written");
            return uint32_t { kKvService | kKvUseBlob | kKvUseLock };
        },
        error);
    ASSERT_EQ(status, RegStatus::Ok) << error.Text();
    EXPECT_TRUE(error.Ok());
    EXPECT_EQ(userSeen, "bob") << "the record is read inside the change";
    uint32_t type = 0;
    std::string data;
    const std::pair<const char*, std::string> expected[] = {
        { "service", TextData("newdb") },
        { "useblob", RegDwordData(0) },
        { "uselock", RegDwordData(1) },
        { "defaultuser", TextData("bob") },
        { "openmode", TextData("rw") },
        { "server", TextData(longServer) },
        { "timeout", TextData("30") },
        { "regdbpages", RegDwordData(300) },
        { "comment", TextData("kept") },
    };
    for (const auto& [name, bytes] : expected) {
        ASSERT_TRUE(hive.GetValue(key, name, type, data)) << name;
        EXPECT_EQ(data, bytes) << name;
    }

    // Nothing to write, a missing connection, an invalid name: the hive stays as it is.
    const std::string before = hive.Text();
    // A mask of zero counts as success, and the hive's text stays the same byte for byte.
    EXPECT_EQ(conn.UpdateParams("Prod", [](KvConnParams&) { return uint32_t { 0 }; }, error), RegStatus::Ok);
    // Shows that the edit is not run when there is no connection to update, and the key is not
    // created either.
    bool called = false;
    EXPECT_EQ(conn.UpdateParams(
                  "Gone",
                  [&](KvConnParams&) {
                      called = true;
                      return uint32_t { kKvServer };
                  },
                  error),
        RegStatus::NotFound);
    EXPECT_EQ(error.status, RegStatus::NotFound);
    EXPECT_NE(error.Text().find("Gone"), std::string::npos) << error.Text();
    EXPECT_FALSE(called);
    EXPECT_FALSE(hive.HasKey(ConnectionKey("Gone")));
    // A backslash would name a key below "a", so the name is refused as invalid instead of being
    // reported as not found.
    EXPECT_EQ(conn.UpdateParams("a\\b", [](KvConnParams&) { return uint32_t { kKvServer }; }, error),
        RegStatus::InvalidArgument);
    EXPECT_EQ(error.status, RegStatus::InvalidArgument);
    EXPECT_EQ(hive.Text(), before);

    // What the edit throws is the caller's own: it comes through, and nothing is stored.
    EXPECT_THROW((void)conn.UpdateParams(
                     "Prod",
                     [](KvConnParams& p) -> uint32_t {
                         // The record is already changed when the exception leaves the edit; the
                         // comparison below proves that this change was not stored.
                         p.useblob = 1;
                         throw KvoExceptBase(10, "refused by the edit", KVO_POS);
                     },
                     error),
        KvoExceptBase);
    EXPECT_EQ(hive.Text(), before);
}

// A registry that refuses to stage one value name, also inside Transact.
class RefusingRegistry : public Registry {
public:
    // Keeps a reference to the target, which has to outlive this object. Only SetValue behaves
    // differently; the other calls go straight through.
    RefusingRegistry(Registry& target, std::string refused)
        : target_(target)
        , refused_(std::move(refused))
    {
    }
    RegStatus OpenKey(std::string_view path, RegKeyHandle& key, RegError& error) override
    {
        return target_.OpenKey(path, key, error);
    }
    RegStatus CreateKey(std::string_view path, RegKeyHandle& key, RegError& error) override
    {
        return target_.CreateKey(path, key, error);
    }
    RegStatus QueryValue(
        RegKeyHandle key, std::string_view name, uint32_t& type, std::string& data, RegError& error) override
    {
        return target_.QueryValue(key, name, type, data, error);
    }
    RegStatus SetValue(
        RegKeyHandle key, std::string_view name, uint32_t type, std::string_view data, RegError& error) override
    {
        // Starts from an empty RegError so that nothing of an earlier failure is mixed into this
        // one. The target is not called, so the value stays unset.
        if (name == refused_) {
            error = RegError();
            error.status = RegStatus::InvalidArgument;
            error.message = "the value " + refused_ + " is refused";
            return error.status;
        }
        return target_.SetValue(key, name, type, data, error);
    }
    RegStatus EnumKey(RegKeyHandle key, uint32_t index, std::string& name, RegError& error) override
    {
        return target_.EnumKey(key, index, name, error);
    }
    RegStatus DeleteKey(RegKeyHandle key, std::string_view subkey, RegError& error) override
    {
        return target_.DeleteKey(key, subkey, error);
    }
    RegStatus CloseKey(RegKeyHandle key, RegError& error) override { return target_.CloseKey(key, error); }
    RegStatus Transact(const TransactBody& body, RegError& error) override
    {
        return target_.Transact(
            [&](Registry& staged, RegError& reason) {
                // The body receives a wrapper around the staged registry. Handed the staged one
                // directly, it would set values past the refusal. The wrapper lives only as long
                // as the body runs.
                RefusingRegistry refusing(staged, refused_);
                return body(refusing, reason);
            },
            error);
    }
    RegError Check() override { return target_.Check(); }
    std::string Location() const override { return target_.Location(); }

private:
    Registry& target_;
    std::string refused_;
};

// A registry without snapshots is read itself inside a snapshot: every read sees the newest
// hive.
TEST_P(KvConnStore, SnapshotOnARegistryWithoutViewsReadsItDirectly)
{
    hive.AddConnection(kProd);
    // None of the record's values is named "nothing", so this wrapper refuses nothing; it is used
    // here only because it offers no snapshot.
    RefusingRegistry plain(hive.Registry(), "nothing");
    KvConn reader(plain, host);
    KvConn::StoreSnapshot snapshot(reader);
    EXPECT_EQ(List(reader), StrVector("Prod"));
    hive.AddConnection(Named("Test"));
    EXPECT_EQ(List(reader), StrVector("Prod").Append("Test"));
    KvConnParams p;
    EXPECT_TRUE(reader.ReadParams("Test", p));
}

TEST_P(KvConnStore, AValueThatCannotBeStagedFailsTheWriteAndUpdateStoresNothing)
{
    hive.AddConnection(kProd);
    // The store writes server before timeout, so in the update below a value has already been
    // staged when the refusal comes.
    RefusingRegistry refusing(hive.Registry(), "timeout");
    KvConn failing(refusing, host);
    const std::string before = hive.Text();
    RegError error;
    const RegStatus status = failing.UpdateParams(
        "Prod",
        [](KvConnParams& p) {
            // This change could be stored by itself. It must disappear together with the refused
            // time-out, since an update is kept whole or not at all.
            EXPECT_TRUE(KvSetFieldText(p.server, "db2.example"));
            p.timeout = 60;
            return uint32_t { kKvServer | kKvTimeout };
        },
        error);
    EXPECT_EQ(status, RegStatus::InvalidArgument);
    // The refused value is the reason, not the giving up of the change that followed it.
    EXPECT_EQ(error.status, RegStatus::InvalidArgument);
    EXPECT_NE(error.Text().find("the value timeout is refused"), std::string::npos) << error.Text();
    EXPECT_EQ(hive.Text(), before) << "nothing of a failed update is stored";

    KvConnParams p;
    ASSERT_TRUE(conn.ReadParams("Prod", p));
    // For WriteParams only the result and the reason are checked, not what happened to the values
    // that were accepted.
    EXPECT_FALSE(failing.WriteParams("Prod", p)) << "a value left out is no success";
    EXPECT_FALSE(failing.WriteParams("Prod", p, error));
    EXPECT_EQ(error.Text(), "the value timeout is refused");
}

// The store's calls that fail say why, each its own reason; those that succeed leave none.
TEST_P(KvConnStore, EachStoreCallGivesItsOwnReason)
{
    hive.AddConnection(kProd);
    // The key below makes "Nested" a connection that cannot be deleted, which one of the cases
    // needs.
    hive.SetText(ConnectionKey("Nested") + "\\inner", "server", "x");
    KvConnParams p;
    struct Case {
        const char* what;
        std::function<bool(RegError&)> call;
        RegStatus status;
        std::string says;
    };
    // The messages show the name as the caller spelled it: the key is stored as "Nested", but the
    // refusal speaks of "nested". Invalid names have a status of their own, apart from names that
    // do not exist.
    const Case cases[] = {
        { "read a missing connection", [&](RegError& e) { return conn.ReadParams("Gone", p, e); },
            RegStatus::NotFound, "no key software\\kvdbclients\\Gone" },
        { "read an invalid name", [&](RegError& e) { return conn.ReadParams("a\\b", p, e); },
            RegStatus::InvalidArgument, "invalid connection name \"a\\b\"" },
        { "write an invalid name", [&](RegError& e) { return conn.WriteParams("", Filled(0), e); },
            RegStatus::InvalidArgument, "invalid connection name \"\"" },
        { "delete a missing connection", [&](RegError& e) { return conn.DeleteParams("Gone", e); },
            RegStatus::NotFound, "no key software\\kvdbclients\\Gone" },
        { "delete a connection with a key below it", [&](RegError& e) { return conn.DeleteParams("nested", e); },
            RegStatus::AccessDenied, "the key software\\kvdbclients\\nested has subkeys" },
    };
    const std::string before = hive.Text();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegError e;
        // Plants an older failure in the error, so a call that returned false without filling in
        // its own reason would be caught.
        e.status = RegStatus::IoError;
        e.message = "an older failure";
        EXPECT_FALSE(c.call(e));
        EXPECT_EQ(e.status, c.status);
        EXPECT_NE(e.Text().find(c.says), std::string::npos) << e.Text();
        EXPECT_EQ(e.Text().find("older"), std::string::npos) << e.Text();
    }
    EXPECT_EQ(hive.Text(), before);

    // The same the other way round: each successful call has to reset a status left over from
    // before.
    RegError e;
    e.status = RegStatus::IoError;
    ASSERT_TRUE(conn.ReadParams("prod", p, e));
    EXPECT_TRUE(e.Ok());
    e.status = RegStatus::IoError;
    ASSERT_TRUE(conn.WriteParams("New", p, e));
    EXPECT_TRUE(e.Ok());
    e.status = RegStatus::IoError;
    ASSERT_TRUE(conn.DeleteParams("new", e));
    EXPECT_TRUE(e.Ok());
}

// Names that would write into the branch key itself, name a nested key, or cannot be a
// key name at all are refused: nothing is read, written or deleted.
TEST_P(KvConnStore, InvalidNamesAreRefused)
{
    hive.AddConnection(kProd);
    // This key exists, so refusing "Prod\\inner" below is due to the name and not to an absent
    // key.
    hive.SetText(ConnectionKey("Prod") + "\\inner", "server", "x");
    // A value in the branch key itself: if the empty name were taken as the branch, the hive's
    // text would change or the read would find something.
    hive.SetText("software\\kvdbclients", "server", "branch");
    const std::string before = hive.Text();
    // The name of 256 bytes is one over the limit; the last line of the test shows that 255 are
    // accepted.
    for (const std::string& name : { std::string(), std::string("Prod\\inner"), std::string("\\Prod"),
             std::string(256, 'n'), std::string("two\nlines") }) {
        SCOPED_TRACE(name);
        KvConnParams p = Filled(0xAB);
        EXPECT_FALSE(conn.ReadParams(name, p));
        // The 0xAB filling must be gone after a refused name as well, just as after an unknown
        // one.
        EXPECT_TRUE(AllZero(p));
        EXPECT_FALSE(conn.WriteParams(name, Filled(0)));
        EXPECT_FALSE(conn.DeleteParams(name));
        EXPECT_EQ(hive.Text(), before);
    }
    EXPECT_TRUE(conn.WriteParams(std::string(255, 'n'), Filled(0)));
}

TEST_P(KvConnStore, ComputerNameOfMoreThan15BytesIsLeftEmpty)
{
    hive.AddConnection(kProd);
    FixedHostFacts longName("WORKSTATION-0016", 1);
    KvConn other(hive.Registry(), longName);
    KvConnParams p = Filled(0xAB);
    ASSERT_TRUE(other.ReadParams("Prod", p));
    // The name is left out, not cut to 15 bytes, and the read as a whole still succeeds with the
    // other fields filled.
    EXPECT_EQ(std::count(p.computer, p.computer + 32, '\0'), 32);
    EXPECT_EQ(KvFieldText(p.server), "db1.example");
}

// Inside a snapshot the listing and the reads see one hive; changes of other writers appear
// once it ends, the object's own writes at once.
TEST_P(KvConnStore, SnapshotReadsOneHiveAndSeesItsOwnWrites)
{
    hive.AddConnection(kProd);
    hive.AddConnection(Named("Test"));
    // `other` writes to the same store as another program would.
    KvConn other(hive.Registry(), host);
    KvConnParams p;
    kvoplatform::RegError error;
    {
        KvConn::StoreSnapshot outer(conn);
        EXPECT_EQ(List(conn), StrVector("Prod").Append("Test"));
        {
            // Snapshots of one connection can be nested. This one ends at the closing brace, while
            // the outer one must go on showing the same hive.
            KvConn::StoreSnapshot inner(conn);
            ASSERT_TRUE(conn.ReadParams("prod", p));
        }
        KvConnParams changed = p;
        ASSERT_TRUE(KvSetFieldText(changed.server, "db2.example"));
        // These three changes reach the store at once, but the connection with the open snapshot
        // must not see any of them yet.
        ASSERT_TRUE(other.WriteParams("Prod", changed));
        ASSERT_TRUE(other.WriteParams("New", changed));
        ASSERT_TRUE(other.DeleteParams("Test"));

        // The inner snapshot's end left the outer one as it was.
        EXPECT_EQ(List(conn), StrVector("Prod").Append("Test"));
        ASSERT_TRUE(conn.ReadParams("Prod", p));
        EXPECT_EQ(KvFieldText(p.server), "db1.example");
        EXPECT_TRUE(conn.ReadParams("Test", p));
        // The write of "New" succeeded, so only the snapshot explains that it is not found.
        EXPECT_FALSE(conn.ReadParams("New", p));

        // A write through the object itself: the next read takes the newest hive.
        ASSERT_TRUE(conn.DeleteParams("New"));
        // The delete found "New" although the snapshot did not show it, because changes work on
        // the newest hive. The renewed view now also shows the other writer's removal of "Test".
        EXPECT_EQ(List(conn), StrVector("Prod"));
        ASSERT_TRUE(conn.ReadParams("Prod", p));
        EXPECT_EQ(KvFieldText(p.server), "db2.example");
        // Updating renews the view as well; the read after it must give db3 and not the db2 seen
        // just before.
        EXPECT_EQ(conn.UpdateParams("Prod",
                      [](KvConnParams& q) {
                          EXPECT_TRUE(KvSetFieldText(q.server, "db3.example"));
                          return uint32_t { kKvServer };
                      },
                      error),
            RegStatus::Ok);
        ASSERT_TRUE(conn.ReadParams("Prod", p));
        EXPECT_EQ(KvFieldText(p.server), "db3.example");
        ASSERT_TRUE(conn.WriteParams("Last", p));
        EXPECT_EQ(List(conn), StrVector("Last").Append("Prod"));
        // After the object's own write the view is fixed again, so this later change stays hidden
        // until the snapshot ends.
        ASSERT_TRUE(other.WriteParams("Later", p));
        EXPECT_EQ(List(conn), StrVector("Last").Append("Prod"));
    }
    EXPECT_EQ(List(conn), StrVector("Last").Append("Later").Append("Prod"));
}

// Host facts that count how often they are asked.
class CountingHostFacts : public HostFacts {
public:
    bool ComputerName(std::size_t room, std::string& name) const override
    {
        // Counted in a const method, which is why the counters are mutable.
        ++names;
        return fixed.ComputerName(room, name);
    }
    uint32_t ProcessId() const override
    {
        ++ids;
        return fixed.ProcessId();
    }
    // Public and replaceable, so a test can change the host's answers after the connection has
    // been built.
    FixedHostFacts fixed { "WORKSTATION-015", 4242 };
    mutable int names = 0;
    mutable int ids = 0;
};

TEST_P(KvConnStore, SnapshotAsksTheHostOnceAndEveryReadOutsideOne)
{
    hive.AddConnection(kProd);
    hive.AddConnection(Named("Test"));
    CountingHostFacts counting;
    KvConn reader(hive.Registry(), counting);
    KvConnParams p;
    {
        KvConn::StoreSnapshot snapshot(reader);
        // Three reads with one name repeated: the single question to the host belongs to the
        // snapshot and not to a connection name.
        for (const char* name : { "Prod", "Test", "Prod" }) {
            ASSERT_TRUE(reader.ReadParams(name, p)) << name;
            EXPECT_EQ(KvFieldText(p.computer), "WORKSTATION-015") << name;
            EXPECT_EQ(p.processid.Get(), 4242u) << name;
        }
        EXPECT_EQ(counting.names, 1);
        EXPECT_EQ(counting.ids, 1);
    }
    // Different answers from now on. Values kept from the ended snapshot would still give the old
    // name and id.
    counting.fixed = FixedHostFacts("OTHER", 7);
    ASSERT_TRUE(reader.ReadParams("Prod", p));
    ASSERT_TRUE(reader.ReadParams("Test", p));
    // One question in the snapshot plus one for each of the two reads after it makes three.
    EXPECT_EQ(counting.names, 3);
    EXPECT_EQ(counting.ids, 3);
    EXPECT_EQ(KvFieldText(p.computer), "OTHER");
    EXPECT_EQ(p.processid.Get(), 7u);
}

// The function at the end names each run after its kind of hive, so a failure tells which of the
// two stores is concerned.
INSTANTIATE_TEST_SUITE_P(Hives, KvConnStore, ::testing::Values(HiveKind::Memory, HiveKind::File),
    [](const ::testing::TestParamInfo<HiveKind>& info) { return kvotest::HiveKindName(info.param); });

// ---- the hive file

TEST(KvConnFile, BrokenHiveReadsAsAbsentRefusesWritesAndNamesTheLine)
{
    TempHive hive(HiveKind::File);
    const std::string broken = kHeader
        + "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\Prod]\n\"server\"=\"db1\"\n"
        + "\"timeout\"=dword:1x\n";
    hive.Load(broken);
    FixedHostFacts host("h", 1);
    KvConn conn(hive.Registry(), host);
    StrVector names;
    names.Append("kept");
    conn.ListConnections(names);
    EXPECT_EQ(names, StrVector("kept"));
    KvConnParams p = Filled(0xAB);
    EXPECT_FALSE(conn.ReadParams("Prod", p));
    EXPECT_TRUE(AllZero(p));
    // Refused although "Other" has nothing to do with the damaged entry: the file is written as a
    // whole, so saving it would lose what could not be parsed.
    EXPECT_FALSE(conn.WriteParams("Other", Filled(0)));
    EXPECT_FALSE(conn.DeleteParams("Prod"));
    EXPECT_EQ(hive.Text(), broken);
    // Reading and listing treat the broken hive like an absent one; CheckStore is the call that
    // turns the damage into an exception.
    try {
        conn.CheckStore();
        FAIL() << "no error for a broken hive";
    } catch (const KvoExceptBaseArg& e) {
        EXPECT_EQ(e.GetCode(), 752);
        const std::string text = e.what();
        EXPECT_EQ(
            text.rfind("A " + hive.Path().string() + " fájl nem megfelelő szerkezetű!\r\n (5. sor: ", 0), 0u)
            << text;
        EXPECT_NE(text.find(hive.Path().string()), std::string::npos) << text;
        // The reason is Hungarian, whatever the hive's own (English) message says.
        EXPECT_NE(text.find("5. sor: hibás bejegyzés"), std::string::npos) << text;
        // The offending entry contains "dword", so finding it here would mean that the parser's
        // own message had got into the text.
        EXPECT_EQ(text.find("dword"), std::string::npos) << text;
        EXPECT_EQ(e.GetPos().file, "GenModules/KvoCliStl/KvConn");
    }
}

TEST(KvConnFile, CheckStoreOnGoodAndUnreadableHives)
{
    TempHive hive(HiveKind::File);
    KvConn conn(hive.Registry());
    EXPECT_NO_THROW(conn.CheckStore()); // missing file: empty hive
    // Puts a directory where the hive file is expected, so the read itself fails. That is error
    // 21, EISDIR on Linux, and must be kept apart from a file with bad content.
    std::filesystem::create_directories(hive.Path());
    try {
        conn.CheckStore();
        FAIL() << "no error for an unreadable hive";
    } catch (const KvoFileExcept& e) {
        EXPECT_EQ(e.GetCode(), 701);
        EXPECT_NE(std::string(e.what()).find(hive.Path().string()), std::string::npos) << e.what();
        EXPECT_NE(
            std::string(e.what()).find("az útvonal könyvtárat nevez meg, nem fájlt (21)"), std::string::npos)
            << e.what();
    }
}

TEST(KvConnFile, StoreFailureReasonsAreHungarian)
{
    struct Case {
        RegStatus status;
        int sysError;
        int line;
        const char* reason;
    };
    const Case cases[] = {
        { RegStatus::BadHive, 0, 12, "12. sor: hibás bejegyzés" },
        { RegStatus::BadHive, 0, 0, "a fájl nem .reg formátumú" },
        { RegStatus::IoError, EACCES, 0, "hozzáférés megtagadva (13)" },
        { RegStatus::IoError, ENOSPC, 0, "nincs elég hely a lemezen (28)" },
        { RegStatus::IoError, EROFS, 0, "a fájlrendszer csak olvasható (30)" },
        { RegStatus::IoError, 9999, 0, "rendszerhiba (9999)" },
        { RegStatus::IoError, 0, 0, "be- vagy kiviteli hiba" },
        { RegStatus::NotFound, 0, 0, "a kulcs nem létezik" },
        { RegStatus::Ok, 0, 0, "" },
    };
    for (const Case& c : cases) {
        RegError e;
        e.status = c.status;
        e.sysError = c.sysError;
        e.line = c.line;
        // Set in all cases, including Ok, to show that the text returned never falls back to it.
        e.message = "English text";
        EXPECT_EQ(KvConn::StoreFailureReason(e), c.reason) << RegStatusText(c.status);
    }
}

TEST(KvConnFile, FailedWriteReportsFalseAndKeepsTheOldValues)
{
    // Declared before the hive, which keeps using it through the pointer and so must be destroyed
    // first.
    FaultyFileSystem faulty(DefaultFileSystem());
    TempHive hive(HiveKind::File, &faulty);
    hive.AddConnection(kProd);
    KvConn conn(hive.Registry());
    KvConnParams p;
    ASSERT_TRUE(conn.ReadParams("Prod", p));
    KvSetFieldText(p.server, "changed");
    // The new content reaches the hive file by a rename, so a failure there leaves the old file in
    // place.
    faulty.Arm(FsOp::Rename, 1, EACCES, true);
    EXPECT_FALSE(conn.WriteParams("Prod", p));
    faulty.Disarm();
    // Reads again through the same connection: the refused change must not survive in what the
    // registry holds in memory either.
    ASSERT_TRUE(conn.ReadParams("Prod", p));
    EXPECT_EQ(KvFieldText(p.server), "db1.example");
}

TEST(KvConnFile, DefaultRegistryIsTheFileNamedByTheEnvironment)
{
    TempHive hive(HiveKind::File);
    const char* old = std::getenv("KVO_REGISTRY");
    // Copied before setenv, which may invalidate the text behind the pointer. Afterwards the
    // pointer serves only to tell whether the variable was set.
    const std::string saved = old ? old : "";
    setenv("KVO_REGISTRY", hive.Path().c_str(), 1);
    EXPECT_EQ(DefaultHivePath(), hive.Path().string());
    SetDefaultRegistry(nullptr); // picks the path up again
    hive.AddConnection(kProd);
    {
        KvConn conn;
        EXPECT_EQ(List(conn), StrVector("Prod"));
        EXPECT_EQ(conn.GetRegistry().Location(), hive.Path().string());
    }
    // A replacement serves new objects; one made before keeps its own registry.
    auto memory = std::make_shared<MemoryRegistry>();
    // Made while the default is still the file, so it must go on listing "Prod" after the
    // replacement.
    KvConn before;
    SetDefaultRegistry(memory);
    EXPECT_EQ(List(KvConn()), StrVector());
    EXPECT_EQ(List(before), StrVector("Prod"));
    // Drops the memory registry so that tests running later in this process do not get it as their
    // default.
    SetDefaultRegistry(nullptr);
    if (old)
        setenv("KVO_REGISTRY", saved.c_str(), 1);
    else
        unsetenv("KVO_REGISTRY");
    // With the variable unset the path falls back to a fixed file under /etc.
    EXPECT_EQ(DefaultHivePath(), old ? saved : std::string("/etc/kvo/hklm.reg"));
}

// ---- several processes on one hive file
//
// These writers skip the flushes to the disk: what is tested is the lock, the re-read under
// it and the atomic rename, which a process kill (unlike a power cut) does not get past
// the page cache anyway. The flushes themselves are tested by the fault injection.

// A hive file writer in a child process.
struct ChildWriter {
    // Built inside the child, after the fork, so the writer shares no open registry with the
    // parent or with another writer.
    explicit ChildWriter(const std::string& path)
        : fs(DefaultFileSystem())
        , reg(path, fs)
        , conn(reg)
    {
        fs.SkipSyncs(true);
    }
    // The order of the three members matters: the registry is built on the file system and the
    // connection on the registry.
    FaultyFileSystem fs;
    FileRegistry reg;
    KvConn conn;
};

// The record that a writer stores in its n-th round: every field says n.
KvConnParams Round(int n)
{
    // Starts from zeros, so the fields not set here are the same in all rounds.
    KvConnParams p = Filled(0);
    const std::string s = std::to_string(n);
    KvSetFieldText(p.service, "d" + s);
    KvSetFieldText(p.server, "s" + s);
    KvSetFieldText(p.user, "u" + s);
    KvSetFieldText(p.openmode, "m" + s);
    p.timeout = n;
    p.useblob = static_cast<unsigned char>(n & 1);
    // The store keeps only one byte of this field and of the next, so the number is split into its
    // two lowest bytes: round 300 gives 44 here and 1 there.
    p.regdbpages = static_cast<uint32_t>(n & 0xFF);
    p.regowlpages = static_cast<uint32_t>((n >> 8) & 0xFF);
    return p;
}

// The round a stored record was written in; -1 when its fields disagree.
int RoundOf(const KvConnParams& p)
{
    // Takes the time-out as the round and compares the other fields with it. A time-out of 7 next
    // to the server "s6" gives -1.
    const int n = p.timeout.Get();
    const std::string s = std::to_string(n);
    const bool same = KvFieldText(p.service) == "d" + s && KvFieldText(p.server) == "s" + s
        && KvFieldText(p.user) == "u" + s && KvFieldText(p.openmode) == "m" + s && p.useblob == (n & 1)
        && p.regdbpages.Get() == static_cast<uint32_t>(n & 0xFF)
        && p.regowlpages.Get() == static_cast<uint32_t>((n >> 8) & 0xFF);
    return same ? n : -1;
}

// Runs body in a child process; the child's exit status is body's result.
pid_t Spawn(const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // Stays at 1 when the body throws, so an exception in the child reaches the parent as a
        // failed exit.
        int rc = 1;
        try {
            rc = body();
        } catch (...) {
        }
        // Ends the child right here. A return would let it go on with the parent's remaining
        // tests, and a normal exit would flush the output buffers copied from the parent and run
        // its exit handlers.
        _exit(rc);
    }
    return pid;
}

// Waits for the child. An ordinary end gives its exit status and a signal gives 128 plus its
// number, so SIGKILL, signal 9, gives 137. If the wait fails the result is -1.
int ExitCode(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(KvConnProcesses, TwoWritersLoseNothing)
{
    TempHive hive(HiveKind::File);
    const std::string path = hive.Path().string();
    // Each write re-reads the whole hive that the other writer has just changed, so the work
    // grows with the square of the count; unoptimised sanitizer builds run fewer.
    constexpr int kEach = kSanitized ? 150 : 500;
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        // Both writers work on names of their own, so nothing may be overwritten: a missing name
        // would mean that one writer saved a hive it had read before the other's change.
        writers[w] = Spawn([&path, w] {
            ChildWriter child(path);
            for (int i = 0; i < kEach; ++i)
                if (!child.conn.WriteParams(
                        "w" + std::to_string(w) + "-" + std::to_string(i), Round(w * kEach + i)))
                    return 1;
            return 0;
        });
        ASSERT_GT(writers[w], 0);
    }
    // Both writers have to be finished before the hive is read, or the count below would be taken
    // too early.
    for (pid_t pid : writers)
        EXPECT_EQ(ExitCode(pid), 0);

    // A registry opened afresh on the path, so the checks see what is in the file and nothing kept
    // in memory.
    FileRegistry reg(path);
    ASSERT_TRUE(reg.Check().Ok()) << reg.Check().Text();
    KvConn conn(reg);
    StrVector names;
    conn.ListConnections(names);
    EXPECT_EQ(names.size(), 2u * kEach);
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < kEach; ++i) {
            KvConnParams p;
            ASSERT_TRUE(conn.ReadParams("w" + std::to_string(w) + "-" + std::to_string(i), p))
                << w << " " << i;
            // The rounds of the two writers do not overlap: with 500 each they are 0 to 499 and
            // 500 to 999, so a record stored under the other's name would show.
            EXPECT_EQ(RoundOf(p), w * kEach + i);
        }
    }
}

// A writer killed at any moment leaves a hive that parses, with every connection as one
// complete write left it. The kill follows a random count of writes the writer reported as
// done, so that the writer gets far enough however slow the machine is.
TEST(KvConnProcesses, KilledWriterLeavesWholeWrites)
{
    TempHive hive(HiveKind::File);
    const std::string path = hive.Path().string();
    constexpr int kConnections = 4;
    constexpr int kKills = 25;
    // The fixed seed gives the same series of wanted counts in each run, though the exact moment
    // of a kill still varies.
    std::mt19937 random(12345);
    int lastRound = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        // Through this pipe the writer sends one byte for each write that has succeeded.
        int progress[2];
        ASSERT_EQ(pipe(progress), 0);
        // Goes on after the newest round found so far, so the numbers keep growing and the newest
        // record can be told by its number.
        const int first = lastRound + 1;
        const pid_t pid = Spawn([&path, first, &progress] {
            close(progress[0]);
            ChildWriter child(path);
            // Meant to run until the kill; the parent never waits for a normal end.
            for (int n = first; n > 0; ++n) {
                // Takes the connections in turn, so round 6 goes to c2. After the first four
                // rounds each write replaces an existing record.
                if (child.conn.WriteParams("c" + std::to_string(n % kConnections), Round(n))) {
                    // Sent only after WriteParams has returned true, so the parent's count never
                    // runs ahead of what is stored.
                    const char done = 1;
                    (void)!write(progress[1], &done, 1);
                }
            }
            return 0;
        });
        ASSERT_GT(pid, 0);
        // As long as the parent held a write end itself, a read would block instead of reporting
        // the end of the pipe after the child's death.
        close(progress[1]);
        // Whole writes seen, then a kill somewhere inside a later one.
        const int wanted = 1 + static_cast<int>(random() % 8);
        int seen = 0;
        char buf[8];
        while (seen < wanted) {
            // Asks for no more than is still wanted, so the count ends at exactly that number even
            // when the writer is ahead.
            const ssize_t n = read(progress[0], buf, std::min<std::size_t>(sizeof buf, wanted - seen));
            if (n <= 0 && errno != EINTR)
                break;
            seen += n > 0 ? static_cast<int>(n) : 0;
        }
        ::kill(pid, SIGKILL);
        close(progress[0]);
        // Waiting here makes sure that the writer is gone before the hive is opened, and 137 shows
        // that the signal ended it and not an error of its own.
        EXPECT_EQ(ExitCode(pid), 128 + SIGKILL);
        ASSERT_EQ(seen, wanted) << "the writer stopped before its kill";

        FileRegistry reg(path);
        ASSERT_TRUE(reg.Check().Ok()) << "after kill " << kill << ": " << reg.Check().Text();
        KvConn conn(reg);
        int newest = 0;
        for (int c = 0; c < kConnections; ++c) {
            KvConnParams p;
            // The earliest kills can come before all four connections have been written once.
            if (!conn.ReadParams("c" + std::to_string(c), p))
                continue; // not written yet
            const int n = RoundOf(p);
            ASSERT_GE(n, 0) << "connection c" << c << " holds a mixture after kill " << kill;
            // The record has to be in the connection its round belongs to, as chosen by the
            // remainder in the writer.
            EXPECT_EQ(n % kConnections, c);
            newest = std::max(newest, n);
        }
        // Rounds are written one after another: starting at 11 with three reported, round 13 at
        // least must be found. A higher number is fine, since the writer went on until the kill.
        EXPECT_GE(newest, first + wanted - 1) << "a write reported as done is missing after kill " << kill;
        lastRound = std::max(lastRound, newest);
        // The dead writer's lock is gone: it can be taken without waiting.
        std::unique_ptr<FileLock> lock;
        EXPECT_EQ(DefaultFileSystem().LockFile(path + ".lock", false, lock), 0) << "after kill " << kill;
        lock.reset();
        // The store must also accept a new write after the kill. The name lies outside c0 to c3,
        // so round 0 does not disturb the search for the newest one.
        ASSERT_TRUE(conn.WriteParams("probe", Round(0)));
    }
    // At least one write was seen before each kill, so the rounds must have advanced by one or
    // more each time.
    EXPECT_GE(lastRound, kKills);
}

} // namespace
