#include "KvoCliStl/KvoProcess.h"

#include <cstdlib>
#include <stdexcept>

#include "KvoCliStl/DbStruct.h"
#include "KvoCliStl/FunctionLoader.h"
#include "KvoUtils/KvoDateTime.h"

namespace {

KvoProcess* current = nullptr;

} // namespace

KvoProcess::KvoProcess()
{
    Build(nullptr, std::getenv(kClientLibraryEnv));
}

KvoProcess::KvoProcess(DynLibLoader& dynlib, const char* clientLibraryEnv)
{
    Build(&dynlib, clientLibraryEnv);
}

void KvoProcess::Build(DynLibLoader* dynlib, const char* clientLibraryEnv)
{
    if (current)
        throw std::logic_error("KvoProcess: the process-wide objects exist already");

    // 1. The process-wide empty date; the default date masks (kvoDate::DateMask, TimeMask,
    //    DateTimeMask) are constants and need no building.
    (void)kvoDate::EmptyDate();

    // 2. The shared empty dictionary that every new descriptor points to.
    (void)DbStruct::SharedEmpty();

    // 3. Last, the client-library table: it may load code that relies on the objects above.
    clientLibraryLoaded_ = InitFunctionLoader(dynlib ? *dynlib : DynLibLoader::Default(), clientLibraryEnv);
    current = this;
}

KvoProcess::~KvoProcess()
{
    // Reverse order: the client library goes first, while everything it may still refer to
    // exists. The dictionary and the empty date are static and go when the process ends.
    ReleaseFunctionLoader();
    current = nullptr;
}

KvoProcess* KvoProcess::Current()
{
    return current;
}
