#pragma once

// The dictionary of one database: record types (tables), fields, compound keys and data
// files as the server describes them in a description image, plus the SQL attributes of
// the fields.
//
// Numbering: a table is addressed by its record type number, 10000 + r, where r is its
// index in the record table. The fields of record r are the consecutive field-table
// entries from the record's first-field index whose record index is r; a field number is
// r * 1000 + k, k being the field's position among them. -1 stands for a missing table or
// field where a lookup does not throw.
//
// Description image: little-endian, 16-bit values signed, no gaps or alignment:
//   header (22) | files (60 each) | records (12) | fields (20) | sets (12) | members (8)
//   | sorts (4) | keys (8) | record names | field names
// Each name is followed by a line feed; the last name of the image may end at its end.
// The entry structs below have the byte layout of their image entries, but the image is
// always read and written byte by byte, never through casts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KvoUtils/KvoUtils.h"
#include "KvoUtils/kvString.h"
#include "platform/FileSystem.h"

class DbDesc;

// The image header. Bytes 0..7 are not interpreted and are written back unchanged.
struct DbImageHeader {
    static constexpr std::size_t kSize = 22;

    uint8_t reserved[8] {};
    int16_t fileCount = 0;
    int16_t recordCount = 0;
    int16_t fieldCount = 0;
    int16_t setCount = 0;
    int16_t memberCount = 0;
    int16_t sortCount = 0;
    int16_t keyCount = 0;

    static DbImageHeader ReadFrom(const uint8_t* p);
    void WriteTo(uint8_t* p) const;
    bool operator==(const DbImageHeader&) const = default;
};

// A data file; kept and written back unchanged.
struct DbFileEntry {
    static constexpr std::size_t kSize = 60;

    uint8_t bytes[kSize] {};

    static DbFileEntry ReadFrom(const uint8_t* p);
    void WriteTo(uint8_t* p) const;
    bool operator==(const DbFileEntry&) const = default;
};

// A record type (table). The record buffer of the table holds the bytes from dataOffset
// to length.
struct DbRecordEntry {
    static constexpr std::size_t kSize = 12;

    int16_t file = 0;
    int16_t length = 0;
    int16_t dataOffset = 0;
    int16_t firstField = 0; // global index of the record's first field
    int16_t fieldCount = 0; // not interpreted
    int16_t flags = 0; // not interpreted

    static DbRecordEntry ReadFrom(const uint8_t* p);
    void WriteTo(uint8_t* p) const;
    bool operator==(const DbRecordEntry&) const = default;
};

// A field. keyKind 'u' marks the record's unique key field; type is the type code
// ('c', 'd', 'f', 'F', 'i', 'l', 's', 'g' group, 'k' compound key).
struct DbFieldEntry {
    static constexpr std::size_t kSize = 20;
    static constexpr int16_t kUnsignedFlag = 4;

    char keyKind = 0;
    char type = 0;
    int16_t length = 0; // storage length in bytes
    int16_t dims[3] {}; // not interpreted
    int16_t keyFile = 0;
    int16_t keyNumber = 0;
    int16_t offset = 0; // in the record; for a 'k' field its first entry in the key table
    int16_t recordIndex = 0;
    int16_t flags = 0;

    bool IsUnsigned() const { return (flags & kUnsignedFlag) != 0; }
    static DbFieldEntry ReadFrom(const uint8_t* p);
    void WriteTo(uint8_t* p) const;
    bool operator==(const DbFieldEntry&) const = default;
};

// Set, member and sort entries are kept and written back unchanged.
struct DbSetEntry {
    static constexpr std::size_t kSize = 12;

    uint8_t bytes[kSize] {};

    static DbSetEntry ReadFrom(const uint8_t* p);
    void WriteTo(uint8_t* p) const;
    bool operator==(const DbSetEntry&) const = default;
};

struct DbMemberEntry {
    static constexpr std::size_t kSize = 8;

    uint8_t bytes[kSize] {};

    static DbMemberEntry ReadFrom(const uint8_t* p);
    void WriteTo(uint8_t* p) const;
    bool operator==(const DbMemberEntry&) const = default;
};

struct DbSortEntry {
    static constexpr std::size_t kSize = 4;

    uint8_t bytes[kSize] {};

    static DbSortEntry ReadFrom(const uint8_t* p);
    void WriteTo(uint8_t* p) const;
    bool operator==(const DbSortEntry&) const = default;
};

// One component of a compound key. The entries of one key are consecutive and all carry
// the key field's global index.
struct DbKeyEntry {
    static constexpr std::size_t kSize = 8;

    int16_t keyField = 0; // global index of the compound key field
    int16_t field = 0; // global index of the component field
    int16_t reserved[2] {};

    static DbKeyEntry ReadFrom(const uint8_t* p);
    void WriteTo(uint8_t* p) const;
    bool operator==(const DbKeyEntry&) const = default;
};

// SQL attributes of one field, from the system catalogue; all zero when none are known.
#pragma pack(push, 1)
struct DbFieldSqlInfo {
    int32_t sqlType = 0; // low byte of the catalogue's type value
    int16_t sqlLength = 0; // declared length
    int16_t sqlPrecision = 0; // declared decimals
    uint8_t sqlFlag = 0; // bit 8 of the catalogue's type value

    bool operator==(const DbFieldSqlInfo& o) const
    {
        return sqlType == o.sqlType && sqlLength == o.sqlLength && sqlPrecision == o.sqlPrecision
            && sqlFlag == o.sqlFlag;
    }
};
#pragma pack(pop)

static_assert(sizeof(DbImageHeader) == 22);
static_assert(sizeof(DbFileEntry) == 60);
static_assert(sizeof(DbRecordEntry) == 12);
static_assert(sizeof(DbFieldEntry) == 20);
static_assert(sizeof(DbSetEntry) == 12);
static_assert(sizeof(DbMemberEntry) == 8);
static_assert(sizeof(DbSortEntry) == 4);
static_assert(sizeof(DbKeyEntry) == 8);
static_assert(sizeof(DbFieldSqlInfo) == 9);
static_assert(offsetof(DbImageHeader, fileCount) == 8 && offsetof(DbImageHeader, keyCount) == 20);
static_assert(offsetof(DbFieldEntry, length) == 2 && offsetof(DbFieldEntry, keyFile) == 10
    && offsetof(DbFieldEntry, offset) == 14 && offsetof(DbFieldEntry, flags) == 18);
static_assert(offsetof(DbFieldSqlInfo, sqlLength) == 4 && offsetof(DbFieldSqlInfo, sqlFlag) == 8);

// A table and a field resolved together.
struct DbTableField {
    int32_t recType = -1;
    int32_t fieldNo = -1;
};

class DbStruct {
public:
    static constexpr int32_t kRecTypeBase = 10000;
    static constexpr int32_t kFieldsPerRecord = 1000;

    DbStruct() = default;
    // Copies every member except the result of the last FindCompoundKey.
    DbStruct(const DbStruct& other);
    DbStruct& operator=(const DbStruct& other);
    DbStruct(DbStruct&&) noexcept = default;
    DbStruct& operator=(DbStruct&&) noexcept = default;
    ~DbStruct() = default;

    // The dictionary every descriptor points to until it is loaded. Never changes.
    static const DbStruct& SharedEmpty();

    // Empties every table, the names and the SQL attributes and zeroes the header;
    // name empty, dbid -1.
    void Clear();

    // Replaces the contents by the dictionary of the image. An image shorter than its
    // counts require, with a negative count, or whose record first-field index, compound
    // key start or key component index lies outside its table, throws DbDescError 10070
    // and leaves the dictionary empty. Names are upper-cased.
    void Parse(const void* image, std::size_t length);
    // Parse, then dbid and the name upper-cased. Returns 0.
    int32_t Load(const void* image, std::size_t length, const std::string& dbName, int32_t dbId);
    // Reads the whole file through fs and parses it; keeps the name as given. Returns 0,
    // or 10011 (the file cannot be read: dictionary unchanged), 10016 (no memory for its
    // contents: unchanged when no buffer for the file can be had, empty when parsing ran
    // out), 10070 (damaged image: dictionary empty). Never throws those.
    [[nodiscard]] int32_t LoadFile(const std::string& path, const std::string& dbName, int32_t dbId,
        kvoplatform::FileSystem& fs = kvoplatform::DefaultFileSystem());
    // Writes the image to prefix + name + ".dbd" through fs, replacing the file as a whole:
    // a temporary file in the same folder, written, synced and renamed over it, then the
    // folder synced (a failure of that last step alone is not reported: the new file is
    // complete and in place). Returns 0, or 10006 when it cannot be written (the old file
    // unchanged, no temporary file left) or when the name holds a '/' or a zero byte.
    [[nodiscard]] int32_t Save(
        const std::string& prefix, kvoplatform::FileSystem& fs = kvoplatform::DefaultFileSystem()) const;
    // The image in a new buffer owned by the caller. Parsing it gives this dictionary
    // again, byte for byte the image it was parsed from. Returns 0.
    int32_t Serialise(std::unique_ptr<uint8_t[]>& out, std::size_t& length) const;
    int32_t Serialise(std::vector<uint8_t>& out) const;
    // Fills the SQL attributes from the catalogue tables "tables", "fields" and
    // "tablespace" read through table objects on `catalogue`, in either catalogue
    // generation: with "tables"."id", the database's tables by number and their fields by
    // "tableid"; without it, the fields by the tablespace name "tspname" (none when
    // "tablespace" lists no such number). Catalogue rows naming a table or field this
    // dictionary lacks are skipped. The catalogue's errors (2002, 2003 for a catalogue
    // without those tables or fields, the server's codes) are thrown; without a catalogue
    // nothing changes.
    void ReadSqlInfo(int32_t dbId, DbDesc* catalogue);

    const DbImageHeader& GetHeader() const { return header; }
    int32_t GetDbid() const { return dbid; }
    const std::string& GetName() const { return name; }

    std::size_t GetRecordCount() const { return recordTable.size(); }
    std::size_t GetFieldCount() const { return fieldTable.size(); }
    const std::vector<DbRecordEntry>& GetRecordTable() const { return recordTable; }
    const std::vector<DbFieldEntry>& GetFieldTable() const { return fieldTable; }
    const std::vector<DbKeyEntry>& GetKeyTable() const { return keyTable; }
    const std::vector<std::string>& GetRecordNames() const { return recordNames; }
    const std::vector<std::string>& GetFieldNames() const { return fieldNames; }
    const std::vector<DbFieldSqlInfo>& GetSqlInfo() const { return sqlInfo; }

    // Record type number of the table, -1 when missing; case-insensitive. With several
    // tables of one name (after folding) the first counts.
    [[nodiscard]] int32_t FindTable(const std::string& table) const;
    // Field number, -1 when the table or the field is missing; case-insensitive. Fields
    // past position 999 of a record have no field number. With several fields of one name
    // in the record the first counts. Both lookups go through a name index that parsing
    // builds, in constant expected time; copies of the dictionary share it.
    [[nodiscard]] int32_t FindField(const std::string& table, const std::string& field) const;
    // Name of the record with that index (not record type number); empty when out of range.
    std::string GetTableName(int32_t recordIndex) const;
    // Name of the field, and its table's name into tableName; both empty when out of range.
    std::string GetFieldName(int32_t fieldNo, std::string* tableName = nullptr) const;

    // Throws DbDescError 2001 when out of range.
    DbFileEntry GetFileEntry(int32_t index) const;
    void GetFileEntries(std::vector<DbFileEntry>& out) const;
    // Throw 2002 when out of range or missing (the name form with the table as argument).
    DbRecordEntry GetRecordEntry(int32_t recType) const;
    DbRecordEntry GetRecordEntry(const std::string& table) const;
    // Throw 2003 when out of range or missing (the name form with table and field).
    DbFieldEntry GetFieldEntry(int32_t fieldNo) const;
    DbFieldEntry GetFieldEntry(const std::string& table, const std::string& field) const;
    DbFieldEntry GetFieldEntryByIndex(int32_t globalIndex) const;

    // The record's field entries or names in record order; 'g' and 'k' fields only with
    // includeKeys. Empty for a missing table.
    void GetRecordFieldEntries(int32_t recType, std::vector<DbFieldEntry>& out, bool includeKeys) const;
    void GetRecordFieldEntries(
        const std::string& table, std::vector<DbFieldEntry>& out, bool includeKeys) const;
    void GetRecordFieldNames(int32_t recType, StrVector& out, bool includeKeys) const;
    void GetRecordFieldNames(const std::string& table, StrVector& out, bool includeKeys) const;

    // Field number of the record's first field of key kind 'u', -1 when none or missing.
    [[nodiscard]] int32_t GetUniqueKeyField(int32_t recType) const;
    [[nodiscard]] int32_t GetUniqueKeyField(const std::string& table) const;
    // Entry of the unique key field: 2002 (table) for a missing table, 2003 (table) when
    // the table has no unique key.
    DbFieldEntry GetUniqueKeyEntry(const std::string& table) const;
    // False for an empty field name; a missing field throws 2003 (table, field).
    bool IsUniqueKey(const std::string& table, const std::string& field) const;
    // Type code 'k'; false for a missing field.
    bool IsCompoundKey(int32_t fieldNo) const;
    bool IsCompoundKey(const std::string& table, const std::string& field) const;

    // The key-table entries of a compound key; empty for other fields.
    void GetKeyEntries(int32_t fieldNo, std::vector<DbKeyEntry>& out) const;
    // Entries or names of a compound key's components, in key-table order.
    void GetKeyComponentEntries(int32_t fieldNo, std::vector<DbFieldEntry>& out) const;
    void GetKeyComponentNames(int32_t fieldNo, StrVector& out) const;
    // Component names of a compound key; a simple key gives its own name; empty when the
    // key is missing.
    void GetKeyComponents(const std::string& table, const std::string& key, StrVector& out) const;
    // Whether `field` is one of the key's component names. The number form compares the
    // name as given (component names are upper case); the name form upper-cases both
    // names. False for a key that is not compound or not found.
    bool IsKeyComponent(int32_t keyFieldNo, const std::string& field) const;
    bool IsKeyComponent(const std::string& table, const std::string& key, const std::string& field) const;
    // Name of the table's first compound key whose components are exactly the given
    // names (in any order), empty when none; the result is also kept as the last key name.
    std::string FindCompoundKey(const std::string& table, const StrVector& fields) const;
    const std::string& GetLastKeyName() const { return lastKeyName; }

    // Record length minus data offset; 2002 (table) for a missing table.
    int32_t GetRecordDataLength(const std::string& table) const;
    // Storage length; with asText one less for a 'c' field longer than 1 that is not
    // flagged unsigned. 2003 (table, field) for a missing field.
    int32_t GetFieldLength(const std::string& table, const std::string& field, bool asText) const;
    // 2003 when out of range or missing (the name form with table and field).
    DbFieldSqlInfo GetFieldSqlInfo(int32_t fieldNo) const;
    DbFieldSqlInfo GetFieldSqlInfo(const std::string& table, const std::string& field) const;

    // FindTable / FindField that throw at the caller's place: 2002 (table) for a missing
    // table, 2003 (table, field) for a missing field.
    int32_t RequireTable(const std::string& table, const KvoExceptPos& pos) const;
    int32_t RequireField(const std::string& table, const std::string& field, const KvoExceptPos& pos) const;
    DbTableField RequireTableAndField(
        const std::string& table, const std::string& field, const KvoExceptPos& pos) const;

private:
    // Global field index of a field number, -1 when it names no field.
    int32_t GlobalIndex(int32_t fieldNo) const;
    // Record index of a record type number, -1 when out of range.
    int32_t RecordIndex(int32_t recType) const;
    // Global indexes of the fields of record r, in record order.
    std::vector<int32_t> FieldsOf(int32_t r) const;
    // Global indexes of the components of the compound key at global index g.
    std::vector<int32_t> ComponentsOf(int32_t g) const;
    void ParseInto(const uint8_t* image, std::size_t length);
    // Builds the name index from recordNames, fieldNames and the tables; every change of
    // those calls it again.
    void IndexNames();

    // Folded table name to record index, and record index with folded field name to the
    // field's position in the record; the first of equal names only. Never changed once
    // built, so copies share it.
    struct NameIndex;

    DbImageHeader header;
    std::vector<DbFileEntry> fileTable;
    std::vector<DbRecordEntry> recordTable;
    std::vector<DbFieldEntry> fieldTable;
    std::vector<DbKeyEntry> keyTable;
    std::vector<DbSetEntry> setTable;
    std::vector<DbMemberEntry> memberTable;
    std::vector<DbSortEntry> sortTable;
    std::vector<std::string> recordNames;
    std::vector<std::string> fieldNames;
    std::vector<DbFieldSqlInfo> sqlInfo;
    int32_t dbid = -1;
    std::string name;
    mutable std::string lastKeyName;
    std::shared_ptr<const NameIndex> names;
};
