/*
 * Collects record and field definitions through chained calls and serialises them as a
 * little-endian binary image: a 22-byte header, fixed-size tables, then the names. A field joins
 * the latest record and a modifier changes the latest field, so the order of calls shapes the
 * image. Build writes the bytes and GetLayout computes where each table starts; both must keep the
 * same table order and entry sizes. PutI16 patches single values in a finished image.
 */
#include "support/ImageBuilder.h"

#include <stdexcept>

namespace kvotest {

namespace {

void Put16(std::vector<uint8_t>& out, int v)
{
    // Negative values keep their two's complement bits, so -1 becomes FF FF.
    const auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
}

// Opaque entry bytes: a table tag in the high nibble, the entry and byte position below.
void PutOpaque(std::vector<uint8_t>& out, int table, int entry, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        out.push_back(static_cast<uint8_t>((table << 4) ^ (entry * 7 + static_cast<int>(i))));
}

} // namespace

ImageBuilder& ImageBuilder::CatalogueTables(bool legacy)
{
    Record("tables");
    // Without the leading id, tableid moves to the start of the record's data and the record is 4
    // bytes shorter.
    if (!legacy)
        Field("id", 'l', 4).Key();
    Field("tableid", 'l', 4).Unique().Field("tabname", 'c', 32);
    return Record("fields")
        .Field("tableid", 'l', 4)
        .Key()
        .Field("tspname", 'c', 32)
        .Key()
        .Field("fldname", 'c', 32)
        .Field("tabname", 'c', 32)
        .Field("sqltype", 'l', 4)
        .Field("length", 's', 2)
        .Field("precision", 's', 2);
}

ImageBuilder& ImageBuilder::Record(const std::string& name, int16_t dataOffset)
{
    RecordDef r;
    r.name = name;
    r.dataOffset = dataOffset;
    r.length = dataOffset;
    // New fields go to the newest record only, so this index and fieldCount describe one unbroken
    // run of fields_.
    r.firstField = fields_.size();
    records_.push_back(r);
    return *this;
}

ImageBuilder& ImageBuilder::AddField(FieldDef f, int16_t space)
{
    if (records_.empty())
        throw std::logic_error("ImageBuilder: a field needs a record");
    RecordDef& r = records_.back();
    f.record = records_.size() - 1;
    // A field starts where the record ends so far, and space then moves that end. A compound key
    // has no place of its own in the data; Build writes its key table position instead.
    if (f.type != 'k')
        f.offset = r.length;
    r.length = static_cast<int16_t>(r.length + space);
    ++r.fieldCount;
    fields_.push_back(std::move(f));
    return *this;
}

ImageBuilder& ImageBuilder::Field(const std::string& name, char type, int16_t length)
{
    FieldDef f;
    f.name = name;
    f.type = type;
    f.length = length;
    return AddField(std::move(f), length);
}

ImageBuilder& ImageBuilder::Group(const std::string& name, int16_t length)
{
    FieldDef f;
    f.name = name;
    f.type = 'g';
    f.length = length;
    // Takes no space, so the fields added next lie over the group: after a group of 8 bytes at
    // offset 6, two 4-byte fields land at 6 and 10.
    return AddField(std::move(f), 0);
}

ImageBuilder& ImageBuilder::CompoundKey(const std::string& name, const std::vector<std::string>& components)
{
    if (records_.empty())
        throw std::logic_error("ImageBuilder: a field needs a record");
    FieldDef f;
    f.name = name;
    f.type = 'k';
    f.keyKind = 'd';
    int length = 0;
    for (const std::string& c : components) {
        // Starts at the current record's first field, so a component must already have been added
        // there; a field of the same name in an earlier record is not found.
        std::size_t g = records_.back().firstField;
        while (g < fields_.size() && fields_[g].name != c)
            ++g;
        if (g == fields_.size())
            throw std::logic_error("ImageBuilder: no component " + c);
        f.components.push_back(g);
        length += fields_[g].length;
    }
    f.length = static_cast<int16_t>(length);
    return AddField(std::move(f), 0);
}

ImageBuilder::FieldDef& ImageBuilder::Last()
{
    // Right after Record the last field still belongs to the previous record; throwing keeps a
    // modifier from changing that one.
    if (fields_.empty() || fields_.back().record != records_.size() - 1)
        throw std::logic_error("ImageBuilder: a modifier needs a field of the current record");
    return fields_.back();
}

ImageBuilder& ImageBuilder::Unique()
{
    return KeyKind('u');
}
ImageBuilder& ImageBuilder::Key()
{
    return KeyKind('d');
}

ImageBuilder& ImageBuilder::KeyKind(char kind)
{
    Last().keyKind = kind;
    return *this;
}

ImageBuilder& ImageBuilder::Unsigned()
{
    // Adds its bit to the flags already set, whereas Flags replaces them all, so call Flags first
    // when both are wanted.
    Last().flags = static_cast<int16_t>(Last().flags | 4);
    return *this;
}

ImageBuilder& ImageBuilder::Flags(int16_t flags)
{
    Last().flags = flags;
    return *this;
}

ImageBuilder& ImageBuilder::Files(int count)
{
    files_ += count;
    return *this;
}

ImageBuilder& ImageBuilder::Sets(int count)
{
    sets_ += count;
    return *this;
}

ImageBuilder& ImageBuilder::Members(int count)
{
    members_ += count;
    return *this;
}

ImageBuilder& ImageBuilder::Sorts(int count)
{
    sorts_ += count;
    return *this;
}

ImageBuilder& ImageBuilder::Reserved(const std::array<uint8_t, 8>& bytes)
{
    reserved_ = bytes;
    return *this;
}

ImageBuilder& ImageBuilder::OmitFinalLineFeed()
{
    finalLineFeed_ = false;
    return *this;
}

ImageBuilder::Layout ImageBuilder::GetLayout() const
{
    std::size_t keyCount = 0;
    for (const FieldDef& f : fields_)
        keyCount += f.components.size();
    Layout l;
    // The header is 8 reserved bytes and seven 16-bit counts. With one file, record "r", fields
    // "a" and "bc" and nothing else, records start at 82, fields at 94, record names at 134 and
    // field names at 136; the end is 141.
    l.files = 22;
    l.records = l.files + 60 * static_cast<std::size_t>(files_);
    l.fields = l.records + 12 * records_.size();
    l.sets = l.fields + 20 * fields_.size();
    l.members = l.sets + 12 * static_cast<std::size_t>(sets_);
    l.sorts = l.members + 8 * static_cast<std::size_t>(members_);
    l.keys = l.sorts + 4 * static_cast<std::size_t>(sorts_);
    l.recordNames = l.keys + 8 * keyCount;
    l.fieldNames = l.recordNames;
    for (const RecordDef& r : records_)
        l.fieldNames += r.name.size() + 1;
    l.end = l.fieldNames;
    for (const FieldDef& f : fields_)
        l.end += f.name.size() + 1;
    if (!finalLineFeed_ && (!records_.empty() || !fields_.empty()))
        --l.end;
    return l;
}

std::vector<uint8_t> ImageBuilder::Build() const
{
    std::vector<uint8_t> out;
    out.insert(out.end(), reserved_.begin(), reserved_.end());
    std::size_t keyCount = 0;
    for (const FieldDef& f : fields_)
        keyCount += f.components.size();
    Put16(out, files_);
    Put16(out, static_cast<int>(records_.size()));
    Put16(out, static_cast<int>(fields_.size()));
    Put16(out, sets_);
    Put16(out, members_);
    Put16(out, sorts_);
    Put16(out, static_cast<int>(keyCount));

    for (int i = 0; i < files_; ++i)
        PutOpaque(out, 1, i, 60);
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const RecordDef& r = records_[i];
        Put16(out, 0); // file
        Put16(out, r.length);
        Put16(out, r.dataOffset);
        Put16(out, static_cast<int>(r.firstField));
        Put16(out, static_cast<int>(r.fieldCount));
        Put16(out, 0); // flags
    }
    int keyNumber = 0;
    std::size_t keyEntry = 0;
    for (const FieldDef& f : fields_) {
        out.push_back(static_cast<uint8_t>(f.keyKind));
        out.push_back(static_cast<uint8_t>(f.type));
        Put16(out, f.length);
        for (int d = 0; d < 3; ++d)
            Put16(out, 0);
        const bool isKey = f.keyKind != 'n';
        Put16(out, 0); // key file
        // Key numbers run on across records; a field that is no key gets -1 and uses up no number.
        Put16(out, isKey ? keyNumber++ : -1); // key number
        // A compound key stores the index of its first row in the key table: two keys with 2 and 3
        // components get 0 and 2.
        Put16(out, f.type == 'k' ? static_cast<int>(keyEntry) : f.offset);
        Put16(out, static_cast<int>(f.record));
        Put16(out, f.flags);
        keyEntry += f.components.size();
    }
    for (int i = 0; i < sets_; ++i)
        PutOpaque(out, 2, i, 12);
    for (int i = 0; i < members_; ++i)
        PutOpaque(out, 3, i, 8);
    for (int i = 0; i < sorts_; ++i)
        PutOpaque(out, 4, i, 4);
    // Must visit the fields in the same order as the field table loop, or the key table indexes
    // stored there point at wrong rows.
    for (std::size_t g = 0; g < fields_.size(); ++g) {
        for (std::size_t c : fields_[g].components) {
            Put16(out, static_cast<int>(g));
            Put16(out, static_cast<int>(c));
            Put16(out, 0);
            Put16(out, 0);
        }
    }
    for (const RecordDef& r : records_) {
        out.insert(out.end(), r.name.begin(), r.name.end());
        out.push_back('\n');
    }
    for (const FieldDef& f : fields_) {
        out.insert(out.end(), f.name.begin(), f.name.end());
        out.push_back('\n');
    }
    // The last byte is a line feed only if a name was written; without this test pop_back would
    // cut into a table or the header.
    if (!finalLineFeed_ && (!records_.empty() || !fields_.empty()))
        out.pop_back();
    return out;
}

void ImageBuilder::PutI16(std::vector<uint8_t>& image, std::size_t at, int16_t value)
{
    const auto u = static_cast<uint16_t>(value);
    // Throws std::out_of_range past the end of the image. The length of the second record, for
    // example, is at GetLayout().records + 12 + 2.
    image.at(at) = static_cast<uint8_t>(u & 0xFF);
    image.at(at + 1) = static_cast<uint8_t>(u >> 8);
}

} // namespace kvotest
