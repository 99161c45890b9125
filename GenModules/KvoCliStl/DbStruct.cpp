/*
 * Turns a binary dictionary image into tables of files, records, fields and keys, answers lookups
 * on them and writes them back as an image. Parse checks the image, fills the tables and builds
 * the name index, which copies of a dictionary share. Lookups by name go through that index to a
 * record type (kRecTypeBase + record index) or a field number (record index * kFieldsPerRecord +
 * position in the record). GlobalIndex turns a field number into a position in fieldTable, which
 * also fits fieldNames and sqlInfo. ReadSqlInfo adds SQL attributes from a catalogue after a
 * dictionary is loaded.
 */
#include "KvoCliStl/DbStruct.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "KvoCliStl/DbDescError.h"
#include "KvoCliStl/RdmTable.h"
#include "platform/NameFold.h"

namespace {

// The first three are thrown by lookups, the others come from reading or writing images. 10011,
// 10016 and 10070 must keep the values that DbStatus.h gives to the same names.
constexpr int32_t kFileNotAvailable = 2001;
constexpr int32_t kTableNotAvailable = 2002;
constexpr int32_t kFieldNotAvailable = 2003;
constexpr int32_t kWriteError = 10006;
constexpr int32_t kReadError = 10011;
constexpr int32_t kNoMemory = 10016;
constexpr int32_t kDamaged = 10070;

// Reads the low byte first whatever the host's byte order, and from unaligned addresses too. The
// bytes FE FF give 0xFFFE, which is -2 as a signed value.
int16_t GetI16(const uint8_t* p)
{
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

// The inverse of GetI16: -2 becomes 0xFFFE and is stored as FE FF. The value goes through an
// unsigned type so that the shift brings in no sign bits.
void PutI16(uint8_t* p, int16_t v)
{
    const auto u = static_cast<uint16_t>(v);
    p[0] = static_cast<uint8_t>(u & 0xFF);
    p[1] = static_cast<uint8_t>(u >> 8);
}

// Names compare in the one folding shared by every layer (platform/NameFold.h).
std::string Upper(const std::string& s)
{
    return kvoplatform::FoldName(s);
}

StrVector Args(const std::string& a)
{
    StrVector v;
    v.Append(a);
    return v;
}

StrVector Args(const std::string& a, const std::string& b)
{
    StrVector v;
    v.Append(a).Append(b);
    return v;
}

// Tells the field listings which entries to leave out when includeKeys is false.
bool IsKeyOrGroup(const DbFieldEntry& e)
{
    return e.type == 'g' || e.type == 'k';
}

// Moves p past the entries it reads, so that successive calls walk through the image. It checks
// nothing itself: count must not be negative, since the cast would make it huge, and the bytes
// must be there. ParseInto ensures both before its first call.
template <class T> void ReadTable(const uint8_t*& p, int16_t count, std::vector<T>& out)
{
    out.reserve(static_cast<std::size_t>(count));
    for (int16_t i = 0; i < count; ++i, p += T::kSize)
        out.push_back(T::ReadFrom(p));
}

// Writes through p without a bound and moves it on; Serialise must have sized the output for each
// entry beforehand.
template <class T> void WriteTable(uint8_t*& p, const std::vector<T>& table)
{
    for (const T& e : table) {
        e.WriteTo(p);
        p += T::kSize;
    }
}

// Ends each name with a line feed, the last one included, so a name takes its size plus one byte.
// Serialise counts on exactly that.
void WriteNames(uint8_t*& p, const std::vector<std::string>& names)
{
    for (const std::string& n : names) {
        std::memcpy(p, n.data(), n.size());
        p += n.size();
        *p++ = '\n';
    }
}

// Replaces the file at `path` by `bytes` (FileSystem::ReplaceAtomically): a reader sees the
// old or the new file whole, and a failure leaves the old one in place with no temporary
// file beside it.
bool ReplaceFile(kvoplatform::FileSystem& fs, const std::string& path, const std::vector<uint8_t>& bytes)
{
    // A view of the vector's own bytes, so the image is not copied again; bytes must live until
    // the call returns.
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    kvoplatform::ReplaceOptions options;
    options.mode = 0644;
    return fs.ReplaceAtomically(path, data, options) == 0;
}

} // namespace

// ---- entries ----

DbImageHeader DbImageHeader::ReadFrom(const uint8_t* p)
{
    // The seven counts stand at bytes 8 to 21, in the order in which their tables follow in the
    // image. The reserved bytes are carried along so that writing the header back preserves them.
    DbImageHeader h;
    std::memcpy(h.reserved, p, sizeof h.reserved);
    h.fileCount = GetI16(p + 8);
    h.recordCount = GetI16(p + 10);
    h.fieldCount = GetI16(p + 12);
    h.setCount = GetI16(p + 14);
    h.memberCount = GetI16(p + 16);
    h.sortCount = GetI16(p + 18);
    h.keyCount = GetI16(p + 20);
    return h;
}

void DbImageHeader::WriteTo(uint8_t* p) const
{
    std::memcpy(p, reserved, sizeof reserved);
    PutI16(p + 8, fileCount);
    PutI16(p + 10, recordCount);
    PutI16(p + 12, fieldCount);
    PutI16(p + 14, setCount);
    PutI16(p + 16, memberCount);
    PutI16(p + 18, sortCount);
    PutI16(p + 20, keyCount);
}

// Entries whose contents this code does not interpret are kept as raw bytes, so reading and
// writing an image returns them unchanged.
#define KVO_OPAQUE_ENTRY(T)                                                                                  \
    T T::ReadFrom(const uint8_t* p)                                                                          \
    {                                                                                                        \
        T e;                                                                                                 \
        std::memcpy(e.bytes, p, kSize);                                                                      \
        return e;                                                                                            \
    }                                                                                                        \
    void T::WriteTo(uint8_t* p) const                                                                        \
    {                                                                                                        \
        std::memcpy(p, bytes, kSize);                                                                        \
    }

KVO_OPAQUE_ENTRY(DbFileEntry)
KVO_OPAQUE_ENTRY(DbSetEntry)
KVO_OPAQUE_ENTRY(DbMemberEntry)
KVO_OPAQUE_ENTRY(DbSortEntry)
#undef KVO_OPAQUE_ENTRY

DbRecordEntry DbRecordEntry::ReadFrom(const uint8_t* p)
{
    // Six 16-bit values in bytes 0 to 11. firstField is an index into the field table, where the
    // record's fields lie one after another.
    DbRecordEntry e;
    e.file = GetI16(p);
    e.length = GetI16(p + 2);
    e.dataOffset = GetI16(p + 4);
    e.firstField = GetI16(p + 6);
    e.fieldCount = GetI16(p + 8);
    e.flags = GetI16(p + 10);
    return e;
}

// Must match ReadFrom offset for offset, or a saved image would read back with its values mixed
// up.
void DbRecordEntry::WriteTo(uint8_t* p) const
{
    PutI16(p, file);
    PutI16(p + 2, length);
    PutI16(p + 4, dataOffset);
    PutI16(p + 6, firstField);
    PutI16(p + 8, fieldCount);
    PutI16(p + 10, flags);
}

// Two single bytes come first, then nine 16-bit values in bytes 2 to 19. For type 'k' the lookups
// use offset as the index of the key's first row in keyTable, and recordIndex names the record
// that owns the field.
DbFieldEntry DbFieldEntry::ReadFrom(const uint8_t* p)
{
    DbFieldEntry e;
    e.keyKind = static_cast<char>(p[0]);
    e.type = static_cast<char>(p[1]);
    e.length = GetI16(p + 2);
    for (int i = 0; i < 3; ++i)
        e.dims[i] = GetI16(p + 4 + 2 * i);
    e.keyFile = GetI16(p + 10);
    e.keyNumber = GetI16(p + 12);
    e.offset = GetI16(p + 14);
    e.recordIndex = GetI16(p + 16);
    e.flags = GetI16(p + 18);
    return e;
}

void DbFieldEntry::WriteTo(uint8_t* p) const
{
    p[0] = static_cast<uint8_t>(keyKind);
    p[1] = static_cast<uint8_t>(type);
    PutI16(p + 2, length);
    for (int i = 0; i < 3; ++i)
        PutI16(p + 4 + 2 * i, dims[i]);
    PutI16(p + 10, keyFile);
    PutI16(p + 12, keyNumber);
    PutI16(p + 14, offset);
    PutI16(p + 16, recordIndex);
    PutI16(p + 18, flags);
}

// keyField and field are both positions in fieldTable: the compound key and one of its components.
// Consecutive rows with the same keyField make up one key.
DbKeyEntry DbKeyEntry::ReadFrom(const uint8_t* p)
{
    DbKeyEntry e;
    e.keyField = GetI16(p);
    e.field = GetI16(p + 2);
    e.reserved[0] = GetI16(p + 4);
    e.reserved[1] = GetI16(p + 6);
    return e;
}

void DbKeyEntry::WriteTo(uint8_t* p) const
{
    PutI16(p, keyField);
    PutI16(p + 2, field);
    PutI16(p + 4, reserved[0]);
    PutI16(p + 6, reserved[1]);
}

// ---- the name index ----

namespace {

// Names to numbers, open addressing with linear probing over small slots that point into
// the entries in the order they were added; the first of equal names stays.
// FNV-1a, byte by byte, so that a name can be hashed while it is folded.
constexpr uint64_t kHashStart = 14695981039346656037ull;
inline uint64_t HashByte(uint64_t h, unsigned char c)
{
    return (h ^ c) * 1099511628211ull;
}
// Mixes the upper half into the lower before cutting to 32 bits, since the low bits choose the
// slot.
inline uint32_t HashEnd(uint64_t h)
{
    return static_cast<uint32_t>(h ^ (h >> 32));
}
// Must give the same result as the running hash in FoldedName, which starts from kHashStart, takes
// the same bytes and ends with HashEnd. If the two differed, names in the index would not be
// found.
inline uint32_t Hash(std::string_view s)
{
    uint64_t h = kHashStart;
    for (char c : s)
        h = HashByte(h, static_cast<unsigned char>(c));
    return HashEnd(h);
}

// The slot count is a power of two, so a mask with size - 1 does the work of a modulo. The slots
// stay at most half full, so each probe meets an empty slot and the endless-looking loops finish.
// Entries are never removed, which would break probe chains.
class NameMap {
public:
    // Optional: it spares Add the repeated rehashing when the number of names is known beforehand.
    void Reserve(std::size_t n)
    {
        entries_.reserve(n);
        Rehash(n);
    }
    // False when the name is there already (its number is kept).
    bool Add(std::string name, int32_t value)
    {
        // Keeps the table at most half full after this name. Asking for twice the new count makes
        // growth rare: with 8 names in 16 slots, the ninth gives 2 * 9 = 18 > 16, Rehash(18) looks
        // for at least 36 slots and takes 64.
        if (2 * (entries_.size() + 1) > slots_.size())
            Rehash(2 * (entries_.size() + 1));
        const uint32_t h = Hash(name);
        for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            Slot& s = slots_[i];
            if (s.entry == kEmpty) {
                s = Slot { h, static_cast<uint32_t>(entries_.size()) };
                entries_.push_back(Entry { std::move(name), value });
                return true;
            }
            // The stored hash rules out most other names cheaply; the comparison of the names
            // decides, since different names can share a hash.
            if (s.hash == h && entries_[s.entry].name == name)
                return false;
        }
    }
    // -1 when missing; hash: Hash(name).
    int32_t Find(std::string_view name, uint32_t h) const
    {
        // Without slots the mask would be 0 - 1, all bits set, and the probe would read outside
        // the vector.
        if (slots_.empty())
            return -1;
        for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            const Slot& s = slots_[i];
            if (s.entry == kEmpty)
                return -1;
            if (s.hash == h && entries_[s.entry].name == name)
                return entries_[s.entry].value;
        }
    }

private:
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    struct Slot {
        // Kept beside the entry number so that a probe can pass over other names without touching
        // their strings.
        uint32_t hash = 0;
        uint32_t entry = kEmpty;
    };
    struct Entry {
        std::string name;
        int32_t value;
    };
    // Room for n names at most half full.
    void Rehash(std::size_t n)
    {
        // Sizes start at 16 and double: 8 names need 16 slots, 9 names need 18 and so get 32. The
        // table never shrinks.
        std::size_t size = 16;
        while (size < 2 * n)
            size *= 2;
        if (size <= slots_.size())
            return;
        // A slot's place depends on the table size, so all old slots are dropped and each entry is
        // placed anew. The names are known to differ, so an empty slot is all the probe looks for.
        slots_.assign(size, Slot());
        for (std::size_t e = 0; e < entries_.size(); ++e) {
            const uint32_t h = Hash(entries_[e].name);
            std::size_t i = h & (size - 1);
            while (slots_[i].entry != kEmpty)
                i = (i + 1) & (size - 1);
            slots_[i] = Slot { h, static_cast<uint32_t>(e) };
        }
    }

    std::vector<Slot> slots_;
    std::vector<Entry> entries_;
};

// Folded names for a lookup, with their hash: a table name, or a table and a field name
// joined by a line feed (which no name holds). ASCII names fold into the buffer without an
// allocation, others through Upper.
class FoldedName {
public:
    explicit FoldedName(const std::string& table) { Add(table); }
    FoldedName(const std::string& table, const std::string& field)
    {
        Add(table);
        Add("\n");
        Add(field);
    }
    // The view points into this object, so it must not outlive it.
    std::string_view View() const
    {
        return spilled_ ? std::string_view(spare_) : std::string_view(buffer_, size_);
    }
    // After a spill, hash_ covers only the part that was folded in the buffer, so the whole text
    // is hashed again.
    uint32_t HashCode() const { return spilled_ ? Hash(spare_) : HashEnd(hash_); }

private:
    void Add(const std::string& name)
    {
        // Bytes are written behind size_ as they are folded, but size_ and hash_ move on only when
        // the whole name proved ASCII. A name that breaks off halfway thus leaves the earlier
        // parts intact. Table "orders" and field "id" end as "ORDERS", a line feed and "ID", 9
        // bytes in all.
        if (!spilled_ && size_ + name.size() <= sizeof buffer_) {
            uint64_t h = hash_;
            std::size_t i = 0;
            for (; i < name.size(); ++i) {
                auto b = static_cast<unsigned char>(name[i]);
                if (b >= 0x80)
                    break;
                // Takes 'a' (0x61) to 'A' (0x41). This must agree with what Upper does to ASCII
                // letters, because the names in the index were folded by Upper.
                b = static_cast<unsigned char>(b >= 'a' && b <= 'z' ? b - 0x20 : b);
                buffer_[size_ + i] = static_cast<char>(b);
                h = HashByte(h, b);
            }
            if (i == name.size()) {
                size_ += i;
                hash_ = h;
                return;
            }
        }
        // The first part that does not fit or is not ASCII moves the text so far into spare_;
        // later parts are then appended there too, even short ASCII ones.
        if (!spilled_)
            spare_.assign(buffer_, size_);
        spilled_ = true;
        spare_ += Upper(name);
    }

    char buffer_[128];
    std::size_t size_ = 0;
    uint64_t hash_ = kHashStart;
    bool spilled_ = false;
    std::string spare_;
};

} // namespace

// Once built, an index is not altered, only replaced, which is what lets copies of a dictionary
// hold the same one.
struct DbStruct::NameIndex {
    NameMap tables; // folded name: record index
    NameMap fields; // folded table name, line feed, folded field name: field number
};

void DbStruct::IndexNames()
{
    // Built aside and put in place whole at the end, so dictionaries that share the earlier index
    // keep theirs untouched.
    auto index = std::make_shared<NameIndex>();
    index->tables.Reserve(recordNames.size());
    index->fields.Reserve(fieldNames.size());
    for (std::size_t r = 0; r < recordNames.size() && r < recordTable.size(); ++r) {
        // Only the first table of a name is found, and in it the first field of a name.
        if (!index->tables.Add(recordNames[r], static_cast<int32_t>(r)))
            continue;
        const auto first = static_cast<std::size_t>(std::max<int16_t>(recordTable[r].firstField, 0));
        // A record's fields end where recordIndex changes. The kFieldsPerRecord limit is needed
        // because position kFieldsPerRecord in record r would get the same number as position 0 in
        // record r + 1; fields beyond it cannot be found by name.
        for (std::size_t g = first; g < fieldTable.size() && g < fieldNames.size()
             && g - first < kFieldsPerRecord && fieldTable[g].recordIndex == static_cast<int32_t>(r);
             ++g)
            (void)index->fields.Add(recordNames[r] + '\n' + fieldNames[g],
                static_cast<int32_t>(r) * kFieldsPerRecord + static_cast<int32_t>(g - first));
    }
    names = std::move(index);
}

// ---- life ----

DbStruct::DbStruct(const DbStruct& o)
    : header(o.header)
    , fileTable(o.fileTable)
    , recordTable(o.recordTable)
    , fieldTable(o.fieldTable)
    , keyTable(o.keyTable)
    , setTable(o.setTable)
    , memberTable(o.memberTable)
    , sortTable(o.sortTable)
    , recordNames(o.recordNames)
    , fieldNames(o.fieldNames)
    , sqlInfo(o.sqlInfo)
    , dbid(o.dbid)
    , name(o.name)
    , names(o.names)
{
}

// The target keeps its own lastKeyName, the result of its last FindCompoundKey, since the copy
// constructor does not take over the source's.
DbStruct& DbStruct::operator=(const DbStruct& o)
{
    if (this == &o)
        return *this;
    // Copying first means that a failed allocation leaves the target as it was; lastKeyName is
    // moved only once the copy stands.
    DbStruct copy(o);
    copy.lastKeyName = std::move(lastKeyName);
    *this = std::move(copy);
    return *this;
}

// One instance for the whole program, made on the first call; the language guarantees that this
// happens once even with several threads.
const DbStruct& DbStruct::SharedEmpty()
{
    static const DbStruct empty;
    return empty;
}

// Resetting names gives up only this object's share, so copies go on using the index. Without an
// index, lookups by name answer -1.
void DbStruct::Clear()
{
    header = DbImageHeader();
    fileTable.clear();
    recordTable.clear();
    fieldTable.clear();
    keyTable.clear();
    setTable.clear();
    memberTable.clear();
    sortTable.clear();
    recordNames.clear();
    fieldNames.clear();
    sqlInfo.clear();
    name.clear();
    dbid = -1;
    names.reset();
}

// ---- reading and writing images ----

void DbStruct::Parse(const void* image, std::size_t length)
{
    // The old contents go first, and a failure at any later step empties the dictionary again
    // before the exception passes on. A caller thus sees either a complete dictionary or an empty
    // one, never a half-read one.
    Clear();
    try {
        // A null image is treated as one of zero length, which the header check rejects as
        // damaged.
        ParseInto(static_cast<const uint8_t*>(image), image ? length : 0);
        IndexNames();
    } catch (...) {
        Clear();
        throw;
    }
}

void DbStruct::ParseInto(const uint8_t* image, std::size_t length)
{
    if (length < DbImageHeader::kSize)
        throw DbDescError(kDamaged, KVO_POS, StrVector());
    const DbImageHeader h = DbImageHeader::ReadFrom(image);
    const int16_t counts[]
        = { h.fileCount, h.recordCount, h.fieldCount, h.setCount, h.memberCount, h.sortCount, h.keyCount };
    const std::size_t sizes[] = { DbFileEntry::kSize, DbRecordEntry::kSize, DbFieldEntry::kSize,
        DbSetEntry::kSize, DbMemberEntry::kSize, DbSortEntry::kSize, DbKeyEntry::kSize };
    // The room for all tables is summed up before the first entry is read, which is what allows
    // ReadTable to go without bounds checks. A negative count is refused first, because the cast
    // to size_t would turn it into an enormous one.
    std::size_t required = DbImageHeader::kSize;
    for (std::size_t i = 0; i < std::size(counts); ++i) {
        if (counts[i] < 0)
            throw DbDescError(kDamaged, KVO_POS, StrVector());
        required += static_cast<std::size_t>(counts[i]) * sizes[i];
    }
    if (length < required)
        throw DbDescError(kDamaged, KVO_POS, StrVector());

    // The order of these calls is the layout of the image, with the key table last, and Serialise
    // must write in the same order.
    header = h;
    const uint8_t* p = image + DbImageHeader::kSize;
    ReadTable(p, h.fileCount, fileTable);
    ReadTable(p, h.recordCount, recordTable);
    ReadTable(p, h.fieldCount, fieldTable);
    ReadTable(p, h.setCount, setTable);
    ReadTable(p, h.memberCount, memberTable);
    ReadTable(p, h.sortCount, sortTable);
    ReadTable(p, h.keyCount, keyTable);

    // Every index that a lookup follows must lie in its table. A record without fields may
    // point just past the field table, a compound key without components just past the key
    // table.
    for (const DbRecordEntry& r : recordTable)
        if (r.firstField < 0 || r.firstField > h.fieldCount)
            throw DbDescError(kDamaged, KVO_POS, StrVector());
    // Only for type 'k' is offset followed as an index into keyTable, so only there is it checked.
    for (const DbFieldEntry& f : fieldTable)
        if (f.type == 'k' && (f.offset < 0 || f.offset > h.keyCount))
            throw DbDescError(kDamaged, KVO_POS, StrVector());
    // The bound is strict here, as each key row must name a real field: its entry and its name are
    // read through this index.
    for (const DbKeyEntry& k : keyTable)
        if (k.field < 0 || k.field >= h.fieldCount)
            throw DbDescError(kDamaged, KVO_POS, StrVector());

    // Each name needs at least one byte, its own or its line feed; only the last name of
    // the image may end at the image's end.
    const uint8_t* const end = image + length;
    // Takes the next name up to its line feed and steps past it. For "ORDERS", a line feed and
    // "ID", the first call stops at the line feed; the second finds none, takes "ID" up to the
    // end, and a third would throw. Record names come first, then field names. Folding them here
    // lets later comparisons work on folded text.
    auto readName = [&]() {
        if (p == end)
            throw DbDescError(kDamaged, KVO_POS, StrVector());
        const auto* lf = static_cast<const uint8_t*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const uint8_t* stop = lf ? lf : end;
        std::string n(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
        p = lf ? lf + 1 : end;
        return Upper(n);
    };
    recordNames.reserve(recordTable.size());
    for (int16_t i = 0; i < h.recordCount; ++i)
        recordNames.push_back(readName());
    fieldNames.reserve(fieldTable.size());
    for (int16_t i = 0; i < h.fieldCount; ++i)
        fieldNames.push_back(readName());
    // One default entry per field, so that a position in fieldTable is valid here too even when
    // ReadSqlInfo is never called.
    sqlInfo.assign(fieldTable.size(), DbFieldSqlInfo());
}

// Damage shows as an exception from Parse; the result is 0 whenever the call returns. The name and
// number are set after Parse, which clears both.
int32_t DbStruct::Load(const void* image, std::size_t length, const std::string& dbName, int32_t dbId)
{
    Parse(image, length);
    dbid = dbId;
    name = Upper(dbName);
    return 0;
}

int32_t DbStruct::LoadFile(
    const std::string& path, const std::string& dbName, int32_t dbId, kvoplatform::FileSystem& fs)
{
    // A file that cannot be read leaves the present dictionary in place, since Parse has not run
    // yet; one that is read but damaged leaves it empty. Either way the caller gets a code:
    // kNoMemory for a lack of memory, kReadError for other read failures.
    std::string bytes;
    try {
        if (const int err = fs.ReadFile(path, bytes, nullptr))
            return err == ENOMEM ? kNoMemory : kReadError;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (const std::length_error&) {
        return kNoMemory;
    }
    try {
        // Parse reports by exception, this method by code, so a damaged image is turned into the
        // code the exception carries.
        Parse(bytes.data(), bytes.size());
    } catch (const DbDescError& e) {
        return e.GetCode();
    } catch (const std::bad_alloc&) {
        Clear();
        return kNoMemory;
    }
    name = dbName;
    dbid = dbId;
    return 0;
}

// The header is written with its counts as they stand, not counted anew, so they must agree with
// the tables or Parse would read the result wrongly. dbid, name and sqlInfo are not part of the
// image.
int32_t DbStruct::Serialise(std::vector<uint8_t>& out) const
{
    // The exact size is worked out first, as everything below writes through a bare pointer. A
    // change to what is written needs the same change here.
    std::size_t size = DbImageHeader::kSize + fileTable.size() * DbFileEntry::kSize
        + recordTable.size() * DbRecordEntry::kSize + fieldTable.size() * DbFieldEntry::kSize
        + setTable.size() * DbSetEntry::kSize + memberTable.size() * DbMemberEntry::kSize
        + sortTable.size() * DbSortEntry::kSize + keyTable.size() * DbKeyEntry::kSize;
    for (const std::string& n : recordNames)
        size += n.size() + 1;
    for (const std::string& n : fieldNames)
        size += n.size() + 1;
    out.assign(size, 0);
    uint8_t* p = out.data();
    header.WriteTo(p);
    p += DbImageHeader::kSize;
    WriteTable(p, fileTable);
    WriteTable(p, recordTable);
    WriteTable(p, fieldTable);
    WriteTable(p, setTable);
    WriteTable(p, memberTable);
    WriteTable(p, sortTable);
    WriteTable(p, keyTable);
    WriteNames(p, recordNames);
    WriteNames(p, fieldNames);
    return 0;
}

// For callers that want to own a plain array; out and length are replaced together.
int32_t DbStruct::Serialise(std::unique_ptr<uint8_t[]>& out, std::size_t& length) const
{
    std::vector<uint8_t> bytes;
    Serialise(bytes);
    out = std::make_unique<uint8_t[]>(bytes.size());
    std::memcpy(out.get(), bytes.data(), bytes.size());
    length = bytes.size();
    return 0;
}

int32_t DbStruct::Save(const std::string& prefix, kvoplatform::FileSystem& fs) const
{
    // The database name comes from the server; it must not lead the file out of the
    // folder the prefix names.
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos
        || prefix.find('\0') != std::string::npos)
        return kWriteError;
    // The image is complete in memory before the file system is asked for anything. The prefix is
    // joined as it is, without a separator: "dict/" and "SALES" give "dict/SALES.dbd".
    std::vector<uint8_t> bytes;
    Serialise(bytes);
    return ReplaceFile(fs, prefix + name + ".dbd", bytes) ? 0 : kWriteError;
}

// Needs a loaded dictionary, since the rows are matched to its fields by name. Without a
// catalogue, or for fields the catalogue does not list, the entries in sqlInfo stay as they are.
void DbStruct::ReadSqlInfo(int32_t dbId, DbDesc* catalogue)
{
    if (catalogue == nullptr)
        return;
    RdmTable tables(*catalogue, "tables");
    RdmTable fields(*catalogue, "fields");

    // One "fields" record: its attributes go to the field it names, when this dictionary
    // has that field. A table or field unknown here (FindField -1) is skipped: a negative
    // number would otherwise land on record 0 and write another field's attributes.
    const auto apply = [&](const std::string& tableName) {
        // Reads the row on which fields currently stands, so apply may run only after ListNext has
        // returned true.
        const int32_t fieldNo = FindField(tableName, fields.Field("fldname").GetText());
        if (fieldNo < 0)
            return;
        const int32_t r = fieldNo / kFieldsPerRecord;
        if (r >= static_cast<int32_t>(recordTable.size()))
            return;
        // From the field number to the position in sqlInfo: take off the record's part and add the
        // record's firstField. With record 1, firstField 4 and position 2 in the record, the
        // result is 6.
        const int64_t g = static_cast<int64_t>(fieldNo) - static_cast<int64_t>(r) * kFieldsPerRecord
            + recordTable[static_cast<std::size_t>(r)].firstField;
        if (g < 0 || g >= static_cast<int64_t>(sqlInfo.size()))
            return;
        const int32_t type = fields.Field("sqltype").GetLong();
        DbFieldSqlInfo& info = sqlInfo[static_cast<std::size_t>(g)];
        // The low byte holds the type and bit 0x100 a flag: 0x10C (268) gives type 12 and flag 1.
        info.sqlType = type & 0xFF;
        info.sqlFlag = (type & 0x100) != 0 ? 1 : 0;
        info.sqlLength = fields.Field("length").GetShort();
        info.sqlPrecision = fields.Field("precision").GetShort();
    };

    // The presence of "id" decides which of two catalogue layouts is read.
    if (tables.KnowsName("id")) {
        // "tables" lists the database's tables by its number; "fields" refers to them by
        // "tableid".
        tables.Field("id").SetLong(dbId);
        tables.FindList("id", 5);
        while (tables.ListNext()) {
            // The table's name is taken once from the outer row; the inner list knows the table
            // only by its "tableid" and is searched anew for each table.
            const std::string tableName = tables.Field("tabname").GetText();
            fields.Field("tableid").SetLong(tables.Field("tableid").GetLong());
            fields.FindList("tableid", 5);
            while (fields.ListNext())
                apply(tableName);
        }
        return;
    }
    // The older catalogue: "fields" names the tablespace and the table itself.
    RdmTable spaces(*catalogue, "tablespace");
    spaces.Field("dbid").SetLong(dbId);
    // Without the database's record there is no name to search by: an empty or stale one
    // would pick up another database's rows.
    if (!spaces.FindByKey("dbid"))
        return;
    fields.Field("tspname").SetText(spaces.Field("name").GetText());
    fields.FindList("tspname", 5);
    // One list covers all tables of the tablespace, so the table name is read from each row.
    while (fields.ListNext())
        apply(fields.Field("tabname").GetText());
}

// ---- lookups ----

int32_t DbStruct::RecordIndex(int32_t recType) const
{
    // The subtraction is done in 64 bits, so no recType can overflow it. The -1 of a failed
    // FindTable falls below zero and comes out as -1 again, which lets the overloads by name pass
    // it on unchecked.
    const int64_t r = static_cast<int64_t>(recType) - kRecTypeBase;
    if (r < 0 || r >= static_cast<int64_t>(recordTable.size()))
        return -1;
    return static_cast<int32_t>(r);
}

int32_t DbStruct::GlobalIndex(int32_t fieldNo) const
{
    if (fieldNo < 0)
        return -1;
    const int32_t r = fieldNo / kFieldsPerRecord;
    const int32_t k = fieldNo % kFieldsPerRecord;
    if (r >= static_cast<int32_t>(recordTable.size()))
        return -1;
    const int32_t g = recordTable[static_cast<std::size_t>(r)].firstField + k;
    if (g < 0 || g >= static_cast<int32_t>(fieldTable.size()))
        return -1;
    // A position beyond the record's last field lands on a field of another record. If record 0
    // has three fields starting at 0, number 3 leads to position 3, whose recordIndex is not 0,
    // and the answer is -1 instead of a stranger's field.
    if (fieldTable[static_cast<std::size_t>(g)].recordIndex != r)
        return -1;
    return g;
}

// Returns positions in fieldTable, not field numbers. It follows the run of entries with this
// recordIndex, so a record's fields must be contiguous; a record index out of range gives an empty
// list.
std::vector<int32_t> DbStruct::FieldsOf(int32_t r) const
{
    std::vector<int32_t> out;
    if (r < 0 || r >= static_cast<int32_t>(recordTable.size()))
        return out;
    const int32_t first = recordTable[static_cast<std::size_t>(r)].firstField;
    for (int32_t g = std::max(first, 0); g < static_cast<int32_t>(fieldTable.size())
         && fieldTable[static_cast<std::size_t>(g)].recordIndex == r;
         ++g)
        out.push_back(g);
    return out;
}

std::vector<int32_t> DbStruct::ComponentsOf(int32_t g) const
{
    std::vector<int32_t> out;
    if (g < 0 || g >= static_cast<int32_t>(fieldTable.size()))
        return out;
    const DbFieldEntry& f = fieldTable[static_cast<std::size_t>(g)];
    if (f.type != 'k' || f.offset < 0)
        return out;
    // The key's rows end where keyField changes. A key at position 7 with offset 2 and rows 2 and
    // 3 carrying keyField 7, row 4 carrying 9, has two components. An offset equal to the table's
    // size gives none.
    for (std::size_t i = static_cast<std::size_t>(f.offset); i < keyTable.size() && keyTable[i].keyField == g;
         ++i) {
        const int32_t c = keyTable[i].field;
        if (c >= 0 && c < static_cast<int32_t>(fieldTable.size()))
            out.push_back(c);
    }
    return out;
}

// Returns a record type, not a record index; RecordIndex takes it back. The case of the name does
// not matter.
int32_t DbStruct::FindTable(const std::string& table) const
{
    if (!names)
        return -1;
    const FoldedName folded(table);
    const int32_t r = names->tables.Find(folded.View(), folded.HashCode());
    return r < 0 ? -1 : kRecTypeBase + r;
}

// The joined form keeps equal field names of different tables apart. The result is a field number,
// to be passed through GlobalIndex before fieldTable is read.
int32_t DbStruct::FindField(const std::string& table, const std::string& field) const
{
    if (!names)
        return -1;
    const FoldedName folded(table, field);
    return names->fields.Find(folded.View(), folded.HashCode());
}

std::string DbStruct::GetTableName(int32_t recordIndex) const
{
    if (recordIndex < 0 || recordIndex >= static_cast<int32_t>(recordNames.size()))
        return std::string();
    return recordNames[static_cast<std::size_t>(recordIndex)];
}

std::string DbStruct::GetFieldName(int32_t fieldNo, std::string* tableName) const
{
    const int32_t g = GlobalIndex(fieldNo);
    // tableName is set in either case, so an unknown field leaves no old name in it.
    if (tableName)
        *tableName = g < 0 ? std::string() : GetTableName(fieldNo / kFieldsPerRecord);
    return g < 0 ? std::string() : fieldNames[static_cast<std::size_t>(g)];
}

DbFileEntry DbStruct::GetFileEntry(int32_t index) const
{
    if (index < 0 || index >= static_cast<int32_t>(fileTable.size()))
        throw DbDescError(kFileNotAvailable, KVO_POS, StrVector());
    return fileTable[static_cast<std::size_t>(index)];
}

void DbStruct::GetFileEntries(std::vector<DbFileEntry>& out) const
{
    out = fileTable;
}

DbRecordEntry DbStruct::GetRecordEntry(int32_t recType) const
{
    const int32_t r = RecordIndex(recType);
    if (r < 0)
        throw DbDescError(kTableNotAvailable, KVO_POS, StrVector());
    return recordTable[static_cast<std::size_t>(r)];
}

DbRecordEntry DbStruct::GetRecordEntry(const std::string& table) const
{
    const int32_t recType = FindTable(table);
    if (recType < 0)
        throw DbDescError(kTableNotAvailable, KVO_POS, Args(table));
    return recordTable[static_cast<std::size_t>(recType - kRecTypeBase)];
}

DbFieldEntry DbStruct::GetFieldEntry(int32_t fieldNo) const
{
    const int32_t g = GlobalIndex(fieldNo);
    if (g < 0)
        throw DbDescError(kFieldNotAvailable, KVO_POS, StrVector());
    return fieldTable[static_cast<std::size_t>(g)];
}

DbFieldEntry DbStruct::GetFieldEntry(const std::string& table, const std::string& field) const
{
    // A missing name travels through GlobalIndex as -1, so one check covers an unknown table, an
    // unknown field and a number without an entry.
    const int32_t g = GlobalIndex(FindField(table, field));
    if (g < 0)
        throw DbDescError(kFieldNotAvailable, KVO_POS, Args(table, field));
    return fieldTable[static_cast<std::size_t>(g)];
}

DbFieldEntry DbStruct::GetFieldEntryByIndex(int32_t globalIndex) const
{
    if (globalIndex < 0 || globalIndex >= static_cast<int32_t>(fieldTable.size()))
        throw DbDescError(kFieldNotAvailable, KVO_POS, StrVector());
    return fieldTable[static_cast<std::size_t>(globalIndex)];
}

void DbStruct::GetRecordFieldEntries(int32_t recType, std::vector<DbFieldEntry>& out, bool includeKeys) const
{
    out.clear();
    // An unknown record type gives an empty list and no exception, so a caller that must tell it
    // from a record without fields has to check the table first.
    for (int32_t g : FieldsOf(RecordIndex(recType))) {
        const DbFieldEntry& e = fieldTable[static_cast<std::size_t>(g)];
        if (includeKeys || !IsKeyOrGroup(e))
            out.push_back(e);
    }
}

void DbStruct::GetRecordFieldEntries(
    const std::string& table, std::vector<DbFieldEntry>& out, bool includeKeys) const
{
    GetRecordFieldEntries(FindTable(table), out, includeKeys);
}

void DbStruct::GetRecordFieldNames(int32_t recType, StrVector& out, bool includeKeys) const
{
    out.clear();
    for (int32_t g : FieldsOf(RecordIndex(recType)))
        if (includeKeys || !IsKeyOrGroup(fieldTable[static_cast<std::size_t>(g)]))
            out.Append(fieldNames[static_cast<std::size_t>(g)]);
}

void DbStruct::GetRecordFieldNames(const std::string& table, StrVector& out, bool includeKeys) const
{
    GetRecordFieldNames(FindTable(table), out, includeKeys);
}

int32_t DbStruct::GetUniqueKeyField(int32_t recType) const
{
    const int32_t r = RecordIndex(recType);
    const std::vector<int32_t> fields = FieldsOf(r);
    // Positions from kFieldsPerRecord on have no number of their own, so the search stops there.
    // When the record is unknown, fields is empty and the -1 in r is never used in a number.
    const std::size_t reachable = std::min<std::size_t>(fields.size(), kFieldsPerRecord);
    for (std::size_t k = 0; k < reachable; ++k)
        if (fieldTable[static_cast<std::size_t>(fields[k])].keyKind == 'u')
            return r * kFieldsPerRecord + static_cast<int32_t>(k);
    return -1;
}

int32_t DbStruct::GetUniqueKeyField(const std::string& table) const
{
    return GetUniqueKeyField(FindTable(table));
}

// Throws for an unknown table and for a table without a unique key, with different codes, where
// GetUniqueKeyField answers -1 to both.
DbFieldEntry DbStruct::GetUniqueKeyEntry(const std::string& table) const
{
    const int32_t recType = FindTable(table);
    if (recType < 0)
        throw DbDescError(kTableNotAvailable, KVO_POS, Args(table));
    const int32_t g = GlobalIndex(GetUniqueKeyField(recType));
    if (g < 0)
        throw DbDescError(kFieldNotAvailable, KVO_POS, Args(table));
    return fieldTable[static_cast<std::size_t>(g)];
}

bool DbStruct::IsUniqueKey(const std::string& table, const std::string& field) const
{
    if (field.empty())
        return false;
    // An unknown field throws here, whereas IsCompoundKey answers false for one.
    return GetFieldEntry(table, field).keyKind == 'u';
}

bool DbStruct::IsCompoundKey(int32_t fieldNo) const
{
    const int32_t g = GlobalIndex(fieldNo);
    return g >= 0 && fieldTable[static_cast<std::size_t>(g)].type == 'k';
}

bool DbStruct::IsCompoundKey(const std::string& table, const std::string& field) const
{
    return IsCompoundKey(FindField(table, field));
}

// Gives the raw key rows; GetKeyComponentEntries gives the fields they point to. Anything but a
// compound key leaves out empty.
void DbStruct::GetKeyEntries(int32_t fieldNo, std::vector<DbKeyEntry>& out) const
{
    out.clear();
    const int32_t g = GlobalIndex(fieldNo);
    if (g < 0)
        return;
    const DbFieldEntry& f = fieldTable[static_cast<std::size_t>(g)];
    if (f.type != 'k' || f.offset < 0)
        return;
    for (std::size_t i = static_cast<std::size_t>(f.offset); i < keyTable.size() && keyTable[i].keyField == g;
         ++i)
        out.push_back(keyTable[i]);
}

void DbStruct::GetKeyComponentEntries(int32_t fieldNo, std::vector<DbFieldEntry>& out) const
{
    out.clear();
    for (int32_t c : ComponentsOf(GlobalIndex(fieldNo)))
        out.push_back(fieldTable[static_cast<std::size_t>(c)]);
}

void DbStruct::GetKeyComponentNames(int32_t fieldNo, StrVector& out) const
{
    out.clear();
    for (int32_t c : ComponentsOf(GlobalIndex(fieldNo)))
        out.Append(fieldNames[static_cast<std::size_t>(c)]);
}

void DbStruct::GetKeyComponents(const std::string& table, const std::string& key, StrVector& out) const
{
    // Looked up before out is cleared, so that table and key may be elements of out.
    const int32_t g = GlobalIndex(FindField(table, key));
    out.clear();
    if (g < 0)
        return;
    // A plain field counts as its own single component, so callers can treat simple and compound
    // keys alike.
    if (fieldTable[static_cast<std::size_t>(g)].type != 'k') {
        out.Append(fieldNames[static_cast<std::size_t>(g)]);
        return;
    }
    for (int32_t c : ComponentsOf(g))
        out.Append(fieldNames[static_cast<std::size_t>(c)]);
}

// Compares field as given with the folded names, so it must be folded already.
bool DbStruct::IsKeyComponent(int32_t keyFieldNo, const std::string& field) const
{
    for (int32_t c : ComponentsOf(GlobalIndex(keyFieldNo)))
        if (fieldNames[static_cast<std::size_t>(c)] == field)
            return true;
    return false;
}

bool DbStruct::IsKeyComponent(
    const std::string& table, const std::string& key, const std::string& field) const
{
    // The folding of field is needed here because the overload by number does not do it.
    return IsKeyComponent(FindField(table, Upper(key)), Upper(field));
}

// Finds the first compound key of the table whose components include the wanted names and are
// equal in number; their order plays no part, so B, A finds a key over A, B. Without a match the
// result is empty. This const method writes lastKeyName, so calls on one object must not overlap.
std::string DbStruct::FindCompoundKey(const std::string& table, const StrVector& fields) const
{
    lastKeyName.clear();
    std::vector<std::string> wanted;
    wanted.reserve(fields.size());
    for (const std::string& f : fields)
        wanted.push_back(Upper(f));
    for (int32_t g : FieldsOf(RecordIndex(FindTable(table)))) {
        if (fieldTable[static_cast<std::size_t>(g)].type != 'k')
            continue;
        std::vector<std::string> have;
        for (int32_t c : ComponentsOf(g))
            have.push_back(fieldNames[static_cast<std::size_t>(c)]);
        // A key with further components would otherwise pass the test below, which only looks for
        // the wanted names.
        if (have.size() != wanted.size())
            continue;
        const bool all = std::all_of(wanted.begin(), wanted.end(),
            [&](const std::string& w) { return std::find(have.begin(), have.end(), w) != have.end(); });
        if (all) {
            lastKeyName = fieldNames[static_cast<std::size_t>(g)];
            break;
        }
    }
    return lastKeyName;
}

int32_t DbStruct::GetRecordDataLength(const std::string& table) const
{
    const DbRecordEntry e = GetRecordEntry(table);
    // The part of the record from dataOffset on: length 40 with dataOffset 6 gives 34.
    return static_cast<int32_t>(e.length) - e.dataOffset;
}

int32_t DbStruct::GetFieldLength(const std::string& table, const std::string& field, bool asText) const
{
    const DbFieldEntry e = GetFieldEntry(table, field);
    // As text, a 'c' field that is not unsigned counts one byte less: length 21 gives 20. Length 1
    // stays 1, so a single character does not shrink to nothing.
    if (asText && e.type == 'c' && e.length > 1 && !e.IsUnsigned())
        return e.length - 1;
    return e.length;
}

DbFieldSqlInfo DbStruct::GetFieldSqlInfo(int32_t fieldNo) const
{
    const int32_t g = GlobalIndex(fieldNo);
    // sqlInfo is checked by its own size, as it is a separate vector from the fieldTable that
    // GlobalIndex checks.
    if (g < 0 || g >= static_cast<int32_t>(sqlInfo.size()))
        throw DbDescError(kFieldNotAvailable, KVO_POS, StrVector());
    return sqlInfo[static_cast<std::size_t>(g)];
}

DbFieldSqlInfo DbStruct::GetFieldSqlInfo(const std::string& table, const std::string& field) const
{
    const int32_t g = GlobalIndex(FindField(table, field));
    if (g < 0 || g >= static_cast<int32_t>(sqlInfo.size()))
        throw DbDescError(kFieldNotAvailable, KVO_POS, Args(table, field));
    return sqlInfo[static_cast<std::size_t>(g)];
}

// Like FindTable, but a missing table throws. pos comes from the caller, so the exception carries
// the place that asked and not this one.
int32_t DbStruct::RequireTable(const std::string& table, const KvoExceptPos& pos) const
{
    const int32_t recType = FindTable(table);
    if (recType < 0)
        throw DbDescError(kTableNotAvailable, pos, Args(table));
    return recType;
}

int32_t DbStruct::RequireField(
    const std::string& table, const std::string& field, const KvoExceptPos& pos) const
{
    const int32_t fieldNo = FindField(table, field);
    if (fieldNo < 0)
        throw DbDescError(kFieldNotAvailable, pos, Args(table, field));
    return fieldNo;
}

DbTableField DbStruct::RequireTableAndField(
    const std::string& table, const std::string& field, const KvoExceptPos& pos) const
{
    DbTableField out;
    // The table is checked first, so an unknown table is reported as such and not as a missing
    // field.
    out.recType = RequireTable(table, pos);
    out.fieldNo = RequireField(table, field, pos);
    return out;
}
