#pragma once

// What the descriptor's source files (DbDesc*.cpp) share: the result codes they name (the
// server's from DbStatus.h), the argument lists of their errors, and loads and stores of
// record bytes at any alignment.
// Internal to the class library.

#include <cstdint>
#include <cstring>
#include <string>

#include "KvoCliStl/DbStatus.h"
#include "KvoUtils/kvString.h"

// Errors of the descriptor's operations are placed in its module, whichever file raises them.
#define DESC_POS (::KvoExceptPos("GenModules/KvoCliStl/DbDesc", "NULL", __LINE__))
#define DESC_PF(Name) (::FunctionLoader::Need(::GetFunctionLoader().pf##Name, "pf" #Name, DESC_POS))

namespace kvodesc {

inline constexpr int32_t kTableNotAvailable = 2002;
inline constexpr int32_t kFieldNotAvailable = 2003;
inline constexpr int32_t kBadValue = 2004;
inline constexpr int32_t kBadDirection = 2005;
inline constexpr int32_t kBadFieldOperation = 2006;
inline constexpr int32_t kBadAggregate = 2007;
inline constexpr int32_t kNotAKey = 2009;
inline constexpr int32_t kTooFewBounds = 2039;
inline constexpr int32_t kBadFieldSize = 2040;

inline StrVector Args(const std::string& a)
{
    StrVector v;
    v.Append(a);
    return v;
}

inline StrVector Args(const std::string& a, const std::string& b)
{
    StrVector v;
    v.Append(a).Append(b);
    return v;
}

template <class T> T Load(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T> void Store(uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

} // namespace kvodesc
