#pragma once

// Builds description images (the dictionary of one database) for tests, benchmarks and
// fuzz seeds. It writes the bytes itself from the image layout, independently of the
// dictionary's own reader and writer, so that a test can catch a fault in either.
//
//   kvotest::ImageBuilder b;
//   b.Record("Users", 4)                // record 0, record type 10000; data offset 4
//       .Field("id", 'l', 4).Unique()   // field 0 (field number 0), unique key
//       .Field("name", 'c', 21).Key()   // field 1, key with duplicates ('d')
//       .Field("age", 's', 2).Unsigned()
//       .CompoundKey("byName", { "name", "id" });  // 'k' field with two key entries
//   b.Record("Empty");                  // a record without fields
//   b.Files(1).Sets(2).Members(2).Sorts(1);       // opaque entries with distinct bytes
//   std::vector<uint8_t> image = b.Build();
//
// Layout rules of the built image:
// - Records and fields appear in the order they were added; the fields of a record follow
//   it and belong to it; its first-field index is the global index of its first field
//   (the field count when it has none).
// - Fields of a record are packed one after another from its data offset, without
//   alignment. A group ('g') starts at the current position and takes no space of its
//   own; a compound key ('k') takes none either: its offset is the index of its first key
//   entry and its length the sum of its components' lengths.
// - The record length is the data offset plus the space of its fields.
// - Key kind: 'n' for plain fields, 'u' after Unique(), 'd' after Key(), or KeyKind(c).
//   Key fields get consecutive key numbers from 0; other fields have key number -1.
// - Names are written as given (the dictionary upper-cases them), each followed by a line
//   feed unless OmitFinalLineFeed() asked to leave out the last one.
// - File, set, member and sort entries are filled with bytes that differ per table and per
//   entry, so that a misplaced or dropped table shows in a byte comparison.
// Misuse (a field before any record, a modifier without a field, a compound-key component
// that the record lacks) throws std::logic_error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvotest {

class ImageBuilder {
public:
    // Byte offsets of the parts of the image Build() gives for the current contents.
    struct Layout {
        std::size_t files = 0;
        std::size_t records = 0;
        std::size_t fields = 0;
        std::size_t sets = 0;
        std::size_t members = 0;
        std::size_t sorts = 0;
        std::size_t keys = 0;
        std::size_t recordNames = 0;
        std::size_t fieldNames = 0;
        std::size_t end = 0;

        std::size_t Record(std::size_t r) const { return records + 12 * r; }
        std::size_t Field(std::size_t g) const { return fields + 20 * g; }
        std::size_t Key(std::size_t k) const { return keys + 8 * k; }
    };
    // Offsets of the counts in the header.
    enum HeaderCount : std::size_t {
        kFileCount = 8,
        kRecordCount = 10,
        kFieldCount = 12,
        kSetCount = 14,
        kMemberCount = 16,
        kSortCount = 18,
        kKeyCount = 20,
    };

    // Starts a new record; the fields added next belong to it.
    ImageBuilder& Record(const std::string& name, int16_t dataOffset = 0);
    // Adds a field of the given type code and storage length to the current record.
    ImageBuilder& Field(const std::string& name, char type, int16_t length);
    // Adds a group field ('g') to the current record.
    ImageBuilder& Group(const std::string& name, int16_t length);
    // Adds a compound key ('k') over fields of the current record added before it, with
    // key kind 'd'; Unique() after it makes it the unique key.
    ImageBuilder& CompoundKey(const std::string& name, const std::vector<std::string>& components);

    // Modifiers of the field added last.
    ImageBuilder& Unique();
    ImageBuilder& Key();
    ImageBuilder& KeyKind(char kind);
    ImageBuilder& Unsigned();
    ImageBuilder& Flags(int16_t flags);

    // Opaque entries; each call adds count entries.
    ImageBuilder& Files(int count);
    ImageBuilder& Sets(int count);
    ImageBuilder& Members(int count);
    ImageBuilder& Sorts(int count);
    // Header bytes 0..7 (zero unless set).
    ImageBuilder& Reserved(const std::array<uint8_t, 8>& bytes);
    ImageBuilder& OmitFinalLineFeed();
    // SYSDB's catalogue records "tables" (with "id", the database number, unless legacy)
    // and "fields", as the descriptor reads SQL attributes from them.
    ImageBuilder& CatalogueTables(bool legacy = false);

    std::vector<uint8_t> Build() const;
    Layout GetLayout() const;

    // Fields and records added so far.
    std::size_t FieldCount() const { return fields_.size(); }
    std::size_t RecordCount() const { return records_.size(); }

    // Little-endian 16-bit write into an image, for tests that damage one.
    static void PutI16(std::vector<uint8_t>& image, std::size_t at, int16_t value);

private:
    struct RecordDef {
        std::string name;
        int16_t dataOffset = 0;
        int16_t length = 0;
        std::size_t firstField = 0;
        std::size_t fieldCount = 0;
    };
    struct FieldDef {
        std::string name;
        char keyKind = 'n';
        char type = 0;
        int16_t length = 0;
        int16_t offset = 0;
        int16_t flags = 0;
        std::size_t record = 0;
        std::vector<std::size_t> components; // global indexes, for 'k'
    };
    FieldDef& Last();
    ImageBuilder& AddField(FieldDef f, int16_t space);

    std::array<uint8_t, 8> reserved_ {};
    std::vector<RecordDef> records_;
    std::vector<FieldDef> fields_;
    int files_ = 0;
    int sets_ = 0;
    int members_ = 0;
    int sorts_ = 0;
    bool finalLineFeed_ = true;
};

} // namespace kvotest
