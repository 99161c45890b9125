// Records: writes, whole-table and key-range lists, counts and truncation.

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "kvodbcli/core/CoreOps.h"

namespace kvodb::ops {

// Inserts, modifies or deletes one record and leaves the cursor on it. Inside a transaction each
// change is also noted in `changed` as table and record id.
int32_t WriteRec(Handler& h, int32_t dbid, int32_t recType, int32_t size, const uint8_t* record, Write kind)
{
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    CheckSize(od, t, size);
    Cursor& cursor = *od.tables[static_cast<std::size_t>(t)].cursor;
    const uint8_t* data = record;
    auto n = static_cast<std::size_t>(size);
    // No password copy is ever stored in "dbuser", whatever a client writes there.
    std::vector<uint8_t> withoutPassword;
    if (t == od.userTable) {
        const FieldDef& psw = od.store->Schema()
                                  .tables[static_cast<std::size_t>(t)]
                                  .fields[static_cast<std::size_t>(od.passwordField)];
        // The field is blanked in a copy, so the caller's buffer keeps what it held.
        withoutPassword.assign(data, data + n);
        std::memset(withoutPassword.data() + psw.offset, 0, static_cast<std::size_t>(psw.length));
        data = withoutPassword.data();
    }
    if (kind == Write::New) {
        int64_t id = od.store->Insert(t, data);
        if (od.inTransaction)
            od.changed.emplace_back(t, id);
        cursor.PlaceAt(id, data, n);
        return kOk;
    }
    // The record the image's unique key names when that is the current key, else the
    // current record.
    int64_t id = 0;
    const TableDef& def = od.store->Schema().tables[static_cast<std::size_t>(t)];
    const int key = cursor.Key();
    // With a unique key current, the image's key value picks the record and the cursor's position
    // is ignored. A Modify that carries a new key value therefore looks for that new value, not
    // for the record last read. To change such a value, another order must be current, so that the
    // position decides.
    if (key >= 0 && def.fields[static_cast<std::size_t>(key)].keyKind == 'u') {
        if (!od.store->FindFirstId(t, key, data, id))
            return kNotFound;
    } else if (const StoredRecord* at = cursor.Position())
        id = at->id;
    else
        return kNotFound;
    if (kind == Write::Modify) {
        // False when the record no longer exists, for example when the cursor stands on a deleted
        // one.
        if (!od.store->Update(t, id, data))
            return kNotFound;
        if (od.inTransaction)
            od.changed.emplace_back(t, id);
        cursor.PlaceAt(id, data, n);
        return kOk;
    }
    StoredRecord gone;
    // Read before deleting, because the cursor needs the record's contents afterwards. If it
    // cannot be read, no delete is tried.
    bool had = od.store->ReadById(t, id, gone);
    if (!had || !od.store->Delete(t, id))
        return kNotFound;
    if (od.inTransaction)
        od.changed.emplace_back(t, id);
    // The deleted record stays the position to move on from.
    cursor.Place(gone);
    return kOk;
}

int32_t GetAll(Handler& h, int32_t dbid, int32_t recType, RecordBlock& out)
{
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    od.store->All(t, out);
    ShowPasswords(h, od, t, out.MutableData(), out.Size());
    return kOk;
}

// Lists the records whose key is equal to, greater than or less than that in `search`, a whole
// record image of which the key matters. Passwords are converted in place in the finished block.
int32_t FindList(Handler& h, int32_t dbid, int32_t recType, int32_t fieldNo, const uint8_t* search,
    int32_t size, ListKind kind, RecordBlock& out)
{
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    CheckSize(od, t, size);
    int key = KeyOf(od, t, fieldNo);
    if (key < 0)
        return kBadKey;
    StoreRange range = kind == ListKind::Equal ? StoreRange::Equal
        : kind == ListKind::Greater            ? StoreRange::Greater
                                               : StoreRange::Less;
    od.store->List(t, key, range, search, nullptr, out);
    ShowPasswords(h, od, t, out.MutableData(), out.Size());
    return kOk;
}

// Lists the records that match any of several key values. `records` holds whole record images back
// to back, and with `bytes` 0 the call succeeds without adding anything.
int32_t FindListOr(Handler& h, int32_t dbid, int32_t recType, int32_t fieldNo, const uint8_t* records,
    int32_t bytes, RecordBlock& out)
{
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    int key = KeyOf(od, t, fieldNo);
    if (key < 0)
        return kBadKey;
    int size = od.store->RecordSize(t);
    if (bytes < 0 || bytes % size != 0 || (bytes > 0 && records == nullptr))
        return kBadRecordSize;
    // Each distinct key value once, in ascending order, so that the result is in key order.
    const TableDef& def = od.store->Schema().tables[static_cast<std::size_t>(t)];
    std::vector<int> columns = od.store->KeyColumns(t, key);
    // Each probe pairs the extracted key values with a pointer into the caller's buffer, which
    // List reads later.
    std::vector<std::pair<std::vector<KeyValue>, const uint8_t*>> probes;
    for (int32_t at = 0; at < bytes; at += size) {
        std::vector<KeyValue> values;
        for (int c : columns)
            values.push_back(ExtractKey(def.fields[static_cast<std::size_t>(c)], records + at));
        probes.emplace_back(std::move(values), records + at);
    }
    std::stable_sort(probes.begin(), probes.end(),
        [](const auto& a, const auto& b) { return CompareKeys(a.first, b.first) < 0; });
    // std::unique drops only neighbours, so the sort has to come first. Keys 7, 3, 7 become 3, 7,
    // 7 and then 3, 7; without this the records with key 7 would be listed twice.
    probes.erase(std::unique(probes.begin(), probes.end(),
                     [](const auto& a, const auto& b) { return CompareKeys(a.first, b.first) == 0; }),
        probes.end());
    for (const auto& probe : probes)
        od.store->List(t, key, StoreRange::Equal, probe.second, nullptr, out);
    ShowPasswords(h, od, t, out.MutableData(), out.Size());
    return kOk;
}

// `lower` and `upper` are both whole record images, so the one `size` is checked for the two of
// them.
int32_t FindBetween(Handler& h, int32_t dbid, int32_t recType, int32_t fieldNo, const uint8_t* lower,
    const uint8_t* upper, int32_t size, RecordBlock& out)
{
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    CheckSize(od, t, size);
    int key = KeyOf(od, t, fieldNo);
    if (key < 0)
        return kBadKey;
    od.store->List(t, key, StoreRange::Between, lower, upper, out);
    ShowPasswords(h, od, t, out.MutableData(), out.Size());
    return kOk;
}

int32_t GetCount(Handler& h, int32_t dbid, int32_t recType, int32_t& count)
{
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    int64_t n = od.store->Count(t);
    // Larger counts are reported as 2147483647 instead of wrapping to a wrong number.
    count = static_cast<int32_t>(std::min<int64_t>(n, 2147483647));
    return kOk;
}

// Empties one table, or all tables of the database for -1. The cursors forget their positions,
// since the records they stood on are gone.
int32_t Truncate(Handler& h, int32_t dbid, int32_t recType)
{
    OpenDatabase& od = OpenOf(h, dbid);
    if (recType != -1) {
        int t = TableOf(od, recType);
        od.store->Truncate(t);
        if (od.inTransaction)
            od.cleared.insert(t);
        od.tables[static_cast<std::size_t>(t)].cursor->Forget();
        return kOk;
    }
    // Every table or none.
    RecordStore& store = *od.store;
    // A transaction that is already open is joined, and its owner decides how it ends. Otherwise
    // one is begun here, so that a failure at a later table brings the earlier ones back.
    const bool own = !store.InTransaction();
    if (own)
        store.Begin();
    try {
        for (std::size_t t = 0; t < od.tables.size(); ++t)
            store.Truncate(static_cast<int>(t));
        if (own)
            store.Commit();
    } catch (...) {
        // A joined transaction is not rolled back here; the exception tells the caller, who has to
        // end it.
        if (own)
            store.Rollback();
        throw;
    }
    // Noted only after every table was emptied, so a failure above leaves `cleared` and the
    // cursors as they were.
    if (od.inTransaction)
        for (std::size_t t = 0; t < od.tables.size(); ++t)
            od.cleared.insert(static_cast<int>(t));
    for (TableState& ts : od.tables)
        ts.cursor->Forget();
    return kOk;
}

} // namespace kvodb::ops
