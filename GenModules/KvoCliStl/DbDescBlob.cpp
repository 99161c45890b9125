// The descriptor's blob operations: blobs by identifier, blob fields (direct and deferred)
// and blob streams.

#include <cstring>
#include <limits>

#include "KvoCliStl/DbDesc.h"
#include "KvoCliStl/DbDescCommon.h"
#include "KvoCliStl/DbDescError.h"
#include "KvoCliStl/FunctionLoader.h"
#include "KvoCliStl/KvBlock.h"
#include "KvoCliStl/RdmFld.h"
#include "platform/NameFold.h"

// The blob operations are the descriptor's: their errors are placed in its module.
#undef KVO_POS
#define KVO_POS (::KvoExceptPos::Here("GenModules/KvoCliStl/DbDesc.cpp", __LINE__))

using namespace kvodesc;

namespace {

constexpr int32_t kNoBlob = -1;

[[noreturn]] void Fail(int32_t rc, const KvoExceptPos& pos)
{
    throw DbDescError(rc, pos, StrVector());
}

// A caller-owned copy of a block the library handed out; `length` bytes of it are read.
std::unique_ptr<uint8_t[]> CopyBlock(const KvBlock& block, int32_t length, const KvoExceptPos& pos)
{
    if (length < 0 || (length > 0 && !block.Get()))
        Fail(kBadRecordSize, pos);
    auto copy = std::make_unique<uint8_t[]>(static_cast<std::size_t>(length));
    if (length > 0)
        std::memcpy(copy.get(), block.Get(), static_cast<std::size_t>(length));
    return copy;
}

} // namespace

// ---- by identifier

bool DbDesc::FindBlob(int32_t blobId, std::unique_ptr<uint8_t[]>& block, int32_t& length)
{
    if (blobId == kNoBlob)
        return false;
    auto entry = KVO_PF(FindBlob);
    KvBlock out(KVO_POS);
    int32_t n = 0;
    const int32_t rc = entry(handler_, blobId, &n, out.Out());
    if (rc == kNotFound)
        return false;
    if (rc != 0)
        Fail(rc, KVO_POS);
    block = CopyBlock(out, n, KVO_POS);
    length = n;
    return true;
}

bool DbDesc::FindBlob(int32_t blobId, std::vector<uint8_t>& bytes)
{
    std::unique_ptr<uint8_t[]> block;
    int32_t length = 0;
    if (!FindBlob(blobId, block, length))
        return false;
    bytes.assign(block.get(), block.get() + length);
    return true;
}

bool DbDesc::NewBlob(int32_t& blobId, const void* begin, const void* end, bool replaceOld)
{
    auto create = KVO_PF(NewBlob);
    // Checked before the write, so that a missing entry leaves nothing half done.
    auto remove = replaceOld && blobId != kNoBlob ? KVO_PF(DelBlob) : nullptr;
    int32_t id = kNoBlob;
    const int32_t rc = create(handler_, &id, end, begin);
    if (rc != 0)
        Fail(rc, KVO_POS);
    // The old blob goes only once the new one exists: a failed write never loses it.
    if (remove)
        (void)remove(handler_, blobId);
    blobId = id;
    return true;
}

bool DbDesc::NewBlob(int32_t& blobId, const std::vector<uint8_t>& bytes, bool replaceOld)
{
    const uint8_t* p = bytes.data();
    return NewBlob(blobId, p, p + bytes.size(), replaceOld);
}

bool DbDesc::DelBlob(int32_t& blobId)
{
    if (blobId == kNoBlob)
        return true;
    const int32_t rc = KVO_PF(DelBlob)(handler_, blobId);
    if (rc == kNotFound)
        return false;
    if (rc != 0)
        Fail(rc, KVO_POS);
    blobId = kNoBlob;
    return true;
}

// ---- by field

bool DbDesc::ReadBlobField(
    const std::string& table, const std::string& field, std::unique_ptr<uint8_t[]>& block, int32_t& length)
{
    const RdmFld f(*this, table, field);
    return FindBlob(f.GetLong(), block, length);
}

bool DbDesc::ReadBlobField(const std::string& table, const std::string& field, std::vector<uint8_t>& bytes)
{
    const RdmFld f(*this, table, field);
    return FindBlob(f.GetLong(), bytes);
}

bool DbDesc::Defers(const std::string& table) const
{
    const DbTableState* s = FindState(table);
    return s && s->options.count(kOptDeferBlobWrites) != 0;
}

bool DbDesc::WriteBlobField(
    const std::string& table, const std::string& field, const void* begin, const void* end, bool replaceOld)
{
    const std::string t = kvoplatform::FoldName(table);
    if (Defers(t)) {
        QueueBlob(t, field, DbPendingBlob::kWrite, begin, end, replaceOld);
        return true;
    }
    RdmFld f(*this, t, field);
    int32_t id = f.GetLong();
    const bool ok = NewBlob(id, begin, end, replaceOld);
    f.SetLong(id);
    return ok;
}

bool DbDesc::WriteBlobField(
    const std::string& table, const std::string& field, const std::vector<uint8_t>& bytes, bool replaceOld)
{
    const uint8_t* p = bytes.data();
    return WriteBlobField(table, field, p, p + bytes.size(), replaceOld);
}

bool DbDesc::DeleteBlobField(const std::string& table, const std::string& field)
{
    const std::string t = kvoplatform::FoldName(table);
    if (Defers(t)) {
        QueueBlob(t, field, DbPendingBlob::kDelete, nullptr, nullptr, false);
        return true;
    }
    RdmFld f(*this, t, field);
    int32_t id = f.GetLong();
    const bool ok = DelBlob(id);
    f.SetLong(id);
    return ok;
}

// ---- the deferred queue

void DbDesc::QueueBlob(const std::string& table, const std::string& field, uint8_t mode, const void* begin,
    const void* end, bool replaceOld)
{
    // Resolved now: a misspelt name is refused here rather than when the table is written.
    const RdmFld f(*this, table, field);
    const std::string folded = kvoplatform::FoldName(field);
    KvoBuf bytes;
    if (mode != DbPendingBlob::kDelete) {
        const auto* b = static_cast<const uint8_t*>(begin);
        const auto* e = static_cast<const uint8_t*>(end);
        const std::ptrdiff_t n = b && e > b ? e - b : 0;
        // The queue's buffer holds 32-bit sizes: more is refused, never cut short.
        if (static_cast<uint64_t>(n) > std::numeric_limits<uint32_t>::max())
            Fail(kNoMemory, KVO_POS);
        bytes.Set(b, static_cast<uint32_t>(n));
    }

    DbPendingBlob* entry = nullptr;
    for (DbPendingBlob& p : pendingBlobs_)
        if (p.table == table && p.field == folded)
            entry = &p;
    if (!entry) {
        DbPendingBlob fresh;
        fresh.table = table;
        fresh.field = folded;
        pendingBlobs_.push_back(std::move(fresh));
        entry = &pendingBlobs_.back();
    }
    if (mode == DbPendingBlob::kDelete) {
        entry->mode = DbPendingBlob::kDelete;
        entry->data.Clear();
        return;
    }
    // A write keeps a deletion queued before it, also one that an earlier replacing write
    // carries: the old blob must still go.
    const bool deletes
        = replaceOld || entry->mode == DbPendingBlob::kDelete || entry->mode == DbPendingBlob::kReplace;
    entry->mode = deletes ? DbPendingBlob::kReplace : DbPendingBlob::kWrite;
    entry->data = std::move(bytes);
}

std::vector<int32_t> DbDesc::FlushPendingBlobs(int32_t recIndex)
{
    std::vector<int32_t> replaced;
    if (pendingBlobs_.empty())
        return replaced;
    const std::string table = dict_->GetTableName(recIndex);
    DbTableState* state = FindState(table);
    if (!state)
        return replaced;
    // The entries the requests need are checked before the first of them is sent.
    bool writes = false;
    bool deletes = false;
    for (const DbPendingBlob& e : pendingBlobs_)
        if (e.table == table) {
            writes = writes || e.mode != DbPendingBlob::kDelete;
            deletes = deletes || e.mode != DbPendingBlob::kWrite;
        }
    if (writes)
        (void)KVO_PF(NewBlob);
    if (deletes)
        (void)KVO_PF(DelBlob);
    // New blobs are written now and their identifiers put into the record buffer, so that
    // the record operation stores them; the blobs they replace or that are deleted are
    // only handed back, to go once the record operation succeeded: until then the stored
    // record still refers to them. A failing request and the table's later ones stay
    // queued, and the table's options are never touched, so deferral stays on.
    for (std::size_t i = 0; i < pendingBlobs_.size();) {
        const DbPendingBlob& e = pendingBlobs_[i];
        if (e.table != table) {
            ++i;
            continue;
        }
        RdmFld f(*this, e.table, e.field);
        const int32_t old = f.GetLong();
        int32_t id = kNoBlob;
        if (e.mode != DbPendingBlob::kDelete) {
            const uint8_t* p = e.data.Data();
            (void)NewBlob(id, p, p ? p + e.data.Size() : p, false);
        }
        f.SetLong(id); // -1 after a deletion
        if (e.mode != DbPendingBlob::kWrite && old != kNoBlob)
            replaced.push_back(old);
        pendingBlobs_.erase(pendingBlobs_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return replaced;
}

void DbDesc::DropReplacedBlobs(const std::vector<int32_t>& ids) noexcept
{
    // The record no longer refers to them; a blob that cannot go stays behind unreferenced,
    // which loses nothing.
    const KvEntryTable::PfDelBlob entry = GetFunctionLoader().pfDelBlob;
    if (!entry)
        return;
    for (int32_t id : ids)
        (void)entry(handler_, id);
}

// ---- streams

void DbDesc::CreateBlobStream(int32_t stream, int32_t arg)
{
    const int32_t rc = KVO_PF(CreateBlobStream)(handler_, stream, arg);
    if (rc != 0)
        Fail(rc, KVO_POS);
}

void DbDesc::WriteBlobStream(int32_t stream, int32_t first, const void* second)
{
    const int32_t rc = KVO_PF(WriteBlobStream)(handler_, stream, first, second);
    if (rc != 0)
        Fail(rc, KVO_POS);
}

bool DbDesc::ReadBlobStream(int32_t stream, int32_t& length, std::unique_ptr<uint8_t[]>& block)
{
    auto entry = KVO_PF(ReadBlobStream);
    KvBlock out(KVO_POS);
    int32_t n = length;
    const int32_t rc = entry(handler_, stream, &n, out.Out());
    if (rc == kNoMoreData)
        return false;
    if (rc != 0)
        Fail(rc, KVO_POS);
    block = CopyBlock(out, n, KVO_POS);
    length = n;
    return true;
}

void DbDesc::CloseBlobStream(int32_t stream, char flag)
{
    const int32_t rc = KVO_PF(CloseBlobStream)(handler_, stream, flag);
    if (rc != 0)
        Fail(rc, KVO_POS);
}

void DbDesc::DestroyBlobStream(int32_t stream)
{
    const int32_t rc = KVO_PF(DestroyBlobStream)(handler_, stream);
    if (rc != 0)
        Fail(rc, KVO_POS);
}
