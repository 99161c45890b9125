/*
 * Checks how client library entries are named, looked up, loaded and handed out, and how the fake
 * that stands in for the library behaves. Loading tests run against either a real test library or
 * an in-memory dynlib loader that counts open libraries and logs each attempt. Most of them share
 * one process-wide table, reached through GetFunctionLoader and KVO_PF, so what one test loads
 * would be seen by the next unless it is released. The later tests let FakeClientLib fill that
 * same table, call entries through KVO_PF as production code would, and then read the recorded
 * calls back.
 */
#include "KvoCliStl/FunctionLoader.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "KvoCliStl/DbDescError.h"
#include "platform/DynLibMem.h"
#include "support/FakeClientLib.h"

#ifndef KVO_TEST_ENTRIES_LIB
#error "KVO_TEST_ENTRIES_LIB (the test client library) is defined by tests/loader/CMakeLists.txt"
#endif

using kvotest::FakeClientLib;
using kvotest::FakeReply;

namespace {

// The client library's entries as the library's documentation lists them, in order.
constexpr const char* kDocumentedEntries
    = "FreePtr@4, CreateDbHandler@4, InitUserEx@8, SetCode@12, FreeDbHandler@4, ArchiveDb@4, "
      "RestoreArchive@8, CreateDatabase@16, Connect@8, DropDatabase@8, CreateTablespace@8, Reindex@8, "
      "Reindex@4, GetServiceNames@16, GetCount@16, GetConditionedCount@32, FindRecNext@20, FindRecPrev@20, "
      "StepToRelative@16, ReadCurrentRec@20, SetEventPtr@8, SetEventCookie@8, SqlOperation@12, "
      "SqlGetResult@24, SqlGetResultText@8, OpenExtPackage@8, CloseExtPackage@8, CallExtFnc@24, CloseDb@8, "
      "OpenDbEx@12, OpenDbExA@16, GetKvoVersion@12, GetDbDescription@16, BeginTransaction@16, "
      "AddToTransaction@12, EndTransaction@8, GetServerParam@12, FindBlob@16, NewBlob@16, DelBlob@8, "
      "FirstRec@20, PrevRec@20, NextRec@20, LastRec@20, DefineKey@16, FindRec@20, NewRec@20, ModRec@20, "
      "DelRec@20, FindList@28, FindGreater@28, FindLess@28, GetAllRec@20, FindData@28, WriteData@24, "
      "LockRecord@16, UnlockRecord@16, WhoMadeLock@20, GetNextId@12, GetServerTime@8, GetStatuses@12, "
      "RaimaStatistic@16, KillUser@8, GetMaxuser@4, GetCompanyDataFile@12, CursorCreate@20, CursorDrop@8, "
      "CursorOperation@20, BookmarkCreate@16, BookmarkDrop@8, BookmarkOperation@12, FindListOr@28, "
      "GetRecLocks@12, RestoreTimestamps@16, GetV3FileInfo@24, GetAllBinaryDescriptor@16, Restructure@16, "
      "SetServerParam@12, LockRecords@12, SetUserInfo@8, FindBetween@32, TruncateFile@12, ServerLog@8, "
      "CreateBlobStream@12, WriteBlobStream@16, ReadBlobStream@16, CloseBlobStream@12, DestroyBlobStream@8";

// Cuts at commas and drops leading spaces, so "FreePtr@4, SetCode@12" gives "FreePtr@4" and
// "SetCode@12". An item made only of spaces would make find_first_not_of return npos and substr
// throw std::out_of_range.
std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const std::size_t start = item.find_first_not_of(' ');
        items.push_back(item.substr(start));
    }
    return items;
}

// Asks Has for each listed entry, so one set comparison shows both what is missing and what is
// there but should not be.
std::set<KvEntry> PresentEntries(const KvEntryTable& table)
{
    std::set<KvEntry> present;
    for (const KvEntryInfo& info : GetEntryInfos()) {
        if (table.Has(info.entry))
            present.insert(info.entry);
    }
    return present;
}

// A distinct, never called address per entry.
KvAnyFn Marker(KvEntry e)
{
    // One byte per entry gives each its own address. The entry's value is the index, so values
    // must run from 0 to kKvEntryCount - 1.
    static char markers[kKvEntryCount];
    return reinterpret_cast<KvAnyFn>(&markers[static_cast<int>(e)]);
}

// Stands in for a library function; the tests compare its address to see that the loader passes on
// the symbol it found.
extern "C" int32_t MemCreateDbHandler(int32_t* handle)
{
    *handle = 99;
    return 0;
}

MemDynLibLoader::SymbolTable OneEntryLibrary()
{
    // The symbol is listed in its exported form, with an underscore where the decorated name
    // "_CreateDbHandler@4" has the at sign.
    return { { "_CreateDbHandler_4", reinterpret_cast<void*>(&MemCreateDbHandler) } };
}

// Every test leaves the process-wide table empty and unloaded.
class FunctionLoaderTest : public testing::Test {
protected:
    // Releasing before the test as well as after it keeps the starting state independent of tests
    // that do not use this fixture.
    void SetUp() override { ReleaseFunctionLoader(); }
    void TearDown() override { ReleaseFunctionLoader(); }
};

TEST(EntryNames, FollowTheDocumentedListInOrder)
{
    const std::vector<std::string> documented = SplitList(kDocumentedEntries);
    // This has to be an ASSERT: the loop below indexes the entry infos with positions taken from
    // the documented list.
    ASSERT_EQ(documented.size(), GetEntryInfos().size());
    for (std::size_t i = 0; i < documented.size(); ++i) {
        const KvEntryInfo& info = GetEntryInfos()[i];
        // An entry's enum value must equal its place in the list, which Marker also relies on when
        // it indexes its array.
        EXPECT_EQ(static_cast<std::size_t>(info.entry), i);
        EXPECT_EQ(info.decorated, "_" + documented[i]);
        std::string exported = "_" + documented[i];
        exported[exported.find('@')] = '_';
        EXPECT_EQ(info.exported, exported);
        const std::string name = documented[i].substr(0, documented[i].find('@'));
        // Reindex is listed twice, with 8 and with 4 bytes of arguments. Cutting at the at sign
        // leaves the same name for both, so the 4-byte form has a member name of its own.
        const std::string member = documented[i] == "Reindex@4" ? "pfReindexAll" : "pf" + name;
        EXPECT_EQ(info.member, member);
    }
}

TEST(EntryNames, ExportedNameReplacesTheAt)
{
    // The two Reindex rows differ only in the byte count, so the count must survive the
    // conversion. A name without an at sign comes back as it was.
    const std::pair<const char*, const char*> cases[] = {
        { "_FreePtr@4", "_FreePtr_4" },
        { "_Reindex@8", "_Reindex_8" },
        { "_Reindex@4", "_Reindex_4" },
        { "_GetConditionedCount@32", "_GetConditionedCount_32" },
        { "Plain", "Plain" },
    };
    for (const auto& [decorated, exported] : cases)
        EXPECT_EQ(ExportedName(decorated), exported);
}

TEST(EntryTable, GetAndSetReachEveryEntryAlone)
{
    KvEntryTable table;
    EXPECT_TRUE(PresentEntries(table).empty());
    // All entries are set before any is read back. With a single loop, a Set that also overwrote
    // an entry checked earlier would go unnoticed.
    for (const KvEntryInfo& info : GetEntryInfos())
        table.Set(info.entry, Marker(info.entry));
    for (const KvEntryInfo& info : GetEntryInfos())
        EXPECT_EQ(table.Get(info.entry), Marker(info.entry)) << info.member;
    // Reading the typed members directly shows that Set and Get reach the real fields and do not
    // swap the two Reindex forms, which a matching pair of mistakes in Set and Get would hide.
    EXPECT_EQ(reinterpret_cast<KvAnyFn>(table.pfReindex), Marker(KvEntry::Reindex));
    EXPECT_EQ(reinterpret_cast<KvAnyFn>(table.pfReindexAll), Marker(KvEntry::ReindexAll));

    table.Clear(KvEntry::CallExtFnc);
    EXPECT_FALSE(table.Has(KvEntry::CallExtFnc));
    // A count exactly one lower shows that Clear emptied that entry and left the others.
    EXPECT_EQ(PresentEntries(table).size(), static_cast<std::size_t>(kKvEntryCount - 1));
    table.ClearAll();
    EXPECT_TRUE(PresentEntries(table).empty());
}

TEST_F(FunctionLoaderTest, LoadsExactlyTheEntriesTheLibraryExports)
{
    FunctionLoader loader;
    ASSERT_TRUE(loader.Load(KVO_TEST_ENTRIES_LIB));
    EXPECT_TRUE(loader.IsLoaded());
    EXPECT_EQ(loader.LoadedFile(), KVO_TEST_ENTRIES_LIB);
    // _InitUserEx_12 (wrong byte count) and SetCode (undecorated) are not entries.
    EXPECT_EQ(PresentEntries(loader),
        (std::set<KvEntry> { KvEntry::FreePtr, KvEntry::CreateDbHandler, KvEntry::Reindex,
            KvEntry::ReindexAll, KvEntry::GetMaxuser }));

    int32_t handle = 0;
    // Calling through the typed member shows that the address found really is the library's
    // function; 4711 is the handle it writes.
    EXPECT_EQ(loader.pfCreateDbHandler(&handle), 0);
    EXPECT_EQ(handle, 4711);
    // Both forms of Reindex resolve to their own symbols.
    EXPECT_EQ(loader.pfReindex(handle, 5), 8005);
    EXPECT_EQ(loader.pfReindexAll(handle), 4000);
}

TEST_F(FunctionLoaderTest, FailedLoadLeavesEveryEntryEmpty)
{
    FunctionLoader loader;
    // A successful load comes first, so that the failed one has entries to remove; on a fresh
    // loader the checks below would pass even if Load left old entries standing.
    ASSERT_TRUE(loader.Load(KVO_TEST_ENTRIES_LIB));
    EXPECT_FALSE(loader.Load("/nonexistent/libkvodbcli.so"));
    EXPECT_FALSE(loader.IsLoaded());
    EXPECT_EQ(loader.LoadedFile(), "");
    EXPECT_TRUE(PresentEntries(loader).empty());
}

TEST_F(FunctionLoaderTest, UnloadAndDestructionReleaseTheLibrary)
{
    // Declared outside the inner block so that the open count can still be read after the loader's
    // destructor has run.
    MemDynLibLoader dynlib;
    dynlib.Add("libkvodbcli.so", OneEntryLibrary());
    {
        FunctionLoader loader;
        ASSERT_TRUE(loader.Load("libkvodbcli.so", dynlib));
        EXPECT_EQ(dynlib.OpenCount(), 1);
        // Loading again empties the table and releases the first copy.
        ASSERT_TRUE(loader.Load("libkvodbcli.so", dynlib));
        // OpenCount is the number of libraries open now, not of opens so far: the second load adds
        // one and releasing the first copy takes one away. A result of 2 would mean the first copy
        // was leaked.
        EXPECT_EQ(dynlib.OpenCount(), 1);
        loader.Unload();
        EXPECT_EQ(dynlib.OpenCount(), 0);
        EXPECT_TRUE(PresentEntries(loader).empty());
        // Loaded once more after Unload, so that the destructor has a library to release when the
        // block ends.
        ASSERT_TRUE(loader.Load("libkvodbcli.so", dynlib));
    }
    EXPECT_EQ(dynlib.OpenCount(), 0);
}

TEST_F(FunctionLoaderTest, MissingEntryThrows10038NamingItAtTheCallersPlace)
{
    int line = 0;
    try {
        // The expected line is that of the very next statement. Keep the two lines together: a
        // comment or blank line between them makes the check on GetPos().line fail.
        line = __LINE__ + 1;
        static_cast<void>(KVO_PF(InitUserEx));
        FAIL() << "no exception";
    } catch (const DbDescError& e) {
        EXPECT_EQ(e.GetCode(), 10038);
        // Stops here when there is no argument, because the next check reads element 0.
        ASSERT_EQ(e.GetArgs().size(), 1u);
        EXPECT_EQ(e.GetArgs()[0], "pfInitUserEx");
        // The position holds this file's path without its extension, so moving or renaming the
        // file means changing this text too.
        EXPECT_EQ(e.GetPos().file, "tests/KvoCliStl/FunctionLoader_test");
        EXPECT_EQ(e.GetPos().function, "NULL");
        EXPECT_EQ(e.GetPos().line, line);
        EXPECT_STREQ(e.GetErrorText(), "A függvény nem használható!");
    }

    // Callers that report an entry under another name say so.
    try {
        // Need receives the empty pointer and the name to report separately, so the error says
        // "pfGetLockList" although the member tested is pfGetRecLocks.
        static_cast<void>(FunctionLoader::Need(GetFunctionLoader().pfGetRecLocks, "pfGetLockList", KVO_POS));
        FAIL() << "no exception";
    } catch (const DbDescError& e) {
        EXPECT_EQ(e.GetArgs()[0], "pfGetLockList");
    }
    try {
        // Check gets only the entry, so the reported name is the entry's own member name, here the
        // one that differs from its exported name.
        GetFunctionLoader().Check(KvEntry::ReindexAll, KVO_POS);
        FAIL() << "no exception";
    } catch (const DbDescError& e) {
        EXPECT_EQ(e.GetArgs()[0], "pfReindexAll");
    }
}

TEST_F(FunctionLoaderTest, PresentEntryIsHandedOutUnchanged)
{
    MemDynLibLoader dynlib;
    dynlib.Add("libkvodbcli.so", OneEntryLibrary());
    ASSERT_TRUE(GetFunctionLoader().Load("libkvodbcli.so", dynlib));
    EXPECT_EQ(KVO_PF(CreateDbHandler), &MemCreateDbHandler);
    EXPECT_NO_THROW(GetFunctionLoader().Check(KvEntry::CreateDbHandler, KVO_POS));
}

TEST(ClientLibraryCandidates, EnvironmentAloneElseBesideTheProgramThenSearchPath)
{
    struct Case {
        const char* env;
        std::string dir;
        std::vector<std::string> files;
    };
    // A library named by the environment is the only candidate and is used as written, with no
    // directory added. Otherwise the program's directory comes before the bare file name, and the
    // root directory must give "/libkvodbcli.so" with a single slash.
    const Case cases[] = {
        { "/srv/lib/libkvodbcli.so", "/opt/bin", { "/srv/lib/libkvodbcli.so" } },
        { "libother.so", "", { "libother.so" } },
        { nullptr, "/opt/bin", { "/opt/bin/libkvodbcli.so", "libkvodbcli.so" } },
        { "", "/opt/bin", { "/opt/bin/libkvodbcli.so", "libkvodbcli.so" } },
        { nullptr, "/", { "/libkvodbcli.so", "libkvodbcli.so" } },
        { nullptr, "", { "libkvodbcli.so" } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClientLibraryCandidates(c.env, c.dir), c.files)
            << (c.env ? c.env : "(unset)") << " " << c.dir;
}

TEST_F(FunctionLoaderTest, StartUpTakesTheFirstPlaceThatLoads)
{
    MemDynLibLoader dynlib("/opt/velmora/bin");
    dynlib.Add("libkvodbcli.so", OneEntryLibrary());
    // Nothing beside the program: the search path's copy is taken.
    EXPECT_TRUE(InitFunctionLoader(dynlib, nullptr));
    EXPECT_EQ(GetFunctionLoader().LoadedFile(), "libkvodbcli.so");
    // OpenAttempts also lists opens that failed, in order, which shows that the program's
    // directory was tried before the search path.
    EXPECT_EQ(dynlib.OpenAttempts(),
        (std::vector<std::string> { "/opt/velmora/bin/libkvodbcli.so", "libkvodbcli.so" }));

    // A copy beside the program wins over the search path.
    dynlib.Add("/opt/velmora/bin/libkvodbcli.so", OneEntryLibrary());
    EXPECT_TRUE(InitFunctionLoader(dynlib, nullptr));
    EXPECT_EQ(GetFunctionLoader().LoadedFile(), "/opt/velmora/bin/libkvodbcli.so");
    EXPECT_EQ(dynlib.OpenCount(), 1) << "the earlier library is released";

    ReleaseFunctionLoader();
    EXPECT_EQ(dynlib.OpenCount(), 0);
    EXPECT_TRUE(PresentEntries(GetFunctionLoader()).empty());
}

TEST_F(FunctionLoaderTest, StartUpWithAMissingNamedLibraryLeavesTheTableEmpty)
{
    MemDynLibLoader dynlib("/opt/velmora/bin");
    dynlib.Add("libkvodbcli.so", OneEntryLibrary());
    // Loads through the search path first, so that the failing start-up below has a library to
    // release and entries to clear.
    ASSERT_TRUE(InitFunctionLoader(dynlib, nullptr));
    // The variable names a file that is not there: the other places are not tried.
    EXPECT_FALSE(InitFunctionLoader(dynlib, "/etc/none.so"));
    // Had the search gone on after the named file, the last attempt would be one of the usual
    // places instead.
    EXPECT_EQ(dynlib.OpenAttempts().back(), "/etc/none.so");
    EXPECT_FALSE(GetFunctionLoader().IsLoaded());
    EXPECT_TRUE(PresentEntries(GetFunctionLoader()).empty());
    EXPECT_EQ(dynlib.OpenCount(), 0);
}

TEST_F(FunctionLoaderTest, ScopedEntryTableInstallsAndRestores)
{
    MemDynLibLoader dynlib;
    dynlib.Add("libkvodbcli.so", OneEntryLibrary());
    ASSERT_TRUE(InitFunctionLoader(dynlib, "libkvodbcli.so"));
    // A copy of the entries taken before the scope starts, to compare with once it has ended.
    const KvEntryTable real = GetFunctionLoader();
    {
        KvEntryTable own;
        own.Set(KvEntry::Reindex, Marker(KvEntry::Reindex));
        own.Set(KvEntry::ReindexAll, Marker(KvEntry::ReindexAll));
        // From here the global table holds just the two markers; CreateDbHandler is absent
        // although its library is still open.
        ScopedEntryTable scope(own);
        EXPECT_EQ(PresentEntries(GetFunctionLoader()),
            (std::set<KvEntry> { KvEntry::Reindex, KvEntry::ReindexAll }));
        // This changes the installed table, not the saved one, so the change disappears when the
        // scope ends.
        GetFunctionLoader().Clear(KvEntry::ReindexAll);
        EXPECT_EQ(PresentEntries(GetFunctionLoader()), (std::set<KvEntry> { KvEntry::Reindex }));
        EXPECT_TRUE(GetFunctionLoader().IsLoaded()) << "the library stays loaded";
    }
    EXPECT_EQ(PresentEntries(GetFunctionLoader()), PresentEntries(real));
    // The set comparison only shows that an entry is present; this shows that it holds the same
    // address as before.
    EXPECT_EQ(GetFunctionLoader().pfCreateDbHandler, &MemCreateDbHandler);
}

// ---- The programmable fake built on the table's test seam.

TEST(FakeClientLib, InstallsItselfForItsLifetime)
{
    // This test does not use the fixture, so it empties the table itself; the last check expects
    // that empty state to return when the fake is destroyed.
    ReleaseFunctionLoader();
    {
        FakeClientLib fake;
        EXPECT_EQ(PresentEntries(GetFunctionLoader()).size(), static_cast<std::size_t>(kKvEntryCount));
        fake.Remove(KvEntry::FreePtr);
        EXPECT_FALSE(GetFunctionLoader().Has(KvEntry::FreePtr));
        fake.Restore(KvEntry::FreePtr);
        EXPECT_TRUE(GetFunctionLoader().Has(KvEntry::FreePtr));
    }
    EXPECT_TRUE(PresentEntries(GetFunctionLoader()).empty());
}

TEST(FakeClientLib, RecordsArgumentsAndAnswersQueuedThenStandingReplies)
{
    FakeClientLib fake;
    // The standing reply is set first, yet the queued one is used first and only once: call one
    // returns 10001 and writes 11, call two returns 0 and writes 12. At the second call the handle
    // still holds 11, which is what gets recorded.
    fake.SetReply(KvEntry::CreateDbHandler, FakeReply().WithValues({ 12 }));
    fake.QueueReply(KvEntry::CreateDbHandler, FakeReply().WithCode(10001).WithValues({ 11 }));
    int32_t handle = 0;
    EXPECT_EQ(KVO_PF(CreateDbHandler)(&handle), 10001);
    EXPECT_EQ(handle, 11);
    EXPECT_EQ(KVO_PF(CreateDbHandler)(&handle), 0);
    EXPECT_EQ(handle, 12);
    EXPECT_EQ(fake.LastCall(KvEntry::CreateDbHandler).Int(0), 11) << "the value on entry is recorded";

    // Record copy in, found record out; the caller's buffer gets at most its size.
    fake.SetReply(KvEntry::FindRec, FakeReply().WithCode(0).WithFill("FOUND-AND-MORE"));
    // The size argument 5 limits both directions: five bytes are recorded from the buffer, and
    // only the first five of the 14 characters in the reply are written back. The recorded bytes
    // still show the key afterwards, so they are copied before the buffer is overwritten.
    char record[5] = { 'k', 'e', 'y', 0, 0 };
    void* copy = record;
    EXPECT_EQ(KVO_PF(FindRec)(3, 19, 10002, 5, &copy), 0);
    EXPECT_EQ(std::string(record, 5), "FOUND");
    const kvotest::FakeCall& find = fake.LastCall(KvEntry::FindRec);
    EXPECT_EQ(find.Int(1), 19);
    EXPECT_EQ(find.Int(2), 10002);
    EXPECT_EQ(find.BytesAt(4), std::string("key\0\0", 5));
    EXPECT_EQ(find.result, 0);

    // A block out with its count, released through FreePtr.
    fake.SetReply(
        KvEntry::GetServiceNames, FakeReply().WithBlock(std::string("a\0bc\0", 5)).WithValues({ 2 }));
    // The byte count comes from the block's length, 5, while the number of names comes from
    // WithValues. The strings are built with an explicit length because the block contains NUL
    // characters.
    char* names = nullptr;
    int32_t bytes = 0;
    int32_t count = 0;
    EXPECT_EQ(KVO_PF(GetServiceNames)(3, &names, &bytes, &count), 0);
    EXPECT_EQ(std::string(names, 5), std::string("a\0bc\0", 5));
    EXPECT_EQ(bytes, 5);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(fake.OpenBlocks(), 1);
    KVO_PF(FreePtr)(names);
    EXPECT_EQ(fake.OpenBlocks(), 0);
    // Every call is logged in order, including the FreePtr that released the block.
    EXPECT_EQ(fake.Sequence(),
        (std::vector<KvEntry> { KvEntry::CreateDbHandler, KvEntry::CreateDbHandler, KvEntry::FindRec,
            KvEntry::GetServiceNames, KvEntry::FreePtr }));
}

TEST(FakeClientLib, RecordsInputBuffersAndFillsOutValuesPerEntry)
{
    FakeClientLib fake;
    const char data[] = "blobbytes";
    fake.SetReply(KvEntry::NewBlob, FakeReply().WithValues({ 77 }));
    int32_t blobId = -1;
    // The end of the data is passed before its start. The fake records the 9 bytes between them,
    // without the literal's closing NUL.
    KVO_PF(NewBlob)(3, &blobId, data + 9, data);
    EXPECT_EQ(blobId, 77);
    EXPECT_EQ(fake.LastCall(KvEntry::NewBlob).BytesAt(3), "blobbytes");

    // Both bounds of FindBetween are taken at the record size given in the count.
    fake.SetReply(KvEntry::FindBetween, FakeReply().WithBlock("r1r2"));
    // This count works both ways: it goes in as the record size, 2, which is how much of "lo" and
    // "hi" is recorded, and comes back as the length of the result block, 4. Int(7) keeps the
    // value passed in.
    int32_t bytes = 2;
    void* result = nullptr;
    KVO_PF(FindBetween)(3, 19, 10001, "lo", "hi", &result, 1001, &bytes);
    const kvotest::FakeCall& between = fake.LastCall(KvEntry::FindBetween);
    EXPECT_EQ(between.BytesAt(3), "lo");
    EXPECT_EQ(between.BytesAt(4), "hi");
    EXPECT_EQ(between.Int(7), 2);
    EXPECT_EQ(bytes, 4);
    KVO_PF(FreePtr)(result);

    // The three int32_t outs of GetV3FileInfo take the values in order.
    fake.SetReply(KvEntry::GetV3FileInfo, FakeReply().WithValues({ 1, 2, 3 }));
    // The entry parameter has no length beside it, so the buffer is built at the full fixed entry
    // size that the fake records.
    const std::string entry(KVODBCLI_FILE_ENTRY_SIZE, 'e');
    int32_t state = 0, first = 0, second = 0;
    KVO_PF(GetV3FileInfo)(3, "svc", entry.data(), &state, &first, &second);
    EXPECT_EQ(std::vector<int32_t>({ state, first, second }), std::vector<int32_t>({ 1, 2, 3 }));
    EXPECT_EQ(fake.LastCall(KvEntry::GetV3FileInfo).BytesAt(2), entry);
}

TEST(FakeClientLib, TypedHandlerReplacesReplies)
{
    FakeClientLib fake;
    // The handler computes the result from the arguments, 7 * 100 + 3 = 703 for "abc". The call is
    // still recorded, so LastCall works as it does with replies.
    fake.Handle<KvEntry::GetNextId>([](int32_t handle, const char* name, int32_t* value) {
        *value = handle * 100 + static_cast<int32_t>(std::string(name).size());
        return 0;
    });
    int32_t value = 0;
    EXPECT_EQ(KVO_PF(GetNextId)(7, "abc", &value), 0);
    EXPECT_EQ(value, 703);
    EXPECT_EQ(fake.LastCall(KvEntry::GetNextId).Text(1), "abc");
}

TEST(FakeClientLib, FlagsLeakedAndDoublyReleasedBlocks)
{
    // The fake is created inside the checked statement because the leak is reported by its
    // destructor, which must run while failures are being captured.
    EXPECT_NONFATAL_FAILURE(
        {
            FakeClientLib fake;
            fake.NewBlock("never released");
        },
        "never released");
    // Exactly one failure is expected, the one from the second release. If the BadFrees check
    // inside also failed, there would be two and the outer check would fail.
    EXPECT_NONFATAL_FAILURE(
        {
            FakeClientLib fake;
            void* block = fake.NewBlock("x");
            KVO_PF(FreePtr)(block);
            KVO_PF(FreePtr)(block);
            EXPECT_EQ(fake.BadFrees(), 1);
        },
        "released twice");
    // This fake lives outside any capture, so a leak report would fail the test. DropOpenBlocks
    // gives up the open block and returns how many there were, leaving the destructor nothing to
    // report.
    FakeClientLib fake;
    fake.NewBlock("dropped on purpose");
    EXPECT_EQ(fake.DropOpenBlocks(), 1);
}

} // namespace
