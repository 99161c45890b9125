#pragma once

// Checks of the DbDescError an action throws: code, arguments and the module it was
// thrown in.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KvoCliStl/DbDescError.h"

namespace kvotest {

// The DbDescError `action` throws; a failure (and code 0) when it throws none.
inline DbDescError Thrown(const std::function<void()>& action)
{
    try {
        action();
    } catch (const DbDescError& e) {
        return e;
    }
    ADD_FAILURE() << "no DbDescError thrown";
    return DbDescError(0, KvoExceptPos(), StrVector());
}

inline std::vector<std::string> ArgsOf(const DbDescError& e)
{
    return std::vector<std::string>(e.GetArgs().begin(), e.GetArgs().end());
}

// `action` throws DbDescError `code` with `args`, placed in `module` (when given).
inline void ExpectDbError(const std::function<void()>& action, int32_t code,
    const std::vector<std::string>& args, const char* module = nullptr)
{
    const DbDescError e = Thrown(action);
    EXPECT_EQ(e.GetCode(), code);
    EXPECT_EQ(ArgsOf(e), args);
    if (module) {
        EXPECT_EQ(e.GetPos().file, module);
        EXPECT_EQ(e.GetPos().function, "NULL");
    }
}

} // namespace kvotest
