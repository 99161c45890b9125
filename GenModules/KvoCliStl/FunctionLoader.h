#pragma once

// The process-wide table of the client library's entry points. All database work calls
// the client library through it; the library itself is never linked.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "KvoCliStl/KvoDbCliApi.h"
#include "KvoUtils/KvoUtils.h"
#include "platform/DynLib.h"

// Every entry, in table order: X(member, name, bytes). The member is the pointer's name
// without "pf"; the entry is known as "_name@bytes" and exported as "_name_bytes". The two
// forms of Reindex are pfReindex (Reindex@8, one record type) and pfReindexAll
// (Reindex@4, every table).
#define KVO_CLIENT_ENTRIES(X)                                                                                \
    X(FreePtr, FreePtr, 4)                                                                                   \
    X(CreateDbHandler, CreateDbHandler, 4)                                                                   \
    X(InitUserEx, InitUserEx, 8)                                                                             \
    X(SetCode, SetCode, 12)                                                                                  \
    X(FreeDbHandler, FreeDbHandler, 4)                                                                       \
    X(ArchiveDb, ArchiveDb, 4)                                                                               \
    X(RestoreArchive, RestoreArchive, 8)                                                                     \
    X(CreateDatabase, CreateDatabase, 16)                                                                    \
    X(Connect, Connect, 8)                                                                                   \
    X(DropDatabase, DropDatabase, 8)                                                                         \
    X(CreateTablespace, CreateTablespace, 8)                                                                 \
    X(Reindex, Reindex, 8)                                                                                   \
    X(ReindexAll, Reindex, 4)                                                                                \
    X(GetServiceNames, GetServiceNames, 16)                                                                  \
    X(GetCount, GetCount, 16)                                                                                \
    X(GetConditionedCount, GetConditionedCount, 32)                                                          \
    X(FindRecNext, FindRecNext, 20)                                                                          \
    X(FindRecPrev, FindRecPrev, 20)                                                                          \
    X(StepToRelative, StepToRelative, 16)                                                                    \
    X(ReadCurrentRec, ReadCurrentRec, 20)                                                                    \
    X(SetEventPtr, SetEventPtr, 8)                                                                           \
    X(SetEventCookie, SetEventCookie, 8)                                                                     \
    X(SqlOperation, SqlOperation, 12)                                                                        \
    X(SqlGetResult, SqlGetResult, 24)                                                                        \
    X(SqlGetResultText, SqlGetResultText, 8)                                                                 \
    X(OpenExtPackage, OpenExtPackage, 8)                                                                     \
    X(CloseExtPackage, CloseExtPackage, 8)                                                                   \
    X(CallExtFnc, CallExtFnc, 24)                                                                            \
    X(CloseDb, CloseDb, 8)                                                                                   \
    X(OpenDbEx, OpenDbEx, 12)                                                                                \
    X(OpenDbExA, OpenDbExA, 16)                                                                              \
    X(GetKvoVersion, GetKvoVersion, 12)                                                                      \
    X(GetDbDescription, GetDbDescription, 16)                                                                \
    X(BeginTransaction, BeginTransaction, 16)                                                                \
    X(AddToTransaction, AddToTransaction, 12)                                                                \
    X(EndTransaction, EndTransaction, 8)                                                                     \
    X(GetServerParam, GetServerParam, 12)                                                                    \
    X(FindBlob, FindBlob, 16)                                                                                \
    X(NewBlob, NewBlob, 16)                                                                                  \
    X(DelBlob, DelBlob, 8)                                                                                   \
    X(FirstRec, FirstRec, 20)                                                                                \
    X(PrevRec, PrevRec, 20)                                                                                  \
    X(NextRec, NextRec, 20)                                                                                  \
    X(LastRec, LastRec, 20)                                                                                  \
    X(DefineKey, DefineKey, 16)                                                                              \
    X(FindRec, FindRec, 20)                                                                                  \
    X(NewRec, NewRec, 20)                                                                                    \
    X(ModRec, ModRec, 20)                                                                                    \
    X(DelRec, DelRec, 20)                                                                                    \
    X(FindList, FindList, 28)                                                                                \
    X(FindGreater, FindGreater, 28)                                                                          \
    X(FindLess, FindLess, 28)                                                                                \
    X(GetAllRec, GetAllRec, 20)                                                                              \
    X(FindData, FindData, 28)                                                                                \
    X(WriteData, WriteData, 24)                                                                              \
    X(LockRecord, LockRecord, 16)                                                                            \
    X(UnlockRecord, UnlockRecord, 16)                                                                        \
    X(WhoMadeLock, WhoMadeLock, 20)                                                                          \
    X(GetNextId, GetNextId, 12)                                                                              \
    X(GetServerTime, GetServerTime, 8)                                                                       \
    X(GetStatuses, GetStatuses, 12)                                                                          \
    X(RaimaStatistic, RaimaStatistic, 16)                                                                    \
    X(KillUser, KillUser, 8)                                                                                 \
    X(GetMaxuser, GetMaxuser, 4)                                                                             \
    X(GetCompanyDataFile, GetCompanyDataFile, 12)                                                            \
    X(CursorCreate, CursorCreate, 20)                                                                        \
    X(CursorDrop, CursorDrop, 8)                                                                             \
    X(CursorOperation, CursorOperation, 20)                                                                  \
    X(BookmarkCreate, BookmarkCreate, 16)                                                                    \
    X(BookmarkDrop, BookmarkDrop, 8)                                                                         \
    X(BookmarkOperation, BookmarkOperation, 12)                                                              \
    X(FindListOr, FindListOr, 28)                                                                            \
    X(GetRecLocks, GetRecLocks, 12)                                                                          \
    X(RestoreTimestamps, RestoreTimestamps, 16)                                                              \
    X(GetV3FileInfo, GetV3FileInfo, 24)                                                                      \
    X(GetAllBinaryDescriptor, GetAllBinaryDescriptor, 16)                                                    \
    X(Restructure, Restructure, 16)                                                                          \
    X(SetServerParam, SetServerParam, 12)                                                                    \
    X(LockRecords, LockRecords, 12)                                                                          \
    X(SetUserInfo, SetUserInfo, 8)                                                                           \
    X(FindBetween, FindBetween, 32)                                                                          \
    X(TruncateFile, TruncateFile, 12)                                                                        \
    X(ServerLog, ServerLog, 8)                                                                               \
    X(CreateBlobStream, CreateBlobStream, 12)                                                                \
    X(WriteBlobStream, WriteBlobStream, 16)                                                                  \
    X(ReadBlobStream, ReadBlobStream, 16)                                                                    \
    X(CloseBlobStream, CloseBlobStream, 12)                                                                  \
    X(DestroyBlobStream, DestroyBlobStream, 8)

enum class KvEntry : int32_t {
#define KVO_ENTRY_ENUM(member, name, bytes) member,
    KVO_CLIENT_ENTRIES(KVO_ENTRY_ENUM)
#undef KVO_ENTRY_ENUM
};

inline constexpr int kKvEntryCount = 0
#define KVO_ENTRY_COUNT(member, name, bytes) +1
    KVO_CLIENT_ENTRIES(KVO_ENTRY_COUNT)
#undef KVO_ENTRY_COUNT
    ;

struct KvEntryInfo {
    KvEntry entry;
    const char* member; // "pfFreePtr": the name in the table and in "missing entry" errors
    const char* decorated; // "_FreePtr@4"
    const char* exported; // "_FreePtr_4": the symbol looked up in the library
};

// The names of every entry, in table order.
const std::array<KvEntryInfo, kKvEntryCount>& GetEntryInfos();
const KvEntryInfo& GetEntryInfo(KvEntry entry);
// The exported symbol of a decorated entry name: "_Reindex@8" gives "_Reindex_8".
std::string ExportedName(std::string_view decorated);

// Any entry's address, for code that handles entries without knowing their types.
using KvAnyFn = void (*)();

// One pointer per entry, empty (null) when the library lacks it.
struct KvEntryTable {
#define KVO_ENTRY_TYPE(member, name, bytes) using Pf##member = decltype(&_##name##_##bytes);
    KVO_CLIENT_ENTRIES(KVO_ENTRY_TYPE)
#undef KVO_ENTRY_TYPE

#define KVO_ENTRY_MEMBER(member, name, bytes) Pf##member pf##member = nullptr;
    KVO_CLIENT_ENTRIES(KVO_ENTRY_MEMBER)
#undef KVO_ENTRY_MEMBER

    [[nodiscard]] KvAnyFn Get(KvEntry entry) const;
    // `fn` must have the entry's type (see KvEntryTraits).
    void Set(KvEntry entry, KvAnyFn fn);
    void Clear(KvEntry entry)
    {
        Set(entry, nullptr);
    }
    [[nodiscard]] bool Has(KvEntry entry) const
    {
        return Get(entry) != nullptr;
    }
    void ClearAll()
    {
        *this = KvEntryTable();
    }
};

// The pointer type and table member of an entry known at compile time.
template <KvEntry E> struct KvEntryTraits;
#define KVO_ENTRY_TRAITS(member, name, bytes)                                                                \
    template <> struct KvEntryTraits<KvEntry::member> {                                                      \
        using Pointer = KvEntryTable::Pf##member;                                                            \
        static constexpr Pointer KvEntryTable::*field = &KvEntryTable::pf##member;                           \
    };
KVO_CLIENT_ENTRIES(KVO_ENTRY_TRAITS)
#undef KVO_ENTRY_TRAITS

// The table plus the loaded library that its pointers point into. Not copyable.
class FunctionLoader : public KvEntryTable {
public:
    FunctionLoader() = default;
    FunctionLoader(const FunctionLoader&) = delete;
    FunctionLoader& operator=(const FunctionLoader&) = delete;
    ~FunctionLoader();

    // Empties the table, then loads the library `file` (DynLibLoader::Open) and looks
    // every entry up by its exported name. A failed load leaves every entry empty; an entry
    // the library lacks stays empty. Nothing is reported. Returns whether the library was
    // loaded.
    bool Load(const std::string& file, DynLibLoader& dynlib = DynLibLoader::Default());
    // Load of each file in turn until one loads.
    bool LoadFirst(const std::vector<std::string>& files, DynLibLoader& dynlib = DynLibLoader::Default());
    // Empties the table and releases the library.
    void Unload();
    [[nodiscard]] bool IsLoaded() const { return module_ != nullptr; }
    // The file the loaded library was opened by; empty when none is loaded.
    [[nodiscard]] std::string LoadedFile() const;

    // Test seam: puts `entries` in place of the current pointers and returns the ones it
    // replaced. The loaded library, if any, stays loaded. See ScopedEntryTable.
    KvEntryTable InstallEntries(const KvEntryTable& entries);

    // `pf` itself when it is set; otherwise throws DbDescError 10038 with the single
    // argument `pfName` ("pfInitUserEx"), placed at `pos` (the caller's KVO_POS).
    template <class F> [[nodiscard]] static F Need(F pf, const char* pfName, const KvoExceptPos& pos)
    {
        if (!pf)
            ThrowMissing(pfName, pos);
        return pf;
    }
    // The same placed at the position `makePos()` gives, built only when it throws: the
    // checks run on every call of an entry.
    template <class F, class MakePos>
        requires std::is_invocable_r_v<KvoExceptPos, MakePos>
    [[nodiscard]] static F Need(F pf, const char* pfName, MakePos&& makePos)
    {
        if (!pf)
            ThrowMissing(pfName, makePos());
        return pf;
    }
    // Throws DbDescError 10038 with the single argument `pfName`, placed at `pos`.
    [[noreturn]] static void ThrowMissing(const char* pfName, const KvoExceptPos& pos);
    // Throws as Need when `entry` is empty in this table, naming it by its member name.
    void Check(KvEntry entry, const KvoExceptPos& pos) const;

private:
    std::unique_ptr<DynLib> module_;
};

// The process-wide table. Empty until InitFunctionLoader; lives as long as the process.
FunctionLoader& GetFunctionLoader();

// The entry pf<Name> of the process-wide table, for calling at once:
//     int32_t rc = KVO_PF(FindRec)(handler, dbid, recType, size, &copy);
// A missing entry throws DbDescError 10038 with the argument "pf<Name>", placed at the
// line that uses the macro.
#define KVO_PF(Name) (::FunctionLoader::Need(::GetFunctionLoader().pf##Name, "pf" #Name, [] { return KVO_POS; }))

// Where the client library is looked for.
inline constexpr const char* kClientLibraryFile = "libkvodbcli.so";
inline constexpr const char* kClientLibraryEnv = "KVODBCLI";

// The files to try, in order: `envValue` alone when it is set and not empty (an explicit
// choice is not second-guessed); otherwise kClientLibraryFile in `programDir` (when
// known), then the bare name, which the system loader searches along its path.
std::vector<std::string> ClientLibraryCandidates(const char* envValue, const std::string& programDir);

// Start-up step, after the process-wide dates and the shared empty dictionary exist:
// empties the process-wide table and loads the client library from the first candidate
// that loads (ClientLibraryCandidates with $KVODBCLI and the program's folder). A failed
// load leaves every entry empty and reports nothing; callers find out when they need an
// entry. Returns whether a library was loaded.
bool InitFunctionLoader();
bool InitFunctionLoader(DynLibLoader& dynlib, const char* envValue);
// Shut-down step, the first of all: empties the process-wide table and releases the
// library.
void ReleaseFunctionLoader();

// Test seam: for its lifetime the process-wide table (or `loader`) holds `entries`; the
// entries it replaced come back when it ends. Clear or set single entries through the
// loader meanwhile; they are undone at the end too. Do not load or unload the library
// inside the scope: the entries put back would point into a released library.
class ScopedEntryTable {
public:
    explicit ScopedEntryTable(const KvEntryTable& entries, FunctionLoader& loader = GetFunctionLoader());
    ScopedEntryTable(const ScopedEntryTable&) = delete;
    ScopedEntryTable& operator=(const ScopedEntryTable&) = delete;
    ~ScopedEntryTable();

    FunctionLoader& Loader() const { return loader_; }

private:
    FunctionLoader& loader_;
    KvEntryTable saved_;
};
