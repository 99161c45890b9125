// Navigation: moves in key order and searches by key value, through the table's cursor.

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "kvodbcli/core/CoreOps.h"

namespace kvodb::ops {

// Moves the table's cursor and appends the record reached to `out`, in the form shown to clients.
// On kNotFound nothing is appended.
int32_t Move(Handler& h, int32_t dbid, int32_t recType, int32_t size, Nav nav, RecordBlock& out)
{
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    CheckSize(od, t, size);
    TableState& state = od.tables[static_cast<std::size_t>(t)];
    Cursor& cursor = *state.cursor;
    StoredRecord& found = state.found;
    bool ok = false;
    switch (nav) {
    case Nav::First:
        ok = cursor.Move(StoreMove::First, found);
        break;
    case Nav::Last:
        ok = cursor.Move(StoreMove::Last, found);
        break;
    case Nav::Next:
        ok = cursor.Move(StoreMove::Next, found);
        break;
    case Nav::Prev:
        ok = cursor.Move(StoreMove::Prev, found);
        break;
    case Nav::Current:
        // Reads the record at the position anew instead of repeating the last result, so changes
        // made since are seen.
        ok = cursor.Reread(found);
        break;
    }
    if (!ok)
        return kNotFound;
    AppendShown(h, od, t, found.data, out);
    return kOk;
}

int32_t DefineKey(Handler& h, int32_t dbid, int32_t recType, int32_t fieldNo)
{
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    int key = KeyOf(od, t, fieldNo);
    // The new order starts from the current record.
    std::unique_ptr<Cursor>& cursor = od.tables[static_cast<std::size_t>(t)].cursor;
    // Opened before the old cursor is replaced: if this throws, the old order and position remain.
    std::unique_ptr<Cursor> ordered = od.store->OpenCursor(t, key);
    // `at` belongs to the old cursor, so it must be used before the assignment below destroys that
    // cursor.
    if (const StoredRecord* at = cursor->Position())
        ordered->Place(*at);
    cursor = std::move(ordered);
    return kOk;
}

// `record` is both input and output: its key fields say what to search for, and a hit overwrites
// it. On kNoKey or kNotFound it is left unchanged.
int32_t Find(Handler& h, int32_t dbid, int32_t recType, int32_t size, uint8_t* record, FindKind kind)
{
    OpenDatabase& od = OpenOf(h, dbid);
    int t = TableOf(od, recType);
    CheckSize(od, t, size);
    Cursor& cursor = *od.tables[static_cast<std::size_t>(t)].cursor;
    if (cursor.Key() < 0)
        return kNoKey;
    const uint8_t* probe = record;
    StoredRecord found;
    StoreMove move = kind == FindKind::First ? StoreMove::First
        : kind == FindKind::Next             ? StoreMove::Next
                                             : StoreMove::Prev;
    if (!cursor.Seek(probe, move, found))
        return kNotFound;
    std::vector<uint8_t> shown = found.data;
    ShowPasswords(h, od, t, shown.data(), shown.size());
    std::memcpy(record, shown.data(), shown.size());
    // The copy may hold readable passwords, so it is wiped before its memory is released.
    sodium_memzero(shown.data(), shown.size());
    return kOk;
}

} // namespace kvodb::ops
