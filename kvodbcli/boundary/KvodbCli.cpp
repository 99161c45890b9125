// The exported entries of libkvodbcli.so: the only extern "C" of the engine. An entry checks
// its pointers and sizes, converts its arguments to C++ types, calls the core
// (core/KvEngine.h) under the handler's lock and hands blocks out for FreePtr; nothing
// thrown crosses it (Engine::With turns it into the result code). Entries of KvoDbCliApi.h
// that are not in boundary/KvodbEntries.h are not exported, so callers see them as missing.

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "KvoCliStl/KvConnParams.h"
#include "KvoCliStl/KvoDbCliApi.h"
#include "kvodbcli/boundary/KvodbEntries.h"
#include "kvodbcli/core/KvBlobs.h"
#include "kvodbcli/core/KvEngine.h"
#include "kvodbcli/core/KvServerObjects.h"

using kvodb::Engine;
using kvodb::Handler;
using kvodb::RecordBlock;
namespace ops = kvodb::ops;

namespace {

// Runs an entry's body through Engine::With and returns the code it gives. Bodies that return
// kBadPointer in one place and an ops result in another spell out the int32_t return type: Status
// and int32_t would otherwise be deduced as two different types and not compile. Pointer tests
// written inside a body run only once With calls it, so the handle is looked at before the other
// arguments.
template <class F> int32_t On(int32_t handle, F&& f)
{
    return Engine::Instance().With(handle, std::forward<F>(f));
}

// A block from malloc (at least one byte) holding a copy of the bytes, for FreePtr.
void* CopyOut(const void* data, std::size_t n)
{
    // malloc(0) may return null, which would look like a lack of memory here; asking for one byte
    // keeps null as a sign of failure and lets an empty result still be a block the caller can
    // free.
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    // memcpy must not be given a null source even for zero bytes, and the record moves below call
    // this with null and 0.
    if (n != 0)
        std::memcpy(p, data, n);
    return p;
}

// Hands a block of packed records out: kNotFound when it is empty.
int32_t HandOut(RecordBlock& block, int32_t* bytes, void** result)
{
    *bytes = 0;
    // *result is not touched on this path, so the entries that use HandOut set it to null
    // beforehand. Since *bytes is already 0, an empty result reads as null and 0.
    if (block.Size() == 0)
        return kvodb::kNotFound;
    // Sizes cross the boundary as int32_t, whose largest value is 2147483647; one byte more would
    // turn negative in the cast. The test comes before Release, so a refused block still belongs
    // to the RecordBlock.
    if (block.Size() > 2147483647u)
        throw kvodb::KvodbError(kvodb::kNoMemory, "the result is too large", KVO_POS);
    *bytes = static_cast<int32_t>(block.Size());
    *result = block.Release();
    return kvodb::kOk;
}

// Gives the core typed bytes for an untyped pointer. Null stays null, and no length goes with it,
// so checks on either are up to the caller of this helper.
const uint8_t* Bytes(const void* p)
{
    return static_cast<const uint8_t*>(p);
}

} // namespace

extern "C" {

// Counterpart of the malloc in CopyOut: a block handed to callers has to come from malloc to be
// released here. free ignores null. No handle is involved, so a block can be released after its
// handler is gone.
int32_t _FreePtr_4(void* block)
{
    std::free(block);
    return kvodb::kOk;
}

int32_t _CreateDbHandler_4(int32_t* handle)
{
    // No handler exists yet whose lock could be taken, so this entry calls the engine directly
    // instead of using On.
    if (handle == nullptr)
        return kvodb::kBadPointer;
    return Engine::Instance().CreateHandler(*handle);
}

int32_t _FreeDbHandler_4(int32_t handle)
{
    // Not run through On, which would hold the lock of the very handler that is being removed.
    return Engine::Instance().FreeHandler(handle);
}

int32_t _InitUserEx_8(int32_t handle, const void* params)
{
    return On(handle, [&](Handler& h) -> int32_t {
        if (params == nullptr)
            return kvodb::kBadPointer;
        // Works on a local copy, made with memcpy so that params needs no particular alignment. It
        // must point to at least sizeof(KvConnParams) readable bytes, as no size is passed in.
        KvConnParams p;
        std::memcpy(&p, params, sizeof p);
        // Clears the copied password on every way out, exceptions from InitUser included. It is
        // declared after p and so destroyed before it, while the bytes are still there.
        // sodium_memzero is used because a plain memset on memory about to disappear may be
        // optimised away. The caller's own structure is left as it was.
        struct Wipe {
            KvConnParams& p;
            ~Wipe() { sodium_memzero(p.password, sizeof p.password); }
        } wipe { p };
        return ops::InitUser(h, p);
    });
}

int32_t _SetCode_12(int32_t handle, int32_t length, const char* code)
{
    return On(handle, [&](Handler& h) -> int32_t {
        // The code is taken by length and needs no terminator. Length 0 with a null pointer is
        // accepted and becomes an empty view; a negative length is refused before the cast would
        // make it a huge size.
        if (length < 0 || (length > 0 && code == nullptr))
            return kvodb::kBadPointer;
        return ops::SetCode(h, std::string_view(code ? code : "", static_cast<std::size_t>(length)));
    });
}

int32_t _Connect_8(int32_t handle, const char* server)
{
    return On(handle, [&](Handler& h) -> int32_t {
        if (server == nullptr)
            return kvodb::kBadPointer;
        return ops::Connect(h, server);
    });
}

int32_t _GetServiceNames_16(int32_t handle, char** block, int32_t* bytes, int32_t* count)
{
    return On(handle, [&](Handler& h) -> int32_t {
        if (block == nullptr || bytes == nullptr || count == nullptr)
            return kvodb::kBadPointer;
        // The results are collected in locals and copied out last, so a failing call, or a failing
        // allocation in CopyOut, leaves the caller's three variables unchanged.
        std::string names;
        int32_t n = 0;
        int32_t rc = ops::GetServiceNames(h, names, n);
        if (rc != kvodb::kOk)
            return rc;
        *block = static_cast<char*>(CopyOut(names.data(), names.size()));
        *bytes = static_cast<int32_t>(names.size());
        *count = n;
        return kvodb::kOk;
    });
}

int32_t _ArchiveDb_4(int32_t handle)
{
    return On(handle, [&](Handler& h) -> int32_t { return ops::ArchiveDb(h); });
}

int32_t _RestoreArchive_8(int32_t handle, int32_t number)
{
    return On(handle, [&](Handler& h) -> int32_t { return ops::RestoreArchive(h, number); });
}

int32_t _CreateDatabase_16(int32_t handle, const char* first, const char* second, const char* third)
{
    return On(handle, [&](Handler& h) -> int32_t {
        // Only null is refused here; empty strings pass and are left for CreateDatabase to judge.
        if (first == nullptr || second == nullptr || third == nullptr)
            return kvodb::kBadPointer;
        return ops::CreateDatabase(h, first, second, third);
    });
}

int32_t _DropDatabase_8(int32_t handle, const char* name)
{
    return On(handle, [&](Handler& h) -> int32_t {
        if (name == nullptr)
            return kvodb::kBadPointer;
        return ops::DropDatabase(h, name);
    });
}

int32_t _Reindex_8(int32_t handle, int32_t recType)
{
    return On(handle, [&](Handler& h) -> int32_t { return ops::Reindex(h, recType); });
}

// extern "C" functions cannot be overloaded, so the shorter form has its own name. It passes -1 as
// the record type, which makes it the same call as _Reindex_8 with -1.
int32_t _Reindex_4(int32_t handle)
{
    return On(handle, [&](Handler& h) -> int32_t { return ops::Reindex(h, -1); });
}

int32_t _RestoreTimestamps_16(int32_t handle, const char* service, const char* user, const char* password)
{
    return On(handle, [&](Handler& h) -> int32_t {
        if (service == nullptr || user == nullptr || password == nullptr)
            return kvodb::kBadPointer;
        return ops::RestoreTimestamps(h, service, user, password);
    });
}

int32_t _GetV3FileInfo_24(int32_t handle, const char* service, const void* fileEntry, int32_t* state,
    int32_t* value1, int32_t* value2)
{
    return On(handle, [&](Handler& h) -> int32_t {
        if (service == nullptr || fileEntry == nullptr || state == nullptr || value1 == nullptr || value2 == nullptr)
            return kvodb::kBadPointer;
        // Filled by the core and copied to the caller only on kOk, so a failed query never leaves
        // some of the outputs changed. fileEntry comes without a length: the caller must supply as
        // many bytes as GetFileInfo reads.
        int32_t s = 0;
        int32_t v1 = 0;
        int32_t v2 = 0;
        const int32_t rc = ops::GetFileInfo(h, service, Bytes(fileEntry), s, v1, v2);
        if (rc == kvodb::kOk) {
            *state = s;
            *value1 = v1;
            *value2 = v2;
        }
        return rc;
    });
}

int32_t _GetAllBinaryDescriptor_16(int32_t handle, const char* service, void** block, int32_t* size)
{
    return On(handle, [&](Handler& h) -> int32_t {
        if (service == nullptr || block == nullptr || size == nullptr)
            return kvodb::kBadPointer;
        std::string out;
        const int32_t rc = ops::GetAllDescriptors(h, service, out);
        if (rc != kvodb::kOk)
            return rc;
        // Tested before CopyOut, so an oversized result costs no second allocation and no block is
        // left without an owner when the exception is thrown.
        if (out.size() > 2147483647u)
            throw kvodb::KvodbError(kvodb::kNoMemory, "the result is too large", KVO_POS);
        *block = CopyOut(out.data(), out.size());
        *size = static_cast<int32_t>(out.size());
        return kvodb::kOk;
    });
}

int32_t _GetDbDescription_16(int32_t handle, int32_t dbid, void** image, int32_t* length)
{
    return On(handle, [&](Handler& h) -> int32_t {
        if (image == nullptr || length == nullptr)
            return kvodb::kBadPointer;
        // Points to an image the core keeps. It is copied inside the body, while With still holds
        // the handler, so the caller's block does not depend on what happens to the original
        // later. An empty image is a success with length 0 and a one-byte block, not kNotFound as
        // with record lists.
        const std::vector<uint8_t>* img = nullptr;
        int32_t rc = ops::GetDbDescription(h, dbid, img);
        if (rc != kvodb::kOk)
            return rc;
        *image = CopyOut(img->data(), img->size());
        *length = static_cast<int32_t>(img->size());
        return kvodb::kOk;
    });
}

// Opens exactly as _OpenDbEx_12 does: both end in the same OpenDb call, and openFlag has no
// influence on it.
int32_t _OpenDbExA_16(int32_t handle, int32_t dbid, const char* name, char openFlag)
{
    (void)openFlag;
    return On(handle, [&](Handler& h) -> int32_t {
        if (name == nullptr)
            return kvodb::kBadPointer;
        return ops::OpenDb(h, dbid, name);
    });
}

int32_t _OpenDbEx_12(int32_t handle, int32_t dbid, const char* name)
{
    return On(handle, [&](Handler& h) -> int32_t {
        if (name == nullptr)
            return kvodb::kBadPointer;
        return ops::OpenDb(h, dbid, name);
    });
}

int32_t _CloseDb_8(int32_t handle, int32_t dbid)
{
    return On(handle, [&](Handler& h) -> int32_t { return ops::CloseDb(h, dbid); });
}

// Body of the entries that step to a record and return it. The record is a new block for FreePtr:
// what *record held before is neither read nor freed, so a caller reusing the variable must
// release the old block first. On any code but kOk *record stays as it was. Should kOk come with
// an empty block, CopyOut(nullptr, 0) supplies a one-byte one, so success always yields a pointer.
#define KVODB_MOVE(Name, nav)                                                                                \
    int32_t Name(int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record)                 \
    {                                                                                                        \
        return On(handle, [&](Handler& h) -> int32_t {                                                       \
            if (record == nullptr)                                                                           \
                return kvodb::kBadPointer;                                                                   \
            RecordBlock found;                                                                               \
            int32_t rc = ops::Move(h, dbid, recType, size, nav, found);                                      \
            if (rc == kvodb::kOk)                                                                            \
                *record = found.Size() != 0 ? found.Release() : CopyOut(nullptr, 0);                         \
            return rc;                                                                                       \
        });                                                                                                  \
    }

// The entries differ only in the Nav value compiled into them; database, record type and size
// reach Move unchanged.
KVODB_MOVE(_FirstRec_20, kvodb::Nav::First)
KVODB_MOVE(_PrevRec_20, kvodb::Nav::Prev)
KVODB_MOVE(_NextRec_20, kvodb::Nav::Next)
KVODB_MOVE(_LastRec_20, kvodb::Nav::Last)
KVODB_MOVE(_ReadCurrentRec_20, kvodb::Nav::Current)
#undef KVODB_MOVE

int32_t _DefineKey_16(int32_t handle, int32_t dbid, int32_t recType, int32_t fieldNo)
{
    return On(handle, [&](Handler& h) -> int32_t { return ops::DefineKey(h, dbid, recType, fieldNo); });
}

// Here *record is an input: it must already point to the caller's record, which is why both levels
// are tested for null. The bytes are passed on as writable, whereas the New, Mod and Del entries
// below pass them as const. *record itself is never replaced, so these entries give the caller no
// new block to free.
#define KVODB_FIND(Name, kind)                                                                               \
    int32_t Name(int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record)                 \
    {                                                                                                        \
        return On(handle, [&](Handler& h) -> int32_t {                                                       \
            if (record == nullptr || *record == nullptr)                                                     \
                return kvodb::kBadPointer;                                                                   \
            return ops::Find(h, dbid, recType, size, static_cast<uint8_t*>(*record), kind);                  \
        });                                                                                                  \
    }

KVODB_FIND(_FindRec_20, kvodb::FindKind::First)
KVODB_FIND(_FindRecNext_20, kvodb::FindKind::Next)
KVODB_FIND(_FindRecPrev_20, kvodb::FindKind::Prev)
#undef KVODB_FIND

#define KVODB_WRITE(Name, kind)                                                                              \
    int32_t Name(int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record)                 \
    {                                                                                                        \
        return On(handle, [&](Handler& h) -> int32_t {                                                       \
            if (record == nullptr || *record == nullptr)                                                     \
                return kvodb::kBadPointer;                                                                   \
            return ops::WriteRec(h, dbid, recType, size, Bytes(*record), kind);                              \
        });                                                                                                  \
    }

KVODB_WRITE(_NewRec_20, kvodb::Write::New)
KVODB_WRITE(_ModRec_20, kvodb::Write::Modify)
KVODB_WRITE(_DelRec_20, kvodb::Write::Delete)
#undef KVODB_WRITE

int32_t _TruncateFile_12(int32_t handle, int32_t dbid, int32_t recType)
{
    return On(handle, [&](Handler& h) -> int32_t { return ops::Truncate(h, dbid, recType); });
}

int32_t _GetCount_16(int32_t handle, int32_t dbid, int32_t recType, int32_t* count)
{
    return On(handle, [&](Handler& h) -> int32_t {
        // Tested before *count is formed, since dereferencing a null pointer to pass it on would
        // already be undefined.
        if (count == nullptr)
            return kvodb::kBadPointer;
        return ops::GetCount(h, dbid, recType, *count);
    });
}

// *bytes serves twice: on entry its value goes to FindList along with the search data, afterwards
// HandOut overwrites it with the size of the result. A caller repeating a search must therefore
// set it again. It may not be cleared up front as *result is, or the input would be lost. search
// and result must be different variables, because *result is set to null before *search is read
// for the call.
#define KVODB_LIST(Name, kind)                                                                               \
    int32_t Name(int32_t handle, int32_t* bytes, void** search, void** result, int32_t dbid,                 \
        int32_t recType, int32_t fieldNo)                                                                    \
    {                                                                                                        \
        return On(handle, [&](Handler& h) -> int32_t {                                                       \
            if (bytes == nullptr || search == nullptr || *search == nullptr || result == nullptr)            \
                return kvodb::kBadPointer;                                                                   \
            *result = nullptr;                                                                               \
            RecordBlock block;                                                                               \
            int32_t rc = ops::FindList(h, dbid, recType, fieldNo, Bytes(*search), *bytes, kind, block);      \
            return rc != kvodb::kOk ? rc : HandOut(block, bytes, result);                                    \
        });                                                                                                  \
    }

// The comparison is fixed by the ListKind each entry is built with; checks and the handing out of
// the block are shared, so a change to the macro reaches them all.
KVODB_LIST(_FindList_28, kvodb::ListKind::Equal)
KVODB_LIST(_FindGreater_28, kvodb::ListKind::Greater)
KVODB_LIST(_FindLess_28, kvodb::ListKind::Less)
#undef KVODB_LIST

int32_t _FindListOr_28(int32_t handle, int32_t* bytes, void** search, void** result, int32_t dbid,
    int32_t recType, int32_t fieldNo)
{
    // Differs from the KVODB_LIST entries in its check: it stops at search itself, so a null
    // *search is passed on to FindListOr together with *bytes.
    return On(handle, [&](Handler& h) -> int32_t {
        if (bytes == nullptr || search == nullptr || result == nullptr)
            return kvodb::kBadPointer;
        *result = nullptr;
        RecordBlock block;
        int32_t rc = ops::FindListOr(h, dbid, recType, fieldNo, Bytes(*search), *bytes, block);
        return rc != kvodb::kOk ? rc : HandOut(block, bytes, result);
    });
}

int32_t _FindBetween_32(int32_t handle, int32_t dbid, int32_t recType, const void* lower, const void* upper,
    void** result, int32_t fieldNo, int32_t* bytes)
{
    // Both bounds are plain pointers, not pointers to pointers as in the list entries, and the
    // single value in *bytes goes to the core with the two of them. HandOut then replaces it with
    // the size of the result.
    return On(handle, [&](Handler& h) -> int32_t {
        if (lower == nullptr || upper == nullptr || result == nullptr || bytes == nullptr)
            return kvodb::kBadPointer;
        *result = nullptr;
        RecordBlock block;
        int32_t rc = ops::FindBetween(h, dbid, recType, fieldNo, Bytes(lower), Bytes(upper), *bytes, block);
        return rc != kvodb::kOk ? rc : HandOut(block, bytes, result);
    });
}

int32_t _GetAllRec_20(int32_t handle, int32_t dbid, int32_t recType, int32_t* bytes, void** result)
{
    return On(handle, [&](Handler& h) -> int32_t {
        if (bytes == nullptr || result == nullptr)
            return kvodb::kBadPointer;
        *result = nullptr;
        // *bytes is purely an output here and its value on entry is not read. If GetAll succeeds
        // with nothing in the block, HandOut answers kNotFound, so an empty list is not reported
        // as kOk.
        RecordBlock block;
        int32_t rc = ops::GetAll(h, dbid, recType, block);
        return rc != kvodb::kOk ? rc : HandOut(block, bytes, result);
    });
}

int32_t _BeginTransaction_16(int32_t handle, const char* name, int32_t reserved1, int32_t reserved2)
{
    (void)reserved1;
    (void)reserved2;
    // Neither reserved value influences the call. name is not tested at this level, so a null
    // reaches BeginTransaction as null.
    return On(handle, [&](Handler& h) -> int32_t { return ops::BeginTransaction(h, name); });
}

int32_t _EndTransaction_8(int32_t handle, char flag)
{
    // The flag is passed as the raw character, not reduced to true or false, so EndTransaction can
    // tell its values apart.
    return On(handle, [&](Handler& h) -> int32_t { return ops::EndTransaction(h, flag); });
}

// ---- Locks, identifiers, server parameters (core/KvLocks.cpp, KvCounters.cpp, KvParams.cpp).
// These operations still check their own pointers.

int32_t _LockRecord_16(int32_t handle, int32_t dbid, int32_t recType, int32_t id)
{
    return On(handle, [&](Handler& h) { return ops::LockRecord(h, dbid, recType, id); });
}

int32_t _UnlockRecord_16(int32_t handle, int32_t dbid, int32_t recType, int32_t id)
{
    return On(handle, [&](Handler& h) { return ops::UnlockRecord(h, dbid, recType, id); });
}

int32_t _WhoMadeLock_20(int32_t handle, int32_t dbid, int32_t recType, int32_t id, char* holder)
{
    // No size accompanies holder, so the caller's buffer has to be large enough for whatever
    // WhoMadeLock writes.
    return On(handle, [&](Handler& h) { return ops::WhoMadeLock(h, dbid, recType, id, holder); });
}

int32_t _GetRecLocks_12(int32_t handle, int32_t* bytes, void** result)
{
    // bytes and result go straight to the operation, which fills them itself; the empty-result and
    // size rules of HandOut do not apply to this entry.
    return On(handle, [&](Handler& h) { return ops::GetRecLocks(h, bytes, result); });
}

int32_t _GetNextId_12(int32_t handle, const char* name, int32_t* value)
{
    return On(handle, [&](Handler& h) { return ops::GetNextId(h, name, value); });
}

// Several tables in one request (core/KvTableLocks.cpp).
int32_t _LockRecords_12(int32_t handle, int32_t length, const void* request)
{
    // The order changes on the way: the entry takes length before request, LockTables takes the
    // bytes first and the length second.
    return On(handle, [&](Handler& h) { return ops::LockTables(h, Bytes(request), length); });
}

int32_t _GetServerParam_12(int32_t handle, const char* name, char** value)
{
    return On(handle, [&](Handler& h) { return ops::GetServerParam(h, name, value); });
}

int32_t _SetServerParam_12(int32_t handle, const char* name, int32_t value)
{
    return On(handle, [&](Handler& h) { return ops::SetServerParam(h, name, value); });
}

// ---- Extension packages (core/KvExtPackages.cpp)

int32_t _OpenExtPackage_8(int32_t handle, const char* package)
{
    return On(handle, [&](Handler& h) { return ops::OpenExtPackage(h, package); });
}

int32_t _CloseExtPackage_8(int32_t handle, const char* package)
{
    return On(handle, [&](Handler& h) { return ops::CloseExtPackage(h, package); });
}

int32_t _CallExtFnc_24(int32_t handle, const char* package, const char* function, const void* input,
    void** answer, int32_t* length)
{
    // All pointers, the two outputs included, are forwarded as they came, so tests for null belong
    // in CallExtFnc and not here.
    return On(handle, [&](Handler& h) { return ops::CallExtFnc(h, package, function, input, answer, length); });
}

// ---- Cursors and bookmarks (core/KvCursors.cpp)

int32_t _CursorCreate_20(int32_t handle, int32_t dbid, int32_t recType, int32_t fieldNo, int32_t* cursorId)
{
    // The cursor is bound to database, record type and field once; the later cursor entries pass
    // nothing but its number to name them.
    return On(handle, [&](Handler& h) { return ops::CursorCreate(h, dbid, recType, fieldNo, cursorId); });
}

int32_t _CursorDrop_8(int32_t handle, int32_t cursorId)
{
    return On(handle, [&](Handler& h) { return ops::CursorDrop(h, cursorId); });
}

int32_t _CursorOperation_20(int32_t handle, int32_t cursorId, int32_t op, int32_t size, void* record)
{
    // op is handed over as a plain number, so rejecting unknown values is up to CursorOperation.
    // record is a single pointer: the operation can work in the caller's buffer but has no way to
    // hand out a new block through it.
    return On(handle, [&](Handler& h) { return ops::CursorOperation(h, cursorId, op, size, record); });
}

int32_t _BookmarkCreate_16(int32_t handle, int32_t dbid, int32_t recType, int32_t* bookmarkId)
{
    return On(handle, [&](Handler& h) { return ops::BookmarkCreate(h, dbid, recType, bookmarkId); });
}

int32_t _BookmarkDrop_8(int32_t handle, int32_t bookmarkId)
{
    return On(handle, [&](Handler& h) { return ops::BookmarkDrop(h, bookmarkId); });
}

int32_t _BookmarkOperation_12(int32_t handle, int32_t bookmarkId, int32_t op)
{
    // No record or buffer takes part, so the caller learns the outcome from the result code alone.
    return On(handle, [&](Handler& h) { return ops::BookmarkOperation(h, bookmarkId, op); });
}

} // extern "C"

// ---- blobs and blob streams: each forwards to the handler's blobs (core/KvBlobs.h)

namespace {

// Like On, but hands the body the handler's blobs. BlobsOf is called inside the function given to
// With, so it runs under the same lock and its exceptions become result codes as well. The bodies
// take the blobs by reference and must not keep it after returning.
template <class F> int32_t OnBlobs(int32_t handle, F&& f)
{
    return Engine::Instance().With(handle, [&](Handler& h) { return f(BlobsOf(h)); });
}

} // namespace

extern "C" {

int32_t _FindBlob_16(int32_t handle, int32_t blobId, int32_t* length, void** block)
{
    // Tested before With is entered, unlike in the record entries, so null pointers give
    // kBadPointer whatever the handle is.
    if (length == nullptr || block == nullptr)
        return kvodb::kBadPointer;
    return OnBlobs(handle, [&](kvodb::HandlerBlobs& b) { return b.Find(blobId, length, block); });
}

int32_t _NewBlob_16(int32_t handle, int32_t* blobId, const void* end, const void* begin)
{
    const auto* b = static_cast<const uint8_t*>(begin);
    const auto* e = static_cast<const uint8_t*>(end);
    // The range runs from begin up to end: end before begin, or a non-empty range without
    // data, is refused.
    if (blobId == nullptr || (b == nullptr) != (e == nullptr) || e < b)
        return kvodb::kBadPointer;
    // end is the parameter before begin, and it is exclusive: begin at 1000 and end at 1010 give
    // 10 bytes. Both null give 0, an empty blob without data. The difference is kept in 64 bits,
    // since a range can exceed what int32_t holds.
    const int64_t n = e - b;
    return OnBlobs(handle, [&](kvodb::HandlerBlobs& blobs) { return blobs.Create(blobId, b, n); });
}

int32_t _DelBlob_8(int32_t handle, int32_t blobId)
{
    return OnBlobs(handle, [&](kvodb::HandlerBlobs& b) { return b.Delete(blobId); });
}

int32_t _CreateBlobStream_12(int32_t handle, int32_t stream, int32_t arg)
{
    return OnBlobs(handle, [&](kvodb::HandlerBlobs& b) { return b.CreateStream(stream, arg); });
}

int32_t _WriteBlobStream_16(int32_t handle, int32_t stream, int32_t length, const void* data)
{
    // Length and data are forwarded without a test, so WriteStream sees a negative length or a
    // null pointer just as the caller passed it.
    return OnBlobs(handle, [&](kvodb::HandlerBlobs& b) { return b.WriteStream(stream, length, data); });
}

int32_t _ReadBlobStream_16(int32_t handle, int32_t stream, int32_t* length, void** block)
{
    return OnBlobs(handle, [&](kvodb::HandlerBlobs& b) { return b.ReadStream(stream, length, block); });
}

int32_t _CloseBlobStream_12(int32_t handle, int32_t stream, char flag)
{
    // Any nonzero character counts as true, which includes the digit '0' with its code 48; only a
    // zero byte gives false.
    return OnBlobs(handle, [&](kvodb::HandlerBlobs& b) { return b.CloseStream(stream, flag != 0); });
}

int32_t _DestroyBlobStream_8(int32_t handle, int32_t stream)
{
    return OnBlobs(handle, [&](kvodb::HandlerBlobs& b) { return b.DestroyStream(stream); });
}

} // extern "C"

namespace {

// The boundary's table: every listed entry's address, so that an entry listed but not
// defined above fails to link. Kept in the object although nothing reads it.
using AnyEntry = void (*)();
// Pastes a listed pair into a symbol: FindRec and 20 give the address of _FindRec_20. The cast
// lets entries with different signatures share one array; a pointer taken from it would have to be
// cast back to its true type before being called.
#define KVODB_ENTRY_ADDRESS(name, bytes) reinterpret_cast<AnyEntry>(&_##name##_##bytes),
[[maybe_unused]] __attribute__((used)) const AnyEntry kEntryTable[] = { KVODB_ENTRIES(KVODB_ENTRY_ADDRESS) };
#undef KVODB_ENTRY_ADDRESS

} // namespace
