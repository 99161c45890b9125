#pragma once

// The storage seam of the engine: the records of one database, table by table.
//
// Records: a table (numbered from 0 in schema order) holds records of its schema's data
// size. The store gives each new record an identifier, ascending and not reused while the
// record lives. A key is the position of a key field of the table (a simple key or a
// compound one); its order is the order of the key's values (numbers numerically, texts
// byte-wise), then of the identifiers. Key -1 stands for identifier order.
//
// Cursors: a record walk goes through a Cursor over one table in one key order. It keeps
// its position between calls: the last record it gave or was placed on, by identifier and
// key values, so that a record deleted meanwhile (by this or another connection) still
// marks the place to move on from. An implementation may read ahead — fetch several
// records per call of its storage and give them from memory — as long as every record it
// gives was in the store, unchanged, at some moment after the previous call of this store
// returned; a write through the same store drops what was read ahead.
//
// Consistency and transactions: outside a transaction each write is atomic and durable when
// it returns. Begin() starts a transaction that takes the database's write lock at once;
// the writes until Commit() become visible to others together or, after Rollback() or a
// failed Commit(), not at all. A failed call inside a transaction leaves the transaction
// open; the caller decides between Commit() and Rollback().
//
// Commit marks: a transaction that spans several stores (core/CommitJournal.h) leaves a
// mark, a short text, in each store it changes, written inside the store's transaction and
// so committed or lost together with the changes. A mark tells a later repair whether this
// store's part of the transaction is in.
//
// Errors: failures throw KvodbError with a server status code (kDuplicateKey for a unique
// key taken, kTimeout when another connection holds the lock beyond the busy time,
// kWriteError, kReadError, kDamaged, kStructureDamaged for a record that does not fit its
// table, kBadTable or kBadKey for a number that names none). A write that throws outside a
// transaction has changed nothing. Reads report "no such record" by returning false.
//
// Threads: a store and its cursors belong to one thread at a time (the engine serialises
// the calls of a handler). Several stores on the same database, in this process or others,
// may be used at once; the store's lock arbitrates.
//
// Implementations: Database (storage/sqlite, one SQLite file per database: the engine's
// only SQL), RecordStoreWrapper (forwards every call; derive from it to change one) and
// FaultyRecordStore (storage/FaultyRecordStore.h: fails the n-th call, for fault tests).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvodbcli/schema/KvSchema.h"

namespace kvodb {

// A growing block of packed record images in memory from malloc, so that the client
// library's FreePtr can release it with free.
class RecordBlock {
public:
    RecordBlock() = default;
    RecordBlock(const RecordBlock&) = delete;
    RecordBlock& operator=(const RecordBlock&) = delete;
    ~RecordBlock();
    void Append(const void* data, std::size_t size);
    [[nodiscard]] std::size_t Size() const { return size_; }
    [[nodiscard]] const uint8_t* Data() const { return data_; }
    [[nodiscard]] uint8_t* MutableData() { return data_; }
    // Hands the block over; the caller frees it with free().
    [[nodiscard]] uint8_t* Release();

private:
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

struct StoredRecord {
    int64_t id = 0;
    std::vector<uint8_t> data;
};

enum class StoreMove { First, Last, Next, Prev };
enum class StoreRange { Equal, Greater, Less, Between };

class RecordStore;

// A walk over one table in one key order (see the contract above).
class Cursor {
public:
    virtual ~Cursor();
    // First and Last ignore the position; Next and Prev move from it (from no position:
    // as First and Last). The record found becomes the position. False: none, position kept.
    [[nodiscard]] virtual bool Move(StoreMove move, StoredRecord& out) = 0;
    // Among the records whose key equals probe's key (the cursor's key must not be -1):
    // First the first, Next and Prev from the position (from no position Next is First and
    // Prev finds nothing). The record found becomes the position.
    [[nodiscard]] virtual bool Seek(const uint8_t* probe, StoreMove move, StoredRecord& out) = 0;
    // Re-reads the record at the position by its identifier, which becomes the position with
    // its present values; false when it is gone.
    [[nodiscard]] virtual bool Reread(StoredRecord& out) = 0;
    // The position, or null when there is none.
    [[nodiscard]] virtual const StoredRecord* Position() const = 0;
    virtual void Place(const StoredRecord& at) = 0;
    // The same for a record given by its parts (a cursor may then spare the copy into a new
    // StoredRecord).
    virtual void PlaceAt(int64_t id, const uint8_t* data, std::size_t size);
    virtual void Forget() = 0;
    [[nodiscard]] virtual int Key() const = 0;
};

class RecordStore {
public:
    virtual ~RecordStore();

    [[nodiscard]] virtual const SchemaDef& Schema() const = 0;
    // The schema text the store was made from (Schema() is its parse).
    [[nodiscard]] virtual const std::string& SchemaText() const = 0;
    [[nodiscard]] int RecordSize(int table) const
    {
        return Schema().tables.at(static_cast<std::size_t>(table)).dataSize;
    }
    // The field positions whose values make up a key (one for a simple key, the components
    // of a compound one; none for -1).
    [[nodiscard]] std::vector<int> KeyColumns(int table, int key) const;

    // A cursor over the table in the key's order, without a position. It must not outlive
    // the store.
    [[nodiscard]] virtual std::unique_ptr<Cursor> OpenCursor(int table, int key) = 0;

    [[nodiscard]] virtual bool ReadById(int table, int64_t id, StoredRecord& out) = 0;
    // The identifier of the first record in key order whose key equals probe's.
    [[nodiscard]] virtual bool FindFirstId(int table, int key, const uint8_t* probe, int64_t& id) = 0;

    // The new record's identifier.
    [[nodiscard]] virtual int64_t Insert(int table, const uint8_t* data) = 0;
    // False when no record has that identifier.
    [[nodiscard]] virtual bool Update(int table, int64_t id, const uint8_t* data) = 0;
    [[nodiscard]] virtual bool Delete(int table, int64_t id) = 0;
    virtual void Truncate(int table) = 0;

    // Every record in identifier order, appended to out.
    virtual void All(int table, RecordBlock& out) = 0;
    // Records of a key range in key order, appended to out: Equal, Greater and Less against
    // a's key, Between from a's key to b's key, both included.
    virtual void List(
        int table, int key, StoreRange range, const uint8_t* a, const uint8_t* b, RecordBlock& out)
        = 0;
    [[nodiscard]] virtual int64_t Count(int table) = 0;
    // Stores the record under this identifier, replacing the one that has it (a repair
    // writes back a record as a transaction left it).
    virtual void Put(int table, int64_t id, const uint8_t* data) = 0;

    // Commit marks (see above). AddCommitMark belongs inside a transaction.
    virtual void AddCommitMark(const std::string& mark) = 0;
    [[nodiscard]] virtual bool HasCommitMark(const std::string& mark) = 0;
    [[nodiscard]] virtual std::vector<std::string> CommitMarks() = 0;
    virtual void RemoveCommitMark(const std::string& mark) = 0;
    // With on, a commit returns only once it is on the device (not only safe from the death
    // of the process), as a journaled commit needs before its journal goes.
    virtual void SetSyncedCommits(bool on) = 0;

    virtual void Begin() = 0;
    virtual void Commit() = 0;
    // Never throws; a store without a transaction is left as it is.
    virtual void Rollback() noexcept = 0;
    [[nodiscard]] virtual bool InTransaction() const = 0;
    // How long a call waits for another connection's lock before it fails with kTimeout.
    virtual void SetBusyTimeout(int busyMs) = 0;

protected:
    // For implementations: kBadTable for a table number the schema does not have; kBadKey
    // for a key that is neither -1 nor a key field of the table.
    void CheckTable(int table) const;
    void CheckKey(int table, int key) const;
};

// Forwards every call to a target that must outlive it; cursors come from the target,
// through WrapCursor (by default unchanged).
class RecordStoreWrapper : public RecordStore {
public:
    explicit RecordStoreWrapper(RecordStore& target)
        : target_(target)
    {
    }
    [[nodiscard]] RecordStore& Target() const { return target_; }

    const SchemaDef& Schema() const override;
    const std::string& SchemaText() const override;
    std::unique_ptr<Cursor> OpenCursor(int table, int key) override;
    bool ReadById(int table, int64_t id, StoredRecord& out) override;
    bool FindFirstId(int table, int key, const uint8_t* probe, int64_t& id) override;
    int64_t Insert(int table, const uint8_t* data) override;
    bool Update(int table, int64_t id, const uint8_t* data) override;
    bool Delete(int table, int64_t id) override;
    void Truncate(int table) override;
    void All(int table, RecordBlock& out) override;
    void List(
        int table, int key, StoreRange range, const uint8_t* a, const uint8_t* b, RecordBlock& out) override;
    int64_t Count(int table) override;
    void Put(int table, int64_t id, const uint8_t* data) override;
    void AddCommitMark(const std::string& mark) override;
    bool HasCommitMark(const std::string& mark) override;
    std::vector<std::string> CommitMarks() override;
    void RemoveCommitMark(const std::string& mark) override;
    void SetSyncedCommits(bool on) override;
    void Begin() override;
    void Commit() override;
    void Rollback() noexcept override;
    bool InTransaction() const override;
    void SetBusyTimeout(int busyMs) override;

protected:
    // The cursor handed out for one the target opened.
    virtual std::unique_ptr<Cursor> WrapCursor(std::unique_ptr<Cursor> cursor);

private:
    RecordStore& target_;
};

} // namespace kvodb
