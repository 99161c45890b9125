#pragma once

// Numbers: decimal text of floating-point values, exponent notation, parsing, locale
// punctuation, and the overflow-checked 64-bit counter kvLongLong.
//
// Decimal point. The general conversion (Gcvt) writes, and ParseDouble hands the C
// runtime, the decimal point of the runtime's current numeric locale (localeconv); the
// formatter replaces exactly that mark by the caller's decimal character, and the parser
// turns the caller's separator into exactly that mark. So the decimal character a caller
// names is honoured whatever locale the process runs under.
//
// Malformed number texts throw KvoExceptBaseArg code 13 with the text; overflow of the
// formatter throws codes 10 and 11. Nothing given by reference is changed when a
// function throws.

#include <cstdint>
#include <locale>
#include <string>

// The punctuation of a locale. A facet the locale lacks, and a value it leaves empty
// (a zero character or an empty text), give the defaults shown.
struct KvoNumPunct {
    char decimalPoint = '.';
    char thousandsSep = ',';
    std::string grouping = "3";
    char moneyDecimalPoint = '.';
    char moneyThousandsSep = ',';
    std::string moneyGrouping = "3";
    std::string trueName = "true";
    std::string falseName = "false";
    std::string positiveSign;
    std::string negativeSign = "-";

    // From the user's default locale (the one named by the empty name); all defaults
    // when the environment names a locale the system does not have.
    KvoNumPunct();
    explicit KvoNumPunct(const std::locale& loc);

    // The decimal point, or the money decimal point with `moneyPoint`.
    char Point(bool moneyPoint) const { return moneyPoint ? moneyDecimalPoint : decimalPoint; }
};

namespace kvoutils {

// The decimal point the C runtime writes and reads under its current numeric locale
// ("." when the locale names none).
[[nodiscard]] std::string RuntimeDecimalPoint();

// The runtime's general conversion to `digits` significant digits (1 to 40; values
// outside are clamped): plain notation unless the decimal exponent after rounding is below -4 or not below
// `digits`; trailing zeros of the fraction are dropped but the decimal point is kept
// ("2.", "1.e+020"); the exponent has a sign and at least three digits. Ties round to
// even. Infinity and not-a-number give "inf" and "nan" with their sign.
[[nodiscard]] std::string Gcvt(double value, int digits);

// `value` as decimal text with `decimalChar`. Magnitudes below the smallest normal double
// and not-a-number count as 0. decimals -1: 15 significant digits, no padding; decimals 0:
// no fraction; decimals > 0: at least that many fraction digits (a value with more
// significant digits keeps them). The integer digits plus `decimals` may not exceed 15,
// else code 10 with "Számjegyek/Korlát", the total and 15. Positive infinity throws code
// 10, negative infinity code 11.
[[nodiscard]] std::string FormatDouble(double value, int decimals, char decimalChar);
// The same with the locale's decimal point (its money decimal point with `moneyPoint`).
[[nodiscard]] std::string FormatDouble(double value, int decimals, const std::locale& loc, bool moneyPoint);
// `value` as decimal text with the global locale's decimal point; decimals -1 keeps the
// significant digits without padding.
std::string FormatDouble(double value, int decimals);

// decimals > 0: pads the fraction with zeros to `decimals` digits, appending `decimalChar`
// when missing; 0: cuts at the first `decimalChar`; < 0: drops a `decimalChar` that ends
// the text.
[[nodiscard]] std::string PadDecimals(const std::string& text, int decimals, char decimalChar);
[[nodiscard]] std::string PadDecimals(
    const std::string& text, int decimals, const std::locale& loc, bool moneyPoint = false);

// Plain decimal text ([-]digits[decimalChar digits]) to exponent notation with one digit
// before `decimalChar`: "123.45" gives "1.2345e+2", "000" gives "0.0e+0". A text holding
// 'e' or 'E' is returned as it is; any other text throws code 13.
[[nodiscard]] std::string ToScientific(const std::string& text, char decimalChar);
[[nodiscard]] std::string ToScientific(
    const std::string& text, const std::locale& loc, bool moneyPoint = false);
// Exponent notation ([-]digits[decimalChar digits](e|E)[sign]digits) to plain digits:
// "1.23e-003" gives "0.00123", "1.5e+003" gives "1500". A text without 'e' or 'E' is
// returned as it is. A malformed text, or an exponent beyond ±9999, throws code 13.
[[nodiscard]] std::string FromScientific(const std::string& text, char decimalChar);
[[nodiscard]] std::string FromScientific(
    const std::string& text, const std::locale& loc, bool moneyPoint = false);

// Every `decimalSeparator` (when not empty) becomes the runtime's decimal point; the
// result is read as the runtime's atof does (leading blanks, sign, digits; 0 when no
// number starts the text; ±HUGE_VAL beyond the range).
[[nodiscard]] double ParseDouble(const std::string& text, const std::string& decimalSeparator);
[[nodiscard]] double ParseDouble(const std::string& text, const char* decimalSeparator);
// With the decimal point (money decimal point with `moneyPoint`) of the locale, or of
// the global locale, as the separator.
[[nodiscard]] double ParseDouble(const std::string& text, const std::locale& loc, bool moneyPoint);
[[nodiscard]] double ParseDouble(const std::string& text, bool moneyPoint);

// Leading white space, an optional sign, then hexadecimal digits (0-9, A-F) or octal
// digits (0-7) up to the first other character; the sign applies to the result. Digits
// beyond the width of long wrap around.
[[nodiscard]] long HexToInt(const std::string& text);
[[nodiscard]] long OctToInt(const std::string& text);
// As the runtime's atol, with results beyond the range of long clamped to it.
[[nodiscard]] long TextToLong(const std::string& text);

// The runtime's integer-to-text conversions: lower-case digits in radix 2 to 36; a minus
// sign only in radix 10, other radixes write a negative value's two's complement of the
// type's width. Another radix gives the empty text.
[[nodiscard]] std::string IntToText(int value, int radix = 10);
[[nodiscard]] std::string IntToText(unsigned int value, int radix = 10);
[[nodiscard]] std::string IntToText(long value, int radix = 10);
[[nodiscard]] std::string IntToText(unsigned long value, int radix = 10);
[[nodiscard]] std::string IntToText(long long value, int radix = 10);
[[nodiscard]] std::string IntToText(unsigned long long value, int radix = 10);

} // namespace kvoutils

// An unsigned 64-bit counter kept as two 32-bit words that refuses to wrap: overflow,
// underflow and narrowing throw KvoExceptBaseArg code 12, leaving the counter unchanged.
class kvLongLong {
public:
    static constexpr uint32_t wordMin = 0;
    static constexpr uint32_t wordMax = 4294967295u;

    kvLongLong() = default;
    kvLongLong(uint32_t value)
        : low(value)
    {
    }
    kvLongLong(uint32_t lowWord, uint32_t highWord)
        : low(lowWord)
        , high(highWord)
    {
    }
    kvLongLong(const kvLongLong&) = default;
    kvLongLong& operator=(const kvLongLong&) = default;

    uint32_t Low() const { return low; }
    uint32_t High() const { return high; }

    // Adding a negative signed value subtracts its magnitude, and the other way round.
    kvLongLong& Add(const kvLongLong& other);
    kvLongLong& Add(uint32_t value);
    kvLongLong& Add(int32_t value);
    kvLongLong& Sub(const kvLongLong& other);
    kvLongLong& Sub(uint32_t value);
    kvLongLong& Sub(int32_t value);

    kvLongLong& operator+=(const kvLongLong& other) { return Add(other); }
    kvLongLong& operator+=(uint32_t value) { return Add(value); }
    kvLongLong& operator+=(int32_t value) { return Add(value); }
    kvLongLong& operator-=(const kvLongLong& other) { return Sub(other); }
    kvLongLong& operator-=(uint32_t value) { return Sub(value); }
    kvLongLong& operator-=(int32_t value) { return Sub(value); }

    [[nodiscard]] kvLongLong operator+(const kvLongLong& other) const { return kvLongLong(*this).Add(other); }
    [[nodiscard]] kvLongLong operator+(uint32_t value) const { return kvLongLong(*this).Add(value); }
    [[nodiscard]] kvLongLong operator+(int32_t value) const { return kvLongLong(*this).Add(value); }
    [[nodiscard]] kvLongLong operator-(const kvLongLong& other) const { return kvLongLong(*this).Sub(other); }
    [[nodiscard]] kvLongLong operator-(uint32_t value) const { return kvLongLong(*this).Sub(value); }
    [[nodiscard]] kvLongLong operator-(int32_t value) const { return kvLongLong(*this).Sub(value); }

    // High words first, then low words.
    bool operator==(const kvLongLong& other) const { return high == other.high && low == other.low; }
    bool operator!=(const kvLongLong& other) const { return !(*this == other); }
    bool operator<(const kvLongLong& other) const
    {
        return high != other.high ? high < other.high : low < other.low;
    }
    bool operator>(const kvLongLong& other) const { return other < *this; }
    bool operator<=(const kvLongLong& other) const { return !(other < *this); }
    bool operator>=(const kvLongLong& other) const { return !(*this < other); }
    // Against a 32-bit value a non-zero high word makes the counter the greater.
    bool operator==(uint32_t value) const { return high == 0 && low == value; }
    bool operator!=(uint32_t value) const { return !(*this == value); }
    bool operator<(uint32_t value) const { return high == 0 && low < value; }
    bool operator>(uint32_t value) const { return high != 0 || low > value; }
    bool operator<=(uint32_t value) const { return !(*this > value); }
    bool operator>=(uint32_t value) const { return !(*this < value); }

    // The low word; throws code 12 with the high word when that is not 0.
    [[nodiscard]] uint32_t ToULong() const;
    // The value as signed 32-bit; throws code 12 with the high and low words when it does
    // not fit.
    [[nodiscard]] int32_t ToLong() const;

private:
    uint32_t low = 0;
    uint32_t high = 0;
};
