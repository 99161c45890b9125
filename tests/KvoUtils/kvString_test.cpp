/*
 * Tests the string helpers, kvString and StrVector, mostly by running tables of inputs and exact
 * expected results through one call in a loop. Small custom facets for collation, character type
 * and decimal point give results that the classic locale would not, which shows whether a call
 * used the locale it was given or the runtime. Rejected arguments go through ExpectArgThrow, which
 * pins the exception's code, argument list and reported position. Many expectations rely on the
 * global locale still being the classic one, so no test here may change it.
 */
#include "KvoUtils/kvString.h"

#include <climits>
#include <gtest/gtest.h>

#include "KvoUtils/KvoUtils.h"

using namespace kvoutils;

namespace {

// Serves both as the "up to the end" length in calls and as the "not found" result in
// expectations.
constexpr std::size_t npos = std::string::npos;

// Orders texts backwards, so a result that follows the locale differs from the byte order.
class ReverseCollate : public std::collate<char> {
protected:
    int do_compare(const char* a1, const char* a2, const char* b1, const char* b2) const override
    {
        // Both ranges are half-open and need not end in a zero, hence the copies. The operands are
        // swapped: for "a" against "b" this compares "b" with "a", which is positive, so "a" sorts
        // after "b".
        const int r = std::string(b1, b2).compare(std::string(a1, a2));
        // std::string::compare promises only a sign, while a collate facet must return exactly -1,
        // 0 or 1.
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
};

std::locale ReverseLocale()
{
    // The locale owns the facet and deletes it with its last copy. Each call builds a distinct
    // unnamed locale, and two of those compare unequal, so tests that check locale equality keep
    // one result in a variable and copy it.
    return std::locale(std::locale::classic(), new ReverseCollate);
}

// Classifies '_' as a letter and upper-cases it to '-', unlike the C runtime.
class UnderscoreCtype : public std::ctype<char> {
public:
    // The base class keeps just the pointer to the mask table. Its delete flag stays false by
    // default, as the table is static and must not be freed. Table() is static too, so it can run
    // before the base is constructed.
    UnderscoreCtype()
        : std::ctype<char>(Table())
    {
    }

protected:
    char do_toupper(char c) const override { return c == '_' ? '-' : std::ctype<char>::do_toupper(c); }
    // Converting a whole range calls this virtual and not the single-character one. Without this
    // override, '_' would stay unchanged in range conversions.
    const char* do_toupper(char* first, const char* last) const override
    {
        for (; first != last; ++first)
            *first = do_toupper(*first);
        // The ctype contract asks for the end of the range as the result.
        return last;
    }

private:
    static const mask* Table()
    {
        // Static storage, because each UnderscoreCtype refers to this table for its whole life.
        static mask table[table_size];
        static bool filled = false;
        if (!filled) {
            std::copy(classic_table(), classic_table() + table_size, table);
            // The entry is replaced, not extended, so '_' also stops being punctuation. The cast
            // keeps the index non-negative where char is signed.
            table[static_cast<unsigned char>('_')] = alpha | lower | print | graph;
            filled = true;
        }
        return table;
    }
};

std::locale UnderscoreLocale()
{
    // Only the ctype facet is replaced; collation and number formatting stay classic. Lower-casing
    // is not overridden either, so '_' survives it.
    return std::locale(std::locale::classic(), new UnderscoreCtype);
}

// Runs `f`, expecting KvoExceptBaseArg with `code` and exactly `args`.
template <class F> void ExpectArgThrow(F f, int code, const StrVector& args, const char* label)
{
    // Another exception type is not caught here; it leaves the helper and makes GoogleTest fail
    // the test.
    try {
        f();
        // Reached only when `f` returned normally. The failure is not fatal, so later checks in
        // the test still run.
        ADD_FAILURE() << label << ": nothing thrown";
    } catch (const KvoExceptBaseArg& e) {
        EXPECT_EQ(e.GetCode(), code) << label;
        EXPECT_EQ(e.GetArgs(), args) << label;
        // The expected position names the source without an extension, and is the same for the
        // free functions and the kvString members.
        EXPECT_EQ(e.GetPos().file, "GenModules/KvoUtils/kvString") << label;
    }
}

// ---- comparing and counting

TEST(CompareStr, EmptyTextsCaseAndOrder)
{
    // The results are compared for equality, so CompareStr must return exactly -1, 0 or 1 and not
    // just the right sign.
    struct Case {
        const char* a;
        const char* b;
        bool ignoreCase;
        int expected;
    } cases[] = {
        { "", "x", false, -1 },
        { "x", "", false, 1 },
        { "", "", false, 0 },
        { "", "", true, 0 },
        { "abc", "ABC", true, 0 },
        { "abc", "ABC", false, 1 },
        { "abc", "abd", false, -1 },
        { "abc", "ab", false, 1 },
        { "ABC", "abd", true, -1 },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareStr(c.a, c.b, c.ignoreCase), c.expected) << c.a << " / " << c.b;
        // The classic locale's collation is the byte order.
        EXPECT_EQ(CompareStr(c.a, c.b, std::locale::classic(), c.ignoreCase), c.expected)
            << c.a << " / " << c.b;
    }
}

TEST(CompareStr, LocaleCollationDecidesButNotForEmptyTexts)
{
    const std::locale reverse = ReverseLocale();
    EXPECT_EQ(CompareStr("a", "b", reverse), 1);
    EXPECT_EQ(CompareStr("b", "a", reverse), -1);
    EXPECT_EQ(CompareStr("aB", "Ab", reverse, true), 0);
    // The reverse collation would put "" after "b" and yield 1. The expected -1 shows that an
    // empty text is ranked lowest without asking the locale.
    EXPECT_EQ(CompareStr("", "b", reverse), -1);
    EXPECT_EQ(CompareStr("b", "", reverse), 1);
}

TEST(Count, CharsStringsAndSets)
{
    // Matches do not overlap: "aa" is found in "aaaa" at 0 and 2, not also at 1.
    EXPECT_EQ(CountStr("aaaa", "aa"), 2u);
    EXPECT_EQ(CountStr("aaa", "aa"), 1u);
    EXPECT_EQ(CountStr("abc", ""), 0u);
    EXPECT_EQ(CountStr("", "a"), 0u);
    EXPECT_EQ(CountChar("a.b.c", '.'), 2u);
    // The explicit length keeps the embedded zero in the text, yet the count is 0: a zero
    // character counts as nothing to search for.
    EXPECT_EQ(CountChar(std::string("a\0b", 3), '\0'), 0u);
    EXPECT_EQ(CountAnyOf("a,b;c", ",;"), 2u);
    EXPECT_EQ(CountAnyOf("a,b;c", ""), 0u);
}

TEST(Case, RuntimeAndLocaleConversion)
{
    EXPECT_EQ(StrToUpper("abc_Xy1"), "ABC_XY1");
    EXPECT_EQ(StrToLower("ABC_xY1"), "abc_xy1");
    // The '-' can only come from the facet, so this proves that the locale passed in does the
    // conversion.
    EXPECT_EQ(StrToUpper("a_b", UnderscoreLocale()), "A-B");
    EXPECT_EQ(StrToUpper("a_b", std::locale::classic()), "A_B");
    EXPECT_EQ(StrToLower("A_B", UnderscoreLocale()), "a_b");
    EXPECT_EQ(StrToUpper(""), "");
}

// ---- splitting

struct SplitCase {
    const char* text;
    bool upperCase;
    // Longest allowed piece; 0 turns cutting by width off.
    std::size_t width;
    StrVector expected;
};

TEST(SplitString, CharacterSeparator)
{
    // The separator is applied first and each piece is then cut to the width. "short,a much longer
    // line" at 6 gives "short", and the rest is cut at its blanks into "a much", "longer" and
    // "line". An empty text yields no element, while a trailing separator yields a last empty one.
    const SplitCase cases[] = {
        { "a,b,", false, 0, { "a", "b", "" } },
        { "", false, 0, {} },
        { ",", false, 0, { "", "" } },
        { "ab,cd", true, 0, { "AB", "CD" } },
        { "aaaa bbbb", false, 4, { "aaaa", "bbbb" } },
        { "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", false, 10, { "xxxxxxxxxx", "xxxxxxxxxx", "xxxxxxxxxx" } },
        // Tolerance 20 % of 10 = 2: the blank 3 before the width is too far.
        { "aaaaaaa bbbbbbb", false, 10, { "aaaaaaa bb", "bbbbb" } },
        // Tolerance 20 % of 9 truncated = 1.
        { "abcdefg hijk", false, 9, { "abcdefg h", "ijk" } },
        { "abcdefgh hijk", false, 9, { "abcdefgh", "hijk" } },
        // Only one white-space character is dropped after a cut.
        { "aaaa  bb", false, 4, { "aaaa", " bb" } },
        { "abcd efgh,ij", true, 4, { "ABCD", "EFGH", "IJ" } },
        { "short,a much longer line", false, 6, { "short", "a much", "longer", "line" } },
    };
    for (const auto& c : cases) {
        StrVector target;
        SplitString(c.text, target, ',', c.upperCase, c.width);
        EXPECT_EQ(target, c.expected) << c.text << " @" << c.width;
    }
    StrVector whole;
    // A zero character as separator means no splitting, so the comma stays in the text.
    SplitString("a,b", whole, '\0');
    EXPECT_EQ(whole, StrVector { "a,b" });
}

TEST(SplitString, StringSeparator)
{
    // Only the complete separator splits, so the lone "\r" in "x\ry" stays. Unlike the character
    // version, a run of blanks after a cut disappears whole, and "aaaa   " at width 4 still ends
    // with an empty element.
    const SplitCase cases[] = {
        { "x\r\ny", false, 0, { "x", "y" } },
        { "x\r\n", false, 0, { "x", "" } },
        { "x\ry\r\n\r\nz", false, 0, { "x\ry", "", "z" } },
        { "", false, 0, {} },
        { "aaaa bbbb", false, 4, { "aaaa", "bbbb" } },
        { "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", false, 10, { "xxxxxxxxxx", "xxxxxxxxxx", "xxxxxxxxxx" } },
        // Tolerance 30 % of 10 = 3: the blank 3 before the width is taken.
        { "aaaaaaa bbbbbbb", false, 10, { "aaaaaaa", "bbbbbbb" } },
        // Tolerance 30 % of 5 rounded = 2.
        { "abc defgh", false, 5, { "abc", "defgh" } },
        // Every blank and tab after a cut is dropped; tabs are no cutting place.
        { "aaaa  bb", false, 4, { "aaaa", "bb" } },
        { "aaaa\t bb", false, 4, { "aaaa", "bb" } },
        { "aaaa   ", false, 4, { "aaaa", "" } },
        { "ab cd\r\nef", true, 3, { "AB", "CD", "EF" } },
    };
    for (const auto& c : cases) {
        StrVector target;
        SplitString(c.text, target, std::string("\r\n"), c.upperCase, c.width);
        EXPECT_EQ(target, c.expected) << c.text << " @" << c.width;
    }
    // An empty separator appends the text undivided, and elements already in the target are kept.
    StrVector kept { "old" };
    SplitString("a\r\nb", kept, std::string());
    EXPECT_EQ(kept, (StrVector { "old", "a\r\nb" }));
}

// ---- character classes

TEST(CharClasses, WindowsAndLocale)
{
    EXPECT_TRUE(IsAllDigits("12345"));
    EXPECT_FALSE(IsAllDigits(""));
    EXPECT_FALSE(IsAllDigits("12a45"));
    // The numbers are a start position and a count: from 3 the window is "45", and below, two
    // characters from 0 are "12". Both leave out the 'a'.
    EXPECT_TRUE(IsAllDigits("12a45", 3));
    EXPECT_TRUE(IsAllDigits("12a45", 0, 2));
    // A position equal to the size is valid but leaves an empty window, which is never "all
    // digits". One step further, position 4, throws.
    EXPECT_FALSE(IsAllDigits("123", 3));
    EXPECT_TRUE(IsAllPunct(".,;!"));
    EXPECT_TRUE(IsAllSpace(" \t\r\n"));
    EXPECT_TRUE(IsAllOfClass(CharClass::HexDigit, "09afAF"));
    EXPECT_FALSE(IsAllOfClass(CharClass::Alpha, "a_b"));
    const std::locale underscore = UnderscoreLocale();
    EXPECT_TRUE(IsAllOfClass(CharClass::Alpha, "a_b", 0, npos, &underscore));
    EXPECT_THROW((void)IsAllDigits("123", 4), KvoExceptBaseArg);

    // Each character needs to belong to just one of the listed classes; no single class covers "1
    // 2 3".
    EXPECT_TRUE(IsAllOfClasses({ CharClass::Digit, CharClass::Space }, "1 2 3"));
    EXPECT_FALSE(IsAllOfClasses({ CharClass::Digit, CharClass::Space }, "1 2x3"));
    EXPECT_TRUE(IsAllOfClasses({ CharClass::Digit }, "12x", 0, 2));
}

TEST(CharClasses, FindClass)
{
    // `wantMember` false looks for the first character outside the class: from 2 in "ab12cd" that
    // is 'c' at 4. A failed search gives npos when the window reaches the end of the text, also
    // after an oversized count is clipped, as with 10 on "abcd".
    struct Case {
        const char* text;
        std::size_t pos;
        std::size_t count;
        bool wantMember;
        std::size_t expected;
    } cases[] = {
        { "ab12cd", 0, npos, true, 2 },
        { "ab12cd", 2, npos, false, 4 },
        { "abcd", 0, npos, true, npos },
        { "abcd", 0, 10, true, npos },
        { "ab12", 0, 2, true, 2 }, // window ends before the text: the position after it
        { "ab12", 1, 1, true, 2 },
        { "ab12", 4, npos, true, npos },
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindClass(c.text, CharClass::Digit, c.pos, c.count, nullptr, c.wantMember), c.expected)
            << c.text << " " << c.pos << " " << c.count;
}

TEST(CharClasses, SplitByClassAppendsRunsOfTheWindow)
{
    StrVector target { "old" };
    SplitByClass("ab12 c345d6", target, CharClass::Digit);
    EXPECT_EQ(target, (StrVector { "old", "12", "345", "6" }));
    // The final true empties the target first, so "old" and the earlier runs are gone. The window
    // is the five characters from 3, "2 c34", which cuts the runs "12" and "345" short.
    SplitByClass("ab12 c345d6", target, CharClass::Digit, 3, 5, nullptr, true);
    EXPECT_EQ(target, (StrVector { "2", "34" }));
    SplitByClass("a_b c", target, CharClass::Alpha, 0, npos, nullptr, true);
    EXPECT_EQ(target, (StrVector { "a", "b", "c" }));
    const std::locale underscore = UnderscoreLocale();
    // With '_' counted as a letter, the run is no longer broken there.
    SplitByClass("a_b c", target, CharClass::Alpha, 0, npos, &underscore, true);
    EXPECT_EQ(target, (StrVector { "a_b", "c" }));
}

// ---- searching

TEST(Search, FindAndRFind)
{
    // In the backward case-blind rows `pos` is the exclusive end of the window and `len` counts
    // back from it: 9 and 4 cover indexes 5 to 8. A match must lie wholly inside, so "abc" is not
    // found with `pos` 2. Results are indexes into the whole text, not into the window.
    struct Case {
        const char* text;
        const char* sub;
        std::size_t pos;
        std::size_t len;
        bool ignoreCase;
        std::size_t expected;
    } forward[] = {
        { "abcABCabc", "abc", 1, npos, false, 6 },
        { "abcABCabc", "ABC", 0, npos, false, 3 },
        { "abcABCabc", "ABC", 0, 2, false, 3 }, // the length only limits the case-blind search
        { "xxABCabc", "abc", 0, npos, true, 2 },
        { "abcABCabc", "abc", 1, npos, true, 3 },
        { "abcABCabc", "abc", 1, 4, true, npos }, // window "bcAB"
        { "abcABCabc", "abc", 1, 5, true, 3 },
        { "abcABCabc", "abc", 9, npos, true, npos },
    }, backward[] = {
        { "abcABCabc", "abc", npos, npos, false, 6 },
        { "abcABCabc", "abc", 5, npos, false, 0 },
        { "abcABCabc", "abc", npos, npos, true, 6 },
        { "abcABCabc", "abc", 8, npos, true, 3 }, // window "abcABCab"
        { "abcABCabc", "cab", 9, 4, true, 5 },    // window "Cabc"
        { "abcABCabc", "bca", 9, 3, true, npos }, // window "abc"
        { "abcABCabc", "abc", 2, npos, true, npos },
    };
    for (const auto& c : forward)
        EXPECT_EQ(FindStr(c.text, c.sub, c.pos, c.len, c.ignoreCase), c.expected) << c.sub << " " << c.pos;
    for (const auto& c : backward)
        EXPECT_EQ(RFindStr(c.text, c.sub, c.pos, c.len, c.ignoreCase), c.expected) << c.sub << " " << c.pos;
    // The argument list holds the text, a label, the position and the size. A position equal to
    // the size is accepted, as the forward row with 9 shows; only a larger one throws.
    ExpectArgThrow([] { (void)FindStr("abc", "a", 4, npos, true); }, 10,
        { "abc", "\r\npos, size: ", "4", "3" }, "FindStr");
    ExpectArgThrow([] { (void)RFindStr("abc", "a", 4, npos, true); }, 10,
        { "abc", "\r\npos, size: ", "4", "3" }, "RFindStr");
    const std::locale underscore = UnderscoreLocale();
    // The window is upper-cased by the locale, the searched text by the runtime.
    EXPECT_EQ(FindStr("a_b", "A-B", 0, npos, true, &underscore), 0u);
    // The window becomes "A-B" while the searched text stays "A_B", so they cannot match.
    EXPECT_EQ(FindStr("a_b", "A_B", 0, npos, true, &underscore), npos);
}

TEST(Search, WholeWords)
{
    // In "cat concat cat" the candidates start at 0, 7 and 11, and the one at 7 is rejected
    // because 'n' precedes it. Nine characters from 1 reach just that candidate, hence npos.
    // Searching back from 11 leaves out the match that starts there, in both case modes.
    struct Case {
        const char* text;
        const char* sub;
        std::size_t pos;
        std::size_t len;
        bool ignoreCase;
        std::size_t expected;
    } forward[] = {
        { "cat concat cat", "cat", 0, npos, false, 0 },
        { "cat concat cat", "cat", 1, npos, false, 11 },
        { "cat concat cat", "CAT", 1, npos, true, 11 },
        { "cats cat", "cat", 0, npos, false, 5 },
        { "cat-cat", "cat", 1, npos, false, 4 },
        { "xcat", "cat", 1, npos, false, npos },
        { "xcat", "CAT", 1, npos, true, npos },  // the neighbour outside the window still counts
        { "cat concat cat", "cat", 1, 9, false, npos },
        { "cat concat cat", "", 0, npos, false, npos },
    }, backward[] = {
        { "cat concat cat", "cat", npos, npos, false, 11 },
        { "cat concat cat", "cat", 11, npos, false, 0 },
        { "cat concat cat", "CAT", 11, npos, true, 0 },
        { "cat concat cat", "cat", 11, 10, false, npos },
        { "cat catx", "cat", npos, npos, false, 0 },
    };
    for (const auto& c : forward)
        EXPECT_EQ(FindWord(c.text, c.sub, c.pos, c.len, c.ignoreCase), c.expected) << c.text << " " << c.pos;
    for (const auto& c : backward)
        EXPECT_EQ(RFindWord(c.text, c.sub, c.pos, c.len, c.ignoreCase), c.expected) << c.text << " " << c.pos;
}

// ---- trimming, stripping, replacing, tabs

TEST(Trim, CharactersSetsAndStrips)
{
    // With a character set, TrimRight returns a text made up solely of those characters unchanged,
    // while Trim and TrimLeft empty it. The single-character form empties it as well.
    EXPECT_EQ(TrimRight("   ", " \t"), "   ");
    EXPECT_EQ(Trim("   ", " \t"), "");
    EXPECT_EQ(TrimLeft("   ", " \t"), "");
    EXPECT_EQ(TrimRight("   ", ' '), "");
    EXPECT_EQ(TrimLeft("   ", ' '), "");
    EXPECT_EQ(Trim("   ", ' '), "");
    EXPECT_EQ(TrimLeft("xxaxx", 'x'), "axx");
    EXPECT_EQ(TrimRight("xxaxx", 'x'), "xxa");
    EXPECT_EQ(Trim("xxaxx", 'x'), "a");
    EXPECT_EQ(Trim(" \ta b\t ", " \t"), "a b");
    EXPECT_EQ(TrimLeft(" \ta b\t ", " \t"), "a b\t ");
    EXPECT_EQ(TrimRight(" \ta b\t ", " \t"), " \ta b");
    // Stripping removes whole copies of the text, not characters from a set: "abax" loses one "ab"
    // and stops at "ax".
    EXPECT_EQ(StripLeft("ababx", "ab"), "x");
    EXPECT_EQ(StripLeft("abax", "ab"), "ax");
    EXPECT_EQ(StripRight("xabab", "ab"), "x");
    EXPECT_EQ(Strip("abxab", "ab"), "x");
    EXPECT_EQ(Strip("abab", "ab"), "");
    EXPECT_EQ(Strip("abab", ""), "abab");
}

TEST(ReplaceAll, Windows)
{
    // Matches must lie inside the window, and replaced text is not searched again. That is why "a"
    // to "aa" turns "aaa" into six characters and ends, and "a--b" keeps the '-' it was given. An
    // empty `oldText` changes nothing.
    struct Case {
        const char* text;
        const char* oldText;
        const char* newText;
        std::size_t pos;
        std::size_t len;
        const char* expected;
    } cases[] = {
        { "a-b-c", "-", "+", 0, 3, "a+b-c" },
        { "a-b-c", "-", "+", 0, npos, "a+b+c" },
        { "a-b-c", "-", "+", 2, npos, "a-b+c" },
        { "a-b-c", "-", "+", 0, 1, "a-b-c" },
        { "a--b", "--", "-", 0, npos, "a-b" },
        { "aaa", "a", "aa", 0, npos, "aaaaaa" },
        { "a-b", "-", "-", 0, npos, "a-b" },
        { "a-b", "", "+", 0, npos, "a-b" },
        { "a-b", "-", "", 0, npos, "ab" },
        { "", "-", "+", 0, npos, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplaceAll(c.text, c.oldText, c.newText, c.pos, c.len), c.expected)
            << c.text << " " << c.pos << " " << c.len;
    ExpectArgThrow([] { (void)ReplaceAll("a-b", "-", "+", 4); }, 10, { "a-b", "\r\npos, size: ", "4", "3" },
        "ReplaceAll");
}

TEST(ExpandTabs, OneLineAndLineByLine)
{
    const std::string blanks7(7, ' ');
    const std::string blanks8(8, ' ');
    EXPECT_EQ(ExpandTabs("a\tb", 8, 0), "a" + blanks7 + "b");
    // A tab that already stands on a tab stop advances a full width: the column is 8, so eight
    // blanks follow.
    EXPECT_EQ(ExpandTabs("12345678\tx", 8, 0), "12345678" + blanks8 + "x");
    EXPECT_EQ(ExpandTabs("\t\t", 4, 0), blanks8);
    // The length limits the conversion to "a\tb", so the second tab stays.
    EXPECT_EQ(ExpandTabs("a\tb\tc", 4, 0, 3), "a   b\tc");
    // Columns count from the start of the text even when conversion starts later. The skipped tab
    // counts as one character, so the second tab is at column 3 and needs a single blank to reach
    // 4.
    EXPECT_EQ(ExpandTabs("a\tb\tc", 4, 2), "a\tb c");
    EXPECT_EQ(ExpandTabs("a\tb", 0, 0), "a\tb");
    // Columns start again after each separator: "ab" is followed by six blanks, not by a number
    // that depends on the first line.
    EXPECT_EQ(ExpandTabs("a\tb\r\nab\tc", 8, "\r\n"), "a" + blanks7 + "b\r\nab      c");
    EXPECT_EQ(ExpandTabs("a\tb\r\n", 4, "\r\n"), "a   b\r\n");
    // Without a separator the text is one line and '\n' takes a column like other characters. The
    // last tab is at column 7 and adds one blank.
    EXPECT_EQ(ExpandTabs("a\tb\nc\t", 4, std::string()), "a   b\nc ");
}

// ---- range checks

TEST(RangeChecks, PositionsAndLengths)
{
    // CheckPos cuts `len` in place to what is left after `pos`: 10 from position 0 of "abc"
    // becomes 3.
    struct Case {
        std::size_t pos;
        std::size_t len;
        std::size_t expectedLen;
    } forward[] = { { 1, npos, 2 }, { 0, 10, 3 }, { 1, 1, 1 }, { 3, npos, 0 } };
    for (const auto& c : forward) {
        std::size_t len = c.len;
        CheckPos("abc", c.pos, len);
        EXPECT_EQ(len, c.expectedLen) << c.pos;
    }
    // Here `pos` is the end of the window, so `len` is cut to `pos`: 5 before position 2 becomes
    // 2. npos stands for the size, whereas another position beyond the size, such as 5, throws.
    struct RevCase {
        std::size_t pos;
        std::size_t len;
        std::size_t expectedPos;
        std::size_t expectedLen;
    } backward[] = { { npos, npos, 3, 3 }, { 2, 5, 2, 2 }, { 2, 1, 2, 1 }, { 0, npos, 0, 0 } };
    for (const auto& c : backward) {
        std::size_t pos = c.pos;
        std::size_t len = c.len;
        CheckRevPos("abc", pos, len);
        EXPECT_EQ(pos, c.expectedPos);
        EXPECT_EQ(len, c.expectedLen);
    }
    std::size_t len = 1;
    ExpectArgThrow([&] { CheckPos("abc", 4, len); }, 10, { "abc", "\r\npos, size: ", "4", "3" }, "CheckPos");
    // A rejected position leaves the caller's length untouched.
    EXPECT_EQ(len, 1u);
    std::size_t pos = 5;
    ExpectArgThrow(
        [&] { CheckRevPos("abc", pos, len); }, 10, { "abc", "\r\npos, size: ", "5", "3" }, "CheckRevPos");
    // The check above has already shown that this call throws, so just the message is tested: a
    // fixed text, then the arguments joined by ", " in parentheses. The comparison is by bytes, so
    // this source must keep the encoding of the library's message.
    try {
        CheckPos("abc", 4, len);
    } catch (const KvoExceptBaseArg& e) {
        EXPECT_STREQ(e.what(), "Az érték túl nagy!\r\n (abc, \r\npos, size: , 4, 3)");
    }
}

TEST(RangeChecks, IteratorPairs)
{
    const std::string text = "abcd";
    const auto b = text.begin();
    const auto e = text.end();
    EXPECT_NO_THROW(CheckIterRange(text, b, e));
    EXPECT_NO_THROW(CheckIterRange(text, e, e));
    // Code 11 marks a value below the range and code 10 the other violations. The argument names
    // the condition that failed.
    ExpectArgThrow([&] { CheckIterRange(text, b - 1, e); }, 11, { "startIt < target.begin()" }, "before");
    ExpectArgThrow([&] { CheckIterRange(text, e + 1, e + 1); }, 10, { "startIt > target.end()" }, "start");
    ExpectArgThrow([&] { CheckIterRange(text, b, e + 1); }, 10, { "endIt > target.end()" }, "end");
    ExpectArgThrow([&] { CheckIterRange(text, b + 2, b + 1); }, 10, { "endIt < startIt" }, "order");

    const kvString k("abcd");
    EXPECT_NO_THROW(k.CheckIterRange(k.begin() + 1, k.end()));
    ExpectArgThrow(
        [&] { k.CheckIterRange(k.begin() - 1, k.end()); }, 11, { "startIt < begin()" }, "k before");
    // This pair is also in the wrong order, but the start is reported: it is checked against end()
    // before the two are compared.
    ExpectArgThrow([&] { k.CheckIterRange(k.end() + 1, k.end()); }, 10, { "startIt > end()" }, "k start");
    ExpectArgThrow([&] { k.CheckIterRange(k.begin(), k.end() + 1); }, 10, { "endIt > end()" }, "k end");
    ExpectArgThrow([&] { k.CheckIterRange(k.end(), k.begin()); }, 10, { "endIt < startIt" }, "k order");
}

// ---- kvString

TEST(KvStringLocale, OwnedCopiedAndDropped)
{
    kvString plain("x");
    EXPECT_FALSE(plain.HasLocale());
    // Without a locale of its own, a kvString reports the global one.
    EXPECT_TRUE(plain.GetLocale() == std::locale());
    const std::locale reverse = ReverseLocale();
    kvString own(reverse, "x");
    kvString copy(own);
    EXPECT_TRUE(copy.HasLocale());
    EXPECT_TRUE(copy.GetLocale() == reverse);
    // Assigning a kvString takes over its locale along with its text, unlike the plain text
    // assigned below.
    plain = own;
    EXPECT_TRUE(plain.GetLocale() == reverse);
    plain = std::string("y");
    EXPECT_TRUE(plain.GetLocale() == reverse) << "assigning a text keeps the locale";
    plain.SetLocale();
    EXPECT_FALSE(plain.HasLocale());
    plain.SetLocale(reverse);
    EXPECT_TRUE(plain.HasLocale());
}

TEST(KvStringCompare, CollationAndLocaleMismatch)
{
    const std::locale reverse = ReverseLocale();
    kvString a(reverse, "a");
    kvString b(reverse, "b");
    // Both operands hold the same reversed locale, so the order is turned round.
    EXPECT_TRUE(a > b);
    EXPECT_FALSE(a < b);
    // A std::string has no locale, so the kvString's decides, on whichever side it stands.
    EXPECT_TRUE(a > std::string("b"));
    EXPECT_TRUE(std::string("b") < a);
    EXPECT_TRUE(a == std::string("a"));
    EXPECT_TRUE(a != "b");

    kvString plainA("a");
    kvString plainB("b");
    EXPECT_TRUE(plainA < plainB);
    EXPECT_TRUE(plainA < "b");
    EXPECT_TRUE(plainA == kvString("a"));
    EXPECT_FALSE(plainA == a) << "different effective locales are never equal";
    EXPECT_TRUE(plainA != a);
    EXPECT_TRUE(plainA == kvString(std::locale(), "a")) << "the global locale is the effective one";
    // Texts with different locales have no common order, so `<` throws where `==` just answers
    // false. "C" is the name of the global locale and "*" the standard name of one built from a
    // custom facet.
    ExpectArgThrow(
        [&] { (void)(plainA < a); }, 4, { "value1.locale: ", "C", "  value2.locale: ", "*" }, "order");
    EXPECT_EQ(kvString("abc").Compare("ABC", true), 0);
}

TEST(KvStringAssign, RadixBoolAndCharacter)
{
    // The expected texts assume a 64-bit long. Negative values get a sign in radix 10, while -1 in
    // radix 16 shows its unsigned bit pattern.
    struct Case {
        long value;
        int radix;
        const char* expected;
    } cases[] = {
        { 255, 16, "ff" },
        { -255, 10, "-255" },
        { 0, 2, "0" },
        { 5, 2, "101" },
        { 35, 36, "z" },
        { LONG_MIN, 10, "-9223372036854775808" },
        { -1, 16, "ffffffffffffffff" },
    };
    kvString s;
    for (const auto& c : cases)
        EXPECT_EQ(s.Assign(c.value, c.radix), c.expected) << c.value << " radix " << c.radix;
    // The literal is an int, so the pattern has 8 digits instead of the 16 that a long gives: the
    // argument's type sets the width.
    EXPECT_EQ(s.Assign(-1, 16), "ffffffff");
    EXPECT_EQ(s.Assign(INT_MIN, 10), "-2147483648");
    EXPECT_EQ(s.Assign(ULONG_MAX, 10), "18446744073709551615");
    EXPECT_EQ(s.Assign(true), "1");
    EXPECT_EQ(s.Assign(false), "0");
    EXPECT_EQ(s = 'q', "q");
    EXPECT_EQ(s.AssignCopy(10, 16), "a");
    EXPECT_EQ(s, "q");
    // Radixes 2 to 36 are valid. Below that the code is 11, above it 10.
    ExpectArgThrow([&] { s.Assign(5, 1); }, 11, { "radix: ", "1" }, "radix 1");
    ExpectArgThrow([&] { s.Assign(5, 37); }, 10, { "radix: ", "37" }, "radix 37");
    // The rejected calls must not have altered the text.
    EXPECT_EQ(s, "q");
}

TEST(KvStringAppend, NumbersAndTextsChain)
{
    kvString s("x");
    // The casts select the short overloads, as a plain literal would be an int. The result runs
    // "x", "-5", "65535", "-7", "8", "-9", "10" and so on without gaps.
    s.Append(static_cast<short>(-5))
        .Append(static_cast<unsigned short>(65535))
        .Append(-7)
        .Append(8u)
        .Append(-9L)
        .Append(10UL)
        .Append(LLONG_MIN)
        .Append(ULLONG_MAX)
        .Append('c')
        .Append("d")
        .Append(std::string("e"))
        .Append(kvString("f"));
    EXPECT_EQ(s, "x-565535-78-910-922337203685477580818446744073709551615cdef");
    kvString t("a");
    t << 1 << "b";
    t += 'c';
    EXPECT_EQ(t, "a1bc");
    EXPECT_EQ(t.AppendCopy(2), "a1bc2");
    EXPECT_EQ(t, "a1bc");
}

// Writes ',' as the decimal point.
class CommaPunct : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
};

TEST(KvStringNumbers, DoublesUseTheOwnLocalesDecimalPoint)
{
    kvString plain;
    // For a double the second argument is the number of decimals, not a radix. Append without it
    // writes only the digits needed, so 0.25 stays "0.25".
    EXPECT_EQ(plain.Assign(2.5, 2), "2.50");
    EXPECT_EQ(plain.Append(0.25), "2.500.25");
    kvString comma(std::locale(std::locale::classic(), new CommaPunct), "");
    EXPECT_EQ(comma.Assign(2.5, 2), "2,50");
    EXPECT_EQ(comma.Append(-1.5), "2,50-1,5");
    EXPECT_EQ(comma.AssignCopy(3.0, 0), "3");
    EXPECT_EQ(StrVector(1.5).Append(2.0f), (StrVector { "1.5", "2" }));
}

TEST(KvStringFormat, LongResultsAndAppending)
{
    kvString s("old");
    const std::string longText(2500, 'z');
    EXPECT_EQ(s.Format("<%s>%d", longText.c_str(), 7), "<" + longText + ">7");
    // Results of 999 and 1000 characters sit on either side of a round buffer size once the
    // closing zero is added; neither may be cut.
    const std::string exact(999, 'y');
    EXPECT_EQ(s.Format("%s", exact.c_str()), exact);
    EXPECT_EQ(s.Format("%s", (exact + "y").c_str()), exact + "y");
    s = "a";
    EXPECT_EQ(s.AppendFormat("-%03d", 5), "a-005");
    EXPECT_EQ(s.FormatCopy("%s", "b"), "b");
    EXPECT_EQ(s.AppendFormatCopy("%c", 'b'), "a-005b");
    EXPECT_EQ(s, "a-005");
}

TEST(KvStringCase, RangesLocaleAndRuntime)
{
    kvString s(UnderscoreLocale(), "a_b_c");
    EXPECT_EQ(s.ToUpperCopy(), "A-B-C");
    // The false switches from the string's own locale to the runtime, which leaves '_' alone.
    EXPECT_EQ(s.ToUpperCopy(0, npos, false), "A_B_C");
    // Position 2 with length 2 covers "b_", so the first '_' stays and the second becomes '-'.
    EXPECT_EQ(s.ToUpperCopy(2, 2), "a_B-c");
    EXPECT_EQ(s, "a_b_c");
    // Both calls change `s` itself and return it. They touch just the last letter; had the range
    // included a '_', ToLower could not turn the '-' back.
    EXPECT_EQ(s.ToUpper(4).ToLower(4), "a_b_c");
    ExpectArgThrow([&] { s.ToUpper(6, 1); }, 10, { "a_b_c", "\r\npos, size: ", "6", "5" }, "ToUpper");
    EXPECT_EQ(s, "a_b_c");
}

TEST(KvStringEdit, TrimStripReplaceKeepLocale)
{
    const std::locale reverse = ReverseLocale();
    kvString s(reverse, "  ab  ");
    EXPECT_EQ(s.TrimLeftCopy(), "ab  ");
    EXPECT_EQ(s.TrimRightCopy(" \t"), "  ab");
    EXPECT_EQ(s.TrimCopy(), "ab");
    EXPECT_EQ(s, "  ab  ");
    // Trim and StripLeft work in place and chain: "  ab  " becomes "ab", then "b".
    EXPECT_EQ(s.Trim().StripLeft("a"), "b");
    EXPECT_TRUE(s.GetLocale() == reverse);

    kvString r("A-b-C-d");
    EXPECT_EQ(r.ReplaceCopy("-", "+", 0, 3), "A+b-C-d");
    // Case-blind matching finds "b-C" but leaves the case of the remaining text as it was.
    EXPECT_EQ(r.ReplaceCopy("b-c", "x", 0, npos, true), "A-x-d");
    EXPECT_EQ(r.ReplaceCopy("b-c", "x"), "A-b-C-d");
    EXPECT_EQ(r.Replace("-", "", 2), "A-bCd");
}

TEST(KvStringSearch, MembersUseTheWholeText)
{
    const kvString s("Cat concat cat");
    EXPECT_EQ(s.Find("cat"), 7u);
    // Ignoring case finds the leading "Cat" at 0; the exact search above first matches inside
    // "concat" at 7.
    EXPECT_EQ(s.Find("cat", 0, true), 0u);
    EXPECT_EQ(s.RFind("CAT", npos, true), 11u);
    EXPECT_EQ(s.RFind("Cat"), 0u);
    EXPECT_EQ(s.FindWord("cat", 1), 11u);
    EXPECT_EQ(s.RFindWord("cat", 11, npos, true), 0u);
    EXPECT_EQ(s.CountChar('c'), 3u);
    EXPECT_EQ(s.CountStr("at"), 3u);
}

// ---- StrVector

TEST(StrVectorTest, ConstructionAppendsAndCheckedAccess)
{
    EXPECT_EQ(StrVector("a"), StrVector { "a" });
    EXPECT_EQ(StrVector(std::string("b")), StrVector { "b" });
    EXPECT_EQ(StrVector(-12), StrVector { "-12" });
    EXPECT_EQ(StrVector(std::size_t { 12 }), StrVector { "12" });
    StrVector v;
    // Each type's extreme value checks that it is written without narrowing. The null pointer at
    // the end is accepted and stored as an empty element.
    v.Append(static_cast<short>(-1))
        .Append(static_cast<unsigned short>(65535))
        .Append(INT_MIN)
        .Append(UINT_MAX)
        .Append(LONG_MIN)
        .Append(ULONG_MAX)
        .Append(LLONG_MIN)
        .Append(ULLONG_MAX)
        .Append(static_cast<const char*>(nullptr));
    EXPECT_EQ(v,
        (StrVector { "-1", "65535", "-2147483648", "4294967295", "-9223372036854775808",
            "18446744073709551615", "-9223372036854775808", "18446744073709551615", "" }));
    v << "x" << 3;
    // Nine elements from the chain and two from `<<`, which shows that null took a place too.
    EXPECT_EQ(v.size(), 11u);
    EXPECT_EQ(v[10], "3");
    // Indexing is checked: the size itself is already out of range and throws, for const vectors
    // as well.
    EXPECT_THROW((void)v[11], KvVectorExcept);
    const StrVector copy(v);
    EXPECT_THROW((void)copy[copy.size()], KvVectorExcept);
    // Assigning one text replaces the whole content with a single element.
    v = "only";
    EXPECT_EQ(v, StrVector { "only" });
    EXPECT_EQ(v.Assign("one"), StrVector { "one" });
}

} // namespace
