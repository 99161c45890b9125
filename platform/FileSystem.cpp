/*
 * Holds the default bodies of the file-system interface, a wrapper that forwards calls to its
 * target, and a wrapper that injects faults. An operation the fault injector overrides first goes
 * through Hit, which counts it and decides whether it fails, and only then on through
 * FileSystemWrapper to the target. Files it opens are wrapped as well and report to the same Hit,
 * so one countdown spans the file system and its files. Those files keep a reference to the
 * injector, which must therefore outlive them.
 */
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace kvoplatform {

WritableFile::~WritableFile() = default;

int RandomFile::NextData(uint64_t offset, uint64_t& data)
{
    // Giving back the offset itself makes the whole file look like data, so a caller that skips
    // holes merely reads their zeros as well.
    data = offset;
    return 0;
}

// Feeds one zero buffer to Append in pieces of at most 64 KiB: 150000 bytes go out as 65536, 65536
// and 18928. If a piece fails, the earlier ones stay written.
int WritableFile::AppendZeros(uint64_t n)
{
    static constexpr size_t kPiece = 64 * 1024;
    // The minimum is taken in 64 bits before narrowing, so a huge n is not cut where size_t is
    // smaller. With n 0 the buffer is empty and the loop does not run.
    const std::vector<char> zeros(static_cast<size_t>(std::min<uint64_t>(n, kPiece)));
    while (n > 0) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, kPiece));
        if (const int err = Append(std::string_view(zeros.data(), piece)))
            return err;
        n -= piece;
    }
    return 0;
}
FileLock::~FileLock() = default;
FileSystem::~FileSystem() = default;

// Polls LockFile without blocking until it gets the lock, fails for another reason or runs out of
// time. LockFile takes no mode, so the mode argument is ignored here.
int FileSystem::LockFileTimed(
    const std::string& path, uint32_t, int64_t waitMs, std::unique_ptr<FileLock>& lock)
{
    if (waitMs < 0)
        return LockFile(path, true, lock);
    // The steady clock keeps the wait the right length when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const int err = LockFile(path, false, lock);
        // Only a taken lock is worth another try; success and any other error end the wait. As the
        // try comes before the look at the clock, waitMs 0 still gets one.
        if (err != EWOULDBLOCK)
            return err;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return ETIMEDOUT;
        // The sleep is cut to the time left, so the last try falls at about the deadline. With
        // waitMs 10 the sleeps are roughly 1, 2, 4 and 3 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        // Doubling keeps short waits quick and long ones cheap: 1, 2, 4, 8, 16, 32, then 50 ms
        // from there on.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

int FileSystem::ReadFileBounded(const std::string& path, uint64_t maxBytes, std::string& data, FileStat* st)
{
    FileStat before;
    if (const int err = Stat(path, before))
        return err;
    // Checked before ReadFile is called, since reading a pipe or a device may block or never end.
    if (!before.regular)
        return EINVAL;
    if (before.size > maxBytes)
        return EFBIG;
    // Reading into a local string leaves the caller's data untouched on failure. st gets no such
    // care: it may be filled even when EFBIG follows.
    std::string read;
    if (const int err = ReadFile(path, read, st))
        return err;
    // The file may have grown between Stat and ReadFile, so the limit is applied again to what was
    // really read.
    if (read.size() > maxBytes)
        return EFBIG;
    data.swap(read);
    return 0;
}

int FileSystem::SyncFile(const std::string&)
{
    return ENOSYS;
}

int FileSystem::LockHolder(const std::string&, std::string&)
{
    return ENOENT;
}

int FileSystem::ResolveLinks(const std::string& path, std::string& resolved)
{
    resolved = path;
    return 0;
}

int FileSystem::SetOwner(const std::string&, uint32_t, uint32_t)
{
    return ENOSYS;
}

// ---- FileSystemWrapper

int FileSystemWrapper::ReadFile(const std::string& path, std::string& data, FileStat* st)
{
    return target_.ReadFile(path, data, st);
}
int FileSystemWrapper::Stat(const std::string& path, FileStat& st)
{
    return target_.Stat(path, st);
}
int FileSystemWrapper::CreateDirs(const std::string& dir, uint32_t mode)
{
    return target_.CreateDirs(dir, mode);
}
int FileSystemWrapper::CreateTempFile(
    const std::string& dir, const std::string& prefix, std::string& path, std::unique_ptr<WritableFile>& file)
{
    return target_.CreateTempFile(dir, prefix, path, file);
}
int FileSystemWrapper::SetMode(const std::string& path, uint32_t mode)
{
    return target_.SetMode(path, mode);
}
int FileSystemWrapper::Rename(const std::string& from, const std::string& to)
{
    return target_.Rename(from, to);
}
int FileSystemWrapper::SyncDir(const std::string& dir)
{
    return target_.SyncDir(dir);
}
int FileSystemWrapper::RemoveFile(const std::string& path)
{
    return target_.RemoveFile(path);
}
int FileSystemWrapper::LockFile(const std::string& path, bool wait, std::unique_ptr<FileLock>& lock)
{
    return target_.LockFile(path, wait, lock);
}
int FileSystemWrapper::ListDir(const std::string& dir, std::vector<std::string>& names)
{
    return target_.ListDir(dir, names);
}
int FileSystemWrapper::ReadFileBounded(
    const std::string& path, uint64_t maxBytes, std::string& data, FileStat* st)
{
    // FileSystem has a body for this call, but it must be forwarded all the same: the inherited
    // one would run on top of this wrapper's Stat and ReadFile and bypass the target's own
    // version.
    return target_.ReadFileBounded(path, maxBytes, data, st);
}
int FileSystemWrapper::LockFileTimed(
    const std::string& path, uint32_t mode, int64_t waitMs, std::unique_ptr<FileLock>& lock)
{
    // Forwarding also keeps the mode, which the inherited polling version would drop.
    return target_.LockFileTimed(path, mode, waitMs, lock);
}
int FileSystemWrapper::LockHolder(const std::string& path, std::string& holder)
{
    // Left to the base class, this would answer ENOENT even when the target can name the holder.
    return target_.LockHolder(path, holder);
}
int FileSystemWrapper::ResolveLinks(const std::string& path, std::string& resolved)
{
    return target_.ResolveLinks(path, resolved);
}
int FileSystemWrapper::SetOwner(const std::string& path, uint32_t uid, uint32_t gid)
{
    return target_.SetOwner(path, uid, gid);
}
int FileSystemWrapper::SyncFile(const std::string& path)
{
    return target_.SyncFile(path);
}

int FileSystemWrapper::CurrentDir(std::string& dir)
{
    return target_.CurrentDir(dir);
}

int FileSystemWrapper::ChangeDir(const std::string& dir)
{
    return target_.ChangeDir(dir);
}

int FileSystemWrapper::Lstat(const std::string& path, FileStat& st)
{
    return target_.Lstat(path, st);
}

int FileSystemWrapper::MakeDir(const std::string& dir, uint32_t mode)
{
    return target_.MakeDir(dir, mode);
}

int FileSystemWrapper::RemoveDir(const std::string& dir)
{
    return target_.RemoveDir(dir);
}

int FileSystemWrapper::FreeSpace(const std::string& dir, uint64_t& available, uint64_t& total, uint64_t& free)
{
    return target_.FreeSpace(dir, available, total, free);
}

int FileSystemWrapper::SetTimes(const std::string& path, int64_t atimeNs, int64_t mtimeNs)
{
    return target_.SetTimes(path, atimeNs, mtimeNs);
}

int FileSystemWrapper::OpenFile(const std::string& path, const OpenMode& mode, uint32_t perm,
    std::unique_ptr<RandomFile>& file)
{
    return target_.OpenFile(path, mode, perm, file);
}

int FileSystemWrapper::RenameNoReplace(const std::string& from, const std::string& to)
{
    return target_.RenameNoReplace(from, to);
}

RandomFile::~RandomFile() = default;

// ---- FaultyFileSystem

namespace {

// The writable file that FaultyFileSystem::CreateTempFile hands out. It owns the real file but
// only refers to the file system that counts its calls.
class FaultyWritableFile : public WritableFile {
public:
    FaultyWritableFile(FaultyFileSystem& fs, std::unique_ptr<WritableFile> target)
        : fs_(fs)
        , target_(std::move(target))
    {
    }

    int Append(std::string_view data) override
    {
        // An injected failure still writes the first half, rounded down: of 5 bytes, 2 arrive. The
        // result of that write is dropped because the injected error is the one to report.
        if (const int err = fs_.Hit(FsOp::Append)) {
            (void)target_->Append(data.substr(0, data.size() / 2));
            return err;
        }
        return target_->Append(data);
    }
    // The inherited version would call Append once per piece, so 150000 zeros would count as three
    // calls. Going straight to the target counts the request once and lets the target use its own
    // way of adding zeros.
    int AppendZeros(uint64_t n) override
    {
        if (const int err = fs_.Hit(FsOp::Append)) {
            (void)target_->AppendZeros(n / 2);
            return err;
        }
        return target_->AppendZeros(n);
    }
    int Sync() override
    {
        if (const int err = fs_.Hit(FsOp::Sync))
            return err;
        // Skipping is looked at only after Hit, so an armed Sync fault strikes even while flushes
        // are being skipped.
        return fs_.SkippingSyncs() ? 0 : target_->Sync();
    }
    int Close() override
    {
        // The descriptor is released even when the close is reported as failed.
        const int err = fs_.Hit(FsOp::Close);
        const int real = target_->Close();
        // The injected error wins over the real one, so the caller sees the errno that was armed.
        return err ? err : real;
    }

private:
    FaultyFileSystem& fs_;
    std::unique_ptr<WritableFile> target_;
};

// The same scheme for files opened for positional access. Its operations have their own FsOp
// values, so a fault armed for Close does not strike here, where closing counts as CloseFile.
class FaultyRandomFile : public RandomFile {
public:
    FaultyRandomFile(FaultyFileSystem& fs, std::unique_ptr<RandomFile> target)
        : fs_(fs)
        , target_(std::move(target))
    {
    }

    int ReadAt(uint64_t offset, char* data, size_t n, size_t& got) override
    {
        if (const int err = fs_.Hit(FsOp::ReadAt))
            return err;
        return target_->ReadAt(offset, data, n, got);
    }
    int WriteAt(uint64_t offset, std::string_view data) override
    {
        // Half of the data lands at the requested offset, leaving the torn write a caller has to
        // cope with.
        if (const int err = fs_.Hit(FsOp::WriteAt)) {
            (void)target_->WriteAt(offset, data.substr(0, data.size() / 2));
            return err;
        }
        return target_->WriteAt(offset, data);
    }
    int Size(uint64_t& size) override
    {
        if (const int err = fs_.Hit(FsOp::FileSize))
            return err;
        return target_->Size(size);
    }
    int NextData(uint64_t offset, uint64_t& data) override
    {
        if (const int err = fs_.Hit(FsOp::NextData))
            return err;
        // Forwarded so that the target's knowledge of holes is kept; the inherited version would
        // report none.
        return target_->NextData(offset, data);
    }
    int Truncate(uint64_t size) override
    {
        if (const int err = fs_.Hit(FsOp::Truncate))
            return err;
        return target_->Truncate(size);
    }
    int Lock(uint64_t offset, uint64_t length, bool exclusive) override
    {
        // Asked before the real call, which may block: an injected failure returns at once with
        // nothing locked.
        if (const int err = fs_.Hit(FsOp::LockRange))
            return err;
        return target_->Lock(offset, length, exclusive);
    }
    int Unlock(uint64_t offset, uint64_t length) override
    {
        // When this fails the real range stays locked, until a later Unlock or the close.
        if (const int err = fs_.Hit(FsOp::UnlockRange))
            return err;
        return target_->Unlock(offset, length);
    }
    int Close() override
    {
        const int err = fs_.Hit(FsOp::CloseFile);
        const int real = target_->Close();
        return err ? err : real;
    }

private:
    FaultyFileSystem& fs_;
    std::unique_ptr<RandomFile> target_;
};

} // namespace

int FaultyFileSystem::RenameNoReplace(const std::string& from, const std::string& to)
{
    if (const int err = Hit(FsOp::RenameNoReplace))
        return err;
    return FileSystemWrapper::RenameNoReplace(from, to);
}

int FaultyFileSystem::OpenFile(const std::string& path, const OpenMode& mode, uint32_t perm,
    std::unique_ptr<RandomFile>& file)
{
    if (const int err = Hit(FsOp::OpenFile))
        return err;
    // Opened into a local pointer, so the caller's file is set only after a successful open, and
    // then to the wrapped one.
    std::unique_ptr<RandomFile> real;
    if (const int err = FileSystemWrapper::OpenFile(path, mode, perm, real))
        return err;
    file = std::make_unique<FaultyRandomFile>(*this, std::move(real));
    return 0;
}

// Replaces whatever was armed before and forgets an earlier strike. The countdown is separate from
// the call counts, so calls made before arming do not matter. An nth of 0 or less arms nothing.
void FaultyFileSystem::Arm(FsOp op, int nth, int error, bool persistent)
{
    armedOp_ = op;
    countdown_ = nth;
    error_ = error;
    persistent_ = persistent;
    struck_ = false;
}

// Leaves struck_ alone, so Struck can still be asked afterwards.
void FaultyFileSystem::Disarm()
{
    countdown_ = 0;
    persistent_ = false;
}

int FaultyFileSystem::Calls(FsOp op) const
{
    // The enum value is the array index. The array is sized from FsOp::NextData, so that must
    // remain the last enumerator.
    return calls_[static_cast<int>(op)];
}

// Clears only the counts; an armed fault and its countdown carry on.
void FaultyFileSystem::ResetCounts()
{
    for (int& c : calls_)
        c = 0;
}

// Arm(FsOp::Rename, 3, EIO) lets two renames pass, taking the countdown from 3 to 1, and the third
// returns EIO. A single fault then sets the countdown to 0; a persistent one leaves it at 1, so
// later renames fail too.
int FaultyFileSystem::Hit(FsOp op)
{
    ++calls_[static_cast<int>(op)];
    // The slot of Any serves as the total. Counting comes before the fault check, so failed calls
    // are included.
    ++calls_[static_cast<int>(FsOp::Any)];
    // Calls of other operations do not move the countdown, unless the fault is armed for Any.
    if (countdown_ <= 0 || (armedOp_ != FsOp::Any && armedOp_ != op))
        return 0;
    if (countdown_ > 1) {
        --countdown_;
        return 0;
    }
    struck_ = true;
    if (!persistent_)
        countdown_ = 0;
    return error_;
}

// The pattern of the overrides below: an injected error returns before the target is called, so
// nothing happens on disk and the output arguments stay as the caller left them.
int FaultyFileSystem::ReadFile(const std::string& path, std::string& data, FileStat* st)
{
    if (const int err = Hit(FsOp::ReadFile))
        return err;
    return FileSystemWrapper::ReadFile(path, data, st);
}

int FaultyFileSystem::Stat(const std::string& path, FileStat& st)
{
    if (const int err = Hit(FsOp::Stat))
        return err;
    return FileSystemWrapper::Stat(path, st);
}

int FaultyFileSystem::CreateDirs(const std::string& dir, uint32_t mode)
{
    if (const int err = Hit(FsOp::CreateDirs))
        return err;
    return FileSystemWrapper::CreateDirs(dir, mode);
}

int FaultyFileSystem::CreateTempFile(
    const std::string& dir, const std::string& prefix, std::string& path, std::unique_ptr<WritableFile>& file)
{
    if (const int err = Hit(FsOp::CreateTempFile))
        return err;
    std::unique_ptr<WritableFile> real;
    const int err = FileSystemWrapper::CreateTempFile(dir, prefix, path, real);
    // Only a file that was really created is wrapped; otherwise the caller's pointer is left as it
    // was.
    if (err == 0)
        file = std::make_unique<FaultyWritableFile>(*this, std::move(real));
    return err;
}

int FaultyFileSystem::SetMode(const std::string& path, uint32_t mode)
{
    if (const int err = Hit(FsOp::SetMode))
        return err;
    return FileSystemWrapper::SetMode(path, mode);
}

int FaultyFileSystem::Rename(const std::string& from, const std::string& to)
{
    if (const int err = Hit(FsOp::Rename))
        return err;
    return FileSystemWrapper::Rename(from, to);
}

int FaultyFileSystem::SyncDir(const std::string& dir)
{
    if (const int err = Hit(FsOp::SyncDir))
        return err;
    // As with Sync on a file, an armed fault takes precedence over skipping.
    return skipSyncs_ ? 0 : FileSystemWrapper::SyncDir(dir);
}

int FaultyFileSystem::RemoveFile(const std::string& path)
{
    if (const int err = Hit(FsOp::RemoveFile))
        return err;
    return FileSystemWrapper::RemoveFile(path);
}

int FaultyFileSystem::LockFile(const std::string& path, bool wait, std::unique_ptr<FileLock>& lock)
{
    if (const int err = Hit(FsOp::LockFile))
        return err;
    // The lock is passed on unwrapped: its release happens in a destructor and has no result that
    // could be made to fail.
    return FileSystemWrapper::LockFile(path, wait, lock);
}

int FaultyFileSystem::ListDir(const std::string& dir, std::vector<std::string>& names)
{
    if (const int err = Hit(FsOp::ListDir))
        return err;
    return FileSystemWrapper::ListDir(dir, names);
}

int FaultyFileSystem::CurrentDir(std::string& dir)
{
    if (const int err = Hit(FsOp::CurrentDir))
        return err;
    return FileSystemWrapper::CurrentDir(dir);
}

int FaultyFileSystem::ChangeDir(const std::string& dir)
{
    if (const int err = Hit(FsOp::ChangeDir))
        return err;
    return FileSystemWrapper::ChangeDir(dir);
}

// Counted apart from Stat, so a fault armed for one does not strike the other.
int FaultyFileSystem::Lstat(const std::string& path, FileStat& st)
{
    if (const int err = Hit(FsOp::Lstat))
        return err;
    return FileSystemWrapper::Lstat(path, st);
}

int FaultyFileSystem::MakeDir(const std::string& dir, uint32_t mode)
{
    if (const int err = Hit(FsOp::MakeDir))
        return err;
    return FileSystemWrapper::MakeDir(dir, mode);
}

int FaultyFileSystem::RemoveDir(const std::string& dir)
{
    if (const int err = Hit(FsOp::RemoveDir))
        return err;
    return FileSystemWrapper::RemoveDir(dir);
}

int FaultyFileSystem::FreeSpace(const std::string& dir, uint64_t& available, uint64_t& total, uint64_t& free)
{
    if (const int err = Hit(FsOp::FreeSpace))
        return err;
    return FileSystemWrapper::FreeSpace(dir, available, total, free);
}

int FaultyFileSystem::SetTimes(const std::string& path, int64_t atimeNs, int64_t mtimeNs)
{
    if (const int err = Hit(FsOp::SetTimes))
        return err;
    return FileSystemWrapper::SetTimes(path, atimeNs, mtimeNs);
}

// Shares the ReadFile counter and counts once. The Stat and ReadFile that the target may make
// inside run on the target itself and are not seen here.
int FaultyFileSystem::ReadFileBounded(
    const std::string& path, uint64_t maxBytes, std::string& data, FileStat* st)
{
    if (const int err = Hit(FsOp::ReadFile))
        return err;
    return FileSystemWrapper::ReadFileBounded(path, maxBytes, data, st);
}

// One count however often the target retries. An armed EWOULDBLOCK goes straight to the caller,
// because any retrying happens further down, in the target.
int FaultyFileSystem::LockFileTimed(
    const std::string& path, uint32_t mode, int64_t waitMs, std::unique_ptr<FileLock>& lock)
{
    if (const int err = Hit(FsOp::LockFile))
        return err;
    return FileSystemWrapper::LockFileTimed(path, mode, waitMs, lock);
}

int FaultyFileSystem::ResolveLinks(const std::string& path, std::string& resolved)
{
    if (const int err = Hit(FsOp::ResolveLinks))
        return err;
    return FileSystemWrapper::ResolveLinks(path, resolved);
}

// Armed with EPERM, this imitates a process that may not change owners, and the file keeps the
// owner it had.
int FaultyFileSystem::SetOwner(const std::string& path, uint32_t uid, uint32_t gid)
{
    if (const int err = Hit(FsOp::SetOwner))
        return err;
    return FileSystemWrapper::SetOwner(path, uid, gid);
}

} // namespace kvoplatform
