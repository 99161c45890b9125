#pragma once

// The descriptor of one open database for one client handler.
//
// It holds the database's dictionary (DbStruct) by shared ownership, one record buffer per
// record type (the current record of that table, where fields read and write and from
// which inserts and updates are sent), two lists of records per record type (primary and
// alternate; altSet says which one a record type uses), per-table state (current key,
// sort field, options) and performs the record-level calls of the client library.
//
// Numbering: record type number 10000 + record index; field number record index * 1000 +
// position within the record. A record image holds the bytes of a record from its data
// offset to its length ("record size" = length - data offset); a field's bytes lie at
// field offset - data offset.
//
// Dictionaries: a new descriptor points to the process-wide empty dictionary, which is
// only ever read. Init parses into a new dictionary and installs it only once the image
// parsed and its layout checked out; copies share the dictionary they were built with, so
// a reload of one descriptor never changes what another reads.
//
// Lists: -1 <= current <= count; current == count only after ListNext ran off the end.
// Every operation that needs a current record treats anything outside [0, count) as none.
//
// Client-library calls pass the handler, the database id and the record type number
// first. 0 is success, 10002 "no such or no further record" (each operation says what it
// does with it); any other result is thrown as DbDescError with that code. Every entry an
// operation needs, FreePtr included, is checked before its first side effect: a missing
// one throws 10038 ("pf" + entry name) and leaves everything as it was. Blocks the library
// hands out are held by KvBlock and released on every path.
//
// Field texts: every value passes through its text form (FieldToText / TextToField).
// Floating-point values use the decimal point of the global C++ locale both ways.
//
// Errors are DbDescError, placed in GenModules/KvoCliStl/DbDesc; "(table)" below means the
// table name as the only argument, "(table, field)" both names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KvoCliStl/DbStruct.h"
#include "KvoCliStl/FunctionLoader.h"
#include "KvoUtils/KvoBuf.h"
#include "KvoUtils/KvoUtils.h"
#include "KvoUtils/kvString.h"
#include "platform/FileSystem.h"

// The records of one record type, packed one after another, each recordSize bytes.
struct DbListBuf {
    std::vector<uint8_t> data;
    int32_t recordSize = 0; // set at load, never changed
    int32_t current = -1; // index of the current record, -1 for none
    std::vector<int32_t> reserved; // carried and copied, not used by the descriptor

    int32_t Length() const { return static_cast<int32_t>(data.size()); }
    // Records in the list; 0 for a record type of size 0.
    int32_t Count() const { return recordSize > 0 ? static_cast<int32_t>(data.size()) / recordSize : 0; }
    bool HasCurrent() const { return current >= 0 && current < Count(); }
};

// Per-table switches interpreted by the descriptor. Table objects keep further values.
inline constexpr int32_t kOptUniqueKeyWrite = 0; // update and delete through the unique key
inline constexpr int32_t kOptClearOnFailedFind = 5; // a failed find clears the record buffer
inline constexpr int32_t kOptDeferBlobWrites = 6; // blob writes wait for the next write

struct DbTableState {
    int32_t keyField = -1; // field number of the key last defined, -1 for none
    std::string sortField; // field the list was last sorted by; cleared with the list
    std::set<int32_t> options { kOptClearOnFailedFind };
};

// A blob write or deletion waiting for its table's next insert, update or delete. The
// table and field are resolved when the request is queued and kept by their dictionary
// names (upper case); there is at most one entry per (table, field).
struct DbPendingBlob {
    static constexpr uint8_t kDelete = 1; // delete the field's blob
    static constexpr uint8_t kWrite = 2; // write a new blob
    static constexpr uint8_t kReplace = 4; // write a new blob, then delete the field's old one

    uint8_t mode = 0;
    std::string table;
    std::string field;
    KvoBuf data; // the bytes to write; empty for a deletion
};

class DbDesc {
public:
    static constexpr int32_t kNoHandler = 10014;

    // Navigation directions of Move and MoveInList.
    enum Direction : int32_t {
        kFirst = 0,
        kPrev = 1,
        kNext = 2,
        kLast = 3,
        kCurrent = 4, // Move only: read the server's current record
        kNone = 5, // MoveInList only: no current record
    };

    // Versions -1, handler 10014, the shared empty dictionary, no tables.
    DbDesc();
    // Shares the dictionary; copies buffers, lists and table states, handler and version.
    // The copy starts with every record type on its primary list and no pending blob writes.
    DbDesc(const DbDesc& other);
    DbDesc& operator=(const DbDesc& other);
    ~DbDesc();

    // ---- life and loading

    // Builds the descriptor from a description image: a new dictionary (name upper-cased,
    // dbid), one zeroed record buffer and two empty lists per record type, a table state
    // per table (no key, options {5}), SQL attributes read through `catalogue` when given.
    // Everything else (handler, version) stays. A damaged image (DbStruct::Parse) or a
    // layout that does not fit its records (a data offset beyond the record length, a
    // field outside its record, a value field shorter than its type) throws 10070 and
    // leaves the descriptor unchanged. A record of size 0 is allowed and holds nothing.
    // Returns 0.
    int32_t Init(const void* image, std::size_t length, const std::string& name, int32_t dbid,
        DbDesc* catalogue = nullptr);
    // Reads the whole file through fs and calls Init without a catalogue. Returns 0, 10011
    // (cannot be read), 10016 (no memory for its contents) or 10070 (damaged image); on
    // failure the descriptor is unchanged. Never throws those.
    [[nodiscard]] int32_t InitFromFile(const std::string& path, const std::string& name, int32_t dbid,
        kvoplatform::FileSystem& fs = kvoplatform::DefaultFileSystem());
    // Forwarded to the dictionary (DbStruct::Save, Serialise).
    [[nodiscard]] int32_t SaveDictionary(
        const std::string& prefix, kvoplatform::FileSystem& fs = kvoplatform::DefaultFileSystem()) const;
    int32_t SerializeDictionary(std::unique_ptr<uint8_t[]>& out, std::size_t& length) const;

    void SetHandler(int32_t handler) { handler_ = handler; }
    int32_t GetHandler() const { return handler_; }
    void SetVersion(int32_t major, int32_t minor, int32_t sub, int32_t build);
    void GetVersion(int32_t& major, int32_t& minor, int32_t& sub, int32_t& build) const;
    int32_t GetDbId() const { return dict_->GetDbid(); }
    const std::string& GetDbName() const { return dict_->GetName(); }
    const DbImageHeader& GetHeader() const { return dict_->GetHeader(); }
    const DbStruct& GetDictionary() const { return *dict_; }
    std::shared_ptr<const DbStruct> GetDictionaryPtr() const { return dict_; }

    // ---- dictionary queries (DbStruct)

    [[nodiscard]] int32_t FindTable(const std::string& table) const { return dict_->FindTable(table); }
    [[nodiscard]] int32_t FindField(const std::string& table, const std::string& field) const
    {
        return dict_->FindField(table, field);
    }
    // Name of the table with that record type number; empty when out of range.
    std::string GetTableName(int32_t recType) const;
    std::string GetFieldName(int32_t fieldNo, std::string* tableName = nullptr) const
    {
        return dict_->GetFieldName(fieldNo, tableName);
    }
    DbRecordEntry GetRecordEntry(int32_t recType) const { return dict_->GetRecordEntry(recType); }
    DbFieldEntry GetFieldEntry(int32_t fieldNo) const { return dict_->GetFieldEntry(fieldNo); }
    DbFieldEntry GetFieldEntry(const std::string& table, const std::string& field) const
    {
        return dict_->GetFieldEntry(table, field);
    }
    DbFieldSqlInfo GetFieldSqlInfo(int32_t fieldNo) const { return dict_->GetFieldSqlInfo(fieldNo); }
    DbFieldSqlInfo GetFieldSqlInfo(const std::string& table, const std::string& field) const
    {
        return dict_->GetFieldSqlInfo(table, field);
    }
    // Record length minus data offset; 2002 (table) for a missing table.
    int32_t GetRecordSize(const std::string& table) const { return dict_->GetRecordDataLength(table); }
    int32_t GetFieldLength(const std::string& table, const std::string& field, bool textCapacity) const
    {
        return dict_->GetFieldLength(table, field, textCapacity);
    }
    [[nodiscard]] int32_t GetUniqueKey(const std::string& table) const
    {
        return dict_->GetUniqueKeyField(table);
    }
    bool IsUniqueKey(const std::string& table, const std::string& field) const
    {
        return dict_->IsUniqueKey(table, field);
    }
    void GetFieldNames(const std::string& table, StrVector& out, bool includeKeys = false) const
    {
        dict_->GetRecordFieldNames(table, out, includeKeys);
    }
    void GetFieldEntries(
        const std::string& table, std::vector<DbFieldEntry>& out, bool includeKeys = false) const
    {
        dict_->GetRecordFieldEntries(table, out, includeKeys);
    }
    void GetKeyComponentNames(int32_t fieldNo, StrVector& out) const
    {
        dict_->GetKeyComponentNames(fieldNo, out);
    }
    void GetKeyComponentEntries(int32_t fieldNo, std::vector<DbFieldEntry>& out) const
    {
        dict_->GetKeyComponentEntries(fieldNo, out);
    }
    std::vector<std::string> GetTableNames() const { return dict_->GetRecordNames(); }
    std::vector<std::string> GetAllFieldNames() const { return dict_->GetFieldNames(); }
    std::vector<DbRecordEntry> GetRecordEntries() const { return dict_->GetRecordTable(); }
    std::vector<DbFieldEntry> GetAllFieldEntries() const { return dict_->GetFieldTable(); }

    // ---- record buffer and field access

    // The field of its table's record buffer as text. 2003 (no arguments) for a field
    // number outside the buffers or the dictionary.
    std::string GetFieldText(int32_t fieldNo) const;
    // 2003 (table, field) for a pair the dictionary lacks.
    std::string GetFieldText(const std::string& table, const std::string& field) const;
    // Converts the text into the record buffer. False, doing nothing, for a record index
    // beyond the buffers, and for type codes without a text form. A text that does not fit
    // throws (TextToField) and leaves the buffer unchanged.
    bool SetFieldText(const std::string& text, int32_t fieldNo);
    bool SetFieldText(const std::string& text, const std::string& table, const std::string& field);
    // Copy a field's bytes (its storage length) out of or into a caller's record image of
    // the field's record size. 'k' and 'g' fields: 2003 (no arguments).
    void ReadField(const void* image, void* out, int32_t fieldNo) const;
    void WriteField(void* image, const void* in, int32_t fieldNo) const;
    void ReadField(const void* image, void* out, const std::string& table, const std::string& field) const;
    void WriteField(void* image, const void* in, const std::string& table, const std::string& field) const;
    // Field offset minus data offset: 2002 (table), 2003 (table, field).
    int32_t GetFieldOffset(const std::string& table, const std::string& field) const;
    // Copies record-size bytes from the image into the record buffer; false for a missing
    // table.
    bool LoadRecord(const void* image, const std::string& table);
    // A copy of the record buffer; false for a missing table.
    bool CopyRecord(std::vector<uint8_t>& out, const std::string& table) const;
    // Zeroes the record buffer; false for a missing table.
    bool ClearRecord(const std::string& table);
    // GetFieldText(table, field) of each name, in order.
    void GetFieldTexts(const std::string& table, const StrVector& fields, StrVector& texts) const;
    // The record buffer itself (record-size bytes); 2002 (table) for a missing table.
    const std::vector<uint8_t>& GetRecordBuffer(const std::string& table) const;

    // ---- lists (the list of a record type is the one altSet selects)

    // Discards the list and takes a copy of the image as its only contents, current 0 (-1
    // when it holds no record). `bytes` must be whole records: 10036 (table name when known)
    // otherwise, list unchanged. A record index out of range: 2002.
    void SetList(int32_t recIndex, const void* image, int32_t bytes);
    void SetList(const std::string& table, const void* image, int32_t bytes);
    // Appends a copy of whole records; current unchanged.
    void AppendList(int32_t recIndex, const void* image, int32_t bytes);
    void AppendList(const std::string& table, const void* image, int32_t bytes);
    // Appends a copy of the record buffer.
    void AppendCurrent(const std::string& table);
    // Releases the records, current -1, the table's sort field emptied.
    void DiscardList(int32_t recIndex);
    // False for a missing table.
    bool DiscardList(const std::string& table);
    // Moves in the list: first, previous, next, last, or none (5); loads the record into
    // the record buffer. The buffer is cleared first and stays cleared on false. False for
    // an empty list, for previous/next with no record that way. Another direction (4
    // included) throws 2005 (table) before anything changes.
    bool MoveInList(int32_t direction, const std::string& table);
    // Clears the record buffer and steps current by one; false when it ran off the end
    // (current then equals the count), else loads that record.
    bool ListNext(const std::string& table);
    int32_t GetListIndex(const std::string& table) const;
    // False for an index below -1 or at or past the count; else current = index and the
    // buffer is cleared (-1) or loaded.
    bool SetListIndex(const std::string& table, int32_t index);
    int32_t GetListCount(const std::string& table) const;
    bool IsListEmpty(const std::string& table) const { return GetListCount(table) == 0; }
    // Whether the list has a current record (current in [0, count)).
    bool HasCurrent(const std::string& table) const;
    // The list of the table, as altSet selects it.
    const DbListBuf& GetList(const std::string& table) const;
    // Selects the alternate (true) or the primary list of a table.
    void UseAltList(const std::string& table, bool alternate);
    bool UsesAltList(const std::string& table) const;

    // ---- per-table state (2002 (table) for a table without state, options: KvMapExcept)

    std::string GetKeyName(const std::string& table) const;
    const std::string& GetSortField(const std::string& table) const;
    void SetSortField(const std::string& table, const std::string& field);
    void AddOption(const std::string& table, int32_t option);
    void RemoveOption(const std::string& table, int32_t option);
    void AddOptions(const std::string& table, const std::set<int32_t>& options);
    void RemoveOptions(const std::string& table, const std::set<int32_t>& options);
    void SetOptions(const std::string& table, const std::set<int32_t>& options);
    const std::set<int32_t>& GetOptions(const std::string& table) const;
    // The same for every table at once.
    void AddOption(int32_t option);
    void RemoveOption(int32_t option);
    void AddOptions(const std::set<int32_t>& options);
    void RemoveOptions(const std::set<int32_t>& options);
    void SetOptions(const std::set<int32_t>& options);

    // DefineKey with the unique key; false, doing nothing, when the table has none.
    bool DefineUniqueKey(const std::string& table);
    std::string GetUniqueKeyName(const std::string& table) const;
    DbFieldEntry GetUniqueKeyEntry(const std::string& table) const { return dict_->GetUniqueKeyEntry(table); }
    // The field is the unique key, or a component of it when the unique key is compound.
    bool IsUniqueKeyField(const std::string& table, const std::string& field) const;
    bool IsCompoundKey(const std::string& table, const std::string& field) const
    {
        return dict_->IsCompoundKey(table, field);
    }
    bool IsKeyComponent(const std::string& table, const std::string& keyField, const std::string& name) const
    {
        return dict_->IsKeyComponent(table, keyField, name);
    }
    // The components of a compound key, otherwise the field's own name.
    void KeyFieldNames(const std::string& table, const std::string& field, StrVector& out) const
    {
        dict_->GetKeyComponents(table, field, out);
    }

    // ---- server record operations

    // FirstRec, PrevRec, NextRec, LastRec or ReadCurrentRec by direction 0..4. Success:
    // the list holds exactly the record read, which is loaded into the record buffer;
    // true. 10002: false; for first and last the buffer is cleared and the list
    // discarded, otherwise both stay. Another direction: 2005 (table). Other results are
    // thrown without arguments. The record type is taken back to its primary list.
    bool Move(int32_t direction, const std::string& table);
    // The same for the table of record type `recType` (FindTable's result), as a table
    // object that keeps both calls it on each step of a walk: the name is looked up only
    // when the number no longer names that table (the dictionary was reloaded).
    bool Move(int32_t direction, int32_t recType, const std::string& table);
    bool MoveWithKey(int32_t direction, const std::string& field, const std::string& table);
    // ReadCurrentRec into the record buffer (the list is not touched). 10002: false, or
    // thrown (table) with notFoundIsError.
    bool ReadCurrent(const std::string& table, bool notFoundIsError);
    // Defines the server's current key of the table: the field (2003 (table, field) when
    // missing, 2009 (table, field) when not a key), or none (-1) for an empty name. A
    // failed call is thrown without arguments and leaves the table's key as it was.
    void DefineKey(const std::string& table, const std::string& field);
    // Finds by the key values in the record buffer. read: the found record becomes the
    // list and the buffer; else it is appended to the list and the buffer keeps the search
    // values. Not found (or failed): the list is discarded, and with read and option 5 the
    // buffer cleared. True found, false 10002, others thrown (table).
    bool FindRec(const std::string& table, bool read);
    bool FindRecNext(const std::string& table, bool read);
    bool FindRecPrev(const std::string& table, bool read);
    bool FindRec(const std::string& table, const std::string& field, bool read);
    bool FindRecNext(const std::string& table, const std::string& field, bool read);
    bool FindRecPrev(const std::string& table, const std::string& field, bool read);
    // Inserts the record buffer; on success the buffer takes the record as the library
    // left it. Failure is thrown (table), the buffer untouched.
    void NewRec(const std::string& table);
    // Update and delete of the server's current record with the record buffer. With
    // option 0 through the unique key (10028 (table) when there is none, before anything
    // is sent); the key defined before comes back on every way out. ModRec copies the
    // record back into the buffer on success. True done; false for 10002 unless
    // notFoundIsError; other results thrown (table).
    bool ModRec(const std::string& table, bool notFoundIsError);
    bool DelRec(const std::string& table, bool notFoundIsError);
    // Empties the table on the server (every table for an empty name); a failure is
    // thrown without arguments.
    void TruncateFile(const std::string& table);

    // ==== searches and lists (DbDescLists.cpp)
    //
    // Server searches take their search values from the record buffer (FindListOr: from
    // the records of the list; FindBetween: list records 0 and 1 as bounds). They take the
    // record type back to its primary list. With a direction (replace mode) the result
    // becomes the list and MoveInList(direction) positions it; without one (append mode)
    // the result is appended and current, the record buffer and the search values in it
    // stay as they were. True: found (also an inequality filter that kept nothing);
    // false: 10002 (replace mode: list discarded, buffer cleared; append mode: both
    // untouched). Any other result: list discarded and buffer cleared in both modes,
    // thrown (table, field). Everything is checked before the call, so that no block is
    // ever left unreleased: 2002 (table), 2003 (table, field), 2005 (table) for a
    // direction MoveInList refuses, the entries (FreePtr included), and for
    // FindListNotEqual a field that cannot be compared (2006 (table, field)).

    bool FindList(const std::string& table, const std::string& field, int32_t direction, bool replace = true);
    bool FindList(const std::string& table, const std::string& field);
    bool FindListOr(
        const std::string& table, const std::string& field, int32_t direction, bool replace = true);
    bool FindListOr(const std::string& table, const std::string& field);
    bool FindListNotEqual(
        const std::string& table, const std::string& field, int32_t direction, bool replace = true);
    bool FindListNotEqual(const std::string& table, const std::string& field);
    // The list is discarded before the call: in append mode it then holds their result only.
    bool FindGreater(
        const std::string& table, const std::string& field, int32_t direction, bool replace = true);
    bool FindGreater(const std::string& table, const std::string& field);
    bool FindLess(const std::string& table, const std::string& field, int32_t direction, bool replace = true);
    bool FindLess(const std::string& table, const std::string& field);
    // 2039 (table, field) for a list of fewer than two records.
    bool FindBetween(
        const std::string& table, const std::string& field, int32_t direction, bool replace = true);
    bool FindBetween(const std::string& table, const std::string& field);
    bool HasFindListOr() const;

    // Data blocks of the server: the arguments are passed through. db -1: this database;
    // kind 2 with db -1: 2003 ("-1"). A non-zero result is thrown without arguments.
    // FindData replaces `out` by the bytes returned.
    void FindData(int32_t first, int32_t second, std::vector<uint8_t>& out, char kind, int32_t db = -1);
    void WriteData(int32_t first, int32_t second, int32_t third, char kind, int32_t db = -1);

    // Local tools; they never call the library.
    //
    // op 0 count ("%d"; the field "*" counts too), 1 sum, 2 average (the field's text form
    // of a double, "0" for an empty list; unsigned fields count unsigned), 3 maximum, 4
    // minimum (the winner's text, "0" for an empty list). 2002 (table), 2007 (table) for
    // another op, 2003 (table, field), 2006 (table, field) for a field without a number
    // (sum, average) or without an order (maximum, minimum).
    std::string Aggregate(const std::string& table, const std::string& field, int32_t op);
    // Stable sort by the field (empty: the table's sort field); descending reverses the
    // ascending order, equal values included. current keeps its number; the record now
    // there is loaded (none: buffer cleared). The field becomes the sort field.
    void SortList(const std::string& table, const std::string& field, bool descending);
    // Index of the first record from `start` on whose field equals the value, or -1. The
    // record buffer afterwards holds the current record (none: the last one examined).
    int32_t LocateInList(
        const std::string& table, const std::string& field, const std::string& valueText, int32_t start);
    using FieldValues = std::vector<std::pair<std::string, std::string>>; // (field, value text)
    // Every pair must match; no pairs match the record at `start`.
    int32_t LocateInListMulti(const std::string& table, const FieldValues& pairs, int32_t start);
    bool LocateAndSetCurrent(
        const std::string& table, const std::string& field, const std::string& valueText, int32_t start);
    bool LocateAndSetCurrent(const std::string& table, const FieldValues& pairs, int32_t start);
    // Removes one record. current keeps pointing at the record it pointed at; when that
    // record is the one removed it points at the record that took its place, or at the new
    // last record when it was the last. The record buffer then holds the current record;
    // an emptied list leaves it cleared and current -1. False for an index outside the list.
    bool RemoveFromList(const std::string& table, int32_t index);
    // Locate, then remove: the index removed or -1.
    int32_t RemoveFirstMatch(
        const std::string& table, const std::string& field, const std::string& valueText, int32_t start);
    // Locate-and-remove from the last index found until nothing is found; the number removed.
    int32_t RemoveAllMatches(
        const std::string& table, const std::string& field, const std::string& valueText, int32_t start);
    bool RemoveCurrent(const std::string& table);
    // One zeroed record per value with the value in the field, appended in order: all or
    // none (2004, 2040 for a value that does not fit). No values: false.
    bool FillListFromValues(
        const std::string& table, const std::string& field, const std::vector<std::string>& values);
    // One record per row of the columns (field name -> value texts): every field resolved
    // first (2003); false, nothing appended, for no columns, empty or unequal columns.
    bool FillListFromColumns(
        const std::string& table, const std::map<std::string, std::vector<std::string>>& columns);
    // Copies the record buffer over the current record of the list. None: false, or 10002
    // (table) when notFoundIsError.
    bool WriteBackCurrent(const std::string& table, bool notFoundIsError);
    // Switches to the alternate list and discards it.
    void UseAltList(const std::string& table);
    // Switches to the alternate (on) or the primary list without discarding.
    void SetAltList(const std::string& table, bool on) { UseAltList(table, on); }

    // ==== locks, transactions, identifiers, server parameters (DbDescServerCalls.cpp)
    //
    // The lock calls pass FindTable's result unchanged (-1 for a table the dictionary
    // lacks) and report what the server answers; other results are thrown (table).

    // Granted (or already held): true. Held by another: false, `holder` named by
    // WhoMadeLock (untouched when that answers 10002).
    bool LockRecord(const std::string& table, int32_t id, std::string& holder);
    // 10002 (no such lock of this handler): false.
    bool UnlockRecord(const std::string& table, int32_t id);
    // The holder's name (at most the 32 bytes of the buffer); 10002: false.
    bool WhoMadeLock(const std::string& table, int32_t id, std::string& holder);
    using LockEntry = std::array<uint8_t, KVODBCLI_LOCK_ENTRY_SIZE>;
    // Appends one entry per 28 bytes of GetRecLocks' answer, as returned. Failure thrown
    // without arguments; an answer that is not whole entries: 10036. Missing entry:
    // 10038 "pfGetLockList".
    void GetLockList(std::vector<LockEntry>& entries);
    // 10023 (already active): false unless failIfActive; failures thrown (name).
    bool BeginTransaction(const std::string& name, bool failIfActive);
    int32_t EndTransaction(char flag);
    // The next value of the named counter; failure thrown (name).
    int32_t GetNextId(const std::string& name);
    // Records of the table on the server; 10002 gives 0; 2002 (table); failures thrown
    // without arguments.
    int32_t GetCount(const std::string& table);
    void GetServerParam(const std::string& name, std::string& value);
    int32_t SetServerParam(const std::string& name, int32_t value);
    bool HasTable(const std::string& table) const { return FindTable(table) >= 0; }
    bool HasField(const std::string& table, const std::string& field) const
    {
        return FindField(table, field) >= 0;
    }

    // ==== server cursors and bookmarks (DbDescServerCalls.cpp)
    //
    // The library's result is returned, not thrown (2002 (table), 2003 (table, field) and
    // 10038 are). The identifier out-values are -1 until the library sets them.

    int32_t BookmarkCreate(int32_t& bookmarkId, const std::string& table);
    int32_t BookmarkDrop(int32_t bookmarkId);
    int32_t BookmarkOperation(int32_t bookmarkId, int32_t op);
    // field: the key giving the order; empty for identifier order (-1).
    int32_t CursorCreate(int32_t& cursorId, const std::string& table, const std::string& field);
    int32_t CursorDrop(int32_t cursorId);
    // Moves the cursor (op: the server's; 0 first, 3 last). Found: the record moved to is
    // the only record of the list (current 0), the record buffer is not touched; true.
    // 10002: false; for op 0 and 3 the buffer is cleared and the list discarded. Other
    // results: thrown without arguments.
    bool CursorOperation(int32_t cursorId, const std::string& table, int32_t op);
    // ---- blobs (DbDescBlob.cpp)
    //
    // A blob lives on the server apart from the records; a record refers to it through a
    // 32-bit field holding its identifier, -1 for none. Results other than those named are
    // thrown without arguments.

    // The blob's bytes as a new block of `length` bytes owned by the caller; true. False
    // for the identifier -1 (nothing is asked of the library) and for an identifier the
    // server does not know (10002).
    bool FindBlob(int32_t blobId, std::unique_ptr<uint8_t[]>& block, int32_t& length);
    // The same into `bytes`, which is replaced only when the blob was found.
    bool FindBlob(int32_t blobId, std::vector<uint8_t>& bytes);
    // Stores the range as a new blob and puts its identifier into `blobId`; true. With
    // `replaceOld` the blob `blobId` named before is deleted once the new one exists (the
    // outcome of that deletion is not looked at), so a failed write leaves the old blob
    // and `blobId` as they were.
    bool NewBlob(int32_t& blobId, const void* begin, const void* end, bool replaceOld);
    bool NewBlob(int32_t& blobId, const std::vector<uint8_t>& bytes, bool replaceOld);
    // Deletes the blob: true and `blobId` -1 (also for -1 itself, without a call); false
    // for 10002, `blobId` unchanged.
    bool DelBlob(int32_t& blobId);

    // Field-level forms: the field holds the identifier in the table's record buffer. The
    // field must be known to the dictionary (2002 (table), 2003 (table, field)), also when
    // the request is deferred.
    bool ReadBlobField(const std::string& table, const std::string& field, std::unique_ptr<uint8_t[]>& block,
        int32_t& length);
    bool ReadBlobField(const std::string& table, const std::string& field, std::vector<uint8_t>& bytes);
    // With the table's option 6 the write waits in the queue until the table's next
    // insert, update or delete, and true is returned; otherwise NewBlob on the field's
    // identifier, the new identifier written into the field.
    bool WriteBlobField(const std::string& table, const std::string& field, const void* begin,
        const void* end, bool replaceOld);
    bool WriteBlobField(const std::string& table, const std::string& field, const std::vector<uint8_t>& bytes,
        bool replaceOld);
    // Deferred with option 6 as above; otherwise DelBlob on the field's identifier and the
    // identifier written back (-1 after a deletion, unchanged after 10002).
    bool DeleteBlobField(const std::string& table, const std::string& field);
    // The queued requests, in order.
    const std::vector<DbPendingBlob>& GetPendingBlobs() const { return pendingBlobs_; }

    // Blob streams; the arguments are passed through. A non-zero result is thrown.
    void CreateBlobStream(int32_t stream, int32_t arg);
    void WriteBlobStream(int32_t stream, int32_t first, const void* second);
    // The next piece as a new block of `length` bytes owned by the caller (`length` goes in
    // as the caller gives it); true. False at the end (10073).
    bool ReadBlobStream(int32_t stream, int32_t& length, std::unique_ptr<uint8_t[]>& block);
    void CloseBlobStream(int32_t stream, char flag);
    void DestroyBlobStream(int32_t stream);

    // ---- text forms

    // The text of a field whose bytes start at `bytes`: see DbDesc.cpp for the table of
    // type codes. Empty for codes without a text form.
    static std::string FieldToText(const DbFieldEntry& entry, const uint8_t* bytes);
    // Writes the text into the field's bytes. False, writing nothing, for codes without a
    // text form. A text that does not fit the field throws 2004 (table, field) for values,
    // 2040 (table, field) for a text longer than a "c" field holds; nothing is written.
    static bool TextToField(const std::string& text, const DbFieldEntry& entry, uint8_t* bytes,
        const std::string& table, const std::string& field);
    // A one-character value: "" is 0, one character itself, "0xHH" and "HH" the byte of
    // the two hexadecimal digits; anything else throws 2004 (table, field).
    static uint8_t ParseCharValue(
        const std::string& text, const std::string& table, const std::string& field);
    // "0xHH" with upper-case hexadecimal digits.
    static std::string CharValueText(uint8_t byte);

private:
    enum class WriteKind { Modify, Delete };

    // Record index of the table; 2002 (table) when missing.
    int32_t RecIndex(const std::string& table) const;
    int32_t RecIndexOrMinus(const std::string& table) const;
    DbTableState& State(const std::string& table);
    const DbTableState& State(const std::string& table) const;
    DbTableState* FindState(const std::string& table);
    const DbTableState* FindState(const std::string& table) const;
    DbTableState& OptionState(const std::string& table);
    const DbTableState& OptionState(const std::string& table) const;
    // FindState of the record index's table name, found once per dictionary and state map.
    DbTableState* StateAt(int32_t recIndex) const;
    // Fills recStates_ from the dictionary and the table states.
    void IndexStates();
    bool MoveAt(int32_t direction, int32_t recIndex, const std::string& table);
    DbListBuf& ListOf(int32_t recIndex);
    const DbListBuf& ListOf(int32_t recIndex) const;
    void LoadFromList(int32_t recIndex);
    void ClearBuffer(int32_t recIndex);
    void CheckWholeRecords(int32_t recIndex, const void* image, int32_t bytes) const;
    // Where a field's bytes lie in a record image of its record; 2003 when the number names
    // no field of the buffers.
    std::size_t FieldAt(int32_t fieldNo, DbFieldEntry& entry) const;
    bool Find(int which, const std::string& table, bool read);
    // The entry of a Move direction; 2005 (table) for another direction, 10038 when missing.
    KvEntryTable::PfFirstRec MoveEntry(int32_t direction, const std::string& table) const;
    bool WriteRecord(WriteKind kind, const std::string& table, bool notFoundIsError);
    // The common steps of the six server searches (DbDescLists.cpp).
    enum class SearchKind { Equal, Or, NotEqual, Greater, Less, Between };
    bool Search(
        SearchKind kind, const std::string& table, const std::string& field, int32_t direction, bool replace);
    // Sends the table's pending blob requests before its insert, update or delete: the new
    // identifiers go into the record buffer. Returns the blobs that the record no longer
    // refers to once the record operation succeeded (DropReplacedBlobs).
    std::vector<int32_t> FlushPendingBlobs(int32_t recIndex);
    void DropReplacedBlobs(const std::vector<int32_t>& ids) noexcept;
    // Queues a blob request of the table's field (resolved first) by the merge rules.
    void QueueBlob(const std::string& table, const std::string& field, uint8_t mode, const void* begin,
        const void* end, bool replaceOld);
    bool Defers(const std::string& table) const;

    int32_t vermajor_ = -1;
    int32_t verminor_ = -1;
    int32_t versub_ = -1;
    int32_t verbuild_ = -1;
    std::vector<std::vector<uint8_t>> recordBufs_;
    std::vector<DbListBuf> primaryLists_;
    std::vector<DbListBuf> altLists_;
    std::set<int32_t> altSet_;
    std::map<std::string, DbTableState> tableStates_;
    // By record index: the table's entry of tableStates_, null when it has none.
    std::vector<DbTableState*> recStates_;
    int32_t handler_ = kNoHandler;
    std::vector<DbPendingBlob> pendingBlobs_;
    std::shared_ptr<const DbStruct> dict_;
};
