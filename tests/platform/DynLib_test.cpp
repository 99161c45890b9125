/*
 * Holds two implementations of DynLibLoader, the system's and one in memory, to the same contract.
 * Each Subject makes a loader and names a file it can open; the fixture calls it afresh for each
 * test, and the tests open libraries, look up symbols and call one through a function pointer.
 * Separate tests cover what only one side offers, such as the open count and the list of attempts
 * in memory.
 */
#include "platform/DynLib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/DynLibMem.h"

#ifndef KVO_TEST_ENTRIES_LIB
#error "KVO_TEST_ENTRIES_LIB (the test client library) is defined by tests/loader/CMakeLists.txt"
#endif

namespace {

// The signature and the answer match the entry in the test library, so CallMaxuser works on both
// subjects alike.
extern "C" int32_t MemGetMaxuser(int32_t* maxUsers)
{
    *maxUsers = 42;
    return 0;
}

extern "C" int32_t MemFreePtr(void*)
{
    return 0;
}

// One implementation under contract: the loader and the file name of a library that
// exports "_GetMaxuser_4" (answering 42) and "_FreePtr_4", and nothing named
// "_InitUserEx_8".
struct Subject {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::function<std::unique_ptr<DynLibLoader>(std::string& file)> make;
};

std::unique_ptr<DynLibLoader> MakeReal(std::string& file)
{
    file = KVO_TEST_ENTRIES_LIB;
    // The fixture owns its loader and deletes it, while the default one is shared by the process.
    // This wrapper can be deleted and passes each call on.
    struct Borrowed final : DynLibLoader {
        std::unique_ptr<DynLib> Open(const std::string& f, std::string* error) override
        {
            return DynLibLoader::Default().Open(f, error);
        }
        std::string ProgramDir() const override { return DynLibLoader::Default().ProgramDir(); }
    };
    return std::make_unique<Borrowed>();
}

std::unique_ptr<DynLibLoader> MakeMem(std::string& file)
{
    // No such file has to exist; the loader in memory answers from what was added under this name.
    file = "/usr/lib/libentries.so";
    auto loader = std::make_unique<MemDynLibLoader>();
    loader->Add(file,
        { { "_GetMaxuser_4", reinterpret_cast<void*>(&MemGetMaxuser) },
            { "_FreePtr_4", reinterpret_cast<void*>(&MemFreePtr) } });
    return loader;
}

class DynLibContract : public testing::TestWithParam<Subject> {
protected:
    void SetUp() override { loader = GetParam().make(file); }
    std::unique_ptr<DynLibLoader> loader;
    std::string file;
};

int32_t CallMaxuser(const DynLib& lib)
{
    // A missing symbol gives -1, which no test expects, and avoids a call through null.
    auto fn = reinterpret_cast<int32_t (*)(int32_t*)>(lib.Symbol("_GetMaxuser_4"));
    if (!fn)
        return -1;
    int32_t n = 0;
    fn(&n);
    return n;
}

TEST_P(DynLibContract, OpensByFileAndFindsExportedSymbolsExactly)
{
    std::string error = "untouched";
    std::unique_ptr<DynLib> lib = loader->Open(file, &error);
    ASSERT_NE(lib, nullptr) << error;
    EXPECT_EQ(lib->File(), file);
    EXPECT_EQ(CallMaxuser(*lib), 42);
    EXPECT_NE(lib->Symbol("_FreePtr_4"), nullptr);
    EXPECT_EQ(lib->Symbol("_InitUserEx_8"), nullptr);
    EXPECT_EQ(lib->Symbol("_getmaxuser_4"), nullptr) << "names match case and all";
    EXPECT_EQ(lib->Symbol(""), nullptr);
}

TEST_P(DynLibContract, MissingOrEmptyFileGivesNullWithReason)
{
    // An absolute path, a bare name that the system would search for, and an empty one: none may
    // yield a library.
    for (const std::string& missing :
        { std::string("/nonexistent/libnone.so"), std::string("libnone-xyz.so"), std::string() }) {
        std::string error;
        EXPECT_EQ(loader->Open(missing, &error), nullptr) << missing;
        EXPECT_FALSE(error.empty()) << missing;
        EXPECT_EQ(loader->Open(missing), nullptr) << "no error text asked for";
    }
}

TEST_P(DynLibContract, EachOpenHoldsTheLibraryOnItsOwn)
{
    std::unique_ptr<DynLib> first = loader->Open(file);
    std::unique_ptr<DynLib> second = loader->Open(file);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Closing one handle must not unload the library under the other, so the call goes through the
    // second after the first is gone.
    first.reset();
    EXPECT_EQ(CallMaxuser(*second), 42);
}

TEST_P(DynLibContract, ProgramDirIsAnAbsoluteFolder)
{
    const std::string dir = loader->ProgramDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/');
    // No slash at the end, except for the root itself, so a caller can append "/" and a name.
    EXPECT_TRUE(dir == "/" || dir.back() != '/') << dir;
}

INSTANTIATE_TEST_SUITE_P(Both, DynLibContract,
    testing::Values(Subject { "Posix", MakeReal }, Subject { "Memory", MakeMem }),
    [](const testing::TestParamInfo<Subject>& info) { return std::string(info.param.name); });

TEST(PosixDynLib, ProgramDirHoldsThisTest)
{
    const std::filesystem::path dir = DynLibLoader::Default().ProgramDir();
    EXPECT_TRUE(std::filesystem::exists(dir / "DynLib_test")) << dir;
}

TEST(MemDynLib, CountsOpenLibrariesAndRecordsAttempts)
{
    MemDynLibLoader loader("/opt/bin");
    // A library without symbols can still be opened.
    loader.Add("a.so", {});
    std::unique_ptr<DynLib> a = loader.Open("a.so");
    EXPECT_EQ(loader.Open("b.so"), nullptr);
    EXPECT_EQ(loader.OpenCount(), 1);
    EXPECT_EQ(loader.OpenAttempts(), (std::vector<std::string> { "a.so", "b.so" }));
    // Removing affects later opens only. The handle a, opened before, stays valid until reset
    // brings the count to 0; the failed opens never counted.
    loader.Remove("a.so");
    EXPECT_EQ(loader.Open("a.so"), nullptr);
    a.reset();
    EXPECT_EQ(loader.OpenCount(), 0);
    EXPECT_EQ(loader.ProgramDir(), "/opt/bin");
}

} // namespace
