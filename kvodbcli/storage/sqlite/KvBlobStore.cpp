/*
 * Keeps each blob as a size row plus chunk rows numbered from 0 in one SQLite file, and draws
 * identifiers from a counter in a second file. Blob changes run under a Change, which is a
 * transaction of its own or, between Begin and End, a savepoint in the caller's. ChunkWriter
 * numbers the chunks as they are cut, and Read turns an offset into a chunk number by the same
 * chunk size.
 */
#include "kvodbcli/storage/sqlite/KvBlobStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "kvodbcli/core/KvEngine.h"
#include "kvodbcli/KvodbError.h"
#include "platform/FileSystem.h"

namespace kvodb {

namespace {

[[noreturn]] void Fail(int32_t code, const std::string& what)
{
    throw KvodbError(code, what, KVO_POS);
}

// Makes the file owner-only when it is missing, so that SQLite opens rather than creates it.
void CreateOwnerOnly(const std::string& path)
{
    kvoplatform::OpenMode mode;
    mode.write = true;
    mode.create = true;
    std::unique_ptr<kvoplatform::RandomFile> file;
    int err = kvoplatform::DefaultFileSystem().OpenFile(path, mode, 0600, file);
    if (err == 0)
        err = file->Close();
    if (err != 0)
        Fail(kWriteError, "cannot create " + path + ": " + std::strerror(err));
}

SqlDb OpenFile(const std::string& path, int busyMs, const char* schema)
{
    CreateOwnerOnly(path);
    SqlDb db = SqlDb::Open(path, false, busyMs);
    // Large pages (taken by a new file only) hold a chunk of a blob in few pages.
    db.Exec("PRAGMA page_size=65536");
    // Has to follow page_size: SQLite does not change the page size of a database already in WAL
    // mode.
    db.Exec("PRAGMA journal_mode=WAL");
    db.Exec("PRAGMA synchronous=NORMAL");
    db.Exec(schema);
    return db;
}

// One blob change, all or nothing: its own transaction, or a savepoint inside the
// handler's, rolled back when the change fails half-way.
class Change {
public:
    explicit Change(SqlDb& db)
        : db_(db)
        , nested_(db.InTransaction())
    {
        // IMMEDIATE takes the write lock here, so a busy database shows before anything is
        // changed. Savepoints may share the name, as in Put: SQLite matches the innermost one.
        db_.Exec(nested_ ? "SAVEPOINT kvo_blob" : "BEGIN IMMEDIATE");
    }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    ~Change()
    {
        if (done_)
            return;
        (void)Guarded([&] {
            // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to
            // follow it.
            db_.Exec(nested_ ? "ROLLBACK TO kvo_blob; RELEASE kvo_blob" : "ROLLBACK");
            return 0;
        });
    }
    void Commit()
    {
        db_.Exec(nested_ ? "RELEASE kvo_blob" : "COMMIT");
        // Set only after the statement succeeded, so that the destructor still rolls back a failed
        // commit.
        done_ = true;
    }

private:
    SqlDb& db_;
    bool nested_;
    bool done_ = false;
};

// Part of the stored format: Read divides offsets by it, so another value would not fit the blobs
// already stored.
constexpr int64_t kChunk = 256 * 1024;

// Stores a blob's chunks in order.
class ChunkWriter : public BlobChunkCutter<ChunkWriter> {
public:
    ChunkWriter(SqlDb& db, int32_t blobId)
        : BlobChunkCutter(static_cast<std::size_t>(kChunk))
        , insert_(db, "INSERT INTO chunk(blob, n, data) VALUES(?, ?, ?)")
        , blobId_(blobId)
    {
    }
    void Store(const uint8_t* data, std::size_t count)
    {
        insert_.Bind(1, static_cast<int64_t>(blobId_)).Bind(2, next_++).BindBlob(3, data, count);
        insert_.Run();
    }

private:
    SqlStmt insert_;
    int32_t blobId_;
    int64_t next_ = 0;
};

} // namespace

SqliteBlobStore::SqliteBlobStore(const std::string& folder, int busyMs)
    : db_(OpenFile(folder + "/" + kBlobFile, busyMs,
        "CREATE TABLE IF NOT EXISTS blob(id INTEGER PRIMARY KEY, size INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS chunk(blob INTEGER NOT NULL, n INTEGER NOT NULL, data BLOB NOT NULL);"
        "CREATE UNIQUE INDEX IF NOT EXISTS chunk_of_blob ON chunk(blob, n)"))
    , ids_(OpenFile(
          folder + "/" + kBlobIdFile, busyMs, "CREATE TABLE IF NOT EXISTS counter(next INTEGER NOT NULL)"))
{
}

void SqliteBlobStore::Begin()
{
    db_.Exec("BEGIN IMMEDIATE");
}

// Answers 0 when no transaction is open. SQLite can leave the transaction open after a failed
// COMMIT; it is then rolled back, and the code of the first failure is returned.
int32_t SqliteBlobStore::End(bool commit)
{
    if (!db_.InTransaction())
        return 0;
    int32_t rc = Guarded([&] {
        db_.Exec(commit ? "COMMIT" : "ROLLBACK");
        return 0;
    });
    if (rc != 0 && db_.InTransaction())
        (void)Guarded([&] {
            db_.Exec("ROLLBACK");
            return 0;
        });
    return rc;
}

int32_t SqliteBlobStore::NewId()
{
    // Its own file and its own commit: an identifier handed out stays used, whatever
    // happens to the transaction the blob belongs to.
    SqlTransaction tx(ids_);
    SqlStmt get(ids_, "SELECT next FROM counter");
    // The row holds the next identifier to hand out; an empty table stands for 1. With 7 stored, 7
    // is returned and 8 written. After 2147483647 the stored 2147483648 makes the next call fail.
    int64_t next = get.Step() ? get.Int(0) : 1;
    get.Reset();
    if (next < 1)
        next = 1;
    if (next > 2147483647)
        Fail(kServerError, "no blob identifiers left");
    ids_.Exec("DELETE FROM counter");
    SqlStmt put(ids_, "INSERT INTO counter(next) VALUES(?)");
    put.Bind(1, next + 1);
    put.Run();
    tx.Commit();
    return static_cast<int32_t>(next);
}

std::vector<int32_t> SqliteBlobStore::Ids()
{
    std::vector<int32_t> out;
    SqlStmt s(db_, "SELECT id FROM blob ORDER BY id");
    while (s.Step())
        out.push_back(static_cast<int32_t>(s.Int(0)));
    return out;
}

// The counter is one past the last identifier: 8 stored gives 7, and an empty table gives 0.
int32_t SqliteBlobStore::LastIssuedId()
{
    SqlStmt get(ids_, "SELECT next FROM counter");
    const int64_t next = get.Step() ? get.Int(0) : 1;
    return static_cast<int32_t>(std::clamp<int64_t>(next - 1, 0, 2147483647));
}

// Moves the counter up only: with 5 stored, last 10 writes 11; with 11 stored nothing changes. The
// sum is made in 64 bits, as last + 1 may not fit int32_t.
void SqliteBlobStore::RaiseIssuedId(int32_t last)
{
    SqlTransaction tx(ids_);
    SqlStmt get(ids_, "SELECT next FROM counter");
    const int64_t next = get.Step() ? get.Int(0) : 1;
    get.Reset();
    if (next > int64_t { last })
        return;
    ids_.Exec("DELETE FROM counter");
    SqlStmt put(ids_, "INSERT INTO counter(next) VALUES(?)");
    put.Bind(1, int64_t { last } + 1);
    put.Run();
    tx.Commit();
}

// An identifier already present breaks the primary key and the whole insert fails; Put is the call
// that overwrites. data is not used when n is 0.
void SqliteBlobStore::Insert(int32_t id, const uint8_t* data, int64_t n)
{
    Change change(db_);
    SqlStmt insert(db_, "INSERT INTO blob(id, size) VALUES(?, ?)");
    insert.Bind(1, static_cast<int64_t>(id)).Bind(2, n);
    insert.Run();
    ChunkWriter w(db_, id);
    if (n > 0)
        w.Add(data, static_cast<std::size_t>(n));
    w.Finish();
    change.Commit();
}

// pieces has to deliver n bytes in all, since the size row takes n as given. An unknown identifier
// gives false without calling pieces; if pieces throws, the old content stays.
bool SqliteBlobStore::Replace(int32_t id, int64_t n, const BlobPieces& pieces)
{
    Change change(db_);
    SqlStmt size(db_, "UPDATE blob SET size = ? WHERE id = ?");
    size.Bind(1, n).Bind(2, static_cast<int64_t>(id));
    size.Run();
    if (db_.Changes() == 0)
        return false;
    SqlStmt drop(db_, "DELETE FROM chunk WHERE blob = ?");
    drop.Bind(1, static_cast<int64_t>(id));
    drop.Run();
    ChunkWriter w(db_, id);
    pieces([&](const uint8_t* data, std::size_t count) { w.Add(data, count); });
    w.Finish();
    change.Commit();
    return true;
}

void SqliteBlobStore::Put(int32_t id, const uint8_t* data, int64_t n)
{
    // Joins the Changes of Remove and Insert, so that a failed insert brings the old blob back.
    Change change(db_);
    (void)Remove(id);
    Insert(id, data, n);
    change.Commit();
}

void SqliteBlobStore::AddCommitMark(const std::string& mark)
{
    kvodb::AddCommitMark(db_, mark);
}

bool SqliteBlobStore::HasCommitMark(const std::string& mark)
{
    return kvodb::HasCommitMark(db_, mark);
}

std::vector<std::string> SqliteBlobStore::CommitMarks()
{
    return kvodb::CommitMarks(db_);
}

void SqliteBlobStore::RemoveCommitMark(const std::string& mark)
{
    kvodb::RemoveCommitMark(db_, mark);
}

// Call it outside a transaction, as SQLite refuses to change this setting within one.
void SqliteBlobStore::SetSyncedCommits(bool on)
{
    db_.Exec(on ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
}

bool SqliteBlobStore::Remove(int32_t id)
{
    Change change(db_);
    SqlStmt del(db_, "DELETE FROM blob WHERE id = ?");
    del.Bind(1, static_cast<int64_t>(id));
    del.Run();
    if (db_.Changes() == 0)
        return false;
    SqlStmt chunks(db_, "DELETE FROM chunk WHERE blob = ?");
    chunks.Bind(1, static_cast<int64_t>(id));
    chunks.Run();
    change.Commit();
    return true;
}

// -1 tells an unknown blob from an empty one, whose size is 0.
int64_t SqliteBlobStore::Size(int32_t id)
{
    SqlStmt s(db_, "SELECT size FROM blob WHERE id = ?");
    s.Bind(1, static_cast<int64_t>(id));
    return s.Step() ? s.Int(0) : -1;
}

// Copies chunk by chunk. For offset 300000 and n 300000 it starts at chunk 1 (bytes from 262144),
// skips 37856 bytes and takes 224288, then takes 75712 from chunk 2. A range past the stored bytes
// throws instead of giving a short read.
void SqliteBlobStore::Read(int32_t blobId, int64_t offset, void* out, int32_t n)
{
    if (offset < 0 || n < 0)
        Fail(kDamaged, "blob " + std::to_string(blobId) + ": no bytes before its start");
    SqlStmt chunk(db_, "SELECT n, data FROM chunk WHERE blob = ? AND n >= ? ORDER BY n");
    chunk.Bind(1, static_cast<int64_t>(blobId)).Bind(2, offset / kChunk);
    auto* to = static_cast<uint8_t*>(out);
    int64_t at = offset;
    const int64_t end = offset + n;
    while (at < end) {
        // The rows come in order, so a gap shows as a number other than the expected one. A short
        // chunk before the end is caught here too: at still lies in its number, while the next row
        // has a higher one.
        if (!chunk.Step() || chunk.Int(0) != at / kChunk)
            Fail(kDamaged, "blob " + std::to_string(blobId) + " lacks a piece");
        const int64_t start = chunk.Int(0) * kChunk;
        const int64_t bytes = chunk.Bytes(1);
        const int64_t from = at - start;
        const int64_t take = std::min(end - at, bytes - from);
        if (take <= 0)
            Fail(kDamaged, "blob " + std::to_string(blobId) + " lacks a piece");
        std::memcpy(to + (at - offset), static_cast<const uint8_t*>(chunk.BlobData(1)) + from,
            static_cast<std::size_t>(take));
        at += take;
    }
}

} // namespace kvodb
