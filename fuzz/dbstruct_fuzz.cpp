// Any byte string given to the dictionary as a description image is either refused with
// DbDescError 10070, leaving the dictionary empty, or parsed into a dictionary whose
// lookups stay in bounds and whose image, written and parsed again, is written the same.
// The seed corpus in fuzz/corpus/dbstruct is made by the test image builder (see the
// disabled WriteFuzzSeeds case of DbStruct_test).
#include "FuzzCheck.h"
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "KvoCliStl/DbDescError.h"
#include "KvoCliStl/DbStruct.h"

namespace {

using kvofuzz::Check;

void Lookups(const DbStruct& d, const uint8_t* data, size_t size)
{
    StrVector names;
    std::vector<DbFieldEntry> entries;
    for (size_t r = 0; r < d.GetRecordCount() && r < 64; ++r) {
        const std::string table = d.GetTableName(static_cast<int32_t>(r));
        const int32_t recType = d.FindTable(table);
        Check(
            recType >= DbStruct::kRecTypeBase && recType <= DbStruct::kRecTypeBase + static_cast<int32_t>(r));
        d.GetRecordFieldNames(recType, names, true);
        d.GetRecordFieldEntries(table, entries, false);
        for (size_t k = 0; k < names.size() && k < 64; ++k) {
            const int32_t fieldNo = d.FindField(table, names[k]);
            if (fieldNo < 0)
                continue;
            (void)d.GetFieldEntry(fieldNo);
            (void)d.GetFieldSqlInfo(fieldNo);
            std::string owner;
            Check(d.GetFieldName(fieldNo, &owner) == names[k] && owner == table);
            (void)d.IsKeyComponent(table, names[k], names[0]);
            StrVector components;
            d.GetKeyComponents(table, names[k], components);
        }
        (void)d.GetUniqueKeyField(recType);
        (void)d.FindCompoundKey(table, names);
    }
    // Field numbers taken from the input itself, in and out of range.
    for (size_t i = 0; i + 4 <= size && i < 256; i += 4) {
        const int32_t fieldNo = static_cast<int32_t>(data[i] | (data[i + 1] << 8) | (data[i + 2] << 16))
            - (data[i + 3] & 1 ? 1000 : 0);
        std::string owner;
        (void)d.GetFieldName(fieldNo, &owner);
        (void)d.IsCompoundKey(fieldNo);
        d.GetKeyComponentNames(fieldNo, names);
        d.GetKeyComponentEntries(fieldNo, entries);
        (void)d.IsKeyComponent(fieldNo, owner);
        (void)d.GetTableName(fieldNo / DbStruct::kFieldsPerRecord);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DbStruct d;
    try {
        d.Parse(data, size);
    } catch (const DbDescError& e) {
        Check(e.GetCode() == 10070);
        Check(d.GetRecordCount() == 0 && d.GetFieldCount() == 0 && d.GetRecordNames().empty());
        return 0;
    }
    Check(d.GetSqlInfo().size() == d.GetFieldCount());
    Lookups(d, data, size);

    std::vector<uint8_t> once;
    d.Serialise(once);
    DbStruct again;
    again.Parse(once.data(), once.size());
    std::vector<uint8_t> twice;
    again.Serialise(twice);
    Check(once == twice);
    return 0;
}
