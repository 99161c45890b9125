/*
 * Turns a POSIX TZ rule string or a TZif zone file into one TzRecord. SystemTimeZone::Load picks
 * the source from TZ, reads the file with ReadZoneFile and passes its bytes to ParseTzFile, which
 * hands a footer rule on to ParseTzRule or else falls back to a fixed offset. Both parsers write
 * their result only on success, so Load sets the record to UTC before calling them. RuleReader
 * does the character work for rules, and ReadTzifHeader proves that a data block lies within the
 * bytes before it is indexed.
 */
#include "platform/TimeZone.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvoplatform {

namespace {

constexpr size_t kMaxZoneFile = 1u << 20;
// Offsets stay within a day; rule times within 167 hours (and its minutes) either way.
constexpr int32_t kMaxOffset = 24 * 3600;
// 604799 seconds, so 167:59:59 is the largest rule time accepted.
constexpr int32_t kMaxRuleTime = 167 * 3600 + 59 * 60 + 59;

void SetError(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

// A cursor over a rule string; every read checks the end.
class RuleReader {
public:
    explicit RuleReader(std::string_view s)
        : s_(s)
    {
    }
    bool AtEnd() const { return pos_ >= s_.size(); }
    char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
    bool Take(char c)
    {
        // Peek gives '\0' at the end, so without the AtEnd test Take('\0') would succeed there and
        // step past the text.
        if (Peek() != c || AtEnd())
            return false;
        ++pos_;
        return true;
    }
    size_t Pos() const { return pos_; }

    // A zone name: three or more letters, or <...> of three or more letters, digits and signs.
    bool Name()
    {
        // The brackets are not counted: <+03> has exactly the three characters needed. A failed
        // read may leave the cursor moved, so callers give up instead of trying another form.
        size_t n = 0;
        if (Take('<')) {
            while (!AtEnd() && (IsAlnum(Peek()) || Peek() == '+' || Peek() == '-')) {
                ++pos_;
                ++n;
            }
            return n >= 3 && Take('>');
        }
        while (!AtEnd() && IsAlpha(Peek())) {
            ++pos_;
            ++n;
        }
        return n >= 3;
    }

    // [+-]h[h[h]][:mm[:ss]] of at most maxSeconds, in seconds (sign applied).
    bool Time(int32_t maxSeconds, bool signAllowed, int32_t& seconds)
    {
        int sign = 1;
        if (signAllowed) {
            if (Take('-'))
                sign = -1;
            else
                (void)Take('+');
        }
        int32_t h = 0;
        // Three digits are needed for rule times up to 167 hours; maxSeconds sets the real limit.
        // As an offset, 25 gives 90000 seconds, above 86400, and is refused.
        if (!Number(3, h))
            return false;
        int32_t m = 0;
        int32_t sec = 0;
        if (Take(':')) {
            if (!Number(2, m) || m > 59)
                return false;
            if (Take(':') && (!Number(2, sec) || sec > 59))
                return false;
        }
        const int32_t total = h * 3600 + m * 60 + sec;
        if (total > maxSeconds)
            return false;
        // Written only on success, so a caller's default survives a failure. "-1" gives -3600 and
        // "5:30" gives 19800.
        seconds = sign * total;
        return true;
    }

    // One to maxDigits decimal digits.
    bool Number(int maxDigits, int32_t& value)
    {
        value = 0;
        int n = 0;
        // Stops after maxDigits and leaves further digits unread, so in "M123.1.0" the month reads
        // as 12 and the '.' expected next fails on the 3.
        while (n < maxDigits && !AtEnd() && Peek() >= '0' && Peek() <= '9') {
            value = value * 10 + (Peek() - '0');
            ++pos_;
            ++n;
        }
        return n > 0;
    }

private:
    static bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool IsAlnum(char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }

    std::string_view s_;
    size_t pos_ = 0;
};

// ",Mm.w.d[/time]"; day-of-year forms (Jn, n) are valid but not expressible.
TzStatus ReadRuleDate(RuleReader& r, TzRule& rule, std::string* error)
{
    if (!r.Take(',')) {
        SetError(error, "',' expected before a rule date");
        return TzStatus::BadRule;
    }
    if (!r.Take('M')) {
        const char c = r.Peek();
        // A day-of-year date is recognised by its first character alone and reported as
        // Unsupported; the rest of it is not checked.
        if (c == 'J' || (c >= '0' && c <= '9')) {
            SetError(error, "only month rules (Mm.w.d) are supported");
            return TzStatus::Unsupported;
        }
        SetError(error, "malformed rule date");
        return TzStatus::BadRule;
    }
    int32_t m = 0, w = 0, d = 0;
    if (!r.Number(2, m) || m < 1 || m > 12 || !r.Take('.') || !r.Number(1, w) || w < 1 || w > 5
        || !r.Take('.') || !r.Number(1, d) || d > 6) {
        SetError(error, "malformed rule date");
        return TzStatus::BadRule;
    }
    // A date without a time means 02:00. ",M10.5.0/3" gives month 10, week 5, weekday 0 and 10800
    // seconds.
    int32_t seconds = 2 * 3600;
    if (r.Take('/') && !r.Time(kMaxRuleTime, true, seconds)) {
        SetError(error, "malformed rule time");
        return TzStatus::BadRule;
    }
    rule.month = static_cast<int16_t>(m);
    rule.week = static_cast<int16_t>(w);
    rule.weekday = static_cast<int16_t>(d);
    rule.seconds = seconds;
    return TzStatus::Ok;
}

uint32_t Be32(const unsigned char* p)
{
    // Big-endian. Each byte is widened to unsigned before the shift, as a byte of 0x80 or more
    // moved up 24 bits would not fit a signed int.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

struct TzifCounts {
    // The fields stand in the order of the counts in the header; ReadTzifHeader fills them by
    // position, so reordering them would mix up the counts.
    uint64_t isut, isstd, leap, time, type, chars;
};

// The header at `at`: magic and counts. Fills `blockSize` with the size of the data block
// that follows for times of `timeSize` bytes.
bool ReadTzifHeader(std::string_view bytes, uint64_t at, int timeSize, TzifCounts& c, uint64_t& blockSize,
    char& version)
{
    // The position is tested first, so the subtraction cannot wrap. The header is 44 bytes: 20
    // before the counts, then six counts of 4 bytes.
    if (at > bytes.size() || bytes.size() - at < 44 || bytes.substr(at, 4) != "TZif")
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    version = static_cast<char>(p[4]);
    c = { Be32(p + 20), Be32(p + 24), Be32(p + 28), Be32(p + 32), Be32(p + 36), Be32(p + 40) };
    // At least one type is required because ParseTzFile reads type 0 when there are no
    // transitions. The two indicator counts must be zero or match the types.
    if (c.type == 0 || (c.isut != 0 && c.isut != c.type) || (c.isstd != 0 && c.isstd != c.type))
        return false;
    // Counts are below 2^32, so no sum here overflows 64 bits.
    blockSize = c.time * timeSize + c.time + c.type * 6 + c.chars + c.leap * (timeSize + 4) + c.isstd + c.isut;
    // ParseTzFile indexes the block without further size checks because of this test.
    return bytes.size() - at - 44 >= blockSize;
}

TzStatus FixedOffset(int32_t utoff, TzRecord& out, std::string* error)
{
    // The file counts seconds east of UTC while bias is what local time needs to reach UTC, so the
    // sign flips: 19800 gives -330. The 24-hour limit keeps the result within int16_t.
    if (utoff % 60 != 0 || utoff < -kMaxOffset || utoff > kMaxOffset) {
        SetError(error, "offset is not a whole number of minutes within 24 hours");
        return TzStatus::Unsupported;
    }
    out = TzRecord {};
    out.bias = static_cast<int16_t>(-utoff / 60);
    return TzStatus::Ok;
}

TzStatus ReadZoneFile(const std::string& path, std::string& data, std::string* error)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; the
    // regular-file test then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        SetError(error, path + ": " + std::strerror(e));
        return e == ENOENT || e == ENOTDIR ? TzStatus::NotFound : TzStatus::IoError;
    }
    struct stat st {};
    TzStatus status = TzStatus::Ok;
    // The size is checked before the buffer is allocated, so a huge file costs no memory.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxZoneFile) {
        SetError(error, path + ": not a zone file (not a regular file, or too large)");
        status = TzStatus::BadZoneFile;
    } else {
        data.assign(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        // A read may return fewer bytes than asked for or be interrupted by a signal. Zero bytes
        // before the expected size means the file shrank meanwhile, and counts as an error.
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                SetError(error, path + ": read failed");
                status = TzStatus::IoError;
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return status;
}

} // namespace

const char* TzStatusText(TzStatus status)
{
    switch (status) {
    case TzStatus::Ok:
        return "ok";
    case TzStatus::NotFound:
        return "not found";
    case TzStatus::IoError:
        return "read error";
    case TzStatus::BadRule:
        return "bad rule string";
    case TzStatus::BadZoneFile:
        return "bad zone file";
    case TzStatus::Unsupported:
        return "unsupported rule";
    }
    return "unknown";
}

TzStatus ParseTzRule(std::string_view text, TzRecord& out, std::string* error)
{
    RuleReader r(text);
    int32_t stdOffset = 0;
    if (!r.Name() || !r.Time(kMaxOffset, true, stdOffset)) {
        SetError(error, "malformed standard time name or offset");
        return TzStatus::BadRule;
    }
    // Filled locally and copied to out at the end. For "CET-1CEST,M3.5.0,M10.5.0/3" the standard
    // offset is -3600 and bias -60; rule offsets already count westward, so no sign flips.
    TzRecord rec;
    if (r.AtEnd()) {
        if (stdOffset % 60 != 0) {
            SetError(error, "offset is not a whole number of minutes");
            return TzStatus::Unsupported;
        }
        rec.bias = static_cast<int16_t>(stdOffset / 60);
        out = rec;
        return TzStatus::Ok;
    }
    if (!r.Name()) {
        SetError(error, "malformed daylight time name");
        return TzStatus::BadRule;
    }
    // Daylight time is an hour ahead unless the rule gives an offset, which in westward seconds is
    // 3600 less: -3600 becomes -7200, so daylightBias is -60.
    int32_t dstOffset = stdOffset - 3600;
    if (!r.AtEnd() && r.Peek() != ',' && !r.Time(kMaxOffset, true, dstOffset)) {
        SetError(error, "malformed daylight time offset");
        return TzStatus::BadRule;
    }
    if (r.AtEnd()) {
        rec.daylightDate = { 3, 2, 0, 2 * 3600 };
        rec.standardDate = { 11, 1, 0, 2 * 3600 };
    } else {
        if (TzStatus s = ReadRuleDate(r, rec.daylightDate, error); s != TzStatus::Ok)
            return s;
        if (TzStatus s = ReadRuleDate(r, rec.standardDate, error); s != TzStatus::Ok)
            return s;
        if (!r.AtEnd()) {
            SetError(error, "unexpected text after the rules");
            return TzStatus::BadRule;
        }
    }
    // Tested after the whole text has been read, so a malformed rule is reported as BadRule even
    // if its offsets also have odd seconds.
    if (stdOffset % 60 != 0 || dstOffset % 60 != 0) {
        SetError(error, "offset is not a whole number of minutes");
        return TzStatus::Unsupported;
    }
    rec.bias = static_cast<int16_t>(stdOffset / 60);
    rec.daylightBias = static_cast<int16_t>((dstOffset - stdOffset) / 60);
    out = rec;
    return TzStatus::Ok;
}

TzStatus ParseTzFile(std::string_view bytes, TzRecord& out, std::string* error)
{
    TzifCounts c {};
    uint64_t block = 0;
    char version = 0;
    if (!ReadTzifHeader(bytes, 0, 4, c, block, version)) {
        SetError(error, "not a TZif file, or truncated");
        return TzStatus::BadZoneFile;
    }
    uint64_t data = 44;
    int timeSize = 4;
    if (version != '\0') {
        // Version 2 and later: a second header and block with 64-bit times, then the footer.
        const uint64_t second = 44 + block;
        char v2 = 0;
        // Overwrites the counts and block size of the first block, so the second header's position
        // had to be worked out before this call.
        if (!ReadTzifHeader(bytes, second, 8, c, block, v2)) {
            SetError(error, "truncated version 2 data");
            return TzStatus::BadZoneFile;
        }
        data = second + 44;
        timeSize = 8;
        const uint64_t footer = data + block;
        if (footer >= bytes.size() || bytes[footer] != '\n') {
            SetError(error, "missing footer");
            return TzStatus::BadZoneFile;
        }
        const size_t end = bytes.find('\n', footer + 1);
        if (end == std::string_view::npos) {
            SetError(error, "unterminated footer");
            return TzStatus::BadZoneFile;
        }
        // An empty footer has its two newlines side by side, which gives length 0 and leads to the
        // fixed offset below.
        const std::string_view rule = bytes.substr(footer + 1, end - footer - 1);
        if (!rule.empty())
            return ParseTzRule(rule, out, error);
    }
    // No rule: the type in force after the last transition.
    uint32_t type = 0;
    if (c.time > 0) {
        // The block starts with the transition times, followed by one type index byte for each.
        // With 2 times of 8 bytes the last index is at data + 17. The cast keeps indexes above 127
        // from turning negative.
        type = static_cast<unsigned char>(bytes[data + c.time * timeSize + c.time - 1]);
        if (type >= c.type) {
            SetError(error, "transition names a missing type");
            return TzStatus::BadZoneFile;
        }
    }
    // Type records follow the indexes, 6 bytes each, and begin with the signed offset from UTC.
    const auto* t = reinterpret_cast<const unsigned char*>(bytes.data() + data + c.time * timeSize + c.time);
    return FixedOffset(static_cast<int32_t>(Be32(t + 6 * type)), out, error);
}

TimeZone::~TimeZone() = default;

TimeZone& TimeZone::Default()
{
    static SystemTimeZone zone;
    return zone;
}

SystemTimeZone::SystemTimeZone() = default;

// A null tz and an empty one must stay apart, hence tzSet_: null makes Load read localtimeFile,
// empty gives UTC.
SystemTimeZone::SystemTimeZone(const char* tz, std::string zoneDir, std::string localtimeFile)
    : fromEnv_(false)
    , tzSet_(tz != nullptr)
    , tz_(tz ? tz : "")
    , zoneDir_(std::move(zoneDir))
    , localtime_(std::move(localtimeFile))
{
}

TzStatus SystemTimeZone::Load(TzRecord& out, std::string* error) const
{
    out = TzRecord {};
    // Works on local copies, so the environment's values never reach the members and concurrent
    // calls share no changing state.
    bool set = tzSet_;
    std::string tz = tz_;
    std::string dir = zoneDir_;
    std::string localtime = localtime_;
    if (fromEnv_) {
        const char* e = std::getenv("TZ");
        set = e != nullptr;
        tz = e ? e : "";
        const char* d = std::getenv("TZDIR");
        dir = d && *d ? d : "/usr/share/zoneinfo";
        localtime = "/etc/localtime";
    }
    std::string path;
    bool fileOnly = false;
    if (!set) {
        path = localtime;
        fileOnly = true;
    } else {
        if (!tz.empty() && tz[0] == ':') {
            tz.erase(0, 1);
            fileOnly = true;
        }
        // A lone ":" also ends here. Going on with an empty name would make the path the zone
        // folder itself.
        if (tz.empty())
            return TzStatus::Ok;
        path = tz[0] == '/' ? tz : dir + "/" + tz;
    }
    std::string bytes;
    std::string fileError;
    TzStatus status = ReadZoneFile(path, bytes, &fileError);
    if (status == TzStatus::Ok)
        status = ParseTzFile(bytes, out, &fileError);
    // The default file and names after ':' are never tried as rules, so their file error is final.
    if (status == TzStatus::Ok || fileOnly) {
        SetError(error, fileError);
        return status;
    }
    std::string ruleError;
    // Tried after any file failure, not just a missing file. A rule such as "CET-1" is first
    // looked up as a file name and normally reaches this point as NotFound.
    const TzStatus ruleStatus = ParseTzRule(tz, out, &ruleError);
    if (ruleStatus == TzStatus::Ok)
        return ruleStatus;
    if (status == TzStatus::NotFound) {
        SetError(error, "TZ \"" + tz + "\": no such zone file, and as a rule: " + ruleError);
        return ruleStatus;
    }
    // The file exists but is unusable and the text is no rule either, so the file's problem is the
    // more useful one to report.
    SetError(error, fileError);
    return status;
}

} // namespace kvoplatform
