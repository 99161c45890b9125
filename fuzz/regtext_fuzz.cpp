// Any byte string read as a .reg text is refused with a line and a message, or parsed into
// keys and values that the writer writes and the parser reads back unchanged. The same
// bytes read as a hive: refused, or a hive whose text gives the same hive again.
#include "FuzzCheck.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/RegistryFormat.h"
#include "platform/RegistryHive.h"

using namespace kvoplatform;

namespace {

using kvofuzz::Check;

void RegTextRoundTrip(std::string_view bytes)
{
    RegText text;
    RegParseError error;
    if (!ParseRegText(bytes, text, error)) {
        Check(error.line >= 0 && !error.message.empty(), "a refusal names what is wrong");
        return;
    }
    for (const RegTextKey& k : text.keys) {
        Check(IsValidRegKeyPath(k.path), "parsed key paths are valid");
        for (const RegTextValue& v : k.values)
            Check(IsValidRegValueName(v.value.name), "parsed value names are valid");
    }
    const std::string written = WriteRegText(text);
    RegText again;
    Check(ParseRegText(written, again, error), "the written text parses");
    Check(again.format == RegTextFormat::Version5, "written as version 5.00");
    Check(again.keys == text.keys, "the written text gives the same keys and values");
    Check(WriteRegText(again) == written, "written again the same");
}

void HiveRoundTrip(std::string_view bytes)
{
    RegHive hive;
    RegParseError error;
    if (!ParseHive(bytes, hive, error)) {
        Check(!error.message.empty(), "a refused hive names what is wrong");
        return;
    }
    const std::string written = WriteHive(hive);
    RegHive again;
    Check(ParseHive(written, again, error), "the written hive parses");
    Check(HiveToRegText(again).keys == HiveToRegText(hive).keys, "the written hive gives the same hive");
    Check(WriteHive(again) == written, "the hive written again the same");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    RegTextRoundTrip(bytes);
    HiveRoundTrip(bytes);
    return 0;
}
