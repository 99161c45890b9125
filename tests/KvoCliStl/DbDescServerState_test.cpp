// The descriptor's searches, list tools, locks, transactions, identifiers, server
// parameters, cursors and bookmarks end to end: our libkvodbcli.so on a temporary server,
// with second processes (fork) where the server must tell processes apart.

#include "KvoCliStl/DbDesc.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

#include "kvodbcli/catalogue/KvServer.h"
#include "kvodbcli/storage/sqlite/KvSql.h"
#include "support/ExpectError.h"
#include "support/TempServer.h"

using kvotest::ExpectDbError;

namespace {

using Strings = std::vector<std::string>;

// A second process: runs `body` with a pipe to the parent (write end) and one from it
// (read end), then ends. The parent waits for what the child writes, never for a time.
class Child {
public:
    // Both pipes are made before the fork, so each process holds all four ends and must close the
    // two it does not use. If fork fails, pid_ stays -1, the parent's path still closes the write
    // end, and the first Read returns false.
    explicit Child(const std::function<int(int toParent, int fromParent)>& body)
    {
        int up[2];
        int down[2];
        if (pipe(up) != 0 || pipe(down) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // The child drops its copy of down[1]. If it kept it, its own wait in ReadChar would
            // not see the end of the pipe when the parent closes its side.
            close(up[0]);
            close(down[1]);
            // A body that throws leaves 1 as the exit status. The exception is swallowed here so
            // that it cannot unwind into the copy of the test run that the child inherited.
            int rc = 1;
            try {
                rc = body(up[1], down[0]);
            } catch (...) {
            }
            // _exit and not exit or return: the child holds copies of the fixture, the server
            // object and the test framework's state, and their destructors and exit handlers must
            // run in the parent alone.
            _exit(rc);
        }
        // With the parent's copy of the write end closed, a child that dies early makes Read
        // return false instead of blocking forever.
        close(up[1]);
        close(down[0]);
        in_ = up[0];
        out_ = down[1];
    }
    // Runs also when an ASSERT leaves the test early, so that no child outlives its test. The kill
    // is skipped once the child has been reaped, because its number may then belong to another
    // process.
    ~Child()
    {
        close(in_);
        close(out_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
        }
    }
    pid_t Pid() const { return pid_; }
    // Reads exactly n bytes (false at the end of the pipe).
    bool Read(void* p, std::size_t n) const
    {
        auto* b = static_cast<char*>(p);
        // A pipe may hand over fewer bytes than asked for, so the loop goes on until n is used up:
        // a 4-byte value arriving as 1 and 3 bytes takes two rounds. An error counts like the end
        // of the pipe.
        while (n > 0) {
            const ssize_t r = read(in_, b, n);
            if (r <= 0)
                return false;
            b += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    void Tell(char c) const { (void)!write(out_, &c, 1); }
    // The child's exit status once it has ended; -1 when it was killed.
    int Wait()
    {
        int status = 0;
        (void)waitpid(pid_, &status, 0);
        // Tells the destructor that the process number is spent. Call this once per child, since a
        // second waitpid has nothing left to collect.
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Kill()
    {
        // The kill alone returns before the process has ended; the Wait after it makes sure that
        // it is gone when this method returns.
        kill(pid_, SIGKILL);
        (void)Wait();
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool reaped_ = false;
};

// In a child: a handler logged in as `user` with DEMO open; 10014 on failure.
int32_t ChildSession(const kvotest::TempServer& server, const std::string& user, const std::string& password)
{
    // The child makes and logs in a handler of its own, so the server sees a session apart from
    // the one inherited from the parent. Nothing frees it here: it lasts until the process ends.
    FunctionLoader& f = GetFunctionLoader();
    int32_t h = KVODBCLI_NO_HANDLER;
    if (f.pfCreateDbHandler(&h) != 0)
        return KVODBCLI_NO_HANDLER;
    const KvConnParams p = server.Params(user, password);
    if (f.pfInitUserEx(h, &p) != 0 || f.pfOpenDbExA(h, 20, "DEMO", 0) != 0)
        return KVODBCLI_NO_HANDLER;
    return h;
}

void WriteChar(int fd, char c)
{
    (void)!write(fd, &c, 1);
}

char ReadChar(int fd)
{
    // Blocks until the parent writes or closes its end. The end of the pipe and an error both give
    // '\0', so a waiting child also wakes when the parent lets go.
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : '\0';
}

uint32_t Le32(const DbDesc::LockEntry& e, int field)
{
    // An entry is a row of 32-bit fields, low byte first, so the loop goes from the high byte
    // down. Field 2 is bytes 8 to 11: 05 00 00 00 gives 5. As the lock test reads them, fields 0
    // to 2 are database, record type and record, 4 is the process and 5 the handler.
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | e[static_cast<std::size_t>(field * 4 + i)];
    return v;
}

// The order of the members matters: session is built from server, so server must come first, and
// it is destroyed after session. Each test gets a fresh set, so counters and records start anew.
class DbDescState : public ::testing::Test {
protected:
    kvotest::TempServer server;
    kvotest::ClientLibrary lib;
    kvotest::TempSession session { server };
    DbDesc d;

    void SetUp() override
    {
        session.InitDesc(d);
        // The second account lets a child process log in as somebody other than the fixture's
        // user.
        server.AddUser("other", "other-pw");
    }

    std::vector<std::string> ListTexts(const std::string& table, const std::string& field)
    {
        // Walking the list also loads its records into the table's fields, so a search value set
        // before the call has to be set again after it.
        std::vector<std::string> out;
        for (bool ok = d.MoveInList(DbDesc::kFirst, table); ok; ok = d.MoveInList(DbDesc::kNext, table))
            out.push_back(d.GetFieldText(table, field));
        return out;
    }
};

// ---- searches and list tools on real records ----

TEST_F(DbDescState, SearchesOnRealRecords)
{
    d.SetFieldText("Kovacs Anna", "customer", "name");
    ASSERT_TRUE(d.FindList("customer", "name", DbDesc::kFirst));
    EXPECT_EQ(ListTexts("customer", "custid"), Strings({ "1", "5" }));

    d.ClearRecord("customer");
    d.SetFieldText("3", "customer", "custid");
    // The bound itself is left out: 3 gives 4 and 5 here, and 1 and 2 in the search for less
    // below.
    ASSERT_TRUE(d.FindGreater("customer", "custid", DbDesc::kFirst));
    EXPECT_EQ(ListTexts("customer", "custid"), Strings({ "4", "5" }));
    d.SetFieldText("3", "customer", "custid");
    ASSERT_TRUE(d.FindLess("customer", "custid"));
    EXPECT_EQ(ListTexts("customer", "custid"), Strings({ "1", "2" }));

    // Bounds from the list: records 2 and 4 by a list filled from values.
    d.DiscardList("customer");
    ASSERT_TRUE(d.FillListFromValues("customer", "custid", { "2", "4" }));
    // The list is input and output at once: its two entries serve as the bounds and are then
    // replaced by the three records found, both bounds included.
    ASSERT_TRUE(d.FindBetween("customer", "custid", DbDesc::kFirst));
    EXPECT_EQ(ListTexts("customer", "custid"), Strings({ "2", "3", "4" }));

    // Any of the names in the list.
    d.DiscardList("customer");
    ASSERT_TRUE(d.FillListFromValues("customer", "name", { "Toth Gabor", "Kovacs Anna" }));
    ASSERT_TRUE(d.FindListOr("customer", "name", DbDesc::kFirst));
    std::vector<std::string> ids = ListTexts("customer", "custid");
    // Sorted first, so the test does not depend on the order in which the search returns the
    // records.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, Strings({ "1", "4", "5" }));

    // Not in Budapest, appended after what is there; the search value stays.
    d.DiscardList("customer");
    // Written in lower case on purpose: the records hold "Budapest", and records 1 and 4 are still
    // taken as equal and left out.
    d.SetFieldText("budapest", "customer", "city");
    ASSERT_TRUE(d.FindListNotEqual("customer", "city"));
    // Checked before ListTexts, whose walk would overwrite the field.
    EXPECT_EQ(d.GetFieldText("customer", "city"), "budapest");
    EXPECT_EQ(ListTexts("customer", "custid"), Strings({ "2", "3", "5" }));

    d.SetFieldText("nobody", "customer", "name");
    // A search without a match also empties the list; the three records found before do not
    // remain.
    EXPECT_FALSE(d.FindList("customer", "name", DbDesc::kFirst));
    EXPECT_EQ(d.GetListCount("customer"), 0);

    // An empty key name brings in the whole table, which the aggregates, the sort and the removal
    // below work on.
    ASSERT_TRUE(d.FindList("customer", "", DbDesc::kFirst));
    EXPECT_EQ(d.Aggregate("customer", "*", 0), "5");
    EXPECT_EQ(d.Aggregate("customer", "balance", 1), "1527.25");
    EXPECT_EQ(d.Aggregate("customer", "name", 3), "Toth Gabor");
    // The order is descending by number: record 3, with the balance -75.25, comes last.
    d.SortList("customer", "balance", true);
    EXPECT_EQ(ListTexts("customer", "custid"), Strings({ "1", "4", "5", "2", "3" }));
    // Only entries of the list go, here records 1 and 4, again without regard to case. The count
    // of the table just below is still 5.
    EXPECT_EQ(d.RemoveAllMatches("customer", "city", "BUDAPEST", 0), 2);
    EXPECT_EQ(d.GetCount("customer"), 5);
    EXPECT_EQ(d.GetCount("orders"), kvotest::TempServer::kOrders);

    // The data-block entries have no meaning here: the library lacks them.
    std::vector<uint8_t> out;
    ExpectDbError([&] { d.FindData(1, 2, out, 1); }, 10038, { "pfFindData" });
    ExpectDbError([&] { d.WriteData(1, 2, 3, 1); }, 10038, { "pfWriteData" });
}

// ---- locks ----

TEST_F(DbDescState, LockHeldByAnotherProcessIsRefusedAndItsHolderNamed)
{
    // The child takes record 5 of customer (type 10000 in database 20) and reports 'L', or 'E' if
    // the log-in or the lock failed. The parent tries the same record only after that letter, so
    // the order of the two does not depend on timing.
    Child child([&](int up, int down) {
        const int32_t h = ChildSession(server, "other", "other-pw");
        if (h == KVODBCLI_NO_HANDLER || GetFunctionLoader().pfLockRecord(h, 20, 10000, 5) != 0) {
            WriteChar(up, 'E');
            return 1;
        }
        WriteChar(up, 'L');
        (void)ReadChar(down); // held until the parent lets go or kills this process
        return 0;
    });
    char c = 0;
    ASSERT_TRUE(child.Read(&c, 1));
    ASSERT_EQ(c, 'L');

    std::string holder;
    EXPECT_FALSE(d.LockRecord("customer", 5, holder));
    EXPECT_EQ(holder, "other");
    EXPECT_FALSE(d.UnlockRecord("customer", 5)); // not ours to end
    EXPECT_TRUE(d.LockRecord("customer", 6, holder));
    EXPECT_TRUE(d.LockRecord("customer", 6, holder)); // already held: granted
    ASSERT_TRUE(d.WhoMadeLock("customer", 6, holder));
    EXPECT_EQ(holder, "demo");

    std::vector<DbDesc::LockEntry> locks;
    d.GetLockList(locks);
    // Two entries although record 6 was locked twice: a repeated lock by its holder adds none. For
    // the same reason one unlock is enough below, and the next one returns false.
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(Le32(locks[0], 0), 20u);
    EXPECT_EQ(Le32(locks[0], 1), 10000u);
    EXPECT_EQ(Le32(locks[0], 2), 5u);
    EXPECT_EQ(Le32(locks[0], 4), static_cast<uint32_t>(child.Pid()));
    EXPECT_EQ(Le32(locks[1], 2), 6u);
    EXPECT_EQ(Le32(locks[1], 4), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(Le32(locks[1], 5), static_cast<uint32_t>(session.Handle()));
    EXPECT_NE(Le32(locks[0], 3), Le32(locks[1], 3)); // two users

    // The holder dies without letting go: its lock ends with it.
    child.Kill();
    // The end of the process and the end of its session on the server are two events, so the test
    // waits for the second before it expects the lock to be gone.
    server.AwaitSessionsEnded(child.Pid());
    EXPECT_FALSE(d.WhoMadeLock("customer", 5, holder));
    EXPECT_TRUE(d.LockRecord("customer", 5, holder));
    EXPECT_TRUE(d.UnlockRecord("customer", 5));
    EXPECT_TRUE(d.UnlockRecord("customer", 6));
    EXPECT_FALSE(d.UnlockRecord("customer", 6));
    locks.clear();
    d.GetLockList(locks);
    EXPECT_TRUE(locks.empty());
}

TEST_F(DbDescState, LocksEndWithCloseAndFreeOfTheHandler)
{
    FunctionLoader& f = GetFunctionLoader();
    std::string holder;
    {
        kvotest::TempSession second(server);
        EXPECT_EQ(f.pfLockRecord(second.Handle(), 20, 10001, 3), 0);
        EXPECT_EQ(f.pfLockRecord(second.Handle(), 20, 10000, 3), 0);
        // Another handler of the same process and user is another holder.
        EXPECT_FALSE(d.LockRecord("orders", 3, holder));
        // Closing the database ends every lock the handler held in it.
        EXPECT_EQ(f.pfCloseDb(second.Handle(), 20), 0);
        // Succeeds only because the close released both locks of the other handler. From here d is
        // the holder, so the reopened handler is refused record 3 with 10005.
        EXPECT_TRUE(d.LockRecord("orders", 3, holder));
        EXPECT_TRUE(d.LockRecord("customer", 3, holder));
        EXPECT_EQ(f.pfOpenDbExA(second.Handle(), 20, "DEMO", 0), 0);
        EXPECT_EQ(f.pfLockRecord(second.Handle(), 20, 10001, 3), 10005);
        // A new lock, taken after the reopening and still held when the block ends, so that the
        // handler's destruction has something to release.
        EXPECT_EQ(f.pfLockRecord(second.Handle(), 20, 10000, 4), 0);
        EXPECT_FALSE(d.LockRecord("customer", 4, holder));
    }
    // Freeing the handler ends the rest.
    EXPECT_TRUE(d.LockRecord("customer", 4, holder));
}

TEST_F(DbDescState, EngineEntriesRefuseBadCalls)
{
    FunctionLoader& f = GetFunctionLoader();
    const int32_t h = session.Handle();
    int32_t fresh = KVODBCLI_NO_HANDLER;
    // Created but never logged in, to tell 10060 (no log-in) from 10015 (no such handler).
    ASSERT_EQ(f.pfCreateDbHandler(&fresh), 0);
    char name[KVODBCLI_HOLDER_SIZE];
    int32_t v = 0;
    int32_t bytes = 0;
    void* block = nullptr;
    char* text = nullptr;
    std::vector<uint8_t> rec(200);
    struct Case {
        const char* what;
        int32_t got;
        int32_t want;
    };
    // The calls run in the order written while the array is filled, and the results are compared
    // afterwards, so one wrong code does not hide the others. The "no lock" case relies on nothing
    // having locked record 1 before it.
    const Case cases[] = {
        { "unknown handle", f.pfLockRecord(999, 20, 10000, 1), 10015 },
        { "not logged in", f.pfLockRecord(fresh, 20, 10000, 1), 10060 },
        { "not logged in: id", f.pfGetNextId(fresh, "x", &v), 10060 },
        { "not logged in: param", f.pfGetServerParam(fresh, "version", &text), 10060 },
        { "database not open", f.pfLockRecord(h, 21, 10000, 1), 10004 },
        { "unknown record type", f.pfLockRecord(h, 20, 10007, 1), 10012 },
        { "unknown record type: unlock", f.pfUnlockRecord(h, 20, 9999, 1), 10012 },
        { "no holder buffer", f.pfWhoMadeLock(h, 20, 10000, 1, nullptr), 10050 },
        { "no lock", f.pfWhoMadeLock(h, 20, 10000, 1, name), 10002 },
        { "no lock list pointer", f.pfGetRecLocks(h, nullptr, &block), 10050 },
        { "no counter name", f.pfGetNextId(h, nullptr, &v), 10050 },
        { "no counter value", f.pfGetNextId(h, "x", nullptr), 10050 },
        { "no parameter pointer", f.pfGetServerParam(h, "version", nullptr), 10050 },
        { "unknown cursor", f.pfCursorOperation(h, 77, 0, 200, rec.data()), 10050 },
        { "unknown cursor drop", f.pfCursorDrop(h, 77), 10050 },
        { "unknown bookmark", f.pfBookmarkOperation(h, 77, 0), 10050 },
        { "cursor on a closed database", f.pfCursorCreate(h, 21, 10000, -1, &v), 10004 },
        { "cursor on a field that is no key", f.pfCursorCreate(h, 20, 10000, 2, &v), 10013 },
        { "no cursor id", f.pfCursorCreate(h, 20, 10000, -1, nullptr), 10050 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // No locks: no bytes, no block.
    EXPECT_EQ(f.pfGetRecLocks(h, &bytes, &block), 0);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(f.pfFreeDbHandler(fresh), 0);
}

// ---- transactions ----

TEST_F(DbDescState, TransactionOverTwoDatabasesRollsBackAndCommitsTogether)
{
    (void)kvodb::Server::Open(server.Folder(), 5000)
        ->CreateDatabase(
            "database SECOND 21\ntable note\n  field noteid l unique\n  field text c 20\n", "second.kvs", 0);
    FunctionLoader& f = GetFunctionLoader();
    // Both databases are opened on the same handler, since the transaction belongs to the handler
    // and must cover the two.
    ASSERT_EQ(f.pfOpenDbExA(session.Handle(), 21, "SECOND", 0), 0);
    kvotest::TempSession forImage(server, 21, "SECOND");
    DbDesc second;
    forImage.InitDesc(second);
    // The extra session serves only to load the descriptor of SECOND. With the handler switched,
    // writes through second join the transaction begun through d.
    second.SetHandler(session.Handle());

    const auto addBoth = [&](const std::string& id) {
        d.ClearRecord("customer");
        d.SetFieldText(id, "customer", "custid");
        d.SetFieldText("Uj Vevo", "customer", "name");
        d.NewRec("customer");
        second.ClearRecord("note");
        second.SetFieldText(id, "note", "noteid");
        second.NewRec("note");
    };
    ASSERT_TRUE(d.BeginTransaction("both", true));
    // The flag decides how a refusal is reported: false makes the call return false, true raises
    // the error 10023. Either way the first transaction stays open.
    EXPECT_FALSE(d.BeginTransaction("again", false));
    ExpectDbError([&] { d.BeginTransaction("again", true); }, 10023, { "again" });
    addBoth("100");
    // The open transaction sees its own insert, 5 + 1 = 6; after EndTransaction(0), which rolls
    // back, the count is 5 again.
    EXPECT_EQ(d.GetCount("customer"), 6);
    d.EndTransaction(0);
    EXPECT_EQ(d.GetCount("customer"), 5);
    EXPECT_EQ(second.GetCount("note"), 0);

    ASSERT_TRUE(d.BeginTransaction("both", true));
    addBoth("101");
    d.EndTransaction(1);
    EXPECT_EQ(d.GetCount("customer"), 6);
    EXPECT_EQ(second.GetCount("note"), 1);
    // The commit above closed the transaction, so there is none left to end.
    ExpectDbError([&] { d.EndTransaction(1); }, 10001, {});
}

TEST_F(DbDescState, TransactionOfAKilledProcessLeavesNothingInEitherDatabase)
{
    (void)kvodb::Server::Open(server.Folder(), 5000)
        ->CreateDatabase("database SECOND 21\ntable note\n  field noteid l unique\n", "second.kvs", 0);
    Child child([&](int up, int down) {
        FunctionLoader& f = GetFunctionLoader();
        const int32_t h = ChildSession(server, "other", "other-pw");
        // A zero-filled buffer of the full record size with the identifier in its first four
        // bytes; a note record consists of the identifier alone.
        std::vector<uint8_t> customer(static_cast<std::size_t>(d.GetRecordSize("customer")));
        std::vector<uint8_t> note(4);
        const int32_t id = 200;
        std::memcpy(customer.data(), &id, 4);
        std::memcpy(note.data(), &id, 4);
        void* c = customer.data();
        void* n = note.data();
        // The chain stops at the first failure, so 'W' means that both inserts were made inside an
        // open transaction. Without that the counts at the end would prove nothing.
        const bool ok = h != KVODBCLI_NO_HANDLER && f.pfOpenDbExA(h, 21, "SECOND", 0) == 0
            && f.pfBeginTransaction(h, "t", 0, 0) == 0
            && f.pfNewRec(h, 20, 10000, static_cast<int32_t>(customer.size()), &c) == 0
            && f.pfNewRec(h, 21, 10000, 4, &n) == 0;
        WriteChar(up, ok ? 'W' : 'E');
        (void)ReadChar(down); // killed while the transaction is open
        return 0;
    });
    char c = 0;
    ASSERT_TRUE(child.Read(&c, 1));
    ASSERT_EQ(c, 'W');
    child.Kill();
    ASSERT_EQ(GetFunctionLoader().pfOpenDbExA(session.Handle(), 21, "SECOND", 0), 0);
    kvotest::TempSession forImage(server, 21, "SECOND");
    DbDesc second;
    forImage.InitDesc(second);
    // Both counts are needed: a rollback in only one of the databases would leave record 200 in
    // the other.
    EXPECT_EQ(d.GetCount("customer"), kvotest::TempServer::kCustomers);
    EXPECT_EQ(second.GetCount("note"), 0);
}

// ---- identifiers ----

TEST_F(DbDescState, IdentifiersFromTwoProcessesAreNeverEqual)
{
    constexpr int kEach = 60;
    Child child([&](int up, int) {
        const int32_t h = ChildSession(server, "other", "other-pw");
        for (int i = 0; i < kEach; ++i) {
            int32_t v = 0;
            // A failed call is sent as -1, which keeps the number of values right for the parent
            // and fails its check that the smallest is 1.
            if (h == KVODBCLI_NO_HANDLER || GetFunctionLoader().pfGetNextId(h, "Orders", &v) != 0)
                v = -1;
            (void)!write(up, &v, sizeof v);
        }
        return 0;
    });
    std::vector<int32_t> all;
    // Runs while the child draws from the same counter; "Orders" and "ORDERS" are one name to the
    // server.
    for (int i = 0; i < kEach; ++i)
        all.push_back(d.GetNextId("ORDERS"));
    for (int i = 0; i < kEach; ++i) {
        int32_t v = 0;
        ASSERT_TRUE(child.Read(&v, sizeof v));
        all.push_back(v);
    }
    EXPECT_EQ(child.Wait(), 0);
    const std::set<int32_t> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), all.size());
    EXPECT_EQ(*distinct.begin(), 1);
    // 120 distinct values with 1 as the smallest and 120 as the largest leave no gap: every number
    // was given out exactly once.
    EXPECT_EQ(*distinct.rbegin(), 2 * kEach);

    // Not rolled back with a transaction; another name starts at 1.
    ASSERT_TRUE(d.BeginTransaction("t", true));
    // 121 is drawn inside the transaction and stays used after the rollback, so the next call
    // gives 122.
    EXPECT_EQ(d.GetNextId("orders"), 2 * kEach + 1);
    d.EndTransaction(0);
    EXPECT_EQ(d.GetNextId("orders"), 2 * kEach + 2);
    EXPECT_EQ(d.GetNextId("számla"), 1);
    EXPECT_EQ(d.GetNextId("SZÁMLA"), 2);
}

TEST_F(DbDescState, IdentifiersStopAtTheLimit)
{
    KVO_SKIP_WITHOUT_FILES(); // sets the counter in the state file
    // The first call creates the counter's row, which the UPDATE below needs. The row is found
    // under the upper-case name.
    EXPECT_EQ(d.GetNextId("last"), 1);
    {
        kvodb::SqlDb db = kvodb::SqlDb::Open(server.Folder() + "/kvo-state.db", false, 5000);
        // One below the largest int32_t: the next call returns 2147483647, and the one after it
        // has no value left to give.
        kvodb::SqlStmt(db, "UPDATE kvo_counters SET value = 2147483646 WHERE name = 'LAST'").Run();
    }
    EXPECT_EQ(d.GetNextId("last"), std::numeric_limits<int32_t>::max());
    ExpectDbError([&] { d.GetNextId("last"); }, 10061, { "last" });
    // The refusal is lasting, not a wrap to a new start, and the error carries the name as the
    // caller spelled it.
    ExpectDbError([&] { d.GetNextId("Last"); }, 10061, { "Last" });
}

// ---- server parameters ----

TEST_F(DbDescState, ServerParameters)
{
    std::string value;
    d.GetServerParam("VolumeId", value);
    EXPECT_EQ(value, std::to_string(kvodb::Server::Open(server.Folder(), 5000)->VolumeId()));
    // Parameter names ignore case, and this one can be read but not set. Setting gives 10069 for a
    // read-only name, a bad value and an unknown name alike, while reading an unknown name gives
    // 10002.
    ExpectDbError([&] { d.SetServerParam("volumeid", 5); }, 10069, { "volumeid" });
    d.GetServerParam("timeout", value);
    EXPECT_EQ(value, "5");
    d.SetServerParam("TIMEOUT", 12);
    d.GetServerParam("timeout", value);
    EXPECT_EQ(value, "12");
    ExpectDbError([&] { d.SetServerParam("timeout", 0); }, 10069, { "timeout" });
    d.GetServerParam("version", value);
    EXPECT_FALSE(value.empty());
    ExpectDbError([&] { d.SetServerParam("version", 2); }, 10069, { "version" });
    ExpectDbError([&] { d.GetServerParam("nope", value); }, 10002, {});
    ExpectDbError([&] { d.SetServerParam("nope", 1); }, 10069, { "nope" });
}

// ---- cursors and bookmarks ----

TEST_F(DbDescState, CursorWalksWhileTheTablesPositionStays)
{
    // Puts the table on record 1 in custid order, so that the step to record 2 after the cursor's
    // walk shows that the two positions are separate.
    ASSERT_TRUE(d.MoveWithKey(DbDesc::kFirst, "custid", "customer"));
    int32_t cursor = -1;
    ASSERT_EQ(d.CursorCreate(cursor, "customer", "name"), 0);
    std::vector<std::string> names;
    for (bool ok = d.CursorOperation(cursor, "customer", 0); ok;
         ok = d.CursorOperation(cursor, "customer", 2)) {
        // Each successful operation leaves exactly one record in the list, replacing the one
        // before. It has to be fetched with MoveInList before its fields are read.
        EXPECT_EQ(d.GetListCount("customer"), 1);
        d.MoveInList(DbDesc::kFirst, "customer");
        names.push_back(d.GetFieldText("customer", "name"));
    }
    EXPECT_EQ(names, Strings({ "Kovacs Anna", "Kovacs Anna", "Nagy Eva", "Szabo Peter", "Toth Gabor" }));
    // The position stays on the last record: re-read it, step back.
    ASSERT_TRUE(d.CursorOperation(cursor, "customer", 4));
    d.MoveInList(DbDesc::kFirst, "customer");
    EXPECT_EQ(d.GetFieldText("customer", "name"), "Toth Gabor");
    ASSERT_TRUE(d.CursorOperation(cursor, "customer", 1));
    d.MoveInList(DbDesc::kFirst, "customer");
    EXPECT_EQ(d.GetFieldText("customer", "name"), "Szabo Peter");

    // The table's own current record never moved.
    ASSERT_TRUE(d.Move(DbDesc::kNext, "customer"));
    EXPECT_EQ(d.GetFieldText("customer", "custid"), "2");

    int32_t byId = -1;
    ASSERT_EQ(d.CursorCreate(byId, "customer", ""), 0);
    EXPECT_NE(byId, cursor);
    // Operation 3 goes to the last record, which is 5 because a cursor without a key follows the
    // identifiers. The operations used above are 0 first, 1 previous, 2 next and 4 the same record
    // again.
    ASSERT_TRUE(d.CursorOperation(byId, "customer", 3));
    d.MoveInList(DbDesc::kFirst, "customer");
    EXPECT_EQ(d.GetFieldText("customer", "custid"), "5");
    EXPECT_FALSE(d.CursorOperation(byId, "customer", 2));
    ExpectDbError([&] { d.CursorOperation(byId, "customer", 9); }, 10029, {});
    EXPECT_EQ(d.CursorDrop(byId), 0);
    // An operation on a dropped cursor raises the error, while dropping it again returns 10050 as
    // a value.
    ExpectDbError([&] { d.CursorOperation(byId, "customer", 0); }, 10050, {});
    EXPECT_EQ(d.CursorDrop(byId), 10050);
    EXPECT_EQ(d.CursorDrop(cursor), 0);
}

TEST_F(DbDescState, BookmarkReturnsToItsRecord)
{
    int32_t mark = -1;
    EXPECT_EQ(d.BookmarkCreate(mark, "orders"), 10002); // no current record yet
    d.SetFieldText("2", "customer", "custid");
    ASSERT_TRUE(d.FindRec("customer", "custid", true));
    ASSERT_EQ(d.BookmarkCreate(mark, "customer"), 0);
    ASSERT_TRUE(d.Move(DbDesc::kLast, "customer"));
    EXPECT_EQ(d.BookmarkOperation(mark, 0), 0);
    // Reads the record again after the return, since the fields were last filled from record 5.
    ASSERT_TRUE(d.ReadCurrent("customer", true));
    EXPECT_EQ(d.GetFieldText("customer", "custid"), "2");
    // The walk goes on from the marked record in custid order, so the next one is 3.
    ASSERT_TRUE(d.Move(DbDesc::kNext, "customer"));
    EXPECT_EQ(d.GetFieldText("customer", "custid"), "3");

    // Moved to the current record, which is then deleted.
    EXPECT_EQ(d.BookmarkOperation(mark, 1), 0);
    // Deletes record 3, on which the mark now stands. The mark itself survives: using it gives
    // 10063 until it is dropped, and 10050 afterwards.
    ASSERT_TRUE(d.DelRec("customer", true));
    EXPECT_EQ(d.BookmarkOperation(mark, 0), 10063);
    EXPECT_EQ(d.BookmarkOperation(mark, 5), 10029);
    EXPECT_EQ(d.BookmarkDrop(mark), 0);
    EXPECT_EQ(d.BookmarkOperation(mark, 0), 10050);
}

} // namespace
