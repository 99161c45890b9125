// Maintenance operations of the connection on the programmable client library: what each
// calls with what, how each failure is reported, that nothing is called before the checks,
// and that blocks and handlers are released on every path.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "KvoCliStl/KvConn.h"
#include "support/ExpectError.h"
#include "support/FakeClientLib.h"
#include "support/FakeLoginView.h"
#include "support/ImageBuilder.h"
#include "support/TempHive.h"

using kvotest::ExpectDbError;
using kvotest::FakeClientLib;
using kvotest::FakeReply;

// Module name expected in the position of an error that the connection itself raises.
// CheckDataFilesRefusesDamagedBlocksAndReleasesEverything compares it with GetPos().file, and uses
// a null in its place where the position is left unchecked.
constexpr const char* kModule = "GenModules/KvoCliStl/KvConn";

// Puts a connection into the logged-in state without a log-in.
struct KvConnTestAccess {
    // Writes the fields directly, so no library entry is called on the way into the connected
    // state and a test's call record holds only what the tested operation did.
    static void Attach(KvConn& conn, int32_t handle, const std::string& database)
    {
        conn.handle_ = handle;
        conn.connected_ = true;
        conn.databaseName_ = database;
    }
};

namespace {

constexpr int32_t kHandle = 41;
// Differs from kHandle, so that a call made on the logged-in handle instead of the operation's own
// one fails the comparison.
constexpr int32_t kOwnHandle = 77;

// Name and service differ on purpose: an operation given "DEMO" has to look the connection up and
// pass "DEMOSVC" on, and the tests can tell which of the two arrived.
kvotest::TestConnection Demo()
{
    kvotest::TestConnection c;
    c.name = "DEMO";
    c.service = "DEMOSVC";
    c.server = "/srv/kvodb/main";
    return c;
}

class Maintenance : public ::testing::Test {
protected:
    kvotest::TempHive hive { kvotest::HiveKind::Memory, { Demo() } };
    kvoplatform::FixedHostFacts host { "WS", 1 };
    // Declared after hive and host, which its constructor takes. Members are built in declaration
    // order and destroyed in reverse, so both outlive the connection.
    KvConn conn { hive.Registry(), host };
    FakeClientLib fake;

    // Gives CreateDbHandler the handle 77 as its output value, which the operations working on a
    // handler of their own must then use in their later calls.
    void SetUp() override { fake.SetReply(KvEntry::CreateDbHandler, FakeReply().WithValues({ kOwnHandle })); }
    // Kept out of SetUp because the refusal test and the operations with their own handler need a
    // connection that is not logged in.
    void Connect() { KvConnTestAccess::Attach(conn, kHandle, "DEMO"); }
};

// ---- operations on the logged-in connection

struct LoggedInOp {
    const char* name;
    KvEntry entry;
    // Takes the connection as an argument because the table is built outside the fixture. When the
    // operation throws, the exception leaves before EXPECT_TRUE is evaluated, so the same function
    // serves the success and the failure tests.
    std::function<void(KvConn&)> run;
    std::vector<std::string> errorArgs; // beside the code, when the entry fails
    std::vector<int64_t> intArgs; // the call's integer arguments after the handle
    // Expected at argument 1, right after the handle; null when the operation passes no text.
    const char* text; // its text argument, when it has one
};

// The first four rows must stay in the order of the table in
// LoggedInOperationsReportAMissingEntryBeforeCalling, which pairs the two by index.
std::vector<LoggedInOp> LoggedInOps()
{
    // ArchiveDb is the one row whose error carries arguments: the database name set by Attach and
    // the operation's name. Reindex(-1) goes to the entry that takes no record type, so its row
    // lists no integer, while 10005 must arrive as argument 1.
    return {
        { "ArchiveDb", KvEntry::ArchiveDb, [](KvConn& c) { EXPECT_TRUE(c.ArchiveDb()); }, { "DEMO", "ArchiveDb" }, {},
            nullptr },
        { "RestoreArchive", KvEntry::RestoreArchive, [](KvConn& c) { EXPECT_TRUE(c.RestoreArchive(7)); }, {}, { 7 },
            nullptr },
        { "DropDatabase", KvEntry::DropDatabase, [](KvConn& c) { c.DropDatabase("OLD"); }, {}, {}, "OLD" },
        { "CreateTablespace", KvEntry::CreateTablespace, [](KvConn& c) { c.CreateTablespace("TS1"); }, {}, {},
            "TS1" },
        { "Reindex all", KvEntry::ReindexAll, [](KvConn& c) { c.Reindex(-1); }, {}, {}, nullptr },
        { "Reindex one", KvEntry::Reindex, [](KvConn& c) { c.Reindex(10005); }, {}, { 10005 }, nullptr },
    };
}

TEST_F(Maintenance, LoggedInOperationsRefuseWithoutAConnectionAndCallNothing)
{
    for (const LoggedInOp& op : LoggedInOps()) {
        // conn has not been attached here, so the check for a connection has to fire first. The
        // call record is not cleared between rounds, which makes each emptiness check cover the
        // earlier operations as well.
        ExpectDbError([&] { op.run(conn); }, 10014, {}, kModule);
        EXPECT_TRUE(fake.Calls().empty()) << op.name;
    }
}

TEST_F(Maintenance, LoggedInOperationsCallTheirEntryWithTheHandle)
{
    Connect();
    for (const LoggedInOp& op : LoggedInOps()) {
        // Without this the sequence would still hold the previous operations, and the comparison
        // with a single entry would fail from the second round on.
        fake.ClearCalls();
        op.run(conn);
        // Asserted rather than expected, since the lines below read the recorded call of this
        // entry.
        ASSERT_EQ(fake.Sequence(), std::vector<KvEntry> { op.entry }) << op.name;
        const kvotest::FakeCall& call = fake.LastCall(op.entry);
        EXPECT_EQ(call.Int(0), kHandle) << op.name;
        // Argument 0 is the handle, so element i is found at 1 + i: RestoreArchive(7) has 7 at
        // index 1.
        for (std::size_t i = 0; i < op.intArgs.size(); ++i)
            EXPECT_EQ(call.Int(1 + i), op.intArgs[i]) << op.name;
        // Rows without a text hold a null pointer, which must not reach the string comparison.
        if (op.text) {
            EXPECT_EQ(call.Text(1), op.text) << op.name;
        }
    }
}

TEST_F(Maintenance, LoggedInOperationsThrowTheServersCode)
{
    Connect();
    for (const LoggedInOp& op : LoggedInOps()) {
        // Queued right before the run of its own entry, so that the code 10042 meets this
        // operation and no other.
        fake.QueueResult(op.entry, 10042);
        ExpectDbError([&] { op.run(conn); }, 10042, op.errorArgs, kModule);
    }
}

TEST_F(Maintenance, LoggedInOperationsReportAMissingEntryBeforeCalling)
{
    Connect();
    // The error's argument is the entry's name with "pf" in front. Reindex is left out because a
    // missing entry may send it to another one, which ReindexPicksItsEntry covers.
    const std::pair<KvEntry, const char*> missing[] = {
        { KvEntry::ArchiveDb, "pfArchiveDb" },
        { KvEntry::RestoreArchive, "pfRestoreArchive" },
        { KvEntry::DropDatabase, "pfDropDatabase" },
        { KvEntry::CreateTablespace, "pfCreateTablespace" },
    };
    const auto ops = LoggedInOps();
    // Index i selects the entry here and the operation in LoggedInOps(), whose last two rows, the
    // Reindex ones, are not reached.
    for (std::size_t i = 0; i < 4; ++i) {
        fake.ClearCalls();
        fake.Remove(missing[i].first);
        ExpectDbError([&] { ops[i].run(conn); }, 10038, { missing[i].second }, kModule);
        EXPECT_TRUE(fake.Calls().empty()) << ops[i].name;
        // Puts the entry back so that exactly one is absent in each round.
        fake.Restore(missing[i].first);
    }
}

TEST_F(Maintenance, ReindexPicksItsEntry)
{
    Connect();
    struct Case {
        int32_t recType;
        bool hasAll; // Reindex@4
        bool hasOne; // Reindex@8
        int called; // 4, 8, or 0 for 10038 "pfReindex"
    };
    // The type -1 stands for everything: it prefers Reindex@4 and falls back to Reindex@8. A
    // single type can only go to Reindex@8, so { 5, true, false } ends in 10038 although Reindex@4
    // is there.
    const Case cases[] = {
        { -1, true, true, 4 },
        { 5, true, true, 8 },
        { 5, true, false, 0 },
        { -1, false, true, 8 },
        { -1, true, false, 4 },
        { -1, false, false, 0 },
    };
    // CanReindex, asked at the end of each round, takes true for a single record type. With only
    // Reindex@4 present it must answer false for true and true for false.
    for (const Case& c : cases) {
        fake.ClearCalls();
        // Both entries are set in each round, whichever way, so nothing carries over from the case
        // before.
        c.hasAll ? fake.Restore(KvEntry::ReindexAll) : fake.Remove(KvEntry::ReindexAll);
        c.hasOne ? fake.Restore(KvEntry::Reindex) : fake.Remove(KvEntry::Reindex);
        const std::string what = std::to_string(c.recType) + (c.hasAll ? " @4" : "") + (c.hasOne ? " @8" : "");
        if (c.called == 0) {
            ExpectDbError([&] { conn.Reindex(c.recType); }, 10038, { "pfReindex" }, kModule);
            EXPECT_TRUE(fake.Calls().empty()) << what;
        } else if (c.called == 4) {
            conn.Reindex(c.recType);
            EXPECT_EQ(fake.Sequence(), std::vector<KvEntry> { KvEntry::ReindexAll }) << what;
        } else {
            conn.Reindex(c.recType);
            EXPECT_EQ(fake.Sequence(), std::vector<KvEntry> { KvEntry::Reindex }) << what;
            // Matters most for the fallback case, where -1 itself has to be passed on as the
            // record type.
            EXPECT_EQ(fake.LastCall(KvEntry::Reindex).Int(1), c.recType) << what;
        }
        // CanReindex answers the same question without a connection.
        EXPECT_EQ(KvConn::CanReindex(c.recType != -1), c.called != 0) << what;
    }
}

// ---- service names

TEST_F(Maintenance, ServiceNamesAreAppendedInOrder)
{
    StrVector names;
    // An entry that is there beforehand shows that names are appended and the list is not cleared.
    names.Append("KEPT");
    // The length 17 is given because the bytes contain zeros: 5 for DEMO, 6 for SYSDB, 1 for the
    // empty name and 5 for LAST, terminators included. The empty name counts as one of the four,
    // so a double zero does not end the block.
    fake.QueueReply(KvEntry::GetServiceNames,
        FakeReply().WithBlock(std::string("DEMO\0SYSDB\0\0LAST\0", 17)).WithValues({ 4 }));
    conn.GetServiceNames(names);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()),
        (std::vector<std::string> { "KEPT", "DEMO", "SYSDB", "", "LAST" }));
    // The connection is not logged in, and the call goes out with the "no handler" value instead
    // of being refused with 10014.
    EXPECT_EQ(fake.LastCall(KvEntry::GetServiceNames).Int(0), KvConn::kNoHandler);
    EXPECT_EQ(fake.OpenBlocks(), 0);

    // A count of zero is a valid answer: the list keeps its five names, and the block handed out
    // has to be released all the same.
    fake.QueueReply(KvEntry::GetServiceNames, FakeReply().WithBlock("").WithValues({ 0 }));
    conn.GetServiceNames(names);
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(fake.OpenBlocks(), 0);
}

TEST_F(Maintenance, DamagedServiceNameBlocksThrow10070AndAreReleased)
{
    struct Case {
        const char* what;
        FakeReply reply;
    };
    // For example "A\0B\0" with a count of 3 runs out after four bytes, before a third name; in
    // "A\0BC" the second name meets the end of the block before a zero.
    const Case cases[] = {
        { "more names than the block holds", FakeReply().WithBlock(std::string("A\0B\0", 4)).WithValues({ 3 }) },
        { "last name without its zero", FakeReply().WithBlock(std::string("A\0BC", 4)).WithValues({ 2 }) },
        { "byte count beyond the names", FakeReply().WithBlock(std::string("AB", 2)).WithLength(1).WithValues({ 1 }) },
        { "negative count", FakeReply().WithBlock(std::string("A\0", 2)).WithValues({ -1 }) },
        { "negative byte count", FakeReply().WithBlock(std::string("A\0", 2)).WithLength(-2).WithValues({ 1 }) },
        { "names but no block", FakeReply().WithLength(4).WithValues({ 1 }) },
    };
    for (const Case& c : cases) {
        StrVector names;
        names.Append("KEPT");
        fake.QueueReply(KvEntry::GetServiceNames, c.reply);
        ExpectDbError([&] { conn.GetServiceNames(names); }, 10070, {}, kModule);
        // Some of these blocks begin with a readable name, such as "A". It must not show up in the
        // list, so the names may be appended only after the whole block has been checked.
        EXPECT_EQ(names.size(), 1u) << c.what;
        EXPECT_EQ(fake.OpenBlocks(), 0) << c.what;
    }
}

TEST_F(Maintenance, ServiceNameFailures)
{
    StrVector names;
    // The failing call hands out a block as well, so the release must not depend on the result
    // code.
    fake.QueueReply(KvEntry::GetServiceNames, FakeReply().WithCode(10015).WithBlock(std::string("A\0", 2)));
    ExpectDbError([&] { conn.GetServiceNames(names); }, 10015, {}, kModule);
    EXPECT_EQ(fake.OpenBlocks(), 0);

    // Without FreePtr nothing is asked of the library.
    fake.ClearCalls();
    fake.Remove(KvEntry::FreePtr);
    // A block obtained without FreePtr could not be given back, so the entry is required before
    // the names are asked for.
    ExpectDbError([&] { conn.GetServiceNames(names); }, 10038, { "pfFreePtr" }, kModule);
    EXPECT_TRUE(fake.Calls().empty());
    EXPECT_TRUE(names.empty());
}

// ---- CreateDatabase

TEST_F(Maintenance, CreateDatabaseOnAHandlerOfItsOwn)
{
    // Works on a connection that is not logged in: the operation creates handler 77, connects it
    // to the server path, creates the database on it and frees it.
    conn.CreateDatabase("/srv/a", "NEWDB", "schema text", "42");
    EXPECT_EQ(fake.Sequence(), (std::vector<KvEntry> { KvEntry::CreateDbHandler, KvEntry::Connect,
                                   KvEntry::CreateDatabase, KvEntry::FreeDbHandler }));
    EXPECT_EQ(fake.LastCall(KvEntry::Connect).Int(0), kOwnHandle);
    EXPECT_EQ(fake.LastCall(KvEntry::Connect).Text(1), "/srv/a");
    const kvotest::FakeCall& create = fake.LastCall(KvEntry::CreateDatabase);
    EXPECT_EQ(create.Int(0), kOwnHandle);
    EXPECT_EQ(create.Text(1), "NEWDB");
    EXPECT_EQ(create.Text(2), "schema text");
    EXPECT_EQ(create.Text(3), "42");
    EXPECT_EQ(fake.LastCall(KvEntry::FreeDbHandler).Int(0), kOwnHandle);
    // The temporary handler must not be left behind in the connection as its own.
    EXPECT_EQ(conn.GetHandle(), KvConn::kNoHandler);
}

TEST_F(Maintenance, CreateDatabaseFailures)
{
    struct Case {
        const char* what;
        KvEntry failing;
        int32_t code;
        std::vector<KvEntry> sequence;
    };
    // FreeDbHandler appears from the second case on, because there is nothing to free until
    // CreateDbHandler has succeeded. A later failure frees the handler and still reports the code
    // of the step that failed.
    const Case cases[] = {
        { "handler", KvEntry::CreateDbHandler, 10007, { KvEntry::CreateDbHandler } },
        { "connect", KvEntry::Connect, 10015,
            { KvEntry::CreateDbHandler, KvEntry::Connect, KvEntry::FreeDbHandler } },
        { "create", KvEntry::CreateDatabase, 10020,
            { KvEntry::CreateDbHandler, KvEntry::Connect, KvEntry::CreateDatabase, KvEntry::FreeDbHandler } },
    };
    for (const Case& c : cases) {
        fake.ClearCalls();
        fake.QueueResult(c.failing, c.code);
        ExpectDbError([&] { conn.CreateDatabase("/srv/a", "X", "Y", "1"); }, c.code, {}, kModule);
        EXPECT_EQ(fake.Sequence(), c.sequence) << c.what;
    }
    // Every entry is checked first, in order.
    const std::pair<KvEntry, const char*> missing[] = {
        { KvEntry::CreateDbHandler, "pfCreateDbHandler" },
        { KvEntry::Connect, "pfConnect" },
        { KvEntry::CreateDatabase, "pfCreateDatabase" },
        { KvEntry::FreeDbHandler, "pfFreeDbHandler" },
    };
    for (const auto& [entry, name] : missing) {
        fake.ClearCalls();
        fake.Remove(entry);
        ExpectDbError([&] { conn.CreateDatabase("/srv/a", "X", "Y", "1"); }, 10038, { name }, kModule);
        // This covers FreeDbHandler too, the last one used: if its absence showed only at the end,
        // a handler would exist that could not be freed.
        EXPECT_TRUE(fake.Calls().empty()) << name;
        fake.Restore(entry);
    }
}

// ---- RestoreTimestamps

TEST_F(Maintenance, RestoreTimestampsUsesTheStoredConnection)
{
    // The name is looked up in the hive: the stored server goes to Connect and the stored service
    // to RestoreTimestamps, while user and password are passed on as given. The first flag, false
    // here, means that no dialog is shown.
    EXPECT_TRUE(conn.RestoreTimestamps("DEMO", "ADMIN", "PW", false, false));
    EXPECT_EQ(fake.Sequence(), (std::vector<KvEntry> { KvEntry::CreateDbHandler, KvEntry::Connect,
                                   KvEntry::RestoreTimestamps, KvEntry::FreeDbHandler }));
    EXPECT_EQ(fake.LastCall(KvEntry::Connect).Text(1), "/srv/kvodb/main");
    const kvotest::FakeCall& call = fake.LastCall(KvEntry::RestoreTimestamps);
    EXPECT_EQ(call.Int(0), kOwnHandle);
    EXPECT_EQ(call.Text(1), "DEMOSVC");
    EXPECT_EQ(call.Text(2), "ADMIN");
    EXPECT_EQ(call.Text(3), "PW");
    // The connection's own service name is not touched.
    EXPECT_EQ(conn.GetServiceName(), "");
}

TEST_F(Maintenance, RestoreTimestampsFailures)
{
    // An unknown connection name is found out from the settings alone, before a handler is
    // created.
    ExpectDbError([&] { conn.RestoreTimestamps("NOSUCH", "A", "B", false, false); }, 10039, {}, kModule);
    EXPECT_TRUE(fake.Calls().empty());

    fake.QueueResult(KvEntry::Connect, 10015);
    ExpectDbError([&] { conn.RestoreTimestamps("DEMO", "A", "B", false, false); }, 10015, {}, kModule);
    // After a failed Connect the operation itself is skipped, but the handler already created is
    // still freed, once.
    EXPECT_EQ(fake.CountOf(KvEntry::RestoreTimestamps), 0);
    EXPECT_EQ(fake.CountOf(KvEntry::FreeDbHandler), 1);

    fake.ClearCalls();
    fake.QueueResult(KvEntry::RestoreTimestamps, 10011);
    ExpectDbError([&] { conn.RestoreTimestamps("DEMO", "A", "B", false, false); }, 10011, {}, kModule);
    EXPECT_EQ(fake.Sequence().back(), KvEntry::FreeDbHandler);

    fake.ClearCalls();
    fake.Remove(KvEntry::RestoreTimestamps);
    // The dialog is requested here with no login view installed: the absent entry has to be
    // reported before the user is asked for anything.
    ExpectDbError([&] { conn.RestoreTimestamps("DEMO", "A", "B", true, false); }, 10038, { "pfRestoreTimestamps" },
        kModule);
    EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(Maintenance, RestoreTimestampsAsksThroughTheLogInDialog)
{
    kvotest::FakeLoginView view;
    rdmlogin::ScopedLoginView installed(view);

    // Cancel gives false without an exception, and nothing is called, not even CreateDbHandler.
    view.scripts.push_back([](kvotest::FakeLoginView& v) { v.Press(rdmlogin::kIdCancel); });
    EXPECT_FALSE(conn.RestoreTimestamps("DEMO", "ADMIN", "PW", true, true));
    EXPECT_TRUE(fake.Calls().empty());

    // Replaces the user and leaves the password alone, so the call must carry OTHER, in capitals,
    // next to the PW given by the caller.
    view.scripts.push_back([](kvotest::FakeLoginView& v) {
        v.Clear(rdmlogin::kIdUser);
        v.Type(rdmlogin::kIdUser, "other");
        v.Press(rdmlogin::kIdOk);
    });
    // "de" is completed to the stored connection DEMO, as the service DEMOSVC in the call shows.
    // The last flag is false, which disables the dialog's database field.
    EXPECT_TRUE(conn.RestoreTimestamps("de", "ADMIN", "PW", true, false));
    EXPECT_EQ(view.entries, std::vector<std::string> { "DEMO" }); // the stored connections
    EXPECT_FALSE(view.enabled[rdmlogin::kIdDatabase]);
    const kvotest::FakeCall& call = fake.LastCall(KvEntry::RestoreTimestamps);
    EXPECT_EQ(call.Text(1), "DEMOSVC");
    EXPECT_EQ(call.Text(2), "OTHER");
    EXPECT_EQ(call.Text(3), "PW");
}

// ---- CheckDataFiles

// A description image whose file entries have the type bytes given ('d' for data files).
std::string Image(const std::string& types)
{
    kvotest::ImageBuilder b;
    b.Record("T").Field("A", 'i', 4).Key();
    b.Files(static_cast<int>(types.size()));
    std::vector<uint8_t> image = b.Build();
    const auto layout = b.GetLayout();
    // Each file entry takes 60 bytes with its type at offset 51, so "dxd" sets the bytes 51, 111
    // and 171 after the start of the files.
    for (std::size_t i = 0; i < types.size(); ++i)
        image[layout.files + 60 * i + 51] = static_cast<uint8_t>(types[i]);
    return std::string(image.begin(), image.end());
}

// Lowest byte first, whatever the host's byte order: 2 becomes 02 00 00 00.
std::string Le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// One database as it stands in the descriptor block: a 260-byte name field filled up with zeros,
// the image's length in four bytes, then the image. The name must not exceed 260 bytes, or the
// field would grow and shift what follows.
std::string Database(const std::string& name, const std::string& image)
{
    std::string field(260, '\0');
    field.replace(0, name.size(), name);
    return field + Le32(static_cast<uint32_t>(image.size())) + image;
}

TEST_F(Maintenance, CheckDataFilesReportsEveryDataFile)
{
    // Two of the three entries are data files; with the single one of the second image that makes
    // three questions to the server, answered by the three replies in the order queued.
    const std::string first = Image("dxd");
    const std::string second = Image("d");
    fake.QueueReply(KvEntry::GetAllBinaryDescriptor,
        FakeReply().WithBlock(Le32(2) + Database("DEMO", first) + Database("SYSDB", second)));
    fake.QueueReply(KvEntry::GetV3FileInfo, FakeReply().WithValues({ kKvFileIntact, 1000, 3 }));
    fake.QueueReply(KvEntry::GetV3FileInfo, FakeReply().WithCode(10011));
    fake.QueueReply(KvEntry::GetV3FileInfo, FakeReply().WithValues({ kKvFileChanged, 2000, 9 }));

    // One state is already there, so the results begin at index 1 and the total is 1 + 3 = 4.
    std::vector<DbFileState> states(1);
    conn.CheckDataFiles("DEMO", states);
    ASSERT_EQ(states.size(), 4u);
    EXPECT_EQ(states[1].state, kKvFileIntact);
    EXPECT_EQ(states[1].value1, 1000);
    EXPECT_EQ(states[1].value2, 3);
    // A failure for one file becomes that file's state instead of an exception, and the files
    // after it are still checked.
    EXPECT_EQ(states[2].state, 10011);
    EXPECT_EQ(states[3].state, kKvFileChanged);
    EXPECT_EQ(states[3].value2, 9);
    // The entries are the dictionary's, passed to the server as they are.
    const auto calls = fake.CallsOf(KvEntry::GetV3FileInfo);
    ASSERT_EQ(calls.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].Int(0), kOwnHandle);
        EXPECT_EQ(calls[i].Text(1), "DEMOSVC");
        EXPECT_EQ(calls[i].BytesAt(2),
            std::string(reinterpret_cast<const char*>(states[i + 1].entry.bytes), DbFileEntry::kSize));
        EXPECT_EQ(states[i + 1].entry.bytes[51], 'd');
    }
    EXPECT_EQ(fake.LastCall(KvEntry::GetAllBinaryDescriptor).Text(1), "DEMOSVC");
    EXPECT_EQ(fake.Sequence().back(), KvEntry::FreeDbHandler);
    EXPECT_EQ(fake.OpenBlocks(), 0);
    // ReadParams leaves the service it read in the connection, as ReadFillsEveryField in
    // KvConn_test.cpp shows. The lookup made here must have no such trace.
    EXPECT_EQ(conn.GetServiceName(), "");
}

TEST_F(Maintenance, CheckDataFilesWithoutDataFilesGivesNothing)
{
    // Neither x nor y marks a data file, so the image is read but the server is not asked about
    // any file.
    fake.QueueReply(KvEntry::GetAllBinaryDescriptor, FakeReply().WithBlock(Le32(1) + Database("DEMO", Image("xy"))));
    std::vector<DbFileState> states;
    conn.CheckDataFiles("DEMO", states);
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(fake.CountOf(KvEntry::GetV3FileInfo), 0);
}

TEST_F(Maintenance, CheckDataFilesRefusesDamagedBlocksAndReleasesEverything)
{
    const std::string good = Database("DEMO", Image("d"));
    struct Case {
        const char* what;
        std::string block;
        const char* module; // where the error is placed: the image's errors are the dictionary's
    };
    // With the length 0xFFFFFFF0 a 32-bit sum would wrap: 268 bytes before the image plus that
    // length gives 252, which looks as if it lay inside the block. In the last case the length
    // field matches the 30 bytes left, so the block is consistent and the error comes from reading
    // the image.
    const Case cases[] = {
        { "no count", std::string(3, '\0'), kModule },
        { "count beyond the block", Le32(2) + good, kModule },
        { "name field cut", Le32(1) + std::string(100, 'A'), kModule },
        { "image longer than the block", Le32(1) + good.substr(0, good.size() - 1), kModule },
        { "huge image length", Le32(1) + std::string(260, '\0') + Le32(0xFFFFFFF0u), kModule },
        { "damaged image", Le32(1) + Database("DEMO", Image("d").substr(0, 30)), nullptr },
    };
    for (const Case& c : cases) {
        fake.ClearCalls();
        fake.QueueReply(KvEntry::GetV3FileInfo, FakeReply().WithValues({ 0, 1, 2 }));
        fake.QueueReply(KvEntry::GetAllBinaryDescriptor, FakeReply().WithBlock(c.block));
        std::vector<DbFileState> states(2);
        const DbDescError e = kvotest::Thrown([&] { conn.CheckDataFiles("DEMO", states); });
        EXPECT_EQ(e.GetCode(), 10070) << c.what;
        if (c.module) {
            EXPECT_EQ(e.GetPos().file, c.module) << c.what;
        }
        // The caller's two states stay as they were, with nothing added from an entry that could
        // be read before the damage.
        EXPECT_EQ(states.size(), 2u) << c.what;
        EXPECT_EQ(fake.OpenBlocks(), 0) << c.what;
        EXPECT_EQ(fake.CountOf(KvEntry::FreeDbHandler), 1) << c.what;
    }
}

TEST_F(Maintenance, CheckDataFilesFailures)
{
    std::vector<DbFileState> states;
    ExpectDbError([&] { conn.CheckDataFiles("NOSUCH", states); }, 10039, {}, kModule);
    EXPECT_TRUE(fake.Calls().empty());

    fake.QueueResult(KvEntry::Connect, 10015);
    ExpectDbError([&] { conn.CheckDataFiles("DEMO", states); }, 10015, {}, kModule);
    EXPECT_EQ(fake.CountOf(KvEntry::GetAllBinaryDescriptor), 0);
    EXPECT_EQ(fake.CountOf(KvEntry::FreeDbHandler), 1);

    fake.ClearCalls();
    // The reply has both an error code and a block, so the block must be released on this path as
    // well.
    fake.QueueReply(KvEntry::GetAllBinaryDescriptor, FakeReply().WithCode(10003).WithBlock(Le32(0)));
    ExpectDbError([&] { conn.CheckDataFiles("DEMO", states); }, 10003, {}, kModule);
    EXPECT_EQ(fake.CountOf(KvEntry::FreeDbHandler), 1);
    EXPECT_EQ(fake.OpenBlocks(), 0);

    const std::pair<KvEntry, const char*> missing[] = {
        { KvEntry::CreateDbHandler, "pfCreateDbHandler" },
        { KvEntry::Connect, "pfConnect" },
        { KvEntry::GetV3FileInfo, "pfGetV3FileInfo" },
        { KvEntry::FreeDbHandler, "pfFreeDbHandler" },
        { KvEntry::GetAllBinaryDescriptor, "pfGetAllBinaryDescriptor" },
        { KvEntry::FreePtr, "pfFreePtr" },
    };
    for (const auto& [entry, name] : missing) {
        fake.ClearCalls();
        fake.Remove(entry);
        ExpectDbError([&] { conn.CheckDataFiles("DEMO", states); }, 10038, { name }, kModule);
        EXPECT_TRUE(fake.Calls().empty()) << name;
        fake.Restore(entry);
    }
    // Holds for the failures above taken together, since they share this one list.
    EXPECT_TRUE(states.empty());
}

// ---- PromptLogin

TEST_F(Maintenance, PromptLoginGivesBackTheDialogsValues)
{
    kvotest::FakeLoginView view;
    rdmlogin::ScopedLoginView installed(view);
    std::string database = "PR";
    std::string user = "JOE";
    std::string password = "PW";
    StrVector list;
    // Given by the caller, so "PR" is completed from this list, to PROD, and not from the stored
    // connections, which contain only DEMO.
    list.Append("prod").Append("demo");
    // The password field is not cleared first, so the typed "x" is added to PW and comes back in
    // capitals as PWX.
    view.scripts.push_back([](kvotest::FakeLoginView& v) {
        v.Type(rdmlogin::kIdPassword, "x");
        v.Press(rdmlogin::kIdOk);
    });
    EXPECT_TRUE(conn.PromptLogin(database, user, password, true, &list));
    EXPECT_EQ(database, "PROD");
    EXPECT_EQ(user, "JOE");
    EXPECT_EQ(password, "PWX");
    EXPECT_TRUE(view.enabled[rdmlogin::kIdDatabase]);

    // The Z typed before Cancel must be dropped: the caller's strings change only when the dialog
    // ends with OK.
    view.scripts.push_back([](kvotest::FakeLoginView& v) {
        v.Type(rdmlogin::kIdUser, "Z");
        v.Press(rdmlogin::kIdCancel);
    });
    EXPECT_FALSE(conn.PromptLogin(database, user, password, true, &list));
    EXPECT_EQ(user, "JOE");
}

} // namespace
