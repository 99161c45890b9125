// Named identifier counters of a server. Each value is handed out once, across handlers and
// processes: the step is one call of the server's state store, apart from any
// transaction of the handler, and is never rolled back. Names compare folded; the first
// value is 1; at the 32-bit limit the counter stops (10061) and keeps its value.

#include <limits>
#include <optional>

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
    const std::optional<int64_t> next
        = StoreOf(h).NextCounterValue(folded, std::numeric_limits<int32_t>::max());
    if (!next)
        return kIdsExhausted;
    *value = static_cast<int32_t>(*next);
    return 0;
}

} // namespace ops

} // namespace kvodb
