// Archives of schemas of a PostgreSQL database and their restores, index rebuilds and the
// sizes of schemas. Each test works in a database of its own on the throw-away cluster, so
// that archive numbers start at 1; skipped without the server programs.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/schema/KvRecord.h"
#include "kvodbcli/schema/KvSchema.h"
#include "kvodbcli/storage/postgres/PgDatabase.h"
#include "kvodbcli/storage/postgres/PgMaintenance.h"
#include "kvodbcli/storage/postgres/PgSql.h"
#include "kvodbcli/storage/sqlite/KvSql.h"
#include "support/TempPgCluster.h"

using namespace kvodb;

namespace {

// In milliseconds, so ten minutes: a wait in these tests is meant to end because a lock is freed,
// not because the busy time ran out.
constexpr int kLongWait = 600000;

// Tests address tables by position, so table 0 is item and table 1 is note. The unique num is why
// inserts into item use distinct numbers.
const char* const kAlpha = R"(database ALPHA 11
table item
  field num l unique
  field tag c 8
table note
  field code l key
)";

// Shares the table name ITEM with ALPHA, so the same lock and count statements work on both
// schemas.
const char* const kBeta = R"(database BETA 12
table item
  field num l unique
)";

// A schema as the blob store might keep one: a sequence of its own that a default draws
// from, a serial column, a generated column, a named index and an unlogged table.
const char* const kBlobsSql
    = "CREATE SCHEMA kvo_blobs;"
      "CREATE SEQUENCE kvo_blobs.blob_ids START WITH 100;"
      "CREATE TABLE kvo_blobs.blobs(id int8 PRIMARY KEY DEFAULT nextval('kvo_blobs.blob_ids'),"
      " data bytea NOT NULL);"
      "CREATE TABLE kvo_blobs.notes(n serial PRIMARY KEY, body text NOT NULL,"
      " size int8 GENERATED ALWAYS AS (length(body)) STORED);"
      "CREATE INDEX notes_by_body ON kvo_blobs.notes(body);"
      "CREATE UNLOGGED TABLE kvo_blobs.scratch(id int8 GENERATED ALWAYS AS IDENTITY, v int8)";

// Works over two connections to the test's own database: session_ runs the code under test, while
// admin_ looks on from outside its transactions, sees what is committed and can poll the lock
// tables while session_ is blocked in a call.
class PgMaintenanceTest : public testing::Test {
protected:
    // On a skip pg_ stays null and no database is made. GoogleTest still calls TearDown then,
    // which relies on that null.
    void SetUp() override
    {
        std::string why;
        pg_ = kvotest::TempPgCluster::Shared(&why);
        if (!pg_)
            GTEST_SKIP() << why;
        static int serial = 0;
        // The process id keeps apart test processes that share the cluster, the serial the tests
        // within one process: the first test of process 4711 gets maint_4711_1.
        database_ = "maint_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
        PgConn admin;
        admin.Connect(pg_->ConnInfo());
        // PostgreSQL refuses CREATE DATABASE inside a transaction block, so this is a plain
        // statement on a short-lived connection to the cluster's existing database.
        admin.Exec("CREATE DATABASE " + QuoteIdent(database_), PgWork::Write);
        session_ = NewSession();
        admin_ = std::make_unique<PgConn>();
        admin_->Connect(ConnInfo());
    }

    void TearDown() override
    {
        if (!pg_)
            return;
        // The fixture's own connections go first, then the drop is sent from another database,
        // since a session cannot drop the one it is connected to. FORCE ends sessions that are
        // still connected, and IF EXISTS covers a SetUp that failed before the database was made.
        session_.reset();
        admin_.reset();
        PgConn admin;
        admin.Connect(pg_->ConnInfo());
        admin.Exec("DROP DATABASE IF EXISTS " + QuoteIdent(database_) + " WITH (FORCE)", PgWork::Write);
    }

    std::string ConnInfo() const { return pg_->ConnInfo(database_); }

    // Each call makes a separate session, so its locks conflict with those of session_. That is
    // how the tests get one side to wait for the other; a small busyMs makes that wait give up
    // early.
    std::shared_ptr<PgSession> NewSession(int busyMs = kLongWait) const
    {
        auto s = std::make_shared<PgSession>(ConnInfo());
        s->SetBusyTimeout(busyMs);
        return s;
    }

    // The schema's name comes from the text and is also the name of the PostgreSQL schema, which
    // is why the tests can query "ALPHA"."T_ITEM" directly.
    SchemaDef Create(const char* text) const
    {
        SchemaDef schema = ParseSchema(text, "maint.kvs");
        PgDatabase::Create(*session_, schema, text);
        return schema;
    }

    // Sets just the first field, an integer in each table used here; the remaining bytes stay
    // zero.
    static std::vector<uint8_t> Image(const TableDef& t, int64_t num)
    {
        std::vector<uint8_t> data(static_cast<std::size_t>(t.dataSize), 0);
        SetFieldInt(t.fields[0], data.data(), num);
        return data;
    }

    // Returns the identifier the store gave the record, which the tests compare with the expected
    // next value of the sequence.
    static int64_t Insert(RecordStore& s, int table, int64_t num)
    {
        const std::vector<uint8_t> data = Image(s.Schema().tables[static_cast<std::size_t>(table)], num);
        return s.Insert(table, data.data());
    }

    // Databases opened this way share session_ and therefore its transaction: a Begin on one puts
    // the whole session into a transaction, which PgArchive and PgRestoreArchive refuse.
    std::unique_ptr<PgDatabase> Open(const std::string& name) const
    {
        return PgDatabase::Open(session_, name, kLongWait);
    }

    // Runs on admin_, so it does not see what an open transaction of session_ has written. It is
    // passed as a write because callers also send INSERT ... RETURNING.
    PgResult Sql(const std::string& sql) const
    {
        PgParams none;
        return admin_->Query(sql, none, PgWork::Write);
    }

    // Reads the first column of the first row as an int8, so a query whose result has another type
    // must cast it, as the one for the serial column n does.
    int64_t Number(const std::string& sql) const { return Sql(sql).Int(0, 0); }

    // Everything in a schema: its relations by name and kind, and every table's rows.
    std::string Dump(const std::string& schema) const
    {
        // The schema name is a value in the catalogue query and goes in as a parameter; in the
        // FROM clause further down it is an identifier and has to be quoted instead.
        PgParams p;
        p.Text(schema);
        // Kind and persistence form two letters: rp is a permanent table, ru an unlogged one, ip
        // an index, Sp a sequence. A restore that lost an index or made an unlogged table
        // permanent therefore changes the dump.
        PgResult r = admin_->Query(
            "SELECT c.relname::text, c.relkind::text || c.relpersistence::text FROM pg_class c"
            " JOIN pg_namespace n ON n.oid = c.relnamespace"
            " WHERE n.nspname = $1::text ORDER BY c.relname",
            p, PgWork::Read);
        std::string out;
        for (int i = 0; i < r.Rows(); ++i) {
            const std::string name = r.Text(i, 0);
            out += name + " " + r.Text(i, 1) + "\n";
            // Indexes and sequences add their name and kind but no content. The position of a
            // sequence is thus not part of a dump, and tests check it by inserting and looking at
            // the identifier.
            if (r.Text(i, 1)[0] != 'r')
                continue;
            // Rows are sorted by their text, so physical order does not matter after a copy. The
            // notes 'one' and 'three' give (1,one,3);(2,three,5). string_agg over no rows is NULL,
            // which coalesce turns into an empty line.
            PgResult rows = Sql("SELECT coalesce(string_agg(t::text, ';' ORDER BY t::text), '') FROM "
                + QuoteIdent(schema) + "." + QuoteIdent(name) + " t");
            out += "  " + rows.Text(0, 0) + "\n";
        }
        return out;
    }

    // Exceptions of other types pass through and fail the test, so kOk means that the action
    // returned normally.
    static int32_t CodeOf(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const KvodbError& e) {
            return e.GetCode();
        }
        return kOk;
    }

    kvotest::TempPgCluster* pg_ = nullptr;
    std::string database_;
    std::shared_ptr<PgSession> session_;
    std::unique_ptr<PgConn> admin_;
};

// Compares dumps taken before the archive with dumps after each restore, then inserts into the
// restored schemas to check what a dump does not show: where the sequences stand and whether
// defaults and generated columns still work.
TEST_F(PgMaintenanceTest, RestoreGivesTheSchemasAsArchivedAndIdsGoOnAfterThem)
{
    Create(kAlpha);
    Create(kBeta);
    admin_->Exec(kBlobsSql, PgWork::Write);
    {
        auto alpha = Open("ALPHA");
        auto beta = Open("BETA");
        for (int64_t num : { 1, 2, 3 })
            (void)Insert(*alpha, 0, num);
        // A record inserted and deleted: its identifier is used up.
        ASSERT_TRUE(alpha->Delete(0, Insert(*alpha, 0, 4)));
        (void)Insert(*alpha, 1, 7);
        (void)Insert(*beta, 0, 5);
        // Removed again after the archive is made, so finding it after a restore shows that marks
        // come back with the schema.
        alpha->AddCommitMark("m1");
    }
    // Uses up blob ids 100 and 101, note numbers 1 and 2 and scratch id 1. The inserts after a
    // restore must therefore get 102, 3 and 2.
    admin_->Exec("INSERT INTO kvo_blobs.scratch(v) VALUES (7);"
                 "INSERT INTO kvo_blobs.blobs(data) VALUES ('\\x01'), ('\\x02');"
                 "INSERT INTO kvo_blobs.notes(body) VALUES ('one'), ('three')",
        PgWork::Write);
    const std::vector<std::string> schemas = { "ALPHA", "BETA", "kvo_blobs" };
    std::map<std::string, std::string> archived;
    for (const std::string& s : schemas)
        archived[s] = Dump(s);

    ASSERT_EQ(PgArchive(*session_, schemas), 1);
    EXPECT_EQ(PgArchiveNumbers(*session_), (std::vector<int32_t> { 1 }));

    // Changes of every kind after the archive.
    {
        auto alpha = Open("ALPHA");
        auto beta = Open("BETA");
        // Record 1 gets num 20 in place of 1. Together with the calls below this covers update,
        // delete, insert, truncate and a removed mark.
        const std::vector<uint8_t> changed = Image(alpha->Schema().tables[0], 20);
        ASSERT_TRUE(alpha->Update(0, 1, changed.data()));
        ASSERT_TRUE(alpha->Delete(0, 2));
        (void)Insert(*alpha, 0, 30);
        alpha->Truncate(1);
        alpha->RemoveCommitMark("m1");
        (void)Insert(*beta, 0, 6);
    }
    admin_->Exec(
        "DELETE FROM kvo_blobs.blobs WHERE id = 100; INSERT INTO kvo_blobs.blobs(data) VALUES ('\\x03');"
        "UPDATE kvo_blobs.notes SET body = 'two' WHERE n = 1; DROP INDEX kvo_blobs.notes_by_body",
        PgWork::Write);
    // Guards the comparisons below: if the changes did not show in a dump, equality after the
    // restore would prove nothing.
    ASSERT_NE(Dump("ALPHA"), archived["ALPHA"]);

    // Restored twice: the archive stays as it was, and the copies draw from sequences of
    // their own.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("restore " + std::to_string(round));
        // The second round replaces what the first one inserted. The identifiers expected are the
        // same in both rounds; a sequence shared with the archive would have moved on, giving 103
        // instead of 102 for the blob.
        PgRestoreArchive(*session_, 1, schemas);
        for (const std::string& s : schemas)
            EXPECT_EQ(Dump(s), archived[s]) << s;
        auto alpha = Open("ALPHA");
        EXPECT_TRUE(alpha->HasCommitMark("m1"));
        EXPECT_EQ(Insert(*alpha, 0, 40 + round), 5); // after 4, which the archive had used up
        EXPECT_EQ(Insert(*Open("BETA"), 0, 50), 2);
        EXPECT_EQ(Number("INSERT INTO kvo_blobs.blobs(data) VALUES ('\\x04') RETURNING id"), 102);
        EXPECT_EQ(Number("INSERT INTO kvo_blobs.notes(body) VALUES ('four') RETURNING n::int8"), 3);
        // The length of 'four', computed by the server: the restored column is still a generated
        // one and not a plain copy of values.
        EXPECT_EQ(Number("SELECT size FROM kvo_blobs.notes WHERE n = 3"), 4);
        EXPECT_EQ(Number("INSERT INTO kvo_blobs.scratch(v) VALUES (8) RETURNING id"), 2);
    }
    EXPECT_EQ(PgArchiveNumbers(*session_), (std::vector<int32_t> { 1 }));
    // The next archive takes the next number and holds what is there now.
    const std::string now = Dump("BETA");
    // Holds BETA alone, with the records 5 and 50. Record 60 is added afterwards and has to be
    // gone after the restore of archive 2.
    ASSERT_EQ(PgArchive(*session_, { "BETA" }), 2);
    EXPECT_EQ(PgArchiveNumbers(*session_), (std::vector<int32_t> { 1, 2 }));
    (void)Insert(*Open("BETA"), 0, 60);
    PgRestoreArchive(*session_, 2, { "BETA" });
    EXPECT_EQ(Dump("BETA"), now);
}

// One transaction writes a record to both schemas, and the archive must show it in both or in
// neither. The hard case has the commit fall between the copying of ALPHA and of BETA, so both
// copies must come from one snapshot.
TEST_F(PgMaintenanceTest, AWriterCommittingWhileTheArchiveIsMadeIsWhollyInItOrNotAtAll)
{
    Create(kAlpha);
    Create(kBeta);
    struct Case {
        const char* name;
        bool commitsFirst; // before the archive begins, else while it waits for a table
        // Counted on top of the rows that were there before the case.
        int64_t rows; // in each table of the archive
    };
    const Case cases[] = {
        { "committed before the archive", true, 1 },
        { "committed while the archive runs", false, 0 },
    };
    // Rows in each live table when a case starts. It also keeps num unique: the first case writes
    // 100, the second 101.
    int64_t before = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto writer = NewSession();
        // Both databases are opened on the writer's session, so they take part in one transaction,
        // which commits when the second of them does.
        auto alpha = PgDatabase::Open(writer, "ALPHA", kLongWait);
        auto beta = PgDatabase::Open(writer, "BETA", kLongWait);
        alpha->Begin();
        beta->Begin();
        (void)Insert(*alpha, 0, 100 + before);
        (void)Insert(*beta, 0, 100 + before);
        int32_t n = 0;
        if (k.commitsFirst) {
            beta->Commit();
            alpha->Commit();
            n = PgArchive(*session_, { "ALPHA", "BETA" });
        } else {
            // The writer holds BETA's table until it commits: the archive, which copies
            // ALPHA first, waits there.
            writer->Conn().Exec("LOCK TABLE \"BETA\".\"T_ITEM\" IN ACCESS EXCLUSIVE MODE", PgWork::Write);
            // The archive occupies session_ on another thread, so this thread keeps to admin_ and
            // the writer until the future is read.
            auto archive = std::async(std::launch::async, [this] {
                return PgArchive(*session_, { "ALPHA", "BETA" });
            });
            for (;;) {
                if (Number("SELECT count(*)::int8 FROM pg_locks WHERE NOT granted AND locktype = 'relation'"
                           " AND relation = '\"BETA\".\"T_ITEM\"'::regclass")
                    > 0)
                    break;
                // Paces the polling and also ends it: an archive that finished without waiting
                // would leave the loop without an end. The rollbacks come before FAIL because that
                // returns from the test.
                if (archive.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
                    beta->Rollback();
                    alpha->Rollback();
                    FAIL() << "the archive did not wait for the table";
                }
            }
            // The table lock goes with the second commit. The archive then reads BETA after the
            // commit but must still show it as it was before, like ALPHA.
            beta->Commit();
            alpha->Commit();
            n = archive.get();
        }
        // Archive 1 holds 0 + 1 rows in each table. The second case starts with 1 row and its
        // archive holds 1 + 0, although the live tables end with 2.
        for (const char* db : { "ALPHA", "BETA" })
            EXPECT_EQ(Number("SELECT count(*)::int8 FROM "
                          + QuoteIdent("kvo_archive_" + std::to_string(n) + "_" + db) + ".\"T_ITEM\""),
                before + k.rows)
                << db;
        before = Number("SELECT count(*)::int8 FROM \"ALPHA\".\"T_ITEM\"");
    }
}

// The first archive is stopped half way by a table lock, and the second must then queue behind it
// on an advisory lock rather than take the same number.
TEST_F(PgMaintenanceTest, ArchivesMadeAtOnceTakeNumbersOneAfterTheOther)
{
    Create(kAlpha);
    (void)Insert(*Open("ALPHA"), 0, 1);
    // Has to be asked before the archive starts, because the session's connection is busy on
    // another thread from then on.
    auto backendOf = [](PgSession& s) {
        PgParams none;
        return s.Conn().Query("SELECT pg_backend_pid()::int8", none, PgWork::Read).Int(0, 0);
    };
    // The kind of lock the server process is seen waiting for; empty when the call ended
    // first.
    auto waitingFor = [this](int64_t backend, std::future<int32_t>& call) {
        for (;;) {
            PgParams p;
            p.Int(backend);
            // The parameter is bound as an int8, while pid is an int4, hence the double cast.
            PgResult r = admin_->Query(
                "SELECT locktype::text FROM pg_locks WHERE NOT granted AND pid = $1::int8::int4", p,
                PgWork::Read);
            if (r.Rows() > 0)
                return r.Text(0, 0);
            // Without this a call that did not have to wait would keep the loop going for good;
            // the empty string makes the comparison below fail instead.
            if (call.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready)
                return std::string();
        }
    };
    // A holder of ALPHA's table keeps the first archive waiting half made; the second
    // waits for its turn to number.
    auto holder = NewSession();
    // LOCK TABLE needs a transaction to live in. This lock conflicts even with plain reads and
    // lasts until the ROLLBACK below.
    holder->Conn().Exec("BEGIN; LOCK TABLE \"ALPHA\".\"T_ITEM\" IN ACCESS EXCLUSIVE MODE", PgWork::Write);
    const int64_t firstBackend = backendOf(*session_);
    auto first = std::async(std::launch::async, [this] { return PgArchive(*session_, { "ALPHA" }); });
    // The second archive is started once the first is seen waiting, which fixes the order of the
    // two and so the numbers 1 and 2.
    const std::string firstWaits = waitingFor(firstBackend, first);
    auto other = NewSession();
    const int64_t secondBackend = backendOf(*other);
    auto second = std::async(std::launch::async, [&other] { return PgArchive(*other, { "ALPHA" }); });
    const std::string secondWaits = waitingFor(secondBackend, second);
    // Frees the first archive, whose end lets the second go on. It must come before the futures
    // are read, or get would wait for a lock that this thread holds.
    holder->Conn().Exec("ROLLBACK", PgWork::Write);
    EXPECT_EQ(firstWaits, "relation");
    EXPECT_EQ(secondWaits, "advisory");
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(second.get(), 2);
    EXPECT_EQ(PgArchiveNumbers(*session_), (std::vector<int32_t> { 1, 2 }));
    EXPECT_EQ(Dump("kvo_archive_1_ALPHA"), Dump("kvo_archive_2_ALPHA"));
}

// Runs a table of calls that must fail with a given code, and after each one compares dumps,
// archive numbers and the session's state with those from before.
TEST_F(PgMaintenanceTest, RefusedCallsChangeNothing)
{
    Create(kAlpha);
    (void)Insert(*Open("ALPHA"), 0, 1);
    // Taken between the two inserts, so the live schema and the archive differ and a restore that
    // went through by mistake would show in the dump.
    ASSERT_EQ(PgArchive(*session_, { "ALPHA" }), 1);
    (void)Insert(*Open("ALPHA"), 0, 2);
    // One schema for each kind of object that makes an archive fail: a view, a foreign key and a
    // trigger.
    admin_->Exec(
        "CREATE SCHEMA \"VIEWS\"; CREATE VIEW \"VIEWS\".v AS SELECT 1 AS one;"
        "CREATE SCHEMA \"KEYS\"; CREATE TABLE \"KEYS\".a(id int8 PRIMARY KEY);"
        "CREATE TABLE \"KEYS\".b(a int8 REFERENCES \"KEYS\".a(id));"
        "CREATE SCHEMA \"TRIGGERS\"; CREATE TABLE \"TRIGGERS\".t(id int8);"
        "CREATE FUNCTION \"TRIGGERS\".f() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END';"
        "CREATE TRIGGER g BEFORE INSERT ON \"TRIGGERS\".t FOR EACH ROW EXECUTE FUNCTION \"TRIGGERS\".f()",
        PgWork::Write);
    const std::string live = Dump("ALPHA");
    const std::string archive = Dump("kvo_archive_1_ALPHA");
    const std::string views = Dump("VIEWS");

    // Where a list mixes good and bad names, the archive cases put ALPHA first, so a copy made
    // before the refusal and left behind would show up in the archive numbers.
    const struct {
        const char* name;
        std::function<void()> call;
        int32_t code;
    } cases[] = {
        { "restore of an archive there is not", [this] { PgRestoreArchive(*session_, 2, { "ALPHA" }); },
            kNoFolder },
        { "restore of archive 0", [this] { PgRestoreArchive(*session_, 0, { "ALPHA" }); }, kNoFolder },
        { "restore of archive -1", [this] { PgRestoreArchive(*session_, -1, { "ALPHA" }); }, kNoFolder },
        { "restore over an archive's schema",
            [this] {
                PgRestoreArchive(*session_, 1, { "ALPHA", "kvo_archive_1_ALPHA" });
            },
            kMissingParameter },
        { "restore beside a schema of the archive left out of those replaced",
            [this] { PgRestoreArchive(*session_, 1, { "VIEWS" }); }, kMissingParameter },
        { "archive of nothing", [this] { (void)PgArchive(*session_, {}); }, kMissingParameter },
        { "archive of a schema given twice",
            [this] {
                (void)PgArchive(*session_, { "ALPHA", "ALPHA" });
            },
            kMissingParameter },
        { "archive of an archive", [this] { (void)PgArchive(*session_, { "kvo_archive_1_ALPHA" }); },
            kMissingParameter },
        { "archive of a schema there is not",
            [this] {
                (void)PgArchive(*session_, { "ALPHA", "GAMMA" });
            },
            kUnknownDatabase },
        { "archive of a name that needs quoting",
            [this] {
                (void)PgArchive(*session_, { "ALPHA", "A\"; DROP SCHEMA \"ALPHA" });
            },
            kUnknownDatabase },
        { "archive of a schema with a view",
            [this] {
                (void)PgArchive(*session_, { "ALPHA", "VIEWS" });
            },
            kServerError },
        { "archive of a schema with a foreign key",
            [this] {
                (void)PgArchive(*session_, { "ALPHA", "KEYS" });
            },
            kServerError },
        { "archive of a schema with a trigger",
            [this] {
                (void)PgArchive(*session_, { "ALPHA", "TRIGGERS" });
            },
            kServerError },
        { "archive inside an open transaction",
            [this] {
                auto alpha = Open("ALPHA");
                alpha->Begin();
                // The code is caught here so that the rollback runs first; the transaction would
                // otherwise still be open when the loop checks the session.
                const int32_t code = CodeOf([this] { (void)PgArchive(*session_, { "ALPHA" }); });
                alpha->Rollback();
                // Thrown again for the CodeOf of the loop. If the call was accepted nothing is
                // thrown, and the loop sees kOk and fails the case.
                if (code != kOk)
                    throw KvodbError(code, "refused", KVO_POS);
            },
            kTransactionActive },
        { "restore inside an open transaction",
            [this] {
                auto alpha = Open("ALPHA");
                alpha->Begin();
                const int32_t code = CodeOf([this] { PgRestoreArchive(*session_, 1, { "ALPHA" }); });
                alpha->Rollback();
                if (code != kOk)
                    throw KvodbError(code, "refused", KVO_POS);
            },
            kTransactionActive },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CodeOf(c.call), c.code);
        EXPECT_FALSE(session_->InTransaction());
        EXPECT_EQ(Dump("ALPHA"), live);
        EXPECT_EQ(Dump("kvo_archive_1_ALPHA"), archive);
        EXPECT_EQ(Dump("VIEWS"), views);
        EXPECT_EQ(PgArchiveNumbers(*session_), (std::vector<int32_t> { 1 }));
    }
    // The session is fit for work after all that.
    PgRestoreArchive(*session_, 1, { "ALPHA" });
    EXPECT_EQ(Dump("ALPHA"), archive);
}

// Another session blocks BETA while a restore of ALPHA and BETA has 50 ms to get its locks. After
// the timeout both schemas must be as they were, and the same session must succeed once the block
// is gone.
TEST_F(PgMaintenanceTest, RestoreWaitsForTheLocksWithinTheBusyTimeAndUndoesAllOnATimeout)
{
    Create(kAlpha);
    Create(kBeta);
    // Both schemas are still empty here, so a completed restore shows as a count of 0.
    ASSERT_EQ(PgArchive(*session_, { "ALPHA", "BETA" }), 1);
    const struct {
        const char* name;
        // Holds BETA on a connection of another session until the returned call.
        std::function<std::function<void()>(std::shared_ptr<PgSession>)> hold;
    } cases[] = {
        // In a transaction of BETA that has written nothing yet: only the write lock keeps
        // the restore out.
        { "a transaction holding the write lock",
            [](std::shared_ptr<PgSession> s) {
                // A shared_ptr because std::function needs a copyable callable. The captured
                // pointer also keeps the database, and with it the lock, alive until the release.
                std::shared_ptr<PgDatabase> beta = PgDatabase::Open(s, "BETA", kLongWait);
                beta->Begin();
                return std::function<void()>([beta] { beta->Rollback(); });
            } },
        // A reader's transaction keeps the table: ALPHA is dropped already when the restore
        // gives up on BETA's.
        { "a transaction that has read a table",
            [](std::shared_ptr<PgSession> s) {
                PgParams none;
                // Without an open transaction the lock taken by the SELECT would be gone as soon
                // as the statement ended.
                s->Conn().Exec("BEGIN", PgWork::Read);
                (void)s->Conn().Query("SELECT count(*) FROM \"BETA\".\"T_ITEM\"", none, PgWork::Read);
                return std::function<void()>([s] { s->Conn().Exec("ROLLBACK", PgWork::Read); });
            } },
    };
    // Each case can insert num 1 again because the restore that ends the case before it leaves the
    // tables empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)Insert(*Open("ALPHA"), 0, 1);
        (void)Insert(*Open("BETA"), 0, 1);
        const std::string alpha = Dump("ALPHA");
        const std::string beta = Dump("BETA");
        std::function<void()> release = c.hold(NewSession());
        auto impatient = NewSession(50);
        EXPECT_EQ(CodeOf([&] { PgRestoreArchive(*impatient, 1, { "ALPHA", "BETA" }); }), kTimeout);
        EXPECT_FALSE(impatient->InTransaction());
        // The dump can read BETA while it is held, since neither holder takes a lock that keeps
        // readers out.
        EXPECT_EQ(Dump("ALPHA"), alpha);
        EXPECT_EQ(Dump("BETA"), beta);
        release();
        PgRestoreArchive(*impatient, 1, { "ALPHA", "BETA" });
        EXPECT_EQ(Number("SELECT count(*)::int8 FROM \"ALPHA\".\"T_ITEM\""), 0);
        EXPECT_EQ(Number("SELECT count(*)::int8 FROM \"BETA\".\"T_ITEM\""), 0);
    }
}

// REINDEX writes an index into a new file, so comparing relfilenode before and after tells which
// indexes were rebuilt and which were left alone.
TEST_F(PgMaintenanceTest, ReindexRebuildsTheTablesAskedFor)
{
    Create(kAlpha);
    {
        auto alpha = Open("ALPHA");
        (void)Insert(*alpha, 0, 1);
        (void)Insert(*alpha, 1, 1);
    }
    // The files of every index of the schema, by index name.
    auto files = [this] {
        PgResult r = Sql("SELECT ic.relname::text, ic.relfilenode::int8 FROM pg_index i"
                         " JOIN pg_class ic ON ic.oid = i.indexrelid JOIN pg_class t ON t.oid = i.indrelid"
                         " WHERE t.relnamespace = '\"ALPHA\"'::regnamespace");
        std::map<std::string, int64_t> out;
        for (int i = 0; i < r.Rows(); ++i)
            out[r.Text(i, 0)] = r.Int(i, 1);
        return out;
    };
    // The regclass text comes out quoted and with its schema, which is not on the search path;
    // that is the spelling used for rebuilt in the cases.
    auto tableOf = [this](const std::string& index) {
        PgParams p;
        p.Text("\"ALPHA\"." + QuoteIdent(index));
        return admin_
            ->Query("SELECT indrelid::regclass::text FROM pg_index WHERE indexrelid = $1::text::regclass", p,
                PgWork::Read)
            .Text(0, 0);
    };
    const struct {
        const char* table;
        const char* rebuilt; // the table whose indexes get new files; empty: all
    } cases[] = {
        { "ITEM", "\"ALPHA\".\"T_ITEM\"" },
        { "NOTE", "\"ALPHA\".\"T_NOTE\"" },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        const auto before = files();
        // Makes sure there are indexes to compare; with an empty map the loop below would pass
        // without checking.
        ASSERT_GE(before.size(), 5u);
        PgReindex(*session_, "ALPHA", c.table);
        const auto after = files();
        ASSERT_EQ(after.size(), before.size());
        for (const auto& [index, file] : before) {
            const bool rebuilt = *c.rebuilt == '\0' || tableOf(index) == c.rebuilt;
            // Checked both ways: for ITEM the indexes of T_ITEM must have new files and those of
            // T_NOTE must keep theirs.
            EXPECT_EQ(after.at(index) != file, rebuilt) << index;
        }
    }
    // Inside an open transaction it goes with its rollback.
    auto alpha = Open("ALPHA");
    alpha->Begin();
    // Read on admin_ before the rebuild, so it holds the committed files that the rollback has to
    // bring back.
    const auto before = files();
    PgReindex(*session_, "ALPHA", "ITEM");
    EXPECT_TRUE(session_->InTransaction());
    alpha->Rollback();
    EXPECT_EQ(files(), before);

    EXPECT_EQ(CodeOf([this] { PgReindex(*session_, "GAMMA", ""); }), kUnknownDatabase);
    EXPECT_EQ(CodeOf([this] { PgReindex(*session_, "ALPHA", "missing"); }), kBadTable);
    // The quote in the name must not end the identifier: the text is just a table that does not
    // exist, and the check at the end shows that the schema is still there.
    EXPECT_EQ(CodeOf([this] { PgReindex(*session_, "ALPHA", "ITEM\"; DROP SCHEMA \"ALPHA"); }), kBadTable);
    EXPECT_EQ(CodeOf([this] { PgReindex(*session_, "ALPHA", "kvo_meta"); }), kBadTable);
    EXPECT_EQ(
        CodeOf([this] { PgReindex(*session_, "ALPHA", "item"); }), kBadTable); // names as TableDef has them
    EXPECT_TRUE(PgDatabase::Exists(*session_, "ALPHA"));
}

TEST_F(PgMaintenanceTest, SchemaBytesCountTablesAndIndexes)
{
    Create(kAlpha);
    admin_->Exec("CREATE SCHEMA \"EMPTY\"", PgWork::Write);
    // A schema without relations has size 0, unlike one that does not exist, which is an error.
    EXPECT_EQ(PgSchemaBytes(*session_, "EMPTY"), 0);
    const int64_t empty = PgSchemaBytes(*session_, "ALPHA");
    // The tables and indexes of the schema, counted here by the server's own measure.
    const int64_t byParts
        = Number("SELECT sum(pg_table_size(c.oid) + pg_indexes_size(c.oid))::int8 FROM pg_class c"
                 " WHERE c.relnamespace = '\"ALPHA\"'::regnamespace AND c.relkind = 'r'");
    // A lower bound, because the query counts ordinary tables with their indexes and leaves out
    // other relations a schema can hold, such as sequences.
    EXPECT_GE(empty, byParts);
    EXPECT_GT(byParts, 0);
    {
        auto alpha = Open("ALPHA");
        // One transaction around the 2000 inserts saves a commit for each record.
        alpha->Begin();
        for (int64_t num = 0; num < 2000; ++num)
            (void)Insert(*alpha, 0, num);
        alpha->Commit();
    }
    // At least 16000 bytes more, at eight bytes a record. This is a low bound, as the header of a
    // PostgreSQL row alone takes more than that.
    EXPECT_GT(PgSchemaBytes(*session_, "ALPHA"), empty + 2000 * 8);
    EXPECT_EQ(CodeOf([this] { (void)PgSchemaBytes(*session_, "GAMMA"); }), kUnknownDatabase);
}

} // namespace
