/*
 * Runs the path helpers, the file operations and KvoFile against real files in temporary folders,
 * and compares the result, the thrown code and the files left behind. Many operations report
 * failure by return value unless asked to throw, and ThrownCode turns such a throw into a number.
 * The fixtures build a known tree for each test. Failures come from a file system wrapper: Arm
 * chooses the call that fails, Struck tells whether it was reached, and loops raise the call
 * number until nothing is struck. Tests that change the current folder or TMPDIR put them back.
 */
#include "KvoUtils/File.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TempDir.h"

using namespace kvoutils;
using kvoplatform::FaultyFileSystem;
using kvoplatform::FileSystemWrapper;
using kvoplatform::FsOp;

namespace {

// The real file system seen from a fixed current folder.
class FixedCwd : public FileSystemWrapper {
public:
    // Calls that this class does not override go on to the default file system, so relative paths
    // are resolved against the given folder without changing the current folder of the process.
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

// Returns the code of the exception that f throws, or -1 if it returns normally. The arguments are
// copied only when something was thrown, so otherwise args keeps what an earlier call put there.
// An exception of another type is not caught and fails the test.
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
    // Each row gives the path, the path with a separator added and with one removed, whether it
    // ends in a separator, then its name part and extension. An empty path stays empty, since an
    // added "/" would turn it into the root, and the root keeps its separator when one is removed.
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
    // One separator is removed, not the whole run of them.
    EXPECT_EQ(RemoveBackslash("/a//"), "/a/");
}

TEST(FilePaths, ChangeExtension)
{
    // The new extension may come with or without its dot, and a lone dot or an empty text takes
    // the old one off.
    EXPECT_EQ(ChangeExtension("/a/b.txt", "dat"), "/a/b.dat");
    EXPECT_EQ(ChangeExtension("/a/b.txt", ".dat"), "/a/b.dat");
    EXPECT_EQ(ChangeExtension("/a/b", "dat"), "/a/b.dat");
    EXPECT_EQ(ChangeExtension("/a/b.txt", "."), "/a/b");
    EXPECT_EQ(ChangeExtension("/a/b.txt", ""), "/a/b");
    // The dot belongs to the folder name, so the file counts as having no extension and ".x" is
    // added at the end.
    EXPECT_EQ(ChangeExtension("/a.d/b", "x"), "/a.d/b.x");
}

TEST(FilePaths, AbsoluteAndNormalForm)
{
    EXPECT_TRUE(IsAbsolute("/etc"));
    EXPECT_FALSE(IsAbsolute("C:/etc", true)); // no drive letters, and no throw
    EXPECT_FALSE(IsAbsolute("a:b:c", true));
    EXPECT_FALSE(IsAbsolute("\\\\server\\share"));
    EXPECT_FALSE(IsAbsolute(""));
    // Only "." and ".." themselves count, not other names that begin with a dot.
    EXPECT_TRUE(IsDotEntry("."));
    EXPECT_TRUE(IsDotEntry(".."));
    EXPECT_FALSE(IsDotEntry("..."));
    EXPECT_FALSE(IsDotEntry(".a"));
    // Normalising works on the text alone. A trailing separator is kept, ".." at the root is
    // dropped, a ".." that leads above a relative start is kept, and a relative path that cancels
    // out becomes ".".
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
    // The path becomes /home/u/x/../y.txt, and the normal form then takes out x together with the
    // step back.
    EXPECT_EQ(FullPath("x/../y.txt", false, fs), "/home/u/y.txt");
    EXPECT_EQ(FullPath("/etc/./passwd", false, fs), "/etc/passwd");
    EXPECT_EQ(FullPath("..", false, fs), "/home");
    // An empty path is a failure and does not stand for the current folder.
    EXPECT_EQ(FullPath("", false, fs), "");
    StrVector args;
    EXPECT_EQ(ThrownCode([&] { (void)FullPath("", true, fs); }), 705);

    // The first flag adds a separator at the end. The second keeps a relative path relative, so
    // the current folder is not put in front.
    EXPECT_EQ(DirectoryPart("/a/b/c.txt", false, false, fs), "/a/b");
    EXPECT_EQ(DirectoryPart("/a/b/c.txt", true, false, fs), "/a/b/");
    EXPECT_EQ(DirectoryPart("b/c.txt", false, false, fs), "/home/u/b");
    EXPECT_EQ(DirectoryPart("b/c.txt", false, true, fs), "b");
    EXPECT_EQ(DirectoryPart("c.txt", true, false, fs), "/home/u/");
    // A bare file name has no folder in its text, so the relative form answers with ".".
    EXPECT_EQ(DirectoryPart("c.txt", false, true, fs), ".");
    EXPECT_EQ(DirectoryPart("/c.txt", false, false, fs), "/");

    // A current folder that cannot be read: nothing made up.
    FaultyFileSystem faulty(fs);
    // The true at the end keeps the fault in force after the first failure, since three of the
    // calls below each have to meet it.
    faulty.Arm(FsOp::CurrentDir, 1, EACCES, true);
    EXPECT_EQ(FullPath("a", false, faulty), "");
    EXPECT_EQ(ThrownCode([&] { (void)FullPath("a", true, faulty); }, &args), 705);
    EXPECT_EQ(args[0], "a");
    EXPECT_EQ(DirectoryPart("a/b", false, false, faulty), "");
    // An absolute path needs no current folder, so the fault has no effect on it.
    EXPECT_EQ(FullPath("/a", false, faulty), "/a");
}

TEST(FilePaths, Rebase)
{
    FixedCwd fs("/home/u");
    // The old base is cut off and the rest, a/b.txt, is put behind the new base.
    EXPECT_EQ(Rebase("/src/a/b.txt", "/src", "/dst", fs), "/dst/a/b.txt");
    EXPECT_EQ(Rebase("/src/a/", "/src/", "/dst/", fs), "/dst/a/");
    EXPECT_EQ(Rebase("/src", "/src", "/dst", fs), "/dst/");
    // A relative path and a relative base are both resolved against /home/u first, so they can be
    // compared as full paths.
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
    // The new base lies inside the old one, but this file is outside the new base, so it is a
    // proper source and is carried over.
    EXPECT_EQ(Rebase("/src/other/x", "/src", "/src/copy", fs), "/src/copy/other/x");
}

TEST(FilePaths, SizeText)
{
    const int64_t kb = 1024, gb = int64_t(1) << 30;
    EXPECT_EQ(SizeText(3 * gb + 5 * kb), "3 Gb + 5 Kb");
    EXPECT_EQ(SizeText(2048), "2 Kb");
    // Sizes are rounded down to whole Kb, so 1023 bytes give 0 and one byte less than a Gb gives
    // 1048575.
    EXPECT_EQ(SizeText(1023), "0 Kb");
    EXPECT_EQ(SizeText(gb), "1 Gb + 0 Kb");
    EXPECT_EQ(SizeText(gb - 1), "1048575 Kb");
    // The largest size that is accepted: the Gb part is INT32_MAX and the rest is one byte short
    // of another Gb. One byte more is refused below.
    EXPECT_EQ(SizeText(int64_t(INT32_MAX) * gb + gb - 1), "2147483647 Gb + 1048575 Kb");
    StrVector args;
    EXPECT_EQ(ThrownCode([&] { (void)SizeText(int64_t(INT32_MAX) * gb + gb); }, &args), 12);
    // The arguments are the upper and lower 32 bits of the size. 2^61 is 2^29 times 2^32, so they
    // are 536870912 and 0, and for -1 the upper half has all its bits set, which is 4294967295.
    EXPECT_EQ(args[0], "536870912"); // 2^61 bytes
    EXPECT_EQ(args[1], "0");
    EXPECT_EQ(ThrownCode([&] { (void)SizeText(-1); }, &args), 12);
    EXPECT_EQ(args[0], "4294967295");
}

// Opening the stream empties an existing file, so this also resets a file's text. The stream ends
// with the statement, so the text is in the file before the next step reads it.
void Touch(const std::filesystem::path& p, const std::string& text = "x")
{
    std::ofstream(p, std::ios::binary) << text;
}

// Lists files, folders and links alike, hidden ones included, without going into folders. The
// names are sorted because a directory iterator has no fixed order.
std::vector<std::string> Names(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A tree with a file, a hidden file, a read-only file, a folder and a link to outside.
class FileTree : public ::testing::Test {
protected:
    // Makes five entries: .hidden, d, f.txt, link and ro.txt. Later tests count or list the whole
    // folder, so a new entry here changes their expected values.
    void SetUp() override
    {
        std::filesystem::create_directories(dir / "d");
        Touch(dir / "f.txt");
        Touch(dir / ".hidden");
        Touch(dir / "ro.txt");
        std::filesystem::permissions(dir / "ro.txt", std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
        std::filesystem::create_directory_symlink(outside.Path(), dir / "link");
        // This file outside the tree is the witness for links. It must still be there after
        // operations that remove or move the link to its folder.
        Touch(outside / "keep.txt");
    }
    std::string P(const std::string& name) const { return (dir / name).string(); }

    kvotest::TempDir dir;
    kvotest::TempDir outside;
};

TEST_F(FileTree, Attributes)
{
    const struct {
        const char* name;
        uint16_t bits;
    } cases[] = {
        { "f.txt", 0 },
        { ".hidden", kAttrHidden },
        { "ro.txt", kAttrReadOnly },
        { "d", kAttrDirectory },
        { "d/", kAttrDirectory },
        { "link", kAttrDirectory }, // the entry it points to
        { "none", kNoAttributes },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetAttributes(P(c.name)), c.bits) << c.name;
        // kNoAttributes is a marker and not a set of bits, so it is ruled out before a single bit
        // is tested.
        EXPECT_EQ(IsDirectory(P(c.name)), c.bits != kNoAttributes && (c.bits & kAttrDirectory)) << c.name;
        EXPECT_EQ(IsReadOnly(P(c.name)), c.bits != kNoAttributes && (c.bits & kAttrReadOnly)) << c.name;
        EXPECT_EQ(Exists(P(c.name)), c.bits != kNoAttributes) << c.name;
    }
    EXPECT_EQ(GetAttributes("/"), kAttrDirectory);
    EXPECT_EQ(GetAttributes(""), kNoAttributes);
    StrVector args;
    EXPECT_EQ(ThrownCode([&] { (void)GetAttributes(P("none"), true); }, &args), 705);
    EXPECT_EQ(args[0], P("none"));
    EXPECT_EQ(ThrownCode([&] { (void)Exists(P("none"), true); }), 705);
    // A path that leads through a file is reported as a missing entry too.
    EXPECT_EQ(ThrownCode([&] { (void)IsDirectory(P("f.txt/x"), true); }), 705);

    // A dangling link exists as an entry but has no attributes.
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    // Exists looks at the entry itself, whereas GetAttributes follows the link and finds nothing
    // at its end.
    EXPECT_TRUE(Exists(P("dangling")));
    EXPECT_EQ(GetAttributes(P("dangling")), kNoAttributes);

    // FileName looks at the disk: an existing folder gives an empty name, and so does a path
    // ending in a separator. A missing entry is treated as a file.
    EXPECT_EQ(FileName(P("f.txt")), "f.txt");
    EXPECT_EQ(FileName(P("d")), "");
    EXPECT_EQ(FileName(P("none")), "none");
    EXPECT_EQ(FileName(P("d/")), "");
}

TEST_F(FileTree, SetAttributes)
{
    EXPECT_TRUE(SetAttributes(P("f.txt"), kAttrReadOnly, true));
    EXPECT_EQ(GetAttributes(P("f.txt")), kAttrReadOnly);
    // Clearing the system and archive bits together with the read-only bit does no harm, because
    // the first two have no counterpart here and are passed over.
    EXPECT_TRUE(SetAttributes(P("f.txt"), kAttrReadOnly | kAttrSystem | kAttrArchive, false));
    EXPECT_EQ(GetAttributes(P("f.txt")), 0);
    EXPECT_TRUE(SetAttributes(P("f.txt"), kAttrSystem | kAttrArchive, true)); // no-op, no error
    EXPECT_EQ(GetAttributes(P("f.txt")), 0);
    EXPECT_TRUE(SetAttributes(P(".hidden"), kAttrHidden, true)); // already so
    // Whether a file is hidden follows from the dot at the start of its name. Setting the bit
    // would mean a rename, so it fails unless the name already fits.
    EXPECT_FALSE(SetAttributes(P("f.txt"), kAttrHidden, true));
    EXPECT_EQ(ThrownCode([&] { (void)SetAttributes(P("f.txt"), kAttrHidden, true, true); }), 703);
    EXPECT_FALSE(SetAttributes(P("d"), kAttrDirectory, false));
    EXPECT_FALSE(SetAttributes(P("none"), kAttrReadOnly, true));
    EXPECT_EQ(ThrownCode([&] { (void)SetAttributes(P("none"), kAttrReadOnly, true, true); }), 705);
}

TEST_F(FileTree, RemoveFile)
{
    EXPECT_FALSE(RemoveFile(P("none")));
    // A missing file gives false even when throwing is asked for, so callers may remove a file
    // without checking for it first.
    EXPECT_FALSE(RemoveFile(P("none"), true, true)); // nothing thrown
    StrVector args;
    // A read-only file is protected without force.
    EXPECT_FALSE(RemoveFile(P("ro.txt")));
    EXPECT_EQ(ThrownCode([&] { (void)RemoveFile(P("ro.txt"), false, true); }, &args), 708);
    EXPECT_EQ(args[0], P("ro.txt"));
    EXPECT_TRUE(Exists(P("ro.txt")));
    EXPECT_TRUE(RemoveFile(P("ro.txt"), true));
    EXPECT_FALSE(Exists(P("ro.txt")));
    // A folder is refused with 712 and stays in place.
    EXPECT_EQ(ThrownCode([&] { (void)RemoveFile(P("d"), false, true); }), 712);
    EXPECT_TRUE(Exists(P("d")));
    // A link goes, the folder it points to stays.
    EXPECT_TRUE(RemoveFile(P("link")));
    EXPECT_TRUE(Exists((outside / "keep.txt").string()));
    EXPECT_TRUE(RemoveFile(P("f.txt")));
    // The link, ro.txt and f.txt are gone, and nothing else was touched.
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string> { ".hidden", "d" }));
}

TEST_F(FileTree, FoldersAndPaths)
{
    EXPECT_TRUE(MakeDirectory(P("new")));
    EXPECT_TRUE(IsDirectory(P("new")));
    // MakeDirectory makes exactly one new folder, so an existing one is a failure. For CreatePath
    // a path that is already complete is a success.
    EXPECT_FALSE(MakeDirectory(P("new")));
    // Failures of the system call come out with its errno value as the code, unlike the numbers
    // such as 705 that the helpers raise themselves.
    EXPECT_EQ(ThrownCode([&] { (void)MakeDirectory(P("new"), true); }), EEXIST);
    EXPECT_EQ(ThrownCode([&] { (void)MakeDirectory(P("x/y"), true); }), ENOENT);

    EXPECT_TRUE(CreatePath(P("a/b/c")));
    EXPECT_TRUE(IsDirectory(P("a/b/c")));
    EXPECT_TRUE(CreatePath(P("a/b/c/"))); // all there already
    StrVector args;
    EXPECT_EQ(ThrownCode([&] { (void)CreatePath(P("f.txt/sub"), true); }, &args), 709);
    EXPECT_EQ(args[0], P("f.txt/sub"));
    // The second argument names the part of the path that is in the way, here the file where a
    // folder is needed.
    EXPECT_EQ(args[1], P("f.txt"));
    EXPECT_FALSE(CreatePath(P("f.txt/sub")));

    kvoplatform::FaultyFileSystem faulty(kvoplatform::DefaultFileSystem());
    // The first folder, p, is made and the second call fails. Folders made before the failure are
    // left in place.
    faulty.Arm(kvoplatform::FsOp::MakeDir, 2, ENOSPC);
    EXPECT_FALSE(CreatePath(P("p/q/r"), false, faulty));
    EXPECT_TRUE(IsDirectory(P("p")));
    EXPECT_FALSE(Exists(P("p/q")));
}

TEST_F(FileTree, CurrentAndTemporaryFolders)
{
    // Kept so that the process can return to it. The current folder belongs to the whole process,
    // and staying in d would leave later tests in a folder that is about to be removed.
    const std::string before = CurrentDirectory();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back(), '/');
    EXPECT_TRUE(ChangeDirectory(P("d")));
    // The system reports the current folder with links resolved, and the temporary folder may
    // itself be reached through a link, so the expected path is made canonical.
    EXPECT_EQ(CurrentDirectory(), AddBackslash(std::filesystem::canonical(dir / "d").string()));
    EXPECT_EQ(FullPath("x"), std::filesystem::canonical(dir / "d").string() + "/x");
    EXPECT_TRUE(ChangeDirectory(before));
    EXPECT_FALSE(ChangeDirectory(P("none")));
    EXPECT_EQ(ThrownCode([&] { (void)ChangeDirectory(P("none"), true); }), ENOENT);
    EXPECT_EQ(CurrentDirectory(), before);

    const char* old = std::getenv("TMPDIR");
    // The text is copied because the pointer from getenv need not stay valid once setenv has been
    // called.
    const std::string saved = old ? old : "";
    setenv("TMPDIR", P("d").c_str(), 1);
    EXPECT_EQ(TempDirectory(), P("d") + "/");
    setenv("TMPDIR", P("none").c_str(), 1);
    // A TMPDIR that names no folder is passed over in favour of /tmp.
    EXPECT_EQ(TempDirectory(), "/tmp/");
    // A variable that was not set is removed again, since an empty value is not the same as none.
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST_F(FileTree, WritabilityAndSpace)
{
    const auto before = Names(dir.Path());
    EXPECT_TRUE(IsWritable(P("d")));
    EXPECT_TRUE(IsWritable(dir.Path().string() + "/"));
    // Writability is found out by trying, so the check has to take away whatever it created.
    EXPECT_EQ(Names(dir.Path()), before) << "nothing left behind";
    EXPECT_TRUE(Names(dir / "d").empty());
    EXPECT_FALSE(IsWritable(P("none")));
    EXPECT_FALSE(IsWritable(P("f.txt")));
    // An existing file of the old test name is never touched.
    Touch(dir / "kvoWTest.tmp", "precious");
    EXPECT_TRUE(IsWritable(dir.Path().string()));
    std::ifstream in(dir / "kvoWTest.tmp");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "precious");
    // Root may write in spite of the permission bits, so this part is meaningful for other users
    // only.
    if (geteuid() != 0) {
        std::filesystem::permissions(dir / "d", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        EXPECT_FALSE(IsWritable(P("d")));
        // The write permission has to come back, or the folder could not be cleaned up by an
        // ordinary user.
        std::filesystem::permissions(dir / "d", std::filesystem::perms::owner_all);
    }

    int64_t available = 0, total = 0, free = 0;
    EXPECT_TRUE(FreeSpace(P("d"), available, total, free));
    EXPECT_GT(total, 0);
    // File systems may hold back blocks from ordinary users, so the space available to the caller
    // can be less than the free space.
    EXPECT_LE(available, free);
    EXPECT_LE(free, total);
    EXPECT_FALSE(FreeSpace(P("none"), available, total, free));
    // The variables still hold the figures of the successful call, so a sum of zero shows that the
    // failed call cleared them.
    EXPECT_EQ(available + total + free, 0);
}

TEST(FileMasks, MatchLikeFnmatchWithStarDotStarForAll)
{
    // "*.*" matches every name here, with or without a dot. A leading dot needs no dot in the
    // mask, and capitals are told apart from small letters.
    const struct {
        const char* name;
        const char* mask;
        bool match;
    } cases[] = {
        { "a.txt", "*.*", true },
        { "README", "*.*", true },
        { ".hidden", "*.*", true },
        { ".hidden", "*", true },
        { ".hidden", "*n", true },
        { "a.txt", "*.txt", true },
        { "a.TXT", "*.txt", false },
        { "a.txt", "?.txt", true },
        { "ab.txt", "?.txt", false },
        { "a.txt", "[ab].txt", true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " " << c.mask;
}

// Cuts the base off each path so that the lists do not depend on where the temporary folder lies.
// The base must end with a separator, or the results would begin with one.
std::vector<std::string> Paths(const std::vector<KvoFileInfo>& list, const std::string& base)
{
    std::vector<std::string> out;
    for (const KvoFileInfo& i : list)
        out.push_back(i.Path().substr(base.size()));
    return out;
}

TEST_F(FileTree, ListingIsSortedPreOrderAndStaysOutOfLinks)
{
    Touch(dir / "d" / "z.txt");
    Touch(dir / "d" / "a.dat");
    std::filesystem::create_directories(dir / "d" / "e");
    Touch(dir / "d" / "e" / "b.txt");
    const std::string base = dir.Path().string() + "/";
    std::vector<KvoFileInfo> list;
    ASSERT_TRUE(ListFiles(dir.Path().string(), "*.*", list, true));
    // Each folder comes directly before its contents, and names within a folder are sorted. The
    // link is listed, but keep.txt behind it is not.
    EXPECT_EQ(Paths(list, base),
        (std::vector<std::string> { ".hidden", "d", "d/a.dat", "d/e", "d/e/b.txt", "d/z.txt", "f.txt", "link", "ro.txt" }));
    list.clear();
    ASSERT_TRUE(ListFiles(base, "*.txt", list, true));
    // The mask chooses what is listed, not which folders are searched: d and d/e do not match
    // "*.txt", yet the files in them are found.
    EXPECT_EQ(Paths(list, base), (std::vector<std::string> { "d/e/b.txt", "d/z.txt", "f.txt", "ro.txt" }));
    list.clear();
    ASSERT_TRUE(ListFiles(base, "*.txt", list, false));
    EXPECT_EQ(Paths(list, base), (std::vector<std::string> { "f.txt", "ro.txt" }));
    EXPECT_FALSE(ListFiles(P("none"), "*.*", list, false));
    // The failed call left the two entries of the earlier listing in place.
    EXPECT_EQ(list.size(), 2u);

    KvoFileInfo info;
    ASSERT_TRUE(GetFileInfo(P("link"), info));
    // The attributes are those of the folder the link points to.
    EXPECT_EQ(info.attributes, kAttrDirectory);
    ASSERT_TRUE(GetFileInfo(P("ro.txt"), info));
    EXPECT_EQ(info.name, "ro.txt");
    EXPECT_EQ(info.directory, base);
    EXPECT_EQ(info.attributes, kAttrReadOnly);
    EXPECT_EQ(info.size.Low(), 1u);
    EXPECT_FALSE(info.written.IsNull());
    // A mask in the last part gives the first match in sorted order. "?.*" fits both a.dat and
    // z.txt, so a.dat is taken.
    ASSERT_TRUE(GetFileInfo(P("d/*.txt"), info));
    EXPECT_EQ(info.Path(), P("d/z.txt"));
    ASSERT_TRUE(GetFileInfo(P("d/?.*"), info));
    EXPECT_EQ(info.name, "a.dat");
    EXPECT_FALSE(GetFileInfo(P("d/*.none"), info));
    EXPECT_FALSE(GetFileInfo(P("none"), info));
}

TEST_F(FileTree, DeleteTreeRemovesLinksNotWhatTheyPointTo)
{
    std::filesystem::create_directories(dir / "d" / "e");
    Touch(dir / "d" / "e" / "b.txt");
    // A link to a file and a link to a folder both lie inside the tree. Deleting must remove the
    // two entries without following either of them.
    std::filesystem::create_symlink(outside / "keep.txt", dir / "d" / "e" / "filelink");
    std::filesystem::create_directory_symlink(outside.Path(), dir / "d" / "dirlink");
    StrVector args;
    // An existing file is not a tree and gives 711, while a path with nothing there gives 705.
    EXPECT_EQ(ThrownCode([&] { (void)DeleteTree(P("f.txt"), false, true); }), 711);
    EXPECT_EQ(ThrownCode([&] { (void)DeleteTree(P("none"), false, true); }), 705);
    EXPECT_TRUE(DeleteTree(P("d")));
    EXPECT_FALSE(Exists(P("d")));
    EXPECT_TRUE(Exists((outside / "keep.txt").string()));
    // The read-only file stops the tree without force, and goes with it.
    EXPECT_EQ(ThrownCode([&] { (void)DeleteTree(dir.Path().string(), false, true); }, &args), 708);
    EXPECT_EQ(args[0], P("ro.txt"));
    EXPECT_TRUE(Exists(P("ro.txt")));
    // With force the read-only file goes too, and so does the root folder itself.
    EXPECT_TRUE(DeleteTree(dir.Path().string(), true));
    EXPECT_FALSE(Exists(dir.Path().string()));
    EXPECT_EQ(Names(outside.Path()), (std::vector<std::string> { "keep.txt" }));
    // The test removed the fixture's own folder, so it is put back for the clean-up.
    std::filesystem::create_directories(dir.Path()); // for the fixture's clean-up
}

TEST_F(FileTree, FileTimes)
{
    using kvoDate::KvoDateTime;
    const KvoDateTime accessed(2010, 2, 15, 14, 30, 5, false);
    const KvoDateTime written(2011, 3, 1, 0, 0, 1, false);
    ASSERT_TRUE(SetFileTimes(P("f.txt"), accessed, written));
    KvoDateTime c, a, w;
    ASSERT_TRUE(GetFileTimes(P("f.txt"), c, a, w));
    EXPECT_EQ(a, accessed);
    EXPECT_EQ(w, written);
    EXPECT_FALSE(c.IsNull());
    // An empty value keeps that time.
    ASSERT_TRUE(SetFileTimes(P("f.txt"), KvoDateTime(), accessed));
    // The second call passed an empty access time and a new write time, so one value must be the
    // old one and the other must have changed.
    ASSERT_TRUE(GetFileTimes(P("f.txt"), c, a, w));
    EXPECT_EQ(a, accessed);
    EXPECT_EQ(w, accessed);
    // Times that nanoseconds cannot hold, and missing files, are failures.
    EXPECT_FALSE(SetFileTimes(P("f.txt"), KvoDateTime(9999, 1, 1, false), KvoDateTime()));
    // Nanoseconds counted from 1970 in a signed 64-bit number end in the year 2262, so the year
    // 9999 cannot be given to the system and is refused with EINVAL.
    EXPECT_EQ(ThrownCode([&] { (void)SetFileTimes(P("f.txt"), KvoDateTime(9999, 1, 1, false), KvoDateTime(), true); }),
        EINVAL);
    EXPECT_EQ(ThrownCode([&] { (void)GetFileTimes(P("none"), c, a, w, true); }), ENOENT);
    EXPECT_EQ(ThrownCode([&] { (void)SetFileTimes(P("none"), accessed, written, true); }), ENOENT);
}

// Reads a whole file as bytes. A file that cannot be opened gives an empty text, the same as an
// empty file, so tests that care about the difference also check Exists.
std::string Slurp(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FileTree, OpenModes)
{
    // "r" needs an existing file and "R" makes a missing one. "w" refuses an existing file and "W"
    // empties it. "+" allows both directions, "s" changes nothing here, and an unknown letter or
    // an empty mode gives EINVAL before the file is touched.
    const struct {
        const char* mode;
        const char* name;
        int error; // of the open
        const char* after; // the file's text afterwards ("-": none)
        bool canRead, canWrite;
    } cases[] = {
        { "r", "f.txt", 0, "x", true, false },
        { "r", "none", ENOENT, "-", false, false },
        { "rs", "f.txt", 0, "x", true, false },
        { "r+", "f.txt", 0, "x", true, true },
        { "R", "none", 0, "", true, false },
        { "w", "f.txt", EEXIST, "x", false, false },
        { "w", "none", 0, "", false, true },
        { "w+", "none", 0, "", true, true },
        { "W", "f.txt", 0, "", false, true },
        { "Wr", "f.txt", 0, "", false, true }, // 'r' after 'W' is ignored
        { "Ws+", "f.txt", 0, "", false, true }, // sharing changes nothing
        { "W+", "f.txt", 0, "", true, true },
        { "rW", "f.txt", 0, "", false, true },
        { "Wq", "f.txt", EINVAL, "x", false, false },
        { "", "f.txt", EINVAL, "x", false, false },
        { "r", "d", EISDIR, "-", false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.name);
        // Some modes create "none" and others empty f.txt, so both are reset before each opening
        // and a row does not depend on the one before it.
        std::filesystem::remove(dir / "none");
        Touch(dir / "f.txt");
        KvoFile f;
        EXPECT_EQ(f.Open(P(c.name), c.mode, false), c.error == 0);
        // The same opening is tried with throwing on. A row without an error expects -1, which
        // ThrownCode returns when nothing was thrown.
        EXPECT_EQ(ThrownCode([&] {
            KvoFile g;
            std::filesystem::remove(dir / "none");
            Touch(dir / "f.txt");
            (void)g.Open(P(c.name), c.mode, false, true);
        }),
            c.error ? c.error : -1);
        if (c.error) {
            EXPECT_FALSE(f.IsOpen());
            // A failed opening leaves no path behind in the object.
            EXPECT_EQ(f.Path(), "");
            continue;
        }
        // The throwing open above changed the file the same way; do it once more.
        std::filesystem::remove(dir / "none");
        Touch(dir / "f.txt");
        ASSERT_TRUE(f.Open(P(c.name), c.mode, false));
        EXPECT_EQ(f.Path(), P(c.name));
        // The text is compared before the writing below, so it shows what the opening alone did to
        // the file.
        EXPECT_EQ(Slurp(dir / c.name), c.after);
        char buf[4];
        size_t n = 0;
        // Mind the order of the arguments: ReadAt takes the count before the offset, WriteAt the
        // offset before the count. This reads one byte at 0, and the next line writes one byte at
        // 5.
        EXPECT_EQ(f.ReadAt(buf, 1, 0, n) == 0, c.canRead);
        EXPECT_EQ(f.WriteAt("y", 5, 1, n) == 0, c.canWrite);
        EXPECT_TRUE(f.Close());
        EXPECT_FALSE(f.IsOpen());
    }
    KvoFile f;
    // With true the missing folders of the path are made first. Without it, as below, the opening
    // fails and makes none.
    EXPECT_TRUE(f.Open(P("new/sub/file"), "W", true));
    EXPECT_TRUE(IsDirectory(P("new/sub")));
    EXPECT_FALSE(KvoFile().Open(P("other/file"), "W", false));
    EXPECT_FALSE(Exists(P("other")));
    // Opening again closes the first file.
    EXPECT_TRUE(f.Open(P("f.txt"), 'r'));
    EXPECT_EQ(f.Path(), P("f.txt"));
    EXPECT_TRUE(KvoFile().Open(P("made"), 'w'));
    EXPECT_TRUE(Exists(P("made")));
}

TEST_F(FileTree, PositionalTransfers)
{
    KvoFile f;
    // The mode given as a single character is not the same as the text "w": this file can be read
    // as well as written.
    ASSERT_TRUE(f.Open(P("data"), 'w'));
    size_t n = 0;
    EXPECT_EQ(f.WriteAt("hello", 0, 5, n), 0);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(f.WriteAt("XY", 10, 2, n), 0); // past the end: a hole of zeros
    // The second write begins at 10 and is 2 long, so the size is 12 and the bytes from 5 to 9
    // read as zeros.
    EXPECT_EQ(f.Size(), 12);
    char buf[16] = {};
    EXPECT_EQ(f.ReadAt(buf, 16, 3, n), 0);
    // Sixteen bytes were asked for from offset 3, but only 9 are left in a file of 12. A read cut
    // short by the end of the file is no error, and n tells how much came.
    EXPECT_EQ(n, 9u);
    // Both strings are built with a length, since the zeros in the hole would otherwise end them
    // early.
    EXPECT_EQ(std::string(buf, n), std::string("lo\0\0\0\0\0XY", 9));
    EXPECT_EQ(f.ReadLocked(buf, 2, 0), 2u);
    // Append returns the offset at which the bytes were put, which is the size before the call.
    EXPECT_EQ(f.Append("!", 1), 12);
    EXPECT_EQ(f.Append("?", 1), 13);
    // AppendAt returns an error code and passes the count through n, while Append returns a
    // position. The size is now 12 + 1 + 1 + 2 = 16.
    EXPECT_EQ(f.AppendAt("ab", 2, n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(f.Size(), 16);
    EXPECT_EQ(f.WriteAt("x", -1, 1, n), EINVAL);
    EXPECT_EQ(ThrownCode([&] { (void)f.ReadAt(buf, 1, -5, n, true); }), EINVAL);
    EXPECT_TRUE(f.Truncate());
    EXPECT_EQ(f.Size(), 0);
    EXPECT_TRUE(f.Close());
    // On a closed file each call fails in its own way: -1 for Size and Append, and 0 bytes for
    // ReadLocked.
    EXPECT_EQ(f.Size(), -1);
    EXPECT_EQ(f.Append("x", 1), -1);
    EXPECT_EQ(f.ReadLocked(buf, 1, 0), 0u);
    StrVector args;
    EXPECT_EQ(ThrownCode([&] { (void)f.Size(true); }), EBADF);
}

// Each step of a transfer failing: the first error wins, the unlock still happens, a
// failed lock writes nothing, and Append never reports a position for a failed write.
TEST_F(FileTree, TransferFaults)
{
    kvoplatform::FaultyFileSystem faulty(kvoplatform::DefaultFileSystem());
    using kvoplatform::FsOp;
    // The file works through the wrapper it was built with, so the wrapper is declared first and
    // outlives it.
    KvoFile f(faulty);
    ASSERT_TRUE(f.Open(P("data"), 'w'));
    size_t n = 0;
    ASSERT_EQ(f.WriteAt("abcd", 0, 4, n), 0);

    faulty.Arm(FsOp::LockRange, 1, ENOLCK);
    // Without the lock nothing may be written, since another process could be in the middle of its
    // own transfer. The old text proves it.
    EXPECT_EQ(f.WriteAt("WXYZ", 0, 4, n), ENOLCK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Slurp(dir / "data"), "abcd");

    // The counts start again from zero, so the one unlock counted below belongs to the failing
    // write.
    faulty.ResetCounts();
    faulty.Arm(FsOp::WriteAt, 1, ENOSPC);
    EXPECT_EQ(f.WriteAt("WXYZ", 0, 4, n), ENOSPC);
    EXPECT_EQ(n, 0u);
    // If a failed write kept its lock, other processes would wait for it as long as this one held
    // the file.
    EXPECT_EQ(faulty.Calls(FsOp::UnlockRange), 1) << "unlocked after the failed write";

    faulty.Arm(FsOp::UnlockRange, 1, EIO);
    // The transfer itself succeeds and only the unlock fails, which still has to be reported.
    EXPECT_EQ(f.WriteAt("abcd", 0, 4, n), EIO);
    faulty.Arm(FsOp::ReadAt, 1, EIO);
    char buf[4];
    // ReadLocked has no error code to return, so a failed read shows as 0 bytes.
    EXPECT_EQ(f.ReadLocked(buf, 4, 0), 0u);
    EXPECT_EQ(ThrownCode([&] {
        faulty.Arm(FsOp::ReadAt, 1, EIO);
        (void)f.ReadAt(buf, 4, 0, n, true);
    }),
        EIO);

    for (FsOp op : { FsOp::FileSize, FsOp::LockRange, FsOp::WriteAt, FsOp::UnlockRange }) {
        // A fault at any step of an append has to come out as -1 and not as a position. For the
        // size query the second call within Append is made to fail, for the other steps the first.
        faulty.Arm(op, op == FsOp::FileSize ? 2 : 1, EIO);
        EXPECT_EQ(f.Append("tail", 4), -1) << static_cast<int>(op);
        faulty.Arm(op, 1, EIO);
        EXPECT_EQ(f.AppendAt("tail", 4, n), EIO) << static_cast<int>(op);
        EXPECT_EQ(n, 0u);
    }
    // Takes back a fault that may still be waiting, so that the next failure is the one from
    // closing.
    faulty.Disarm();
    faulty.Arm(FsOp::CloseFile, 1, EIO);
    StrVector args;
    EXPECT_EQ(ThrownCode([&] { (void)f.Close(true); }, &args), EIO);
    EXPECT_EQ(args[0], P("data"));
    // Even when closing fails the object no longer counts as open, so the handle is not closed a
    // second time.
    EXPECT_FALSE(f.IsOpen());
}

// Two processes append 1,000 records each to one file: none is lost or torn.
TEST_F(FileTree, TwoProcessesAppendWithoutLoss)
{
    const std::string path = P("log");
    const int kRecords = 1000;
    // Runs in both processes, each with a KvoFile of its own. The file is opened after the fork,
    // so the two share no open file and only the locking within Append keeps them apart.
    auto appendAll = [&](char who) {
        KvoFile f;
        if (!f.Open(path, 'w'))
            return false;
        for (int i = 0; i < kRecords; ++i) {
            char rec[32];
            // One letter, six digits and nine fixed characters make 16, and the newline is the
            // seventeenth. A line of another length would therefore mean a torn record.
            std::snprintf(rec, sizeof rec, "%c%06d-abcdefgh\n", who, i);
            if (f.Append(rec, std::strlen(rec)) < 0)
                return false;
        }
        return f.Close();
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running destructors or the rest of the test program. With a
    // normal return the child would clean up the folder its parent is still using.
    if (child == 0)
        _exit(appendAll('C') ? 0 : 1);
    EXPECT_TRUE(appendAll('P'));
    int status = 0;
    // The child must have ended before the file is read, or its last records could still be
    // missing.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::ifstream in(path);
    std::string line;
    // The number expected next from each writer, index 0 for P and 1 for C. The lines of the two
    // may mix in any order, but each writer's numbers must rise without a gap.
    int next[2] = { 0, 0 };
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        ASSERT_EQ(line.size(), 16u) << line;
        ASSERT_TRUE(line[0] == 'P' || line[0] == 'C') << line;
        // The comparison gives 0 or 1 and so picks the counter of the process that wrote the line.
        int& n = next[line[0] == 'C'];
        ASSERT_EQ(std::atoi(line.c_str() + 1), n) << "records of one writer stay in order";
        ++n;
    }
    EXPECT_EQ(lines, 2 * kRecords);
    EXPECT_EQ(next[0], kRecords);
    EXPECT_EQ(next[1], kRecords);
}

TEST_F(FileTree, WholeFiles)
{
    KvoBuf buf;
    ASSERT_TRUE(ReadFileToBuffer(P("f.txt"), buf));
    EXPECT_EQ(buf.Size(), 1u);
    EXPECT_FALSE(ReadFileToBuffer(P("none"), buf));
    EXPECT_EQ(ThrownCode([&] { (void)ReadFileToBuffer(P("none"), buf, true); }), ENOENT);
    // The failed read left the buffer with the byte of the earlier file.
    EXPECT_EQ(buf.Size(), 1u);
    std::string text;
    EXPECT_TRUE(ReadFileToText(P("f.txt"), text));
    EXPECT_EQ(text, "x");
    // A device never ends: it is refused before anything is read, the targets unchanged.
    EXPECT_EQ(ThrownCode([&] { (void)ReadFileToBuffer("/dev/zero", buf, true); }), EINVAL);
    EXPECT_EQ(ThrownCode([&] { (void)ReadFileToText("/dev/zero", text, true); }), EINVAL);
    EXPECT_EQ(buf.Size(), 1u);
    EXPECT_EQ(text, "x");

    const KvoBuf data("new text", 8);
    ASSERT_TRUE(WriteBufferToFile(P("f.txt"), data));
    EXPECT_EQ(Slurp(dir / "f.txt"), "new text");
    // An unusual mode, 0604, is set so that the next write can be seen to keep the target's
    // permissions and not replace them with the defaults of a new file.
    std::filesystem::permissions(dir / "f.txt", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
            | std::filesystem::perms::others_read);
    ASSERT_TRUE(WriteBufferToFile(P("f.txt"), KvoBuf("again", 5)));
    EXPECT_EQ(std::filesystem::status(dir / "f.txt").permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::others_read);
    // An empty buffer still makes a file.
    ASSERT_TRUE(WriteBufferToFile(P("fresh"), KvoBuf()));
    EXPECT_EQ(Slurp(dir / "fresh"), "");
    // A read-only target only with clearReadOnly.
    EXPECT_FALSE(WriteBufferToFile(P("ro.txt"), data));
    EXPECT_EQ(ThrownCode([&] { (void)WriteBufferToFile(P("ro.txt"), data, false, true); }), EACCES);
    EXPECT_EQ(Slurp(dir / "ro.txt"), "x");
    EXPECT_TRUE(WriteBufferToFile(P("ro.txt"), data, true));
    EXPECT_EQ(Slurp(dir / "ro.txt"), "new text");
    // With clearReadOnly the file ends up writable. The read-only state is not put back after the
    // write.
    EXPECT_FALSE(IsReadOnly(P("ro.txt")));
    EXPECT_FALSE(WriteBufferToFile(P("d"), data));
    EXPECT_FALSE(WriteBufferToFile(P("none/x"), data));
}

// Every call of a whole-file write failing in turn: reported, the old text or (when only
// the final folder flush failed) the new one, never a mixture, and no temporary file left.
TEST_F(FileTree, WriteBufferToFileFaults)
{
    kvoplatform::FaultyFileSystem faulty(kvoplatform::DefaultFileSystem());
    // The real flushes are left out to save time, as many rounds follow. They still count as calls
    // and can be made to fail.
    faulty.SkipSyncs(true);
    const auto before = Names(dir.Path());
    bool done = false;
    int failures = 0;
    // Round n lets call n fail. The first round in which nothing was struck has passed the last
    // call and ends the loop, and the bound of 100 stops a loop that would not end.
    for (int n = 1; !done && n < 100; ++n) {
        Touch(dir / "f.txt", "old");
        faulty.Arm(kvoplatform::FsOp::Any, n, EIO);
        const bool ok = WriteBufferToFile(P("f.txt"), KvoBuf("new text", 8), false, false, faulty);
        const std::string now = Slurp(dir / "f.txt");
        // The folder must hold the same names after every round, which rules out a temporary file
        // left beside the target.
        EXPECT_EQ(Names(dir.Path()), before) << "at call " << n;
        if (faulty.Struck()) {
            EXPECT_FALSE(ok) << "at call " << n;
            EXPECT_TRUE(now == "old" || now == "new text") << "at call " << n << ": " << now;
            ++failures;
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(now, "new text");
            done = true;
        }
    }
    EXPECT_TRUE(done);
    // Guards the test itself: if the faults did not reach the write, the first round would succeed
    // and prove nothing.
    EXPECT_GE(failures, 5);
}

TEST_F(FileTree, CopyAndMoveFiles)
{
    // With 0 and 1 an existing target is refused with 704, with 2 it is replaced unless it is
    // read-only, and with 3 a read-only one is replaced too. A folder as target is refused with
    // 712.
    const struct {
        int overwrite;
        const char* target; // existing target, or "none"
        int32_t code; // 0: done
    } cases[] = {
        { 0, "none", 0 },
        { 0, "f.txt", 704 },
        { 1, "f.txt", 704 },
        { 2, "f.txt", 0 },
        { 2, "ro.txt", 708 },
        { 3, "ro.txt", 0 },
        { 2, "d", 712 },
    };
    for (bool move : { false, true }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(move ? "move " : "copy ") + c.target + " " + std::to_string(c.overwrite));
            // The source is written anew for each case, since a successful move has taken it away.
            Touch(dir / "src.txt", "source");
            // The target's text before the call, or an empty text if the target is missing or is a
            // folder.
            const std::string before = Exists(P(c.target)) && !IsDirectory(P(c.target)) ? Slurp(dir / c.target) : "";
            StrVector args;
            auto op = [&](bool doThrow) {
                return move ? MoveFileTo(P("src.txt"), P(c.target), c.overwrite, doThrow)
                            : CopyFileTo(P("src.txt"), P(c.target), c.overwrite, doThrow);
            };
            EXPECT_EQ(ThrownCode([&] { (void)op(true); }, &args), c.code ? c.code : -1);
            if (c.code == 0) {
                EXPECT_EQ(Slurp(dir / c.target), "source");
                EXPECT_EQ(Exists(P("src.txt")), !move);
                // The fixture's file is made again after a success, so the following cases and the
                // round for moving find it in its first state. It is removed first because a
                // read-only file could not be opened for writing.
                std::filesystem::remove(dir / c.target);
                if (std::string(c.target) != "none")
                    Touch(dir / c.target);
                if (std::string(c.target) == "ro.txt")
                    std::filesystem::permissions(dir / c.target, std::filesystem::perms::owner_read);
            } else {
                EXPECT_TRUE(Exists(P("src.txt")));
                if (c.code == 704) {
                    EXPECT_EQ(args[0], P(c.target));
                }
                if (!IsDirectory(P(c.target))) {
                    // A refused copy or move must leave the target's old text.
                    EXPECT_EQ(Slurp(dir / c.target), before);
                }
            }
        }
    }
    EXPECT_EQ(ThrownCode([&] { (void)CopyFileTo(P("none"), P("x"), 0, true); }), 705);
    EXPECT_EQ(ThrownCode([&] { (void)CopyFileTo(P("d"), P("x"), 0, true); }), 712);
    EXPECT_FALSE(MoveFileTo(P("none"), P("x"), 0));
}

// A source tree: a/1.txt, a/2.dat, a/sub/3.txt, a/sub/deep/4.dat, a link to a folder
// outside and a link to a file outside.
class Trees : public FileTree {
protected:
    void SetUp() override
    {
        FileTree::SetUp();
        SetUpTree();
    }
    // Kept apart from SetUp so that the fault test can build the tree again after each round.
    void SetUpTree()
    {
        std::filesystem::create_directories(dir / "a" / "sub" / "deep");
        Touch(dir / "a" / "1.txt", "one");
        Touch(dir / "a" / "2.dat", "two");
        Touch(dir / "a" / "sub" / "3.txt", "three");
        Touch(dir / "a" / "sub" / "deep" / "4.dat", "four");
        std::filesystem::create_directory_symlink(outside.Path(), dir / "a" / "out");
        std::filesystem::create_symlink(outside / "keep.txt", dir / "a" / "sub" / "keeplink");
    }
    // Describes a tree below dir as sorted texts: "path=content" for a file, "path/" for a folder
    // and "path@" for a link. A list can then be compared in one step, contents included.
    std::vector<std::string> Files(const std::string& root)
    {
        std::vector<std::string> out;
        // A root that does not exist gives an empty list, because a move may have removed it or a
        // failed copy may not have made it.
        if (!std::filesystem::exists(dir / root))
            return out;
        // The iterator does not go into linked folders by default. The link is asked about first,
        // because is_directory would follow it and show a linked folder as a plain one.
        for (auto it = std::filesystem::recursive_directory_iterator(dir / root); it != decltype(it)(); ++it)
            out.push_back(it->path().string().substr((dir / root).string().size() + 1)
                + (it->is_symlink() ? "@" : it->is_directory() ? "/" : "=" + Slurp(it->path())));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Trees, CopyTreeCopiesFilesAndStaysOutOfLinkedFolders)
{
    ASSERT_TRUE(CopyTree(P("a"), P("b"), "*.*", 0, true));
    // The linked folder "out" is not in the copy, while the link to a file arrives as a file with
    // that file's text, "x".
    EXPECT_EQ(Files("b"), (std::vector<std::string> { "1.txt=one", "2.dat=two", "sub/", "sub/3.txt=three",
                              "sub/deep/", "sub/deep/4.dat=four", "sub/keeplink=x" }));
    EXPECT_EQ(Files("a").size(), 8u);
    StrVector args;
    EXPECT_EQ(ThrownCode([&] { (void)CopyTree(P("a"), P("b"), "*.*", 0, true); }, &args), 704);
    // The .txt files are already in b, so this succeeds only because 2 allows replacing them.
    EXPECT_TRUE(CopyTree(P("a"), P("b"), "*.txt", 2, true));
    EXPECT_EQ(ThrownCode([&] { (void)CopyTree(P("a"), P("a/inside"), "*.*", 0, true); }), 714);
    // A target inside its own source is refused before any folder is made, as the copy would
    // otherwise run into its own output.
    EXPECT_FALSE(Exists(P("a/inside")));
    EXPECT_EQ(ThrownCode([&] { (void)CopyTree(P("none"), P("c"), "*.*", 0, true); }), 705);
    EXPECT_EQ(ThrownCode([&] { (void)CopyTree(P("f.txt"), P("c"), "*.*", 0, true); }), 711);
    EXPECT_EQ(ThrownCode([&] { (void)CopyTree(P("a"), P("f.txt/c"), "*.*", 0, true); }), 709);
    EXPECT_EQ(Names(outside.Path()), (std::vector<std::string> { "keep.txt" }));
}

TEST_F(Trees, MoveTreeWithAMaskRemovesOnlyWhatItEmptied)
{
    ASSERT_TRUE(MoveTree(P("a"), P("b"), "*.txt", 0, true));
    // Folders are made only where a file needs them, so b has "sub/" but not "sub/deep/".
    EXPECT_EQ(Files("b"), (std::vector<std::string> { "1.txt=one", "sub/", "sub/3.txt=three" }));
    // The .dat files, the links and the folders holding them stay.
    EXPECT_EQ(Files("a"), (std::vector<std::string> { "2.dat=two", "out@", "sub/", "sub/deep/",
                              "sub/deep/4.dat=four", "sub/keeplink@" }));
    ASSERT_TRUE(MoveTree(P("a"), P("b"), "*.dat", 0, true));
    // sub/deep lost its last file and was removed. sub still holds the link, so it stays.
    EXPECT_EQ(Files("a"), (std::vector<std::string> { "out@", "sub/", "sub/keeplink@" }));
    EXPECT_EQ(Names(outside.Path()), (std::vector<std::string> { "keep.txt" }));
    ASSERT_TRUE(MoveTree(P("a"), P("c"), "*", 0, true));
    // The mask "*" also moves the link to a file, after which sub is empty and goes. The linked
    // folder is not moved, so a itself remains as well.
    EXPECT_EQ(Files("a"), (std::vector<std::string> { "out@" }));
    EXPECT_EQ(Files("c"), (std::vector<std::string> { "sub/", "sub/keeplink@" })); // a moved link stays a link
    EXPECT_EQ(Names(outside.Path()), (std::vector<std::string> { "keep.txt" }));
}

// Every call of a tree copy or move failing in turn: every file is still in the source
// or whole in the target, no temporary file is left, and success means all arrived.
TEST_F(Trees, TreeFaults)
{
    kvoplatform::FaultyFileSystem faulty(kvoplatform::DefaultFileSystem());
    faulty.SkipSyncs(true);
    // The files that must survive every fault, with their texts. The links are left out because a
    // copy and a move treat them differently.
    const std::vector<std::string> all { "1.txt=one", "2.dat=two", "sub/3.txt=three", "sub/deep/4.dat=four" };
    for (bool move : { false, true }) {
        bool done = false;
        for (int n = 1; !done && n < 400; ++n) {
            SCOPED_TRACE(std::string(move ? "move" : "copy") + " failing at call " + std::to_string(n));
            // Both trees are removed and the source is built again, so no round sees what a failed
            // one before it left.
            std::filesystem::remove_all(dir / "a");
            std::filesystem::remove_all(dir / "b");
            SetUpTree();
            faulty.Arm(kvoplatform::FsOp::Any, n, EIO);
            const bool ok = move ? MoveTree(P("a"), P("b"), "*.*", 0, false, faulty)
                                 : CopyTree(P("a"), P("b"), "*.*", 0, false, faulty);
            // The fault is taken back before the checks, and Struck is asked afterwards, since it
            // still tells whether the fault was met.
            faulty.Disarm();
            done = !faulty.Struck();
            if (done) {
                EXPECT_TRUE(ok);
            }
            std::vector<std::string> a = Files("a"), b = Files("b");
            // Success, also past a fault that was met again and overcome (a folder seen
            // missing, then found by its creation), means every file arrived.
            if (ok) {
                for (const std::string& f : all) {
                    EXPECT_NE(std::find(b.begin(), b.end(), f), b.end()) << f;
                    if (move) {
                        EXPECT_EQ(std::find(a.begin(), a.end(), f), a.end()) << f;
                    }
                }
            }
            for (const std::string& f : all) {
                const bool inA = std::find(a.begin(), a.end(), f) != a.end();
                const bool inB = std::find(b.begin(), b.end(), f) != b.end();
                // During a move a file may be in both trees for a while, but it must be in at
                // least one. A copy must leave the source complete.
                EXPECT_TRUE(move ? inA || inB : inA) << f;
            }
            // None of the source files begins with a dot, so a dot at the start marks a temporary
            // file.
            for (const std::string& f : b)
                EXPECT_NE(f[0], '.') << "temporary left: " << f;
            for (const std::string& f : b) {
                // The entries contain the text of each file, so one that was only partly written
                // matches none of the expected entries. The copied link is skipped because it is
                // not in that list.
                if (f.find('=') != std::string::npos && f.find("keeplink") == std::string::npos) {
                    EXPECT_NE(std::find(all.begin(), all.end(), f), all.end()) << "torn: " << f;
                }
            }
        }
        EXPECT_TRUE(done);
    }
}

TEST_F(FileTree, IntoAFolderAndTemporaryNames)
{
    Touch(dir / "src.txt", "source");
    ASSERT_TRUE(CopyFileToDirectory(P("src.txt"), P("d"), 0, true));
    EXPECT_EQ(Slurp(dir / "d" / "src.txt"), "source");
    EXPECT_EQ(ThrownCode([&] { (void)CopyFileToDirectory(P("src.txt"), P("d"), 0, true); }), 704);
    EXPECT_EQ(ThrownCode([&] { (void)CopyFileToDirectory(P("d"), P("d"), 0, true); }), 712);
    EXPECT_EQ(ThrownCode([&] { (void)CopyFileToDirectory(P("src.txt"), P("none"), 0, true); }), 705);
    EXPECT_EQ(ThrownCode([&] { (void)CopyFileToDirectory(P("none"), P("d"), 0, true); }), 705);
    // The copy above left a src.txt in d, so the move needs 2 to replace it. The separator at the
    // end of the folder makes no difference.
    ASSERT_TRUE(MoveFileToDirectory(P("src.txt"), P("d/"), 2, true));
    EXPECT_FALSE(Exists(P("src.txt")));
    EXPECT_EQ(Names(dir / "d"), (std::vector<std::string> { "src.txt" }));

    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    setenv("TMPDIR", P("d").c_str(), 1);
    const std::string a = TempFileName("kvo", "tmp", true);
    const std::string b = TempFileName("kvo", "", true);
    // A '.' in the prefix: the extension still goes after the random letters.
    const std::string c1 = TempFileName("kvo.", ".tmp", true), c2 = TempFileName("kvo.", "tmp", true);
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(DirectoryPart(a, false, true), P("d"));
    EXPECT_EQ(FileNamePart(a).substr(0, 3), "kvo");
    EXPECT_EQ(Extension(a), ".tmp");
    EXPECT_EQ(Extension(b), "");
    EXPECT_NE(a, b);
    EXPECT_TRUE(Exists(a)) << "the name is taken at once";
    // Without the four characters of ".tmp" the name is as long as "d/kvo." and eight random
    // letters. The dot in the prefix must not be taken for the beginning of an extension.
    EXPECT_EQ(c1.substr(0, c1.size() - 4).size(), P("d/kvo.").size() + 8);
    EXPECT_EQ(Extension(c2), ".tmp");
    EXPECT_NE(c1, c2);
    // src.txt and the four names made above give five entries.
    EXPECT_EQ(Names(dir / "d").size(), 5u) << "nothing else is left";

    kvoplatform::FaultyFileSystem faulty(kvoplatform::DefaultFileSystem());
    faulty.Arm(kvoplatform::FsOp::CloseFile, 1, EIO);
    // A name is returned only once its file has been created and closed without error, so a failed
    // close gives an empty text.
    EXPECT_EQ(TempFileName("kvo", "", false, true, false, faulty), "");
    faulty.Arm(kvoplatform::FsOp::OpenFile, 1, EACCES);
    EXPECT_EQ(ThrownCode([&] { (void)TempFileName("kvo", "", false, true, true, faulty); }), EACCES);
}

// The file position: sequential transfers go on from where the last one ended, Append
// leaves it after the appended bytes, Rewind brings it back to the start.
TEST_F(FileTree, SequentialTransfersAndRewind)
{
    kvoplatform::FaultyFileSystem faulty(kvoplatform::DefaultFileSystem());
    KvoFile f(faulty);
    ASSERT_TRUE(f.Open(P("seq"), "W+", false));
    EXPECT_EQ(f.Position(), 0);
    size_t n = 0;
    EXPECT_EQ(f.Write("abc", 3, n), 0);
    EXPECT_EQ(f.Write("def", 3, n), 0);
    EXPECT_EQ(f.Position(), 6);
    // The file is read from outside while it is still open, which shows that the writes do not
    // wait in a buffer of the object.
    EXPECT_EQ(Slurp(dir / "seq"), "abcdef");
    char buf[8] = {};
    EXPECT_EQ(f.Read(buf, 4, n), 0);
    // Reading at the end returns success with zero bytes, so the end of the file has to be seen
    // from n and not from the code.
    EXPECT_EQ(n, 0u) << "at the end nothing is left to read";
    EXPECT_EQ(f.Append("gh", 2), 6);
    // The append began at 6 and wrote 2 bytes, so the position is 8.
    EXPECT_EQ(f.Position(), 8);

    faulty.ResetCounts();
    ASSERT_TRUE(f.Rewind());
    // Rewinding takes the lock and gives it back exactly once.
    EXPECT_EQ(faulty.Calls(FsOp::LockRange), 1);
    EXPECT_EQ(faulty.Calls(FsOp::UnlockRange), 1);
    EXPECT_EQ(f.Position(), 0);
    EXPECT_EQ(f.Read(buf, 3, n), 0);
    EXPECT_EQ(std::string(buf, n), "abc");
    EXPECT_EQ(f.Read(buf, 8, n), 0);
    EXPECT_EQ(std::string(buf, n), "defgh");
    EXPECT_EQ(f.Position(), 8);
    EXPECT_EQ(f.ReadAt(buf, 2, 1, n), 0);
    // Two bytes read from offset 1 leave the position at 3, so the X written next replaces the d
    // of "abcdefgh".
    EXPECT_EQ(f.Position(), 3) << "a positional transfer moves the position as a seek would";
    EXPECT_EQ(f.Write("X", 1, n), 0);
    EXPECT_EQ(Slurp(dir / "seq"), "abcXefgh");

    // A failed lock leaves the position and names the file; a failed unlock is reported.
    faulty.Arm(FsOp::LockRange, 1, ENOLCK);
    StrVector args;
    EXPECT_EQ(ThrownCode([&] { (void)f.Rewind(true); }, &args), ENOLCK);
    EXPECT_EQ(args[0], P("seq"));
    // The position is still 4, where the write of the X ended.
    EXPECT_EQ(f.Position(), 4);
    faulty.Arm(FsOp::UnlockRange, 1, EIO);
    EXPECT_FALSE(f.Rewind());
    // A failed write does not move the position.
    ASSERT_TRUE(f.Rewind());
    faulty.Arm(FsOp::WriteAt, 1, ENOSPC);
    EXPECT_EQ(f.Write("1234", 4, n), ENOSPC);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(f.Position(), 0);

    // Reads to the end first, so that the position is not already 0 when Truncate has to set it
    // back.
    EXPECT_EQ(f.Read(buf, 8, n), 0);
    EXPECT_TRUE(f.Truncate());
    EXPECT_EQ(f.Position(), 0);
    faulty.ResetCounts();
    ASSERT_TRUE(f.Open(P("f.txt"), 'r'));
    EXPECT_EQ(faulty.Calls(FsOp::CloseFile), 1) << "opening again closes the first file";
    EXPECT_EQ(f.Position(), 0);
    EXPECT_TRUE(f.Close());
    // A closed file reports position 0, although rewinding or writing it fails with EBADF.
    EXPECT_EQ(f.Position(), 0);
    EXPECT_FALSE(f.Rewind());
    EXPECT_EQ(ThrownCode([&] { (void)f.Rewind(true); }), EBADF);
    EXPECT_EQ(f.Write("x", 1, n), EBADF);
}

// Whole-file copies move any size in pieces: a sparse file of more than 4 GiB (with data
// at its start, across the 4 GiB mark and at its end) is copied whole, its holes skipped
// and kept; the whole-buffer read refuses it rather than cut it.
TEST_F(FileTree, CopiesAFileLargerThan4GiB)
{
    // 4 GiB plus 4103 bytes, more than a 32-bit size can hold. A size cut to 32 bits anywhere on
    // the way would give 4103.
    const uint64_t big = (uint64_t(1) << 32) + 4096 + 7;
    const std::string from = P("big"), to = P("big copy");
    {
        KvoFile f;
        ASSERT_TRUE(f.Open(from, "W+", false));
        size_t n = 0;
        ASSERT_EQ(f.WriteAt("head", 0, 4, n), 0);
        // Starts three bytes before the 4 GiB mark, so half of the six letters lie on each side of
        // it.
        ASSERT_EQ(f.WriteAt("ACROSS", int64_t(uint64_t(1) << 32) - 3, 6, n), 0);
        ASSERT_EQ(f.WriteAt("tail", int64_t(big) - 4, 4, n), 0);
        ASSERT_EQ(f.Size(), int64_t(big));
    }
    struct stat s { };
    ASSERT_EQ(stat(from.c_str(), &s), 0);
    // st_blocks counts units of 512 bytes. More than 64 MiB in use means that the holes were
    // filled, and the copy would then have to write the whole size.
    if (uint64_t(s.st_blocks) * 512 > (uint64_t(64) << 20))
        GTEST_SKIP() << "this file system does not keep holes; a 4 GiB copy would write 4 GiB";

    kvoplatform::FaultyFileSystem counting(kvoplatform::DefaultFileSystem());
    ASSERT_TRUE(CopyFileTo(from, to, 0, true, counting));
    // Data lies in three small places only. Reading the holes as well would take far more than 8
    // calls.
    EXPECT_LE(counting.Calls(FsOp::ReadAt), 8) << "holes are skipped, not read";
    KvoFile c;
    ASSERT_TRUE(c.Open(to, 'r'));
    EXPECT_EQ(c.Size(), int64_t(big));
    const struct {
        int64_t at;
        const char* text;
    } probes[] = {
        { 0, "head\0\0" },
        { int64_t(uint64_t(1) << 32) - 5, "\0\0ACROSS\0" },
        { int64_t(big) - 6, "\0\0tail" },
        { int64_t(1) << 31, "\0\0\0\0" },
    };
    for (const auto& p : probes) {
        // The expected texts contain zeros, so their lengths cannot be measured and are given by
        // position: 6 at the start and at the end, 4 in the middle of the hole and 9 across the
        // mark.
        const size_t len = p.at == 0 ? 6 : p.at == int64_t(big) - 6 ? 6 : p.at == (int64_t(1) << 31) ? 4 : 9;
        char buf[16] = {};
        size_t n = 0;
        ASSERT_EQ(c.ReadAt(buf, len, p.at, n), 0);
        EXPECT_EQ(std::string(buf, n), std::string(p.text, len)) << "at " << p.at;
    }
    ASSERT_EQ(stat(to.c_str(), &s), 0);
    // The copy must use as little space as the source, so holes may not be written out as zeros.
    EXPECT_LT(uint64_t(s.st_blocks) * 512, uint64_t(64) << 20) << "the holes stay holes";
    // Five entries from the fixture, the big file and its copy.
    EXPECT_EQ(Names(dir.Path()).size(), 7u) << "no temporary left";

    KvoBuf buffer;
    EXPECT_EQ(ThrownCode([&] { (void)ReadFileToBuffer(from, buffer, true); }), EFBIG);
    int64_t available = 0, total = 0, free = 0;
    ASSERT_TRUE(FreeSpace(dir.Path().string(), available, total, free));
    EXPECT_GT(total, int64_t(big) / 1024) << "free-space figures are 64-bit";
}

// A copy of several pieces whose writes fail part-way (half of a piece written, as on a
// full disk), whose reads fail, or whose flush fails: reported as a failure, the target
// untouched, no temporary left; every call of the copy is tried in turn.
TEST_F(FileTree, PieceWiseCopyFaults)
{
    // Three pieces of 1 MiB and a shorter rest, so the copy has first, middle and last pieces to
    // fail in.
    std::string content(3 * 1024 * 1024 + 12345, '\0');
    // The letters repeat every 26 bytes and 1 MiB is not a multiple of 26. The pieces therefore
    // begin with different letters, and pieces written in the wrong order would be noticed.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char('a' + (i * 7919) % 26);
    std::fill(content.begin() + 1024 * 1024, content.begin() + 2 * 1024 * 1024, '\0'); // a piece of zeros
    Touch(dir / "src", content);
    Touch(dir / "dst", "old");
    const auto before = Names(dir.Path());
    kvoplatform::FaultyFileSystem faulty(kvoplatform::DefaultFileSystem());
    faulty.SkipSyncs(true);
    // Faults at chosen points of the copy: writing a piece, the hole between pieces, a later read,
    // the flush and the closing of files. Each must come out as the given code and leave the old
    // target.
    const struct {
        FsOp op;
        int nth;
    } picked[] = {
        { FsOp::Append, 1 }, { FsOp::Append, 2 }, { FsOp::Append, 3 }, // the second is the hole
        { FsOp::ReadAt, 3 }, { FsOp::Sync, 1 }, { FsOp::Close, 1 }, { FsOp::CloseFile, 1 },
    };
    for (const auto& p : picked) {
        SCOPED_TRACE("call " + std::to_string(p.nth) + " of op " + std::to_string(static_cast<int>(p.op)));
        faulty.Arm(p.op, p.nth, ENOSPC);
        // The target exists, so 2 is needed to get past the check for it and into the copying
        // itself.
        EXPECT_EQ(ThrownCode([&] { (void)CopyFileTo(P("src"), P("dst"), 2, true, faulty); }), ENOSPC);
        EXPECT_TRUE(faulty.Struck());
        EXPECT_EQ(Slurp(dir / "dst"), "old");
        EXPECT_EQ(Names(dir.Path()), before);
    }
    bool done = false;
    for (int n = 1; !done && n < 100; ++n) {
        SCOPED_TRACE("failing at call " + std::to_string(n));
        faulty.Arm(FsOp::Any, n, EIO);
        const bool ok = CopyFileTo(P("src"), P("dst"), 2, false, faulty);
        done = !faulty.Struck();
        EXPECT_EQ(Names(dir.Path()), before);
        const std::string now = Slurp(dir / "dst");
        // A round may succeed although its fault was met, if the copy could do without that call.
        // The target then has to be complete too.
        if (done || ok) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(now, content);
        } else {
            // A fault after the new file has taken its name is still a failure, but the target is
            // then the complete new text. Anything between old and new would be a torn copy.
            EXPECT_TRUE(now == "old" || now == content) << "torn copy";
        }
        // The old target is put back so that the next round can again tell old from new.
        Touch(dir / "dst", "old");
    }
    EXPECT_TRUE(done);
}

// Real short writes: with a file size limit the system writes part of a piece and then
// refuses. Neither a positional write nor a copy reports that as success, and the copy
// leaves no temporary behind.
TEST_F(FileTree, ShortWritesAreReported)
{
    std::string content(300000, 'q');
    Touch(dir / "src", content);
    // The size limit holds for the whole process, and with the hard limit lowered an ordinary user
    // cannot raise it again. A child takes it on and ends with it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Going over the limit sends SIGXFSZ, which ends a process by default. With the signal
        // ignored the write returns EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim { 100000, 100000 };
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            _exit(10);
        // Failed expectations in the child would not reach the parent's test result, so each
        // finding sets a bit and goes back in the exit status.
        int fails = 0;
        KvoFile f;
        // Starts at 1 so that the check below proves the failing write has set it to 0.
        size_t n = 1;
        if (!f.Open(P("limited"), "W+", false))
            _exit(11);
        if (f.WriteAt(content.data(), 0, content.size(), n) != EFBIG || n != 0)
            fails |= 1;
        // The write before this one filled the file up to the limit, so there is no room for a
        // single byte more.
        if (f.Append(content.data(), content.size()) != -1)
            fails |= 2;
        (void)f.Close();
        if (CopyFileTo(P("src"), P("copy"), 0, false) || Exists(P("copy")))
            fails |= 4;
        if (Names(dir.Path()).size() != 7u) // the fixture's five, src, limited, nothing else
            fails |= 8;
        _exit(fails);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 WriteAt, 2 Append, 4 copy, 8 leftovers";
    // The 100000 bytes that did fit remain in the file. This proves that the system wrote a part
    // first and that the error above was a short write, not a refusal at the start.
    EXPECT_EQ(std::filesystem::file_size(dir / "limited"), 100000u) << "the limit did cut the write";
}

// A move whose rename fails with EXDEV (another file system) copies and removes: the copy
// is complete and flushed before the source goes, and every call failing in turn loses
// nothing and leaves no temporary.
class CrossDevice : public FaultyFileSystem {
public:
    using FaultyFileSystem::FaultyFileSystem;
    // Only a rename of the source itself fails. Other renames go through, so the copy can still be
    // given its final name.
    int Rename(const std::string& from, const std::string& to) override
    {
        return from == source ? EXDEV : FaultyFileSystem::Rename(from, to);
    }
    int RenameNoReplace(const std::string& from, const std::string& to) override
    {
        return from == source ? EXDEV : FaultyFileSystem::RenameNoReplace(from, to);
    }
    int RemoveFile(const std::string& path) override
    {
        // The checks run at the moment the source is about to go, since afterwards it could no
        // longer be seen whether the copy had been complete in time.
        if (path == source) {
            // What must hold when the source goes: the copy whole under its name, its data
            // and its folder entry flushed.
            std::ifstream in(target, std::ios::binary);
            const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The counters run on over several moves, so they are compared with the values taken
            // before this one. Both the file and its folder must have been flushed since then.
            completeAtRemoval = got == expected && Calls(FsOp::Sync) > syncsBefore
                && Calls(FsOp::SyncDir) > syncDirsBefore;
        }
        return FaultyFileSystem::RemoveFile(path);
    }
    // The test sets these before each move. With an outdated target or count the check at the
    // removal would judge the wrong move.
    std::string source, target, expected;
    int syncsBefore = 0, syncDirsBefore = 0;
    bool completeAtRemoval = false;
};

TEST_F(FileTree, MoveAcrossFileSystemsCopiesThenRemoves)
{
    // Two full MiB and 99 bytes, so the copy takes more than one piece. The X breaks the uniform
    // text near its start.
    std::string content(2 * 1024 * 1024 + 99, 'm');
    content[5] = 'X';
    CrossDevice fs(kvoplatform::DefaultFileSystem());
    fs.SkipSyncs(true); // counted all the same
    fs.source = P("src");
    fs.expected = content;
    // Once to a new name, and once over the existing f.txt.
    for (int overwrite : { 0, 2 }) {
        SCOPED_TRACE("overwrite " + std::to_string(overwrite));
        Touch(dir / "src", content);
        // A mode of its own shows that the copied file takes over the permissions of the source,
        // as it would with a plain rename.
        std::filesystem::permissions(dir / "src", std::filesystem::perms(0640));
        fs.target = P(overwrite ? "f.txt" : "moved");
        fs.completeAtRemoval = false;
        fs.syncsBefore = fs.Calls(FsOp::Sync);
        fs.syncDirsBefore = fs.Calls(FsOp::SyncDir);
        ASSERT_TRUE(MoveFileTo(fs.source, fs.target, overwrite, true, fs));
        EXPECT_TRUE(fs.completeAtRemoval);
        EXPECT_FALSE(Exists(fs.source));
        EXPECT_EQ(Slurp(fs.target), content);
        EXPECT_EQ(std::filesystem::status(fs.target).permissions(), std::filesystem::perms(0640));
    }
    // Every call failing in turn.
    std::filesystem::remove(dir / "moved");
    // Lists the folder without the source and the target, as either may be there after a fault.
    // Whatever else appears is a temporary file.
    const auto names = [&] {
        auto n = Names(dir.Path());
        n.erase(std::remove(n.begin(), n.end(), "src"), n.end());
        n.erase(std::remove(n.begin(), n.end(), "moved"), n.end());
        return n;
    };
    const auto before = names();
    // The last round above moved onto f.txt, so the target is set back to a name that does not
    // exist.
    fs.target = P("moved");
    bool done = false;
    for (int n = 1; !done && n < 100; ++n) {
        SCOPED_TRACE("failing at call " + std::to_string(n));
        std::filesystem::remove(dir / "moved");
        Touch(dir / "src", content);
        fs.completeAtRemoval = false;
        // Taken just before the fault is armed, so that only the flushes of this round count.
        fs.syncsBefore = fs.Calls(FsOp::Sync);
        fs.syncDirsBefore = fs.Calls(FsOp::SyncDir);
        fs.Arm(FsOp::Any, n, EIO);
        const bool ok = MoveFileTo(fs.source, fs.target, 0, false, fs);
        done = !fs.Struck();
        fs.Disarm();
        EXPECT_EQ(names(), before) << "no temporary left";
        const bool inSource = Exists(fs.source), inTarget = Exists(fs.target);
        // Both may exist when the fault came between the copy and the removal. Neither existing
        // would mean that the content was lost.
        EXPECT_TRUE(inSource || inTarget) << "lost";
        if (inSource) {
            EXPECT_EQ(Slurp(fs.source), content);
        }
        if (inTarget) {
            EXPECT_EQ(Slurp(fs.target), content);
        }
        // Whenever the source is gone, whatever was reported, the copy must have been complete and
        // flushed at that moment.
        if (!inSource) {
            EXPECT_TRUE(fs.completeAtRemoval);
        }
        if (ok) {
            EXPECT_FALSE(inSource);
        }
    }
    EXPECT_TRUE(done);
}

} // namespace
