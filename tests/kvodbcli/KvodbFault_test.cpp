// Storage faults under the engine's entries: the n-th storage call fails, for n = 1, 2, ...
// until the operation completes without a fault. After each failed run the operation has
// changed nothing (no half row, no half transaction) and the handler still works. The same
// for the catalogue's commands: creating and dropping databases, adding and changing users.
//
// The entries are compiled into this test (not loaded from libkvodbcli.so), so that the
// engine they reach is the one whose stores the test replaces.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "KvoCliStl/KvoDbCliApi.h"
#include "kvodbcli/catalogue/KvServer.h"
#include "kvodbcli/core/KvEngine.h"
#include "kvodbcli/schema/KvRecord.h"
#include "kvodbcli/storage/sqlite/KvCatalogue.h"
#include "kvodbcli/storage/FaultyRecordStore.h"
#include "kvodbcli/storage/sqlite/KvDatabase.h"
#include "support/EntryRecords.h"
#include "support/TempServer.h"

using kvotest::TempServer;
using kvotest::cli::Rec;

namespace {

constexpr int32_t kDbid = TempServer::kDbid;

class KvodbFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvodb::Engine::Instance().SetStoreOpener([this](const std::string& path, int busyMs) {
            return std::make_unique<kvodb::FaultyRecordStore>(
                kvodb::Database::Open(path, busyMs), countdown_);
        });
        ASSERT_EQ(_CreateDbHandler_4(&h_), kvodb::kOk);
        const KvConnParams p = server_.Params();
        ASSERT_EQ(_InitUserEx_8(h_, &p), kvodb::kOk);
        ASSERT_EQ(_OpenDbExA_16(h_, kDbid, TempServer::kDatabase, 0), kvodb::kOk);
        dict_ = kvotest::cli::Describe(h_, kDbid);
        ASSERT_GE(dict_.FindTable("customer"), 0);
    }
    void TearDown() override
    {
        (void)_FreeDbHandler_4(h_);
        kvodb::Engine::Instance().SetStoreOpener({});
    }

    Rec Customer() const { return Rec(dict_, "customer"); }
    Rec Customer(int64_t id, const std::string& city) const
    {
        Rec r = Customer();
        r.Set("custid", id).SetText("name", "Fault " + std::to_string(id)).SetText("city", city);
        return r;
    }
    int32_t Write(decltype(&_NewRec_20) entry, Rec r)
    {
        void* p = r.Data();
        return entry(h_, kDbid, r.RecType(), r.Size(), &p);
    }
    // Every customer record, in identifier order (read with no fault armed).
    std::vector<uint8_t> Customers()
    {
        int32_t bytes = 0;
        void* block = nullptr;
        const int32_t rc = _GetAllRec_20(h_, kDbid, Customer().RecType(), &bytes, &block);
        EXPECT_TRUE(rc == kvodb::kOk || rc == kvodb::kNotFound) << rc;
        std::vector<uint8_t> out;
        if (rc == kvodb::kOk)
            out.assign(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + bytes);
        _FreePtr_4(block);
        return out;
    }
    void UseCustidOrder()
    {
        ASSERT_EQ(_DefineKey_16(h_, kDbid, Customer().RecType(), Customer().FieldNo("custid")), kvodb::kOk);
    }

    // Runs op with the n-th storage call failing, n = 1, 2, ..., until it completes without a
    // fault; returns the customers after that run. Every failed run must report its failure
    // and leave the customers as they were, with the handler still able to read.
    std::vector<uint8_t> Countdown(const std::function<int32_t()>& op)
    {
        for (int n = 1; n <= 200; ++n) {
            SCOPED_TRACE("storage call " + std::to_string(n) + " fails");
            const std::vector<uint8_t> before = Customers();
            countdown_.Arm(n);
            const int32_t rc = op();
            const bool struck = countdown_.Struck();
            countdown_.Disarm();
            if (!struck) {
                EXPECT_EQ(rc, kvodb::kOk);
                EXPECT_GT(n, 1) << "the operation made no storage call";
                return Customers();
            }
            EXPECT_EQ(rc, kvodb::kWriteError);
            EXPECT_EQ(Customers(), before);
            void* rec = nullptr;
            EXPECT_EQ(_FirstRec_20(h_, kDbid, Customer().RecType(), Customer().Size(), &rec), kvodb::kOk);
            _FreePtr_4(rec);
            if (::testing::Test::HasFailure())
                break;
        }
        ADD_FAILURE() << "the operation never completed";
        return {};
    }

    TempServer server_;
    kvodb::StoreCountdown countdown_;
    int32_t h_ = KVODBCLI_NO_HANDLER;
    DbStruct dict_;
};

TEST_F(KvodbFaultTest, NewRecIsWholeOrAbsent)
{
    const std::vector<uint8_t> before = Customers();
    const std::vector<uint8_t> after = Countdown([&] { return Write(&_NewRec_20, Customer(100, "Pecs")); });
    EXPECT_EQ(after.size(), before.size() + static_cast<std::size_t>(Customer().Size()));
}

TEST_F(KvodbFaultTest, ModRecIsWholeOrAbsent)
{
    UseCustidOrder();
    const std::vector<uint8_t> before = Customers();
    const std::vector<uint8_t> after = Countdown([&] { return Write(&_ModRec_20, Customer(1, "Szeged")); });
    EXPECT_EQ(after.size(), before.size());
    EXPECT_NE(after, before);
}

TEST_F(KvodbFaultTest, DelRecIsWholeOrAbsent)
{
    UseCustidOrder();
    const std::vector<uint8_t> before = Customers();
    const std::vector<uint8_t> after = Countdown([&] { return Write(&_DelRec_20, Customer(2, "")); });
    EXPECT_EQ(after.size() + static_cast<std::size_t>(Customer().Size()), before.size());
}

TEST_F(KvodbFaultTest, TransactionCommitsAllOrNothing)
{
    UseCustidOrder();
    const std::vector<uint8_t> before = Customers();
    const std::vector<uint8_t> after = Countdown([&] {
        int32_t rc = _BeginTransaction_16(h_, "t", 0, 0);
        if (rc != kvodb::kOk)
            return rc;
        for (auto step :
            { std::function<int32_t()>([&] { return Write(&_NewRec_20, Customer(101, "Gyor")); }),
                std::function<int32_t()>([&] { return Write(&_NewRec_20, Customer(102, "Eger")); }),
                std::function<int32_t()>([&] { return Write(&_ModRec_20, Customer(1, "Vac")); }) }) {
            rc = step();
            if (rc != kvodb::kOk) {
                EXPECT_EQ(_EndTransaction_8(h_, 0), kvodb::kOk);
                return rc;
            }
        }
        return _EndTransaction_8(h_, 1);
    });
    EXPECT_EQ(after.size(), before.size() + 2 * static_cast<std::size_t>(Customer().Size()));
}

// ---- the catalogue's commands

constexpr const char* kKey = "31415926"; // the scrambler key the temporary server was set up with

const char* const kExtraSchema = "database extra 31\n"
                                 "table item\n  field itemid l unique\n  field label c 20 key\n"
                                 "table note\n  field noteid l unique\n  field itemid l key\n  key pair itemid noteid\n";

// The catalogue tables and the users, as stored, read through a connection of their own.
struct CatalogueState {
    std::vector<std::vector<uint8_t>> tables[4]; // TABLESPACE, TABLES, FIELDS, DBUSER
    std::vector<std::string> users; // "<id> <name> <enabled> <hash>"
    bool operator==(const CatalogueState&) const = default;
};

CatalogueState ReadCatalogue(const std::string& folder)
{
    std::unique_ptr<kvodb::SqliteCatalogue> c = kvodb::SqliteCatalogue::Open(folder + "/SYSDB.db", 5000);
    CatalogueState out;
    const kvodb::SchemaDef& sys = c->Records().Schema();
    int i = 0;
    for (const char* name : { "TABLESPACE", "TABLES", "FIELDS", "DBUSER" }) {
        const int t = sys.FindTable(name);
        EXPECT_GE(t, 0) << name;
        std::unique_ptr<kvodb::Cursor> cursor = c->Records().OpenCursor(t, -1);
        kvodb::StoredRecord rec;
        while (cursor->Move(kvodb::StoreMove::Next, rec))
            out.tables[i].push_back(rec.data);
        ++i;
    }
    for (const kvodb::StoredUser& u : c->Users())
        out.users.push_back(
            std::to_string(u.userid) + " " + u.name + " " + (u.enabled ? "1" : "0") + " " + u.hash);
    return out;
}

std::set<std::string> Listed(const std::string& folder)
{
    std::unique_ptr<kvodb::SqliteCatalogue> c = kvodb::SqliteCatalogue::Open(folder + "/SYSDB.db", 5000);
    const kvodb::SchemaDef& sys = c->Records().Schema();
    const int t = sys.FindTable("TABLESPACE");
    const kvodb::FieldDef& name = sys.tables[static_cast<std::size_t>(t)].fields[0];
    std::set<std::string> out;
    std::unique_ptr<kvodb::Cursor> cursor = c->Records().OpenCursor(t, -1);
    kvodb::StoredRecord rec;
    while (cursor->Move(kvodb::StoreMove::Next, rec))
        if (kvodb::FieldText(name, rec.data.data()) != kvodb::kSysdbName)
            out.insert(kvodb::FieldText(name, rec.data.data()));
    return out;
}

// Names of the database files in the folder; working files (".new", ".dropped") go to
// working.
std::set<std::string> DatabaseFiles(const std::string& folder, std::set<std::string>* working = nullptr)
{
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        if (n.size() > 3 && n.ends_with(".db") && n != "SYSDB.db")
            out.insert(n.substr(0, n.size() - 3));
        else if (working != nullptr && (n.ends_with(".db.new") || n.ends_with(".db.dropped")))
            working->insert(n);
    }
    return out;
}

class KvodbCatalogueFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvodb::Engine::Instance().SetStoreOpener([this](const std::string& path, int busyMs) {
            return std::make_unique<kvodb::FaultyRecordStore>(kvodb::Database::Open(path, busyMs), countdown_);
        });
        kvodb::Engine::Instance().SetCatalogueOpener(Opener());
        ASSERT_EQ(_CreateDbHandler_4(&h_), kvodb::kOk);
        const KvConnParams p = server_.Params();
        ASSERT_EQ(_InitUserEx_8(h_, &p), kvodb::kOk);
    }
    void TearDown() override
    {
        (void)_FreeDbHandler_4(h_);
        kvodb::Engine::Instance().SetStoreOpener({});
        kvodb::Engine::Instance().SetCatalogueOpener({});
    }
    kvodb::CatalogueOpener Opener()
    {
        return [this](const std::string& path, int busyMs) {
            return std::make_unique<kvodb::FaultyCatalogueStore>(
                kvodb::SqliteCatalogue::Open(path, busyMs), countdown_);
        };
    }

    // The server's own view through the handler: its database names.
    std::set<std::string> ServiceNames()
    {
        std::set<std::string> out;
        char* block = nullptr;
        int32_t bytes = 0;
        int32_t count = 0;
        EXPECT_EQ(_GetServiceNames_16(h_, &block, &bytes, &count), kvodb::kOk);
        std::size_t at = 0;
        for (int32_t i = 0; i < count && at < static_cast<std::size_t>(bytes); ++i) {
            const std::string name(block + at);
            at += name.size() + 1;
            if (name != kvodb::kSysdbName)
                out.insert(name);
        }
        _FreePtr_4(block);
        return out;
    }

    // Whether the handler can open the database, add a record to the table (by its unique
    // number field) and find it there.
    bool Usable(int32_t dbid, const char* name, const char* table, const char* field)
    {
        if (_OpenDbExA_16(h_, dbid, name, 0) != kvodb::kOk)
            return false;
        const DbStruct dict = kvotest::cli::Describe(h_, dbid);
        bool ok = dict.FindTable(table) >= 0;
        if (ok) {
            Rec r(dict, table);
            r.Set(field, 4711);
            void* p = r.Data();
            ok = _NewRec_20(h_, dbid, r.RecType(), r.Size(), &p) == kvodb::kOk
                && _DefineKey_16(h_, dbid, r.RecType(), r.FieldNo(field)) == kvodb::kOk;
            Rec probe(dict, table);
            probe.Set(field, 4711);
            void* q = probe.Data();
            ok = ok && _FindRec_20(h_, dbid, r.RecType(), probe.Size(), &q) == kvodb::kOk
                && _DelRec_20(h_, dbid, r.RecType(), r.Size(), &p) == kvodb::kOk;
        }
        EXPECT_EQ(_CloseDb_8(h_, dbid), kvodb::kOk);
        return ok;
    }

    // The files, the catalogue as stored and the server's view agree, and no working file is
    // left.
    void ExpectInStep()
    {
        std::set<std::string> working;
        const std::set<std::string> files = DatabaseFiles(server_.Folder(), &working);
        EXPECT_EQ(files, Listed(server_.Folder()));
        EXPECT_EQ(ServiceNames(), Listed(server_.Folder()));
        EXPECT_TRUE(working.empty()) << *working.begin();
    }

    // Runs op with the n-th storage call failing, n = 1, 2, ..., until it completes without a
    // fault. A failed run reports the failure and leaves the catalogue as stored, the users
    // and the files as they were; the run after it is on the same handler. A run that was
    // hit after its commit reports success: done() checks it and undo() goes back.
    void Countdown(const std::function<int32_t()>& op, const std::function<void()>& done,
        const std::function<void()>& undo = {})
    {
        for (int n = 1; n <= 400; ++n) {
            SCOPED_TRACE("storage call " + std::to_string(n) + " fails");
            const CatalogueState before = ReadCatalogue(server_.Folder());
            const std::set<std::string> filesBefore = DatabaseFiles(server_.Folder());
            countdown_.Arm(n);
            const int32_t rc = op();
            const bool struck = countdown_.Struck();
            countdown_.Disarm();
            if (rc == kvodb::kOk) {
                done();
                if (!struck) {
                    EXPECT_GT(n, 1) << "the operation made no storage call";
                    return;
                }
                ASSERT_TRUE(undo) << "success reported although the fault struck";
                undo();
            } else {
                EXPECT_TRUE(struck) << "failed without a fault: " << rc;
                EXPECT_EQ(rc, kvodb::kWriteError);
                EXPECT_TRUE(ReadCatalogue(server_.Folder()) == before);
                EXPECT_EQ(DatabaseFiles(server_.Folder()), filesBefore);
                ExpectInStep();
            }
            if (::testing::Test::HasFailure())
                break;
        }
        ADD_FAILURE() << "the operation never completed";
    }

    int32_t CreateExtra() { return _CreateDatabase_16(h_, "EXTRA", kExtraSchema, ""); }
    int32_t DropExtra() { return _DropDatabase_8(h_, "EXTRA"); }

    TempServer server_;
    kvodb::StoreCountdown countdown_;
    int32_t h_ = KVODBCLI_NO_HANDLER;
};

TEST_F(KvodbCatalogueFaultTest, CreateDatabaseIsWholeOrAbsent)
{
    Countdown([&] { return CreateExtra(); },
        [&] {
            EXPECT_EQ(ServiceNames(), (std::set<std::string> { "DEMO", "EXTRA" }));
            EXPECT_TRUE(Usable(31, "EXTRA", "item", "itemid"));
            ExpectInStep();
        },
        [&] { ASSERT_EQ(DropExtra(), kvodb::kOk); });
    // The catalogue holds the new tables and their fields once each.
    const CatalogueState after = ReadCatalogue(server_.Folder());
    EXPECT_EQ(after.tables[0].size(), 3u);
}

TEST_F(KvodbCatalogueFaultTest, DropDatabaseIsWholeOrAbsent)
{
    ASSERT_EQ(CreateExtra(), kvodb::kOk);
    const CatalogueState withExtra = ReadCatalogue(server_.Folder());
    Countdown([&] { return DropExtra(); },
        [&] {
            EXPECT_EQ(ServiceNames(), (std::set<std::string> { "DEMO" }));
            EXPECT_EQ(_OpenDbExA_16(h_, 31, "EXTRA", 0), kvodb::kUnknownDatabase);
            EXPECT_FALSE(std::filesystem::exists(server_.DatabasePath("EXTRA")));
        },
        [&] { ASSERT_EQ(CreateExtra(), kvodb::kOk); });
    ExpectInStep();
    // Every catalogue row of the dropped database went, and only those.
    const CatalogueState after = ReadCatalogue(server_.Folder());
    EXPECT_EQ(after.tables[0].size() + 1, withExtra.tables[0].size());
    EXPECT_EQ(after.tables[1].size() + 2, withExtra.tables[1].size());
    EXPECT_EQ(after.tables[2].size() + 4, withExtra.tables[2].size()); // compound keys have none
    EXPECT_TRUE(Usable(TempServer::kDbid, TempServer::kDatabase, "customer", "custid"));
    // And it can be made again under its name.
    EXPECT_EQ(CreateExtra(), kvodb::kOk);
    EXPECT_TRUE(Usable(31, "EXTRA", "item", "itemid"));
}

// Users are changed by the administration through the server object; a failed change leaves
// the users as they were and the same object makes the change next.
TEST_F(KvodbCatalogueFaultTest, UserChangesAreWholeOrAbsent)
{
    std::unique_ptr<kvodb::Server> server = kvodb::Server::Open(server_.Folder(), 5000, Opener());
    auto run = [&](const std::function<void()>& change) -> int32_t {
        try {
            change();
        } catch (const kvodb::KvodbError& e) {
            return e.GetCode();
        }
        return kvodb::kOk;
    };
    auto logIn = [&](const char* user, const char* password) {
        int32_t h = KVODBCLI_NO_HANDLER;
        EXPECT_EQ(_CreateDbHandler_4(&h), kvodb::kOk);
        const KvConnParams p = server_.Params(user, password);
        const int32_t rc = _InitUserEx_8(h, &p);
        (void)_FreeDbHandler_4(h);
        return rc;
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* password; // the log-in that works afterwards (null: none)
        int32_t refused; // what a log-in with the other password gets
        const char* other;
    };
    const Step steps[] = {
        { "add", [&] { (void)server->AddUser("anna", "first-pw", true, kKey, kvodb::HashStrength::Test); },
            "first-pw", kvodb::kWrongPassword, "second-pw" },
        { "password", [&] { server->SetPassword("anna", "second-pw", kKey, kvodb::HashStrength::Test); },
            "second-pw", kvodb::kWrongPassword, "first-pw" },
        { "disable", [&] { server->SetEnabled("anna", false, kKey); }, nullptr, kvodb::kUserDisabled,
            "second-pw" },
        { "enable", [&] { server->SetEnabled("anna", true, kKey); }, "second-pw", kvodb::kWrongPassword,
            "first-pw" },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Countdown([&] { return run(step.change); },
            [&] {
                if (step.password != nullptr) {
                    EXPECT_EQ(logIn("anna", step.password), kvodb::kOk);
                }
                EXPECT_EQ(logIn("anna", step.other), step.refused);
                EXPECT_EQ(server->Authenticate(TempServer::kUser, TempServer::kPassword), 1);
            });
        if (::testing::Test::HasFailure())
            return;
    }
    const std::vector<kvodb::UserInfo> users = server->Users();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[1].name, "ANNA");
    EXPECT_TRUE(users[1].enabled);
}

} // namespace
