/*
 * Turns an error code or a given text into the message a user reads, and fills numbered
 * placeholders. what() calls GetErrorText, which by default ends in BaseErrorText: the virtual
 * range functions map the code to a catalogue number, and the loaded text is kept in the mutable
 * member text for later calls. The argument classes then pass that text through FormatText and
 * FormatArgs into formattedText. These const calls write to the object, so two threads must not
 * ask the same exception for its text at the same time.
 */
#include "KvoUtils/KvoUtils.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>
#include <vector>

#include "KvoUtils/KvoWinUtils.h"

namespace {

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    // vsnprintf uses up the list it is given, so the measuring pass works on a copy and ap stays
    // intact for the writing pass.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // One extra character makes room for the terminating zero that vsnprintf writes; the
        // second resize cuts it off again. A failed or empty result leaves out empty.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, ap);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(ap);
    return out;
}

std::string TypeName(const std::type_info& type)
{
    int status = 0;
    // __cxa_demangle returns memory from malloc, so it has to go back through free, not delete.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string Catalogue(uint16_t number)
{
    // Loading without throwing matters here: a missing text comes back empty, which BaseErrorText
    // tests for, instead of raising a second exception while the first is being described.
    return kvoutils::LoadResString(number, nullptr, false, true);
}

} // namespace

// ---- KvoExceptPos

KvoExceptPos KvoExceptPos::Here(const char* sourceFile, int line)
{
    std::string file = sourceFile ? sourceFile : "";
    std::size_t slash = file.find_last_of('/');
    std::size_t dot = file.find_last_of('.');
    // A dot counts only after the last slash, so "dir/a.cpp" becomes "dir/a" while "dir.x/a" stays
    // whole.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        file.erase(dot);
    return KvoExceptPos(file, "NULL", line);
}

// ---- KvoExceptBase

KvoExceptBase::KvoExceptBase(int32_t c)
    : code(c)
{
}
KvoExceptBase::KvoExceptBase(int32_t c, const KvoExceptPos& p)
    : code(c)
    , pos(p)
{
}
// Code -1 means that no code was given. A text that is not empty wins over any catalogue lookup; a
// null or empty one ends at the general text 20001.
KvoExceptBase::KvoExceptBase(const char* t)
    : text(t ? t : "")
    , code(-1)
{
}
KvoExceptBase::KvoExceptBase(const char* t, const KvoExceptPos& p)
    : text(t ? t : "")
    , code(-1)
    , pos(p)
{
}
KvoExceptBase::KvoExceptBase(int32_t c, const char* t, const KvoExceptPos& p)
    : text(t ? t : "")
    , code(c)
    , pos(p)
{
}
KvoExceptBase::~KvoExceptBase() = default;

const char* KvoExceptBase::what() const noexcept
{
    // what() is noexcept, so an exception leaving it would end the program. Loading and formatting
    // allocate memory and can throw, hence the fixed literal as a last resort.
    try {
        const char* t = GetErrorText();
        if (t == nullptr || *t == '\0')
            t = BaseErrorText();
        return t;
    } catch (...) {
        return "Error text unavailable";
    }
}

uint16_t KvoExceptBase::GetTextId() const
{
    // The class's own range is tried first and wins where the two overlap. In the base class, code
    // 17 gives 20000 + 17 - 0 = 20017 and code 260 gives 20250 + 260 - 250 = 20260.
    KvoCodeRange own = GetOwnCodeRange();
    if (InRange(own))
        return static_cast<uint16_t>(GetOwnTextBase() + code - own.first);
    KvoCodeRange common = GetCommonCodeRange();
    if (InRange(common))
        return static_cast<uint16_t>(GetCommonTextBase() + code - common.first);
    return 0;
}

bool KvoExceptBase::IsNotCommonCode() const
{
    return !InRange(GetCommonCodeRange());
}

bool KvoExceptBase::IsSevere() const
{
    if (IsAlwaysSevere())
        return true;
    // A code that neither range knows counts as severe. With the ranges used here that includes
    // the -1 of exceptions built from a text alone.
    if (IsNotCommonCode() && !InRange(GetOwnCodeRange()))
        return true;
    return IsSevereCode();
}

bool KvoExceptBase::IsAlwaysSevere() const
{
    return false;
}

const char* KvoExceptBase::GetErrorText() const
{
    return BaseErrorText();
}

const char* KvoExceptBase::BaseErrorText() const
{
    // Holds either the text from the constructor or the result of an earlier call, so the
    // catalogue is searched once per object.
    if (!text.empty())
        return text.c_str();
    // The general text, used for code -1 and for a code outside both ranges.
    uint16_t id = 20001;
    if (code != -1) {
        uint16_t n = GetTextId();
        if (n != 0)
            id = n;
    }
    text = Catalogue(id);
    if (text.empty()) {
        // Say which text is missing, from which class and where it was thrown.
        StrVector missing;
        // typeid on *this gives the class of the thrown object, not the base. If text 20022 is
        // missing as well, FormatArgs turns the empty template into an empty string and the next
        // block takes over.
        missing.Append(static_cast<int>(id)).Append(TypeName(typeid(*this))).Append(GetPosText(false));
        text = kvoutils::FormatArgs(Catalogue(20022), missing);
    }
    // Last step, which needs no catalogue, so the returned text is not empty. The place is added
    // only when the file is known.
    if (text.empty()) {
        std::string typeName = TypeName(typeid(*this));
        const char* type = typeName.c_str();
        if (pos.file.empty())
            text = Printf("Error text missing from module resource. Exception: %s, ErrCode: %d", type, code);
        else
            text = Printf(
                "Error text missing from module resource. Exception: %s, ErrCode: %d throwed from: %s", type,
                code, GetPosText(false).c_str());
    }
    return text.c_str();
}

KvoCodeRange KvoExceptBase::GetOwnCodeRange() const
{
    // 250 codes map to 20000..20249, and the common range continues directly at 20250. Widening
    // this range without moving the common one would make both claim the same codes.
    return { 0, 249 };
}
uint16_t KvoExceptBase::GetOwnTextBase() const
{
    return 20000;
}
KvoCodeRange KvoExceptBase::GetCommonCodeRange() const
{
    return { 250, 499 };
}
uint16_t KvoExceptBase::GetCommonTextBase() const
{
    return 20250;
}

bool KvoExceptBase::IsSevereCode() const
{
    // Reached from IsSevere only for codes inside one of the two ranges, so a class whose ranges
    // leave out 1 to 9 needs its own list to mark single codes as severe.
    switch (code) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 8:
    case 9:
        return true;
    default:
        return false;
    }
}

std::string KvoExceptBase::GetPosText(bool multiLine) const
{
    if (!multiLine || pos.file.empty())
        return GetPosText(multiLine ? "" : "%s %s, %s %s, %s %d");
    // Three lines with the labels padded to 12 characters; the padding counts characters,
    // not the bytes of their UTF-8 form, so the values line up.
    auto pad = [](std::string label) {
        std::size_t chars = 0;
        for (unsigned char ch : label)
            chars += (ch & 0xC0) != 0x80 ? 1 : 0;
        if (chars < 12)
            label.append(12 - chars, ' ');
        return label;
    };
    std::string lFile = kvoutils::LoadResString(24047, std::string("file"), nullptr, false, true);
    std::string lFunc = kvoutils::LoadResString(24048, std::string("function"), nullptr, false, true);
    std::string lLine = kvoutils::LoadResString(24049, std::string("line"), nullptr, false, true);
    return pad(lFile) + pos.file + "\r\n" + pad(lFunc) + pos.function + "\r\n" + pad(lLine)
        + std::to_string(pos.line);
}

std::string KvoExceptBase::GetPosText(const char* format) const
{
    if (pos.file.empty())
        return std::string();
    std::string lFile = kvoutils::LoadResString(24047, std::string("file"), nullptr, false, true);
    std::string lFunc = kvoutils::LoadResString(24048, std::string("function"), nullptr, false, true);
    std::string lLine = kvoutils::LoadResString(24049, std::string("line"), nullptr, false, true);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // The format is known only at run time, which is why the warnings are switched off around both
    // passes. The first pass measures, the second writes; both must receive the same arguments in
    // the same order.
    int n = std::snprintf(nullptr, 0, format, lFile.c_str(), pos.file.c_str(), lFunc.c_str(),
        pos.function.c_str(), lLine.c_str(), static_cast<int>(pos.line));
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::snprintf(out.data(), out.size(), format, lFile.c_str(), pos.file.c_str(), lFunc.c_str(),
            pos.function.c_str(), lLine.c_str(), static_cast<int>(pos.line));
        out.resize(static_cast<std::size_t>(n));
    }
#pragma GCC diagnostic pop
    return out;
}

// ---- KvoExceptBaseArg

KvoExceptBaseArg::KvoExceptBaseArg(int32_t c, const StrVector& a)
    : KvoExceptBase(c)
    , args(a)
{
}
KvoExceptBaseArg::KvoExceptBaseArg(int32_t c, const KvoExceptPos& p, const StrVector& a)
    : KvoExceptBase(c, p)
    , args(a)
{
}
KvoExceptBaseArg::KvoExceptBaseArg(const char* t, const StrVector& a)
    : KvoExceptBase(t)
    , args(a)
{
}
KvoExceptBaseArg::KvoExceptBaseArg(const char* t, const KvoExceptPos& p, const StrVector& a)
    : KvoExceptBase(t, p)
    , args(a)
{
}
KvoExceptBaseArg::KvoExceptBaseArg(int32_t c, const char* t, const KvoExceptPos& p, const StrVector& a)
    : KvoExceptBase(c, t, p)
    , args(a)
{
}
KvoExceptBaseArg::~KvoExceptBaseArg() = default;

const char* KvoExceptBaseArg::what() const noexcept
{
    try {
        const char* t = GetErrorText();
        // The result goes into its own member, so text keeps its placeholders and a change made
        // through GetArgs shows in the next call.
        formattedText = FormatText(t ? std::string(t) : std::string());
        return formattedText.c_str();
    } catch (...) {
        return "Error text unavailable";
    }
}

std::string KvoExceptBaseArg::FormatText(std::string t) const
{
    // Arguments are placed in three steps: numbered placeholders, then each "%s" from the left,
    // then a bracketed list at the end. "%s in %s" with x, y, z gives "x in y", a line break and "
    // (z)".
    if (args.empty())
        return t;
    StrVector leftOver;
    t = kvoutils::FormatArgs(t, args, &leftOver);
    std::size_t next = 0;
    for (; next < leftOver.size(); ++next) {
        std::size_t at = t.find("%s");
        if (at == std::string::npos)
            break;
        t.replace(at, 2, leftOver[next]);
    }
    if (next < leftOver.size()) {
        t += "\r\n (";
        t += leftOver[next];
        for (++next; next < leftOver.size(); ++next) {
            t += ", ";
            t += leftOver[next];
        }
        t += ")";
    }
    return t;
}

// ---- KvoExceptSys

KvoExceptSys::KvoExceptSys(int32_t c, const KvoExceptPos& p, const StrVector& a)
    : KvoExceptBaseArg(c, p, a)
{
    // errno is saved before the calls below, which may change it.
    const int32_t last = errno;
    std::string message;
    if (kvoutils::GetSystemMessage(code, message)) {
        // Setting text here means BaseErrorText never looks the code up in the catalogue. The
        // caller's arguments stay and are added by FormatText.
        text = message;
        return;
    }
    if (last == code) {
        text = Printf("System-error. Last ErrCodes: %d (%d)", code, last);
        return;
    }
    // The code has no system message, so errno is described instead and the unknown code becomes
    // the only argument. Code 5000 with errno ENOENT reads "No such file or directory" followed by
    // "(5000)".
    if (kvoutils::GetSystemMessage(last, message)) {
        text = message;
        args.clear();
        args.Append(code);
        return;
    }
    text = Printf("System-error. Last ErrCodes: %d (%d)", code, last);
    // Both numbers are already in the text, so no arguments are left to be appended.
    args.clear();
}
KvoExceptSys::~KvoExceptSys() = default;

// ---- KvoFileExcept, KvoExceptDateTime

KvoFileExcept::KvoFileExcept(int32_t c, const StrVector& a)
    : KvoExceptBaseArg(c, a)
{
}
KvoFileExcept::KvoFileExcept(int32_t c, const KvoExceptPos& p, const StrVector& a)
    : KvoExceptBaseArg(c, p, a)
{
}
KvoFileExcept::~KvoFileExcept() = default;
KvoCodeRange KvoFileExcept::GetOwnCodeRange() const
{
    // Only the own range is replaced. The common range is inherited, so code 705 shows text 20705
    // and code 300 still shows 20300.
    return { 700, 749 };
}
uint16_t KvoFileExcept::GetOwnTextBase() const
{
    return 20700;
}

namespace kvoDate {
KvoExceptDateTime::KvoExceptDateTime(int32_t c, const StrVector& a)
    : KvoExceptBaseArg(c, a)
{
}
KvoExceptDateTime::KvoExceptDateTime(int32_t c, const KvoExceptPos& p, const StrVector& a)
    : KvoExceptBaseArg(c, p, a)
{
}
KvoExceptDateTime::~KvoExceptDateTime() = default;
KvoCodeRange KvoExceptDateTime::GetOwnCodeRange() const
{
    return { 650, 699 };
}
uint16_t KvoExceptDateTime::GetOwnTextBase() const
{
    return 20650;
}
uint16_t KvoExceptDateTime::GetTextId() const
{
    // The texts for hour, minute and second stand at 20666..20668, not at 20656..20658.
    if (code >= 656 && code <= 658)
        return static_cast<uint16_t>(20666 + code - 656);
    // BaseErrorText calls GetTextId virtually, so this exception to the rule reaches what()
    // without further code.
    return KvoExceptBaseArg::GetTextId();
}
} // namespace kvoDate

// ---- KvVectorExcept, KvMapExcept

KvVectorExcept::KvVectorExcept()
    : KvoExceptBase(17)
{
}
KvVectorExcept::~KvVectorExcept() = default;
KvMapExcept::KvMapExcept()
    : KvoExceptBase(8)
{
}
KvMapExcept::~KvMapExcept() = default;

// ---- placeholders

namespace kvoutils {

std::string FormatArgs(const std::string& t, const StrVector& args, StrVector* leftOver)
{
    // One pass from left to right: inserted arguments are not scanned again, so a "%1" inside an
    // argument stays as it is. "%2 of %1, 5%%" with a and b gives "b of a, 5%".
    std::string out;
    out.reserve(t.size());
    std::vector<bool> used(args.size(), false);
    bool anyUsed = false;
    std::size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= t.size()) {
            out += c;
            break;
        }
        char d = t[i + 1];
        if (d == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // Both characters are copied unchanged, which keeps "%s" available for FormatText.
        if (d < '1' || d > '9') {
            out += c;
            out += d;
            i += 2;
            continue;
        }
        // The whole digit run is the index: "%12" means argument 12, not argument 1 followed by a
        // 2.
        std::size_t j = i + 1;
        while (j < t.size() && t[j] >= '0' && t[j] <= '9')
            ++j;
        std::string digits = t.substr(i + 1, j - i - 1);
        // A run too long to be an index cannot name an argument.
        unsigned long long n = digits.size() > 18 ? ~0ULL : std::stoull(digits);
        // The first digit is 1 to 9, so n is at least 1 and n - 1 cannot wrap. An index without an
        // argument leaves its digits in the output, without the percent sign.
        if (n - 1 < args.size()) {
            out += args[static_cast<std::size_t>(n - 1)];
            used[static_cast<std::size_t>(n - 1)] = true;
            anyUsed = true;
        } else {
            out += digits;
        }
        i = j;
    }
    if (leftOver) {
        // Unused arguments keep their order and are added behind whatever leftOver already holds.
        for (std::size_t k = 0; k < args.size(); ++k)
            if (!anyUsed || !used[k])
                leftOver->Append(args[k]);
    }
    return out;
}

} // namespace kvoutils
