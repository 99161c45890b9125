/*
 * Checks that a KvoProcess sets up the process-wide client library state and takes it down again.
 * Each test gives it a MemDynLibLoader holding a path and a symbol table, then looks at the global
 * function loader and the loader's count of open libraries. That global state is why a second
 * KvoProcess is refused while one lives.
 */
#include "KvoCliStl/KvoProcess.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "KvoCliStl/DbStruct.h"
#include "KvoCliStl/FunctionLoader.h"
#include "KvoUtils/KvoDateTime.h"
#include "platform/DynLibMem.h"

namespace {

int32_t StubCreateDbHandler(int32_t*)
{
    return 0;
}

// A single symbol is enough for the library to count as loaded; the stub's address only has to be
// non-null.
MemDynLibLoader::SymbolTable ClientLibrary()
{
    return { { "_CreateDbHandler_4", reinterpret_cast<void*>(&StubCreateDbHandler) } };
}

TEST(KvoProcess, LoadsTheClientLibraryLastAndReleasesItFirst)
{
    MemDynLibLoader dynlib("/opt/velmora/bin");
    dynlib.Add("/opt/velmora/bin/libkvodbcli.so", ClientLibrary());
    {
        // Lives in an inner scope so that the checks after it see the state its destructor leaves.
        KvoProcess process(dynlib, nullptr);
        EXPECT_EQ(KvoProcess::Current(), &process);
        EXPECT_TRUE(process.ClientLibraryLoaded());
        EXPECT_EQ(GetFunctionLoader().LoadedFile(), "/opt/velmora/bin/libkvodbcli.so");
        EXPECT_NE(GetFunctionLoader().pfCreateDbHandler, nullptr);
        EXPECT_EQ(dynlib.OpenCount(), 1);
        // The empty date and the default masks.
        EXPECT_TRUE(kvoDate::EmptyDate().IsNull());
        EXPECT_STREQ(kvoDate::DateTimeMask, "%Y.%m.%d. %H:%M:%S");
        // The shared empty dictionary exists and is empty.
        EXPECT_EQ(DbStruct::SharedEmpty().GetRecordCount(), 0u);
        EXPECT_THROW(KvoProcess(dynlib, nullptr), std::logic_error) << "only one at a time";
        EXPECT_EQ(dynlib.OpenCount(), 1) << "the refused second one loads nothing";
    }
    EXPECT_EQ(KvoProcess::Current(), nullptr);
    EXPECT_EQ(dynlib.OpenCount(), 0);
    EXPECT_FALSE(GetFunctionLoader().IsLoaded());
    EXPECT_EQ(GetFunctionLoader().pfCreateDbHandler, nullptr);
}

TEST(KvoProcess, MissingClientLibraryIsNoErrorAtStartUp)
{
    MemDynLibLoader dynlib("/opt/velmora/bin");
    dynlib.Add("/opt/velmora/bin/libkvodbcli.so", ClientLibrary());
    // An explicit choice that is not there: nothing else is tried, nothing is thrown.
    KvoProcess process(dynlib, "/nowhere/libkvodbcli.so");
    EXPECT_FALSE(process.ClientLibraryLoaded());
    // A loadable library is registered under the other path, so a count of 0 shows that it was not
    // opened instead.
    EXPECT_EQ(dynlib.OpenCount(), 0);
    EXPECT_EQ(GetFunctionLoader().pfCreateDbHandler, nullptr);
}

} // namespace
