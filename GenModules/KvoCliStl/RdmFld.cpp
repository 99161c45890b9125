/*
 * Gives typed reads, writes and comparisons over a value held as text. The getters go through
 * Read, which checks the type code and refreshes value_ from the descriptor while the field is
 * bound; the setters end in Write, which hands the text to the descriptor before keeping it. The
 * relational operators rest on Compare, which picks a getter by the left field's type. Reading
 * changes value_ and comparing also changes scratch_, so even const calls on one object must not
 * overlap between threads.
 */
#include "KvoCliStl/RdmFld.h"

#include <cstring>
#include <locale>

#include "KvoCliStl/DbDesc.h"
#include "KvoCliStl/DbDescError.h"
#include "KvoCliStl/RdmTable.h"
#include "KvoUtils/kvLongLong.h"
#include "platform/NameFold.h"

namespace {

constexpr int32_t kFieldNotAvailable = 2003;
constexpr int32_t kBadFieldOperation = 2006;
constexpr int32_t kNotStorable = 2010;
constexpr int32_t kTypeMismatch = 2022;
constexpr int32_t kBadFieldSize = 2040;
constexpr std::size_t kMaxFullName = 259;

// Comparisons report from their own module name.
KvoExceptPos ComparePos(int line)
{
    // The line comes from the caller, so the reported position is that of the throw and not of
    // this helper.
    return KvoExceptPos("GenModules/KvoCliStl/rdmfld", "NULL", line);
}

// Uses only <, so two values of which neither is less count as equal; a NaN on either side
// therefore gives 0.
template <class T> int Order(T a, T b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Copies the bytes instead of casting the pointer, because a value inside a record block need not
// be aligned for T.
template <class T> T LoadRaw(const void* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

RdmFld::RdmFld() = default;

RdmFld::RdmFld(const std::string& table, const std::string& field, char type, int16_t length, bool isUnsigned)
    : table_(table)
    , name_(field)
{
    // Only "c" takes its length from the caller; for the other codes the argument is ignored and
    // the storage length is fixed.
    switch (type) {
    case 'F':
        entry_.length = 8;
        break;
    case 'c':
        if (length < 1)
            throw DbDescError(kBadFieldOperation, KVO_POS, StrVector().Append(table).Append(field));
        entry_.length = length;
        break;
    case 'd':
    case 'f':
    case 'i':
    case 'l':
        entry_.length = 4;
        break;
    case 's':
        entry_.length = 2;
        break;
    default:
        throw DbDescError(kBadFieldOperation, KVO_POS, StrVector().Append(table).Append(field));
    }
    entry_.type = type;
    if (isUnsigned)
        entry_.flags = DbFieldEntry::kUnsignedFlag;
}

RdmFld::RdmFld(DbDesc& desc, const std::string& table, const std::string& field, bool detached)
    : desc_(&desc)
    , table_(table)
    , name_(field)
    , fieldNo_(desc.FindField(table, field))
    , detached_(detached)
{
    if (fieldNo_ < 0)
        throw DbDescError(kFieldNotAvailable, KVO_POS, StrVector().Append(table).Append(field));
    // The entry and SQL attributes are copied once here and not refreshed by later reads. value_
    // stays empty, so a field created detached does not start with the record's current content.
    entry_ = desc.GetFieldEntry(fieldNo_);
    sqlInfo_ = desc.GetFieldSqlInfo(fieldNo_);
}

namespace {

DbDesc& DescOf(const RdmTable& table)
{
    // Checked here because the delegating constructor needs a reference before its own body could
    // test the pointer.
    if (!table.GetDesc())
        throw DbDescError(2011, KVO_POS, StrVector());
    return *table.GetDesc();
}

} // namespace

RdmFld::RdmFld(const RdmTable& table, const std::string& field, bool detached)
    : RdmFld(DescOf(table), table.GetTableName(), field, detached)
{
}

RdmFld::RdmFld(const RdmFld& o)
    : desc_(o.desc_)
    , table_(o.table_)
    , name_(o.name_)
    , fieldNo_(o.fieldNo_)
    , entry_(o.entry_)
    , value_(o.value_)
    , detached_(o.detached_)
    , sqlInfo_(o.sqlInfo_)
{
}

RdmFld& RdmFld::operator=(const RdmFld& o)
{
    if (this == &o)
        return *this;
    // Everything that can throw happens while building the copy, so a failed assignment leaves
    // this field as it was. The scratch copy is dropped, and the next comparison makes a new one.
    RdmFld copy(o);
    scratch_.reset();
    desc_ = copy.desc_;
    table_.swap(copy.table_);
    name_.swap(copy.name_);
    fieldNo_ = copy.fieldNo_;
    entry_ = copy.entry_;
    value_.swap(copy.value_);
    detached_ = copy.detached_;
    sqlInfo_ = copy.sqlInfo_;
    return *this;
}

RdmFld::~RdmFld() = default;

// ---- reading

const std::string& RdmFld::Read(bool numeric) const
{
    const char t = entry_.type;
    // The check precedes the refresh, so a refused read leaves value_ untouched.
    if (t == 'g' || t == 'k' || (numeric && t == 'c' && entry_.length > 1))
        throw DbDescError(kBadFieldOperation, KVO_POS, StrVector().Append(table_).Append(name_));
    // Detach does not pass through here: a field detached later keeps the text of its last read or
    // write, which may be older than the record buffer.
    if (!detached_ && desc_)
        value_ = desc_->GetFieldText(fieldNo_);
    return value_;
}

int32_t RdmFld::GetLong() const
{
    const std::string& v = Read(true);
    // Read has already refused longer "c" fields, so this is a single character. Its code is
    // returned, not its digit value: "7" gives 55.
    if (entry_.type == 'c')
        return v.empty() ? 0 : static_cast<signed char>(v[0]);
    // Going through uint32_t keeps the low 32 bits. A parsed 4294967295 becomes -1 here, and
    // GetULong turns that back into 4294967295.
    return static_cast<int32_t>(static_cast<uint32_t>(kvoutils::TextToLong(v)));
}

int RdmFld::GetInt() const
{
    return GetLong();
}

int16_t RdmFld::GetShort() const
{
    return static_cast<int16_t>(static_cast<uint16_t>(GetLong()));
}

double RdmFld::GetDouble() const
{
    const std::string& v = Read(true);
    if (entry_.type == 'c')
        return v.empty() ? 0 : static_cast<signed char>(v[0]);
    return kvoutils::ParseDouble(v, false);
}

float RdmFld::GetFloat() const
{
    return static_cast<float>(GetDouble());
}

char RdmFld::GetChar() const
{
    const std::string& v = Read(false);
    return v.empty() ? '\0' : v[0];
}

std::string RdmFld::GetText() const
{
    return Read(false);
}

// ---- writing

RdmFld& RdmFld::Write(const std::string& text)
{
    // The type code is not checked on writing, so a detached field accepts any text and a mismatch
    // shows only when a getter converts it.
    if (!detached_ && desc_)
        desc_->SetFieldText(text, fieldNo_);
    value_ = text;
    return *this;
}

RdmFld& RdmFld::SetLong(int32_t v)
{
    return Write(std::to_string(v));
}

RdmFld& RdmFld::SetInt(int v)
{
    return Write(std::to_string(v));
}

RdmFld& RdmFld::SetShort(int16_t v)
{
    return Write(std::to_string(v));
}

RdmFld& RdmFld::SetFloat(float v)
{
    // Widening exposes the float's binary value: 0.1f is stored as 0.100000001490116, which
    // GetFloat rounds back to the same float.
    return Write(kvoutils::FormatDouble(static_cast<double>(v), -1));
}

RdmFld& RdmFld::SetDouble(double v)
{
    // Digits beyond the fifteenth are lost: the sum 0.1 + 0.2 is stored as 0.3.
    return Write(kvoutils::FormatDouble(v, -1));
}

RdmFld& RdmFld::SetText(const std::string& v)
{
    return Write(v);
}

RdmFld& RdmFld::SetChar(char v)
{
    return Write(v == '\0' ? std::string() : std::string(1, v));
}

RdmFld& RdmFld::SetRaw(const void* raw)
{
    const bool u = IsUnsigned();
    switch (entry_.type) {
    case 'F':
        return SetDouble(LoadRaw<double>(raw));
    case 'c':
        if (u)
            break;
        if (entry_.length == 1)
            return SetChar(LoadRaw<char>(raw));
        // The scan stops at the storage length, so a text that fills the field without a
        // terminating zero is taken whole.
        return SetText(std::string(static_cast<const char*>(raw),
            strnlen(static_cast<const char*>(raw), static_cast<std::size_t>(entry_.length))));
    case 'd':
        // Written as unsigned whatever the entry's flag says, unlike "l" and "s".
        return Write(std::to_string(LoadRaw<uint32_t>(raw)));
    case 'l':
        return u ? Write(std::to_string(LoadRaw<uint32_t>(raw))) : SetLong(LoadRaw<int32_t>(raw));
    case 'f':
        return SetFloat(LoadRaw<float>(raw));
    case 'i':
        return SetInt(LoadRaw<int32_t>(raw));
    case 's':
        return u ? Write(std::to_string(LoadRaw<uint16_t>(raw))) : SetShort(LoadRaw<int16_t>(raw));
    default:
        break;
    }
    throw DbDescError(kBadFieldOperation, KVO_POS, StrVector().Append(table_).Append(name_));
}

// ---- other operations

bool RdmFld::Store()
{
    if (detached_ || !desc_)
        throw DbDescError(kNotStorable, KVO_POS, StrVector().Append(table_).Append(name_));
    return desc_->ModRec(table_, false);
}

std::string RdmFld::GetDbName() const
{
    if (detached_ || !desc_)
        return std::string();
    return desc_->GetDbName();
}

std::string RdmFld::GetFullName() const
{
    std::string full = GetDbName() + "." + table_ + "." + name_;
    if (full.size() <= kMaxFullName)
        return full;
    // full[cut] is the first byte to be dropped. With a two-byte character at offsets 258 and 259,
    // it is a continuation byte, so cut moves to 258 and the whole character goes.
    std::size_t cut = kMaxFullName;
    // Not inside a UTF-8 sequence: back off over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(full[cut]) & 0xC0) == 0x80)
        --cut;
    full.resize(cut);
    return full;
}

bool RdmFld::HasNoCurrent() const
{
    return !detached_ && desc_ && !desc_->HasCurrent(table_);
}

int32_t RdmFld::GetDeclaredLength() const
{
    return sqlInfo_.sqlLength > 0 ? sqlInfo_.sqlLength : entry_.length;
}

int32_t RdmFld::GetDisplayWidth() const
{
    // A positive declared length wins before the type code is looked at, so no mismatch is
    // reported for such a field.
    if (sqlInfo_.sqlLength > 0)
        return sqlInfo_.sqlLength;
    if (sqlInfo_.sqlLength < 0)
        throw DbDescError(kBadFieldSize, KVO_POS, StrVector());
    const char t = entry_.type;
    const int32_t len = entry_.length;
    const bool u = IsUnsigned();
    auto mismatch = [] { return DbDescError(kTypeMismatch, KVO_POS, StrVector()); };
    // The integer widths; "d" is a 32-bit number as "l" is.
    auto integer = [&]() -> int32_t {
        if (t == 'c' && len == 1)
            return 5;
        if (t == 'i' || t == 'l' || t == 'd')
            return 12;
        if (t == 's')
            return 7;
        throw mismatch();
    };
    switch (sqlInfo_.sqlType) {
    case 1:
        // A storage length of 21 gives a width of 20, or 21 when the field is unsigned.
        if (t == 'c' && len > 1)
            return u ? len : len - 1;
        throw mismatch();
    case 2:
        if (t == 'F')
            return 16;
        if (t == 'f')
            return 7;
        return integer();
    case 4:
        return 0;
    case 8:
        return integer();
    case 16:
        if (t == 'l')
            return 8;
        throw mismatch();
    case 32:
        if (t == 'F')
            return 14;
        throw mismatch();
    default:
        switch (t) {
        case 'F':
            return 15;
        case 'c':
            return len > 1 && !u ? len - 1 : len;
        case 'f':
            return 6;
        case 'i':
        case 'l':
        case 'd':
            return 12;
        case 's':
            return 7;
        default:
            return 0;
        }
    }
}

int32_t RdmFld::GetDecimals() const
{
    // Returns before the type check, so an integer field without a precision yields 0 instead of
    // an error.
    if (sqlInfo_.sqlPrecision <= 0)
        return 0;
    // Only the low byte is compared with 2, so an SQL type of 258 (0x102) counts as well.
    if (sqlInfo_.sqlType == 0 || (sqlInfo_.sqlType & 0xFF) == 2) {
        if (entry_.type == 'F' || entry_.type == 'f')
            return sqlInfo_.sqlPrecision;
        throw DbDescError(kTypeMismatch, KVO_POS, StrVector());
    }
    return 0;
}

// ---- comparisons

int RdmFld::Compare(const RdmFld& other) const
{
    // The scratch object is allocated at the first comparison and then reused by assignment. A
    // copy of a bound field is still bound, so the right side is read from its current record.
    if (!scratch_)
        scratch_ = std::make_unique<RdmFld>(other);
    else
        *scratch_ = other;
    const RdmFld& right = *scratch_;
    const bool u = IsUnsigned();
    // The left type chooses the getter, but the right field's own type is still checked by Read: a
    // number on the left against a "c" longer than 1 on the right throws.
    switch (entry_.type) {
    case 'F':
        return Order(GetDouble(), right.GetDouble());
    case 'f':
        return Order(GetFloat(), right.GetFloat());
    case 'c': {
        // Only the first character of the right side counts here, so "A" equals "ABC".
        if (entry_.length == 1)
            return Order(static_cast<signed char>(GetChar()), static_cast<signed char>(right.GetChar()));
        // A numeric right field is compared by its text, so "10" sorts as characters and not as a
        // number.
        const std::string a = kvoplatform::FoldName(GetText());
        const std::string b = kvoplatform::FoldName(right.GetText());
        const auto& collate = std::use_facet<std::collate<char>>(std::locale());
        const int c = collate.compare(a.data(), a.data() + a.size(), b.data(), b.data() + b.size());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 'i':
        return u ? Order(GetUInt(), right.GetUInt()) : Order(GetInt(), right.GetInt());
    case 'l':
        return u ? Order(GetULong(), right.GetULong()) : Order(GetLong(), right.GetLong());
    case 's':
        // Both sides are read by the left field's signedness: an unsigned left value of 65535
        // equals a right value of -1.
        return u ? Order(GetUShort(), right.GetUShort()) : Order(GetShort(), right.GetShort());
    default:
        throw DbDescError(kBadFieldOperation, ComparePos(__LINE__), StrVector().Append(table_).Append(name_));
    }
}

bool RdmFld::operator<(const RdmFld& other) const
{
    return Compare(other) < 0;
}

bool RdmFld::operator>(const RdmFld& other) const
{
    return Compare(other) > 0;
}

bool RdmFld::operator==(const RdmFld& other) const
{
    return Compare(other) == 0;
}

bool RdmFld::operator==(const std::string& text) const
{
    RdmFld copy(*this);
    // Must come before SetText, which would otherwise write the search text into the record
    // buffer.
    copy.Detach();
    copy.SetText(text);
    // The text is converted by this field's type, so an "i" field holding 7 equals "007".
    return *this == copy;
}
