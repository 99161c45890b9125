// Transactions over several files: all or nothing, also when the committing process dies
// between the files' commits (a peer killed at an observed point) or a file fails to commit
// (a store that breaks on purpose), and the commit journal's own format.
//
// The entries are compiled into this test (not loaded from libkvodbcli.so), so that the
// engine they reach is the one whose stores the test replaces.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "KvoCliStl/KvoDbCliApi.h"
#include "kvodbcli/core/CommitJournal.h"
#include "kvodbcli/core/KvEngine.h"
#include "kvodbcli/storage/sqlite/KvDatabase.h"
#include "platform/FileSystem.h"
#include "support/EntryRecords.h"
#include "support/PeerProcess.h"
#include "support/TempServer.h"

using kvotest::PeerProcess;
using kvotest::TempServer;
using kvotest::cli::Rec;

namespace {

constexpr int32_t kDemo = TempServer::kDbid;
constexpr int32_t kSecond = 21;
constexpr const char* kSecondSchema = R"(
database SECOND 21
version 1 0 0 0
table item
  field id    l unique
  field name  c 16
)";

// ---- the journal's format

kvodb::Journal SampleJournal()
{
    kvodb::Journal j;
    j.mark = "0123456789abcdef0123456789abcdef";
    kvodb::JournalPart db;
    db.path = "/srv/x/DEMO.db";
    db.entries.push_back({ kvodb::JournalEntry::Op::Clear, 1, 0, {} });
    db.entries.push_back({ kvodb::JournalEntry::Op::Put, 0, 42, { 1, 2, 3, 0, 255 } });
    db.entries.push_back({ kvodb::JournalEntry::Op::Delete, 0, -7, {} });
    kvodb::JournalPart blobs;
    blobs.blobs = true;
    blobs.path = "/srv/x/kvo-blobs.db";
    blobs.entries.push_back({ kvodb::JournalEntry::Op::Put, 0, 5, { 'a', 'b' } });
    blobs.entries.push_back({ kvodb::JournalEntry::Op::Delete, 0, 6, {} });
    blobs.entries.push_back({ kvodb::JournalEntry::Op::Put, 0, 7, {} });
    j.parts = { db, blobs };
    return j;
}

TEST(CommitJournal, ReadsBackWhatItWrote)
{
    const kvodb::Journal j = SampleJournal();
    kvodb::Journal back;
    ASSERT_TRUE(kvodb::DecodeJournal(kvodb::EncodeJournal(j), back));
    EXPECT_EQ(back.mark, j.mark);
    ASSERT_EQ(back.parts.size(), 2U);
    for (std::size_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(back.parts[p].blobs, j.parts[p].blobs);
        EXPECT_EQ(back.parts[p].path, j.parts[p].path);
        ASSERT_EQ(back.parts[p].entries.size(), j.parts[p].entries.size());
        for (std::size_t e = 0; e < j.parts[p].entries.size(); ++e) {
            const auto& a = back.parts[p].entries[e];
            const auto& b = j.parts[p].entries[e];
            EXPECT_EQ(a.op, b.op);
            EXPECT_EQ(a.id, b.id);
            EXPECT_EQ(a.data, b.data);
            if (!j.parts[p].blobs) {
                EXPECT_EQ(a.table, b.table);
            }
        }
    }
}

TEST(CommitJournal, RefusesAnythingButAWholeJournal)
{
    const std::string good = kvodb::EncodeJournal(SampleJournal());
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string flipped = good;
    flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x10);
    std::string badHash = good;
    badHash.back() = static_cast<char>(badHash.back() ^ 1);
    std::string badMagic = good;
    badMagic[0] = 'X';
    const Case cases[] = {
        { "empty", "" },
        { "cut after the header", good.substr(0, 7) },
        { "cut in the middle", good.substr(0, good.size() / 2) },
        { "its last byte missing", good.substr(0, good.size() - 1) },
        { "a byte changed", flipped },
        { "the hash changed", badHash },
        { "another magic", badMagic },
        { "bytes appended", good + "x" },
    };
    for (const Case& c : cases) {
        kvodb::Journal out;
        EXPECT_FALSE(kvodb::DecodeJournal(c.bytes, out)) << c.what;
    }
}

TEST(CommitJournal, MarksAreNewEachTime)
{
    const std::string a = kvodb::NewCommitMark();
    const std::string b = kvodb::NewCommitMark();
    EXPECT_EQ(a.size(), 32U);
    EXPECT_NE(a, b);
}

// ---- transactions over two databases and the blob store

// The names of commit journals and their locks in a folder.
std::vector<std::string> JournalFiles(const std::string& folder)
{
    std::vector<std::string> names;
    EXPECT_EQ(kvoplatform::DefaultFileSystem().ListDir(folder, names), 0);
    std::vector<std::string> out;
    for (const std::string& n : names)
        if (n.rfind("kvo-commit-", 0) == 0)
            out.push_back(n);
    return out;
}

// A logged-in handler with DEMO and SECOND open.
class Session {
public:
    explicit Session(const TempServer& server)
    {
        EXPECT_EQ(_CreateDbHandler_4(&h_), 0);
        const KvConnParams p = server.Params();
        EXPECT_EQ(_InitUserEx_8(h_, &p), 0);
        open_ = _OpenDbExA_16(h_, kDemo, "DEMO", 0);
        if (open_ == 0)
            open_ = _OpenDbExA_16(h_, kSecond, "SECOND", 0);
        demo_ = kvotest::cli::Describe(h_, kDemo);
        second_ = kvotest::cli::Describe(h_, kSecond);
    }
    ~Session() { (void)_FreeDbHandler_4(h_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int32_t Handle() const { return h_; }
    // The result of opening the two databases.
    int32_t Opened() const { return open_; }
    int32_t Count(int32_t dbid, const std::string& table) const
    {
        const DbStruct& d = dbid == kDemo ? demo_ : second_;
        int32_t n = -1;
        EXPECT_EQ(_GetCount_16(h_, dbid, Rec(d, table).RecType(), &n), 0);
        return n;
    }
    int32_t AddCustomer(int64_t id)
    {
        Rec r(demo_, "customer");
        r.Set("custid", id).SetText("name", "Both " + std::to_string(id));
        void* p = r.Data();
        return _NewRec_20(h_, kDemo, r.RecType(), r.Size(), &p);
    }
    int32_t AddItem(int64_t id)
    {
        Rec r(second_, "item");
        r.Set("id", id).SetText("name", "both");
        void* p = r.Data();
        return _NewRec_20(h_, kSecond, r.RecType(), r.Size(), &p);
    }
    // The blob's bytes, or "(none)".
    std::string Blob(int32_t id) const
    {
        int32_t length = 0;
        void* block = nullptr;
        if (_FindBlob_16(h_, id, &length, &block) != 0)
            return "(none)";
        std::string out(static_cast<const char*>(block), static_cast<std::size_t>(length));
        _FreePtr_4(block);
        return out;
    }

private:
    int32_t h_ = KVODBCLI_NO_HANDLER;
    int32_t open_ = -1;
    DbStruct demo_;
    DbStruct second_;
};

class KvodbCommitTest : public ::testing::Test {
protected:
    void SetUp() override { server_.CreateDatabase(kSecondSchema); }
    void TearDown() override { kvodb::Engine::Instance().SetStoreOpener({}); }

    TempServer server_;
};

// ---- a peer process killed during its commit

// The command line of the committing peer, to stop at stop.
std::vector<std::string> PeerArgs(const TempServer& server, const std::string& stop, bool blob)
{
    return { KVODBCLI_COMMIT_PEER, server.Folder(), TempServer::kUser, TempServer::kPassword, stop, blob ? "1" : "0" };
}

int32_t BlobIdOf(const std::vector<std::string>& said)
{
    for (const std::string& s : said)
        if (s.rfind("blob ", 0) == 0)
            return std::stoi(s.substr(5));
    return -1;
}

TEST_F(KvodbCommitTest, APeerKilledInItsCommitLeavesAllOrNothing)
{
    struct Case {
        const char* stop;
        bool blob;
        bool committed; // the transaction is in once the peer is gone
    };
    const Case cases[] = {
        { "mark", false, false }, // killed before its journal: nothing
        { "mark", true, false },
        { "commit1", false, true }, // journal written, no file committed
        { "commit1", true, true }, // the blob store committed, no database
        { "commit2", false, true }, // DEMO committed, SECOND not
        { "commit2", true, true },
    };
    int32_t customers = TempServer::kCustomers;
    int32_t items = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stop) + (c.blob ? " with a blob" : ""));
        PeerProcess peer(PeerArgs(server_, c.stop, c.blob), true);
        const std::vector<std::string> said = peer.ReadLinesUntil("stopped"); // or its end
        ASSERT_FALSE(said.empty());
        ASSERT_EQ(said.back(), "stopped") << "the peer ended before its stop";
        const int32_t blobId = c.blob ? BlobIdOf(said) : -1;
        if (c.committed) {
            // While the peer lives, its commit is its own: a log-in here does not take it
            // over, its journal stays.
            Session meanwhile(server_);
            ASSERT_EQ(meanwhile.Opened(), 0);
            EXPECT_EQ(JournalFiles(server_.Folder()).size(), 2U) << "the journal and its lock";
            if (std::string(c.stop) == "commit2") {
                // Half of it is on disk: DEMO committed, SECOND not.
                EXPECT_EQ(meanwhile.Count(kDemo, "customer"), customers + 1);
                EXPECT_EQ(meanwhile.Count(kSecond, "item"), items);
            }
        }
        ASSERT_TRUE(peer.Kill());

        Session after(server_);
        ASSERT_EQ(after.Opened(), 0);
        if (c.committed) {
            ++customers;
            ++items;
        }
        EXPECT_EQ(after.Count(kDemo, "customer"), customers);
        EXPECT_EQ(after.Count(kSecond, "item"), items);
        if (c.blob) {
            EXPECT_EQ(after.Blob(blobId), c.committed ? "bytes of the crash" : "(none)");
        }
        EXPECT_TRUE(JournalFiles(server_.Folder()).empty());
        // The peer's records carry fixed keys: a case that committed is undone by hand so
        // that the next can add them again.
        if (c.committed) {
            ASSERT_EQ(_BeginTransaction_16(after.Handle(), "undo", 0, 0), 0);
            for (auto [dbid, table, field] : { std::tuple(kDemo, "customer", "custid"), std::tuple(kSecond, "item", "id") }) {
                DbStruct d = kvotest::cli::Describe(after.Handle(), dbid);
                Rec r(d, table);
                r.Set(field, 900);
                ASSERT_EQ(_DefineKey_16(after.Handle(), dbid, r.RecType(), r.FieldNo(field)), 0);
                void* p = r.Data();
                ASSERT_EQ(_DelRec_20(after.Handle(), dbid, r.RecType(), r.Size(), &p), 0) << table;
            }
            ASSERT_EQ(_EndTransaction_8(after.Handle(), 1), 0);
            --customers;
            --items;
            EXPECT_TRUE(JournalFiles(server_.Folder()).empty());
        }
    }
}

// ---- a file that fails to commit

struct Breakage {
    int failCommit = 0; // the n-th commit from now fails (0: none)
    bool persistent = false; // ... and every later commit and write
    bool failMark = false;
    int commits = 0;
    bool broke = false;
};

class BreakingStore : public kvodb::RecordStoreWrapper {
public:
    BreakingStore(std::unique_ptr<kvodb::RecordStore> target, Breakage& b)
        : RecordStoreWrapper(*target)
        , owned_(std::move(target))
        , b_(b)
    {
    }
    void AddCommitMark(const std::string& mark) override
    {
        if (b_.failMark)
            Break();
        RecordStoreWrapper::AddCommitMark(mark);
    }
    void Put(int table, int64_t id, const uint8_t* data) override
    {
        if (b_.broke && b_.persistent)
            Break();
        RecordStoreWrapper::Put(table, id, data);
    }
    void Commit() override
    {
        ++b_.commits;
        if ((b_.failCommit != 0 && b_.commits == b_.failCommit) || (b_.broke && b_.persistent))
            Break();
        RecordStoreWrapper::Commit();
    }

private:
    void Break()
    {
        b_.broke = true;
        throw kvodb::KvodbError(kvodb::kWriteError, "broken on purpose", KVO_POS);
    }
    std::unique_ptr<kvodb::RecordStore> owned_;
    Breakage& b_;
};

TEST_F(KvodbCommitTest, AFileThatFailsToCommitIsCompletedOrTheFailureReported)
{
    Breakage b;
    kvodb::Engine::Instance().SetStoreOpener([&b](const std::string& path, int busyMs) {
        return std::make_unique<BreakingStore>(kvodb::Database::Open(path, busyMs), b);
    });
    struct Case {
        const char* what;
        int failCommit;
        bool persistent;
        bool failMark;
        int32_t rc; // of EndTransaction
        bool inAtOnce; // both records in right after EndTransaction
        bool inAfterRepair; // both records in after a new log-in repaired
    };
    const Case cases[] = {
        { "no failure", 0, false, false, 0, true, true },
        { "the mark cannot be written", 0, false, true, kvodb::kWriteError, false, false },
        { "the first commit fails once", 1, false, false, 0, true, true },
        { "the second commit fails once", 2, false, false, 0, true, true },
        { "the second commit and the repair fail", 2, true, false, kvodb::kWriteError, false, true },
    };
    int64_t next = 1000;
    int32_t customers = TempServer::kCustomers;
    int32_t items = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s(server_);
        ASSERT_EQ(s.Opened(), 0);
        b = Breakage {};
        ASSERT_EQ(_BeginTransaction_16(s.Handle(), "t", 0, 0), 0);
        ASSERT_EQ(s.AddCustomer(next), 0);
        ASSERT_EQ(s.AddItem(next), 0);
        ++next;
        b.failCommit = c.failCommit;
        b.persistent = c.persistent;
        b.failMark = c.failMark;
        EXPECT_EQ(_EndTransaction_8(s.Handle(), 1), c.rc);
        b = Breakage {};
        if (c.inAtOnce) {
            EXPECT_EQ(s.Count(kDemo, "customer"), customers + 1);
            EXPECT_EQ(s.Count(kSecond, "item"), items + 1);
            EXPECT_TRUE(JournalFiles(server_.Folder()).empty());
        } else if (!c.inAfterRepair) {
            EXPECT_EQ(s.Count(kDemo, "customer"), customers);
            EXPECT_EQ(s.Count(kSecond, "item"), items);
            EXPECT_TRUE(JournalFiles(server_.Folder()).empty());
        } else {
            // DEMO committed; SECOND's part waits in the journal.
            EXPECT_EQ(s.Count(kDemo, "customer"), customers + 1);
            EXPECT_EQ(s.Count(kSecond, "item"), items);
            EXPECT_FALSE(JournalFiles(server_.Folder()).empty());
        }
        Session later(server_);
        ASSERT_EQ(later.Opened(), 0);
        if (c.inAfterRepair) {
            ++customers;
            ++items;
        }
        EXPECT_EQ(later.Count(kDemo, "customer"), customers);
        EXPECT_EQ(later.Count(kSecond, "item"), items);
        EXPECT_TRUE(JournalFiles(server_.Folder()).empty());
        // The handler still works: a plain write goes through.
        EXPECT_EQ(s.AddItem(next++), 0);
        ++items;
    }
}

TEST_F(KvodbCommitTest, RollbackAndOneFileTransactionsWriteNoJournal)
{
    Session s(server_);
    ASSERT_EQ(s.Opened(), 0);
    // Rolled back over both files: neither has the records.
    ASSERT_EQ(_BeginTransaction_16(s.Handle(), "t", 0, 0), 0);
    ASSERT_EQ(s.AddCustomer(2000), 0);
    ASSERT_EQ(s.AddItem(2000), 0);
    ASSERT_EQ(_EndTransaction_8(s.Handle(), 0), 0);
    EXPECT_EQ(s.Count(kDemo, "customer"), TempServer::kCustomers);
    EXPECT_EQ(s.Count(kSecond, "item"), 0);
    // One file changed (the other only read): committed without a journal or a mark.
    ASSERT_EQ(_BeginTransaction_16(s.Handle(), "t", 0, 0), 0);
    ASSERT_EQ(s.AddItem(2001), 0);
    EXPECT_EQ(s.Count(kDemo, "customer"), TempServer::kCustomers);
    ASSERT_EQ(_EndTransaction_8(s.Handle(), 1), 0);
    EXPECT_EQ(s.Count(kSecond, "item"), 1);
    std::unique_ptr<kvodb::Database> second = kvodb::Database::Open(server_.Folder() + "/SECOND.db", 5000);
    EXPECT_TRUE(second->CommitMarks().empty());
    // Both files: committed, and the mark it left is dropped by the next such commit.
    std::string first;
    for (int64_t id : { 2002, 2003 }) {
        ASSERT_EQ(_BeginTransaction_16(s.Handle(), "t", 0, 0), 0);
        ASSERT_EQ(s.AddCustomer(id), 0);
        ASSERT_EQ(s.AddItem(id), 0);
        ASSERT_EQ(_EndTransaction_8(s.Handle(), 1), 0);
        const std::vector<std::string> marks = second->CommitMarks();
        ASSERT_EQ(marks.size(), 1U);
        EXPECT_NE(marks[0], first);
        first = marks[0];
    }
    EXPECT_EQ(s.Count(kDemo, "customer"), TempServer::kCustomers + 2);
    EXPECT_EQ(s.Count(kSecond, "item"), 3);
    EXPECT_TRUE(JournalFiles(server_.Folder()).empty());
}

} // namespace
