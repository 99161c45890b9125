#pragma once

// Facts about processes of this machine that tell a live holder of a lock from a dead one:
// a process id is reused, its start time is not.

#include <cstdint>
#include <map>

namespace kvoplatform {

struct ProcessStatus {
    int64_t start = 0; // start time in clock ticks since boot
    bool running = false; // false for a process that ended but is not yet reaped
};

class ProcessInfo {
public:
    virtual ~ProcessInfo();
    // The id of the calling process.
    [[nodiscard]] virtual int64_t CurrentId() const = 0;
    // The status of process pid; ENOENT when there is no such process, another errno value
    // when it cannot be read.
    [[nodiscard]] virtual int Status(int64_t pid, ProcessStatus& status) const = 0;
};

// The processes of this machine as the kernel reports them. Thread-safe.
ProcessInfo& DefaultProcessInfo();

// A fixed table of processes for tests.
class FixedProcessInfo : public ProcessInfo {
public:
    explicit FixedProcessInfo(int64_t current)
        : current_(current)
    {
    }
    void Add(int64_t pid, ProcessStatus status) { table_[pid] = status; }
    void Remove(int64_t pid) { table_.erase(pid); }
    int64_t CurrentId() const override { return current_; }
    int Status(int64_t pid, ProcessStatus& status) const override;

private:
    int64_t current_;
    std::map<int64_t, ProcessStatus> table_;
};

} // namespace kvoplatform
