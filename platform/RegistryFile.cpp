/*
 * Keeps a registry hive in one text file: readers get a shared parsed view of it, and writers
 * replace the file as a whole. Snapshot compares the file's stat with the cached one and reads and
 * parses again unless they match. Update follows links, takes a lock file beside the real hive,
 * reads the current text, lets the caller's change edit a parsed hive, and hands the new text to
 * Store for an atomic replace. Both share one cache under cacheMu_, while the lock file orders the
 * writers, so Update must read after it holds the lock.
 */
#include "platform/Registry.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <system_error>

namespace kvoplatform {

namespace {

constexpr uint32_t kHiveMode = 0644;
constexpr uint32_t kFolderMode = 0755;
// The lock file grants its group no more than the hive, and others nothing: whoever may
// open it may hold it.
constexpr uint32_t kLockModeMask = 0660;
constexpr int64_t kDefaultLockWaitSeconds = 10;

// Callers share one immutable empty hive, created on the first call.
std::shared_ptr<const RegHive> EmptyHive()
{
    static const auto empty = std::make_shared<const RegHive>();
    return empty;
}


// Works on the text alone: "a/b" gives "a", "/hive" gives "/", and a bare "hive" gives ".", so the
// result can always be used as a folder.
std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// The variable is in seconds and may hold a fraction: "2.5" gives 2500 ms. Unset, empty,
// malformed, negative or longer than a day falls back to 10000 ms.
int64_t DefaultHiveLockWaitMs()
{
    const char* env = std::getenv("KVO_REGISTRY_LOCK_WAIT");
    if (!env || !*env)
        return kDefaultLockWaitSeconds * 1000;
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(env, &end);
    // Written as !(seconds >= 0) so that NaN, for which every comparison is false, is refused too.
    // The end check refuses trailing text such as "5s".
    if (errno != 0 || *end != '\0' || !(seconds >= 0) || seconds > 86400.0)
        return kDefaultLockWaitSeconds * 1000;
    return static_cast<int64_t>(seconds * 1000.0);
}

FileRegistry::FileRegistry(std::string path, FileSystem& fs)
    : path_(std::move(path))
    , fs_(fs)
    , lockWaitMs_(DefaultHiveLockWaitMs())
{
    dir_ = FolderOf(path_);
}

FileRegistry::~FileRegistry() = default;

// The error names path_, the path this object was given, even when the failing call worked on a
// link's target; the detail belongs in what.
RegError FileRegistry::IoFailure(int err, const std::string& what) const
{
    RegError e;
    e.status = RegStatus::IoError;
    e.sysError = err;
    e.file = path_;
    e.message = what + ": " + std::generic_category().message(err);
    return e;
}

// EFBIG and EINVAL from the bounded read get their own wording, because the system's text for them
// would not tell the user what is wrong with the hive.
RegError FileRegistry::ReadFailure(int err) const
{
    if (err == EFBIG) {
        RegError e = IoFailure(err, "");
        e.message = "the hive is larger than " + std::to_string(kRegMaxHiveBytes >> 20)
            + " MiB, the most a hive may hold";
        return e;
    }
    if (err == EINVAL) {
        RegError e = IoFailure(err, "");
        e.message = "the hive is not a regular file";
        return e;
    }
    return IoFailure(err, "cannot read the hive");
}

RegError FileRegistry::ParseFailure(const RegParseError& pe) const
{
    RegError e;
    e.status = RegStatus::BadHive;
    e.file = path_;
    e.line = pe.line;
    e.message = pe.message;
    return e;
}

// The mutex is held through reading and parsing, so threads that arrive together after a change
// wait for one parse and then share its result.
RegStatus FileRegistry::Snapshot(std::shared_ptr<const RegHive>& hive, RegError& error)
{
    std::lock_guard<std::mutex> lock(cacheMu_);
    FileStat st;
    int err = fs_.Stat(path_, st);
    // A remembered parse failure is answered from the cache as well, so a broken hive is not
    // parsed again until its stat changes.
    if (err == 0 && cache_.valid && cache_.exists && cache_.stat.SameVersion(st)) {
        if (!cache_.hive) {
            error = ParseFailure(cache_.parseError);
            return error.status;
        }
        hive = cache_.hive;
        return RegStatus::Ok;
    }
    std::string text;
    // The read fills st again, so the stat kept in the cache comes from the read and not from the
    // earlier Stat, between which the file may have been replaced.
    if (err == 0)
        err = fs_.ReadFileBounded(path_, kRegMaxHiveBytes, text, &st);
    // A missing file is an empty hive, not an error. This also covers a file that vanishes between
    // Stat and the read.
    if (err == ENOENT) {
        cache_ = Cached();
        cache_.valid = true;
        cache_.hive = EmptyHive();
        hive = cache_.hive;
        return RegStatus::Ok;
    }
    if (err != 0) {
        // Forget what was cached, so that the next call tries the file again.
        cache_ = Cached();
        error = ReadFailure(err);
        return error.status;
    }
    auto parsed = std::make_shared<RegHive>();
    RegParseError pe;
    const bool ok = ParseHive(text, *parsed, pe);
    cache_.valid = true;
    cache_.exists = true;
    cache_.stat = st;
    cache_.text = std::move(text);
    // A null hive in a valid cache marks text that did not parse; parseError then says why.
    cache_.hive = ok ? std::move(parsed) : nullptr;
    cache_.parseError = pe;
    if (!ok) {
        error = ParseFailure(pe);
        return error.status;
    }
    hive = cache_.hive;
    return RegStatus::Ok;
}

// The file lock is held from before the read until the return, so no other writer using the lock
// can slip in between reading the old text and replacing it.
RegStatus FileRegistry::Update(const Change& change, RegError& error)
{
    // A hive reached through a symbolic link is changed where the link finally leads; the
    // link stays as it is.
    Target target;
    if (const int err = fs_.ResolveLinks(path_, target.path)) {
        error = IoFailure(err, "cannot follow the links of " + path_);
        return error.status;
    }
    target.dir = FolderOf(target.path);
    target.base = BaseNameOf(target.path);
    if (const int err = fs_.CreateDirs(target.dir, kFolderMode)) {
        error = IoFailure(err, "cannot create the folder " + target.dir);
        return error.status;
    }
    FileStat before;
    // This answer only picks the mode of the lock file; whether the hive exists is decided by the
    // read under the lock. A new hive's 0644 masked with 0660 gives a 0640 lock file.
    const bool existed = fs_.Stat(target.path, before) == 0;
    const uint32_t hiveMode = existed ? (before.mode & 0777) : kHiveMode;
    const std::string lockPath = target.path + ".lock";
    std::unique_ptr<FileLock> fileLock;
    if (const int err = fs_.LockFileTimed(lockPath, hiveMode & kLockModeMask, lockWaitMs_, fileLock)) {
        if (err != ETIMEDOUT) {
            error = IoFailure(err, "cannot lock " + lockPath);
            return error.status;
        }
        std::string holder;
        if (fs_.LockHolder(lockPath, holder) != 0)
            holder = "another program";
        char waited[32];
        // %g drops needless zeros: 10000 ms prints as 10 and 2500 ms as 2.5.
        std::snprintf(waited, sizeof waited, "%g", static_cast<double>(lockWaitMs_) / 1000.0);
        error = IoFailure(err, "");
        error.message = "the lock file " + lockPath + " is held by " + holder + "; gave up after " + waited
            + " s (setting KVO_REGISTRY_LOCK_WAIT)";
        return error.status;
    }

    // Under the lock no other writer is busy, so a temporary file still present was left
    // by a writer that died; clearing them is best effort.
    std::vector<std::string> names;
    if (fs_.ListDir(target.dir, names) == 0) {
        // The prefix includes the hive's own name, so temporary files of other hives in the same
        // folder stay untouched. It must agree with the names used by the atomic replace.
        const std::string prefix = "." + target.base + ".tmp-";
        for (const std::string& name : names)
            if (name.rfind(prefix, 0) == 0)
                (void)fs_.RemoveFile(target.dir + "/" + name);
    }

    // Under the lock, the newest text decides; the cache only saves a parse when that text
    // is the one it holds.
    std::string oldText;
    FileStat st;
    bool exists = true;
    int err = fs_.ReadFileBounded(target.path, kRegMaxHiveBytes, oldText, &st);
    if (err == ENOENT) {
        exists = false;
        oldText.clear();
    } else if (err != 0) {
        error = ReadFailure(err);
        return error.status;
    }
    // An existing hive keeps its mode, owner and group; a new one gets the documented mode.
    target.mode = exists ? (st.mode & 07777) : kHiveMode;
    target.keepOwner = exists;
    target.uid = st.uid;
    target.gid = st.gid;
    RegHive hive;
    {
        std::lock_guard<std::mutex> lock(cacheMu_);
        // Compares the whole text, not the stat. A missing file matches a cached missing file, as
        // both texts are empty; with no match and no file, the hive simply stays empty.
        const bool cachedSame = cache_.valid && cache_.exists == exists && cache_.text == oldText;
        if (cachedSame && cache_.hive) {
            hive.root = cache_.hive->root;
            hive.trailing = cache_.hive->trailing;
        } else if (cachedSame && exists) {
            error = ParseFailure(cache_.parseError);
            return error.status;
        } else if (exists) {
            RegParseError pe;
            if (!ParseHive(oldText, hive, pe)) {
                // Remember the failure together with its text, so that neither Snapshot nor the
                // next Update has to parse the same text again.
                cache_ = Cached();
                cache_.valid = true;
                cache_.exists = true;
                cache_.stat = st;
                cache_.text = oldText;
                cache_.parseError = pe;
                error = ParseFailure(pe);
                return error.status;
            }
        }
    }

    bool changed = false;
    // Runs under the file lock but without cacheMu_, so Snapshot in other threads is not held up
    // by a slow change.
    const RegStatus status = change(hive, changed);
    if (status != RegStatus::Ok) {
        error.status = status;
        error.file = path_;
        return status;
    }
    // Without a change the file is not rewritten and keeps its stat, so cached views remain valid.
    if (!changed)
        return RegStatus::Ok;

    std::string text = WriteHive(hive);
    std::string step;
    if (const int werr = Store(target, text, step)) {
        std::lock_guard<std::mutex> lock(cacheMu_);
        // After a failed replace it is not certain which text is on disk, so the next reader must
        // look for itself.
        cache_ = Cached();
        error = IoFailure(werr, step);
        return error.status;
    }
    std::lock_guard<std::mutex> lock(cacheMu_);
    cache_ = Cached();
    // Uses path_, as Snapshot does, so that the two stats can be compared. If this fails the
    // update still counts as done; only the cache stays empty.
    if (fs_.Stat(path_, st) == 0) {
        cache_.valid = true;
        cache_.exists = true;
        cache_.stat = st;
        cache_.text = std::move(text);
        cache_.hive = std::make_shared<const RegHive>(std::move(hive));
    }
    return RegStatus::Ok;
}

// Returns the error of the replace and puts into step the words for the stage that failed, which
// Update turns into the message. A new ReplaceStep needs a case here, or step stays empty.
int FileRegistry::Store(const Target& target, const std::string& text, std::string& step)
{
    ReplaceOptions options;
    options.mode = target.mode;
    options.setOwner = target.keepOwner;
    options.uid = target.uid;
    options.gid = target.gid;
    ReplaceStep failed = ReplaceStep::None;
    const int err = fs_.ReplaceAtomically(target.path, text, options, &failed);
    switch (failed) {
    case ReplaceStep::None:
        break;
    case ReplaceStep::ReadOld:
        step = "cannot read the hive " + target.path;
        break;
    case ReplaceStep::CreateTemp:
        step = "cannot create a temporary file in " + target.dir;
        break;
    case ReplaceStep::Write:
        step = "cannot write " + target.dir + "/." + target.base + ".tmp-";
        break;
    case ReplaceStep::Sync:
        step = "cannot sync " + target.dir + "/." + target.base + ".tmp-";
        break;
    case ReplaceStep::Close:
        step = "cannot close " + target.dir + "/." + target.base + ".tmp-";
        break;
    case ReplaceStep::SetOwner:
        step = "cannot set the owner of " + target.dir + "/." + target.base + ".tmp-";
        break;
    case ReplaceStep::SetMode:
        step = "cannot set the mode of " + target.dir + "/." + target.base + ".tmp-";
        break;
    case ReplaceStep::Rename:
        step = "cannot rename over the hive " + target.path;
        break;
    case ReplaceStep::SyncDir:
        step = "cannot sync the folder " + target.dir;
        break;
    }
    return err;
}

} // namespace kvoplatform
