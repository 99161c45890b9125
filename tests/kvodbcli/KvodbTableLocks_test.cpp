// Table locks taken several at once (LockRecords) and the extension package "ZkProcess",
// through libkvodbcli.so's entries on a temporary server. Two handlers of this process stand
// for two holders; other processes are the class library's end-to-end tests.

#include "KvoCliStl/KvoDbCliApi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/EntryRecords.h"
#include "support/TempServer.h"

using namespace kvotest::cli;
using kvotest::LogInParams;

namespace {

// Put into the environment for the whole suite by SetUpTestSuite and taken out again by
// TearDownTestSuite.
const char* const kKey = kvotest::TempServer::kScramblerKey;

using Request = std::vector<uint8_t>;

// Entries of (dbid, record type, mode).
Request Req(const std::vector<std::tuple<int32_t, int32_t, char>>& entries)
{
    // Each entry becomes nine bytes: both numbers low byte first, then the mode. Record type 10009
    // (0x2719) is written as 19 27 00 00. The cast to unsigned keeps the shift free of sign bits.
    Request r;
    for (const auto& [dbid, recType, mode] : entries) {
        for (int32_t v : { dbid, recType })
            for (int i = 0; i < 4; ++i)
                r.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
        r.push_back(static_cast<uint8_t>(mode));
    }
    return r;
}

// One server serves the whole suite, while each test gets two fresh handlers, a and b, as rival
// lock holders. Locks live on the shared server, so a test starts clean only because freeing a
// handler gives up what it held.
class KvodbTableLocks : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::setenv("KVODB_SCRAMBLER_KEY", kKey, 1);
        // The user and the database must exist before the first SetUp, whose LogIn needs both.
        temp_ = new kvotest::TempServer(kvotest::TempServer::Contents::Bare);
        server_ = temp_->Folder();
        temp_->AddUser("anna", "pw");
        temp_->CreateDatabase(kTestSchema);
    }
    static void TearDownTestSuite()
    {
        ::unsetenv("KVODB_SCRAMBLER_KEY");
        delete temp_;
        temp_ = nullptr;
    }

    void SetUp() override
    {
        a = LogIn();
        b = LogIn();
    }
    void TearDown() override
    {
        // Without this, a lock left by one test would answer 10041 to the next one.
        _FreeDbHandler_4(a);
        _FreeDbHandler_4(b);
    }

    static int32_t LogIn()
    {
        int32_t h = KVODBCLI_NO_HANDLER;
        // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value; a
        // failed step is recorded and the handler is returned all the same.
        EXPECT_EQ(_CreateDbHandler_4(&h), 0);
        KvConnParams p = LogInParams(server_, "ANNA", "PW", kTestDatabase);
        EXPECT_EQ(_InitUserEx_8(h, &p), 0);
        EXPECT_EQ(_OpenDbExA_16(h, kTestDbid, "TESTDB", 0), 0);
        return h;
    }
    static int32_t Lock(int32_t h, const Request& r)
    {
        // The length counts bytes, not entries. An empty request goes in as null with length 0,
        // which the entry accepts.
        return _LockRecords_12(h, static_cast<int32_t>(r.size()), r.empty() ? nullptr : r.data());
    }

    static kvotest::TempServer* temp_;
    static std::string server_;
    int32_t a = 0;
    int32_t b = 0;
};

kvotest::TempServer* KvodbTableLocks::temp_ = nullptr;
std::string KvodbTableLocks::server_;

TEST_F(KvodbTableLocks, SharedAndExclusiveModes)
{
    struct Case {
        char first; // held by a
        char second; // asked by b
        int32_t answer;
    };
    // Only two shared locks go together; 10041 is the answer to a lock that conflicts with another
    // holder's.
    const Case cases[] = {
        { 'r', 'r', 0 },
        { 'r', 'w', 10041 },
        { 'w', 'r', 10041 },
        { 'w', 'w', 10041 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.first) + c.second);
        // Handlers of its own for each case, so that no lock from an earlier mode pair affects the
        // answer; a and b hold nothing here.
        const int32_t h1 = LogIn();
        const int32_t h2 = LogIn();
        ASSERT_EQ(Lock(h1, Req({ { kTestDbid, kItem, c.first } })), 0);
        EXPECT_EQ(Lock(h2, Req({ { kTestDbid, kItem, c.second } })), c.answer);
        // Asking again for what one holds is granted; the other table is free.
        EXPECT_EQ(Lock(h1, Req({ { kTestDbid, kItem, c.first } })), 0);
        EXPECT_EQ(Lock(h2, Req({ { kTestDbid, kTag, 'w' } })), 0);
        _FreeDbHandler_4(h1);
        // The holder's release frees the table.
        EXPECT_EQ(Lock(h2, Req({ { kTestDbid, kItem, c.second } })), 0);
        _FreeDbHandler_4(h2);
    }
}

TEST_F(KvodbTableLocks, AllOrNothing)
{
    // The tag table is made the obstacle, and b names the free item table first, so taking entries
    // one by one would leave item locked.
    ASSERT_EQ(Lock(a, Req({ { kTestDbid, kTag, 'w' } })), 0);
    // item is free, tag is not: neither is granted.
    EXPECT_EQ(Lock(b, Req({ { kTestDbid, kItem, 'w' }, { kTestDbid, kTag, 'r' } })), 10041);
    // A third handler has to ask, because b would be granted its own lock again and so could not
    // show that it was left behind.
    const int32_t c = LogIn();
    EXPECT_EQ(Lock(c, Req({ { kTestDbid, kItem, 'w' } })), 0);
    _FreeDbHandler_4(c);

    // A shared lock upgraded by its holder to exclusive keeps out a shared one.
    EXPECT_EQ(Lock(b, Req({ { kTestDbid, kItem, 'r' } })), 0);
    // The upgrade is granted because b is the only holder of item; c gave up its lock when it was
    // freed.
    EXPECT_EQ(Lock(b, Req({ { kTestDbid, kItem, 'w' } })), 0);
    const int32_t d = LogIn();
    EXPECT_EQ(Lock(d, Req({ { kTestDbid, kItem, 'r' } })), 10041);
    // ...and asking for shared again does not weaken it.
    EXPECT_EQ(Lock(b, Req({ { kTestDbid, kItem, 'r' } })), 0);
    // Had b's shared request replaced its exclusive lock, this shared request would now be
    // granted.
    EXPECT_EQ(Lock(d, Req({ { kTestDbid, kItem, 'r' } })), 10041);
    _FreeDbHandler_4(d);
}

TEST_F(KvodbTableLocks, LocksOfATransactionEndWithIt)
{
    // Both values of the end flag are tried, since the locks must go whichever way the transaction
    // ends.
    for (char flag : { '\x00', '\x01' }) {
        SCOPED_TRACE(int(flag));
        ASSERT_EQ(_BeginTransaction_16(a, "t", 0, 0), 0);
        ASSERT_EQ(Lock(a, Req({ { kTestDbid, kItem, 'w' } })), 0);
        EXPECT_EQ(Lock(b, Req({ { kTestDbid, kItem, 'r' } })), 10041);
        ASSERT_EQ(_EndTransaction_8(a, flag), 0);
        EXPECT_EQ(Lock(b, Req({ { kTestDbid, kItem, 'r' } })), 0);
        // b took its shared lock outside a transaction, so it would last into the second round and
        // refuse a's exclusive request there.
        _FreeDbHandler_4(b);
        b = LogIn();
    }
    // Taken outside a transaction, a lock outlives the next one.
    ASSERT_EQ(Lock(a, Req({ { kTestDbid, kTag, 'w' } })), 0);
    ASSERT_EQ(_BeginTransaction_16(a, "t", 0, 0), 0);
    // The same lock is asked for again inside the transaction; this must not tie the earlier one
    // to the transaction's end.
    ASSERT_EQ(Lock(a, Req({ { kTestDbid, kTag, 'w' } })), 0);
    ASSERT_EQ(_EndTransaction_8(a, 1), 0);
    EXPECT_EQ(Lock(b, Req({ { kTestDbid, kTag, 'r' } })), 10041);
    // Closing the database ends them too.
    ASSERT_EQ(_CloseDb_8(a, kTestDbid), 0);
    EXPECT_EQ(Lock(b, Req({ { kTestDbid, kTag, 'r' } })), 0);
}

TEST_F(KvodbTableLocks, RequestsThatAreRefused)
{
    const Request ok = Req({ { kTestDbid, kItem, 'w' } });
    // The length is kept apart from the bytes so that the two can disagree, and null is passed on
    // a flag because data() of an empty vector need not be null.
    struct Case {
        const char* what;
        Request request;
        int32_t length;
        bool nullRequest;
        int32_t answer;
    };
    // Entries are nine bytes, so 8 is not a whole number of them, while -9 divides evenly and has
    // to be refused for its sign. In the last case the first entry is valid, so the probe below
    // also shows that it was not kept.
    const Case cases[] = {
        { "empty", {}, 0, true, 0 },
        { "not whole entries", ok, 8, false, 10036 },
        { "negative length", ok, -9, false, 10036 },
        { "null with a length", {}, 9, true, 10050 },
        { "unknown mode", Req({ { kTestDbid, kItem, 'x' } }), 9, false, 10069 },
        { "zero mode", Req({ { kTestDbid, kItem, '\0' } }), 9, false, 10069 },
        { "database not open", Req({ { 77, kItem, 'r' } }), 9, false, 10004 },
        { "no such table", Req({ { kTestDbid, 10009, 'r' } }), 9, false, 10012 },
        { "second entry bad", Req({ { kTestDbid, kItem, 'r' }, { kTestDbid, 9999, 'r' } }), 18, false, 10012 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(_LockRecords_12(a, c.length, c.nullRequest ? nullptr : c.request.data()), c.answer);
        // Nothing was taken by a refused request.
        EXPECT_EQ(Lock(b, ok), 0);
        // b now holds item exclusively. If it kept that lock, a could not take item in the next
        // case and b's probe would be granted regardless, proving nothing.
        _FreeDbHandler_4(b);
        b = LogIn();
    }
    EXPECT_EQ(_LockRecords_12(KVODBCLI_NO_HANDLER, 9, ok.data()), 10015);
    // Created but never logged in, which is answered differently from no handler at all (10015)
    // and from a database that is not open (10004).
    int32_t fresh = KVODBCLI_NO_HANDLER;
    ASSERT_EQ(_CreateDbHandler_4(&fresh), 0);
    EXPECT_EQ(Lock(fresh, ok), 10060);
    _FreeDbHandler_4(fresh);
}

// ---- the extension package

TEST_F(KvodbTableLocks, VolumeIdentifierThroughTheExtensionPackage)
{
    // The server parameter gives the identifier as decimal text; the package function must return
    // the same number in binary.
    char* text = nullptr;
    ASSERT_EQ(_GetServerParam_12(a, "volumeid", &text), 0);
    const uint32_t expected = static_cast<uint32_t>(std::stoul(text));
    _FreePtr_4(text);

    ASSERT_EQ(_OpenExtPackage_8(a, "ZkProcess"), 0);
    void* answer = nullptr;
    // Goes both ways: the size of the input on the call, the size of the answer on return. It
    // therefore has to be set again before each call.
    int32_t length = 0;
    ASSERT_EQ(_CallExtFnc_24(a, "ZkProcess", "xd16", nullptr, &answer, &length), 0);
    ASSERT_EQ(length, 4);
    const auto* p = static_cast<const uint8_t*>(answer);
    // Put together low byte first, independent of the host's byte order and of the block's
    // alignment: bytes 01 02 00 00 give 1 + 2 * 256 = 513.
    EXPECT_EQ(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24, expected);
    _FreePtr_4(answer);
    EXPECT_EQ(_CloseExtPackage_8(a, "ZkProcess"), 0);

    struct Case {
        const char* what;
        const char* open; // package opened first, or null
        const char* package;
        const char* function;
        int32_t answer;
    };
    const Case cases[] = {
        { "not opened", nullptr, "ZkProcess", "xd16", 10039 },
        { "closed again", nullptr, "ZkProcess", "xd16", 10039 },
        { "unknown function", "ZkProcess", "ZkProcess", "xd17", 10039 },
        { "other package", "ZkProcess", "Other", "xd16", 10039 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.open) {
            ASSERT_EQ(_OpenExtPackage_8(a, c.open), 0);
        }
        // The earlier block is already freed, so the pointer is cleared to let the check below
        // show that a refused call hands out nothing.
        answer = nullptr;
        length = 0;
        EXPECT_EQ(_CallExtFnc_24(a, c.package, c.function, nullptr, &answer, &length), c.answer);
        EXPECT_EQ(answer, nullptr);
        if (c.open) {
            EXPECT_EQ(_CloseExtPackage_8(a, c.open), 0);
        }
    }
    EXPECT_EQ(_OpenExtPackage_8(a, "NoSuchPackage"), 10039);
    EXPECT_EQ(_CloseExtPackage_8(a, "ZkProcess"), 10039);
    // Input given with a length is passed in; a length without input is refused.
    ASSERT_EQ(_OpenExtPackage_8(a, "zkprocess"), 0);
    length = 4;
    // The package was opened in lower case and is called in upper case, so the 10050 is for the
    // missing input and not for an unknown name, which gives 10039.
    EXPECT_EQ(_CallExtFnc_24(a, "ZKPROCESS", "XD16", nullptr, &answer, &length), 10050);
    const char in[2] = { 'a', 'b' };
    length = 2;
    ASSERT_EQ(_CallExtFnc_24(a, "ZkProcess", "xd16", in, &answer, &length), 0);
    // The 2 passed in has been overwritten with the size of the answer.
    EXPECT_EQ(length, 4);
    _FreePtr_4(answer);
    // Open packages go with the handler: a new log-in starts with none.
    KvConnParams again = LogInParams(server_, "ANNA", "PW", kTestDatabase);
    // Logs in again on the same handler while the package is still open, without closing it first.
    ASSERT_EQ(_InitUserEx_8(a, &again), 0);
    // The 4 left by the last answer would be a length without input, a reason for refusal of its
    // own.
    length = 0;
    EXPECT_EQ(_CallExtFnc_24(a, "ZkProcess", "xd16", nullptr, &answer, &length), 10039);
}

} // namespace
