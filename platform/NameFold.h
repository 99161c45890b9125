#pragma once

// The one folding by which names compare everywhere: database, table and field names,
// connection names, log-in user names and passwords, in every layer and in the engine.
//
// ASCII letters and the letters of Latin-1, Latin Extended-A, basic Greek and Cyrillic
// are upper-cased code point by code point (á -> Á, ő -> Ő, ű -> Ű); every other byte,
// invalid UTF-8 included, passes unchanged, and every code point keeps the length of its
// encoding. The result never depends on the process locale: the runtime's toupper would
// rewrite the bytes of UTF-8 sequences under a single-byte locale such as Latin-2.

#include <string>
#include <string_view>

#include "platform/RegistryFormat.h"

namespace kvoplatform {

[[nodiscard]] inline std::string FoldName(std::string_view name)
{
    return FoldRegName(name);
}

} // namespace kvoplatform
