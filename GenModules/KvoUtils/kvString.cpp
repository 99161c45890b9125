/*
 * Supplies text helpers as free functions and wraps many of them in a string class that can carry
 * its own locale. Free functions take a locale by pointer or reference and fall back to the C
 * library's character functions when no usable facet is given; kvString passes its own locale, or
 * the current global one if it has none. Positions and lengths are checked and clipped by CheckPos
 * for forward ranges and CheckRevPos for ranges that end at a position. Converting methods build
 * their result in a separate string before storing it in the object, so a throw on the way leaves
 * the old text in place. The *Copy methods work on a copy that keeps the locale.
 */
#include "KvoUtils/kvString.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <type_traits>

#include "KvoUtils/KvoUtils.h"

namespace kvoutils {

namespace {

constexpr std::size_t npos = std::string::npos;

// Must list the same classes as RuntimeIs, because IsOfClass picks one of the two depending on the
// locale. A value outside the list gives an empty mask, which no character matches, just as
// RuntimeIs answers false.
std::ctype_base::mask MaskOf(CharClass cls)
{
    switch (cls) {
    case CharClass::Upper:
        return std::ctype_base::upper;
    case CharClass::Lower:
        return std::ctype_base::lower;
    case CharClass::Digit:
        return std::ctype_base::digit;
    case CharClass::Punct:
        return std::ctype_base::punct;
    case CharClass::Control:
        return std::ctype_base::cntrl;
    case CharClass::Space:
        return std::ctype_base::space;
    case CharClass::HexDigit:
        return std::ctype_base::xdigit;
    case CharClass::Alpha:
        return std::ctype_base::alpha;
    case CharClass::Alnum:
        return std::ctype_base::alnum;
    case CharClass::Graph:
        return std::ctype_base::graph;
    case CharClass::Print:
        return std::ctype_base::print;
    }
    return std::ctype_base::mask();
}

bool RuntimeIs(char ch, CharClass cls)
{
    // The <cctype> functions accept only EOF and values that fit an unsigned char. Without this
    // cast, bytes from 0x80 up would be negative where char is signed, and the call would be
    // undefined.
    const int c = static_cast<unsigned char>(ch);
    switch (cls) {
    case CharClass::Upper:
        return std::isupper(c) != 0;
    case CharClass::Lower:
        return std::islower(c) != 0;
    case CharClass::Digit:
        return std::isdigit(c) != 0;
    case CharClass::Punct:
        return std::ispunct(c) != 0;
    case CharClass::Control:
        return std::iscntrl(c) != 0;
    case CharClass::Space:
        return std::isspace(c) != 0;
    case CharClass::HexDigit:
        return std::isxdigit(c) != 0;
    case CharClass::Alpha:
        return std::isalpha(c) != 0;
    case CharClass::Alnum:
        return std::isalnum(c) != 0;
    case CharClass::Graph:
        return std::isgraph(c) != 0;
    case CharClass::Print:
        return std::isprint(c) != 0;
    }
    return false;
}

// Decides word borders for WordSearch. Only letters and digits count, so an underscore ends a
// word: "a" is a whole word in "a_b". The C library's locale applies here, even when the caller
// passed another one for case conversion.
bool IsWordChar(char ch)
{
    return std::isalnum(static_cast<unsigned char>(ch)) != 0;
}

bool IsBlankOrTab(char ch)
{
    return ch == ' ' || ch == '\t';
}

std::string UpperIfAsked(const std::string& text, bool upperCase)
{
    return upperCase ? StrToUpper(text) : text;
}

// Cuts `text` into lines at `separator` (length sepLen; 0 keeps one line).
template <class Find>
std::vector<std::string> CutLines(const std::string& text, std::size_t sepLen, Find find)
{
    // The result has at least one line, and a separator at the very end yields an empty last one:
    // "a;b;" cut at ";" gives "a", "b" and "". Adding sepLen to start is what moves the search
    // past the match, so a length of 0 must not enter the loop.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (sepLen != 0) {
        std::size_t at = find(start);
        if (at == npos)
            break;
        lines.push_back(text.substr(start, at - start));
        start = at + sepLen;
    }
    lines.push_back(text.substr(start));
    return lines;
}

// Appends one line, wrapped at `width` when it is longer. stringForm selects the tolerance
// and the skipping of white space after a cut.
void AppendWrapped(std::string line, StrVector& target, bool upperCase, std::size_t width, bool stringForm)
{
    // A width of 0 turns wrapping off. It also has to be caught here because the loop below would
    // never shorten the line with a zero width.
    if (width == 0 || line.size() <= width) {
        target.Append(UpperIfAsked(line, upperCase));
        return;
    }
    // The tolerance is how far before `width` a blank may lie and still be used as the cut. For
    // width 10 it is 35 / 10 = 3 in string form and 20 / 10 = 2 otherwise.
    const std::size_t tolerance = stringForm ? (width * 3 + 5) / 10 : width * 2 / 10;
    while (line.size() > width) {
        std::size_t blank = line.rfind(' ', width);
        // With width 10, "abcdefg hijklm" has its blank at 7, a distance of 3. String form cuts
        // there and gives "abcdefg" and "hijklm"; the other form exceeds its tolerance of 2 and
        // cuts hard into "abcdefg hi" and "jklm". The tolerance is always smaller than the width,
        // so a blank at index 0 is never chosen and each round removes at least one character.
        std::size_t cut = (blank == npos || width - blank > tolerance) ? width : blank;
        target.Append(UpperIfAsked(line.substr(0, cut), upperCase));
        // The blank at the cut is not part of the piece just appended. String form drops the whole
        // run of blanks and tabs that follows, the other form at most one white-space character,
        // so further indentation survives there.
        std::size_t next = cut;
        if (stringForm) {
            while (next < line.size() && IsBlankOrTab(line[next]))
                ++next;
        } else if (next < line.size() && std::isspace(static_cast<unsigned char>(line[next]))) {
            ++next;
        }
        line.erase(0, next);
    }
    target.Append(UpperIfAsked(line, upperCase));
}

std::string ConvertCase(const std::string& text, bool upper)
{
    std::string out(text);
    for (char& ch : out) {
        // Goes through unsigned char for the same reason as in RuntimeIs. The conversion is byte
        // by byte and keeps the length, which the searches rely on when they map an index in
        // upper-cased text back to the original.
        const int c = static_cast<unsigned char>(ch);
        ch = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    }
    return out;
}

std::string ConvertCase(const std::string& text, const std::locale& locale, bool upper)
{
    if (!std::has_facet<std::ctype<char>>(locale))
        return ConvertCase(text, upper);
    const auto& ctype = std::use_facet<std::ctype<char>>(locale);
    std::string out(text);
    if (out.empty())
        return out;
    // The facet converts the range in place, so it works on the copy and leaves the argument
    // untouched.
    char* first = out.data();
    char* last = first + out.size();
    if (upper)
        ctype.toupper(first, last);
    else
        ctype.tolower(first, last);
    return out;
}

std::string Upper(const std::string& text, const std::locale* locale)
{
    return locale ? StrToUpper(text, *locale) : StrToUpper(text);
}

// Reduces a comparison result to -1, 0 or 1, since std::string::compare promises only the sign and
// not the size of its value.
int Sign(int v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

[[noreturn]] void ThrowRange(int32_t code, const char* what)
{
    throw KvoExceptBaseArg(code, KVO_POS, StrVector(what));
}

// Searches occurrences of `sub` in `text` that start in [first, last) and stand as whole
// words in `original`; forward from first or backward from last.
std::size_t WordSearch(const std::string& original, const std::string& text, const std::string& sub,
    std::size_t first, std::size_t last, bool backward)
{
    // Looks at the neighbours in `original`, not in the possibly upper-cased `text`; both have the
    // same length, so one index serves both. The start and the end of the text count as word
    // borders.
    auto isWord = [&](std::size_t at) {
        if (at > 0 && IsWordChar(original[at - 1]))
            return false;
        const std::size_t end = at + sub.size();
        return end >= original.size() || !IsWordChar(original[end]);
    };
    // An empty range is answered here, which also guarantees that last is at least 1 for the `last
    // - 1` of the backward search.
    if (first >= last)
        return npos;
    if (!backward) {
        std::size_t from = first;
        while (from < last) {
            std::size_t at = text.find(sub, from);
            // Only the start of a match has to lie before `last`; its tail may reach beyond it.
            if (at == npos || at >= last)
                return npos;
            if (isWord(at))
                return at;
            // A rejected match is skipped as a whole. In "cat concat cat", a search for "cat" from
            // index 1 hits 7, is rejected because of the "n" before it, resumes at 10 and returns
            // 11.
            from = at + sub.size();
        }
        return npos;
    }
    std::size_t from = last - 1;
    while (true) {
        std::size_t at = text.rfind(sub, from);
        if (at == npos || at < first)
            return npos;
        if (isWord(at))
            return at;
        // Leaves before `at - 1` can wrap around to npos, which would restart the search at the
        // end of the text and never finish.
        if (at == 0)
            return npos;
        from = at - 1;
    }
}

} // namespace

// Uses the ctype facet of the given locale if there is one, otherwise the C library's current
// locale. A null locale is therefore valid and is what the class functions below pass on
// unchanged.
bool IsOfClass(char c, CharClass cls, const std::locale* locale)
{
    if (locale && std::has_facet<std::ctype<char>>(*locale))
        return std::use_facet<std::ctype<char>>(*locale).is(MaskOf(cls), c);
    return RuntimeIs(c, cls);
}

// ---- splitting

void SplitString(
    const std::string& text, StrVector& target, char separator, bool upperCase, std::size_t width)
{
    // Empty text adds nothing at all, whereas CutLines alone would report one empty line.
    if (text.empty())
        return;
    // A '\0' separator means "do not cut": the length 0 makes CutLines return the text as a single
    // line, which may still be wrapped.
    auto lines = CutLines(
        text, separator == '\0' ? 0 : 1, [&](std::size_t from) { return text.find(separator, from); });
    for (auto& line : lines)
        AppendWrapped(std::move(line), target, upperCase, width, false);
}

void SplitString(const std::string& text, StrVector& target, const std::string& separator, bool upperCase,
    std::size_t width)
{
    if (text.empty())
        return;
    // An empty separator has size 0 and so keeps the text as one line. It must not be searched
    // for, since an empty string is found at every position.
    auto lines
        = CutLines(text, separator.size(), [&](std::size_t from) { return text.find(separator, from); });
    for (auto& line : lines)
        AppendWrapped(std::move(line), target, upperCase, width, true);
}

void SplitByClass(const std::string& text, StrVector& target, CharClass cls, std::size_t pos,
    std::size_t count, const std::locale* locale, bool clearFirst)
{
    // Comes before the clear, so a bad position throws with the target still intact. It also clips
    // count, without which `pos + count` would wrap around for npos.
    CheckPos(text, pos, count);
    if (clearFirst)
        target.clear();
    const std::size_t end = pos + count;
    std::size_t i = pos;
    while (i < end) {
        // Skips the gap, then takes the longest run of members. Neighbouring gap characters
        // therefore produce no empty entries: "ab, 12;c" split by Alnum gives "ab", "12" and "c".
        while (i < end && !IsOfClass(text[i], cls, locale))
            ++i;
        const std::size_t start = i;
        while (i < end && IsOfClass(text[i], cls, locale))
            ++i;
        if (i > start)
            target.Append(text.substr(start, i - start));
    }
}

std::size_t FindClass(const std::string& text, CharClass cls, std::size_t pos, std::size_t count,
    const std::locale* locale, bool wantMember)
{
    // A position at or behind the end is not an error here, unlike in the functions that use
    // CheckPos; there is simply nothing to find.
    if (pos >= text.size())
        return npos;
    // Compares with the remaining length instead of adding pos and count, so a huge count cannot
    // overflow.
    const bool toEnd = count == npos || count >= text.size() - pos;
    const std::size_t end = toEnd ? text.size() : pos + count;
    for (std::size_t i = pos; i < end; ++i) {
        if (IsOfClass(text[i], cls, locale) == wantMember)
            return i;
    }
    // A fruitless search reports npos only if it reached the end of the text. If count stopped it
    // earlier, the result is the index just behind the window: looking for a Digit in "abc1" with
    // pos 0 and count 2 returns 2. Callers that pass a count must allow for both.
    return toEnd ? npos : end;
}

bool IsAllOfClass(
    CharClass cls, const std::string& text, std::size_t pos, std::size_t len, const std::locale* locale)
{
    CheckPos(text, pos, len);
    // An empty range is false, so the IsAll... wrappers below also answer false for empty text or
    // a position at its end.
    if (len == 0)
        return false;
    for (std::size_t i = pos; i < pos + len; ++i) {
        if (!IsOfClass(text[i], cls, locale))
            return false;
    }
    return true;
}

bool IsAllDigits(const std::string& text, std::size_t pos, std::size_t len, const std::locale* locale)
{
    return IsAllOfClass(CharClass::Digit, text, pos, len, locale);
}

bool IsAllPunct(const std::string& text, std::size_t pos, std::size_t len, const std::locale* locale)
{
    return IsAllOfClass(CharClass::Punct, text, pos, len, locale);
}

bool IsAllSpace(const std::string& text, std::size_t pos, std::size_t len, const std::locale* locale)
{
    return IsAllOfClass(CharClass::Space, text, pos, len, locale);
}

bool IsAllOfClasses(const std::vector<CharClass>& classes, const std::string& text, std::size_t pos,
    std::size_t len, const std::locale* locale)
{
    CheckPos(text, pos, len);
    // With an empty range the loop has nothing to reject and the answer is true, unlike in
    // IsAllOfClass. With an empty class list none_of is true for the first character, so any
    // non-empty range fails.
    for (std::size_t i = pos; i < pos + len; ++i) {
        const char c = text[i];
        if (std::none_of(
                classes.begin(), classes.end(), [&](CharClass cls) { return IsOfClass(c, cls, locale); }))
            return false;
    }
    return true;
}

// ---- comparing, counting, case

int CompareStr(const std::string& a, const std::string& b, bool ignoreCase)
{
    // Empty strings are settled before any conversion or comparison: empty equals empty and sorts
    // before everything else.
    if (a.empty())
        return b.empty() ? 0 : -1;
    if (b.empty())
        return 1;
    // Both sides go through the same upper-case conversion, so letters that differ only in case
    // compare as equal.
    if (ignoreCase)
        return Sign(StrToUpper(a).compare(StrToUpper(b)));
    return Sign(a.compare(b));
}

int CompareStr(const std::string& a, const std::string& b, const std::locale& locale, bool ignoreCase)
{
    // Without a collate facet, the order is the plain character order of the overload above.
    if (!std::has_facet<std::collate<char>>(locale))
        return CompareStr(a, b, ignoreCase);
    if (a.empty())
        return b.empty() ? 0 : -1;
    if (b.empty())
        return 1;
    const auto& collate = std::use_facet<std::collate<char>>(locale);
    // Collation follows the rules of the locale and not the byte values, so the order may differ
    // from that of the overload without a locale.
    if (!ignoreCase)
        return Sign(collate.compare(a.data(), a.data() + a.size(), b.data(), b.data() + b.size()));
    // The facet takes pointers, so the converted strings are held in variables that outlive the
    // call.
    const std::string ua = StrToUpper(a, locale);
    const std::string ub = StrToUpper(b, locale);
    return Sign(collate.compare(ua.data(), ua.data() + ua.size(), ub.data(), ub.data() + ub.size()));
}

std::size_t CountChar(const std::string& text, char c)
{
    // A '\0' is treated as "no character" and counts as 0, even if the text contains such bytes.
    if (c == '\0')
        return 0;
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

std::size_t CountStr(const std::string& text, const std::string& sub)
{
    // Needed for termination: an empty string is found at once, and `at + 0` would find it at the
    // same place forever.
    if (sub.empty())
        return 0;
    std::size_t n = 0;
    // Continues behind each match, so overlapping occurrences are not counted: "aa" occurs twice
    // in "aaaa", at 0 and 2.
    for (std::size_t at = text.find(sub); at != npos; at = text.find(sub, at + sub.size()))
        ++n;
    return n;
}

std::size_t CountAnyOf(const std::string& text, const std::string& set)
{
    if (set.empty())
        return 0;
    // Counts characters of the text and not members of the set, so repeating a character in the
    // set changes nothing.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [&](char c) { return set.find(c) != npos; }));
}

std::string StrToUpper(const std::string& text)
{
    return ConvertCase(text, true);
}

std::string StrToLower(const std::string& text)
{
    return ConvertCase(text, false);
}

std::string StrToUpper(const std::string& text, const std::locale& locale)
{
    return ConvertCase(text, locale, true);
}

std::string StrToLower(const std::string& text, const std::locale& locale)
{
    return ConvertCase(text, locale, false);
}

// ---- searching

std::size_t FindStr(const std::string& text, const std::string& sub, std::size_t pos, std::size_t len,
    bool ignoreCase, const std::locale* locale)
{
    if (!ignoreCase)
        return text.find(sub, pos);
    CheckPos(text, pos, len);
    std::size_t at = Upper(text.substr(pos, len), locale).find(StrToUpper(sub));
    // The search ran on a cut-out part, so its index is relative to pos and has to be shifted
    // back. npos must be kept apart, as adding pos to it would turn "not found" into a small
    // valid-looking index.
    return at == npos ? npos : pos + at;
}

std::size_t RFindStr(const std::string& text, const std::string& sub, std::size_t pos, std::size_t len,
    bool ignoreCase, const std::locale* locale)
{
    if (!ignoreCase)
        return text.rfind(sub, pos);
    CheckRevPos(text, pos, len);
    // CheckRevPos has limited len to pos, so this cannot go below zero. The window is [start,
    // pos), and the result is moved back by start.
    const std::size_t start = pos - len;
    std::size_t at = Upper(text.substr(start, len), locale).rfind(StrToUpper(sub));
    return at == npos ? npos : start + at;
}

std::size_t FindWord(const std::string& text, const std::string& sub, std::size_t pos, std::size_t len,
    bool ignoreCase, const std::locale* locale)
{
    // Answered before the range check, so an empty word gives npos even with a position that would
    // otherwise throw.
    if (sub.empty())
        return npos;
    CheckPos(text, pos, len);
    if (!ignoreCase)
        return WordSearch(text, text, sub, pos, pos + len, false);
    // The whole text is converted, not just the range, so that indices stay those of the original
    // and the word borders just outside the range can still be seen.
    return WordSearch(text, Upper(text, locale), StrToUpper(sub), pos, pos + len, false);
}

std::size_t RFindWord(const std::string& text, const std::string& sub, std::size_t pos, std::size_t len,
    bool ignoreCase, const std::locale* locale)
{
    if (sub.empty())
        return npos;
    CheckRevPos(text, pos, len);
    // The range ends at pos, so the last possible start of a match is pos - 1. With pos npos,
    // CheckRevPos has already replaced it by the text size.
    if (!ignoreCase)
        return WordSearch(text, text, sub, pos - len, pos, true);
    return WordSearch(text, Upper(text, locale), StrToUpper(sub), pos - len, pos, true);
}

// ---- trimming and stripping

std::string TrimLeft(const std::string& text, char c)
{
    // npos means that every character equals c, or that the text is empty; both give an empty
    // result.
    const std::size_t first = text.find_first_not_of(c);
    return first == npos ? std::string() : text.substr(first);
}

std::string TrimRight(const std::string& text, char c)
{
    const std::size_t last = text.find_last_not_of(c);
    return last == npos ? std::string() : text.substr(0, last + 1);
}

std::string Trim(const std::string& text, char c)
{
    return TrimRight(TrimLeft(text, c), c);
}

std::string TrimLeft(const std::string& text, const std::string& set)
{
    const std::size_t first = text.find_first_not_of(set);
    return first == npos ? std::string() : text.substr(first);
}

std::string TrimRight(const std::string& text, const std::string& set)
{
    const std::size_t last = text.find_last_not_of(set);
    return last == npos ? text : text.substr(0, last + 1);
}

std::string Trim(const std::string& text, const std::string& set)
{
    return TrimRight(TrimLeft(text, set), set);
}

std::string StripLeft(const std::string& text, const std::string& s)
{
    // An empty s matches everywhere without moving start, so the loop would never end.
    if (s.empty())
        return text;
    std::size_t start = 0;
    // Removes whole copies of s, where the trim functions treat their argument as a set of
    // characters: stripping "ab" from "ababc" leaves "c". start cannot pass the end, as it only
    // moves over text that matched.
    while (text.compare(start, s.size(), s) == 0)
        start += s.size();
    return text.substr(start);
}

std::string StripRight(const std::string& text, const std::string& s)
{
    if (s.empty())
        return text;
    std::size_t end = text.size();
    // The size test comes first because `end - s.size()` is unsigned and would wrap around once
    // less than one copy is left.
    while (end >= s.size() && text.compare(end - s.size(), s.size(), s) == 0)
        end -= s.size();
    return text.substr(0, end);
}

std::string Strip(const std::string& text, const std::string& s)
{
    // The left side goes first, which matters when copies overlap: stripping "aba" from "ababa"
    // leaves "ba", and the right side then finds nothing more.
    return StripRight(StripLeft(text, s), s);
}

// ---- replacing, tabs

std::string ReplaceAll(const std::string& text, const std::string& oldText, const std::string& newText,
    std::size_t pos, std::size_t len)
{
    // Nothing can change in these cases, so the text comes back before pos is checked. An empty
    // oldText also has to stop here because it would match without advancing.
    if (oldText == newText || oldText.empty())
        return text;
    CheckPos(text, pos, len);
    const std::size_t end = pos + len;
    std::string out = text.substr(0, pos);
    std::size_t current = pos;
    // A match must lie completely inside [pos, end); one that crosses the end stops the loop. The
    // search runs on the source text, so inserted text is never searched again and a newText
    // containing oldText is harmless.
    for (std::size_t at = text.find(oldText, current); at != npos && at + oldText.size() <= end;
         at = text.find(oldText, current)) {
        out.append(text, current, at - current).append(newText);
        current = at + oldText.size();
    }
    // Takes over everything behind the last match, including the part of the text beyond the
    // range.
    out.append(text, current, npos);
    return out;
}

std::string ExpandTabs(const std::string& text, std::size_t tabWidth, std::size_t from, std::size_t to)
{
    if (tabWidth == 0)
        return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // from and to are indices into the source text. A tab outside them is copied as it is and
        // counts as one column for the tabs that follow.
        if (text[i] != '\t' || i < from || i >= to) {
            out += text[i];
            continue;
        }
        // The length of the output so far is the current column. With width 4, "a\tb" has column 1
        // at the tab and gets 4 - 1 = 3 blanks; a tab already on a stop gets the full 4.
        out.append(tabWidth - out.size() % tabWidth, ' ');
    }
    return out;
}

std::string ExpandTabs(const std::string& text, std::size_t tabWidth, const std::string& lineSeparator)
{
    // Each line is expanded on its own so that columns restart at 0 after a separator. Putting the
    // separators back between the lines restores the text exactly, including one at its end.
    auto lines = CutLines(
        text, lineSeparator.size(), [&](std::size_t from) { return text.find(lineSeparator, from); });
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += lineSeparator;
        out += ExpandTabs(lines[i], tabWidth, 0, npos);
    }
    return out;
}

// ---- range checks

void CheckPos(const std::string& text, std::size_t pos, std::size_t& len)
{
    const std::size_t size = text.size();
    // pos equal to the size is allowed and leaves an empty range. Only a position beyond it
    // throws.
    if (pos > size)
        throw KvoExceptBaseArg(10, KVO_POS, StrVector(text) << "\r\npos, size: " << pos << size);
    // Written as a subtraction, which is free of overflow once pos is known to be at most size.
    // Size 5, pos 3 and len 10 give len 2. Afterwards pos + len is at most size, and callers
    // depend on that for their loops.
    if (len == npos || len > size - pos)
        len = size - pos;
}

void CheckRevPos(const std::string& text, std::size_t& pos, std::size_t& len)
{
    const std::size_t size = text.size();
    // npos stands for the end of the text and is replaced in the caller's variable, so the caller
    // can go on calculating with pos.
    if (pos == npos)
        pos = size;
    if (pos > size)
        throw KvoExceptBaseArg(10, KVO_POS, StrVector(text) << "\r\npos, size: " << pos << size);
    // The range lies before pos, so its length is limited by pos and not by what follows: size 5,
    // pos 4 and len 10 give len 4, the range [0, 4).
    if (len == npos || len > pos)
        len = pos;
}

void CheckIterRange(
    const std::string& target, std::string::const_iterator start, std::string::const_iterator end)
{
    // Compared as addresses: the pair may point outside the target, which is what is checked.
    const std::less<const char*> before;
    const char* b = std::to_address(target.begin());
    const char* e = std::to_address(target.end());
    const char* s = std::to_address(start);
    const char* f = std::to_address(end);
    if (before(s, b))
        ThrowRange(11, "startIt < target.begin()");
    if (before(e, s))
        ThrowRange(10, "startIt > target.end()");
    if (before(e, f))
        ThrowRange(10, "endIt > target.end()");
    // Equal iterators pass, so an empty range is valid anywhere from begin to end.
    if (before(f, s))
        ThrowRange(10, "endIt < startIt");
}

} // namespace kvoutils

// ---- kvString

namespace {

constexpr std::size_t kFormatStep = 1000;

// The printf result in a buffer that starts at kFormatStep bytes and grows in steps of
// kFormatStep until the text fits.
std::string FormatText(const char* format, va_list ap)
{
    if (!format)
        return std::string();
    std::vector<char> buffer(kFormatStep);
    while (true) {
        // vsnprintf uses up the argument list it is given. Each pass needs a fresh copy, since a
        // second pass over the same list would be undefined.
        va_list copy;
        va_copy(copy, ap);
        const int n = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (n < 0)
            throw KvoExceptSys(errno, KVO_POS, StrVector(format));
        const auto needed = static_cast<std::size_t>(n);
        // The returned length excludes the closing zero, so it must be strictly smaller than the
        // buffer. 999 characters fit into 1000 bytes; 1000 do not, and the next size is (1000 /
        // 1000 + 1) * 1000 = 2000. Because vsnprintf reports the full length even when it
        // truncates, the second pass has enough room.
        if (needed < buffer.size())
            return std::string(buffer.data(), needed);
        buffer.resize((needed / kFormatStep + 1) * kFormatStep);
    }
}

template <class U> std::string RadixText(U magnitude, bool negative, int radix)
{
    // The limits match the 36 digits in the table below; a radix of 1 would also never bring the
    // value down to 0. The code differs by side: 11 for too small, 10 for too large.
    if (radix < 2)
        throw KvoExceptBaseArg(11, KVO_POS, StrVector("radix: ") << radix);
    if (radix > 36)
        throw KvoExceptBaseArg(10, KVO_POS, StrVector("radix: ") << radix);
    const auto base = static_cast<U>(radix);
    std::string digits;
    // Yields the lowest digit first: 26 in radix 16 gives "a", then "1", and the reversal makes it
    // "1a". The test stands at the end so that 0 still produces one digit. The sign is added last
    // for the same reason, as it moves to the front.
    do {
        digits += "0123456789abcdefghijklmnopqrstuvwxyz"[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    if (negative)
        digits += '-';
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// Radix 10 keeps the sign; other radices show the two's-complement bits of the same width.
template <class S> std::string SignedRadixText(S value, int radix)
{
    using U = std::make_unsigned_t<S>;
    // Negating in the unsigned type avoids the overflow that -value would have for the smallest
    // value. -5 becomes the magnitude 5 and prints as "-5", whereas in radix 16 a 32-bit -1 shows
    // as "ffffffff".
    if (radix == 10 && value < 0)
        return RadixText(static_cast<U>(U(0) - static_cast<U>(value)), true, radix);
    return RadixText(static_cast<U>(value), false, radix);
}

} // namespace

kvString::kvString(const std::locale& locale, const std::string& s)
    : std::string(s)
    , locale_(std::make_unique<std::locale>(locale))
{
}

// The locale is cloned and not shared, so a later SetLocale on one object does not affect the
// other. A source without its own locale gives a copy without one.
kvString::kvString(const kvString& other)
    : std::string(other)
    , locale_(other.locale_ ? std::make_unique<std::locale>(*other.locale_) : nullptr)
{
}

kvString::~kvString() = default;

void kvString::SetLocale(const std::locale& locale)
{
    if (locale_)
        *locale_ = locale;
    else
        locale_ = std::make_unique<std::locale>(locale);
}

// Drops the object's own locale, after which it follows the global one again.
void kvString::SetLocale()
{
    locale_.reset();
}

// Without an own locale this is the global locale at the time of the call, so comparisons and case
// conversions of such an object change when the program sets another global locale.
std::locale kvString::GetLocale() const
{
    return locale_ ? *locale_ : std::locale();
}

kvString& kvString::operator=(const kvString& other)
{
    if (this == &other)
        return *this;
    // The clone is made before anything is modified. If it or the text assignment throws, the
    // object still has its old locale.
    auto locale = other.locale_ ? std::make_unique<std::locale>(*other.locale_) : nullptr;
    std::string::operator=(other);
    locale_ = std::move(locale);
    return *this;
}

// Replaces the text only and keeps the locale. Many methods below end in this assignment, which is
// why trimming, replacing or formatting does not lose it.
kvString& kvString::operator=(const std::string& s)
{
    std::string::operator=(s);
    return *this;
}

kvString& kvString::operator=(const char* s)
{
    // A null pointer gives an empty string; passing it on to std::string would be undefined.
    std::string::operator=(s ? s : "");
    return *this;
}

kvString& kvString::operator=(char c)
{
    std::string::operator=(c);
    return *this;
}

kvString& kvString::Assign(int value, int radix)
{
    return *this = SignedRadixText(value, radix);
}

kvString& kvString::Assign(long value, int radix)
{
    return *this = SignedRadixText(value, radix);
}

kvString& kvString::Assign(unsigned long value, int radix)
{
    return *this = RadixText(value, false, radix);
}

kvString& kvString::Assign(bool value)
{
    return *this = value ? "1" : "0";
}

kvString& kvString::Append(const kvString& s)
{
    append(s);
    return *this;
}
kvString& kvString::Append(const std::string& s)
{
    append(s);
    return *this;
}
kvString& kvString::Append(const char* s)
{
    // A null pointer adds nothing.
    if (s)
        append(s);
    return *this;
}
kvString& kvString::Append(char c)
{
    push_back(c);
    return *this;
}
kvString& kvString::Append(short value)
{
    return Append(std::to_string(static_cast<int>(value)));
}
kvString& kvString::Append(unsigned short value)
{
    return Append(std::to_string(static_cast<unsigned>(value)));
}
kvString& kvString::Append(int value)
{
    return Append(std::to_string(value));
}
kvString& kvString::Append(unsigned int value)
{
    return Append(std::to_string(value));
}
kvString& kvString::Append(long value)
{
    return Append(std::to_string(value));
}
kvString& kvString::Append(unsigned long value)
{
    return Append(std::to_string(value));
}
kvString& kvString::Append(long long value)
{
    return Append(std::to_string(value));
}
kvString& kvString::Append(unsigned long long value)
{
    return Append(std::to_string(value));
}

kvString& kvString::Format(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text;
    try {
        // The text is complete before the object changes, so arguments may point into this
        // string's own buffer, as in formatting it into itself. The catch block exists because
        // va_end is required on every way out, including a failed format. A null format clears the
        // string.
        text = FormatText(format, ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    return *this = text;
}

kvString& kvString::AppendFormat(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text;
    try {
        text = FormatText(format, ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    // Uses the same sequence as Format but adds to the text, so a null format leaves it as it was.
    return Append(text);
}

kvString kvString::FormatCopy(const char* format, ...) const
{
    va_list ap;
    va_start(ap, format);
    // The copy serves to carry the locale over; its text is replaced by the formatted one.
    kvString copy(*this);
    try {
        copy = FormatText(format, ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    return copy;
}

kvString kvString::AppendFormatCopy(const char* format, ...) const
{
    va_list ap;
    va_start(ap, format);
    kvString copy(*this);
    try {
        copy.Append(FormatText(format, ap));
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    return copy;
}

bool kvString::operator==(const kvString& other) const
{
    const std::locale mine = GetLocale();
    // Objects with different locales are never equal, even with the same characters. Order treats
    // that case differently and throws.
    if (mine != other.GetLocale())
        return false;
    // Equality is that of the locale's collation and not a byte comparison, so it agrees with
    // Order returning 0.
    return kvoutils::CompareStr(*this, other, mine) == 0;
}

bool kvString::operator==(const std::string& other) const
{
    // A plain string has no locale, so this object's locale alone decides.
    return Compare(other) == 0;
}

int kvString::Compare(const std::string& other, bool ignoreCase) const
{
    return kvoutils::CompareStr(*this, other, GetLocale(), ignoreCase);
}

int kvString::Order(const kvString& other) const
{
    const std::locale mine = GetLocale();
    const std::locale theirs = other.GetLocale();
    // No order is defined between two locales, so this throws instead of returning a value that a
    // sort could take as meaningful.
    if (mine != theirs)
        throw KvoExceptBaseArg(
            4, KVO_POS, StrVector("value1.locale: ") << mine.name() << "  value2.locale: " << theirs.name());
    return kvoutils::CompareStr(*this, other, mine);
}

std::size_t kvString::Find(const std::string& sub, std::size_t pos, bool ignoreCase) const
{
    // Held in a variable because FindStr takes its address. The qualified call below is needed as
    // well: the members of this class hide free functions of the same name. Both apply to the
    // wrappers that follow.
    const std::locale locale = GetLocale();
    return kvoutils::FindStr(*this, sub, pos, npos, ignoreCase, &locale);
}

std::size_t kvString::RFind(const std::string& sub, std::size_t pos, bool ignoreCase) const
{
    const std::locale locale = GetLocale();
    return kvoutils::RFindStr(*this, sub, pos, npos, ignoreCase, &locale);
}

std::size_t kvString::FindWord(
    const std::string& sub, std::size_t pos, std::size_t len, bool ignoreCase) const
{
    const std::locale locale = GetLocale();
    return kvoutils::FindWord(*this, sub, pos, len, ignoreCase, &locale);
}

std::size_t kvString::RFindWord(
    const std::string& sub, std::size_t pos, std::size_t len, bool ignoreCase) const
{
    const std::locale locale = GetLocale();
    return kvoutils::RFindWord(*this, sub, pos, len, ignoreCase, &locale);
}

std::size_t kvString::CountChar(char c) const
{
    return kvoutils::CountChar(*this, c);
}

std::size_t kvString::CountStr(const std::string& sub) const
{
    return kvoutils::CountStr(*this, sub);
}

kvString& kvString::ToUpper(std::size_t pos, std::size_t len, bool useLocale)
{
    // Clips len, so that substr and replace cover the same characters. Case conversion keeps the
    // length, and text outside the range does not move.
    CheckPos(pos, len);
    const std::string part = substr(pos, len);
    replace(pos, len, useLocale ? kvoutils::StrToUpper(part, GetLocale()) : kvoutils::StrToUpper(part));
    return *this;
}

kvString& kvString::ToLower(std::size_t pos, std::size_t len, bool useLocale)
{
    CheckPos(pos, len);
    const std::string part = substr(pos, len);
    replace(pos, len, useLocale ? kvoutils::StrToLower(part, GetLocale()) : kvoutils::StrToLower(part));
    return *this;
}

kvString kvString::ToUpperCopy(std::size_t pos, std::size_t len, bool useLocale) const
{
    // Works on a temporary copy, which also brings the locale that the conversion uses when
    // useLocale is set.
    return kvString(*this).ToUpper(pos, len, useLocale);
}

kvString kvString::ToLowerCopy(std::size_t pos, std::size_t len, bool useLocale) const
{
    return kvString(*this).ToLower(pos, len, useLocale);
}

kvString& kvString::TrimLeft(char c)
{
    return *this = kvoutils::TrimLeft(*this, c);
}
kvString& kvString::TrimRight(char c)
{
    return *this = kvoutils::TrimRight(*this, c);
}
kvString& kvString::Trim(char c)
{
    return *this = kvoutils::Trim(*this, c);
}
kvString& kvString::TrimLeft(const std::string& set)
{
    return *this = kvoutils::TrimLeft(*this, set);
}
kvString& kvString::TrimRight(const std::string& set)
{
    return *this = kvoutils::TrimRight(*this, set);
}
kvString& kvString::Trim(const std::string& set)
{
    return *this = kvoutils::Trim(*this, set);
}
kvString& kvString::StripLeft(const std::string& s)
{
    return *this = kvoutils::StripLeft(*this, s);
}
kvString& kvString::StripRight(const std::string& s)
{
    return *this = kvoutils::StripRight(*this, s);
}
kvString& kvString::Strip(const std::string& s)
{
    return *this = kvoutils::Strip(*this, s);
}

kvString kvString::TrimLeftCopy(char c) const
{
    return kvString(*this).TrimLeft(c);
}
kvString kvString::TrimRightCopy(char c) const
{
    return kvString(*this).TrimRight(c);
}
kvString kvString::TrimCopy(char c) const
{
    return kvString(*this).Trim(c);
}
kvString kvString::TrimLeftCopy(const std::string& set) const
{
    return kvString(*this).TrimLeft(set);
}
kvString kvString::TrimRightCopy(const std::string& set) const
{
    return kvString(*this).TrimRight(set);
}
kvString kvString::TrimCopy(const std::string& set) const
{
    return kvString(*this).Trim(set);
}
kvString kvString::StripLeftCopy(const std::string& s) const
{
    return kvString(*this).StripLeft(s);
}
kvString kvString::StripRightCopy(const std::string& s) const
{
    return kvString(*this).StripRight(s);
}
kvString kvString::StripCopy(const std::string& s) const
{
    return kvString(*this).Strip(s);
}

kvString& kvString::Replace(
    const std::string& oldText, const std::string& newText, std::size_t pos, std::size_t len, bool ignoreCase)
{
    if (oldText == newText || oldText.empty())
        return *this;
    CheckPos(pos, len);
    const std::size_t end = pos + len;
    std::string out = substr(0, pos);
    std::size_t current = pos;
    // Find honours ignoreCase with this object's locale. For "aXbXc" with "X" to "--", pos 2 and
    // len 2, end is 4: the match at 3 is replaced, the first "X" before pos is kept, and the
    // result is "aXb--c". The object stays unchanged until the final assignment, so the indices
    // remain valid throughout.
    for (std::size_t at = Find(oldText, current, ignoreCase); at != npos && at + oldText.size() <= end;
         at = Find(oldText, current, ignoreCase)) {
        out.append(*this, current, at - current).append(newText);
        current = at + oldText.size();
    }
    out.append(*this, current, npos);
    return *this = out;
}

kvString kvString::ReplaceCopy(const std::string& oldText, const std::string& newText, std::size_t pos,
    std::size_t len, bool ignoreCase) const
{
    return kvString(*this).Replace(oldText, newText, pos, len, ignoreCase);
}

void kvString::CheckPos(std::size_t pos, std::size_t& len) const
{
    kvoutils::CheckPos(*this, pos, len);
}

void kvString::CheckRevPos(std::size_t& pos, std::size_t& len) const
{
    kvoutils::CheckRevPos(*this, pos, len);
}

void kvString::CheckIterRange(const_iterator start, const_iterator end) const
{
    const std::less<const char*> before;
    const char* b = std::to_address(begin());
    // The parameter named end hides the method, so this-> is needed to reach it.
    const char* e = std::to_address(this->end());
    const char* s = std::to_address(start);
    const char* f = std::to_address(end);
    if (before(s, b))
        throw KvoExceptBaseArg(11, KVO_POS, StrVector("startIt < begin()"));
    if (before(e, s))
        throw KvoExceptBaseArg(10, KVO_POS, StrVector("startIt > end()"));
    if (before(e, f))
        throw KvoExceptBaseArg(10, KVO_POS, StrVector("endIt > end()"));
    if (before(f, s))
        throw KvoExceptBaseArg(10, KVO_POS, StrVector("endIt < startIt"));
}
