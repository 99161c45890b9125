/*
 * Writes one table as CSV text and loads such text back through a RecordStore. A dump fetches the
 * records as one packed block and turns it into lines field by field; compound fields are left out
 * on the way out and refused on the way in. A load pulls records one at a time from a reader
 * working on the stream buffer: the first must be the header, which fixes the columns for all
 * later ones. Header checks run before the transaction opens, and Commit is reached only after the
 * reader reports the end, so a bad line leaves by exception before it.
 */
#include "kvodbcli/admin/KvCsv.h"

#include <algorithm>
#include <set>
#include <streambuf>
#include <string_view>
#include <vector>

#include "kvodbcli/schema/KvRecord.h"
#include "kvodbcli/KvodbError.h"
#include "kvodbcli/storage/StoreTransaction.h"

namespace kvodb {

namespace {

// Blanks matter only at the ends, so a value with a space in the middle stays bare. The value 5"
// pipe comes out as "5"" pipe", and CsvReader::Next undoes the doubling.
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

// A single-character byte outside 0x20..0x7E is spelled from its two halves: for 0x1B, b >> 4 is 1
// and b & 15 is 11, which picks 1 and B. Zero is exempt and goes to FieldText like any other
// field.
std::string CellText(const FieldDef& f, const uint8_t* data)
{
    if (f.type == 'c' && f.length == 1) {
        uint8_t b = data[f.offset];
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

// Text for a message: control bytes as \xHH, so that a NUL does not cut the message short
// and no escape sequence reaches a terminal.
std::string Shown(std::string_view v)
{
    std::string out;
    for (char c : v) {
        // Unsigned first: where char is signed, a byte such as 0xE4 would be negative, count as
        // below 0x20 and give a negative index into hex. As it is, bytes from 0x80 up pass
        // unchanged.
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else
            out += c;
    }
    return out;
}

// Reads one record at a time, so that memory stays bounded by the longest record; quoted
// fields may hold commas, quotes and line breaks.
class CsvReader {
public:
    // Dereferences the stream's buffer, so it must not be null; LoadCsv tests that first. Only a
    // reference is kept, so the stream has to outlive the reader.
    CsvReader(std::istream& in, const std::string& source)
        : buf_(*in.rdbuf())
        , source_(source)
    {
    }

    // The next record, false at the end; empty lines are skipped. The header line is read
    // first and must be text.
    bool Next(CsvRow& row)
    {
        row.cells.clear();
        // line_ is 1 only until the first record has been returned, so the mark is looked for just
        // at the start of the text.
        if (line_ == 1 && buf_.sgetc() == 0xEF)
            SkipByteOrderMark();
        for (;;) {
            int c = buf_.sgetc();
            if (c == EOF)
                return false;
            if (c != '\n' && c != '\r')
                break;
            buf_.sbumpc();
            line_ += c == '\n' ? 1 : 0;
        }
        row.line = line_;
        bytes_ = 0;
        std::string cell;
        // One pass per field. A comma after a field leads to another pass, so the line a,b, yields
        // three cells, the last one empty.
        for (;;) {
            if (buf_.sgetc() == '"') {
                Bump(row);
                for (;;) {
                    int c = Bump(row);
                    if (c == EOF)
                        Fail(row.line, "a quoted field is not closed");
                    if (c == '"') {
                        // sgetc only looks ahead. A second quote is consumed and c, still a quote,
                        // is added once; anything else means this quote closed the field.
                        if (buf_.sgetc() != '"')
                            break;
                        Bump(row);
                    }
                    if (c == '\n')
                        ++line_;
                    cell += static_cast<char>(c);
                }
                int n = buf_.sgetc();
                if (n != EOF && n != ',' && n != '\n' && n != '\r')
                    Fail(line_, "text after a closing quote");
            } else {
                for (int c = buf_.sgetc(); c != EOF && c != ',' && c != '\n' && c != '\r'; c = buf_.sgetc()) {
                    if (c == '"')
                        Fail(line_, "a quote inside an unquoted field");
                    cell += static_cast<char>(Bump(row));
                }
            }
            row.cells.push_back(std::move(cell));
            // A moved-from string has unspecified content, so it is emptied before the next field
            // is added to it.
            cell.clear();
            if (buf_.sgetc() == ',') {
                Bump(row);
                continue;
            }
            // CR and LF are each optional, so LF, CRLF, a lone CR and the end of the text all
            // close the record and advance line_ by one.
            if (buf_.sgetc() == '\r')
                Bump(row);
            if (buf_.sgetc() == '\n')
                Bump(row);
            ++line_;
            return true;
        }
    }

private:
    [[noreturn]] void Fail(int line, const std::string& what) const
    {
        throw KvodbError(kStructureDamaged, source_ + ":" + std::to_string(line) + ": " + what, KVO_POS);
    }

    // Takes one byte of the current record and counts it, with separators, quotes and line end
    // included: byte 1048576 is still accepted, the next one fails. Skipped empty lines and the
    // byte order mark are consumed directly and do not count.
    int Bump(const CsvRow& row)
    {
        int c = buf_.sbumpc();
        if (c == EOF)
            return c;
        if (++bytes_ > kMaxCsvRecordBytes)
            Fail(row.line, "a record longer than " + std::to_string(kMaxCsvRecordBytes) + " bytes");
        if (c == 0 && row.line == 1)
            Fail(row.line, "not CSV text (a NUL byte in the header line)");
        return c;
    }

    void SkipByteOrderMark()
    {
        for (int expected : { 0xEF, 0xBB, 0xBF }) {
            if (buf_.sgetc() != expected)
                Fail(1, "not CSV text (a broken byte order mark)");
            buf_.sbumpc();
        }
    }

    std::streambuf& buf_;
    std::string source_;
    int line_ = 1;
    std::size_t bytes_ = 0;
};

} // namespace

int64_t DumpCsv(RecordStore& db, int table, std::ostream& out)
{
    // at() throws std::out_of_range for an unknown table; a negative index becomes a huge size_t
    // and ends there too.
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
    // Records lie back to back: with a dataSize of 40 the third one starts at byte 80. The loop
    // runs only while a whole record still fits.
    for (std::size_t at = 0; at + size <= block.Size(); at += size, ++n) {
        std::string line;
        bool first = true;
        for (const FieldDef& f : t.fields) {
            if (f.IsCompound())
                continue;
            if (!first)
                line += ',';
            first = false;
            line += Quoted(CellText(f, block.Data() + at));
        }
        out << line << "\n";
    }
    return n;
}

int64_t LoadCsv(RecordStore& db, int table, std::istream& in, const std::string& source, bool replace)
{
    const TableDef& t = db.Schema().tables.at(static_cast<std::size_t>(table));
    if (in.rdbuf() == nullptr)
        throw KvodbError(kReadError, source + ": cannot be read", KVO_POS);
    CsvReader reader(in, source);
    CsvRow head;
    if (!reader.Next(head))
        throw KvodbError(kStructureDamaged, source + ": no header line", KVO_POS);

    auto where = [&](int line) { return source + ":" + std::to_string(line) + ": "; };
    std::vector<const FieldDef*> columns;
    std::set<std::string> seen;
    for (const std::string& name : head.cells) {
        int f = t.FindField(name);
        if (f < 0 || t.fields[static_cast<std::size_t>(f)].IsCompound())
            throw KvodbError(kStructureDamaged,
                where(head.line) + "table " + t.name + " has no field \"" + Shown(name) + "\"", KVO_POS);
        // The set holds the schema's field name, not the header's spelling, so two spellings that
        // FindField resolves to one field count as a repeat.
        if (!seen.insert(t.fields[static_cast<std::size_t>(f)].name).second)
            throw KvodbError(
                kStructureDamaged, where(head.line) + "field " + name + " is named twice", KVO_POS);
        columns.push_back(&t.fields[static_cast<std::size_t>(f)]);
    }

    // One transaction: a failure anywhere in the text adds nothing (and keeps what --replace
    // would have removed).
    StoreTransaction tx(db);
    if (replace)
        db.Truncate(table);
    int64_t n = 0;
    CsvRow row;
    std::vector<uint8_t> data(static_cast<std::size_t>(t.dataSize), 0);
    while (reader.Next(row)) {
        if (row.cells.size() != columns.size())
            throw KvodbError(kStructureDamaged,
                where(row.line) + std::to_string(row.cells.size()) + " fields, the header has "
                    + std::to_string(columns.size()),
                KVO_POS);
        // One buffer serves every record. Zeroing it again keeps the previous record from showing
        // through and gives fields the header does not name their zero.
        std::fill(data.begin(), data.end(), uint8_t { 0 });
        for (std::size_t c = 0; c < columns.size(); ++c) {
            std::string why;
            if (!SetFieldText(*columns[c], data.data(), row.cells[c], &why))
                throw KvodbError(kStructureDamaged,
                    where(row.line) + "field " + columns[c]->name + ": \"" + Shown(row.cells[c])
                        + "\": " + why,
                    KVO_POS);
        }
        try {
            (void)db.Insert(table, data.data());
        } catch (const KvodbError& e) {
            // The code is kept and only the text changes, so a caller can still tell a duplicate
            // key from other failures while the message gains source and line.
            std::string why = e.GetCode() == kDuplicateKey ? "a unique key exists already" : e.what();
            throw KvodbError(e.GetCode(), where(row.line) + why, KVO_POS);
        }
        ++n;
    }
    tx.Commit();
    return n;
}

} // namespace kvodb
