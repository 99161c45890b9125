// Named identifier counters of a server. Each value is handed out once, across handlers and
// processes: the step is one write transaction of the state file, apart from any
// transaction of the handler, and is never rolled back. Names compare folded; the first
// value is 1; at the 32-bit limit the counter stops (10061) and keeps its value.

#include <limits>

#include "kvodbcli/core/KvServerObjects.h"
#include "platform/NameFold.h"

namespace kvodb {

namespace ops {

int32_t GetNextId(Handler& h, const char* name, int32_t* value)
{
    if (name == nullptr || value == nullptr)
        return kBadPointer;
    if (!h.loggedIn)
        return kNotInitialised;
    const std::string folded = kvoplatform::FoldName(name);
    if (folded.empty())
        return kMissingParameter;
    SqlDb& db = StoreOf(h).Sql();
    SqlTransaction tx(db);
    int64_t last = 0;
    {
        SqlStmt q(db, "SELECT value FROM kvo_counters WHERE name = ?");
        q.Bind(1, folded);
        if (q.Step())
            last = q.Int(0);
    }
    if (last >= std::numeric_limits<int32_t>::max())
        return kIdsExhausted;
    SqlStmt put(db,
        "INSERT INTO kvo_counters (name, value) VALUES (?, ?) "
        "ON CONFLICT (name) DO UPDATE SET value = excluded.value");
    put.Bind(1, folded).Bind(2, last + 1).Run();
    tx.Commit();
    *value = static_cast<int32_t>(last + 1);
    return 0;
}

} // namespace ops

} // namespace kvodb
