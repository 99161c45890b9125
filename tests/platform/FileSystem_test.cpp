/*
 * Checks the file system interface by running one contract twice, straight on the real file system
 * and through a FaultyFileSystem with no fault armed, so the wrapper is proved to pass everything
 * on. The calls return 0 or an errno and hand results out through parameters, and the tests pin
 * down both, including outputs that must stay untouched on failure. Most tests work in a fresh
 * temporary folder and make their files with WriteNew. The tests at the end cover the generic
 * AppendZeros, reading from a pipe and the injection of faults itself.
 */
#include "platform/FileSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "support/TempDir.h"

using namespace kvoplatform;

namespace {

// The real file system, directly and through a wrapper that injects no fault.
class FileSystemContract : public ::testing::TestWithParam<bool> {
protected:
    FileSystem& Fs() { return GetParam() ? static_cast<FileSystem&>(faulty) : DefaultFileSystem(); }

    // Leaves a synced and closed file and returns the path chosen for it. EXPECT is used because
    // ASSERT cannot leave a function that returns a value.
    std::string WriteNew(const std::string& dir, std::string_view text)
    {
        std::string path;
        std::unique_ptr<WritableFile> f;
        EXPECT_EQ(Fs().CreateTempFile(dir, ".t-", path, f), 0);
        EXPECT_EQ(f->Append(text), 0);
        EXPECT_EQ(f->Sync(), 0);
        EXPECT_EQ(f->Close(), 0);
        return path;
    }

    kvotest::TempDir dir;
    FaultyFileSystem faulty { DefaultFileSystem() };
};

TEST_P(FileSystemContract, MissingFiles)
{
    // A failed read must not clear or overwrite the caller's text.
    std::string data = "kept";
    FileStat st;
    EXPECT_EQ(Fs().ReadFile((dir / "none").string(), data, &st), ENOENT);
    EXPECT_EQ(data, "kept");
    EXPECT_EQ(Fs().Stat((dir / "none").string(), st), ENOENT);
    EXPECT_EQ(Fs().Rename((dir / "none").string(), (dir / "other").string()), ENOENT);
    EXPECT_EQ(Fs().RemoveFile((dir / "none").string()), ENOENT);
    std::vector<std::string> names;
    EXPECT_EQ(Fs().ListDir((dir / "none").string(), names), ENOENT);
}

TEST_P(FileSystemContract, CurrentDirIsTheProcesssFolder)
{
    std::string cwd;
    ASSERT_EQ(Fs().CurrentDir(cwd), 0);
    EXPECT_EQ(cwd, std::filesystem::current_path().string());
}

TEST_P(FileSystemContract, FoldersLinksAndSpace)
{
    const std::string sub = (dir / "sub").string();
    // MakeDir makes one level only: a folder that exists is EEXIST and a missing parent is ENOENT.
    ASSERT_EQ(Fs().MakeDir(sub, 0755), 0);
    EXPECT_EQ(Fs().MakeDir(sub, 0755), EEXIST);
    EXPECT_EQ(Fs().MakeDir((dir / "no" / "such").string(), 0755), ENOENT);
    FileStat st;
    ASSERT_EQ(Fs().Lstat(sub, st), 0);
    EXPECT_EQ(st.type, FileType::Directory);
    const std::string link = (dir / "link").string();
    std::filesystem::create_directory_symlink(sub, link);
    // Lstat describes the link itself and Stat what it points to, so the same path gives two
    // types.
    ASSERT_EQ(Fs().Lstat(link, st), 0);
    EXPECT_EQ(st.type, FileType::Link);
    ASSERT_EQ(Fs().Stat(link, st), 0);
    EXPECT_EQ(st.type, FileType::Directory);
    const std::string file = WriteNew(sub, "abc");
    ASSERT_EQ(Fs().Stat(file, st), 0);
    EXPECT_EQ(st.type, FileType::Regular);
    EXPECT_NE(st.btimeNs, 0);
    // Times are nanoseconds since 1970, access time first, and kKeepTime leaves one as it is. The
    // extra 5 would be lost if the time were rounded to micro- or milliseconds.
    ASSERT_EQ(Fs().SetTimes(file, 1000000000LL * 1266244205 + 5, kKeepTime), 0);
    FileStat after;
    ASSERT_EQ(Fs().Stat(file, after), 0);
    EXPECT_EQ(after.atimeNs, 1000000000LL * 1266244205 + 5);
    EXPECT_EQ(after.mtimeNs, st.mtimeNs);
    // A negative time with a fraction: -1.5 s has to be handed to the system as -2 s plus
    // 500000000 ns, since the nanoseconds of a timespec may not be negative.
    ASSERT_EQ(Fs().SetTimes(file, kKeepTime, -1500000000LL), 0); // before 1970
    ASSERT_EQ(Fs().Stat(file, after), 0);
    EXPECT_EQ(after.mtimeNs, -1500000000LL);
    EXPECT_EQ(Fs().SetTimes((dir / "none").string(), 0, 0), ENOENT);
    // A folder is removed only when empty, so the file has to go first.
    EXPECT_EQ(Fs().RemoveDir(sub), ENOTEMPTY);
    ASSERT_EQ(Fs().RemoveFile(file), 0);
    EXPECT_EQ(Fs().RemoveDir(sub), 0);
    EXPECT_EQ(Fs().Lstat(sub, st), ENOENT);
    EXPECT_EQ(Fs().RemoveDir(sub), ENOENT);

    uint64_t available = 0, total = 0, free = 0;
    ASSERT_EQ(Fs().FreeSpace(dir.Path().string(), available, total, free), 0);
    EXPECT_GT(total, 0u);
    // What an ordinary user may take can be less than what is free, as file systems can reserve
    // blocks for root.
    EXPECT_LE(available, free);
    EXPECT_LE(free, total);
    EXPECT_EQ(Fs().FreeSpace((dir / "none").string(), available, total, free), ENOENT);

    // The current folder is shared by the whole process, so it is remembered here and restored at
    // the end.
    std::string before;
    ASSERT_EQ(Fs().CurrentDir(before), 0);
    ASSERT_EQ(Fs().ChangeDir(dir.Path().string()), 0);
    std::string now;
    ASSERT_EQ(Fs().CurrentDir(now), 0);
    // The system reports the folder with links resolved, so the expected path is made canonical
    // too.
    EXPECT_EQ(now, std::filesystem::canonical(dir.Path()).string());
    EXPECT_EQ(Fs().ChangeDir((dir / "none").string()), ENOENT);
    ASSERT_EQ(Fs().ChangeDir(before), 0);
}

TEST_P(FileSystemContract, PositionalFilesAndRenameWithoutReplace)
{
    const std::string path = (dir / "f").string();
    std::unique_ptr<RandomFile> f;
    // A default OpenMode reads and does not create, hence ENOENT for a missing file.
    OpenMode readOnly;
    EXPECT_EQ(Fs().OpenFile(path, readOnly, 0644, f), ENOENT);
    OpenMode create;
    // Exclusive makes creating fail when the file exists, which the second open with the same mode
    // shows.
    create.read = false;
    create.write = create.create = create.exclusive = true;
    ASSERT_EQ(Fs().OpenFile(path, create, 0640, f), 0);
    // Writing past the end leaves a gap: three bytes at offset 3 make a file of 6, the first three
    // reading as zeros.
    ASSERT_EQ(f->WriteAt(3, "abc"), 0);
    uint64_t size = 0;
    ASSERT_EQ(f->Size(size), 0);
    EXPECT_EQ(size, 6u);
    ASSERT_EQ(f->Lock(0, 0, true), 0);
    ASSERT_EQ(f->Unlock(0, 0), 0);
    char buf[8] = {};
    size_t got = 0;
    EXPECT_EQ(f->ReadAt(0, buf, 8, got), EBADF) << "opened for writing only";
    ASSERT_EQ(f->Close(), 0);
    std::unique_ptr<RandomFile> again;
    EXPECT_EQ(Fs().OpenFile(path, create, 0640, again), EEXIST);
    FileStat st;
    ASSERT_EQ(Fs().Stat(path, st), 0);
    // Compared without a mask, so the mode must come without the file type bits.
    EXPECT_EQ(st.mode, 0640u);

    ASSERT_EQ(Fs().OpenFile(path, readOnly, 0, f), 0);
    // Asking for 8 bytes at offset 2 of 6 gives 4, one zero and "abc". A short read at the end is
    // no error; got tells how much of the buffer counts.
    ASSERT_EQ(f->ReadAt(2, buf, 8, got), 0);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(buf, got), std::string("\0abc", 4));
    EXPECT_EQ(f->WriteAt(0, "x"), EBADF);
    ASSERT_EQ(f->Close(), 0);
    OpenMode truncate;
    // Existing content is dropped by the open itself, before anything is written.
    truncate.write = truncate.create = truncate.truncate = true;
    ASSERT_EQ(Fs().OpenFile(path, truncate, 0644, f), 0);
    ASSERT_EQ(f->Size(size), 0);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(f->Close(), 0);
    EXPECT_EQ(Fs().OpenFile(dir.Path().string(), readOnly, 0, f), EISDIR);

    const std::string other = WriteNew(dir.Path().string(), "other");
    // A refused rename leaves both files, so the source is read again before it is moved to a free
    // name.
    EXPECT_EQ(Fs().RenameNoReplace(other, path), EEXIST);
    std::string data;
    ASSERT_EQ(Fs().ReadFile(other, data, nullptr), 0);
    EXPECT_EQ(data, "other");
    ASSERT_EQ(Fs().RenameNoReplace(other, (dir / "g").string()), 0);
    EXPECT_EQ(Fs().Stat(other, st), ENOENT);
}

TEST_P(FileSystemContract, SyncsAFileByItsPath)
{
    const std::string file = WriteNew(dir.Path().string(), "12345");
    EXPECT_EQ(Fs().SyncFile(file), 0);
    EXPECT_EQ(Fs().SyncFile((dir / "none").string()), ENOENT);
}

TEST_P(FileSystemContract, BoundedReadsAndLinks)
{
    const std::string file = WriteNew(dir.Path().string(), "12345");
    std::string data = "kept";
    FileStat st;
    // The limit is inclusive: 5 bytes are too many for 4 and just fit 5.
    EXPECT_EQ(Fs().ReadFileBounded(file, 4, data, &st), EFBIG);
    EXPECT_EQ(data, "kept");
    ASSERT_EQ(Fs().ReadFileBounded(file, 5, data, &st), 0);
    EXPECT_EQ(data, "12345");
    EXPECT_TRUE(st.regular);
    data.clear();
    // The largest limit must not overflow in the check; one more than it would wrap to 0.
    ASSERT_EQ(Fs().ReadFileBounded(file, UINT64_MAX, data, nullptr), 0) << "no limit at all";
    EXPECT_EQ(data, "12345");
    EXPECT_EQ(Fs().ReadFileBounded(dir.Path().string(), 100, data, nullptr), EISDIR);
    // The device never ends, so anything that is not a regular file is refused and not read up to
    // the limit.
    EXPECT_EQ(Fs().ReadFileBounded("/dev/zero", 100, data, nullptr), EINVAL);
    EXPECT_EQ(Fs().ReadFileBounded((dir / "none").string(), 100, data, nullptr), ENOENT);

    // Links of the last component are followed, relative ones from the link's folder.
    std::filesystem::create_symlink(file, dir / "abs");
    std::filesystem::create_symlink("abs", dir / "rel");
    std::filesystem::create_symlink("gone/x", dir / "dangling");
    std::filesystem::create_symlink("loop", dir / "loop");
    std::string resolved;
    // Two hops, from "rel" to "abs" and from there to the file.
    ASSERT_EQ(Fs().ResolveLinks((dir / "rel").string(), resolved), 0);
    EXPECT_EQ(resolved, file);
    ASSERT_EQ(Fs().ResolveLinks(file, resolved), 0);
    EXPECT_EQ(resolved, file);
    // The end of the chain need not exist. "gone/x" is joined to the link's folder and not to the
    // current one.
    ASSERT_EQ(Fs().ResolveLinks((dir / "dangling").string(), resolved), 0);
    EXPECT_EQ(resolved, (dir / "gone" / "x").string());
    EXPECT_EQ(Fs().ResolveLinks((dir / "loop").string(), resolved), ELOOP);
}

TEST_P(FileSystemContract, WriteRenameReadAndStat)
{
    const std::string folder = (dir / "a" / "b").string();
    ASSERT_EQ(Fs().CreateDirs(folder, 0755), 0);
    // Unlike MakeDir, making folders that are already there succeeds.
    ASSERT_EQ(Fs().CreateDirs(folder, 0755), 0);
    const std::string target = folder + "/file";
    const std::string first = WriteNew(folder, "first");
    EXPECT_EQ(first.rfind(folder + "/.t-", 0), 0u) << first;
    // The mode is set on the temporary file, and the rename carries it to the target, which
    // therefore never shows another one.
    ASSERT_EQ(Fs().SetMode(first, 0640), 0);
    ASSERT_EQ(Fs().Rename(first, target), 0);
    std::string data;
    FileStat st1;
    ASSERT_EQ(Fs().ReadFile(target, data, &st1), 0);
    EXPECT_EQ(data, "first");
    EXPECT_EQ(st1.size, 5u);
    EXPECT_EQ(st1.mode, 0640u);
    // Two looks at an unchanged file must agree, whether the data came from ReadFile or from Stat.
    FileStat again;
    ASSERT_EQ(Fs().Stat(target, again), 0);
    EXPECT_TRUE(again.SameVersion(st1));

    // Replaced by rename with text of the same length: another version all the same.
    ASSERT_EQ(Fs().Rename(WriteNew(folder, "other"), target), 0);
    ASSERT_EQ(Fs().SyncDir(folder), 0);
    FileStat st2;
    ASSERT_EQ(Fs().ReadFile(target, data, &st2), 0);
    EXPECT_EQ(data, "other");
    EXPECT_FALSE(st2.SameVersion(st1));

    std::vector<std::string> names;
    ASSERT_EQ(Fs().ListDir(folder, names), 0);
    EXPECT_EQ(names, std::vector<std::string> { "file" });
    // A file in the middle of the path cannot be made into a folder.
    EXPECT_EQ(Fs().CreateDirs(target + "/sub", 0755), ENOTDIR);
    EXPECT_EQ(Fs().RemoveFile(target), 0);
}

TEST_P(FileSystemContract, LockExcludesOtherHolders)
{
    const std::string path = (dir / "x.lock").string();
    std::unique_ptr<FileLock> held;
    ASSERT_EQ(Fs().LockFile(path, true, held), 0);
    std::unique_ptr<FileLock> second;
    // With false the call returns at once and does not wait. Both holders are in one process, so
    // the lock must belong to the open file; a classic per-process fcntl lock would have let the
    // second one in.
    EXPECT_EQ(Fs().LockFile(path, false, second), EWOULDBLOCK);
    EXPECT_EQ(second, nullptr);
    // Destroying the object releases the lock. The lock file itself may stay.
    held.reset();
    EXPECT_EQ(Fs().LockFile(path, false, second), 0);
}

// NextData never skips data: everything between the offset and the data it names reads
// as zeros, and data at the offset itself is never skipped.
TEST_P(FileSystemContract, NextDataSkipsOnlyHoles)
{
    const std::string path = (dir / "sparse").string();
    std::unique_ptr<RandomFile> f;
    OpenMode rw;
    rw.write = rw.create = true;
    ASSERT_EQ(Fs().OpenFile(path, rw, 0644, f), 0);
    const uint64_t mib = 1024 * 1024;
    // Layout: "a" at 0, "b" at 2 MiB and the end at 4 MiB, with holes between if the file system
    // keeps them.
    ASSERT_EQ(f->WriteAt(0, "a"), 0);
    ASSERT_EQ(f->WriteAt(2 * mib, "b"), 0);
    ASSERT_EQ(f->Truncate(4 * mib), 0);
    // atMost is an upper bound because a file system without holes may answer with the offset
    // itself. The offsets step 8192 past a written byte, as its whole block counts as data. With
    // no data left the answer goes no further than the end, and an offset beyond the end comes
    // back as it is.
    const struct {
        uint64_t offset, atMost;
    } cases[] = { { 0, 0 }, { 8192, 2 * mib }, { 2 * mib, 2 * mib }, { 2 * mib + 8192, 4 * mib }, { 5 * mib, 5 * mib } };
    for (const auto& c : cases) {
        uint64_t data = 0;
        ASSERT_EQ(f->NextData(c.offset, data), 0) << c.offset;
        EXPECT_GE(data, c.offset);
        EXPECT_LE(data, c.atMost) << c.offset;
        // The skipped range, cut at the file's end: from 8192 to 2 MiB it is 2088960 bytes, and
        // from 5 MiB it is none. It is filled with 'x' so that bytes not read would show, and a
        // short read fails by its length.
        std::string gap(static_cast<size_t>(std::min(data, 4 * mib) - std::min(c.offset, 4 * mib)), 'x');
        size_t got = 0;
        ASSERT_EQ(f->ReadAt(c.offset, gap.data(), gap.size(), got), 0);
        EXPECT_EQ(gap, std::string(got, '\0')) << "only zeros skipped from " << c.offset;
    }
    ASSERT_EQ(f->Close(), 0);
}

// Zeros appended between and after data read back as zeros, and the next data goes after
// them; the file's size counts them all.
TEST_P(FileSystemContract, AppendZerosBetweenAndAfterData)
{
    std::string path;
    std::unique_ptr<WritableFile> f;
    ASSERT_EQ(Fs().CreateTempFile(dir.Path().string(), ".z-", path, f), 0);
    EXPECT_EQ(f->Append("ab"), 0);
    EXPECT_EQ(f->AppendZeros(3), 0);
    EXPECT_EQ(f->Append("cd"), 0);
    // Zero zeros must change nothing.
    EXPECT_EQ(f->AppendZeros(0), 0);
    EXPECT_EQ(f->AppendZeros(200000), 0); // more than one piece of the generic form
    EXPECT_EQ(f->Sync(), 0);
    EXPECT_EQ(f->Close(), 0);
    std::string data;
    ASSERT_EQ(Fs().ReadFile(path, data, nullptr), 0);
    // The length 7 is given because the literal contains null characters, at which it would
    // otherwise end. The file has 200007 bytes in all.
    EXPECT_EQ(data, std::string("ab\0\0\0cd", 7) + std::string(200000, '\0'));
}

// The generic AppendZeros of the interface writes the zeros through Append.
TEST(WritableFile, GenericAppendZerosWritesThroughAppend)
{
    // Implements only what it must and inherits AppendZeros, so the test reaches the generic form
    // and not the faster one a real file may have.
    class Collect : public WritableFile {
    public:
        int Append(std::string_view d) override
        {
            // The limit lies below the 100000 zeros asked for, so an error must come back even if
            // earlier pieces were taken.
            if (fail && data.size() + d.size() > 70000)
                return ENOSPC;
            data.append(d);
            return 0;
        }
        int Sync() override { return 0; }
        int Close() override { return 0; }
        std::string data;
        bool fail = false;
    } f;
    EXPECT_EQ(f.Append("x"), 0);
    EXPECT_EQ(f.AppendZeros(100000), 0);
    EXPECT_EQ(f.data, "x" + std::string(100000, '\0'));
    f.fail = true;
    // Emptied so that the limit counts from 0 again.
    f.data.clear();
    EXPECT_EQ(f.AppendZeros(100000), ENOSPC); // an error of a piece is reported
}

INSTANTIATE_TEST_SUITE_P(Posix, FileSystemContract, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Wrapped" : "Direct"; });

// A pipe cannot seek: its bytes are read in the order they come, whatever the offset.
TEST(PosixRandomFile, APipeIsReadInOrder)
{
    kvotest::TempDir dir;
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe waits for its other end, so writer and reader need a thread each.
    std::thread writer([&] {
        std::ofstream out(fifo, std::ios::binary);
        out << "first line\nsecond line\n";
    });
    std::unique_ptr<RandomFile> f;
    const int err = DefaultFileSystem().OpenFile(fifo, OpenMode {}, 0, f);
    std::string got;
    if (err == 0) {
        char buf[8];
        for (;;) {
            size_t n = 0;
            // The offset grows as for a plain file, though the pipe ignores it. The 23 bytes need
            // at least three reads of 8, and a read of 0 bytes means the writer has closed.
            const int readErr = f->ReadAt(got.size(), buf, sizeof buf, n);
            EXPECT_EQ(readErr, 0);
            if (readErr != 0 || n == 0)
                break;
            got.append(buf, n);
        }
    }
    if (err != 0)
        std::ifstream release(fifo); // lets the writer's open return
    // Joined before any ASSERT can return, as destroying a running thread object ends the process.
    writer.join();
    ASSERT_EQ(err, 0);
    EXPECT_EQ(got, "first line\nsecond line\n");
}

TEST(FaultyFileSystem, FailsTheChosenCallOnceOrFromThenOn)
{
    kvotest::TempDir dir;
    FaultyFileSystem fs(DefaultFileSystem());
    const std::string a = (dir / "a").string();
    FileStat st;

    // The second Stat from now on fails. The first and third reach the real file system and report
    // the file as missing.
    fs.Arm(FsOp::Stat, 2, EIO);
    EXPECT_EQ(fs.Stat(a, st), ENOENT);
    EXPECT_FALSE(fs.Struck());
    EXPECT_EQ(fs.Stat(a, st), EIO);
    EXPECT_TRUE(fs.Struck());
    EXPECT_EQ(fs.Stat(a, st), ENOENT);

    // Any matches calls of each kind, and the last argument keeps the fault on until Disarm.
    fs.Arm(FsOp::Any, 1, EACCES, true);
    EXPECT_EQ(fs.Stat(a, st), EACCES);
    EXPECT_EQ(fs.CreateDirs(a, 0755), EACCES);
    fs.Disarm();
    EXPECT_EQ(fs.CreateDirs(a, 0755), 0);
    // Failed calls count too, and arming does not reset the counts: three Stat calls and one more
    // make 4, and with two CreateDirs the total is 6.
    EXPECT_EQ(fs.Calls(FsOp::Stat), 4);
    EXPECT_EQ(fs.Calls(FsOp::CreateDirs), 2);
    EXPECT_EQ(fs.Calls(FsOp::Any), 6);

    // A full disk takes half of the data, then fails; the file's later calls are counted.
    std::string tmp;
    std::unique_ptr<WritableFile> f;
    ASSERT_EQ(fs.CreateTempFile(a, "t", tmp, f), 0);
    // Of the 8 bytes 4 reach the file before ENOSPC, as on a disk that fills up during a write.
    // Closing still works after that.
    fs.Arm(FsOp::Append, 1, ENOSPC);
    EXPECT_EQ(f->Append("12345678"), ENOSPC);
    EXPECT_EQ(f->Close(), 0);
    std::string data;
    ASSERT_EQ(fs.ReadFile(tmp, data, nullptr), 0);
    EXPECT_EQ(data, "1234");
    // The file handed out by CreateTempFile reports to the same counters, though its calls do not
    // go through fs directly.
    EXPECT_EQ(fs.Calls(FsOp::Append), 1);
    EXPECT_EQ(fs.Calls(FsOp::Close), 1);
}

} // namespace
