#pragma once

// Dynamic libraries: loading a shared library by file name, looking up its exported
// symbols by name, releasing it. DynLibLoader::Default() is the system's loader; tests
// pass a MemDynLibLoader (platform/DynLibMem.h) instead.

#include <memory>
#include <string>

// One loaded library. Destroying the object releases the library: every symbol address
// it handed out is invalid from then on. Not copyable; used from one thread at a time.
class DynLib {
public:
    DynLib() = default;
    DynLib(const DynLib&) = delete;
    DynLib& operator=(const DynLib&) = delete;
    virtual ~DynLib();

    // The address of the exported symbol `name` (matched exactly, case and all), or
    // nullptr when the library exports no such symbol.
    [[nodiscard]] virtual void* Symbol(const std::string& name) const = 0;
    // The file name the library was opened with.
    [[nodiscard]] virtual const std::string& File() const = 0;
};

class DynLibLoader {
public:
    virtual ~DynLibLoader();

    // Loads the library `file`. A name with a "/" is a path; a bare name is searched
    // along the system loader's search path. All symbols are bound at load time, so a
    // library with unresolved dependencies fails here. On failure the result is null and
    // `error` (when given) receives the loader's reason; nothing is thrown.
    [[nodiscard]] virtual std::unique_ptr<DynLib> Open(const std::string& file, std::string* error = nullptr)
        = 0;

    // The folder holding the running program's executable file, without a trailing "/";
    // empty when it cannot be determined. Libraries shipped beside the program are
    // looked for there.
    [[nodiscard]] virtual std::string ProgramDir() const = 0;

    // The process-wide system loader (dlopen, dlsym, dlclose); lives as long as the process.
    static DynLibLoader& Default();
};
