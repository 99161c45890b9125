/*
 * Turns doubles and integers into text and back, and implements the arithmetic of a 64-bit counter
 * that throws instead of wrapping. A double is first reduced to rounded digits plus a decimal
 * exponent, and the layout code then places sign, point and zeros around them. FormatDouble tries
 * a direct plain layout when no decimals are asked for; otherwise it takes the general conversion,
 * swaps the point, expands an exponent and pads. The locale overloads only look up a decimal
 * character and delegate. The counter computes new words in locals and stores them after its
 * checks.
 */
#include "KvoUtils/kvLongLong.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "KvoUtils/KvoUtils.h"
#include "KvoUtils/kvString.h"

namespace {

// A double can carry any decimal number of 15 significant digits and give it back unchanged;
// further digits may be artefacts of the binary form.
constexpr int kMaxSignificant = 15;
// Plain text of an exponent beyond this would be a block of zeros of that length; no
// double needs more than a few hundred.
constexpr long kMaxExponent = 9999;

// The position is a parameter so that the exception carries the place that rejected the text, not
// this helper.
[[noreturn]] void ThrowMalformed(const std::string& text, const KvoExceptPos& pos)
{
    throw KvoExceptBaseArg(13, pos, StrVector(text));
}

// Checks the half-open range [from, to). An empty range passes, so a caller that needs at least
// one digit must test for that itself, as FromScientific does.
bool AllDigits(const std::string& s, std::size_t from = 0, std::size_t to = std::string::npos)
{
    // Clamping lets callers pass a failed find (npos) straight in as the end.
    to = std::min(to, s.size());
    for (std::size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// The plus sign is written for zero as well: 2 gives "+2" and 0 gives "+0".
std::string SignedText(long long n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%+lld", n);
    return buf;
}

// Number of decimal digits of the integer part of a finite magnitude, at least 1.
long long IntegerDigits(double magnitude)
{
    if (magnitude < 1.0)
        return 1;
    // The largest double has 309 digits before the point, so 400 bytes are enough.
    char buf[400];
    // Without floor, a precision of 0 would round up and could add a digit: 999.7 would become
    // "1000" and count 4 instead of 3.
    auto r = std::to_chars(buf, buf + sizeof buf, std::floor(magnitude), std::chars_format::fixed, 0);
    return r.ec == std::errc() ? r.ptr - buf : 1;
}

// Leaves the target's default in place when a facet supplies a zero character.
void Take(char& out, char value)
{
    if (value != '\0')
        out = value;
}

void Take(std::string& out, const std::string& value)
{
    if (!value.empty())
        out = value;
}

// Works on the unsigned type of the same width, so a negative value in radix 16 shows its bit
// pattern: an int of -1 gives "ffffffff".
template <class T> std::string IntegerText(T value, int radix)
{
    if (radix < 2 || radix > 36)
        return std::string();
    using U = std::make_unsigned_t<T>;
    bool negative = false;
    U u = static_cast<U>(value);
    if constexpr (std::is_signed_v<T>) {
        if (radix == 10 && value < 0) {
            negative = true;
            // Negating in unsigned arithmetic also covers the most negative value, whose magnitude
            // the signed type cannot hold.
            u = static_cast<U>(U(0) - u);
        }
    }
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Radix 2 needs the most room, one character per bit, plus the sign. The text is built
    // backwards from the end because division yields the last digit first.
    char buf[sizeof(U) * 8 + 2];
    char* p = buf + sizeof buf;
    // The body runs at least once, so 0 gives "0" and not an empty text.
    do {
        *--p = digits[u % static_cast<U>(radix)];
        u = static_cast<U>(u / static_cast<U>(radix));
    } while (u != 0);
    if (negative)
        *--p = '-';
    return std::string(p, buf + sizeof buf);
}

// Shared by HexToInt and OctToInt. Reading stops at the first character that is no digit of the
// base, and a text without digits gives 0.
long ReadDigits(const std::string& text, unsigned base)
{
    std::size_t i = 0;
    // isspace is undefined for negative values, which a plain char above 127 may have, hence the
    // cast.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulating in an unsigned type keeps overflow well defined: excess digits wrap.
    unsigned long value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        unsigned digit;
        // Lower-case letters are not digits here, so "1f" in base 16 stops after the 1 and gives
        // 1.
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        // Ends an octal number at 8, 9 or a letter: "178" gives 1 * 8 + 7 = 15.
        if (digit >= base)
            break;
        value = value * base + digit;
    }
    return static_cast<long>(negative ? 0ul - value : value);
}

} // namespace

// ---- KvoNumPunct

KvoNumPunct::KvoNumPunct()
{
    std::locale user;
    try {
        // Throws runtime_error for a locale name the system does not know; the early return then
        // leaves the member initialisers in force.
        user = std::locale("");
    } catch (const std::runtime_error&) {
        return;
    }
    *this = KvoNumPunct(user);
}

KvoNumPunct::KvoNumPunct(const std::locale& loc)
{
    // use_facet throws for a facet the locale lacks, so each group of values is read only after
    // has_facet.
    if (std::has_facet<std::numpunct<char>>(loc)) {
        const auto& np = std::use_facet<std::numpunct<char>>(loc);
        Take(decimalPoint, np.decimal_point());
        Take(thousandsSep, np.thousands_sep());
        Take(grouping, np.grouping());
        Take(trueName, np.truename());
        Take(falseName, np.falsename());
    }
    if (std::has_facet<std::moneypunct<char>>(loc)) {
        const auto& mp = std::use_facet<std::moneypunct<char>>(loc);
        Take(moneyDecimalPoint, mp.decimal_point());
        Take(moneyThousandsSep, mp.thousands_sep());
        Take(moneyGrouping, mp.grouping());
        Take(positiveSign, mp.positive_sign());
        Take(negativeSign, mp.negative_sign());
    }
}

namespace kvoutils {

// Asks the runtime on each call, so a later setlocale is noticed. The result is a string because a
// locale's point may take several bytes.
std::string RuntimeDecimalPoint()
{
    const std::lconv* conv = std::localeconv();
    if (!conv || !conv->decimal_point || !*conv->decimal_point)
        return ".";
    return conv->decimal_point;
}

namespace {

// A finite magnitude rounded to a number of significant digits: at least that many digits
// (zeros appended) and the decimal exponent of the first one after rounding.
struct RoundedDigits {
    // Not terminated; count gives the length. The largest request is 40 digits, from the clamp in
    // GcvtWithPoint.
    char digits[64];
    std::size_t count = 0;
    int exponent = 0;
};

// Expects a finite magnitude without sign. Rounding may carry into the exponent: 9.96 to 2 digits
// gives "10" with exponent 1.
void RoundDigits(double magnitude, int digits, RoundedDigits& out)
{
    // Correctly rounded digits d.ddd and the exponent after rounding. The shortest digits
    // that read back as the value are those digits (with zeros after them) whenever there
    // are no more of them than wanted and no more than 15: every double lies within half a
    // unit of its last bit of them, and half a unit in the 15th decimal digit is larger
    // (not so for subnormal values).
    // Finding the shortest digits is much cheaper than rounding to a precision.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    const char* e = std::find(buf, r.ptr, 'e');
    // For "1.25e+02" the 'e' is at offset 4, less one for the point: 3 digits.
    const auto shortest = static_cast<int>(e - buf) - (e - buf > 1 ? 1 : 0); // digits without the point
    const bool subnormal = magnitude != 0 && magnitude < DBL_MIN; // fewer bits of precision
    // Rounding the shortest digits again could go wrong: 2.675 is stored slightly below that, so 3
    // digits must give 2.67. The second conversion therefore starts from the binary value.
    if (digits > 15 || shortest > digits || subnormal) {
        // The precision counts digits after the point, and one stands before it.
        r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, digits - 1);
        e = std::find(buf, r.ptr, 'e');
    }
    std::size_t m = 0;
    for (const char* p = buf; p < e; ++p)
        if (*p != '.')
            out.digits[m++] = *p;
    // Short results are filled up: 0.5 to 3 digits becomes "500" with exponent -1.
    while (m < static_cast<std::size_t>(digits))
        out.digits[m++] = '0';
    out.count = m;
    // The exponent: a sign and digits up to the end of the text (not terminated).
    int exponent = 0;
    if (e < r.ptr) {
        const char* p = e + 1;
        const bool negative = p < r.ptr && *p == '-';
        if (p < r.ptr && (*p == '-' || *p == '+'))
            ++p;
        for (; p < r.ptr && *p >= '0' && *p <= '9'; ++p)
            exponent = exponent * 10 + (*p - '0');
        if (negative)
            exponent = -exponent;
    }
    out.exponent = exponent;
}

// The count of digits left when the zeros that end them are dropped.
std::size_t WithoutTrailingZeros(const char* s, std::size_t n)
{
    while (n > 0 && s[n - 1] == '0')
        --n;
    return n;
}

// Gcvt with the runtime's decimal point given, built in one string.
std::string GcvtWithPoint(double value, int digits, const std::string& point)
{
    // The upper bound also keeps the digits and the exponent within RoundDigits' 64-byte buffers.
    digits = std::clamp(digits, 1, 40);
    if (std::isnan(value))
        return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";

    RoundedDigits d;
    RoundDigits(std::fabs(value), digits, d);
    const char* mantissa = d.digits;
    const std::size_t m = d.count;
    const int exponent = d.exponent;

    std::string out;
    out.reserve(m + point.size() + 24);
    // Negative zero is not below 0 and so gets no minus sign.
    if (value < 0)
        out += '-';
    // Digits without the zeros that end them.
    auto fraction = [&out](const char* s, std::size_t n) { out.append(s, WithoutTrailingZeros(s, n)); };
    // With 15 digits, 1e20 has exponent 20 and takes this form: "1", the point, no fraction,
    // "e+020".
    if (exponent < -4 || exponent >= digits) {
        char exp[16];
        std::snprintf(exp, sizeof exp, "e%c%03d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out.append(mantissa, std::min<std::size_t>(m, 1));
        out += point;
        if (m > 1)
            fraction(mantissa + 1, m - 1);
        out += exp;
        return out;
    }
    if (exponent < 0) {
        out += '0';
        out += point;
        // The first digit stands at position -exponent after the point: 0.00123 has exponent -3,
        // so two zeros precede "123".
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        fraction(mantissa, m);
        return out;
    }
    // The integer part is copied with its zeros, since they carry its size: 1500 gives "1500."
    // while only the fraction is trimmed.
    const std::size_t whole = std::min(static_cast<std::size_t>(exponent) + 1, m);
    out.append(mantissa, whole);
    out += point;
    fraction(mantissa + whole, m - whole);
    return out;
}

// FormatDouble(value, -1, point) of a finite value that is 0 or at least the smallest
// normal magnitude, when its 15 significant digits are written without an exponent: the
// general conversion's plain form with the caller's point, less a point that ends it.
// False when the value needs the exponent form.
bool PlainSignificant(double value, char point, std::string& out)
{
    RoundedDigits d;
    RoundDigits(std::fabs(value), kMaxSignificant, d);
    // Returns before touching the output; FormatDouble then goes on to the general conversion.
    if (d.exponent < -4 || d.exponent >= kMaxSignificant)
        return false;
    out.clear();
    out.reserve(24);
    if (value < 0)
        out += '-';
    if (d.exponent < 0) {
        // Not 0, so a digit other than zero follows the point.
        out += '0';
        out += point;
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out.append(d.digits, WithoutTrailingZeros(d.digits, d.count));
        return true;
    }
    const auto whole = static_cast<std::size_t>(d.exponent) + 1;
    // The exponent is at most 14 here and at least 15 digits exist, so the copy stays in range.
    out.append(d.digits, whole);
    const std::size_t rest = WithoutTrailingZeros(d.digits + whole, d.count - whole);
    // The point is written only when a fraction remains: 2.5 gives "2.5", 2 gives "2".
    if (rest > 0) {
        out += point;
        out.append(d.digits + whole, rest);
    }
    return true;
}

// The decimal point of a locale, or its money decimal point.
char LocalePoint(const std::locale& loc, bool moneyPoint)
{
    // KvoNumPunct(loc).Point(moneyPoint) without reading every other facet value.
    char point = '.';
    if (moneyPoint) {
        if (std::has_facet<std::moneypunct<char>>(loc))
            Take(point, std::use_facet<std::moneypunct<char>>(loc).decimal_point());
    } else if (std::has_facet<std::numpunct<char>>(loc)) {
        Take(point, std::use_facet<std::numpunct<char>>(loc).decimal_point());
    }
    return point;
}

// The global locale's decimal point, read again only when another global locale has been
// installed since this thread last read it: floating-point field texts ask for it once each.
char GlobalDecimalPoint()
{
    // Starts as a matching pair for the classic locale, so the first comparison is already
    // meaningful. Being per thread, it needs no lock.
    struct Cache {
        std::locale loc = std::locale::classic();
        char point = LocalePoint(std::locale::classic(), false);
    };
    thread_local Cache cache;
    // A default-constructed locale is a copy of the current global one.
    const std::locale global;
    // Equal locales (the same one, or both of one name) have the same punctuation.
    if (!(global == cache.loc)) {
        // Point and locale must change together; otherwise later calls would return the mark of
        // another locale.
        cache.point = LocalePoint(global, false);
        cache.loc = global;
    }
    return cache.point;
}

} // namespace

std::string Gcvt(double value, int digits)
{
    return GcvtWithPoint(value, digits, RuntimeDecimalPoint());
}

std::string FormatDouble(double value, int decimals, char decimalChar)
{
    // This also meets the condition of PlainSignificant, which expects 0 or a normal magnitude,
    // and it drops the sign of tiny negative values.
    if (std::isnan(value) || std::fabs(value) < DBL_MIN)
        value = 0.0;
    if (value > DBL_MAX)
        throw KvoExceptBaseArg(10, KVO_POS, StrVector());
    if (value < -DBL_MAX)
        throw KvoExceptBaseArg(11, KVO_POS, StrVector());

    if (decimals == -1) {
        std::string text;
        if (PlainSignificant(value, decimalChar, text))
            return text;
    }
    int digits = kMaxSignificant;
    if (decimals != -1) {
        // Turns decimals into significant digits: 123.456 with 2 decimals needs 3 + 2 = 5 and
        // gives "123.46". Leading zeros of a fraction are not counted, so 0.05678 with 2 decimals
        // keeps 3 digits and gives "0.0568".
        long long total = IntegerDigits(std::fabs(value)) + decimals;
        if (total > kMaxSignificant)
            throw KvoExceptBaseArg(
                10, KVO_POS, StrVector("Számjegyek/Korlát").Append(total).Append(kMaxSignificant));
        // Decimals below -1 can bring the total to 0 or less, but a conversion needs one digit.
        digits = static_cast<int>(std::max(total, 1LL));
    }

    // Read once and used for both writing and searching, so the mark replaced is exactly the one
    // written.
    const std::string point = RuntimeDecimalPoint();
    std::string text = GcvtWithPoint(value, digits, point);
    std::size_t at = text.find(point);
    if (at != std::string::npos)
        text.replace(at, point.size(), 1, decimalChar);
    // FromScientific gives a text without an exponent back as it is.
    if (text.find_first_of("eE") != std::string::npos)
        text = FromScientific(text, decimalChar);
    // Settles the end of the text: rounding 999.6 to 3 digits gives "1.e+003", which has become
    // "1000" by now.
    return PadDecimals(text, decimals, decimalChar);
}

std::string FormatDouble(double value, int decimals, const std::locale& loc, bool moneyPoint)
{
    return FormatDouble(value, decimals, LocalePoint(loc, moneyPoint));
}

std::string FormatDouble(double value, int decimals)
{
    return FormatDouble(value, decimals, GlobalDecimalPoint());
}

// Works on the text alone and does not round: "1.9" with 0 decimals becomes "1", and "1.5" with 3
// becomes "1.500".
std::string PadDecimals(const std::string& text, int decimals, char decimalChar)
{
    std::string out = text;
    std::size_t at = out.find(decimalChar);
    if (decimals > 0) {
        if (at == std::string::npos) {
            at = out.size();
            out += decimalChar;
        }
        std::size_t have = out.size() - at - 1;
        if (have < static_cast<std::size_t>(decimals))
            out.append(static_cast<std::size_t>(decimals) - have, '0');
        return out;
    }
    if (at == std::string::npos)
        return out;
    if (decimals == 0 || at + 1 == out.size())
        out.erase(at);
    return out;
}

std::string PadDecimals(const std::string& text, int decimals, const std::locale& loc, bool moneyPoint)
{
    return PadDecimals(text, decimals, KvoNumPunct(loc).Point(moneyPoint));
}

std::string ToScientific(const std::string& text, char decimalChar)
{
    if (text.find_first_of("eE") != std::string::npos)
        return text;
    // Only a minus sign is split off; a leading plus fails the digit test below.
    const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    const std::string sign = text.substr(0, start);
    const std::string body = text.substr(start);

    const std::size_t d = body.find(decimalChar);
    // Testing both sides separately also rejects a second decimal character.
    if (!AllDigits(body, 0, d) || (d != std::string::npos && !AllDigits(body, d + 1)))
        ThrowMalformed(text, KVO_POS);
    // Skipping zeros and the point together finds the first significant digit on either side of
    // the point.
    const std::string skip { decimalChar, '0' };
    const std::size_t f = body.find_first_not_of(skip);
    // Reached when there is no digit but zeros, which includes an empty text and a lone minus
    // sign.
    if (f == std::string::npos)
        return sign + "0" + decimalChar + "0e+0";

    std::string out = sign + body[f] + decimalChar;
    if (d == std::string::npos) {
        // Zeros that end an integer go into the exponent: "1500" gives "1.5" and 4 - 0 - 1 = 3, so
        // "1.5e+3".
        std::size_t l = body.find_last_not_of('0');
        out += body.substr(f + 1, l - f);
        return out + "e" + SignedText(static_cast<long long>(body.size() - f - 1));
    }
    // The first significant digit is before the point: "0123.45" has f = 1 and d = 4, giving
    // "1.2345e+2". Zeros ending the fraction are kept.
    if (f < d) {
        out += body.substr(f + 1, d - f - 1) + body.substr(d + 1);
        return out + "e" + SignedText(static_cast<long long>(d - f - 1));
    }
    out += body.substr(f + 1);
    // Both offsets are made signed first because the difference is negative: "0.0012" has d = 1
    // and f = 4, giving e-3.
    return out + "e" + SignedText(static_cast<long long>(d) - static_cast<long long>(f));
}

std::string ToScientific(const std::string& text, const std::locale& loc, bool moneyPoint)
{
    return ToScientific(text, KvoNumPunct(loc).Point(moneyPoint));
}

std::string FromScientific(const std::string& text, char decimalChar)
{
    const std::size_t e = text.find_first_of("eE");
    if (e == std::string::npos)
        return text;
    const std::size_t start = text[0] == '-' ? 1 : 0;
    const std::string sign = text.substr(0, start);
    const std::string mantissa = text.substr(start, e - start);
    const std::size_t d = mantissa.find(decimalChar);
    const std::string whole = mantissa.substr(0, d);
    const std::string fraction = d == std::string::npos ? std::string() : mantissa.substr(d + 1);
    // Either side of the point may be empty, but not both.
    if (!AllDigits(whole) || !AllDigits(fraction) || whole.size() + fraction.size() == 0)
        ThrowMalformed(text, KVO_POS);

    std::size_t i = e + 1;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size() || !AllDigits(text, i))
        ThrowMalformed(text, KVO_POS);
    long n = 0;
    for (; i < text.size(); ++i) {
        n = n * 10 + (text[i] - '0');
        // Checking after each digit keeps n small, so even a very long exponent cannot overflow
        // it; leading zeros do no harm.
        if (n > kMaxExponent)
            ThrowMalformed(text, KVO_POS);
    }
    if (negative)
        n = -n;

    if (n == 0)
        return text.substr(0, e);
    if (n > 0) {
        const auto shift = static_cast<std::size_t>(n);
        if (d == std::string::npos)
            return sign + whole + std::string(shift, '0');
        // The point moves right through the fraction: "1.2345e2" takes "23" across and gives
        // "123.45".
        std::string out = sign + whole + fraction.substr(0, shift);
        if (fraction.size() > shift)
            return out + decimalChar + fraction.substr(shift);
        // A fraction that is too short is filled with zeros, and no point is written: "1.5e3"
        // gives "15" and "00".
        return out + std::string(shift - fraction.size(), '0');
    }
    // Where the point falls within the integer digits: "12.5e-1" gives 2 - 1 = 1, so "1.25". At 0
    // or below, zeros are needed in front: "1.23e-3" gives -2, so "0.00123".
    const long pointAt = static_cast<long>(whole.size()) + n;
    if (pointAt <= 0)
        return sign + "0" + decimalChar + std::string(static_cast<std::size_t>(-pointAt), '0') + whole
            + fraction;
    const auto at = static_cast<std::size_t>(pointAt);
    return sign + whole.substr(0, at) + decimalChar + whole.substr(at) + fraction;
}

std::string FromScientific(const std::string& text, const std::locale& loc, bool moneyPoint)
{
    return FromScientific(text, KvoNumPunct(loc).Point(moneyPoint));
}

double ParseDouble(const std::string& text, const std::string& decimalSeparator)
{
    const std::string runtime
        = decimalSeparator.empty() ? text : ReplaceAll(text, decimalSeparator, RuntimeDecimalPoint());
    // Reading ends at the first character that does not fit, and the rest is ignored without an
    // error.
    return std::strtod(runtime.c_str(), nullptr);
}

double ParseDouble(const std::string& text, const char* decimalSeparator)
{
    // A null separator counts as none, since a std::string cannot be built from a null pointer.
    return ParseDouble(text, std::string(decimalSeparator ? decimalSeparator : ""));
}

double ParseDouble(const std::string& text, const std::locale& loc, bool moneyPoint)
{
    return ParseDouble(text, std::string(1, KvoNumPunct(loc).Point(moneyPoint)));
}

double ParseDouble(const std::string& text, bool moneyPoint)
{
    return ParseDouble(text, std::locale(), moneyPoint);
}

long HexToInt(const std::string& text)
{
    return ReadDigits(text, 16);
}

long OctToInt(const std::string& text)
{
    return ReadDigits(text, 8);
}

// Unlike HexToInt and OctToInt, which wrap, strtol stops at the limits of long.
long TextToLong(const std::string& text)
{
    return std::strtol(text.c_str(), nullptr, 10);
}

// One overload per type, because the width decides the text of negative values in radixes other
// than 10: -1 in radix 16 has twice as many digits as a long long than as an int.
std::string IntToText(int value, int radix)
{
    return IntegerText(value, radix);
}
std::string IntToText(unsigned int value, int radix)
{
    return IntegerText(value, radix);
}
std::string IntToText(long value, int radix)
{
    return IntegerText(value, radix);
}
std::string IntToText(unsigned long value, int radix)
{
    return IntegerText(value, radix);
}
std::string IntToText(long long value, int radix)
{
    return IntegerText(value, radix);
}
std::string IntToText(unsigned long long value, int radix)
{
    return IntegerText(value, radix);
}

} // namespace kvoutils

// ---- kvLongLong

kvLongLong& kvLongLong::Add(const kvLongLong& other)
{
    // Written as a subtraction so that the test itself cannot wrap.
    if (other.high > wordMax - high)
        throw KvoExceptBaseArg(12, KVO_POS, StrVector().Append(high).Append(other.high));
    uint32_t newHigh = high + other.high;
    uint32_t newLow = low + other.low;
    // An unsigned sum smaller than an operand has wrapped, which means a carry: 4294967295 + 2
    // leaves 1.
    if (newLow < low) {
        // The high words may just fit and still leave no room for the carry.
        if (newHigh == wordMax)
            throw KvoExceptBaseArg(12, KVO_POS, StrVector().Append(high).Append(other.high));
        ++newHigh;
    }
    // Stored only after the last check, so a throw leaves the counter as it was.
    high = newHigh;
    low = newLow;
    return *this;
}

kvLongLong& kvLongLong::Add(uint32_t value)
{
    return Add(kvLongLong(value));
}

kvLongLong& kvLongLong::Add(int32_t value)
{
    // Negated as unsigned because -2147483648 has no positive int32_t counterpart.
    const auto magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    return value < 0 ? Sub(kvLongLong(magnitude)) : Add(kvLongLong(magnitude));
}

kvLongLong& kvLongLong::Sub(const kvLongLong& other)
{
    if (other.high > high - wordMin)
        throw KvoExceptBaseArg(12, KVO_POS, StrVector().Append(high).Append(other.high));
    uint32_t newHigh = high - other.high;
    // Borrows from the high word: high 1, low 0 minus 1 gives high 0, and the low word wraps to
    // 4294967295.
    if (other.low > low) {
        // No high word is left to borrow from, so the result would be below zero.
        if (newHigh == wordMin)
            throw KvoExceptBaseArg(12, KVO_POS, StrVector().Append(high).Append(other.high));
        --newHigh;
    }
    high = newHigh;
    low = low - other.low;
    return *this;
}

kvLongLong& kvLongLong::Sub(uint32_t value)
{
    return Sub(kvLongLong(value));
}

kvLongLong& kvLongLong::Sub(int32_t value)
{
    const auto magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    return value < 0 ? Add(kvLongLong(magnitude)) : Sub(kvLongLong(magnitude));
}

uint32_t kvLongLong::ToULong() const
{
    if (high != 0)
        throw KvoExceptBaseArg(12, KVO_POS, StrVector().Append(high));
    return low;
}

int32_t kvLongLong::ToLong() const
{
    // 2147483647 is the largest int32_t; the counter is unsigned, so the result is not negative.
    if (high != 0 || low > 2147483647u)
        throw KvoExceptBaseArg(12, KVO_POS, StrVector().Append(high).Append(low));
    return static_cast<int32_t>(low);
}
