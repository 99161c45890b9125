/*
 * Keeps descriptors of the databases opened over one connection, and routes transactions, server
 * parameters and table locks to the client library. Opening runs from Open or OpenAll through
 * OpenDb and LoadDescription to LoadDesc, which builds a descriptor from the library's image and
 * enters it with AddDesc. Database numbers and versions are read from the "tablespace" table
 * through a SYSDB descriptor, so SYSDB has to be loaded before the others. Name resolution
 * searches the descriptors loaded so far, and LockRecords depends on it. The library calls share
 * handle_, and both maps are keyed by folded names.
 */
#include "KvoCliStl/DbDescMap.h"

#include <cstdio>
#include <iterator>
#include <limits>

#include "KvoCliStl/DbDescError.h"
#include "KvoCliStl/FunctionLoader.h"
#include "KvoCliStl/KvBlock.h"
#include "KvoCliStl/RdmExtPackage.h"
#include "KvoCliStl/RdmTable.h"
#include "KvoUtils/KvoErrorBox.h"
#include "platform/NameFold.h"

// A macro rather than a function, so that __LINE__ gives the line of the throw or call that uses
// it.
#define MAP_POS (::KvoExceptPos("GenModules/KvoCliStl/DbDescMap", "NULL", __LINE__))
// Pastes the entry's name into both the member access and the error text: MAP_PF(OpenDbExA) checks
// pfOpenDbExA and reports "pfOpenDbExA". The check happens at the point of use, so a missing entry
// stops only the operations that need it.
#define MAP_PF(Name) (::FunctionLoader::Need(::GetFunctionLoader().pf##Name, "pf" #Name, MAP_POS))

namespace {

// Of the codes below, 10020, 10023 and 10038 are only compared with results or caught errors; the
// other codes are thrown from here.
constexpr int32_t kDbNotAvailable = 2000;
constexpr int32_t kTableNotAvailable = 2002;
constexpr int32_t kBadObjectName = 2019;
constexpr int32_t kAmbiguousTable = 2042;
constexpr int32_t kAlreadyOpen = 10020;
constexpr int32_t kTransactionActive = 10023;
constexpr int32_t kNoMemory = 10016;
constexpr int32_t kServerError = 10057;
constexpr int32_t kDamaged = 10070;
constexpr int32_t kEntryMissing = 10038;
constexpr int32_t kSysdbNumber = 19;

// Wraps one text as the argument list of a DbDescError; errors without an argument pass an empty
// StrVector instead.
StrVector Arg(const std::string& a)
{
    StrVector v;
    v.Append(a);
    return v;
}

// Keys of both maps, pieces of dotted names and names read from the catalogue all pass through
// this one folding. A lookup with an unfolded name would miss its entry.
std::string Fold(const std::string& name)
{
    return kvoplatform::FoldName(name);
}

} // namespace

void DbLockRequest::WriteTo(uint8_t* out) const
{
    // Captures `out` by reference, so each call leaves it four bytes further on and the mode lands
    // at offset 8. The unsigned copy gives negative numbers a defined byte pattern: 19 becomes 13
    // 00 00 00 in hex, -1 becomes FF FF FF FF.
    const auto put = [&out](int32_t v) {
        const auto u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i)
            *out++ = static_cast<uint8_t>(u >> (8 * i));
    };
    put(dbid);
    put(recType);
    *out = static_cast<uint8_t>(mode);
}

DbDescMap::DbDescMap() = default;

DbDescMap::DbDescMap(const DbDescMap& other)
    : descs_(other.descs_)
    , dicts_(other.dicts_)
    , handle_(other.handle_)
{
}

DbDescMap& DbDescMap::operator=(const DbDescMap& other)
{
    if (this == &other)
        return *this;
    // Copied aside first: a copy that fails leaves this map as it was.
    std::map<std::string, DbDesc> descs = other.descs_;
    std::map<std::string, std::shared_ptr<const DbStruct>> dicts = other.dicts_;
    // From here on the contents are only exchanged; the previous descriptors and dictionary
    // references go away with the two locals at return.
    descs_.swap(descs);
    dicts_.swap(dicts);
    handle_ = other.handle_;
    return *this;
}

DbDescMap::~DbDescMap() = default;

// ---- opening and loading

bool DbDescMap::OpenDb(const std::string& name, int32_t dbid, char openFlag, bool noThrow)
{
    if (LoadDescription(dbid, name))
        return true;
    const auto open = MAP_PF(OpenDbExA);
    const int32_t rc = open(handle_, dbid, name.c_str(), openFlag);
    // noThrow governs only the code of the open call. If the library still gives no description
    // after a successful open, the result is false even when noThrow is not set.
    if (rc == 0 || rc == kAlreadyOpen)
        return LoadDescription(dbid, name);
    if (noThrow)
        return false;
    throw DbDescError(rc, MAP_POS, Arg(name));
}

bool DbDescMap::LoadDescription(int32_t dbid, const std::string& name)
{
    const auto describe = MAP_PF(GetDbDescription);
    // Owns the library's block until return, also when LoadDesc throws. The descriptor outlives
    // the block, so it must not keep pointers into the image.
    KvBlock image(MAP_POS);
    int32_t length = 0;
    if (describe(handle_, dbid, image.Out(), &length) != 0)
        return false;
    return LoadDesc(image.Get(), length, name, dbid);
}

bool DbDescMap::LoadDesc(const void* image, int32_t length, const std::string& name, int32_t dbid)
{
    // Has to come before the cast to size_t below, which would turn a length of -1 into a huge
    // size. A null image of length 0 passes and is left to Init to judge.
    if (length < 0 || (image == nullptr && length != 0))
        throw DbDescError(kDamaged, MAP_POS, StrVector());
    const std::string upper = Fold(name);
    const bool isSysdb = upper == kSysdb;

    // Stays empty for SYSDB, which has no catalogue above it and passes a null pointer on. For
    // another name, GetDesc throws here when SYSDB is absent, before anything in the map has
    // changed.
    DbDesc catalogue;
    if (!isSysdb)
        GetDesc(kSysdb, catalogue);

    DbDesc desc;
    desc.SetHandler(handle_);
    desc.Init(image, static_cast<std::size_t>(length), name, dbid, isSysdb ? nullptr : &catalogue);
    ReadVersion(desc, isSysdb ? nullptr : &catalogue, upper);

    // Replacing the pointer drops only the map's own share; descriptors copied out earlier keep
    // the former dictionary alive.
    dicts_[upper] = desc.GetDictionaryPtr();
    return AddDesc(desc);
}

void DbDescMap::ReadVersion(DbDesc& desc, DbDesc* catalogue, const std::string& name)
{
    try {
        // FindVersion fills the array number by number. If a later field throws, SetVersion is
        // skipped, so a half-read version never reaches the descriptor.
        int32_t v[4] = { -1, -1, -1, -1 };
        // SYSDB reads its own record through the descriptor being built, because that descriptor
        // is not in the map yet.
        if (FindVersion(catalogue != nullptr ? *catalogue : desc, name, v))
            desc.SetVersion(v[0], v[1], v[2], v[3]);
    } catch (const KvoExceptBase& e) {
        kvoutils::ReportError(e);
    }
}

bool DbDescMap::FindVersion(DbDesc& source, const std::string& name, int32_t (&version)[4])
{
    RdmTable spaces(source, "tablespace");
    // The search value goes into the record's own field, so it must be set before FindByKey runs;
    // after a hit the fields are read from the record found.
    spaces.Field("name").SetText(name);
    if (!spaces.FindByKey("name"))
        return false;
    version[0] = spaces.Field("vermajor").GetLong();
    version[1] = spaces.Field("verminor").GetLong();
    version[2] = spaces.Field("versub").GetLong();
    version[3] = spaces.Field("verbuild").GetLong();
    return true;
}

// ---- opening by catalogue

bool DbDescMap::Open(const std::string& name, int32_t dbid, char openFlag, bool noThrow)
{
    const std::string upper = Fold(name);
    // SYSDB is opened with noThrow whatever the caller asked for, so a refused open gives false
    // here. Errors from loading its description still pass through.
    if (!HasDesc(kSysdb) && !OpenDb(kSysdb, kSysdbNumber, 0, true))
        return false;
    // The result is ignored on purpose of the fallback: LookupDbid writes `dbid` only on a hit, so
    // the caller's number survives a miss. For SYSDB itself the caller's number is used directly.
    if (upper != kSysdb)
        LookupDbid(upper, dbid);
    return OpenDb(name, dbid, openFlag, noThrow);
}

bool DbDescMap::OpenAll()
{
    if (!HasDesc(kSysdb) && !OpenDb(kSysdb, kSysdbNumber, 0, true))
        return false;
    // The pairs are collected first: opening SYSDB again replaces the descriptor the list
    // was read through.
    std::vector<std::pair<std::string, int32_t>> spaces;
    if (!ListTablespaces(spaces))
        return false;
    for (const auto& [spaceName, spaceId] : spaces) {
        try {
            (void)OpenDb(spaceName, spaceId, 0, true);
        } catch (const KvoExceptBase& e) {
            // A database that cannot be loaded (a damaged description, say) is skipped; a
            // library without the entries cannot open any of them.
            if (e.GetCode() == kEntryMissing)
                throw;
        }
    }
    // True means the list could be read, not that each listed database was opened.
    return true;
}

// Walks the list and folds each stored name instead of searching by key, so the case in which the
// catalogue holds the name does not matter.
bool DbDescMap::LookupDbid(const std::string& name, int32_t& dbid)
{
    DbDesc sysdb;
    GetDesc(kSysdb, sysdb);
    RdmTable spaces(sysdb, "tablespace");
    if (!spaces.FindList("", 5))
        return false;
    while (spaces.ListNext()) {
        if (Fold(spaces.Field("name").GetText()) == name) {
            dbid = spaces.Field("dbid").GetLong();
            return true;
        }
    }
    return false;
}

bool DbDescMap::ListTablespaces(std::vector<std::pair<std::string, int32_t>>& out)
{
    DbDesc sysdb;
    GetDesc(kSysdb, sysdb);
    RdmTable spaces(sysdb, "TABLESPACE");
    if (!spaces.FindList("", 5))
        return false;
    // The names go out folded, so OpenAll hands the folded form to the library, while Open passes
    // the name as its caller wrote it.
    while (spaces.ListNext())
        out.emplace_back(Fold(spaces.Field("name").GetText()), spaces.Field("dbid").GetLong());
    return true;
}

// ---- the descriptors

bool DbDescMap::AddDesc(const DbDesc& desc)
{
    // A copy first: `desc` may be the very entry that Remove erases.
    DbDesc copy(desc);
    const std::string key = Fold(copy.GetDbName());
    // emplace keeps an existing entry, so without this erase a reload would leave the old
    // descriptor in place. References obtained from GetDesc for this name end here.
    descs_.erase(key);
    return descs_.emplace(key, std::move(copy)).second;
}

bool DbDescMap::Remove(const std::string& name)
{
    return descs_.erase(Fold(name)) > 0;
}

bool DbDescMap::HasDesc(const std::string& name) const
{
    return descs_.count(Fold(name)) > 0;
}

DbDesc& DbDescMap::GetDesc(const std::string& name)
{
    // Reuses the const lookup. Casting const away is allowed because this overload runs only on a
    // non-const map, whose entries are not const either.
    return const_cast<DbDesc&>(static_cast<const DbDescMap&>(*this).GetDesc(name));
}

const DbDesc& DbDescMap::GetDesc(const std::string& name) const
{
    const std::string key = Fold(name);
    const auto it = descs_.find(key);
    if (it == descs_.end())
        throw DbDescError(kDbNotAvailable, MAP_POS, Arg(key));
    return it->second;
}

DbDesc& DbDescMap::GetDesc(const std::string& name, DbDesc& out) const
{
    // When the name is absent the lookup throws before the assignment, so `out` keeps its content.
    out = GetDesc(name);
    return out;
}

DbDesc& DbDescMap::GetDescAt(int32_t index)
{
    if (index < 0 || index >= Count())
        throw DbDescError(kDbNotAvailable, MAP_POS, StrVector());
    // Positions follow the key order and shift as entries come and go: with ORDERS and SYSDB
    // loaded, index 1 is SYSDB; after PARTS is added, it is PARTS.
    return std::next(descs_.begin(), index)->second;
}

DbDesc& DbDescMap::GetDescAt(DbDesc& out, int32_t index) const
{
    if (index < 0 || index >= Count())
        throw DbDescError(kDbNotAvailable, MAP_POS, StrVector());
    out = std::next(descs_.begin(), index)->second;
    return out;
}

std::shared_ptr<const DbStruct> DbDescMap::GetDictionary(const std::string& name) const
{
    const auto it = dicts_.find(Fold(name));
    return it == dicts_.end() ? nullptr : it->second;
}

// ---- transactions

int32_t DbDescMap::BeginTransactionCode(const std::string& name)
{
    return MAP_PF(BeginTransaction)(handle_, name.c_str(), 0, 0);
}

int32_t DbDescMap::EndTransactionCode(char flag)
{
    return MAP_PF(EndTransaction)(handle_, flag);
}

bool DbDescMap::BeginTransaction(const std::string& name, bool throwIfActive)
{
    const int32_t rc = BeginTransactionCode(name);
    if (rc == 0)
        return true;
    // False tells the caller that this call started no transaction because one was already
    // running.
    if (rc == kTransactionActive && !throwIfActive)
        return false;
    throw DbDescError(rc, MAP_POS, StrVector());
}

void DbDescMap::EndTransaction(char flag)
{
    const int32_t rc = EndTransactionCode(flag);
    if (rc != 0)
        throw DbDescError(rc, MAP_POS, StrVector());
}

// ---- server parameters

void DbDescMap::GetServerParam(const std::string& name, std::string& text)
{
    // The entry is tested directly because MAP_PF would throw on its absence and the fallback
    // could never run.
    if (name == "volumeid" && !GetFunctionLoader().pfGetServerParam) {
        RdmExtPackage package(handle_, "ZkProcess");
        package.CallExtFnc("xd16", nullptr, 0);
        if (package.length < 4 || package.data == nullptr)
            throw DbDescError(kServerError, MAP_POS, StrVector());
        // Starts at the highest byte and shifts it upwards: the bytes 10 27 00 00 in hex give
        // 0x2710, so the text is "10000". The length check above guarantees that index 3 exists.
        uint32_t volume = 0;
        for (int i = 3; i >= 0; --i)
            volume = (volume << 8) | package.data[i];
        char buffer[50];
        std::snprintf(buffer, sizeof buffer, "%u", volume);
        text = buffer;
        return;
    }
    const auto get = MAP_PF(GetServerParam);
    KvBlock block(MAP_POS);
    char* value = nullptr;
    const int32_t rc = get(handle_, name.c_str(), &value);
    *block.Out() = value; // released on every way out
    if (rc != 0)
        throw DbDescError(rc, MAP_POS, StrVector());
    // Copies the text while the block still owns it. The null test is needed because a std::string
    // must not be built from a null pointer.
    text = value ? std::string(value) : std::string();
}

void DbDescMap::SetServerParam(const std::string& name, int32_t value)
{
    const int32_t rc = MAP_PF(SetServerParam)(handle_, name.c_str(), value);
    if (rc != 0)
        throw DbDescError(rc, MAP_POS, Arg(name));
}

// ---- locks

void DbDescMap::LockRecords(const LockList& pairs)
{
    // Keeps the byte count within the int32_t the library takes: 2147483647 / 9 allows 238609294
    // pairs, or 2147483646 bytes.
    constexpr auto kMaxPairs = static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) / DbLockRequest::kSize;
    if (pairs.size() > kMaxPairs)
        throw DbDescError(kNoMemory, MAP_POS, StrVector());
    // Sized once and never grown, so `at` stays valid through the loop. Two tables make 18 bytes,
    // the second entry starting at offset 9.
    std::vector<uint8_t> request(pairs.size() * DbLockRequest::kSize);
    uint8_t* at = request.data();
    for (const auto& [table, mode] : pairs) {
        DbLockRequest r;
        ResolveTable(table, r.dbid, r.recType);
        r.mode = mode.empty() ? '\0' : mode[0];
        r.WriteTo(at);
        at += DbLockRequest::kSize;
    }
    // Fetched after the names are resolved, so a bad table name is reported ahead of a missing
    // library entry.
    const auto lock = MAP_PF(LockRecords);
    const int32_t rc = lock(handle_, static_cast<int32_t>(request.size()), request.empty() ? nullptr : request.data());
    if (rc != 0)
        throw DbDescError(rc, MAP_POS, StrVector());
}

// ---- names

std::vector<std::string> DbDescMap::SplitParts(const std::string& name)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The last piece ends at name.size(), which puts `start` one past it and ends the loop. "a..b"
    // yields A, skips the empty piece at offset 2, then yields B, so it counts as two pieces; an
    // empty name yields none.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        if (dot > start)
            parts.push_back(Fold(name.substr(start, dot - start)));
        start = dot + 1;
    }
    return parts;
}

int32_t DbDescMap::FindTableInAll(const std::string& table, int& count, int32_t& dbid) const
{
    int32_t found = -1;
    // `count` must be 0 on entry. The second hit is enough to prove ambiguity, so with the table
    // in three databases the scan stops there, and `dbid` and the result belong to that second
    // one. Without a hit `dbid` is not touched.
    for (auto it = descs_.begin(); it != descs_.end() && count < 2; ++it) {
        const int32_t t = it->second.FindTable(table);
        if (t < 0)
            continue;
        dbid = it->second.GetDbId();
        found = t;
        ++count;
    }
    return found;
}

void DbDescMap::ResolveTable(const std::string& name, int32_t& dbid, int32_t& table) const
{
    const std::vector<std::string> parts = SplitParts(name);
    if (parts.size() == 1) {
        int count = 0;
        // The outputs are written before the count is judged, so they carry no usable result when
        // one of the errors below is thrown. The two-piece form assigns them only after both
        // lookups have succeeded.
        table = FindTableInAll(parts[0], count, dbid);
        if (count == 0)
            throw DbDescError(kTableNotAvailable, MAP_POS, Arg(parts[0]));
        if (count > 1)
            throw DbDescError(kAmbiguousTable, MAP_POS, Arg(parts[0]));
        return;
    }
    if (parts.size() == 2) {
        const std::string joined = parts[0] + "." + parts[1];
        const auto it = descs_.find(parts[0]);
        if (it == descs_.end())
            throw DbDescError(kDbNotAvailable, MAP_POS, Arg(joined));
        const int32_t t = it->second.FindTable(parts[1]);
        if (t < 0)
            throw DbDescError(kTableNotAvailable, MAP_POS, Arg(joined));
        table = t;
        dbid = it->second.GetDbId();
        return;
    }
    throw DbDescError(kBadObjectName, MAP_POS, Arg(name));
}

void DbDescMap::ResolveName(const std::string& name, int32_t& dbid, int32_t& table, int32_t& field) const
{
    // The -1 in `dbid` also serves as the miss signal for the table.field form further down.
    dbid = table = field = -1;
    const std::vector<std::string> parts = SplitParts(name);
    int count = 0;
    if (parts.size() == 1) {
        table = FindTableInAll(parts[0], count, dbid);
        return;
    }
    if (parts.size() == 2) {
        // A loaded database wins over a table of the same name. `dbid` is then set even if the
        // table is not found in it.
        if (const auto db = descs_.find(parts[0]); db != descs_.end()) {
            table = db->second.FindTable(parts[1]);
            dbid = db->second.GetDbId();
            return;
        }
        table = FindTableInAll(parts[0], count, dbid);
        if (dbid == -1)
            return;
        // The descriptors are keyed by name, so the one with the number just found has to be
        // searched for.
        for (const auto& [key, desc] : descs_)
            if (desc.GetDbId() == dbid) {
                field = desc.FindField(parts[0], parts[1]);
                break;
            }
        return;
    }
    if (parts.size() == 3) {
        const auto db = descs_.find(parts[0]);
        if (db == descs_.end())
            return;
        table = db->second.FindTable(parts[1]);
        // Leaves before `dbid` is set, so unlike the two-piece form a missing table gives -1 for
        // the database as well.
        if (table == -1)
            return;
        dbid = db->second.GetDbId();
        field = db->second.FindField(parts[1], parts[2]);
    }
}

void DbDescMap::SplitName(
    const std::string& name, std::string& database, std::string& table, std::string& field) const
{
    // With no pieces, or more than three, none of the branches applies and all three outputs stay
    // as passed.
    const std::vector<std::string> parts = SplitParts(name);
    if (parts.size() == 1) {
        table = name;
    } else if (parts.size() == 2) {
        // A loaded database decides: "orders.user" names a field of the table ORDERS.
        if (descs_.count(parts[0]) > 0) {
            database = parts[0];
            table = parts[1];
        } else {
            table = parts[0];
            field = parts[1];
        }
    } else if (parts.size() == 3) {
        database = parts[0];
        table = parts[1];
        field = parts[2];
    }
}

// ---- options

void DbDescMap::AddOption(int32_t option)
{
    // Reaches the descriptors present now. LoadDesc does not apply these options itself, so a
    // database loaded afterwards is not covered by this call.
    for (auto& [name, desc] : descs_)
        desc.AddOption(option);
}

void DbDescMap::RemoveOption(int32_t option)
{
    for (auto& [name, desc] : descs_)
        desc.RemoveOption(option);
}

void DbDescMap::AddOptions(const std::set<int32_t>& options)
{
    for (auto& [name, desc] : descs_)
        desc.AddOptions(options);
}

void DbDescMap::RemoveOptions(const std::set<int32_t>& options)
{
    for (auto& [name, desc] : descs_)
        desc.RemoveOptions(options);
}

void DbDescMap::SetOptions(const std::set<int32_t>& options)
{
    // The set is not remembered in the map; with nothing loaded the call has no effect.
    for (auto& [name, desc] : descs_)
        desc.SetOptions(options);
}
