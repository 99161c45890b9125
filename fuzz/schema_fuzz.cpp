// Any text given to the engine as a schema is refused with KvodbError 10070 naming the
// line, or gives a schema whose description image the dictionary parses without error and
// reads back as the same tables, fields and keys, and writes back byte for byte.
#include "FuzzCheck.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "KvoCliStl/DbDescError.h"
#include "KvoCliStl/DbStruct.h"
#include "kvodbcli/schema/KvSchema.h"
#include "kvodbcli/KvodbError.h"

namespace {

using kvofuzz::Check;

// Compares table t of the parsed schema with what the dictionary reports for it. Record types and
// field numbers are recomputed here from positions in the schema, so both sides must number tables
// and fields in declaration order.
void CheckTable(const DbStruct& d, const kvodb::SchemaDef& schema, std::size_t t)
{
    const kvodb::TableDef& table = schema.tables[t];
    const auto recType = static_cast<int32_t>(DbStruct::kRecTypeBase + t);
    // A lookup by name must land on this very position, so two tables sharing a name could not
    // both pass.
    Check(d.FindTable(table.name) == recType, "each table is found by its name");
    Check(d.GetRecordDataLength(table.name) == table.dataSize, "record data length");
    int32_t unique = -1;
    for (std::size_t k = 0; k < table.fields.size(); ++k) {
        const kvodb::FieldDef& f = table.fields[k];
        // Each table owns a block of kFieldsPerRecord numbers: field 3 of table 2 is 2 *
        // kFieldsPerRecord + 3.
        const auto fieldNo = static_cast<int32_t>(t * DbStruct::kFieldsPerRecord + k);
        // The first field of kind 'u' wins and later ones are ignored; -1 stays when the table has
        // none.
        if (unique < 0 && f.keyKind == 'u')
            unique = fieldNo;
        Check(d.FindField(table.name, f.name) == fieldNo, "each field is found by its name");
        const DbFieldEntry e = d.GetFieldEntry(fieldNo);
        Check(e.type == f.type && e.length == f.length && e.keyKind == f.keyKind, "field entry");
        Check(e.IsUnsigned() == f.isUnsigned, "unsigned flag");
        if (!f.IsCompound()) {
            // Schema offsets count from the start of the data, the dictionary's from the start of
            // the record, hence the added kDataOffset. Compound keys skip this check and have
            // their components compared instead.
            Check(e.offset == f.offset + kvodb::kDataOffset, "field offset");
            continue;
        }
        StrVector names;
        d.GetKeyComponentNames(fieldNo, names);
        // Must come before the loop, which indexes names by the schema's component count.
        Check(names.size() == f.components.size(), "key component count");
        for (std::size_t c = 0; c < f.components.size(); ++c)
            Check(names[c] == table.fields[static_cast<std::size_t>(f.components[c])].name, "key component");
    }
    Check(d.GetUniqueKeyField(recType) == unique, "unique key field");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kvodb::SchemaDef schema;
    // Only KvodbError counts as a refusal; another exception type would escape and stop the
    // fuzzer.
    try {
        schema = kvodb::ParseSchema(text, "fuzz.kvs");
    } catch (const kvodb::KvodbError& e) {
        Check(e.GetCode() == kvodb::kStructureDamaged, "a refused schema is 10070");
        Check(std::string(e.what()).find("fuzz.kvs:") != std::string::npos, "a refusal names the source");
        return 0;
    }
    const std::vector<uint8_t> image = kvodb::BuildImage(schema, "fuzz.dat");
    DbStruct d;
    try {
        d.Load(image.data(), image.size(), schema.name, schema.dbid);
    } catch (const DbDescError&) {
        // Check aborts here, so the comparisons below never see a dictionary whose load failed.
        Check(false, "the image of an accepted schema parses");
    }
    Check(d.GetRecordCount() == schema.tables.size(), "one record per table");
    for (std::size_t t = 0; t < schema.tables.size(); ++t)
        CheckTable(d, schema, t);
    std::vector<uint8_t> again;
    d.Serialise(again);
    Check(again == image, "the image written back byte for byte");
    return 0;
}
