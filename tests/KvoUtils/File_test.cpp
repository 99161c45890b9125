#include "KvoUtils/File.h"

#include <gtest/gtest.h>

#include <string>

using namespace kvoutils;
using kvoplatform::FaultyFileSystem;
using kvoplatform::FileSystemWrapper;
using kvoplatform::FsOp;

namespace {

// The real file system seen from a fixed current folder.
class FixedCwd : public FileSystemWrapper {
public:
    explicit FixedCwd(std::string cwd)
        : FileSystemWrapper(kvoplatform::DefaultFileSystem())
        , cwd_(std::move(cwd))
    {
    }
    int CurrentDir(std::string& dir) override
    {
        dir = cwd_;
        return 0;
    }

private:
    std::string cwd_;
};

template <class F> int32_t ThrownCode(F f, StrVector* args = nullptr)
{
    try {
        f();
    } catch (const KvoExceptBaseArg& e) {
        if (args)
            *args = e.GetArgs();
        return e.GetCode();
    }
    return -1;
}

TEST(FilePaths, Separators)
{
    const struct {
        const char* path;
        const char* add;
        const char* remove;
        bool ends;
        const char* name;
        const char* ext;
    } cases[] = {
        { "", "", "", false, "", "" },
        { "/", "/", "/", true, "", "" },
        { "/tmp", "/tmp/", "/tmp", false, "tmp", "" },
        { "/tmp/", "/tmp/", "/tmp", true, "", "" },
        { "a/b.txt", "a/b.txt/", "a/b.txt", false, "b.txt", ".txt" },
        { "dir.d/file", "dir.d/file/", "dir.d/file", false, "file", "" }, // the dot is in a folder
        { "C:x.txt", "C:x.txt/", "C:x.txt", false, "C:x.txt", ".txt" }, // ':' is a character
        { "a\\b.c", "a\\b.c/", "a\\b.c", false, "a\\b.c", ".c" }, // and so is '\'
        { "/a/arch.tar.gz", "/a/arch.tar.gz/", "/a/arch.tar.gz", false, "arch.tar.gz", ".gz" },
        { ".profile", ".profile/", ".profile", false, ".profile", ".profile" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AddBackslash(c.path), c.add) << c.path;
        EXPECT_EQ(RemoveBackslash(c.path), c.remove) << c.path;
        EXPECT_EQ(EndsWithSeparator(c.path), c.ends) << c.path;
        EXPECT_EQ(FileNamePart(c.path), c.name) << c.path;
        EXPECT_EQ(Extension(c.path), c.ext) << c.path;
    }
    EXPECT_EQ(RemoveBackslash("/a//"), "/a/");
}

TEST(FilePaths, ChangeExtension)
{
    EXPECT_EQ(ChangeExtension("/a/b.txt", "dat"), "/a/b.dat");
    EXPECT_EQ(ChangeExtension("/a/b.txt", ".dat"), "/a/b.dat");
    EXPECT_EQ(ChangeExtension("/a/b", "dat"), "/a/b.dat");
    EXPECT_EQ(ChangeExtension("/a/b.txt", "."), "/a/b");
    EXPECT_EQ(ChangeExtension("/a/b.txt", ""), "/a/b");
    EXPECT_EQ(ChangeExtension("/a.d/b", "x"), "/a.d/b.x");
}

TEST(FilePaths, AbsoluteAndNormalForm)
{
    EXPECT_TRUE(IsAbsolute("/etc"));
    EXPECT_FALSE(IsAbsolute("C:/etc", true)); // no drive letters, and no throw
    EXPECT_FALSE(IsAbsolute("a:b:c", true));
    EXPECT_FALSE(IsAbsolute("\\\\server\\share"));
    EXPECT_FALSE(IsAbsolute(""));
    EXPECT_TRUE(IsDotEntry("."));
    EXPECT_TRUE(IsDotEntry(".."));
    EXPECT_FALSE(IsDotEntry("..."));
    EXPECT_FALSE(IsDotEntry(".a"));
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        { "/a/./b//c/", "/a/b/c/" },
        { "/a/b/../c", "/a/c" },
        { "/../..", "/" },
        { "/..", "/" },
        { "a/../..", ".." },
        { "a/..", "." },
        { "./a", "a" },
        { "//", "/" },
        { "", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(NormalizePath(c.in), c.out) << c.in;
}

TEST(FilePaths, FullAndDirectoryParts)
{
    FixedCwd fs("/home/u");
    EXPECT_EQ(FullPath("x/../y.txt", false, fs), "/home/u/y.txt");
    EXPECT_EQ(FullPath("/etc/./passwd", false, fs), "/etc/passwd");
    EXPECT_EQ(FullPath("..", false, fs), "/home");
    EXPECT_EQ(FullPath("", false, fs), "");
    StrVector args;
    EXPECT_EQ(ThrownCode([&] { (void)FullPath("", true, fs); }), 705);

    EXPECT_EQ(DirectoryPart("/a/b/c.txt", false, false, fs), "/a/b");
    EXPECT_EQ(DirectoryPart("/a/b/c.txt", true, false, fs), "/a/b/");
    EXPECT_EQ(DirectoryPart("b/c.txt", false, false, fs), "/home/u/b");
    EXPECT_EQ(DirectoryPart("b/c.txt", false, true, fs), "b");
    EXPECT_EQ(DirectoryPart("c.txt", true, false, fs), "/home/u/");
    EXPECT_EQ(DirectoryPart("c.txt", false, true, fs), ".");
    EXPECT_EQ(DirectoryPart("/c.txt", false, false, fs), "/");

    // A current folder that cannot be read: nothing made up.
    FaultyFileSystem faulty(fs);
    faulty.Arm(FsOp::CurrentDir, 1, EACCES, true);
    EXPECT_EQ(FullPath("a", false, faulty), "");
    EXPECT_EQ(ThrownCode([&] { (void)FullPath("a", true, faulty); }, &args), 705);
    EXPECT_EQ(args[0], "a");
    EXPECT_EQ(DirectoryPart("a/b", false, false, faulty), "");
    EXPECT_EQ(FullPath("/a", false, faulty), "/a");
}

TEST(FilePaths, Rebase)
{
    FixedCwd fs("/home/u");
    EXPECT_EQ(Rebase("/src/a/b.txt", "/src", "/dst", fs), "/dst/a/b.txt");
    EXPECT_EQ(Rebase("/src/a/", "/src/", "/dst/", fs), "/dst/a/");
    EXPECT_EQ(Rebase("/src", "/src", "/dst", fs), "/dst/");
    EXPECT_EQ(Rebase("src/x", "src", "/dst", fs), "/dst/x");
    // Into a folder above the source: fine.
    EXPECT_EQ(Rebase("/a/b/x", "/a/b", "/a", fs), "/a/x");
    StrVector args;
    // Outside the old base: refused, not garbage.
    EXPECT_EQ(ThrownCode([&] { (void)Rebase("/other/x", "/src", "/dst", fs); }, &args), 714);
    EXPECT_EQ(args[0], "/other/x");
    EXPECT_EQ(args[1], "/src");
    // A prefix in text is not a parent folder.
    EXPECT_EQ(ThrownCode([&] { (void)Rebase("/srcx/y", "/src", "/dst", fs); }), 714);
    // The target tree inside the source tree: its files are not sources.
    EXPECT_EQ(ThrownCode([&] { (void)Rebase("/src/copy/x", "/src", "/src/copy", fs); }, &args), 714);
    EXPECT_EQ(args[1], "/src/copy");
    EXPECT_EQ(Rebase("/src/other/x", "/src", "/src/copy", fs), "/src/copy/other/x");
}

TEST(FilePaths, SizeText)
{
    const int64_t kb = 1024, gb = int64_t(1) << 30;
    EXPECT_EQ(SizeText(3 * gb + 5 * kb), "3 Gb + 5 Kb");
    EXPECT_EQ(SizeText(2048), "2 Kb");
    EXPECT_EQ(SizeText(1023), "0 Kb");
    EXPECT_EQ(SizeText(gb), "1 Gb + 0 Kb");
    EXPECT_EQ(SizeText(gb - 1), "1048575 Kb");
    EXPECT_EQ(SizeText(int64_t(INT32_MAX) * gb + gb - 1), "2147483647 Gb + 1048575 Kb");
    StrVector args;
    EXPECT_EQ(ThrownCode([&] { (void)SizeText(int64_t(INT32_MAX) * gb + gb); }, &args), 12);
    EXPECT_EQ(args[0], "536870912"); // 2^61 bytes
    EXPECT_EQ(args[1], "0");
    EXPECT_EQ(ThrownCode([&] { (void)SizeText(-1); }, &args), 12);
    EXPECT_EQ(args[0], "4294967295");
}

} // namespace
