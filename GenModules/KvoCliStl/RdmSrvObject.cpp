/*
 * Implements reference-counted handles to server objects, with the server calls left to the
 * virtual ServerCreate and ServerDrop. Create makes the record, Share adds a holder and Release
 * removes one, dropping the server object with the last. Bookmarks send real calls through the
 * descriptor, while cursors answer 0 locally and do their work in Operation. The count is a plain
 * integer, so handles that share a record must not be copied or released on two threads at once.
 */
#include "KvoCliStl/RdmSrvObject.h"

#include <memory>

#include "KvoCliStl/DbDesc.h"
#include "KvoCliStl/DbDescError.h"

namespace {

constexpr int32_t kNotInitialised = 2011;
constexpr int32_t kBookmarkNotAvailable = 2034;
constexpr int32_t kNotFound = 10002;

} // namespace

// ---- RdmSrvObject

RdmSrvObject::RdmSrvObject(const RdmSrvObject& other)
{
    Share(other);
}

RdmSrvObject& RdmSrvObject::operator=(const RdmSrvObject& other)
{
    // Two handles already on the same record and descriptor need no work. Otherwise Release comes
    // first, because Share overwrites desc_ and shared_ and the old record would be lost.
    if (this == &other || (shared_ != nullptr && shared_ == other.shared_ && desc_ == other.desc_))
        return *this;
    Release();
    Share(other);
    return *this;
}

RdmSrvObject::~RdmSrvObject()
{
    // The derived destructor has released already; a record left here holds nothing the
    // base could still drop.
    delete shared_;
}

void RdmSrvObject::Share(const RdmSrvObject& other)
{
    // The descriptor is taken even from an idle object; its record is not, since a record with
    // count 0 belongs to one handle.
    desc_ = other.desc_;
    if (other.IsHeld()) {
        shared_ = other.shared_;
        ++shared_->count;
    }
}

int32_t RdmSrvObject::Create(DbDesc* desc)
{
    desc_ = desc;
    if (shared_)
        Release();
    shared_ = new Shared;
    // The count is still 0 here, so if ServerCreate fails or throws, a later Release frees the
    // record without sending a drop.
    const int32_t code = ServerCreate(shared_->id);
    if (code == 0)
        shared_->count = 1;
    return code;
}

int32_t RdmSrvObject::Release()
{
    if (!shared_)
        return 0;
    if (shared_->count > 1) {
        --shared_->count;
        shared_ = nullptr;
        return 0;
    }
    // The last holder, or an idle record (count 0) that holds nothing on the server.
    std::unique_ptr<Shared> record(shared_);
    // Cleared before the server call, so a drop that throws leaves this handle empty while record
    // still frees the memory.
    shared_ = nullptr;
    if (record->count == 0)
        return 0;
    return ServerDrop(record->id);
}

void RdmSrvObject::ReleaseQuietly() noexcept
{
    try {
        Release();
    } catch (...) {
        // The record is freed; the server's answer no longer has a listener.
    }
}

int32_t RdmSrvObject::GetId() const
{
    return shared_ ? shared_->id : -1;
}

DbDesc* RdmSrvObject::GetDesc() const
{
    if (!desc_)
        throw DbDescError(kNotInitialised, KVO_POS, StrVector());
    return desc_;
}

// ---- RdmBookmark

RdmBookmark& RdmBookmark::operator=(const RdmBookmark& other)
{
    // The base goes first: if its release throws, table_ still has its old value.
    RdmSrvObject::operator=(other);
    table_ = other.table_;
    return *this;
}

RdmBookmark::~RdmBookmark()
{
    ReleaseQuietly();
}

int32_t RdmBookmark::Create(DbDesc* desc, const std::string& table)
{
    table_ = table;
    return RdmSrvObject::Create(desc);
}

int32_t RdmBookmark::ServerCreate(int32_t& id)
{
    return GetDesc()->BookmarkCreate(id, table_);
}

int32_t RdmBookmark::ServerDrop(int32_t id)
{
    return GetDesc()->BookmarkDrop(id);
}

int32_t RdmBookmark::Operation(int32_t code)
{
    // The second test covers a ServerCreate that reported 0 but left the identifier at -1.
    if (!IsHeld() || GetId() == -1)
        return kBookmarkNotAvailable;
    return GetDesc()->BookmarkOperation(GetId(), code);
}

// ---- RdmCursor

RdmCursor& RdmCursor::operator=(const RdmCursor& other)
{
    RdmSrvObject::operator=(other);
    key_ = other.key_;
    table_ = other.table_;
    return *this;
}

RdmCursor::~RdmCursor()
{
    ReleaseQuietly();
}

int32_t RdmCursor::Create(DbDesc* desc, const std::string& table, const std::string& key)
{
    table_ = table;
    key_ = key;
    return RdmSrvObject::Create(desc);
}

// Returning 0 makes the base count the cursor as held, although its identifier stays -1.
int32_t RdmCursor::ServerCreate(int32_t&)
{
    return 0;
}

int32_t RdmCursor::ServerDrop(int32_t)
{
    return 0;
}

int32_t RdmCursor::Operation(int32_t direction)
{
    DbDesc& desc = *GetDesc();
    const std::string remembered = desc.GetKeyName(table_);
    desc.DefineKey(table_, key_);
    bool found = false;
    try {
        found = desc.Move(direction, table_);
    } catch (...) {
        // The restore has its own try block so that a second error cannot replace the one rethrown
        // below.
        try {
            desc.DefineKey(table_, remembered);
        } catch (...) {
            // The navigation's error is the one to report.
        }
        throw;
    }
    desc.DefineKey(table_, remembered);
    return found ? 0 : kNotFound;
}
