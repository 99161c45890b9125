/*
 * Opens "libraries" that are symbol tables held in a map. An opened library shares ownership of
 * its table and of the open counter with the loader, so it stays usable after its entry is
 * replaced or removed, or the loader is gone. Its constructor and destructor keep the counter
 * equal to the number of live libraries.
 */
#include "platform/DynLibMem.h"

#include <utility>

namespace {

class MemDynLib final : public DynLib {
public:
    MemDynLib(std::string file, std::shared_ptr<const MemDynLibLoader::SymbolTable> symbols,
        std::shared_ptr<int> openCount)
        : file_(std::move(file))
        , symbols_(std::move(symbols))
        , openCount_(std::move(openCount))
    {
        ++*openCount_;
    }
    ~MemDynLib() override { --*openCount_; }

    void* Symbol(const std::string& name) const override
    {
        const auto it = symbols_->find(name);
        return it == symbols_->end() ? nullptr : it->second;
    }
    const std::string& File() const override { return file_; }

private:
    std::string file_;
    std::shared_ptr<const MemDynLibLoader::SymbolTable> symbols_;
    std::shared_ptr<int> openCount_;
};

} // namespace

MemDynLibLoader::MemDynLibLoader(std::string programDir)
    : programDir_(std::move(programDir))
    , openCount_(std::make_shared<int>(0))
{
}

MemDynLibLoader::~MemDynLibLoader() = default;

void MemDynLibLoader::Add(const std::string& file, SymbolTable symbols)
{
    // Puts a new table in place instead of editing the old one, which libraries opened earlier
    // still point to.
    libraries_[file] = std::make_shared<const SymbolTable>(std::move(symbols));
}

void MemDynLibLoader::Remove(const std::string& file)
{
    libraries_.erase(file);
}

std::unique_ptr<DynLib> MemDynLibLoader::Open(const std::string& file, std::string* error)
{
    // Recorded before the lookup, so failed attempts are listed too.
    attempts_.push_back(file);
    const auto it = libraries_.find(file);
    if (file.empty() || it == libraries_.end()) {
        if (error)
            *error = file + ": cannot open shared object file: No such file or directory";
        return nullptr;
    }
    return std::make_unique<MemDynLib>(file, it->second, openCount_);
}
