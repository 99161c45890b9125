// The blob and blob-stream entries of libkvodbcli.so, called directly on a temporary server.

#include "KvoCliStl/KvoDbCliApi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/TempServer.h"

namespace {

const char* const kKey = kvotest::TempServer::kScramblerKey;

using Bytes = std::vector<uint8_t>;

// The bytes climb by 16 or 17 and wrap at 256: Pattern(3, 7) gives 0, 17, 33, from 7 >> 3, 138 >>
// 3 and 269 >> 3. The sequence repeats after 2048 bytes. The same size and seed give the same
// bytes, so a test can rebuild the expected content instead of keeping a copy.
Bytes Pattern(std::size_t n, uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
    return b;
}

// One server serves the whole suite, while each test gets its own logged-in handler h. Blobs and
// identifiers therefore pile up from test to test, so tests compare identifiers with each other
// and never expect a fixed one. New, Find and ReadAll wrap the raw entries and hide the output
// pointers and the freeing of blocks.
class KvodbCliBlobs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::setenv("KVODB_SCRAMBLER_KEY", kKey, 1);
        temp_ = new kvotest::TempServer(kvotest::TempServer::Contents::Bare);
        server_ = temp_->Folder();
        temp_->AddUser("anna", "pw");
    }
    static void TearDownTestSuite()
    {
        ::unsetenv("KVODB_SCRAMBLER_KEY");
        delete temp_;
        temp_ = nullptr;
    }

    void SetUp() override { h = LogIn(); }
    void TearDown() override { _FreeDbHandler_4(h); }

    // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
    // void. A failed log-in is thus reported, but the handle is still returned. A caller that asks
    // for a further handler has to free it, since TearDown frees only h.
    static int32_t LogIn()
    {
        int32_t handle = KVODBCLI_NO_HANDLER;
        EXPECT_EQ(_CreateDbHandler_4(&handle), 0);
        KvConnParams p = kvotest::LogInParams(server_, "ANNA", "PW", "TESTDB");
        EXPECT_EQ(_InitUserEx_8(handle, &p), 0);
        return handle;
    }
    // A handle of 0 stands for the fixture's h.
    int32_t New(const Bytes& b, int32_t handle = 0)
    {
        int32_t id = 0;
        const uint8_t* p = b.data();
        // The end of the range goes before its beginning. For an empty vector both pointers are
        // equal, which makes an empty blob.
        EXPECT_EQ(_NewBlob_16(handle ? handle : h, &id, p + b.size(), p), 0);
        return id;
    }
    // The blob's bytes; the result code in rc.
    Bytes Find(int32_t id, int32_t& rc, int32_t handle = 0)
    {
        void* block = nullptr;
        int32_t length = -1;
        rc = _FindBlob_16(handle ? handle : h, id, &length, &block);
        Bytes out;
        if (rc == 0) {
            // Holds for an empty blob too: success has to bring a block even when length is 0.
            EXPECT_NE(block, nullptr);
            out.assign(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + length);
        }
        _FreePtr_4(block);
        return out;
    }
    Bytes Find(int32_t id)
    {
        int32_t rc = 0;
        Bytes b = Find(id, rc);
        EXPECT_EQ(rc, 0);
        return b;
    }
    // Every piece of the stream until 10073; the last result in rc.
    Bytes ReadAll(int32_t stream, int32_t piece, int& pieces, int32_t& rc)
    {
        Bytes out;
        pieces = 0;
        for (;;) {
            void* block = nullptr;
            // Length carries the wanted size in and the delivered size out, so it has to be set
            // again for every read.
            int32_t length = piece;
            rc = _ReadBlobStream_16(h, stream, &length, &block);
            if (rc != 0)
                return out;
            out.insert(out.end(), static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + length);
            _FreePtr_4(block);
            ++pieces;
        }
    }

    static kvotest::TempServer* temp_;
    static std::string server_;
    int32_t h = KVODBCLI_NO_HANDLER;
};

kvotest::TempServer* KvodbCliBlobs::temp_ = nullptr;
std::string KvodbCliBlobs::server_;

TEST_F(KvodbCliBlobs, NewFindDelete)
{
    const Bytes data = Pattern(1000, 1);
    const int32_t a = New(data);
    const int32_t b = New(Bytes());
    EXPECT_GE(a, 1);
    EXPECT_GT(b, a);
    EXPECT_EQ(Find(a), data);

    // An empty blob is found as a block of no bytes.
    int32_t rc = 0;
    EXPECT_EQ(Find(b, rc), Bytes());
    EXPECT_EQ(rc, 0);

    EXPECT_EQ(_DelBlob_8(h, a), 0);
    (void)Find(a, rc);
    EXPECT_EQ(rc, 10002);
    EXPECT_EQ(_DelBlob_8(h, a), 10002);
    // Values no blob has here, zero, negative and the largest int32_t, get the same answer as a
    // deleted blob.
    for (int32_t id : { 0, -1, 2147483647 }) {
        (void)Find(id, rc);
        EXPECT_EQ(rc, 10002) << id;
    }
    // Identifiers are never handed out again.
    EXPECT_GT(New(data), b);
}

TEST_F(KvodbCliBlobs, BadRangesAndArguments)
{
    uint8_t buf[4] = { 1, 2, 3, 4 };
    // A marker value: it must still be 77 after the three refused calls, which shows that a
    // failure leaves the output alone.
    int32_t id = 77;
    EXPECT_EQ(_NewBlob_16(h, &id, buf, buf + 4), 10050); // end before begin
    EXPECT_EQ(_NewBlob_16(h, &id, buf + 4, nullptr), 10050); // no data for a non-empty range
    EXPECT_EQ(_NewBlob_16(h, nullptr, buf + 4, buf), 10050);
    EXPECT_EQ(id, 77);
    // Larger than 2 GiB - 1: refused before a byte is read.
    const auto* huge = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(buf) + 2147483648ULL);
    // The range is 2147483648 bytes, one more than an int32_t can hold. The end address is
    // computed as an integer and points at no real data, so the call must refuse on the length
    // alone.
    EXPECT_EQ(_NewBlob_16(h, &id, huge, buf), 10016);
    EXPECT_EQ(_NewBlob_16(h, &id, nullptr, nullptr), 0); // an empty range without data
    int32_t length = 0;
    EXPECT_EQ(_FindBlob_16(h, id, &length, nullptr), 10050);

    // Before a log-in, and for an unknown handler.
    int32_t fresh = 0;
    ASSERT_EQ(_CreateDbHandler_4(&fresh), 0);
    // The handler exists but has no user yet, which gives 10060. Once it is freed, the same delete
    // gives 10015 instead.
    EXPECT_EQ(_NewBlob_16(fresh, &id, buf + 4, buf), 10060);
    EXPECT_EQ(_DelBlob_8(fresh, id), 10060);
    EXPECT_EQ(_CreateBlobStream_12(fresh, 1, id), 10060);
    _FreeDbHandler_4(fresh);
    EXPECT_EQ(_DelBlob_8(fresh, id), 10015);
}

TEST_F(KvodbCliBlobs, BlobsBelongToTheServerNotToTheHandler)
{
    const int32_t id = New(Pattern(10, 2));
    const int32_t other = LogIn();
    int32_t rc = 0;
    EXPECT_EQ(Find(id, rc, other), Pattern(10, 2));
    EXPECT_EQ(_DelBlob_8(other, id), 0);
    (void)Find(id, rc);
    EXPECT_EQ(rc, 10002);
    _FreeDbHandler_4(other);
    if (kvotest::TempServer::OnPostgres())
        return; // no files
    // Masks out the owner's bits: mode 0600 leaves nothing and passes, 0640 leaves 040 and fails.
    // A missing file fails as well, because its permissions are reported as unknown, with all bits
    // set.
    EXPECT_EQ(std::filesystem::status(std::filesystem::path(server_) / "kvo-blobs.db").permissions()
            & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
        std::filesystem::perms::none);
}

TEST_F(KvodbCliBlobs, ChangesJoinTheHandlersTransaction)
{
    const int32_t kept = New(Pattern(5, 3));
    ASSERT_EQ(_BeginTransaction_16(h, "t", 0, 0), 0);
    const int32_t created = New(Pattern(7, 4));
    EXPECT_EQ(_DelBlob_8(h, kept), 0);
    // A flag of 0 rolls back and 1 commits. The rollback has to undo both changes: the new blob
    // disappears and the deleted one returns with its bytes.
    ASSERT_EQ(_EndTransaction_8(h, 0), 0);
    int32_t rc = 0;
    (void)Find(created, rc);
    EXPECT_EQ(rc, 10002);
    EXPECT_EQ(Find(kept), Pattern(5, 3));
    // The rolled-back identifier is not handed out again.
    const int32_t next = New(Pattern(1, 5));
    EXPECT_GT(next, created);

    ASSERT_EQ(_BeginTransaction_16(h, "t", 0, 0), 0);
    const int32_t committed = New(Pattern(9, 6));
    ASSERT_EQ(_EndTransaction_8(h, 1), 0);
    EXPECT_EQ(Find(committed), Pattern(9, 6));
}

TEST_F(KvodbCliBlobs, StreamNumbersAndErrors)
{
    const int32_t id = New(Pattern(3, 7));
    EXPECT_EQ(_CreateBlobStream_12(h, 1, 999999), 10002);
    ASSERT_EQ(_CreateBlobStream_12(h, 1, id), 0);
    EXPECT_EQ(_CreateBlobStream_12(h, 1, id), 10020);
    // Stream numbers are per handler.
    const int32_t other = LogIn();
    EXPECT_EQ(_CreateBlobStream_12(other, 1, id), 0);
    _FreeDbHandler_4(other);

    void* block = nullptr;
    int32_t length = 0;
    // Stream 2 was never created. An unknown stream number gives 10050, the same code as a bad
    // argument, while 10002 is kept for a missing blob.
    EXPECT_EQ(_WriteBlobStream_16(h, 2, 1, "x"), 10050);
    EXPECT_EQ(_ReadBlobStream_16(h, 2, &length, &block), 10050);
    EXPECT_EQ(_CloseBlobStream_12(h, 2, 1), 10050);
    EXPECT_EQ(_DestroyBlobStream_8(h, 2), 10050);
    EXPECT_EQ(_WriteBlobStream_16(h, 1, -1, "x"), 10050);
    EXPECT_EQ(_WriteBlobStream_16(h, 1, 1, nullptr), 10050);
    EXPECT_EQ(_ReadBlobStream_16(h, 1, nullptr, &block), 10050);

    // The blob goes while the stream is open.
    EXPECT_EQ(_DelBlob_8(h, id), 0);
    EXPECT_EQ(_ReadBlobStream_16(h, 1, &length, &block), 10002);
    // Writing still succeeds because written bytes are held by the stream until the close. Only
    // the close, which has to store them, finds the blob gone.
    EXPECT_EQ(_WriteBlobStream_16(h, 1, 1, "x"), 0);
    EXPECT_EQ(_CloseBlobStream_12(h, 1, 1), 10002);
    EXPECT_EQ(_DestroyBlobStream_8(h, 1), 0);
    EXPECT_EQ(_DestroyBlobStream_8(h, 1), 10050);
    // None of the failed reads above may have set the pointer.
    EXPECT_EQ(block, nullptr);
}

struct StreamCase {
    const char* name;
    std::size_t size;
    int32_t piece; // asked for per read; 0: the library's own
    int pieces;
};

TEST_F(KvodbCliBlobs, StreamsReadAndWriteInPieces)
{
    // The counts are the size divided by the piece, rounded up: 100000 / 4096 is 24 full pieces
    // and one of 1696 bytes, so 25. The end comes as 10073 and not as an empty piece, so 4096
    // bytes read by 4096 count as 1 and no bytes as 0. The last case fits own pieces of 1 MiB: six
    // full ones and one of 5 bytes.
    const StreamCase cases[] = {
        { "no bytes", 0, 0, 0 },
        { "one piece", 1000, 0, 1 },
        { "exactly one asked piece", 4096, 4096, 1 },
        { "many pieces", 100000, 4096, 25 },
        { "pieces across the stored chunks", 700000, 100000, 7 },
        // Beyond what a stream keeps in memory: written through its temporary file.
        { "larger than the memory allowance", (6u << 20) + 5, 0, 7 },
    };
    // Raised before each case, so the cases use streams 11 to 16. The number is also the seed of
    // the case's data.
    int32_t stream = 10;
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        ++stream;
        const Bytes data = Pattern(c.size, static_cast<uint8_t>(stream));
        const int32_t id = New(Pattern(17, 9));
        ASSERT_EQ(_CreateBlobStream_12(h, stream, id), 0);
        // Written in uneven pieces; the blob keeps its bytes until the close.
        for (std::size_t at = 0; at < data.size(); at += 3001) {
            // The last piece is cut to what is left: 4096 bytes go out as 3001 and 1095. With no
            // data the loop never runs, and the close alone empties the blob.
            const auto n = static_cast<int32_t>(std::min<std::size_t>(3001, data.size() - at));
            ASSERT_EQ(_WriteBlobStream_16(h, stream, n, data.data() + at), 0);
        }
        EXPECT_EQ(Find(id), Pattern(17, 9));
        ASSERT_EQ(_CloseBlobStream_12(h, stream, 1), 0);
        EXPECT_EQ(Find(id), data);

        int pieces = -1;
        int32_t rc = 0;
        // The stream stays usable after the close and reads the newly stored bytes from the start.
        EXPECT_EQ(ReadAll(stream, c.piece, pieces, rc), data);
        EXPECT_EQ(rc, 10073);
        EXPECT_EQ(pieces, c.pieces);
        ASSERT_EQ(_DestroyBlobStream_8(h, stream), 0);
    }
}

// The files this process has open whose path lies in folder (an unlinked one shows as
// "<path> (deleted)").
std::vector<std::string> OpenFilesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> found;
    std::error_code ec;
    // With the error code, a folder that can't be opened gives an empty loop instead of an
    // exception.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(fd.path(), linkError).string();
        // The added slash keeps a sibling with the same beginning out: /tmp/ab does not count as
        // inside /tmp/a.
        if (!linkError && target.rfind(folder.string() + "/", 0) == 0)
            found.push_back(target);
    }
    return found;
}

// A stream that outgrows memory keeps the rest in a file of the temporary folder the
// handler was given ($TMPDIR when the handler was made), unlinked at once.
TEST_F(KvodbCliBlobs, StreamOverflowGoesToTheTemporaryFolder)
{
    kvotest::TempDir tmp;
    const char* saved = std::getenv("TMPDIR");
    // Copied before TMPDIR is changed, since setenv may invalidate the pointer that getenv
    // returned.
    const std::string savedValue = saved ? saved : "";
    ::setenv("TMPDIR", tmp.Path().c_str(), 1);
    const int32_t other = LogIn();
    if (saved)
        ::setenv("TMPDIR", savedValue.c_str(), 1);
    else
        ::unsetenv("TMPDIR");

    const Bytes data = Pattern((5u << 20) + 3, 5);
    const int32_t id = New(Pattern(3, 1));
    ASSERT_EQ(_CreateBlobStream_12(other, 1, id), 0);
    // Creating the stream opens no file yet; the large write below does.
    EXPECT_TRUE(OpenFilesIn(tmp.Path()).empty());
    ASSERT_EQ(_WriteBlobStream_16(other, 1, static_cast<int32_t>(data.size()), data.data()), 0);
    const std::vector<std::string> open = OpenFilesIn(tmp.Path());
    ASSERT_EQ(open.size(), 1u);
    EXPECT_NE(open[0].find("/kvo-stream-"), std::string::npos) << open[0];
    EXPECT_NE(open[0].find("(deleted)"), std::string::npos) << open[0];
    // The folder lists nothing although the file is open, because its name is already removed. The
    // descriptor alone keeps the data alive.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
    ASSERT_EQ(_CloseBlobStream_12(other, 1, 1), 0);
    // The close has to release the file, even though the stream itself still exists.
    EXPECT_TRUE(OpenFilesIn(tmp.Path()).empty());
    EXPECT_EQ(Find(id), data);
    ASSERT_EQ(_DestroyBlobStream_8(other, 1), 0);
    _FreeDbHandler_4(other);
}

TEST_F(KvodbCliBlobs, CloseWithoutFlagDiscardsAndCloseRewinds)
{
    const int32_t id = New(Pattern(50, 1));
    ASSERT_EQ(_CreateBlobStream_12(h, 5, id), 0);
    ASSERT_EQ(_WriteBlobStream_16(h, 5, 3, "abc"), 0);
    ASSERT_EQ(_CloseBlobStream_12(h, 5, 0), 0);
    EXPECT_EQ(Find(id), Pattern(50, 1));

    // Closing with the flag and nothing written empties the blob.
    int pieces = 0;
    int32_t rc = 0;
    // Reads the blob's 50 bytes as 20, 20 and 10. The discarded "abc" must not show up, and
    // reading must not count as written content for the next close.
    EXPECT_EQ(ReadAll(5, 20, pieces, rc), Pattern(50, 1));
    ASSERT_EQ(_CloseBlobStream_12(h, 5, 1), 0);
    EXPECT_EQ(Find(id), Bytes());
    EXPECT_EQ(ReadAll(5, 20, pieces, rc), Bytes());
    EXPECT_EQ(rc, 10073);
    EXPECT_EQ(pieces, 0);
}

TEST_F(KvodbCliBlobs, StreamCloseJoinsTheTransaction)
{
    const int32_t id = New(Pattern(8, 1));
    // The stream is made before the transaction begins. What counts is that the close, which
    // stores the bytes, happens inside it.
    ASSERT_EQ(_CreateBlobStream_12(h, 1, id), 0);
    ASSERT_EQ(_BeginTransaction_16(h, "t", 0, 0), 0);
    ASSERT_EQ(_WriteBlobStream_16(h, 1, 3, "new"), 0);
    ASSERT_EQ(_CloseBlobStream_12(h, 1, 1), 0);
    // The handler sees its own change before the transaction ends; the rollback then brings the 8
    // old bytes back.
    EXPECT_EQ(Find(id), Bytes({ 'n', 'e', 'w' }));
    ASSERT_EQ(_EndTransaction_8(h, 0), 0);
    EXPECT_EQ(Find(id), Pattern(8, 1));
}

} // namespace
