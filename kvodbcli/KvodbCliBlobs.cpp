// The blob and blob-stream entries of libkvodbcli.so. Each forwards to the handler's blobs
// (KvBlobs.h); nothing thrown crosses this boundary.

#include "KvoCliStl/KvoDbCliApi.h"
#include "kvodbcli/KvBlobs.h"
#include "kvodbcli/KvEngine.h"

using kvodb::BlobsOf;
using kvodb::Engine;
using kvodb::Handler;

namespace {

// BlobsOf runs inside the callback, so what it throws, such as for a handler not logged in, arises
// within With like any failure of f.
template <class F> int32_t OnBlobs(int32_t handle, F&& f)
{
    return Engine::Instance().With(handle, [&](Handler& h) { return f(BlobsOf(h)); });
}

} // namespace

extern "C" {

int32_t _FindBlob_16(int32_t handle, int32_t blobId, int32_t* length, void** block)
{
    // Checked here because Find writes through both pointers without a test of its own.
    if (length == nullptr || block == nullptr)
        return kvodb::kBadPointer;
    return OnBlobs(handle, [&](kvodb::HandlerBlobs& b) { return b.Find(blobId, length, block); });
}

// The end of the range comes before its beginning in the parameter list.
int32_t _NewBlob_16(int32_t handle, int32_t* blobId, const void* end, const void* begin)
{
    const auto* b = static_cast<const uint8_t*>(begin);
    const auto* e = static_cast<const uint8_t*>(end);
    // The range runs from begin up to end: end before begin, or a non-empty range without
    // data, is refused.
    if (blobId == nullptr || (b == nullptr) != (e == nullptr) || e < b)
        return kvodb::kBadPointer;
    // Two null pointers or two equal ones give 0, which creates an empty blob.
    const int64_t n = e - b;
    return OnBlobs(handle, [&](kvodb::HandlerBlobs& blobs) { return blobs.Create(blobId, b, n); });
}

int32_t _DelBlob_8(int32_t handle, int32_t blobId)
{
    return OnBlobs(handle, [&](kvodb::HandlerBlobs& b) { return b.Delete(blobId); });
}

// arg is the blob's identifier; the blob must exist already.
int32_t _CreateBlobStream_12(int32_t handle, int32_t stream, int32_t arg)
{
    return OnBlobs(handle, [&](kvodb::HandlerBlobs& b) { return b.CreateStream(stream, arg); });
}

// WriteStream itself refuses a negative length or missing data.
int32_t _WriteBlobStream_16(int32_t handle, int32_t stream, int32_t length, const void* data)
{
    return OnBlobs(handle, [&](kvodb::HandlerBlobs& b) { return b.WriteStream(stream, length, data); });
}

// length goes both ways, the wanted size in and the delivered size out; ReadStream checks both
// pointers.
int32_t _ReadBlobStream_16(int32_t handle, int32_t stream, int32_t* length, void** block)
{
    return OnBlobs(handle, [&](kvodb::HandlerBlobs& b) { return b.ReadStream(stream, length, block); });
}

// Any non-zero flag stores the written bytes; zero discards them. The stream stays registered
// either way.
int32_t _CloseBlobStream_12(int32_t handle, int32_t stream, char flag)
{
    return OnBlobs(handle, [&](kvodb::HandlerBlobs& b) { return b.CloseStream(stream, flag != 0); });
}

// Drops written bytes that were not stored by a close before.
int32_t _DestroyBlobStream_8(int32_t handle, int32_t stream)
{
    return OnBlobs(handle, [&](kvodb::HandlerBlobs& b) { return b.DestroyStream(stream); });
}

} // extern "C"
