#include "platform/Registry.h"

#include <cerrno>
#include <system_error>

namespace kvoplatform {

namespace {

constexpr uint32_t kHiveMode = 0644;
constexpr uint32_t kFolderMode = 0755;

std::shared_ptr<const RegHive> EmptyHive()
{
    static const auto empty = std::make_shared<const RegHive>();
    return empty;
}

} // namespace

FileRegistry::FileRegistry(std::string path, FileSystem& fs)
    : path_(std::move(path))
    , fs_(fs)
{
    const std::size_t slash = path_.find_last_of('/');
    if (slash == std::string::npos)
        dir_ = ".";
    else if (slash == 0)
        dir_ = "/";
    else
        dir_ = path_.substr(0, slash);
}

FileRegistry::~FileRegistry() = default;

RegError FileRegistry::IoFailure(int err, const std::string& what) const
{
    RegError e;
    e.status = RegStatus::IoError;
    e.sysError = err;
    e.file = path_;
    e.message = what + ": " + std::generic_category().message(err);
    return e;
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

RegStatus FileRegistry::Snapshot(std::shared_ptr<const RegHive>& hive, RegError& error)
{
    std::lock_guard<std::mutex> lock(cacheMu_);
    FileStat st;
    int err = fs_.Stat(path_, st);
    if (err == 0 && cache_.valid && cache_.exists && cache_.stat.SameVersion(st)) {
        if (!cache_.hive) {
            error = ParseFailure(cache_.parseError);
            return error.status;
        }
        hive = cache_.hive;
        return RegStatus::Ok;
    }
    std::string text;
    if (err == 0)
        err = fs_.ReadFile(path_, text, &st);
    if (err == ENOENT) {
        cache_ = Cached();
        cache_.valid = true;
        cache_.hive = EmptyHive();
        hive = cache_.hive;
        return RegStatus::Ok;
    }
    if (err != 0) {
        cache_ = Cached();
        error = IoFailure(err, "cannot read the hive");
        return error.status;
    }
    auto parsed = std::make_shared<RegHive>();
    RegParseError pe;
    const bool ok = ParseHive(text, *parsed, pe);
    cache_.valid = true;
    cache_.exists = true;
    cache_.stat = st;
    cache_.text = std::move(text);
    cache_.hive = ok ? std::move(parsed) : nullptr;
    cache_.parseError = pe;
    if (!ok) {
        error = ParseFailure(pe);
        return error.status;
    }
    hive = cache_.hive;
    return RegStatus::Ok;
}

RegStatus FileRegistry::Update(const Change& change, RegError& error)
{
    if (const int err = fs_.CreateDirs(dir_, kFolderMode)) {
        error = IoFailure(err, "cannot create the folder " + dir_);
        return error.status;
    }
    std::unique_ptr<FileLock> fileLock;
    if (const int err = fs_.LockFile(path_ + ".lock", true, fileLock)) {
        error = IoFailure(err, "cannot lock " + path_ + ".lock");
        return error.status;
    }

    // Under the lock no other writer is busy, so a temporary file still present was left
    // by a writer that died; clearing them is best effort.
    std::vector<std::string> names;
    if (fs_.ListDir(dir_, names) == 0) {
        const std::string prefix = "." + BaseName() + ".tmp-";
        for (const std::string& name : names)
            if (name.rfind(prefix, 0) == 0)
                (void)fs_.RemoveFile(dir_ + "/" + name);
    }

    // Under the lock, the newest text decides; the cache only saves a parse when that text
    // is the one it holds.
    std::string oldText;
    FileStat st;
    bool exists = true;
    int err = fs_.ReadFile(path_, oldText, &st);
    if (err == ENOENT) {
        exists = false;
        oldText.clear();
    } else if (err != 0) {
        error = IoFailure(err, "cannot read the hive");
        return error.status;
    }
    RegHive hive;
    {
        std::lock_guard<std::mutex> lock(cacheMu_);
        const bool cachedSame = cache_.valid && cache_.exists == exists && cache_.text == oldText;
        if (cachedSame && cache_.hive) {
            hive.root = cache_.hive->root;
        } else if (cachedSame && exists) {
            error = ParseFailure(cache_.parseError);
            return error.status;
        } else if (exists) {
            RegParseError pe;
            if (!ParseHive(oldText, hive, pe)) {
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
    const RegStatus status = change(hive, changed);
    if (status != RegStatus::Ok) {
        error.status = status;
        error.file = path_;
        return status;
    }
    if (!changed)
        return RegStatus::Ok;

    std::string text = WriteHive(hive);
    std::string step;
    if (const int werr = Store(text, exists, oldText, step)) {
        std::lock_guard<std::mutex> lock(cacheMu_);
        cache_ = Cached();
        error = IoFailure(werr, step);
        return error.status;
    }
    std::lock_guard<std::mutex> lock(cacheMu_);
    cache_ = Cached();
    if (fs_.Stat(path_, st) == 0) {
        cache_.valid = true;
        cache_.exists = true;
        cache_.stat = st;
        cache_.text = std::move(text);
        cache_.hive = std::make_shared<const RegHive>(std::move(hive));
    }
    return RegStatus::Ok;
}

std::string FileRegistry::BaseName() const
{
    const std::size_t slash = path_.find_last_of('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

int FileRegistry::WriteReplace(const std::string& text, std::string& step)
{
    std::string tmp;
    std::unique_ptr<WritableFile> file;
    if (const int err = fs_.CreateTempFile(dir_, "." + BaseName() + ".tmp-", tmp, file)) {
        step = "cannot create a temporary file in " + dir_;
        return err;
    }
    auto fail = [&](int err, const char* what) {
        file.reset();
        (void)fs_.RemoveFile(tmp);
        step = std::string(what) + " " + tmp;
        return err;
    };
    if (const int err = file->Append(text))
        return fail(err, "cannot write");
    if (const int err = file->Sync())
        return fail(err, "cannot sync");
    if (const int err = file->Close())
        return fail(err, "cannot close");
    if (const int err = fs_.SetMode(tmp, kHiveMode))
        return fail(err, "cannot set the mode of");
    if (const int err = fs_.Rename(tmp, path_))
        return fail(err, "cannot rename over the hive");
    return 0;
}

int FileRegistry::Store(
    const std::string& text, bool oldExists, const std::string& oldText, std::string& step)
{
    if (const int err = WriteReplace(text, step))
        return err;
    const int err = fs_.SyncDir(dir_);
    if (err == 0)
        return 0;
    step = "cannot sync the folder " + dir_;
    // The new text is visible but the caller is told the change failed: put the old one
    // back so that what is stored matches what was reported.
    std::string ignored;
    if (oldExists) {
        if (WriteReplace(oldText, ignored) == 0)
            (void)fs_.SyncDir(dir_);
    } else if (fs_.RemoveFile(path_) == 0) {
        (void)fs_.SyncDir(dir_);
    }
    return err;
}

} // namespace kvoplatform
