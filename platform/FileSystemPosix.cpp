/*
 * Implements file access on Linux system calls, reached through the single object that
 * DefaultFileSystem returns. The int methods give 0 or an errno value, and results come back
 * through reference or pointer parameters. CreateTempFile hands out a sequential writer, OpenFile
 * a positional reader and writer, and the two lock methods a handle whose lifetime is the lock's.
 * Each of these handles owns one descriptor and closes it when destroyed. To replace a file
 * durably, a caller writes a temporary in the target's directory, syncs and closes it, renames it
 * over the target and then syncs the directory.
 */
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/sysmacros.h>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kvoplatform {

namespace {

// Link can only come from an lstat result, since stat and fstat never report one here.
FileStat ToFileStat(const struct stat& s)
{
    FileStat st;
    st.type = S_ISREG(s.st_mode) ? FileType::Regular
        : S_ISDIR(s.st_mode)     ? FileType::Directory
        : S_ISLNK(s.st_mode)     ? FileType::Link
                                 : FileType::Other;
    st.device = static_cast<uint64_t>(s.st_dev);
    st.inode = static_cast<uint64_t>(s.st_ino);
    st.size = static_cast<uint64_t>(s.st_size);
    // Seconds and nanoseconds fold into one signed count since the epoch: 2 s and 5 ns become
    // 2000000005.
    st.mtimeNs = static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
    st.atimeNs = static_cast<int64_t>(s.st_atim.tv_sec) * 1000000000 + s.st_atim.tv_nsec;
    // stat has no birth time, so the modification time stands in until AddBirthTime finds a real
    // one. ReadFile and ReadFileBounded don't call it, so their btimeNs stays equal to mtimeNs.
    st.btimeNs = st.mtimeNs;
    // 07777 keeps the permission bits plus set-uid, set-gid and sticky, and drops the file type,
    // which is held in type.
    st.mode = static_cast<uint32_t>(s.st_mode & 07777);
    st.uid = static_cast<uint32_t>(s.st_uid);
    st.gid = static_cast<uint32_t>(s.st_gid);
    st.regular = S_ISREG(s.st_mode);
    return st;
}

// The birth time, where the file system keeps one.
void AddBirthTime(const std::string& path, bool follow, FileStat& st)
{
    // follow has to match the call that filled st: true after stat, false after lstat. Otherwise a
    // link's times would mix with its target's. A failed statx or a missing STATX_BTIME bit isn't
    // an error and leaves the fallback in place.
    struct statx x { };
    if (statx(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BTIME, &x) == 0
        && (x.stx_mask & STATX_BTIME) != 0)
        st.btimeNs = static_cast<int64_t>(x.stx_btime.tv_sec) * 1000000000 + x.stx_btime.tv_nsec;
}

int CloseFd(int fd)
{
    // A close interrupted by a signal has still released the descriptor on Linux.
    if (close(fd) != 0 && errno != EINTR)
        return errno;
    return 0;
}

// Writes in sequence at the descriptor's own position. The destructor drops any close error, so a
// caller that cares about it must call Close itself.
class PosixWritableFile : public WritableFile {
public:
    explicit PosixWritableFile(int fd)
        : fd_(fd)
    {
    }
    ~PosixWritableFile() override
    {
        if (fd_ >= 0)
            (void)CloseFd(fd_);
    }

    int Append(std::string_view data) override
    {
        if (fd_ < 0)
            return EBADF;
        // write may take only part of the data: if 10 of 25 bytes go out, the view shrinks to the
        // other 15 and the loop goes on. After an error, the bytes already written stay in the
        // file.
        while (!data.empty()) {
            const ssize_t n = write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            if (n == 0)
                return EIO; // no progress: report it rather than retry for ever
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return 0;
    }

    // A hole: the file is lengthened without writing, and the next write goes after it.
    int AppendZeros(uint64_t n) override
    {
        if (fd_ < 0)
            return EBADF;
        const off_t at = lseek(fd_, 0, SEEK_CUR);
        if (at < 0)
            return errno;
        // Checked by subtraction so the sum can't wrap: at + n must still fit a signed 64-bit
        // off_t.
        if (n > uint64_t(INT64_MAX) - static_cast<uint64_t>(at))
            return EFBIG;
        const off_t end = static_cast<off_t>(static_cast<uint64_t>(at) + n);
        struct stat s { };
        if (fstat(fd_, &s) != 0)
            return errno;
        // With position 100 and n 50, end is 150, and a 100-byte file grows to 150. A file already
        // that long is left alone, because ftruncate would cut off what lies beyond end.
        if (s.st_size < end) {
            int r;
            while ((r = ftruncate(fd_, end)) != 0 && errno == EINTR) { }
            if (r != 0)
                return errno;
        }
        // ftruncate doesn't move the position, so without this seek the next Append would write
        // into the hole.
        return lseek(fd_, end, SEEK_SET) < 0 ? errno : 0;
    }

    int Sync() override
    {
        if (fd_ < 0)
            return EBADF;
        return fsync(fd_) == 0 ? 0 : errno;
    }

    int Close() override
    {
        if (fd_ < 0)
            return EBADF;
        const int fd = fd_;
        // Cleared before closing, so that neither a second Close nor the destructor can close the
        // same number again after the system has given it to another file.
        fd_ = -1;
        return CloseFd(fd);
    }

private:
    // Owned; -1 once closed, which the methods answer with EBADF.
    int fd_;
};

// Holds a flock lock by keeping its descriptor open. Destroying the object closes the descriptor
// and so releases the lock; the lock file itself stays on disk.
class PosixFileLock : public FileLock {
public:
    explicit PosixFileLock(int fd)
        : fd_(fd)
    {
    }
    ~PosixFileLock() override { (void)CloseFd(fd_); }

private:
    int fd_;
};

// Reads and writes at explicit offsets, so calls don't depend on a shared file position, except
// when reading from a pipe.
class PosixRandomFile : public RandomFile {
public:
    explicit PosixRandomFile(int fd)
        : fd_(fd)
    {
    }
    ~PosixRandomFile() override
    {
        if (fd_ >= 0)
            (void)CloseFd(fd_);
    }

    // Fills as much of data as it can. Reaching the end of the file is a success with got below n:
    // asking for 100 bytes at offset 80 of a 120-byte file gives got = 40. After an error, got
    // still counts the bytes read before it.
    int ReadAt(uint64_t offset, char* data, size_t n, size_t& got) override
    {
        got = 0;
        while (got < n) {
            ssize_t r = pread(fd_, data + got, n - got, static_cast<off_t>(offset + got));
            // pread fails with ESPIPE on anything that can't seek; the offset then has no meaning
            // and is ignored.
            if (r < 0 && errno == ESPIPE) // a pipe: what comes next
                r = read(fd_, data + got, n - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return errno;
            if (r == 0)
                break;
            got += static_cast<size_t>(r);
        }
        return 0;
    }
    int WriteAt(uint64_t offset, std::string_view data) override
    {
        // done advances both the source pointer and the file offset, so a short write resumes
        // exactly where it stopped.
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t w = pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return errno;
            if (w == 0)
                return EIO;
            done += static_cast<size_t>(w);
        }
        return 0;
    }
    int Size(uint64_t& size) override
    {
        struct stat s { };
        if (fstat(fd_, &s) != 0)
            return errno;
        size = static_cast<uint64_t>(s.st_size);
        return 0;
    }
    // Finds the first offset at or after the given one that may hold data, so a caller can skip
    // holes. In an 8192-byte file whose first 4096 bytes are a hole, 0 gives 4096, while 6000
    // gives 6000.
    int NextData(uint64_t offset, uint64_t& data) override
    {
        data = offset;
        if (offset > uint64_t(INT64_MAX))
            return EINVAL;
        const off_t at = lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
        if (at >= 0) {
            data = std::max(offset, static_cast<uint64_t>(at));
            return 0;
        }
        if (errno == EINVAL || errno == EOPNOTSUPP)
            return 0; // no hole information: data everywhere
        if (errno != ENXIO)
            return errno;
        // ENXIO means no data follows. The answer is then the end of the file, or offset itself
        // when that is already past the end: 9000 in an 8192-byte file stays 9000.
        uint64_t size = 0; // only a hole (or nothing) from offset on
        if (const int err = Size(size))
            return err;
        data = std::max(offset, size);
        return 0;
    }
    int Truncate(uint64_t size) override { return ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : errno; }
    int Lock(uint64_t offset, uint64_t length, bool exclusive) override
    {
        return SetLock(offset, length, exclusive ? F_WRLCK : F_RDLCK);
    }
    int Unlock(uint64_t offset, uint64_t length) override { return SetLock(offset, length, F_UNLCK); }
    int Close() override
    {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 ? EBADF : CloseFd(fd);
    }

private:
    // Shared by Lock and Unlock. It waits until the range is free and starts again when a signal
    // interrupts the wait. By fcntl's rules, a length of 0 covers everything from offset on,
    // however far the file grows.
    int SetLock(uint64_t offset, uint64_t length, short type)
    {
        // The end of the range must fit off_t too; subtracting from the maximum avoids overflow in
        // offset + length.
        if (offset > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX) - offset)
            return EINVAL;
        // Zeroed because open file description locks require l_pid to be 0.
        struct flock fl { };
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(offset);
        fl.l_len = static_cast<off_t>(length);
        // F_OFD_SETLKW ties the lock to this open file and not to the process. Two opens in one
        // process therefore exclude each other, and closing some other descriptor of the same file
        // doesn't drop the lock, as it would with classic POSIX locks.
        while (fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
            if (errno != EINTR)
                return errno;
        }
        return 0;
    }

    // -1 after Close; the system calls then fail with EBADF by themselves.
    int fd_;
};

// Adds no fields of its own: each call works from its arguments, with relative paths taken from
// the process's current directory.
class PosixFileSystem : public FileSystem {
public:
    // Reads to the end of the file and replaces data only on success. The stat is taken before
    // reading, so its size can differ from data.size() if the file changes meanwhile.
    int ReadFile(const std::string& path, std::string& data, FileStat* st) override
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        struct stat s { };
        if (fstat(fd, &s) != 0) {
            const int err = errno;
            (void)CloseFd(fd);
            return err;
        }
        std::string out;
        // The size is only a first guess; files under /proc, for example, report 0. The loop reads
        // until read returns 0, growing the buffer by 4096 whenever it is full. A 5000-byte file
        // fills the buffer, grows it to 9096, sees the end and is cut back to 5000.
        out.resize(static_cast<std::size_t>(s.st_size));
        std::size_t have = 0;
        for (;;) {
            if (have == out.size())
                out.resize(out.size() + 4096);
            const ssize_t n = read(fd, out.data() + have, out.size() - have);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                const int err = errno;
                (void)CloseFd(fd);
                return err;
            }
            if (n == 0)
                break;
            have += static_cast<std::size_t>(n);
        }
        out.resize(have);
        (void)CloseFd(fd);
        data.swap(out);
        if (st)
            *st = ToFileStat(s);
        return 0;
    }

    // Like ReadFile, but takes regular files only and fails with EFBIG above maxBytes. A file of
    // exactly maxBytes is accepted, and data and st are left alone on failure.
    int ReadFileBounded(const std::string& path, uint64_t maxBytes, std::string& data, FileStat* st) override
    {
        // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, so the type check
        // below gets to reject it.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return errno;
        struct stat s { };
        int err = fstat(fd, &s) == 0 ? 0 : errno;
        if (err == 0 && S_ISDIR(s.st_mode))
            err = EISDIR;
        else if (err == 0 && !S_ISREG(s.st_mode))
            err = EINVAL;
        else if (err == 0 && static_cast<uint64_t>(s.st_size) > maxBytes)
            err = EFBIG;
        std::string out;
        if (err == 0) {
            out.resize(static_cast<std::size_t>(s.st_size));
            std::size_t have = 0;
            for (;;) {
                if (have == out.size()) {
                    if (have > maxBytes) { // grew past the limit while being read
                        err = EFBIG;
                        break;
                    }
                    // One byte past the limit shows a file that grew; no limit means none.
                    const uint64_t cap = maxBytes == UINT64_MAX ? maxBytes : maxBytes + 1;
                    out.resize(std::min<uint64_t>(out.size() + 4096, cap));
                }
                const ssize_t n = read(fd, out.data() + have, out.size() - have);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    err = errno;
                    break;
                }
                if (n == 0)
                    break;
                have += static_cast<std::size_t>(n);
            }
            out.resize(have);
        }
        (void)CloseFd(fd);
        if (err != 0)
            return err;
        data.swap(out);
        if (st)
            *st = ToFileStat(s);
        return 0;
    }

    int Stat(const std::string& path, FileStat& st) override
    {
        struct stat s { };
        if (stat(path.c_str(), &s) != 0)
            return errno;
        st = ToFileStat(s);
        AddBirthTime(path, true, st);
        return 0;
    }

    // Works from the deepest path upward: "a/b/c" recurses to "a/b" and then "a" until one exists,
    // then makes the missing ones on the way back. An empty path counts as the current directory
    // and succeeds. The umask still reduces mode.
    int CreateDirs(const std::string& dir, uint32_t mode) override
    {
        if (dir.empty())
            return 0;
        struct stat s { };
        if (stat(dir.c_str(), &s) == 0)
            return S_ISDIR(s.st_mode) ? 0 : ENOTDIR;
        const std::size_t slash = dir.find_last_of('/');
        // slash > 0 stops the recursion at the root, so "/x" doesn't ask for an empty parent.
        if (slash != std::string::npos && slash > 0) {
            const int err = CreateDirs(dir.substr(0, slash), mode);
            if (err != 0)
                return err;
        }
        // EEXIST is accepted because another process may create the directory between the stat and
        // this call. It also covers a trailing slash, where "a/b/" has just been made as "a/b".
        if (mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
            return errno;
        return 0;
    }

    int CreateTempFile(const std::string& dir, const std::string& prefix, std::string& path,
        std::unique_ptr<WritableFile>& file) override
    {
        std::string name = (dir.empty() ? std::string(".") : dir) + "/" + prefix + "XXXXXX";
        // mkostemp writes the chosen name over the six X's, so name must be a modifiable string.
        // The file is created with mode 0600; SetMode can widen it. Nothing here deletes it, so
        // removing or renaming it is up to the caller.
        const int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return errno;
        path = name;
        file = std::make_unique<PosixWritableFile>(fd);
        return 0;
    }

    int SetMode(const std::string& path, uint32_t mode) override
    {
        return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    }

    // Atomically replaces an existing target file. Both paths must be on one file system, or it
    // fails with EXDEV.
    int Rename(const std::string& from, const std::string& to) override
    {
        return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }

    // Syncing a file doesn't make its directory entry durable, so after a create, rename or
    // removal the directory needs its own fsync.
    int SyncDir(const std::string& dir) override
    {
        const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        const int err = fsync(fd) == 0 ? 0 : errno;
        (void)CloseFd(fd);
        return err;
    }

    int RemoveFile(const std::string& path) override { return unlink(path.c_str()) == 0 ? 0 : errno; }

    int SyncFile(const std::string& path) override
    {
        // fsync flushes the file's data whichever descriptor wrote it, so a read-only open is
        // enough. O_NONBLOCK avoids waiting on a FIFO, and O_NOCTTY keeps a terminal from becoming
        // the controlling one.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return errno;
        const int err = fsync(fd) == 0 ? 0 : errno;
        (void)CloseFd(fd);
        return err;
    }

    // Creates the file if needed and takes an exclusive lock on it. Without wait, a lock held
    // elsewhere gives EWOULDBLOCK at once.
    int LockFile(const std::string& path, bool wait, std::unique_ptr<FileLock>& lock) override
    {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return errno;
        // flock locks belong to the open file, so two opens in one process exclude each
        // other as two processes do.
        while (flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            (void)CloseFd(fd);
            return err;
        }
        lock = std::make_unique<PosixFileLock>(fd);
        return 0;
    }

    // A negative waitMs waits without limit, 0 tries once, and a positive value polls until the
    // deadline and then gives ETIMEDOUT.
    int LockFileTimed(
        const std::string& path, uint32_t mode, int64_t waitMs, std::unique_ptr<FileLock>& lock) override
    {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode & 0777));
        if (fd < 0)
            return errno;
        // A lock file left by an older writer may grant more than the hive does.
        struct stat s { };
        // Only removes permission bits: with mode 0600, a file at 0644 becomes 0600, while one at
        // 0400 stays as it is. Files of other users are skipped, and a failed change doesn't stop
        // the locking.
        if (fstat(fd, &s) == 0 && s.st_uid == geteuid() && (s.st_mode & 0777 & ~mode) != 0)
            (void)fchmod(fd, s.st_mode & 0777 & mode);
        // The steady clock keeps changes to the system time from stretching or shortening the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            if (flock(fd, LOCK_EX | (waitMs < 0 ? 0 : LOCK_NB)) == 0)
                break;
            const int err = errno;
            if (err == EINTR)
                continue;
            const auto now = std::chrono::steady_clock::now();
            if (err != EWOULDBLOCK || now >= deadline) {
                (void)CloseFd(fd);
                return err == EWOULDBLOCK ? ETIMEDOUT : err;
            }
            // flock has no timeout, so the wait is a series of tries with pauses of 1, 2, 4, 8,
            // 16, 32 and then 50 ms. The last pause is cut to the time left: for 100 ms, the first
            // six add up to 63, so the seventh lasts about 37 and one more try follows.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
        lock = std::make_unique<PosixFileLock>(fd);
        return 0;
    }

    // Describes the first process listed as holding a lock on the file, such as "process 1234
    // (name) of user someone". ENOENT can mean either that the path doesn't exist or that no lock
    // was found.
    int LockHolder(const std::string& path, std::string& holder) override
    {
        struct stat s { };
        if (stat(path.c_str(), &s) != 0)
            return errno;
        // Lines such as "1: FLOCK  ADVISORY  WRITE 1234 08:01:56789 0 EOF"; waiters carry "->".
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            if (line.find("->") != std::string::npos)
                continue;
            std::istringstream fields(line);
            std::string number, kind, advisory, access, pid, where;
            if (!(fields >> number >> kind >> advisory >> access >> pid >> where))
                continue;
            unsigned major = 0, minor = 0;
            unsigned long long inode = 0;
            // Device numbers are in hex and the inode is decimal, so "08:01:56789" gives major 8,
            // minor 1 and inode 56789. Comparing these instead of names also finds a lock taken
            // through another path to the same file.
            if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
                continue;
            if (major != ::major(s.st_dev) || minor != ::minor(s.st_dev) || inode != s.st_ino)
                continue;
            holder = "process " + pid;
            // The process may end at any moment; if its /proc entries are gone, the name and user
            // are simply left out.
            std::ifstream comm("/proc/" + pid + "/comm");
            std::string name;
            if (std::getline(comm, name) && !name.empty())
                holder += " (" + name + ")";
            struct stat ps { };
            if (stat(("/proc/" + pid).c_str(), &ps) == 0) {
                struct passwd pw { };
                struct passwd* found = nullptr;
                char buf[1024];
                // getpwuid_r returns 0 with found null when the user has no entry, so both are
                // checked before falling back to the numeric id.
                if (getpwuid_r(ps.st_uid, &pw, buf, sizeof buf, &found) == 0 && found)
                    holder += std::string(" of user ") + found->pw_name;
                else
                    holder += " of user " + std::to_string(ps.st_uid);
            }
            return 0;
        }
        return ENOENT;
    }

    // Follows links in the last path component only; links among the directories and any ".." stay
    // in the result. A link to something that doesn't exist resolves to the name it points at, so
    // a caller can create the file there.
    int ResolveLinks(const std::string& path, std::string& resolved) override
    {
        std::string at = path;
        for (int hops = 0; hops < 40; ++hops) {
            char target[4096];
            const ssize_t n = readlink(at.c_str(), target, sizeof target);
            if (n < 0) {
                if (errno == EINVAL || errno == ENOENT) { // no link, or nothing there yet
                    resolved = at;
                    return 0;
                }
                return errno;
            }
            // readlink cuts long targets silently and adds no terminator, so a completely full
            // buffer can't be told from a truncated one.
            if (static_cast<std::size_t>(n) == sizeof target)
                return ENAMETOOLONG;
            std::string next(target, static_cast<std::size_t>(n));
            // A relative target counts from the link's own directory: "/a/b/link" pointing to
            // "../c" becomes "/a/b/../c". Without a slash in the link's path, the target is used
            // as it stands.
            if (next.empty() || next[0] != '/') {
                const std::size_t slash = at.find_last_of('/');
                if (slash != std::string::npos)
                    next = at.substr(0, slash + 1) + next;
            }
            at = std::move(next);
        }
        // Forty links in a row are taken as a loop, such as two links pointing at each other.
        return ELOOP;
    }

    int SetOwner(const std::string& path, uint32_t uid, uint32_t gid) override
    {
        return chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0 ? 0 : errno;
    }

    // Names come without the directory and in whatever order the system gives them, so callers
    // needing a fixed order must sort. If the directory can't be opened, names keeps its old
    // content.
    int ListDir(const std::string& dir, std::vector<std::string>& names) override
    {
        DIR* d = opendir(dir.c_str());
        if (!d)
            return errno;
        names.clear();
        while (const dirent* e = readdir(d)) {
            const std::string_view n = e->d_name;
            if (n != "." && n != "..")
                names.emplace_back(n);
        }
        closedir(d);
        return 0;
    }

    int CurrentDir(std::string& dir) override
    {
        // The path may be longer than PATH_MAX; grow the buffer until it fits.
        std::string buf(256, '\0');
        for (;;) {
            if (getcwd(buf.data(), buf.size())) {
                // Copies up to the terminator, leaving out the unused rest of the buffer.
                dir.assign(buf.c_str());
                return 0;
            }
            if (errno != ERANGE)
                return errno;
            buf.resize(buf.size() * 2);
        }
    }

    // Changes the directory for the whole process, so relative paths used by other threads move
    // with it.
    int ChangeDir(const std::string& dir) override { return chdir(dir.c_str()) == 0 ? 0 : errno; }

    int Lstat(const std::string& path, FileStat& st) override
    {
        struct stat s { };
        if (lstat(path.c_str(), &s) != 0)
            return errno;
        st = ToFileStat(s);
        AddBirthTime(path, false, st);
        return 0;
    }

    int MakeDir(const std::string& dir, uint32_t mode) override
    {
        return mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    }

    int RemoveDir(const std::string& dir) override { return rmdir(dir.c_str()) == 0 ? 0 : errno; }

    int FreeSpace(const std::string& dir, uint64_t& available, uint64_t& total, uint64_t& free) override
    {
        struct statvfs v { };
        if (statvfs(dir.c_str(), &v) != 0)
            return errno;
        // The block counts are in units of f_frsize; f_bsize is only the fallback when that is 0.
        // With 4096-byte units, 1000 blocks give 4096000 bytes.
        const uint64_t unit = v.f_frsize ? v.f_frsize : v.f_bsize;
        // f_bavail is what ordinary users may still take, while f_bfree also counts blocks
        // reserved for the superuser, so available can be lower than free.
        available = static_cast<uint64_t>(v.f_bavail) * unit;
        total = static_cast<uint64_t>(v.f_blocks) * unit;
        free = static_cast<uint64_t>(v.f_bfree) * unit;
        return 0;
    }

    int RenameNoReplace(const std::string& from, const std::string& to) override
    {
        // The kernel checks and renames in one step, giving EEXIST if the target exists; a
        // separate check first would leave a gap for another process to create it.
        return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    }

    int OpenFile(const std::string& path, const OpenMode& mode, uint32_t perm,
        std::unique_ptr<RandomFile>& file) override
    {
        // With neither read nor write set, the file is opened for reading.
        int flags = O_CLOEXEC | (mode.read && mode.write ? O_RDWR : mode.write ? O_WRONLY : O_RDONLY);
        if (mode.create)
            flags |= O_CREAT | (mode.exclusive ? O_EXCL : 0);
        if (mode.truncate)
            flags |= O_TRUNC;
        const int fd = open(path.c_str(), flags, static_cast<mode_t>(perm));
        if (fd < 0)
            return errno;
        struct stat s { };
        // Opening a directory read-only succeeds on Linux, so it has to be turned away explicitly.
        if (fstat(fd, &s) == 0 && S_ISDIR(s.st_mode)) {
            (void)CloseFd(fd);
            return EISDIR;
        }
        file = std::make_unique<PosixRandomFile>(fd);
        return 0;
    }

    // Either time may be kKeepTime, which leaves that one unchanged. Links are followed, so the
    // target's times are set.
    int SetTimes(const std::string& path, int64_t atimeNs, int64_t mtimeNs) override
    {
        auto spec = [](int64_t ns) {
            timespec t {};
            if (ns == kKeepTime) {
                t.tv_nsec = UTIME_OMIT;
                return t;
            }
            // tv_nsec must lie in 0 to 999999999 even before 1970, so negative times round down
            // instead of toward zero: -1500000000 becomes -2 s plus 500000000 ns.
            t.tv_sec = static_cast<time_t>(ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000));
            t.tv_nsec = static_cast<long>(ns - static_cast<int64_t>(t.tv_sec) * 1000000000);
            return t;
        };
        const timespec times[2] = { spec(atimeNs), spec(mtimeNs) };
        return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : errno;
    }
};

} // namespace

FileSystem& DefaultFileSystem()
{
    // Built on the first call, which C++ makes thread-safe, and shared by all callers; they get a
    // reference and must not delete it.
    static PosixFileSystem fs;
    return fs;
}

} // namespace kvoplatform
