/*
 * Describes the stored connection values in one constant table and uses it to check, convert and
 * place them. An outside text or number first passes CheckText, ParseNumber or CheckNumber, which
 * answer false with the reason in why. The caller then wraps it in a ConnValue, which
 * ApplyConnValue puts into a record and ConnValueData turns into registry type and bytes. Neither
 * of these checks again, so the checks must come first. FieldText and FieldNumber go the other
 * way, from a filled record to a value for display.
 */
#include "ConnValues.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "KvoCliStl/KvConn.h"
#include "platform/RegistryFormat.h"

namespace velmora {

namespace {

constexpr uint32_t kFlagMax = 1;
constexpr uint32_t kTimeoutMax = 2147483647; // the field is a signed 32-bit number
constexpr uint32_t kPagesMax = 255; // ReadParams keeps only the low byte

constexpr uint32_t kByteMax = 255; // what a flag's or a page count's first byte holds
constexpr uint32_t kDwordMax = 0xFFFFFFFFu;

// Of the two limits the first is for set and the second for imports: useblob takes 0 or 1 from set
// but 0 to 255 from an import. A new row also needs its own branch in TextField, or in
// ApplyConnValue and FieldNumber, because their last branch takes any name not tested before.
constexpr std::array<ConnValueSpec, 10> kSpecs { {
    { "service", "--service", ConnValueKind::Text, 0, 0, "database (service) name on the server" },
    { "server", "--server", ConnValueKind::Text, 0, 0, "server to connect to" },
    { "defaultuser", "--user", ConnValueKind::Text, 0, 0, "default user name" },
    { "openmode", "--openmode", ConnValueKind::Text, 0, 0, "open mode, passed on as it is" },
    { "useblob", "--useblob", ConnValueKind::Number, kFlagMax, kByteMax, "use blobs: 0 or 1" },
    { "uselock", "--uselock", ConnValueKind::Number, kFlagMax, kByteMax, "use locks: 0 or 1" },
    { "enableevents", "--enableevents", ConnValueKind::Number, kFlagMax, kByteMax, "enable events: 0 or 1" },
    { "timeout", "--timeout", ConnValueKind::Number, kTimeoutMax, kDwordMax,
        "time-out in seconds, 0 to 2147483647" },
    { "regdbpages", "--regdbpages", ConnValueKind::Number, kPagesMax, kPagesMax, "database pages, 0 to 255" },
    { "regowlpages", "--regowlpages", ConnValueKind::Number, kPagesMax, kPagesMax, "owl pages, 0 to 255" },
} };

bool Is(const ConnValueSpec& spec, const char* name)
{
    return std::strcmp(spec.name, name) == 0;
}

// The text field of spec, of a const or a changeable record.
template <class Params> auto TextField(const ConnValueSpec& spec, Params& p) -> decltype(&p.service)
{
    if (Is(spec, "service"))
        return &p.service;
    if (Is(spec, "server"))
        return &p.server;
    if (Is(spec, "defaultuser"))
        return &p.user;
    // A number row would end up here too, so the kind must be known to be Text before the call.
    return &p.openmode;
}

std::string Range(uint32_t max)
{
    return max == kFlagMax ? "0 or 1" : "0 to " + std::to_string(max);
}

} // namespace

std::span<const ConnValueSpec> ConnValueSpecs()
{
    return kSpecs;
}

const ConnValueSpec* FindConnValue(std::string_view name)
{
    for (const ConnValueSpec& spec : kSpecs)
        if (kvoplatform::RegNamesEqual(spec.name, name))
            return &spec;
    return nullptr;
}

bool CheckText(std::string_view text, std::string& why)
{
    // The limit itself is refused: 31 bytes pass, 32 do not.
    if (text.size() >= KvConnParams::kTextSize) {
        why = "the text is " + std::to_string(text.size()) + " bytes long; at most "
            + std::to_string(KvConnParams::kTextSize - 1) + " bytes are stored";
        return false;
    }
    // The loop below would refuse a zero byte as well; testing it first gives it a message of its
    // own.
    if (text.find('\0') != std::string_view::npos) {
        why = "the text contains a zero byte";
        return false;
    }
    for (const char c : text) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed and would be
        // refused as control characters.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", b);
            why = std::string("the text contains a control character (byte ") + hex + ")";
            return false;
        }
    }
    return true;
}

bool CheckNumber(const ConnValueSpec& spec, uint32_t value, std::string& why)
{
    if (value <= spec.importMax)
        return true;
    why = std::to_string(value) + " is out of range; it must be " + Range(spec.importMax);
    return false;
}

bool ParseNumber(const ConnValueSpec& spec, std::string_view text, uint32_t& value, std::string& why)
{
    // An empty text has to stop here: the digit loop would turn it into 0.
    if (text.empty()) {
        why = "a number is expected, not an empty text";
        return false;
    }
    if (text.find_first_not_of("0123456789") != std::string_view::npos) {
        why = "'" + std::string(text) + "' is not a number of decimal digits"
            + (text[0] == '-' ? " (negative numbers are not accepted)" : "");
        return false;
    }
    uint64_t v = 0;
    for (const char c : text) {
        // For timeout, 2147483648 passes the limit at its tenth digit and is refused; 007 gives 7.
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > spec.max) { // checked at each digit, so that v cannot overflow
            why = std::string(text) + " is out of range; it must be " + Range(spec.max);
            return false;
        }
    }
    value = static_cast<uint32_t>(v);
    return true;
}

void ApplyConnValue(const ConnValue& value, KvConnParams& p)
{
    const ConnValueSpec& spec = *value.spec;
    if (spec.kind == ConnValueKind::Text) {
        (void)KvSetFieldText(*TextField(spec, p), value.text);
        return;
    }
    // Loses nothing for a checked flag, as both limits of a flag fit in a byte.
    const auto byte = static_cast<unsigned char>(value.number);
    if (Is(spec, "useblob"))
        p.useblob = byte;
    else if (Is(spec, "uselock"))
        p.uselock = byte;
    else if (Is(spec, "enableevents"))
        p.enableevents = byte;
    else if (Is(spec, "timeout"))
        p.timeout = static_cast<int32_t>(value.number);
    else if (Is(spec, "regdbpages"))
        p.regdbpages = value.number;
    else
        p.regowlpages = value.number;
}

void ConnValueData(const ConnValue& value, uint32_t& type, std::string& data)
{
    if (value.spec->kind == ConnValueKind::Text) {
        type = kvoplatform::kRegSz;
        data = value.text;
        // The closing zero is part of the stored data, so "abc" becomes four bytes.
        data += '\0';
        return;
    }
    type = kvoplatform::kRegDword;
    data = kvoplatform::RegDwordData(value.number);
}

std::string FieldText(const ConnValueSpec& spec, const KvConnParams& params)
{
    return KvFieldText(*TextField(spec, params));
}

// The wide signed result holds a negative time-out too: an imported 4294967295 is kept as -1.
int64_t FieldNumber(const ConnValueSpec& spec, const KvConnParams& p)
{
    if (Is(spec, "useblob"))
        return p.useblob;
    if (Is(spec, "uselock"))
        return p.uselock;
    if (Is(spec, "enableevents"))
        return p.enableevents;
    if (Is(spec, "timeout"))
        return p.timeout.Get();
    if (Is(spec, "regdbpages"))
        return p.regdbpages.Get();
    return p.regowlpages.Get();
}

std::string ConnectionNameProblem(std::string_view name)
{
    // KvConn alone decides whether a name is valid; the tests below only choose the wording.
    if (KvConn::IsValidConnectionName(name))
        return {};
    if (name.empty())
        return "the connection name is empty";
    if (name.find('\\') != std::string_view::npos)
        return "the connection name '" + std::string(name) + "' contains a backslash";
    if (name.size() > kvoplatform::kRegMaxKeyName)
        return "the connection name is " + std::to_string(name.size()) + " bytes long; at most "
            + std::to_string(kvoplatform::kRegMaxKeyName) + " are allowed";
    return "the connection name contains a control character";
}

} // namespace velmora
