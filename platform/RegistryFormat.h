#pragma once

// The ".reg" text form of registry keys and values, and the name rules of the registry.
//
// Text read: UTF-8 (an optional byte-order mark is skipped) or UTF-16LE with its
// byte-order mark; line ends LF or CR LF. The first line is the header
// "Windows Registry Editor Version 5.00" or "REGEDIT4" (a blank text is an empty one).
// Then, in any order, blank lines, comment lines starting with ';' (kept with the key or
// value line below them, or as the text's trailing lines), key lines
// "[path]" (or "[-path]": remove the key with everything below it) and, below a key line,
// value lines:
//   "name"="text"          type 1, data = the text's bytes and a terminating zero
//   "name"=dword:0000001e  type 4, data = 4 bytes little-endian (1 to 8 hex digits)
//   "name"=hex:01,02       type 3, data = the bytes
//   "name"=hex(n):01,02    type n (hexadecimal), data = the bytes
//   "name"=-               remove the value
// "@" instead of "name" is the key's unnamed value. Inside quotes a backslash and a quote
// are written "\\" and "\""; any other backslash is an error. Byte lists may continue on
// the next line after a trailing backslash. Keywords (dword, hex) ignore case.
// In a version 5.00 text the bytes of the text types 1, 2 and 7 are UTF-16LE, as Windows
// writes them; they are converted to UTF-8 on reading and back on writing. A byte that is
// not part of valid UTF-8 travels as the lone surrogate U+DC00 + byte, so that any data
// survive a round trip. A REGEDIT4 text (names, quoted texts, comments) is taken as UTF-8
// when the whole file is valid UTF-8, and otherwise decoded from Windows-1250 (the code page
// of this system's Hungarian texts); its text-type byte lists likewise, each on its own.
// What is written is always UTF-8 in the version 5.00 form.
//
// Names: a key path is key names joined with '\', at most 512 below the root (a deeper key
// line is an error). A key name is 1 to 255 bytes without '\' and without control bytes
// (below 0x20); a value name is 0 to 16383 bytes without control
// bytes. Names compare without regard to case (the letters of ASCII, Latin-1, Latin
// Extended-A, basic Greek and Cyrillic) and keep the case they were written with.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvoplatform {

// Value types, numbered as the registry numbers them.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

inline constexpr std::size_t kRegMaxKeyName = 255;
inline constexpr std::size_t kRegMaxValueName = 16383;
// The deepest key: a path holds at most this many names below the root.
inline constexpr std::size_t kRegMaxKeyDepth = 512;

// The form of a name by which names compare: letters folded to upper case.
std::string FoldRegName(std::string_view name);
bool RegNamesEqual(std::string_view a, std::string_view b);
[[nodiscard]] bool IsValidRegKeyName(std::string_view name);
[[nodiscard]] bool IsValidRegValueName(std::string_view name);
// A path of at most kRegMaxKeyDepth valid key names joined with '\' ("" is not a valid
// path).
[[nodiscard]] bool IsValidRegKeyPath(std::string_view path);

// Four bytes little-endian, the data of a type 4 value.
std::string RegDwordData(uint32_t value);

struct RegValue {
    std::string name;
    uint32_t type = kRegNone;
    std::string data;

    bool operator==(const RegValue&) const = default;
};

struct RegTextValue {
    RegValue value;
    bool remove = false; // "name"=-
    int line = 0; // 1-based line of the value's first line; 0 when not from a text
    // The comment and blank lines just above the value, each with its "\n".
    std::string comments;

    bool operator==(const RegTextValue& o) const { return value == o.value && remove == o.remove; }
};

struct RegTextKey {
    std::string path; // as written, root included ("HKEY_LOCAL_MACHINE\software\x")
    bool remove = false; // [-path]
    int line = 0;
    std::vector<RegTextValue> values;
    // The comment and blank lines just above the key line, each with its "\n". Written
    // as they are, after a blank line when they hold none.
    std::string comments;

    bool operator==(const RegTextKey& o) const
    {
        return path == o.path && remove == o.remove && values == o.values;
    }
};

enum class RegTextFormat { Version5, Regedit4 };

// A .reg text: its key sections in the order written (a key may appear more than once).
struct RegText {
    RegTextFormat format = RegTextFormat::Version5;
    std::vector<RegTextKey> keys;
    // The comment and blank lines after the last key or value.
    std::string trailing;
};

struct RegParseError {
    int line = 0; // 1-based
    std::string message;
};

// Parses a whole .reg text. On failure returns false, fills error with the line and what
// is wrong there, and leaves out in an unspecified state.
[[nodiscard]] bool ParseRegText(std::string_view bytes, RegText& out, RegParseError& error);

// Whether bytes can be the start of a .reg text: blank, or (after a byte-order mark) a
// first line that is or begins one of the two headers. Lets a reader refuse what is no
// .reg text before reading the rest of it.
[[nodiscard]] bool CouldStartRegText(std::string_view prefix);

// The text in the version 5.00 form (header, then each key section after a blank line or
// its comments, then the trailing comments or a blank line), UTF-8 with LF line ends. Paths and names must be valid; ParseRegText of the result
// gives the same keys and values.
std::string WriteRegText(const RegText& text);
// One value line of that text (with its line end), for writers of other structures.
void AppendRegValue(std::string& out, const RegValue& value, bool remove = false);

} // namespace kvoplatform
