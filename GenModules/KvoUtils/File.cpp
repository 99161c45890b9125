#include "KvoUtils/File.h"

#include <cstdio>
#include <vector>

namespace kvoutils {

namespace {

[[noreturn]] void ThrowFile(int32_t code, const StrVector& args)
{
    throw KvoFileExcept(code, KVO_POS, args);
}

bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// ---- Path names

std::string AddBackslash(const std::string& path)
{
    if (path.empty() || path.back() == '/')
        return path;
    return path + '/';
}

std::string RemoveBackslash(const std::string& path)
{
    if (path.size() > 1 && path.back() == '/')
        return path.substr(0, path.size() - 1);
    return path;
}

bool EndsWithSeparator(const std::string& path)
{
    return !path.empty() && path.back() == '/';
}

std::string FileNamePart(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Extension(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return path.substr(dot);
}

std::string ChangeExtension(const std::string& path, const std::string& ext)
{
    const std::string base = path.substr(0, path.size() - Extension(path).size());
    if (ext.empty() || ext == ".")
        return base;
    return base + (ext[0] == '.' ? ext : "." + ext);
}

bool IsAbsolute(const std::string& path, bool)
{
    return !path.empty() && path[0] == '/';
}

bool IsDotEntry(const std::string& name)
{
    return name == "." || name == "..";
}

std::string NormalizePath(const std::string& path)
{
    if (path.empty())
        return path;
    const bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        const std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k)
            out += '/';
        out += parts[k];
    }
    if (out.empty())
        return ".";
    if (path.back() == '/' && out.back() != '/')
        out += '/';
    return out;
}

std::string SizeText(int64_t size)
{
    const int64_t gb = size >> 30;
    if (size < 0 || gb > INT32_MAX) {
        const uint64_t u = static_cast<uint64_t>(size);
        StrVector args;
        args.Append(static_cast<unsigned long long>(u >> 32)).Append(static_cast<unsigned long long>(u & 0xFFFFFFFFu));
        throw KvoExceptBaseArg(12, KVO_POS, args);
    }
    const int64_t kb = (size & ((int64_t(1) << 30) - 1)) >> 10;
    char buf[64];
    if (gb > 0)
        std::snprintf(buf, sizeof buf, "%lld Gb + %lld Kb", static_cast<long long>(gb), static_cast<long long>(kb));
    else
        std::snprintf(buf, sizeof buf, "%lld Kb", static_cast<long long>(kb));
    return buf;
}

// ---- Paths against the current folder

std::string FullPath(const std::string& path, bool doThrow, kvoplatform::FileSystem& fs)
{
    if (IsAbsolute(path))
        return NormalizePath(path);
    std::string cwd;
    if (path.empty() || fs.CurrentDir(cwd) != 0 || cwd.empty()) {
        if (doThrow)
            ThrowFile(705, StrVector(path));
        return {};
    }
    return NormalizePath(AddBackslash(cwd) + path);
}

std::string DirectoryPart(const std::string& path, bool withBackslash, bool asGiven, kvoplatform::FileSystem& fs)
{
    std::string dir;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        if (asGiven) {
            dir = ".";
        } else if (fs.CurrentDir(dir) != 0) {
            return {};
        }
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        if (!asGiven) {
            dir = FullPath(dir, false, fs);
            if (dir.empty())
                return {};
        }
    }
    return withBackslash ? AddBackslash(dir) : RemoveBackslash(dir);
}

std::string Rebase(const std::string& path, const std::string& oldBase, const std::string& newBase,
    kvoplatform::FileSystem& fs)
{
    const std::string p = AddBackslash(FullPath(path, true, fs));
    const std::string o = AddBackslash(FullPath(oldBase, true, fs));
    const std::string n = AddBackslash(FullPath(newBase, true, fs));
    if (!StartsWith(p, o)) {
        StrVector args;
        args.Append(path).Append(oldBase);
        ThrowFile(714, args);
    }
    // A target tree inside the source tree: its paths are results already, not sources.
    if (n != o && StartsWith(n, o) && StartsWith(p, n)) {
        StrVector args;
        args.Append(path).Append(newBase);
        ThrowFile(714, args);
    }
    std::string out = n + p.substr(o.size());
    if (p != o && !EndsWithSeparator(path))
        out = RemoveBackslash(out);
    return out;
}

} // namespace kvoutils
