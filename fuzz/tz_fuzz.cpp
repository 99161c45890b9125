// Time-zone rules from outside: the same bytes are read as a POSIX rule string and as a TZif
// zone file. Every input gives a status, never a crash. Besides,
// - a refusal leaves the record as it was and says why;
// - an accepted record holds rules within their ranges;
// - with an accepted record, local time read back from UTC converts to UTC and back to the
//   same local time (the repeated hour may pick its other instant, never another time).
#include "FuzzCheck.h"
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "KvoUtils/KvoDateTime.h"
#include "platform/TimeZone.h"

using namespace kvoplatform;

namespace {

using kvofuzz::Check;

TzRecord Sentinel()
{
    TzRecord r;
    r.bias = 12345;
    return r;
}

bool RuleInRange(const TzRule& r)
{
    return r.month >= 1 && r.month <= 12 && r.week >= 1 && r.week <= 5 && r.weekday >= 0 && r.weekday <= 6
        && r.seconds >= -167 * 3600 - 3599 && r.seconds <= 167 * 3600 + 3599;
}

void Conversions(const TzRecord& zone, std::string_view bytes)
{
    // A few instants spread over the years 2..9998, chosen by the input.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes)
        h = (h ^ c) * 1099511628211ull;
    const int64_t first = kvoDate::DaysFromCivil(2, 1, 1) * 86400;
    const int64_t span = kvoDate::DaysFromCivil(9998, 12, 31) * 86400 - first;
    for (int i = 0; i < 8; ++i) {
        h = h * 6364136223846793005ull + 1442695040888963407ull;
        const int64_t utc = first + static_cast<int64_t>(h % static_cast<uint64_t>(span));
        const int64_t local = kvoDate::UtcToLocalSeconds(zone, utc);
        const int64_t back = kvoDate::LocalToUtcSeconds(zone, local);
        Check(kvoDate::UtcToLocalSeconds(zone, back) == local, "local time converts back to itself");
    }
}

void ParseAndCheck(std::string_view bytes, TzStatus (*parse)(std::string_view, TzRecord&, std::string*))
{
    TzRecord zone = Sentinel();
    std::string error;
    const TzStatus status = parse(bytes, zone, &error);
    if (status != TzStatus::Ok) {
        Check(zone == Sentinel(), "a refusal leaves the record");
        Check(!error.empty(), "a refusal says why");
        return;
    }
    Check(zone.bias >= -24 * 60 && zone.bias <= 24 * 60, "bias within a day");
    if (zone.HasDaylight()) {
        Check(RuleInRange(zone.daylightDate) && RuleInRange(zone.standardDate), "rules in range");
        Check(zone.daylightBias >= -48 * 60 && zone.daylightBias <= 48 * 60, "daylight bias in range");
    } else {
        Check(zone.daylightBias == 0 && zone.standardDate == TzRule {}, "no daylight, no rule");
    }
    Conversions(zone, bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ParseAndCheck(bytes, &ParseTzRule);
    ParseAndCheck(bytes, &ParseTzFile);
    return 0;
}
