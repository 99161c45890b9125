#pragma once

// Field values inside record data: the typed value a key column holds, the text form used
// by dumps, and strict text input for loads and the engine's own rows.

#include <cstdint>
#include <string>
#include <string_view>

#include "kvodbcli/schema/KvSchema.h"

namespace kvodb {

// The value of a field as a key column orders it: numbers numerically, characters byte-wise.
struct KeyValue {
    enum class Kind { Int, Real, Bytes } kind = Kind::Int;
    int64_t i = 0;
    double d = 0;
    std::string bytes;
};

// data points at the record's data (record size bytes); f must not be a compound key.
[[nodiscard]] KeyValue ExtractKey(const FieldDef& f, const uint8_t* data);

// The field as text: numbers in decimal, a one-character field as its byte (empty for 0),
// a longer "c" field up to its terminating zero.
[[nodiscard]] std::string FieldText(const FieldDef& f, const uint8_t* data);

// Writes the text into the field. Numbers must be complete and in range; a one-character
// field takes one byte, an empty text (0) or 0xHH; a longer "c" field at most length - 1
// bytes. Returns false with a reason, writing nothing, when the text does not fit.
[[nodiscard]] bool SetFieldText(const FieldDef& f, uint8_t* data, std::string_view text, std::string* why);

// Stores a number or a text without conversion checks beyond truncation to the field.
void SetFieldInt(const FieldDef& f, uint8_t* data, int64_t value);
void SetFieldBytes(const FieldDef& f, uint8_t* data, std::string_view bytes);
[[nodiscard]] int64_t GetFieldInt(const FieldDef& f, const uint8_t* data);

} // namespace kvodb
