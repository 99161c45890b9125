/*
 * Gets the computer name and process id from the system, and puts real and fixed names through the
 * same length check.
 */
#include "platform/HostFacts.h"

#include <climits>
#include <cstring>
#include <unistd.h>

namespace kvoplatform {

namespace {

bool FitName(const std::string& have, std::size_t room, std::string& name)
{
    // The extra byte is the terminating zero: a 15-byte name needs room 16, and room 0 fails even
    // for an empty name.
    if (have.size() + 1 > room)
        return false;
    name = have;
    return true;
}

class PosixHostFacts : public HostFacts {
public:
    bool ComputerName(std::size_t room, std::string& name) const override
    {
        char buf[HOST_NAME_MAX + 1] = {};
        if (gethostname(buf, sizeof buf - 1) != 0)
            return false;
        return FitName(std::string(buf, strnlen(buf, sizeof buf)), room, name);
    }
    uint32_t ProcessId() const override { return static_cast<uint32_t>(getpid()); }
};

} // namespace

HostFacts::~HostFacts() = default;

HostFacts& DefaultHostFacts()
{
    static PosixHostFacts facts;
    return facts;
}

bool FixedHostFacts::ComputerName(std::size_t room, std::string& name) const
{
    return FitName(name_, room, name);
}

} // namespace kvoplatform
