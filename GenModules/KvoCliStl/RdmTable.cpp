/*
 * Presents one table of a descriptor as an object: record, list, key and lock operations are
 * forwarded to DbDesc under the table's folded name. Field names from callers go through aliases_,
 * which maps an external name to the field's own name, and then through fields_; GetAliasOf goes
 * the reverse way. The fields, their order and the aliases have to change together, and
 * ForgetNames has to follow because recent_ holds iterators into fields_. Bookmarks and cursors
 * are counted handles kept by name, so copies of a table share them.
 */
#include "KvoCliStl/RdmTable.h"

#include <cstdio>
#include <iterator>

#include "KvoCliStl/DbDescError.h"
#include "platform/NameFold.h"

namespace {

// Codes carried by the DbDescError exceptions thrown here; CreateBookmark can also throw a code
// that came from the server.
constexpr int32_t kTableNotAvailable = 2002;
constexpr int32_t kFieldNotAvailable = 2003;
constexpr int32_t kNotInitialised = 2011;
constexpr int32_t kBadAlias = 2015;
constexpr int32_t kBookmarkNotAvailable = 2034;
constexpr int32_t kBookmarkExists = 2036;
constexpr int32_t kCursorNotAvailable = 2037;
constexpr int32_t kCursorExists = 2038;
constexpr int32_t kNotSupported = 10038;

StrVector Args(const std::string& a)
{
    return StrVector().Append(a);
}

StrVector Args(const std::string& a, const std::string& b)
{
    return StrVector().Append(a).Append(b);
}

std::string Fold(const std::string& name)
{
    return kvoplatform::FoldName(name);
}

} // namespace

// The descriptor of the object, 2011 at the operation's own line when unbound.
// The error position is built only for the unbound object: DESC() runs on every call.
#define DESC() (desc_ ? *desc_ : RequireDesc(KVO_POS))

// ---- construction

RdmTable::RdmTable() = default;

RdmTable::RdmTable(DbDesc& desc, const std::string& table)
{
    // Checked before any member is set from the descriptor; a negative number means that the
    // descriptor does not know the table.
    const int32_t tableNo = desc.FindTable(table);
    if (tableNo < 0)
        throw DbDescError(kTableNotAvailable, KVO_POS, Args(desc.GetDbName(), table));
    tableNo_ = tableNo;
    desc_ = &desc;
    // Uses the table name as the caller spelled it, while name_ is folded: database KVO and table
    // Ugyfel give the counter KVO_Ugyfel_NextID but the name UGYFEL.
    nextIdName_ = desc.GetDbName() + "_" + table + "_NextID";
    name_ = Fold(table);
    recordEntry_ = desc.GetRecordEntry(tableNo);
    desc.GetFieldNames(name_, fieldNames_, false);
    // FindField looks up folded names, so the names the descriptor delivers must already be folded
    // to be found. Each field starts as its own alias, which is the state AliasInto requires
    // before it gives a field an external name.
    for (const std::string& field : fieldNames_) {
        fields_.emplace(field, RdmFld(desc, name_, field));
        aliases_.emplace(field, field);
    }
    layoutChanged_ = true;
}

// The entries of recent_ are deliberately not copied: their iterators point into the other table's
// map. The copied bookmarks and cursors join the other table's records, so a server bookmark lives
// until both tables have let go of it.
RdmTable::RdmTable(const RdmTable& other)
    : name_(other.name_)
    , tableNo_(other.tableNo_)
    , desc_(other.desc_)
    , fields_(other.fields_)
    , recordEntry_(other.recordEntry_)
    , fieldNames_(other.fieldNames_)
    , nextIdName_(other.nextIdName_)
    , aliases_(other.aliases_)
    , layoutChanged_(false)
    , bookmarks_(other.bookmarks_)
    , cursors_(other.cursors_)
{
}

RdmTable& RdmTable::operator=(const RdmTable& other)
{
    if (this == &other)
        return *this;
    name_ = other.name_;
    tableNo_ = other.tableNo_;
    desc_ = other.desc_;
    fields_ = other.fields_;
    recordEntry_ = other.recordEntry_;
    fieldNames_ = other.fieldNames_;
    nextIdName_ = other.nextIdName_;
    aliases_ = other.aliases_;
    bookmarks_ = other.bookmarks_;
    cursors_ = other.cursors_;
    // The remembered iterators belong to the map contents that were just replaced, so they must go
    // before the next lookup.
    ForgetNames();
    return *this;
}

RdmTable::~RdmTable() = default;

// Moves the table to another descriptor that has a table of the same name. The new fields are
// built in a local map first, so an unknown table or a field that cannot be built leaves the
// object on its old descriptor. Field order and aliases stay, since they hold names and nothing
// tied to a descriptor.
void RdmTable::Rebind(DbDesc& desc)
{
    if (desc_ == &desc)
        return;
    const int32_t tableNo = desc.FindTable(name_);
    if (tableNo < 0)
        throw DbDescError(kTableNotAvailable, KVO_POS, Args(desc.GetDbName(), name_));
    std::map<std::string, RdmFld> fields;
    for (const auto& [key, field] : fields_) {
        // A detached field is not built from a descriptor, so it is carried over as it is.
        if (field.IsDetached()) {
            fields.emplace(key, field);
            continue;
        }
        RdmFld bound(desc, name_, field.GetName());
        // The new field is built from the descriptor and names alone, so the SQL information of
        // the old one has to be handed over.
        bound.SetSqlInfo(field.GetSqlInfo());
        fields.emplace(key, std::move(bound));
    }
    fields_ = std::move(fields);
    ForgetNames();
    // Move passes this number along with the name, so it has to be the one the new descriptor
    // uses.
    tableNo_ = tableNo;
    desc_ = &desc;
    // The handles keep a descriptor pointer of their own; left unchanged, their later operations
    // and drops would still go to the old descriptor.
    for (auto& entry : bookmarks_)
        entry.second.Rebind(&desc);
    for (auto& entry : cursors_)
        entry.second.Rebind(&desc);
}

DbDesc& RdmTable::RequireDesc(const KvoExceptPos& pos) const
{
    if (!desc_)
        throw DbDescError(kNotInitialised, pos, StrVector());
    return *desc_;
}

// ---- names

std::map<std::string, RdmFld>::const_iterator RdmTable::FindField(const std::string& field) const
{
    for (std::size_t i = 0; i < recentCount_; ++i)
        if (recent_[i].name == field)
            return recent_[i].field;
    const auto alias = aliases_.find(Fold(field));
    if (alias == aliases_.end())
        return fields_.end();
    const auto it = fields_.find(alias->second);
    if (it != fields_.end()) {
        // The entries form a ring: if kRecentNames were 4, the fifth new name would overwrite slot
        // 0 while recentCount_ stayed at 4. Names that are not found are not remembered, so a
        // field added later is not hidden by an old miss.
        NameHit& hit = recent_[recentNext_];
        hit.name = field;
        hit.field = it;
        recentNext_ = (recentNext_ + 1) % kRecentNames;
        recentCount_ = std::min(recentCount_ + 1, kRecentNames);
    }
    return it;
}

// Returns the field's own name, the one the descriptor knows, by reference into fields_. The
// reference holds only until the fields are replaced; an unknown name throws 2003.
const std::string& RdmTable::ResolveField(const std::string& field) const
{
    const auto it = FindField(field);
    if (it == fields_.end())
        throw DbDescError(kFieldNotAvailable, KVO_POS, Args(name_, Fold(field)));
    return it->second.GetName();
}

// Unlike ResolveField this never reports an unknown name. A key need not be a field, so a name
// without an alias goes on exactly as given, not even folded, and the descriptor decides about it.
std::string RdmTable::ResolveKey(const std::string& key) const
{
    const auto alias = aliases_.find(Fold(key));
    return alias == aliases_.end() ? key : alias->second;
}

// Keeps the order and any repeated fields of the input; one unknown name throws before the
// descriptor is asked to search.
RdmTable::FieldValues RdmTable::ResolvePairs(const FieldValues& pairs) const
{
    FieldValues resolved;
    resolved.reserve(pairs.size());
    for (const auto& [field, value] : pairs)
        resolved.emplace_back(ResolveField(field), value);
    return resolved;
}

// ---- fields

RdmFld& RdmTable::Field(const std::string& name)
{
    // The cast is sound because this overload runs on a non-const table; the lookup itself is kept
    // in the const overload.
    return const_cast<RdmFld&>(std::as_const(*this).Field(name));
}

const RdmFld& RdmTable::Field(const std::string& name) const
{
    const auto it = FindField(name);
    if (it == fields_.end())
        throw DbDescError(kFieldNotAvailable, KVO_POS, Args(name_, Fold(name)));
    return it->second;
}

RdmFld& RdmTable::Field(int16_t index)
{
    return const_cast<RdmFld&>(std::as_const(*this).Field(index));
}

const RdmFld& RdmTable::Field(int16_t index) const
{
    // The index counts positions in fieldNames_. The sign is tested first, because a negative
    // index cast to size_t would become a huge number. Those entries are own names, so an external
    // name does not affect the lookup.
    if (index < 0 || static_cast<std::size_t>(index) >= fieldNames_.size())
        throw DbDescError(kFieldNotAvailable, KVO_POS, StrVector().Append(name_).Append(int(index)));
    const auto it = fields_.find(fieldNames_[static_cast<std::size_t>(index)]);
    if (it == fields_.end())
        throw DbDescError(kFieldNotAvailable, KVO_POS, StrVector().Append(name_).Append(int(index)));
    return it->second;
}

bool RdmTable::HasField(const std::string& name) const
{
    return FindField(name) != fields_.end();
}

// Broader than HasField: once NEV has been given the external name NAME, HasField rejects NEV, but
// KnowsName still accepts both.
bool RdmTable::KnowsName(const std::string& name) const
{
    const std::string folded = Fold(name);
    return fields_.count(folded) != 0 || aliases_.count(folded) != 0;
}

void RdmTable::GetFieldEntries(std::vector<DbFieldEntry>& out) const
{
    DESC().GetFieldEntries(name_, out, true);
}

std::string RdmTable::GetDbName() const
{
    return DESC().GetDbName();
}

std::string RdmTable::GetFullName() const
{
    return GetDbName() + "." + name_;
}

DbFieldSqlInfo RdmTable::GetFieldSqlInfo(int32_t fieldNo) const
{
    return DESC().GetFieldSqlInfo(fieldNo);
}

DbFieldSqlInfo RdmTable::GetFieldSqlInfo(const std::string& field) const
{
    // Taken before the name is resolved, so an unbound table reports 2011 and not 2003 for the
    // field. Other methods here that resolve field names keep the same order.
    DbDesc& desc = DESC();
    return desc.GetFieldSqlInfo(name_, ResolveField(field));
}

// Replaces the whole layout, and external names given earlier are lost. Everything is built in
// locals, so an error leaves the old layout in place.
void RdmTable::SetFields(const StrVector& names)
{
    DbDesc& desc = DESC();
    std::map<std::string, RdmFld> fields;
    std::map<std::string, std::string> aliases;
    StrVector fieldNames;
    for (const std::string& name : names) {
        const std::string folded = Fold(name);
        RdmFld field(desc, name_, folded);
        // Names are compared after folding, so Nev followed by NEV is a duplicate and throws 2003.
        if (!fields.emplace(folded, std::move(field)).second)
            throw DbDescError(kFieldNotAvailable, KVO_POS, Args(name_, folded));
        aliases.emplace(folded, folded);
        fieldNames.Append(folded);
    }
    fields_ = std::move(fields);
    aliases_ = std::move(aliases);
    ForgetNames();
    fieldNames_ = std::move(fieldNames);
    layoutChanged_ = true;
}

void RdmTable::CopyFieldsFrom(const RdmTable& other)
{
    // A table already has its own layout; returning here also avoids marking it as changed.
    if (&other == this)
        return;
    std::map<std::string, RdmFld> fields;
    const int32_t count = other.FieldCount();
    for (int32_t i = 0; i < count; ++i) {
        const RdmFld& from = other.Field(static_cast<int16_t>(i));
        const std::string key = Fold(from.GetName());
        // Detached fields are rebuilt from their type, length and sign under this table's name.
        // Bound ones are made anew from this table's descriptor, so an unbound table can take over
        // a layout of detached fields but throws 2011 at the first bound one.
        if (from.IsDetached()) {
            const DbFieldEntry& e = from.GetEntry();
            fields.insert_or_assign(key,
                RdmFld(name_, from.GetName(), e.type, e.length, e.flags == DbFieldEntry::kUnsignedFlag));
        } else {
            fields.insert_or_assign(key, RdmFld(DESC(), name_, from.GetName()));
        }
    }
    fields_ = std::move(fields);
    fieldNames_ = other.fieldNames_;
    aliases_ = other.aliases_;
    ForgetNames();
    layoutChanged_ = true;
}

void RdmTable::AddField(const RdmFld& field)
{
    if (field.GetName().empty())
        throw DbDescError(kFieldNotAvailable, KVO_POS, StrVector());
    const std::string key = Fold(field.GetName());
    // Both maps are needed: an external name is found only in aliases_, and the own name of a
    // renamed field only in fields_.
    if (aliases_.count(key) != 0 || fields_.count(key) != 0)
        throw DbDescError(kFieldNotAvailable, KVO_POS, Args(field.GetName()));
    // The copies come first because they may throw. The insertion into fields_ is the first change
    // to the object, and the moves after it put the prepared lists in place.
    StrVector fieldNames = fieldNames_;
    fieldNames.Append(key);
    std::map<std::string, std::string> aliases = aliases_;
    aliases.emplace(key, key);
    fields_.emplace(key, field);
    fieldNames_ = std::move(fieldNames);
    aliases_ = std::move(aliases);
    ForgetNames();
    layoutChanged_ = true;
}

// ---- external names

bool RdmTable::AliasInto(
    std::map<std::string, std::string>& aliases, const std::string& external, const std::string& field) const
{
    const std::string ext = Fold(external);
    const std::string target = Fold(field);
    if (ext.empty())
        throw DbDescError(kBadAlias, KVO_POS, Args(external));
    // A field's own name as its external name is accepted without a change, even if the field has
    // been renamed before.
    if (ext == target)
        return false;
    // Repeating an existing pair is harmless, but a name that already leads to another field
    // throws 2015.
    if (const auto it = aliases.find(ext); it != aliases.end()) {
        if (it->second == target)
            return false;
        throw DbDescError(kBadAlias, KVO_POS, Args(ext));
    }
    // Only a field that still carries its own name takes an external name.
    const auto own = aliases.find(target);
    // The second test matters when names move around. After B becomes C and A becomes B, the entry
    // B leads to field A, so it must not be taken for field B's own name.
    if (own == aliases.end() || own->second != target)
        throw DbDescError(kFieldNotAvailable, KVO_POS, Args(target));
    aliases.erase(own);
    aliases.emplace(ext, target);
    return true;
}

bool RdmTable::AddAlias(const std::string& external, const std::string& field)
{
    // The change is made on a copy, so the aliases stay as they were if AliasInto throws.
    std::map<std::string, std::string> aliases = aliases_;
    if (AliasInto(aliases, external, field)) {
        aliases_ = std::move(aliases);
        ForgetNames();
        layoutChanged_ = true;
    }
    return true;
}

// All pairs take effect or none do, since they are applied to one working copy. Their order
// counts: with fields A and B, the pair C for B has to come before B for A, because the name B
// must be free first.
bool RdmTable::AddAliases(const NamePairs& pairs)
{
    std::map<std::string, std::string> aliases = aliases_;
    bool changed = false;
    // AliasInto stands on the left of the operator so that it runs for each pair; on the right it
    // would be skipped after the first change.
    for (const auto& [external, field] : pairs)
        changed = AliasInto(aliases, external, field) || changed;
    if (changed) {
        aliases_ = std::move(aliases);
        ForgetNames();
        layoutChanged_ = true;
    }
    return true;
}

std::string RdmTable::GetAliasOf(const std::string& field, bool throwIfMissing)
{
    const std::string target = Fold(field);
    // The map is keyed by external name, so the reverse lookup has to scan it. AliasInto erases
    // the old entry when it adds a new one, so a field has a single external name to find.
    for (const auto& [external, mapped] : aliases_) {
        if (mapped == target)
            return external;
    }
    if (throwIfMissing)
        throw DbDescError(kFieldNotAvailable, KVO_POS, Args(name_, target));
    return std::string();
}

void RdmTable::GetAliasMap(std::map<std::string, std::string>& out)
{
    // Adds to the caller's map, keyed by own name; entries already present there are kept.
    for (const auto& [external, mapped] : aliases_)
        out.emplace(mapped, external);
}

int16_t RdmTable::FieldIndex(const std::string& name)
{
    const std::string folded = Fold(name);
    const auto alias = aliases_.find(folded);
    if (alias == aliases_.end())
        throw DbDescError(kFieldNotAvailable, KVO_POS, Args(folded));
    const auto it = fields_.find(alias->second);
    if (it == fields_.end())
        throw DbDescError(kFieldNotAvailable, KVO_POS, Args(folded));
    return static_cast<int16_t>(std::distance(fields_.begin(), it));
}

// ---- lists, locks, transactions, options

void RdmTable::SetListData(const void* data, int32_t bytes)
{
    DESC().SetList(name_, data, bytes);
}

void RdmTable::AppendBufferToList()
{
    DESC().AppendCurrent(name_);
}

bool RdmTable::FillListFromValues(const std::string& field, const std::vector<std::string>& values)
{
    DbDesc& desc = DESC();
    return desc.FillListFromValues(name_, ResolveField(field), values);
}

bool RdmTable::FillListFromColumns(const std::map<std::string, std::vector<std::string>>& columns)
{
    // Only the column names are translated; the values are passed on unchanged. An unknown column
    // throws before the list is touched.
    DbDesc& desc = DESC();
    std::map<std::string, std::vector<std::string>> resolved;
    for (const auto& [field, values] : columns)
        resolved.emplace(ResolveField(field), values);
    return desc.FillListFromColumns(name_, resolved);
}

bool RdmTable::LockRecord(int32_t id, std::string& holder)
{
    return DESC().LockRecord(name_, id, holder);
}

bool RdmTable::UnlockRecord(int32_t id)
{
    return DESC().UnlockRecord(name_, id);
}

bool RdmTable::WhoMadeLock(int32_t id, std::string& holder)
{
    return DESC().WhoMadeLock(name_, id, holder);
}

// The table's name is not passed on here or in EndTransaction: a transaction belongs to the
// descriptor, not to this table.
bool RdmTable::BeginTransaction(const std::string& name, bool throwIfActive)
{
    return DESC().BeginTransaction(name, throwIfActive);
}

void RdmTable::EndTransaction(char flag)
{
    DESC().EndTransaction(flag);
}

const std::set<int32_t>& RdmTable::GetOptions() const
{
    // The options live with the descriptor under the table's name; this object keeps no copy.
    return DESC().GetOptions(name_);
}

void RdmTable::SetOptions(const std::set<int32_t>& options)
{
    DESC().SetOptions(name_, options);
}

void RdmTable::AddOption(int32_t option)
{
    DESC().AddOption(name_, option);
}

void RdmTable::RemoveOption(int32_t option)
{
    DESC().RemoveOption(name_, option);
}

// ---- navigation and keys

bool RdmTable::Move(int32_t direction, int32_t)
{
    // The second parameter is accepted but ignored, as are the unnamed parameters of the other
    // navigation and search methods.
    return DESC().Move(direction, tableNo_, name_);
}

bool RdmTable::MoveWithKey(int32_t direction, const std::string& key, int32_t)
{
    return DESC().MoveWithKey(direction, key, name_);
}

bool RdmTable::GoTo(int32_t index, int32_t)
{
    return SetListIndex(index);
}

bool RdmTable::MoveInList(int32_t direction, int32_t)
{
    return DESC().MoveInList(direction, name_);
}

void RdmTable::DefineKey(const std::string& key)
{
    DESC().DefineKey(name_, ResolveKey(key));
}

std::string RdmTable::GetKeyName()
{
    const std::string key = DESC().GetKeyName(name_);
    // Only a key that is itself a field can have an external name. If NEV is known as NAME, the
    // key NEV comes back as NAME, while a key that is no field comes back as the descriptor gives
    // it.
    if (fields_.count(key) == 0)
        return key;
    const std::string alias = GetAliasOf(key, false);
    return alias.empty() ? key : alias;
}

std::string RdmTable::GetUniqueKeyName()
{
    return DESC().GetUniqueKeyName(name_);
}

bool RdmTable::DefineUniqueKey()
{
    return DESC().DefineUniqueKey(name_);
}

bool RdmTable::IsUniqueKeyField(const std::string& field)
{
    DbDesc& desc = DESC();
    return desc.IsUniqueKeyField(name_, ResolveField(field));
}

bool RdmTable::IsUniqueKey(const std::string& key)
{
    return DESC().IsUniqueKey(name_, ResolveKey(key));
}

// ---- key searches

bool RdmTable::Find(int32_t)
{
    // The plain searches pass true as the last argument and their Add counterparts pass false;
    // otherwise the calls are the same.
    return DESC().FindRec(name_, true);
}

bool RdmTable::FindByKey(const std::string& key, int32_t)
{
    return DESC().FindRec(name_, ResolveKey(key), true);
}

bool RdmTable::FindNext(int32_t)
{
    return DESC().FindRecNext(name_, true);
}

bool RdmTable::FindNextByKey(const std::string& key, int32_t)
{
    return DESC().FindRecNext(name_, ResolveKey(key), true);
}

bool RdmTable::FindPrev(int32_t)
{
    return DESC().FindRecPrev(name_, true);
}

bool RdmTable::FindPrevByKey(const std::string& key, int32_t)
{
    return DESC().FindRecPrev(name_, ResolveKey(key), true);
}

bool RdmTable::FindAdd(int32_t)
{
    return DESC().FindRec(name_, false);
}

bool RdmTable::FindAddByKey(const std::string& key, int32_t)
{
    return DESC().FindRec(name_, ResolveKey(key), false);
}

bool RdmTable::FindNextAdd(int32_t)
{
    return DESC().FindRecNext(name_, false);
}

bool RdmTable::FindNextAddByKey(const std::string& key, int32_t)
{
    return DESC().FindRecNext(name_, ResolveKey(key), false);
}

bool RdmTable::FindPrevAdd(int32_t)
{
    return DESC().FindRecPrev(name_, false);
}

bool RdmTable::FindPrevAddByKey(const std::string& key, int32_t)
{
    return DESC().FindRecPrev(name_, ResolveKey(key), false);
}

// ---- list searches

void RdmTable::UseAltList()
{
    DESC().UseAltList(name_);
}

bool RdmTable::FindList(const std::string& key, int32_t direction)
{
    return DESC().FindList(name_, ResolveKey(key), direction, true);
}

bool RdmTable::FindListOr(const std::string& key, int32_t direction)
{
    return DESC().FindListOr(name_, ResolveKey(key), direction, true);
}

bool RdmTable::FindGreater(const std::string& key, int32_t direction)
{
    return DESC().FindGreater(name_, ResolveKey(key), direction, true);
}

bool RdmTable::FindLess(const std::string& key, int32_t direction)
{
    return DESC().FindLess(name_, ResolveKey(key), direction, true);
}

bool RdmTable::FindListNotEqual(const std::string& key, int32_t direction)
{
    return DESC().FindListNotEqual(name_, ResolveKey(key), direction, true);
}

bool RdmTable::FindBetween(const std::string& key, int32_t direction)
{
    return DESC().FindBetween(name_, ResolveKey(key), direction, true);
}

bool RdmTable::FindListAdd(const std::string& key)
{
    // The Add forms of the list searches pass neither a direction nor the flag.
    return DESC().FindList(name_, ResolveKey(key));
}

bool RdmTable::FindListOrAdd(const std::string& key)
{
    return DESC().FindListOr(name_, ResolveKey(key));
}

bool RdmTable::FindGreaterAdd(const std::string& key)
{
    return DESC().FindGreater(name_, ResolveKey(key));
}

bool RdmTable::FindLessAdd(const std::string& key)
{
    return DESC().FindLess(name_, ResolveKey(key));
}

bool RdmTable::FindListNotEqualAdd(const std::string& key)
{
    return DESC().FindListNotEqual(name_, ResolveKey(key));
}

bool RdmTable::FindBetweenAdd(const std::string& key)
{
    return DESC().FindBetween(name_, ResolveKey(key));
}

// ---- the list

bool RdmTable::ListNext()
{
    return DESC().ListNext(name_);
}

std::string RdmTable::Aggregate(const std::string& field, int32_t op)
{
    DbDesc& desc = DESC();
    // The star is not a field name, and ResolveField would reject it with 2003, so it goes through
    // as it is.
    return desc.Aggregate(name_, field == "*" ? field : ResolveField(field), op);
}

bool RdmTable::StoreInList(bool throwIfNone)
{
    return DESC().WriteBackCurrent(name_, throwIfNone);
}

bool RdmTable::RemoveCurrent()
{
    return DESC().RemoveCurrent(name_);
}

int32_t RdmTable::GetListIndex()
{
    return DESC().GetListIndex(name_);
}

bool RdmTable::SetListIndex(int32_t index)
{
    return DESC().SetListIndex(name_, index);
}

bool RdmTable::ClearRecord()
{
    return DESC().ClearRecord(name_);
}

bool RdmTable::DiscardList()
{
    return DESC().DiscardList(name_);
}

int32_t RdmTable::GetListCount()
{
    return DESC().GetListCount(name_);
}

bool RdmTable::IsListEmpty()
{
    return GetListCount() == 0;
}

void RdmTable::SortList(const std::string& field, bool descending, int32_t)
{
    DbDesc& desc = DESC();
    // An empty field name also bypasses the lookup, which would throw for it.
    desc.SortList(name_, field.empty() ? field : ResolveField(field), descending);
}

std::string RdmTable::GetSortField()
{
    return DESC().GetSortField(name_);
}

void RdmTable::GetFieldTexts(const StrVector& fields, StrVector& texts)
{
    DbDesc& desc = DESC();
    // Names are resolved into a separate vector in the caller's order, so an unknown field throws
    // before texts is touched.
    StrVector resolved;
    for (const std::string& field : fields)
        resolved.Append(ResolveField(field));
    desc.GetFieldTexts(name_, resolved, texts);
}

bool RdmTable::LocateAndSetCurrentMulti(const FieldValues& pairs, int32_t start)
{
    DbDesc& desc = DESC();
    return desc.LocateAndSetCurrent(name_, ResolvePairs(pairs), start);
}

bool RdmTable::LocateAndSetCurrent(const std::string& field, const std::string& value, int32_t start)
{
    DbDesc& desc = DESC();
    return desc.LocateAndSetCurrent(name_, ResolveField(field), value, start);
}

int32_t RdmTable::LocateInListMulti(const FieldValues& pairs, int32_t start)
{
    DbDesc& desc = DESC();
    return desc.LocateInListMulti(name_, ResolvePairs(pairs), start);
}

int32_t RdmTable::LocateInList(const std::string& field, const std::string& value, int32_t start)
{
    DbDesc& desc = DESC();
    return desc.LocateInList(name_, ResolveField(field), value, start);
}

bool RdmTable::RemoveFromList(int32_t index)
{
    return DESC().RemoveFromList(name_, index);
}

int32_t RdmTable::RemoveFirstMatch(const std::string& field, const std::string& value, int32_t start)
{
    DbDesc& desc = DESC();
    return desc.RemoveFirstMatch(name_, ResolveField(field), value, start);
}

int32_t RdmTable::RemoveAllMatches(const std::string& field, const std::string& value, int32_t start)
{
    DbDesc& desc = DESC();
    return desc.RemoveAllMatches(name_, ResolveField(field), value, start);
}

// ---- records on the server

void RdmTable::Insert()
{
    DESC().NewRec(name_);
}

bool RdmTable::Modify(bool throwIfMissing)
{
    return DESC().ModRec(name_, throwIfMissing);
}

bool RdmTable::Delete(bool throwIfMissing)
{
    return DESC().DelRec(name_, throwIfMissing);
}

void RdmTable::Truncate()
{
    DESC().TruncateFile(name_);
}

bool RdmTable::ReadCurrent(bool throwIfMissing)
{
    return DESC().ReadCurrent(name_, throwIfMissing);
}

int32_t RdmTable::GetRecordLength()
{
    return DESC().GetRecordSize(name_);
}

int32_t RdmTable::GetFieldLength(const std::string& field, bool asText)
{
    return DESC().GetFieldLength(name_, field, asText);
}

// ---- key queries

void RdmTable::KeyFieldNames(const std::string& key, StrVector& out)
{
    DbDesc& desc = DESC();
    const int32_t fieldNo = desc.FindField(name_, ResolveKey(key));
    StrVector names;
    if (fieldNo >= 0)
        desc.GetKeyComponentNames(fieldNo, names);
    StrVector external;
    // The descriptor answers with own names, so each is translated back: a key over NEV, known as
    // NAME, yields NAME. A component without an alias entry throws 2003, and out is then left
    // unchanged because it is assigned last.
    for (const std::string& name : names)
        external.Append(GetAliasOf(name, true));
    out = std::move(external);
}

bool RdmTable::IsCompoundKey(const std::string& key)
{
    return DESC().IsCompoundKey(name_, ResolveKey(key));
}

bool RdmTable::IsKeyComponent(const std::string& key, const std::string& field)
{
    return DESC().IsKeyComponent(name_, ResolveKey(key), field);
}

void RdmTable::GetKeyComponents(const std::string& key, StrVector& out)
{
    DbDesc& desc = DESC();
    StrVector names;
    // Here the key goes straight to the descriptor without the field check of KeyFieldNames, so an
    // unknown key is the descriptor's to handle.
    desc.KeyFieldNames(name_, ResolveKey(key), names);
    StrVector external;
    for (const std::string& name : names)
        external.Append(GetAliasOf(name, true));
    out = std::move(external);
}

// ---- counters

const std::string& RdmTable::GetNextIdName()
{
    return nextIdName_;
}

void RdmTable::SetNextIdName(const std::string& name)
{
    // Stored without folding, and GetNextId passes it on in this spelling.
    nextIdName_ = name;
}

int32_t RdmTable::GetNextId()
{
    return DESC().GetNextId(nextIdName_);
}

int32_t RdmTable::GetCount()
{
    return DESC().GetCount(name_);
}

void RdmTable::NotSupported()
{
    throw DbDescError(kNotSupported, KVO_POS, StrVector());
}

// ---- bookmarks

void RdmTable::CreateBookmark(const std::string& name)
{
    DbDesc& desc = DESC();
    // Tested before the server is asked, so a duplicate name creates nothing there. Bookmark names
    // are not folded: a and A are two bookmarks.
    if (bookmarks_.count(name) != 0)
        throw DbDescError(kBookmarkExists, KVO_POS, Args(name));
    RdmBookmark bookmark;
    const int32_t code = bookmark.Create(&desc, name_);
    if (code != 0)
        throw DbDescError(code, KVO_POS, Args(name));
    // The map receives a copy, which raises the holder count from 1 to 2; when the local handle is
    // destroyed it returns to 1 and nothing is dropped. If the insertion throws, the local handle
    // is the last holder and its destructor drops the server bookmark.
    bookmarks_.emplace(name, bookmark);
}

bool RdmTable::DropBookmark(const std::string& name)
{
    // Erasing runs the handle's destructor, which drops the server bookmark only if no copy of the
    // table still shares it. An error from that drop is swallowed, so the result just tells
    // whether the name existed.
    return bookmarks_.erase(name) != 0;
}

RdmBookmark& RdmTable::Bookmark(const std::string& name)
{
    const auto it = bookmarks_.find(name);
    if (it == bookmarks_.end())
        throw DbDescError(kBookmarkNotAvailable, KVO_POS, Args(name));
    return it->second;
}

bool RdmTable::BookmarkOp1(const std::string& name)
{
    (void)DESC();
    // Operation 1 moves the bookmark to the table's current record. An unknown name throws from
    // Bookmark, and a non-zero code is thrown, so the method returns nothing but true.
    const int32_t code = Bookmark(name).Operation(1);
    if (code != 0)
        throw DbDescError(code, KVO_POS, Args(name));
    return true;
}

bool RdmTable::BookmarkOp0(const std::string& name)
{
    (void)DESC();
    // Operation 0 goes the other way and takes the table to the bookmarked record.
    const int32_t code = Bookmark(name).Operation(0);
    if (code != 0)
        throw DbDescError(code, KVO_POS, Args(name));
    return true;
}

// ---- cursors

bool RdmTable::CreateCursor(const std::string& name, const std::string& key)
{
    DbDesc& desc = DESC();
    if (cursors_.count(name) != 0)
        throw DbDescError(kCursorExists, KVO_POS, Args(name));
    RdmCursor cursor;
    // The key is resolved once, at creation, so the cursor keeps the own name and goes on working
    // if the field is renamed later. The returned code needs no test because creating a cursor
    // sends nothing and gives 0.
    cursor.Create(&desc, name_, ResolveKey(key));
    cursors_.emplace(name, cursor);
    return true;
}

bool RdmTable::DropCursor(const std::string& name)
{
    return cursors_.erase(name) != 0;
}

bool RdmTable::CursorOperation(const std::string& name, int32_t op, int32_t)
{
    (void)DESC();
    const auto it = cursors_.find(name);
    if (it == cursors_.end())
        throw DbDescError(kCursorNotAvailable, KVO_POS, Args(name));
    // False means that no record was read in that direction; other navigation failures arrive as
    // exceptions. The table's current key is put back by the cursor, so a step does not change the
    // key used by Find or Move.
    return it->second.Operation(op) == 0;
}
