// A descriptor built from any description image and driven by a hostile client library:
// every input is either refused with DbDescError 10070, or gives a descriptor on which
// any sequence of operations, with any result codes, record contents, missing blocks and
// list byte counts the library may answer, throws only the library's errors, keeps every
// list within -1 <= current <= count and every record buffer at its record size, and
// releases every block the library handed out.
//
// Input: two bytes (little-endian) giving the image length, the image, then the script:
// one operation a byte, its arguments and the library's answers taken from the bytes
// after it. The seed corpus in fuzz/corpus/desc is made by the disabled WriteFuzzSeeds
// case of DbDesc_test.
#include "FuzzCheck.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KvoCliStl/DbDesc.h"
#include "KvoCliStl/DbDescError.h"
#include "KvoCliStl/FunctionLoader.h"
#include "KvoCliStl/RdmFld.h"

namespace {

using kvofuzz::Check;

// The rest of the input, read from the front; zeros once it runs out.
struct Script {
    const uint8_t* p = nullptr;
    size_t n = 0;

    bool Empty() const { return n == 0; }
    uint8_t Byte()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    int32_t Int16() { return static_cast<int16_t>(Byte() | (Byte() << 8)); }
    std::string Text()
    {
        const size_t len = Byte() % 16;
        std::string s;
        for (size_t i = 0; i < len; ++i)
            s += static_cast<char>(Byte());
        return s;
    }
};

Script g_script;
int g_openBlocks = 0;

// The library's answer to a call: mostly success or not found, sometimes anything.
int32_t Result()
{
    const uint8_t b = g_script.Byte();
    if (b < 128)
        return 0;
    if (b < 200)
        return 10002;
    return 10000 + b % 74;
}

void* NewBlock(int32_t size)
{
    // Contents from the script; the size is what the caller asked for (a block has no count
    // of its own), and sometimes there is no block at all.
    if (g_script.Byte() % 8 == 0)
        return nullptr;
    const auto bytes = static_cast<size_t>(size > 0 ? size : 0);
    auto* block = static_cast<uint8_t*>(std::malloc(bytes + 1));
    for (size_t i = 0; i < bytes; ++i)
        block[i] = g_script.Byte();
    ++g_openBlocks;
    return block;
}

int32_t FreePtr(void* block)
{
    if (block) {
        --g_openBlocks;
        std::free(block);
    }
    return 0;
}

int32_t Navigate(int32_t, int32_t, int32_t, int32_t size, void** record)
{
    const int32_t rc = Result();
    *record = NewBlock(size);
    return rc;
}

int32_t WriteInto(int32_t, int32_t, int32_t, int32_t size, void** record)
{
    const int32_t rc = Result();
    if (record && *record)
        for (int32_t i = 0; i < size; ++i)
            static_cast<uint8_t*>(*record)[i] = g_script.Byte();
    return rc;
}

int32_t DefineKey(int32_t, int32_t, int32_t, int32_t)
{
    return Result();
}

int32_t Truncate(int32_t, int32_t, int32_t)
{
    return Result();
}

KvEntryTable Entries()
{
    KvEntryTable t;
    t.pfFreePtr = &FreePtr;
    t.pfFirstRec = t.pfPrevRec = t.pfNextRec = t.pfLastRec = t.pfReadCurrentRec = &Navigate;
    t.pfFindRec = t.pfFindRecNext = t.pfFindRecPrev = &WriteInto;
    t.pfNewRec = t.pfModRec = t.pfDelRec = &WriteInto;
    t.pfDefineKey = &DefineKey;
    t.pfTruncateFile = &Truncate;
    return t;
}

void CheckInvariants(const DbDesc& d)
{
    const std::vector<DbRecordEntry> records = d.GetRecordEntries();
    for (size_t r = 0; r < records.size(); ++r) {
        const std::string t = d.GetTableName(static_cast<int32_t>(10000 + r));
        if (d.FindTable(t) != static_cast<int32_t>(10000 + r))
            continue; // a second table of the same name is reached by the first one's name
        const DbListBuf& list = d.GetList(t);
        Check(list.current >= -1 && list.current <= list.Count(), "list index in range");
        Check(list.recordSize == records[r].length - records[r].dataOffset, "list record size");
        Check(list.recordSize == 0 || list.Length() % list.recordSize == 0, "whole records");
        Check(static_cast<int32_t>(d.GetRecordBuffer(t).size()) == list.recordSize, "buffer size");
    }
    Check(g_openBlocks == 0, "every block released");
}

// A table and a field of it picked by the script (names may be missing ones).
struct Pick {
    std::string table;
    std::string field;
    int32_t fieldNo = -1;
};

Pick PickField(DbDesc& d)
{
    Pick p;
    const std::vector<std::string> tables = d.GetTableNames();
    const uint8_t t = g_script.Byte();
    if (tables.empty() || t == 255) {
        p.table = "NOPE";
        return p;
    }
    p.table = tables[t % tables.size()];
    StrVector fields;
    d.GetFieldNames(p.table, fields, true);
    const uint8_t f = g_script.Byte();
    if (fields.empty() || f == 255)
        p.field = f == 254 ? "" : "NOPE";
    else
        p.field = fields[f % fields.size()];
    p.fieldNo = d.FindField(p.table, p.field);
    return p;
}

void Step(DbDesc& d, uint8_t op)
{
    Pick p = PickField(d);
    const bool flag = g_script.Byte() & 1;
    switch (op % 24) {
    case 0:
        d.Move(g_script.Byte() % 7 - 1, p.table);
        break;
    case 1:
        d.MoveWithKey(g_script.Byte() % 5, p.field, p.table);
        break;
    case 2:
        d.ReadCurrent(p.table, flag);
        break;
    case 3:
        d.DefineKey(p.table, p.field);
        break;
    case 4:
        d.FindRec(p.table, flag);
        break;
    case 5:
        d.FindRecNext(p.table, p.field, flag);
        break;
    case 6:
        d.FindRecPrev(p.table, flag);
        break;
    case 7:
        d.NewRec(p.table);
        break;
    case 8:
        d.ModRec(p.table, flag);
        break;
    case 9:
        d.DelRec(p.table, flag);
        break;
    case 10:
        d.TruncateFile(flag ? "" : p.table);
        break;
    case 11:
    case 12: {
        // Hostile byte counts: anything from -1 to several records, the image as long.
        const int32_t bytes = g_script.Int16() % 512;
        std::vector<uint8_t> image(static_cast<size_t>(bytes > 0 ? bytes : 0));
        for (uint8_t& b : image)
            b = g_script.Byte();
        const void* data = image.empty() ? nullptr : image.data();
        if (op % 24 == 11)
            d.SetList(p.table, data, bytes);
        else
            d.AppendList(p.table, data, bytes);
        break;
    }
    case 13:
        d.MoveInList(g_script.Byte() % 8 - 1, p.table);
        break;
    case 14:
        d.ListNext(p.table);
        break;
    case 15:
        d.SetListIndex(p.table, g_script.Byte() % 8 - 2);
        break;
    case 16:
        d.SetFieldText(g_script.Text(), flag ? p.fieldNo : g_script.Int16() * 7);
        break;
    case 17: {
        StrVector names;
        d.GetFieldNames(p.table, names, true);
        for (const std::string& n : names)
            (void)d.GetFieldText(p.table, n);
        (void)d.GetFieldText(g_script.Int16() * 3);
        break;
    }
    case 18: {
        if (flag)
            d.AddOption(p.table, 0);
        else
            d.RemoveOption(p.table, 5);
        break;
    }
    case 19:
        d.UseAltList(p.table, flag);
        break;
    case 20: {
        RdmFld f(d, p.table, p.field, flag);
        const DbFieldEntry e = f.GetEntry();
        std::vector<uint8_t> raw(static_cast<size_t>(e.length > 0 ? e.length : 0) + 1, 0);
        for (uint8_t& b : raw)
            b = g_script.Byte();
        raw.back() = 0;
        f.SetRaw(raw.data());
        if (!flag)
            break;
        Check(f.GetText() == DbDesc::FieldToText(e, raw.data()), "SetRaw gives the field's text");
        break;
    }
    case 21: {
        RdmFld f(d, p.table, p.field);
        (void)f.GetText();
        (void)f.GetDouble();
        (void)f.GetDisplayWidth();
        (void)f.HasNoCurrent();
        RdmFld g(f);
        g.Detach();
        g.SetText(g_script.Text());
        (void)(f < g);
        (void)(f == g_script.Text());
        break;
    }
    case 22: {
        DbDesc copy(d);
        CheckInvariants(copy);
        d = copy;
        break;
    }
    default:
        d.DiscardList(p.table);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const KvEntryTable entries = Entries();
    GetFunctionLoader().InstallEntries(entries);
    if (size < 2)
        return 0;
    const size_t length = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
    g_script = Script { data + 2 + length, size - 2 - length };
    g_openBlocks = 0;

    DbDesc d;
    d.SetHandler(1);
    try {
        d.Init(data + 2, length, "FUZZ", 1);
    } catch (const DbDescError& e) {
        Check(e.GetCode() == 10070, "only a damaged image is refused");
        Check(d.GetRecordEntries().empty(), "a refused image leaves the descriptor empty");
        return 0;
    }
    for (int ops = 0; !g_script.Empty() && ops < 64; ++ops) {
        try {
            Step(d, g_script.Byte());
        } catch (const DbDescError&) {
        } catch (const KvMapExcept&) {
        } catch (const KvoExceptBaseArg& e) {
            // Only a record holding an infinite double cannot be shown as text.
            Check(e.GetCode() == 10 || e.GetCode() == 11, "number formatting");
        }
        CheckInvariants(d);
    }
    return 0;
}
