/*
 * Keeps blobs in the schema kvo_blobs of a PostgreSQL database: one row with the size of each
 * blob, its bytes in numbered chunk rows, a sequence for identifiers and a table of commit marks.
 * The constructor makes the schema when it is absent. Changes to rows go through Write, which
 * makes them all or nothing, either in a transaction of their own or under a savepoint of the one
 * the session has open. Run prepares a statement at its first use and executes it. Most methods
 * fill the one shared params_, so each clears it before setting its own values.
 */
#include "kvodbcli/storage/postgres/PgBlobStore.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "kvodbcli/KvodbError.h"

namespace kvodb {

// The value of an Op is the index of its text in kSql and of its flag in prepared_, and the end of
// its statement name. Both lists must keep the same order: Size is 6 and takes the seventh text.
enum class PgBlobStore::Op : int {
    NewId,
    InsertBlob,
    InsertChunk,
    SetSize,
    DeleteBlob,
    DeleteChunks,
    Size,
    ReadChunks,
    AddMark,
    HasMark,
    Marks,
    RemoveMark,
};

namespace {

[[noreturn]] void Fail(int32_t code, const std::string& what)
{
    throw KvodbError(code, what, KVO_POS);
}

const char* Sql(int op)
{
    // The casts fix the parameter types on the server. ON CONFLICT DO NOTHING lets a mark be added
    // twice without an error, which would otherwise abort the transaction around it.
    static const char* const kSql[] = {
        "SELECT nextval('kvo_blobs.ids')",
        "INSERT INTO kvo_blobs.blob(id, size) VALUES($1::int8, $2::int8)",
        "INSERT INTO kvo_blobs.chunk(blob, n, data) VALUES($1::int8, $2::int8, $3::bytea)",
        "UPDATE kvo_blobs.blob SET size = $2::int8 WHERE id = $1::int8",
        "DELETE FROM kvo_blobs.blob WHERE id = $1::int8",
        "DELETE FROM kvo_blobs.chunk WHERE blob = $1::int8",
        "SELECT size FROM kvo_blobs.blob WHERE id = $1::int8",
        "SELECT n, data FROM kvo_blobs.chunk WHERE blob = $1::int8 AND n BETWEEN $2::int8 AND $3::int8 ORDER BY n",
        "INSERT INTO kvo_blobs.commits(mark) VALUES($1::text) ON CONFLICT DO NOTHING",
        "SELECT 1 FROM kvo_blobs.commits WHERE mark = $1::text",
        "SELECT mark FROM kvo_blobs.commits ORDER BY mark",
        "DELETE FROM kvo_blobs.commits WHERE mark = $1::text",
    };
    return kSql[op];
}

// Chunks read per statement: a read of any length holds no more than this in a result.
constexpr int64_t kReadBatch = 16;

// The key of the advisory lock under which the schema is made (a fixed number, apart from
// the FNV-1a hashes that key the databases' write locks).
constexpr int64_t kSchemaLockKey = 0x6b766f626c6f6273; // "kvoblobs"

// Asks the catalog instead of reading kvo_blobs itself: a query on a missing table is an error,
// and inside an open transaction it would abort that transaction.
bool SchemaMade(PgConn& c)
{
    PgParams none;
    // The sequence is made last: with it, the rest is there.
    return c.Query("SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                   "WHERE n.nspname = 'kvo_blobs' AND c.relname = 'ids'",
                    none, PgWork::Read)
               .Rows()
        > 0;
}

// Makes the schema on a connection outside any transaction, all or nothing.
void MakeSchema(PgConn& c)
{
    try {
        // The advisory lock is bound to the transaction, so COMMIT or ROLLBACK releases it without
        // a call of its own.
        c.Exec("BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(kSchemaLockKey) + ")", PgWork::Write);
        // Looked up again under the lock: of two stores that both found no schema, the second
        // waits until the first has committed and then has nothing to make. IF NOT EXISTS alone
        // can still collide when two sessions create the same object at once.
        if (!SchemaMade(c)) {
            // The chunks are stored as they come (STORAGE EXTERNAL): blobs are mostly
            // compressed already, and a try at compressing each chunk costs more than it gives.
            c.Exec("CREATE SCHEMA IF NOT EXISTS kvo_blobs;"
                   "CREATE TABLE IF NOT EXISTS kvo_blobs.blob(id int8 PRIMARY KEY, size int8 NOT NULL);"
                   "CREATE TABLE IF NOT EXISTS kvo_blobs.chunk(blob int8 NOT NULL, n int8 NOT NULL,"
                   " data bytea NOT NULL, PRIMARY KEY(blob, n));"
                   "ALTER TABLE kvo_blobs.chunk ALTER COLUMN data SET STORAGE EXTERNAL;"
                   "CREATE TABLE IF NOT EXISTS kvo_blobs.commits(mark text COLLATE \"C\" PRIMARY KEY);"
                   "CREATE SEQUENCE IF NOT EXISTS kvo_blobs.ids AS int4 MINVALUE 1 MAXVALUE 2147483647"
                   " START 1 NO CYCLE",
                PgWork::Write);
        }
        PgParams none;
        if (c.Query("COMMIT", none, PgWork::Write).Tag() != "COMMIT")
            Fail(kWriteError, "the PostgreSQL server rolled the blob schema back");
    } catch (...) {
        // A COMMIT that ended as a rollback has closed the transaction already; only one still
        // open needs the ROLLBACK. The first error is the one that goes on to the caller.
        if (c.InTransaction()) {
            try {
                c.Exec("ROLLBACK", PgWork::Write);
            } catch (const KvodbError&) {
                // The connection is gone, and with it the transaction.
            }
        }
        throw;
    }
}

} // namespace

// Stores a blob's chunks in order.
class PgBlobStore::ChunkWriter : public BlobChunkCutter<PgBlobStore::ChunkWriter> {
public:
    ChunkWriter(PgBlobStore& store, int32_t blobId)
        : BlobChunkCutter(static_cast<std::size_t>(kChunk))
        , store_(store)
        , blobId_(blobId)
    {
    }
    // Numbers the chunks from 0 in the order they come. Read looks for a byte in chunk offset /
    // kChunk, so each chunk before the last must hold exactly kChunk bytes. This overwrites the
    // store's params_, so a caller must have sent its own parameters before it adds data.
    void Store(const uint8_t* data, std::size_t count)
    {
        PgParams& p = store_.params_;
        p.Clear();
        p.Int(blobId_).Int(next_++).Bytes(data, count);
        (void)store_.Run(Op::InsertChunk, p, PgWork::Write);
    }

private:
    PgBlobStore& store_;
    int32_t blobId_;
    int64_t next_ = 0;
};

PgBlobStore::PgBlobStore(std::shared_ptr<PgSession> session, int busyMs)
    : session_(std::move(session))
    , prefix_(session_->NewStatementPrefix() + "blob_")
{
    session_->SetBusyTimeout(busyMs);
    PgConn& c = Conn();
    if (SchemaMade(c))
        return;
    if (!c.InTransaction()) {
        MakeSchema(c);
        session_->Ended();
        return;
    }
    // Made inside the open transaction, the schema would go with its rollback.
    PgConn own;
    // A second connection commits the schema by itself, whatever becomes of the session's
    // transaction.
    own.Connect(session_->ConnInfo());
    MakeSchema(own);
}

// Only a transaction joined by Begin can still be open here; those that Write starts end within
// the call.
PgBlobStore::~PgBlobStore()
{
    if (joined_)
        session_->LeaveRolledBack();
}

PgResult PgBlobStore::Run(Op op, PgParams& params, PgWork work)
{
    const auto i = static_cast<std::size_t>(op);
    // The prefix comes from the session, whose connection other stores may share, and keeps the
    // names apart; ReadChunks is the prefix followed by 7.
    const std::string name = prefix_ + std::to_string(i);
    if (!prepared_[i]) {
        Conn().Prepare(name, Sql(static_cast<int>(i)), work);
        // Set only after Prepare has returned, so a failed one is tried again. PostgreSQL keeps a
        // prepared statement when the transaction it was made in rolls back, so the flag stays
        // right.
        prepared_[i] = true;
    }
    return Conn().RunPrepared(name, params, work);
}

// Runs body as one change and returns its result. The result is stored before the commit, so body
// must return a value, which is why some callers return a plain true. A false from body is an
// ordinary result and still commits.
template <class Body> auto PgBlobStore::Write(Body&& body)
{
    PgConn& c = Conn();
    if (c.InTransaction()) {
        // An error in PostgreSQL blocks the whole transaction until a rollback. The savepoint
        // limits that to this change, so the caller's transaction stays usable with its earlier
        // writes.
        c.Exec("SAVEPOINT kvo_blob", PgWork::Write);
        try {
            auto result = body();
            c.Exec("RELEASE SAVEPOINT kvo_blob", PgWork::Write);
            return result;
        } catch (...) {
            try {
                // ROLLBACK TO leaves the savepoint itself in place, hence the RELEASE after it.
                c.Exec("ROLLBACK TO SAVEPOINT kvo_blob; RELEASE SAVEPOINT kvo_blob", PgWork::Write);
            } catch (...) {
                // The connection is gone, and with it the transaction.
            }
            throw;
        }
    }
    c.Exec("BEGIN", PgWork::Write);
    try {
        auto result = body();
        PgParams none;
        const std::string tag = c.Query("COMMIT", none, PgWork::Write).Tag();
        // Told before the tag is judged, because the transaction is over whichever way it ended.
        session_->Ended();
        // A transaction that an error aborted ends with ROLLBACK, without an error.
        if (tag != "COMMIT")
            Fail(kWriteError, "the PostgreSQL server rolled the blob change back");
        return result;
    } catch (...) {
        if (c.InTransaction()) {
            try {
                c.Exec("ROLLBACK", PgWork::Write);
            } catch (...) {
                // As above.
            }
            session_->Ended();
            session_->SettingsAfterRollback();
        }
        throw;
    }
}

int32_t PgBlobStore::NewId()
{
    // The sequence steps outside any transaction; inside the session's, a savepoint keeps a
    // failure from aborting it.
    auto next = [&] {
        PgParams& p = params_;
        p.Clear();
        const PgResult r = Run(Op::NewId, p, PgWork::Write);
        if (r.Rows() != 1)
            Fail(kWriteError, "the PostgreSQL server gave no blob identifier");
        // The sequence is made as int4 with 2147483647 as its maximum, so the value fits.
        return static_cast<int32_t>(r.Int(0, 0));
    };
    try {
        return Conn().InTransaction() ? Write(next) : next();
    } catch (const KvodbError&) {
        // The sequence at its end fails as any statement would; tell it apart.
        PgParams none;
        // Write has gone back to its savepoint by now, so an open transaction accepts this query.
        // Only a maximum already handed out counts as the end; at 2147483646 one identifier is
        // left.
        const PgResult r = Conn().Query(
            "SELECT 1 FROM kvo_blobs.ids WHERE is_called AND last_value >= 2147483647", none, PgWork::Read);
        if (r.Rows() > 0)
            Fail(kServerError, "no blob identifiers left");
        throw;
    }
}

std::vector<int32_t> PgBlobStore::Ids()
{
    PgParams none;
    const PgResult r = Conn().Query("SELECT id FROM kvo_blobs.blob ORDER BY id", none, PgWork::Read);
    std::vector<int32_t> out;
    for (int i = 0; i < r.Rows(); ++i)
        out.push_back(static_cast<int32_t>(r.Int(i, 0)));
    return out;
}

int32_t PgBlobStore::LastIssuedId()
{
    PgParams none;
    // A new sequence shows last_value 1 with is_called false, though it has given nothing yet;
    // that case must read as 0, not 1.
    const PgResult r = Conn().Query(
        "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM kvo_blobs.ids", none, PgWork::Read);
    return r.Rows() > 0 ? static_cast<int32_t>(r.Int(0, 0)) : 0;
}

void PgBlobStore::RaiseIssuedId(int32_t last)
{
    // The sequence starts at 1, and setval refuses a value below its minimum.
    if (last < 1)
        return;
    // setval is not rolled back: the counter is raised at once, as NewId steps it.
    auto raise = [&] {
        PgParams p;
        // With 20 as the last identifier, raising to 50 makes NewId give 51 next; with 80 the
        // WHERE matches no row and nothing changes. NOT is_called is needed for a new sequence,
        // whose last_value of 1 is not below 1.
        p.Int(last);
        (void)Conn().Query("SELECT setval('kvo_blobs.ids', $1) FROM kvo_blobs.ids"
                           " WHERE NOT is_called OR last_value < $1",
            p, PgWork::Write);
        return true;
    };
    (void)(Conn().InTransaction() ? Write(raise) : raise());
}

// Sends several statements, so it must run inside Write. The blob row goes first: an identifier
// already taken fails on the primary key before any chunk is stored.
void PgBlobStore::InsertRows(int32_t id, const uint8_t* data, int64_t n)
{
    PgParams& p = params_;
    p.Clear();
    p.Int(id).Int(n);
    (void)Run(Op::InsertBlob, p, PgWork::Write);
    ChunkWriter w(*this, id);
    if (n > 0)
        w.Add(data, static_cast<std::size_t>(n));
    w.Finish();
}

bool PgBlobStore::RemoveRows(int32_t id)
{
    PgParams& p = params_;
    p.Clear();
    p.Int(id);
    // The blob row tells whether the blob exists. No foreign key ties the chunks to it, so they
    // need a delete of their own.
    if (Run(Op::DeleteBlob, p, PgWork::Write).Changed() == 0)
        return false;
    p.Clear();
    p.Int(id);
    (void)Run(Op::DeleteChunks, p, PgWork::Write);
    return true;
}

void PgBlobStore::Insert(int32_t id, const uint8_t* data, int64_t n)
{
    (void)Write([&] {
        InsertRows(id, data, n);
        return true;
    });
}

bool PgBlobStore::Replace(int32_t id, int64_t n, const BlobPieces& pieces)
{
    return Write([&] {
        PgParams& p = params_;
        p.Clear();
        p.Int(id).Int(n);
        // Doubles as the test for existence: without a row, pieces is never called and no chunk is
        // touched.
        if (Run(Op::SetSize, p, PgWork::Write).Changed() == 0)
            return false;
        p.Clear();
        p.Int(id);
        (void)Run(Op::DeleteChunks, p, PgWork::Write);
        ChunkWriter w(*this, id);
        // The old chunks are deleted by now, so pieces cannot read this blob's former content
        // through the store. It must give n bytes in all, the size already written. If it throws,
        // Write brings the old size and chunks back.
        pieces([&](const uint8_t* data, std::size_t count) { w.Add(data, count); });
        w.Finish();
        return true;
    });
}

bool PgBlobStore::Remove(int32_t id)
{
    return Write([&] { return RemoveRows(id); });
}

void PgBlobStore::Put(int32_t id, const uint8_t* data, int64_t n)
{
    (void)Write([&] {
        (void)RemoveRows(id);
        // Removing and inserting share one Write, so others see the old content or the new. The
        // sequence is not moved: for an identifier above the last one issued, RaiseIssuedId keeps
        // NewId from giving it again.
        InsertRows(id, data, n);
        return true;
    });
}

int64_t PgBlobStore::Size(int32_t id)
{
    PgParams& p = params_;
    p.Clear();
    p.Int(id);
    const PgResult r = Run(Op::Size, p, PgWork::Read);
    // An empty blob gives 0, so -1 is left to mean that there is no such blob.
    return r.Rows() > 0 ? r.Int(0, 0) : -1;
}

void PgBlobStore::Read(int32_t id, int64_t offset, void* out, int32_t n)
{
    auto lacks = [id] { return "blob " + std::to_string(id) + " lacks a piece"; };
    if (offset < 0 || n < 0)
        Fail(kDamaged, "blob " + std::to_string(id) + ": no bytes before its start");
    // Returns without a query, even when the blob does not exist.
    if (n == 0)
        return;
    auto* to = static_cast<uint8_t*>(out);
    int64_t at = offset;
    const int64_t end = offset + n;
    // The chunk of the last wanted byte, hence end - 1: a read that ends exactly at 2 * kChunk
    // stops at chunk 1.
    const int64_t last = (end - 1) / kChunk;
    PgParams& p = params_;
    // A batch of chunks at a time, so that a long read holds no more than that in a result.
    for (int64_t first = offset / kChunk; first <= last; first += kReadBatch) {
        p.Clear();
        // BETWEEN includes both ends: chunks 0 to 20 are read as 0 to 15, then 16 to 20.
        p.Int(id).Int(first).Int(std::min(last, first + kReadBatch - 1));
        const PgResult r = Run(Op::ReadChunks, p, PgWork::Read);
        for (int row = 0; row < r.Rows(); ++row) {
            const int64_t index = r.Int(row, 0);
            // Rows come in order of n, so a missing chunk shows here: after chunk 0, at stands at
            // kChunk, and a row numbered 2 does not match the expected 1. A chunk cut short before
            // the last is caught in the same way.
            if (index != at / kChunk)
                Fail(kDamaged, lacks());
            // Not 0 only in the first chunk: a read from kChunk + 10 begins at byte 10 of chunk 1.
            const int64_t from = at - index * kChunk;
            const int64_t take = std::min(end - at, static_cast<int64_t>(r.Size(row, 1)) - from);
            if (take <= 0)
                Fail(kDamaged, lacks());
            std::memcpy(to + (at - offset), r.Data(row, 1) + from, static_cast<std::size_t>(take));
            at += take;
        }
    }
    // Catches what the loop cannot see: no rows at all, or a last chunk that is missing or too
    // short.
    if (at != end)
        Fail(kDamaged, lacks());
}

void PgBlobStore::AddCommitMark(const std::string& mark)
{
    (void)Write([&] {
        PgParams& p = params_;
        p.Clear();
        p.Text(mark);
        return Run(Op::AddMark, p, PgWork::Write).Changed();
    });
}

bool PgBlobStore::HasCommitMark(const std::string& mark)
{
    PgParams& p = params_;
    p.Clear();
    p.Text(mark);
    return Run(Op::HasMark, p, PgWork::Read).Rows() > 0;
}

std::vector<std::string> PgBlobStore::CommitMarks()
{
    PgParams& p = params_;
    // The statement takes no parameters, so those of the call before must go.
    p.Clear();
    // The mark column has the collation C, so the order is bytewise whatever the database's
    // locale.
    const PgResult r = Run(Op::Marks, p, PgWork::Read);
    std::vector<std::string> out;
    for (int i = 0; i < r.Rows(); ++i)
        out.push_back(r.Text(i, 0));
    return out;
}

void PgBlobStore::RemoveCommitMark(const std::string& mark)
{
    (void)Write([&] {
        PgParams& p = params_;
        p.Clear();
        p.Text(mark);
        return Run(Op::RemoveMark, p, PgWork::Write).Changed();
    });
}

void PgBlobStore::SetSyncedCommits(bool on)
{
    session_->SetSyncedCommits(on);
}

void PgBlobStore::Begin()
{
    if (joined_)
        Fail(kTransactionActive, "the blob store's transaction is already open");
    session_->Join(std::string());
    // Set after Join, so that a Join that throws leaves the store without a transaction.
    joined_ = true;
}

int32_t PgBlobStore::End(bool commit)
{
    if (!joined_)
        return kOk;
    // Cleared before leaving, so that neither a second End nor the destructor leaves the session
    // again, even after a failed commit.
    joined_ = false;
    if (!commit) {
        session_->LeaveRolledBack();
        return kOk;
    }
    try {
        session_->Leave(true);
        return kOk;
    } catch (const KvodbError& e) {
        // A code of 0 or below is replaced, so that a failed commit cannot pass for kOk.
        return e.GetCode() > 0 ? e.GetCode() : kWriteError;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

} // namespace kvodb
