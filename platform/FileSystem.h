#pragma once

// The file-system seam: the few file operations that an atomic, durable, locked rewrite of
// a small file needs. Every operation returns 0 on success or an errno value; nothing
// throws (except std::bad_alloc). Paths are plain byte strings.
//
// Implementations: PosixFileSystem (DefaultFileSystem()), FileSystemWrapper (forwards
// every call; derive from it to change one) and FaultyFileSystem (fails chosen calls).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvoplatform {

// What identifies one version of a file: a rewrite by rename changes the inode, an
// in-place edit the size or the modification time.
enum class FileType { Other, Regular, Directory, Link };

struct FileStat {
    FileType type = FileType::Other;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    int64_t atimeNs = 0;
    int64_t btimeNs = 0; // birth time where the file system keeps it, else the modification time
    uint32_t mode = 0; // permission bits
    uint32_t uid = 0; // owner
    uint32_t gid = 0; // group
    bool regular = true; // a regular file (not a folder, device, pipe, ...)

    bool SameVersion(const FileStat& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && mtimeNs == o.mtimeNs;
    }
};

// A file open for writing. Closing is explicit so that its error is seen; destroying an
// open file closes it and drops the error.
class WritableFile {
public:
    virtual ~WritableFile();
    // Writes all of data (a short write is retried; an error may leave part of it written).
    [[nodiscard]] virtual int Append(std::string_view data) = 0;
    // Appends n zero bytes. An implementation may leave them as a hole that takes no room
    // (this one writes them in pieces through Append).
    [[nodiscard]] virtual int AppendZeros(uint64_t n);
    // Flushes the file's data and metadata to the device.
    [[nodiscard]] virtual int Sync() = 0;
    [[nodiscard]] virtual int Close() = 0;
};

// A file open for reading and writing at positions. Byte-range locks are advisory
// open-file-description locks: they belong to this open file (a lock of another open of
// the same file conflicts, also in this process), are kept when another descriptor of the
// file closes, and go when this file closes. Closing is explicit so that its error is seen;
// destroying an open file closes it and drops the error.
class RandomFile {
public:
    virtual ~RandomFile();
    // Up to n bytes at offset; got < n only at the end of the file. A file that cannot seek
    // (a pipe) gives the bytes that come next, whatever the offset.
    [[nodiscard]] virtual int ReadAt(uint64_t offset, char* data, size_t n, size_t& got) = 0;
    // All of data at offset (a short write is continued; an error may leave part written).
    [[nodiscard]] virtual int WriteAt(uint64_t offset, std::string_view data) = 0;
    [[nodiscard]] virtual int Size(uint64_t& size) = 0;
    // The start of the first data at or after offset, skipping a hole (the end of the file
    // when only a hole follows). An implementation that knows no holes gives offset itself.
    [[nodiscard]] virtual int NextData(uint64_t offset, uint64_t& data);
    [[nodiscard]] virtual int Truncate(uint64_t size) = 0;
    // Waits until the range can be locked (length 0: to the end of any size).
    [[nodiscard]] virtual int Lock(uint64_t offset, uint64_t length, bool exclusive) = 0;
    [[nodiscard]] virtual int Unlock(uint64_t offset, uint64_t length) = 0;
    [[nodiscard]] virtual int Close() = 0;
};

// How OpenFile opens: access, and what happens to a missing or existing file.
struct OpenMode {
    bool read = true;
    bool write = false;
    bool create = false; // create when missing
    bool exclusive = false; // with create: fail with EEXIST when it exists
    bool truncate = false;
};

// An exclusive advisory lock; released when the object is destroyed.
class FileLock {
public:
    virtual ~FileLock();
};

// What ReplaceAtomically does beyond writing the bytes.
struct ReplaceOptions {
    uint32_t mode = 0644; // permission bits of the new file
    // Gives the new file this owner and group where the process may (a writer that may not
    // keeps the file as its own, as an editor that saves by rename does).
    bool setOwner = false;
    uint32_t uid = 0;
    uint32_t gid = 0;
    // Name of the temporary file in the target's folder: <tempPrefix>XXXXXX; empty: a hidden
    // ".<name>.tmp-XXXXXX".
    std::string tempPrefix;
};

// The step of ReplaceAtomically that failed.
enum class ReplaceStep {
    None,
    ReadOld, // reading what the file held, to put it back should the folder flush fail
    CreateTemp,
    Write,
    Sync,
    Close,
    SetOwner,
    SetMode,
    Rename,
    SyncDir
};

class FileSystem {
public:
    virtual ~FileSystem();

    // The whole file into data; when st is given, the stat of the very file that was read.
    // ENOENT when it does not exist.
    [[nodiscard]] virtual int ReadFile(const std::string& path, std::string& data, FileStat* st) = 0;
    [[nodiscard]] virtual int Stat(const std::string& path, FileStat& st) = 0;
    // Creates the folder and its missing parents; 0 when it exists already.
    [[nodiscard]] virtual int CreateDirs(const std::string& dir, uint32_t mode) = 0;
    // Creates a new file with a unique name dir/<prefix>XXXXXX, mode 0600, and opens it.
    // path receives its name.
    [[nodiscard]] virtual int CreateTempFile(const std::string& dir, const std::string& prefix,
        std::string& path, std::unique_ptr<WritableFile>& file)
        = 0;
    [[nodiscard]] virtual int SetMode(const std::string& path, uint32_t mode) = 0;
    // Replaces `to` atomically: a reader sees the old or the new file, never a mixture.
    [[nodiscard]] virtual int Rename(const std::string& from, const std::string& to) = 0;
    // Makes the folder's entries (creations, renames) durable.
    [[nodiscard]] virtual int SyncDir(const std::string& dir) = 0;
    [[nodiscard]] virtual int RemoveFile(const std::string& path) = 0;
    // Takes the exclusive advisory lock of the lock file at path (created mode 0644 when
    // missing). With wait, blocks until the lock is free; without, fails with EWOULDBLOCK.
    // The lock excludes every other holder, in this process or another.
    [[nodiscard]] virtual int LockFile(const std::string& path, bool wait, std::unique_ptr<FileLock>& lock)
        = 0;
    // Names of the folder's entries other than "." and "..", in no particular order.
    [[nodiscard]] virtual int ListDir(const std::string& dir, std::vector<std::string>& names) = 0;
    // The process's current folder, absolute.
    [[nodiscard]] virtual int CurrentDir(std::string& dir) = 0;
    [[nodiscard]] virtual int ChangeDir(const std::string& dir) = 0;
    // Stat of the entry itself: a symbolic link is reported as a link, not followed.
    [[nodiscard]] virtual int Lstat(const std::string& path, FileStat& st) = 0;
    // One folder; EEXIST when the name exists.
    [[nodiscard]] virtual int MakeDir(const std::string& dir, uint32_t mode) = 0;
    // An empty folder.
    [[nodiscard]] virtual int RemoveDir(const std::string& dir) = 0;
    // Bytes free for this process, in all, and free in all, on the folder's file system.
    [[nodiscard]] virtual int FreeSpace(const std::string& dir, uint64_t& available, uint64_t& total,
        uint64_t& free)
        = 0;
    // Access and modification times in nanoseconds since 1970 (UTC); kKeepTime leaves one.
    // A link is followed.
    [[nodiscard]] virtual int SetTimes(const std::string& path, int64_t atimeNs, int64_t mtimeNs) = 0;
    // Renames, failing with EEXIST when `to` exists (atomically: never replaces).
    [[nodiscard]] virtual int RenameNoReplace(const std::string& from, const std::string& to) = 0;
    // Opens (or creates with the permission bits `perm`) a file for positional access.
    [[nodiscard]] virtual int OpenFile(const std::string& path, const OpenMode& mode, uint32_t perm,
        std::unique_ptr<RandomFile>& file)
        = 0;

    // ReadFile of a regular file of at most maxBytes: EFBIG when it is larger (refused
    // before reading when its size tells), EISDIR for a folder, EINVAL for anything else
    // that is not a regular file (a device, a pipe). The base implementation checks the
    // stat, then reads.
    [[nodiscard]] virtual int ReadFileBounded(
        const std::string& path, uint64_t maxBytes, std::string& data, FileStat* st);
    // The exclusive advisory lock of the lock file at path, waiting at most waitMs
    // milliseconds for it (0: one try; negative: for ever); ETIMEDOUT when it stayed taken.
    // A missing lock file is created with mode (less the umask); an existing one of this
    // user loses the permission bits that mode does not have. The base implementation
    // retries the call above without waiting (and knows no mode).
    [[nodiscard]] virtual int LockFileTimed(
        const std::string& path, uint32_t mode, int64_t waitMs, std::unique_ptr<FileLock>& lock);
    // Who holds the lock of the lock file at path, for people ("process 123 (velmora) of
    // user nobody"); ENOENT when the system cannot tell. The base implementation cannot.
    [[nodiscard]] virtual int LockHolder(const std::string& path, std::string& holder);
    // The file that path finally names once every symbolic link of its last component is
    // followed (a missing file or a dangling link's target is named too); path itself when
    // it is no link. The base implementation gives path.
    [[nodiscard]] virtual int ResolveLinks(const std::string& path, std::string& resolved);
    // Gives the file this owner and group. The base implementation cannot (ENOSYS).
    [[nodiscard]] virtual int SetOwner(const std::string& path, uint32_t uid, uint32_t gid);
    // Flushes the data and metadata of the file at path to the device (a file another
    // program wrote, such as a new database). The base implementation cannot (ENOSYS).
    [[nodiscard]] virtual int SyncFile(const std::string& path);

    // Writes the new content of a file through the calls above, one recipe for every long-lived
    // file: a temporary file in the same folder, all of the content written, the file flushed
    // and closed, its owner and mode set, renamed over path, the folder flushed. Readers see
    // the old file or the new one whole, never a mixture. The replacement counts only once the
    // folder is flushed: on any failure the error is returned, no temporary file is left and
    // path holds what it held before (should the folder flush fail after the rename, the old
    // content is written back, or the new file removed when there was none; that repair is
    // best effort). The caller serialises writers of path. `failed` receives the failing step.
    // The writer form hands the open temporary file to `write`, which returns 0 or an errno
    // value; what it throws is passed on after the temporary file is removed.
    [[nodiscard]] int ReplaceAtomically(const std::string& path, std::string_view bytes,
        const ReplaceOptions& options = {}, ReplaceStep* failed = nullptr);
    [[nodiscard]] int ReplaceAtomically(const std::string& path, const std::function<int(WritableFile&)>& write,
        const ReplaceOptions& options = {}, ReplaceStep* failed = nullptr);
};

inline constexpr int64_t kKeepTime = INT64_MIN;

// The real file system of this machine. Thread-safe.
FileSystem& DefaultFileSystem();

// Forwards every call to a target that must outlive it.
class FileSystemWrapper : public FileSystem {
public:
    explicit FileSystemWrapper(FileSystem& target)
        : target_(target)
    {
    }
    FileSystem& Target() const { return target_; }

    int ReadFile(const std::string& path, std::string& data, FileStat* st) override;
    int Stat(const std::string& path, FileStat& st) override;
    int CreateDirs(const std::string& dir, uint32_t mode) override;
    int CreateTempFile(const std::string& dir, const std::string& prefix, std::string& path,
        std::unique_ptr<WritableFile>& file) override;
    int SetMode(const std::string& path, uint32_t mode) override;
    int Rename(const std::string& from, const std::string& to) override;
    int SyncDir(const std::string& dir) override;
    int RemoveFile(const std::string& path) override;
    int LockFile(const std::string& path, bool wait, std::unique_ptr<FileLock>& lock) override;
    int ListDir(const std::string& dir, std::vector<std::string>& names) override;
    int CurrentDir(std::string& dir) override;
    int ChangeDir(const std::string& dir) override;
    int Lstat(const std::string& path, FileStat& st) override;
    int MakeDir(const std::string& dir, uint32_t mode) override;
    int RemoveDir(const std::string& dir) override;
    int FreeSpace(const std::string& dir, uint64_t& available, uint64_t& total, uint64_t& free) override;
    int SetTimes(const std::string& path, int64_t atimeNs, int64_t mtimeNs) override;
    int OpenFile(const std::string& path, const OpenMode& mode, uint32_t perm,
        std::unique_ptr<RandomFile>& file) override;
    int RenameNoReplace(const std::string& from, const std::string& to) override;
    int ReadFileBounded(const std::string& path, uint64_t maxBytes, std::string& data, FileStat* st) override;
    int LockFileTimed(
        const std::string& path, uint32_t mode, int64_t waitMs, std::unique_ptr<FileLock>& lock) override;
    int LockHolder(const std::string& path, std::string& holder) override;
    int ResolveLinks(const std::string& path, std::string& resolved) override;
    int SetOwner(const std::string& path, uint32_t uid, uint32_t gid) override;
    int SyncFile(const std::string& path) override;

private:
    FileSystem& target_;
};

// The operations a FaultyFileSystem counts and can fail. Append (also AppendZeros), Sync
// and Close are the calls on files it created.
enum class FsOp {
    Any,
    ReadFile, // ReadFile and ReadFileBounded
    Stat,
    CreateDirs,
    CreateTempFile,
    Append,
    Sync,
    Close,
    SetMode,
    Rename,
    SyncDir,
    RemoveFile,
    LockFile, // LockFile and LockFileTimed
    ListDir,
    CurrentDir,
    ChangeDir,
    Lstat,
    MakeDir,
    RemoveDir,
    FreeSpace,
    SetTimes,
    OpenFile,
    ReadAt, // the calls on files OpenFile handed out
    WriteAt,
    FileSize,
    Truncate,
    LockRange,
    UnlockRange,
    CloseFile,
    RenameNoReplace,
    ResolveLinks,
    SetOwner,
    NextData // a call on a file OpenFile handed out
};

// A wrapper that fails the n-th call of one operation (or of any operation) with a given
// errno, once or from then on, and counts the calls it sees. A failed Append (AppendZeros,
// WriteAt) first writes half of its data, as a full disk does. The failed call is not
// forwarded otherwise. Not thread-safe.
class FaultyFileSystem : public FileSystemWrapper {
public:
    using FileSystemWrapper::FileSystemWrapper;

    // Fails the nth (1-based) call of op counted from now. persistent: also every later one.
    void Arm(FsOp op, int nth, int error, bool persistent = false);
    void Disarm();
    // Sync and SyncDir report success without flushing anything, as a disk that ignores
    // flushes does (for tests that need many writes fast and not their durability).
    void SkipSyncs(bool skip) { skipSyncs_ = skip; }
    bool SkippingSyncs() const { return skipSyncs_; }
    // True once an armed fault has struck.
    bool Struck() const { return struck_; }
    // Calls of op seen since construction or ResetCounts (FsOp::Any: all calls).
    int Calls(FsOp op) const;
    void ResetCounts();

    int ReadFile(const std::string& path, std::string& data, FileStat* st) override;
    int Stat(const std::string& path, FileStat& st) override;
    int CreateDirs(const std::string& dir, uint32_t mode) override;
    int CreateTempFile(const std::string& dir, const std::string& prefix, std::string& path,
        std::unique_ptr<WritableFile>& file) override;
    int SetMode(const std::string& path, uint32_t mode) override;
    int Rename(const std::string& from, const std::string& to) override;
    int SyncDir(const std::string& dir) override;
    int RemoveFile(const std::string& path) override;
    int LockFile(const std::string& path, bool wait, std::unique_ptr<FileLock>& lock) override;
    int ListDir(const std::string& dir, std::vector<std::string>& names) override;
    int CurrentDir(std::string& dir) override;
    int ChangeDir(const std::string& dir) override;
    int Lstat(const std::string& path, FileStat& st) override;
    int MakeDir(const std::string& dir, uint32_t mode) override;
    int RemoveDir(const std::string& dir) override;
    int FreeSpace(const std::string& dir, uint64_t& available, uint64_t& total, uint64_t& free) override;
    int SetTimes(const std::string& path, int64_t atimeNs, int64_t mtimeNs) override;
    int OpenFile(const std::string& path, const OpenMode& mode, uint32_t perm,
        std::unique_ptr<RandomFile>& file) override;
    int RenameNoReplace(const std::string& from, const std::string& to) override;
    int ReadFileBounded(const std::string& path, uint64_t maxBytes, std::string& data, FileStat* st) override;
    int LockFileTimed(
        const std::string& path, uint32_t mode, int64_t waitMs, std::unique_ptr<FileLock>& lock) override;
    int ResolveLinks(const std::string& path, std::string& resolved) override;
    int SetOwner(const std::string& path, uint32_t uid, uint32_t gid) override;

    // Counts the call and returns the errno to fail it with, or 0. Used by the files it
    // hands out as well.
    int Hit(FsOp op);

private:
    static constexpr int kOps = static_cast<int>(FsOp::NextData) + 1;
    FsOp armedOp_ = FsOp::Any;
    int countdown_ = 0; // 0: not armed
    int error_ = 0;
    bool persistent_ = false;
    bool struck_ = false;
    bool skipSyncs_ = false;
    int calls_[kOps] = {};
};

} // namespace kvoplatform
