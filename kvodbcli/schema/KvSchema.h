#pragma once

// Database schemas: the text format, its parser, the record layout derived from it and the
// description image built from the layout.
//
// Text format, one statement a line; "#" starts a comment; keywords are case-insensitive,
// type codes are not; names are upper-cased:
//   database <name> [<dbid>]
//   version <major> <minor> <sub> <build>
//   table <name>
//     field <name> <type> [<length>] [unsigned] [unique|key] [sql=<kind>] [len=<n>] [prec=<n>] [sqlflag]
//     key <name> [unique] <field> <field> [<field>...]
// Types: c characters (length required; 1 is one character, longer a zero-terminated text),
// d 32-bit unsigned, f single float, F double, i and l 32-bit, s 16-bit. "key" lines define
// compound keys over fields of the same table. sql= sets the catalogue's SQL type: char,
// float, binary, int, date (l only), datetime (F only) or none.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvodb {

// Bytes in front of the data of every record image; field offsets count from the record's
// start, so a field lies at offset - kDataOffset in the data.
inline constexpr int kDataOffset = 4;
inline constexpr int kMaxTables = 1000;
inline constexpr int kMaxFieldsPerTable = 999;
inline constexpr int kMaxRecordLength = 32767;
inline constexpr int kMaxTextLength = 4096;
inline constexpr int kUnsignedFlag = 4;
// The longest schema text accepted, in bytes: room for the most tables and fields a schema
// may have, with comments.
inline constexpr std::size_t kMaxSchemaBytes = 4u << 20;

struct FieldDef {
    std::string name; // upper case
    char type = 0; // c d f F i l s, or k for a compound key
    int length = 0; // storage bytes; for k the sum of its components
    bool isUnsigned = false;
    char keyKind = 'n'; // n not a key, d key with duplicates, u unique key
    int offset = 0; // within the data; unused for k
    std::vector<int> components; // k only: positions of the component fields in the table
    int32_t sqlType = 0;
    int16_t sqlLength = 0;
    int16_t sqlPrecision = 0;
    bool sqlFlag = false;

    [[nodiscard]] bool IsKey() const { return keyKind != 'n'; }
    [[nodiscard]] bool IsCompound() const { return type == 'k'; }
};

struct TableDef {
    std::string name; // upper case
    std::vector<FieldDef> fields; // data fields in declared order, then compound keys
    int dataSize = 0; // bytes of a record's data

    // Position of the field of that (upper- or lower-case) name, or -1.
    [[nodiscard]] int FindField(std::string_view name) const;
    // True when the field is a simple key or a component of a compound key: it gets a
    // column of its own in the SQL table.
    [[nodiscard]] bool HasColumn(int field) const;
};

struct SchemaDef {
    std::string name; // upper case
    int32_t dbid = 0; // 0: not given
    std::array<int32_t, 4> version { 1, 0, 0, 0 };
    std::vector<TableDef> tables;

    [[nodiscard]] int FindTable(std::string_view name) const;
    // Global index of the first field of table t in the dictionary's field table.
    [[nodiscard]] int FirstField(int t) const;
};

// Parses a schema text. Failures throw KvodbError (kStructureDamaged) with a text of the
// form "<source>:<line>: <what is wrong>".
[[nodiscard]] SchemaDef ParseSchema(std::string_view text, const std::string& source);

// The description image: header, file table (one entry naming dataFile), record table,
// field table, key table, record names and field names.
[[nodiscard]] std::vector<uint8_t> BuildImage(const SchemaDef& schema, const std::string& dataFile);

// Upper-case copy in the name folding shared with the class library (platform/NameFold.h).
[[nodiscard]] std::string UpperAscii(std::string_view text);

} // namespace kvodb
