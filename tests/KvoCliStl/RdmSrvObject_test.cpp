// Server objects: the shared count of bookmarks across copies, failed creations, the
// bookmark's operations and the cursor's key handling, on the programmable fake client
// library.

#include "KvoCliStl/RdmSrvObject.h"

#include <gtest/gtest.h>

#include <vector>

#include "KvoCliStl/DbDesc.h"
#include "support/ExpectError.h"
#include "support/FakeClientLib.h"
#include "support/ImageBuilder.h"

using kvotest::ExpectDbError;
using kvotest::FakeClientLib;
using kvotest::FakeReply;

namespace {

constexpr const char* kModule = "GenModules/KvoCliStl/RdmSrvObject";

// ITEM: ID l (unique) | NAME c11 (key) | GRP s (key); record size 17.
DbDesc Loaded()
{
    kvotest::ImageBuilder b;
    b.Record("item").Field("id", 'l', 4).Unique().Field("name", 'c', 11).Key().Field("grp", 's', 2).Key();
    const std::vector<uint8_t> image = b.Build();
    DbDesc d;
    d.Init(image.data(), image.size(), "shop", 30);
    d.SetHandler(4);
    return d;
}

class SrvObjects : public ::testing::Test {
protected:
    FakeClientLib fake;
    DbDesc d = Loaded();

    // A bookmark the server numbered `id`.
    void Created(RdmBookmark& b, int32_t id)
    {
        fake.QueueReply(KvEntry::BookmarkCreate, FakeReply().WithValues({ id }));
        ASSERT_EQ(b.Create(&d, "ITEM"), 0);
    }
};

TEST_F(SrvObjects, TheLastCopyDropsTheServerBookmarkOnce)
{
    auto* first = new RdmBookmark;
    Created(*first, 41);
    EXPECT_EQ(fake.LastCall(KvEntry::BookmarkCreate).Int(2), 10000);
    auto* second = new RdmBookmark(*first);
    auto* third = new RdmBookmark;
    *third = *second;
    EXPECT_EQ(third->GetId(), 41);
    EXPECT_EQ(third->GetTable(), "ITEM");
    EXPECT_EQ(first->HolderCount(), 3u);

    delete first;
    delete second;
    EXPECT_EQ(fake.CountOf(KvEntry::BookmarkDrop), 0);
    delete third;
    ASSERT_EQ(fake.CountOf(KvEntry::BookmarkDrop), 1);
    EXPECT_EQ(fake.LastCall(KvEntry::BookmarkDrop).Int(1), 41);
}

TEST_F(SrvObjects, ReleaseGivesTheDropsCodeAndLeavesTheObjectIdle)
{
    RdmBookmark b;
    Created(b, 5);
    RdmBookmark copy(b);
    EXPECT_EQ(copy.Release(), 0); // copies remain: nothing sent
    EXPECT_EQ(copy.GetId(), -1);
    EXPECT_EQ(fake.CountOf(KvEntry::BookmarkDrop), 0);
    fake.QueueResult(KvEntry::BookmarkDrop, 10009);
    EXPECT_EQ(b.Release(), 10009);
    EXPECT_FALSE(b.IsHeld());
    EXPECT_EQ(b.Release(), 0);
    EXPECT_EQ(fake.CountOf(KvEntry::BookmarkDrop), 1);
}

TEST_F(SrvObjects, AssignmentReleasesWhatTheTargetHeld)
{
    RdmBookmark a;
    Created(a, 1);
    RdmBookmark b;
    Created(b, 2);
    a = b; // a was the only holder of 1
    ASSERT_EQ(fake.CountOf(KvEntry::BookmarkDrop), 1);
    EXPECT_EQ(fake.LastCall(KvEntry::BookmarkDrop).Int(1), 1);
    EXPECT_EQ(a.GetId(), 2);
    EXPECT_EQ(b.HolderCount(), 2u);

    // Self-assignment, also through a copy sharing the record, changes nothing.
    RdmBookmark& same = a;
    a = same;
    a = b;
    EXPECT_EQ(a.HolderCount(), 2u);
    EXPECT_EQ(fake.CountOf(KvEntry::BookmarkDrop), 1);

    // Taking an idle object's place leaves the target idle.
    RdmBookmark idle;
    a = idle;
    EXPECT_EQ(a.GetId(), -1);
    EXPECT_EQ(b.HolderCount(), 1u);
}

TEST_F(SrvObjects, AFailedCreateHoldsNothingOnTheServer)
{
    struct Case {
        const char* what;
        FakeReply reply;
        int32_t id; // GetId after the failure
    };
    const Case cases[] = {
        { "nothing written", FakeReply().WithCode(10002), -1 },
        { "an identifier written", FakeReply().WithCode(10009).WithValues({ 77 }), 77 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.ClearCalls();
        {
            RdmBookmark b;
            fake.QueueReply(KvEntry::BookmarkCreate, c.reply);
            EXPECT_EQ(b.Create(&d, "ITEM"), c.reply.code);
            EXPECT_EQ(b.GetId(), c.id);
            EXPECT_FALSE(b.IsHeld());
            // Nothing to operate on and nothing to drop, also through copies.
            EXPECT_EQ(b.Operation(0), 2034);
            RdmBookmark copy(b);
            RdmBookmark assigned;
            assigned = b;
            EXPECT_FALSE(copy.IsHeld());
            EXPECT_EQ(copy.GetId(), -1);
            EXPECT_EQ(assigned.GetId(), -1);
            EXPECT_EQ(copy.Release(), 0);
        }
        EXPECT_EQ(fake.CountOf(KvEntry::BookmarkDrop), 0);
        EXPECT_EQ(fake.CountOf(KvEntry::BookmarkOperation), 0);
    }

    // A second Create on the same object after a failure works as a first one.
    RdmBookmark b;
    fake.QueueResult(KvEntry::BookmarkCreate, 10002);
    EXPECT_EQ(b.Create(&d, "ITEM"), 10002);
    Created(b, 9);
    EXPECT_TRUE(b.IsHeld());
    EXPECT_EQ(fake.CountOf(KvEntry::BookmarkDrop), 0);
}

TEST_F(SrvObjects, TheCountHoldsMoreThanSixteenBits)
{
    RdmBookmark b;
    Created(b, 3);
    {
        std::vector<RdmBookmark> copies(65536, b);
        EXPECT_EQ(b.HolderCount(), 65537u);
    }
    EXPECT_EQ(fake.CountOf(KvEntry::BookmarkDrop), 0);
    EXPECT_EQ(b.HolderCount(), 1u);
}

TEST_F(SrvObjects, DestructionSwallowsAFailingDrop)
{
    // The entry is missing: the drop throws 10038 inside the destructor.
    {
        RdmBookmark b;
        Created(b, 6);
        fake.Remove(KvEntry::BookmarkDrop);
    }
    // The same failure through Release is reported to the caller, the record freed.
    RdmBookmark b;
    fake.Restore(KvEntry::BookmarkDrop);
    Created(b, 7);
    fake.Remove(KvEntry::BookmarkDrop);
    ExpectDbError([&] { b.Release(); }, 10038, { "pfBookmarkDrop" });
    EXPECT_FALSE(b.IsHeld());
    EXPECT_EQ(b.Release(), 0);
}

TEST_F(SrvObjects, BookmarkOperationsPassTheServersCode)
{
    RdmBookmark never;
    EXPECT_EQ(never.Operation(1), 2034);
    ExpectDbError([&] { never.GetDesc(); }, 2011, {}, kModule);
    EXPECT_EQ(fake.CountOf(KvEntry::BookmarkOperation), 0);

    RdmBookmark b;
    Created(b, 12);
    for (int32_t code : { 0, 10002, 10029 }) {
        fake.QueueResult(KvEntry::BookmarkOperation, code);
        EXPECT_EQ(b.Operation(1), code);
        const kvotest::FakeCall& call = fake.LastCall(KvEntry::BookmarkOperation);
        EXPECT_EQ(call.Int(0), 4);
        EXPECT_EQ(call.Int(1), 12);
        EXPECT_EQ(call.Int(2), 1);
    }

    // Create without a descriptor fails with 2011 and leaves the object idle.
    RdmBookmark none;
    ExpectDbError([&] { none.Create(nullptr, "ITEM"); }, 2011, {}, kModule);
    EXPECT_FALSE(none.IsHeld());
}

TEST_F(SrvObjects, CursorsHoldNothingOnTheServer)
{
    {
        RdmCursor c;
        EXPECT_EQ(c.Create(&d, "ITEM", "NAME"), 0);
        EXPECT_TRUE(c.IsHeld());
        RdmCursor copy(c);
        EXPECT_EQ(copy.GetKey(), "NAME");
        EXPECT_EQ(copy.GetTable(), "ITEM");
        EXPECT_EQ(c.HolderCount(), 2u);
    }
    EXPECT_TRUE(fake.Calls().empty());
}

// The defined keys the fake saw, as field numbers.
std::vector<int32_t> KeysSent(const FakeClientLib& fake)
{
    std::vector<int32_t> keys;
    for (const kvotest::FakeCall& c : fake.CallsOf(KvEntry::DefineKey))
        keys.push_back(c.Int(3));
    return keys;
}

TEST_F(SrvObjects, CursorOperationPutsTheTablesKeyBack)
{
    struct Case {
        const char* what;
        const char* before; // the table's key before
        int32_t code; // the navigation's result
        int32_t result; // 0, 10002, or thrown
    };
    const Case cases[] = {
        { "found, key grp before", "grp", 0, 0 },
        { "found, no key before", "", 0, 0 },
        { "not found", "grp", 10002, 10002 },
        { "navigation fails", "grp", 10011, -1 },
        { "navigation fails, no key before", "", 10011, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d.DefineKey("item", c.before);
        fake.ClearCalls();
        RdmCursor cursor;
        cursor.Create(&d, "ITEM", "name");
        fake.QueueReply(KvEntry::NextRec, FakeReply().WithCode(c.code).WithBlock(std::string(17, 'x')));
        if (c.result >= 0)
            EXPECT_EQ(cursor.Operation(DbDesc::kNext), c.result);
        else
            ExpectDbError([&] { cursor.Operation(DbDesc::kNext); }, c.code, {});
        const int32_t before = *c.before ? 2 : -1;
        EXPECT_EQ(KeysSent(fake), (std::vector<int32_t> { 1, before }));
        EXPECT_EQ(d.GetKeyName("item"), *c.before ? "GRP" : "");
        EXPECT_EQ(fake.CountOf(KvEntry::NextRec), 1);
    }
    // A key the table lacks fails before anything moves; the key stays.
    d.DefineKey("item", "grp");
    fake.ClearCalls();
    RdmCursor bad;
    bad.Create(&d, "ITEM", "nosuch");
    ExpectDbError([&] { bad.Operation(DbDesc::kFirst); }, 2003, { "ITEM", "nosuch" });
    EXPECT_EQ(d.GetKeyName("item"), "GRP");
    EXPECT_EQ(fake.CountOf(KvEntry::FirstRec), 0);
}

} // namespace
