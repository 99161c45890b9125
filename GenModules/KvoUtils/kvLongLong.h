#pragma once

// Numbers: decimal text of floating-point values, exponent notation, parsing, locale
// punctuation, and the overflow-checked 64-bit counter kvLongLong.

#include <string>

namespace kvoutils {

// `value` as decimal text with the global locale's decimal point; decimals -1 keeps the
// significant digits without padding.
std::string FormatDouble(double value, int decimals);

} // namespace kvoutils
