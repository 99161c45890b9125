// FileSystem::ReplaceAtomically: the one way a long-lived file is rewritten.

#include <cerrno>

#include "platform/FileSystem.h"

namespace kvoplatform {

namespace {

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A temporary file of the target's folder, removed on every path but the rename.
class TempFile {
public:
    TempFile(FileSystem& fs)
        : fs_(fs)
    {
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile()
    {
        file_.reset();
        if (!path_.empty())
            (void)fs_.RemoveFile(path_);
    }
    void Renamed() { path_.clear(); }

    std::string path_;
    std::unique_ptr<WritableFile> file_;

private:
    FileSystem& fs_;
};

// Every step up to and with the rename; the folder is not flushed.
int WriteAndRename(FileSystem& fs, const std::string& path, const std::string& dir,
    const std::function<int(WritableFile&)>& write, const ReplaceOptions& options, ReplaceStep& step)
{
    TempFile temp(fs);
    const std::string prefix = options.tempPrefix.empty() ? "." + BaseNameOf(path) + ".tmp-" : options.tempPrefix;
    step = ReplaceStep::CreateTemp;
    if (const int err = fs.CreateTempFile(dir, prefix, temp.path_, temp.file_))
        return err;
    step = ReplaceStep::Write;
    if (const int err = write(*temp.file_))
        return err;
    step = ReplaceStep::Sync;
    if (const int err = temp.file_->Sync())
        return err;
    step = ReplaceStep::Close;
    const int closed = temp.file_->Close();
    temp.file_.reset();
    if (closed != 0)
        return closed;
    if (options.setOwner) {
        step = ReplaceStep::SetOwner;
        FileStat made;
        if (fs.Stat(temp.path_, made) == 0 && (made.uid != options.uid || made.gid != options.gid)) {
            const int err = fs.SetOwner(temp.path_, options.uid, options.gid);
            if (err != 0 && err != EPERM && err != ENOSYS)
                return err;
        }
    }
    step = ReplaceStep::SetMode;
    if (const int err = fs.SetMode(temp.path_, options.mode))
        return err;
    step = ReplaceStep::Rename;
    if (const int err = fs.Rename(temp.path_, path))
        return err;
    temp.Renamed();
    step = ReplaceStep::None;
    return 0;
}

} // namespace

int FileSystem::ReplaceAtomically(
    const std::string& path, std::string_view bytes, const ReplaceOptions& options, ReplaceStep* failed)
{
    return ReplaceAtomically(path, [bytes](WritableFile& f) { return f.Append(bytes); }, options, failed);
}

int FileSystem::ReplaceAtomically(const std::string& path, const std::function<int(WritableFile&)>& write,
    const ReplaceOptions& options, ReplaceStep* failed)
{
    ReplaceStep ignored = ReplaceStep::None;
    ReplaceStep& step = failed ? *failed : ignored;
    const std::string dir = FolderOf(path);

    // What to put back should the folder flush fail after the rename.
    step = ReplaceStep::ReadOld;
    std::string old;
    FileStat oldStat;
    const int readErr = ReadFile(path, old, &oldStat);
    if (readErr != 0 && readErr != ENOENT)
        return readErr;
    const bool existed = readErr == 0;

    if (const int err = WriteAndRename(*this, path, dir, write, options, step))
        return err;
    step = ReplaceStep::SyncDir;
    const int err = SyncDir(dir);
    if (err == 0) {
        step = ReplaceStep::None;
        return 0;
    }
    // The new content is visible but the caller is told the write failed: put the old
    // state back so that what is stored matches what was reported.
    if (existed) {
        ReplaceOptions back = options;
        back.mode = oldStat.mode & 07777;
        back.setOwner = true;
        back.uid = oldStat.uid;
        back.gid = oldStat.gid;
        ReplaceStep ignoredStep = ReplaceStep::None;
        if (WriteAndRename(*this, path, dir, [&old](WritableFile& f) { return f.Append(old); }, back, ignoredStep)
            == 0)
            (void)SyncDir(dir);
    } else if (RemoveFile(path) == 0) {
        (void)SyncDir(dir);
    }
    return err;
}

} // namespace kvoplatform
