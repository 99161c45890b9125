// The descriptor's calls about server-side state on the programmable fake client library:
// locks, transactions, identifiers, counts, server parameters, cursors and bookmarks.

#include "KvoCliStl/DbDesc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "KvoCliStl/DbDescError.h"
#include "support/ExpectError.h"
#include "support/FakeClientLib.h"
#include "support/ImageBuilder.h"

using kvotest::Bytes;
using kvotest::ExpectDbError;
using kvotest::FakeClientLib;
using kvotest::FakeReply;

namespace {

// Passed to ExpectDbError where a failed library call or a missing entry is the cause. The 2002
// and 2003 errors for unknown table and field names are expected without it.
constexpr const char* kModule = "GenModules/KvoCliStl/DbDesc";
// The handler, database id and table number differ from one another, so arguments passed in the
// wrong order show up in the recorded calls.
constexpr int32_t kHandler = 9;
constexpr int32_t kDbid = 44;
constexpr int32_t kSize = 8; // T: ID l, V l

// Builds a descriptor ready for server calls without recording any call on the fake, which
// MissingEntries relies on when it expects an empty call list. T comes second in the image and
// goes to the library as 10001; v comes second in T and goes as 1001.
DbDesc Loaded()
{
    // Static, so the image is built once and its bytes outlive the descriptors initialised from
    // them.
    static const std::vector<uint8_t> image = [] {
        kvotest::ImageBuilder b;
        b.Record("Other").Field("x", 'l', 4);
        b.Record("T").Field("id", 'l', 4).Unique().Field("v", 'l', 4).Key();
        return b.Build();
    }();
    DbDesc d;
    d.Init(image.data(), image.size(), "db", kDbid);
    d.SetHandler(kHandler);
    return d;
}

// Lays out a record of T as raw bytes: id at offset 0, v at offset 4, both in the machine's byte
// order. Rec(7, 70) thus gives 8 bytes holding 7 and then 70.
Bytes Rec(int32_t id, int32_t v = 0)
{
    Bytes r(kSize, '\0');
    std::memcpy(&r[0], &id, 4);
    std::memcpy(&r[4], &v, 4);
    return r;
}

// Returns a copy of the record buffer, so a snapshot taken before a call can be compared with the
// state after it.
Bytes Buffer(const DbDesc& d)
{
    const std::vector<uint8_t>& b = d.GetRecordBuffer("t");
    return Bytes(b.begin(), b.end());
}

// The fake is declared before the descriptor, so it is constructed first and destroyed last.
// Results and replies are queued per entry and used up by the next call of that entry; with
// nothing queued a call answers 0.
class DbDescServerCalls : public ::testing::Test {
protected:
    FakeClientLib fake;
    DbDesc d = Loaded();
};

TEST_F(DbDescServerCalls, LockAndUnlock)
{
    std::string holder = "before";
    EXPECT_TRUE(d.LockRecord("t", 77, holder));
    // The argument order checked here is handler, database id, table number, record id.
    const kvotest::FakeCall& c = fake.LastCall(KvEntry::LockRecord);
    EXPECT_EQ(c.Int(0), kHandler);
    EXPECT_EQ(c.Int(1), kDbid);
    EXPECT_EQ(c.Int(2), 10001);
    EXPECT_EQ(c.Int(3), 77);
    EXPECT_EQ(holder, "before");

    // Held by another: the holder is asked for the same record.
    fake.QueueResult(KvEntry::LockRecord, 10005);
    // The explicit length 5 keeps the zero byte in the reply; the holder is expected to end before
    // it, as "anna".
    fake.QueueReply(KvEntry::WhoMadeLock, FakeReply().WithFill(Bytes("anna\0", 5)));
    // The table was declared as "T" and is found as "t" too: names are matched without regard to
    // case.
    EXPECT_FALSE(d.LockRecord("T", 77, holder));
    EXPECT_EQ(holder, "anna");
    EXPECT_EQ(fake.LastCall(KvEntry::WhoMadeLock).Int(3), 77);
    EXPECT_EQ(fake.LastCall(KvEntry::WhoMadeLock).Int(2), 10001);
    // ... and has gone by then: holder untouched; or the question fails: thrown.
    fake.QueueResult(KvEntry::LockRecord, 10005);
    fake.QueueResult(KvEntry::WhoMadeLock, 10002);
    EXPECT_FALSE(d.LockRecord("t", 77, holder));
    EXPECT_EQ(holder, "anna");
    fake.QueueResult(KvEntry::LockRecord, 10005);
    fake.QueueResult(KvEntry::WhoMadeLock, 10060);
    // The error carries 10060 from the second call, not the 10005 that led to it.
    ExpectDbError([&] { d.LockRecord("t", 77, holder); }, 10060, { "t" }, kModule);
    // A table the dictionary lacks is passed on as -1; the server's answer counts.
    fake.QueueResult(KvEntry::LockRecord, 10012);
    ExpectDbError([&] { d.LockRecord("nope", 1, holder); }, 10012, { "nope" }, kModule);
    EXPECT_EQ(fake.LastCall(KvEntry::LockRecord).Int(2), -1);

    EXPECT_TRUE(d.UnlockRecord("t", 77));
    EXPECT_EQ(fake.LastCall(KvEntry::UnlockRecord).Int(3), 77);
    // For unlocking, 10002 is an ordinary false, while another code such as 10004 is thrown.
    fake.QueueResult(KvEntry::UnlockRecord, 10002);
    EXPECT_FALSE(d.UnlockRecord("t", 77));
    fake.QueueResult(KvEntry::UnlockRecord, 10004);
    ExpectDbError([&] { d.UnlockRecord("t", 77); }, 10004, { "t" }, kModule);
}

// The reply fills 32 bytes and leaves no terminating zero, so the name has to be bounded by the
// buffer's size; a read up to the next zero would run past it.
TEST_F(DbDescServerCalls, WhoMadeLockReadsWithinItsBuffer)
{
    std::string holder;
    fake.QueueReply(KvEntry::WhoMadeLock, FakeReply().WithFill(Bytes(32, 'q')));
    EXPECT_TRUE(d.WhoMadeLock("t", 1, holder));
    EXPECT_EQ(holder, Bytes(32, 'q'));
    fake.QueueResult(KvEntry::WhoMadeLock, 10002);
    EXPECT_FALSE(d.WhoMadeLock("t", 1, holder));
    EXPECT_EQ(holder, Bytes(32, 'q'));
}

TEST_F(DbDescServerCalls, LockList)
{
    // Two entries of 28 bytes. The values 0 to 55 are all different, so a wrong offset or entry
    // size would change the comparison.
    Bytes block;
    for (int i = 0; i < 56; ++i)
        block += static_cast<char>(i);
    // Starts with one entry to show that the list is appended to, not replaced: 1 + 2 = 3.
    std::vector<DbDesc::LockEntry> entries(1);
    fake.QueueReply(KvEntry::GetRecLocks, FakeReply().WithBlock(block));
    d.GetLockList(entries);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(Bytes(entries[1].begin(), entries[1].end()), block.substr(0, 28));
    EXPECT_EQ(Bytes(entries[2].begin(), entries[2].end()), block.substr(28));
    // No locks: nothing appended.
    fake.QueueReply(KvEntry::GetRecLocks, FakeReply().WithLength(0));
    d.GetLockList(entries);
    EXPECT_EQ(entries.size(), 3u);
    // Not whole entries, and failures: nothing appended, the block released.
    fake.QueueReply(KvEntry::GetRecLocks, FakeReply().WithBlock(block.substr(0, 30)));
    // 30 bytes are one entry of 28 and 2 left over, which gives 10036; not even the whole entry is
    // taken.
    ExpectDbError([&] { d.GetLockList(entries); }, 10036, {}, kModule);
    // The library may hand over a block together with an error code, and that block has to be
    // released as well.
    fake.QueueReply(KvEntry::GetRecLocks, FakeReply().WithCode(10060).WithBlock(block));
    ExpectDbError([&] { d.GetLockList(entries); }, 10060, {}, kModule);
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(fake.OpenBlocks(), 0);

    fake.Remove(KvEntry::GetRecLocks);
    ExpectDbError([&] { d.GetLockList(entries); }, 10038, { "pfGetLockList" }, kModule);
    fake.Restore(KvEntry::GetRecLocks);
    fake.Remove(KvEntry::FreePtr);
    // With no way to release the block, the list must not be requested at all: the missing FreePtr
    // is noticed before the library is called, so the number of calls stays the same.
    const std::size_t calls = fake.Calls().size();
    ExpectDbError([&] { d.GetLockList(entries); }, 10038, { "pfFreePtr" }, kModule);
    EXPECT_EQ(fake.Calls().size(), calls);
}

// The second argument of BeginTransaction decides what 10023 does: false gives a false result,
// true throws. Other codes, such as 10060, throw even with false.
TEST_F(DbDescServerCalls, Transactions)
{
    EXPECT_TRUE(d.BeginTransaction("tx1", true));
    const kvotest::FakeCall& c = fake.LastCall(KvEntry::BeginTransaction);
    EXPECT_EQ(c.Text(1), "tx1");
    EXPECT_EQ(c.Int(2), 0);
    EXPECT_EQ(c.Int(3), 0);
    fake.QueueResult(KvEntry::BeginTransaction, 10023);
    EXPECT_FALSE(d.BeginTransaction("tx2", false));
    fake.QueueResult(KvEntry::BeginTransaction, 10023);
    ExpectDbError([&] { d.BeginTransaction("tx2", true); }, 10023, { "tx2" }, kModule);
    fake.QueueResult(KvEntry::BeginTransaction, 10060);
    ExpectDbError([&] { d.BeginTransaction("tx3", false); }, 10060, { "tx3" }, kModule);

    // The argument is handed to the library unchanged, and success is returned as 0.
    EXPECT_EQ(d.EndTransaction(1), 0);
    EXPECT_EQ(fake.LastCall(KvEntry::EndTransaction).Int(1), 1);
    fake.QueueResult(KvEntry::EndTransaction, 10024);
    ExpectDbError([&] { d.EndTransaction(0); }, 10024, {}, kModule);
}

TEST_F(DbDescServerCalls, IdentifiersCountsAndParameters)
{
    fake.QueueReply(KvEntry::GetNextId, FakeReply().WithValues({ 41 }));
    EXPECT_EQ(d.GetNextId("orders"), 41);
    EXPECT_EQ(fake.LastCall(KvEntry::GetNextId).Text(1), "orders");
    fake.QueueResult(KvEntry::GetNextId, 10061);
    ExpectDbError([&] { d.GetNextId("orders"); }, 10061, { "orders" }, kModule);

    fake.QueueReply(KvEntry::GetCount, FakeReply().WithValues({ 12 }));
    EXPECT_EQ(d.GetCount("t"), 12);
    EXPECT_EQ(fake.LastCall(KvEntry::GetCount).Int(2), 10001);
    // Here 10002 means that there are no records and becomes a count of 0; 10004 is still an
    // error.
    fake.QueueResult(KvEntry::GetCount, 10002);
    EXPECT_EQ(d.GetCount("t"), 0);
    fake.QueueResult(KvEntry::GetCount, 10004);
    ExpectDbError([&] { d.GetCount("t"); }, 10004, {}, kModule);
    // Unlike LockRecord, which passes -1 on, GetCount refuses an unknown table itself: nothing is
    // queued, so 2002 cannot come from the library.
    ExpectDbError([&] { d.GetCount("nope"); }, 2002, { "nope" });

    std::string value = "old";
    fake.QueueReply(KvEntry::GetServerParam, FakeReply().WithText("1234"));
    d.GetServerParam("volumeid", value);
    EXPECT_EQ(value, "1234");
    EXPECT_EQ(fake.LastCall(KvEntry::GetServerParam).Text(1), "volumeid");
    // A failure that still delivers text: the caller's value keeps "1234" and the block is
    // released. For a parameter 10002 is an error, not an empty result.
    fake.QueueReply(KvEntry::GetServerParam, FakeReply().WithCode(10002).WithText("junk"));
    ExpectDbError([&] { d.GetServerParam("x", value); }, 10002, {}, kModule);
    EXPECT_EQ(value, "1234");
    EXPECT_EQ(fake.OpenBlocks(), 0);

    EXPECT_EQ(d.SetServerParam("timeout", 30), 0);
    EXPECT_EQ(fake.LastCall(KvEntry::SetServerParam).Int(2), 30);
    fake.QueueResult(KvEntry::SetServerParam, 10069);
    ExpectDbError([&] { d.SetServerParam("volumeid", 1); }, 10069, { "volumeid" }, kModule);

    EXPECT_TRUE(d.HasTable("t"));
    EXPECT_FALSE(d.HasTable("u"));
    EXPECT_TRUE(d.HasField("T", "V"));
    // Fields are looked up within the named table: v belongs to T and Other has just x.
    EXPECT_FALSE(d.HasField("other", "v"));
}

// Takes one entry away at a time and expects 10038 with the entry's name. FreePtr appears twice
// because GetCount and GetServerParam both need it to release what the library returns.
TEST_F(DbDescServerCalls, MissingEntries)
{
    struct Case {
        KvEntry missing;
        std::function<void(DbDesc&)> call;
        const char* name;
    };
    // The lambdas capture these by reference, so they are declared ahead of the table and live as
    // long as it does.
    std::string s;
    int32_t id = 0;
    const Case cases[] = {
        { KvEntry::LockRecord, [&](DbDesc& x) { x.LockRecord("t", 1, s); }, "pfLockRecord" },
        { KvEntry::UnlockRecord, [&](DbDesc& x) { x.UnlockRecord("t", 1); }, "pfUnlockRecord" },
        { KvEntry::WhoMadeLock, [&](DbDesc& x) { x.WhoMadeLock("t", 1, s); }, "pfWhoMadeLock" },
        { KvEntry::BeginTransaction, [&](DbDesc& x) { x.BeginTransaction("a", false); },
            "pfBeginTransaction" },
        { KvEntry::EndTransaction, [&](DbDesc& x) { x.EndTransaction(0); }, "pfEndTransaction" },
        { KvEntry::GetNextId, [&](DbDesc& x) { x.GetNextId("a"); }, "pfGetNextId" },
        { KvEntry::GetCount, [&](DbDesc& x) { x.GetCount("t"); }, "pfGetCount" },
        { KvEntry::FreePtr, [&](DbDesc& x) { x.GetCount("t"); }, "pfFreePtr" },
        { KvEntry::GetServerParam, [&](DbDesc& x) { x.GetServerParam("a", s); }, "pfGetServerParam" },
        { KvEntry::FreePtr, [&](DbDesc& x) { x.GetServerParam("a", s); }, "pfFreePtr" },
        { KvEntry::SetServerParam, [&](DbDesc& x) { x.SetServerParam("a", 1); }, "pfSetServerParam" },
        { KvEntry::BookmarkCreate, [&](DbDesc& x) { x.BookmarkCreate(id, "t"); }, "pfBookmarkCreate" },
        { KvEntry::BookmarkDrop, [&](DbDesc& x) { x.BookmarkDrop(1); }, "pfBookmarkDrop" },
        { KvEntry::BookmarkOperation, [&](DbDesc& x) { x.BookmarkOperation(1, 0); }, "pfBookmarkOperation" },
        { KvEntry::CursorCreate, [&](DbDesc& x) { x.CursorCreate(id, "t", ""); }, "pfCursorCreate" },
        { KvEntry::CursorDrop, [&](DbDesc& x) { x.CursorDrop(1); }, "pfCursorDrop" },
        { KvEntry::CursorOperation, [&](DbDesc& x) { x.CursorOperation(1, "t", 0); }, "pfCursorOperation" },
    };
    for (const Case& c : cases) {
        fake.Remove(c.missing);
        ExpectDbError([&] { c.call(d); }, 10038, { c.name }, kModule);
        // Put back before the next case; otherwise a later call could fail on this entry instead
        // of its own.
        fake.Restore(c.missing);
    }
    // Each check came before any library call, also in the FreePtr cases, so no block was obtained
    // that could not be released.
    EXPECT_TRUE(fake.Calls().empty());
}

// These methods hand the library's code back to the caller instead of throwing, so callers have to
// check it. Unknown table or field names still throw.
TEST_F(DbDescServerCalls, BookmarksAndCursorsReturnTheLibrarysResult)
{
    int32_t id = 5;
    ExpectDbError([&] { d.BookmarkCreate(id, "nope"); }, 2002, { "nope" });
    // The identifier is set to -1 before the table name is looked up, so a caller that catches the
    // error is not left with the old 5.
    EXPECT_EQ(id, -1);
    fake.QueueReply(KvEntry::BookmarkCreate, FakeReply().WithValues({ 3 }));
    EXPECT_EQ(d.BookmarkCreate(id, "t"), 0);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(fake.LastCall(KvEntry::BookmarkCreate).Int(2), 10001);
    fake.QueueResult(KvEntry::BookmarkCreate, 10002);
    id = 5;
    EXPECT_EQ(d.BookmarkCreate(id, "t"), 10002);
    // A failed creation also leaves -1, so a stale identifier cannot be taken for a new one.
    EXPECT_EQ(id, -1);
    fake.QueueResult(KvEntry::BookmarkOperation, 10063);
    EXPECT_EQ(d.BookmarkOperation(3, 0), 10063);
    EXPECT_EQ(fake.LastCall(KvEntry::BookmarkOperation).Int(1), 3);
    fake.QueueResult(KvEntry::BookmarkDrop, 10050);
    EXPECT_EQ(d.BookmarkDrop(3), 10050);

    ExpectDbError([&] { d.CursorCreate(id, "t", "nope"); }, 2003, { "t", "nope" });
    EXPECT_EQ(id, -1);
    fake.QueueReply(KvEntry::CursorCreate, FakeReply().WithValues({ 8 }));
    EXPECT_EQ(d.CursorCreate(id, "t", ""), 0);
    // An empty field name means no field and is passed as -1; a named field goes as its number,
    // 1001 for v.
    EXPECT_EQ(fake.LastCall(KvEntry::CursorCreate).Int(3), -1);
    EXPECT_EQ(id, 8);
    EXPECT_EQ(d.CursorCreate(id, "t", "v"), 0);
    EXPECT_EQ(fake.LastCall(KvEntry::CursorCreate).Int(3), 1001);
    fake.QueueResult(KvEntry::CursorDrop, 10050);
    EXPECT_EQ(d.CursorDrop(8), 10050);
}

TEST_F(DbDescServerCalls, CursorOperation)
{
    const Bytes two = Rec(1) + Rec(2);
    d.SetList("t", two.data(), static_cast<int32_t>(two.size()));
    // Gives the buffer an id of 5, found in neither list record, so the buffer and the list can be
    // told apart below.
    d.SetFieldText("5", "t", "id");
    const Bytes buffer = Buffer(d);

    // The record moved to becomes the whole list; the buffer stays.
    fake.QueueReply(KvEntry::CursorOperation, FakeReply().WithFill(Rec(7, 70)));
    EXPECT_TRUE(d.CursorOperation(4, "t", 2));
    const kvotest::FakeCall& c = fake.LastCall(KvEntry::CursorOperation);
    EXPECT_EQ(c.Int(1), 4);
    EXPECT_EQ(c.Int(2), 2);
    // The library gets the record size and the current buffer contents; the record it writes back
    // goes into the list.
    EXPECT_EQ(c.Int(3), kSize);
    EXPECT_EQ(c.BytesAt(4), buffer);
    const DbListBuf& list = d.GetList("t");
    EXPECT_EQ(Bytes(list.data.begin(), list.data.end()), Rec(7, 70));
    EXPECT_EQ(list.current, 0);
    EXPECT_EQ(Buffer(d), buffer);

    struct Case {
        int32_t op;
        bool cleared;
    };
    // When the library answers 10002, operations 0 and 3 empty the list, and id then reads "0".
    // Operations 1, 2 and 4 leave both records and the position in place.
    for (const Case& k :
        { Case { 0, true }, Case { 3, true }, Case { 1, false }, Case { 2, false }, Case { 4, false } }) {
        // A fresh descriptor for each case, since a clearing operation would leave no list for the
        // next one.
        DbDesc x = Loaded();
        x.SetList("t", two.data(), static_cast<int32_t>(two.size()));
        // Moves to the second record, so an unchanged position reads id "2"; a reset to the first
        // would read "1".
        x.MoveInList(DbDesc::kLast, "t");
        fake.QueueResult(KvEntry::CursorOperation, 10002);
        EXPECT_FALSE(x.CursorOperation(4, "t", k.op));
        EXPECT_EQ(x.GetListCount("t"), k.cleared ? 0 : 2) << k.op;
        EXPECT_EQ(x.GetFieldText("t", "id"), k.cleared ? "0" : "2") << k.op;
    }
    // Only 10002 has been a plain false here; a code such as 10029 is thrown.
    fake.QueueResult(KvEntry::CursorOperation, 10029);
    ExpectDbError([&] { d.CursorOperation(4, "t", 9); }, 10029, {}, kModule);
    ExpectDbError([&] { d.CursorOperation(4, "nope", 0); }, 2002, { "nope" });
}

} // namespace
