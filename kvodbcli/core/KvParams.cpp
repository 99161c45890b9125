// Server parameters, by folded name:
//   "volumeid"  the server's 32-bit volume identifier as decimal text; read-only
//   "timeout"   this handler's busy time-out in seconds (1 to 86400); set applies it to
//               the handler's open connections at once
//   "version"   the engine's version text; read-only
// An unknown name answers 10002 on get and 10069 on set, as does a refused set.

#include <cstdlib>
#include <cstring>

#include "kvodbcli/core/KvServerObjects.h"
#include "platform/NameFold.h"

namespace kvodb {

namespace {

constexpr const char* kEngineVersion = "1.0";
constexpr int32_t kMaxTimeoutSeconds = 86400;

} // namespace

namespace ops {

int32_t GetServerParam(Handler& h, const char* name, char** value)
{
    if (name == nullptr || value == nullptr)
        return kBadPointer;
    if (!h.loggedIn || !h.server)
        return kNotInitialised;
    const std::string key = kvoplatform::FoldName(name);
    std::string text;
    if (key == "VOLUMEID")
        text = std::to_string(h.server->VolumeId());
    else if (key == "TIMEOUT")
        text = std::to_string(h.busyMs / 1000);
    else if (key == "VERSION")
        text = kEngineVersion;
    else
        return kNotFound;
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr)
        return kNoMemory;
    std::memcpy(out, text.c_str(), text.size() + 1);
    *value = out;
    return 0;
}

int32_t SetServerParam(Handler& h, const char* name, int32_t value)
{
    if (name == nullptr)
        return kBadPointer;
    if (!h.loggedIn || !h.server)
        return kNotInitialised;
    const std::string key = kvoplatform::FoldName(name);
    if (key != "TIMEOUT" || value < 1 || value > kMaxTimeoutSeconds)
        return kBadParameter;
    h.busyMs = value * 1000;
    h.server->SetBusyTimeout(h.busyMs);
    for (auto& entry : h.open)
        entry.second->store->SetBusyTimeout(h.busyMs);
    if (h.objects && h.objects->store)
        h.objects->store->SetBusyTimeout(h.busyMs);
    return 0;
}

} // namespace ops

} // namespace kvodb
