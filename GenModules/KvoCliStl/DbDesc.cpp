/*
 * Turns the untyped record images of a database server into named, typed fields, and drives the
 * server's record calls through function pointers held in a table. Init loads a dictionary and
 * builds, under one record index, a zeroed buffer, a primary and an alternate list, and a
 * per-table state; until then a descriptor holds the shared empty dictionary. Moves and successful
 * reading finds put the server's record into the list and from there into the buffer, where the
 * text conversions read and write it. Inserts, changes and deletes send a copy of that buffer
 * back. Table and field names are resolved through the dictionary, and server failures surface as
 * DbDescError carrying the server's return code.
 */
#include "KvoCliStl/DbDesc.h"
#include "KvoCliStl/DbDescCommon.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "KvoCliStl/DbDescError.h"
#include "KvoCliStl/FunctionLoader.h"
#include "KvoCliStl/KvBlock.h"
#include "KvoUtils/kvLongLong.h"
#include "platform/NameFold.h"

using namespace kvodesc;

namespace {

std::shared_ptr<const DbStruct> SharedEmptyDictionary()
{
    // Points at the process-wide empty dictionary without owning it.
    static const std::shared_ptr<const DbStruct> empty(&DbStruct::SharedEmpty(), [](const DbStruct*) {});
    return empty;
}

// Bytes of the record proper, without the part in front of dataOffset: length 20 and dataOffset 8
// give 12. Init casts the result to an unsigned size, so it relies on CheckLayout having refused a
// length below dataOffset.
int32_t RecordSize(const DbRecordEntry& r)
{
    return static_cast<int32_t>(r.length) - r.dataOffset;
}

// Bytes a value of the type code needs at least; 0 for codes whose bytes are never read.
int32_t MinLength(char type)
{
    switch (type) {
    case 'F':
        return 8;
    case 'f':
    // These codes are read and written as 4-byte values by FieldToText and TextToField, so a
    // shorter field would let them run past its end.
    case 'd':
    case 'i':
    case 'l':
        return 4;
    case 's':
        return 2;
    case 'c':
        return 1;
    default:
        return 0;
    }
}

// A record image must hold every field it names: the checks that make every buffer access
// of the descriptor stay inside its record.
void CheckLayout(const DbStruct& d)
{
    // Called by Init before any buffer exists. FieldAt and the text conversions do no bounds
    // checks of their own on the bytes; they depend on what is established here.
    const std::vector<DbRecordEntry>& records = d.GetRecordTable();
    for (const DbRecordEntry& r : records)
        if (r.dataOffset < 0 || r.length < r.dataOffset)
            throw DbDescError(kDamaged, KVO_POS, StrVector());
    for (const DbFieldEntry& f : d.GetFieldTable()) {
        if (f.recordIndex < 0 || f.recordIndex >= static_cast<int32_t>(records.size()))
            continue; // no field number reaches it
        if (f.type == 'k' || f.type == 'g')
            continue; // no bytes of its own are ever read or written
        const DbRecordEntry& r = records[static_cast<std::size_t>(f.recordIndex)];
        // Offsets count from the start of the whole record, not from dataOffset. With dataOffset 8
        // and length 20, a 4-byte field at 16 ends at 20 and passes, while an 8-byte field there
        // would end at 24 and is refused.
        if (f.length < MinLength(f.type) || f.length < 0 || f.offset < r.dataOffset
            || static_cast<int32_t>(f.offset) + f.length > r.length)
            throw DbDescError(kDamaged, KVO_POS, StrVector());
    }
}

// The integer at the start of the text as the runtime's atol reads it (leading blanks, a
// sign, digits; "" and "abc" give 0), kept exact: false when it lies outside [lo, hi].
bool LeadingInteger(const std::string& text, int64_t lo, int64_t hi, int64_t& out)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    // For " -12abc" the blank is skipped, the sign noted, 12 collected and the scan stops at 'a',
    // which gives -12. Text after the digits is ignored and is no error.
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // Tested after every digit, so the magnitude stays far from the limits of int64_t and a
        // very long run of digits cannot overflow it.
        if (magnitude > (int64_t(1) << 40))
            return false; // far beyond any 32-bit field
    }
    const int64_t v = negative ? -magnitude : magnitude;
    if (v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// The floating-point number at the start of the text, with the global locale's decimal
// point; false for values a field cannot hold exactly (infinite, not a number, beyond the
// range).
bool LeadingReal(const std::string& text, double& out)
{
    // A number too large for a double must not reach a field as infinity, so the result is tested
    // before out is touched; out keeps its value on a refusal.
    const double v = kvoutils::ParseDouble(text, false);
    if (!std::isfinite(v))
        return false;
    out = v;
    return true;
}

// Accepts capital letters only and answers -1 for everything else, which is why ParseCharValue
// folds its text first.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// ---- life

DbDesc::DbDesc()
    : dict_(SharedEmptyDictionary())
{
}

// Starts from the shared empty dictionary so that the members are in a usable state before the
// assignment does the copying.
DbDesc::DbDesc(const DbDesc& other)
    : dict_(SharedEmptyDictionary())
{
    *this = other;
}

DbDesc& DbDesc::operator=(const DbDesc& o)
{
    if (this == &o)
        return *this;
    // Built aside and swapped in, so that a failed copy leaves this descriptor as it was.
    std::vector<std::vector<uint8_t>> bufs = o.recordBufs_;
    std::vector<DbListBuf> primary = o.primaryLists_;
    std::vector<DbListBuf> alt = o.altLists_;
    std::map<std::string, DbTableState> states = o.tableStates_;
    recordBufs_.swap(bufs);
    primaryLists_.swap(primary);
    altLists_.swap(alt);
    tableStates_.swap(states);
    // The choice of alternate lists and the pending blobs belong to the descriptor they were made
    // on. The copy starts on its primary lists even if the source had alternates selected, though
    // the contents of both lists are copied.
    altSet_.clear();
    pendingBlobs_.clear();
    vermajor_ = o.vermajor_;
    verminor_ = o.verminor_;
    versub_ = o.versub_;
    verbuild_ = o.verbuild_;
    handler_ = o.handler_;
    dict_ = o.dict_;
    // recStates_ holds pointers into tableStates_, whose nodes were just exchanged for new ones,
    // so it has to be rebuilt after the swap. Until then it points at nodes that die with the
    // local map.
    IndexStates();
    return *this;
}

DbDesc::~DbDesc() = default;

// Replaces the dictionary and everything sized by it; version and handler stay as they are.
// Failures are thrown, and the return value is 0 on success; InitFromFile turns the exceptions
// into codes.
int32_t DbDesc::Init(
    const void* image, std::size_t length, const std::string& name, int32_t dbid, DbDesc* catalogue)
{
    // The new dictionary, states, buffers and lists are built in locals. A throw from Load,
    // CheckLayout or ReadSqlInfo therefore leaves the old dictionary and data in place.
    auto dict = std::make_shared<DbStruct>();
    dict->Load(image, length, name, dbid);
    CheckLayout(*dict);

    // The keys are the dictionary's names as they stand, while FindState searches for a folded
    // name, so a table's state is found only if the dictionary holds its name folded.
    std::map<std::string, DbTableState> states;
    for (const std::string& t : dict->GetRecordNames())
        states.emplace(t, DbTableState());
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<DbListBuf> primary;
    bufs.reserve(dict->GetRecordCount());
    primary.reserve(dict->GetRecordCount());
    // Walks the record table in order, so that position r means the same record in recordBufs_,
    // primaryLists_ and altLists_. The rest of the class indexes all three with one number.
    for (const DbRecordEntry& r : dict->GetRecordTable()) {
        bufs.emplace_back(static_cast<std::size_t>(RecordSize(r)), uint8_t(0));
        DbListBuf list;
        list.recordSize = RecordSize(r);
        primary.push_back(list);
    }
    // The alternates start as copies of the still empty primaries, because they need the same
    // recordSize to count and check their records.
    std::vector<DbListBuf> alt = primary;
    dict->ReadSqlInfo(dbid, catalogue);

    // From here on the new parts are exchanged for the old ones; IndexStates comes last because it
    // reads the new buffers, dictionary and states together.
    recordBufs_.swap(bufs);
    primaryLists_.swap(primary);
    altLists_.swap(alt);
    tableStates_.swap(states);
    altSet_.clear();
    pendingBlobs_.clear();
    dict_ = std::move(dict);
    IndexStates();
    return 0;
}

int32_t DbDesc::InitFromFile(
    const std::string& path, const std::string& name, int32_t dbid, kvoplatform::FileSystem& fs)
{
    try {
        std::string bytes;
        // An allocation failure inside the file system arrives as ENOMEM and is kept apart from
        // other read failures, matching the codes used for the exceptions below.
        if (const int err = fs.ReadFile(path, bytes, nullptr))
            return err == ENOMEM ? kNoMemory : kReadError;
        return Init(bytes.data(), bytes.size(), name, dbid, nullptr);
    } catch (const std::bad_alloc&) {
        // A container asked for more than it can ever hold throws length_error instead of
        // bad_alloc; callers get the same out-of-memory code for both.
        return kNoMemory;
    } catch (const std::length_error&) {
        return kNoMemory;
    } catch (const DbDescError& e) {
        return e.GetCode();
    }
}

int32_t DbDesc::SaveDictionary(const std::string& prefix, kvoplatform::FileSystem& fs) const
{
    return dict_->Save(prefix, fs);
}

int32_t DbDesc::SerializeDictionary(std::unique_ptr<uint8_t[]>& out, std::size_t& length) const
{
    return dict_->Serialise(out, length);
}

void DbDesc::SetVersion(int32_t major, int32_t minor, int32_t sub, int32_t build)
{
    vermajor_ = major;
    verminor_ = minor;
    versub_ = sub;
    verbuild_ = build;
}

void DbDesc::GetVersion(int32_t& major, int32_t& minor, int32_t& sub, int32_t& build) const
{
    major = vermajor_;
    minor = verminor_;
    sub = versub_;
    build = verbuild_;
}

std::string DbDesc::GetTableName(int32_t recType) const
{
    // Record types are record indexes shifted up by kRecTypeBase. A type below the base would give
    // a negative index, so it yields an empty name here.
    if (recType < DbStruct::kRecTypeBase)
        return std::string();
    return dict_->GetTableName(recType - DbStruct::kRecTypeBase);
}

// ---- helpers

int32_t DbDesc::RecIndexOrMinus(const std::string& table) const
{
    // The quiet lookup: -1 stands both for an unknown table and for one that has no buffer, so a
    // result of 0 or more can index recordBufs_ directly. RecIndex is the form that throws.
    const int32_t recType = dict_->FindTable(table);
    if (recType < 0)
        return -1;
    const int32_t r = recType - DbStruct::kRecTypeBase;
    return r < static_cast<int32_t>(recordBufs_.size()) ? r : -1;
}

int32_t DbDesc::RecIndex(const std::string& table) const
{
    const int32_t r = RecIndexOrMinus(table);
    if (r < 0)
        throw DbDescError(kTableNotAvailable, KVO_POS, Args(table));
    return r;
}

DbTableState* DbDesc::FindState(const std::string& table)
{
    // Folding makes the lookup independent of how the caller spelled the name; the result is null
    // for an unknown table.
    const auto it = tableStates_.find(kvoplatform::FoldName(table));
    return it == tableStates_.end() ? nullptr : &it->second;
}

const DbTableState* DbDesc::FindState(const std::string& table) const
{
    const auto it = tableStates_.find(kvoplatform::FoldName(table));
    return it == tableStates_.end() ? nullptr : &it->second;
}

// Caches, per record index, a pointer to that table's state, so that DiscardList and MoveAt need
// not fold and search a name for every record. Entries in a std::map do not move, so the pointers
// hold until the map itself is exchanged. An entry is null where a record has no state.
void DbDesc::IndexStates()
{
    // Built aside: a failed allocation leaves the old index, which still matches.
    std::vector<DbTableState*> states;
    states.reserve(recordBufs_.size());
    for (std::size_t r = 0; r < recordBufs_.size(); ++r)
        states.push_back(FindState(dict_->GetTableName(static_cast<int32_t>(r))));
    recStates_.swap(states);
}

DbTableState* DbDesc::StateAt(int32_t r) const
{
    return r >= 0 && static_cast<std::size_t>(r) < recStates_.size() ? recStates_[static_cast<std::size_t>(r)]
                                                                       : nullptr;
}

DbTableState& DbDesc::State(const std::string& table)
{
    DbTableState* s = FindState(table);
    if (!s)
        throw DbDescError(kTableNotAvailable, KVO_POS, Args(table));
    return *s;
}

const DbTableState& DbDesc::State(const std::string& table) const
{
    const DbTableState* s = FindState(table);
    if (!s)
        throw DbDescError(kTableNotAvailable, KVO_POS, Args(table));
    return *s;
}

// Same lookup as State, but an unknown table raises KvMapExcept instead of DbDescError, so callers
// of the option methods have a different exception to catch.
DbTableState& DbDesc::OptionState(const std::string& table)
{
    DbTableState* s = FindState(table);
    if (!s)
        throw KvMapExcept();
    return *s;
}

const DbTableState& DbDesc::OptionState(const std::string& table) const
{
    const DbTableState* s = FindState(table);
    if (!s)
        throw KvMapExcept();
    return *s;
}

// Picks the list currently selected for the record, the alternate one if r is in altSet_. Code
// that changes altSet_ must do so before taking this reference, or it goes on working with the
// other list. An index out of range throws std::out_of_range.
DbListBuf& DbDesc::ListOf(int32_t r)
{
    const auto i = static_cast<std::size_t>(r);
    return altSet_.count(r) ? altLists_.at(i) : primaryLists_.at(i);
}

const DbListBuf& DbDesc::ListOf(int32_t r) const
{
    const auto i = static_cast<std::size_t>(r);
    return altSet_.count(r) ? altLists_.at(i) : primaryLists_.at(i);
}

void DbDesc::ClearBuffer(int32_t r)
{
    std::vector<uint8_t>& buf = recordBufs_[static_cast<std::size_t>(r)];
    std::fill(buf.begin(), buf.end(), uint8_t(0));
}

// Copies the current list record into the buffer, or zeroes the buffer if there is none, so that
// the fields do not keep showing an earlier record. With 12-byte records and current 2 the copy
// starts at byte 24.
void DbDesc::LoadFromList(int32_t r)
{
    const DbListBuf& list = ListOf(r);
    std::vector<uint8_t>& buf = recordBufs_[static_cast<std::size_t>(r)];
    if (!list.HasCurrent() || buf.empty()) {
        ClearBuffer(r);
        return;
    }
    std::memcpy(
        buf.data(), list.data.data() + static_cast<std::size_t>(list.current) * buf.size(), buf.size());
}

// Returns the field's position inside the record buffer, which lacks the first dataOffset bytes:
// offset 16 with dataOffset 8 gives 8. Fills entry as well. Whatever DbDescError the dictionary
// raises for a bad number becomes kFieldNotAvailable.
std::size_t DbDesc::FieldAt(int32_t fieldNo, DbFieldEntry& entry) const
{
    try {
        entry = dict_->GetFieldEntry(fieldNo);
    } catch (const DbDescError&) {
        throw DbDescError(kFieldNotAvailable, KVO_POS, StrVector());
    }
    // Groups and compound keys have no bytes of their own; their offsets were never
    // checked against the record (a compound key's is an index into the key table).
    if (entry.type == 'k' || entry.type == 'g')
        return 0;
    // Field numbers are laid out in blocks of kFieldsPerRecord, so the quotient is the record
    // index.
    const DbRecordEntry r
        = dict_->GetRecordEntry(DbStruct::kRecTypeBase + fieldNo / DbStruct::kFieldsPerRecord);
    return static_cast<std::size_t>(entry.offset - r.dataOffset);
}

// ---- record buffer and field access

std::string DbDesc::GetFieldText(int32_t fieldNo) const
{
    // The sign is tested before dividing because integer division rounds toward zero: a small
    // negative number would otherwise come out as record 0.
    const int32_t r = fieldNo < 0 ? -1 : fieldNo / DbStruct::kFieldsPerRecord;
    if (r < 0 || r >= static_cast<int32_t>(recordBufs_.size()))
        throw DbDescError(kFieldNotAvailable, KVO_POS, StrVector());
    DbFieldEntry e;
    const std::size_t at = FieldAt(fieldNo, e);
    return FieldToText(e, recordBufs_[static_cast<std::size_t>(r)].data() + at);
}

std::string DbDesc::GetFieldText(const std::string& table, const std::string& field) const
{
    const int32_t fieldNo = dict_->FindField(table, field);
    if (fieldNo < 0)
        throw DbDescError(kFieldNotAvailable, KVO_POS, Args(table, field));
    return GetFieldText(fieldNo);
}

// A number outside the known records gives false here, whereas GetFieldText throws for it. False
// also comes back for groups and compound keys, which hold no bytes to write.
bool DbDesc::SetFieldText(const std::string& text, int32_t fieldNo)
{
    const int32_t r = fieldNo < 0 ? -1 : fieldNo / DbStruct::kFieldsPerRecord;
    if (r < 0 || r >= static_cast<int32_t>(recordBufs_.size()))
        return false;
    DbFieldEntry e;
    const std::size_t at = FieldAt(fieldNo, e);
    std::string table;
    // The names are needed only for the error arguments if the text is refused.
    const std::string field = dict_->GetFieldName(fieldNo, &table);
    return TextToField(text, e, recordBufs_[static_cast<std::size_t>(r)].data() + at, table, field);
}

bool DbDesc::SetFieldText(const std::string& text, const std::string& table, const std::string& field)
{
    const int32_t fieldNo = dict_->FindField(table, field);
    if (fieldNo < 0)
        throw DbDescError(kFieldNotAvailable, KVO_POS, Args(table, field));
    return SetFieldText(text, fieldNo);
}

// Works on the caller's image, not on the descriptor's buffer, and copies the raw bytes without
// conversion. The image must be laid out like a record buffer, and out needs room for the field's
// length; neither can be checked from a bare pointer.
void DbDesc::ReadField(const void* image, void* out, int32_t fieldNo) const
{
    DbFieldEntry e;
    const std::size_t at = FieldAt(fieldNo, e);
    if (e.type == 'k' || e.type == 'g')
        throw DbDescError(kFieldNotAvailable, KVO_POS, StrVector());
    std::memcpy(out, static_cast<const uint8_t*>(image) + at, static_cast<std::size_t>(e.length));
}

// The reverse of ReadField with the same demands: in must supply as many bytes as the field is
// long, however short the value is.
void DbDesc::WriteField(void* image, const void* in, int32_t fieldNo) const
{
    DbFieldEntry e;
    const std::size_t at = FieldAt(fieldNo, e);
    if (e.type == 'k' || e.type == 'g')
        throw DbDescError(kFieldNotAvailable, KVO_POS, StrVector());
    std::memcpy(static_cast<uint8_t*>(image) + at, in, static_cast<std::size_t>(e.length));
}

void DbDesc::ReadField(const void* image, void* out, const std::string& table, const std::string& field) const
{
    ReadField(image, out, dict_->RequireField(table, field, KVO_POS));
}

void DbDesc::WriteField(void* image, const void* in, const std::string& table, const std::string& field) const
{
    WriteField(image, in, dict_->RequireField(table, field, KVO_POS));
}

// Position within a record buffer, usable with the images ReadField and WriteField take. Groups
// and compound keys answer 0, which does not mean that they start there.
int32_t DbDesc::GetFieldOffset(const std::string& table, const std::string& field) const
{
    const DbTableField tf = dict_->RequireTableAndField(table, field, KVO_POS);
    DbFieldEntry e;
    return static_cast<int32_t>(FieldAt(tf.fieldNo, e));
}

// The image must hold at least a full record, since the buffer's size decides how much is read.
// The list and its position are not changed.
bool DbDesc::LoadRecord(const void* image, const std::string& table)
{
    const int32_t r = RecIndexOrMinus(table);
    if (r < 0)
        return false;
    std::vector<uint8_t>& buf = recordBufs_[static_cast<std::size_t>(r)];
    if (!buf.empty())
        std::memcpy(buf.data(), image, buf.size());
    return true;
}

// False means either an unknown table or no memory for the copy; the caller cannot tell which.
bool DbDesc::CopyRecord(std::vector<uint8_t>& out, const std::string& table) const
{
    const int32_t r = RecIndexOrMinus(table);
    if (r < 0)
        return false;
    try {
        out = recordBufs_[static_cast<std::size_t>(r)];
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool DbDesc::ClearRecord(const std::string& table)
{
    const int32_t r = RecIndexOrMinus(table);
    if (r < 0)
        return false;
    ClearBuffer(r);
    return true;
}

void DbDesc::GetFieldTexts(const std::string& table, const StrVector& fields, StrVector& texts) const
{
    // Collected aside, so an unknown field, which throws, leaves texts unchanged, and the caller
    // may pass the same vector for fields and texts.
    StrVector out;
    for (const std::string& f : fields)
        out.Append(GetFieldText(table, f));
    texts = out;
}

// The reference follows later changes to the buffer and ends with Init or an assignment. NewRec
// and ModRec swap in other storage, so a data pointer taken from it does not survive them.
const std::vector<uint8_t>& DbDesc::GetRecordBuffer(const std::string& table) const
{
    return recordBufs_[static_cast<std::size_t>(RecIndex(table))];
}

// ---- lists

void DbDesc::CheckWholeRecords(int32_t r, const void* image, int32_t bytes) const
{
    // With 12-byte records, 24 bytes pass and 30 are refused. Zero bytes pass even with a null
    // image, which is how a list is set to empty; a negative count is refused, and so is any data
    // for a record of size zero.
    const int32_t size = ListOf(r).recordSize;
    const bool whole = bytes == 0 || (bytes > 0 && image && size > 0 && bytes % size == 0);
    if (!whole)
        throw DbDescError(kBadRecordSize, KVO_POS, Args(dict_->GetTableName(r)));
}

// Replaces the selected list and makes its first record current, or none if it is empty. The
// record buffer is not loaded; a caller who wants it follows up with MoveInList, as Find does.
void DbDesc::SetList(int32_t recIndex, const void* image, int32_t bytes)
{
    if (recIndex < 0 || recIndex >= static_cast<int32_t>(recordBufs_.size()))
        throw DbDescError(kTableNotAvailable, KVO_POS, StrVector());
    CheckWholeRecords(recIndex, image, bytes);
    const auto* p = static_cast<const uint8_t*>(image);
    std::vector<uint8_t> data(p, p + (bytes > 0 ? bytes : 0));
    // Comes after the copy, since image may point into the very list being released. It also
    // clears the table's sort field, which described the old contents.
    DiscardList(recIndex);
    DbListBuf& list = ListOf(recIndex);
    list.data.swap(data);
    list.current = list.Count() > 0 ? 0 : -1;
}

void DbDesc::SetList(const std::string& table, const void* image, int32_t bytes)
{
    SetList(RecIndex(table), image, bytes);
}

void DbDesc::AppendList(int32_t recIndex, const void* image, int32_t bytes)
{
    if (recIndex < 0 || recIndex >= static_cast<int32_t>(recordBufs_.size()))
        throw DbDescError(kTableNotAvailable, KVO_POS, StrVector());
    CheckWholeRecords(recIndex, image, bytes);
    // Zero bytes leave the list as it is; the check above has already refused negative counts.
    if (bytes <= 0)
        return;
    const auto* p = static_cast<const uint8_t*>(image);
    DbListBuf& list = ListOf(recIndex);
    // The current position stays where it was, so a list without a current record still has none
    // after the append.
    list.data.insert(list.data.end(), p, p + bytes);
}

void DbDesc::AppendList(const std::string& table, const void* image, int32_t bytes)
{
    AppendList(RecIndex(table), image, bytes);
}

// Adds the buffer's contents to the selected list as one more record; neither the buffer nor the
// current position changes.
void DbDesc::AppendCurrent(const std::string& table)
{
    const int32_t r = RecIndex(table);
    const std::vector<uint8_t> copy = recordBufs_[static_cast<std::size_t>(r)];
    AppendList(r, copy.data(), static_cast<int32_t>(copy.size()));
}

void DbDesc::DiscardList(int32_t recIndex)
{
    if (recIndex < 0 || recIndex >= static_cast<int32_t>(recordBufs_.size()))
        return;
    DbListBuf& list = ListOf(recIndex);
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<uint8_t>().swap(list.data);
    list.current = -1;
    // There is one sort field per table, shared by both lists, so discarding either list clears
    // it.
    if (DbTableState* s = StateAt(recIndex))
        s->sortField.clear();
}

bool DbDesc::DiscardList(const std::string& table)
{
    const int32_t r = RecIndexOrMinus(table);
    if (r < 0)
        return false;
    DiscardList(r);
    return true;
}

// Moves within the list already held, without calling the server. kCurrent is not accepted here,
// and a bad direction is refused before the buffer is touched.
bool DbDesc::MoveInList(int32_t direction, const std::string& table)
{
    const int32_t r = RecIndex(table);
    if (direction != kFirst && direction != kPrev && direction != kNext && direction != kLast
        && direction != kNone)
        throw DbDescError(kBadDirection, KVO_POS, Args(table));
    // Cleared before the outcome is known, so a move that returns false leaves zeroed fields while
    // the list keeps its position. kPrev on record 0 is such a case: current stays 0 but the
    // buffer is empty.
    ClearBuffer(r);
    DbListBuf& list = ListOf(r);
    const int32_t count = list.Count();
    if (count == 0)
        return false;
    const bool has = list.HasCurrent();
    int32_t next = -1;
    switch (direction) {
    case kFirst:
        next = 0;
        break;
    case kPrev:
        if (!has || list.current < 1)
            return false;
        next = list.current - 1;
        break;
    case kNext:
        if (!has || list.current >= count - 1)
            return false;
        next = list.current + 1;
        break;
    case kLast:
        next = count - 1;
        break;
    // Steps off the list and keeps its records. The result is true although no record is loaded;
    // on an empty list the method has already returned false.
    default: // kNone
        list.current = -1;
        return true;
    }
    list.current = next;
    LoadFromList(r);
    return true;
}

// Loop form of the forward move: unlike kNext it may start with no current record, because -1 + 1
// is the first one.
bool DbDesc::ListNext(const std::string& table)
{
    const int32_t r = RecIndex(table);
    ClearBuffer(r);
    DbListBuf& list = ListOf(r);
    const int32_t count = list.Count();
    // Capped at count so that calls past the end do not run on. With three records, current goes
    // from -1 through 0, 1 and 2 to 3, where the result is false, and stays at 3 on the next call.
    list.current = std::min(list.current + 1, count);
    if (list.current >= count)
        return false;
    LoadFromList(r);
    return true;
}

// -1 means no current record; after ListNext has run off the end the value equals the count.
int32_t DbDesc::GetListIndex(const std::string& table) const
{
    return ListOf(RecIndex(table)).current;
}

bool DbDesc::SetListIndex(const std::string& table, int32_t index)
{
    const int32_t r = RecIndex(table);
    DbListBuf& list = ListOf(r);
    // -1 is accepted and leaves no current record, so the load that follows clears the buffer. An
    // index at or beyond the count changes nothing.
    if (index < -1 || index >= list.Count())
        return false;
    list.current = index;
    LoadFromList(r);
    return true;
}

int32_t DbDesc::GetListCount(const std::string& table) const
{
    return ListOf(RecIndex(table)).Count();
}

bool DbDesc::HasCurrent(const std::string& table) const
{
    return ListOf(RecIndex(table)).HasCurrent();
}

const DbListBuf& DbDesc::GetList(const std::string& table) const
{
    return ListOf(RecIndex(table));
}

// Only switches which list the other methods see; both lists keep their records and positions, and
// the buffer is not reloaded. Server moves and finds switch the table back to its primary list.
void DbDesc::UseAltList(const std::string& table, bool alternate)
{
    const int32_t r = RecIndex(table);
    if (alternate)
        altSet_.insert(r);
    else
        altSet_.erase(r);
}

bool DbDesc::UsesAltList(const std::string& table) const
{
    return altSet_.count(RecIndex(table)) != 0;
}

// ---- per-table state

std::string DbDesc::GetKeyName(const std::string& table) const
{
    const DbTableState& s = State(table);
    // An empty name stands for no key, and DefineKey reads it the same way, so a name obtained
    // here can be passed back later to restore the key, as WriteRecord does.
    if (s.keyField < 0)
        return std::string();
    return dict_->GetFieldName(s.keyField);
}

const std::string& DbDesc::GetSortField(const std::string& table) const
{
    return State(table).sortField;
}

// Only stores the name; the list is not reordered. The value lasts until the list is replaced or
// discarded.
void DbDesc::SetSortField(const std::string& table, const std::string& field)
{
    State(table).sortField = field;
}

void DbDesc::AddOption(const std::string& table, int32_t option)
{
    OptionState(table).options.insert(option);
}

void DbDesc::RemoveOption(const std::string& table, int32_t option)
{
    OptionState(table).options.erase(option);
}

void DbDesc::AddOptions(const std::string& table, const std::set<int32_t>& options)
{
    OptionState(table).options.insert(options.begin(), options.end());
}

void DbDesc::RemoveOptions(const std::string& table, const std::set<int32_t>& options)
{
    DbTableState& s = OptionState(table);
    for (int32_t o : options)
        s.options.erase(o);
}

void DbDesc::SetOptions(const std::string& table, const std::set<int32_t>& options)
{
    OptionState(table).options = options;
}

const std::set<int32_t>& DbDesc::GetOptions(const std::string& table) const
{
    return OptionState(table).options;
}

// Reaches the tables of the dictionary loaded now. Init builds fresh states, so options given
// before it do not carry over.
void DbDesc::AddOption(int32_t option)
{
    for (auto& [name, s] : tableStates_)
        s.options.insert(option);
}

void DbDesc::RemoveOption(int32_t option)
{
    for (auto& [name, s] : tableStates_)
        s.options.erase(option);
}

void DbDesc::AddOptions(const std::set<int32_t>& options)
{
    for (auto& [name, s] : tableStates_)
        s.options.insert(options.begin(), options.end());
}

void DbDesc::RemoveOptions(const std::set<int32_t>& options)
{
    for (auto& [name, s] : tableStates_)
        for (int32_t o : options)
            s.options.erase(o);
}

void DbDesc::SetOptions(const std::set<int32_t>& options)
{
    for (auto& [name, s] : tableStates_)
        s.options = options;
}

// Returns false without calling the server when the table has no unique key.
bool DbDesc::DefineUniqueKey(const std::string& table)
{
    const std::string name = GetUniqueKeyName(table);
    if (name.empty())
        return false;
    DefineKey(table, name);
    return true;
}

std::string DbDesc::GetUniqueKeyName(const std::string& table) const
{
    const int32_t fieldNo = dict_->GetUniqueKeyField(table);
    return fieldNo < 0 ? std::string() : dict_->GetFieldName(fieldNo);
}

// True for the key field itself and, if the key is compound, for each of its parts: with a unique
// key K made of A and B, the names K, A and B all answer true.
bool DbDesc::IsUniqueKeyField(const std::string& table, const std::string& field) const
{
    const int32_t key = dict_->GetUniqueKeyField(table);
    if (key < 0)
        return false;
    const std::string folded = kvoplatform::FoldName(field);
    if (dict_->GetFieldName(key) == folded)
        return true;
    return dict_->IsCompoundKey(key) && dict_->IsKeyComponent(key, folded);
}

// ---- server record operations

KvEntryTable::PfFirstRec DbDesc::MoveEntry(int32_t direction, const std::string& table) const
{
    // Chooses the server function for a direction. Unlike MoveInList it takes kCurrent and refuses
    // kNone; the table name serves only the error.
    switch (direction) {
    case kFirst:
        return KVO_PF(FirstRec);
    case kPrev:
        return KVO_PF(PrevRec);
    case kNext:
        return KVO_PF(NextRec);
    case kLast:
        return KVO_PF(LastRec);
    case kCurrent:
        return KVO_PF(ReadCurrentRec);
    default:
        throw DbDescError(kBadDirection, KVO_POS, Args(table));
    }
}

bool DbDesc::Move(int32_t direction, const std::string& table)
{
    return MoveAt(direction, RecIndex(table), table);
}

bool DbDesc::Move(int32_t direction, int32_t recType, const std::string& table)
{
    const int32_t r = recType - DbStruct::kRecTypeBase;
    const std::vector<std::string>& names = dict_->GetRecordNames();
    // The record type is a shortcut, used only when it really belongs to the table under exactly
    // this spelling. A stale or wrong type, or another spelling, is no error and falls back to the
    // search by name.
    if (recType >= DbStruct::kRecTypeBase && r < static_cast<int32_t>(recordBufs_.size())
        && static_cast<std::size_t>(r) < names.size() && names[static_cast<std::size_t>(r)] == table)
        return MoveAt(direction, r, table);
    return Move(direction, table);
}

bool DbDesc::MoveAt(int32_t direction, int32_t r, const std::string& table)
{
    // Fetched first, so a bad direction throws before the list selection changes or the server is
    // called.
    const KvEntryTable::PfFirstRec entry = MoveEntry(direction, table);
    KvBlock block([] { return KVO_POS; });
    // Server moves deliver into the primary list. This must precede ListOf below, which would
    // otherwise return the alternate.
    altSet_.erase(r);

    DbListBuf& list = ListOf(r);
    const int32_t size = list.recordSize;
    const int32_t rc = entry(handler_, GetDbId(), DbStruct::kRecTypeBase + r, size, block.Out());
    if (rc == 0) {
        // A success without data is acceptable only for a record of size zero; otherwise the copy
        // below would read from null.
        if (!block.Get() && size > 0)
            throw DbDescError(kBadRecordSize, KVO_POS, Args(table));
        // SetList and MoveInList(kFirst) by the record index, run once per record of a
        // walk: the list keeps its storage for the next record.
        CheckWholeRecords(r, block.Get(), size);
        const auto* p = static_cast<const uint8_t*>(block.Get());
        list.data.assign(p, p + (size > 0 ? size : 0));
        list.current = list.Count() > 0 ? 0 : -1;
        if (DbTableState* s = StateAt(r))
            s->sortField.clear();
        block.Free();
        // The record read fills the whole buffer; without one the buffer is cleared.
        if (list.Count() > 0)
            LoadFromList(r);
        else
            ClearBuffer(r);
        return true;
    }
    if (rc == kNotFound) {
        // Not found on a first or last move means there is no record to stand on, so the old
        // contents go. On the other moves it marks the end of the walk, and the buffer and list
        // keep the last record read.
        if (direction == kFirst || direction == kLast) {
            ClearBuffer(r);
            DiscardList(r);
        }
        return false;
    }
    throw DbDescError(rc, KVO_POS, StrVector());
}

// The key stays defined after the move and so governs later moves on the table; nothing here
// restores the previous one.
bool DbDesc::MoveWithKey(int32_t direction, const std::string& field, const std::string& table)
{
    // Everything the move needs is checked before the key changes on the server.
    (void)RecIndex(table);
    (void)MoveEntry(direction, table);
    (void)FunctionLoader::Need(GetFunctionLoader().pfFreePtr, "pfFreePtr", KVO_POS);
    DefineKey(table, field);
    return Move(direction, table);
}

// Refreshes the record buffer alone: the list, its position and the choice of alternate list stay
// as they are, whereas a Move with kCurrent replaces the list. If the record is not found, the
// buffer keeps its contents.
bool DbDesc::ReadCurrent(const std::string& table, bool notFoundIsError)
{
    const int32_t r = RecIndex(table);
    auto entry = KVO_PF(ReadCurrentRec);
    KvBlock block(KVO_POS);
    std::vector<uint8_t>& buf = recordBufs_[static_cast<std::size_t>(r)];
    const int32_t size = static_cast<int32_t>(buf.size());
    const int32_t rc = entry(handler_, GetDbId(), DbStruct::kRecTypeBase + r, size, block.Out());
    if (rc == 0) {
        if (size > 0) {
            if (!block.Get())
                throw DbDescError(kBadRecordSize, KVO_POS, Args(table));
            std::memcpy(buf.data(), block.Get(), buf.size());
        }
        return true;
    }
    if (rc == kNotFound && !notFoundIsError)
        return false;
    throw DbDescError(rc, KVO_POS, Args(table));
}

// An empty field name sends -1, for no key. A field whose keyKind is 'n' is refused before the
// server hears of it.
void DbDesc::DefineKey(const std::string& table, const std::string& field)
{
    const int32_t r = RecIndex(table);
    int32_t fieldNo = -1;
    if (!field.empty()) {
        fieldNo = dict_->RequireField(table, field, KVO_POS);
        if (dict_->GetFieldEntry(fieldNo).keyKind == 'n')
            throw DbDescError(kNotAKey, KVO_POS, Args(table, field));
    }
    auto entry = KVO_PF(DefineKey);
    // Looked up ahead of the call, so an unknown table cannot throw after the server has already
    // changed its key.
    DbTableState& state = State(table);
    const int32_t rc = entry(handler_, GetDbId(), DbStruct::kRecTypeBase + r, fieldNo);
    if (rc != 0)
        throw DbDescError(rc, KVO_POS, StrVector());
    // Recorded only once the server has accepted it, so that GetKeyName does not report a key that
    // was refused.
    state.keyField = fieldNo;
}

// Shared by the three finds; which is 0 for the plain find, 1 for next and 2 for previous. The
// buffer supplies the search values, and read decides whether the found record is loaded or just
// collected in the list.
bool DbDesc::Find(int which, const std::string& table, bool read)
{
    const int32_t r = RecIndex(table);
    KvEntryTable::PfFindRec entry = which == 0 ? KVO_PF(FindRec)
        : which == 1                           ? KVO_PF(FindRecNext)
                                               : KVO_PF(FindRecPrev);
    const DbTableState& state = State(table);

    // The server gets a copy, so a failed search leaves the values in the buffer for another try.
    std::vector<uint8_t> copy = recordBufs_[static_cast<std::size_t>(r)];
    void* p = copy.data();
    const int32_t rc
        = entry(handler_, GetDbId(), DbStruct::kRecTypeBase + r, static_cast<int32_t>(copy.size()), &p);
    altSet_.erase(r);
    if (rc != 0) {
        // Both a miss and a real error drop the list, but the buffer is cleared only for a reading
        // find on a table with this option set.
        if (read && state.options.count(kOptClearOnFailedFind))
            ClearBuffer(r);
        DiscardList(r);
        if (rc == kNotFound)
            return false;
        throw DbDescError(rc, KVO_POS, Args(table));
    }
    if (read) {
        // SetList makes the record current without loading it; the move to the first record then
        // fills the buffer.
        SetList(r, copy.data(), static_cast<int32_t>(copy.size()));
        MoveInList(kFirst, dict_->GetTableName(r));
    } else {
        // Without read the found record joins the list and the buffer keeps the search values, so
        // repeated calls can gather several records.
        AppendList(r, copy.data(), static_cast<int32_t>(copy.size()));
    }
    return true;
}

bool DbDesc::FindRec(const std::string& table, bool read)
{
    return Find(0, table, read);
}

bool DbDesc::FindRecNext(const std::string& table, bool read)
{
    return Find(1, table, read);
}

bool DbDesc::FindRecPrev(const std::string& table, bool read)
{
    return Find(2, table, read);
}

// The table and the server function are looked up before DefineKey, so a failure there leaves the
// server's key alone. The key defined here remains in force after the search.
bool DbDesc::FindRec(const std::string& table, const std::string& field, bool read)
{
    (void)RecIndex(table);
    (void)KVO_PF(FindRec);
    DefineKey(table, field);
    return Find(0, table, read);
}

bool DbDesc::FindRecNext(const std::string& table, const std::string& field, bool read)
{
    (void)RecIndex(table);
    (void)KVO_PF(FindRecNext);
    DefineKey(table, field);
    return Find(1, table, read);
}

bool DbDesc::FindRecPrev(const std::string& table, const std::string& field, bool read)
{
    (void)RecIndex(table);
    (void)KVO_PF(FindRecPrev);
    DefineKey(table, field);
    return Find(2, table, read);
}

void DbDesc::NewRec(const std::string& table)
{
    const int32_t r = RecIndex(table);
    auto entry = KVO_PF(NewRec);
    // Flushed before the copy is taken, so that the copy holds the buffer as the flush leaves it.
    const std::vector<int32_t> replaced = FlushPendingBlobs(r);
    std::vector<uint8_t> copy = recordBufs_[static_cast<std::size_t>(r)];
    void* p = copy.data();
    const int32_t rc
        = entry(handler_, GetDbId(), DbStruct::kRecTypeBase + r, static_cast<int32_t>(copy.size()), &p);
    if (rc != 0)
        throw DbDescError(rc, KVO_POS, Args(table));
    // The buffer takes over the copy, including whatever the server changed in it. On an error
    // this is not reached and the buffer is not replaced.
    recordBufs_[static_cast<std::size_t>(r)].swap(copy);
    // Replaced blobs go only after the insert has succeeded; dropping them earlier could lose them
    // for a write that then fails.
    DropReplacedBlobs(replaced);
}

// Common path of ModRec and DelRec. With kOptUniqueKeyWrite set, the write goes through the unique
// key and the earlier key is put back: if NAME was defined and ID is unique, the server sees ID
// defined, the write, then NAME defined again.
bool DbDesc::WriteRecord(WriteKind kind, const std::string& table, bool notFoundIsError)
{
    const std::string t = kvoplatform::FoldName(table);
    const int32_t r = RecIndex(table);
    const bool throughUnique = OptionState(t).options.count(kOptUniqueKeyWrite) != 0;
    // Read before anything changes, because DefineUniqueKey overwrites the stored key. It is empty
    // if no key was defined, and restoring it then defines no key.
    const std::string remembered = GetKeyName(t);
    auto entry = kind == WriteKind::Modify ? KVO_PF(ModRec) : KVO_PF(DelRec);
    // Both demands of the unique-key route are checked here, before a key is changed or a blob
    // flushed.
    if (throughUnique) {
        (void)KVO_PF(DefineKey);
        if (dict_->GetUniqueKeyField(t) < 0)
            throw DbDescError(kNoUniqueKey, KVO_POS, Args(table));
    }

    // The key defined before comes back on every way out; on a way out that is already
    // failing, a failure to restore it must not hide the first error.
    auto restoreQuietly = [&]() {
        if (!throughUnique)
            return;
        try {
            DefineKey(t, remembered);
        } catch (...) {
        }
    };
    int32_t rc = 0;
    std::vector<int32_t> replaced;
    try {
        if (throughUnique)
            DefineUniqueKey(t);
        replaced = FlushPendingBlobs(r);
        std::vector<uint8_t> copy = recordBufs_[static_cast<std::size_t>(r)];
        void* p = copy.data();
        rc = entry(handler_, GetDbId(), DbStruct::kRecTypeBase + r, static_cast<int32_t>(copy.size()), &p);
        // Only a change takes the server's version back into the buffer. After a delete the buffer
        // still shows the deleted record.
        if (rc == 0 && kind == WriteKind::Modify)
            recordBufs_[static_cast<std::size_t>(r)].swap(copy);
        if (rc == 0)
            DropReplacedBlobs(replaced);
    } catch (...) {
        restoreQuietly();
        throw;
    }
    // A record not found counts as a failure only if the caller asked for that. Otherwise the
    // result is false, and the key is restored in the open: a restore that fails then is thrown,
    // as there is no earlier error to protect.
    const bool failed = rc != 0 && !(rc == kNotFound && !notFoundIsError);
    if (failed)
        restoreQuietly();
    else if (throughUnique)
        DefineKey(t, remembered);
    if (rc == 0)
        return true;
    if (!failed)
        return false;
    throw DbDescError(rc, KVO_POS, Args(table));
}

bool DbDesc::ModRec(const std::string& table, bool notFoundIsError)
{
    return WriteRecord(WriteKind::Modify, table, notFoundIsError);
}

bool DbDesc::DelRec(const std::string& table, bool notFoundIsError)
{
    return WriteRecord(WriteKind::Delete, table, notFoundIsError);
}

// An empty name sends -1 in place of a record type. The descriptor's own buffers and lists are not
// cleared.
void DbDesc::TruncateFile(const std::string& table)
{
    const int32_t recType = table.empty() ? -1 : DbStruct::kRecTypeBase + RecIndex(table);
    auto entry = KVO_PF(TruncateFile);
    const int32_t rc = entry(handler_, GetDbId(), recType);
    if (rc != 0)
        throw DbDescError(rc, KVO_POS, StrVector());
}

// ---- text forms
//
//   code       text of the bytes                          text accepted
//   F          FormatDouble, 15 significant digits        a finite double
//   f          widened to double, then as F               a finite value within float
//   c, len 1   one byte; 0 gives "" (unsigned: "\0")      ParseCharValue
//   c, longer  up to the first zero or the field's end    at most len - 1 bytes, no zero
//   d          unsigned decimal                           0 .. 4294967295
//   i          signed decimal                             -2147483648 .. 2147483647
//   l          signed, or unsigned when flagged           as i, or as d when flagged
//   s          16 bits, signed or unsigned when flagged   -32768 .. 32767, or 0 .. 65535
// Numbers are read as the runtime's atol and atof read them ("12abc" is 12, "" is 0), and
// a value the field cannot hold exactly is refused with 2004.

std::string DbDesc::FieldToText(const DbFieldEntry& e, const uint8_t* p)
{
    switch (e.type) {
    case 'F':
        return kvoutils::FormatDouble(Load<double>(p), -1);
    case 'f':
        return kvoutils::FormatDouble(static_cast<double>(Load<float>(p)), -1);
    case 'c':
        if (e.length == 1) {
            if (p[0] == 0 && !e.IsUnsigned())
                return std::string();
            return std::string(1, static_cast<char>(p[0]));
        }
        // The search for the terminator is bounded by the field, because a value that fills the
        // field completely has no zero after it.
        return std::string(reinterpret_cast<const char*>(p),
            strnlen(
                reinterpret_cast<const char*>(p), static_cast<std::size_t>(std::max<int16_t>(e.length, 0))));
    case 'd':
        return std::to_string(Load<uint32_t>(p));
    case 'i':
        return std::to_string(Load<int32_t>(p));
    case 'l':
        return e.IsUnsigned() ? std::to_string(Load<uint32_t>(p)) : std::to_string(Load<int32_t>(p));
    case 's':
        return e.IsUnsigned() ? std::to_string(Load<uint16_t>(p)) : std::to_string(Load<int16_t>(p));
    // Groups and compound keys end up here; p is not read for them.
    default:
        return std::string();
    }
}

// Every refusal is thrown before p is written, so the field keeps its old value. False is returned
// only for type codes that have no bytes of their own.
bool DbDesc::TextToField(const std::string& text, const DbFieldEntry& e, uint8_t* p, const std::string& table,
    const std::string& field)
{
    auto refuse = [&](int32_t code) { return DbDescError(code, KVO_POS, Args(table, field)); };
    // An integer of the field's own type, stored exactly or refused.
    auto storeInteger = [&](auto typed) {
        using T = decltype(typed);
        // Parsed in 64 bits and compared with the limits of the target type, so nothing wraps: for
        // an unsigned 16-bit field both "-1" and "70000" are refused, and "65535" is stored.
        int64_t v = 0;
        if (!LeadingInteger(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v))
            throw refuse(kBadValue);
        Store(p, static_cast<T>(v));
        return true;
    };
    double d = 0;
    switch (e.type) {
    case 'F':
        if (!LeadingReal(text, d))
            throw refuse(kBadValue);
        Store(p, d);
        return true;
    case 'f':
        // The range is tested on the double, since narrowing a value such as 1e39 to float is not
        // defined. Values in range are rounded to the nearest float, as 0.1 is.
        if (!LeadingReal(text, d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
            throw refuse(kBadValue);
        Store(p, static_cast<float>(d));
        return true;
    case 'c': {
        if (e.length == 1) {
            p[0] = ParseCharValue(text, table, field);
            return true;
        }
        const auto room = static_cast<std::size_t>(e.length);
        // One byte is kept for the terminating zero, so a field of length 10 takes 9 bytes of
        // text. The length is at least 1 after CheckLayout, so room - 1 cannot wrap.
        if (text.size() > room - 1)
            throw refuse(kBadFieldSize);
        // An embedded zero would make FieldToText return only the part in front of it, so the text
        // would not read back as it was written.
        if (text.find('\0') != std::string::npos)
            throw refuse(kBadValue);
        // The rest of the field is zeroed: a key compares the field's whole bytes.
        std::memset(p, 0, room);
        std::memcpy(p, text.data(), text.size());
        return true;
    }
    case 'd':
        return storeInteger(uint32_t {});
    case 'i':
    case 'l':
        if (e.type == 'l' && e.IsUnsigned())
            return storeInteger(uint32_t {});
        return storeInteger(int32_t {});
    case 's':
        if (e.IsUnsigned())
            return storeInteger(uint16_t {});
        return storeInteger(int16_t {});
    default:
        return false;
    }
}

uint8_t DbDesc::ParseCharValue(const std::string& text, const std::string& table, const std::string& field)
{
    if (text.empty())
        return 0;
    // A single character is the byte itself, even if it is a digit: "7" stores the character code
    // 0x37, not the number 7.
    if (text.size() == 1)
        return static_cast<uint8_t>(text[0]);
    const std::string upper = kvoplatform::FoldName(text);
    std::string digits;
    // Two hex digits are accepted with or without the prefix: "0x1f" and "1F" both leave the
    // digits 1F, which give 1 * 16 + 15 = 31. Any other length leaves digits empty and is refused
    // below.
    if (upper.size() == 4 && upper.compare(0, 2, "0X") == 0)
        digits = upper.substr(2);
    else if (upper.size() == 2)
        digits = upper;
    const int hi = digits.size() == 2 ? HexDigit(digits[0]) : -1;
    const int lo = digits.size() == 2 ? HexDigit(digits[1]) : -1;
    if (hi < 0 || lo < 0)
        throw DbDescError(kBadValue, KVO_POS, Args(table, field));
    return static_cast<uint8_t>(hi * 16 + lo);
}

// Writes a byte in the prefixed form that ParseCharValue reads back: 31 becomes "0x1F" and 0
// becomes "0x00". The high four bits go to position 2, the low four to position 3.
std::string DbDesc::CharValueText(uint8_t byte)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out = "0x  ";
    out[2] = kDigits[byte >> 4];
    out[3] = kDigits[byte & 0xF];
    return out;
}
