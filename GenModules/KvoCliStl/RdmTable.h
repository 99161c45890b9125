#pragma once

// One table of one open database, bound to a descriptor: its fields by name, by external
// name (alias) and by position, the table's operations as a virtual interface, and its own
// named bookmarks and cursors.
//
// The record buffer, the list of found records and the search state belong to the
// descriptor, one of each per table: every table object (and every copy of one) bound to
// the same descriptor and table works on the same buffer and list. The descriptor must
// outlive the objects bound to it (Rebind moves an object to another descriptor).
//
// Names: the table name and field names are kept folded (kvoplatform::FoldName).
// - Field rule: a field argument is folded, mapped through the aliases and must name a
//   field of the object; the field's own name is passed on. A miss: 2003 (table, folded
//   argument).
// - Key rule: a key argument is folded and looked up among the aliases; a hit passes the
//   mapped field on, a miss passes the argument on as given (the empty key included).
// - Descriptor rule: an operation that needs the descriptor fails on an unbound object with
//   2011 (no arguments), placed at the operation.
//
// Field-set changes (SetFields, CopyFieldsFrom, AddField, AddAlias, AddAliases) are all or
// nothing: everything is resolved first, the object changes only when all of it succeeded.
//
// Errors are DbDescError placed in GenModules/KvoCliStl/RdmTable; the descriptor's pass
// through unchanged.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KvoCliStl/DbDesc.h"
#include "KvoCliStl/DbStruct.h"
#include "KvoCliStl/RdmFld.h"
#include "KvoCliStl/RdmSrvObject.h"
#include "KvoUtils/kvString.h"

class RdmTable {
public:
    using FieldValues = DbDesc::FieldValues; // (field, value text)
    using NamePairs = std::vector<std::pair<std::string, std::string>>; // (external name, field)

    // Unbound: no name, table number -1, no descriptor, nothing in the containers.
    RdmTable();
    // Binds the table of the descriptor: 2002 (database, table) when it has none. Every
    // field but groups and compound keys becomes a bound field under its own name.
    RdmTable(DbDesc& desc, const std::string& table);
    // Member by member; the copy shares the descriptor, the record buffer and the server
    // bookmarks. layoutChanged is false after copy construction, kept by assignment.
    RdmTable(const RdmTable& other);
    RdmTable& operator=(const RdmTable& other);

    // ---- binding

    // Moves the object (its bound fields, bookmarks and cursors) to another descriptor of
    // the same database, e.g. the copy an owner took together with this object. 2002
    // (database, table) when that descriptor lacks the table; nothing changes then.
    void Rebind(DbDesc& desc);

    // ---- fields

    RdmFld& Field(const std::string& name);
    const RdmFld& Field(const std::string& name) const;
    // fields[fieldNames[index]]; 2003 (table, index) outside 0 .. count - 1.
    RdmFld& Field(int16_t index);
    const RdmFld& Field(int16_t index) const;
    int32_t FieldCount() const { return static_cast<int32_t>(fields_.size()); }
    // Whether the name reaches a field (under the field rule).
    bool HasField(const std::string& name) const;
    // Whether the name is one of the object's field names or external names (a field
    // renamed by an alias still counts under its own name).
    bool KnowsName(const std::string& name) const;
    void GetFieldNames(StrVector& out) const { out = fieldNames_; }
    // The dictionary entries of all the table's fields in record order, groups and
    // compound keys included.
    void GetFieldEntries(std::vector<DbFieldEntry>& out) const;
    const std::string& GetTableName() const { return name_; }
    int32_t GetTableNo() const { return tableNo_; }
    std::string GetDbName() const;
    // "database.table".
    std::string GetFullName() const;
    DbDesc* GetDesc() const { return desc_; }
    const DbRecordEntry& GetRecordEntry() const { return recordEntry_; }
    DbFieldSqlInfo GetFieldSqlInfo(int32_t fieldNo) const;
    DbFieldSqlInfo GetFieldSqlInfo(const std::string& field) const;
    // Replaces the field set by bound fields of the named fields, each under its own name.
    // A name the table lacks (2003 (table, name)) or a name given twice (2003 (table,
    // name)) changes nothing.
    void SetFields(const StrVector& names);
    // Takes the other object's field set, names and aliases: bound fields become bound
    // fields of this object's table, detached ones detached stand-alone fields of the same
    // type. Copying from itself changes nothing.
    void CopyFieldsFrom(const RdmTable& other);
    // Adds a field under its folded name: an empty name (2003, no argument) or one that is
    // already a field or an external name (2003 (name)) is refused.
    void AddField(const RdmFld& field);
    bool IsLayoutChanged() const { return layoutChanged_; }

    // ---- the table's list, locks, transactions and options (the descriptor's)

    void SetListData(const void* data, int32_t bytes);
    void AppendBufferToList();
    bool FillListFromValues(const std::string& field, const std::vector<std::string>& values);
    bool FillListFromColumns(const std::map<std::string, std::vector<std::string>>& columns);
    bool LockRecord(int32_t id, std::string& holder);
    bool UnlockRecord(int32_t id);
    bool WhoMadeLock(int32_t id, std::string& holder);
    bool BeginTransaction(const std::string& name, bool throwIfActive);
    void EndTransaction(char flag);
    const std::set<int32_t>& GetOptions() const;
    void SetOptions(const std::set<int32_t>& options);
    void AddOption(int32_t option);
    void RemoveOption(int32_t option);

    // ---- the virtual interface; "(n)" arguments are accepted and not used

    virtual ~RdmTable();
    // Server navigation: 0 first, 1 previous, 2 next, 3 last, 4 re-read.
    virtual bool Move(int32_t direction, int32_t n = 0);
    // Sets the key (a dictionary name, not translated), then Move.
    virtual bool MoveWithKey(int32_t direction, const std::string& key, int32_t n = 0);
    virtual bool GoTo(int32_t index, int32_t n = 0);
    // In the list: 0 first, 1 previous, 2 next, 3 last, 5 none.
    virtual bool MoveInList(int32_t direction, int32_t n = 0);
    virtual void DefineKey(const std::string& key);
    // The current key, under its external name when it is a field of the object.
    virtual std::string GetKeyName();
    virtual std::string GetUniqueKeyName();
    virtual bool DefineUniqueKey();
    virtual bool IsUniqueKeyField(const std::string& field);
    virtual bool IsUniqueKey(const std::string& key);
    virtual bool Find(int32_t n = 0);
    virtual bool FindByKey(const std::string& key, int32_t n = 0);
    virtual bool FindNext(int32_t n = 0);
    virtual bool FindNextByKey(const std::string& key, int32_t n = 0);
    virtual bool FindPrev(int32_t n = 0);
    virtual bool FindPrevByKey(const std::string& key, int32_t n = 0);
    virtual bool FindAdd(int32_t n = 0);
    virtual bool FindAddByKey(const std::string& key, int32_t n = 0);
    virtual bool FindNextAdd(int32_t n = 0);
    virtual bool FindNextAddByKey(const std::string& key, int32_t n = 0);
    virtual bool FindPrevAdd(int32_t n = 0);
    virtual bool FindPrevAddByKey(const std::string& key, int32_t n = 0);
    virtual void UseAltList();
    // List searches replacing the list and moving in it by the direction; an empty key
    // lists every record.
    virtual bool FindList(const std::string& key, int32_t direction);
    virtual bool FindListOr(const std::string& key, int32_t direction);
    virtual bool FindGreater(const std::string& key, int32_t direction);
    virtual bool FindLess(const std::string& key, int32_t direction);
    virtual bool FindListNotEqual(const std::string& key, int32_t direction);
    virtual bool FindBetween(const std::string& key, int32_t direction);
    // The same appending to the list, without moving.
    virtual bool FindListAdd(const std::string& key);
    virtual bool FindListOrAdd(const std::string& key);
    virtual bool FindGreaterAdd(const std::string& key);
    virtual bool FindLessAdd(const std::string& key);
    virtual bool FindListNotEqualAdd(const std::string& key);
    virtual bool FindBetweenAdd(const std::string& key);
    virtual bool ListNext();
    // Operation 0 count, 1 sum, 2 average, 3 maximum, 4 minimum; the field "*" counts.
    virtual std::string Aggregate(const std::string& field, int32_t op);
    virtual void Insert();
    virtual bool Modify(bool throwIfMissing);
    virtual bool Delete(bool throwIfMissing);
    virtual void Truncate();
    // Writes the record buffer over the list's current record; none (also past the end of
    // the list): false, or 10002 with throwIfNone.
    virtual bool StoreInList(bool throwIfNone);
    virtual bool RemoveCurrent();
    virtual int32_t GetListIndex();
    virtual bool SetListIndex(int32_t index);
    virtual bool ClearRecord();
    virtual bool DiscardList();
    virtual int32_t GetRecordLength();
    // Dictionary field name, not translated.
    virtual int32_t GetFieldLength(const std::string& field, bool asText);
    virtual bool ReadCurrent(bool throwIfMissing);
    virtual int32_t GetListCount();
    // GetListCount() == 0, through the virtual table.
    virtual bool IsListEmpty();
    // An empty field sorts by the list's sort field.
    virtual void SortList(const std::string& field, bool descending, int32_t n = 0);
    virtual std::string GetSortField();
    // Components of a compound key (none for a simple one), as external names.
    virtual void KeyFieldNames(const std::string& key, StrVector& out);
    virtual bool IsCompoundKey(const std::string& key);
    virtual bool IsKeyComponent(const std::string& key, const std::string& field);
    // As KeyFieldNames; a simple key gives itself.
    virtual void GetKeyComponents(const std::string& key, StrVector& out);
    virtual void GetFieldTexts(const StrVector& fields, StrVector& texts);
    virtual bool LocateAndSetCurrentMulti(const FieldValues& pairs, int32_t start);
    virtual bool LocateAndSetCurrent(const std::string& field, const std::string& value, int32_t start);
    virtual int32_t LocateInListMulti(const FieldValues& pairs, int32_t start);
    virtual int32_t LocateInList(const std::string& field, const std::string& value, int32_t start);
    virtual bool RemoveFromList(int32_t index);
    virtual int32_t RemoveFirstMatch(const std::string& field, const std::string& value, int32_t start);
    // The number removed.
    virtual int32_t RemoveAllMatches(const std::string& field, const std::string& value, int32_t start);
    virtual const std::string& GetNextIdName();
    virtual void SetNextIdName(const std::string& name);
    virtual int32_t GetNextId();
    virtual int32_t GetCount();
    // Gives the field (which must still carry its own name) the external name. True also
    // when nothing changes (the field's own name, the alias already given). 2015 (name)
    // for an empty name or one already used for another field, 2003 (field) for a field
    // that is missing or already has an external name.
    virtual bool AddAlias(const std::string& external, const std::string& field);
    // All pairs or none.
    virtual bool AddAliases(const NamePairs& pairs);
    // The first external name mapping to the field; none: 2003 (table, field) or "".
    virtual std::string GetAliasOf(const std::string& field, bool throwIfMissing);
    [[noreturn]] virtual void NotSupported();
    // Inserts (field, external name) for every alias; keys already there keep their values.
    virtual void GetAliasMap(std::map<std::string, std::string>& out);
    // The field's position in name order; 2003 (folded name) when unknown.
    virtual int16_t FieldIndex(const std::string& name);
    // Bookmarks of the table's current server record: 2036 for a name in use, the server's
    // code (name) when it refuses.
    virtual void CreateBookmark(const std::string& name);
    virtual bool DropBookmark(const std::string& name);
    // 2034 for an unknown name; the server's code other than 0 is thrown (name).
    virtual bool BookmarkOp1(const std::string& name);
    virtual bool BookmarkOp0(const std::string& name);
    // 2038 for a name in use.
    virtual bool CreateCursor(const std::string& name, const std::string& key);
    virtual bool DropCursor(const std::string& name);
    // One navigation step along the cursor's key; the table's key stays. 2037 for an
    // unknown name.
    virtual bool CursorOperation(const std::string& name, int32_t op, int32_t n = 0);

private:
    DbDesc& RequireDesc(const KvoExceptPos& pos) const;
    // Field rule: the field object's own name.
    const std::string& ResolveField(const std::string& field) const;
    // Key rule.
    std::string ResolveKey(const std::string& key) const;
    FieldValues ResolvePairs(const FieldValues& pairs) const;
    std::map<std::string, RdmFld>::const_iterator FindField(const std::string& field) const;
    // AddAlias on the given map; false when nothing changed.
    bool AliasInto(std::map<std::string, std::string>& aliases, const std::string& external,
        const std::string& field) const;
    RdmBookmark& Bookmark(const std::string& name);

    std::string name_;
    int32_t tableNo_ = -1;
    DbDesc* desc_ = nullptr;
    std::map<std::string, RdmFld> fields_;
    DbRecordEntry recordEntry_ {};
    StrVector fieldNames_;
    std::string nextIdName_;
    std::map<std::string, std::string> aliases_;
    bool layoutChanged_ = false;
    std::map<std::string, RdmBookmark> bookmarks_;
    std::map<std::string, RdmCursor> cursors_;

    // Field names as client code last gave them, each with the field it reached: a walk
    // names the same few fields on every record. Emptied by every change of fields_ or
    // aliases_ (ForgetNames); never copied.
    struct NameHit {
        std::string name;
        std::map<std::string, RdmFld>::const_iterator field;
    };
    static constexpr std::size_t kRecentNames = 8;
    void ForgetNames() const
    {
        recentCount_ = 0;
        recentNext_ = 0;
    }
    mutable std::array<NameHit, kRecentNames> recent_ {};
    mutable std::size_t recentCount_ = 0;
    mutable std::size_t recentNext_ = 0;
};
