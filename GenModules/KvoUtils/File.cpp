/*
 * Provides path text functions, file and folder operations and a file class with locked access,
 * working through a FileSystem passed in by the caller. Most operations take doThrow: a failure
 * then throws, either with one of the library's codes or with an errno, and otherwise shows in the
 * return value. Copies and buffer writes share one pattern: a temporary file in the target folder
 * is written, flushed and closed, then renamed into place, and the folder is flushed last. The
 * tree functions list everything first, check the target and the free space, and only then change
 * files one by one, so a later failure leaves the earlier ones done. KvoFile keeps one position
 * that its positioned and sequential calls both move.
 */
#include "KvoUtils/File.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <memory>
#include <random>
#include <vector>

namespace kvoutils {

namespace {

// Used for the library's own codes, with the arguments for the message; ThrowSys is its
// counterpart for errno values.
[[noreturn]] void ThrowFile(int32_t code, const StrVector& args)
{
    throw KvoFileExcept(code, KVO_POS, args);
}

// Expects a positive errno. Results that carry it negated go through Report, which turns the sign
// back.
[[noreturn]] void ThrowSys(int err, const std::string& path)
{
    throw KvoExceptSys(err, KVO_POS, StrVector(path));
}

// Compares plain text, so callers testing for a folder add the final slash to both sides;
// otherwise "/ab" would seem to lie under "/a".
bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// ---- Path names

std::string AddBackslash(const std::string& path)
{
    // An empty path stays empty: a slash would turn it into the root, and callers such as
    // CreatePath take an empty result for a failure.
    if (path.empty() || path.back() == '/')
        return path;
    return path + '/';
}

// Removes one slash at most and leaves the root "/" whole.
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

// A path that ends in a slash has an empty name part.
std::string FileNamePart(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The result includes the dot. A dot in a folder name does not count: "/a.b/c" has no extension. A
// name such as ".profile" is all extension.
std::string Extension(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return path.substr(dot);
}

// Replaces the last extension only: "a.tar.gz" with "zip" gives "a.tar.zip". The new one may come
// with or without its dot; empty or "." just removes the old one.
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

// Works on the text alone, without asking the file system, so ".." removes the name before it even
// where that is a link. "/a/./b//../c/" becomes "/a/c/". An empty path stays empty.
std::string NormalizePath(const std::string& path)
{
    if (path.empty())
        return path;
    const bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound includes size(), so that the text after a last slash is handled as an empty part
    // and the loop still ends.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        const std::string part = path.substr(i, j - i);
        if (part == "..") {
            // A ".." cancels only a real name. In a relative path leading ones pile up, so
            // "../../a" stays as it is; above the root of an absolute path they are dropped.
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
    // A relative path whose parts all cancelled, such as "a/..", is the current folder.
    if (out.empty())
        return ".";
    // A final slash of the input is kept, but the root does not get a second one.
    if (path.back() == '/' && out.back() != '/')
        out += '/';
    return out;
}

// Gives whole Gb and the remaining Kb, rounded down. For 1610612736 bytes gb is 1 and the rest,
// 536870912, is 524288 Kb: "1 Gb + 524288 Kb". Below 1024 bytes the text is "0 Kb".
std::string SizeText(int64_t size)
{
    const int64_t gb = size >> 30;
    // Negative sizes and those with more Gb than an int32_t holds are refused; the exception
    // carries the value as its high and low 32 bits.
    if (size < 0 || gb > INT32_MAX) {
        const uint64_t u = static_cast<uint64_t>(size);
        StrVector args;
        args.Append(static_cast<unsigned long long>(u >> 32))
            .Append(static_cast<unsigned long long>(u & 0xFFFFFFFFu));
        throw KvoExceptBaseArg(12, KVO_POS, args);
    }
    // The mask keeps the low 30 bits, which is what is left after the whole Gb.
    const int64_t kb = (size & ((int64_t(1) << 30) - 1)) >> 10;
    char buf[64];
    if (gb > 0)
        std::snprintf(
            buf, sizeof buf, "%lld Gb + %lld Kb", static_cast<long long>(gb), static_cast<long long>(kb));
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
    // An empty path is an error here, not another name for the current folder.
    if (path.empty() || fs.CurrentDir(cwd) != 0 || cwd.empty()) {
        if (doThrow)
            ThrowFile(705, StrVector(path));
        return {};
    }
    return NormalizePath(AddBackslash(cwd) + path);
}

// Cuts at the last slash, so "/a/b/" gives "/a/b" and "/x" gives "/". With asGiven the result
// stays relative if the path was, and a bare name gives "."; otherwise it is made absolute. It
// does not throw: an unknown current folder gives an empty string, which callers must test.
std::string DirectoryPart(
    const std::string& path, bool withBackslash, bool asGiven, kvoplatform::FileSystem& fs)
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

// Moves a path from one base folder to another: "/a/b/c" from "/a" to "/x" gives "/x/" plus "b/c".
// All three paths are made absolute first and get a final slash, so only whole folder names match.
// Throws when the path is not under the old base.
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
    // The slash added for the comparison is taken off again, unless the caller gave one or the
    // path is the old base itself.
    if (p != o && !EndsWithSeparator(path))
        out = RemoveBackslash(out);
    return out;
}

// ---- Tests and attributes

kvoplatform::FileSystem& Fs()
{
    return kvoplatform::DefaultFileSystem();
}

// Looks at the entry itself, so a link counts as existing even when its target is gone. The final
// slash is removed because with it a link would be followed.
bool Exists(const std::string& path, bool doThrow, kvoplatform::FileSystem& fs)
{
    kvoplatform::FileStat st;
    if (!path.empty() && fs.Lstat(RemoveBackslash(path), st) == 0)
        return true;
    if (doThrow)
        ThrowFile(705, StrVector(path));
    return false;
}

// Derives the attributes from what the file system knows: folder from the type, hidden from a
// leading dot, read-only from a mode without any write bit. Links are followed, so type and mode
// are the target's. kNoAttributes means failure and must be tested before any bit.
uint16_t GetAttributes(const std::string& path, bool doThrow, kvoplatform::FileSystem& fs)
{
    kvoplatform::FileStat st;
    const std::string p = RemoveBackslash(path);
    const int err = p.empty() ? ENOENT : fs.Stat(p, st);
    if (err != 0) {
        if (doThrow) {
            // A path that is not there gets the library's code; other failures are passed on as
            // system errors.
            if (err == ENOENT || err == ENOTDIR)
                ThrowFile(705, StrVector(path));
            ThrowSys(err, path);
        }
        return kNoAttributes;
    }
    uint16_t bits = 0;
    if (st.type == kvoplatform::FileType::Directory)
        bits |= kAttrDirectory;
    const std::string name = FileNamePart(p);
    if (!name.empty() && name[0] == '.' && !IsDotEntry(name))
        bits |= kAttrHidden;
    if ((st.mode & 0222) == 0)
        bits |= kAttrReadOnly;
    return bits;
}

bool IsDirectory(const std::string& path, bool doThrow, kvoplatform::FileSystem& fs)
{
    // Failure is tested before the bit, so that kNoAttributes is not read as a set of attributes.
    const uint16_t a = GetAttributes(path, doThrow, fs);
    return a != kNoAttributes && (a & kAttrDirectory) != 0;
}

bool IsReadOnly(const std::string& path, kvoplatform::FileSystem& fs)
{
    const uint16_t a = GetAttributes(path, false, fs);
    return a != kNoAttributes && (a & kAttrReadOnly) != 0;
}

// Only the read-only attribute can really be changed. A request for the folder or hidden bit
// succeeds if the file already is as asked, and fails otherwise before anything is altered.
bool SetAttributes(
    const std::string& path, uint16_t bits, bool set, bool doThrow, kvoplatform::FileSystem& fs)
{
    const uint16_t now = GetAttributes(path, doThrow, fs);
    if (now == kNoAttributes)
        return false;
    // Bits that follow from the name and the type cannot be changed here.
    const uint16_t fixed = bits & (kAttrDirectory | kAttrHidden);
    if ((set ? (now & fixed) != fixed : (now & fixed) != 0)) {
        if (doThrow)
            ThrowFile(703, StrVector(path));
        return false;
    }
    // Nothing to do when read-only was not asked for or already has the wanted state.
    if ((bits & kAttrReadOnly) == 0 || ((now & kAttrReadOnly) != 0) == set)
        return true;
    kvoplatform::FileStat st;
    int err = fs.Stat(RemoveBackslash(path), st);
    // Setting read-only takes the write bits from everyone, clearing it gives only the owner's
    // back: 0664 becomes 0444 and then 0644.
    if (err == 0)
        err = fs.SetMode(RemoveBackslash(path), set ? (st.mode & ~0222u) : (st.mode | 0200u));
    if (err != 0) {
        if (doThrow)
            ThrowSys(err, path);
        return false;
    }
    return true;
}

// Empty for a path that ends in a slash or names an existing folder. A path that cannot be found
// is taken for a file, so its last part is returned.
std::string FileName(const std::string& path, kvoplatform::FileSystem& fs)
{
    if (EndsWithSeparator(path) || IsDirectory(path, false, fs))
        return {};
    return FileNamePart(path);
}

// Creates a real file instead of reading mode bits, because a read-only mount or a full disk does
// not show in the mode.
bool IsWritable(const std::string& directory, kvoplatform::FileSystem& fs)
{
    std::string path;
    std::unique_ptr<kvoplatform::WritableFile> file;
    if (fs.CreateTempFile(RemoveBackslash(directory), "kvoWTest.", path, file) != 0)
        return false;
    const int closed = file->Close();
    // The probe must not stay: a failed removal is tried once more, and one that still
    // fails makes the answer false.
    const bool removed = fs.RemoveFile(path) == 0 || fs.RemoveFile(path) == 0;
    return removed && closed == 0;
}

bool FreeSpace(const std::string& directory, int64_t& available, int64_t& total, int64_t& totalFree,
    kvoplatform::FileSystem& fs)
{
    uint64_t a = 0, t = 0, f = 0;
    // The results are cleared first, so a failure leaves zeros and not old values.
    available = total = totalFree = 0;
    if (fs.FreeSpace(directory, a, t, f) != 0)
        return false;
    // Values above INT64_MAX are cut to it, as a plain cast would make them negative.
    auto clamp = [](uint64_t v) { return v > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); };
    available = clamp(a);
    total = clamp(t);
    totalFree = clamp(f);
    return true;
}

// ---- Files and folders

bool RemoveFile(const std::string& path, bool force, bool doThrow, kvoplatform::FileSystem& fs)
{
    kvoplatform::FileStat st;
    // A file that is not there gives false without a throw, even with doThrow.
    if (path.empty() || fs.Lstat(path, st) != 0)
        return false;
    if (st.type == kvoplatform::FileType::Directory) {
        if (doThrow)
            ThrowFile(712, StrVector(path));
        return false;
    }
    bool ok = true;
    // POSIX lets a read-only file be deleted if its folder is writable, so the protection is
    // enforced here: without force it is an error, with force the owner's write bit is set first.
    // A link is exempt, as its own mode protects nothing.
    if (st.type != kvoplatform::FileType::Link && (st.mode & 0222) == 0)
        ok = force && fs.SetMode(path, st.mode | 0200u) == 0;
    if (ok)
        ok = fs.RemoveFile(path) == 0;
    if (!ok && doThrow)
        ThrowFile(708, StrVector(path));
    return ok;
}

// Makes one level only; CreatePath also makes the parents and accepts folders that exist.
bool MakeDirectory(const std::string& path, bool doThrow, kvoplatform::FileSystem& fs)
{
    const int err = path.empty() ? ENOENT : fs.MakeDir(RemoveBackslash(path), 0777);
    if (err != 0) {
        if (doThrow)
            ThrowSys(err, path);
        return false;
    }
    return true;
}

// Creates each missing folder from the top down. For "/a/b/" the slashes at 2 and 4 give "/a" and
// "/a/b"; the added final slash is what brings in the last folder. After a failure the folders
// already made stay.
bool CreatePath(const std::string& path, bool doThrow, kvoplatform::FileSystem& fs)
{
    const std::string full = AddBackslash(FullPath(path, doThrow, fs));
    if (full.empty())
        return false;
    for (size_t slash = full.find('/', 1); slash != std::string::npos; slash = full.find('/', slash + 1)) {
        const std::string dir = full.substr(0, slash);
        kvoplatform::FileStat st;
        if (fs.Stat(dir, st) == 0 && st.type == kvoplatform::FileType::Directory)
            continue;
        const int err = fs.MakeDir(dir, 0777);
        // EEXIST here can mean that another process made the folder after the test above. That is
        // as good as success, provided it really is a folder.
        if (err != 0
            && !(err == EEXIST && fs.Stat(dir, st) == 0 && st.type == kvoplatform::FileType::Directory)) {
            if (doThrow) {
                StrVector args;
                args.Append(path).Append(dir);
                ThrowFile(709, args);
            }
            return false;
        }
    }
    return true;
}

std::string CurrentDirectory(bool doThrow, kvoplatform::FileSystem& fs)
{
    std::string dir;
    if (const int err = fs.CurrentDir(dir)) {
        if (doThrow)
            ThrowSys(err, ".");
        return {};
    }
    // The final slash lets callers such as TempFileName append a name directly.
    return AddBackslash(dir);
}

bool ChangeDirectory(const std::string& path, bool doThrow, kvoplatform::FileSystem& fs)
{
    const int err = path.empty() ? ENOENT : fs.ChangeDir(path);
    if (err != 0) {
        if (doThrow)
            ThrowSys(err, path);
        return false;
    }
    return true;
}

// Uses TMPDIR if it names an existing folder, else /tmp. A bad TMPDIR is passed over silently;
// doThrow matters only for /tmp.
std::string TempDirectory(bool doThrow, kvoplatform::FileSystem& fs)
{
    const char* env = std::getenv("TMPDIR");
    if (env && *env && IsDirectory(env, false, fs))
        return AddBackslash(env);
    if (IsDirectory("/tmp", doThrow, fs))
        return "/tmp/";
    return {};
}

// ---- Listings, trees and times

namespace {

kvoDate::KvoDateTime FromNs(int64_t ns)
{
    kvoDate::KvoDateTime t;
    // Rounds down to whole seconds, also before 1970: -1 ns gives -1 and -1500000000 ns gives -2,
    // where a plain division would round towards zero.
    const int64_t sec = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
    (void)t.SetFromTimeT(sec);
    return t;
}

// Expects the entry's own status. For a link, times, size, type and mode are taken from the target
// if it can be reached, else from the link; the name and the hidden bit are the link's own.
void FillInfo(const std::string& dir, const std::string& name, const kvoplatform::FileStat& entry,
    kvoplatform::FileSystem& fs, KvoFileInfo& info)
{
    info.name = name;
    info.directory = AddBackslash(dir);
    kvoplatform::FileStat st = entry;
    if (entry.type == kvoplatform::FileType::Link) {
        kvoplatform::FileStat target;
        if (fs.Stat(info.Path(), target) == 0)
            st = target;
    }
    info.created = FromNs(st.btimeNs);
    info.accessed = FromNs(st.atimeNs);
    info.written = FromNs(st.mtimeNs);
    // The size is passed as its low and then its high 32 bits.
    info.size = kvLongLong(static_cast<uint32_t>(st.size), static_cast<uint32_t>(st.size >> 32));
    info.attributes = 0;
    if (st.type == kvoplatform::FileType::Directory)
        info.attributes |= kAttrDirectory;
    if (!name.empty() && name[0] == '.' && !IsDotEntry(name))
        info.attributes |= kAttrHidden;
    if ((st.mode & 0222) == 0)
        info.attributes |= kAttrReadOnly;
}

bool HasWildcards(const std::string& s)
{
    return s.find_first_of("*?[") != std::string::npos;
}

} // namespace

bool MatchesMask(const std::string& name, const std::string& mask)
{
    // "*.*" means every name, also one without a dot, which fnmatch would leave out. Other masks
    // are case-sensitive, and with no flags "*" also matches a leading dot.
    if (mask == "*.*" || mask == "*")
        return true;
    return fnmatch(mask.c_str(), name.c_str(), 0) == 0;
}

// Appends to list without clearing it. The mask chooses what is listed, folders included, but the
// recursion enters every folder whether it matched or not. A listed folder comes before its
// contents, which Tree relies on for its clean-up. Links to folders are listed but not entered.
bool ListFiles(const std::string& directory, const std::string& mask, std::vector<KvoFileInfo>& list,
    bool recursive, kvoplatform::FileSystem& fs)
{
    const std::string dir = RemoveBackslash(directory);
    std::vector<std::string> names;
    if (dir.empty() || fs.ListDir(dir, names) != 0)
        return false;
    // Sorting makes the order independent of how the file system returns names.
    std::sort(names.begin(), names.end());
    bool ok = true;
    for (const std::string& name : names) {
        const std::string path = AddBackslash(dir) + name;
        kvoplatform::FileStat st;
        if (const int err = fs.Lstat(path, st)) {
            ok = ok && err == ENOENT; // gone since the folder was read: no failure
            continue;
        }
        if (MatchesMask(name, mask)) {
            KvoFileInfo info;
            FillInfo(dir, name, st, fs, info);
            list.push_back(std::move(info));
        }
        if (recursive && st.type == kvoplatform::FileType::Directory)
            ok = ListFiles(path, mask, list, true, fs) && ok;
    }
    return ok;
}

// With wildcards in the last part it describes the first match in sorted order; otherwise it
// describes the entry itself.
bool GetFileInfo(const std::string& path, KvoFileInfo& info, kvoplatform::FileSystem& fs)
{
    const std::string p = RemoveBackslash(path);
    const std::string name = FileNamePart(p);
    // The folder stays as given, so a bare name gets "./" and not the current folder's full path.
    const std::string dir = DirectoryPart(p, true, true, fs);
    if (HasWildcards(name)) {
        std::vector<KvoFileInfo> found;
        (void)ListFiles(dir, name, found, false, fs);
        if (found.empty())
            return false;
        info = found.front();
        return true;
    }
    kvoplatform::FileStat st;
    if (p.empty() || fs.Lstat(p, st) != 0)
        return false;
    FillInfo(p == "/" ? "/" : dir, p == "/" ? "" : name, st, fs, info);
    return true;
}

// Deletes the contents first and the folder last. It stops at the first failure, and what has gone
// by then stays gone. Links are removed as links and not followed, and a link given as the
// starting folder is refused.
bool DeleteTree(const std::string& directory, bool force, bool doThrow, kvoplatform::FileSystem& fs)
{
    const std::string dir = RemoveBackslash(directory);
    kvoplatform::FileStat st;
    if (dir.empty() || fs.Lstat(dir, st) != 0) {
        if (doThrow)
            ThrowFile(705, StrVector(directory));
        return false;
    }
    if (st.type != kvoplatform::FileType::Directory) {
        if (doThrow)
            ThrowFile(711, StrVector(directory));
        return false;
    }
    // The entries of a read-only folder can go only once it is writable again.
    if ((st.mode & 0222) == 0 && force)
        (void)fs.SetMode(dir, st.mode | 0200u);
    // All names are read before the first deletion, so the listing does not change under the loop.
    std::vector<std::string> names;
    if (const int err = fs.ListDir(dir, names)) {
        if (doThrow)
            ThrowSys(err, directory);
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        kvoplatform::FileStat entry;
        // An entry that has vanished since the listing is what was wanted, so it is passed over.
        if (fs.Lstat(path, entry) != 0)
            continue;
        const bool ok = entry.type == kvoplatform::FileType::Directory ? DeleteTree(path, force, doThrow, fs)
                                                                       : RemoveFile(path, force, doThrow, fs);
        if (!ok)
            return false;
    }
    if (fs.RemoveDir(dir) != 0) {
        if (doThrow)
            ThrowFile(710, StrVector(directory));
        return false;
    }
    return true;
}

// Follows links and gives whole seconds. On failure the three results stay as they were.
bool GetFileTimes(const std::string& path, kvoDate::KvoDateTime& created, kvoDate::KvoDateTime& accessed,
    kvoDate::KvoDateTime& written, bool doThrow, kvoplatform::FileSystem& fs)
{
    kvoplatform::FileStat st;
    const int err = path.empty() ? ENOENT : fs.Stat(path, st);
    if (err != 0) {
        if (doThrow)
            ThrowSys(err, path);
        return false;
    }
    created = FromNs(st.btimeNs);
    accessed = FromNs(st.atimeNs);
    written = FromNs(st.mtimeNs);
    return true;
}

bool SetFileTimes(const std::string& path, const kvoDate::KvoDateTime& accessed,
    const kvoDate::KvoDateTime& written, bool doThrow, kvoplatform::FileSystem& fs)
{
    // Nanoseconds in 64 bits reach the years 1678 to 2262.
    constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
    bool inRange = true;
    // A null time leaves that time of the file as it is. A time out of range also returns
    // kKeepTime, but sets inRange to false, which stops the whole call below.
    auto ns = [&](const kvoDate::KvoDateTime& t) {
        if (t.IsNull())
            return kvoplatform::kKeepTime;
        const int64_t sec = t.AsTimeT();
        if (sec > kLimit || sec < -kLimit) {
            inRange = false;
            return kvoplatform::kKeepTime;
        }
        return sec * 1000000000;
    };
    const int64_t a = ns(accessed), w = ns(written);
    // The range is checked before the call, so one bad time means that neither is set.
    const int err = path.empty() ? ENOENT : !inRange ? EINVAL : fs.SetTimes(path, a, w);
    if (err != 0) {
        if (doThrow)
            ThrowSys(err, path);
        return false;
    }
    return true;
}

// ---- KvoFile

KvoFile::KvoFile(kvoplatform::FileSystem& fs)
    : fs_(fs)
{
}

// A close error is lost here; a caller that must know whether its data arrived calls Close first.
KvoFile::~KvoFile()
{
    if (file_)
        (void)file_->Close();
}

// Names path_ in the exception, so it suits only members that still have it set; Open and Close
// clear it and throw with their own copy.
int KvoFile::Fail(int err, bool doThrow) const
{
    if (err != 0 && doThrow)
        ThrowSys(err, path_);
    return err;
}

// 'w' opens for reading and writing and creates a missing file, but does not empty an existing
// one; any other letter opens for reading only.
bool KvoFile::Open(const std::string& name, char mode, bool doThrow)
{
    return Open(name, mode == 'w' ? "R+s+" : "rs", false, doThrow);
}

// Reads the mode from left to right. Each letter builds a complete OpenMode that replaces the one
// before if its rank allows: 'W' beats all, 'R' and 'w' beat 'r', and of those two the later one
// wins. So "rW" and "Wr" both mean 'W'. A file still open is closed first and its close error
// ignored.
bool KvoFile::Open(const std::string& name, const std::string& mode, bool makeDirs, bool doThrow)
{
    if (file_)
        (void)Close(false);
    kvoplatform::OpenMode m;
    bool seenW = false, seenR = false, seenw = false, valid = !mode.empty();
    for (size_t i = 0; i < mode.size() && valid; ++i) {
        const char c = mode[i];
        // A '+' belongs to the letter just before it and adds both reading and writing.
        const bool plus = i + 1 < mode.size() && mode[i + 1] == '+';
        kvoplatform::OpenMode next;
        bool apply = true;
        switch (c) {
        case 'r':
            apply = !(seenw || seenW || seenR);
            next.read = true;
            break;
        case 'R':
            // Opens for reading and creates a missing file; only 'W' outranks it.
            apply = !seenW;
            next.read = true;
            next.create = true;
            seenR = seenR || apply;
            break;
        case 'w':
            apply = !seenW;
            next.read = false;
            next.write = true;
            // Creates a new file and fails if one is there, where 'W' below empties an existing
            // one.
            next.create = next.exclusive = true;
            seenw = seenw || apply;
            break;
        case 'W':
            next.read = false;
            next.write = true;
            next.create = next.truncate = true;
            seenW = true;
            break;
        // 's' is accepted without effect, and '+' was already taken with its letter.
        case 's':
        case '+':
            apply = false;
            break;
        default:
            // An unknown letter ends the loop and makes the whole open fail with EINVAL.
            valid = false;
            apply = false;
            break;
        }
        if (apply) {
            if (plus)
                next.read = next.write = true;
            m = next;
        }
    }
    path_ = name;
    position_ = 0;
    int err = valid ? 0 : EINVAL;
    // Folders are made only for a mode that writes, so a failed open for reading leaves no folders
    // behind.
    if (err == 0 && makeDirs && m.write) {
        const std::string dir = DirectoryPart(name, false, false, fs_);
        if (!dir.empty() && !IsDirectory(dir, false, fs_) && !CreatePath(dir, false, fs_))
            err = ENOENT;
    }
    if (err == 0)
        err = name.empty() ? ENOENT : fs_.OpenFile(name, m, 0666, file_);
    if (err != 0) {
        // After a failure the object is the same as a closed one. path_ is already empty here, so
        // the exception takes the name from the argument.
        file_.reset();
        path_.clear();
        if (doThrow)
            ThrowSys(err, name);
        return false;
    }
    return true;
}

// Closing a closed file succeeds. The file is let go even when its close fails, so the error is
// reported once and there is no second try.
bool KvoFile::Close(bool doThrow)
{
    if (!file_)
        return true;
    const int err = file_->Close();
    file_.reset();
    position_ = 0;
    // The name is kept for the exception, as path_ must be empty before it is thrown.
    const std::string name = std::move(path_);
    path_.clear();
    if (err != 0 && doThrow)
        ThrowSys(err, name);
    return err == 0;
}

// Gives -1 on failure, also for a size that does not fit the signed result.
int64_t KvoFile::Size(bool doThrow)
{
    uint64_t size = 0;
    const int err = file_ ? file_->Size(size) : EBADF;
    if (err != 0 || size > uint64_t(INT64_MAX)) {
        Fail(err ? err : EOVERFLOW, doThrow);
        return -1;
    }
    return static_cast<int64_t>(size);
}

// Empties the file; the position follows, as it would otherwise lie beyond the new end.
bool KvoFile::Truncate(bool doThrow)
{
    const int err = file_ ? file_->Truncate(0) : EBADF;
    if (err == 0)
        position_ = 0;
    return Fail(err, doThrow) == 0;
}

// Locks exactly the bytes it writes, exclusively, for the time of the write. written is either 0
// or count. A success moves the position to the end of the data, so a following Write continues
// there.
int KvoFile::WriteAt(const char* buffer, int64_t position, size_t count, size_t& written, bool doThrow)
{
    written = 0;
    if (!file_)
        return Fail(EBADF, doThrow);
    if (position < 0)
        return Fail(EINVAL, doThrow);
    // Must come before the lock: a length of 0 would lock everything from the position on, as
    // AppendLocked uses it.
    if (count == 0)
        return 0;
    const uint64_t at = static_cast<uint64_t>(position);
    int err = file_->Lock(at, count, true);
    if (err == 0) {
        err = file_->WriteAt(at, std::string_view(buffer, count));
        if (err == 0) {
            written = count;
            position_ = at + count;
        }
        // The lock is released after a failed write too. An unlock error is returned only if the
        // write succeeded, and written still tells that the data is there.
        const int unlock = file_->Unlock(at, count);
        if (err == 0)
            err = unlock;
    }
    return Fail(err, doThrow);
}

// Takes a shared lock, so readers do not exclude each other but writers do. At the end of the file
// read may be less than count, even 0, without an error; the position moves by what was really
// read.
int KvoFile::ReadAt(char* buffer, size_t count, int64_t position, size_t& read, bool doThrow)
{
    read = 0;
    if (!file_)
        return Fail(EBADF, doThrow);
    if (position < 0)
        return Fail(EINVAL, doThrow);
    if (count == 0)
        return 0;
    const uint64_t at = static_cast<uint64_t>(position);
    int err = file_->Lock(at, count, false);
    if (err == 0) {
        size_t got = 0;
        err = file_->ReadAt(at, buffer, count, got);
        if (err == 0) {
            read = got;
            position_ = at + got;
        }
        const int unlock = file_->Unlock(at, count);
        if (err == 0)
            err = unlock;
    }
    return Fail(err, doThrow);
}

// Returns an errno and leaves the offset of the data in at. Suppose the size is 100 and another
// process appends 20 bytes before the lock is granted: the lock starts at 100, but the second
// reading gives 120 and the data goes there.
int KvoFile::AppendLocked(const char* buffer, size_t count, uint64_t& at)
{
    if (!file_)
        return EBADF;
    uint64_t size = 0;
    int err = file_->Size(size);
    if (err != 0)
        return err;
    // Every appender locks from the end it saw to any length, so two appenders always
    // exclude each other; the end is read again under the lock.
    err = file_->Lock(size, 0, true);
    if (err != 0)
        return err;
    err = file_->Size(at);
    if (err == 0)
        err = file_->WriteAt(at, std::string_view(buffer, count));
    if (err == 0)
        position_ = at + count;
    // Unlocks the range that was locked, from the first size seen, not from at, which may lie
    // further on.
    const int unlock = file_->Unlock(size, 0);
    return err != 0 ? err : unlock;
}

// Returns the offset at which the data begins, not its length, or -1.
int64_t KvoFile::Append(const char* buffer, size_t count)
{
    uint64_t at = 0;
    if (AppendLocked(buffer, count, at) != 0 || at > uint64_t(INT64_MAX))
        return -1;
    return static_cast<int64_t>(at);
}

// Gives 0 both for an error and at the end of the file; ReadAt tells them apart.
size_t KvoFile::ReadLocked(char* buffer, size_t count, int64_t position)
{
    size_t read = 0;
    return ReadAt(buffer, count, position, read, false) == 0 ? read : 0;
}

// The same append as Append, but it reports an errno and the bytes written; the offset is dropped.
int KvoFile::AppendAt(const char* buffer, size_t count, size_t& written, bool doThrow)
{
    written = 0;
    uint64_t at = 0;
    const int err = AppendLocked(buffer, count, at);
    if (err == 0)
        written = count;
    return Fail(err, doThrow);
}

int KvoFile::Read(char* buffer, size_t count, size_t& read, bool doThrow)
{
    // position_ is unsigned and ReadAt takes a signed offset; a larger value would turn negative
    // in the cast.
    if (position_ > uint64_t(INT64_MAX)) {
        read = 0;
        return Fail(EOVERFLOW, doThrow);
    }
    return ReadAt(buffer, count, static_cast<int64_t>(position_), read, doThrow);
}

int KvoFile::Write(const char* buffer, size_t count, size_t& written, bool doThrow)
{
    if (position_ > uint64_t(INT64_MAX)) {
        written = 0;
        return Fail(EOVERFLOW, doThrow);
    }
    return WriteAt(buffer, static_cast<int64_t>(position_), count, written, doThrow);
}

// Holds an exclusive lock on the whole file while the position goes back to 0. If the lock fails,
// the position stays.
bool KvoFile::Rewind(bool doThrow)
{
    if (!file_)
        return Fail(EBADF, doThrow) == 0;
    int err = file_->Lock(0, 0, true);
    if (err == 0) {
        position_ = 0;
        err = file_->Unlock(0, 0);
    }
    return Fail(err, doThrow) == 0;
}

// ---- Whole files and trees

namespace {

// The largest size that fits the 32-bit length of a KvoBuf.
constexpr uint64_t kMaxBuffer = 0xFFFFFFFFu;

// Writes data to a new temporary file in dir, flushed and with the given mode; removes it
// again on failure.
int WriteTemp(kvoplatform::FileSystem& fs, const std::string& dir, const std::string& name,
    std::string_view data, uint32_t mode, std::string& tmp)
{
    std::unique_ptr<kvoplatform::WritableFile> file;
    // The temporary file lies in the target's own folder, so the later rename stays within one
    // file system. Its path is left in tmp for the caller to rename.
    int err = fs.CreateTempFile(dir, "." + name + ".", tmp, file);
    if (err != 0)
        return err;
    err = file->Append(data);
    // The data is flushed before the caller renames the file; otherwise a crash could leave the
    // final name on a file without its contents.
    if (err == 0)
        err = file->Sync();
    // The file is closed whatever happened before, and the first error is the one returned.
    const int closed = file->Close();
    if (err == 0)
        err = closed;
    if (err == 0)
        err = fs.SetMode(tmp, mode);
    if (err != 0)
        (void)fs.RemoveFile(tmp);
    return err;
}

// Copies the file `from` into a new temporary file in dir in pieces of kPiece bytes (any
// size, never held whole), flushed and with the given mode; removes it again on failure.
// Holes of the source are skipped, not read, and holes and pieces of zeros are appended as
// holes where the file system allows, so a sparse file stays sparse.
int CopyToTemp(kvoplatform::FileSystem& fs, const std::string& from, const std::string& dir,
    const std::string& name, uint32_t mode, std::string& tmp)
{
    static constexpr size_t kPiece = 1024 * 1024;
    // A block of zeros to compare with, made once and shared by all calls.
    static const std::vector<char> zeros(kPiece);
    std::unique_ptr<kvoplatform::RandomFile> src;
    int err = fs.OpenFile(from, kvoplatform::OpenMode {}, 0, src);
    if (err != 0)
        return err;
    std::unique_ptr<kvoplatform::WritableFile> out;
    err = fs.CreateTempFile(dir, "." + name + ".", tmp, out);
    if (err != 0) {
        (void)src->Close();
        tmp.clear();
        return err;
    }
    std::vector<char> piece(kPiece);
    // Each round skips a hole and then copies one piece. For a 4 MiB hole followed by 10 bytes,
    // data becomes 4194304, that many zeros are appended, and the read then gets 10 bytes, which
    // is less than a piece and ends the loop.
    for (uint64_t at = 0; err == 0;) {
        uint64_t data = at;
        err = src->NextData(at, data);
        if (err == 0 && data > at) {
            err = out->AppendZeros(data - at);
            at = data;
        }
        if (err != 0)
            break;
        size_t got = 0;
        err = src->ReadAt(at, piece.data(), piece.size(), got);
        // Nothing read means the end, as when the size is an exact multiple of the piece or the
        // file ends in a hole.
        if (err != 0 || got == 0)
            break;
        // Only the bytes just read are compared; the rest of the piece may still hold data from
        // the round before.
        err = std::memcmp(piece.data(), zeros.data(), got) == 0
            ? out->AppendZeros(got)
            : out->Append(std::string_view(piece.data(), got));
        at += got;
        if (got < piece.size())
            break; // the end of the file
    }
    if (err == 0)
        err = out->Sync();
    const int closed = out->Close();
    if (err == 0)
        err = closed;
    // The source is closed on this path too, and its error counts only if nothing failed earlier.
    const int srcClosed = src->Close();
    if (err == 0)
        err = srcClosed;
    if (err == 0)
        err = fs.SetMode(tmp, mode);
    if (err != 0)
        (void)fs.RemoveFile(tmp);
    return err;
}

// The checks of an existing target: 0 to go on (replace), or the library code.
int32_t TargetCheck(kvoplatform::FileSystem& fs, const std::string& to, int overwrite)
{
    kvoplatform::FileStat st;
    // The entry itself is examined, so a link at the target is judged as a link, even one whose
    // target is gone.
    if (fs.Lstat(to, st) != 0)
        return 0;
    // Below 2 any existing target is refused. From 2 a writable file is replaced, from 3 a
    // read-only one too; a folder is not replaced at any level.
    if (overwrite < 2)
        return 704;
    if (st.type == kvoplatform::FileType::Directory)
        return 712;
    if (st.type != kvoplatform::FileType::Link && (st.mode & 0222) == 0 && overwrite < 3)
        return 708;
    return 0;
}

// 0, a library code (> 0, thrown as KvoFileExcept) or an errno (< 0).
int32_t CopyOrMove(
    kvoplatform::FileSystem& fs, const std::string& from, const std::string& to, int overwrite, bool move)
{
    kvoplatform::FileStat st;
    // The source is followed through links, so a link to a folder is refused like a folder.
    if (fs.Stat(from, st) != 0)
        return 705;
    if (st.type == kvoplatform::FileType::Directory)
        return 712;
    if (const int32_t code = TargetCheck(fs, to, overwrite))
        return code;
    if (move) {
        // TargetCheck only gives an early answer. A target that appears after it is still
        // protected, because the rename itself refuses to replace it when overwrite is below 2.
        const int err = overwrite < 2 ? fs.RenameNoReplace(from, to) : fs.Rename(from, to);
        if (err == EEXIST)
            return 704;
        // Only EXDEV, source and target on different file systems, goes on to the copy below. Any
        // other result is final, and success returns 0 here.
        if (err != EXDEV)
            return -err;
    }
    std::string tmp;
    const std::string dir = DirectoryPart(to, false, false, fs);
    // The copy takes over the permission bits of the source.
    int err = dir.empty() ? ENOENT : CopyToTemp(fs, from, dir, FileNamePart(to), st.mode, tmp);
    if (err != 0)
        return -err;
    // Until this rename the target is untouched, and a failed copy leaves only the temporary file
    // to remove.
    err = overwrite < 2 ? fs.RenameNoReplace(tmp, to) : fs.Rename(tmp, to);
    if (err != 0) {
        (void)fs.RemoveFile(tmp);
        return err == EEXIST ? 704 : -err;
    }
    // The copy's data was flushed before the rename; its name is made durable before the
    // source of a move goes, so that a crash cannot lose both.
    err = fs.SyncDir(dir);
    if (err != 0)
        return -err;
    // If the source cannot be removed, the finished copy stays and the move is reported as failed.
    if (move && fs.RemoveFile(from) != 0)
        return 708;
    return 0;
}

// Turns the mixed result into the caller's convention: 0 is true, a positive code is thrown with
// libraryArg, a negative one is an errno thrown with path. Without doThrow every failure is simply
// false.
bool Report(int32_t result, const std::string& path, const std::string& libraryArg, bool doThrow)
{
    if (result == 0)
        return true;
    if (doThrow) {
        if (result > 0)
            ThrowFile(result, StrVector(libraryArg));
        ThrowSys(-result, path);
    }
    return false;
}

// Copies or moves the files of a folder that match the mask, keeping their places below it. All
// checks come before the first file is touched; after that the first failure stops the work, and
// the files already done stay where they are.
bool Tree(const std::string& from, const std::string& to, const std::string& mask, int overwrite, bool move,
    bool doThrow, kvoplatform::FileSystem& fs)
{
    const std::string src = RemoveBackslash(FullPath(from, doThrow, fs));
    const std::string dst = RemoveBackslash(FullPath(to, doThrow, fs));
    if (src.empty() || dst.empty())
        return false;
    kvoplatform::FileStat st;
    if (fs.Stat(src, st) != 0)
        return Report(705, src, from, doThrow);
    if (st.type != kvoplatform::FileType::Directory)
        return Report(711, src, from, doThrow);
    // Refuses a target that is the source or lies inside it, since the copy would then feed on its
    // own results. The slashes keep "/ab" allowed as a target for "/a".
    if (StartsWith(AddBackslash(dst), AddBackslash(src))) {
        if (doThrow) {
            StrVector args;
            args.Append(to).Append(from);
            ThrowFile(714, args);
        }
        return false;
    }
    // Every entry: the mask picks the files, the folders are needed for the clean-up.
    std::vector<KvoFileInfo> list;
    if (!ListFiles(src, "*.*", list, true, fs))
        return Report(705, src, from, doThrow);
    if (!CreatePath(dst, doThrow, fs))
        return false;
    if (!IsWritable(dst, fs))
        return Report(707, dst, to, doThrow);
    int64_t needed = 0;
    std::vector<std::string> files;
    for (const KvoFileInfo& info : list) {
        kvoplatform::FileStat entry;
        // The list describes the targets of links, so the entry's own type is read again to tell a
        // link from a real file or folder.
        if (const int err = fs.Lstat(info.Path(), entry))
            return Report(-err, info.Path(), info.Path(), doThrow);
        if (entry.type == kvoplatform::FileType::Directory || !MatchesMask(info.name, mask))
            continue;
        if (entry.type == kvoplatform::FileType::Link && (info.attributes & kAttrDirectory) != 0)
            continue; // never follow a link out of the tree
        files.push_back(info.Path());
        // Joins the two 32-bit halves back into one size. Files that will be replaced are not
        // deducted, so the sum is an upper estimate.
        needed += static_cast<int64_t>((uint64_t(info.size.High()) << 32) | info.size.Low());
    }
    int64_t available = 0, total = 0, free = 0;
    if (!FreeSpace(dst, available, total, free))
        return Report(707, dst, to, doThrow);
    if (needed > available) {
        if (doThrow) {
            StrVector args;
            args.Append(to).Append(SizeText(needed)).Append(SizeText(available));
            ThrowFile(706, args);
        }
        return false;
    }
    for (const std::string& file : files) {
        // For instance "/src/a/x.txt" with the bases "/src" and "/dst" gives "/dst/a/x.txt".
        const std::string target = Rebase(file, src, dst, fs);
        const std::string dir = DirectoryPart(target, false, true, fs);
        // Folders are created only as files need them, so a folder without a matching file does
        // not appear in the target.
        if (!CreatePath(dir, doThrow, fs))
            return false;
        if (!Report(CopyOrMove(fs, file, target, overwrite, move), file, target, doThrow))
            return false;
    }
    if (move) {
        // Only folders that the move emptied go: a folder still holding anything stays.
        std::vector<std::string> dirs { src };
        for (const KvoFileInfo& info : list) {
            kvoplatform::FileStat entry;
            // Moved files are gone by now, so ENOENT is expected here; other errors stop the
            // clean-up.
            if (const int err = fs.Lstat(info.Path(), entry); err != 0 && err != ENOENT)
                return Report(-err, info.Path(), info.Path(), doThrow);
            if (entry.type == kvoplatform::FileType::Directory)
                dirs.push_back(info.Path());
        }
        // The list has each folder before its contents, so going backwards removes the innermost
        // first and the source folder last.
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
            const int err = fs.RemoveDir(*it);
            // A folder that is not empty is no failure; POSIX allows either of the two codes for
            // it.
            if (err != 0 && err != ENOTEMPTY && err != EEXIST)
                return Report(710, *it, *it, doThrow);
        }
    }
    return true;
}

} // namespace

bool ReadFileToBuffer(const std::string& path, KvoBuf& buffer, bool doThrow, kvoplatform::FileSystem& fs)
{
    // Bounded read: a file too large for a buffer is refused before it is read, and so is
    // anything that is not a regular file (a device or a pipe may never end).
    std::string data;
    const int err = path.empty() ? ENOENT : fs.ReadFileBounded(path, kMaxBuffer, data, nullptr);
    if (err != 0)
        return Report(-err, path, path, doThrow);
    // The cast loses nothing, as the read was bounded by kMaxBuffer.
    buffer.Set(data.data(), static_cast<uint32_t>(data.size()));
    return true;
}

bool ReadFileToText(const std::string& path, std::string& text, bool doThrow, kvoplatform::FileSystem& fs)
{
    std::string data;
    const int err = path.empty() ? ENOENT : fs.ReadFileBounded(path, kMaxBuffer, data, nullptr);
    if (err != 0)
        return Report(-err, path, path, doThrow);
    // The caller's text is replaced only after the whole read succeeded.
    text = std::move(data);
    return true;
}

// Replaces the file as a whole by a rename, so a failed write leaves the old contents. An existing
// file keeps its permission bits and a new one gets 0644.
bool WriteBufferToFile(const std::string& path, const KvoBuf& buffer, bool clearReadOnly, bool doThrow,
    kvoplatform::FileSystem& fs)
{
    if (path.empty() || EndsWithSeparator(path))
        return Report(-EISDIR, path, path, doThrow);
    uint32_t mode = 0644;
    kvoplatform::FileStat st;
    const int statErr = fs.Stat(path, st);
    // Only a missing file may go on as a new one; with any other error it is unknown what would be
    // replaced.
    if (statErr != 0 && statErr != ENOENT)
        return Report(-statErr, path, path, doThrow);
    if (statErr == 0) {
        if (st.type == kvoplatform::FileType::Directory)
            return Report(-EISDIR, path, path, doThrow);
        mode = st.mode;
        // The rename would replace a read-only file as well, so the protection is checked here.
        // With clearReadOnly the new file gets the owner's write bit and keeps it.
        if ((mode & 0222) == 0) {
            if (!clearReadOnly)
                return Report(-EACCES, path, path, doThrow);
            mode |= 0200;
        }
    }
    const std::string dir = DirectoryPart(path, false, false, fs);
    std::string tmp;
    const char* bytes = reinterpret_cast<const char*>(buffer.Data());
    // An empty buffer may have a null pointer, for which an empty literal is used; the result is
    // an empty file.
    int err = dir.empty() ? ENOENT
                          : WriteTemp(fs, dir, FileNamePart(path),
                              std::string_view(bytes ? bytes : "", buffer.Size()), mode, tmp);
    if (err == 0) {
        err = fs.Rename(tmp, path);
        if (err != 0)
            (void)fs.RemoveFile(tmp);
    }
    // The new file is in place; a failed folder flush means it may not survive a crash.
    if (err == 0)
        err = fs.SyncDir(dir);
    return Report(-err, path, path, doThrow);
}

bool CopyFileTo(
    const std::string& from, const std::string& to, int overwrite, bool doThrow, kvoplatform::FileSystem& fs)
{
    const int32_t r = CopyOrMove(fs, from, to, overwrite, false);
    // The exception names the path at fault: for these two codes the target, otherwise the source.
    return Report(r, from, r == 704 || r == 708 ? to : from, doThrow);
}

bool MoveFileTo(
    const std::string& from, const std::string& to, int overwrite, bool doThrow, kvoplatform::FileSystem& fs)
{
    const int32_t r = CopyOrMove(fs, from, to, overwrite, true);
    return Report(r, from, r == 704 || (r == 708 && Exists(to, false, fs)) ? to : from, doThrow);
}

bool CopyTree(const std::string& from, const std::string& to, const std::string& mask, int overwrite,
    bool doThrow, kvoplatform::FileSystem& fs)
{
    return Tree(from, to, mask, overwrite, false, doThrow, fs);
}

bool MoveTree(const std::string& from, const std::string& to, const std::string& mask, int overwrite,
    bool doThrow, kvoplatform::FileSystem& fs)
{
    return Tree(from, to, mask, overwrite, true, doThrow, fs);
}

namespace {

// Checks source, folder, write access and space in this order before any file is changed, then
// hands over to the single-file functions, which do their own checks of the target.
bool IntoDirectory(const std::string& from, const std::string& directory, int overwrite, bool move,
    bool doThrow, kvoplatform::FileSystem& fs)
{
    kvoplatform::FileStat st;
    if (fs.Stat(from, st) != 0)
        return Report(705, from, from, doThrow);
    if (st.type == kvoplatform::FileType::Directory)
        return Report(712, from, from, doThrow);
    if (!IsDirectory(directory, false, fs))
        return Report(705, directory, directory, doThrow);
    if (!IsWritable(directory, fs))
        return Report(707, directory, directory, doThrow);
    int64_t available = 0, total = 0, free = 0;
    if (!FreeSpace(directory, available, total, free))
        return Report(707, directory, directory, doThrow);
    // A size beyond INT64_MAX is cut to it, so that the comparison stays between positive numbers.
    const int64_t needed = static_cast<int64_t>(std::min<uint64_t>(st.size, INT64_MAX));
    // Only a copy is measured against the free space, as a move within one file system is a rename
    // and needs none.
    if (!move && needed > available) {
        if (doThrow) {
            StrVector args;
            args.Append(directory).Append(SizeText(needed)).Append(SizeText(available));
            ThrowFile(706, args);
        }
        return false;
    }
    // The file keeps its name. A final slash is removed first, since the name part would otherwise
    // be empty and the target the folder itself.
    const std::string to = AddBackslash(directory) + FileNamePart(RemoveBackslash(from));
    return move ? MoveFileTo(from, to, overwrite, doThrow, fs) : CopyFileTo(from, to, overwrite, doThrow, fs);
}

} // namespace

bool CopyFileToDirectory(const std::string& from, const std::string& directory, int overwrite, bool doThrow,
    kvoplatform::FileSystem& fs)
{
    return IntoDirectory(from, directory, overwrite, false, doThrow, fs);
}

bool MoveFileToDirectory(const std::string& from, const std::string& directory, int overwrite, bool doThrow,
    kvoplatform::FileSystem& fs)
{
    return IntoDirectory(from, directory, overwrite, true, doThrow, fs);
}

// Creates an empty file and returns its name, so the name is already taken when the caller gets
// it; the caller must delete the file. An empty result means failure.
std::string TempFileName(const std::string& prefix, const std::string& extension, bool inTempDir, bool,
    bool doThrow, kvoplatform::FileSystem& fs)
{
    const std::string dir = inTempDir ? TempDirectory(doThrow, fs) : CurrentDirectory(doThrow, fs);
    if (dir.empty())
        return {};
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    // Two values from the random device fill the upper and lower halves of the 64-bit seed.
    std::mt19937_64 rng((uint64_t(seed()) << 32) ^ seed());
    int err = EEXIST;
    // Only a name that exists already is tried again, up to 100 times; any other error ends the
    // search at once.
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        std::string name = dir + prefix;
        // Eight letters are drawn from 62; the 1 taken off is the string's closing zero.
        for (int i = 0; i < 8; ++i)
            name += kLetters[rng() % (sizeof kLetters - 1)];
        // The extension goes after the random letters: a '.' in the prefix must not let
        // it replace them.
        if (!extension.empty() && extension != ".")
            name += extension[0] == '.' ? extension : "." + extension;
        kvoplatform::OpenMode mode;
        mode.write = true;
        // An exclusive create fails on an existing file, so two processes cannot both get the same
        // name. The mode 0600 below leaves the file to its owner alone.
        mode.create = mode.exclusive = true;
        std::unique_ptr<kvoplatform::RandomFile> file;
        err = fs.OpenFile(name, mode, 0600, file);
        if (err == 0) {
            // A file that could not be closed properly is removed and its error reported, not
            // retried under another name.
            if (const int closed = file->Close()) {
                (void)fs.RemoveFile(name);
                err = closed;
                break;
            }
            return name;
        }
    }
    if (doThrow)
        ThrowSys(err, dir + prefix);
    return {};
}

} // namespace kvoutils
