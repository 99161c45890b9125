#pragma once

#include <cstdio>
#include <cstdlib>

namespace kvofuzz {

// A property every input must keep; a broken one stops the fuzzer with a crash it keeps.
inline void Check(bool ok, const char* what = nullptr)
{
    if (ok)
        return;
    if (what)
        std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

} // namespace kvofuzz
