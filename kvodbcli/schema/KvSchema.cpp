/*
 * Turns schema text into a SchemaDef and a SchemaDef into the binary description image.
 * ParseSchema hands the text to a Parser, which works line by line, adds plain fields to the
 * current table at once and holds compound keys back until the table ends. The first error stops
 * the parse with an exception that names source and line. BuildImage then writes fixed-size
 * entries that refer to each other by position, so tables, fields and key components must be
 * walked in the same order in every section.
 */
#include "kvodbcli/schema/KvSchema.h"

#include <charconv>
#include <cstring>
#include <set>

#include "kvodbcli/storage/sqlite/KvSql.h"
#include "kvodbcli/KvodbError.h"
#include "platform/NameFold.h"

namespace kvodb {

// The parser stores names folded by this function and the lookups fold what they are given, so a
// plain comparison is enough between them.
std::string UpperAscii(std::string_view text)
{
    return kvoplatform::FoldName(text);
}

// Folds only the argument; the stored names must be folded already. Compound keys are found too
// once they are in fields, and -1 means no match.
int TableDef::FindField(std::string_view n) const
{
    std::string upper = UpperAscii(n);
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == upper)
            return static_cast<int>(i);
    return -1;
}

// True for a plain field that is a key itself or a component of some compound key. The compound
// key gets false, since its value lies in its components. An index outside the table throws from
// at().
bool TableDef::HasColumn(int field) const
{
    const FieldDef& f = fields.at(static_cast<std::size_t>(field));
    if (f.IsCompound())
        return false;
    if (f.IsKey())
        return true;
    for (const FieldDef& k : fields)
        if (k.IsCompound())
            for (int c : k.components)
                if (c == field)
                    return true;
    return false;
}

int SchemaDef::FindTable(std::string_view n) const
{
    std::string upper = UpperAscii(n);
    for (std::size_t i = 0; i < tables.size(); ++i)
        if (tables[i].name == upper)
            return static_cast<int>(i);
    return -1;
}

// Numbers fields across the whole schema, compound keys included: with tables of 5 and 3 entries,
// table 1 starts at 5, and passing 2 gives the total of 8. BuildImage keeps the same numbering
// with its running count.
int SchemaDef::FirstField(int t) const
{
    int first = 0;
    for (int i = 0; i < t; ++i)
        first += static_cast<int>(tables[static_cast<std::size_t>(i)].fields.size());
    return first;
}

namespace {

// Holds the state of one parse and serves for a single Run, which moves the schema out. The text
// is kept as a view, so it must outlive the parser.
class Parser {
public:
    Parser(std::string_view text, const std::string& source)
        : text_(text)
        , source_(source)
    {
    }

    SchemaDef Run();

private:
    // Reports the position in line_, so whoever checks something from an earlier line must set
    // line_ back to it first, as FinishTable does.
    [[noreturn]] void Fail(const std::string& what) const
    {
        throw KvodbError(kStructureDamaged, source_ + ":" + std::to_string(line_) + ": " + what, KVO_POS);
    }
    std::vector<std::string> Tokens(std::string_view line) const;
    int Number(const std::string& token, const char* what, int low, int high) const;
    std::string Name(const std::string& token, const char* what) const;
    void Database(const std::vector<std::string>& t);
    void Version(const std::vector<std::string>& t);
    void Table(const std::vector<std::string>& t);
    void Field(const std::vector<std::string>& t);
    void Key(const std::vector<std::string>& t);
    void FinishTable();

    // A compound key as read, its components still names, with its line kept for errors found only
    // when the table ends.
    struct PendingKey {
        FieldDef def;
        std::vector<std::string> componentNames;
        int line = 0;
    };

    std::string_view text_;
    std::string source_;
    int line_ = 0;
    SchemaDef schema_;
    bool haveDatabase_ = false;
    bool haveVersion_ = false;
    // Points into schema_.tables, which may move its elements when it grows; it is therefore null
    // between tables and set again after each new one is added.
    TableDef* table_ = nullptr;
    std::vector<PendingKey> keys_;
};

// Splits at blanks, tabs and carriage returns, so text with CRLF line ends works. A # ends the
// line even in the middle of a word, and what follows it is not checked, so comments may hold any
// bytes while words must be printable ASCII.
std::vector<std::string> Parser::Tokens(std::string_view line) const
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '#')
            break;
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        std::size_t start = i;
        for (; i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#';
             ++i) {
            auto b = static_cast<unsigned char>(line[i]);
            if (b < 0x20 || b >= 0x7F)
                Fail("unexpected character (code " + std::to_string(b) + ")");
        }
        out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

// The whole token must be digits with at most a leading minus: "12a", "+5" and a value too large
// for an int all fail, as does one outside low to high.
int Parser::Number(const std::string& token, const char* what, int low, int high) const
{
    int value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size() || value < low || value > high)
        Fail(std::string(what) + " must be a number from " + std::to_string(low) + " to "
            + std::to_string(high) + ", not \"" + token + "\"");
    return value;
}

// Validates the name as written, then returns it folded, which is the form the lookups compare
// with.
std::string Parser::Name(const std::string& token, const char* what) const
{
    if (!IsValidName(token))
        Fail(std::string(what) + " \"" + token
            + "\" is not a valid name (a letter or _, then letters, digits or _, at most 31)");
    return UpperAscii(token);
}

void Parser::Database(const std::vector<std::string>& t)
{
    if (haveDatabase_)
        Fail("a second \"database\" line");
    if (!schema_.tables.empty())
        Fail("\"database\" must come before the tables");
    if (t.size() < 2 || t.size() > 3)
        Fail("expected: database <name> [<dbid>]");
    schema_.name = Name(t[1], "database name");
    // Without a number the dbid keeps its default from SchemaDef.
    if (t.size() == 3)
        schema_.dbid = Number(t[2], "the database number", 1, 2147483647);
    haveDatabase_ = true;
}

// The line is optional and may stand anywhere, even among a table's fields, because it does not
// end the current table.
void Parser::Version(const std::vector<std::string>& t)
{
    if (haveVersion_)
        Fail("a second \"version\" line");
    if (t.size() != 5)
        Fail("expected: version <major> <minor> <sub> <build>");
    for (std::size_t i = 0; i < 4; ++i)
        schema_.version[i] = Number(t[i + 1], "a version number", 0, 2147483647);
    haveVersion_ = true;
}

void Parser::Table(const std::vector<std::string>& t)
{
    if (!haveDatabase_)
        Fail("the schema must start with a \"database\" line");
    // Must run before the new table is added: it resolves the previous table's keys through
    // table_, which the growing vector could leave dangling.
    FinishTable();
    if (t.size() != 2)
        Fail("expected: table <name>");
    std::string name = Name(t[1], "table name");
    if (schema_.FindTable(name) >= 0)
        Fail("table " + name + " is defined twice");
    if (static_cast<int>(schema_.tables.size()) >= kMaxTables)
        Fail("more than " + std::to_string(kMaxTables) + " tables");
    schema_.tables.emplace_back();
    table_ = &schema_.tables.back();
    table_->name = name;
}

// Gives 0 for types without a fixed size, which here means "c", whose length is written in the
// schema.
int NaturalLength(char type)
{
    switch (type) {
    case 'd':
    case 'f':
    case 'i':
    case 'l':
        return 4;
    case 'F':
        return 8;
    case 's':
        return 2;
    default:
        return 0;
    }
}

void Parser::Field(const std::vector<std::string>& t)
{
    if (table_ == nullptr)
        Fail("\"field\" outside a table");
    if (t.size() < 3)
        Fail("expected: field <name> <type> [<length>] [options]");
    FieldDef f;
    f.name = Name(t[1], "field name");
    if (table_->FindField(f.name) >= 0)
        Fail("field " + f.name + " is defined twice in table " + table_->name);
    // A key line may come before the field lines, so the clash of names is checked here as well as
    // in Key.
    for (const PendingKey& k : keys_)
        if (k.def.name == f.name)
            Fail("field " + f.name + " has the name of a key of table " + table_->name);
    // The type is case-sensitive, "f" being 4 bytes and "F" 8. strchr would also match a zero
    // character, but Tokens lets none through.
    if (t[2].size() != 1 || std::strchr("cdfFils", t[2][0]) == nullptr)
        Fail("unknown type \"" + t[2] + "\" (one of c d f F i l s)");
    f.type = t[2][0];
    std::size_t i = 3;
    if (f.type == 'c') {
        if (t.size() < 4)
            Fail("a \"c\" field needs a length");
        f.length = Number(t[3], "the length", 1, kMaxTextLength);
        i = 4;
    } else {
        f.length = NaturalLength(f.type);
        // A fixed-size type may repeat its length, so "i 4" is accepted and "i 8" refused; a word
        // that does not start with a digit is already the first option.
        if (t.size() > 3 && !t[3].empty() && t[3][0] >= '0' && t[3][0] <= '9') {
            if (Number(t[3], "the length", 1, kMaxTextLength) != f.length)
                Fail("a \"" + t[2] + "\" field is " + std::to_string(f.length) + " bytes long");
            i = 4;
        }
    }
    std::string sqlKind;
    bool haveLen = false;
    for (; i < t.size(); ++i) {
        std::string word = t[i];
        std::size_t eq = word.find('=');
        // Without an equals sign the substring runs to the end, so the key is the whole word. The
        // tests below look at eq as well, so "len" without a value and "unique=1" both count as
        // unknown.
        std::string key = UpperAscii(word.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
        if (eq == std::string::npos && key == "UNSIGNED")
            f.isUnsigned = true;
        else if (eq == std::string::npos && (key == "UNIQUE" || key == "KEY")) {
            if (f.IsKey())
                Fail("field " + f.name + " is given two key kinds");
            f.keyKind = key == "UNIQUE" ? 'u' : 'd';
        } else if (eq == std::string::npos && key == "SQLFLAG")
            f.sqlFlag = true;
        else if (eq != std::string::npos && key == "SQL")
            sqlKind = UpperAscii(value);
        else if (eq != std::string::npos && key == "LEN") {
            // The upper limit of 32767 makes the cast to 16 bits lossless.
            f.sqlLength = static_cast<int16_t>(Number(value, "len", 0, 32767));
            haveLen = true;
        } else if (eq != std::string::npos && key == "PREC")
            f.sqlPrecision = static_cast<int16_t>(Number(value, "prec", 0, 32767));
        else
            Fail("unknown field option \"" + word + "\"");
    }
    // The catalogue's SQL type: by the type code unless sql= says otherwise.
    bool text = f.type == 'c' && f.length > 1;
    // By default text longer than one byte gets 1, a real number 2 and the rest 8, a one-byte "c"
    // among them. An explicit kind must suit the field's type, save NONE, which suits them all.
    if (sqlKind.empty())
        f.sqlType = text ? 1 : (f.type == 'F' || f.type == 'f') ? 2 : 8;
    else if (sqlKind == "CHAR" && text)
        f.sqlType = 1;
    else if (sqlKind == "FLOAT" && (f.type == 'F' || f.type == 'f'))
        f.sqlType = 2;
    else if (sqlKind == "BINARY" && f.type == 'c')
        f.sqlType = 4;
    else if (sqlKind == "INT" && !text && f.type != 'F' && f.type != 'f')
        f.sqlType = 8;
    else if (sqlKind == "DATE" && f.type == 'l')
        f.sqlType = 16;
    else if (sqlKind == "DATETIME" && f.type == 'F')
        f.sqlType = 32;
    else if (sqlKind == "NONE")
        f.sqlType = 0;
    else
        Fail("sql=" + sqlKind + " does not fit a \"" + std::string(1, f.type) + "\" field of length "
            + std::to_string(f.length));
    // A flag tells whether len= was given, so an explicit len=0 is kept. Otherwise a "c" field of
    // length 20 gets 19, leaving out the terminating zero, or all 20 when it is unsigned.
    if (!haveLen && f.sqlType == 1)
        f.sqlLength = static_cast<int16_t>(f.isUnsigned ? f.length : f.length - 1);
    // Pending keys count as well, because they become entries of fields when the table ends.
    if (static_cast<int>(table_->fields.size() + keys_.size()) >= kMaxFieldsPerTable)
        Fail("more than " + std::to_string(kMaxFieldsPerTable) + " fields in table " + table_->name);
    // Fields are packed in the order of their lines with no padding: an "l" after a "c" of length
    // 3 starts at offset 3. Offsets count from the start of the data, while the limit below also
    // includes the kDataOffset bytes before it.
    f.offset = table_->dataSize;
    table_->dataSize += f.length;
    if (table_->dataSize + kDataOffset > kMaxRecordLength)
        Fail("records of table " + table_->name + " are longer than " + std::to_string(kMaxRecordLength)
            + " bytes");
    table_->fields.push_back(std::move(f));
}

// Only records the key. Its components are looked up in FinishTable, so they may name fields that
// come later in the table.
void Parser::Key(const std::vector<std::string>& t)
{
    if (table_ == nullptr)
        Fail("\"key\" outside a table");
    PendingKey k;
    k.line = line_;
    // A missing name is passed on as an empty one, so that Name judges it and the code does not
    // index past the tokens.
    k.def.name = Name(t.size() > 1 ? t[1] : std::string(), "key name");
    k.def.type = 'k';
    k.def.keyKind = 'd';
    std::size_t i = 2;
    // Directly after the key's name this word is always the option, so a field called UNIQUE
    // cannot be the first component unless the option stands before it.
    if (i < t.size() && UpperAscii(t[i]) == "UNIQUE") {
        k.def.keyKind = 'u';
        ++i;
    }
    for (; i < t.size(); ++i)
        k.componentNames.push_back(Name(t[i], "key component"));
    if (k.componentNames.size() < 2)
        Fail("a key needs at least two fields: key <name> [unique] <field> <field>...");
    if (table_->FindField(k.def.name) >= 0)
        Fail("key " + k.def.name + " has the name of a field of table " + table_->name);
    for (const PendingKey& other : keys_)
        if (other.def.name == k.def.name)
            Fail("key " + k.def.name + " is defined twice in table " + table_->name);
    if (static_cast<int>(table_->fields.size() + keys_.size()) >= kMaxFieldsPerTable)
        Fail("more than " + std::to_string(kMaxFieldsPerTable) + " fields in table " + table_->name);
    keys_.push_back(std::move(k));
}

// Does nothing when no table is open, so the first table line and Run can call it freely. It must
// be called once after the last table, or that table's keys would be lost.
void Parser::FinishTable()
{
    if (table_ == nullptr)
        return;
    int saved = line_;
    for (PendingKey& k : keys_) {
        line_ = k.line;
        std::set<int> seen;
        for (const std::string& c : k.componentNames) {
            // No compound key has joined fields yet, so a key cannot be built from another key.
            int pos = table_->FindField(c);
            if (pos < 0)
                Fail("key " + k.def.name + ": table " + table_->name + " has no field " + c);
            if (!seen.insert(pos).second)
                Fail("key " + k.def.name + " names field " + c + " twice");
            k.def.components.push_back(pos);
            // The key's length is the sum of its parts: an "i" and a "c" of length 10 give 14.
            k.def.length += table_->fields[static_cast<std::size_t>(pos)].length;
        }
    }
    // Later errors belong to the line being parsed again, not to the last key's.
    line_ = saved;
    if (table_->fields.empty())
        Fail("table " + table_->name + " has no fields");
    // Keys go behind all plain fields, whatever the order of the lines, so the positions just
    // stored in components stay right.
    for (PendingKey& k : keys_)
        table_->fields.push_back(std::move(k.def));
    keys_.clear();
    table_ = nullptr;
}

SchemaDef Parser::Run()
{
    std::size_t pos = 0;
    // The comparison includes the end of the text, so a last line without a newline is read, and
    // an empty text counts as one empty line that ends in the error about the missing database
    // line.
    while (pos <= text_.size()) {
        std::size_t end = text_.find('\n', pos);
        if (end == std::string_view::npos)
            end = text_.size();
        ++line_;
        std::vector<std::string> t = Tokens(text_.substr(pos, end - pos));
        pos = end + 1;
        if (t.empty())
            continue;
        std::string word = UpperAscii(t[0]);
        if (word == "DATABASE")
            Database(t);
        else if (word == "VERSION")
            Version(t);
        else if (word == "TABLE")
            Table(t);
        else if (word == "FIELD")
            Field(t);
        else if (word == "KEY")
            Key(t);
        else
            Fail("unknown statement \"" + t[0] + "\" (database, version, table, field or key)");
    }
    // No further table line follows to close the last table.
    FinishTable();
    if (!haveDatabase_)
        Fail("no \"database\" line");
    if (schema_.tables.empty())
        Fail("no tables");
    // The description image counts fields and key entries in 16 bits.
    int total = 0;
    int components = 0;
    // The limit is 32767 and not 65535 because Put16 writes these numbers as signed.
    for (const TableDef& table : schema_.tables)
        for (const FieldDef& f : table.fields) {
            ++total;
            components += static_cast<int>(f.components.size());
        }
    if (total > 32767)
        Fail("more than 32767 fields in all");
    if (components > 32767)
        Fail("more than 32767 compound key components in all");
    // A member is not moved on return by itself; without the move the whole schema would be
    // copied.
    return std::move(schema_);
}

// ---- image

void Put16(std::vector<uint8_t>& out, int value)
{
    // Low byte first on every machine: 258 is written as 2, 1, and -1 as two bytes of FF. Larger
    // values would lose their upper bits, so the limits must be kept by the parser.
    auto v = static_cast<uint16_t>(static_cast<int16_t>(value));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// The source must not lie inside out, because the resize may move its buffer.
void PutBytes(std::vector<uint8_t>& out, const void* data, std::size_t n)
{
    std::size_t at = out.size();
    out.resize(at + n);
    if (n != 0)
        std::memcpy(out.data() + at, data, n);
}

// The newline ends the name; a valid name cannot contain one.
void PutName(std::vector<uint8_t>& out, const std::string& name)
{
    PutBytes(out, name.data(), name.size());
    out.push_back('\n');
}

} // namespace

SchemaDef ParseSchema(std::string_view text, const std::string& source)
{
    // Tested before any parsing, so an oversized text costs no work. The error carries no line
    // number, as it concerns the whole text.
    if (text.size() > kMaxSchemaBytes)
        throw KvodbError(kStructureDamaged,
            source + ": larger than " + std::to_string(kMaxSchemaBytes)
                + " bytes, the limit of a schema text",
            KVO_POS);
    return Parser(text, source).Run();
}

// Sections follow without gaps: a header of 22 bytes, the file entry of 60, then 12 per table, 20
// per field and 8 per key component, and last the names. One table with two fields and a key over
// both has three field entries and two components, so its names start at 22 + 60 + 12 + 60 + 16 =
// 170.
std::vector<uint8_t> BuildImage(const SchemaDef& schema, const std::string& dataFile)
{
    std::vector<uint8_t> out;
    int fieldCount = 0;
    int keyCount = 0;
    for (const TableDef& t : schema.tables)
        for (const FieldDef& f : t.fields) {
            ++fieldCount;
            if (f.IsCompound())
                keyCount += static_cast<int>(f.components.size());
        }

    // Header: an 8-byte tag the readers keep as it is, then the seven counts.
    const char tag[8] = { 'K', 'V', 'O', 'D', 'B', 0, 1, 0 };
    PutBytes(out, tag, sizeof tag);
    Put16(out, 1); // files
    Put16(out, static_cast<int>(schema.tables.size()));
    Put16(out, fieldCount);
    Put16(out, 0); // sets
    Put16(out, 0); // members
    Put16(out, 0); // sorts
    Put16(out, keyCount);

    // File table: the one file that holds every record type, its name zero-padded.
    std::array<uint8_t, 60> file {};
    // A longer name is cut to 47 bytes, which leaves at least one zero behind it.
    std::memcpy(file.data(), dataFile.data(), std::min<std::size_t>(dataFile.size(), 47));
    file[51] = 'd'; // the data-file type, where readers of the entry look for it
    PutBytes(out, file.data(), file.size());

    int first = 0;
    for (const TableDef& t : schema.tables) {
        Put16(out, 0);
        // The record length and the field offsets further down include the kDataOffset bytes in
        // front of the data, unlike dataSize and offset in the schema.
        Put16(out, t.dataSize + kDataOffset);
        Put16(out, kDataOffset);
        Put16(out, first);
        Put16(out, static_cast<int>(t.fields.size()));
        Put16(out, 0);
        first += static_cast<int>(t.fields.size());
    }

    // Position of a key's first component in the section written next. Keys of 2 and 3 components
    // get 0 and 2, and the next one 5, which holds only while both loops visit the keys in the
    // same order.
    int keyIndex = 0;
    for (std::size_t r = 0; r < schema.tables.size(); ++r) {
        const TableDef& t = schema.tables[r];
        for (const FieldDef& f : t.fields) {
            out.push_back(static_cast<uint8_t>(f.keyKind));
            out.push_back(static_cast<uint8_t>(f.type));
            Put16(out, f.length);
            for (int d = 0; d < 3; ++d)
                Put16(out, 0);
            Put16(out, 0); // key file
            Put16(out, 0); // key number
            // The same slot has two meanings: for a compound key the index of its first component
            // entry, for a plain field its offset in the record.
            if (f.IsCompound()) {
                Put16(out, keyIndex);
                keyIndex += static_cast<int>(f.components.size());
            } else
                Put16(out, f.offset + kDataOffset);
            Put16(out, static_cast<int>(r));
            Put16(out, f.isUnsigned ? kUnsignedFlag : 0);
        }
    }

    // Each component entry links two schema-wide field numbers and gives the place within the key.
    // In a table that starts at field 5, a key at position 3 whose first component is field 1
    // writes 8, 6, 0.
    first = 0;
    for (const TableDef& t : schema.tables) {
        for (std::size_t k = 0; k < t.fields.size(); ++k) {
            const FieldDef& f = t.fields[k];
            if (!f.IsCompound())
                continue;
            for (std::size_t c = 0; c < f.components.size(); ++c) {
                Put16(out, first + static_cast<int>(k));
                Put16(out, first + f.components[c]);
                Put16(out, static_cast<int>(c));
                Put16(out, 0);
            }
        }
        first += static_cast<int>(t.fields.size());
    }

    // The table and field entries carry no names, so only the order ties them together: all table
    // names first, then the field names in the order of the field entries, compound keys included.
    for (const TableDef& t : schema.tables)
        PutName(out, t.name);
    for (const TableDef& t : schema.tables)
        for (const FieldDef& f : t.fields)
            PutName(out, f.name);
    return out;
}

} // namespace kvodb
