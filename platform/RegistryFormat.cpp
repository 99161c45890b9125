/*
 * Reads and writes the text form of registry exports, and holds the rules for names and paths.
 * ParseRegText first brings the input to UTF-8 according to its byte order mark or header, then
 * Parser walks the lines once, collecting keys, their values and the comments before them.
 * WriteRegText turns the same structure back into text, always in the version 5 form. Text values
 * are kept in memory as UTF-8 with their terminating zeros and appear as UTF-16 only inside hex
 * lists, where bytes that are not valid UTF-8 travel as lone surrogates so that they survive a
 * round trip.
 */
#include "platform/RegistryFormat.h"

#include <algorithm>
#include <cstdio>

namespace kvoplatform {

namespace {

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";

// ---- UTF-8 and UTF-16

// One code point of valid UTF-8 at s[i]; len 0 when the byte there does not start one.
struct CodePoint {
    uint32_t cp = 0;
    std::size_t len = 0;
};

// Needs i < s.size(). The bytes C5 91 give (5 << 6) | 0x11 = 0x151, with len 2.
CodePoint DecodeUtf8(std::string_view s, std::size_t i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80)
        return { b0, 1 };
    std::size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    // C0 and C1 could only start overlong forms and F5 and above only values past 0x10FFFF, so
    // neither is a lead byte here; 80 to BF are continuation bytes and cannot start a code point.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07u;
        min = 0x10000;
    } else {
        return {};
    }
    // A sequence cut off by the end of the text counts as invalid, and the check keeps the loop
    // below from reading past the end.
    if (i + len > s.size())
        return {};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return {};
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // min refuses overlong forms that the lead byte alone does not reveal, such as E0 80 80.
    // Surrogates are refused because UTF-8 may not encode them.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {};
    return { cp, len };
}

// Also encodes lone surrogates (as three bytes), which no valid UTF-8 holds.
void AppendUtf8(std::string& out, uint32_t cp)
{
    // Each range takes the shortest form: 0x20AC becomes E2 82 AC.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsValidUtf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        const CodePoint c = DecodeUtf8(s, i);
        if (c.len == 0)
            return false;
        i += c.len;
    }
    return true;
}

// Windows-1250 bytes 0x80 to 0xFF as code points. The five bytes the code page leaves
// undefined map to the C1 controls of the same number, so that no byte is lost.
constexpr uint16_t kCp1250High[128] = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021, // 80
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179, // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, // 98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7, // A0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B, // A8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7, // B0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, // B8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, // C0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, // C8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, // D0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, // D8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, // E0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, // E8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7, // F0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9, // F8
};

std::string Cp1250ToUtf8(std::string_view s)
{
    std::string out;
    // Only a guess at the growth: ASCII stays one byte and the rest takes two or three.
    out.reserve(s.size() + s.size() / 4);
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            out += c;
        else
            AppendUtf8(out, kCp1250High[b - 0x80]);
    }
    return out;
}

// Texts of a REGEDIT4 file are the bytes of the Windows code page of the exporting
// machine, or UTF-8 when the file was written by a tool that knows better: UTF-8 when valid,
// else Windows-1250 (the code page of this system's Hungarian texts).
std::string Regedit4ToUtf8(std::string_view s)
{
    // The text is judged as a whole: a single invalid byte makes every byte from 0x80 up count as
    // Windows-1250.
    return IsValidUtf8(s) ? std::string(s) : Cp1250ToUtf8(s);
}

// Low byte first; unit must fit in 16 bits. 0x20AC is stored as AC 20.
void AppendUnit(std::string& out, uint32_t unit)
{
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
}

// Bytes to UTF-16LE; a byte outside valid UTF-8 becomes the unit 0xDC00 + byte.
std::string BytesToUtf16(std::string_view s)
{
    std::string out;
    out.reserve(s.size() * 2);
    for (std::size_t i = 0; i < s.size();) {
        const CodePoint c = DecodeUtf8(s, i);
        if (c.len == 0) {
            // Only bytes from 0x80 up can be invalid, so the units are 0xDC80 to 0xDCFF. None of
            // them follows an unpaired high surrogate, so reading back cannot join one into a
            // pair.
            AppendUnit(out, 0xDC00u + static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        if (c.cp >= 0x10000) {
            // A code point past 0xFFFF needs a surrogate pair: for 0x1F600, v is 0xF600, which
            // gives 0xD83D and 0xDE00.
            const uint32_t v = c.cp - 0x10000;
            AppendUnit(out, 0xD800u + (v >> 10));
            AppendUnit(out, 0xDC00u + (v & 0x3FF));
        } else {
            AppendUnit(out, c.cp);
        }
        i += c.len;
    }
    return out;
}

// UTF-16LE (even length) to bytes. escapeBytes: a lone unit 0xDC80..0xDCFF gives back
// its byte; otherwise lone surrogates become U+FFFD.
std::string Utf16ToBytes(std::string_view s, bool escapeBytes)
{
    std::string out;
    out.reserve(s.size() / 2 + s.size() / 8);
    auto unitAt = [&](std::size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(s[i]))
            | static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8;
    };
    // A leftover odd byte at the end is ignored here; the callers check for an even length and
    // report it.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        const uint32_t u = unitAt(i);
        // A high surrogate counts only with a low one right after it. Otherwise it falls through
        // to the handling of lone surrogates, and the unit after it is read on its own.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
            const uint32_t lo = unitAt(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                // Skips the low half; the loop's own step skips the high one.
                i += 2;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            if (escapeBytes && u >= 0xDC80 && u <= 0xDCFF)
                out += static_cast<char>(u - 0xDC00);
            else if (escapeBytes)
                AppendUtf8(out, u);
            else
                AppendUtf8(out, 0xFFFD);
            continue;
        }
        AppendUtf8(out, u);
    }
    return out;
}

// ---- case folding

uint32_t FoldCodePoint(uint32_t c)
{
    if (c >= 'a' && c <= 'z')
        return c - 0x20;
    if (c < 0xE0)
        return c;
    // The letters 0xE0 to 0xFE lie 0x20 above their capitals, except 0xF7, the division sign,
    // which has no case.
    if (c <= 0xFE)
        return c == 0xF7 ? c : c - 0x20;
    // The capital of this letter lies outside Latin-1; both still take two bytes in UTF-8.
    if (c == 0xFF)
        return 0x178;
    if (c <= 0x17F) {
        // In these runs capitals are even and the small letter follows, so clearing the lowest bit
        // folds: 0x151 gives 0x150.
        if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
            return c & ~1u;
        // Here the capitals are odd, so an even code point steps back by one: 0x17A gives 0x179.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1u) ? c : c - 1;
        return c;
    }
    // The final sigma 0x3C2 folds to the same capital as the ordinary sigma 0x3C3.
    if (c >= 0x3B1 && c <= 0x3C9)
        return c == 0x3C2 ? 0x3A3 : c - 0x20;
    if (c >= 0x430 && c <= 0x44F)
        return c - 0x20;
    if (c >= 0x450 && c <= 0x45F)
        return c - 0x50;
    return c;
}

// ---- small text helpers

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view TrimLeft(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    return s;
}

std::string_view TrimRight(std::string_view s)
{
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view Trim(std::string_view s)
{
    return TrimRight(TrimLeft(s));
}

// prefix must be given in lower case, since only the letters of s are folded.
bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 0x20);
        if (c != prefix[i])
            return false;
    }
    return true;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Looks for bytes below 0x20, which include tabs, line ends and zero. Bytes from 0x80 up pass, so
// UTF-8 names are accepted.
bool HasControlByte(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20)
            return true;
    return false;
}

// What is wrong with a key path, or empty when it is valid.
std::string KeyPathProblem(std::string_view path, std::size_t maxNames)
{
    if (path.empty())
        return "empty key path";
    std::size_t start = 0;
    for (std::size_t names = 1;; ++names) {
        // Callers choose maxNames by whether the path includes the root, while the message names
        // the depth limit itself.
        if (names > maxNames)
            return "key deeper than " + std::to_string(kRegMaxKeyDepth) + " levels";
        const std::size_t end = path.find('\\', start);
        const std::string_view name = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (name.empty())
            return "empty key name in path";
        if (name.size() > kRegMaxKeyName)
            return "key name longer than 255 bytes";
        if (HasControlByte(name))
            return "control character in key name";
        if (end == std::string_view::npos)
            return {};
        start = end + 1;
    }
}

// These types have their hex lists converted between UTF-16 and UTF-8; data of other types is kept
// byte for byte.
bool IsStringType(uint32_t type)
{
    return type == kRegSz || type == kRegExpandSz || type == kRegMultiSz;
}

// ---- parser

class Parser {
public:
    Parser(std::string_view text, RegText& out, RegParseError& error)
        : out_(out)
        , error_(error)
    {
        // The bound is <= so that a text ending in a line end yields one last empty piece: "A\n"
        // gives "A" and "". Run leaves that piece out of the comments.
        for (std::size_t at = 0; at <= text.size();) {
            std::size_t nl = text.find('\n', at);
            if (nl == std::string_view::npos)
                nl = text.size();
            std::string_view line = text.substr(at, nl - at);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            lines_.push_back(line);
            at = nl + 1;
        }
    }

    bool Run()
    {
        std::size_t first = 0;
        while (first < lines_.size() && Trim(lines_[first]).empty())
            ++first;
        // A text with nothing but blank lines is valid and holds no keys.
        if (first == lines_.size())
            return true;
        // The header has to be on the very first line; blank lines before it are refused.
        const std::string_view header = Trim(lines_[0]);
        if (header == kHeader5)
            out_.format = RegTextFormat::Version5;
        else if (header == kHeader4)
            out_.format = RegTextFormat::Regedit4;
        else
            return Fail(1, "the first line must be \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
        for (line_ = 1; line_ < lines_.size(); ++line_) {
            const std::string_view s = Trim(lines_[line_]);
            if (s.empty() || s.front() == ';') {
                // The empty piece after a final line end is no line of its own.
                if (!(line_ + 1 == lines_.size() && lines_[line_].empty())) {
                    // The line is kept as written, with its indentation, so that comments come
                    // back unchanged when the text is written.
                    comments_.append(lines_[line_]);
                    comments_ += '\n';
                }
                continue;
            }
            if (s.front() == '[') {
                if (!KeyLine(s))
                    return false;
                continue;
            }
            if (s.front() == '"' || s.front() == '@') {
                if (!ValueLine(s))
                    return false;
                continue;
            }
            return Fail("expected a key line [path] or a value line \"name\"=value");
        }
        // Comments after the last key or value belong to neither and are kept for the end of the
        // text.
        out_.trailing = std::move(comments_);
        return true;
    }

private:
    int LineNo() const { return static_cast<int>(line_) + 1; }

    // Returns false so that callers can report and leave in one statement.
    bool Fail(int line, std::string message)
    {
        error_.line = line;
        error_.message = std::move(message);
        return false;
    }
    bool Fail(std::string message) { return Fail(LineNo(), std::move(message)); }

    bool KeyLine(std::string_view s)
    {
        // A lone "[" fails here as well, so the size below is at least 2 and the subtraction
        // cannot wrap.
        if (s.back() != ']')
            return Fail("a key line must end with ']'");
        std::string_view path = s.substr(1, s.size() - 2);
        RegTextKey key;
        key.line = LineNo();
        // "[-A\B]" asks for removal of the key A\B; the minus sign is not part of the path.
        if (!path.empty() && path.front() == '-') {
            key.remove = true;
            path.remove_prefix(1);
        }
        // The path names the root too.
        if (std::string problem = KeyPathProblem(path, kRegMaxKeyDepth + 1); !problem.empty())
            return Fail(problem);
        key.path = std::string(path);
        key.comments = std::move(comments_);
        // A moved-from string has no promised content, so it is emptied before new comments are
        // collected.
        comments_.clear();
        // Repeated key lines are not merged; each adds its own entry, in the order of the text.
        out_.keys.push_back(std::move(key));
        return true;
    }

    // A quoted text starting at s[pos] == '"'; pos ends after the closing quote.
    bool Quoted(std::string_view s, std::size_t& pos, std::string& text)
    {
        text.clear();
        // Copies the run up to the next quote or backslash in one piece, then handles that
        // character. Only a backslash or a quote may be escaped, so "C:\\Temp" yields C:\Temp and
        // a single backslash before T is an error.
        for (++pos;;) {
            const std::size_t stop = s.find_first_of("\"\\", pos);
            if (stop == std::string_view::npos)
                return Fail("missing closing quote");
            text.append(s.substr(pos, stop - pos));
            pos = stop + 1;
            if (s[stop] == '"')
                return true;
            if (pos >= s.size() || (s[pos] != '\\' && s[pos] != '"'))
                return Fail("a backslash inside quotes must be written \\\\ (or \\\" for a quote)");
            text += s[pos++];
        }
    }

    bool ValueLine(std::string_view s)
    {
        if (out_.keys.empty())
            return Fail("a value line before the first key line");
        RegTextValue v;
        v.line = LineNo();
        std::size_t pos = 0;
        // The sign @ stands for the value with the empty name, so the name is left empty.
        if (s.front() == '@') {
            pos = 1;
        } else if (!Quoted(s, pos, v.value.name)) {
            return false;
        }
        if (!IsValidRegValueName(v.value.name))
            return Fail("invalid value name (control character or longer than 16383 bytes)");
        std::string_view rest = TrimLeft(s.substr(pos));
        if (rest.empty() || rest.front() != '=')
            return Fail("expected '=' after the value name");
        rest = TrimLeft(rest.substr(1));
        if (!Data(rest, v))
            return false;
        v.comments = std::move(comments_);
        comments_.clear();
        // The value joins the most recent key line; the check at the top makes sure there is one.
        out_.keys.back().values.push_back(std::move(v));
        return true;
    }

    // Decides by the start of the text after '=' which form the value has. The type must be set
    // before Bytes is called, because Bytes converts the data according to it.
    bool Data(std::string_view rest, RegTextValue& v)
    {
        if (rest.empty())
            return Fail("missing value after '='");
        if (rest.front() == '"') {
            std::size_t pos = 0;
            if (!Quoted(rest, pos, v.value.data))
                return false;
            if (!Trim(rest.substr(pos)).empty())
                return Fail("unexpected text after the closing quote");
            v.value.type = kRegSz;
            // The quoted form leaves out the terminating zero, but the stored data includes it:
            // "abc" becomes four bytes.
            v.value.data += '\0';
            return true;
        }
        if (rest.front() == '-') {
            if (!Trim(rest.substr(1)).empty())
                return Fail("unexpected text after '-'");
            v.remove = true;
            return true;
        }
        if (StartsWithNoCase(rest, "dword:")) {
            const std::string_view digits = Trim(rest.substr(6));
            // With at most 8 digits the shifts below cannot overflow 32 bits. Fewer digits are
            // allowed: dword:1f is 0x1f.
            if (digits.empty() || digits.size() > 8)
                return Fail("a dword needs 1 to 8 hexadecimal digits");
            uint32_t value = 0;
            for (char c : digits) {
                const int d = HexDigit(c);
                if (d < 0)
                    return Fail("a dword needs 1 to 8 hexadecimal digits");
                value = value << 4 | static_cast<uint32_t>(d);
            }
            v.value.type = kRegDword;
            v.value.data = RegDwordData(value);
            return true;
        }
        if (StartsWithNoCase(rest, "hex:")) {
            v.value.type = kRegBinary;
            return Bytes(rest.substr(4), v);
        }
        if (StartsWithNoCase(rest, "hex(")) {
            const std::size_t close = rest.find("):");
            // The search cannot hit before index 4, as the text starts with "hex(". Both a missing
            // "):" and an empty "hex():" leave digits empty and fail below.
            const std::string_view digits = close == std::string_view::npos ? "" : rest.substr(4, close - 4);
            if (digits.empty() || digits.size() > 8)
                return Fail("a type hex(n) needs n as 1 to 8 hexadecimal digits");
            uint32_t type = 0;
            for (char c : digits) {
                const int d = HexDigit(c);
                if (d < 0)
                    return Fail("a type hex(n) needs n as 1 to 8 hexadecimal digits");
                type = type << 4 | static_cast<uint32_t>(d);
            }
            v.value.type = type;
            return Bytes(rest.substr(close + 2), v);
        }
        return Fail("unknown value form (expected \"text\", dword:, hex:, hex(n): or -)");
    }

    // A comma-separated byte list that may continue on following lines after a trailing
    // backslash.
    bool Bytes(std::string_view list, RegTextValue& v)
    {
        std::string& data = v.value.data;
        // An empty list is valid and gives a value with no data.
        data.clear();
        for (;;) {
            list = TrimRight(list);
            // The backslash goes before the line is split, so in "01,02,\" the last piece is
            // empty, which is allowed, and the next line goes on with the third byte.
            const bool more = !list.empty() && list.back() == '\\';
            if (more)
                list.remove_suffix(1);
            std::size_t at = 0;
            while (at < list.size()) {
                std::size_t comma = list.find(',', at);
                if (comma == std::string_view::npos)
                    comma = list.size();
                const std::string_view tok = Trim(list.substr(at, comma - at));
                const bool last = comma == list.size();
                if (tok.empty()) {
                    if (!last)
                        return Fail("empty byte in a byte list");
                } else {
                    const int hi = HexDigit(tok[0]);
                    // A single digit is accepted as a whole byte, so "a" is 0x0a; lo is then 0
                    // only to pass the check below. Three or more characters give -1 and fail.
                    const int lo = tok.size() == 2 ? HexDigit(tok[1]) : (tok.size() == 1 ? 0 : -1);
                    if (hi < 0 || lo < 0)
                        return Fail("a byte list holds two-digit hexadecimal bytes separated by commas");
                    data += static_cast<char>(tok.size() == 2 ? hi << 4 | lo : hi);
                }
                at = comma + 1;
            }
            if (!more)
                break;
            if (line_ + 1 >= lines_.size())
                return Fail("a byte list continues past the end of the text");
            // Moves the shared position on, so Run resumes after the list and an error names the
            // continuation line. The line is taken as bytes whatever it starts with, so a comment
            // cannot stand inside a list.
            list = TrimLeft(lines_[++line_]);
        }
        // Converted only once the list is complete, since a character may be split across two
        // lines.
        if (out_.format == RegTextFormat::Version5 && IsStringType(v.value.type)) {
            if (data.size() % 2 != 0)
                return Fail(v.line, "text data in UTF-16 must have an even number of bytes");
            data = Utf16ToBytes(data, true);
        } else if (out_.format == RegTextFormat::Regedit4 && IsStringType(v.value.type)) {
            data = Regedit4ToUtf8(data);
        }
        return true;
    }

    std::vector<std::string_view> lines_;
    std::size_t line_ = 0;
    std::string comments_; // comment and blank lines not yet given to a key or value
    RegText& out_;
    RegParseError& error_;
};

// ---- writer

// Whether a block of comment lines holds a blank one.
bool HasBlankLine(std::string_view block)
{
    std::size_t at = 0;
    while (at < block.size()) {
        std::size_t nl = block.find('\n', at);
        if (nl == std::string_view::npos)
            nl = block.size();
        if (Trim(block.substr(at, nl - at)).empty())
            return true;
        at = nl + 1;
    }
    return false;
}

// The reverse of Quoted: C:\Temp is written as "C:\\Temp".
void AppendQuoted(std::string& out, std::string_view s)
{
    out += '"';
    for (;;) {
        const std::size_t stop = s.find_first_of("\\\"");
        out.append(s.substr(0, stop));
        if (stop == std::string_view::npos)
            break;
        out += '\\';
        out += s[stop];
        s.remove_prefix(stop + 1);
    }
    out += '"';
}

// A text of type 1 that the quoted form holds exactly: valid UTF-8, one terminating
// zero at the end and none before it, no line breaks.
bool Quotable(const RegValue& v)
{
    if (v.type != kRegSz || v.data.empty() || v.data.back() != '\0')
        return false;
    const std::string_view text(v.data.data(), v.data.size() - 1);
    // The length 3 is needed because the set starts with a zero byte, where a plain literal would
    // end.
    return text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos && IsValidUtf8(text);
}

// line comes in holding the name and type prefix, so those count towards the width. Lines hold at
// most 77 characters plus the backslash: after the 8 characters of "a"=hex: there is room for 23
// bytes, and 25 on each further line with its two spaces.
void AppendBytes(std::string& out, std::string line, std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // Two digits and a comma, or two digits alone for the last byte.
        const std::size_t width = i + 1 < bytes.size() ? 3 : 2;
        if (line.size() + width > 77) {
            out += line;
            out += "\\\n";
            line = "  ";
        }
        line += kDigits[b >> 4];
        line += kDigits[b & 15];
        if (i + 1 < bytes.size())
            line += ',';
    }
    out += line;
}

void AppendValue(std::string& out, const RegValue& v, bool remove)
{
    std::string head;
    if (v.name.empty())
        head = "@";
    else
        AppendQuoted(head, v.name);
    head += '=';
    // A removal needs only the name; type and data are not looked at.
    if (remove) {
        out += head;
        out += "-\n";
        return;
    }
    // A dword with any other size cannot be shown as a number and falls through to the hex(4)
    // form, which keeps its bytes.
    if (v.type == kRegDword && v.data.size() == 4) {
        uint32_t value = 0;
        // The data is little-endian, so the highest byte is taken first: 1f 00 00 00 prints as
        // dword:0000001f.
        for (int i = 3; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(v.data[static_cast<std::size_t>(i)]);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", value);
        out += head;
        out += buf;
        out += '\n';
        return;
    }
    if (Quotable(v)) {
        out += head;
        // Drops the terminating zero, which Data adds again on reading.
        AppendQuoted(out, std::string_view(v.data.data(), v.data.size() - 1));
        out += '\n';
        return;
    }
    if (v.type == kRegBinary) {
        head += "hex:";
    } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
        head += buf;
    }
    // Text that could not be quoted goes out as UTF-16, which Bytes turns back under a version 5
    // header.
    AppendBytes(out, std::move(head), IsStringType(v.type) ? BytesToUtf16(v.data) : v.data);
    out += '\n';
}

} // namespace

// Gives the form in which names that differ only in case are equal. Bytes that are not valid UTF-8
// are copied as they are, so any name can be folded.
std::string FoldRegName(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b < 0x80) {
            out += static_cast<char>(b >= 'a' && b <= 'z' ? b - 0x20 : b);
            ++i;
            continue;
        }
        const CodePoint c = DecodeUtf8(name, i);
        if (c.len == 0) {
            out += name[i++];
            continue;
        }
        AppendUtf8(out, FoldCodePoint(c.cp));
        i += c.len;
    }
    return out;
}

bool RegNamesEqual(std::string_view a, std::string_view b)
{
    // Folding keeps the length of every code point's encoding, so names of different
    // lengths differ.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        // Everything before i was ASCII in both names, so i starts a character in each and the
        // rest can be folded on its own. Plain ASCII names never get here and need no allocation.
        if (x >= 0x80 || y >= 0x80)
            return FoldRegName(a.substr(i)) == FoldRegName(b.substr(i));
        if (x >= 'a' && x <= 'z')
            x -= 0x20;
        if (y >= 'a' && y <= 'z')
            y -= 0x20;
        if (x != y)
            return false;
    }
    return true;
}

// Checks one name, not a path, so a backslash is refused.
bool IsValidRegKeyName(std::string_view name)
{
    return !name.empty() && name.size() <= kRegMaxKeyName && name.find('\\') == std::string_view::npos
        && !HasControlByte(name);
}

// Unlike a key name, a value name may be empty, which means the default value, and may hold
// backslashes, since it is written in quotes.
bool IsValidRegValueName(std::string_view name)
{
    return name.size() <= kRegMaxValueName && !HasControlByte(name);
}

bool IsValidRegKeyPath(std::string_view path)
{
    // Allows one name fewer than a key line in a text, whose path starts with the root.
    return KeyPathProblem(path, kRegMaxKeyDepth).empty();
}

// Low byte first, whatever the machine's byte order: 0x1f gives 1f 00 00 00.
std::string RegDwordData(uint32_t value)
{
    std::string d(4, '\0');
    for (std::size_t i = 0; i < 4; ++i)
        d[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return d;
}

bool ParseRegText(std::string_view bytes, RegText& out, RegParseError& error)
{
    out = RegText();
    error = RegParseError();
    // Must live until Run returns, because text and the parser's lines may point into it.
    std::string decoded;
    std::string_view text = bytes;
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFE
        && static_cast<unsigned char>(text[1]) == 0xFF) {
        error.line = 1;
        error.message = "UTF-16 big-endian text is not read; save it as UTF-8 or UTF-16LE";
        return false;
    }
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF
        && static_cast<unsigned char>(text[1]) == 0xFE) {
        text.remove_prefix(2);
        // Decoded before the length check, so that the line ends can be counted and the error can
        // name the line where the text breaks off. Lone surrogates become U+FFFD here, as this is
        // text and not value data.
        decoded = Utf16ToBytes(text, false);
        if (text.size() % 2 != 0) {
            error.line = 1;
            for (char c : decoded)
                error.line += c == '\n' ? 1 : 0;
            error.message = "UTF-16 text with an odd number of bytes";
            return false;
        }
        text = decoded;
    } else if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    } else {
        // Looks at the first line in the same way as Run does. Text without a mark is converted
        // only under the REGEDIT4 header; otherwise it is passed on as it is.
        std::string_view first = text.substr(0, text.find('\n'));
        if (!first.empty() && first.back() == '\r')
            first.remove_suffix(1);
        if (Trim(first) == kHeader4) {
            decoded = Regedit4ToUtf8(text);
            text = decoded;
        }
    }
    return Parser(text, out, error).Run();
}

// Judges the beginning of a text that may not have been read in full, and answers true while a
// header is still possible: "REGE" passes, "REGEDIT5" does not.
bool CouldStartRegText(std::string_view prefix)
{
    std::string narrow;
    std::string_view text = prefix;
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF
        && static_cast<unsigned char>(text[1]) == 0xFE) {
        // The header's letters are ASCII: each a unit with a zero high byte.
        for (std::size_t i = 2; i + 1 < text.size() && narrow.size() < 64; i += 2) {
            if (text[i + 1] != '\0')
                break;
            narrow += text[i];
        }
        text = narrow;
    } else if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    } else if (text.size() < 3 && std::string_view("\xEF\xBB\xBF").substr(0, text.size()) == text) {
        return true;
    }
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return true;
    std::string_view first = TrimLeft(text.substr(0, text.find_first_of("\r\n")));
    for (const std::string_view header : { kHeader5, kHeader4 }) {
        const std::size_t n = std::min(first.size(), header.size());
        // Compares only as much as both have; what follows a complete header may only be blanks.
        if (first.substr(0, n) == header.substr(0, n) && TrimLeft(first.substr(n)).empty())
            return true;
    }
    return false;
}

void AppendRegValue(std::string& out, const RegValue& value, bool remove)
{
    AppendValue(out, value, remove);
}

// Ignores text.format: AppendValue writes text types as UTF-16 in hex lists, which the parser
// converts back only under the version 5 header.
std::string WriteRegText(const RegText& text)
{
    std::string out;
    // The estimate only saves reallocations; three characters per data byte match the hex form,
    // and a low guess does no harm.
    std::size_t estimate = kHeader5.size() + 2;
    for (const RegTextKey& key : text.keys) {
        estimate += key.path.size() + 5;
        for (const RegTextValue& v : key.values)
            estimate += v.value.name.size() + v.value.data.size() * 3 + 24 + v.comments.size();
        estimate += key.comments.size();
    }
    out.reserve(estimate);
    out += kHeader5;
    out += '\n';
    for (const RegTextKey& key : text.keys) {
        // Keys are set apart by a blank line, unless the comments read with the key already hold
        // one. Without this test each round of reading and writing would add another.
        if (!HasBlankLine(key.comments))
            out += '\n';
        out += key.comments;
        out += key.remove ? "[-" : "[";
        out += key.path;
        out += "]\n";
        for (const RegTextValue& v : key.values) {
            out += v.comments;
            AppendRegValue(out, v.value, v.remove);
        }
    }
    // With no trailing comments the text ends in one blank line. Reading it back makes that line
    // the trailing block, so a second writing gives the same end.
    out += text.trailing.empty() ? std::string_view("\n") : std::string_view(text.trailing);
    return out;
}

} // namespace kvoplatform
