// The descriptor's server searches and its local list tools.

#include <algorithm>
#include <cstring>
#include <numeric>

#include "KvoCliStl/DbDesc.h"
#include "KvoCliStl/DbDescCommon.h"
#include "KvoCliStl/DbDescError.h"
#include "KvoCliStl/KvBlock.h"
#include "KvoCliStl/RdmFld.h"
#include "KvoUtils/kvLongLong.h"
#include "platform/NameFold.h"

using namespace kvodesc;

namespace {

// Type codes RdmFld compares.
bool Comparable(const DbFieldEntry& e)
{
    // strchr also finds the terminating zero of its string, so a type of '\0' would pass without
    // the second test.
    return std::strchr("Ffcils", e.type) != nullptr && e.type != '\0';
}

// The value of a numeric field's bytes, unsigned fields read unsigned; false for a field
// without a number.
bool NumberOf(const DbFieldEntry& e, const uint8_t* p, double& out)
{
    const bool u = e.IsUnsigned();
    switch (e.type) {
    case 'F':
        out = Load<double>(p);
        return true;
    case 'f':
        out = static_cast<double>(Load<float>(p));
        return true;
    case 'd':
        out = Load<uint32_t>(p);
        return true;
    case 'i':
    case 'l':
        out = u ? static_cast<double>(Load<uint32_t>(p)) : static_cast<double>(Load<int32_t>(p));
        return true;
    case 's':
        out = u ? static_cast<double>(Load<uint16_t>(p)) : static_cast<double>(Load<int16_t>(p));
        return true;
    case 'c':
        // A longer 'c' field holds text and has no number. A single byte 0xFF reads as 255 when
        // unsigned and as -1 when signed.
        if (e.length != 1)
            return false;
        out = u ? static_cast<double>(p[0]) : static_cast<double>(static_cast<signed char>(p[0]));
        return true;
    default:
        return false;
    }
}

// Orders two value texts of a field by the field comparison of RdmFld; "d" fields, which
// RdmFld does not compare, as unsigned numbers.
class ValueOrder {
public:
    // Both fields are detached, so the texts Compare puts into them leave the record buffer alone.
    // The type is checked here, which lets callers have an unsuitable field refused by
    // constructing the object before they touch any list.
    ValueOrder(DbDesc& desc, const std::string& table, const std::string& field)
        : left_(desc, table, field, true)
        , right_(desc, table, field, true)
    {
        const DbFieldEntry& e = left_.GetEntry();
        if (!Comparable(e) && e.type != 'd')
            throw DbDescError(kBadFieldOperation, DESC_POS, Args(table, field));
    }

    // -1, 0, 1
    int Compare(const std::string& a, const std::string& b)
    {
        if (left_.GetEntry().type == 'd') {
            const uint32_t x = static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 10));
            const uint32_t y = static_cast<uint32_t>(std::strtoul(b.c_str(), nullptr, 10));
            return x < y ? -1 : (y < x ? 1 : 0);
        }
        left_.SetText(a);
        right_.SetText(b);
        return left_ < right_ ? -1 : (left_ > right_ ? 1 : 0);
    }

private:
    RdmFld left_;
    RdmFld right_;
};

// Search checks the direction only for a replacing call, the only one that moves the position
// afterwards. kNone is accepted as well.
bool ValidListDirection(int32_t d)
{
    return d == DbDesc::kFirst || d == DbDesc::kPrev || d == DbDesc::kNext || d == DbDesc::kLast
        || d == DbDesc::kNone;
}

} // namespace

// ---- server searches

bool DbDesc::Search(
    SearchKind kind, const std::string& table, const std::string& field, int32_t direction, bool replace)
{
    const int32_t r = RecIndex(table);
    const bool needsField = kind == SearchKind::Greater || kind == SearchKind::Less
        || kind == SearchKind::Between || kind == SearchKind::NotEqual;
    int32_t fieldNo = -1;
    // An empty field name is allowed for Equal and Or, where fieldNo stays -1 and the request
    // below fetches all records of the type instead of searching.
    if (!field.empty() || needsField) {
        fieldNo = dict_->FindField(table, field);
        if (fieldNo < 0)
            throw DbDescError(kFieldNotAvailable, DESC_POS, Args(table, field));
    }
    if (replace && !ValidListDirection(direction))
        throw DbDescError(kBadDirection, DESC_POS, Args(table));
    // The inequality is worked out here through RdmFld and not by the server, so the field must be
    // of a type RdmFld compares; a 'd' field is refused.
    if (kind == SearchKind::NotEqual && !Comparable(dict_->GetFieldEntry(fieldNo)))
        throw DbDescError(kBadFieldOperation, DESC_POS, Args(table, field));

    // Entries, FreePtr first (the guard takes it): nothing is asked of the library unless
    // the block it hands out can go back.
    KvBlock block(DESC_POS);
    KvEntryTable::PfFindList listEntry = nullptr;
    KvEntryTable::PfFindBetween betweenEntry = nullptr;
    KvEntryTable::PfGetAllRec allEntry = nullptr;
    // The pointers set here also steer the request below: allEntry stays null for Greater, Less
    // and Between, so these cannot turn into a fetch of all records. Equal and Or ask for both
    // entries even when only one will be called.
    switch (kind) {
    case SearchKind::Equal:
        listEntry = DESC_PF(FindList);
        allEntry = DESC_PF(GetAllRec);
        break;
    case SearchKind::Or:
        listEntry = DESC_PF(FindListOr);
        allEntry = DESC_PF(GetAllRec);
        break;
    case SearchKind::NotEqual:
        allEntry = DESC_PF(GetAllRec);
        break;
    case SearchKind::Greater:
        listEntry = DESC_PF(FindGreater);
        break;
    case SearchKind::Less:
        listEntry = DESC_PF(FindLess);
        break;
    case SearchKind::Between:
        betweenEntry = DESC_PF(FindBetween);
        break;
    }

    const int32_t size = ListOf(r).recordSize;
    // The search values are copied out first, because the list they may come from can be discarded
    // before the request and the library receives a writable pointer to them. Or sends every
    // record of the list, Between its first two records as the bounds, and the other kinds the
    // record buffer.
    const std::vector<uint8_t>& buffer = recordBufs_[static_cast<std::size_t>(r)];
    std::vector<uint8_t> input;
    if (kind == SearchKind::Or) {
        input = ListOf(r).data;
    } else if (kind == SearchKind::Between) {
        if (ListOf(r).Count() < 2)
            throw DbDescError(kTooFewBounds, DESC_POS, Args(table, field));
        input.assign(ListOf(r).data.begin(), ListOf(r).data.begin() + 2 * static_cast<std::ptrdiff_t>(size));
    } else {
        input = buffer;
    }
    // The search value of the inequality filter, read before anything changes.
    std::string searchValue;
    if (kind == SearchKind::NotEqual) {
        DbFieldEntry e;
        const std::size_t at = FieldAt(fieldNo, e);
        searchValue = FieldToText(e, buffer.data() + at);
    }

    // A new search takes the table out of altSet_, where UseAltList puts it. This comes after the
    // checks above, so a refused call leaves the mark and the list as they were.
    altSet_.erase(r);
    // These two start from an empty list even when replace is false, so their result is not added
    // to earlier records.
    if (kind == SearchKind::Greater || kind == SearchKind::Less)
        DiscardList(r);

    const int32_t recType = DbStruct::kRecTypeBase + r;
    int32_t bytes = 0;
    int32_t rc = 0;
    // The byte count goes in as the size of the input and comes back as the size of the result.
    // For records of 40 bytes, Between and a plain search send 40, while Or with three list
    // records sends 120.
    if (kind == SearchKind::Between) {
        bytes = size;
        rc = betweenEntry(
            handler_, GetDbId(), recType, input.data(), input.data() + size, block.Out(), fieldNo, &bytes);
    } else if (allEntry && (field.empty() || kind == SearchKind::NotEqual)) {
        rc = allEntry(handler_, GetDbId(), recType, &bytes, block.Out());
    } else {
        bytes = kind == SearchKind::Or ? static_cast<int32_t>(input.size()) : size;
        void* p = input.data();
        rc = listEntry(handler_, &bytes, &p, block.Out(), GetDbId(), recType, fieldNo);
    }

    // Finding nothing is a normal outcome, not an error. A replacing call then ends with an empty
    // list and a cleared buffer, while an adding call keeps the records it had, except for Greater
    // and Less, whose list went before the request.
    if (rc == kNotFound) {
        if (replace) {
            DiscardList(r);
            ClearBuffer(r);
        }
        return false;
    }
    // Any other failure drops the list and the buffer in both modes, so that a caller who catches
    // the error does not go on with records from before it.
    if (rc != 0) {
        DiscardList(r);
        ClearBuffer(r);
        throw DbDescError(rc, DESC_POS, Args(table, field));
    }
    // The result must consist of whole records: with a size of 40, 120 bytes are three records and
    // 100 bytes are refused. Testing size > 0 first keeps the remainder from dividing by zero, and
    // an empty result passes.
    const bool whole = bytes == 0 || (bytes > 0 && block.Get() && size > 0 && bytes % size == 0);
    if (!whole)
        throw DbDescError(kBadRecordSize, DESC_POS, Args(table));

    const uint8_t* result = block.Bytes();
    std::vector<uint8_t> kept;
    if (kind == SearchKind::NotEqual) {
        // Each record's field is compared with the search value through a detached field of
        // the same type: the record buffer, which holds the search values, is not touched.
        RdmFld search(*this, dict_->GetTableName(r), dict_->GetFieldName(fieldNo), true);
        search.SetText(searchValue);
        RdmFld candidate(search);
        DbFieldEntry e;
        const std::size_t at = FieldAt(fieldNo, e);
        for (int32_t i = 0; i < bytes / size; ++i) {
            const uint8_t* rec = result + static_cast<std::size_t>(i) * static_cast<std::size_t>(size);
            candidate.SetText(FieldToText(e, rec + at));
            if (candidate != search)
                kept.insert(kept.end(), rec, rec + size);
        }
        // From here result points into kept, which therefore has to outlive the list update below.
        // If every record equals the search value, bytes is 0 and the call still returns true.
        result = kept.data();
        bytes = static_cast<int32_t>(kept.size());
    }
    // The list is set before the block is freed, since result may point into that block. The
    // position is moved last, once the new records are in place.
    if (replace) {
        SetList(r, result, bytes);
        block.Free();
        MoveInList(direction, dict_->GetTableName(r));
    } else {
        AppendList(r, result, bytes);
    }
    return true;
}

// Each use defines two overloads. The short one passes kNone and false, so it adds to the list and
// does not move the position.
#define DESC_SEARCH(Name, Kind)                                                                              \
    bool DbDesc::Name(const std::string& table, const std::string& field, int32_t direction, bool replace)   \
    {                                                                                                        \
        return Search(SearchKind::Kind, table, field, direction, replace);                                   \
    }                                                                                                        \
    bool DbDesc::Name(const std::string& table, const std::string& field)                                    \
    {                                                                                                        \
        return Search(SearchKind::Kind, table, field, kNone, false);                                         \
    }

DESC_SEARCH(FindList, Equal)
DESC_SEARCH(FindListOr, Or)
DESC_SEARCH(FindListNotEqual, NotEqual)
DESC_SEARCH(FindGreater, Greater)
DESC_SEARCH(FindLess, Less)
DESC_SEARCH(FindBetween, Between)
#undef DESC_SEARCH

bool DbDesc::HasFindListOr() const
{
    // Reads the entry without demanding it, so a caller can ask before using FindListOr, which
    // needs it.
    return GetFunctionLoader().pfFindListOr != nullptr;
}

// ---- data blocks

void DbDesc::FindData(int32_t first, int32_t second, std::vector<uint8_t>& out, char kind, int32_t db)
{
    // The kind is compared with the number 2, not the character '2'. For the other kinds a db of
    // -1 means the descriptor's own database, but kind 2 must name one.
    if (kind == 2 && db == -1)
        throw DbDescError(kFieldNotAvailable, DESC_POS, Args("-1"));
    KvBlock block(DESC_POS);
    auto entry = DESC_PF(FindData);
    int32_t bytes = 0;
    // The library takes second before first, the reverse of this method's parameters.
    const int32_t rc = entry(handler_, &bytes, block.Out(), second, first, db == -1 ? GetDbId() : db, kind);
    if (rc != 0)
        throw DbDescError(rc, DESC_POS, StrVector());
    if (bytes < 0 || (bytes > 0 && !block.Get()))
        throw DbDescError(kBadRecordSize, DESC_POS, StrVector());
    out.assign(block.Bytes(), block.Bytes() + bytes);
}

void DbDesc::WriteData(int32_t first, int32_t second, int32_t third, char kind, int32_t db)
{
    if (kind == 2 && db == -1)
        throw DbDescError(kFieldNotAvailable, DESC_POS, Args("-1"));
    auto entry = DESC_PF(WriteData);
    // Here too second goes ahead of first, and first is passed by the address of the local
    // parameter, so a change the library made to it would not reach the caller.
    const int32_t rc = entry(handler_, second, &first, third, db == -1 ? GetDbId() : db, kind);
    if (rc != 0)
        throw DbDescError(rc, DESC_POS, StrVector());
}

// ---- aggregates and sorting

std::string DbDesc::Aggregate(const std::string& table, const std::string& field, int32_t op)
{
    // Works on the local list alone, without a server request, and returns text. The op values are
    // 0 count, 1 sum, 2 average, 3 maximum and 4 minimum.
    const int32_t r = RecIndex(table);
    if (op < 0 || op > 4)
        throw DbDescError(kBadAggregate, DESC_POS, Args(table));
    const DbListBuf& list = ListOf(r);
    const int32_t count = list.Count();
    const int32_t fieldNo = dict_->FindField(table, field);
    // Only the count accepts "*" as a field; any other unknown name is refused, even though the
    // count does not read the field.
    if (fieldNo < 0 && !(op == 0 && field == "*"))
        throw DbDescError(kFieldNotAvailable, DESC_POS, Args(table, field));
    if (op == 0)
        return std::to_string(count);

    DbFieldEntry e;
    const std::size_t at = FieldAt(fieldNo, e);
    // Gives the address of the field within record i: with records of 40 bytes and the field at
    // offset 12, record 2 yields byte 92.
    const auto record = [&](int32_t i) {
        return list.data.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(list.recordSize)
            + at;
    };
    if (op == 1 || op == 2) {
        double probe = 0;
        // A trial read finds out whether the type has a number, so a text field is refused even
        // when the list is empty. Eight bytes cover the widest read, a double.
        const uint8_t zero[8] = {};
        if (!NumberOf(e, zero, probe))
            throw DbDescError(kBadFieldOperation, DESC_POS, Args(table, field));
        if (count == 0)
            return "0";
        double sum = 0;
        for (int32_t i = 0; i < count; ++i) {
            double v = 0;
            NumberOf(e, record(i), v);
            sum += v;
        }
        return kvoutils::FormatDouble(op == 1 ? sum : sum / count, -1);
    }
    // Constructed before the test for an empty list, so that an unsuitable field is refused
    // whatever the count.
    ValueOrder order(*this, table, field);
    if (count == 0)
        return "0";
    std::string best = FieldToText(e, record(0));
    for (int32_t i = 1; i < count; ++i) {
        std::string v = FieldToText(e, record(i));
        const int c = order.Compare(v, best);
        // Strict comparisons keep the earliest of equal values.
        if ((op == 3 && c > 0) || (op == 4 && c < 0))
            best.swap(v);
    }
    return best;
}

void DbDesc::SortList(const std::string& table, const std::string& field, bool descending)
{
    const std::string t = kvoplatform::FoldName(table);
    // An empty field name means the table's stored sort field. The last line of this method stores
    // the one used, so a later call without a name sorts by it again.
    const std::string f = kvoplatform::FoldName(field.empty() ? GetSortField(t) : field);
    const int32_t r = RecIndex(t);
    const int32_t fieldNo = dict_->RequireField(t, f, DESC_POS);
    ValueOrder order(*this, t, f);

    DbListBuf& list = ListOf(r);
    const int32_t count = list.Count();
    DbFieldEntry e;
    const std::size_t at = FieldAt(fieldNo, e);
    const auto size = static_cast<std::size_t>(list.recordSize);
    std::vector<std::string> values;
    values.reserve(static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        values.push_back(FieldToText(e, list.data.data() + static_cast<std::size_t>(i) * size + at));
    std::vector<int32_t> index(static_cast<std::size_t>(count));
    std::iota(index.begin(), index.end(), 0);
    // Only the indexes are sorted, against texts taken once per record: the values 30, 10, 20 give
    // the order 1, 2, 0. Equal values keep their list order.
    std::stable_sort(index.begin(), index.end(), [&](int32_t a, int32_t b) {
        return order.Compare(values[static_cast<std::size_t>(a)], values[static_cast<std::size_t>(b)]) < 0;
    });
    // Reversing gives the exact mirror of the ascending order, so records with equal values also
    // change places: A(5), B(5), C(7) becomes C, B, A.
    if (descending)
        std::reverse(index.begin(), index.end());

    std::vector<uint8_t> sorted;
    sorted.reserve(list.data.size());
    for (int32_t i : index) {
        const uint8_t* rec = list.data.data() + static_cast<std::size_t>(i) * size;
        sorted.insert(sorted.end(), rec, rec + size);
    }
    // The sorted copy replaces the data in one step. The position keeps its number while another
    // record may now stand there, hence the reload of the record buffer.
    list.data.swap(sorted);
    LoadFromList(r);
    State(t).sortField = f;
}

// ---- locating and removing

int32_t DbDesc::LocateInListMulti(const std::string& table, const FieldValues& pairs, int32_t start)
{
    if (start < 0)
        return -1;
    const int32_t r = RecIndex(table);
    ClearBuffer(r);
    const int32_t count = ListOf(r).Count();
    if (count == 0 || start >= count)
        return -1;
    // The two vectors run in parallel: bound[k] reads the record buffer and values[k] holds the
    // wanted text in a detached field. A record matches when all pairs agree, so with no pairs the
    // record at start is the match.
    std::vector<RdmFld> values;
    std::vector<RdmFld> bound;
    for (const auto& [field, text] : pairs) {
        bound.emplace_back(*this, table, field, false);
        values.emplace_back(*this, table, field, true);
        values.back().SetText(text);
    }
    // Each record is copied into the record buffer for the bound fields to read; current is
    // not touched, so that a comparison that throws leaves the list as it was.
    const DbListBuf& list = ListOf(r);
    std::vector<uint8_t>& buf = recordBufs_[static_cast<std::size_t>(r)];
    int32_t found = -1;
    for (int32_t i = start; i < count && found < 0; ++i) {
        std::copy_n(list.data.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(i) * buf.size()),
            buf.size(), buf.begin());
        bool all = true;
        for (std::size_t k = 0; k < values.size() && all; ++k)
            all = values[k] == bound[k];
        if (all)
            found = i;
    }
    // The scan has overwritten the record buffer, so the current record is loaded again. The match
    // is only returned as an index; moving to it is left to the caller, as in LocateAndSetCurrent.
    if (list.HasCurrent())
        LoadFromList(r);
    return found;
}

int32_t DbDesc::LocateInList(
    const std::string& table, const std::string& field, const std::string& valueText, int32_t start)
{
    return LocateInListMulti(table, FieldValues { { field, valueText } }, start);
}

bool DbDesc::LocateAndSetCurrent(
    const std::string& table, const std::string& field, const std::string& valueText, int32_t start)
{
    const int32_t i = LocateInList(table, field, valueText, start);
    // A miss skips SetListIndex, so the position stays where it was.
    return i >= 0 && SetListIndex(table, i);
}

bool DbDesc::LocateAndSetCurrent(const std::string& table, const FieldValues& pairs, int32_t start)
{
    const int32_t i = LocateInListMulti(table, pairs, start);
    return i >= 0 && SetListIndex(table, i);
}

bool DbDesc::RemoveFromList(const std::string& table, int32_t index)
{
    if (index < 0)
        return false;
    const int32_t r = RecIndex(table);
    DbListBuf& list = ListOf(r);
    const int32_t count = list.Count();
    if (index >= count)
        return false;
    const auto size = static_cast<std::size_t>(list.recordSize);
    const auto from = list.data.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(index) * size);
    list.data.erase(from, from + static_cast<std::ptrdiff_t>(size));
    const int32_t left = count - 1;
    if (left == 0) {
        // Swapping with an empty vector gives the memory back, which clear() need not do.
        std::vector<uint8_t>().swap(list.data);
        list.current = -1;
        ClearBuffer(r);
        return true;
    }
    // The count is the one before the removal. With 5 records and index 1 removed, a position of 5
    // becomes 4, still past the end, and a position of 3 becomes 2, still the same record, so the
    // buffer needs no reload.
    if (list.current == count)
        list.current = left; // past the end stays past the end
    else if (list.current > index)
        --list.current;
    else if (list.current == index) {
        // The following record has moved into the gap and becomes current; if the last one was
        // removed, the new last one does. Removing index 4 of 5 gives 3.
        list.current = std::min(index, left - 1);
        LoadFromList(r);
    }
    return true;
}

int32_t DbDesc::RemoveFirstMatch(
    const std::string& table, const std::string& field, const std::string& valueText, int32_t start)
{
    const int32_t i = LocateInList(table, field, valueText, start);
    if (i >= 0)
        RemoveFromList(table, i);
    // This is the index the record had before its removal; the record that followed it, if there
    // was one, now stands there.
    return i;
}

int32_t DbDesc::RemoveAllMatches(
    const std::string& table, const std::string& field, const std::string& valueText, int32_t start)
{
    int32_t removed = 0;
    // The next search starts at i and not at i + 1, because the removal has moved the following
    // record to i. With values 7, 7, 9 and a search for 7, index 0 is removed twice and the result
    // is 2.
    for (int32_t i = LocateInList(table, field, valueText, start); i >= 0;
         i = LocateInList(table, field, valueText, i)) {
        RemoveFromList(table, i);
        ++removed;
    }
    return removed;
}

bool DbDesc::RemoveCurrent(const std::string& table)
{
    // A position outside the list is refused by RemoveFromList, which then returns false.
    return RemoveFromList(table, GetListIndex(table));
}

// ---- filling and writing back

bool DbDesc::FillListFromValues(
    const std::string& table, const std::string& field, const std::vector<std::string>& values)
{
    // The table and field are looked up before the test for empty values, so that a wrong name is
    // reported even when there is nothing to add.
    std::map<std::string, std::vector<std::string>> columns;
    (void)RecIndex(table);
    (void)dict_->RequireField(table, field, DESC_POS);
    if (values.empty())
        return false;
    columns.emplace(field, values);
    return FillListFromColumns(table, columns);
}

bool DbDesc::FillListFromColumns(
    const std::string& table, const std::map<std::string, std::vector<std::string>>& columns)
{
    const int32_t r = RecIndex(table);
    // The map is walked in the same name order here and when the values are stored, so
    // fields[column++] belongs to the column at hand. Columns of unequal length add nothing and
    // return false.
    std::vector<int32_t> fields;
    for (const auto& [name, texts] : columns)
        fields.push_back(dict_->RequireField(table, name, DESC_POS));
    if (columns.empty())
        return false;
    const std::size_t rows = columns.begin()->second.size();
    for (const auto& [name, texts] : columns)
        if (texts.size() != rows)
            return false;
    if (rows == 0)
        return false;

    // Built aside: a value that does not fit leaves the list as it was.
    const auto size = static_cast<std::size_t>(ListOf(r).recordSize);
    // The block holds the new records one after another, each starting as zero bytes, so fields
    // without a column stay zero. With a size of 20, the field at offset 4 of row 2 lies at byte
    // 44.
    std::vector<uint8_t> block(rows * size, uint8_t(0));
    std::size_t column = 0;
    for (const auto& [name, texts] : columns) {
        DbFieldEntry e;
        const std::size_t at = FieldAt(fields[column++], e);
        for (std::size_t row = 0; row < rows; ++row)
            if (!TextToField(texts[row], e, block.data() + row * size + at, table, name))
                throw DbDescError(kBadFieldOperation, DESC_POS, Args(table, name));
    }
    // The new records go behind those already in the list.
    AppendList(r, block.data(), static_cast<int32_t>(block.size()));
    return true;
}

bool DbDesc::WriteBackCurrent(const std::string& table, bool notFoundIsError)
{
    const int32_t r = RecIndex(table);
    DbListBuf& list = ListOf(r);
    // Without a current record there is no place to write to; the caller chooses between an
    // exception and false.
    if (!list.HasCurrent()) {
        if (notFoundIsError)
            throw DbDescError(kNotFound, DESC_POS, Args(table));
        return false;
    }
    const std::vector<uint8_t>& buf = recordBufs_[static_cast<std::size_t>(r)];
    // Copies the record buffer over the current record of the local list only; nothing is sent to
    // the server.
    std::copy(buf.begin(), buf.end(),
        list.data.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(list.current) * buf.size()));
    return true;
}

void DbDesc::UseAltList(const std::string& table)
{
    const int32_t r = RecIndex(table);
    // The mark stays until the table's next search passes its checks and erases it.
    altSet_.insert(r);
    DiscardList(r);
}
