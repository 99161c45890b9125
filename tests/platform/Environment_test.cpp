/*
 * Runs one set of checks against the process's environment and against a table in memory, so that
 * code tested with the second behaves the same with the first. Two further tests show where they
 * differ: the first is what getenv sees, while the second never touches it.
 */
#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

using namespace kvoplatform;

namespace {

// The process's environment and the one in memory answer alike.
class EnvironmentContract : public ::testing::TestWithParam<bool> {
protected:
    Environment& Env() { return GetParam() ? static_cast<Environment&>(memory) : DefaultEnvironment(); }
    // The process's variable would outlive the test and spoil the next one, which expects it
    // unset.
    void TearDown() override { (void)Env().Unset(kName); }

    static constexpr const char* kName = "KVO_ENVIRONMENT_TEST_VARIABLE";
    MemoryEnvironment memory;
};

TEST_P(EnvironmentContract, SetGetAndUnset)
{
    EXPECT_FALSE(Env().Get(kName).has_value());
    EXPECT_EQ(Env().GetOr(kName, "fallback"), "fallback");
    ASSERT_EQ(Env().Set(kName, "/srv/kv"), 0);
    EXPECT_EQ(Env().Get(kName), std::optional<std::string>("/srv/kv"));
    EXPECT_EQ(Env().GetOr(kName, "fallback"), "/srv/kv");
    // Set to empty is not the same as unset: Get returns a present, empty value.
    ASSERT_EQ(Env().Set(kName, ""), 0);
    EXPECT_EQ(Env().Get(kName), std::optional<std::string>(""));
    EXPECT_EQ(Env().GetOr(kName, "fallback"), "fallback"); // empty counts as not given
    ASSERT_EQ(Env().Unset(kName), 0);
    EXPECT_FALSE(Env().Get(kName).has_value());
    // Removing a variable that is not there succeeds.
    EXPECT_EQ(Env().Unset(kName), 0);
}

TEST_P(EnvironmentContract, BadNamesAndValuesAreRefused)
{
    // The length 3 keeps the null character inside the name. '=' separates name and value in an
    // environment entry and null ends it, so neither can be part of a name.
    for (const std::string& name : { std::string(), std::string("A=B"), std::string("A\0B", 3) }) {
        EXPECT_EQ(Env().Set(name, "x"), EINVAL) << name;
        EXPECT_EQ(Env().Unset(name), EINVAL) << name;
        EXPECT_FALSE(Env().Get(name).has_value()) << name;
    }
    // A refused value leaves the variable unset and is not cut to "a".
    EXPECT_EQ(Env().Set(kName, std::string("a\0b", 3)), EINVAL);
    EXPECT_FALSE(Env().Get(kName).has_value());
}

INSTANTIATE_TEST_SUITE_P(Both, EnvironmentContract, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Memory" : "Process"; });

TEST(ProcessEnvironment, IsTheProcesssOwn)
{
    const char* name = "KVO_ENVIRONMENT_TEST_OWN";
    ASSERT_EQ(DefaultEnvironment().Set(name, "seen"), 0);
    // Asked through the C library directly, past the class under test.
    const char* raw = std::getenv(name);
    ASSERT_NE(raw, nullptr);
    EXPECT_STREQ(raw, "seen");
    ASSERT_EQ(DefaultEnvironment().Unset(name), 0);
    EXPECT_EQ(std::getenv(name), nullptr);
}

TEST(MemoryEnvironment, StartsFromItsTableAndLeavesTheProcessAlone)
{
    MemoryEnvironment env(std::map<std::string, std::string> { { "KVODB_ROOT", "/srv/kv" } });
    EXPECT_EQ(env.GetOr("KVODB_ROOT", "/var/lib/kvodb"), "/srv/kv");
    // A name the process does not have, so getenv finding it could only come from the table
    // leaking out.
    ASSERT_EQ(env.Set("KVO_ENVIRONMENT_TEST_MEMORY", "x"), 0);
    EXPECT_EQ(std::getenv("KVO_ENVIRONMENT_TEST_MEMORY"), nullptr);
}

} // namespace
