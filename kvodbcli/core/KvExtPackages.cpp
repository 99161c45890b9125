// Extension packages: named sets of server-side functions a handler opens, calls with a
// block of bytes and closes. The engine serves one package:
//   "ZkProcess"  function "xd16": the server's 32-bit volume identifier, 4 bytes
//                little-endian; the input is not looked at.
// Package and function names compare folded. A package must be open on the handler to be
// called; it stays open until closed or the handler ends.

#include <cstdlib>
#include <cstring>

#include "kvodbcli/core/KvServerObjects.h"
#include "platform/NameFold.h"

namespace kvodb::ops {

namespace {

constexpr const char* kProcessPackage = "ZKPROCESS";
constexpr const char* kVolumeFunction = "XD16";

} // namespace

int32_t OpenExtPackage(Handler& h, const char* package)
{
    if (package == nullptr)
        return kBadPointer;
    if (!h.loggedIn || !h.server)
        return kNotInitialised;
    const std::string name = kvoplatform::FoldName(package);
    if (name != kProcessPackage)
        return kUnknownService;
    ObjectsOf(h).packages.insert(name);
    return kOk;
}

int32_t CloseExtPackage(Handler& h, const char* package)
{
    if (package == nullptr)
        return kBadPointer;
    if (!h.objects || h.objects->packages.erase(kvoplatform::FoldName(package)) == 0)
        return kUnknownService;
    return kOk;
}

int32_t CallExtFnc(Handler& h, const char* package, const char* function, const void* input, void** answer,
    int32_t* length)
{
    if (package == nullptr || function == nullptr || answer == nullptr || length == nullptr)
        return kBadPointer;
    if (*length < 0 || (*length > 0 && input == nullptr))
        return kBadPointer;
    if (!h.loggedIn || !h.server)
        return kNotInitialised;
    if (!h.objects || h.objects->packages.count(kvoplatform::FoldName(package)) == 0)
        return kUnknownService;
    if (kvoplatform::FoldName(function) != kVolumeFunction)
        return kUnknownService;

    const uint32_t volume = h.server->VolumeId();
    auto* out = static_cast<uint8_t*>(std::malloc(4));
    if (out == nullptr)
        return kNoMemory;
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(volume >> (8 * i));
    *answer = out;
    *length = 4;
    return kOk;
}

} // namespace kvodb::ops
