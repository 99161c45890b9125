/*
 * Writes a table's records as CSV and loads such text back. DumpCsv fetches the records as one
 * block and passes each field through CellText and Quoted to the output. LoadCsv reads the whole
 * input, lets ParseCsv split it, matches the header to fields by name and converts all rows before
 * it opens a transaction and inserts them. Compound fields have no column on either side. Faults
 * in the input are thrown as KvodbError with the source name, mostly with a line number as well.
 */
#include "kvodbcli/KvCsv.h"

#include <iterator>
#include <set>
#include <vector>

#include "kvodbcli/KvRecord.h"
#include "kvodbcli/KvodbError.h"

namespace kvodb {

namespace {

// Returns the value unchanged unless it holds a separator, a quote or a line break, or has a blank
// at either end. Inner quotes are doubled: a"b becomes "a""b".
std::string Quoted(const std::string& v)
{
    bool quote = !v.empty() && (v.front() == ' ' || v.back() == ' ' || v.front() == '\t' || v.back() == '\t');
    for (char c : v)
        quote = quote || c == ',' || c == '"' || c == '\n' || c == '\r';
    if (!quote)
        return v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string CellText(const FieldDef& f, const uint8_t* data)
{
    if (f.type == 'c' && f.length == 1) {
        uint8_t b = data[f.offset];
        // A single byte outside printable ASCII is written as hex, so 0x9F gives the text 0x9F and
        // no raw control byte gets into the file. Zero is left to FieldText.
        if (b != 0 && (b < 0x20 || b >= 0x7F)) {
            const char* hex = "0123456789ABCDEF";
            return std::string("0x") + hex[b >> 4] + hex[b & 15];
        }
    }
    return FieldText(f, data);
}

struct CsvRow {
    int line = 0;
    std::vector<std::string> cells;
};

// Splits the text into rows of cells; quoted cells may hold commas, quotes and line breaks.
std::vector<CsvRow> ParseCsv(const std::string& text, const std::string& source)
{
    std::vector<CsvRow> rows;
    std::size_t i = 0;
    int line = 1;
    // Skips a UTF-8 byte order mark, which would otherwise become part of the first column's name.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        i = 3;
    while (i < text.size()) {
        CsvRow row;
        // The line where the row starts; a quoted cell with line breaks moves the running count on
        // before the row ends.
        row.line = line;
        // Blank lines give no row but still count, so that later messages name the right line.
        if (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            i += text[i] == '\r' ? 2 : 1;
            ++line;
            continue; // empty line
        }
        std::string cell;
        bool done = false;
        while (!done) {
            // A quote opens a quoted cell only as the cell's first character; further in, the
            // unquoted branch rejects it.
            if (i < text.size() && text[i] == '"') {
                ++i;
                for (;;) {
                    // Reports the row's first line, since by now the running count stands at the
                    // end of the text.
                    if (i >= text.size())
                        throw KvodbError(kStructureDamaged,
                            source + ":" + std::to_string(row.line) + ": a quoted field is not closed",
                            KVO_POS);
                    char c = text[i++];
                    if (c == '"') {
                        // Two quotes in a row stand for one in the value; a single one closes the
                        // cell.
                        if (i < text.size() && text[i] == '"') {
                            cell += '"';
                            ++i;
                            continue;
                        }
                        break;
                    }
                    if (c == '\n')
                        ++line;
                    cell += c;
                }
                // Only a comma, a line end or the end of the text may follow the closing quote.
                if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
                    throw KvodbError(kStructureDamaged,
                        source + ":" + std::to_string(line) + ": text after a closing quote", KVO_POS);
            } else {
                while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
                    if (text[i] == '"')
                        throw KvodbError(kStructureDamaged,
                            source + ":" + std::to_string(line) + ": a quote inside an unquoted field",
                            KVO_POS);
                    cell += text[i++];
                }
            }
            row.cells.push_back(std::move(cell));
            cell.clear();
            // A comma promises another cell, even at the end of the text: "a," gives the two cells
            // "a" and "".
            if (i < text.size() && text[i] == ',') {
                ++i;
                continue;
            }
            // Takes \r\n, \n or a lone \r as the end of the row.
            if (i < text.size() && text[i] == '\r')
                ++i;
            if (i < text.size() && text[i] == '\n')
                ++i;
            ++line;
            done = true;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace

// Returns the number of records written. The header names the columns in schema order, the same
// order the cells follow.
int64_t DumpCsv(Database& db, int table, std::ostream& out)
{
    // at() throws for a table index outside the schema.
    const TableDef& t = db.Schema().tables.at(static_cast<std::size_t>(table));
    std::string header;
    for (const FieldDef& f : t.fields)
        if (!f.IsCompound())
            header += (header.empty() ? "" : ",") + f.name;
    out << header << "\n";
    RecordBlock block;
    db.All(table, block);
    auto size = static_cast<std::size_t>(t.dataSize);
    int64_t n = 0;
    // Records lie back to back, dataSize bytes each, and field offsets count from the start of the
    // record at `at`.
    for (std::size_t at = 0; at + size <= block.Size(); at += size, ++n) {
        std::string line;
        bool first = true;
        for (const FieldDef& f : t.fields) {
            if (f.IsCompound())
                continue;
            // A flag, because testing for an empty line would drop the comma after an empty first
            // cell.
            if (!first)
                line += ',';
            first = false;
            line += Quoted(CellText(f, block.Data() + at));
        }
        out << line << "\n";
    }
    return n;
}

// Returns the number of records inserted. With replace, input that holds only a header empties the
// table.
int64_t LoadCsv(Database& db, int table, std::istream& in, const std::string& source, bool replace)
{
    const TableDef& t = db.Schema().tables.at(static_cast<std::size_t>(table));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Tells a read failure from a normal end, so that a truncated input is not loaded as if it
    // were complete.
    if (in.bad())
        throw KvodbError(kReadError, source + ": cannot be read", KVO_POS);
    std::vector<CsvRow> rows = ParseCsv(text, source);
    if (rows.empty())
        throw KvodbError(kStructureDamaged, source + ": no header line", KVO_POS);

    const CsvRow& head = rows.front();
    auto where = [&](int line) { return source + ":" + std::to_string(line) + ": "; };
    std::vector<const FieldDef*> columns;
    std::set<std::string> seen;
    // Columns may come in any order, and fields may be left out; the header decides which field
    // each cell belongs to.
    for (const std::string& name : head.cells) {
        int f = t.FindField(name);
        if (f < 0 || t.fields[static_cast<std::size_t>(f)].IsCompound())
            throw KvodbError(kStructureDamaged,
                where(head.line) + "table " + t.name + " has no field \"" + name + "\"", KVO_POS);
        // Compares the schema's name, not the header's text, so two headings that FindField
        // resolves to one field count as a repeat.
        if (!seen.insert(t.fields[static_cast<std::size_t>(f)].name).second)
            throw KvodbError(
                kStructureDamaged, where(head.line) + "field " + name + " is named twice", KVO_POS);
        // Points into the schema's field list, which must not change until the rows are converted.
        columns.push_back(&t.fields[static_cast<std::size_t>(f)]);
    }

    // Every row is converted before anything is written.
    std::vector<std::vector<uint8_t>> records;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const CsvRow& row = rows[r];
        if (row.cells.size() != columns.size())
            throw KvodbError(kStructureDamaged,
                where(row.line) + std::to_string(row.cells.size()) + " fields, the header has "
                    + std::to_string(columns.size()),
                KVO_POS);
        // Starts as zero bytes, which is what fields without a column keep.
        std::vector<uint8_t> data(static_cast<std::size_t>(t.dataSize), 0);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            std::string why;
            if (!SetFieldText(*columns[c], data.data(), row.cells[c], &why))
                throw KvodbError(kStructureDamaged,
                    where(row.line) + "field " + columns[c]->name + ": \"" + row.cells[c] + "\": " + why,
                    KVO_POS);
        }
        records.push_back(std::move(data));
    }

    // Emptying the table and all inserts share one transaction, committed only after the last
    // record is in.
    SqlTransaction tx(db.Sql());
    if (replace)
        db.Truncate(table);
    for (std::size_t r = 0; r < records.size(); ++r) {
        try {
            (void)db.Insert(table, records[r].data());
        } catch (const KvodbError& e) {
            std::string why = e.GetCode() == kDuplicateKey ? "a unique key exists already" : e.what();
            // Row 0 is the header, so records[r] came from rows[r + 1]. The engine's code is kept
            // and only the text gains the position.
            throw KvodbError(e.GetCode(), where(rows[r + 1].line) + why, KVO_POS);
        }
    }
    tx.Commit();
    return static_cast<int64_t>(records.size());
}

} // namespace kvodb
