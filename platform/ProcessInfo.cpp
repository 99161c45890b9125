/*
 * Tells whether a process id is in use, when that process started and whether it still runs, from
 * its stat line under /proc or from a fixed table. Both ways return 0 or an errno value and write
 * to status only on success.
 */
#include "platform/ProcessInfo.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace kvoplatform {

namespace {

class ProcProcessInfo : public ProcessInfo {
public:
    int64_t CurrentId() const override { return static_cast<int64_t>(getpid()); }

    // Field 22 of /proc/<pid>/stat (start time) and field 3 (state), counted after the
    // command name, which may itself hold blanks and parentheses.
    int Status(int64_t pid, ProcessStatus& status) const override
    {
        if (pid <= 0)
            return ENOENT;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        if (!in)
            return ENOENT;
        std::string line;
        if (!std::getline(in, line))
            return EIO;
        // The last parenthesis ends the name: in "7 (a) b) S 1" the rest begins at S, where the
        // first one would give "b)" as the state.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos)
            return EIO;
        std::istringstream rest(line.substr(close + 1));
        std::string field;
        char state = '?';
        // Counting starts at 3 because the id and the name are fields 1 and 2; a line that ends
        // before field 22 gives EIO.
        for (int n = 3; n <= 22 && rest >> field; ++n) {
            if (n == 3)
                state = field.empty() ? '?' : field[0];
            if (n == 22) {
                try {
                    status.start = std::stoll(field);
                } catch (...) {
                    return EIO;
                }
                status.running = state != 'Z' && state != 'X';
                return 0;
            }
        }
        return EIO;
    }
};

} // namespace

ProcessInfo::~ProcessInfo() = default;

ProcessInfo& DefaultProcessInfo()
{
    static ProcProcessInfo info;
    return info;
}

int FixedProcessInfo::Status(int64_t pid, ProcessStatus& status) const
{
    auto it = table_.find(pid);
    if (it == table_.end())
        return ENOENT;
    status = it->second;
    return 0;
}

} // namespace kvoplatform
