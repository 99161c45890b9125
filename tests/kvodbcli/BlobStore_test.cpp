// The blob store (storage/BlobStore.h): one set of contract cases for the SQLite store and
// the PostgreSQL one, the latter on a throw-away cluster (skipped without the server
// programs), each test in a database of its own. Then what only the PostgreSQL store has to
// do: make its schema once when several processes open at once, keep it whatever the
// session's transaction does.

#include "kvodbcli/storage/BlobStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/storage/postgres/PgBlobStore.h"
#include "kvodbcli/storage/postgres/PgSession.h"
#include "kvodbcli/storage/postgres/PgSql.h"
#include "kvodbcli/storage/sqlite/KvBlobStore.h"
#include "kvodbcli/storage/sqlite/KvSql.h"
#include "support/TempDir.h"
#include "support/TempPgCluster.h"

using kvodb::BlobStore;
using kvodb::KvodbError;

namespace {

enum class Kind { Sqlite, Postgres };

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Kind;
// failure messages then show the store's name instead of a bare value.
void PrintTo(Kind kind, std::ostream* os)
{
    *os << (kind == Kind::Sqlite ? "SQLite" : "PostgreSQL");
}

// Becomes the suffix of each instantiated test's name. GoogleTest accepts only letters, digits and
// underscores there and wants each suffix to be unique, so a new Kind needs its own branch here
// and in PrintTo.
std::string KindName(const testing::TestParamInfo<Kind>& info)
{
    return info.param == Kind::Sqlite ? "SQLite" : "PostgreSQL";
}

// Both stores cut blobs into chunks of this size.
constexpr int64_t kChunk = kvodb::PgBlobStore::kChunk;

// Bytes that differ from chunk to chunk and from blob to blob (seed).
std::vector<uint8_t> Bytes(int64_t n, uint32_t seed)
{
    std::vector<uint8_t> out(static_cast<std::size_t>(n));
    // A linear congruential generator on 32-bit unsigned arithmetic, where wrap-around is defined.
    // The same n and seed give the same bytes again, so tests call Bytes a second time for the
    // expected value instead of keeping a copy.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat quickly (the lowest one merely alternates), so
        // the byte is taken from bits 16 to 23. The sequence then repeats only after 2^24 bytes,
        // and a chunk read from the wrong place shows up as a difference.
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

// Turns a thrown KvodbError into its code so that refusals can be compared with EXPECT_EQ; 0 means
// that the call returned normally. Exceptions of other types pass through and fail the test.
int32_t CodeOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const KvodbError& e) {
        return e.GetCode();
    }
    return 0;
}

std::vector<uint8_t> ReadAll(BlobStore& s, int32_t id)
{
    const int64_t n = s.Size(id);
    // Size gives -1 for a blob that is not there, which is clamped to 0 here. A missing blob and
    // an empty one therefore both come back as an empty vector, and a test that must tell them
    // apart has to check Size as well.
    std::vector<uint8_t> out(static_cast<std::size_t>(std::max<int64_t>(n, 0)));
    if (n > 0)
        s.Read(id, 0, out.data(), static_cast<int32_t>(n));
    return out;
}

// A database of its own on the shared cluster; null with the reason when there is none.
std::string FreshPgDatabase(std::string* why)
{
    kvotest::TempPgCluster* pg = kvotest::TempPgCluster::Shared(why);
    // The empty string is the signal for "no cluster"; both SetUp methods test for it and skip
    // with the text left in why.
    if (!pg)
        return std::string();
    // A database of its own name on the cluster, which other test processes share, dropped
    // at exit.
    static std::vector<std::unique_ptr<kvotest::TempPgCluster>> made;
    // The owner of the new database goes into the static list because the caller keeps only a
    // connection string. A local owner would end with this call, before the test had connected.
    made.push_back(std::make_unique<kvotest::TempPgCluster>(pg->Folder()));
    return made.back()->ConnInfo();
}

// Runs every contract case on two stores, a_ and b_, that share one server's blobs but have
// separate connections. Most cases write through one and check through the other, which shows what
// is really committed and not just what the writer sees.
class BlobStoreContract : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        if (GetParam() == Kind::Postgres) {
            std::string why;
            conninfo_ = FreshPgDatabase(&why);
            // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test meets
            // the stores while they are still null.
            if (conninfo_.empty())
                GTEST_SKIP() << why;
        }
        a_ = Open();
        b_ = Open();
    }

    // Another connection to the same server's blobs.
    std::unique_ptr<BlobStore> Open(int busyMs = 10000) const
    {
        if (GetParam() == Kind::Sqlite)
            return std::make_unique<kvodb::SqliteBlobStore>(dir_.Path().string(), busyMs);
        // Each store gets a session of its own. With a shared session a_ and b_ would be in the
        // same transaction, and the checks on what the other connection sees would prove nothing.
        return std::make_unique<kvodb::PgBlobStore>(std::make_shared<kvodb::PgSession>(conninfo_), busyMs);
    }

    // Steps the server's identifiers on, as far as `last` handed out (a store has taken one).
    void SkipIdentifiersTo(int32_t last) const
    {
        if (GetParam() == Kind::Sqlite) {
            kvodb::SqlDb ids = kvodb::SqlDb::Open(dir_.Path().string() + "/" + kvodb::kBlobIdFile, false, 1000);
            // The SQLite counter holds the next identifier, hence last + 1, while setval below
            // records the last one given. For 2147483646 both stores hand out 2147483647 next. The
            // sum is made in 64 bits so that the largest last cannot overflow.
            ids.Exec(("UPDATE counter SET next = " + std::to_string(int64_t { last } + 1)).c_str());
            return;
        }
        kvodb::PgConn c;
        c.Connect(conninfo_);
        c.Exec("SELECT setval('kvo_blobs.ids', " + std::to_string(last) + ")", kvodb::PgWork::Write);
    }

    // Takes an identifier and writes the blob under it, with no transaction of its own: between
    // Begin and End the blob belongs to the caller's transaction, otherwise it is there for the
    // other connection at once.
    int32_t Store(BlobStore& s, const std::vector<uint8_t>& bytes)
    {
        const int32_t id = s.NewId();
        s.Insert(id, bytes.data(), static_cast<int64_t>(bytes.size()));
        return id;
    }

    // Members are destroyed in reverse order, so the stores declared below go before the folder
    // that holds their files. Keep dir_ ahead of them.
    kvotest::TempDir dir_;
    std::string conninfo_;
    std::unique_ptr<BlobStore> a_;
    std::unique_ptr<BlobStore> b_;
};

TEST_P(BlobStoreContract, PiecesAtAnyOffsetReadBack)
{
    const std::vector<uint8_t> bytes = Bytes(5 * kChunk + 1234, 1);
    const int32_t id = Store(*a_, bytes);
    EXPECT_EQ(a_->Size(id), static_cast<int64_t>(bytes.size()));
    const int64_t size = static_cast<int64_t>(bytes.size());
    // The blob is five full chunks and a short one of 1234 bytes. Offset kChunk - 3 with length 7
    // takes three bytes of the first chunk and four of the second; kChunk / 2 with three chunks'
    // length touches four chunks, the outer two only in part.
    const struct {
        const char* name;
        int64_t offset;
        int32_t n;
    } pieces[] = {
        { "the whole blob", 0, static_cast<int32_t>(size) },
        { "the first byte", 0, 1 },
        { "the last byte", size - 1, 1 },
        { "across a chunk boundary", kChunk - 3, 7 },
        { "one whole chunk", 2 * kChunk, static_cast<int32_t>(kChunk) },
        { "from inside a chunk to the end", 3 * kChunk + 17, static_cast<int32_t>(size - 3 * kChunk - 17) },
        { "over several chunks", kChunk / 2, static_cast<int32_t>(3 * kChunk) },
        { "nothing", 100, 0 },
    };
    for (const auto& p : pieces) {
        SCOPED_TRACE(p.name);
        // One guard byte follows the piece and must still be 0xEE after the read. It also keeps
        // the buffer from being empty when the piece has no bytes.
        std::vector<uint8_t> got(static_cast<std::size_t>(p.n) + 1, 0xEE);
        a_->Read(id, p.offset, got.data(), p.n);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + p.n, bytes.begin() + p.offset));
        EXPECT_EQ(got.back(), 0xEE) << "written past the piece";
    }
    // An empty blob is a blob.
    const int32_t empty = Store(*a_, {});
    // Size 0 is what sets an empty blob apart from a missing one, which gives -1.
    EXPECT_EQ(a_->Size(empty), 0);
    EXPECT_TRUE(ReadAll(*a_, empty).empty());
}

TEST_P(BlobStoreContract, ReadingBeyondTheBytesIsRefused)
{
    const std::vector<uint8_t> bytes = Bytes(2 * kChunk + 10, 2);
    const int64_t size = static_cast<int64_t>(bytes.size());
    const int32_t id = Store(*a_, bytes);
    // An identifier that was handed out but never given a blob, so the last read below fails for
    // want of the blob and not because of an odd number.
    const int32_t none = a_->NewId();
    // The blob ends ten bytes into its third chunk. Offset size still falls within that chunk's
    // range, whereas 4 * kChunk lies where no chunk exists, so the two reach the end differently.
    // A piece that is only partly there must be refused too, not shortened.
    const struct {
        const char* name;
        int32_t id;
        int64_t offset;
        int32_t n;
    } reads[] = {
        { "one byte past the end", id, size, 1 },
        { "a piece that runs over the end", id, size - 1, 2 },
        { "a whole chunk past the end", id, 4 * kChunk, 10 },
        { "before the start", id, -1, 2 },
        { "a negative length", id, 0, -1 },
        { "a blob that is not there", none, 0, 1 },
    };
    std::vector<uint8_t> out(16);
    for (const auto& r : reads) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(CodeOf([&] { a_->Read(r.id, r.offset, out.data(), r.n); }), kvodb::kDamaged);
    }
    EXPECT_EQ(ReadAll(*a_, id), bytes) << "a refused read changes nothing";
}

TEST_P(BlobStoreContract, ReplaceTakesItsBytesFromPieces)
{
    const int32_t id = Store(*a_, Bytes(3 * kChunk, 3));
    const std::vector<uint8_t> longer = Bytes(4 * kChunk + 5, 4);
    // Pieces that do not follow the chunks: a byte, most of a chunk, more than a chunk, ...
    const std::size_t cuts[] = { 1, static_cast<std::size_t>(kChunk) - 2, static_cast<std::size_t>(kChunk) + 7, 0,
        static_cast<std::size_t>(2 * kChunk) - 1 };
    // Replace is told the full length first and then takes the bytes through the sink. The running
    // ends of the pieces are 1, kChunk - 1, 2 * kChunk + 6, the same again for the empty piece,
    // and 4 * kChunk + 5. That is already all of longer, so the closing call passes zero bytes.
    ASSERT_TRUE(a_->Replace(id, static_cast<int64_t>(longer.size()), [&](const kvodb::BlobPieceSink& sink) {
        std::size_t at = 0;
        for (std::size_t cut : cuts) {
            sink(longer.data() + at, cut);
            at += cut;
        }
        sink(longer.data() + at, longer.size() - at);
    }));
    EXPECT_EQ(a_->Size(id), static_cast<int64_t>(longer.size()));
    EXPECT_EQ(ReadAll(*a_, id), longer);

    // Shorter: nothing of the longer bytes is left to read.
    const std::vector<uint8_t> shorter = Bytes(100, 5);
    ASSERT_TRUE(a_->Replace(id, 100, [&](const kvodb::BlobPieceSink& sink) { sink(shorter.data(), shorter.size()); }));
    EXPECT_EQ(ReadAll(*a_, id), shorter);
    uint8_t byte = 0;
    // Offset kChunk was inside the longer blob, so this read would succeed if an old chunk had
    // been left behind.
    EXPECT_EQ(CodeOf([&] { a_->Read(id, kChunk, &byte, 1); }), kvodb::kDamaged);

    // Empty, then a blob that is not there.
    ASSERT_TRUE(a_->Replace(id, 0, [](const kvodb::BlobPieceSink&) {}));
    // Replacing with nothing keeps the blob at size 0; it does not remove it.
    EXPECT_EQ(a_->Size(id), 0);
    EXPECT_FALSE(a_->Replace(a_->NewId(), 0, [](const kvodb::BlobPieceSink&) {}));
}

TEST_P(BlobStoreContract, RemovedBlobsAreGone)
{
    const int32_t keep = Store(*a_, Bytes(10, 6));
    const int32_t id = Store(*a_, Bytes(kChunk + 1, 7));
    EXPECT_TRUE(a_->Remove(id));
    EXPECT_EQ(a_->Size(id), -1);
    uint8_t byte = 0;
    EXPECT_EQ(CodeOf([&] { a_->Read(id, 0, &byte, 1); }), kvodb::kDamaged);
    EXPECT_FALSE(a_->Remove(id)) << "removed twice";
    // Replace works only on a blob that exists and answers false otherwise. Put is the call that
    // writes under an identifier without a blob.
    EXPECT_FALSE(a_->Replace(id, 1, [&](const kvodb::BlobPieceSink& sink) { sink(&byte, 1); }));
    EXPECT_EQ(a_->Size(id), -1) << "a replace does not bring it back";
    EXPECT_EQ(ReadAll(*a_, keep), Bytes(10, 6)) << "the other blob stays";
}

TEST_P(BlobStoreContract, IdentifiersAreNeverHandedOutTwice)
{
    std::vector<int32_t> ids;
    ids.push_back(a_->NewId());
    EXPECT_EQ(ids.front(), 1) << "the first identifier of a server";
    ids.push_back(b_->NewId());
    // Taken in a transaction that rolls back, and of a blob removed since.
    a_->Begin();
    ids.push_back(Store(*a_, Bytes(5, 8)));
    EXPECT_EQ(a_->End(false), kvodb::kOk);
    ids.push_back(Store(*b_, Bytes(5, 9)));
    ASSERT_TRUE(b_->Remove(ids.back()));
    ids.push_back(a_->NewId());
    ids.push_back(Open()->NewId());
    // Only a strict rise is asked for, not steps of one: gaps are allowed, reuse is not.
    for (std::size_t i = 1; i < ids.size(); ++i)
        EXPECT_GT(ids[i], ids[i - 1]) << "identifier " << i;
}

TEST_P(BlobStoreContract, IdentifiersAreListedAndTheCounterOnlyRises)
{
    EXPECT_EQ(a_->LastIssuedId(), 0);
    EXPECT_TRUE(a_->Ids().empty());
    const int32_t one = Store(*a_, Bytes(3, 1));
    const int32_t two = Store(*b_, Bytes(4, 2));
    // Identifier 3 counts for LastIssuedId but is absent from Ids, which lists only identifiers
    // that have a blob.
    EXPECT_EQ(a_->NewId(), 3) << "handed out, with no blob";
    EXPECT_EQ(b_->Ids(), (std::vector<int32_t> { one, two }));
    EXPECT_EQ(b_->LastIssuedId(), 3);

    // Raised past a blob put under an identifier of its own, as a copied server's.
    const std::vector<uint8_t> bytes = Bytes(6, 3);
    a_->Put(40, bytes.data(), 6);
    a_->RaiseIssuedId(40);
    EXPECT_EQ(Open()->LastIssuedId(), 40);
    EXPECT_EQ(b_->NewId(), 41);
    // The counter stands at 41 here, so raising it to 7 must have no effect and the next
    // identifier is 42.
    a_->RaiseIssuedId(7);
    EXPECT_EQ(a_->NewId(), 42) << "never lowered";
    // A raise inside a transaction stays when it rolls back, as a handed-out identifier does.
    b_->Begin();
    b_->RaiseIssuedId(100);
    EXPECT_EQ(b_->End(false), kvodb::kOk);
    EXPECT_EQ(a_->NewId(), 101);
    EXPECT_EQ(a_->Ids(), (std::vector<int32_t> { one, two, 40 }));
}

TEST_P(BlobStoreContract, TheLastIdentifierIsHandedOutOnceAndThenNoneIs)
{
    (void)a_->NewId();
    SkipIdentifiersTo(2147483646);
    EXPECT_EQ(b_->NewId(), 2147483647);
    EXPECT_EQ(CodeOf([&] { (void)a_->NewId(); }), kvodb::kServerError);
    // Inside a transaction too, which stays usable.
    b_->Begin();
    const std::vector<uint8_t> bytes = Bytes(9, 21);
    b_->Put(2147483647, bytes.data(), 9);
    // PostgreSQL refuses further statements in a transaction after an error unless it goes back to
    // a savepoint. The commit and the read below show that the blob put before the refusal
    // survives it.
    EXPECT_EQ(CodeOf([&] { (void)b_->NewId(); }), kvodb::kServerError);
    EXPECT_EQ(b_->End(true), kvodb::kOk);
    EXPECT_EQ(ReadAll(*a_, 2147483647), bytes);
    EXPECT_EQ(CodeOf([&] { (void)Open()->NewId(); }), kvodb::kServerError) << "never wraps round";
}

TEST_P(BlobStoreContract, ATransactionCommitsOrRollsBackAsOne)
{
    const std::vector<uint8_t> before = Bytes(kChunk + 3, 10);
    const std::vector<uint8_t> after = Bytes(20, 11);
    const int32_t changed = Store(*a_, before);
    const int32_t removed = Store(*a_, Bytes(7, 12));
    // The rollback pass has to come first: it leaves both blobs as they were, so the second pass
    // starts from the same state. After a commit, removed would be gone and Remove would answer
    // false.
    for (const bool commit : { false, true }) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        EXPECT_FALSE(a_->InTransaction());
        a_->Begin();
        EXPECT_TRUE(a_->InTransaction());
        const int32_t made = Store(*a_, after);
        ASSERT_TRUE(a_->Replace(changed, static_cast<int64_t>(after.size()),
            [&](const kvodb::BlobPieceSink& sink) { sink(after.data(), after.size()); }));
        ASSERT_TRUE(a_->Remove(removed));
        a_->AddCommitMark("mark-1");
        // The other connection sees nothing of it before the end.
        EXPECT_EQ(b_->Size(made), -1);
        EXPECT_EQ(ReadAll(*b_, changed), before);
        EXPECT_EQ(b_->Size(removed), 7);
        EXPECT_FALSE(b_->HasCommitMark("mark-1"));

        EXPECT_EQ(a_->End(commit), kvodb::kOk);
        EXPECT_FALSE(a_->InTransaction());
        for (BlobStore* s : { a_.get(), b_.get() }) {
            EXPECT_EQ(s->Size(made), commit ? static_cast<int64_t>(after.size()) : -1);
            EXPECT_EQ(ReadAll(*s, changed), commit ? after : before);
            EXPECT_EQ(s->Size(removed), commit ? -1 : 7);
            EXPECT_EQ(s->HasCommitMark("mark-1"), commit);
        }
    }
    EXPECT_EQ(a_->End(true), kvodb::kOk) << "no transaction to end";
}

TEST_P(BlobStoreContract, AFailedWriteInATransactionLeavesItOpen)
{
    a_->Begin();
    const int32_t id = Store(*a_, Bytes(30, 13));
    // The identifier has a blob already: refused, and nothing of the insert is kept.
    EXPECT_EQ(CodeOf([&] {
        // The refused blob needs two chunks and differs from the stored one, so any part of it
        // that was kept would show in the comparison after the commit.
        const std::vector<uint8_t> other = Bytes(kChunk + 1, 14);
        a_->Insert(id, other.data(), static_cast<int64_t>(other.size()));
    }),
        kvodb::kDuplicateKey);
    EXPECT_TRUE(a_->InTransaction());
    const int32_t second = Store(*a_, Bytes(40, 15));
    EXPECT_EQ(a_->End(true), kvodb::kOk);
    EXPECT_EQ(ReadAll(*b_, id), Bytes(30, 13));
    EXPECT_EQ(ReadAll(*b_, second), Bytes(40, 15));
}

TEST_P(BlobStoreContract, TwoStoresSeeEachOthersCommittedBlobs)
{
    const std::vector<uint8_t> first = Bytes(2 * kChunk + 9, 16);
    const int32_t id = Store(*a_, first);
    EXPECT_EQ(ReadAll(*b_, id), first);
    // Goes from three chunks to less than one, so the other connection must see the new length as
    // well as the new bytes.
    const std::vector<uint8_t> second = Bytes(kChunk - 1, 17);
    ASSERT_TRUE(b_->Replace(id, static_cast<int64_t>(second.size()),
        [&](const kvodb::BlobPieceSink& sink) { sink(second.data(), second.size()); }));
    EXPECT_EQ(ReadAll(*a_, id), second);
    // Put overwrites a blob that exists, where Insert is refused with kDuplicateKey.
    b_->Put(id, first.data(), static_cast<int64_t>(first.size()));
    EXPECT_EQ(ReadAll(*a_, id), first);
    ASSERT_TRUE(b_->Remove(id));
    EXPECT_EQ(a_->Size(id), -1);
    // Put also writes a blob back under an identifier that has none now.
    a_->Put(id, second.data(), static_cast<int64_t>(second.size()));
    EXPECT_EQ(ReadAll(*b_, id), second);
}

TEST_P(BlobStoreContract, CommitMarksAreListedAndRemoved)
{
    // A mark added twice is accepted and listed once, and the list comes back sorted, not in the
    // order of adding.
    for (const char* mark : { "m-2", "m-1", "m-2" })
        a_->AddCommitMark(mark);
    EXPECT_EQ(b_->CommitMarks(), (std::vector<std::string> { "m-1", "m-2" }));
    EXPECT_TRUE(b_->HasCommitMark("m-1"));
    b_->RemoveCommitMark("m-1");
    b_->RemoveCommitMark("none");
    EXPECT_FALSE(a_->HasCommitMark("m-1"));
    EXPECT_EQ(a_->CommitMarks(), (std::vector<std::string> { "m-2" }));
}

TEST_P(BlobStoreContract, AChangeHeldByAnotherTransactionTimesOut)
{
    const int32_t id = Store(*a_, Bytes(10, 18));
    a_->Begin();
    ASSERT_TRUE(a_->Replace(id, 1, [](const kvodb::BlobPieceSink& sink) {
        const uint8_t one = 1;
        sink(&one, 1);
    }));
    // The transaction is held by this same thread and cannot end while Remove waits, so the wait
    // must run out. The 50 ms keep that short; the default would take ten seconds.
    std::unique_ptr<BlobStore> waiting = Open(50);
    EXPECT_EQ(CodeOf([&] { (void)waiting->Remove(id); }), kvodb::kTimeout);
    EXPECT_EQ(a_->End(true), kvodb::kOk);
    EXPECT_TRUE(waiting->Remove(id)) << "free once the transaction ended";
}

INSTANTIATE_TEST_SUITE_P(Stores, BlobStoreContract, testing::Values(Kind::Sqlite, Kind::Postgres), KindName);

// ---- the PostgreSQL store alone

class PgBlobStoreTest : public testing::Test {
protected:
    // Opens no store, so each test starts on a database in which the blob schema has yet to be
    // made.
    void SetUp() override
    {
        std::string why;
        conninfo_ = FreshPgDatabase(&why);
        if (conninfo_.empty())
            GTEST_SKIP() << why;
    }
    std::string conninfo_;
};

TEST_F(PgBlobStoreTest, ProcessesOpeningAtOnceMakeTheSchemaOnce)
{
    // Connections first, so that the stores' opens meet as closely as they can.
    constexpr int kOpeners = 4;
    std::vector<std::shared_ptr<kvodb::PgSession>> sessions;
    for (int i = 0; i < kOpeners; ++i)
        sessions.push_back(std::make_shared<kvodb::PgSession>(conninfo_));
    // Starts at -1 so that an opener that never stored a result is not taken for a success, which
    // is 0. Each thread writes only its own element of codes and ids, and neither vector is
    // resized, so no lock is needed.
    std::vector<int32_t> codes(kOpeners, -1);
    std::vector<int32_t> ids(kOpeners, 0);
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i)
        openers.emplace_back([&, i] {
            codes[static_cast<std::size_t>(i)] = CodeOf([&] {
                // The store is constructed inside the thread, since it is the opening that has to
                // race.
                kvodb::PgBlobStore store(sessions[static_cast<std::size_t>(i)], 10000);
                ids[static_cast<std::size_t>(i)] = store.NewId();
            });
        });
    for (std::thread& t : openers)
        t.join();
    // Which opener gets which number is open, so the identifiers are sorted first. One shared
    // sequence gives 1, 2, 3, 4; a schema made twice could give 1 more than once.
    std::vector<int32_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < kOpeners; ++i) {
        EXPECT_EQ(codes[static_cast<std::size_t>(i)], 0) << "opener " << i;
        EXPECT_EQ(sorted[static_cast<std::size_t>(i)], i + 1) << "one sequence for all";
    }
}

TEST_F(PgBlobStoreTest, TheSchemaOutlivesTheTransactionItWasMadeIn)
{
    auto session = std::make_shared<kvodb::PgSession>(conninfo_);
    session->Join(std::string()); // another store's transaction
    {
        kvodb::PgBlobStore store(session, 10000);
        const int32_t id = store.NewId();
        const std::vector<uint8_t> bytes = Bytes(3, 19);
        store.Insert(id, bytes.data(), 3);
        EXPECT_EQ(store.Size(id), 3) << "written inside the open transaction";
    }
    // Ends the session's transaction with a rollback after the store is gone, taking the blob with
    // it but neither the schema nor the used identifier: the next one is 2, not 1.
    session->LeaveRolledBack();
    kvodb::PgBlobStore again(session, 10000);
    EXPECT_EQ(again.NewId(), 2) << "the schema and its sequence are still there";
    EXPECT_TRUE(again.CommitMarks().empty());
}

TEST_F(PgBlobStoreTest, ABlobJoinsTheTransactionOfTheSessionsOtherStores)
{
    auto session = std::make_shared<kvodb::PgSession>(conninfo_);
    kvodb::PgBlobStore store(session, 10000);
    // Has a session of its own, so it sees only what is committed.
    kvodb::PgBlobStore other(std::make_shared<kvodb::PgSession>(conninfo_), 10000);
    const std::vector<uint8_t> bytes = Bytes(kChunk + 2, 20);
    for (const bool commit : { false, true }) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        session->Join(std::string()); // a record store of the session
        store.Begin();
        const int32_t id = store.NewId();
        store.Insert(id, bytes.data(), static_cast<int64_t>(bytes.size()));
        // End reports success, yet the session's earlier Join is still open, so the real outcome
        // waits for Leave or LeaveRolledBack below.
        EXPECT_EQ(store.End(true), kvodb::kOk);
        EXPECT_EQ(other.Size(id), -1) << "committed only with the last participant";
        if (commit)
            session->Leave(true);
        else
            session->LeaveRolledBack();
        // After the rollback ReadAll gives an empty vector, which an empty blob would give too;
        // the Size check that follows settles that the blob is missing.
        EXPECT_EQ(ReadAll(other, id), commit ? bytes : std::vector<uint8_t>());
        EXPECT_EQ(other.Size(id), commit ? static_cast<int64_t>(bytes.size()) : -1);
    }
}

} // namespace
