#pragma once

// Dates and times: packed values, the classes KvoDate and KvoDateTime, and local time.
//
// A packed date is year * 10000 + month * 100 + day (0: the empty date), a packed time
// hour * 10000 + minute * 100 + second. Dates follow the Gregorian calendar for the years
// 1 to 9999; times have a resolution of one second. Arithmetic is exact or refused: a
// result outside the years 1..9999 leaves the value unchanged and reports false.
//
// A KvoDateTime holds UTC when it was given a local time with the `local` flag; its getters
// convert back when asked. Local time follows the process's time-zone record, filled from
// kvoplatform::TimeZone::Default() on first use (one rule for every year).

#include <cstdint>
#include <ctime>
#include <string>

#include "KvoUtils/KvoUtils.h"
#include "platform/TimeZone.h"

namespace kvoDate {

// The default masks.
inline constexpr const char DateMask[] = "%Y.%m.%d.";
inline constexpr const char TimeMask[] = "%H:%M:%S";
inline constexpr const char DateTimeMask[] = "%Y.%m.%d. %H:%M:%S";

// ---- Calendar

[[nodiscard]] bool IsLeapYear(int32_t year);
// 0 for a month outside 1..12.
[[nodiscard]] int16_t DaysInMonth(int32_t year, int32_t month);
[[nodiscard]] int16_t DaysInYear(int32_t year);
// Day plus the days of the months before; 0 for a month outside 1..12.
[[nodiscard]] int16_t DayOfYear(int32_t year, int32_t month, int32_t day);
// Days since 1970-01-01 of a proleptic Gregorian date (any year), and back.
[[nodiscard]] int64_t DaysFromCivil(int64_t year, int32_t month, int32_t day);
void CivilFromDays(int64_t days, int64_t& year, int32_t& month, int32_t& day);
// 0 Sunday .. 6 Saturday.
[[nodiscard]] int32_t DayOfWeek(int32_t year, int32_t month, int32_t day);

// ---- Validation (with doThrow a failure raises KvoExceptDateTime)

// (0, 0, 0) is the empty date. Codes: year 653, month 654, day 655; argument "y.m.d".
bool IsValidDate(int32_t year, int32_t month, int32_t day, bool doThrow = false);
// Codes: hour 656, minute 657, second 658; argument "h:m:s".
bool IsValidTime(int32_t hour, int32_t minute, int32_t second, bool doThrow = false);
// 0, or an integral 10101 .. 99991231235959. Code 650 with the number as argument.
bool IsValidNumber(double number, bool doThrow = false);
bool IsValidPackedDate(int32_t packed, bool doThrow = false);
bool IsValidPackedTime(int32_t packed, bool doThrow = false);

// ---- Parts, parsing and formatting

struct DateTimeParts {
    int16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

[[nodiscard]] int32_t PackDate(int32_t year, int32_t month, int32_t day);
[[nodiscard]] int32_t PackTime(int32_t hour, int32_t minute, int32_t second);
[[nodiscard]] DateTimeParts Unpack(int32_t date, int32_t time);

// Reads the directives of mask from text: %Y four digits, %y two (up to 35: 20xx, else
// 19xx), %m %d %H %M %S two; %% and any other directive skip one character, and so do
// literal mask characters (they are not compared). Parts the mask does not name keep the
// values passed in. False when the input ends before a directive or inside a field, or a
// field holds a non-digit; a null text or mask gives false, with doThrow code 651.
bool ParseWithMask(const char* text, const char* mask, int16_t& year, int16_t& month, int16_t& day,
    int16_t& hour, int16_t& minute, int16_t& second, bool doThrow = false);

// strftime of mask over the parts (%Y always four digits); empty for the empty date, and
// when the text would not fit 258 characters. Names follow the process's LC_TIME.
[[nodiscard]] std::string FormatWithMask(const DateTimeParts& parts, const char* mask);

// Exact UTC seconds of the parts (independent of the time zone); 0 for the empty value.
[[nodiscard]] int64_t ToTimeT(const DateTimeParts& parts);
// The UTC parts of t: 0 gives the empty value; false (parts -1) outside the years 1..9999.
bool FromTimeT(int64_t t, DateTimeParts& parts);

// ---- Arithmetic on packed values: exact, or refused (false, unchanged) when the result
// leaves the years 1..9999. The empty date is never changed (false). Month and year steps
// cut the day to the length of the resulting month.

bool AddYears(int32_t& date, int64_t count);
bool AddMonths(int32_t& date, int64_t count);
bool AddDays(int32_t& date, int64_t count);
bool AddHours(int32_t& date, int32_t& time, int64_t count);
bool AddMinutes(int32_t& date, int32_t& time, int64_t count);
bool AddSeconds(int32_t& date, int32_t& time, int64_t count);

// Differences, the second value minus the first: years and months count calendar fields
// (2009-12-31 to 2010-01-01 is one month), days are exact; hours, minutes and seconds are
// full differences across days (23:00 to 01:00 next day is 120 minutes), each truncating
// the smaller units.
[[nodiscard]] int64_t DiffYears(int32_t fromDate, int32_t toDate);
[[nodiscard]] int64_t DiffMonths(int32_t fromDate, int32_t toDate);
[[nodiscard]] int64_t DiffDays(int32_t fromDate, int32_t toDate);
[[nodiscard]] int64_t DiffHours(int32_t fromDate, int32_t fromTime, int32_t toDate, int32_t toTime);
[[nodiscard]] int64_t DiffMinutes(int32_t fromDate, int32_t fromTime, int32_t toDate, int32_t toTime);
[[nodiscard]] int64_t DiffSeconds(int32_t fromDate, int32_t fromTime, int32_t toDate, int32_t toTime);

// ---- Local time and UTC

// The process's record: loaded from TimeZone::Default() on first use.
[[nodiscard]] const kvoplatform::TzRecord& CurrentTimeZone();
// Replaces the process's record with what `zone` loads (status of the load). Not for use
// while other threads use dates.
kvoplatform::TzStatus SetTimeZone(const kvoplatform::TimeZone& zone);

// Local seconds (days since 1970 * 86400 + time of day) of a rule's change in a year.
[[nodiscard]] int64_t TzRuleDate(int32_t year, const kvoplatform::TzRule& rule);

// Whether the UTC instant (seconds since 1970) falls in daylight time.
[[nodiscard]] bool IsDaylight(const kvoplatform::TzRecord& tz, int64_t utc);
// UTC seconds to local seconds, and back. A local time in the repeated hour is its first
// occurrence; one in the skipped hour counts as daylight time.
[[nodiscard]] int64_t UtcToLocalSeconds(const kvoplatform::TzRecord& tz, int64_t utc);
[[nodiscard]] int64_t LocalToUtcSeconds(const kvoplatform::TzRecord& tz, int64_t local);

// Converts packed values in place; the empty value stays. False (unchanged) when the
// result leaves the years 1..9999.
bool LocalToUtc(const kvoplatform::TzRecord& tz, int32_t& date, int32_t& time);
bool UtcToLocal(const kvoplatform::TzRecord& tz, int32_t& date, int32_t& time);
bool LocalToUtc(int32_t& date, int32_t& time);
bool UtcToLocal(int32_t& date, int32_t& time);

class KvoDateTime;

// The same on a date-time: false (unchanged) when the result is out of range.
bool LocalToUtc(KvoDateTime& value);
bool UtcToLocal(KvoDateTime& value);

// The UTC instants at which daylight time starts and ends in the local year; false (and
// both empty) for a zone without daylight time or a year out of range.
bool DaylightPeriod(int32_t year, KvoDateTime& start, KvoDateTime& end);

// ---- KvoDate

class KvoDate {
public:
    KvoDate() = default;
    // Throws 651 with the date formatted with DateMask when it is not valid.
    KvoDate(int32_t year, int32_t month, int32_t day);
    KvoDate(const KvoDate&) = default;
    KvoDate& operator=(const KvoDate&) = default;
    // The date of a date-time in local time.
    explicit KvoDate(const KvoDateTime& dateTime);
    virtual ~KvoDate();

    virtual bool IsNull() const;
    virtual bool OnChanged();
    virtual bool IsUsable() const;

    void SetNow();
    void Clear();
    bool SetDate(int32_t year, int32_t month, int32_t day);
    // Throws as IsValidDate with doThrow.
    bool SetPacked(int32_t packedDate);

    [[nodiscard]] int32_t GetPacked() const { return date_; }
    [[nodiscard]] bool GetLeap() const { return leap_ != 0; }
    // 0xFFFF (-1) when not usable.
    [[nodiscard]] int16_t GetYear() const;
    [[nodiscard]] int16_t GetMonth() const;
    [[nodiscard]] int16_t GetDay() const;
    bool GetDate(int16_t& year, int16_t& month, int16_t& day) const;

    [[nodiscard]] std::string Format(const char* mask = DateMask) const;
    bool Parse(const char* text, const char* mask = DateMask, bool doThrow = false);
    // With doThrow a failure raises KvoExceptBaseArg 18 with t as argument.
    bool SetFromTimeT(int64_t t, bool doThrow = false);
    // Midnight UTC of the date; 0 for the empty date, -1 when not usable.
    [[nodiscard]] int64_t AsTimeT() const;
    [[nodiscard]] std::tm ToTm() const;

    bool AddYears(int32_t count);
    bool AddMonths(int32_t count);
    bool AddDays(int32_t count);
    bool SubYears(int32_t count);
    bool SubMonths(int32_t count);
    bool SubDays(int32_t count);
    // Another date read as a span: its years, months and days, applied in that order.
    bool AddSpan(const KvoDate& span);
    bool SubSpan(const KvoDate& span);
    KvoDate& operator+=(const KvoDate& span);
    KvoDate& operator-=(const KvoDate& span);
    KvoDate& operator++();
    KvoDate operator++(int);
    KvoDate& operator--();
    KvoDate operator--(int);

    // Throws 651 with the packed date as argument when not usable; 0 for the empty date.
    [[nodiscard]] int16_t DayOfYear() const;
    // Months counted off from January. A day outside 1..DaysInYear throws 655 ("year, day").
    bool SetDayOfYear(int32_t year, int32_t dayOfYear);

    bool operator==(const KvoDate& o) const { return date_ == o.date_; }
    bool operator!=(const KvoDate& o) const { return date_ != o.date_; }
    bool operator<(const KvoDate& o) const { return date_ < o.date_; }
    bool operator>(const KvoDate& o) const { return date_ > o.date_; }
    bool operator<=(const KvoDate& o) const { return date_ <= o.date_; }
    bool operator>=(const KvoDate& o) const { return date_ >= o.date_; }

    // Differences to `to` (to minus this).
    [[nodiscard]] int64_t DiffYears(const KvoDate& to) const;
    [[nodiscard]] int64_t DiffMonths(const KvoDate& to) const;
    [[nodiscard]] int64_t DiffDays(const KvoDate& to) const;

private:
    bool Store(int32_t packed);

    int32_t date_ = 0;
    uint8_t leap_ = 0;
};

// The process-wide empty date.
const KvoDate& EmptyDate();

// ---- KvoDateTime

class KvoDateTime {
public:
    KvoDateTime() = default;
    KvoDateTime(const KvoDateTime&) = default;
    KvoDateTime& operator=(const KvoDateTime&) = default;
    // With local set the value is converted to UTC; a conversion out of range throws 652
    // with the value formatted with DateTimeMask; an invalid date throws 651 (DateMask), an
    // invalid time 656..658.
    KvoDateTime(int32_t year, int32_t month, int32_t day, bool local);
    KvoDateTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second, bool local);
    // A number that is not a valid number form throws 650; one whose date or time is not
    // valid, or that converts out of range, KvoExceptBaseArg 18.
    KvoDateTime(double number, bool local);
    KvoDateTime(int64_t t, bool local);
    // Midnight of the date (no conversion).
    explicit KvoDateTime(const KvoDate& date);
    virtual ~KvoDateTime();

    virtual bool IsNull() const;
    virtual bool OnChanged();
    virtual bool IsUsable() const;

    void SetNow();
    void Clear();
    bool SetDate(int32_t year, int32_t month, int32_t day, bool local = false);
    bool SetDateTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
        bool local = false);
    // Throws as IsValidDate / IsValidTime with doThrow; no conversion.
    bool SetPacked(int32_t packedDate, int32_t packedTime);
    // 0 clears. Other numbers must be valid (algorithm of IsValidNumber, then date and time);
    // failure gives false or, with doThrow, KvoExceptBaseArg 18 with the number.
    bool SetFromNumber(double number, bool callOnChanged = true, bool local = false, bool doThrow = false);
    [[nodiscard]] double AsNumber(bool local = false) const;
    // t is UTC. With local the value read is taken as local time and converted.
    bool SetFromTimeT(int64_t t, bool doThrow = false);
    // Seconds of the value (of its local form, counted as UTC, with local); -1 when not usable.
    [[nodiscard]] int64_t AsTimeT(bool local = false) const;
    [[nodiscard]] std::tm ToTm(bool local = false) const;

    [[nodiscard]] int32_t GetPackedDate() const { return date_; }
    [[nodiscard]] int32_t GetPackedTime() const { return time_; }
    [[nodiscard]] bool GetLeap() const { return leap_ != 0; }
    [[nodiscard]] int16_t GetYear(bool local = false) const;
    [[nodiscard]] int16_t GetMonth(bool local = false) const;
    [[nodiscard]] int16_t GetDay(bool local = false) const;
    [[nodiscard]] int16_t GetHour(bool local = false) const;
    [[nodiscard]] int16_t GetMinute(bool local = false) const;
    [[nodiscard]] int16_t GetSecond(bool local = false) const;
    bool GetParts(DateTimeParts& parts, bool local = false) const;

    [[nodiscard]] std::string Format(const char* mask = DateTimeMask, bool local = false) const;
    bool Parse(const char* text, const char* mask = DateTimeMask, bool local = false, bool doThrow = false);

    bool AddYears(int32_t count);
    bool AddMonths(int32_t count);
    bool AddDays(int32_t count);
    bool AddHours(int64_t count);
    bool AddMinutes(int64_t count);
    bool AddSeconds(int64_t count);
    bool SubYears(int32_t count);
    bool SubMonths(int32_t count);
    bool SubDays(int32_t count);
    bool SubHours(int64_t count);
    bool SubMinutes(int64_t count);
    bool SubSeconds(int64_t count);

    // Comparisons of the stored values.
    bool operator==(const KvoDateTime& o) const { return Key() == o.Key(); }
    bool operator!=(const KvoDateTime& o) const { return Key() != o.Key(); }
    bool operator<(const KvoDateTime& o) const { return Key() < o.Key(); }
    bool operator>(const KvoDateTime& o) const { return Key() > o.Key(); }
    bool operator<=(const KvoDateTime& o) const { return Key() <= o.Key(); }
    bool operator>=(const KvoDateTime& o) const { return Key() >= o.Key(); }

    // Differences to `to` (to minus this). Years, months and days compare the local calendar
    // dates; hours, minutes and seconds the stored instants (elapsed time). A value that is
    // not usable throws 651 with its packed date.
    [[nodiscard]] int64_t DiffYears(const KvoDateTime& to) const;
    [[nodiscard]] int64_t DiffMonths(const KvoDateTime& to) const;
    [[nodiscard]] int64_t DiffDays(const KvoDateTime& to) const;
    [[nodiscard]] int64_t DiffHours(const KvoDateTime& to) const;
    [[nodiscard]] int64_t DiffMinutes(const KvoDateTime& to) const;
    [[nodiscard]] int64_t DiffSeconds(const KvoDateTime& to) const;

private:
    int64_t Key() const { return int64_t(date_) * 1000000 + time_; }
    bool Store(int32_t date, int32_t time);
    bool Convert(int32_t& date, int32_t& time, bool local) const;
    void CheckUsable() const;

    int32_t date_ = 0;
    uint8_t leap_ = 0;
    int32_t time_ = 0;
};

} // namespace kvoDate
