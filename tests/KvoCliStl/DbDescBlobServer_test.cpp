// The descriptor's blobs end to end: our libkvodbcli.so on a temporary server with a
// database whose records refer to blobs.

#include "KvoCliStl/DbDesc.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <memory>

#include "support/ExpectError.h"
#include "support/TempServer.h"

using kvotest::ExpectDbError;

// POSIX leaves this declaration to the program. RunPeer hands it to posix_spawn so that the peer
// runs with the environment of this process.
extern char** environ;

namespace {

// body and pic are ordinary l fields: the record stores only a blob's identifier, with -1 for no
// blob, and the bytes live outside the record.
constexpr const char* kSchema = R"(
database DOCS 40
table doc
  field docid  l     unique
  field title  c 32
  field body   l
  field pic    l
)";
// Must match the number on the database line of kSchema, since the session and the peer process
// both address the database by it.
constexpr int32_t kDocs = 40;

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Without the second term the bytes would repeat every 256, making all full 4096-byte pieces
// alike, and swapped pieces would go unnoticed. With it byte 0 is 0 and byte 4096 is 16 (28672 +
// 16, modulo 256).
Bytes Pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return b;
}

struct DocsServer : kvotest::TempServer {
    DocsServer() { CreateDatabase(kSchema); }
};

// Members are built in this order and destroyed in reverse: the database exists before the session
// is set up on it, and the session is gone before the library and the server. Each test has its
// own fixture, so document ids can start at 1 again.
class DbDescBlobServer : public ::testing::Test {
protected:
    DocsServer server;
    kvotest::ClientLibrary lib;
    kvotest::TempSession session { server, kDocs, "DOCS" };
    DbDesc d;

    void SetUp() override { session.InitDesc(d); }

    // A new record: body from the bytes (written at once), pic none.
    void Insert(DbDesc& desc, int32_t id, const Bytes& body)
    {
        desc.ClearRecord("doc");
        desc.SetFieldText(std::to_string(id), "doc", "docid");
        // -1 means no blob. Both fields are set explicitly so that the new record cannot refer to
        // a blob of an earlier one.
        desc.SetFieldText("-1", "doc", "body");
        desc.SetFieldText("-1", "doc", "pic");
        // Has to come before NewRec, which sends the buffer with the identifier stored here. A
        // failing ASSERT leaves only this helper, not the calling test.
        ASSERT_TRUE(desc.WriteBlobField("doc", "body", body, false));
        desc.NewRec("doc");
    }
    // Reads the record into the buffer.
    bool Load(DbDesc& desc, int32_t id)
    {
        // The key travels in the record buffer, so docid is overwritten before the search; a
        // missing record gives false.
        desc.SetFieldText(std::to_string(id), "doc", "docid");
        return desc.FindRec("doc", "docid", true);
    }
    // Reads the identifier from the descriptor's own buffer, not from the server, so it shows a
    // queued write as not done yet. A null desc means the fixture's d.
    int32_t BlobId(const std::string& field, DbDesc* desc = nullptr)
    {
        return std::stoi((desc ? *desc : d).GetFieldText("doc", field));
    }
    Bytes Body(DbDesc* desc = nullptr)
    {
        Bytes b;
        EXPECT_TRUE((desc ? *desc : d).ReadBlobField("doc", "body", b));
        return b;
    }
    // Asks the server by identifier, whatever the record says, so it can look for blobs that no
    // record refers to any more.
    bool Exists(int32_t blobId)
    {
        Bytes b;
        return d.FindBlob(blobId, b);
    }
    // Goes straight to the client library with the session's handle, so the descriptor is not told
    // that a transaction begins or ends.
    void Transaction(bool begin, char flag = 0)
    {
        FunctionLoader& f = GetFunctionLoader();
        ASSERT_EQ(begin ? f.pfBeginTransaction(session.Handle(), "t", 0, 0)
                        : f.pfEndTransaction(session.Handle(), flag),
            0);
    }
};

TEST_F(DbDescBlobServer, WrittenDirectlyAndDeferred)
{
    Insert(d, 1, B("first body"));
    const int32_t first = BlobId("body");
    EXPECT_GE(first, 1);

    // From here on WriteBlobField only queues for doc; the blob of record 1 was written at once.
    d.AddOption("doc", kOptDeferBlobWrites);
    d.ClearRecord("doc");
    d.SetFieldText("2", "doc", "docid");
    d.SetFieldText("-1", "doc", "body");
    d.SetFieldText("-1", "doc", "pic");
    ASSERT_TRUE(d.WriteBlobField("doc", "body", B("second body"), false));
    // An empty blob is not the same as none: it gets an identifier, so reading it below succeeds
    // with no bytes.
    ASSERT_TRUE(d.WriteBlobField("doc", "pic", Bytes(), false)); // an empty blob
    EXPECT_EQ(BlobId("body"), -1);
    d.NewRec("doc");

    ASSERT_TRUE(Load(d, 1));
    EXPECT_EQ(Body(), B("first body"));
    ASSERT_TRUE(Load(d, 2));
    EXPECT_EQ(Body(), B("second body"));
    EXPECT_GT(BlobId("body"), first);
    // Starts non-empty, so the check fails if the read leaves the vector untouched.
    Bytes pic = B("x");
    EXPECT_TRUE(d.ReadBlobField("doc", "pic", pic));
    EXPECT_EQ(pic, Bytes());
}

TEST_F(DbDescBlobServer, ReplacedAndDeletedWithTheUpdate)
{
    Insert(d, 1, B("old"));
    ASSERT_TRUE(Load(d, 1));
    const int32_t old = BlobId("body");

    d.AddOption("doc", kOptDeferBlobWrites);
    ASSERT_TRUE(d.WriteBlobField("doc", "body", B("new"), true));
    // Queuing the replacement has changed nothing on the server yet.
    EXPECT_TRUE(Exists(old));
    ASSERT_TRUE(d.ModRec("doc", true));
    // ModRec puts the new identifier into the buffer itself, so no reload is needed to see it.
    const int32_t fresh = BlobId("body");
    EXPECT_NE(fresh, old);
    EXPECT_FALSE(Exists(old));
    ASSERT_TRUE(Load(d, 1));
    EXPECT_EQ(Body(), B("new"));

    ASSERT_TRUE(d.DeleteBlobField("doc", "body"));
    ASSERT_TRUE(d.ModRec("doc", true));
    EXPECT_FALSE(Exists(fresh));
    ASSERT_TRUE(Load(d, 1));
    EXPECT_EQ(BlobId("body"), -1);
    // With identifier -1 the read gives false and must leave the caller's bytes alone.
    Bytes none = B("kept");
    EXPECT_FALSE(d.ReadBlobField("doc", "body", none));
    EXPECT_EQ(none, B("kept"));
}

TEST_F(DbDescBlobServer, RolledBackWithItsTransaction)
{
    Insert(d, 1, B("before"));
    ASSERT_TRUE(Load(d, 1));
    const int32_t old = BlobId("body");

    d.AddOption("doc", kOptDeferBlobWrites);
    Transaction(true);
    ASSERT_TRUE(d.WriteBlobField("doc", "body", B("during"), true));
    ASSERT_TRUE(d.ModRec("doc", true));
    const int32_t during = BlobId("body");
    // Inside the transaction the session already sees the replaced blob as gone; only the rollback
    // brings it back.
    EXPECT_FALSE(Exists(old));
    Transaction(false, 0);

    EXPECT_FALSE(Exists(during));
    // The rollback does not reach the descriptor's buffer, which still holds the identifier from
    // during the transaction, so the record has to be read again.
    ASSERT_TRUE(Load(d, 1));
    EXPECT_EQ(BlobId("body"), old);
    EXPECT_EQ(Body(), B("before"));
    // The rolled-back identifier never comes back for new data.
    Insert(d, 2, B("after"));
    // Deferral is still on, so it was NewRec inside Insert that wrote this blob and set its
    // identifier.
    EXPECT_GT(BlobId("body"), during);
}

TEST_F(DbDescBlobServer, AFailingWriteKeepsTheOldBlob)
{
    Insert(d, 1, B("precious"));
    ASSERT_TRUE(Load(d, 1));
    const int32_t old = BlobId("body");
    // A range beyond 2 GiB - 1 bytes: the server refuses it before reading a byte.
    const uint8_t byte = 0;
    // 2147483648 is one more than the largest signed 32-bit length. The end address is computed as
    // an integer because pointer arithmetic that far past one byte is undefined.
    const auto* end = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(&byte) + 2147483648ULL);
    ExpectDbError([&] { d.WriteBlobField("doc", "body", &byte, end, true); }, 10016, {});
    EXPECT_EQ(BlobId("body"), old);
    EXPECT_EQ(Body(), B("precious"));
}

TEST_F(DbDescBlobServer, StreamsOfNoneOneAndManyPieces)
{
    const struct {
        const char* name;
        std::size_t size;
        // Pieces are counted for reads of 4096 bytes: 50000 is 12 full pieces (49152) and a last
        // one of 848.
        int pieces;
    } cases[] = { { "no bytes", 0, 0 }, { "one piece", 4000, 1 }, { "many pieces", 50000, 13 } };
    int32_t stream = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = Pattern(c.size);
        int32_t id = -1;
        // The stream is opened on an existing blob. Its 11 placeholder bytes must be gone
        // afterwards, even when nothing is written to the stream.
        ASSERT_TRUE(d.NewBlob(id, B("placeholder"), false));
        d.CreateBlobStream(++stream, id);
        // Writes of 7000 bytes do not line up with the reads of 4096, so piece borders cannot
        // simply carry over. 50000 bytes take eight writes, the last of 1000.
        for (std::size_t at = 0; at < data.size(); at += 7000)
            d.WriteBlobStream(stream, static_cast<int32_t>(std::min<std::size_t>(7000, data.size() - at)),
                data.data() + at);
        d.CloseBlobStream(stream, 1);

        Bytes read;
        int pieces = 0;
        std::unique_ptr<uint8_t[]> block;
        // length goes in as the size wanted and comes back as the size delivered, so it is set to
        // 4096 again before each call.
        for (int32_t length = 4096; d.ReadBlobStream(stream, length, block); length = 4096) {
            read.insert(read.end(), block.get(), block.get() + length);
            ++pieces;
        }
        EXPECT_EQ(read, data);
        EXPECT_EQ(pieces, c.pieces);
        d.DestroyBlobStream(stream);
        Bytes whole;
        // Read by identifier after the stream is destroyed, which shows that the data is in the
        // blob itself.
        ASSERT_TRUE(d.FindBlob(id, whole));
        EXPECT_EQ(whole, data);
    }
    ExpectDbError([&] { d.DestroyBlobStream(stream); }, 10050, {});
}

// The exit status of the peer process run with these arguments; -1 when it did not end.
int RunPeer(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A peer ended by a signal has no exit status and gives -1, so it cannot pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DbDescBlobServer, BlobOfARecordDeletedByAnotherProcess)
{
    Insert(d, 1, B("shared"));
    ASSERT_TRUE(Load(d, 1));
    const int32_t id = BlobId("body");

    // RunPeer waits for the peer to end, so its deletion is complete before the checks below.
    ASSERT_EQ(
        RunPeer({ KVO_DESC_PEER, kvotest::ClientLibrary::File(), server.Folder(), kvotest::TempServer::kUser,
            kvotest::TempServer::kPassword, std::to_string(kDocs), "DOCS", "doc", "docid", "1", "body" }),
        0);

    // This descriptor still holds the record and its identifier.
    Bytes b = B("kept");
    EXPECT_FALSE(d.ReadBlobField("doc", "body", b));
    EXPECT_EQ(b, B("kept"));
    // Blob and record are unknown to the server now. Both count as not found and give false rather
    // than an error, and the stale identifier stays in the buffer.
    EXPECT_FALSE(d.DeleteBlobField("doc", "body"));
    EXPECT_EQ(BlobId("body"), id);
    EXPECT_FALSE(d.ModRec("doc", false));
    EXPECT_FALSE(Load(d, 1));
}

} // namespace
