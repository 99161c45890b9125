/*
 * Does calendar arithmetic on packed decimal integers, YYYYMMDD for dates and HHMMSS for times,
 * where date 0 stands for an empty value. The free functions turn packed values into day or second
 * counts from 1970, calculate, refuse results outside the years 1..9999 and pack again. KvoDate
 * and KvoDateTime wrap them: a change is worked out on local copies and then, as a rule, goes
 * through Store, which refreshes the leap flag and calls OnChanged. KvoDateTime keeps UTC; its
 * `local` arguments convert through one shared time zone record, loaded on first use and replaced
 * by SetTimeZone.
 */
#include "KvoUtils/KvoDateTime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "KvoUtils/kvLongLong.h"

namespace kvoDate {

using kvoplatform::TzRecord;
using kvoplatform::TzRule;

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Reads as -1 in 16 bits, a value no valid part can have; the part getters return it when there is
// nothing to read.
constexpr int16_t kNeutralPart = static_cast<int16_t>(0xFFFF);
// Bounds of any count that can keep a date within the years 1..9999; larger ones are
// refused before they could overflow.
constexpr int64_t kMaxYears = 10000;
// The years 1..9999 hold 3652059 days, so a count larger than this limit cannot lead from one
// valid date to another.
constexpr int64_t kMaxDays = 4000000;
constexpr int64_t kMaxSeconds = kMaxDays * kSecondsPerDay;

const int16_t kMonthDays[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };

std::string Printf(const char* fmt, int a, int b, int c)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

std::string DateText(int32_t y, int32_t m, int32_t d)
{
    return Printf("%04d.%02d.%02d.", y, m, d);
}

std::string DateTimeText(int32_t date, int32_t time)
{
    const DateTimeParts p = Unpack(date, time);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d.%02d.%02d. %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
        p.second);
    return buf;
}

std::string NumberText(double number)
{
    // The text goes into an exception message, so a failure to format must not replace the error
    // being reported; %g serves instead.
    try {
        return kvoutils::FormatDouble(number, -1);
    } catch (const KvoExceptBase&) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", number);
        return buf;
    }
}

[[noreturn]] void ThrowDate(int32_t code, const std::string& arg)
{
    throw KvoExceptDateTime(code, KVO_POS, StrVector(arg));
}

bool InRange(int64_t year)
{
    return year >= 1 && year <= 9999;
}

int64_t MinDays()
{
    static const int64_t d = DaysFromCivil(1, 1, 1);
    return d;
}

int64_t MaxDays()
{
    static const int64_t d = DaysFromCivil(9999, 12, 31);
    return d;
}

int64_t DaysOf(int32_t date)
{
    // 20240315 splits into 20240315 / 10000 = 2024, 202403 % 100 = 3 and 20240315 % 100 = 15.
    return DaysFromCivil(date / 10000, date / 100 % 100, date % 100);
}

int32_t SecondsOf(int32_t time)
{
    return time / 10000 * 3600 + time / 100 % 100 * 60 + time % 100;
}

// Seconds since 1970 of a valid, non-empty packed value.
int64_t Serial(int32_t date, int32_t time)
{
    return DaysOf(date) * kSecondsPerDay + SecondsOf(time);
}

// The packed value of seconds since 1970; false outside the years 1..9999.
bool FromSerial(int64_t s, int32_t& date, int32_t& time)
{
    // Rounds down, also before 1970: s = -1 gives day -1 and a rest of 86399, so 23:59:59 on 31
    // December 1969. Plain division would give day 0 and a negative rest.
    const int64_t days = s >= 0 ? s / kSecondsPerDay : -((-s + kSecondsPerDay - 1) / kSecondsPerDay);
    // Returning before the first write keeps the caller's date and time intact; AddDays and the
    // in-place zone conversions rely on it.
    if (days < MinDays() || days > MaxDays())
        return false;
    const int64_t rest = s - days * kSecondsPerDay;
    int64_t y = 0;
    int32_t m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    date = PackDate(static_cast<int32_t>(y), m, d);
    time = PackTime(static_cast<int32_t>(rest / 3600), static_cast<int32_t>(rest / 60 % 60),
        static_cast<int32_t>(rest % 60));
    return true;
}

bool RuleValid(const TzRule& r)
{
    return r.month >= 1 && r.month <= 12 && r.week >= 1 && r.week <= 5 && r.weekday >= 0 && r.weekday <= 6;
}

bool ZoneHasDaylight(const TzRecord& tz)
{
    // Daylight time needs both changes: with one rule unusable the other would have no counterpart
    // to switch back, so the zone then counts as standard time throughout the year.
    return tz.HasDaylight() && RuleValid(tz.daylightDate) && RuleValid(tz.standardDate);
}

TzRecord& ZoneSlot()
{
    // Loaded once, on the first call. The load status is dropped, so later users work with
    // whatever record Load left; SetTimeZone reports the status of its own load.
    static TzRecord record = [] {
        TzRecord r;
        (void)kvoplatform::TimeZone::Default().Load(r);
        return r;
    }();
    return record;
}

} // namespace

// ---- Calendar

bool IsLeapYear(int32_t year)
{
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

int16_t DaysInMonth(int32_t year, int32_t month)
{
    if (month < 1 || month > 12)
        return 0;
    return static_cast<int16_t>(kMonthDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0));
}

int16_t DaysInYear(int32_t year)
{
    return IsLeapYear(year) ? 366 : 365;
}

int16_t DayOfYear(int32_t year, int32_t month, int32_t day)
{
    if (month < 1 || month > 12)
        return 0;
    int32_t n = day;
    for (int32_t m = 1; m < month; ++m)
        n += DaysInMonth(year, m);
    return static_cast<int16_t>(n);
}

// The civil-date algorithms of H. Hinnant: eras of 400 years, March-based years.
int64_t DaysFromCivil(int64_t year, int32_t month, int32_t day)
{
    // The year is taken to start in March, which puts the leap day at its end, so the month
    // offsets below need no leap test.
    const int64_t y = year - (month <= 2 ? 1 : 0);
    // Division truncates toward zero; subtracting 399 first makes it round down, so y = -1 falls
    // in era -1 with yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days before the month, counted from March: March gives 2 / 5 = 0, April 155 / 5 = 31, May
    // 308 / 5 = 61.
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Shifts the origin to 1 January 1970: that date has era 4 and doe 135080, and 584388 + 135080
    // - 719468 = 0.
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t days, int64_t& year, int32_t& month, int32_t& day)
{
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The corrections take out the leap days before dividing. On the last day of the first four
    // years doe is 1460: (1460 - 1) / 365 = 3, the right year, where 1460 / 365 would give 4.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
    // Uses the month just computed, so it must come last: January and February belong to the
    // following civil year.
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

int32_t DayOfWeek(int32_t year, int32_t month, int32_t day)
{
    const int64_t d = DaysFromCivil(year, month, day);
    // 0 is Sunday. Day 0 was a Thursday, (0 + 4) % 7 = 4. The second form keeps earlier days from
    // going negative: day -5 gives 0 + 6, a Saturday.
    return static_cast<int32_t>(d >= -4 ? (d + 4) % 7 : (d + 5) % 7 + 6);
}

// ---- Validation

bool IsValidDate(int32_t year, int32_t month, int32_t day, bool doThrow)
{
    if (year == 0 && month == 0 && day == 0)
        return true;
    int32_t code = 0;
    if (!InRange(year))
        code = 653;
    else if (month < 1 || month > 12)
        code = 654;
    else if (day < 1 || day > DaysInMonth(year, month))
        code = 655;
    if (code == 0)
        return true;
    if (doThrow)
        ThrowDate(code, Printf("%d.%d.%d", year, month, day));
    return false;
}

bool IsValidTime(int32_t hour, int32_t minute, int32_t second, bool doThrow)
{
    int32_t code = 0;
    if (hour < 0 || hour > 23)
        code = 656;
    else if (minute < 0 || minute > 59)
        code = 657;
    else if (second < 0 || second > 59)
        code = 658;
    if (code == 0)
        return true;
    if (doThrow)
        ThrowDate(code, Printf("%d:%d:%d", hour, minute, second));
    return false;
}

bool IsValidNumber(double number, bool doThrow)
{
    // A coarse test for YYYYMMDDHHMMSS; the month, day and time digits are checked later in
    // SetFromNumber. NaN fails the comparisons and is refused.
    if (number == 0 || (number >= 10101 && number <= 99991231235959.0 && std::floor(number) == number))
        return true;
    if (doThrow)
        ThrowDate(650, NumberText(number));
    return false;
}

// A negative packed value has a negative part, so the part checks refuse it.
bool IsValidPackedDate(int32_t packed, bool doThrow)
{
    return IsValidDate(packed / 10000, packed / 100 % 100, packed % 100, doThrow);
}

bool IsValidPackedTime(int32_t packed, bool doThrow)
{
    return IsValidTime(packed / 10000, packed / 100 % 100, packed % 100, doThrow);
}

// ---- Parts, parsing and formatting

int32_t PackDate(int32_t year, int32_t month, int32_t day)
{
    return year * 10000 + month * 100 + day;
}

int32_t PackTime(int32_t hour, int32_t minute, int32_t second)
{
    return hour * 10000 + minute * 100 + second;
}

DateTimeParts Unpack(int32_t date, int32_t time)
{
    DateTimeParts p;
    p.year = static_cast<int16_t>(date / 10000);
    p.month = static_cast<int16_t>(date / 100 % 100);
    p.day = static_cast<int16_t>(date % 100);
    p.hour = static_cast<int16_t>(time / 10000);
    p.minute = static_cast<int16_t>(time / 100 % 100);
    p.second = static_cast<int16_t>(time % 100);
    return p;
}

bool ParseWithMask(const char* text, const char* mask, int16_t& year, int16_t& month, int16_t& day,
    int16_t& hour, int16_t& minute, int16_t& second, bool doThrow)
{
    // With `doThrow` a null text ends here, so the callers, which build their message from `text`
    // after a false result, do not reach that with null.
    if (!text || !mask) {
        if (doThrow)
            throw KvoExceptDateTime(651, KVO_POS, StrVector());
        return false;
    }
    const size_t len = std::strlen(text);
    // Starting from the caller's values lets fields absent from the mask keep them; results are
    // written back at the end, so a failed parse changes nothing.
    int16_t parts[6] = { year, month, day, hour, minute, second };
    size_t pos = 0;
    const char* m = mask;
    // Reads `width` digits at pos; every one is checked against the end of the input.
    auto digits = [&](int width, int16_t& out) {
        int v = 0;
        for (int i = 0; i < width; ++i) {
            if (pos + i >= len || text[pos + i] < '0' || text[pos + i] > '9')
                return false;
            v = v * 10 + (text[pos + i] - '0');
        }
        out = static_cast<int16_t>(v);
        pos += static_cast<size_t>(width);
        return true;
    };
    for (;;) {
        const char* pct = std::strchr(m, '%');
        if (!pct)
            break;
        // Literal mask characters are stepped over by count, not compared: "%Y-%m-%d" reads
        // "2024/03/15" as well as "2024-03-15".
        pos += static_cast<size_t>(pct - m);
        if (pos >= len || pct[1] == '\0')
            return false;
        bool ok = true;
        switch (pct[1]) {
        case 'Y':
            ok = digits(4, parts[0]);
            break;
        case 'y': {
            int16_t yy = 0;
            ok = digits(2, yy);
            // Two-digit years turn at 35: 35 is 2035, 36 is 1936.
            if (ok)
                parts[0] = static_cast<int16_t>(yy + (yy <= 35 ? 2000 : 1900));
            break;
        }
        case 'm':
            ok = digits(2, parts[1]);
            break;
        case 'd':
            ok = digits(2, parts[2]);
            break;
        case 'H':
            ok = digits(2, parts[3]);
            break;
        case 'M':
            ok = digits(2, parts[4]);
            break;
        case 'S':
            ok = digits(2, parts[5]);
            break;
        default: // "%%" and directives without a field skip one character
            ++pos;
            break;
        }
        if (!ok)
            return false;
        m = pct + 2;
    }
    year = parts[0];
    month = parts[1];
    day = parts[2];
    hour = parts[3];
    minute = parts[4];
    second = parts[5];
    return true;
}

std::string FormatWithMask(const DateTimeParts& p, const char* mask)
{
    if (!mask || p.year == 0)
        return {};
    // %Y is written here with four digits: the C library drops leading zeros of early years,
    // and ParseWithMask reads four.
    std::string m;
    for (const char* c = mask; *c; ++c) {
        if (c[0] == '%' && c[1] == 'Y') {
            char y[16];
            std::snprintf(y, sizeof y, "%04d", p.year);
            m += y;
            ++c;
        } else if (c[0] == '%' && c[1] != '\0') {
            // Both characters are copied together so that "%%Y" remains an escaped percent sign
            // and a Y, not the start of %Y.
            m += c[0];
            m += c[1];
            ++c;
        } else {
            m += c[0];
        }
    }
    std::tm tm {};
    tm.tm_year = p.year - 1900;
    tm.tm_mon = p.month - 1;
    tm.tm_mday = p.day;
    tm.tm_hour = p.hour;
    tm.tm_min = p.minute;
    tm.tm_sec = p.second;
    // strftime does not derive these two from the date, so %a or %j would be wrong without them.
    if (IsValidDate(p.year, p.month, p.day)) {
        tm.tm_wday = DayOfWeek(p.year, p.month, p.day);
        tm.tm_yday = DayOfYear(p.year, p.month, p.day) - 1;
    }
    char buf[259];
    const size_t n = std::strftime(buf, sizeof buf, m.c_str(), &tm);
    return std::string(buf, n);
}

int64_t ToTimeT(const DateTimeParts& p)
{
    // The empty value maps to 0, the same number as midnight of 1 January 1970; FromTimeT turns 0
    // back into the empty value.
    if (p.year == 0 && p.month == 0 && p.day == 0)
        return 0;
    return DaysFromCivil(p.year, p.month, p.day) * kSecondsPerDay + p.hour * 3600 + p.minute * 60 + p.second;
}

bool FromTimeT(int64_t t, DateTimeParts& parts)
{
    if (t == 0) {
        parts = DateTimeParts {};
        return true;
    }
    int32_t date = 0, time = 0;
    // The bounds come first because FromSerial negates its argument, which would overflow for
    // values near INT64_MIN.
    if (t < MinDays() * kSecondsPerDay || t >= (MaxDays() + 1) * kSecondsPerDay || !FromSerial(t, date, time)) {
        // -10101 unpacks to -1 in each part, which the validity checks refuse.
        parts = Unpack(-10000 - 100 - 1, -10000 - 100 - 1);
        return false;
    }
    parts = Unpack(date, time);
    return true;
}

// ---- Arithmetic

bool AddYears(int32_t& date, int64_t count)
{
    if (date == 0 || count < -kMaxYears || count > kMaxYears)
        return false;
    const int64_t y = date / 10000 + count;
    if (!InRange(y))
        return false;
    const int32_t m = date / 100 % 100;
    // Keeps the day inside the target month: 29 February 2024 plus one year is 28 February 2025.
    const int32_t d = std::min<int32_t>(date % 100, DaysInMonth(static_cast<int32_t>(y), m));
    date = PackDate(static_cast<int32_t>(y), m, d);
    return true;
}

bool AddMonths(int32_t& date, int64_t count)
{
    if (date == 0 || count < -kMaxYears * 12 || count > kMaxYears * 12)
        return false;
    // Months counted from year 0: 31 January 2024 plus 1 is 2024 * 12 + 0 + 1 = 24289, so year
    // 2024, remainder 1, February; the day is then cut to 29.
    const int64_t months = int64_t(date / 10000) * 12 + (date / 100 % 100 - 1) + count;
    const int64_t y = months >= 0 ? months / 12 : -1;
    if (!InRange(y))
        return false;
    const int32_t m = static_cast<int32_t>(months % 12) + 1;
    const int32_t d = std::min<int32_t>(date % 100, DaysInMonth(static_cast<int32_t>(y), m));
    date = PackDate(static_cast<int32_t>(y), m, d);
    return true;
}

bool AddDays(int32_t& date, int64_t count)
{
    if (date == 0 || count < -kMaxDays || count > kMaxDays)
        return false;
    const int64_t days = DaysOf(date) + count;
    if (days < MinDays() || days > MaxDays())
        return false;
    int32_t time = 0;
    return FromSerial(days * kSecondsPerDay, date, time);
}

bool AddSeconds(int32_t& date, int32_t& time, int64_t count)
{
    if (date == 0 || count < -kMaxSeconds || count > kMaxSeconds)
        return false;
    int32_t d = 0, t = 0;
    if (!FromSerial(Serial(date, time) + count, d, t))
        return false;
    date = d;
    time = t;
    return true;
}

bool AddMinutes(int32_t& date, int32_t& time, int64_t count)
{
    // Bounded before multiplying, as count * 60 could overflow on its way to the check in
    // AddSeconds.
    if (count < -kMaxSeconds / 60 || count > kMaxSeconds / 60)
        return false;
    return AddSeconds(date, time, count * 60);
}

bool AddHours(int32_t& date, int32_t& time, int64_t count)
{
    if (count < -kMaxSeconds / 3600 || count > kMaxSeconds / 3600)
        return false;
    return AddSeconds(date, time, count * 3600);
}

int64_t DiffYears(int32_t fromDate, int32_t toDate)
{
    if (fromDate == 0 || toDate == 0)
        return 0;
    // Counts changes of the year number, not full years: 31 December 2023 to 1 January 2024 is 1.
    return toDate / 10000 - fromDate / 10000;
}

int64_t DiffMonths(int32_t fromDate, int32_t toDate)
{
    if (fromDate == 0 || toDate == 0)
        return 0;
    return DiffYears(fromDate, toDate) * 12 + (toDate / 100 % 100 - fromDate / 100 % 100);
}

int64_t DiffDays(int32_t fromDate, int32_t toDate)
{
    if (fromDate == 0 || toDate == 0)
        return 0;
    return DaysOf(toDate) - DaysOf(fromDate);
}

int64_t DiffHours(int32_t fromDate, int32_t fromTime, int32_t toDate, int32_t toTime)
{
    // Counts hours by the clock digits: 23:59 to 01:00 the next day is 24 + (1 - 23) = 2.
    // DiffMinutes and DiffSeconds build on this and correct it by their own digits.
    return DiffDays(fromDate, toDate) * 24 + (toTime / 10000 - fromTime / 10000);
}

int64_t DiffMinutes(int32_t fromDate, int32_t fromTime, int32_t toDate, int32_t toTime)
{
    // For the same two times, 2 * 60 + (0 - 59) = 61 minutes.
    return DiffHours(fromDate, fromTime, toDate, toTime) * 60 + (toTime / 100 % 100 - fromTime / 100 % 100);
}

int64_t DiffSeconds(int32_t fromDate, int32_t fromTime, int32_t toDate, int32_t toTime)
{
    return DiffMinutes(fromDate, fromTime, toDate, toTime) * 60 + (toTime % 100 - fromTime % 100);
}

// ---- Local time and UTC

const TzRecord& CurrentTimeZone()
{
    return ZoneSlot();
}

kvoplatform::TzStatus SetTimeZone(const kvoplatform::TimeZone& zone)
{
    TzRecord r;
    const kvoplatform::TzStatus status = zone.Load(r);
    ZoneSlot() = r;
    return status;
}

int64_t TzRuleDate(int32_t year, const TzRule& rule)
{
    if (!RuleValid(rule))
        return 0;
    const int32_t first = DayOfWeek(year, rule.month, 1);
    // First matching weekday, then whole weeks. For the last Sunday of April 2024 (week 5) the 1st
    // is a Monday, so 1 + 6 + 28 = 35, and the loop steps back to 28.
    int32_t day = 1 + (rule.weekday - first + 7) % 7 + 7 * (rule.week - 1);
    while (day > DaysInMonth(year, rule.month))
        day -= 7;
    // Seconds on the local clock in force just before the change; callers add the bias to reach
    // UTC.
    return DaysFromCivil(year, rule.month, day) * kSecondsPerDay + rule.seconds;
}

bool IsDaylight(const TzRecord& tz, int64_t utc)
{
    if (!ZoneHasDaylight(tz))
        return false;
    // The bias is in minutes, with UTC = local + bias. Standard time is close enough here, since
    // the year merely chooses which rule dates to look at.
    const int64_t standardLocal = utc - int64_t(tz.bias) * 60;
    const int64_t days = standardLocal >= 0 ? standardLocal / kSecondsPerDay
                                            : -((-standardLocal + kSecondsPerDay - 1) / kSecondsPerDay);
    int64_t year = 0;
    int32_t m = 0, d = 0;
    CivilFromDays(days, year, m, d);
    // The latest change at or before the instant decides; a rule time may move a change up
    // to a week into a neighbouring year, so two years back and one ahead are looked at.
    int64_t latest = INT64_MIN;
    bool daylight = false;
    for (int64_t y = year - 2; y <= year + 1; ++y) {
        // The start is given in standard time, the end in daylight time, so the end also takes the
        // daylight bias. With both biases at -60, a start at 02:00 and an end at 03:00 are both
        // 01:00 UTC.
        const int64_t start = TzRuleDate(static_cast<int32_t>(y), tz.daylightDate) + int64_t(tz.bias) * 60;
        const int64_t end
            = TzRuleDate(static_cast<int32_t>(y), tz.standardDate) + (int64_t(tz.bias) + tz.daylightBias) * 60;
        if (start <= utc && start > latest) {
            latest = start;
            daylight = true;
        }
        // With >= here and > above, standard time wins when both changes fall on one instant.
        if (end <= utc && end >= latest) {
            latest = end;
            daylight = false;
        }
    }
    return daylight;
}

int64_t UtcToLocalSeconds(const TzRecord& tz, int64_t utc)
{
    const int64_t bias = int64_t(tz.bias) + (IsDaylight(tz, utc) ? tz.daylightBias : 0);
    return utc - bias * 60;
}

int64_t LocalToUtcSeconds(const TzRecord& tz, int64_t local)
{
    // The local reading alone does not tell which offset applied, so both candidates are computed
    // and each is tested against the rules.
    const int64_t asStandard = local + int64_t(tz.bias) * 60;
    if (!ZoneHasDaylight(tz))
        return asStandard;
    const int64_t asDaylight = local + (int64_t(tz.bias) + tz.daylightBias) * 60;
    const bool standardFits = !IsDaylight(tz, asStandard);
    const bool daylightFits = IsDaylight(tz, asDaylight);
    if (standardFits && daylightFits)
        return std::min(asStandard, asDaylight); // the repeated hour: its first occurrence
    if (standardFits)
        return asStandard;
    // With both biases at -60 and a change at 02:00, the skipped 02:30 becomes 00:30 UTC, which
    // reads back as 01:30.
    return asDaylight; // daylight time, or the skipped hour
}

bool LocalToUtc(const TzRecord& tz, int32_t& date, int32_t& time)
{
    // The empty value has no instant and passes through unchanged; a time without a date fails.
    if (date == 0)
        return time == 0;
    return FromSerial(LocalToUtcSeconds(tz, Serial(date, time)), date, time);
}

bool UtcToLocal(const TzRecord& tz, int32_t& date, int32_t& time)
{
    if (date == 0)
        return time == 0;
    return FromSerial(UtcToLocalSeconds(tz, Serial(date, time)), date, time);
}

bool LocalToUtc(int32_t& date, int32_t& time)
{
    return LocalToUtc(CurrentTimeZone(), date, time);
}

bool UtcToLocal(int32_t& date, int32_t& time)
{
    return UtcToLocal(CurrentTimeZone(), date, time);
}

bool LocalToUtc(KvoDateTime& value)
{
    int32_t date = value.GetPackedDate(), time = value.GetPackedTime();
    return value.IsUsable() && LocalToUtc(date, time) && value.SetPacked(date, time);
}

bool UtcToLocal(KvoDateTime& value)
{
    int32_t date = value.GetPackedDate(), time = value.GetPackedTime();
    return value.IsUsable() && UtcToLocal(date, time) && value.SetPacked(date, time);
}

bool DaylightPeriod(int32_t year, KvoDateTime& start, KvoDateTime& end)
{
    start.Clear();
    end.Clear();
    const TzRecord& tz = CurrentTimeZone();
    if (!ZoneHasDaylight(tz) || !InRange(year))
        return false;
    int32_t sd = 0, st = 0, ed = 0, et = 0;
    // Both instants are UTC and come from the rules of the same year; where daylight time runs
    // over the new year, the end lies before the start.
    if (!FromSerial(TzRuleDate(year, tz.daylightDate) + int64_t(tz.bias) * 60, sd, st)
        || !FromSerial(TzRuleDate(year, tz.standardDate) + (int64_t(tz.bias) + tz.daylightBias) * 60, ed, et))
        return false;
    return start.SetPacked(sd, st) && end.SetPacked(ed, et);
}

// ---- KvoDate

KvoDate::KvoDate(int32_t year, int32_t month, int32_t day)
{
    if (!IsValidDate(year, month, day))
        ThrowDate(651, DateText(year, month, day));
    Store(PackDate(year, month, day));
}

KvoDate::KvoDate(const KvoDateTime& dateTime)
{
    // Takes the local calendar date, so 23:30 UTC can give the next day in a zone ahead of UTC.
    DateTimeParts p;
    if (dateTime.GetParts(p, true))
        Store(PackDate(p.year, p.month, p.day));
}

KvoDate::~KvoDate() = default;

bool KvoDate::IsNull() const
{
    return !IsUsable() || date_ == 0;
}

bool KvoDate::OnChanged()
{
    return true;
}

bool KvoDate::IsUsable() const
{
    return true;
}

bool KvoDate::Store(int32_t packed)
{
    // No checks here: callers pass a validated value. The field is set before OnChanged runs, and
    // a false from there does not restore the old one.
    date_ = packed;
    // Year 0 would pass IsLeapYear, hence the test for the empty date.
    leap_ = packed != 0 && IsLeapYear(packed / 10000) ? 1 : 0;
    return OnChanged();
}

void KvoDate::SetNow()
{
    if (!IsUsable())
        return;
    DateTimeParts p;
    if (FromTimeT(static_cast<int64_t>(std::time(nullptr)), p))
        Store(PackDate(p.year, p.month, p.day));
}

void KvoDate::Clear()
{
    if (IsUsable())
        Store(0);
}

bool KvoDate::SetDate(int32_t year, int32_t month, int32_t day)
{
    if (!IsUsable() || !IsValidDate(year, month, day))
        return false;
    return Store(PackDate(year, month, day));
}

bool KvoDate::SetPacked(int32_t packedDate)
{
    // Throws for a bad date, so false means an unusable object or a refusal from OnChanged.
    if (!IsUsable() || !IsValidPackedDate(packedDate, true))
        return false;
    return Store(packedDate);
}

int16_t KvoDate::GetYear() const
{
    return IsUsable() ? static_cast<int16_t>(date_ / 10000) : kNeutralPart;
}

int16_t KvoDate::GetMonth() const
{
    return IsUsable() ? static_cast<int16_t>(date_ / 100 % 100) : kNeutralPart;
}

int16_t KvoDate::GetDay() const
{
    return IsUsable() ? static_cast<int16_t>(date_ % 100) : kNeutralPart;
}

bool KvoDate::GetDate(int16_t& year, int16_t& month, int16_t& day) const
{
    if (!IsUsable())
        return false;
    year = GetYear();
    month = GetMonth();
    day = GetDay();
    return true;
}

std::string KvoDate::Format(const char* mask) const
{
    if (IsNull())
        return {};
    return FormatWithMask(Unpack(date_, 0), mask);
}

bool KvoDate::Parse(const char* text, const char* mask, bool doThrow)
{
    if (!IsUsable())
        return false;
    // Time directives are read, so a mask that also covers the time works, but their values are
    // dropped unchecked. Parts missing from the mask stay 0, so a mask without a year is refused
    // by IsValidDate unless month and day are 0 too.
    int16_t y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!ParseWithMask(text, mask, y, m, d, h, mi, s, doThrow)) {
        if (doThrow)
            ThrowDate(651, text);
        return false;
    }
    if (!IsValidDate(y, m, d, doThrow))
        return false;
    return Store(PackDate(y, m, d));
}

bool KvoDate::SetFromTimeT(int64_t t, bool doThrow)
{
    DateTimeParts p;
    if (!IsUsable() || !FromTimeT(t, p)) {
        if (doThrow)
            throw KvoExceptBaseArg(18, KVO_POS, StrVector(static_cast<long long>(t)));
        return false;
    }
    return Store(PackDate(p.year, p.month, p.day));
}

int64_t KvoDate::AsTimeT() const
{
    if (!IsUsable())
        return -1;
    return ToTimeT(Unpack(date_, 0));
}

std::tm KvoDate::ToTm() const
{
    std::tm tm {};
    if (IsNull())
        return tm;
    const DateTimeParts p = Unpack(date_, 0);
    tm.tm_year = p.year - 1900;
    tm.tm_mon = p.month - 1;
    tm.tm_mday = p.day;
    tm.tm_wday = DayOfWeek(p.year, p.month, p.day);
    // Qualified because the member function of the same name hides the free one.
    tm.tm_yday = kvoDate::DayOfYear(p.year, p.month, p.day) - 1;
    return tm;
}

bool KvoDate::AddYears(int32_t count)
{
    int32_t d = date_;
    // Changes a copy and stores it at the end of the chain, so an unusable object, an empty date
    // or a result out of range keeps the old value. The other Add and Sub methods share this
    // pattern.
    return IsUsable() && kvoDate::AddYears(d, count) && Store(d);
}

bool KvoDate::AddMonths(int32_t count)
{
    int32_t d = date_;
    return IsUsable() && kvoDate::AddMonths(d, count) && Store(d);
}

bool KvoDate::AddDays(int32_t count)
{
    int32_t d = date_;
    return IsUsable() && kvoDate::AddDays(d, count) && Store(d);
}

bool KvoDate::SubYears(int32_t count)
{
    int32_t d = date_;
    // Widened before negating, since -INT32_MIN does not fit 32 bits.
    return IsUsable() && kvoDate::AddYears(d, -int64_t(count)) && Store(d);
}

bool KvoDate::SubMonths(int32_t count)
{
    int32_t d = date_;
    return IsUsable() && kvoDate::AddMonths(d, -int64_t(count)) && Store(d);
}

bool KvoDate::SubDays(int32_t count)
{
    int32_t d = date_;
    return IsUsable() && kvoDate::AddDays(d, -int64_t(count)) && Store(d);
}

bool KvoDate::AddSpan(const KvoDate& span)
{
    int32_t d = date_;
    // The span is a packed date read as counts: 10203 means 1 year, 2 months and 3 days. They are
    // added in that order, with the day cut to the month's length after the years and after the
    // months.
    const int32_t s = span.date_;
    if (!IsUsable() || !kvoDate::AddYears(d, s / 10000) || !kvoDate::AddMonths(d, s / 100 % 100)
        || !kvoDate::AddDays(d, s % 100))
        return false;
    return Store(d);
}

bool KvoDate::SubSpan(const KvoDate& span)
{
    int32_t d = date_;
    const int32_t s = span.date_;
    // Not the exact inverse of AddSpan: 30 January 2023 plus 1 year, 1 month and 1 day is 1 March
    // 2024, and taking the same span off gives 31 January 2023.
    if (!IsUsable() || !kvoDate::AddYears(d, -(s / 10000)) || !kvoDate::AddMonths(d, -(s / 100 % 100))
        || !kvoDate::AddDays(d, -(s % 100)))
        return false;
    return Store(d);
}

KvoDate& KvoDate::operator+=(const KvoDate& span)
{
    (void)AddSpan(span);
    // An out-of-range result leaves the value as it was and goes unreported; AddSpan returns the
    // outcome.
    return *this;
}

KvoDate& KvoDate::operator-=(const KvoDate& span)
{
    (void)SubSpan(span);
    return *this;
}

KvoDate& KvoDate::operator++()
{
    (void)AddDays(1);
    return *this;
}

KvoDate KvoDate::operator++(int)
{
    KvoDate before(*this);
    (void)AddDays(1);
    return before;
}

KvoDate& KvoDate::operator--()
{
    (void)AddDays(-1);
    return *this;
}

KvoDate KvoDate::operator--(int)
{
    KvoDate before(*this);
    (void)AddDays(-1);
    return before;
}

int16_t KvoDate::DayOfYear() const
{
    if (!IsUsable())
        throw KvoExceptDateTime(651, KVO_POS, StrVector(static_cast<int>(date_)));
    if (date_ == 0)
        return 0;
    return kvoDate::DayOfYear(date_ / 10000, date_ / 100 % 100, date_ % 100);
}

bool KvoDate::SetDayOfYear(int32_t year, int32_t dayOfYear)
{
    if (!IsUsable())
        return false;
    if (!InRange(year))
        ThrowDate(653, Printf("%d.%d.%d", year, 1, 1));
    if (dayOfYear < 1 || dayOfYear > DaysInYear(year)) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%d, %d", year, dayOfYear);
        ThrowDate(655, buf);
    }
    // Day 1 is 1 January, hence the minus 1: day 60 of 2024 is 1 January plus 59 days, 29
    // February.
    int32_t d = PackDate(year, 1, 1);
    return kvoDate::AddDays(d, dayOfYear - 1) && Store(d);
}

int64_t KvoDate::DiffYears(const KvoDate& to) const
{
    return kvoDate::DiffYears(date_, to.date_);
}

int64_t KvoDate::DiffMonths(const KvoDate& to) const
{
    return kvoDate::DiffMonths(date_, to.date_);
}

int64_t KvoDate::DiffDays(const KvoDate& to) const
{
    return kvoDate::DiffDays(date_, to.date_);
}

const KvoDate& EmptyDate()
{
    static const KvoDate empty;
    return empty;
}

// ---- KvoDateTime

KvoDateTime::KvoDateTime(int32_t year, int32_t month, int32_t day, bool local)
    : KvoDateTime(year, month, day, 0, 0, 0, local)
{
}

KvoDateTime::KvoDateTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
    bool local)
{
    (void)CurrentTimeZone();
    // A time without a date is refused, since date 0 stands for the empty value; the OR is
    // non-zero when at least one of the three parts is.
    if (!IsValidDate(year, month, day) || (year == 0 && (hour | minute | second) != 0))
        ThrowDate(651, DateText(year, month, day));
    (void)IsValidTime(hour, minute, second, true);
    int32_t date = PackDate(year, month, day);
    int32_t time = PackTime(hour, minute, second);
    // The conversion can leave the years 1..9999: 00:00 on 1 January of year 1 in a zone ahead of
    // UTC falls in year 0. Date and time are then unchanged, so the message shows the input.
    if (local && !LocalToUtc(date, time))
        ThrowDate(652, DateTimeText(date, time));
    Store(date, time);
}

// Two checks with different codes: a number outside the range or with a fraction throws 650, one
// whose digits form no real date and time throws 18.
KvoDateTime::KvoDateTime(double number, bool local)
{
    (void)CurrentTimeZone();
    (void)IsValidNumber(number, true);
    (void)SetFromNumber(number, true, local, true);
}

KvoDateTime::KvoDateTime(int64_t t, bool local)
{
    (void)CurrentTimeZone();
    DateTimeParts p;
    if (!FromTimeT(t, p))
        ThrowDate(652, std::to_string(t));
    int32_t date = PackDate(p.year, p.month, p.day);
    int32_t time = PackTime(p.hour, p.minute, p.second);
    if (local && !LocalToUtc(date, time))
        ThrowDate(652, DateTimeText(date, time));
    Store(date, time);
}

KvoDateTime::KvoDateTime(const KvoDate& date)
{
    (void)CurrentTimeZone();
    // Stored as midnight UTC, with no zone conversion.
    Store(date.GetPacked(), 0);
}

KvoDateTime::~KvoDateTime() = default;

bool KvoDateTime::IsNull() const
{
    return !IsUsable() || (date_ == 0 && time_ == 0);
}

bool KvoDateTime::OnChanged()
{
    return true;
}

bool KvoDateTime::IsUsable() const
{
    return true;
}

bool KvoDateTime::Store(int32_t date, int32_t time)
{
    date_ = date;
    time_ = time;
    leap_ = date != 0 && IsLeapYear(date / 10000) ? 1 : 0;
    return OnChanged();
}

bool KvoDateTime::Convert(int32_t& date, int32_t& time, bool local) const
{
    if (!IsUsable())
        return false;
    // The part getters, AsNumber, AsTimeT and ToTm read through here, on copies, so the stored UTC
    // value is not touched. A local result outside the years 1..9999 gives false.
    date = date_;
    time = time_;
    return !local || UtcToLocal(date, time);
}

void KvoDateTime::CheckUsable() const
{
    if (!IsUsable())
        throw KvoExceptDateTime(651, KVO_POS, StrVector(static_cast<int>(date_)));
}

void KvoDateTime::SetNow()
{
    if (!IsUsable())
        return;
    DateTimeParts p;
    if (FromTimeT(static_cast<int64_t>(std::time(nullptr)), p))
        Store(PackDate(p.year, p.month, p.day), PackTime(p.hour, p.minute, p.second));
}

void KvoDateTime::Clear()
{
    if (IsUsable())
        Store(0, 0);
}

bool KvoDateTime::SetDate(int32_t year, int32_t month, int32_t day, bool local)
{
    return SetDateTime(year, month, day, 0, 0, 0, local);
}

bool KvoDateTime::SetDateTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
    bool local)
{
    if (!IsUsable() || !IsValidDate(year, month, day) || !IsValidTime(hour, minute, second)
        || (year == 0 && (hour | minute | second) != 0))
        return false;
    int32_t date = PackDate(year, month, day);
    int32_t time = PackTime(hour, minute, second);
    if (local && !LocalToUtc(date, time))
        return false;
    return Store(date, time);
}

bool KvoDateTime::SetPacked(int32_t packedDate, int32_t packedTime)
{
    if (!IsUsable() || !IsValidPackedDate(packedDate, true) || !IsValidPackedTime(packedTime, true))
        return false;
    if (packedDate == 0 && packedTime != 0)
        ThrowDate(651, DateText(0, 0, 0));
    return Store(packedDate, packedTime);
}

bool KvoDateTime::SetFromNumber(double number, bool callOnChanged, bool local, bool doThrow)
{
    if (!IsUsable())
        return false;
    if (number == 0) {
        // Written directly instead of through Store, because the caller may ask for no OnChanged
        // call.
        date_ = time_ = 0;
        leap_ = 0;
        return !callOnChanged || OnChanged();
    }
    int32_t date = 0, time = 0;
    bool ok = IsValidNumber(number);
    if (ok) {
        char fmt[16];
        // Builds "%014.0f", which pads to 14 digits so that early years keep their leading zeros
        // and the split at 8 holds.
        std::snprintf(fmt, sizeof fmt, "%%0%d.0f", 14);
        char buf[64];
        const int n = std::snprintf(buf, sizeof buf, fmt, number);
        ok = n == 14;
        if (ok) {
            // The time must be read before the terminator overwrites its first digit:
            // "20240315134507" gives 134507 here, and 20240315 after the cut.
            time = std::atoi(buf + 8);
            buf[8] = '\0';
            date = std::atoi(buf);
            // The conversion stands last so that it sees checked values; date 0 is refused because
            // a time alone is no value.
            ok = date != 0 && IsValidPackedDate(date) && IsValidPackedTime(time) && (!local || LocalToUtc(date, time));
        }
    }
    if (!ok) {
        if (doThrow)
            throw KvoExceptBaseArg(18, KVO_POS, StrVector(NumberText(number)));
        return false;
    }
    date_ = date;
    time_ = time;
    leap_ = IsLeapYear(date / 10000) ? 1 : 0;
    return !callOnChanged || OnChanged();
}

double KvoDateTime::AsNumber(bool local) const
{
    int32_t date = 0, time = 0;
    if (!Convert(date, time, local))
        return -1.0;
    // Needs 64 bits, as the result reaches 99991231235959; that is below 2^53, so the double holds
    // it exactly.
    return static_cast<double>(int64_t(date) * 1000000 + time);
}

bool KvoDateTime::SetFromTimeT(int64_t t, bool doThrow)
{
    DateTimeParts p;
    if (!IsUsable() || !FromTimeT(t, p)) {
        if (doThrow)
            throw KvoExceptBaseArg(18, KVO_POS, StrVector(static_cast<long long>(t)));
        return false;
    }
    return Store(PackDate(p.year, p.month, p.day), PackTime(p.hour, p.minute, p.second));
}

int64_t KvoDateTime::AsTimeT(bool local) const
{
    int32_t date = 0, time = 0;
    // -1 is also the count for 23:59:59 on 31 December 1969, so the result alone does not prove a
    // failure.
    if (!Convert(date, time, local))
        return -1;
    return ToTimeT(Unpack(date, time));
}

std::tm KvoDateTime::ToTm(bool local) const
{
    std::tm tm {};
    DateTimeParts p;
    if (!GetParts(p, local) || p.year == 0)
        return tm;
    tm.tm_year = p.year - 1900;
    tm.tm_mon = p.month - 1;
    tm.tm_mday = p.day;
    tm.tm_hour = p.hour;
    tm.tm_min = p.minute;
    tm.tm_sec = p.second;
    tm.tm_wday = DayOfWeek(p.year, p.month, p.day);
    tm.tm_yday = kvoDate::DayOfYear(p.year, p.month, p.day) - 1;
    return tm;
}

bool KvoDateTime::GetParts(DateTimeParts& parts, bool local) const
{
    int32_t date = 0, time = 0;
    if (!Convert(date, time, local))
        return false;
    parts = Unpack(date, time);
    return true;
}

int16_t KvoDateTime::GetYear(bool local) const
{
    DateTimeParts p;
    // Even the year needs the full conversion: 23:30 UTC on 31 December can already be the next
    // year in a zone ahead of UTC.
    return GetParts(p, local) ? p.year : kNeutralPart;
}

int16_t KvoDateTime::GetMonth(bool local) const
{
    DateTimeParts p;
    return GetParts(p, local) ? p.month : kNeutralPart;
}

int16_t KvoDateTime::GetDay(bool local) const
{
    DateTimeParts p;
    return GetParts(p, local) ? p.day : kNeutralPart;
}

int16_t KvoDateTime::GetHour(bool local) const
{
    DateTimeParts p;
    return GetParts(p, local) ? p.hour : kNeutralPart;
}

int16_t KvoDateTime::GetMinute(bool local) const
{
    DateTimeParts p;
    // Converted too, because a bias in minutes need not be a whole number of hours.
    return GetParts(p, local) ? p.minute : kNeutralPart;
}

int16_t KvoDateTime::GetSecond(bool local) const
{
    DateTimeParts p;
    return GetParts(p, local) ? p.second : kNeutralPart;
}

std::string KvoDateTime::Format(const char* mask, bool local) const
{
    DateTimeParts p;
    if (IsNull() || !GetParts(p, local))
        return {};
    return FormatWithMask(p, mask);
}

bool KvoDateTime::Parse(const char* text, const char* mask, bool local, bool doThrow)
{
    if (!IsUsable())
        return false;
    int16_t y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!ParseWithMask(text, mask, y, m, d, h, mi, s, doThrow)) {
        if (doThrow)
            ThrowDate(651, text);
        return false;
    }
    if (!IsValidDate(y, m, d, doThrow) || !IsValidTime(h, mi, s, doThrow))
        return false;
    if (y == 0 && (h | mi | s) != 0) {
        if (doThrow)
            ThrowDate(651, text);
        return false;
    }
    int32_t date = PackDate(y, m, d);
    int32_t time = PackTime(h, mi, s);
    if (local && !LocalToUtc(date, time)) {
        if (doThrow)
            ThrowDate(652, DateTimeText(date, time));
        return false;
    }
    return Store(date, time);
}

bool KvoDateTime::AddYears(int32_t count)
{
    int32_t d = date_;
    // Works on the stored UTC date and keeps the UTC time, so the day is cut to the month's length
    // by the UTC calendar.
    return IsUsable() && kvoDate::AddYears(d, count) && Store(d, time_);
}

bool KvoDateTime::AddMonths(int32_t count)
{
    int32_t d = date_;
    return IsUsable() && kvoDate::AddMonths(d, count) && Store(d, time_);
}

bool KvoDateTime::AddDays(int32_t count)
{
    int32_t d = date_;
    return IsUsable() && kvoDate::AddDays(d, count) && Store(d, time_);
}

bool KvoDateTime::AddHours(int64_t count)
{
    int32_t d = date_, t = time_;
    // Goes through a count of seconds, so hours carry into the date: 23:00 plus 2 is 01:00 the
    // next day.
    return IsUsable() && kvoDate::AddHours(d, t, count) && Store(d, t);
}

bool KvoDateTime::AddMinutes(int64_t count)
{
    int32_t d = date_, t = time_;
    return IsUsable() && kvoDate::AddMinutes(d, t, count) && Store(d, t);
}

bool KvoDateTime::AddSeconds(int64_t count)
{
    int32_t d = date_, t = time_;
    return IsUsable() && kvoDate::AddSeconds(d, t, count) && Store(d, t);
}

bool KvoDateTime::SubYears(int32_t count)
{
    int32_t d = date_;
    return IsUsable() && kvoDate::AddYears(d, -int64_t(count)) && Store(d, time_);
}

bool KvoDateTime::SubMonths(int32_t count)
{
    int32_t d = date_;
    return IsUsable() && kvoDate::AddMonths(d, -int64_t(count)) && Store(d, time_);
}

bool KvoDateTime::SubDays(int32_t count)
{
    int32_t d = date_;
    return IsUsable() && kvoDate::AddDays(d, -int64_t(count)) && Store(d, time_);
}

bool KvoDateTime::SubHours(int64_t count)
{
    // INT64_MIN has no positive counterpart and is refused before the negation.
    return count != INT64_MIN && AddHours(-count);
}

bool KvoDateTime::SubMinutes(int64_t count)
{
    return count != INT64_MIN && AddMinutes(-count);
}

bool KvoDateTime::SubSeconds(int64_t count)
{
    return count != INT64_MIN && AddSeconds(-count);
}

int64_t KvoDateTime::DiffYears(const KvoDateTime& to) const
{
    CheckUsable();
    to.CheckUsable();
    // Converting to KvoDate takes local dates, so years, months and days are counted on the local
    // calendar. For 22:30 and 23:30 UTC on one day, in a zone one hour ahead, the day difference
    // is 1.
    return kvoDate::DiffYears(KvoDate(*this).GetPacked(), KvoDate(to).GetPacked());
}

int64_t KvoDateTime::DiffMonths(const KvoDateTime& to) const
{
    CheckUsable();
    to.CheckUsable();
    return kvoDate::DiffMonths(KvoDate(*this).GetPacked(), KvoDate(to).GetPacked());
}

int64_t KvoDateTime::DiffDays(const KvoDateTime& to) const
{
    CheckUsable();
    to.CheckUsable();
    return kvoDate::DiffDays(KvoDate(*this).GetPacked(), KvoDate(to).GetPacked());
}

int64_t KvoDateTime::DiffHours(const KvoDateTime& to) const
{
    CheckUsable();
    to.CheckUsable();
    // Uses the stored UTC values, unlike the day count, so a clock change does not distort it:
    // 00:00 to 04:00 local over a skipped hour is 3 hours.
    return kvoDate::DiffHours(date_, time_, to.date_, to.time_);
}

int64_t KvoDateTime::DiffMinutes(const KvoDateTime& to) const
{
    CheckUsable();
    to.CheckUsable();
    return kvoDate::DiffMinutes(date_, time_, to.date_, to.time_);
}

int64_t KvoDateTime::DiffSeconds(const KvoDateTime& to) const
{
    CheckUsable();
    to.CheckUsable();
    return kvoDate::DiffSeconds(date_, time_, to.date_, to.time_);
}

} // namespace kvoDate
