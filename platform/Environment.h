#pragma once

// The process environment: named settings such as a folder or a key file given from outside.
// Code reads it in one place and passes the values on; tests hand in a MemoryEnvironment.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kvoplatform {

class Environment {
public:
    virtual ~Environment();
    // The variable's value; nullopt when it is not set (an empty value is set).
    [[nodiscard]] virtual std::optional<std::string> Get(const std::string& name) const = 0;
    // 0 or an errno value (EINVAL for a name that is empty or holds '=').
    [[nodiscard]] virtual int Set(const std::string& name, const std::string& value) = 0;
    [[nodiscard]] virtual int Unset(const std::string& name) = 0;

    // The value when it is set and not empty, else fallback.
    [[nodiscard]] std::string GetOr(const std::string& name, const std::string& fallback) const;
};

// The environment of this process. Thread-safe among its own calls.
Environment& DefaultEnvironment();

// Variables held in memory, starting empty.
class MemoryEnvironment : public Environment {
public:
    MemoryEnvironment() = default;
    explicit MemoryEnvironment(std::map<std::string, std::string> vars)
        : vars_(std::move(vars))
    {
    }
    std::optional<std::string> Get(const std::string& name) const override;
    int Set(const std::string& name, const std::string& value) override;
    int Unset(const std::string& name) override;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> vars_;
};

} // namespace kvoplatform
