#include "platform/HostFacts.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kvoplatform;

namespace {

// The room rule, on the real host and on the fake: a name fits when it and its terminator
// fit the room; otherwise nothing is given.
TEST(HostFacts, NameFitsTheRoomWithItsTerminator)
{
    std::string real;
    ASSERT_TRUE(DefaultHostFacts().ComputerName(1024, real));
    ASSERT_FALSE(real.empty());
    FixedHostFacts fixed("WORKSTATION-015", 42);
    for (HostFacts* host : { &DefaultHostFacts(), static_cast<HostFacts*>(&fixed) }) {
        std::string whole;
        ASSERT_TRUE(host->ComputerName(1024, whole));
        std::string name = "kept";
        EXPECT_FALSE(host->ComputerName(whole.size(), name));
        EXPECT_EQ(name, "kept");
        EXPECT_TRUE(host->ComputerName(whole.size() + 1, name));
        EXPECT_EQ(name, whole);
    }
    std::string name;
    EXPECT_TRUE(fixed.ComputerName(16, name));
    EXPECT_EQ(name, "WORKSTATION-015");
    EXPECT_FALSE(FixedHostFacts("WORKSTATION-0016", 1).ComputerName(16, name));
}

TEST(HostFacts, ProcessId)
{
    EXPECT_EQ(DefaultHostFacts().ProcessId(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(FixedHostFacts("h", 4242).ProcessId(), 4242u);
}

} // namespace
