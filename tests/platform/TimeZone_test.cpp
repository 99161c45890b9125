/*
 * Checks how time zone descriptions become a TzRecord: rule strings through ParseTzRule, zone file
 * bytes through ParseTzFile, and the choice between sources that SystemTimeZone makes from TZ and
 * the local-time file. Biases count minutes west of UTC and rule times count seconds from
 * midnight. Records are seeded with a bias of 7: a refusing parser has to leave it there, while a
 * failing SystemTimeZone has to replace it with UTC. Header and Block build the zone files, except
 * in the truncation and environment tests, which need the installed tzdata.
 */
#include "platform/TimeZone.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/TempDir.h"

using namespace kvoplatform;

namespace {

const char kZoneDir[] = "/usr/share/zoneinfo";

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// daylightBias is added to bias: -60 and -60 give -120 in summer, two hours ahead of UTC.
// daylightDate starts daylight time and standardDate ends it.
TzRecord Rec(int16_t bias, int16_t daylightBias, TzRule daylightDate, TzRule standardDate)
{
    TzRecord r;
    r.bias = bias;
    r.daylightBias = daylightBias;
    r.daylightDate = daylightDate;
    r.standardDate = standardDate;
    return r;
}

TzRecord Fixed(int16_t bias)
{
    TzRecord r;
    r.bias = bias;
    return r;
}

// Month, week, weekday, seconds: the last Sunday (week 5, day 0) of March at 02:00 and of October
// at 03:00, each in the local time in force before the change.
const TzRecord kBudapest = Rec(-60, -60, { 3, 5, 0, 7200 }, { 10, 5, 0, 10800 });

TEST(TimeZone, RuleStrings)
{
    // A missing time means 02:00, hence 7200. The daylight bias is a difference: IST-1GMT0 gives 0
    // - (-60) = 60. Times may leave the day, up to 167:59:59 either way, which is 601200 + 3540 +
    // 59 = 604799 seconds.
    const struct {
        const char* text;
        TzRecord want;
    } cases[] = {
        { "CET-1CEST,M3.5.0,M10.5.0/3", kBudapest },
        { "EST5EDT", Rec(300, -60, { 3, 2, 0, 7200 }, { 11, 1, 0, 7200 }) }, // the C library's default rule
        { "IST-1GMT0,M10.5.0,M3.5.0/1", Rec(-60, 60, { 10, 5, 0, 7200 }, { 3, 5, 0, 3600 }) },
        { "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", Rec(-630, -30, { 10, 1, 0, 7200 }, { 4, 1, 0, 7200 }) },
        { "IST-2IDT,M3.4.4/26,M10.5.0", Rec(-120, -60, { 3, 4, 4, 93600 }, { 10, 5, 0, 7200 }) },
        { "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", Rec(120, -60, { 3, 5, 0, -3600 }, { 10, 5, 0, 0 }) },
        { "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", Rec(-765, -60, { 9, 5, 0, 9900 }, { 4, 1, 0, 13500 }) },
        { "EET-2EEST,M3.4.4/50,M10.4.4/50", Rec(-120, -60, { 3, 4, 4, 180000 }, { 10, 4, 4, 180000 }) },
        { "NST3:30NDT,M3.2.0,M11.1.0", Rec(210, -60, { 3, 2, 0, 7200 }, { 11, 1, 0, 7200 }) },
        { "UTC0", Fixed(0) },
        { "<+0545>-5:45", Fixed(-345) },
        { "ABC+24", Fixed(1440) },
        { "ABC-1DEF,M3.5.0/-167:59:59,M10.5.0/167:59:59", Rec(-60, -60, { 3, 5, 0, -604799 }, { 10, 5, 0, 604799 }) },
    };
    for (const auto& c : cases) {
        TzRecord got = Fixed(7);
        std::string error;
        EXPECT_EQ(ParseTzRule(c.text, got, &error), TzStatus::Ok) << c.text << ": " << error;
        EXPECT_EQ(got, c.want) << c.text;
    }
}

TEST(TimeZone, BadRuleStringsLeaveTheRecord)
{
    // BadRule is for text that breaks the grammar or a range, such as 168 hours, one past the
    // limit. Unsupported is for valid rules the record cannot hold: day-of-year dates, or an
    // offset of 0:19:32 when the bias counts whole minutes.
    const struct {
        const char* text;
        TzStatus want;
    } cases[] = {
        { "", TzStatus::BadRule },
        { "CE-1", TzStatus::BadRule }, // name too short
        { "<AB>1", TzStatus::BadRule },
        { "<ABC1", TzStatus::BadRule },
        { "CET", TzStatus::BadRule }, // no offset
        { "CET25", TzStatus::BadRule },
        { "CET-24:15", TzStatus::BadRule }, // more than a day
        { "CET-1CEST,M3.5.0/168:00,M10.5.0", TzStatus::BadRule },
        { "CET-1:60", TzStatus::BadRule },
        { "CET-1CEST,M13.1.0,M10.5.0", TzStatus::BadRule },
        { "CET-1CEST,M0.1.0,M10.5.0", TzStatus::BadRule },
        { "CET-1CEST,M3.6.0,M10.5.0", TzStatus::BadRule },
        { "CET-1CEST,M3.0.0,M10.5.0", TzStatus::BadRule },
        { "CET-1CEST,M3.5.7,M10.5.0", TzStatus::BadRule },
        { "CET-1CEST,M3.5.0/168,M10.5.0", TzStatus::BadRule },
        { "CET-1CEST,M3.5.0", TzStatus::BadRule },
        { "CET-1CEST,M3.5.0,M10.5.0x", TzStatus::BadRule },
        { "CET-1CEST,M3.5.", TzStatus::BadRule },
        { "CET-1CEST,M3.5.0,", TzStatus::BadRule },
        { "EST5EDT,J60,J300", TzStatus::Unsupported },
        { "EST5EDT,60,300", TzStatus::Unsupported },
        { "LMT-0:19:32", TzStatus::Unsupported },
    };
    for (const auto& c : cases) {
        TzRecord got = Fixed(7);
        std::string error;
        EXPECT_EQ(ParseTzRule(c.text, got, &error), c.want) << c.text;
        EXPECT_EQ(got, Fixed(7)) << c.text;
        EXPECT_FALSE(error.empty()) << c.text;
    }
}

// A TZif file: version byte, one block of `timeSize`-byte times, the given transition types
// (offsets in seconds) and transitions (all to the last type).
std::string Block(int timeSize, const std::vector<int32_t>& offsets, int transitions)
{
    // Appends the low n bytes of v, highest first, as TZif stores numbers: 3600 in four bytes is
    // 00 00 0E 10.
    auto be = [](std::string& s, uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string s;
    for (int i = 0; i < transitions; ++i)
        be(s, static_cast<uint64_t>(1000 * (i + 1)), timeSize);
    for (int i = 0; i < transitions; ++i)
        s += static_cast<char>(offsets.size() - 1);
    // Six bytes per type: the offset, the daylight flag and the index of its abbreviation. The
    // cast keeps the two's complement bits, so -18000 becomes FF FF B9 B0.
    for (int32_t o : offsets) {
        be(s, static_cast<uint32_t>(o), 4);
        s += '\0';
        s += '\0';
    }
    s += "X";
    s += '\0';
    return s;
}

// Gives 44 bytes: 4 of magic, the version, 15 reserved and six 32-bit counts. The first three
// counts (two kinds of indicators and leap seconds) are zero because Block writes none; the last
// is 2 for the abbreviation X and its terminator.
std::string Header(char version, size_t types, int transitions)
{
    std::string h = "TZif";
    h += version;
    h += std::string(15, '\0');
    auto be32 = [&](uint32_t v) {
        for (int i = 3; i >= 0; --i)
            h += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    be32(0);
    be32(0);
    be32(0);
    be32(static_cast<uint32_t>(transitions));
    be32(static_cast<uint32_t>(types));
    be32(2);
    return h;
}

std::string TzifV1(const std::vector<int32_t>& offsets, int transitions)
{
    return Header('\0', offsets.size(), transitions) + Block(4, offsets, transitions);
}

// The same data comes twice, with 4-byte and then 8-byte times. A reader finds the second header
// by computing the first block's length: one type and one transition make 4 + 1 + 6 + 2 = 13
// bytes, so it starts at 44 + 13 = 57.
std::string TzifV2(const std::vector<int32_t>& offsets, int transitions, const std::string& footer)
{
    return Header('2', offsets.size(), transitions) + Block(4, offsets, transitions)
        + Header('2', offsets.size(), transitions) + Block(8, offsets, transitions) + "\n" + footer + "\n";
}

TEST(TimeZone, ZoneFiles)
{
    // The bias is the negated offset in minutes: -18000 seconds give 300. Cutting two bytes from
    // an empty footer removes both newlines; cutting one after UTC0 leaves the footer open.
    const struct {
        const char* what;
        std::string bytes;
        TzStatus status;
        TzRecord want;
    } cases[] = {
        { "v1, last transition's type", TzifV1({ 3600, -18000 }, 3), TzStatus::Ok, Fixed(300) },
        { "v1 without transitions: first type", TzifV1({ 19800, 0 }, 0), TzStatus::Ok, Fixed(-330) },
        { "v2 footer rule", TzifV2({ 3600 }, 1, "CET-1CEST,M3.5.0,M10.5.0/3"), TzStatus::Ok, kBudapest },
        { "v2 empty footer", TzifV2({ 0, 7200 }, 2, ""), TzStatus::Ok, Fixed(-120) },
        { "v2 bad footer", TzifV2({ 0 }, 1, "CET-1CEST,M3.5.0"), TzStatus::BadRule, Fixed(7) },
        { "v2 no footer", TzifV2({ 0 }, 1, "").substr(0, TzifV2({ 0 }, 1, "").size() - 2), TzStatus::BadZoneFile,
            Fixed(7) },
        { "v2 unterminated footer", TzifV2({ 0 }, 1, "UTC0").substr(0, TzifV2({ 0 }, 1, "UTC0").size() - 1),
            TzStatus::BadZoneFile, Fixed(7) },
        { "offset in seconds", TzifV1({ 4 * 3600 + 1 }, 1), TzStatus::Unsupported, Fixed(7) },
        { "no types", TzifV1({}, 0), TzStatus::BadZoneFile, Fixed(7) },
        { "not TZif", "TZix" + TzifV1({ 0 }, 0).substr(4), TzStatus::BadZoneFile, Fixed(7) },
        { "empty", "", TzStatus::BadZoneFile, Fixed(7) },
    };
    for (const auto& c : cases) {
        TzRecord got = Fixed(7);
        EXPECT_EQ(ParseTzFile(c.bytes, got), c.status) << c.what;
        EXPECT_EQ(got, c.want) << c.what;
    }
    // A transition naming a type that does not exist.
    std::string bad = TzifV1({ 0, 3600 }, 1);
    // Past the 44-byte header and the single 4-byte time lies the transition's type index; with
    // types 0 and 1, 2 is the first invalid value.
    bad[44 + 4] = 2;
    TzRecord got;
    EXPECT_EQ(ParseTzFile(bad, got), TzStatus::BadZoneFile);
}

TEST(TimeZone, EveryTruncationOfARealZoneFileIsRefused)
{
    const std::string bytes = ReadAll(std::string(kZoneDir) + "/Europe/Budapest");
    ASSERT_FALSE(bytes.empty()) << "tzdata is not installed";
    TzRecord got;
    ASSERT_EQ(ParseTzFile(bytes, got), TzStatus::Ok);
    EXPECT_EQ(got, kBudapest);
    // The longest prefix lacks just the last byte, the newline that closes the footer, so even
    // that must be noticed. ASSERT stops at the first bad length and prints it.
    for (size_t n = 0; n < bytes.size(); ++n) {
        TzRecord part = Fixed(7);
        ASSERT_NE(ParseTzFile(std::string_view(bytes).substr(0, n), part), TzStatus::Ok) << n;
        ASSERT_EQ(part, Fixed(7)) << n;
    }
}

// Where the system's zone comes from; the record is UTC whenever nothing usable is found.
TEST(TimeZone, SystemZoneFollowsTzAsTheCLibraryDoes)
{
    kvotest::TempDir dir;
    const std::string zones = (dir / "zones").string();
    WriteAll(dir / "zones" / "Europe" / "Test", TzifV2({ 3600 }, 1, "CET-1CEST,M3.5.0,M10.5.0/3"));
    WriteAll(dir / "zones" / "Broken", "TZif2 but nothing else");
    // Five hours west, so the unset case cannot be mistaken for the UTC fallback.
    WriteAll(dir / "localtime", TzifV1({ -18000 }, 0));
    WriteAll(dir / "big", TzifV1({ 0 }, 0) + std::string(2u << 20, '\0'));
    const std::string localtime = (dir / "localtime").string();
    // The table below keeps raw pointers from c_str(), so these strings have to be locals that
    // outlive it.
    const std::string big = (dir / "big").string();
    const std::string absolute = (dir / "zones" / "Europe" / "Test").string();
    const std::string colonAbsolute = ":" + absolute;

    // Without a colon, a name with no file is tried as a rule, so Nowhere/Zone ends as BadRule;
    // with a colon the missing file itself is reported.
    const struct {
        const char* tz;
        TzStatus status;
        TzRecord want;
    } cases[] = {
        { nullptr, TzStatus::Ok, Fixed(300) }, // unset: the local-time file
        { "", TzStatus::Ok, Fixed(0) },
        { ":", TzStatus::Ok, Fixed(0) },
        { "Europe/Test", TzStatus::Ok, kBudapest },
        { ":Europe/Test", TzStatus::Ok, kBudapest },
        { absolute.c_str(), TzStatus::Ok, kBudapest },
        { colonAbsolute.c_str(), TzStatus::Ok, kBudapest },
        { "EST5EDT", TzStatus::Ok, Rec(300, -60, { 3, 2, 0, 7200 }, { 11, 1, 0, 7200 }) }, // no such file: a rule
        { ":EST5EDT", TzStatus::NotFound, Fixed(0) }, // a file only
        { "Nowhere/Zone", TzStatus::BadRule, Fixed(0) },
        { "Broken", TzStatus::BadZoneFile, Fixed(0) },
        { "/dev/zero", TzStatus::BadZoneFile, Fixed(0) }, // not a regular file
        { big.c_str(), TzStatus::BadZoneFile, Fixed(0) }, // larger than any zone file
        { "Europe", TzStatus::BadZoneFile, Fixed(0) }, // a folder
    };
    for (const auto& c : cases) {
        SystemTimeZone zone(c.tz, zones, localtime);
        TzRecord got = Fixed(7);
        std::string error;
        EXPECT_EQ(zone.Load(got, &error), c.status) << (c.tz ? c.tz : "(unset)") << ": " << error;
        EXPECT_EQ(got, c.want) << (c.tz ? c.tz : "(unset)");
        if (c.status != TzStatus::Ok) {
            EXPECT_FALSE(error.empty());
        }
    }
    SystemTimeZone missingLocaltime(nullptr, zones, (dir / "none").string());
    TzRecord got = Fixed(7);
    EXPECT_EQ(missingLocaltime.Load(got), TzStatus::NotFound);
    EXPECT_EQ(got, Fixed(0));
}

TEST(TimeZone, SystemZoneReadsTheEnvironment)
{
    const char* old = std::getenv("TZ");
    // Copied because setenv may overwrite the storage getenv points to; afterwards old serves only
    // as the test for unset.
    const std::string saved = old ? old : "";
    setenv("TZ", "Europe/Budapest", 1);
    TzRecord got;
    EXPECT_EQ(TimeZone::Default().Load(got), TzStatus::Ok);
    EXPECT_EQ(got, kBudapest);
    setenv("TZ", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 1);
    EXPECT_EQ(TimeZone::Default().Load(got), TzStatus::Ok);
    EXPECT_EQ(got.bias, -630);
    // An unset TZ is restored as unset, since an empty one would mean UTC to later tests.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
}

TEST(TimeZone, FixedZoneGivesItsRecord)
{
    FixedTimeZone zone(kBudapest);
    TzRecord got;
    EXPECT_EQ(zone.Load(got), TzStatus::Ok);
    EXPECT_EQ(got, kBudapest);
}

} // namespace
