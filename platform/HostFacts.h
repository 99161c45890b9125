#pragma once

// Facts about the machine and the running process.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace kvoplatform {

class HostFacts {
public:
    virtual ~HostFacts();
    // The computer's name when it fits in `room` bytes together with a terminating zero;
    // false (name untouched) when it does not fit or cannot be had.
    [[nodiscard]] virtual bool ComputerName(std::size_t room, std::string& name) const = 0;
    // Identifier of the running process.
    virtual uint32_t ProcessId() const = 0;
};

// The real machine: the host name and the process id as the kernel reports them.
HostFacts& DefaultHostFacts();

// Fixed answers for tests, with the same room rule as the real one.
class FixedHostFacts : public HostFacts {
public:
    FixedHostFacts(std::string name, uint32_t processId)
        : name_(std::move(name))
        , processId_(processId)
    {
    }
    bool ComputerName(std::size_t room, std::string& name) const override;
    uint32_t ProcessId() const override { return processId_; }

private:
    std::string name_;
    uint32_t processId_;
};

} // namespace kvoplatform
