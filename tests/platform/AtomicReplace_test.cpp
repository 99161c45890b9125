/*
 * Checks that ReplaceAtomically leaves either the complete new file or the untouched old one, and
 * no temporary file beside it. The parameterized tests run the same calls on the real file system
 * and through a plain wrapper, and read the results back through the real one. The recipe tests
 * put a FaultyFileSystem in between, which counts calls and makes a chosen one fail, so the order
 * of steps (read old, create, write, sync, close, set mode, rename, flush the folder) and the undo
 * after a failure become visible. A ReplaceStep passed by pointer tells which step failed.
 */
#include "platform/FileSystem.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "support/TempDir.h"

using namespace kvoplatform;

namespace {

// Records where temporary files are made and what is renamed to what.
class RecordingFs : public FaultyFileSystem {
public:
    using FaultyFileSystem::FaultyFileSystem;
    // Recorded before the call is passed on, so an attempt that fails is listed as well.
    int CreateTempFile(const std::string& dir, const std::string& prefix, std::string& path,
        std::unique_ptr<WritableFile>& file) override
    {
        tempDirs.push_back(dir);
        prefixes.push_back(prefix);
        return FaultyFileSystem::CreateTempFile(dir, prefix, path, file);
    }
    int Rename(const std::string& from, const std::string& to) override
    {
        renames.emplace_back(from, to);
        return FaultyFileSystem::Rename(from, to);
    }
    std::vector<std::string> tempDirs;
    std::vector<std::string> prefixes;
    std::vector<std::pair<std::string, std::string>> renames;
};

class AtomicReplace : public ::testing::TestWithParam<bool> {
protected:
    // The real file system directly, or through a wrapper that injects no fault.
    FileSystem& Fs() { return GetParam() ? static_cast<FileSystem&>(wrapped) : DefaultFileSystem(); }

    // Sorted because a directory is listed in no fixed order. Names with a leading dot are
    // included, so a temporary file left behind would show up.
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Reads through the real file system whichever one is under test, so a fault of the wrapper
    // cannot hide itself.
    std::string Text(const std::string& path)
    {
        std::string data;
        EXPECT_EQ(DefaultFileSystem().ReadFile(path, data, nullptr), 0) << path;
        return data;
    }
    // The mask keeps the permission, set-id and sticky bits.
    uint32_t Mode(const std::string& path)
    {
        FileStat st;
        EXPECT_EQ(DefaultFileSystem().Stat(path, st), 0) << path;
        return st.mode & 07777;
    }

    kvotest::TempDir dir;
    FileSystemWrapper wrapped { DefaultFileSystem() };
};

TEST_P(AtomicReplace, WritesANewFileAndReplacesAnOldOne)
{
    const std::string path = (dir / "data.txt").string();
    ReplaceOptions o;
    o.mode = 0640;
    // Starts at a value other than None, so that None afterwards proves a success writes it too.
    ReplaceStep step = ReplaceStep::Rename;
    ASSERT_EQ(Fs().ReplaceAtomically(path, "first", o, &step), 0);
    EXPECT_EQ(step, ReplaceStep::None);
    EXPECT_EQ(Text(path), "first");
    EXPECT_EQ(Mode(path), 0640u);
    o.mode = 0600;
    // The mode comes from the options on a replacement as well: the file had 0640 and ends with
    // 0600.
    ASSERT_EQ(Fs().ReplaceAtomically(path, std::string(100000, 'x'), o), 0);
    EXPECT_EQ(Text(path), std::string(100000, 'x'));
    EXPECT_EQ(Mode(path), 0600u);
    // Without options the mode is not taken over from the old file, which had 0600. Empty content
    // is valid and gives an empty file.
    ASSERT_EQ(Fs().ReplaceAtomically(path, std::string_view()), 0);
    EXPECT_EQ(Text(path), "");
    EXPECT_EQ(Mode(path), 0644u); // the default
    EXPECT_EQ(Names(), std::vector<std::string> { "data.txt" });
}

TEST_P(AtomicReplace, WriterFormStreamsIntoTheTemporaryFile)
{
    const std::string path = (dir / "out.csv").string();
    ASSERT_EQ(Fs().ReplaceAtomically(path, "old"), 0);
    // The writer returns 0 to go on to the rename or an errno to give up, so each failed Append is
    // passed straight out.
    const int err = Fs().ReplaceAtomically(path, [](WritableFile& f) {
        for (int i = 0; i < 3; ++i)
            if (const int e = f.Append("line " + std::to_string(i) + "\n"))
                return e;
        return 0;
    });
    ASSERT_EQ(err, 0);
    EXPECT_EQ(Text(path), "line 0\nline 1\nline 2\n");

    // A writer's own error or exception leaves the old file and no temporary one.
    ReplaceStep step = ReplaceStep::None;
    // The Append works and ENOSPC is the writer's own answer; EIO would show that the Append
    // itself had failed. Half the text is in the temporary file by then, and the target must not
    // see it.
    EXPECT_EQ(Fs().ReplaceAtomically(
                  path, [](WritableFile& f) { return f.Append("half") == 0 ? ENOSPC : EIO; }, {}, &step),
        ENOSPC);
    EXPECT_EQ(step, ReplaceStep::Write);
    // The return type is spelled out because a body that only throws would be deduced as void. The
    // exception must pass through to the caller after the temporary file is removed.
    EXPECT_THROW((void)Fs().ReplaceAtomically(path,
                     [](WritableFile& f) -> int {
                         (void)f.Append("half");
                         throw std::runtime_error("stop");
                     }),
        std::runtime_error);
    EXPECT_EQ(Text(path), "line 0\nline 1\nline 2\n");
    EXPECT_EQ(Names(), std::vector<std::string> { "out.csv" });
}

TEST_P(AtomicReplace, MissingFolderAndFolderInTheWay)
{
    ReplaceStep step = ReplaceStep::None;
    // A missing old file is no error, so the read step passes and the first failure is the
    // temporary file, which belongs in the folder that does not exist.
    EXPECT_EQ(Fs().ReplaceAtomically((dir / "no" / "file").string(), "x", {}, &step), ENOENT);
    EXPECT_EQ(step, ReplaceStep::CreateTemp);
    std::filesystem::create_directory(dir / "sub");
    // A folder at the target is noticed while reading the old file, before a temporary one is
    // made. Only the failure is asserted, not which errno it gives.
    EXPECT_NE(Fs().ReplaceAtomically((dir / "sub").string(), "x", {}, &step), 0);
    EXPECT_EQ(step, ReplaceStep::ReadOld);
    EXPECT_EQ(Names(), std::vector<std::string> { "sub" });
}

INSTANTIATE_TEST_SUITE_P(Posix, AtomicReplace, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Wrapped" : "Direct"; });

TEST(AtomicReplaceRecipe, TemporaryFileOfTheSameFolderFlushedRenamedAndTheFolderFlushed)
{
    kvotest::TempDir dir;
    // No fault is armed here; the base class serves for its call counts.
    RecordingFs fs(DefaultFileSystem());
    const std::string path = (dir / "hive.reg").string();
    ASSERT_EQ(fs.ReplaceAtomically(path, "text"), 0);
    ASSERT_EQ(fs.tempDirs.size(), 1u);
    EXPECT_EQ(fs.tempDirs[0], dir.Path().string());
    // The default prefix is a dot, the file's name and ".tmp-", so "hive.reg" gives
    // ".hive.reg.tmp-".
    EXPECT_EQ(fs.prefixes[0], ".hive.reg.tmp-");
    ASSERT_EQ(fs.renames.size(), 1u);
    // The temporary file must be a neighbour of the target, since a rename is atomic only within
    // one file system.
    EXPECT_EQ(std::filesystem::path(fs.renames[0].first).parent_path(), dir.Path());
    EXPECT_EQ(fs.renames[0].second, path);
    // One call of each for one replacement. Append is left out, as an implementation may write the
    // content in several pieces.
    for (FsOp op : { FsOp::CreateTempFile, FsOp::Sync, FsOp::Close, FsOp::SetMode, FsOp::Rename, FsOp::SyncDir })
        EXPECT_EQ(fs.Calls(op), 1) << static_cast<int>(op);
    EXPECT_GE(fs.Calls(FsOp::Append), 1);

    // A prefix of the caller's and a relative path in the current folder.
    ReplaceOptions o;
    o.tempPrefix = ".journal-";
    ASSERT_EQ(fs.ReplaceAtomically(path, "more", o), 0);
    EXPECT_EQ(fs.prefixes.back(), ".journal-");
    std::string cwd;
    ASSERT_EQ(fs.CurrentDir(cwd), 0);
    // The current folder belongs to the whole process. The result is therefore kept in err and
    // asserted only after changing back, or a failure would leave later tests in a folder that
    // gets deleted.
    ASSERT_EQ(fs.ChangeDir(dir.Path().string()), 0);
    const int err = fs.ReplaceAtomically("plain", "p");
    // A name without a folder part uses "." for the temporary file and not an empty path.
    EXPECT_EQ(fs.tempDirs.back(), ".");
    ASSERT_EQ(fs.ChangeDir(cwd), 0);
    ASSERT_EQ(err, 0);
    std::string data;
    ASSERT_EQ(fs.ReadFile((dir / "plain").string(), data, nullptr), 0);
    EXPECT_EQ(data, "p");
}

// Each step fails in turn, over an existing file and over none: the error and the step are
// reported, the file holds what it held before (or stays missing) and no temporary file
// remains. A folder flush that fails after the rename puts the old file back, mode included.
TEST(AtomicReplaceRecipe, FailureAtEachStepLeavesThePreviousState)
{
    struct Case {
        FsOp op;
        ReplaceStep step;
    };
    // Pairs the file system call made to fail with the step that must be reported for it. With two
    // errors, and with and without an old file, the 8 pairs give 32 runs, each in a fresh folder.
    const Case cases[] = {
        { FsOp::ReadFile, ReplaceStep::ReadOld },
        { FsOp::CreateTempFile, ReplaceStep::CreateTemp },
        { FsOp::Append, ReplaceStep::Write },
        { FsOp::Sync, ReplaceStep::Sync },
        { FsOp::Close, ReplaceStep::Close },
        { FsOp::SetMode, ReplaceStep::SetMode },
        { FsOp::Rename, ReplaceStep::Rename },
        { FsOp::SyncDir, ReplaceStep::SyncDir },
    };
    for (const bool existed : { true, false }) {
        for (const Case& c : cases) {
            for (const int error : { EIO, ENOSPC }) {
                SCOPED_TRACE(std::string(existed ? "over a file" : "new file") + ", step "
                    + std::to_string(static_cast<int>(c.step)) + ", errno " + std::to_string(error));
                kvotest::TempDir dir;
                const std::string path = (dir / "f").string();
                if (existed) {
                    ReplaceOptions o;
                    // Differs from the default 0644, which the failing replacement asks for, so a
                    // restored file with the wrong mode is noticed.
                    o.mode = 0604;
                    ASSERT_EQ(DefaultFileSystem().ReplaceAtomically(path, "old text", o), 0);
                }
                FaultyFileSystem fs(DefaultFileSystem());
                // Only the first such call fails. Later calls work again, which the undo relies on
                // when it renames or flushes after a failed folder flush.
                fs.Arm(c.op, 1, error);
                ReplaceStep step = ReplaceStep::None;
                EXPECT_EQ(fs.ReplaceAtomically(path, "the new text", {}, &step), error);
                // Without this check a step that never made the call could pass unnoticed. It also
                // shows that the old file is read even when there is none.
                EXPECT_TRUE(fs.Struck());
                EXPECT_EQ(step, c.step);
                std::vector<std::string> names;
                ASSERT_EQ(DefaultFileSystem().ListDir(dir.Path().string(), names), 0);
                if (existed) {
                    EXPECT_EQ(names, std::vector<std::string> { "f" });
                    std::string data;
                    FileStat st;
                    ASSERT_EQ(DefaultFileSystem().ReadFile(path, data, &st), 0);
                    EXPECT_EQ(data, "old text");
                    EXPECT_EQ(st.mode & 07777, 0604u);
                } else {
                    // The message is evaluated only when the check fails, and then there is a
                    // first name to show.
                    EXPECT_TRUE(names.empty()) << names.front();
                }
            }
        }
    }
}

// Every call fails in turn (the n-th call of any kind) until one run meets no fault: each
// run either succeeds with the new content or fails with the old, never a mixture, and
// leaves no temporary file. A folder that can never be flushed still shows the old file.
TEST(AtomicReplaceRecipe, EveryCallFailingInTurn)
{
    // All rounds share one folder and one file, so the state left by a failed round is what the
    // next one starts from.
    kvotest::TempDir dir;
    const std::string path = (dir / "f").string();
    ASSERT_EQ(DefaultFileSystem().ReplaceAtomically(path, "v0"), 0);
    std::string current = "v0";
    FaultyFileSystem fs(DefaultFileSystem());
    bool clean = false;
    // n grows by one a round, so the fault moves from the first call to the last one. The limit of
    // 100 ends the loop if no run ever gets through.
    for (int n = 1; !clean && n < 100; ++n) {
        const std::string next = "v" + std::to_string(n);
        // The count starts at the arming and not at the first use of fs. With n = 3 two calls pass
        // and the third fails, and the text tried is "v3".
        fs.Arm(FsOp::Any, n, EIO);
        const int err = fs.ReplaceAtomically(path, next);
        clean = !fs.Struck();
        fs.Disarm();
        // A fault that struck must be reported and a run without one must succeed; a swallowed
        // error would break this equality.
        EXPECT_EQ(err == 0, clean) << n;
        if (err == 0)
            current = next;
        // Read each round against current, which moves on only after a success, so a half-done
        // change shows in the very round that caused it.
        std::string data;
        ASSERT_EQ(DefaultFileSystem().ReadFile(path, data, nullptr), 0);
        EXPECT_EQ(data, current) << n;
        std::vector<std::string> names;
        ASSERT_EQ(DefaultFileSystem().ListDir(dir.Path().string(), names), 0);
        EXPECT_EQ(names, std::vector<std::string> { "f" }) << n;
    }
    EXPECT_TRUE(clean);
    // The last round replaced the text, so the loop did not end without a success.
    EXPECT_NE(current, "v0");

    // The last argument keeps the fault on, so the flush after putting the old file back fails
    // too. The old content must be in place all the same, and the first error is returned.
    fs.Arm(FsOp::SyncDir, 1, EIO, true);
    EXPECT_EQ(fs.ReplaceAtomically(path, "never flushed"), EIO);
    fs.Disarm();
    std::string data;
    ASSERT_EQ(DefaultFileSystem().ReadFile(path, data, nullptr), 0);
    EXPECT_EQ(data, current);
}

TEST(AtomicReplaceRecipe, OwnerIsKeptWhereTheProcessMay)
{
    kvotest::TempDir dir;
    const std::string path = (dir / "f").string();
    // Giving a file to the user and group it already has is allowed to everyone, so this part
    // holds with and without root.
    ReplaceOptions o;
    o.setOwner = true;
    o.uid = ::geteuid();
    o.gid = ::getegid();
    FaultyFileSystem fs(DefaultFileSystem());
    ASSERT_EQ(fs.ReplaceAtomically(path, "mine", o), 0);
    FileStat st;
    ASSERT_EQ(fs.Stat(path, st), 0);
    EXPECT_EQ(st.uid, o.uid);
    EXPECT_EQ(st.gid, o.gid);
    // Another owner: root gives the file away; anyone else keeps it (EPERM is no failure).
    o.uid = o.uid == 0 ? 1 : 0;
    ASSERT_EQ(fs.ReplaceAtomically(path, "given", o), 0);
    ASSERT_EQ(fs.Stat(path, st), 0);
    EXPECT_EQ(st.uid, ::geteuid() == 0 ? o.uid : ::geteuid());
    // Only a missing permission is forgiven. EIO from the same call ends the replacement at
    // SetOwner and keeps the earlier text.
    fs.Arm(FsOp::SetOwner, 1, EIO);
    ReplaceStep step = ReplaceStep::None;
    EXPECT_EQ(fs.ReplaceAtomically(path, "refused", o, &step), EIO);
    EXPECT_EQ(step, ReplaceStep::SetOwner);
    std::string data;
    ASSERT_EQ(fs.ReadFile(path, data, nullptr), 0);
    EXPECT_EQ(data, "given");
}

} // namespace
