/*
 * Checks conversions between numbers and text, the punctuation read from a locale, and a counter
 * kept as two 32-bit words. Tables pair inputs with expected results, and expected errors go
 * through ExpectArgError, which looks at the exception's code and arguments. A locale built from
 * two custom facets has different points for numbers and for money, so a result shows which of
 * them was used. Random values are compared with the C library's "%.15g". The global locale and
 * LC_ALL are process-wide, so the tests that change them put them back.
 */
#include "KvoUtils/kvLongLong.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KvoUtils/KvoUtils.h"

using namespace kvoutils;

namespace {

// Runs `call`, expecting KvoExceptBaseArg with `code` and, when given, exactly `args`.
void ExpectArgError(
    const std::function<void()>& call, int code, std::optional<std::vector<std::string>> args = std::nullopt)
{
    // Only KvoExceptBaseArg is handled here; another exception type leaves the function and fails
    // the test through the framework.
    try {
        call();
        ADD_FAILURE() << "no exception, expected code " << code;
    } catch (const KvoExceptBaseArg& e) {
        EXPECT_EQ(e.GetCode(), code);
        // No value means the arguments are not looked at, while an empty vector demands that there
        // are none.
        if (args) {
            EXPECT_EQ(std::vector<std::string>(e.GetArgs().begin(), e.GetArgs().end()), *args);
        }
    }
}

// A locale whose numeric decimal point is ',' and money decimal point ';', with its own
// names for true and false and a money facet that leaves its decimal point empty when
// asked to.
struct CommaNumpunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return ' '; }
    // Group sizes are byte values, not digits: the rightmost group has three digits, those to its
    // left two.
    std::string do_grouping() const override { return "\3\2"; }
    std::string do_truename() const override { return "igaz"; }
    std::string do_falsename() const override { return "hamis"; }
};
struct SemicolonMoneypunct : std::moneypunct<char> {
    explicit SemicolonMoneypunct(char point)
        : point(point)
    {
    }
    char do_decimal_point() const override { return point; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
    std::string do_positive_sign() const override { return "+"; }
    std::string do_negative_sign() const override { return "()"; }
    char point;
};
std::locale CommaLocale(char moneyPoint = ';')
{
    // The locales take ownership of the facets, so the plain new needs no delete. Each facet
    // inherits the id of its standard base class and so replaces that facet of the classic locale.
    return std::locale(
        std::locale(std::locale::classic(), new CommaNumpunct), new SemicolonMoneypunct(moneyPoint));
}

// "-"? digits ("." digits ending in a non-zero digit)?
bool IsPlainNumber(const std::string& text)
{
    // rfind with position 0 can match only at the start, so this is a test for a leading minus.
    std::size_t i = text.rfind('-', 0) == 0 ? 1 : 0;
    const std::size_t point = text.find('.');
    const std::size_t end = point == std::string::npos ? text.size() : point;
    // There must be a digit before the point or the end, so ".5", "-" and the empty text are
    // refused.
    if (i == end)
        return false;
    // Only the first point is skipped, so a second one fails as a non-digit.
    for (std::size_t k = i; k < text.size(); ++k)
        if (k != point && (text[k] < '0' || text[k] > '9'))
            return false;
    // A bare final point and trailing zeros in the fraction are refused: "2." and "2.50" fail,
    // while "100" passes because it has no point.
    return point == std::string::npos || (point + 1 < text.size() && text.back() != '0');
}

// ---- the general conversion

TEST(Gcvt, MatchesTheRuntimeTable)
{
    struct Case {
        double value;
        int digits;
        const char* expected;
    };
    // The second number is the count of significant digits. A decimal exponent from -4 up to one
    // less than that count gives the plain form: 99999 with 5 digits has exponent 4 and stays
    // plain, 1234567.891 has exponent 6 and becomes 1.2346e+006. The point is kept even with no
    // digit after it, trailing zeros go, and the exponent has at least three digits.
    const Case cases[] = {
        { 0.5, 15, "0.5" }, { 2.0, 15, "2." }, { 0.0, 15, "0." }, { 1e20, 15, "1.e+020" },
        { 1.25e20, 15, "1.25e+020" }, { 1e100, 15, "1.e+100" }, { 1.5e-300, 15, "1.5e-300" },
        { 1e-5, 15, "1.e-005" }, { 0.0001, 15, "0.0001" }, // exponent -4 stays plain
        { 0.00012345, 3, "0.000123" }, { 123456789012345.0, 15, "123456789012345." },
        { 1234567890123456.0, 15, "1.23456789012346e+015" }, { 99999.0, 5, "99999." },
        { 100000.0, 5, "1.e+005" }, // exponent equal to the digit count
        { -2.5, 15, "-2.5" }, { -1e20, 15, "-1.e+020" }, { -0.000015, 15, "-1.5e-005" },
        { 2.0 / 3.0, 15, "0.666666666666667" }, { 1234567.891, 5, "1.2346e+006" },
        { 9.9996, 4, "10." }, // rounding carries into a new digit
        { 99996.0, 4, "1.e+005" }, // ... and past the plain range
        { 2.675, 3, "2.67" }, // stored just below 2.675
        { 0.125, 2, "0.12" }, // an exact tie rounds to even
        { 1.5, 0, "2." }, // fewer than one digit counts as one
        // The shortest digits that read back serve only when they are exact enough.
        { 0.1, 20, "0.10000000000000000555" }, // more than 15 digits: the stored value's
        { 0.1 + 0.2, 15, "0.3" }, { 0.1 + 0.2, 17, "0.30000000000000004" },
        { 5e-324, 15, "4.94065645841247e-324" }, // subnormal: fewer bits than 15 digits need
        { std::nan(""), 15, "nan" }, { -std::nan(""), 15, "-nan" }, { HUGE_VAL, 15, "inf" },
        { -HUGE_VAL, 15, "-inf" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Gcvt(c.value, c.digits), c.expected) << c.value << " digits " << c.digits;
}

// ---- FormatDouble

TEST(FormatDouble, ValuesWithDecimalsAndDecimalChar)
{
    struct Case {
        double value;
        int decimals;
        char point;
        const char* expected;
    };
    // Decimals are turned into significant digits by adding the count of integer digits. 1234.5678
    // with 2 decimals is rounded to 4 + 2 = 6 digits, giving 1234.57, and 12345.678 with -3 to 5 -
    // 3 = 2 digits, giving 12000. -1 stands for 15 significant digits without padding. Missing
    // decimals are filled with zeros, but a longer fraction stays, as in 0.00005 with 3 decimals.
    // NaN, negative zero and magnitudes below the smallest normal double come out as zero without
    // a sign.
    const Case cases[] = {
        { 0.5, 2, '.', "0.50" },
        { 2.0, 0, '.', "2" },
        { 2.0, -1, '.', "2" },
        { 1e20, -1, '.', "100000000000000000000" },
        { -1e20, -1, '.', "-100000000000000000000" },
        { 1e-320, 2, '.', "0.00" },
        { 1e-5, -1, '.', "0.00001" },
        { -0.000015, -1, '.', "-0.000015" },
        { -2.5, -1, '.', "-2.5" },
        { 123456789012345.0, -1, '.', "123456789012345" },
        { 1234567890123456.0, -1, '.', "1234567890123460" },
        { 0.0, -1, '.', "0" },
        { -0.0, 1, '.', "0.0" },
        { std::nan(""), 2, '.', "0.00" },
        { 2.0 / 3.0, -1, '.', "0.666666666666667" },
        { 2.0 / 3.0, 2, '.', "0.667" }, // one integer digit plus two decimals
        { 0.125, 2, '.', "0.125" }, // a longer fraction is kept
        { 1234.5678, 2, '.', "1234.57" },
        { 1234.6, 0, '.', "1235" },
        { 99.96, 1, '.', "100.0" },
        { 5e-5, 3, '.', "0.00005" },
        { 123456789012345.0, 0, '.', "123456789012345" },
        { 12345.678, -3, '.', "12000" }, // two significant digits
        { 0.5, 2, ',', "0,50" },
        { 1.5e-7, -1, ',', "0,00000015" },
        { 1.25e20, -1, ',', "125000000000000000000" },
        { -3.25, 4, ',', "-3,2500" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatDouble(c.value, c.decimals, c.point), c.expected)
            << c.value << " decimals " << c.decimals << " point " << c.point;
}

TEST(FormatDouble, TooManyDigitsAndInfinityThrow)
{
    // The arguments are the digits needed and the limit: 11 integer digits + 6 decimals = 17, over
    // 15. The value -9.5 needs 1 + 14 = 15 digits with 14 decimals and still passes, but 16 with
    // 15 decimals.
    ExpectArgError(
        [] { (void)FormatDouble(12345678901.5, 6, '.'); }, 10, { { "Számjegyek/Korlát", "17", "15" } });
    ExpectArgError([] { (void)FormatDouble(1e300, 0, '.'); }, 10, { { "Számjegyek/Korlát", "301", "15" } });
    ExpectArgError([] { (void)FormatDouble(-9.5, 15, '.'); }, 10, { { "Számjegyek/Korlát", "16", "15" } });
    // Infinity has its own codes by sign, 10 for positive and 11 for negative, and carries no
    // arguments.
    ExpectArgError([] { (void)FormatDouble(HUGE_VAL, -1, '.'); }, 10, std::vector<std::string>());
    ExpectArgError([] { (void)FormatDouble(-HUGE_VAL, -1, '.'); }, 11, std::vector<std::string>());
    EXPECT_EQ(FormatDouble(-9.5, 14, '.'), "-9.50000000000000");
    // With -1 the limit is not applied, so the largest double is written out with its 309 integer
    // digits.
    EXPECT_EQ(FormatDouble(DBL_MAX, -1, '.').size(), 309u);
}

TEST(FormatDouble, PrecisionMinusOneKeepsFifteenSignificantDigits)
{
    // The text must denote the same decimal as the C library's "%.15g", written plainly.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 20000; ++i) {
        double v;
        // Even rounds reinterpret 64 random bits as a double, which reaches huge, tiny and
        // non-finite values. Odd rounds scale a whole number from -1000000 to 999999 by a power of
        // two from -60 to 59, which gives more ordinary magnitudes.
        if (i % 2 == 0) {
            uint64_t bits = random();
            std::memcpy(&v, &bits, sizeof v);
        } else {
            // Both casts come before the subtraction, because the generator's values are unsigned
            // and would wrap below zero.
            v = std::ldexp(
                static_cast<double>(random() % 2000000) - 1000000.0, static_cast<int>(random() % 120) - 60);
        }
        // Infinity would throw, and NaN is written as 0, which matches no reference text.
        if (!std::isfinite(v))
            continue;
        std::string text = FormatDouble(v, -1, '.');
        ASSERT_TRUE(IsPlainNumber(text)) << text;
        char reference[64];
        // Subnormal values are formatted as 0, so the reference is made from 0 as well.
        std::snprintf(reference, sizeof reference, "%.15g", std::fabs(v) < DBL_MIN ? 0.0 : v);
        // The two texts may differ in form, 1e+20 against a 1 with twenty zeros, so they are
        // compared as the doubles they read back to.
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), std::strtod(reference, nullptr))
            << text << " vs " << reference;
    }
}

// Values at the edges of the plain form and of the 15 digits, with either point.
TEST(FormatDouble, SignificantDigitsAtTheEdges)
{
    struct Case {
        double value;
        std::string expected; // with '.'; the same with ',' as the point
    };
    // Each value is cut to 15 significant digits and then written without an exponent.
    // 4503599627370495.5 has 16 integer digits, so it rounds to 450359962737050 and one zero is
    // added for the lost place. The smallest normal double is about 2.2e-308, so 307 zeros follow
    // the point before its first digit.
    const Case cases[] = {
        { 0.0, "0" },
        { -0.0, "0" },
        { std::nan(""), "0" },
        { -std::nan(""), "0" },
        { 5e-324, "0" }, // below the smallest normal magnitude
        { 1e15, "1000000000000000" }, // the exponent form, written out
        { -1e15, "-1000000000000000" },
        { 1e15 - 1, "999999999999999" }, // the largest exponent of the plain form
        { 999999999999999.5, "1000000000000000" }, // rounding carries out of the plain form
        { 99999999999999.95, "100000000000000" }, // ... and within it
        { 1e14, "100000000000000" },
        { 1e-7, "0.0000001" },
        { 0.0001, "0.0001" }, // the smallest exponent of the plain form
        { 0.00009999999999999999, "0.0001" }, // rounded up into it
        { 2.5e-5, "0.000025" },
        { 0.000123456789012345678, "0.000123456789012346" },
        { 0.1 + 0.2, "0.3" },
        { 0.1, "0.1" },
        { 1.0 / 3, "0.333333333333333" },
        { -2.0 / 3, "-0.666666666666667" },
        { 9.999999999999995, "9.99999999999999" }, // stored just below the tie
        { -99.99, "-99.99" },
        { 1234567.125, "1234567.125" },
        { 123456789012.34567, "123456789012.346" },
        { 9007199254740993.0, "9007199254740990" }, // large integers keep 15 digits
        { 4503599627370495.5, "4503599627370500" },
        { 123456789012345678.0, "123456789012346000" },
        { DBL_MIN, "0." + std::string(307, '0') + "22250738585072" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatDouble(c.value, -1, '.'), c.expected) << c.value;
        std::string comma = c.expected;
        // The expected texts have no grouping, so their only '.' is the decimal point and one
        // replacement gives the comma form.
        std::replace(comma.begin(), comma.end(), '.', ',');
        EXPECT_EQ(FormatDouble(c.value, -1, ','), comma) << c.value;
    }
}

// Wherever the C library's "%.15g" writes no exponent, the text is exactly its text.
TEST(FormatDouble, PlainFormIsTheRuntimeText)
{
    std::mt19937_64 random(77);
    int compared = 0;
    for (int i = 0; i < 20000; ++i) {
        // A zero drawn here is positive, since x - x gives +0. That matters because "%.15g" would
        // write -0 for a negative zero, where FormatDouble writes 0.
        const double v = std::ldexp(static_cast<double>(random() % 20000000) - 1e7, static_cast<int>(random() % 90) - 60);
        char reference[64];
        std::snprintf(reference, sizeof reference, "%.15g", v);
        // Texts with an exponent are left out here, as FormatDouble writes those values in full
        // and the strings would differ.
        if (std::strchr(reference, 'e'))
            continue;
        ++compared;
        ASSERT_EQ(FormatDouble(v, -1, '.'), reference) << v;
    }
    EXPECT_GT(compared, 10000); // the draw reaches the plain form
}

TEST(FormatDouble, LocaleFormsUseTheLocalePoints)
{
    const std::locale comma = CommaLocale();
    // The last argument chooses the point: false takes the one for numbers, true the one for
    // money.
    EXPECT_EQ(FormatDouble(1.5, 2, comma, false), "1,50");
    EXPECT_EQ(FormatDouble(1.5, 2, comma, true), "1;50");
    EXPECT_EQ(FormatDouble(1.5e-7, -1, comma, false), "0,00000015");
    // The global locale is the classic one here.
    EXPECT_EQ(FormatDouble(1.5, 2), "1.50");
    EXPECT_EQ(FormatDouble(0.1, -1), "0.1");
}

// The global locale's point follows each change of the global locale, in every thread.
TEST(FormatDouble, GlobalFormFollowsTheGlobalLocale)
{
    // Asserted, because the later checks mean nothing unless the test starts with '.' as the
    // global point.
    ASSERT_EQ(FormatDouble(0.25, -1), "0.25");
    // The call returns the former locale, kept for the way back. This locale has no name, so the C
    // library's own locale is not changed with it.
    const std::locale before = std::locale::global(CommaLocale());
    EXPECT_EQ(FormatDouble(0.25, -1), "0,25");
    EXPECT_EQ(FormatDouble(1e-7, 2), "0,0000001");
    std::string other;
    // Joining before the result is read makes the write to other visible here and rules out a
    // race.
    std::thread([&other] { other = FormatDouble(-1.5, -1); }).join();
    EXPECT_EQ(other, "-1,5");
    // The checks since the change are EXPECT ones, which do not leave the test, so this restore is
    // reached even when one of them fails.
    std::locale::global(before);
    EXPECT_EQ(FormatDouble(0.25, -1), "0.25");
    std::thread([&other] { other = FormatDouble(-1.5, -1); }).join();
    EXPECT_EQ(other, "-1.5");
}

// ---- PadDecimals, ToScientific, FromScientific

TEST(PadDecimals, PadsCutsOrDropsTheTrailingPoint)
{
    struct Case {
        const char* text;
        int decimals;
        char point;
        const char* expected;
    };
    // A positive count fills the fraction up with zeros but does not shorten a longer one. Zero
    // removes the fraction together with its point, and -1 drops just a bare final point. The
    // empty text with one decimal gives ".0", as no leading zero is added.
    const Case cases[] = {
        { "3", 2, '.', "3.00" }, { "3.", 2, '.', "3.00" }, { "3.1", 3, '.', "3.100" },
        { "3.14159", 2, '.', "3.14159" }, { "3.14159", 0, '.', "3" }, { "3", 0, '.', "3" },
        { "3.", -1, '.', "3" }, { "3.5", -1, '.', "3.5" }, { "3", -1, '.', "3" }, { "", 1, '.', ".0" },
        { "3,5", 2, ',', "3,50" }, { "3.5", 2, ',', "3.5,00" }, // another character is no decimal point
    };
    for (const Case& c : cases)
        EXPECT_EQ(PadDecimals(c.text, c.decimals, c.point), c.expected) << c.text << " " << c.decimals;
    EXPECT_EQ(PadDecimals("7", 1, CommaLocale(), false), "7,0");
    EXPECT_EQ(PadDecimals("7", 1, CommaLocale(), true), "7;0");
}

TEST(ToScientific, PlainToExponentNotation)
{
    struct Case {
        const char* text;
        char point;
        const char* expected;
    };
    // The point moves to just behind the first non-zero digit and the exponent counts the places:
    // two to the left for 123.45, three to the right for 0.00123. Trailing zeros of a whole number
    // are dropped, so 100 gives "1.e+2", but with a point in the text they stay, so "100." gives
    // "1.00e+2". A text that already has an e or E is returned unchecked, even "xE".
    const Case cases[] = {
        { "123.45", '.', "1.2345e+2" },
        { "0.00123", '.', "1.23e-3" },
        { "000", '.', "0.0e+0" },
        { "0.000", '.', "0.0e+0" },
        { "", '.', "0.0e+0" },
        { "12300", '.', "1.23e+4" },
        { "00123", '.', "1.23e+2" },
        { "100", '.', "1.e+2" },
        { "7", '.', "7.e+0" },
        { "100.", '.', "1.00e+2" },
        { ".5", '.', "5.e-1" },
        { "5.", '.', "5.e+0" },
        { "-123.45", '.', "-1.2345e+2" },
        { "123,45", ',', "1,2345e+2" },
        { "123", ',', "1,23e+2" },
        { "1.5e3", '.', "1.5e3" }, // already in exponent notation
        { "xE", '.', "xE" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToScientific(c.text, c.point), c.expected) << c.text;
    EXPECT_EQ(ToScientific("0,5", CommaLocale(), false), "5,e-1");
}

TEST(ToScientific, MalformedTextThrowsThirteenWithTheText)
{
    // A minus is the one sign accepted, blanks are not skipped, and a comma is an error when the
    // point is '.'.
    for (const char* text : { "12a", "1.2.3", "1-2", "a", "1,5", "--1", "+1", " 1", "1.5 " })
        ExpectArgError([text] { (void)ToScientific(text, '.'); }, 13, { { text } });
}

TEST(FromScientific, ExponentToPlainNotation)
{
    struct Case {
        const char* text;
        char point;
        const char* expected;
    };
    // The exponent moves the point and zeros fill the gap: 1.5e+003 uses up the fraction and gives
    // 1500 without a point. A zero exponent leaves the mantissa as it is, so "2.e+000" gives "2.".
    // The mantissa need not have exactly one digit before the point: "12.5e-1" and ".5e+1" are
    // read too.
    const Case cases[] = {
        { "1.23e-003", '.', "0.00123" }, { "1.5e+003", '.', "1500" },
        { "1.e+020", '.', "100000000000000000000" }, { "1e+020", '.', "100000000000000000000" },
        { "1.25e+2", '.', "125" }, { "1.2345e+2", '.', "123.45" }, { "1.5e-1", '.', "0.15" },
        { "2.e+000", '.', "2." }, { "2.5E0", '.', "2.5" }, { "1.5e3", '.', "1500" },
        { "-1.5e-002", '.', "-0.015" }, { "-1.e+003", '.', "-1000" }, { "12.5e-1", '.', "1.25" },
        { "12.5e-2", '.', "0.125" }, { ".5e+1", '.', "5" }, { "0.0e+0", '.', "0.0" },
        { "1,5e+003", ',', "1500" }, { "1,2345e+2", ',', "123,45" }, { "123", '.', "123" }, // no exponent
    };
    for (const Case& c : cases)
        EXPECT_EQ(FromScientific(c.text, c.point), c.expected) << c.text;
    EXPECT_EQ(FromScientific("1,5e-1", CommaLocale(), false), "0,15");
}

TEST(FromScientific, MalformedTextThrowsThirteenWithTheText)
{
    // A digit is needed in both the mantissa and the exponent, and nothing may follow the
    // exponent.
    for (const char* text : { "1.5e", "1.5e+", "1.5e-x", "1x5e3", "e5", ".e5", "1.5e+3x", "1.5e+3.0",
             "1.5,0e3", "+1.5e3", "--1e5", "1.5e10000", "1e+99999999999999999999" })
        ExpectArgError([text] { (void)FromScientific(text, '.'); }, 13, { { text } });
    // 9999 is still accepted, giving a 1 and 9999 zeros, while 10000 is refused above; the bound
    // also limits the length of the result.
    EXPECT_EQ(FromScientific("1e9999", '.').size(), 10000u);
}

TEST(FromScientific, UndoesToScientific)
{
    // Compared as numbers, because the way back may change the form: "7" becomes "7.e+0" and
    // returns as "7.".
    for (const char* text :
        { "123.45", "0.00123", "12300", "7", "0.5", "-42.125", "100.", "98765432109876543210" }) {
        const std::string back = FromScientific(ToScientific(text, '.'), '.');
        EXPECT_EQ(std::strtod(back.c_str(), nullptr), std::strtod(text, nullptr)) << text << " -> " << back;
    }
}

// ---- reading numbers

TEST(ParseDouble, SeparatorBecomesTheRuntimePoint)
{
    struct Case {
        const char* text;
        const char* separator;
        double expected;
    };
    // The separator may be longer than one character, as "dp" shows, and an empty one replaces
    // nothing. Reading follows strtod: leading blanks are skipped, text after the number is
    // ignored, no number gives 0 and too large a number gives infinity.
    const Case cases[] = {
        { "1,5", ",", 1.5 },
        { "1.5", "", 1.5 },
        { "1.5", ".", 1.5 },
        { "  -2,25xyz", ",", -2.25 },
        { "3dp14", "dp", 3.14 },
        { "1.234,5", ",", 1.234 }, // the runtime stops at the second point
        { "abc", ",", 0.0 },
        { "", ",", 0.0 },
        { "1e3", ".", 1000.0 },
        { "1e999", ".", HUGE_VAL },
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseDouble(c.text, c.separator), c.expected) << c.text;
    EXPECT_EQ(ParseDouble("1,5", std::string(",")), 1.5);
    // The cast selects the pointer overload. No separator is replaced, so reading stops at the
    // comma and gives 1.
    EXPECT_EQ(ParseDouble("1,5", static_cast<const char*>(nullptr)), 1.0);
    EXPECT_EQ(ParseDouble("3,25", CommaLocale(), false), 3.25);
    EXPECT_EQ(ParseDouble("3;25", CommaLocale(), true), 3.25);
    EXPECT_EQ(ParseDouble("4.75", true), 4.75);
    EXPECT_EQ(ParseDouble("4.75", false), 4.75);
}

TEST(ParseDouble, ReadsWhatFormatDoubleWrites)
{
    for (double v : { 0.1, -2.5e-9, 123456.789, 1e20, 2.0 / 3.0 })
        for (char point : { '.', ',' }) {
            const std::string text = FormatDouble(v, -1, point);
            // Rounding to 15 significant digits changes a value by at most 5e-15 of its size, so a
            // relative tolerance of 1e-14 is enough.
            EXPECT_NEAR(ParseDouble(text, std::string(1, point)), v, std::fabs(v) * 1e-14) << text;
        }
}

TEST(IntegerText, HexOctAndDecimalReading)
{
    struct Case {
        // The three readers share this signature, so one table can drive them through a function
        // pointer.
        long (*read)(const std::string&);
        const char* text;
        long expected;
    };
    // Reading stops at the first character that is not a digit of the radix: "  -778" takes 77
    // octal, 7 * 8 + 7 = 63, and negates it. Too many digits wrap in the hexadecimal reader, while
    // TextToLong stops at the limits of long.
    const Case cases[] = {
        { HexToInt, " -1F", -31 },
        { HexToInt, "1F", 31 },
        { HexToInt, "+7FzZ", 127 },
        { HexToInt, "\t\n 10", 16 },
        { HexToInt, "ff", 0 }, // only capital letters are digits
        { HexToInt, "0x1F", 0 },
        { HexToInt, "", 0 },
        { HexToInt, "-", 0 },
        { HexToInt, "FFFFFFFFFFFFFFFF", -1 }, // wraps at the width of long
        { OctToInt, "17", 15 },
        { OctToInt, "  -778", -63 },
        { OctToInt, "9", 0 },
        { TextToLong, " 42abc", 42 },
        { TextToLong, "-7", -7 },
        { TextToLong, "x1", 0 },
        { TextToLong, "99999999999999999999999", LONG_MAX },
        { TextToLong, "-99999999999999999999999", LONG_MIN },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.read(c.text), c.expected) << '"' << c.text << '"';
}

TEST(IntegerText, IntToTextInRadix)
{
    EXPECT_EQ(IntToText(-42), "-42");
    EXPECT_EQ(IntToText(0), "0");
    // A minus sign appears only in radix 10; other radixes show the two's complement bits, so -255
    // becomes ffffff01.
    EXPECT_EQ(IntToText(-255, 16), "ffffff01");
    EXPECT_EQ(IntToText(5, 2), "101");
    EXPECT_EQ(IntToText(35, 36), "z");
    // Radixes outside 2 to 36 give an empty text.
    EXPECT_EQ(IntToText(1, 1), "");
    EXPECT_EQ(IntToText(1, 37), "");
    EXPECT_EQ(IntToText(4294967295u, 16), "ffffffff");
    // The digit count follows the argument's type: two hexadecimal digits for each byte of long,
    // whose size depends on the platform.
    EXPECT_EQ(IntToText(-1L, 16), std::string(sizeof(long) * 2, 'f'));
    EXPECT_EQ(IntToText(123456789UL, 10), "123456789");
    EXPECT_EQ(IntToText(std::numeric_limits<long long>::min()), "-9223372036854775808");
    EXPECT_EQ(IntToText(-8LL, 8), "1777777777777777777770");
    EXPECT_EQ(IntToText(std::numeric_limits<unsigned long long>::max(), 16), "ffffffffffffffff");
}

// ---- punctuation

TEST(KvoNumPunct, ReadsTheFacetsWithDefaultsForEmptyValues)
{
    const KvoNumPunct comma(CommaLocale());
    EXPECT_EQ(comma.decimalPoint, ',');
    EXPECT_EQ(comma.thousandsSep, ' ');
    EXPECT_EQ(comma.grouping, "\3\2");
    EXPECT_EQ(comma.trueName, "igaz");
    EXPECT_EQ(comma.falseName, "hamis");
    EXPECT_EQ(comma.moneyDecimalPoint, ';');
    EXPECT_EQ(comma.moneyThousandsSep, '.');
    EXPECT_EQ(comma.moneyGrouping, "\3");
    EXPECT_EQ(comma.positiveSign, "+");
    EXPECT_EQ(comma.negativeSign, "()");
    EXPECT_EQ(comma.Point(false), ',');
    EXPECT_EQ(comma.Point(true), ';');

    // A zero character from the facet counts as no point and is replaced by '.'.
    EXPECT_EQ(KvoNumPunct(CommaLocale('\0')).moneyDecimalPoint, '.');

    // The classic locale leaves grouping and the money signs empty.
    const KvoNumPunct classic(std::locale::classic());
    EXPECT_EQ(classic.decimalPoint, '.');
    EXPECT_EQ(classic.grouping, "3");
    EXPECT_EQ(classic.moneyGrouping, "3");
    EXPECT_EQ(classic.positiveSign, "");
    // An empty negative sign is replaced by "-", so negative amounts stay marked, while the
    // positive sign above may stay empty.
    EXPECT_EQ(classic.negativeSign, "-");
}

TEST(KvoNumPunct, UnknownUserLocaleGivesDefaults)
{
    const char* old = std::getenv("LC_ALL");
    // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::string saved = old ? old : "";
    ::setenv("LC_ALL", "xx_NOWHERE.KVO", 1);
    // Built while LC_ALL names a locale that does not exist, so the constructor has to fall back
    // to its defaults instead of letting an exception out.
    KvoNumPunct punct;
    // Restored before the checks, which need only the stored values. An unset variable is removed
    // again, as that is not the same as an empty one.
    if (old)
        ::setenv("LC_ALL", saved.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
    EXPECT_EQ(punct.decimalPoint, '.');
    EXPECT_EQ(punct.moneyDecimalPoint, '.');
    EXPECT_EQ(punct.negativeSign, "-");
}

// ---- kvLongLong

TEST(kvLongLong, AddAndSubtractCarryAcrossWords)
{
    const uint32_t max = kvLongLong::wordMax;
    struct Case {
        kvLongLong start;
        std::function<void(kvLongLong&)> op;
        uint32_t low, high;
    };
    // The constructor takes the low word first, and the value is high * 2^32 + low. Adding (2, 3)
    // to (max, 2) gives a low sum of 2^32 + 1, so 1 stays and a carry makes the high word 2 + 3 +
    // 1 = 6. Taking (6, 2) from (5, 7) borrows: the low word becomes max and the high word 7 - 2 -
    // 1 = 4. INT32_MIN has no positive int32_t counterpart, yet adding it must subtract 2^31.
    const Case cases[] = {
        { kvLongLong(max), [](kvLongLong& v) { v += 1u; }, 0, 1 },
        { kvLongLong(max, 2), [](kvLongLong& v) { v.Add(kvLongLong(2, 3)); }, 1, 6 },
        { kvLongLong(0, 1), [](kvLongLong& v) { v -= 1u; }, max, 0 },
        { kvLongLong(5, 7), [](kvLongLong& v) { v.Sub(kvLongLong(6, 2)); }, max, 4 },
        { kvLongLong(10), [](kvLongLong& v) { v += -3; }, 7, 0 }, // a negative value subtracts
        { kvLongLong(0, 1), [](kvLongLong& v) { v += INT32_MIN; }, 0x80000000u, 0 },
        { kvLongLong(10), [](kvLongLong& v) { v -= -3; }, 13, 0 },
        { kvLongLong(max, max - 1), [](kvLongLong& v) { v += 1u; }, 0, max },
        { kvLongLong(0, max), [](kvLongLong& v) { v.Add(kvLongLong(max, 0)); }, max, max },
    };
    for (const Case& c : cases) {
        // The operation works on a copy, so the start value is still there for the failure
        // message.
        kvLongLong v = c.start;
        c.op(v);
        EXPECT_EQ(v.Low(), c.low) << c.start.Low() << "/" << c.start.High();
        EXPECT_EQ(v.High(), c.high) << c.start.Low() << "/" << c.start.High();
    }
    const kvLongLong a(3, 1);
    EXPECT_EQ(a + kvLongLong(4), kvLongLong(7, 1));
    EXPECT_EQ(a - 4u, kvLongLong(max, 0));
    EXPECT_EQ(a + (-4), kvLongLong(max, 0));
    EXPECT_EQ(a - (-4), kvLongLong(7, 1));
    EXPECT_EQ(a, kvLongLong(3, 1)); // the operators leave their operand alone
}

TEST(kvLongLong, OverflowAndUnderflowThrowTwelveAndKeepTheValue)
{
    const uint32_t max = kvLongLong::wordMax;
    struct Case {
        kvLongLong start;
        std::function<void(kvLongLong&)> op;
        std::vector<std::string> args;
    };
    // The arguments are the high words of the two operands, not the full values: (5, 1) less (0,
    // 2) reports 1 and 2. An overflow may come from the high words alone, 3 + 4294967293 = 2^32,
    // or from a low-word carry into a full high word, as with (1, max) plus (max, 0).
    const Case cases[] = {
        { kvLongLong(0), [](kvLongLong& v) { v -= 1u; }, { "0", "0" } },
        { kvLongLong(0), [](kvLongLong& v) { v += -1; }, { "0", "0" } },
        { kvLongLong(5, 1), [](kvLongLong& v) { v.Sub(kvLongLong(0, 2)); }, { "1", "2" } },
        { kvLongLong(max, max), [](kvLongLong& v) { v += 1u; }, { "4294967295", "0" } },
        { kvLongLong(0, 3), [](kvLongLong& v) { v.Add(kvLongLong(0, max - 2)); }, { "3", "4294967293" } },
        { kvLongLong(1, max), [](kvLongLong& v) { v.Add(kvLongLong(max, 0)); }, { "4294967295", "0" } },
        { kvLongLong(2, 0), [](kvLongLong& v) { v -= kvLongLong(3, 0); }, { "0", "0" } },
    };
    for (const Case& c : cases) {
        kvLongLong v = c.start;
        ExpectArgError([&] { c.op(v); }, 12, c.args);
        // The value must be unchanged after a throw, so neither word may be stored before both are
        // known to fit.
        EXPECT_EQ(v, c.start);
    }
}

TEST(kvLongLong, ComparesHighThenLowWord)
{
    // The greater value has the smaller low word, 1 against 9, so comparing low words first would
    // give the wrong order.
    const kvLongLong small(9, 0), big(1, 1);
    EXPECT_TRUE(small < big);
    EXPECT_TRUE(big > small);
    EXPECT_TRUE(small <= kvLongLong(9));
    EXPECT_TRUE(small >= kvLongLong(9));
    EXPECT_FALSE(small != kvLongLong(9));
    EXPECT_TRUE(big != small);
    // Against a 32-bit value a high word makes the counter the greater.
    EXPECT_TRUE(big > 4294967295u);
    EXPECT_FALSE(big < 5u);
    // The low words are equal here, so it is the high word that makes the two differ.
    EXPECT_FALSE(big == 1u);
    EXPECT_TRUE(small == 9u);
    EXPECT_TRUE(small < 10u);
    EXPECT_TRUE(small <= 9u);
    EXPECT_TRUE(small >= 9u);
    EXPECT_FALSE(small > 9u);
}

TEST(kvLongLong, NarrowingChecksTheWords)
{
    EXPECT_EQ(kvLongLong(4000000000u).ToULong(), 4000000000u);
    EXPECT_EQ(kvLongLong(2147483647u).ToLong(), 2147483647);
    // ToULong needs a high word of zero and reports that word when it is not.
    ExpectArgError([] { (void)kvLongLong(0, 1).ToULong(); }, 12, { { "1" } });
    // One above the largest signed 32-bit value; the arguments are the high word and then the low
    // word.
    ExpectArgError([] { (void)kvLongLong(2147483648u).ToLong(); }, 12, { { "0", "2147483648" } });
    ExpectArgError([] { (void)kvLongLong(5, 2).ToLong(); }, 12, { { "2", "5" } });
}

} // namespace
