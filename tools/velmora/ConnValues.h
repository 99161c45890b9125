#pragma once

// The ten stored values of a connection as an administrator gives them: their names, what
// each accepts, and how a checked value goes into a KvConnParams record. Command-line
// options and imported .reg values pass the same checks, so neither can store what the
// other would refuse.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "KvoCliStl/KvConnParams.h"

namespace velmora {

enum class ConnValueKind {
    Text, // REG_SZ, at most 31 bytes, no zero byte
    Number, // REG_DWORD, 0 to max
};

struct ConnValueSpec {
    const char* name; // the registry value name, the key of show --json
    const char* option; // the option of set
    ConnValueKind kind;
    uint32_t max; // numbers: the largest value set accepts
    // Numbers: the largest value an import accepts, every value the store reads back as it
    // was written (a flag or page count is a byte, the time-out all 32 bits), so that every
    // export imports again.
    uint32_t importMax;
    const char* help;
};

// The values in the order in which show lists them.
std::span<const ConnValueSpec> ConnValueSpecs();
// The value of that registry name (compared as the registry compares names); nullptr when
// it is not one of the ten.
const ConnValueSpec* FindConnValue(std::string_view name);

// A checked value, ready to go into a record.
struct ConnValue {
    const ConnValueSpec* spec = nullptr;
    std::string text;
    uint32_t number = 0;
};

// Checks a text value: at most 31 bytes, no zero byte, no control character (a line break
// would break show's lines). On refusal false and why ("the text is 32 bytes long; ...").
[[nodiscard]] bool CheckText(std::string_view text, std::string& why);
// Reads a number given as decimal digits (no sign, no spaces) and checks its range.
[[nodiscard]] bool ParseNumber(
    const ConnValueSpec& spec, std::string_view text, uint32_t& value, std::string& why);
// Checks the range of a number that came as registry data in an import (importMax).
[[nodiscard]] bool CheckNumber(const ConnValueSpec& spec, uint32_t value, std::string& why);
// The registry type and data of a checked value as the store writes it.
void ConnValueData(const ConnValue& value, uint32_t& type, std::string& data);

// Puts a checked value into its field.
void ApplyConnValue(const ConnValue& value, KvConnParams& params);
// The field of spec as ReadParams filled it: its text, or its number (timeout is signed).
std::string FieldText(const ConnValueSpec& spec, const KvConnParams& params);
int64_t FieldNumber(const ConnValueSpec& spec, const KvConnParams& params);

// Why a connection name is refused, or "" when it is a valid one.
std::string ConnectionNameProblem(std::string_view name);

} // namespace velmora
