#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <locale>
#include <memory>
#include <string>
#include <vector>

// Vectors with checked element access, the string vector used for message arguments and
// name lists, the string that carries its own locale, and the free string functions.
// Positions and lengths count bytes; a length of npos means up to the end of the text.

// Throws KvVectorExcept (code 17); kept out of line so this header does not need the
// exception family.
[[noreturn]] void KvThrowVectorExcept();

template <class T> class KvVector : public std::vector<T> {
public:
    using std::vector<T>::vector;
    KvVector() = default;
    KvVector(const KvVector&) = default;
    KvVector(KvVector&&) noexcept = default;
    KvVector& operator=(const KvVector&) = default;
    KvVector& operator=(KvVector&&) noexcept = default;
    virtual ~KvVector() = default;

    // Checked access: an index not below the size throws KvVectorExcept.
    T& operator[](std::size_t index)
    {
        if (index >= this->size())
            KvThrowVectorExcept();
        return std::vector<T>::operator[](index);
    }
    const T& operator[](std::size_t index) const
    {
        if (index >= this->size())
            KvThrowVectorExcept();
        return std::vector<T>::operator[](index);
    }
    T& at(std::size_t index) { return (*this)[index]; }
    const T& at(std::size_t index) const { return (*this)[index]; }
};

class StrVector : public KvVector<std::string> {
public:
    StrVector() = default;
    StrVector(const StrVector&) = default;
    StrVector(StrVector&&) noexcept = default;
    StrVector& operator=(const StrVector&) = default;
    StrVector& operator=(StrVector&&) noexcept = default;
    ~StrVector() override = default;

    explicit StrVector(const char* s) { Append(s); }
    explicit StrVector(const std::string& s) { Append(s); }
    // One element holding the integer as decimal text.
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) explicit StrVector(I value) { Append(value); }
    explicit StrVector(double value) { Append(value); }
    StrVector(std::initializer_list<std::string> items)
        : KvVector<std::string>(items)
    {
    }

    // Appends return the vector, so appends chain: v.Append("a").Append(12).
    StrVector& Append(const char* s);
    StrVector& Append(const std::string& s);
    StrVector& Append(short value);
    StrVector& Append(unsigned short value);
    StrVector& Append(int value);
    StrVector& Append(unsigned int value);
    StrVector& Append(long value);
    StrVector& Append(unsigned long value);
    StrVector& Append(long long value);
    StrVector& Append(unsigned long long value);
    StrVector& Append(float value);
    // The number formatter's text with precision -1 and the global locale.
    StrVector& Append(double value);

    template <class V> StrVector& operator<<(const V& value) { return Append(value); }

    // Clears the vector and appends the one string.
    StrVector& operator=(const std::string& s);
    StrVector& Assign(const std::string& s) { return *this = s; }
};

// A standard string that may carry its own locale. The locale is used for comparison, case
// conversion and the decimal point of numbers; without one, the global locale at the time
// of each operation is used. Every changing operation returns *this; its ...Copy form
// leaves the object alone and returns the changed copy (with the same locale).
class kvString : public std::string {
public:
    static constexpr std::size_t npos = std::string::npos;

    kvString() = default;
    kvString(const std::string& s)
        : std::string(s)
    {
    }
    kvString(const char* s)
        : std::string(s ? s : "")
    {
    }
    kvString(const std::locale& locale, const std::string& s);
    kvString(const kvString& other);
    kvString(kvString&& other) noexcept = default;
    virtual ~kvString();

    // ---- locale
    void SetLocale(const std::locale& locale);
    // Drops the own locale: the global locale applies again.
    void SetLocale();
    bool HasLocale() const { return locale_ != nullptr; }
    // The own locale, or the global locale when there is none.
    std::locale GetLocale() const;

    // ---- assignment (text and locale from a kvString; the other forms keep the locale)
    kvString& operator=(const kvString& other);
    kvString& operator=(kvString&& other) noexcept = default;
    kvString& operator=(const std::string& s);
    kvString& operator=(const char* s);
    kvString& operator=(char c);
    // Integer in radix 2 to 36 (lower-case digits). Radix 10 writes a sign; the other radices
    // write the bits of the value's own width, as the C runtime's integer-to-text conversion
    // does. A radix outside 2..36 throws KvoExceptBaseArg 11 (below) or 10 (above).
    kvString& Assign(int value, int radix = 10);
    kvString& Assign(long value, int radix = 10);
    kvString& Assign(unsigned long value, int radix = 10);
    // The number formatter's text with `precision` decimals (-1: significant digits only),
    // with the decimal point of GetLocale().
    kvString& Assign(double value, int precision);
    // "1" or "0".
    kvString& Assign(bool value);
    template <class... A> [[nodiscard]] kvString AssignCopy(const A&... a) const
    {
        kvString c(*this);
        c.Assign(a...);
        return c;
    }

    // ---- appending; numbers as decimal text, a double as the number formatter's text with
    // precision -1 and the decimal point of GetLocale()
    kvString& Append(const kvString& s);
    kvString& Append(const std::string& s);
    kvString& Append(const char* s);
    kvString& Append(char c);
    kvString& Append(short value);
    kvString& Append(unsigned short value);
    kvString& Append(int value);
    kvString& Append(unsigned int value);
    kvString& Append(long value);
    kvString& Append(unsigned long value);
    kvString& Append(long long value);
    kvString& Append(unsigned long long value);
    kvString& Append(double value);
    kvString& operator+=(const std::string& s) { return Append(s); }
    kvString& operator+=(const char* s) { return Append(s); }
    kvString& operator+=(char c) { return Append(c); }
    template <class V> kvString& operator<<(const V& value) { return Append(value); }
    template <class V> [[nodiscard]] kvString AppendCopy(const V& value) const
    {
        kvString c(*this);
        c.Append(value);
        return c;
    }

    // ---- printf-style formatting without a limit on the length of the result; an encoding
    // error of the formatter throws KvoExceptSys and leaves the text unchanged
    kvString& Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    kvString& AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    [[nodiscard]] kvString FormatCopy(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    [[nodiscard]] kvString AppendFormatCopy(const char* format, ...) const
        __attribute__((format(printf, 2, 3)));

    // ---- comparison by the collation of the effective locale. Two kvStrings with different
    // effective locales are never equal, and ordering them throws KvoExceptBaseArg 4.
    bool operator==(const kvString& other) const;
    bool operator==(const std::string& other) const;
    bool operator==(const char* other) const { return *this == std::string(other ? other : ""); }
    bool operator!=(const kvString& other) const { return !(*this == other); }
    bool operator!=(const std::string& other) const { return !(*this == other); }
    bool operator!=(const char* other) const { return !(*this == other); }
    bool operator<(const kvString& other) const { return Order(other) < 0; }
    bool operator>(const kvString& other) const { return Order(other) > 0; }
    bool operator<=(const kvString& other) const { return Order(other) <= 0; }
    bool operator>=(const kvString& other) const { return Order(other) >= 0; }
    bool operator<(const std::string& other) const { return Compare(other) < 0; }
    bool operator>(const std::string& other) const { return Compare(other) > 0; }
    bool operator<=(const std::string& other) const { return Compare(other) <= 0; }
    bool operator>=(const std::string& other) const { return Compare(other) >= 0; }
    bool operator<(const char* other) const { return Compare(other ? other : "") < 0; }
    bool operator>(const char* other) const { return Compare(other ? other : "") > 0; }
    bool operator<=(const char* other) const { return Compare(other ? other : "") <= 0; }
    bool operator>=(const char* other) const { return Compare(other ? other : "") >= 0; }
    friend bool operator<(const char* a, const kvString& b) { return b > a; }
    friend bool operator>(const char* a, const kvString& b) { return b < a; }
    friend bool operator<=(const char* a, const kvString& b) { return b >= a; }
    friend bool operator>=(const char* a, const kvString& b) { return b <= a; }
    friend bool operator<(const std::string& a, const kvString& b) { return b.Compare(a) > 0; }
    friend bool operator>(const std::string& a, const kvString& b) { return b.Compare(a) < 0; }
    friend bool operator<=(const std::string& a, const kvString& b) { return b.Compare(a) >= 0; }
    friend bool operator>=(const std::string& a, const kvString& b) { return b.Compare(a) <= 0; }
    // CompareStr of the text and `other` by the effective locale: below, at or above 0.
    int Compare(const std::string& other, bool ignoreCase = false) const;

    // ---- searching (FindStr, RFindStr, FindWord, RFindWord with the effective locale)
    std::size_t Find(const std::string& sub, std::size_t pos = 0, bool ignoreCase = false) const;
    std::size_t RFind(const std::string& sub, std::size_t pos = npos, bool ignoreCase = false) const;
    std::size_t FindWord(
        const std::string& sub, std::size_t pos = 0, std::size_t len = npos, bool ignoreCase = false) const;
    std::size_t RFindWord(const std::string& sub, std::size_t pos = npos, std::size_t len = npos,
        bool ignoreCase = false) const;
    std::size_t CountChar(char c) const;
    std::size_t CountStr(const std::string& sub) const;

    // ---- case of a range checked by CheckPos: with useLocale by the effective locale's
    // case facet, else by the C runtime's toupper/tolower
    kvString& ToUpper(std::size_t pos = 0, std::size_t len = npos, bool useLocale = true);
    kvString& ToLower(std::size_t pos = 0, std::size_t len = npos, bool useLocale = true);
    [[nodiscard]] kvString ToUpperCopy(
        std::size_t pos = 0, std::size_t len = npos, bool useLocale = true) const;
    [[nodiscard]] kvString ToLowerCopy(
        std::size_t pos = 0, std::size_t len = npos, bool useLocale = true) const;

    // ---- trimming and stripping, as the free functions of the same names
    kvString& TrimLeft(char c = ' ');
    kvString& TrimRight(char c = ' ');
    kvString& Trim(char c = ' ');
    kvString& TrimLeft(const std::string& set);
    kvString& TrimRight(const std::string& set);
    kvString& Trim(const std::string& set);
    kvString& StripLeft(const std::string& s);
    kvString& StripRight(const std::string& s);
    kvString& Strip(const std::string& s);
    [[nodiscard]] kvString TrimLeftCopy(char c = ' ') const;
    [[nodiscard]] kvString TrimRightCopy(char c = ' ') const;
    [[nodiscard]] kvString TrimCopy(char c = ' ') const;
    [[nodiscard]] kvString TrimLeftCopy(const std::string& set) const;
    [[nodiscard]] kvString TrimRightCopy(const std::string& set) const;
    [[nodiscard]] kvString TrimCopy(const std::string& set) const;
    [[nodiscard]] kvString StripLeftCopy(const std::string& s) const;
    [[nodiscard]] kvString StripRightCopy(const std::string& s) const;
    [[nodiscard]] kvString StripCopy(const std::string& s) const;

    // ---- replacing: every occurrence of `oldText` lying wholly inside the window (pos, len)
    // becomes `newText`; the occurrences are found as by Find with ignoreCase
    kvString& Replace(const std::string& oldText, const std::string& newText, std::size_t pos = 0,
        std::size_t len = npos, bool ignoreCase = false);
    [[nodiscard]] kvString ReplaceCopy(const std::string& oldText, const std::string& newText,
        std::size_t pos = 0, std::size_t len = npos, bool ignoreCase = false) const;

    // ---- range checks of the own text, as the free functions; the member iterator check
    // names its arguments "startIt < begin()", "startIt > end()", "endIt > end()" and
    // "endIt < startIt"
    void CheckPos(std::size_t pos, std::size_t& len) const;
    void CheckRevPos(std::size_t& pos, std::size_t& len) const;
    void CheckIterRange(const_iterator start, const_iterator end) const;

private:
    int Order(const kvString& other) const;
    const std::locale* LocaleOrNull() const { return locale_.get(); }
    std::string NumberText(double value, int precision) const;

    std::unique_ptr<std::locale> locale_;
};

namespace kvoutils {

// The standard character classes. A class is tested with the ctype facet of the given
// locale, or with the C runtime's classification functions when no locale is given or the
// locale has no ctype facet.
enum class CharClass { Upper, Lower, Digit, Punct, Control, Space, HexDigit, Alpha, Alnum, Graph, Print };

[[nodiscard]] bool IsOfClass(char c, CharClass cls, const std::locale* locale = nullptr);

// Splits `text` into lines at each separator and appends them to `target` (the separator is
// not kept; a separator at the end gives a last, empty line; a zero character or an empty
// separator keeps the text as one line; an empty text appends nothing). With upperCase each
// piece is upper-cased (C runtime). A non-zero `width` wraps longer lines into pieces of at
// most `width` characters, preferring to cut at the last blank no further than a tolerance
// before `width` (20 % truncated for the character form, 30 % rounded for the string form).
// After a cut the character form drops one white-space character, the string form every
// blank and tab.
void SplitString(const std::string& text, StrVector& target, char separator, bool upperCase = false,
    std::size_t width = 0);
void SplitString(const std::string& text, StrVector& target, const std::string& separator,
    bool upperCase = false, std::size_t width = 0);

// Appends each maximal run of characters of `cls` inside the window (checked by CheckPos).
void SplitByClass(const std::string& text, StrVector& target, CharClass cls, std::size_t pos = 0,
    std::size_t count = std::string::npos, const std::locale* locale = nullptr, bool clearFirst = false);

// Position of the first character of the window that is (wantMember) or is not of `cls`.
// None: npos when the window reaches the end of the text, else the position after it.
[[nodiscard]] std::size_t FindClass(const std::string& text, CharClass cls, std::size_t pos = 0,
    std::size_t count = std::string::npos, const std::locale* locale = nullptr, bool wantMember = true);

// True when the window (checked by CheckPos) is not empty and all of it is of `cls`.
[[nodiscard]] bool IsAllOfClass(CharClass cls, const std::string& text, std::size_t pos = 0,
    std::size_t len = std::string::npos, const std::locale* locale = nullptr);
[[nodiscard]] bool IsAllDigits(const std::string& text, std::size_t pos = 0,
    std::size_t len = std::string::npos, const std::locale* locale = nullptr);
[[nodiscard]] bool IsAllPunct(const std::string& text, std::size_t pos = 0,
    std::size_t len = std::string::npos, const std::locale* locale = nullptr);
[[nodiscard]] bool IsAllSpace(const std::string& text, std::size_t pos = 0,
    std::size_t len = std::string::npos, const std::locale* locale = nullptr);
// True when every character of the window (checked by CheckPos) is of at least one of the
// classes; an empty window gives true.
[[nodiscard]] bool IsAllOfClasses(const std::vector<CharClass>& classes, const std::string& text,
    std::size_t pos = 0, std::size_t len = std::string::npos, const std::locale* locale = nullptr);

// -1, 0 or 1. An empty text sorts before every other. With ignoreCase both texts are
// upper-cased first. Without a locale the bytes are compared; with one, its collation
// (the byte comparison when the locale has no collate facet).
[[nodiscard]] int CompareStr(const std::string& a, const std::string& b, bool ignoreCase = false);
[[nodiscard]] int CompareStr(
    const std::string& a, const std::string& b, const std::locale& locale, bool ignoreCase = false);

// Occurrences of `c` (0 for the zero character); non-overlapping occurrences of `sub`
// from the left (0 for an empty sub); characters of `text` that are in `set`.
[[nodiscard]] std::size_t CountChar(const std::string& text, char c);
[[nodiscard]] std::size_t CountStr(const std::string& text, const std::string& sub);
[[nodiscard]] std::size_t CountAnyOf(const std::string& text, const std::string& set);

// Case-converted copies: by the C runtime's rules, or by the locale's ctype facet.
[[nodiscard]] std::string StrToUpper(const std::string& text);
[[nodiscard]] std::string StrToLower(const std::string& text);
[[nodiscard]] std::string StrToUpper(const std::string& text, const std::locale& locale);
[[nodiscard]] std::string StrToLower(const std::string& text, const std::locale& locale);

// Without ignoreCase: the standard find (rfind) of `sub` from `pos`; `len` is not used.
// With ignoreCase: the window (CheckPos; for RFindStr the `len` characters before `pos`,
// CheckRevPos) is upper-cased (by the locale when given) and searched for the upper-cased
// `sub`; a hit lies wholly inside the window. Result: position in `text`, or npos.
[[nodiscard]] std::size_t FindStr(const std::string& text, const std::string& sub, std::size_t pos = 0,
    std::size_t len = std::string::npos, bool ignoreCase = false, const std::locale* locale = nullptr);
[[nodiscard]] std::size_t RFindStr(const std::string& text, const std::string& sub,
    std::size_t pos = std::string::npos, std::size_t len = std::string::npos, bool ignoreCase = false,
    const std::locale* locale = nullptr);
// The first (last) occurrence of `sub` that starts inside the window and stands as a whole
// word: the characters just before and after it in `text` are absent or not alphanumeric.
// npos for an empty sub or when there is none. The window is checked as by FindStr.
[[nodiscard]] std::size_t FindWord(const std::string& text, const std::string& sub, std::size_t pos = 0,
    std::size_t len = std::string::npos, bool ignoreCase = false, const std::locale* locale = nullptr);
[[nodiscard]] std::size_t RFindWord(const std::string& text, const std::string& sub,
    std::size_t pos = std::string::npos, std::size_t len = std::string::npos, bool ignoreCase = false,
    const std::locale* locale = nullptr);

// Remove the leading, trailing or both runs of `c`, or of characters of `set`.
// TrimRight by a set returns a text made only of set characters unchanged; every other form
// makes it empty.
[[nodiscard]] std::string TrimLeft(const std::string& text, char c);
[[nodiscard]] std::string TrimRight(const std::string& text, char c);
[[nodiscard]] std::string Trim(const std::string& text, char c);
[[nodiscard]] std::string TrimLeft(const std::string& text, const std::string& set);
[[nodiscard]] std::string TrimRight(const std::string& text, const std::string& set);
[[nodiscard]] std::string Trim(const std::string& text, const std::string& set);
// Remove `s` from the start (end, both) as many times as it occurs there in a row.
[[nodiscard]] std::string StripLeft(const std::string& text, const std::string& s);
[[nodiscard]] std::string StripRight(const std::string& text, const std::string& s);
[[nodiscard]] std::string Strip(const std::string& text, const std::string& s);

// Every occurrence of `oldText` lying wholly inside the window (pos, len; CheckPos) is
// replaced by `newText`, scanning from the left; the rest of the text is kept. An empty
// `oldText`, or one equal to `newText`, returns the text unchanged.
[[nodiscard]] std::string ReplaceAll(const std::string& text, const std::string& oldText,
    const std::string& newText, std::size_t pos = 0, std::size_t len = std::string::npos);

// Expands the tabs at positions from `from` up to before `to` of one line to blanks, up to
// the next multiple of `tabWidth` of the output's length (a full `tabWidth` when already at
// one). Characters outside the range are copied as they are; a tab width of 0 expands
// nothing.
[[nodiscard]] std::string ExpandTabs(
    const std::string& text, std::size_t tabWidth, std::size_t from, std::size_t to = std::string::npos);
// Expands every line separated by `lineSeparator` on its own and joins them again.
[[nodiscard]] std::string ExpandTabs(
    const std::string& text, std::size_t tabWidth, const std::string& lineSeparator);

// A `pos` beyond the text throws KvoExceptBaseArg 10 with the arguments: the text,
// "\r\npos, size: ", pos, size. Otherwise a `len` reaching beyond the text is cut to its end.
void CheckPos(const std::string& text, std::size_t pos, std::size_t& len);
// For backward searches over the `len` characters before `pos`: npos as `pos` means the
// size; a `pos` beyond the text throws as CheckPos; a `len` above `pos` becomes `pos`.
void CheckRevPos(const std::string& text, std::size_t& pos, std::size_t& len);
// Checks an iterator pair into `target`, in this order: start before begin (code 11,
// "startIt < target.begin()"), start after end (10, "startIt > target.end()"), end after end
// (10, "endIt > target.end()"), end before start (10, "endIt < startIt").
void CheckIterRange(
    const std::string& target, std::string::const_iterator start, std::string::const_iterator end);

} // namespace kvoutils
