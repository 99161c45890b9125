/*
 * Reads and changes named variables, either those of the running process or those of a map in
 * memory. Both kinds check names with the same ValidName, guard their data with a mutex and report
 * errors as errno values. GetOr rests on the virtual Get, so it behaves alike for both.
 */
#include "platform/Environment.h"

#include <cerrno>
#include <cstdlib>

namespace kvoplatform {

namespace {

bool ValidName(const std::string& name)
{
    // The C calls stop at a zero byte, so a name "A", zero, "B" would act on "A"; '=' is what
    // separates name from value in the environment.
    return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos;
}

// getenv and setenv are not safe against each other; the process's own calls through this
// seam are serialised.
std::mutex g_envMu;

class ProcessEnvironment : public Environment {
public:
    std::optional<std::string> Get(const std::string& name) const override
    {
        if (!ValidName(name))
            return std::nullopt;
        std::lock_guard<std::mutex> lock(g_envMu);
        const char* v = std::getenv(name.c_str());
        // The value is copied while the lock is still held, because a later setenv may invalidate
        // the pointer getenv returned.
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    int Set(const std::string& name, const std::string& value) override
    {
        if (!ValidName(name) || value.find('\0') != std::string::npos)
            return EINVAL;
        std::lock_guard<std::mutex> lock(g_envMu);
        // The 1 lets setenv overwrite an existing value.
        return ::setenv(name.c_str(), value.c_str(), 1) == 0 ? 0 : errno;
    }
    int Unset(const std::string& name) override
    {
        if (!ValidName(name))
            return EINVAL;
        std::lock_guard<std::mutex> lock(g_envMu);
        return ::unsetenv(name.c_str()) == 0 ? 0 : errno;
    }
};

} // namespace

Environment::~Environment() = default;

std::string Environment::GetOr(const std::string& name, const std::string& fallback) const
{
    std::optional<std::string> v = Get(name);
    return v && !v->empty() ? *v : fallback;
}

Environment& DefaultEnvironment()
{
    static ProcessEnvironment env;
    return env;
}

std::optional<std::string> MemoryEnvironment::Get(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = vars_.find(name);
    return it == vars_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

int MemoryEnvironment::Set(const std::string& name, const std::string& value)
{
    if (!ValidName(name) || value.find('\0') != std::string::npos)
        return EINVAL;
    std::lock_guard<std::mutex> lock(mu_);
    vars_[name] = value;
    return 0;
}

int MemoryEnvironment::Unset(const std::string& name)
{
    if (!ValidName(name))
        return EINVAL;
    std::lock_guard<std::mutex> lock(mu_);
    // Erasing a name that is not there still counts as success, as with unsetenv.
    vars_.erase(name);
    return 0;
}

} // namespace kvoplatform
