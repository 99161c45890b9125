// The table object on the programmable fake client library: binding, the field set and
// external names, the rules by which names reach the descriptor, lists, bookmarks and
// cursors.

#include "KvoCliStl/RdmTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "support/ExpectError.h"
#include "support/FakeClientLib.h"
#include "support/ImageBuilder.h"

using kvotest::Bytes;
using kvotest::ExpectDbError;
using kvotest::FakeClientLib;
using kvotest::FakeReply;

namespace {

// Errors that the table object raises itself are expected to carry this module name. One check
// below expects the field object's module instead, and some checks name no module.
constexpr const char* kModule = "GenModules/KvoCliStl/RdmTable";
constexpr int32_t kHandler = 6;
constexpr int32_t kDbid = 40;
// Length of a USERS record: 11 for NAME, 4 for ID and 2 for GRP give 17, so the fields begin at 0,
// 11 and 15. The compound key and the group add no bytes.
constexpr int32_t kSize = 17;

// MYDB
//   USERS (10000, size 17): NAME c11 (key) | ID l (unique) | GRP s (key) | BYNAME k (NAME,
//     ID) | G g.  Field numbers 0, 1, 2, 3, 4.
//   OTHER (10001): A l | NAME c11
DbDesc Loaded()
{
    // Key and Unique mark the field added just before them, so the order of the chained calls
    // decides which field becomes a key. Records are numbered from 10000 in the order they are
    // added.
    kvotest::ImageBuilder b;
    b.Record("users")
        .Field("name", 'c', 11)
        .Key()
        .Field("id", 'l', 4)
        .Unique()
        .Field("grp", 's', 2)
        .Key()
        .CompoundKey("byName", { "name", "id" })
        .Group("g", 0);
    // NAME is field 1 here but field 0 in USERS, and A has no counterpart there. The tests that
    // change the table or the descriptor need this difference to tell the two tables apart.
    b.Record("other").Field("a", 'l', 4).Field("name", 'c', 11);
    // The image is a local that ends with this function while the returned descriptor goes on
    // being used, so Init has to take what it needs out of these bytes.
    const std::vector<uint8_t> image = b.Build();
    DbDesc d;
    d.Init(image.data(), image.size(), "mydb", kDbid);
    d.SetHandler(kHandler);
    return d;
}

// A USERS record.
Bytes Rec(const std::string& name, int32_t id, int16_t grp)
{
    // Zero filling ends a short name and makes the unset bytes equal to those of a cleared record
    // buffer, so whole records can be compared byte by byte.
    Bytes r(kSize, '\0');
    // At most 10 characters are copied, so the eleventh byte of NAME stays zero and ends the text
    // even for a longer name.
    std::memcpy(r.data(), name.data(), std::min<std::size_t>(name.size(), 10));
    // Offsets 11 and 15 are not aligned for their types, so the numbers go in by memcpy, in the
    // byte order of the machine.
    std::memcpy(r.data() + 11, &id, 4);
    std::memcpy(r.data() + 15, &grp, 2);
    return r;
}

// Gives the descriptor's record buffer of USERS as Bytes, so that a test can compare it with a
// record or with 17 zeros directly.
Bytes Buffer(const DbDesc& d)
{
    const std::vector<uint8_t>& b = d.GetRecordBuffer("users");
    return Bytes(b.begin(), b.end());
}

// Copies the names into a standard vector, which can be compared with a literal list and printed
// when the check fails.
std::vector<std::string> Names(const StrVector& v)
{
    return std::vector<std::string>(v.begin(), v.end());
}

class Table : public ::testing::Test {
protected:
    // The order of these members matters. The table keeps a pointer to d, so d is built before it
    // and destroyed after it, and the fake library is there before both and outlives them. Each
    // test gets a new set.
    FakeClientLib fake;
    DbDesc d = Loaded();
    RdmTable t { d, "users" };
};

// ---- binding and field access

TEST_F(Table, BindingTakesTheTablesFieldsInRecordOrder)
{
    EXPECT_EQ(t.GetTableName(), "USERS");
    EXPECT_EQ(t.GetTableNo(), 10000);
    EXPECT_EQ(t.GetDbName(), "MYDB");
    EXPECT_EQ(t.GetFullName(), "MYDB.USERS");
    // The counter's default name joins the database name in capitals with the table name as
    // spelled in the image, so "users" stays in small letters here although GetTableName gives
    // "USERS".
    EXPECT_EQ(t.GetNextIdName(), "MYDB_users_NextID");
    EXPECT_EQ(t.GetDesc(), &d);
    // A newly bound object counts as changed, whereas a copy starts with the flag cleared, as the
    // later tests rely on.
    EXPECT_TRUE(t.IsLayoutChanged());
    EXPECT_EQ(t.GetRecordEntry(), d.GetRecordEntry(10000));
    StrVector names;
    t.GetFieldNames(names);
    EXPECT_EQ(Names(names), (std::vector<std::string> { "NAME", "ID", "GRP" }));
    EXPECT_EQ(t.FieldCount(), 3);
    std::vector<DbFieldEntry> entries;
    t.GetFieldEntries(entries);
    ASSERT_EQ(entries.size(), 5u); // the compound key and the group too
    EXPECT_EQ(entries[3].type, 'k');
    EXPECT_EQ(entries[4].type, 'g');
    EXPECT_EQ(t.GetRecordLength(), kSize);
    // With true the length leaves out one byte of the c11 field, which gives 10, and with false it
    // is the full 11.
    EXPECT_EQ(t.GetFieldLength("name", true), 10);
    EXPECT_EQ(t.GetFieldLength("NAME", false), 11);
    // Binding and all the questions above are answered from the descriptor, so the client library
    // must not have been called.
    EXPECT_TRUE(fake.Calls().empty());

    ExpectDbError([&] { RdmTable(d, "nosuch"); }, 2002, { "MYDB", "nosuch" }, kModule);
}

TEST_F(Table, FieldsByNameAndByIndex)
{
    EXPECT_EQ(t.Field("name").GetName(), "NAME");
    // Addresses are compared to prove that both ways reach the very same field object, not an
    // equal one. The cast picks the overload by position, because a bare 0 could also be read as a
    // null pointer.
    EXPECT_EQ(&t.Field("Name"), &t.Field(int16_t(0)));
    EXPECT_EQ(t.Field(2).GetName(), "GRP");
    EXPECT_TRUE(t.HasField("id"));
    EXPECT_FALSE(t.HasField("byname")); // compound keys and groups are no fields
    EXPECT_FALSE(t.HasField("g"));
    // The object has positions 0 to 2, so 3 is the first one past the end. The error carries the
    // index as text.
    ExpectDbError([&] { t.Field(3); }, 2003, { "USERS", "3" }, kModule);
    ExpectDbError([&] { t.Field(-1); }, 2003, { "USERS", "-1" }, kModule);
    // A name that reaches no field is reported folded to capitals, so "nosuch" comes back as
    // "NOSUCH".
    ExpectDbError([&] { t.Field("nosuch"); }, 2003, { "USERS", "NOSUCH" }, kModule);
    ExpectDbError([&] { t.GetFieldSqlInfo("nosuch"); }, 2003, { "USERS", "NOSUCH" }, kModule);

    // Name order, not record order: GRP, ID, NAME.
    EXPECT_EQ(t.FieldIndex("name"), 2);
    EXPECT_EQ(t.FieldIndex("grp"), 0);
    ExpectDbError([&] { t.FieldIndex("x"); }, 2003, { "X" }, kModule);

    // Fields read and write the descriptor's record buffer, shared by copies.
    RdmTable copy(t);
    // The copy's layout flag is cleared, but its fields point into the same record buffer, so the
    // writes below are seen from both objects and from the descriptor.
    EXPECT_FALSE(copy.IsLayoutChanged());
    t.Field("id").SetLong(1234);
    EXPECT_EQ(copy.Field("ID").GetLong(), 1234);
    EXPECT_EQ(d.GetFieldText("users", "id"), "1234");
    copy.Field("name").SetText("Kiss");
    EXPECT_EQ(t.Field("name").GetText(), "Kiss");
}

TEST_F(Table, FieldsMadeFromATableObject)
{
    t.AddAlias("n", "name");
    RdmFld name(t, "name"); // the dictionary's name, not the external one
    EXPECT_EQ(name.GetDesc(), &d);
    EXPECT_EQ(name.GetTableName(), "USERS");
    EXPECT_EQ(name.GetFieldNo(), 0);
    EXPECT_FALSE(name.IsDetached());
    name.SetText("Kiss");
    EXPECT_EQ(t.Field("n").GetText(), "Kiss");
    // With true as the last argument the field is detached from the record buffer and holds a
    // value of its own.
    EXPECT_TRUE(RdmFld(t, "id", true).IsDetached());
    // The field object looks in the dictionary, where the alias is unknown, and reports the name
    // as it was given, not folded.
    ExpectDbError([&] { RdmFld(t, "n"); }, 2003, { "USERS", "n" });
    ExpectDbError([&] { RdmFld(RdmTable(), "id"); }, 2011, {}, "GenModules/KvoCliStl/RdmFld");
}

TEST_F(Table, UnboundObjectsRefuseWhatNeedsTheDescriptor)
{
    RdmTable u;
    EXPECT_EQ(u.GetDesc(), nullptr);
    EXPECT_EQ(u.GetTableNo(), -1);
    EXPECT_FALSE(u.IsLayoutChanged());
    // Each action is only stored here and runs later inside ExpectDbError, so a call that does not
    // throw is reported under its own name by the trace.
    const std::vector<std::pair<const char*, std::function<void()>>> needs = {
        { "Move", [&] { u.Move(0); } },
        { "FindByKey", [&] { u.FindByKey("id"); } },
        { "FindList", [&] { u.FindList("", 5); } },
        { "ListNext", [&] { u.ListNext(); } },
        { "Insert", [&] { u.Insert(); } },
        { "GetDbName", [&] { u.GetDbName(); } },
        { "SetFields", [&] { u.SetFields({ "id" }); } },
        { "CreateBookmark", [&] { u.CreateBookmark("b"); } },
        { "BookmarkOp0", [&] { u.BookmarkOp0("b"); } },
        { "CreateCursor", [&] { u.CreateCursor("c", "id"); } },
        { "CursorOperation", [&] { u.CursorOperation("c", 0); } },
        { "GetNextId", [&] { u.GetNextId(); } },
        { "IsListEmpty", [&] { u.IsListEmpty(); } },
    };
    for (const auto& [what, action] : needs) {
        SCOPED_TRACE(what);
        ExpectDbError(action, 2011, {}, kModule);
    }
    // These work without one.
    u.SetNextIdName("N");
    EXPECT_EQ(u.GetNextIdName(), "N");
    EXPECT_FALSE(u.DropBookmark("b"));
    EXPECT_FALSE(u.DropCursor("c"));
    // With false as the last argument a name without a field gives an empty text. With true the
    // same question throws 2003.
    EXPECT_EQ(u.GetAliasOf("x", false), "");
    ExpectDbError([&] { u.NotSupported(); }, 10038, {}, kModule);
    EXPECT_TRUE(fake.Calls().empty());
}

// ---- external names

TEST_F(Table, AliasesReplaceTheFieldsOwnName)
{
    EXPECT_TRUE(t.AddAlias("n", "name"));
    // The alias leads to the field object already at position 0. No second field is made.
    EXPECT_EQ(&t.Field("N"), &t.Field(int16_t(0)));
    ExpectDbError([&] { t.Field("name"); }, 2003, { "USERS", "NAME" }, kModule);
    EXPECT_EQ(t.GetAliasOf("name", true), "N");
    // The object still knows the field's own name, and the external one.
    EXPECT_FALSE(t.HasField("name"));
    EXPECT_TRUE(t.KnowsName("name"));
    EXPECT_TRUE(t.KnowsName("n"));
    EXPECT_TRUE(t.KnowsName("Grp"));
    EXPECT_FALSE(t.KnowsName("byname"));
    EXPECT_FALSE(t.KnowsName("nosuch"));
    // The index stays 2, since both N and NAME sort after GRP and ID.
    EXPECT_EQ(t.FieldIndex("n"), 2);
    ExpectDbError([&] { t.GetAliasOf("g", true); }, 2003, { "USERS", "G" }, kModule);

    // Accented letters fold the same way whatever the locale.
    EXPECT_TRUE(t.AddAlias("Név", "id"));
    EXPECT_EQ(&t.Field("NÉV"), &t.Field(int16_t(1)));
    EXPECT_EQ(t.GetAliasOf("id", true), "NÉV");

    // The map goes from field name to external name. An entry that is already in it is left alone,
    // so ID keeps "kept" although its alias is NÉV by now, while GRP and NAME are added.
    std::map<std::string, std::string> map { { "ID", "kept" } };
    t.GetAliasMap(map);
    EXPECT_EQ(map, (std::map<std::string, std::string> { { "GRP", "GRP" }, { "ID", "kept" }, { "NAME", "N" } }));
}

// Names already looked up are looked up anew after every change of the field set or of the
// external names; a copy or an assigned object reaches its own fields.
TEST_F(Table, NamesLookedUpBeforeAChangeFollowIt)
{
    // A descriptor of its own with the same tables. A field's descriptor pointer can then tell
    // whether the field was really moved over.
    DbDesc other = d;
    struct Case {
        const char* what;
        std::function<void(RdmTable&)> change;
        const char* gone; // a name that no longer reaches a field
        const char* reached; // a name that reaches a field now
        DbDesc* desc; // the descriptor of that field
    };
    const Case cases[] = {
        { "an alias", [](RdmTable& x) { x.AddAlias("n", "name"); }, "name", "N", &d },
        { "aliases", [](RdmTable& x) { x.AddAliases({ { "i", "id" } }); }, "Id", "i", &d },
        { "a new field set", [](RdmTable& x) { x.SetFields(StrVector("id")); }, "grp", "id", &d },
        { "another object's fields",
            [this](RdmTable& x) {
                // This object ends with the lambda, so x has to hold fields of its own and must
                // not go on using those of the narrow one.
                RdmTable narrow(d, "users");
                narrow.SetFields(StrVector("grp"));
                x.CopyFieldsFrom(narrow);
            },
            "name", "grp", &d },
        { "assignment", [&other](RdmTable& x) { x = RdmTable(other, "other"); }, "GRP", "name", &other },
        { "an added field", [](RdmTable& x) { x.AddField(RdmFld("users", "extra", 'l', 4, false)); }, "",
            "Extra", nullptr },
        { "another descriptor", [&other](RdmTable& x) { x.Rebind(other); }, "", "name", &other },
    };
    for (const Case& c : cases) {
        RdmTable x(d, "users");
        // The list mixes names that are found with names that are not, in several spellings.
        // "extra" and "a" fail here but must succeed after some of the changes, so a remembered
        // miss would show up just as a remembered field would.
        for (const char* name : { "name", "id", "Id", "grp", "GRP", "extra", "a" })
            (void)x.HasField(name);
        c.change(x);
        // An empty text marks a change that takes no name away, so there is nothing to look for.
        if (*c.gone) {
            EXPECT_FALSE(x.HasField(c.gone)) << c.what;
        }
        ASSERT_TRUE(x.HasField(c.reached)) << c.what;
        // The expected pointer is null for the added field, because that one is detached and
        // belongs to no descriptor.
        EXPECT_EQ(x.Field(c.reached).GetDesc(), c.desc) << c.what;
        // By the name that reaches it and by position the same field.
        for (int16_t i = 0; i < x.FieldCount(); ++i) {
            const RdmFld& f = x.Field(i);
            const std::string name = x.GetAliasOf(f.GetName(), true);
            EXPECT_EQ(&x.Field(name), &f) << c.what << " " << name;
        }
    }

    // A copy made after the lookups reaches its own fields, not the original's.
    const RdmFld* own = &t.Field("name");
    RdmTable copy(t);
    // If the copy took over the results of the lookups made in the original, this address would be
    // the same and a write to a detached field would land in the wrong object.
    EXPECT_NE(&copy.Field("name"), own);
    EXPECT_EQ(&copy.Field("name"), &copy.Field(int16_t(0)));
    EXPECT_EQ(&t.Field("name"), own);
}

TEST_F(Table, AddAliasRules)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> before; // aliases given first
        std::string external;
        std::string field;
        int32_t error; // 0: true
        std::vector<std::string> args;
        std::map<std::string, std::string> after; // the aliases afterwards
    };
    // The expected maps go from external name to field, which is the inverse of what GetAliasMap
    // returns.
    const std::map<std::string, std::string> identity { { "GRP", "GRP" }, { "ID", "ID" }, { "NAME", "NAME" } };
    const Case cases[] = {
        { "own name", {}, "Name", "name", 0, {}, identity },
        { "new name", {}, "Nev", "name", 0, {}, { { "GRP", "GRP" }, { "ID", "ID" }, { "NEV", "NAME" } } },
        { "given again", { { "nev", "name" } }, "NEV", "Name", 0, {},
            { { "GRP", "GRP" }, { "ID", "ID" }, { "NEV", "NAME" } } },
        { "another field's name", {}, "id", "name", 2015, { "ID" }, identity },
        { "another field's alias", { { "x", "id" } }, "x", "name", 2015, { "X" },
            { { "GRP", "GRP" }, { "X", "ID" }, { "NAME", "NAME" } } },
        { "no such field", {}, "x", "nosuch", 2003, { "NOSUCH" }, identity },
        { "field already renamed", { { "x", "name" } }, "y", "name", 2003, { "NAME" },
            { { "GRP", "GRP" }, { "ID", "ID" }, { "X", "NAME" } } },
        // ID's own name was freed and taken by GRP: the key "ID" no longer names the field
        // ID, so it cannot take its entry.
        { "name taken by another field", { { "i", "id" }, { "id", "grp" } }, "y", "id", 2003, { "ID" },
            { { "I", "ID" }, { "ID", "GRP" }, { "NAME", "NAME" } } },
        { "empty name", {}, "", "name", 2015, { "" }, identity },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RdmTable x(d, "users");
        // The aliases of the preparation are asserted, since a case would otherwise test a
        // different starting state.
        for (const auto& [e, f] : c.before)
            ASSERT_TRUE(x.AddAlias(e, f));
        if (c.error == 0)
            EXPECT_TRUE(x.AddAlias(c.external, c.field));
        else
            ExpectDbError([&] { x.AddAlias(c.external, c.field); }, c.error, c.args, kModule);
        std::map<std::string, std::string> map;
        x.GetAliasMap(map);
        // Turning the map round also proves that external names are distinct. If two fields had
        // the same one, the second emplace would be dropped and the result would be one entry
        // short.
        std::map<std::string, std::string> inverted;
        for (const auto& [f, e] : map)
            inverted.emplace(e, f);
        EXPECT_EQ(inverted, c.after);
        // Every field stays reachable.
        for (int16_t i = 0; i < x.FieldCount(); ++i)
            EXPECT_NO_THROW(x.Field(x.GetAliasOf(x.Field(i).GetName(), true)));
    }
}

TEST_F(Table, TheEmptyKeyStillMeansAllRecords)
{
    // An empty external name would make "" a key of the aliases.
    ExpectDbError([&] { t.AddAlias("", "grp"); }, 2015, { "" }, kModule);
    fake.QueueReply(KvEntry::GetAllRec, FakeReply().WithBlock(Rec("a", 1, 1)));
    // With an empty key the table reads all records through GetAllRec, and the FindList entry
    // stays unused.
    EXPECT_TRUE(t.FindList("", DbDesc::kNone));
    EXPECT_EQ(fake.CountOf(KvEntry::GetAllRec), 1);
    EXPECT_EQ(fake.CountOf(KvEntry::FindList), 0);
}

TEST_F(Table, AddAliasesIsAllOrNothing)
{
    // The first pair is valid and only the second fails. The checks below prove that the first
    // alias was not left in place.
    ExpectDbError([&] { t.AddAliases({ { "n", "name" }, { "i", "nosuch" } }); }, 2003, { "NOSUCH" }, kModule);
    EXPECT_TRUE(t.HasField("name"));
    EXPECT_FALSE(t.HasField("n"));
    EXPECT_TRUE(t.AddAliases({ { "n", "name" }, { "i", "id" } }));
    EXPECT_TRUE(t.HasField("n"));
    EXPECT_TRUE(t.HasField("i"));
    // The copy begins with a cleared layout flag, so whatever the flag shows afterwards comes from
    // the calls made on the copy.
    RdmTable fresh(t);
    EXPECT_FALSE(fresh.IsLayoutChanged());
    // One pair repeats an alias the copy already has and the other gives GRP its own name. Both
    // are accepted but leave the names as they were, so the flag stays cleared.
    EXPECT_TRUE(fresh.AddAliases({ { "n", "name" }, { "grp", "grp" } })); // nothing changes
    EXPECT_FALSE(fresh.IsLayoutChanged());
    EXPECT_TRUE(fresh.AddAlias("g", "grp"));
    EXPECT_TRUE(fresh.IsLayoutChanged());
}

// ---- field sets

TEST_F(Table, SetFieldsIsAllOrNothingAndFoldsNames)
{
    // The set takes the order of the call, not that of the record, and its names come back in
    // capitals whatever their spelling here.
    t.SetFields({ "grp", "Name" });
    StrVector names;
    t.GetFieldNames(names);
    EXPECT_EQ(Names(names), (std::vector<std::string> { "GRP", "NAME" }));
    EXPECT_EQ(t.Field("name").GetName(), "NAME");
    EXPECT_FALSE(t.HasField("id"));

    struct Case {
        const char* what;
        StrVector names;
        std::vector<std::string> args;
    };
    // Both lists begin with ID, which is valid and not in the present set. If the set were changed
    // name by name, ID would be left behind after the error.
    const Case cases[] = {
        { "missing field", { "id", "nosuch" }, { "USERS", "NOSUCH" } },
        { "named twice", { "id", "ID" }, { "USERS", "ID" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DbDescError e = kvotest::Thrown([&] { t.SetFields(c.names); });
        EXPECT_EQ(e.GetCode(), 2003);
        EXPECT_EQ(kvotest::ArgsOf(e), c.args);
        t.GetFieldNames(names);
        EXPECT_EQ(Names(names), (std::vector<std::string> { "GRP", "NAME" }));
        EXPECT_EQ(t.FieldCount(), 2);
        EXPECT_TRUE(t.HasField("name"));
    }
}

TEST_F(Table, CopyFieldsFromTakesTheOthersSet)
{
    RdmTable other(d, "users");
    other.SetFields({ "id", "name" });
    other.AddAlias("n", "name");
    // A detached field that is in no dictionary. It has to be carried over as well, with its
    // unsigned flag.
    other.AddField(RdmFld("USERS", "extra", 'l', 0, true));

    t.CopyFieldsFrom(other);
    StrVector names;
    t.GetFieldNames(names);
    // The copied set has the other object's order, with the added field last, and the aliases come
    // along with it.
    EXPECT_EQ(Names(names), (std::vector<std::string> { "ID", "NAME", "EXTRA" }));
    EXPECT_FALSE(t.HasField("name"));
    EXPECT_FALSE(t.Field("n").IsDetached());
    EXPECT_TRUE(t.Field("extra").IsDetached());
    EXPECT_EQ(t.Field("extra").GetEntry().flags, DbFieldEntry::kUnsignedFlag);
    // Detached copies are new fields: a value given to one stays there.
    t.Field("extra").SetLong(5);
    EXPECT_EQ(other.Field("extra").GetText(), "");
    t.Field("n").SetText("Nagy");
    // NAME is a bound field in both objects, so they share the record buffer and the text written
    // through one is read through the other.
    EXPECT_EQ(other.Field("N").GetText(), "Nagy");

    // From itself: nothing changes.
    t.CopyFieldsFrom(t);
    EXPECT_EQ(t.FieldCount(), 3);
    EXPECT_EQ(t.Field("n").GetText(), "Nagy");
    EXPECT_EQ(t.Field("extra").GetLong(), 5); // the detached field is the same one

    // A bound field the target's table lacks: nothing changes.
    RdmTable o(d, "other");
    // The other object's first field is ID, which OTHER does not have. The object must still have
    // both of its fields afterwards.
    ExpectDbError([&] { o.CopyFieldsFrom(other); }, 2003, { "OTHER", "ID" });
    EXPECT_TRUE(o.HasField("a"));
    EXPECT_EQ(o.FieldCount(), 2);
}

TEST_F(Table, AddFieldRefusesEmptyAndTakenNames)
{
    // From here on GRP is reached as X, so the cases can try the external name and the hidden
    // field name separately.
    t.AddAlias("x", "grp");
    struct Case {
        const char* what;
        std::string name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        { "a field", "id", { "id" } },
        { "an external name", "X", { "X" } },
        // GRP is reached as X only, yet it is still a field.
        { "a renamed field", "grp", { "grp" } },
        { "empty", "", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The refused name is reported as it was given, and an empty name is reported without
        // arguments.
        ExpectDbError([&] { t.AddField(RdmFld("USERS", c.name, 'l', 0, false)); }, 2003, c.args, kModule);
        EXPECT_EQ(t.FieldCount(), 3);
    }
    t.AddField(RdmFld("USERS", "memo", 'c', 20, false));
    EXPECT_EQ(t.FieldCount(), 4);
    // An added field goes to the end and keeps the spelling of its name, while the lookup by name
    // still ignores case.
    EXPECT_EQ(t.Field(3).GetName(), "memo");
    EXPECT_EQ(&t.Field("MEMO"), &t.Field(3));
}

// ---- what reaches the descriptor

TEST_F(Table, KeysAreTranslatedFieldsMustResolve)
{
    t.AddAlias("n", "name");
    // Key rule: an external name gives its field, any other name goes on as given.
    t.DefineKey("n");
    // Argument 3 of the library call is the field number, 0 for NAME and 2 for GRP, which proves
    // that the alias was translated before the call.
    EXPECT_EQ(fake.LastCall(KvEntry::DefineKey).Int(3), 0);
    EXPECT_EQ(t.GetKeyName(), "N"); // the external name of the key field
    t.DefineKey("grp");
    EXPECT_EQ(fake.LastCall(KvEntry::DefineKey).Int(3), 2);
    // A name unknown to the object is passed on unchanged, so the error carries it in small
    // letters. The field rule further down folds it instead.
    ExpectDbError([&] { t.DefineKey("nosuch"); }, 2003, { "USERS", "nosuch" });
    t.DefineKey("byName");
    EXPECT_EQ(t.GetKeyName(), "BYNAME"); // not a field of the object
    EXPECT_TRUE(t.IsCompoundKey("byname"));
    EXPECT_TRUE(t.IsKeyComponent("byname", "name"));
    EXPECT_FALSE(t.IsCompoundKey("n"));
    EXPECT_TRUE(t.IsUniqueKey("id"));
    EXPECT_EQ(t.GetUniqueKeyName(), "ID");
    EXPECT_TRUE(t.IsUniqueKeyField("ID"));
    EXPECT_FALSE(t.IsUniqueKeyField("n"));

    // The old entry must be gone after the call, so the list is filled anew and not added to.
    StrVector out { "stale" };
    t.KeyFieldNames("byname", out);
    EXPECT_EQ(Names(out), (std::vector<std::string> { "N", "ID" }));
    // For a key that is a single field KeyFieldNames gives an empty list, whereas GetKeyComponents
    // gives the field itself. Both give external names.
    t.KeyFieldNames("n", out);
    EXPECT_TRUE(out.empty());
    t.GetKeyComponents("n", out);
    EXPECT_EQ(Names(out), (std::vector<std::string> { "N" }));
    t.GetKeyComponents("byname", out);
    EXPECT_EQ(Names(out), (std::vector<std::string> { "N", "ID" }));

    // Field rule: the name must reach a field of the object.
    ExpectDbError([&] { t.SortList("name", false); }, 2003, { "USERS", "NAME" }, kModule);
    // A group is in the dictionary but is no field of the object, so the field rule refuses it.
    ExpectDbError([&] { t.Aggregate("g", 0); }, 2003, { "USERS", "G" }, kModule);
    ExpectDbError([&] { t.LocateInList("nosuch", "1", 0); }, 2003, { "USERS", "NOSUCH" }, kModule);
}

TEST_F(Table, FindByKeyReadsTheRecordAndAliasesCount)
{
    t.AddAlias("azon", "id");
    // The value to search for is put into the record buffer first, and the search takes it from
    // there.
    t.Field("azon").SetLong(8);
    fake.QueueReply(KvEntry::FindRec, FakeReply().WithFill(Rec("Kiss", 8, 3)));
    ASSERT_TRUE(t.FindByKey("AZON"));
    EXPECT_EQ(fake.LastCall(KvEntry::DefineKey).Int(3), 1);
    EXPECT_EQ(fake.LastCall(KvEntry::FindRec).Int(2), 10000);
    // The bytes handed to the library hold only the key value 8. Name and group are still zero
    // because the reply had not been written into the buffer yet.
    EXPECT_EQ(fake.LastCall(KvEntry::FindRec).BytesAt(4), Rec("", 8, 0));
    EXPECT_EQ(t.Field("name").GetText(), "Kiss");
    EXPECT_EQ(t.Field("grp").GetShort(), 3);
    // A record found by key becomes a list of one record.
    EXPECT_EQ(t.GetListCount(), 1);

    // Code 10002 from the library means not found. It is returned as false without an error, and
    // the list of the earlier search is emptied.
    fake.QueueResult(KvEntry::FindRec, 10002);
    EXPECT_FALSE(t.FindByKey("id"));
    EXPECT_TRUE(t.IsListEmpty());
}

TEST_F(Table, FindListThenListNextVisitsEveryRecordOnce)
{
    const Bytes all = Rec("a", 1, 1) + Rec("b", 2, 1) + Rec("c", 3, 2);
    fake.QueueReply(KvEntry::GetAllRec, FakeReply().WithBlock(all));
    ASSERT_TRUE(t.FindList("", DbDesc::kNone));
    // After the search the position is before the first record. That is why a loop that begins
    // with ListNext does not skip record 0.
    EXPECT_EQ(t.GetListIndex(), -1);
    EXPECT_EQ(t.GetListCount(), 3);
    std::vector<int32_t> seen;
    while (t.ListNext())
        seen.push_back(t.Field("id").GetLong());
    EXPECT_EQ(seen, (std::vector<int32_t> { 1, 2, 3 }));
    // Running past the end clears the record buffer, so nothing of the last record can be taken
    // for a current one.
    EXPECT_EQ(Buffer(d), Bytes(kSize, '\0'));
    EXPECT_FALSE(t.ListNext());

    // Past the end there is no current record: StoreInList writes nothing.
    t.Field("id").SetLong(99);
    EXPECT_FALSE(t.StoreInList(false));
    // The argument chooses how the missing current record is reported: false returns false, true
    // throws 10002.
    ExpectDbError([&] { t.StoreInList(true); }, 10002, { "USERS" });
    EXPECT_EQ(d.GetList("users").data, std::vector<uint8_t>(all.begin(), all.end()));

    // Inside the list it writes over the current record.
    ASSERT_TRUE(t.GoTo(1));
    t.Field("name").SetText("bee");
    EXPECT_TRUE(t.StoreInList(true));
    // Moving to record 0 and back loads the buffer from the list again. Without that the next
    // check would just read the text that the test itself put into the buffer.
    ASSERT_TRUE(t.SetListIndex(0));
    ASSERT_TRUE(t.SetListIndex(1));
    EXPECT_EQ(t.Field("name").GetText(), "bee");
    EXPECT_EQ(t.GetListCount(), 3);
}

TEST_F(Table, ListToolsTranslateTheirFields)
{
    t.AddAlias("n", "name");
    const Bytes all = Rec("b", 2, 1) + Rec("a", 1, 1) + Rec("c", 3, 2);
    t.SetListData(all.data(), static_cast<int32_t>(all.size()));
    // A list that is set from data stands on its first record, unlike one from a search, which
    // stands before it.
    EXPECT_EQ(t.GetListIndex(), 0);
    t.SortList("n", false);
    // The sort field is given by its own name although the call used the alias.
    EXPECT_EQ(t.GetSortField(), "NAME");
    // The records were set as b, a, c and are now a, b, c, so "c" is found at index 2.
    EXPECT_EQ(t.LocateInList("N", "c", 0), 2);
    EXPECT_TRUE(t.LocateAndSetCurrentMulti({ { "n", "a" }, { "grp", "1" } }, 0));
    EXPECT_EQ(t.GetListIndex(), 0);
    // Operation 1 adds up the field, 2 + 1 + 3 = 6, and operation 0 with "*" counts the records.
    EXPECT_EQ(t.Aggregate("id", 1), "6");
    EXPECT_EQ(t.Aggregate("*", 0), "3");
    StrVector texts;
    t.GetFieldTexts({ "n", "id" }, texts);
    EXPECT_EQ(Names(texts), (std::vector<std::string> { "a", "1" }));
    // This returns the index of the record it removed, here c at 2. RemoveAllMatches returns how
    // many it removed, here a and b.
    EXPECT_EQ(t.RemoveFirstMatch("grp", "2", 0), 2);
    EXPECT_EQ(t.RemoveAllMatches("grp", "1", 0), 2);
    EXPECT_TRUE(t.IsListEmpty());
    EXPECT_TRUE(t.FillListFromValues("n", { "x", "y" }));
    // The two fill calls add to the list: two records from the values and one from the column make
    // 3.
    EXPECT_TRUE(t.FillListFromColumns({ { "id", { "7" } } }));
    EXPECT_EQ(t.GetListCount(), 3);
    t.AppendBufferToList();
    EXPECT_EQ(t.GetListCount(), 4);
    EXPECT_TRUE(t.DiscardList());
    EXPECT_EQ(t.GetListCount(), 0);
    EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(Table, IsListEmptyAsksThroughTheVirtualTable)
{
    struct Counting : RdmTable {
        using RdmTable::RdmTable;
        // The real list is empty, so IsListEmpty can be false only if it asks this override. A
        // direct look at the list would give true.
        int32_t GetListCount() override { return 7; }
    };
    Counting c(d, "users");
    EXPECT_EQ(c.GetListCount(), 7);
    EXPECT_FALSE(c.IsListEmpty());
    RdmTable& base = c;
    EXPECT_FALSE(base.IsListEmpty());
}

TEST_F(Table, RecordCallsAndCountersGoToTheTable)
{
    struct Case {
        const char* what;
        KvEntry entry;
        std::function<void()> call;
        int32_t recTypeArg; // argument index of the record type, -1 none
    };
    const Case cases[] = {
        { "Move", KvEntry::LastRec, [&] { t.Move(DbDesc::kLast); }, 2 },
        { "Insert", KvEntry::NewRec, [&] { t.Insert(); }, 2 },
        { "Modify", KvEntry::ModRec, [&] { t.Modify(false); }, 2 },
        { "Delete", KvEntry::DelRec, [&] { t.Delete(false); }, 2 },
        { "ReadCurrent", KvEntry::ReadCurrentRec, [&] { t.ReadCurrent(false); }, 2 },
        { "Truncate", KvEntry::TruncateFile, [&] { t.Truncate(); }, -1 },
        { "GetCount", KvEntry::GetCount, [&] { t.GetCount(); }, 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The recorded calls are cleared for each case, so the count of 1 below belongs to this
        // call alone.
        fake.ClearCalls();
        fake.QueueReply(c.entry, FakeReply().WithBlock(Rec("r", 1, 1)));
        c.call();
        ASSERT_EQ(fake.CountOf(c.entry), 1);
        // The call recorded for Truncate has no record type to compare, which the -1 in its case
        // says.
        if (c.recTypeArg >= 0) {
            EXPECT_EQ(fake.LastCall(c.entry).Int(static_cast<std::size_t>(c.recTypeArg)), 10000);
        }
    }
    fake.QueueReply(KvEntry::GetNextId, FakeReply().WithValues({ 17 }));
    EXPECT_EQ(t.GetNextId(), 17);
    EXPECT_EQ(fake.LastCall(KvEntry::GetNextId).Text(1), "MYDB_users_NextID");
    t.SetNextIdName("ctr");
    // The returned number does not matter here. Only the counter name that reaches the library is
    // checked.
    t.GetNextId();
    EXPECT_EQ(fake.LastCall(KvEntry::GetNextId).Text(1), "ctr");
}

// ---- bookmarks and cursors

TEST_F(Table, BookmarksByName)
{
    // This reply stays in force for later creations, while a queued reply, as used below, is taken
    // by one call.
    fake.SetReply(KvEntry::BookmarkCreate, FakeReply().WithValues({ 21 }));
    t.CreateBookmark("here");
    ExpectDbError([&] { t.CreateBookmark("here"); }, 2036, { "here" }, kModule);
    // The name already in use was refused before the library was asked, so no second server
    // bookmark came into being.
    EXPECT_EQ(fake.CountOf(KvEntry::BookmarkCreate), 1);

    fake.QueueReply(KvEntry::BookmarkCreate, FakeReply().WithCode(10002));
    ExpectDbError([&] { t.CreateBookmark("none"); }, 10002, { "none" }, kModule);
    // A failed creation must not leave the name behind, so the table does not know it and answers
    // with 2034.
    ExpectDbError([&] { t.BookmarkOp0("none"); }, 2034, { "none" }, kModule);

    EXPECT_TRUE(t.BookmarkOp1("here"));
    EXPECT_EQ(fake.LastCall(KvEntry::BookmarkOperation).Int(1), 21);
    EXPECT_EQ(fake.LastCall(KvEntry::BookmarkOperation).Int(2), 1);
    fake.QueueResult(KvEntry::BookmarkOperation, 10029);
    ExpectDbError([&] { t.BookmarkOp0("here"); }, 10029, { "here" }, kModule);

    // Copies of the table share the server bookmark; the last one drops it.
    {
        RdmTable copy(t);
        EXPECT_TRUE(t.DropBookmark("here"));
        EXPECT_FALSE(t.DropBookmark("here"));
        // Dropping the name takes away this table's hold only. The copy still has one, so the
        // server bookmark remains and can be used.
        EXPECT_EQ(fake.CountOf(KvEntry::BookmarkDrop), 0);
        EXPECT_TRUE(copy.BookmarkOp0("here"));
    }
    // The end of the copy released the last hold, which sends exactly one drop with the bookmark's
    // number 21.
    ASSERT_EQ(fake.CountOf(KvEntry::BookmarkDrop), 1);
    EXPECT_EQ(fake.LastCall(KvEntry::BookmarkDrop).Int(1), 21);
}

TEST_F(Table, CursorsKeepTheTablesKey)
{
    t.AddAlias("n", "name");
    EXPECT_TRUE(t.CreateCursor("byName", "n"));
    ExpectDbError([&] { t.CreateCursor("byName", "id"); }, 2038, { "byName" }, kModule);
    ExpectDbError([&] { t.CursorOperation("other", 0); }, 2037, { "other" }, kModule);
    // The table keeps the cursor as a name and a key field. The library's own cursor entry is not
    // used, and moving the cursor turns into FirstRec and NextRec calls under the cursor's key.
    EXPECT_EQ(fake.CountOf(KvEntry::CursorCreate), 0);

    t.DefineKey("id");
    fake.QueueReply(KvEntry::FirstRec, FakeReply().WithBlock(Rec("a", 1, 1)));
    EXPECT_TRUE(t.CursorOperation("byName", DbDesc::kFirst));
    EXPECT_EQ(t.Field("n").GetText(), "a");
    fake.QueueReply(KvEntry::NextRec, FakeReply().WithCode(10002));
    EXPECT_FALSE(t.CursorOperation("byName", DbDesc::kNext));
    // The table's key has to be back even though the last move found no record.
    EXPECT_EQ(t.GetKeyName(), "ID");
    std::vector<int32_t> keys;
    for (const kvotest::FakeCall& c : fake.CallsOf(KvEntry::DefineKey))
        keys.push_back(c.Int(3));
    // Field number 1 is the table's own DefineKey for ID. Each of the two moves then sets 0 for
    // the cursor's NAME and restores 1, which gives 1, 0, 1, 0, 1.
    EXPECT_EQ(keys, (std::vector<int32_t> { 1, 0, 1, 0, 1 }));

    EXPECT_TRUE(t.DropCursor("byName"));
    EXPECT_FALSE(t.DropCursor("byName"));
}

TEST_F(Table, RebindMovesFieldsToAnotherDescriptor)
{
    t.AddAlias("n", "name");
    t.AddField(RdmFld("USERS", "memo", 'c', 20, false));
    t.Field("memo").SetText("kept");
    EXPECT_TRUE(t.CreateCursor("c", "id"));
    // The copied descriptor has a record buffer of its own, so a write through the rebound table
    // must appear there and not in d.
    DbDesc other(d);
    RdmTable copy(t);
    copy.Rebind(other);
    EXPECT_EQ(copy.GetDesc(), &other);
    copy.Field("n").SetText("there");
    EXPECT_EQ(other.GetFieldText("users", "name"), "there");
    EXPECT_EQ(d.GetFieldText("users", "name"), "");
    // A detached field has no place in a descriptor, so rebinding carries it over with its value.
    EXPECT_EQ(copy.Field("memo").GetText(), "kept");

    // A descriptor without the table: nothing changes.
    kvotest::ImageBuilder b;
    b.Record("else").Field("a", 'l', 4);
    const std::vector<uint8_t> image = b.Build();
    DbDesc foreign;
    foreign.Init(image.data(), image.size(), "x", 1);
    // USERS is looked up in the new descriptor before the object is changed, so after the error it
    // is still bound to the earlier one.
    ExpectDbError([&] { copy.Rebind(foreign); }, 2002, { "X", "USERS" }, kModule);
    EXPECT_EQ(copy.GetDesc(), &other);
}

} // namespace
