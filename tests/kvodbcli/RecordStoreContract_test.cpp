// The record-store contract (kvodbcli/storage/RecordStore.h), run against each store: the
// SQLite files and a PostgreSQL schema on a throw-away cluster (skipped without the
// server programs). Each test works on a database of its own, through two connections
// ("a" and "b") where it needs another connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/schema/KvRecord.h"
#include "kvodbcli/schema/KvSchema.h"
#include "kvodbcli/storage/RecordStore.h"
#include "kvodbcli/storage/postgres/PgDatabase.h"
#include "kvodbcli/storage/sqlite/KvDatabase.h"
#include "support/TempDir.h"
#include "support/TempPgCluster.h"

using namespace kvodb;

namespace {

// item: NUM (0, key with duplicates), NAME (1, text key), PRICE (2, real key), CODE (3,
// unique key), NOTE (4, no key), NAME_NUM (5, compound key). other: one plain field.
const char* const kSchema = R"(database CONTRACT 40
table item
  field num   l key
  field name  c 12 key
  field price F key
  field code  l unique
  field note  c 8
  key   name_num name num
table other
  field x l key
)";

// These numbers are positions in kSchema, counted from 0 in the order of its lines, with the
// compound key numbered after the last field. Reordering kSchema without changing them makes the
// tests address another field.
constexpr int kItem = 0;
constexpr int kOther = 1;
constexpr int kNum = 0;
constexpr int kName = 1;
constexpr int kPrice = 2;
constexpr int kCode = 3;
constexpr int kNameNum = 5;

// One record of table item in plain C++ form. It also serves as a probe for key lookups: the
// fields outside the key then stay zero or empty, as only the key's fields decide the result.
struct Item {
    int32_t num = 0;
    std::string name;
    double price = 0;
    int32_t code = 0;
    std::string note;
};

// ---- the stores

enum class Kind { Sqlite, Postgres };

// GoogleTest finds this overload through the namespace of Kind and uses it to print the parameter
// in failure messages, so it has to stay beside the enum.
void PrintTo(Kind kind, std::ostream* os)
{
    *os << (kind == Kind::Sqlite ? "SQLite" : "PostgreSQL");
}

// GoogleTest appends this text to the test's name, which has to be unique and made of letters,
// digits or underscores.
std::string KindName(const testing::TestParamInfo<Kind>& info)
{
    return info.param == Kind::Sqlite ? "SQLite" : "PostgreSQL";
}

// Holds one database per test, two stores open on it and model_, an in-memory copy of what table
// item should contain. Tests write through one store, read through the other and compare the
// answer with the model, so a result cannot come merely from the writer's own state.
class RecordStoreContract : public testing::TestWithParam<Kind> {
protected:
    // The database has to be created before either store is opened. A skip or a failed assertion
    // in here keeps the test body from running, so the bodies can use a_ and b_ without a null
    // check.
    void SetUp() override
    {
        schema_ = ParseSchema(kSchema, "contract.kvs");
        if (GetParam() == Kind::Sqlite) {
            path_ = (dir_ / "contract.kvdb").string();
            Database::Create(path_, schema_, kSchema);
        } else {
            std::string why;
            // An empty directory means that the server programs were not found. The test then
            // counts as skipped, with why as the reason, and not as failed.
            if (kvotest::TempPgCluster::BinDir(&why).empty())
                GTEST_SKIP() << why;
            pg_ = kvotest::TempPgCluster::Shared(&why);
            ASSERT_NE(pg_, nullptr) << why;
            // A schema of its own for each test of the process.
            static int serial = 0;
            // The cluster is shared by the tests of the process, so the names have to differ:
            // CONTRACT1, then CONTRACT2 and so on. The name is set before Create because OpenStore
            // later opens the schema by this same name.
            schema_.name = "CONTRACT" + std::to_string(++serial);
            PgDatabase::Create(pg_->ConnInfo(), schema_, kSchema);
        }
        a_ = OpenStore();
        b_ = OpenStore();
    }

    // Opens one more connection to the test's database. busyMs is how long a call waits for a lock
    // held by another connection; the lock test passes a short time so that it need not wait for
    // the default ten seconds.
    std::unique_ptr<RecordStore> OpenStore(int busyMs = 10000) const
    {
        if (GetParam() == Kind::Sqlite)
            return Database::Open(path_, busyMs);
        return PgDatabase::Open(pg_->ConnInfo(), schema_.name, busyMs);
    }

    // Returns a reference into schema_ without a range check, so both numbers have to exist in
    // kSchema.
    const FieldDef& Field(int table, int field) const
    {
        return schema_.tables[static_cast<std::size_t>(table)].fields[static_cast<std::size_t>(field)];
    }

    // Builds the record bytes that the store takes. The buffer starts as zeros, so bytes that no
    // setter writes have a fixed value. The price is copied as the raw bytes of a double, which
    // needs no alignment at the field's offset.
    std::vector<uint8_t> Image(const Item& it) const
    {
        std::vector<uint8_t> data(static_cast<std::size_t>(schema_.tables[kItem].dataSize), 0);
        SetFieldInt(Field(kItem, kNum), data.data(), it.num);
        SetFieldBytes(Field(kItem, kName), data.data(), it.name);
        std::memcpy(data.data() + Field(kItem, kPrice).offset, &it.price, sizeof it.price);
        SetFieldInt(Field(kItem, kCode), data.data(), it.code);
        SetFieldBytes(Field(kItem, 4), data.data(), it.note);
        return data;
    }

    // The inverse of Image. The data has to be a full record of table item, since the fields are
    // read at their offsets without a length check.
    Item ItemOf(const std::vector<uint8_t>& data) const
    {
        Item it;
        it.num = static_cast<int32_t>(GetFieldInt(Field(kItem, kNum), data.data()));
        it.name = FieldText(Field(kItem, kName), data.data());
        std::memcpy(&it.price, data.data() + Field(kItem, kPrice).offset, sizeof it.price);
        it.code = static_cast<int32_t>(GetFieldInt(Field(kItem, kCode), data.data()));
        it.note = FieldText(Field(kItem, 4), data.data());
        return it;
    }

    // Inserts and records the result in model_ under the identifier the store gave. Tests that
    // call Insert, Update, Put or Delete directly leave the model behind, and have to adjust it or
    // allow for the difference in what they expect. If Insert throws, the model is unchanged.
    int64_t Add(RecordStore& s, const Item& it)
    {
        std::vector<uint8_t> data = Image(it);
        int64_t id = s.Insert(kItem, data.data());
        model_[id] = it;
        return id;
    }

    // A set of items with duplicate numbers, texts that differ in case, in bytes above 127
    // and by a prefix, negative and fractional prices.
    void AddSample(RecordStore& s)
    {
        // The notes are unique, so they can stand for the records where no identifier is at hand.
        // Items n1 and n6 have both the same name and the same number, which leaves only the
        // identifier to order them in the compound key.
        const Item items[] = {
            { 5, "pear", 2.5, 100, "n1" },
            { -3, "Pear", -1.25, 7, "n2" },
            { 5, "apple", 10, -20, "n3" },
            { 12, "\xc3\xa9t\xc3\xa9", 0, 3, "n4" },
            { 0, "app", 1e9, 55, "n5" },
            { 5, "pear", -0.5, 8, "n6" },
            { -3, "zeta", 2.5, 9, "n7" },
            { 7, "Zeta", 3, 10, "n8" },
        };
        for (const Item& it : items)
            (void)Add(s, it);
    }

    // The model's identifiers in the key's order (the contract's: the key's values, numbers
    // numerically and texts byte-wise, then the identifier).
    std::vector<int64_t> ExpectedOrder(int key) const
    {
        // Brings each key into one common shape. Slots that the key does not use hold constants,
        // so they compare equal and leave the decision to the others. A double holds a 32-bit
        // integer exactly. For key -1 the tuples are all equal, which leaves plain identifier
        // order.
        auto tuple = [key](const Item& it) -> std::tuple<double, std::string, double> {
            switch (key) {
            case kNum:
                return { it.num, "", 0 };
            case kName:
                return { 0, it.name, 0 };
            case kPrice:
                return { it.price, "", 0 };
            case kCode:
                return { it.code, "", 0 };
            case kNameNum:
                return { 0, it.name, it.num };
            default:
                return { 0, "", 0 };
            }
        };
        std::vector<int64_t> ids;
        for (const auto& [id, it] : model_)
            ids.push_back(id);
        std::sort(ids.begin(), ids.end(), [&](int64_t x, int64_t y) {
            // std::string compares chars as unsigned bytes, so the name starting with 0xC3 sorts
            // after "zeta", as the contract wants. Adding the identifier leaves no ties: the
            // numbers give n2, n7, n5, n1, n3, n6, n8, n4, with the three fives in order of
            // insertion.
            return std::make_tuple(tuple(model_.at(x)), x) < std::make_tuple(tuple(model_.at(y)), y);
        });
        return ids;
    }

    // A whole walk of a cursor: First then Next (or Last then Prev).
    static std::vector<int64_t> Walk(Cursor& c, bool backward)
    {
        // The loop ends at the first move that finds nothing. An empty table gives an empty list,
        // because First or Last already fails.
        std::vector<int64_t> ids;
        StoredRecord r;
        for (bool ok = c.Move(backward ? StoreMove::Last : StoreMove::First, r); ok;
             ok = c.Move(backward ? StoreMove::Prev : StoreMove::Next, r))
            ids.push_back(r.id);
        return ids;
    }

    // Splits a block of records laid end to end into items. A block carries no identifiers here,
    // which is why callers compare notes.
    std::vector<Item> Block(const RecordBlock& block) const
    {
        std::vector<Item> out;
        const auto size = static_cast<std::size_t>(schema_.tables[kItem].dataSize);
        for (std::size_t at = 0; at + size <= block.Size(); at += size)
            out.push_back(ItemOf(std::vector<uint8_t>(block.Data() + at, block.Data() + at + size)));
        // The loop stops before an incomplete record at the end; this check reports such a
        // remainder instead of letting it pass unnoticed.
        EXPECT_EQ(block.Size() % size, 0U);
        return out;
    }

    // Turns the error of a call into a value to compare, with kOk when nothing is thrown.
    // Exceptions of other types pass through and fail the test.
    static int32_t CodeOf(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const KvodbError& e) {
            return e.GetCode();
        }
        return kOk;
    }

    // Members are destroyed in reverse order, so both stores go before the directory that holds
    // the SQLite file. Keep dir_ declared ahead of them.
    kvotest::TempDir dir_;
    std::string path_;
    // Not owned by the fixture, and null for SQLite.
    kvotest::TempPgCluster* pg_ = nullptr;
    SchemaDef schema_;
    std::unique_ptr<RecordStore> a_;
    std::unique_ptr<RecordStore> b_;
    // Ordered by identifier, so begin() is the lowest one, which belongs to the first sample item,
    // and rbegin() the highest.
    std::map<int64_t, Item> model_;
};

// Prices are compared exactly. That works because a store has to return the same double, and
// values such as 2.5 and -1.25 have an exact binary form.
bool SameItem(const Item& x, const Item& y)
{
    return x.num == y.num && x.name == y.name && x.price == y.price && x.code == y.code && x.note == y.note;
}

TEST_P(RecordStoreContract, InsertReadUpdateDelete)
{
    AddSample(*a_);
    for (const auto& [id, it] : model_) {
        StoredRecord r;
        ASSERT_TRUE(b_->ReadById(kItem, id, r)) << id;
        EXPECT_EQ(r.id, id);
        EXPECT_TRUE(SameItem(ItemOf(r.data), it)) << id;
    }
    EXPECT_EQ(b_->Count(kItem), static_cast<int64_t>(model_.size()));
    EXPECT_EQ(b_->Count(kOther), 0);

    const int64_t id = model_.begin()->first;
    Item changed { 99, "changed", 4.75, 1234, "upd" };
    std::vector<uint8_t> data = Image(changed);
    EXPECT_TRUE(a_->Update(kItem, id, data.data()));
    StoredRecord r;
    ASSERT_TRUE(b_->ReadById(kItem, id, r));
    EXPECT_TRUE(SameItem(ItemOf(r.data), changed));
    int64_t found = 0;
    // The lookup takes a whole record image, but key kCode uses only its code, 1234. Finding the
    // record shows that the update changed the key as well as the data.
    ASSERT_TRUE(b_->FindFirstId(kItem, kCode, data.data(), found));
    EXPECT_EQ(found, id);

    // Lies beyond the highest identifier in use. An absent record is reported by a false result,
    // not by an exception.
    const int64_t missing = model_.rbegin()->first + 1000;
    EXPECT_FALSE(a_->Update(kItem, missing, data.data()));
    EXPECT_FALSE(b_->ReadById(kItem, missing, r));

    EXPECT_TRUE(a_->Delete(kItem, id));
    EXPECT_FALSE(a_->Delete(kItem, id));
    EXPECT_FALSE(b_->ReadById(kItem, id, r));
    EXPECT_FALSE(b_->FindFirstId(kItem, kCode, data.data(), found));
    // The deletion was not carried into model_, which still has eight entries, so seven records
    // are expected.
    EXPECT_EQ(b_->Count(kItem), static_cast<int64_t>(model_.size()) - 1);
}

TEST_P(RecordStoreContract, IdentifiersAscendAndAreNotReusedWhileTheirRecordsLive)
{
    // The inserts alternate between the connections, so a counter kept by each connection on its
    // own would fail here.
    const int64_t first = Add(*a_, { 1, "a", 0, 1, "" });
    const int64_t middle = Add(*b_, { 2, "b", 0, 2, "" });
    const int64_t last = Add(*a_, { 3, "c", 0, 3, "" });
    EXPECT_LT(first, middle);
    EXPECT_LT(middle, last);
    ASSERT_TRUE(a_->Delete(kItem, middle));
    // The gap left by the middle record must not be filled. The highest record is still there, and
    // the test makes no statement about the case where that one is deleted.
    const int64_t next = Add(*b_, { 4, "d", 0, 4, "" });
    EXPECT_GT(next, last);
}

TEST_P(RecordStoreContract, EveryKeyOrderBothWays)
{
    AddSample(*a_);
    // Key -1 stands for no key and walks the table by identifier.
    for (int key : { -1, kNum, kName, kPrice, kCode, kNameNum }) {
        SCOPED_TRACE("key " + std::to_string(key));
        std::vector<int64_t> expected = ExpectedOrder(key);
        std::unique_ptr<Cursor> c = b_->OpenCursor(kItem, key);
        EXPECT_EQ(c->Key(), key);
        EXPECT_EQ(Walk(*c, false), expected);
        // From here on expected runs from the highest record to the lowest. In the checks that
        // follow, front() is therefore the record that Last finds and back() the one that First
        // finds.
        std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(Walk(*c, true), expected);
        // From no position Next and Prev begin at either end.
        c->Forget();
        StoredRecord r;
        ASSERT_TRUE(c->Move(StoreMove::Prev, r));
        EXPECT_EQ(r.id, expected.front());
        c->Forget();
        ASSERT_TRUE(c->Move(StoreMove::Next, r));
        EXPECT_EQ(r.id, expected.back());
        // At the end the position stays.
        ASSERT_TRUE(c->Move(StoreMove::Last, r));
        EXPECT_FALSE(c->Move(StoreMove::Next, r));
        ASSERT_NE(c->Position(), nullptr);
        EXPECT_EQ(c->Position()->id, expected.front());
    }
}

TEST_P(RecordStoreContract, PositionSurvivesTheDeletionOfItsRecordByAnotherConnection)
{
    AddSample(*a_);
    // By bytes the names give n2 "Pear", n8 "Zeta", n5 "app", n3 "apple", n1 and n6 "pear", n7
    // "zeta", n4. Index 3 is thus "apple", with n1 after it at index 4 and n5 before it at index
    // 2.
    const std::vector<int64_t> order = ExpectedOrder(kNameNum);
    const struct {
        StoreMove move;
        std::size_t expect; // index in order of the record the move finds
    } cases[] = { { StoreMove::Next, 4 }, { StoreMove::Prev, 2 } };
    for (const auto& c : cases) {
        std::unique_ptr<Cursor> cursor = a_->OpenCursor(kItem, kNameNum);
        StoredRecord r;
        ASSERT_TRUE(cursor->Move(StoreMove::First, r));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(cursor->Move(StoreMove::Next, r));
        ASSERT_EQ(r.id, order[3]);
        // Another connection deletes the record at the position and puts it back afterwards.
        ASSERT_TRUE(b_->Delete(kItem, order[3]));
        // The record is gone, so the move has to start from the key and identifier where it stood.
        // A cursor that had to find its record again would fail or lose its place.
        ASSERT_TRUE(cursor->Move(c.move, r));
        EXPECT_EQ(r.id, order[c.expect]);
        std::vector<uint8_t> gone = Image(model_.at(order[3]));
        // Put restores the record under its old identifier, where Insert would choose a new one.
        // The second case therefore starts from the same order.
        b_->Put(kItem, order[3], gone.data());
    }
}

TEST_P(RecordStoreContract, SeekRereadPlaceForget)
{
    AddSample(*a_);
    std::vector<int64_t> fives;
    for (int64_t id : ExpectedOrder(kNum))
        if (model_.at(id).num == 5)
            fives.push_back(id);
    ASSERT_EQ(fives.size(), 3U);
    // Only the number counts for this key; the empty name and the zeros do not restrict the match.
    std::vector<uint8_t> probe = Image({ 5, "", 0, 0, "" });
    std::unique_ptr<Cursor> c = a_->OpenCursor(kItem, kNum);
    StoredRecord r;
    // Seek moves among the records whose key equals the probe's. Without a position Next starts at
    // the first match, while Prev finds nothing, unlike Move, where Prev then starts at the last
    // record.
    EXPECT_FALSE(c->Seek(probe.data(), StoreMove::Prev, r)); // no position
    ASSERT_TRUE(c->Seek(probe.data(), StoreMove::Next, r)); // as First
    EXPECT_EQ(r.id, fives[0]);
    ASSERT_TRUE(c->Seek(probe.data(), StoreMove::Next, r));
    EXPECT_EQ(r.id, fives[1]);
    ASSERT_TRUE(c->Seek(probe.data(), StoreMove::Next, r));
    EXPECT_EQ(r.id, fives[2]);
    // The fives are used up. The next record in the key's order has number 7, and Seek must not
    // run on into it. The failed call leaves the position on the last match, from which Prev can
    // go back.
    EXPECT_FALSE(c->Seek(probe.data(), StoreMove::Next, r));
    ASSERT_NE(c->Position(), nullptr);
    EXPECT_EQ(c->Position()->id, fives[2]);
    ASSERT_TRUE(c->Seek(probe.data(), StoreMove::Prev, r));
    EXPECT_EQ(r.id, fives[1]);
    ASSERT_TRUE(c->Seek(probe.data(), StoreMove::First, r));
    EXPECT_EQ(r.id, fives[0]);
    std::vector<uint8_t> none = Image({ 6, "", 0, 0, "" });
    EXPECT_FALSE(c->Seek(none.data(), StoreMove::First, r));
    // A First that finds no match keeps the old position too.
    EXPECT_EQ(c->Position()->id, fives[0]);

    // Reread gives what another connection changed, and nothing once it is gone.
    Item changed = model_.at(fives[0]);
    // The note belongs to no key, so the update leaves the record at the same place in the order.
    changed.note = "reread";
    std::vector<uint8_t> data = Image(changed);
    ASSERT_TRUE(b_->Update(kItem, fives[0], data.data()));
    ASSERT_TRUE(c->Reread(r));
    EXPECT_EQ(r.id, fives[0]);
    EXPECT_EQ(ItemOf(r.data).note, "reread");
    ASSERT_TRUE(b_->Delete(kItem, fives[0]));
    // Keeps the model equal to the table, because ExpectedOrder is called again at the end of the
    // test.
    model_.erase(fives[0]);
    EXPECT_FALSE(c->Reread(r));

    // Place puts the position on a record read elsewhere; Forget drops it.
    StoredRecord at;
    ASSERT_TRUE(a_->ReadById(kItem, fives[1], at));
    c->Place(at);
    ASSERT_NE(c->Position(), nullptr);
    EXPECT_EQ(c->Position()->id, fives[1]);
    ASSERT_TRUE(c->Move(StoreMove::Next, r));
    EXPECT_EQ(r.id, fives[2]);
    c->Forget();
    EXPECT_EQ(c->Position(), nullptr);
    EXPECT_FALSE(c->Reread(r));
    ASSERT_TRUE(c->Move(StoreMove::Next, r));
    EXPECT_EQ(r.id, ExpectedOrder(kNum).front());
}

TEST_P(RecordStoreContract, ListRangesAllAndCount)
{
    AddSample(*a_);
    // Equal, Greater and Less use only bound a, and b is then an empty item. Between includes both
    // bounds: -3 to 5 gives n2, n7, n5, n1, n3, n6. Greater and Less leave the bound out: prices
    // below 2.5 give n2, n6, n4 but neither n1 nor n7, which cost exactly 2.5.
    const struct {
        const char* name;
        int key;
        StoreRange range;
        Item a;
        Item b;
        std::function<bool(const Item&)> in;
    } cases[] = {
        { "numbers equal", kNum, StoreRange::Equal, { 5, "", 0, 0, "" }, {},
            [](const Item& i) { return i.num == 5; } },
        { "numbers greater", kNum, StoreRange::Greater, { 0, "", 0, 0, "" }, {},
            [](const Item& i) { return i.num > 0; } },
        { "numbers less", kNum, StoreRange::Less, { 5, "", 0, 0, "" }, {},
            [](const Item& i) { return i.num < 5; } },
        { "numbers between", kNum, StoreRange::Between, { -3, "", 0, 0, "" }, { 5, "", 0, 0, "" },
            [](const Item& i) { return i.num >= -3 && i.num <= 5; } },
        { "texts byte-wise", kName, StoreRange::Between, { 0, "Pear", 0, 0, "" }, { 0, "pear", 0, 0, "" },
            [](const Item& i) { return i.name >= "Pear" && i.name <= "pear"; } },
        { "texts above ASCII", kName, StoreRange::Greater, { 0, "zeta", 0, 0, "" }, {},
            [](const Item& i) { return i.name > "zeta"; } },
        { "prices less", kPrice, StoreRange::Less, { 0, "", 2.5, 0, "" }, {},
            [](const Item& i) { return i.price < 2.5; } },
        { "compound greater", kNameNum, StoreRange::Greater, { 5, "pear", 0, 0, "" }, {},
            [](const Item& i) {
                // The name decides first and the number only between equal names. Both "pear"
                // records with number 5 equal the bound and drop out, leaving n7 and n4.
                return std::make_tuple(i.name, i.num) > std::make_tuple(std::string("pear"), 5);
            } },
        { "compound equal", kNameNum, StoreRange::Equal, { 5, "pear", 0, 0, "" }, {},
            [](const Item& i) { return i.name == "pear" && i.num == 5; } },
        { "nothing", kCode, StoreRange::Equal, { 0, "", 0, 4242, "" }, {},
            [](const Item&) { return false; } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> a = Image(c.a);
        std::vector<uint8_t> b = Image(c.b);
        RecordBlock block;
        b_->List(kItem, c.key, c.range, a.data(), b.data(), block);
        std::vector<std::string> got;
        for (const Item& i : Block(block))
            got.push_back(i.note);
        // The matching model entries are taken in the key's order, so the comparison checks the
        // sequence of the list as well as its content.
        std::vector<std::string> expected;
        for (int64_t id : ExpectedOrder(c.key))
            if (c.in(model_.at(id)))
                expected.push_back(model_.at(id).note);
        EXPECT_EQ(got, expected);
    }
    RecordBlock all;
    b_->All(kItem, all);
    std::vector<std::string> got;
    for (const Item& i : Block(all))
        got.push_back(i.note);
    // All is expected in identifier order, which is the order in which the map is walked.
    std::vector<std::string> expected;
    for (const auto& [id, it] : model_)
        expected.push_back(it.note);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(b_->Count(kItem), static_cast<int64_t>(model_.size()));
}

TEST_P(RecordStoreContract, TruncateEmptiesOneTable)
{
    AddSample(*a_);
    std::vector<uint8_t> other(static_cast<std::size_t>(schema_.tables[kOther].dataSize), 1);
    (void)a_->Insert(kOther, other.data());
    a_->Truncate(kItem);
    EXPECT_EQ(b_->Count(kItem), 0);
    EXPECT_EQ(b_->Count(kOther), 1);
    // Walking by a key shows that the truncation left no entries behind in the key's order, which
    // the count alone would not tell.
    std::unique_ptr<Cursor> c = b_->OpenCursor(kItem, kName);
    StoredRecord r;
    EXPECT_FALSE(c->Move(StoreMove::First, r));
}

TEST_P(RecordStoreContract, PutStoresUnderTheIdentifier)
{
    AddSample(*a_);
    const int64_t replaced = model_.begin()->first;
    Item it { 42, "put", 1.5, 4242, "p1" };
    std::vector<uint8_t> data = Image(it);
    a_->Put(kItem, replaced, data.data());
    // Leaves a gap above the highest identifier, so this Put has to create a record where the
    // first one replaces an existing record.
    const int64_t high = model_.rbegin()->first + 100;
    Item far { 43, "far", 1.5, 4343, "p2" };
    std::vector<uint8_t> farData = Image(far);
    a_->Put(kItem, high, farData.data());
    StoredRecord r;
    ASSERT_TRUE(b_->ReadById(kItem, replaced, r));
    EXPECT_TRUE(SameItem(ItemOf(r.data), it));
    ASSERT_TRUE(b_->ReadById(kItem, high, r));
    EXPECT_TRUE(SameItem(ItemOf(r.data), far));
    // Of the two Puts only the second adds a record, and neither is entered in model_: 8 + 1 = 9.
    EXPECT_EQ(b_->Count(kItem), static_cast<int64_t>(model_.size()) + 1);
    // The key columns follow the record put.
    int64_t found = 0;
    ASSERT_TRUE(b_->FindFirstId(kItem, kCode, farData.data(), found));
    EXPECT_EQ(found, high);
    // A record inserted later gets an identifier of its own.
    const int64_t next = Add(*b_, { 44, "next", 0, 4444, "p3" });
    // Only a difference is required, so a store may go on above the identifier that was put or use
    // one below it. Reading the high record again shows that the insert did not overwrite it.
    EXPECT_NE(next, high);
    EXPECT_NE(next, replaced);
    ASSERT_TRUE(b_->ReadById(kItem, high, r));
    EXPECT_TRUE(SameItem(ItemOf(r.data), far));
}

TEST_P(RecordStoreContract, CommitMarksGoWithTheirTransaction)
{
    EXPECT_TRUE(a_->CommitMarks().empty());
    a_->Begin();
    // The marks are added in descending order and one of them twice. The list is expected sorted
    // and with each mark once.
    a_->AddCommitMark("m-2");
    a_->AddCommitMark("m-1");
    a_->AddCommitMark("m-1");
    a_->Commit();
    a_->Begin();
    a_->AddCommitMark("m-lost");
    a_->Rollback();
    EXPECT_TRUE(b_->HasCommitMark("m-1"));
    EXPECT_FALSE(b_->HasCommitMark("m-lost"));
    EXPECT_EQ(b_->CommitMarks(), (std::vector<std::string> { "m-1", "m-2" }));
    b_->RemoveCommitMark("m-2");
    // Removing a mark that does not exist is no error and leaves the others in place.
    b_->RemoveCommitMark("m-none");
    EXPECT_EQ(a_->CommitMarks(), (std::vector<std::string> { "m-1" }));
    // The mode is switched while no transaction is open. The test checks that a commit under it
    // still stores its mark.
    a_->SetSyncedCommits(true);
    a_->Begin();
    a_->AddCommitMark("m-3");
    a_->Commit();
    a_->SetSyncedCommits(false);
    EXPECT_TRUE(b_->HasCommitMark("m-3"));
}

TEST_P(RecordStoreContract, TransactionsCommitTogetherOrNotAtAll)
{
    AddSample(*a_);
    const auto before = model_;
    const int64_t first = before.begin()->first;
    std::vector<uint8_t> changed = Image({ 1, "tx", 0, 777, "tx" });
    // Rollback has to come first. It must leave the table as it was, so that the second pass can
    // start from the same records; after a commit, the Delete would no longer find its record.
    for (bool commit : { false, true }) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        a_->Begin();
        EXPECT_TRUE(a_->InTransaction());
        std::vector<uint8_t> fresh = Image({ 2, "new", 0, commit ? 888 : 889, "new" });
        const int64_t id = a_->Insert(kItem, fresh.data());
        ASSERT_TRUE(a_->Update(kItem, first, changed.data()));
        ASSERT_TRUE(a_->Delete(kItem, std::next(before.begin())->first));
        StoredRecord r;
        EXPECT_TRUE(a_->ReadById(kItem, id, r)); // its own writes
        // The read neither waits for the open transaction nor sees its insert.
        EXPECT_FALSE(b_->ReadById(kItem, id, r)); // not yet the others'
        if (commit)
            a_->Commit();
        else
            a_->Rollback();
        EXPECT_FALSE(a_->InTransaction());
        EXPECT_EQ(b_->ReadById(kItem, id, r), commit);
        ASSERT_TRUE(b_->ReadById(kItem, first, r));
        EXPECT_EQ(ItemOf(r.data).code, commit ? 777 : before.at(first).code);
        // The insert and the delete cancel out, so the count is eight after the commit as well as
        // after the rollback.
        EXPECT_EQ(b_->Count(kItem), static_cast<int64_t>(before.size()));
    }
    a_->Rollback(); // none open: nothing happens
    EXPECT_FALSE(a_->InTransaction());
}

TEST_P(RecordStoreContract, DuplicateKeysAreRefusedAndAFailedWriteKeepsTheTransaction)
{
    AddSample(*a_);
    const int64_t first = model_.begin()->first;
    // The code of the second record, 7 in the sample. Writing it to a new record or to the first
    // one breaks the unique key in both cases.
    const int32_t takenCode = std::next(model_.begin())->second.code;
    std::vector<uint8_t> dup = Image({ 1, "dup", 0, takenCode, "dup" });
    EXPECT_EQ(CodeOf([&] { (void)a_->Insert(kItem, dup.data()); }), kDuplicateKey);
    EXPECT_EQ(CodeOf([&] { (void)a_->Update(kItem, first, dup.data()); }), kDuplicateKey);
    EXPECT_EQ(b_->Count(kItem), static_cast<int64_t>(model_.size()));
    StoredRecord r;
    ASSERT_TRUE(b_->ReadById(kItem, first, r));
    EXPECT_TRUE(SameItem(ItemOf(r.data), model_.at(first)));

    a_->Begin();
    std::vector<uint8_t> fresh = Image({ 1, "fresh", 0, 5000, "fresh" });
    const int64_t id = a_->Insert(kItem, fresh.data());
    // PostgreSQL by itself refuses further statements in a transaction after an error until there
    // is a rollback, at least to a savepoint. The contract asks for more: the earlier insert
    // survives, the next one works and both are committed.
    EXPECT_EQ(CodeOf([&] { (void)a_->Insert(kItem, dup.data()); }), kDuplicateKey);
    EXPECT_TRUE(a_->InTransaction());
    std::vector<uint8_t> after = Image({ 1, "after", 0, 5001, "after" });
    const int64_t afterId = a_->Insert(kItem, after.data());
    a_->Commit();
    EXPECT_TRUE(b_->ReadById(kItem, id, r));
    EXPECT_TRUE(b_->ReadById(kItem, afterId, r));
    EXPECT_EQ(b_->Count(kItem), static_cast<int64_t>(model_.size()) + 2);
}

TEST_P(RecordStoreContract, AnotherConnectionWaitsForTheLockThenTimesOut)
{
    constexpr int kBusyMs = 300;
    std::unique_ptr<RecordStore> c = OpenStore(kBusyMs);
    // The open transaction with its insert holds the write lock until the Commit below, so both
    // calls on c have to run into their time limit.
    a_->Begin();
    std::vector<uint8_t> data = Image({ 1, "held", 0, 1, "held" });
    (void)a_->Insert(kItem, data.data());
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        { "Begin", [&] { c->Begin(); } },
        { "a write outside a transaction",
            [&] {
                std::vector<uint8_t> other = Image({ 2, "other", 0, 2, "other" });
                (void)c->Insert(kItem, other.data());
            } },
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A steady clock is not moved by changes of the system time. The lower limit is 10 ms
        // under the busy time, to allow for rounding in the wait; there is no upper limit, as a
        // loaded machine may take longer.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CodeOf(k.call), kTimeout);
        // It waited for the busy time before it gave up.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBusyMs - 10));
        // A Begin that timed out must not leave the store believing that a transaction is open, or
        // the Begin after the Commit would not start cleanly.
        EXPECT_FALSE(c->InTransaction());
    }
    EXPECT_TRUE(a_->InTransaction());
    a_->Commit();
    c->Begin();
    c->Rollback();
    // Only the record of a_ is there; the insert that timed out left nothing.
    EXPECT_EQ(c->Count(kItem), 1);
}

TEST_P(RecordStoreContract, ReadAheadGivesWhatThisStoreWrote)
{
    for (bool inTransaction : { false, true }) {
        SCOPED_TRACE(inTransaction ? "in a transaction" : "outside a transaction");
        // The first pass changes records without entering it in model_, so the table and the model
        // are emptied together before each pass.
        a_->Truncate(kItem);
        model_.clear();
        for (int i = 0; i < 40; ++i)
            (void)Add(*a_, { i, "r" + std::to_string(i), 0, i, "" });
        if (inTransaction)
            a_->Begin();
        // Opened after Begin, so that in the second pass the cursor reads inside the transaction.
        std::unique_ptr<Cursor> c = a_->OpenCursor(kItem, kNum);
        std::vector<int64_t> order = ExpectedOrder(kNum);
        StoredRecord r;
        ASSERT_TRUE(c->Move(StoreMove::First, r));
        for (int i = 0; i < 9; ++i)
            ASSERT_TRUE(c->Move(StoreMove::Next, r));
        // The numbers run from 0 to 39, so index 9 is the record with number 9. A cursor may
        // already hold the following records in memory; it must still give number 10 with its new
        // note and then skip the deleted 11.
        ASSERT_EQ(r.id, order[9]);
        // Writes ahead of the position through the same store.
        Item changed = model_.at(order[10]);
        changed.note = "changed";
        std::vector<uint8_t> data = Image(changed);
        ASSERT_TRUE(a_->Update(kItem, order[10], data.data()));
        ASSERT_TRUE(a_->Delete(kItem, order[11]));
        ASSERT_TRUE(c->Move(StoreMove::Next, r));
        EXPECT_EQ(r.id, order[10]);
        EXPECT_EQ(ItemOf(r.data).note, "changed");
        ASSERT_TRUE(c->Move(StoreMove::Next, r));
        EXPECT_EQ(r.id, order[12]);
        if (inTransaction)
            a_->Commit();
    }
}

TEST_P(RecordStoreContract, ReadAheadGivesWhatAnotherConnectionWrote)
{
    for (int i = 0; i < 40; ++i)
        (void)Add(*a_, { i, "r" + std::to_string(i), 0, i, "" });
    std::vector<int64_t> order = ExpectedOrder(kNum);
    for (bool backward : { false, true }) {
        SCOPED_TRACE(backward ? "backward" : "forward");
        // Indexes count in the direction of the walk. Forward, records 10 and 11 are changed and
        // deleted. Backward, the walk starts at 39, so index 10 is record 29, index 11 is 28 and
        // index 12 is 27.
        if (backward)
            std::reverse(order.begin(), order.end());
        const StoreMove start = backward ? StoreMove::Last : StoreMove::First;
        const StoreMove step = backward ? StoreMove::Prev : StoreMove::Next;
        std::unique_ptr<Cursor> c = a_->OpenCursor(kItem, kNum);
        StoredRecord r;
        ASSERT_TRUE(c->Move(start, r));
        for (int i = 0; i < 9; ++i)
            ASSERT_TRUE(c->Move(step, r));
        ASSERT_EQ(r.id, order[9]);
        Item changed = model_.at(order[10]);
        changed.note = backward ? "back" : "fore";
        std::vector<uint8_t> data = Image(changed);
        ASSERT_TRUE(b_->Update(kItem, order[10], data.data()));
        ASSERT_TRUE(b_->Delete(kItem, order[11]));
        ASSERT_TRUE(c->Move(step, r));
        EXPECT_EQ(r.id, order[10]);
        EXPECT_EQ(ItemOf(r.data).note, changed.note);
        ASSERT_TRUE(c->Move(step, r));
        EXPECT_EQ(r.id, order[12]);
        // The rest of the walk as the store now holds it.
        model_.erase(order[11]);
        // The model is brought up to date while order still has its old indexes; the erase on the
        // next line shifts those behind 10.
        model_[order[10]] = changed;
        order.erase(order.begin() + 11);
        std::vector<int64_t> rest { r.id };
        while (c->Move(step, r))
            rest.push_back(r.id);
        // The walk has already read the record that is now at index 11, so rest starts with it.
        // The forward pass expects 28 records, 12 to 39.
        EXPECT_EQ(rest, std::vector<int64_t>(order.begin() + 11, order.end()));
        if (backward)
            std::reverse(order.begin(), order.end());
    }
}

TEST_P(RecordStoreContract, NumbersThatNameNothingAreRefused)
{
    std::vector<uint8_t> data = Image({});
    StoredRecord r;
    // The values lie just outside what exists: tables are 0 and 1, and -1 is a valid key number
    // that means identifier order, so -2 is the first bad one below. A bad number throws, unlike
    // an absent record, which gives false.
    const struct {
        const char* name;
        std::function<void()> call;
        int32_t code;
    } cases[] = {
        { "table -1", [&] { (void)a_->ReadById(-1, 1, r); }, kBadTable },
        { "table 2", [&] { (void)a_->Insert(2, data.data()); }, kBadTable },
        { "cursor on table 9", [&] { (void)a_->OpenCursor(9, -1); }, kBadTable },
        { "field 4 is no key", [&] { (void)a_->OpenCursor(kItem, 4); }, kBadKey },
        { "field 6 is none", [&] { (void)a_->OpenCursor(kItem, 6); }, kBadKey },
        { "key -2", [&] { (void)a_->OpenCursor(kItem, -2); }, kBadKey },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CodeOf(c.call), c.code);
    }
}

// Runs each test of the fixture once per store. A further store needs a value here and its
// branches in SetUp, OpenStore, KindName and PrintTo.
INSTANTIATE_TEST_SUITE_P(
    Stores, RecordStoreContract, testing::Values(Kind::Sqlite, Kind::Postgres), KindName);

} // namespace
