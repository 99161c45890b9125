// The exported entries of libkvodbcli.so: the only extern "C" of the engine. Each forwards
// to the engine; nothing thrown crosses this boundary. Entries of KvoDbCliApi.h that are not
// in boundary/KvodbEntries.h are not exported, so callers see them as missing.

#include <cstdlib>

#include "KvoCliStl/KvoDbCliApi.h"
#include "kvodbcli/boundary/KvodbEntries.h"
#include "kvodbcli/core/KvEngine.h"

using kvodb::Engine;
using kvodb::Handler;
namespace ops = kvodb::ops;

namespace {

template <class F> int32_t On(int32_t handle, F&& f)
{
    return Engine::Instance().With(handle, std::forward<F>(f));
}

} // namespace

extern "C" {

int32_t _FreePtr_4(void* block)
{
    std::free(block);
    return 0;
}

int32_t _CreateDbHandler_4(int32_t* handle)
{
    return Engine::Instance().CreateHandler(handle);
}

int32_t _FreeDbHandler_4(int32_t handle)
{
    return Engine::Instance().FreeHandler(handle);
}

int32_t _InitUserEx_8(int32_t handle, const void* params)
{
    return On(handle, [&](Handler& h) { return ops::InitUser(h, params); });
}

int32_t _SetCode_12(int32_t handle, int32_t length, const char* code)
{
    return On(handle, [&](Handler& h) { return ops::SetCode(h, length, code); });
}

int32_t _Connect_8(int32_t handle, const char* server)
{
    return On(handle, [&](Handler& h) { return ops::Connect(h, server); });
}

int32_t _GetServiceNames_16(int32_t handle, char** block, int32_t* bytes, int32_t* count)
{
    return On(handle, [&](Handler& h) { return ops::GetServiceNames(h, block, bytes, count); });
}

int32_t _GetDbDescription_16(int32_t handle, int32_t dbid, void** image, int32_t* length)
{
    return On(handle, [&](Handler& h) { return ops::GetDbDescription(h, dbid, image, length); });
}

int32_t _OpenDbExA_16(int32_t handle, int32_t dbid, const char* name, char openFlag)
{
    (void)openFlag;
    return On(handle, [&](Handler& h) { return ops::OpenDb(h, dbid, name); });
}

int32_t _OpenDbEx_12(int32_t handle, int32_t dbid, const char* name)
{
    return On(handle, [&](Handler& h) { return ops::OpenDb(h, dbid, name); });
}

int32_t _CloseDb_8(int32_t handle, int32_t dbid)
{
    return On(handle, [&](Handler& h) { return ops::CloseDb(h, dbid); });
}

#define KVODB_MOVE(Name, nav)                                                                                \
    int32_t Name(int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record)                 \
    {                                                                                                        \
        return On(handle, [&](Handler& h) { return ops::Move(h, dbid, recType, size, record, nav); });       \
    }

KVODB_MOVE(_FirstRec_20, kvodb::Nav::First)
KVODB_MOVE(_PrevRec_20, kvodb::Nav::Prev)
KVODB_MOVE(_NextRec_20, kvodb::Nav::Next)
KVODB_MOVE(_LastRec_20, kvodb::Nav::Last)
KVODB_MOVE(_ReadCurrentRec_20, kvodb::Nav::Current)
#undef KVODB_MOVE

int32_t _DefineKey_16(int32_t handle, int32_t dbid, int32_t recType, int32_t fieldNo)
{
    return On(handle, [&](Handler& h) { return ops::DefineKey(h, dbid, recType, fieldNo); });
}

#define KVODB_FIND(Name, kind)                                                                               \
    int32_t Name(int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record)                 \
    {                                                                                                        \
        return On(handle, [&](Handler& h) { return ops::Find(h, dbid, recType, size, record, kind); });      \
    }

KVODB_FIND(_FindRec_20, kvodb::FindKind::First)
KVODB_FIND(_FindRecNext_20, kvodb::FindKind::Next)
KVODB_FIND(_FindRecPrev_20, kvodb::FindKind::Prev)
#undef KVODB_FIND

#define KVODB_WRITE(Name, kind)                                                                              \
    int32_t Name(int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record)                 \
    {                                                                                                        \
        return On(handle, [&](Handler& h) { return ops::WriteRec(h, dbid, recType, size, record, kind); });  \
    }

KVODB_WRITE(_NewRec_20, kvodb::Write::New)
KVODB_WRITE(_ModRec_20, kvodb::Write::Modify)
KVODB_WRITE(_DelRec_20, kvodb::Write::Delete)
#undef KVODB_WRITE

int32_t _TruncateFile_12(int32_t handle, int32_t dbid, int32_t recType)
{
    return On(handle, [&](Handler& h) { return ops::Truncate(h, dbid, recType); });
}

int32_t _GetCount_16(int32_t handle, int32_t dbid, int32_t recType, int32_t* count)
{
    return On(handle, [&](Handler& h) { return ops::GetCount(h, dbid, recType, count); });
}

#define KVODB_LIST(Name, kind)                                                                               \
    int32_t Name(int32_t handle, int32_t* bytes, void** search, void** result, int32_t dbid,                 \
        int32_t recType, int32_t fieldNo)                                                                    \
    {                                                                                                        \
        return On(handle, [&](Handler& h) {                                                                  \
            return ops::FindList(h, bytes, search, result, dbid, recType, fieldNo, kind);                    \
        });                                                                                                  \
    }

KVODB_LIST(_FindList_28, kvodb::ListKind::Equal)
KVODB_LIST(_FindGreater_28, kvodb::ListKind::Greater)
KVODB_LIST(_FindLess_28, kvodb::ListKind::Less)
#undef KVODB_LIST

int32_t _FindListOr_28(int32_t handle, int32_t* bytes, void** search, void** result, int32_t dbid,
    int32_t recType, int32_t fieldNo)
{
    return On(handle,
        [&](Handler& h) { return ops::FindListOr(h, bytes, search, result, dbid, recType, fieldNo); });
}

int32_t _FindBetween_32(int32_t handle, int32_t dbid, int32_t recType, const void* lower, const void* upper,
    void** result, int32_t fieldNo, int32_t* bytes)
{
    return On(handle,
        [&](Handler& h) { return ops::FindBetween(h, dbid, recType, lower, upper, result, fieldNo, bytes); });
}

int32_t _GetAllRec_20(int32_t handle, int32_t dbid, int32_t recType, int32_t* bytes, void** result)
{
    return On(handle, [&](Handler& h) { return ops::GetAll(h, dbid, recType, bytes, result); });
}

int32_t _BeginTransaction_16(int32_t handle, const char* name, int32_t reserved1, int32_t reserved2)
{
    (void)reserved1;
    (void)reserved2;
    return On(handle, [&](Handler& h) { return ops::BeginTransaction(h, name); });
}

int32_t _EndTransaction_8(int32_t handle, char flag)
{
    return On(handle, [&](Handler& h) { return ops::EndTransaction(h, flag); });
}

} // extern "C"

namespace {

// The boundary's table: every listed entry's address, so that an entry listed but not
// defined above fails to link. Kept in the object although nothing reads it.
using AnyEntry = void (*)();
#define KVODB_ENTRY_ADDRESS(name, bytes) reinterpret_cast<AnyEntry>(&_##name##_##bytes),
[[maybe_unused]] __attribute__((used)) const AnyEntry kEntryTable[] = { KVODB_ENTRIES(KVODB_ENTRY_ADDRESS) };
#undef KVODB_ENTRY_ADDRESS

} // namespace
