#pragma once

// One field of a table record. Every value passes through its text form: a read turns the
// record's bytes into text and the text into the requested type; a write turns the value
// into text and the text into the record's bytes.
//
// A bound field has no value of its own: each read takes its table's record buffer in the
// descriptor (DbDesc::GetFieldText), each write goes straight into it
// (DbDesc::SetFieldText). A detached field keeps its value as text and touches no buffer;
// detached fields serve as search values, copies taken out of a list and stand-alone typed
// values. A field goes from bound to detached only (Detach). A bound field's descriptor
// must outlive it; copies of a bound field read and write the same record buffer.
//
// Errors are DbDescError placed in GenModules/KvoCliStl/RdmFld (comparisons:
// GenModules/KvoCliStl/rdmfld); the descriptor's own errors (2004, 2040 for a text that
// does not fit) pass through unchanged, and the value text is then unchanged too.

#include <cstdint>
#include <memory>
#include <string>

#include "KvoCliStl/DbStruct.h"

class DbDesc;
class RdmTable;

class RdmFld {
public:
    // Detached, no descriptor, field number -1, entry and SQL attributes zero.
    RdmFld();
    // A stand-alone detached field of a type: "F" (length 8), "c" (the given length, at
    // least 1), "d", "f", "i", "l" (4), "s" (2); with `isUnsigned` the entry's flags are 4.
    // Another code, or "c" of length 0: 2006 (table, field).
    RdmFld(const std::string& table, const std::string& field, char type, int16_t length, bool isUnsigned);
    // A field of the descriptor's table: 2003 (table, field) when the dictionary lacks it.
    RdmFld(DbDesc& desc, const std::string& table, const std::string& field, bool detached = false);
    // The same on the table object's descriptor and table: a dictionary field name (no
    // external names); 2011 for an unbound table object.
    RdmFld(const RdmTable& table, const std::string& field, bool detached = false);
    // Copies everything but the comparison scratch copy.
    RdmFld(const RdmFld& other);
    RdmFld& operator=(const RdmFld& other);
    ~RdmFld();

    // ---- reading: the type is checked (2006 (table, field)), a bound field's value is
    // refreshed from the record buffer, then converted.

    // "c" of length 1: the first character as a signed 8-bit number (0 when empty);
    // otherwise the decimal number at the start of the value, as atol reads it, kept to
    // 32 (16) bits. Refused for "g", "k" and "c" longer than 1.
    int32_t GetLong() const;
    int GetInt() const;
    int16_t GetShort() const;
    // "c" of length 1: the first character as a number; otherwise the number at the start
    // of the value, read with the global locale's decimal point. Refused as GetLong.
    float GetFloat() const;
    double GetDouble() const;
    // The first character (0 when empty); refused for "g" and "k".
    char GetChar() const;
    // The value; refused for "g" and "k".
    std::string GetText() const;
    // The signed getter's result read as unsigned.
    uint32_t GetULong() const { return static_cast<uint32_t>(GetLong()); }
    unsigned GetUInt() const { return static_cast<unsigned>(GetInt()); }
    uint16_t GetUShort() const { return static_cast<uint16_t>(GetShort()); }
    unsigned char GetUChar() const { return static_cast<unsigned char>(GetChar()); }

    // ---- writing: the text of the value goes into the record buffer of a bound field
    // (which may refuse it), then becomes the field's value.

    RdmFld& SetLong(int32_t v);
    RdmFld& SetInt(int v);
    RdmFld& SetShort(int16_t v);
    // 15 significant digits with the global locale's decimal point.
    RdmFld& SetFloat(float v);
    RdmFld& SetDouble(double v);
    RdmFld& SetText(const std::string& v);
    // A one-character text; the empty text for 0.
    RdmFld& SetChar(char v);
    RdmFld& operator=(int v) { return SetInt(v); }
    RdmFld& operator=(int16_t v) { return SetShort(v); }
    RdmFld& operator=(float v) { return SetFloat(v); }
    RdmFld& operator=(double v) { return SetDouble(v); }
    RdmFld& operator=(const std::string& v) { return SetText(v); }
    RdmFld& operator=(const char* v) { return SetText(v ? v : ""); }
    RdmFld& operator=(char v) { return SetChar(v); }
    // Sets the value from its record form at `raw` (the field's storage length): the text
    // is exactly the one DbDesc::FieldToText gives for those bytes. An unsigned "c" field,
    // and a code without a text form: 2006 (table, field).
    RdmFld& SetRaw(const void* raw);

    // ---- other operations

    // A bound field: the descriptor's ModRec(table, false). Detached: 2010 (table, field).
    bool Store();
    void Detach() { detached_ = true; }
    bool IsDetached() const { return detached_; }
    DbDesc* GetDesc() const { return desc_; }
    const std::string& GetName() const { return name_; }
    const std::string& GetTableName() const { return table_; }
    int32_t GetFieldNo() const { return fieldNo_; }
    const DbFieldEntry& GetEntry() const { return entry_; }
    const DbFieldSqlInfo& GetSqlInfo() const { return sqlInfo_; }
    // Replaces the SQL attributes (stand-alone fields have none; the catalogue reader and
    // table objects may give them).
    void SetSqlInfo(const DbFieldSqlInfo& info) { sqlInfo_ = info; }
    // The descriptor's database name; empty for a detached field.
    std::string GetDbName() const;
    // "database.table.field", at most 259 bytes (cut at a character boundary).
    std::string GetFullName() const;
    // A bound field whose table's list has no current record.
    bool HasNoCurrent() const;
    // sqlLength when positive, else the storage length.
    int32_t GetDeclaredLength() const;
    // Characters a value needs, by the SQL type and the type code: 2040 for a negative
    // declared length, 2022 when the type code does not fit the SQL type.
    int32_t GetDisplayWidth() const;
    // Decimals of a floating-point field: 2022 for another type whose SQL type is 0 or 2.
    int32_t GetDecimals() const;

    // Compared by the left field's type code ("F", "f", "c", "i", "l", "s"; others 2006):
    // numbers as numbers (unsigned when the left field is), one character signed, texts
    // without regard to case in the global locale's collation. The right field is read
    // through a private copy; it is not changed.
    bool operator<(const RdmFld& other) const;
    bool operator>(const RdmFld& other) const;
    bool operator==(const RdmFld& other) const;
    bool operator!=(const RdmFld& other) const { return !(*this == other); }
    // The text put into a detached copy of this field, compared with ==.
    bool operator==(const std::string& text) const;

private:
    // -1, 0, 1 by the left field's type.
    int Compare(const RdmFld& other) const;
    // Checks the type against what the getter accepts, refreshes a bound field's value.
    const std::string& Read(bool numeric) const;
    RdmFld& Write(const std::string& text);
    bool IsUnsigned() const { return entry_.IsUnsigned(); }

    mutable std::unique_ptr<RdmFld> scratch_;
    DbDesc* desc_ = nullptr;
    std::string table_;
    std::string name_;
    int32_t fieldNo_ = -1;
    DbFieldEntry entry_ {};
    mutable std::string value_;
    bool detached_ = true;
    DbFieldSqlInfo sqlInfo_ {};
};
