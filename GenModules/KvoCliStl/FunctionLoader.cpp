/*
 * Binds the client library's entry points at run time and keeps them in a table of typed function
 * pointers. One macro list generates the descriptions, the getter and the setter, so all three
 * cover the same entries. Loading tries candidate files in order, and the first that opens fills
 * the table by exported name. Initialisation and release work on one process-wide loader, while a
 * scoped object can swap its table temporarily and put the old one back.
 */
#include "KvoCliStl/FunctionLoader.h"

#include <cstdlib>

#include "KvoCliStl/DbDescError.h"
#include "KvoCliStl/DbStatus.h"

namespace {

const std::array<KvEntryInfo, kKvEntryCount> kEntryInfos = { {
#define KVO_ENTRY_INFO(member, name, bytes)                                                                  \
    { KvEntry::member, "pf" #member, "_" #name "@" #bytes, "_" #name "_" #bytes },
    KVO_CLIENT_ENTRIES(KVO_ENTRY_INFO)
#undef KVO_ENTRY_INFO
} };

} // namespace

const std::array<KvEntryInfo, kKvEntryCount>& GetEntryInfos()
{
    return kEntryInfos;
}

const KvEntryInfo& GetEntryInfo(KvEntry entry)
{
    // Indexes by enumerator value, so the enumeration must run from 0 in the order of the macro
    // list; a value past the end throws std::out_of_range.
    return kEntryInfos.at(static_cast<std::size_t>(entry));
}

std::string ExportedName(std::string_view decorated)
{
    // Only the last '@' is replaced: "_abc@12" becomes "_abc_12", and a name without '@' comes
    // back unchanged.
    std::string name(decorated);
    const std::size_t at = name.rfind('@');
    if (at != std::string::npos)
        name[at] = '_';
    return name;
}

KvAnyFn KvEntryTable::Get(KvEntry entry) const
{
    switch (entry) {
#define KVO_ENTRY_GET(member, name, bytes)                                                                   \
    case KvEntry::member:                                                                                    \
        return reinterpret_cast<KvAnyFn>(pf##member);
        KVO_CLIENT_ENTRIES(KVO_ENTRY_GET)
#undef KVO_ENTRY_GET
    }
    // Reached only for a value that matches no listed entry.
    return nullptr;
}

void KvEntryTable::Set(KvEntry entry, KvAnyFn fn)
{
    switch (entry) {
#define KVO_ENTRY_SET(member, name, bytes)                                                                   \
    case KvEntry::member:                                                                                    \
        pf##member = reinterpret_cast<Pf##member>(fn);                                                       \
        return;
        KVO_CLIENT_ENTRIES(KVO_ENTRY_SET)
#undef KVO_ENTRY_SET
    }
}

FunctionLoader::~FunctionLoader()
{
    Unload();
}

bool FunctionLoader::Load(const std::string& file, DynLibLoader& dynlib)
{
    // Drops the old library before opening the new one, so a failed open leaves the loader empty.
    Unload();
    module_ = dynlib.Open(file);
    if (!module_)
        return false;
    // Lookup results are stored without a test: true means the library opened, not that each entry
    // was found. Check reports a missing one.
    for (const KvEntryInfo& info : kEntryInfos)
        Set(info.entry, reinterpret_cast<KvAnyFn>(module_->Symbol(info.exported)));
    return true;
}

bool FunctionLoader::LoadFirst(const std::vector<std::string>& files, DynLibLoader& dynlib)
{
    for (const std::string& file : files) {
        if (Load(file, dynlib))
            return true;
    }
    return false;
}

void FunctionLoader::Unload()
{
    // Empty first: no pointer may outlive the library it points into.
    ClearAll();
    module_.reset();
}

std::string FunctionLoader::LoadedFile() const
{
    return module_ ? module_->File() : std::string();
}

KvEntryTable FunctionLoader::InstallEntries(const KvEntryTable& entries)
{
    // Copies only the table part of the loader; module_ is untouched, so the library stays open
    // while other entries are installed.
    KvEntryTable previous = *this;
    static_cast<KvEntryTable&>(*this) = entries;
    return previous;
}

void FunctionLoader::ThrowMissing(const char* pfName, const KvoExceptPos& pos)
{
    throw DbDescError(kvodesc::kEntryMissing, pos, StrVector(pfName));
}

void FunctionLoader::Check(KvEntry entry, const KvoExceptPos& pos) const
{
    if (!Has(entry))
        ThrowMissing(GetEntryInfo(entry).member, pos);
}

FunctionLoader& GetFunctionLoader()
{
    static FunctionLoader loader;
    return loader;
}

std::vector<std::string> ClientLibraryCandidates(const char* envValue, const std::string& programDir)
{
    // A non-empty override is the sole candidate, with no fallback if it fails to open.
    if (envValue && *envValue)
        return { envValue };
    std::vector<std::string> files;
    if (!programDir.empty()) {
        const bool slash = programDir.back() == '/';
        files.push_back(programDir + (slash ? "" : "/") + kClientLibraryFile);
    }
    files.emplace_back(kClientLibraryFile);
    return files;
}

bool InitFunctionLoader()
{
    return InitFunctionLoader(DynLibLoader::Default(), std::getenv(kClientLibraryEnv));
}

bool InitFunctionLoader(DynLibLoader& dynlib, const char* envValue)
{
    FunctionLoader& loader = GetFunctionLoader();
    loader.Unload();
    return loader.LoadFirst(ClientLibraryCandidates(envValue, dynlib.ProgramDir()), dynlib);
}

void ReleaseFunctionLoader()
{
    GetFunctionLoader().Unload();
}

ScopedEntryTable::ScopedEntryTable(const KvEntryTable& entries, FunctionLoader& loader)
    : loader_(loader)
    , saved_(loader.InstallEntries(entries))
{
}

ScopedEntryTable::~ScopedEntryTable()
{
    // Nested scopes must end in reverse order, and the library behind the saved pointers must stay
    // loaded until here.
    loader_.InstallEntries(saved_);
}
