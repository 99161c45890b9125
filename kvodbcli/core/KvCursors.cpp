// Cursors and bookmarks of a handler, kept in its memory.
//
// A cursor walks one table in the order of a key (or of the identifiers) with a position of
// its own; moving it never changes the handler's current record of the table. Operations:
// 0 first, 1 previous, 2 next, 3 last, 4 read the record at the position again; 10002 when
// there is none (the position stays). A bookmark remembers the handler's current record
// of a table: operation 0 makes it the current record again (10063 when it was deleted
// since), operation 1 moves the bookmark to the current record. Unknown cursors and
// bookmarks answer 10050, other operations 10029.

#include <cstring>

#include "kvodbcli/core/KvServerObjects.h"

namespace kvodb {

namespace ops {

namespace {

constexpr int32_t kFieldsPerRecord = 1000;

int KeyPosition(const OpenDatabase& od, int t, int32_t fieldNo)
{
    if (fieldNo == -1)
        return -1;
    const TableDef& def = od.store->Schema().tables[static_cast<std::size_t>(t)];
    const int k = fieldNo % kFieldsPerRecord;
    if (fieldNo < 0 || fieldNo / kFieldsPerRecord != t || k >= static_cast<int>(def.fields.size())
        || !def.fields[static_cast<std::size_t>(k)].IsKey())
        throw KvodbError(
            kBadKey, "field " + std::to_string(fieldNo) + " is not a key of " + def.name, KVO_POS);
    return k;
}

} // namespace

int32_t CursorCreate(Handler& h, int32_t dbid, int32_t recType, int32_t fieldNo, int32_t* cursorId)
{
    if (cursorId == nullptr)
        return kBadPointer;
    OpenDatabase& od = RequireOpen(h, dbid);
    ServerCursor c;
    c.dbid = dbid;
    c.table = RequireTable(od, recType);
    c.key = KeyPosition(od, c.table, fieldNo);
    ServerObjects& o = ObjectsOf(h);
    while (o.nextCursor <= 0 || o.cursors.count(o.nextCursor) != 0)
        o.nextCursor = o.nextCursor <= 0 ? 1 : o.nextCursor + 1;
    const int32_t id = o.nextCursor++;
    o.cursors.emplace(id, std::move(c));
    *cursorId = id;
    return 0;
}

int32_t CursorDrop(Handler& h, int32_t cursorId)
{
    if (!h.objects || h.objects->cursors.erase(cursorId) == 0)
        return kBadPointer;
    return 0;
}

int32_t CursorOperation(Handler& h, int32_t cursorId, int32_t op, int32_t size, void* record)
{
    if (!h.objects)
        return kBadPointer;
    auto it = h.objects->cursors.find(cursorId);
    if (it == h.objects->cursors.end())
        return kBadPointer;
    if (op < 0 || op > 4)
        return kBadOperation;
    if (record == nullptr)
        return kBadPointer;
    ServerCursor& c = it->second;
    OpenDatabase& od = RequireOpen(h, c.dbid);
    if (size != od.store->RecordSize(c.table))
        return kBadRecordSize;
    StoredRecord out;
    bool found = false;
    std::unique_ptr<Cursor> walk = od.store->OpenCursor(c.table, c.key);
    if (c.hasPosition)
        walk->Place(c.position);
    switch (op) {
    case 0:
        found = walk->Move(StoreMove::First, out);
        break;
    case 3:
        found = walk->Move(StoreMove::Last, out);
        break;
    case 1:
    case 2:
        found = c.hasPosition && walk->Move(op == 1 ? StoreMove::Prev : StoreMove::Next, out);
        break;
    default: // 4
        found = c.hasPosition && od.store->ReadById(c.table, c.position.id, out);
        break;
    }
    if (!found)
        return kNotFound;
    std::memcpy(record, out.data.data(), static_cast<std::size_t>(size));
    c.position = std::move(out);
    c.hasPosition = true;
    return 0;
}

int32_t BookmarkCreate(Handler& h, int32_t dbid, int32_t recType, int32_t* bookmarkId)
{
    if (bookmarkId == nullptr)
        return kBadPointer;
    OpenDatabase& od = RequireOpen(h, dbid);
    const int t = RequireTable(od, recType);
    const StoredRecord* current = od.tables[static_cast<std::size_t>(t)].cursor->Position();
    if (current == nullptr)
        return kNotFound;
    ServerObjects& o = ObjectsOf(h);
    while (o.nextBookmark <= 0 || o.bookmarks.count(o.nextBookmark) != 0)
        o.nextBookmark = o.nextBookmark <= 0 ? 1 : o.nextBookmark + 1;
    const int32_t id = o.nextBookmark++;
    o.bookmarks.emplace(id, Bookmark { dbid, t, current->id });
    *bookmarkId = id;
    return 0;
}

int32_t BookmarkDrop(Handler& h, int32_t bookmarkId)
{
    if (!h.objects || h.objects->bookmarks.erase(bookmarkId) == 0)
        return kBadPointer;
    return 0;
}

int32_t BookmarkOperation(Handler& h, int32_t bookmarkId, int32_t op)
{
    if (!h.objects)
        return kBadPointer;
    auto it = h.objects->bookmarks.find(bookmarkId);
    if (it == h.objects->bookmarks.end())
        return kBadPointer;
    if (op != 0 && op != 1)
        return kBadOperation;
    Bookmark& b = it->second;
    OpenDatabase& od = RequireOpen(h, b.dbid);
    Cursor& cursor = *od.tables[static_cast<std::size_t>(b.table)].cursor;
    if (op == 1) {
        const StoredRecord* current = cursor.Position();
        if (current == nullptr)
            return kNotFound;
        b.id = current->id;
        return 0;
    }
    StoredRecord rec;
    if (!od.store->ReadById(b.table, b.id, rec))
        return kRecordGone;
    cursor.Place(rec);
    return 0;
}

} // namespace ops

} // namespace kvodb
