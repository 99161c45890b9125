// Number texts: every input gives a result or KvoExceptBase, never a crash. Besides,
// - ToScientific's result is accepted by FromScientific and denotes the same number;
// - FromScientific's result has no exponent and denotes the same number;
// - FormatDouble with precision -1 denotes the same number as "%.15g";
// - FormatDouble with decimals > 0 gives at least that many fraction digits, with 0 none.
// Input: a mode byte (decimal character, decimals, separator), then the text; the first
// eight bytes of the text also serve as a double.
#include "FuzzCheck.h"
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KvoUtils/KvoUtils.h"
#include "KvoUtils/kvLongLong.h"

namespace {

using kvofuzz::Check;

bool HasExponent(const std::string& s)
{
    return s.find_first_of("eE") != std::string::npos;
}

// A decimal character that cannot be mistaken for a digit, a sign or an exponent mark.
bool Sensible(char point)
{
    return point != '\0' && (point < '0' || point > '9') && std::strchr("eE+-", point) == nullptr;
}

bool SameNumber(const std::string& a, const std::string& b)
{
    const double x = std::strtod(a.c_str(), nullptr);
    const double y = std::strtod(b.c_str(), nullptr);
    return x == y || (std::isnan(x) && std::isnan(y));
}

void Scientific(const std::string& text, char point)
{
    if (!Sensible(point)) {
        try {
            (void)kvoutils::ToScientific(text, point);
        } catch (const KvoExceptBase&) {
        }
        return;
    }
    std::string sci;
    try {
        sci = kvoutils::ToScientific(text, point);
    } catch (const KvoExceptBase&) {
        return;
    }
    if (HasExponent(text)) {
        Check(sci == text);
        return;
    }
    const std::string back = kvoutils::FromScientific(sci, point);
    Check(!HasExponent(back));
    if (point == '.')
        Check(SameNumber(back, text));
}

void Plain(const std::string& text, char point)
{
    std::string plain;
    try {
        plain = kvoutils::FromScientific(text, point);
    } catch (const KvoExceptBase&) {
        return;
    }
    if (!HasExponent(text)) {
        Check(plain == text);
        return;
    }
    if (!Sensible(point))
        return;
    Check(!HasExponent(plain));
    if (point == '.')
        Check(SameNumber(plain, text));
}

void Format(double value, int decimals, char point)
{
    std::string text;
    try {
        text = kvoutils::FormatDouble(value, decimals, point);
    } catch (const KvoExceptBase& e) {
        Check(!Sensible(point) || e.GetCode() == 10 || e.GetCode() == 11);
        return;
    }
    if (!Sensible(point))
        return;
    Check(!text.empty());
    const std::size_t at = text.find(point);
    if (decimals == 0)
        Check(at == std::string::npos);
    if (decimals > 0)
        Check(at != std::string::npos && text.size() - at - 1 >= static_cast<std::size_t>(decimals));
    if (decimals == -1 && point == '.') {
        char reference[64];
        std::snprintf(reference, sizeof reference, "%.15g",
            std::isnan(value) || std::fabs(value) < DBL_MIN ? 0.0 : value);
        Check(SameNumber(text, reference));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char points[] = { '.', ',', '.', static_cast<char>(mode >> 2) };
    const char point = points[mode & 3];

    Scientific(text, point);
    Plain(text, point);

    const std::string separators[] = { "", ",", ".", text.substr(0, 2) };
    (void)kvoutils::ParseDouble(text, separators[(mode >> 2) & 3]);
    (void)kvoutils::HexToInt(text);
    (void)kvoutils::OctToInt(text);
    (void)kvoutils::TextToLong(text);

    const int decimals = static_cast<int>(mode >> 3) - 2; // -2 .. 29
    (void)kvoutils::PadDecimals(text, decimals, point);
    if (text.size() >= sizeof(double)) {
        double value;
        std::memcpy(&value, text.data(), sizeof value);
        Format(value, decimals, point);
        Format(value, -1, '.');
    }
    return 0;
}
