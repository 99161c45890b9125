// The descriptor's blob operations on the programmable fake client library: blobs by
// identifier, blob fields direct and deferred (the queue, its merge rules and its flush at
// the table's next write) and the stream calls.

#include "KvoCliStl/DbDesc.h"

#include <gtest/gtest.h>

#include <cstring>

#include "KvoCliStl/DbDescError.h"
#include "support/ExpectError.h"
#include "support/FakeClientLib.h"
#include "support/ImageBuilder.h"

using kvotest::Bytes;
using kvotest::ExpectDbError;
using kvotest::FakeClientLib;
using kvotest::FakeReply;
using kvotest::ImageBuilder;

namespace {

constexpr const char* kModule = "GenModules/KvoCliStl/DbDesc";
// Has no connection behind it; the tests look for it as argument 0 of the library calls.
constexpr int32_t kHandler = 42;
constexpr int32_t kDbid = 20;

// DOC (type 10000): ID l unique | PIC l | ATT l ; NOTE (type 10001): ID l unique | BODY l
DbDesc Loaded()
{
    ImageBuilder b;
    b.Record("Doc").Field("id", 'l', 4).Unique().Field("pic", 'l', 4).Field("att", 'l', 4);
    b.Record("Note").Field("id", 'l', 4).Unique().Field("body", 'l', 4);
    // Being static, the image is built on the first call only and outlives every descriptor made
    // from it.
    static const std::vector<uint8_t> image = b.Build();
    DbDesc d;
    d.Init(image.data(), image.size(), "blobs", kDbid);
    d.SetHandler(kHandler);
    return d;
}

// Keeps zero bytes inside the string, which the blob with an embedded zero relies on.
std::vector<uint8_t> V(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// fake is declared before d, so it is in place before the descriptor is made and is destroyed
// after it. Queued replies are used up in order for each entry; NewBlob replies have to carry an
// identifier, while DelBlob and the record calls succeed with nothing queued.
class DbDescBlob : public ::testing::Test {
protected:
    FakeClientLib fake;
    DbDesc d = Loaded();

    void SetUp() override
    {
        // Every test starts with record 7 referring to no blobs.
        d.SetFieldText("7", "doc", "id");
        d.SetFieldText("-1", "doc", "pic");
        d.SetFieldText("-1", "doc", "att");
    }
    std::string Field(const std::string& f, const std::string& t = "doc") { return d.GetFieldText(t, f); }
    // The record copy a record call sent, as a field value.
    int32_t SentField(KvEntry e, int index)
    {
        // Argument 4 is the record image. All fields of these tables are 4 bytes wide, so in DOC
        // index 1 is PIC at offset 4 and index 2 is ATT at offset 8. A table with other field
        // widths would need real offsets.
        const Bytes& rec = fake.LastCall(e).BytesAt(4);
        int32_t v = 0;
        std::memcpy(&v, rec.data() + 4 * index, 4);
        return v;
    }
    // Several calls queue several identifiers, handed out in order to the following NewBlob calls.
    void QueueNewBlob(int32_t id) { fake.QueueReply(KvEntry::NewBlob, FakeReply().WithValues({ id })); }
};

// ---- by identifier

TEST_F(DbDescBlob, FindBlobResults)
{
    std::vector<uint8_t> bytes = V("old");
    // Identifier -1 is answered without asking the library.
    EXPECT_FALSE(d.FindBlob(-1, bytes));
    EXPECT_EQ(fake.CountOf(KvEntry::FindBlob), 0);

    // The length is given because of the zero in the middle; treated as a C string the block would
    // end after "a".
    fake.QueueReply(KvEntry::FindBlob, FakeReply().WithBlock(Bytes("a\0b", 3)));
    EXPECT_TRUE(d.FindBlob(5, bytes));
    EXPECT_EQ(bytes, V(std::string("a\0b", 3)));
    const kvotest::FakeCall& c = fake.LastCall(KvEntry::FindBlob);
    EXPECT_EQ(c.Int(0), kHandler);
    EXPECT_EQ(c.Int(1), 5);

    // An empty blob is found, as a block of no bytes.
    fake.QueueReply(KvEntry::FindBlob, FakeReply().WithBlock(""));
    std::unique_ptr<uint8_t[]> block;
    // A value no reply produces, so a length that is never set would show.
    int32_t length = 99;
    EXPECT_TRUE(d.FindBlob(6, block, length));
    EXPECT_EQ(length, 0);
    EXPECT_NE(block, nullptr);

    // 10002 means not found: the result is false and the caller's bytes stay. 10050 below is
    // thrown instead.
    fake.QueueResult(KvEntry::FindBlob, 10002);
    bytes = V("kept");
    EXPECT_FALSE(d.FindBlob(8, bytes));
    EXPECT_EQ(bytes, V("kept"));

    fake.QueueResult(KvEntry::FindBlob, 10050);
    ExpectDbError([&] { d.FindBlob(9, bytes); }, 10050, {}, kModule);
    EXPECT_EQ(fake.OpenBlocks(), 0);
    // One release for each of the two blocks received, the empty one included; the failed calls
    // delivered none.
    EXPECT_EQ(fake.CountOf(KvEntry::FreePtr), 2);

    // Without FreePtr nothing is asked of the library.
    fake.Remove(KvEntry::FreePtr);
    // The missing function must be noticed before FindBlob is called, as a block received now
    // could not be given back.
    const int calls = fake.CountOf(KvEntry::FindBlob);
    ExpectDbError([&] { d.FindBlob(5, bytes); }, 10038, { "pfFreePtr" }, kModule);
    EXPECT_EQ(fake.CountOf(KvEntry::FindBlob), calls);
}

TEST_F(DbDescBlob, NewBlobPassesEndBeforeBeginAndTakesTheIdentifier)
{
    QueueNewBlob(31);
    int32_t id = -1;
    EXPECT_TRUE(d.NewBlob(id, V("payload"), false));
    EXPECT_EQ(id, 31);
    const kvotest::FakeCall& c = fake.LastCall(KvEntry::NewBlob);
    EXPECT_EQ(c.Int(0), kHandler);
    EXPECT_EQ(c.BytesAt(3), "payload"); // the range from begin (argument 3) up to end (2)
    // The library takes the end of the range before its beginning. Swapped arguments would still
    // compile, so the order is checked here.
    EXPECT_LT(c.Pointer(3), c.Pointer(2));
    EXPECT_EQ(fake.CountOf(KvEntry::DelBlob), 0);

    fake.QueueResult(KvEntry::NewBlob, 10016);
    ExpectDbError([&] { d.NewBlob(id, V("x"), false); }, 10016, {}, kModule);
    // The failed call must not disturb the identifier from the successful one.
    EXPECT_EQ(id, 31);
}

TEST_F(DbDescBlob, ReplacingCreatesTheNewBlobBeforeDeletingTheOld)
{
    QueueNewBlob(32);
    int32_t id = 31;
    EXPECT_TRUE(d.NewBlob(id, V("new"), true));
    EXPECT_EQ(id, 32);
    // Deleting first would lose the old bytes if the new write then failed.
    EXPECT_EQ(fake.Sequence(), std::vector<KvEntry>({ KvEntry::NewBlob, KvEntry::DelBlob }));
    EXPECT_EQ(fake.LastCall(KvEntry::DelBlob).Int(1), 31);

    // A failed write leaves the old blob alone.
    fake.ClearCalls();
    fake.QueueResult(KvEntry::NewBlob, 10050);
    ExpectDbError([&] { d.NewBlob(id, V("newer"), true); }, 10050, {});
    EXPECT_EQ(id, 32);
    EXPECT_EQ(fake.CountOf(KvEntry::DelBlob), 0);

    // The deletion's outcome is not looked at.
    QueueNewBlob(33);
    // By now the new blob exists and the caller has to learn its identifier, so a failing deletion
    // is neither thrown nor reported.
    fake.QueueResult(KvEntry::DelBlob, 10050);
    EXPECT_TRUE(d.NewBlob(id, V("newest"), true));
    EXPECT_EQ(id, 33);

    // Nothing to replace: no deletion. A missing DelBlob is found before the write.
    fake.ClearCalls();
    id = -1;
    QueueNewBlob(34);
    EXPECT_TRUE(d.NewBlob(id, V("a"), true));
    EXPECT_EQ(fake.CountOf(KvEntry::DelBlob), 0);
    fake.Remove(KvEntry::DelBlob);
    ExpectDbError([&] { d.NewBlob(id, V("b"), true); }, 10038, { "pfDelBlob" }, kModule);
    // The one call counted is the write that gave 34. The refused request sent nothing, otherwise
    // a new blob would be stored while the old one could not be deleted.
    EXPECT_EQ(fake.CountOf(KvEntry::NewBlob), 1);
    EXPECT_EQ(id, 34);
}

TEST_F(DbDescBlob, DelBlobResults)
{
    int32_t id = -1;
    // No blob to delete counts as success, without a call to the library.
    EXPECT_TRUE(d.DelBlob(id));
    EXPECT_EQ(fake.CountOf(KvEntry::DelBlob), 0);

    id = 5;
    EXPECT_TRUE(d.DelBlob(id));
    // Only a successful deletion resets the identifier; after the two failures below it still
    // names the blob.
    EXPECT_EQ(id, -1);
    EXPECT_EQ(fake.LastCall(KvEntry::DelBlob).Int(0), kHandler);
    EXPECT_EQ(fake.LastCall(KvEntry::DelBlob).Int(1), 5);

    id = 6;
    fake.QueueResult(KvEntry::DelBlob, 10002);
    EXPECT_FALSE(d.DelBlob(id));
    EXPECT_EQ(id, 6);

    fake.QueueResult(KvEntry::DelBlob, 10050);
    ExpectDbError([&] { d.DelBlob(id); }, 10050, {}, kModule);
    EXPECT_EQ(id, 6);
}

// ---- by field, direct

TEST_F(DbDescBlob, FieldFormsReadAndWriteTheIdentifierInTheRecordBuffer)
{
    QueueNewBlob(40);
    // Table and field names match whatever their case, as "Doc" here and "PIC" below show.
    EXPECT_TRUE(d.WriteBlobField("Doc", "pic", V("img"), false));
    EXPECT_EQ(Field("pic"), "40");

    fake.QueueReply(KvEntry::FindBlob, FakeReply().WithBlock("img"));
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(d.ReadBlobField("doc", "PIC", bytes));
    EXPECT_EQ(bytes, V("img"));
    EXPECT_EQ(fake.LastCall(KvEntry::FindBlob).Int(1), 40);

    QueueNewBlob(41);
    EXPECT_TRUE(d.WriteBlobField("doc", "pic", V("img2"), true));
    EXPECT_EQ(Field("pic"), "41");
    EXPECT_EQ(fake.LastCall(KvEntry::DelBlob).Int(1), 40);

    // The server no longer knows the blob: false, the identifier stays.
    fake.QueueResult(KvEntry::DelBlob, 10002);
    EXPECT_FALSE(d.DeleteBlobField("doc", "pic"));
    EXPECT_EQ(Field("pic"), "41");
    // The queued 10002 was used up by the call before, so this deletion succeeds and clears the
    // field.
    EXPECT_TRUE(d.DeleteBlobField("doc", "pic"));
    EXPECT_EQ(Field("pic"), "-1");

    // A failed write leaves the field as it was.
    d.SetFieldText("41", "doc", "pic");
    fake.QueueResult(KvEntry::NewBlob, 10050);
    ExpectDbError([&] { d.WriteBlobField("doc", "pic", V("x"), true); }, 10050, {});
    EXPECT_EQ(Field("pic"), "41");

    ExpectDbError([&] { d.WriteBlobField("doc", "picture", V("x"), false); }, 2003, { "DOC", "picture" });
    ExpectDbError([&] { d.DeleteBlobField("nosuch", "pic"); }, 2003, { "NOSUCH", "pic" });
    std::unique_ptr<uint8_t[]> block;
    int32_t length = 0;
    // Reading reports the table as the caller spelled it, while writing and deleting report the
    // folded upper-case name.
    ExpectDbError([&] { d.ReadBlobField("doc", "picture", block, length); }, 2003, { "doc", "picture" });
}

// ---- deferred

struct MergeCase {
    const char* name;
    // Bytes to write follow the colon, from position 2 of the step.
    std::vector<std::string> steps; // "d" delete, "w" write, "r" replacing write; field as given
    // 1 deletes the old blob, 2 writes a new one, 4 writes a new one and deletes the old.
    uint8_t mode;
    std::string data;
};

TEST_F(DbDescBlob, QueueMergesRequestsOfOneField)
{
    // The rule behind the cases: a field has one entry, the last bytes win, and a deletion once
    // asked for is not lost. With "d" then "w:a", mode 1 becomes 4 with data "a", because the
    // stored blob still has to go. A final "d" drops the bytes and leaves mode 1.
    const MergeCase cases[] = {
        { "write", { "w:a" }, 2, "a" },
        { "replacing write", { "r:a" }, 4, "a" },
        { "deletion", { "d" }, 1, "" },
        { "deletion then write keeps the deletion", { "d", "w:a" }, 4, "a" },
        { "replacing then plain write keeps the deletion", { "r:a", "w:b" }, 4, "b" },
        { "write then write keeps the last bytes", { "w:a", "w:b" }, 2, "b" },
        { "a later deletion overrides a write", { "w:a", "d" }, 1, "" },
        { "deletion, write, deletion", { "d", "w:a", "d" }, 1, "" },
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh descriptor for each case, so no entry of the case before can merge into this
        // one.
        DbDesc q = Loaded();
        q.AddOption("doc", kOptDeferBlobWrites);
        bool upper = false;
        for (const std::string& s : c.steps) {
            // Alternate the spelling of the field: entries match on the folded name.
            const std::string field = upper ? "PIC" : "pic";
            upper = !upper;
            if (s == "d")
                EXPECT_TRUE(q.DeleteBlobField("doc", field));
            else
                EXPECT_TRUE(q.WriteBlobField("Doc", field, V(s.substr(2)), s[0] == 'r'));
        }
        // However many steps there are, they end up in a single entry.
        ASSERT_EQ(q.GetPendingBlobs().size(), 1u);
        const DbPendingBlob& e = q.GetPendingBlobs()[0];
        EXPECT_EQ(e.mode, c.mode);
        EXPECT_EQ(e.table, "DOC");
        EXPECT_EQ(e.field, "PIC");
        EXPECT_EQ(std::string(e.data.Data(), e.data.Data() + e.data.Size()), c.data);
    }
    // Queuing alone sends nothing to the library.
    EXPECT_EQ(fake.Calls().size(), 0u);
}

TEST_F(DbDescBlob, DeferredRequestsAreResolvedWhenQueued)
{
    d.AddOption("doc", kOptDeferBlobWrites);
    // Unknown fields fail at the request itself, not later at the record write that would flush
    // the queue.
    ExpectDbError([&] { d.WriteBlobField("doc", "pix", V("a"), false); }, 2003, { "DOC", "pix" });
    ExpectDbError([&] { d.DeleteBlobField("doc", "pix"); }, 2003, { "DOC", "pix" });
    // More than the queue's 32-bit buffer holds is refused whole, before a byte is read.
    const uint8_t byte = 0;
    // The range is 4294967296 bytes, one more than an unsigned 32-bit length can hold; cut to 32
    // bits it would be 0 and pass for an empty blob.
    const auto* far
        = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(&byte) + (uint64_t(1) << 32));
    ExpectDbError([&] { d.WriteBlobField("doc", "pic", &byte, far, false); }, 10016, {}, kModule);
    EXPECT_TRUE(d.GetPendingBlobs().empty());
    // Deferral is per table: NOTE writes at once.
    QueueNewBlob(9);
    EXPECT_TRUE(d.WriteBlobField("note", "body", V("b"), false));
    EXPECT_EQ(Field("body", "note"), "9");
    EXPECT_TRUE(d.GetPendingBlobs().empty());
}

TEST_F(DbDescBlob, ModRecWritesTheQueueFirstAndDeletesReplacedBlobsAfterTheUpdate)
{
    // The fields need old identifiers, or there would be nothing to delete after the update.
    d.SetFieldText("50", "doc", "pic");
    d.SetFieldText("60", "doc", "att");
    d.AddOption("doc", kOptDeferBlobWrites);
    EXPECT_TRUE(d.WriteBlobField("doc", "pic", V("picture"), true));
    EXPECT_TRUE(d.DeleteBlobField("doc", "att"));
    EXPECT_EQ(Field("pic"), "50"); // the buffer keeps the old identifiers until the write
    EXPECT_EQ(Field("att"), "60");
    EXPECT_EQ(fake.Calls().size(), 0u);

    // One reply is enough: pic has new bytes, att is only deleted.
    QueueNewBlob(51);
    EXPECT_TRUE(d.ModRec("doc", false));
    // NewBlob comes first because the record sent by ModRec must carry identifier 51. The
    // deletions come last because the stored record refers to 50 and 60 until the update has
    // succeeded.
    EXPECT_EQ(fake.Sequence(),
        std::vector<KvEntry>({ KvEntry::NewBlob, KvEntry::ModRec, KvEntry::DelBlob, KvEntry::DelBlob }));
    EXPECT_EQ(fake.LastCall(KvEntry::NewBlob).BytesAt(3), "picture");
    EXPECT_EQ(SentField(KvEntry::ModRec, 1), 51);
    EXPECT_EQ(SentField(KvEntry::ModRec, 2), -1);
    const std::vector<kvotest::FakeCall> dels = fake.CallsOf(KvEntry::DelBlob);
    // Old blobs are deleted in the order their requests were queued.
    EXPECT_EQ(dels[0].Int(1), 50);
    EXPECT_EQ(dels[1].Int(1), 60);
    EXPECT_EQ(Field("pic"), "51");
    EXPECT_EQ(Field("att"), "-1");
    EXPECT_TRUE(d.GetPendingBlobs().empty());
    // The flush empties the queue but leaves deferral on for the next request.
    EXPECT_TRUE(d.GetOptions("doc").count(kOptDeferBlobWrites));
}

TEST_F(DbDescBlob, AFailedRecordWriteKeepsTheBlobsTheStoredRecordRefersTo)
{
    d.SetFieldText("50", "doc", "pic");
    d.AddOption("doc", kOptDeferBlobWrites);
    EXPECT_TRUE(d.WriteBlobField("doc", "pic", V("new"), true));
    QueueNewBlob(51);
    fake.QueueResult(KvEntry::ModRec, 10002);
    EXPECT_FALSE(d.ModRec("doc", false));
    // The stored record still refers to blob 50, so deleting it after the failed update would
    // leave a dangling identifier.
    EXPECT_EQ(fake.CountOf(KvEntry::DelBlob), 0);

    EXPECT_TRUE(d.WriteBlobField("doc", "pic", V("new"), true));
    QueueNewBlob(52);
    // The second round takes the path where the record write throws instead of giving false; there
    // too nothing is deleted.
    fake.QueueResult(KvEntry::NewRec, 10005);
    ExpectDbError([&] { d.NewRec("doc"); }, 10005, { "doc" });
    EXPECT_EQ(fake.CountOf(KvEntry::DelBlob), 0);
}

TEST_F(DbDescBlob, NewRecAndDelRecWriteOnlyTheirTablesEntries)
{
    // Without a table name the option covers all tables, so DOC and NOTE entries share one queue.
    d.AddOption(kOptDeferBlobWrites);
    EXPECT_TRUE(d.WriteBlobField("doc", "pic", V("p"), false));
    EXPECT_TRUE(d.WriteBlobField("note", "body", V("n"), false));
    // Queued after the NOTE entry on purpose: the flush for DOC has to step over that entry and
    // still reach this one.
    EXPECT_TRUE(d.WriteBlobField("doc", "att", V("a"), false));

    QueueNewBlob(70);
    QueueNewBlob(71);
    d.NewRec("DOC");
    // Identifiers follow queue order: pic gets 70 and att 71.
    EXPECT_EQ(SentField(KvEntry::NewRec, 1), 70);
    EXPECT_EQ(SentField(KvEntry::NewRec, 2), 71);
    ASSERT_EQ(d.GetPendingBlobs().size(), 1u);
    EXPECT_EQ(d.GetPendingBlobs()[0].table, "NOTE");

    // Gives the deletion below an identifier to work on.
    d.SetFieldText("80", "note", "body");
    EXPECT_TRUE(d.DeleteBlobField("note", "body"));
    // Deleting a record flushes its table's entries too, so blob 80 goes along with the record.
    EXPECT_TRUE(d.DelRec("note", false));
    EXPECT_EQ(fake.CountOf(KvEntry::NewBlob), 2); // the deletion replaced the pending write
    EXPECT_EQ(fake.LastCall(KvEntry::DelBlob).Int(1), 80);
    EXPECT_TRUE(d.GetPendingBlobs().empty());
}

TEST_F(DbDescBlob, AFailingFlushKeepsTheFailingAndLaterEntriesAndDeferral)
{
    d.AddOption(kOptDeferBlobWrites);
    EXPECT_TRUE(d.WriteBlobField("doc", "pic", V("p"), false));
    EXPECT_TRUE(d.WriteBlobField("note", "body", V("n"), false));
    EXPECT_TRUE(d.WriteBlobField("doc", "att", V("a"), false));

    QueueNewBlob(70);
    // The second NewBlob call is the one for att, so pic is already written when the flush fails.
    fake.QueueResult(KvEntry::NewBlob, 10050);
    ExpectDbError([&] { d.ModRec("doc", false); }, 10050, {}, kModule);
    // The record is not sent when one of its blobs could not be written.
    EXPECT_EQ(fake.CountOf(KvEntry::ModRec), 0);
    EXPECT_EQ(Field("pic"), "70");
    // The entry of pic is gone, so a retry will not write that blob twice. What remains keeps its
    // order, the other table's entry included.
    ASSERT_EQ(d.GetPendingBlobs().size(), 2u);
    EXPECT_EQ(d.GetPendingBlobs()[0].table, "NOTE");
    EXPECT_EQ(d.GetPendingBlobs()[1].field, "ATT");
    EXPECT_TRUE(d.GetOptions("doc").count(kOptDeferBlobWrites));

    // Still deferred: a new request queues, and the next update writes what is left.
    EXPECT_TRUE(d.WriteBlobField("doc", "att", V("a2"), false));
    // The count stays at 2 because the new bytes merge into the pending entry of att.
    EXPECT_EQ(d.GetPendingBlobs().size(), 2u);
    QueueNewBlob(72);
    EXPECT_TRUE(d.ModRec("doc", false));
    EXPECT_EQ(fake.LastCall(KvEntry::NewBlob).BytesAt(3), "a2");
    EXPECT_EQ(SentField(KvEntry::ModRec, 2), 72);

    // A missing entry is found before anything is sent.
    EXPECT_TRUE(d.DeleteBlobField("note", "body"));
    fake.Remove(KvEntry::DelBlob);
    fake.ClearCalls();
    ExpectDbError([&] { d.NewRec("note"); }, 10038, { "pfDelBlob" });
    // The check covers the whole flush before it starts, so neither a blob nor the record is sent
    // and the entry stays queued.
    EXPECT_EQ(fake.Calls().size(), 0u);
    EXPECT_EQ(d.GetPendingBlobs().size(), 1u);
}

TEST_F(DbDescBlob, CopiesStartWithoutPendingRequests)
{
    d.AddOption("doc", kOptDeferBlobWrites);
    EXPECT_TRUE(d.WriteBlobField("doc", "pic", V("p"), false));
    const DbDesc copy(d);
    // A copied queue would be flushed by both descriptors, and each request would be carried out
    // twice.
    EXPECT_TRUE(copy.GetPendingBlobs().empty());
    EXPECT_EQ(d.GetPendingBlobs().size(), 1u);
}

// ---- streams

TEST_F(DbDescBlob, StreamCallsPassTheirArgumentsThrough)
{
    d.CreateBlobStream(3, 77);
    EXPECT_EQ(fake.LastCall(KvEntry::CreateBlobStream).Int(1), 3);
    EXPECT_EQ(fake.LastCall(KvEntry::CreateBlobStream).Int(2), 77);
    d.WriteBlobStream(3, 4, "abcd");
    // The length goes before the data: argument 2 is the count, argument 3 the bytes.
    EXPECT_EQ(fake.LastCall(KvEntry::WriteBlobStream).Int(2), 4);
    EXPECT_EQ(fake.LastCall(KvEntry::WriteBlobStream).BytesAt(3), "abcd");
    d.CloseBlobStream(3, 1);
    EXPECT_EQ(fake.LastCall(KvEntry::CloseBlobStream).Int(2), 1);
    d.DestroyBlobStream(3);
    EXPECT_EQ(fake.LastCall(KvEntry::DestroyBlobStream).Int(1), 3);
    for (KvEntry e : { KvEntry::CreateBlobStream, KvEntry::WriteBlobStream, KvEntry::CloseBlobStream,
             KvEntry::DestroyBlobStream })
        EXPECT_EQ(fake.LastCall(e).Int(0), kHandler);

    const struct {
        KvEntry entry;
        std::function<void()> call;
        const char* pf;
    } cases[] = {
        { KvEntry::CreateBlobStream, [&] { d.CreateBlobStream(1, 2); }, "pfCreateBlobStream" },
        { KvEntry::WriteBlobStream, [&] { d.WriteBlobStream(1, 1, "x"); }, "pfWriteBlobStream" },
        { KvEntry::CloseBlobStream, [&] { d.CloseBlobStream(1, 0); }, "pfCloseBlobStream" },
        { KvEntry::DestroyBlobStream, [&] { d.DestroyBlobStream(1); }, "pfDestroyBlobStream" },
    };
    // Each call is run twice: first the library answers 10050, then the function itself is
    // missing, which must name that function. The entry has to be present for the first run, so it
    // is removed in between.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pf);
        fake.QueueResult(c.entry, 10050);
        ExpectDbError(c.call, 10050, {}, kModule);
        fake.Remove(c.entry);
        ExpectDbError(c.call, 10038, { c.pf }, kModule);
    }
}

TEST_F(DbDescBlob, ReadBlobStreamGivesPiecesUntilTheEnd)
{
    fake.QueueReply(KvEntry::ReadBlobStream, FakeReply().WithBlock("piece"));
    std::unique_ptr<uint8_t[]> block;
    int32_t length = 1024;
    EXPECT_TRUE(d.ReadBlobStream(2, length, block));
    // The fake records the length the caller asked for; the variable itself is overwritten with
    // the size of the piece, 5.
    EXPECT_EQ(fake.LastCall(KvEntry::ReadBlobStream).Int(2), 1024); // the length goes in as given
    ASSERT_EQ(length, 5);
    EXPECT_EQ(std::string(block.get(), block.get() + 5), "piece");

    // 10073 marks the end of the stream and gives false, which is what ends a read loop; 10050 is
    // thrown.
    fake.QueueResult(KvEntry::ReadBlobStream, 10073);
    EXPECT_FALSE(d.ReadBlobStream(2, length, block));
    fake.QueueResult(KvEntry::ReadBlobStream, 10050);
    ExpectDbError([&] { d.ReadBlobStream(2, length, block); }, 10050, {}, kModule);
    // The one piece delivered was handed back to the library, and the two calls without a piece
    // left nothing open.
    EXPECT_EQ(fake.OpenBlocks(), 0);

    fake.Remove(KvEntry::FreePtr);
    // As with FindBlob, the missing release function is noticed before a piece is requested.
    const int calls = fake.CountOf(KvEntry::ReadBlobStream);
    ExpectDbError([&] { d.ReadBlobStream(2, length, block); }, 10038, { "pfFreePtr" }, kModule);
    EXPECT_EQ(fake.CountOf(KvEntry::ReadBlobStream), calls);
}

} // namespace
