#pragma once

// The time-zone seam: the rules by which local time follows UTC, as one record that holds
// for every year (historical changes of a zone's rules are not modelled).
//
// The record: local standard time plus bias (minutes) gives UTC; during daylight time the
// daylight bias is added as well. Daylight time starts at daylightDate, read in local
// standard time, and ends at standardDate, read in local daylight time. A period may wrap
// the new year (southern zones) and the daylight bias may be positive (a zone whose winter
// time is its "daylight" time). A daylightDate with month 0 means no daylight time.
//
// Errors: Load() returns a status and never throws (except std::bad_alloc). Whatever the
// status, the record it fills is usable: when nothing can be read or parsed it is UTC, as
// the C library does then; `error` (when given) says what failed, in English.
//
// Outside input: the rule string (POSIX TZ form) and the zone file (TZif) are read by
// ParseTzRule and ParseTzFile, which check every bound and accept any bytes.
//
// Implementations: SystemTimeZone (TZ, the zone files, /etc/localtime) and FixedTimeZone
// (a given record, for tests). Both keep no state between calls; Load() may run on several
// threads at once.

#include <cstdint>
#include <string>
#include <string_view>

namespace kvoplatform {

// The day and time of one change: the weekday-th day (0 Sunday .. 6 Saturday) of the
// week-th week (1..4; 5 is the last) of month (1..12) at `seconds` after that day's
// midnight; the time may be negative or beyond one day (-167 h .. 167 h).
struct TzRule {
    int16_t month = 0;
    int16_t week = 0;
    int16_t weekday = 0;
    int32_t seconds = 0;

    bool operator==(const TzRule&) const = default;
};

struct TzRecord {
    int16_t bias = 0; // minutes: local standard time + bias = UTC
    int16_t daylightBias = 0; // minutes added to bias during daylight time
    TzRule standardDate; // daylight time ends (local daylight time)
    TzRule daylightDate; // daylight time starts (local standard time); month 0: never

    bool HasDaylight() const { return daylightDate.month != 0; }
    bool operator==(const TzRecord&) const = default;
};

enum class TzStatus {
    Ok = 0,
    NotFound, // the zone file does not exist
    IoError, // the zone file could not be read
    BadRule, // the rule string does not parse, or a value is out of range
    BadZoneFile, // the zone file is not a well-formed TZif file
    Unsupported, // valid, but not expressible as a record (day-of-year rules, offsets in seconds)
};

const char* TzStatusText(TzStatus status);

// A POSIX TZ rule string ("CET-1CEST,M3.5.0,M10.5.0/3"). Daylight time without a rule
// follows "M3.2.0,M11.1.0", as the C library does. On failure `out` is unchanged and
// `error` (when given) says why.
[[nodiscard]] TzStatus ParseTzRule(std::string_view text, TzRecord& out, std::string* error = nullptr);

// A TZif zone file: the rule of its footer (version 2 and later); without a footer rule,
// the fixed offset of its last transition (or of its first type). On failure `out` is
// unchanged and `error` (when given) says why.
[[nodiscard]] TzStatus ParseTzFile(std::string_view bytes, TzRecord& out, std::string* error = nullptr);

class TimeZone {
public:
    virtual ~TimeZone();
    // Fills `out` with the zone's record; see the contract above.
    [[nodiscard]] virtual TzStatus Load(TzRecord& out, std::string* error = nullptr) const = 0;

    // The process's zone: a SystemTimeZone reading the environment.
    static TimeZone& Default();
};

// The system's zone, chosen as the C library chooses it: TZ unset means /etc/localtime;
// an empty TZ means UTC; a TZ starting with ':' names a file; otherwise TZ names a zone
// file (absolute, or relative to $TZDIR or /usr/share/zoneinfo) and, when no such file
// exists, is read as a rule string. Zone files larger than 1 MiB or not regular are refused.
class SystemTimeZone : public TimeZone {
public:
    // Reads TZ (and TZDIR) on every Load.
    SystemTimeZone();
    // A fixed TZ value (null: unset) and zone folder, for tests.
    SystemTimeZone(const char* tz, std::string zoneDir, std::string localtimeFile = "/etc/localtime");

    [[nodiscard]] TzStatus Load(TzRecord& out, std::string* error = nullptr) const override;

private:
    bool fromEnv_ = true;
    bool tzSet_ = false;
    std::string tz_;
    std::string zoneDir_;
    std::string localtime_;
};

class FixedTimeZone : public TimeZone {
public:
    explicit FixedTimeZone(const TzRecord& record)
        : record_(record)
    {
    }
    [[nodiscard]] TzStatus Load(TzRecord& out, std::string* = nullptr) const override
    {
        out = record_;
        return TzStatus::Ok;
    }

private:
    TzRecord record_;
};

} // namespace kvoplatform
