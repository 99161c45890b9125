#pragma once

// The in-memory substitute of the dynamic-library seam: "libraries" are tables of symbol
// names and addresses registered by the test, opened by their exact file name.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/DynLib.h"

class MemDynLibLoader final : public DynLibLoader {
public:
    using SymbolTable = std::map<std::string, void*>;

    explicit MemDynLibLoader(std::string programDir = "/opt/velmora/bin");
    ~MemDynLibLoader() override;

    // Registers (or replaces) the library `file` with its exported symbols. Libraries
    // already opened keep the table they were opened with.
    void Add(const std::string& file, SymbolTable symbols);
    // Makes `file` unloadable again.
    void Remove(const std::string& file);

    std::unique_ptr<DynLib> Open(const std::string& file, std::string* error = nullptr) override;
    std::string ProgramDir() const override { return programDir_; }

    // Every file name Open was asked for, in order, successful or not.
    const std::vector<std::string>& OpenAttempts() const { return attempts_; }
    // Libraries opened through this loader and not yet released.
    int OpenCount() const { return *openCount_; }

private:
    std::string programDir_;
    std::map<std::string, std::shared_ptr<const SymbolTable>> libraries_;
    std::vector<std::string> attempts_;
    // Shared with the opened libraries, which may outlive the loader.
    std::shared_ptr<int> openCount_;
};
