/*
 * Loads shared libraries through the POSIX dl* calls. Open turns a file name into a handle owned
 * by the returned object, whose destructor closes it, so the object must outlive any use of the
 * addresses Symbol gave out. A failed load comes back as null, with the reason written to the
 * caller's string if there is one.
 */
#include "platform/DynLib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <utility>

DynLib::~DynLib() = default;
DynLibLoader::~DynLibLoader() = default;

namespace {

class PosixDynLib final : public DynLib {
public:
    PosixDynLib(void* handle, std::string file)
        : handle_(handle)
        , file_(std::move(file))
    {
    }
    ~PosixDynLib() override { dlclose(handle_); }

    void* Symbol(const std::string& name) const override
    {
        // A symbol may legitimately have the address 0 only for absolute symbols, which a
        // client library does not export; null therefore means "not exported".
        return dlsym(handle_, name.c_str());
    }
    const std::string& File() const override { return file_; }

private:
    void* handle_;
    std::string file_;
};

class PosixDynLibLoader final : public DynLibLoader {
public:
    std::unique_ptr<DynLib> Open(const std::string& file, std::string* error) override
    {
        if (file.empty()) {
            // dlopen(NULL) would hand out the program itself.
            if (error)
                *error = "empty library file name";
            return nullptr;
        }
        // Drops any error left by an earlier dl call, so that the text read below belongs to this
        // dlopen.
        dlerror();
        void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            if (error) {
                const char* why = dlerror();
                *error = why ? why : "cannot load " + file;
            }
            return nullptr;
        }
        return std::make_unique<PosixDynLib>(handle, file);
    }

    std::string ProgramDir() const override
    {
        char buf[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0)
            return {};
        // readlink writes no terminating zero, so the length must come from n.
        std::string path(buf, static_cast<std::size_t>(n));
        const std::size_t slash = path.find_last_of('/');
        if (slash == std::string::npos)
            return {};
        // For "/prog" the slash is at 0, and erasing from there would give the empty string, which
        // means "unknown".
        if (slash == 0)
            return "/";
        path.erase(slash);
        return path;
    }
};

} // namespace

DynLibLoader& DynLibLoader::Default()
{
    static PosixDynLibLoader loader;
    return loader;
}
