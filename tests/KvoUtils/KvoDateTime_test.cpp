/*
 * Checks packed calendar dates and times (20100215, 143000), from the free functions up to the
 * date and date-time classes. Tables fix the edge cases, seeded random runs compare the arithmetic
 * with a separate day count, and a sweep through one year compares the zone rules with the C
 * library. Date-time objects are checked as holding UTC, with a flag asking for local time on the
 * way in or out. The process's zone record and the TZ variable are shared state, so tests change
 * them only through scope objects that clean up at the end.
 */
#include "KvoUtils/KvoDateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

using namespace kvoDate;
using kvoplatform::FixedTimeZone;
using kvoplatform::SystemTimeZone;
using kvoplatform::TzRecord;
using kvoplatform::TzRule;
using kvoplatform::TzStatus;

namespace {

// The zone sweep loads its rules from here, so the platform's zone files must be installed.
const char kZoneDir[] = "/usr/share/zoneinfo";

// Biases are the minutes to add to local time to get UTC, and daylightBias is added on top while
// daylight time holds: noon in Budapest in July is 12:00 - 60 - 60 minutes = 10:00 UTC. The rule
// that starts daylight time is passed before the one that ends it.
TzRecord Zone(int16_t bias, int16_t daylightBias, TzRule daylightDate, TzRule standardDate)
{
    TzRecord r;
    r.bias = bias;
    r.daylightBias = daylightBias;
    r.daylightDate = daylightDate;
    r.standardDate = standardDate;
    return r;
}

// The rules of Central Europe (Budapest) and of the eastern United States (New York).
const TzRecord kBudapest = Zone(-60, -60, { 3, 5, 0, 2 * 3600 }, { 10, 5, 0, 3 * 3600 });
// A rule is month, week of the month, weekday counted from 0 for Sunday, and seconds after
// midnight on the clock in force before the change. So { 3, 2, 0, 2 * 3600 } is 02:00 on the
// second Sunday of March; week 5 means the last one.
const TzRecord kNewYork = Zone(300, -60, { 3, 2, 0, 2 * 3600 }, { 11, 1, 0, 2 * 3600 });

// Installs a zone as the process's record for one test and puts the system's back after.
class ScopedZone {
public:
    explicit ScopedZone(const TzRecord& record) { (void)SetTimeZone(FixedTimeZone(record)); }
    // This installs the default zone and not the record that was active before, so an outer
    // ScopedZone is no longer in force once an inner one has ended.
    ~ScopedZone() { (void)SetTimeZone(kvoplatform::TimeZone::Default()); }
};

// Runs a body under another TZ and restores the old one.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz)
    {
        // The old value is copied before setenv, which may invalidate the pointer from getenv.
        // had_ keeps an unset TZ apart from an empty one, because the two are restored
        // differently.
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        old_ = old ? old : "";
        setenv("TZ", tz, 1);
        // localtime_r is not required to reread TZ by itself, so tzset follows the change.
        tzset();
    }
    ~ScopedTz()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

template <class F> int32_t ThrownCode(F f, std::string* arg = nullptr)
{
    try {
        f();
    } catch (const KvoExceptBaseArg& e) {
        if (arg)
            *arg = e.GetArgs().size() > 0 ? e.GetArgs()[0] : std::string("<none>");
        return e.GetCode();
    }
    return -1;
}

// Seconds since 1970-01-01 00:00:00 with no zone applied, which is the scale of time_t; earlier
// dates are negative.
int64_t Seconds(int y, int m, int d, int h = 0, int mi = 0, int s = 0)
{
    return DaysFromCivil(y, m, d) * 86400 + h * 3600 + mi * 60 + s;
}

// ---- Calendar and validation

TEST(KvoDate, Calendar)
{
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_TRUE(IsLeapYear(2012));
    EXPECT_FALSE(IsLeapYear(2011));
    EXPECT_EQ(DaysInMonth(2012, 2), 29);
    EXPECT_EQ(DaysInMonth(2011, 2), 28);
    EXPECT_EQ(DaysInMonth(2011, 12), 31);
    // A month outside 1 to 12 gives 0 days instead of an error.
    EXPECT_EQ(DaysInMonth(2011, 0), 0);
    EXPECT_EQ(DaysInMonth(2011, 13), 0);
    EXPECT_EQ(DaysInYear(2012), 366);
    // In a leap year 1 March is day 31 + 29 + 1 = 61.
    EXPECT_EQ(DayOfYear(2012, 3, 1), 61);
    EXPECT_EQ(DayOfYear(2011, 12, 31), 365);
    EXPECT_EQ(DayOfYear(2011, 13, 1), 0);
    // Weekdays count from 0 for Sunday; 1 January 1970 was a Thursday, so 4.
    EXPECT_EQ(DayOfWeek(1970, 1, 1), 4);
    EXPECT_EQ(DayOfWeek(2026, 3, 1), 0);
    EXPECT_EQ(DayOfWeek(1, 1, 1), 1);
}

TEST(KvoDate, Validation)
{
    // Three zeros are the empty date and pass, but a zero in just one part is refused: 653 for the
    // year, 654 for the month, 655 for the day. The argument shows the parts as given, without
    // zero padding.
    const struct {
        int y, m, d;
        int32_t code; // 0: valid
        const char* arg;
    } dates[] = {
        { 2000, 2, 29, 0, "" },
        { 0, 0, 0, 0, "" },
        { 1, 1, 1, 0, "" },
        { 9999, 12, 31, 0, "" },
        { 1900, 2, 29, 655, "1900.2.29" },
        { 2010, 13, 1, 654, "2010.13.1" },
        { 2010, 0, 1, 654, "2010.0.1" },
        { 2010, 4, 31, 655, "2010.4.31" },
        { 2010, 4, 0, 655, "2010.4.0" },
        { 0, 1, 1, 653, "0.1.1" },
        { 10000, 1, 1, 653, "10000.1.1" },
        { -1, 1, 1, 653, "-1.1.1" },
    };
    for (const auto& c : dates) {
        EXPECT_EQ(IsValidDate(c.y, c.m, c.d), c.code == 0) << c.y << "." << c.m << "." << c.d;
        std::string arg;
        // ThrownCode reports a normal return as -1, so a table code of 0 is compared as -1.
        EXPECT_EQ(ThrownCode([&] { (void)IsValidDate(c.y, c.m, c.d, true); }, &arg), c.code ? c.code : -1);
        if (c.code) {
            EXPECT_EQ(arg, c.arg);
        }
    }
    const struct {
        int h, mi, s;
        int32_t code;
    } times[] = {
        { 0, 0, 0, 0 }, { 23, 59, 59, 0 }, { 24, 0, 0, 656 }, { -1, 0, 0, 656 }, { 12, 60, 0, 657 },
        { 12, 0, 60, 658 },
    };
    for (const auto& c : times) {
        EXPECT_EQ(IsValidTime(c.h, c.mi, c.s), c.code == 0);
        EXPECT_EQ(ThrownCode([&] { (void)IsValidTime(c.h, c.mi, c.s, true); }), c.code ? c.code : -1);
    }
    std::string arg;
    EXPECT_EQ(ThrownCode([] { (void)IsValidTime(12, 61, 0, true); }, &arg), 657);
    EXPECT_EQ(arg, "12:61:0");
    // A number may be 0, a date alone (10101 is 1 January of year 1) or a date and time in
    // fourteen digits, which a double still holds exactly. 10100 fails because its day is 0, and a
    // fraction is refused.
    EXPECT_TRUE(IsValidNumber(0));
    EXPECT_TRUE(IsValidNumber(10101));
    EXPECT_TRUE(IsValidNumber(99991231235959.0));
    EXPECT_FALSE(IsValidNumber(10100));
    EXPECT_FALSE(IsValidNumber(99991231235960.0));
    EXPECT_FALSE(IsValidNumber(20100215143000.5));
    EXPECT_EQ(ThrownCode([] { (void)IsValidNumber(5, true); }, &arg), 650);
    EXPECT_EQ(arg, "5");
}

TEST(KvoDate, HourMinuteAndSecondCodesShowTheirOwnTexts)
{
    EXPECT_STREQ(KvoExceptDateTime(656, StrVector()).GetErrorText(), "Érvénytelen óra!");
    EXPECT_STREQ(KvoExceptDateTime(657, StrVector()).GetErrorText(), "Érvénytelen perc!");
    EXPECT_STREQ(KvoExceptDateTime(658, StrVector()).GetErrorText(), "Érvénytelen másodperc!");
    EXPECT_EQ(KvoExceptDateTime(658, StrVector()).GetCode(), 658);
    // The text id is the code plus 20000.
    EXPECT_EQ(KvoExceptDateTime(655, StrVector()).GetTextId(), 20655);
    EXPECT_EQ(KvoExceptDateTime(659, StrVector()).GetTextId(), 20659);
}

// ---- Parsing and formatting

TEST(KvoDate, ParseWithMask)
{
    // Two-digit years turn over between 35 and 36: "35" is 2035 and "36" is 1936. Text left over
    // after the mask is ignored, while a mask that goes on past the end of the text fails.
    const struct {
        const char* text;
        const char* mask;
        bool ok;
        DateTimeParts want; // parts not named keep 7
    } cases[] = {
        { "2010.02.15.", "%Y.%m.%d.", true, { 2010, 2, 15, 7, 7, 7 } },
        { "991231", "%y%m%d", true, { 1999, 12, 31, 7, 7, 7 } },
        { "350101", "%y%m%d", true, { 2035, 1, 1, 7, 7, 7 } },
        { "360101", "%y%m%d", true, { 1936, 1, 1, 7, 7, 7 } },
        { "2010.02.15. 14:30:05", "%Y.%m.%d. %H:%M:%S", true, { 2010, 2, 15, 14, 30, 5 } },
        { "15/02/2010", "%d/%m/%Y", true, { 2010, 2, 15, 7, 7, 7 } },
        { "x2010", "%%%Y", true, { 2010, 7, 7, 7, 7, 7 } }, // %% skips one character
        { "Mon 2010", "%a%Y", false, { 7, 7, 7, 7, 7, 7 } }, // %a skips one character only
        { "M 2010", "%a %Y", true, { 2010, 7, 7, 7, 7, 7 } },
        { "abcd", "", true, { 7, 7, 7, 7, 7, 7 } },
        { "2010.0x.15.", "%Y.%m.%d.", false, { 7, 7, 7, 7, 7, 7 } },
        { "2010.02.1", "%Y.%m.%d", false, { 7, 7, 7, 7, 7, 7 } }, // field cut by the end
        { "201", "%Y", false, { 7, 7, 7, 7, 7, 7 } },
        { "2010.02", "%Y.%m.%d", false, { 7, 7, 7, 7, 7, 7 } }, // directive past the end
        { "2010", "%Y%", false, { 7, 7, 7, 7, 7, 7 } }, // '%' last in the mask
        { "", "%Y", false, { 7, 7, 7, 7, 7, 7 } },
        { "-010", "%Y", false, { 7, 7, 7, 7, 7, 7 } },
    };
    for (const auto& c : cases) {
        // Starting each part at 7 shows what was written. "2010.0x.15." fails after a good year,
        // yet the year must still be 7, so results may be stored only when the whole mask has been
        // read.
        DateTimeParts p { 7, 7, 7, 7, 7, 7 };
        EXPECT_EQ(ParseWithMask(c.text, c.mask, p.year, p.month, p.day, p.hour, p.minute, p.second), c.ok)
            << c.text << " / " << c.mask;
        EXPECT_EQ(std::vector<int>({ p.year, p.month, p.day, p.hour, p.minute, p.second }),
            std::vector<int>({ c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute, c.want.second }))
            << c.text << " / " << c.mask;
    }
    int16_t y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0;
    EXPECT_FALSE(ParseWithMask(nullptr, "%Y", y, m, d, h, mi, s));
    EXPECT_FALSE(ParseWithMask("2010", nullptr, y, m, d, h, mi, s));
    // A null text merely returns false unless the last argument asks for an exception.
    EXPECT_EQ(ThrownCode([&] { (void)ParseWithMask(nullptr, "%Y", y, m, d, h, mi, s, true); }), 651);
}

TEST(KvoDate, FormatWithMask)
{
    // The day of the year and the weekday must also work for old years: 14 October 1066 is day 273
    // + 14 = 287 and, in the Gregorian calendar carried backwards, a Sunday.
    const struct {
        DateTimeParts parts;
        const char* mask;
        const char* want;
    } cases[] = {
        { { 2010, 2, 15, 14, 30, 5 }, DateMask, "2010.02.15." },
        { { 2010, 2, 15, 14, 30, 5 }, TimeMask, "14:30:05" },
        { { 2010, 2, 15, 14, 30, 5 }, DateTimeMask, "2010.02.15. 14:30:05" },
        { { 5, 3, 1, 0, 0, 0 }, DateMask, "0005.03.01." }, // years before 1900 format too
        { { 1066, 10, 14, 0, 0, 0 }, "%Y-%j-%w %%Y", "1066-287-0 %Y" },
        { { 2010, 2, 15, 0, 0, 0 }, "%y%m%d", "100215" },
        { { 0, 0, 0, 0, 0, 0 }, DateMask, "" }, // the empty date
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatWithMask(c.parts, c.mask), c.want) << c.want;
    // 258 characters fit the buffer, 259 do not.
    EXPECT_EQ(FormatWithMask({ 2010, 1, 1, 0, 0, 0 }, std::string(258, 'x').c_str()).size(), 258u);
    // A result too long for the buffer comes back empty, not cut short.
    EXPECT_EQ(FormatWithMask({ 2010, 1, 1, 0, 0, 0 }, std::string(259, 'x').c_str()), "");
}

TEST(KvoDate, FormatThenParseGivesTheDate)
{
    // These are dates in the years 1, 99, 2000 and 9999. Year 99 is written as "0099", so %Y reads
    // it back without the century rule for two-digit years.
    for (int32_t packed : { 10101, 991231, 20000229, 99991231 }) {
        KvoDate d;
        ASSERT_TRUE(d.SetPacked(packed));
        KvoDate back;
        EXPECT_TRUE(back.Parse(d.Format().c_str()));
        EXPECT_EQ(back, d) << d.Format();
    }
}

// ---- Conversions

TEST(KvoDate, TimeTIsExactUtcWhateverTheZone)
{
    // The fixed seed repeats the same sequence, so a failure can be reproduced. gmtime_r gives the
    // expected parts, and the TZ values in the loop must make no difference.
    std::mt19937 rng(20101);
    std::uniform_int_distribution<int64_t> day(DaysFromCivil(1, 1, 1), DaysFromCivil(9999, 12, 31));
    std::uniform_int_distribution<int> sec(0, 86399);
    for (const char* tz : { "UTC0", "Australia/Lord_Howe", "America/New_York" }) {
        ScopedTz scoped(tz);
        for (int i = 0; i < 2000; ++i) {
            const time_t t = static_cast<time_t>(day(rng) * 86400 + sec(rng));
            std::tm tm {};
            ASSERT_NE(gmtime_r(&t, &tm), nullptr);
            const DateTimeParts p { static_cast<int16_t>(tm.tm_year + 1900), static_cast<int16_t>(tm.tm_mon + 1),
                static_cast<int16_t>(tm.tm_mday), static_cast<int16_t>(tm.tm_hour),
                static_cast<int16_t>(tm.tm_min), static_cast<int16_t>(tm.tm_sec) };
            ASSERT_EQ(ToTimeT(p), static_cast<int64_t>(t)) << tz;
            DateTimeParts back;
            ASSERT_TRUE(FromTimeT(t, back));
            ASSERT_EQ(ToTimeT(back), static_cast<int64_t>(t));
        }
    }
    // The value 0 means the empty date in both directions, so 1970-01-01 00:00:00 does not survive
    // a round trip as a date: reading 0 gives year 0.
    EXPECT_EQ(ToTimeT({}), 0);
    DateTimeParts p;
    EXPECT_TRUE(FromTimeT(0, p));
    EXPECT_EQ(p.year, 0);
    // An instant outside the years 1 to 9999 returns false and marks the parts with -1. The values
    // tried are the nearest ones on each side: one second before year 1 and the first second of
    // year 10000.
    EXPECT_FALSE(FromTimeT(Seconds(1, 1, 1) - 1, p));
    EXPECT_EQ(p.year, -1);
    EXPECT_EQ(p.second, -1);
    EXPECT_FALSE(FromTimeT(Seconds(10000, 1, 1), p));
    EXPECT_TRUE(FromTimeT(Seconds(9999, 12, 31, 23, 59, 59), p));
}

TEST(KvoDateTime, NumberForm)
{
    KvoDateTime dt(2010, 2, 15, 14, 30, 0, false);
    EXPECT_EQ(dt.AsNumber(), 20100215143000.0);
    KvoDateTime n;
    EXPECT_TRUE(n.SetFromNumber(20100215143000.0));
    EXPECT_EQ(n, dt);
    EXPECT_TRUE(n.SetFromNumber(99991231235959.0));
    EXPECT_EQ(n.GetPackedDate(), 99991231);
    EXPECT_EQ(n.GetPackedTime(), 235959);
    // Each refused value must leave the object as it was. 10101.0 is among them although
    // IsValidNumber accepts it as a date alone; read as fourteen digits it would be a zero date
    // with the time 01:01:01.
    for (double bad : { 20101301000000.0, 20100230000000.0, 20100215240000.0, 20100215143000.5, 10101.0, -1.0,
             1e20 }) {
        KvoDateTime keep(dt);
        EXPECT_FALSE(keep.SetFromNumber(bad)) << bad;
        EXPECT_EQ(keep, dt);
        std::string arg;
        EXPECT_EQ(ThrownCode([&] { (void)keep.SetFromNumber(bad, true, false, true); }, &arg), 18);
    }
    std::string arg;
    EXPECT_EQ(ThrownCode([&] { (void)n.SetFromNumber(20101301000000.0, true, false, true); }, &arg), 18);
    // The argument must show the number as whole digits, not in exponent form.
    EXPECT_EQ(arg, "20101301000000");
    EXPECT_TRUE(n.SetFromNumber(0));
    EXPECT_TRUE(n.IsNull());
    EXPECT_EQ(n.AsNumber(), 0.0);
    // The constructor throws without a flag: 18 for fourteen digits with month 13, but 650 for
    // 123.
    EXPECT_EQ(ThrownCode([] { KvoDateTime(20101301000000.0, false); }), 18);
    EXPECT_EQ(ThrownCode([] { KvoDateTime(123.0, false); }, &arg), 650);
    EXPECT_EQ(arg, "123");
}

// ---- Arithmetic

TEST(KvoDate, ArithmeticEdges)
{
    enum Unit { Years, Months, Days };
    // Month and year steps cut the day to the length of the target month: 31 March 2010 less 25
    // months is February 2008, a leap year, so the 29th. The first and last dates lie 3652058 days
    // apart, and a step past either is refused. The INT64 counts check that the range test itself
    // does not overflow.
    const struct {
        int32_t from;
        Unit unit;
        int64_t count;
        int32_t want; // 0: refused, unchanged
    } cases[] = {
        { 20101215, Months, 1, 20110115 },
        { 20101215, Months, 12, 20111215 },
        { 20100131, Months, 1, 20100228 },
        { 20100310, Months, -3, 20091210 },
        { 20100331, Months, -1, 20100228 },
        { 20100331, Months, -25, 20080229 },
        { 99990115, Months, 11, 99991215 },
        { 99990115, Months, 12, 0 },
        { 10115, Months, -1, 0 },
        { 20000229, Years, 1, 20010228 },
        { 20000229, Years, 4, 20040229 },
        { 99991231, Years, 1, 0 },
        { 10101, Years, -1, 0 },
        { 20100305, Days, -33, 20100131 },
        { 20100131, Days, 1, 20100201 },
        { 20101231, Days, 1, 20110101 },
        { 20000228, Days, 1, 20000229 },
        { 21000228, Days, 1, 21000301 },
        { 10101, Days, 3652058, 99991231 },
        { 99991231, Days, -3652058, 10101 },
        { 99991231, Days, 1, 0 },
        { 10101, Days, -1, 0 },
        { 20100101, Days, INT64_MAX, 0 },
        { 20100101, Months, INT64_MIN, 0 },
        { 0, Days, 1, 0 }, // the empty date stays
        { 0, Months, 1, 0 },
        { 0, Years, 1, 0 },
    };
    for (const auto& c : cases) {
        int32_t d = c.from;
        bool ok = c.unit == Years ? AddYears(d, c.count) : c.unit == Months ? AddMonths(d, c.count) : AddDays(d, c.count);
        EXPECT_EQ(ok, c.want != 0) << c.from << " " << c.unit << " " << c.count;
        // A refused step must not change the date, so a want of 0 is compared with from.
        EXPECT_EQ(d, c.want ? c.want : c.from) << c.from << " " << c.unit << " " << c.count;
    }
    // Seconds carry into the date and borrow from it: noon on 15 March plus 20 days and one hour
    // is 13:00 on 4 April. When the step is refused, both date and time must stay.
    const struct {
        int32_t date, time;
        int64_t seconds;
        int32_t wantDate, wantTime; // wantDate 0: refused
    } times[] = {
        { 20101231, 235959, 1, 20110101, 0 },
        { 20110101, 0, -1, 20101231, 235959 },
        { 20100315, 120000, 86400 * 20 + 3600, 20100404, 130000 },
        { 99991231, 235959, 1, 0, 0 },
        { 10101, 0, -1, 0, 0 },
        { 0, 0, 60, 0, 0 },
    };
    for (const auto& c : times) {
        int32_t d = c.date, t = c.time;
        EXPECT_EQ(AddSeconds(d, t, c.seconds), c.wantDate != 0);
        EXPECT_EQ(d, c.wantDate ? c.wantDate : c.date);
        EXPECT_EQ(t, c.wantDate ? c.wantTime : c.time);
    }
    // Packed times have no leading zeros, so 10000 is 01:00:00. Two hours after 23:00 is 01:00 on
    // the next day, and 61 minutes before that is 23:59 on the old one.
    int32_t d = 20101231, t = 230000;
    EXPECT_TRUE(AddHours(d, t, 2));
    EXPECT_EQ(d, 20110101);
    EXPECT_EQ(t, 10000);
    EXPECT_TRUE(AddMinutes(d, t, -61));
    EXPECT_EQ(d, 20101231);
    EXPECT_EQ(t, 235900);
    // Expressed in seconds these counts would not fit int64_t, so they must be refused without
    // doing that multiplication.
    EXPECT_FALSE(AddHours(d, t, INT64_MAX));
    EXPECT_FALSE(AddMinutes(d, t, INT64_MIN));
    EXPECT_EQ(d, 20101231);
}

TEST(KvoDate, Differences)
{
    // Months and years are compared by their calendar fields without regard to the day, so 31
    // December to 1 January is one month and also one year. The sign is that of the second date
    // minus the first.
    EXPECT_EQ(DiffMonths(20091201, 20100101), 1);
    EXPECT_EQ(DiffMonths(20091231, 20100101), 1);
    EXPECT_EQ(DiffMonths(20100101, 20091201), -1);
    EXPECT_EQ(DiffYears(20091231, 20100101), 1);
    EXPECT_EQ(DiffDays(20100131, 20100201), 1);
    EXPECT_EQ(DiffDays(10101, 99991231), 3652058);
    EXPECT_EQ(DiffDays(99991231, 10101), -3652058);
    EXPECT_EQ(DiffSeconds(20100101, 100005, 20100101, 100020), 15);
    EXPECT_EQ(DiffMinutes(20100101, 230000, 20100102, 10000), 120);
    EXPECT_EQ(DiffMinutes(20100102, 10000, 20100101, 230000), -120);
    // Only two minutes pass between 23:59 and 00:01, but the hour changes once, so the result is
    // 1.
    EXPECT_EQ(DiffHours(20100101, 235900, 20100102, 100), 1);
    EXPECT_EQ(DiffSeconds(10101, 0, 99991231, 235959), 3652059LL * 86400 - 1);
    // A difference that involves the empty date is 0.
    EXPECT_EQ(DiffDays(0, 20100101), 0);
}

// A reference day count: whole years summed one by one, then the day of the year.
int64_t ReferenceDays(int y, int m, int d)
{
    // Built on the first call. before[y] is the number of days ahead of year y, with before[1] =
    // 0, so 1 January of year 1 is day 1. The leap rule is written out here instead of calling
    // IsLeapYear, so an error there would show; month lengths do come from DaysInMonth.
    static std::vector<int64_t> before = [] {
        std::vector<int64_t> v(10001, 0);
        for (int k = 1; k < 10000; ++k)
            v[k + 1] = v[k] + ((k % 4 == 0 && k % 100 != 0) || k % 400 == 0 ? 366 : 365);
        return v;
    }();
    int64_t n = before[y] + d;
    for (int k = 1; k < m; ++k)
        n += DaysInMonth(y, k);
    return n;
}

TEST(KvoDate, ArithmeticProperties)
{
    std::mt19937 rng(1209);
    std::uniform_int_distribution<int> year(1, 9999), month(1, 12), day(1, 31), sec(0, 86399);
    // The ranges are wider than the calendar, which spans about 3.65 million days, 119988 months
    // and 316 billion seconds, so the loop can meet accepted and refused steps alike.
    std::uniform_int_distribution<int64_t> days(-4000000, 4000000), seconds(-400000000000LL, 400000000000LL);
    std::uniform_int_distribution<int64_t> months(-130000, 130000);
    for (int i = 0; i < 20000; ++i) {
        const int y = year(rng), m = month(rng);
        const int dd = std::min<int>(day(rng), DaysInMonth(y, m));
        const int32_t start = PackDate(y, m, dd);
        // Odd rounds draw from the full range; even rounds stay within 799 days, where month ends
        // and leap days near the start decide the result.
        const int64_t n = i % 2 ? days(rng) : days(rng) % 800;

        int32_t d = start;
        if (AddDays(d, n)) {
            EXPECT_EQ(DiffDays(start, d), n);
            const DateTimeParts p = Unpack(d, 0);
            EXPECT_EQ(ReferenceDays(p.year, p.month, p.day) - ReferenceDays(y, m, dd), n);
            EXPECT_TRUE(AddDays(d, -n));
            EXPECT_EQ(d, start);
        } else {
            EXPECT_EQ(d, start);
            // A refusal is right only if the target lies before day 1 or after the last day of
            // year 9999.
            const int64_t target = ReferenceDays(y, m, dd) + n;
            EXPECT_TRUE(target < 1 || target > ReferenceDays(9999, 12, 31)) << start << " + " << n;
        }

        // Month steps undo each other when no day had to be cut.
        const int64_t k = months(rng) % (i % 2 ? 130000 : 40);
        d = start;
        if (AddMonths(d, k)) {
            EXPECT_EQ(DiffMonths(start, d), k);
            // The 28th exists in each month, so nothing is cut and the step can be reversed. From
            // 31 January one month forward gives 28 or 29 February, and a month back from there
            // does not return to the 31st.
            if (dd <= 28) {
                EXPECT_TRUE(AddMonths(d, -k));
                EXPECT_EQ(d, start);
            }
        } else {
            EXPECT_EQ(d, start);
            // Months are numbered as year * 12 + month - 1, so January of year 1 is 12 and
            // December 9999 is 119999; targets outside that range must have been refused.
            const int64_t target = int64_t(y) * 12 + m - 1 + k;
            EXPECT_TRUE(target < 12 || target >= 120000) << start << " + " << k << " months";
        }

        const int32_t startTime = PackTime(sec(rng) / 3600, sec(rng) % 60, sec(rng) % 60);
        const int64_t s = i % 2 ? seconds(rng) : seconds(rng) % 200000;
        d = start;
        int32_t t = startTime;
        if (AddSeconds(d, t, s)) {
            EXPECT_EQ(DiffSeconds(start, startTime, d, t), s);
            EXPECT_TRUE(AddSeconds(d, t, -s));
            EXPECT_EQ(d, start);
            EXPECT_EQ(t, startTime);
        } else {
            EXPECT_EQ(d, start);
            EXPECT_EQ(t, startTime);
        }
    }
}

// ---- The classes

TEST(KvoDate, Class)
{
    std::string arg;
    // The constructor throws on a bad date, with the formatted date as argument. SetDate returns
    // false for one and keeps the old value, while SetPacked throws without a flag.
    EXPECT_EQ(ThrownCode([] { KvoDate(2010, 2, 30); }, &arg), 651);
    EXPECT_EQ(arg, "2010.02.30.");
    KvoDate d(2010, 1, 31);
    EXPECT_EQ(d.GetPacked(), 20100131);
    EXPECT_FALSE(d.GetLeap());
    EXPECT_FALSE(d.SetDate(2010, 2, 29));
    EXPECT_EQ(d.GetPacked(), 20100131);
    EXPECT_EQ(ThrownCode([&] { (void)d.SetPacked(20101301); }), 654);
    EXPECT_TRUE(d.AddMonths(1));
    EXPECT_EQ(d.Format(), "2010.02.28.");
    EXPECT_TRUE(d.SubMonths(-1));
    EXPECT_EQ(d.Format(), "2010.03.28.");
    EXPECT_EQ((d++).GetPacked(), 20100328);
    EXPECT_EQ((++d).GetPacked(), 20100330);
    EXPECT_EQ((--d).GetPacked(), 20100329);
    EXPECT_TRUE(d.SetDate(2012, 2, 29));
    EXPECT_TRUE(d.GetLeap());
    // There is no 29 February in 2013, so the day is cut to 28, which is day 31 + 28 = 59 of the
    // year.
    EXPECT_TRUE(d.AddYears(1));
    EXPECT_EQ(d.GetPacked(), 20130228);
    EXPECT_FALSE(d.GetLeap());
    EXPECT_EQ(d.DayOfYear(), 59);
    KvoDate span;
    span = KvoDate(1, 1, 1); // one year, one month, one day
    // The date acts as a span whose years, months and days are added in that order: 2013-02-28
    // becomes 2014-02-28, 2014-03-28 and then 2014-03-29. Subtracting the same span ends on
    // 2013-02-27, not on the starting day, because the 29th is cut on the way back.
    d += span;
    EXPECT_EQ(d.GetPacked(), 20140329);
    d -= span; // 2013-03-29, 2013-02-28 (cut), 2013-02-27
    EXPECT_EQ(d.GetPacked(), 20130227);

    EXPECT_TRUE(d.SetDayOfYear(2012, 366));
    EXPECT_EQ(d.GetPacked(), 20121231);
    EXPECT_TRUE(d.SetDayOfYear(2012, 60));
    EXPECT_EQ(d.GetPacked(), 20120229);
    // Day 366 exists only in leap years. A day outside the year throws without a flag, and the
    // date set before must remain.
    EXPECT_EQ(ThrownCode([&] { (void)d.SetDayOfYear(2011, 366); }, &arg), 655);
    EXPECT_EQ(arg, "2011, 366");
    EXPECT_EQ(ThrownCode([&] { (void)d.SetDayOfYear(2011, 0); }, &arg), 655);
    EXPECT_EQ(ThrownCode([&] { (void)d.SetDayOfYear(2011, -5); }), 655);
    EXPECT_EQ(d.GetPacked(), 20120229);

    EXPECT_TRUE(d.Parse("2010.02.15."));
    EXPECT_EQ(d.GetPacked(), 20100215);
    EXPECT_FALSE(d.Parse("2010.02.30."));
    EXPECT_FALSE(d.Parse("2010.0x.15."));
    EXPECT_EQ(d.GetPacked(), 20100215);
    EXPECT_EQ(ThrownCode([&] { (void)d.Parse("2010.02.30.", DateMask, true); }), 655);
    EXPECT_EQ(ThrownCode([&] { (void)d.Parse(nullptr, DateMask, true); }), 651);

    // Only the date is kept, so converting back gives midnight and not 23:59:59.
    EXPECT_TRUE(d.SetFromTimeT(Seconds(2010, 2, 15, 23, 59, 59)));
    EXPECT_EQ(d.GetPacked(), 20100215);
    EXPECT_EQ(d.AsTimeT(), Seconds(2010, 2, 15));
    EXPECT_EQ(ThrownCode([&] { (void)d.SetFromTimeT(Seconds(1, 1, 1) - 1, true); }), 18);
    // tm_yday counts from 0: 15 February is the 46th day, so 45.
    EXPECT_EQ(d.ToTm().tm_yday, 45);

    EXPECT_LT(KvoDate(2009, 12, 31), KvoDate(2010, 1, 1));
    EXPECT_EQ(KvoDate(2009, 12, 1).DiffMonths(KvoDate(2010, 1, 1)), 1);
    EXPECT_EQ(KvoDate(2010, 1, 31).DiffDays(KvoDate(2010, 2, 1)), 1);

    d.Clear();
    EXPECT_TRUE(d.IsNull());
    EXPECT_EQ(d.Format(), "");
    EXPECT_EQ(d.AsTimeT(), 0);
    EXPECT_FALSE(d.AddDays(1));
    EXPECT_TRUE(d.IsNull());
    EXPECT_TRUE(EmptyDate().IsNull());
}

// A date that reports itself unusable: every operation gives its neutral result.
class Unusable : public KvoDate {
public:
    using KvoDate::KvoDate;
    // The flag can be switched during a test, which shows that the stored date comes through the
    // unusable state unchanged.
    bool IsUsable() const override { return usable; }
    bool usable = true;
};

class UnusableTime : public KvoDateTime {
public:
    using KvoDateTime::KvoDateTime;
    // While the base constructor runs, virtual calls reach the base's own version, so this
    // override takes effect only after construction.
    bool IsUsable() const override { return false; }
};

TEST(KvoDate, UnusableObjectsGiveNeutralResults)
{
    Unusable d(2010, 2, 15);
    d.usable = false;
    EXPECT_TRUE(d.IsNull());
    EXPECT_FALSE(d.SetDate(2011, 1, 1));
    EXPECT_FALSE(d.AddDays(1));
    // 0xFFFF as int16_t is -1, the getters' neutral value. Setters and steps return false instead,
    // but DayOfYear and the differences throw 651.
    EXPECT_EQ(d.GetYear(), static_cast<int16_t>(0xFFFF));
    EXPECT_EQ(d.AsTimeT(), -1);
    EXPECT_EQ(ThrownCode([&] { (void)d.DayOfYear(); }), 651);
    d.usable = true;
    EXPECT_EQ(d.GetPacked(), 20100215);

    UnusableTime t(2010, 2, 15, 12, 0, 0, false);
    EXPECT_EQ(t.GetHour(), static_cast<int16_t>(0xFFFF));
    EXPECT_EQ(t.AsNumber(), -1.0);
    EXPECT_EQ(t.AsTimeT(), -1);
    EXPECT_FALSE(t.AddHours(1));
    EXPECT_EQ(ThrownCode([&] { (void)t.DiffSeconds(KvoDateTime()); }), 651);
}

TEST(KvoDateTime, Class)
{
    ScopedZone zone(kBudapest);
    std::string arg;
    EXPECT_EQ(ThrownCode([] { KvoDateTime(2010, 2, 30, 12, 0, 0, false); }, &arg), 651);
    EXPECT_EQ(arg, "2010.02.30.");
    EXPECT_EQ(ThrownCode([] { KvoDateTime(2010, 2, 3, 12, 60, 0, false); }, &arg), 657);
    // Half past midnight local time on the first day would be 23:30 UTC on the day before, which
    // is outside the calendar. The argument shows the local time as it was passed.
    EXPECT_EQ(ThrownCode([] { KvoDateTime(1, 1, 1, 0, 30, 0, true); }, &arg), 652);
    EXPECT_EQ(arg, "0001.01.01. 00:30:00");
    // The empty date cannot carry a time of day.
    EXPECT_EQ(ThrownCode([] { KvoDateTime(0, 0, 0, 1, 0, 0, false); }), 651);

    // The last argument says that the parts are local. July has daylight time, so 12:00 is stored
    // as 10:00 UTC, and the getters convert back only when they are passed true.
    KvoDateTime dt(2010, 7, 1, 12, 0, 0, true);
    EXPECT_EQ(dt.GetPackedTime(), 100000);
    EXPECT_EQ(dt.GetHour(true), 12);
    EXPECT_EQ(dt.Format(DateTimeMask, true), "2010.07.01. 12:00:00");
    EXPECT_EQ(dt.Format(), "2010.07.01. 10:00:00");
    EXPECT_EQ(dt.AsNumber(true), 20100701120000.0);
    EXPECT_EQ(dt.AsTimeT(), Seconds(2010, 7, 1, 10));
    EXPECT_EQ(dt.AsTimeT(true), Seconds(2010, 7, 1, 12));
    EXPECT_EQ(KvoDate(dt).GetPacked(), 20100701);
    // Local midnight belongs to the day before in UTC; the date is taken in local time.
    EXPECT_EQ(KvoDate(KvoDateTime(2010, 7, 1, 0, 30, 0, true)).GetPacked(), 20100701);
    // Without the flag the day is read in UTC, where this instant is 22:30 on 30 June.
    EXPECT_EQ(KvoDateTime(2010, 7, 1, 0, 30, 0, true).GetDay(), 30);

    EXPECT_EQ(KvoDateTime(Seconds(2010, 7, 1, 10), false), dt);
    EXPECT_EQ(KvoDateTime(20100701120000.0, true), dt);
    // A plain date becomes midnight as stored, with no zone shift; a shift would give 22:00 UTC on
    // 30 June.
    EXPECT_EQ(KvoDateTime(KvoDate(2010, 7, 1)).GetPackedTime(), 0);

    KvoDateTime p;
    EXPECT_TRUE(p.Parse("2010.07.01. 12:00:00", DateTimeMask, true));
    EXPECT_EQ(p, dt);
    EXPECT_FALSE(p.Parse("2010.07.01. 24:00:00"));
    EXPECT_EQ(ThrownCode([&] { (void)p.Parse("2010.07.01. 24:00:00", DateTimeMask, false, true); }), 656);
    // Neither failed parse may touch the value read before, whether it returned false or threw.
    EXPECT_EQ(p, dt);

    KvoDateTime late(2010, 12, 31, 23, 0, 0, false);
    KvoDateTime early(2011, 1, 1, 1, 0, 0, false);
    EXPECT_EQ(late.DiffMinutes(early), 120);
    EXPECT_EQ(early.DiffMinutes(late), -120);
    EXPECT_EQ(late.DiffHours(early), 2);
    EXPECT_TRUE(late.AddMinutes(120));
    EXPECT_EQ(late, early);
    EXPECT_TRUE(late.SubSeconds(7201));
    EXPECT_EQ(late.Format(), "2010.12.31. 22:59:59");
    // 2010 + 8000 is past year 9999, so the step is refused and the value stays.
    EXPECT_FALSE(late.AddYears(8000));
    EXPECT_EQ(late.Format(), "2010.12.31. 22:59:59");
    EXPECT_TRUE(late.AddMonths(2));
    EXPECT_EQ(late.Format(), "2011.02.28. 22:59:59");
    // Calendar differences take the local dates: 23:00 UTC is the next day in Budapest.
    EXPECT_EQ(KvoDateTime(2010, 1, 1, 0, 0, 0, false).DiffDays(KvoDateTime(2010, 12, 31, 22, 0, 0, false)), 364);
    EXPECT_EQ(KvoDateTime(2010, 1, 1, 0, 0, 0, false).DiffDays(KvoDateTime(2010, 12, 31, 23, 0, 0, false)), 365);
    // In Budapest 23:00 UTC on 31 December is already 2011, so going back to 2010 counts as one
    // year.
    EXPECT_EQ(KvoDateTime(2010, 12, 31, 23, 0, 0, false).DiffYears(KvoDateTime(2010, 1, 1, 0, 0, 0, false)), -1);

    KvoDateTime start, end;
    // The limits come back in UTC: the start is 02:00 less one hour and the end is 03:00 less two,
    // so both read 01:00.
    EXPECT_TRUE(DaylightPeriod(2010, start, end));
    EXPECT_EQ(start.Format(), "2010.03.28. 01:00:00");
    EXPECT_EQ(end.Format(), "2010.10.31. 01:00:00");
    {
        // A default record has no daylight rules, so there is no period and the start is cleared.
        // Budapest is not in force again after this block, so checks that need it belong above.
        ScopedZone utc(TzRecord {});
        EXPECT_FALSE(DaylightPeriod(2010, start, end));
        EXPECT_TRUE(start.IsNull());
    }
}

// Two instants in the repeated hour: the later one stays later, though both read the same
// local time.
TEST(KvoDateTime, ComparisonsUseTheStoredInstants)
{
    ScopedZone zone(kBudapest);
    KvoDateTime first(2010, 10, 31, 0, 30, 0, false); // 02:30 summer time
    KvoDateTime second(2010, 10, 31, 1, 30, 0, false); // 02:30 winter time
    EXPECT_EQ(first.Format(DateTimeMask, true), second.Format(DateTimeMask, true));
    EXPECT_LT(first, second);
    EXPECT_GT(second, first);
    EXPECT_NE(first, second);
    // The minutes come from 00:30 and 01:30 UTC; taken from the equal local texts they would be 0.
    EXPECT_EQ(first.DiffMinutes(second), 60);
}

// ---- Local time

TEST(KvoDateTime, LocalTimeAroundTheChanges)
{
    const TzRecord noDaylight = Zone(-60, -60, {}, {});
    // Each row can be worked out from the biases. The skipped 02:30 takes both of Budapest's, so
    // it is 00:30 UTC. In New York 01:59:59 on the day of the change is still standard time, so
    // five hours are added, giving 06:59:59; from 03:00 on it is four, giving 07:00.
    const struct {
        const TzRecord* zone;
        int32_t date, time; // local
        int32_t utcDate, utcTime;
    } cases[] = {
        { &kBudapest, 20100701, 120000, 20100701, 100000 },
        { &kBudapest, 20100101, 120000, 20100101, 110000 },
        { &noDaylight, 20100701, 120000, 20100701, 110000 },
        { &kBudapest, 20100328, 15959, 20100328, 5959 },
        { &kBudapest, 20100328, 23000, 20100328, 3000 }, // skipped: counts as daylight time
        { &kBudapest, 20100328, 30000, 20100328, 10000 },
        { &kBudapest, 20101031, 15959, 20101030, 235959 },
        { &kBudapest, 20101031, 23000, 20101031, 3000 }, // repeated: the first occurrence
        { &kBudapest, 20101031, 30000, 20101031, 20000 },
        { &kNewYork, 20100314, 15959, 20100314, 65959 }, // not five hours early
        { &kNewYork, 20100314, 30000, 20100314, 70000 },
        { &kNewYork, 20101107, 13000, 20101107, 53000 },
        { &kNewYork, 20101107, 20000, 20101107, 70000 },
        { &kNewYork, 20101231, 230000, 20110101, 40000 },
        { &kBudapest, 10101, 0, 0, 0 }, // before the year 1 in UTC: refused
    };
    for (const auto& c : cases) {
        int32_t d = c.date, t = c.time;
        EXPECT_EQ(LocalToUtc(*c.zone, d, t), c.utcDate != 0) << c.date << " " << c.time;
        // For the refused row the date must be unchanged, and the UTC columns have nothing to
        // compare.
        if (c.utcDate == 0) {
            EXPECT_EQ(d, c.date);
            continue;
        }
        EXPECT_EQ(d, c.utcDate) << c.date << " " << c.time;
        EXPECT_EQ(t, c.utcTime) << c.date << " " << c.time;
    }
    // The last second of summer time, 00:59:59 UTC, reads 02:59:59; one second later the clock
    // reads 02:00:00 and the hour repeats.
    int32_t d = 20101031, t = 5959;
    EXPECT_TRUE(UtcToLocal(kBudapest, d, t));
    EXPECT_EQ(t, 25959);
    d = 20101031, t = 10000;
    EXPECT_TRUE(UtcToLocal(kBudapest, d, t));
    EXPECT_EQ(t, 20000);
    // The empty date is not shifted, and its conversion counts as a success.
    d = 0, t = 0;
    EXPECT_TRUE(LocalToUtc(kBudapest, d, t));
    EXPECT_EQ(d, 0);

    ScopedZone zone(kNewYork);
    // The forms that take only an object use the installed zone and shift the stored value itself.
    // Passing false stores 03:00 as it is, so the first call moves it to 07:00 and the second
    // back.
    KvoDateTime v(2010, 3, 14, 3, 0, 0, false);
    EXPECT_TRUE(LocalToUtc(v));
    EXPECT_EQ(v.Format(), "2010.03.14. 07:00:00");
    EXPECT_TRUE(UtcToLocal(v));
    EXPECT_EQ(v.Format(), "2010.03.14. 03:00:00");
    // Five hours before the first moment of year 1 lies outside the calendar, so the call is
    // refused and the value kept.
    KvoDateTime first(1, 1, 1, 0, 0, 0, false);
    EXPECT_FALSE(UtcToLocal(first));
    EXPECT_EQ(first.Format(), "0001.01.01. 00:00:00");
}

// The result is the wall-clock moment of the change, without any bias. The rule's seconds may
// exceed a day or be negative, and then they move the result to another date.
TEST(KvoDateTime, RulesOnOtherWeekdaysAndTimes)
{
    // The fourth Thursday of March 2026 is the 26th; 26 hours after its midnight.
    EXPECT_EQ(TzRuleDate(2026, { 3, 4, 4, 26 * 3600 }), Seconds(2026, 3, 27, 2));
    // Week 5 is the last such day, also in a month with only four of them.
    EXPECT_EQ(TzRuleDate(2026, { 2, 5, 0, 0 }), Seconds(2026, 2, 22));
    EXPECT_EQ(TzRuleDate(2026, { 3, 5, 0, 0 }), Seconds(2026, 3, 29));
    // The last Thursday is 29 October, and 24 hours after its midnight is the 30th.
    EXPECT_EQ(TzRuleDate(2026, { 10, 5, 4, 24 * 3600 }), Seconds(2026, 10, 30));
    EXPECT_EQ(TzRuleDate(2026, { 9, 1, 6, 2 * 3600 + 45 * 60 }), Seconds(2026, 9, 5, 2, 45));
    EXPECT_EQ(TzRuleDate(2026, { 3, 5, 0, -3600 }), Seconds(2026, 3, 28, 23));
    // 1 March 2026 is itself a Sunday, so the search for week 1 must include the first day of the
    // month.
    EXPECT_EQ(TzRuleDate(2026, { 3, 1, 0, 0 }), Seconds(2026, 3, 1));
}

// Against the C library's own conversion: every 15 minutes of a year, in zones north and
// south, with negative daylight time, a half-hour change, rules on other weekdays and at
// times beyond one day or before midnight.
TEST(KvoDateTime, ZoneSweepAgreesWithTheSystem)
{
    const char* zones[] = { "Europe/Budapest", "America/New_York", "Australia/Sydney", "Europe/Dublin",
        "Australia/Lord_Howe", "Asia/Jerusalem", "America/Santiago", "Africa/Cairo", "America/Nuuk" };
    for (const char* name : zones) {
        TzRecord zone;
        std::string error;
        ASSERT_EQ(SystemTimeZone(name, kZoneDir).Load(zone, &error), TzStatus::Ok) << name << ": " << error;
        ASSERT_TRUE(zone.HasDaylight()) << name;
        // The record was loaded from the zone's file, and localtime_r finds the same zone through
        // TZ, so both sides of the comparison describe one place.
        ScopedTz tz(name);
        int repeated = 0;
        int daylight = 0;
        for (int64_t utc = Seconds(2026, 1, 1); utc < Seconds(2027, 1, 1); utc += 15 * 60) {
            const time_t t = static_cast<time_t>(utc);
            std::tm tm {};
            ASSERT_NE(localtime_r(&t, &tm), nullptr);
            const int64_t want = Seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            const int64_t local = UtcToLocalSeconds(zone, utc);
            ASSERT_EQ(local, want) << name << " at UTC " << utc;
            daylight += IsDaylight(zone, utc) ? 1 : 0;
            const int64_t back = LocalToUtcSeconds(zone, local);
            if (back != utc) {
                // The second pass of the repeated hour maps to the first.
                ASSERT_EQ(back, utc - std::abs(zone.daylightBias) * 60) << name << " at UTC " << utc;
                ++repeated;
            }
            // The packed forms are checked once an hour. Even in the repeated hour local to UTC
            // and back gives the same local time, since the first pass reads the same on the clock
            // as the second.
            if (utc % 3600 == 0) {
                int32_t d = PackDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
                int32_t tt = PackTime(tm.tm_hour, tm.tm_min, tm.tm_sec);
                ASSERT_TRUE(LocalToUtc(zone, d, tt));
                ASSERT_TRUE(UtcToLocal(zone, d, tt));
                ASSERT_EQ(d, PackDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday)) << name;
                ASSERT_EQ(tt, PackTime(tm.tm_hour, tm.tm_min, tm.tm_sec)) << name;
            }
        }
        // Samples are 15 minutes apart, so a change of 60 minutes repeats 4 of them and one of 30
        // minutes repeats 2.
        EXPECT_EQ(repeated, std::abs(zone.daylightBias) / 15) << name;
        // Four samples an hour over 100 days, a lower bound that fails if IsDaylight is hardly
        // ever true.
        EXPECT_GT(daylight, 4 * 24 * 100) << name;
    }
}

} // namespace
