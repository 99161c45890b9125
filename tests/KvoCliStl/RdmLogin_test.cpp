// The log-in dialog's logic on a recording view: what it shows, how it preselects the
// database, when OK is enabled, the limits of the credentials, and what a run leaves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvoCliStl/RdmLogin.h"
#include "support/FakeLoginView.h"

using namespace rdmlogin;
using kvotest::FakeLoginView;

namespace {

StrVector List(std::initializer_list<std::string> names)
{
    StrVector v;
    for (const std::string& n : names)
        v.Append(n);
    return v;
}

// Copies into a standard vector so that EXPECT_EQ can compare the list with a braced literal and
// print both when they differ.
std::vector<std::string> Items(const StrVector& v)
{
    return std::vector<std::string>(v.begin(), v.end());
}

// The view is declared before the login because members are initialised in that order and the
// login is bound to the view on construction.
struct Dialog {
    FakeLoginView view;
    TRdmLogin login { view };

    Dialog(const std::string& user, const std::string& password, const std::string& database,
        const StrVector& list, bool listEnabled = true)
    {
        login.SetUser(user);
        login.SetPassword(password);
        login.SetDatabase(database);
        login.SetDatabases(list);
        // The six empty arguments replace no text, so the defaults stay and the call only sets
        // whether the list is enabled.
        login.SetTexts({}, {}, {}, {}, {}, {}, listEnabled);
    }
    // Runs with one script; gives Run's result.
    bool Run(FakeLoginView::Script script = nullptr)
    {
        // An empty script is not queued, so the run then uses whatever the view already holds.
        if (script)
            view.scripts.push_back(std::move(script));
        return login.Run();
    }
};

TEST(RdmLogin, DefaultTextsAndTheirReplacement)
{
    TRdmLogin login;
    EXPECT_EQ(login.UserLabel(), "Felhasználó:");
    EXPECT_EQ(login.PasswordLabel(), "Jelszó:");
    EXPECT_EQ(login.DatabaseLabel(), "Adatbázis:");
    EXPECT_EQ(login.OkText(), "Rendben");
    EXPECT_EQ(login.CancelText(), "Mégse");
    EXPECT_EQ(login.Caption(), "Bejelentkezés");
    EXPECT_FALSE(login.ListEnabled());

    // Only the caption given; an empty text counts as absent.
    login.SetTexts(std::nullopt, std::string(), std::nullopt, std::nullopt, std::nullopt, "Belépés", true);
    EXPECT_EQ(login.Caption(), "Belépés");
    EXPECT_EQ(login.UserLabel(), "Felhasználó:");
    EXPECT_EQ(login.PasswordLabel(), "Jelszó:");
    EXPECT_EQ(login.DatabaseLabel(), "Adatbázis:");
    EXPECT_EQ(login.OkText(), "Rendben");
    EXPECT_EQ(login.CancelText(), "Mégse");
    EXPECT_TRUE(login.ListEnabled());
    // An absent argument keeps the current text, not the default one: the caption given by the
    // earlier call survives as the tail of "UPDOCBelépés".
    login.SetTexts("U", "P", "D", "O", "C", std::nullopt, false);
    EXPECT_EQ(login.UserLabel() + login.PasswordLabel() + login.DatabaseLabel() + login.OkText()
            + login.CancelText() + login.Caption(),
        "UPDOCBelépés");
    EXPECT_FALSE(login.ListEnabled());
}

TEST(RdmLogin, InitialisationShowsTheValuesTextsAndSortedUpperCaseList)
{
    Dialog d("JOE", "SECRET", "demo", List({ "prod", "Demo", "árvíz", "devel" }));
    d.login.SetTexts(std::nullopt, std::nullopt, std::nullopt, "Belépés", std::nullopt, "Kérem", true);
    FakeLoginView seen;
    // The view is copied inside the script, while the dialog is up, so the checks below see its
    // state right after initialisation.
    d.Run([&](FakeLoginView& v) { seen = v; });
    EXPECT_EQ(seen.texts[kIdUser], "JOE");
    EXPECT_EQ(seen.texts[kIdPassword], "SECRET");
    EXPECT_EQ(seen.texts[kIdUserLabel], "Felhasználó:");
    EXPECT_EQ(seen.texts[kIdPasswordLabel], "Jelszó:");
    EXPECT_EQ(seen.texts[kIdDatabaseLabel], "Adatbázis:");
    EXPECT_EQ(seen.texts[kIdOk], "Belépés");
    EXPECT_EQ(seen.texts[kIdCancel], "Mégse");
    EXPECT_EQ(seen.caption, "Kérem");
    for (int32_t id : { kIdUser, kIdPassword }) {
        // Both limits hold at once, whichever is reached first: fifteen two-byte letters take 30
        // bytes and fit, while an eighth four-byte character would make 32 bytes and is over with
        // only eight characters.
        EXPECT_EQ(seen.limits[id].characters, 15) << id;
        EXPECT_EQ(seen.limits[id].bytes, 31) << id;
    }
    // The order is that of the UTF-8 bytes: Á starts with 0xC3, above every ASCII letter, so ÁRVÍZ
    // comes after PROD.
    EXPECT_EQ(seen.entries, (std::vector<std::string> { "DEMO", "DEVEL", "PROD", "ÁRVÍZ" }));
    // The list itself is upper-cased.
    EXPECT_EQ(Items(d.login.GetDatabases()), (std::vector<std::string> { "PROD", "DEMO", "ÁRVÍZ", "DEVEL" }));
    // The selection counts in the sorted list: "demo" matches the second name given, but DEMO is
    // entry 0 once sorted.
    EXPECT_EQ(seen.selection, 0);
    EXPECT_TRUE(seen.enabled[kIdOk]);
    EXPECT_TRUE(seen.enabled[kIdDatabase]);
}

TEST(RdmLogin, PreselectionMakesTheEntryTheDatabaseName)
{
    struct Case {
        const char* database;
        int32_t selection; // in the sorted list DEMO, DEVEL, PROD
        const char* after; // the database name the run leaves (cancelled)
    };
    // The match goes one way, from the database name to the start of an entry, without regard to
    // case. "de" fits both DEMO and DEVEL and takes the first in sorted order; "demox" is longer
    // than DEMO and so fits nothing.
    const Case cases[] = {
        { "de", 0, "DEMO" }, // a prefix: the first entry that begins with it
        { "dev", 1, "DEVEL" },
        { "Prod", 2, "PROD" },
        { "test", -1, "test" }, // no entry: the name stays, nothing selected
        { "demox", -1, "demox" },
    };
    for (const Case& c : cases) {
        Dialog d("JOE", "PW", c.database, List({ "prod", "demo", "devel" }));
        // Neither an index nor the -1 of no selection, so a script that never ran fails every
        // case.
        int32_t selection = -2;
        d.Run([&](FakeLoginView& v) { selection = v.selection; });
        EXPECT_EQ(selection, c.selection) << c.database;
        // The script presses nothing and the run still changes the name: preselection itself
        // stores the matched entry, without waiting for OK.
        EXPECT_EQ(d.login.GetDatabase(), c.after) << c.database;
    }
}

TEST(RdmLogin, OkNeedsUserPasswordAndAChosenDatabase)
{
    struct Case {
        const char* what;
        const char* user;
        const char* password;
        const char* database;
        bool okAtStart;
    };
    const Case cases[] = {
        { "all given, entry found", "JOE", "PW", "DEMO", true },
        { "no user", "", "PW", "DEMO", false },
        { "no password", "JOE", "", "DEMO", false },
        { "no matching entry", "JOE", "PW", "NONE", false },
    };
    for (const Case& c : cases) {
        Dialog d(c.user, c.password, c.database, List({ "DEMO" }));
        bool ok = false;
        d.Run([&](FakeLoginView& v) { ok = v.enabled[kIdOk]; });
        EXPECT_EQ(ok, c.okAtStart) << c.what;
    }

    // Without a matching entry typing does not enable OK; picking an entry does.
    Dialog d("", "PW", "NONE", List({ "DEMO", "PROD" }));
    // One value after each step: the user typed but no entry chosen gives false, PROD chosen gives
    // true, the password cleared gives false, a new password gives true.
    std::vector<bool> ok;
    const bool confirmed = d.Run([&](FakeLoginView& v) {
        v.Type(kIdUser, "joe");
        ok.push_back(v.enabled[kIdOk]);
        v.Select(1);
        ok.push_back(v.enabled[kIdOk]);
        v.Clear(kIdPassword);
        ok.push_back(v.enabled[kIdOk]);
        v.Type(kIdPassword, "x");
        ok.push_back(v.enabled[kIdOk]);
        v.Press(kIdOk);
    });
    EXPECT_EQ(ok, (std::vector<bool> { false, true, false, true }));
    EXPECT_TRUE(confirmed);
    EXPECT_EQ(d.login.GetUser(), "JOE");
    EXPECT_EQ(d.login.GetPassword(), "X");
    EXPECT_EQ(d.login.GetDatabase(), "PROD");
}

TEST(RdmLogin, LockedListShowsThePreselectedDatabase)
{
    Dialog d("JOE", "PW", "prod", List({ "DEMO", "PROD" }), false);
    // Starts as the opposite of the expected value, so the check passes only if the script really
    // read the view.
    bool comboEnabled = true;
    const bool confirmed = d.Run([&](FakeLoginView& v) {
        comboEnabled = v.enabled[kIdDatabase];
        v.Select(0); // refused: the list is locked
        // OK is enabled here although the list is locked, because the preselected entry counts as
        // the chosen database.
        v.Press(kIdOk);
    });
    EXPECT_FALSE(comboEnabled);
    EXPECT_TRUE(confirmed);
    EXPECT_EQ(d.login.GetDatabase(), "PROD");
}

TEST(RdmLogin, TypedCredentialsAreUpperCaseAndHeldToTheLimits)
{
    struct Case {
        const char* what;
        std::string typed;
        std::string kept;
        int refused;
    };
    // Fifteen letters of two bytes each, 30 bytes in all; the upper-case form below has the same
    // length, so the conversion does not move the text across the byte limit.
    const std::string o15 = [] {
        std::string s;
        for (int i = 0; i < 15; ++i)
            s += "ő";
        return s;
    }();
    const std::string O15 = [] {
        std::string s;
        for (int i = 0; i < 15; ++i)
            s += "Ő";
        return s;
    }();
    // In the third case the added x would bring the text to exactly 31 bytes, so it is the
    // character limit that refuses it. In the last, seven characters take 28 bytes and the eighth
    // would need 32, so the byte limit refuses it.
    const Case cases[] = {
        { "lower case", "joe", "JOE", 0 },
        { "16th character", "abcdefghijklmnop", "ABCDEFGHIJKLMNO", 1 },
        { "15 two-byte letters fit", o15 + "x", O15, 1 },
        { "bytes: 4-byte characters", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
                                      "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
            std::string("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
                        "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"),
            1 },
    };
    for (const Case& c : cases) {
        for (int32_t id : { kIdUser, kIdPassword }) {
            Dialog d("", "", "DEMO", List({ "DEMO" }));
            int refused = -1;
            d.Run([&](FakeLoginView& v) {
                v.Type(id, c.typed);
                refused = v.refused;
            });
            // OK is not pressed, and with one credential empty it could not be; the typed text
            // reaches the login object all the same.
            EXPECT_EQ(id == kIdUser ? d.login.GetUser() : d.login.GetPassword(), c.kept) << c.what;
            EXPECT_EQ(refused, c.refused) << c.what;
        }
    }
}

TEST(RdmLogin, TextsAreReadWhole)
{
    // A given user name beyond the typing limit is shown whole and comes back whole once
    // the user edits it; a long entry becomes the database name whole.
    const std::string longUser(120, 'U');
    const std::string longEntry(150, 'D');
    // "D" is a prefix of the long entry, so that entry is preselected.
    Dialog d(longUser, "PW", "D", List({ longEntry }));
    std::string shown;
    const bool confirmed = d.Run([&](FakeLoginView& v) {
        shown = v.texts[kIdUser];
        // Removing one character from 120 leaves 119, still far above the typing limit: an edit
        // does not cut a given text down to 15.
        v.Backspace(kIdUser);
        v.Clear(kIdPassword);
        v.Type(kIdPassword, "pw2");
        v.Select(0);
        v.Press(kIdOk);
    });
    EXPECT_EQ(shown, longUser);
    EXPECT_TRUE(confirmed);
    EXPECT_EQ(d.login.GetDatabase(), longEntry);
    EXPECT_EQ(d.login.GetPassword(), "PW2");
    EXPECT_EQ(d.login.GetUser(), std::string(119, 'U'));
}

TEST(RdmLogin, RunResults)
{
    struct Case {
        const char* what;
        FakeLoginView::Script script;
        bool result;
    };
    // In the last case clearing the user disables OK, so the press has no effect and the run ends
    // unconfirmed, as with Cancel.
    const Case cases[] = {
        { "OK", [](FakeLoginView& v) { v.Press(kIdOk); }, true },
        { "Cancel", [](FakeLoginView& v) { v.Press(kIdCancel); }, false },
        { "Escape", [](FakeLoginView& v) { v.Escape(); }, false },
        { "OK while disabled", [](FakeLoginView& v) { v.Clear(kIdUser); v.Press(kIdOk); }, false },
    };
    for (const Case& c : cases) {
        Dialog d("JOE", "PW", "DEMO", List({ "DEMO" }));
        EXPECT_EQ(d.Run(c.script), c.result) << c.what;
    }

    Dialog failing("JOE", "PW", "DEMO", List({ "DEMO" }));
    // The script would confirm the dialog, so the false result can only come from the view failing
    // to create it.
    failing.view.cannotCreate = true;
    EXPECT_FALSE(failing.Run([](FakeLoginView& v) { v.Press(kIdOk); }));
}

TEST(RdmLogin, TheProcessWideViewServesDialogsWithoutOne)
{
    TRdmLogin login;
    login.SetUser("JOE");
    login.SetPassword("PW");
    login.SetDatabase("DEMO");
    login.SetDatabases(List({ "DEMO" }));
    EXPECT_FALSE(login.Run()) << "no view installed";

    FakeLoginView view;
    view.scripts.push_back([](FakeLoginView& v) { v.Press(kIdOk); });
    // Declared after the view, so it is destroyed first, while the view still exists.
    ScopedLoginView installed(view);
    // The same login object that failed above now succeeds, so the installed view is looked up at
    // each run and not fixed at construction.
    EXPECT_TRUE(login.Run());
    EXPECT_EQ(view.runs, 1);
}

} // namespace
