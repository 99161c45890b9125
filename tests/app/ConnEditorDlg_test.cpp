// The connection editor's logic on a fake view: no widgets, the hive in memory or in a
// temporary file, the error box on the recording dialog kit.

#include "ConnEditorDlg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ConnEditorApp.h"
#include "KvoUtils/KvoMsgBox.h"
#include "platform/DialogKitRecording.h"
#include "support/FakeLoginView.h"
#include "support/TempHive.h"
#include "support/TempServer.h"

using namespace conneditor;
using kvotest::HiveKind;
using kvotest::TempHive;
using kvotest::TestConnection;

namespace {

const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

// Gives a case-blind sort key: as raw bytes "B" comes before "a", folded it comes after. The cast
// to unsigned char is needed because toupper is undefined for a negative char, and UTF-8 bytes
// above 0x7F can be negative.
std::string Folded(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A dialog layer in memory. Like a classic dialog manager it reports every change of an
// edit's text, set by the program or typed, and no selection the program makes.
class FakeView final : public ConnEditorView {
public:
    // A limit of -1 means that none has been set, and Type then lets any length through. The unit
    // decides how Type measures the text against the limit.
    struct EditState {
        std::string text;
        int32_t limit = -1;
        LimitUnit unit = LimitUnit::Bytes;
    };

    // Runs in place of the user once the dialog is initialised.
    std::function<void(FakeView&)> script;
    // Makes ComboGetText throw, to see that foreign exceptions pass the guard.
    bool comboThrows = false;

    // Set only while RunModal runs. The user actions and SetEditText call through it unchecked, so
    // they may be used from the script or during OnInitDialog, but not before or after the run.
    ConnEditorHandler* handler = nullptr;
    bool running = false;
    // Tells a dialog closed by EndDialog from a script that simply ran out. In the second case
    // RunModal returns 0, and tests check this flag to see that a refused Save left the dialog
    // open.
    bool ended = false;
    int32_t result = 0;
    int runs = 0;
    std::vector<std::string> entries;
    int32_t selection = -1;
    // The known controls are entered up front and looked up with at(), so a call with an unknown
    // id throws std::out_of_range instead of quietly creating a new edit or button.
    std::map<int32_t, EditState> edits { { kIdServer, {} }, { kIdService, {} }, { kIdTimeout, {} } };
    std::map<int32_t, bool> enabled { { kIdOk, true }, { kIdCancel, true }, { kIdTest, true } };
    // One entry for each report, with the control and the limit it was told. RunModal does not
    // empty the list, so a test that runs the dialog twice has to clear it itself.
    std::vector<std::pair<int32_t, int32_t>> tooLong;
    std::vector<std::string> hints;
    DlgIcon* bigIcon = nullptr;
    DlgIcon* smallIcon = nullptr;
    bool minimized = false;
    std::vector<DlgIcon*> drawnIcons;
    int programIcon = 0; // its address is the icon handle

    // User actions.
    void Select(int32_t index)
    {
        // The selection changes before the handler is told, because the handler reads the chosen
        // name back through ComboGetText. ComboSetCurSel, the program's own way to select, sends
        // no notification.
        selection = index;
        handler->OnSelChange(kIdConnection);
    }
    // Types text at the end of the edit, one character at a time, as the limit allows.
    void Type(int32_t id, const std::string& text)
    {
        // Each round takes one UTF-8 character: a lead byte and the continuation bytes (10xxxxxx)
        // behind it. "ő" is thus added as two bytes with a single change notification, and the
        // handler does not see half a letter.
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = 1;
            while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80)
                ++n;
            EditState& e = edits.at(id);
            const std::string next = e.text + text.substr(i, n);
            // Typing stops at the first character that does not fit, with no notification for it.
            // With a limit of 5, "123456" leaves "12345" in the edit after five notifications.
            if (e.limit >= 0 && Size(next, e.unit) > static_cast<std::size_t>(e.limit))
                return;
            e.text = next;
            handler->OnEditChange(id);
            i += n;
        }
    }
    static std::size_t Size(const std::string& text, LimitUnit unit)
    {
        // For the character unit, only bytes that are not UTF-8 continuation bytes are counted.
        // "12őűé" is 8 bytes but 5 characters, so it fits a limit of 5 characters and would not
        // fit one of 5 bytes.
        if (unit == LimitUnit::Bytes)
            return text.size();
        return static_cast<std::size_t>(std::count_if(
            text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    }
    void Clear(int32_t id)
    {
        edits.at(id).text.clear();
        handler->OnEditChange(id);
    }
    // The text changes at once, bypassing the limit (a program or a paste would).
    void Replace(int32_t id, const std::string& text)
    {
        edits.at(id).text = text;
        handler->OnEditChange(id);
    }
    // A button click reaches the handler only when the button is enabled.
    void Press(int32_t id)
    {
        // A click on a disabled button is dropped without a trace. A test that wants to see the
        // handler itself refuse must call OnOK on the dialog directly.
        if (!enabled.at(id))
            return;
        if (id == kIdOk)
            handler->OnOK();
        else if (id == kIdTest)
            handler->OnTest();
        else
            handler->OnCancel();
    }
    const std::string& Text(int32_t id) const { return edits.at(id).text; }

    // ConnEditorView
    int32_t RunModal(ConnEditorHandler& h) override
    {
        handler = &h;
        ++runs;
        ended = false;
        result = 0;
        running = true;
        // The handler has to be in place before this call: loading the first connection sets the
        // edit texts, and SetEditText reports each of them back to the handler at once.
        EXPECT_TRUE(h.OnInitDialog());
        if (!ended && script)
            script(*this);
        running = false;
        // The dialog object may be gone once the run is over, so the pointer is dropped. The
        // texts, buttons and reports stay in the view for the test to look at afterwards.
        handler = nullptr;
        return ended ? result : 0;
    }
    void EndDialog(int32_t r) override
    {
        // Only records the end. The rest of the script still runs, since RunModal looks at the
        // flag before the script starts and again after it returns.
        ended = true;
        result = r;
    }
    void ComboResetContent(int32_t id) override
    {
        EXPECT_EQ(id, kIdConnection);
        entries.clear();
        selection = -1;
    }
    void ComboAddString(int32_t id, const std::string& text) override
    {
        EXPECT_EQ(id, kIdConnection);
        // Keeps the entries in case-blind order however they are added, with equal names in order
        // of arrival. The selection index is not moved, so the caller has to select after filling
        // the list.
        const auto at = std::upper_bound(entries.begin(), entries.end(), text,
            [](const std::string& a, const std::string& b) { return Folded(a) < Folded(b); });
        entries.insert(at, text);
    }
    int32_t ComboGetCount(int32_t) const override { return static_cast<int32_t>(entries.size()); }
    void ComboSetCurSel(int32_t, int32_t index) override
    {
        // An index outside the list clears the selection. Selecting entry 0 of an empty list
        // therefore leaves -1, which is what the test without connections expects.
        selection = index >= 0 && index < static_cast<int32_t>(entries.size()) ? index : -1;
    }
    std::string ComboGetText(int32_t) const override
    {
        if (comboThrows)
            throw std::runtime_error("not ours");
        return selection < 0 ? std::string() : entries[static_cast<std::size_t>(selection)];
    }
    void SetEditText(int32_t id, const std::string& text) override
    {
        // The text is stored before the notification, so the handler reads the new text from
        // inside it. The limit is not applied here: a stored time-out of 100000 appears whole in
        // an edit limited to 5 characters.
        edits.at(id).text = text;
        handler->OnEditChange(id);
    }
    std::string GetEditText(int32_t id) const override { return edits.at(id).text; }
    void LimitEditText(int32_t id, int32_t limit, LimitUnit unit) override
    {
        edits.at(id).limit = limit;
        edits.at(id).unit = unit;
    }
    void ReportTooLong(int32_t id, int32_t limit) override { tooLong.emplace_back(id, limit); }
    void ShowHint(const std::string& text) override { hints.push_back(text); }
    void EnableButton(int32_t id, bool enable) override { enabled.at(id) = enable; }
    bool IsButtonEnabled(int32_t id) const override { return enabled.at(id); }
    DlgIcon* LoadProgramIcon(int32_t resourceId) override
    {
        // The handle is only an address to compare; nothing in the view reads through it. Any
        // other resource id gives null, so a wrong id shows up as a missing icon.
        return resourceId == kIconId ? reinterpret_cast<DlgIcon*>(&programIcon) : nullptr;
    }
    void SetIcon(DlgIcon* icon, bool big) override { (big ? bigIcon : smallIcon) = icon; }
    bool IsMinimized() const override { return minimized; }
    void DrawIconCentred(DlgIcon* icon) override { drawnIcons.push_back(icon); }
    DlgFontDesc DialogFont() const override
    {
        // Values a default description would hardly hold, so the error box test can tell that the
        // face and the charset come from the dialog's font while the height and the weight are the
        // box's own.
        DlgFontDesc desc;
        desc.face = "Fake Sans";
        desc.height = -11;
        desc.charset = 238;
        return desc;
    }
};

// One error box as the user saw it.
struct ShownBox {
    std::string title;
    std::string main;
    std::string details;
    DlgFontDesc mainFont;
    DlgColor mainColor = 0;
    bool topmost = false;
    std::vector<int32_t> buttons;
};

TestConnection Conn(std::string name, std::string service, std::string server, int32_t timeout)
{
    TestConnection c;
    c.name = std::move(name);
    c.service = std::move(service);
    c.server = std::move(server);
    c.timeout = timeout;
    return c;
}

// Each test gets its own recording kit, view and list of boxes. A test builds a hive, passes Run a
// script that plays the user, and afterwards compares the hive, the view's records and the boxes
// with what it expects.
class ConnEditorTest : public ::testing::Test {
protected:
    ConnEditorTest()
        : scope_(kit_)
    {
        // Every box is looked at, its details opened, and closed with its focused button.
        kit_.script = [this](RecordingDialogKit& kit, DlgWindow* dialog) {
            // The kit runs this for each dialog opened on it, so boxes grows in the order the user
            // would have seen them. Tests that run the editor several times either clear the list
            // or expect it to stay empty.
            FakeWindow* box = RecordingDialogKit::Window(dialog);
            ShownBox shown;
            shown.title = box->text;
            shown.topmost = box->topmost;
            // The buttons are collected before Details is pressed, so the list shows the box as it
            // first appears.
            for (FakeWindow* child : box->children)
                if (child->kind == FakeWindow::Kind::Button)
                    shown.buttons.push_back(child->id);
            if (FakeWindow* main = RecordingDialogKit::Control(box, kvoutils::kIdMainText)) {
                shown.main = main->text;
                // If the kit does not know the font, mainFont keeps its defaults and the
                // comparisons in the look test fail, rather than the script reading through a null
                // pointer.
                if (const auto* font = kit.Font(main->font))
                    shown.mainFont = font->desc;
                DlgColor background = 0;
                kit.RequestColors(
                    dialog, kvoutils::kIdMainText, CtlColorKind::Static, shown.mainColor, background);
            }
            // The details are read only after this command, because the user sees them only once
            // the box is opened out. If the control is not there, details stays empty.
            kit.Command(dialog, kvoutils::kIdDetails);
            if (FakeWindow* details = RecordingDialogKit::Control(box, kvoutils::kIdDetailsText))
                shown.details = details->text;
            boxes.push_back(shown);
        };
    }

    // Runs the editor on the hive with the user's script.
    int32_t Run(TempHive& hive, std::function<void(FakeView&)> script)
    {
        // The dialog object lives only for this call, and dlg_ points at it only while DoModal
        // runs. What a test needs from the dialog it must ask for inside the script; afterwards
        // the view and the hive remain.
        view.script = std::move(script);
        ConnEditorDlg dlg(view, hive.RegistryPtr());
        dlg_ = &dlg;
        const int32_t result = dlg.DoModal();
        dlg_ = nullptr;
        return result;
    }
    // Valid only inside a script started by Run. Elsewhere dlg_ is null, also in the application
    // test, where the application creates its own dialog.
    ConnEditorDlg& Dlg() { return *dlg_; }

    static uint32_t Dword(const TempHive& hive, const std::string& conn, const char* name)
    {
        // Puts the value together from four little-endian bytes: E2 FF FF FF gives 0xFFFFFFE2,
        // which is -30 seen as unsigned. A missing value or one of another size gives 0xDEADBEEF,
        // so it cannot pass for a stored 0.
        uint32_t type = 0;
        std::string data;
        if (!hive.GetValue(kvotest::ConnectionKey(conn), name, type, data) || data.size() != 4)
            return 0xDEADBEEF;
        return static_cast<uint32_t>(static_cast<unsigned char>(data[0]))
            | static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 8
            | static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 16
            | static_cast<uint32_t>(static_cast<unsigned char>(data[3])) << 24;
    }
    // Cuts at the first NUL, so a stored terminator does not upset the comparison; with no NUL the
    // whole data is returned. A missing value gives "<missing>", which differs from a value that
    // is stored but empty.
    static std::string Text(const TempHive& hive, const std::string& conn, const char* name)
    {
        uint32_t type = 0;
        std::string data;
        if (!hive.GetValue(kvotest::ConnectionKey(conn), name, type, data))
            return "<missing>";
        return data.substr(0, data.find('\0'));
    }

    // The order of the members matters: scope_ is built on kit_, so it must be declared after it.
    // It is then also destroyed first, while the kit still exists.
    RecordingDialogKit kit_;
    ScopedDialogKit scope_;
    FakeView view;
    std::vector<ShownBox> boxes;
    ConnEditorDlg* dlg_ = nullptr;
};

// ---- loading and the Save rule

TEST_F(ConnEditorTest, NoConnectionsShowsAnEmptyDialogWithSaveDisabled)
{
    TempHive hive(HiveKind::Memory);
    // The whole text of the hive is compared before and after, which catches a write to any key
    // and not just to the values a test thinks of.
    const std::string before = hive.Text();
    Run(hive, [&](FakeView& v) {
        EXPECT_TRUE(v.entries.empty());
        EXPECT_EQ(v.selection, -1);
        for (int32_t id : { kIdServer, kIdService, kIdTimeout })
            EXPECT_EQ(v.Text(id), "") << id;
        EXPECT_FALSE(v.enabled.at(kIdOk));
        EXPECT_EQ(v.edits.at(kIdService).limit, 31);
        EXPECT_EQ(v.edits.at(kIdServer).limit, 31);
        EXPECT_EQ(v.edits.at(kIdTimeout).limit, 5);
        // An ASSERT inside a script leaves only the script. RunModal then returns 0 and the checks
        // after Run still take place, so they must hold up when the script was cut short.
        ASSERT_NE(v.bigIcon, nullptr);
        EXPECT_EQ(v.bigIcon, v.smallIcon);
        EXPECT_EQ(Dlg().OnQueryDragIcon(), v.bigIcon);

        // Filled edits still cannot save without a connection, and Save writes nothing.
        v.Type(kIdServer, "srv");
        v.Type(kIdService, "db");
        EXPECT_TRUE(Dlg().Edited());
        EXPECT_FALSE(v.enabled.at(kIdOk));
        // Goes past the disabled button on purpose: the handler must refuse by itself when no
        // connection is selected, and not rely on the button's state.
        Dlg().OnOK();
        EXPECT_FALSE(v.ended);
        v.Press(kIdCancel);
    });
    EXPECT_EQ(hive.Text(), before);
    EXPECT_TRUE(boxes.empty());
    // The dialog tells how connections are created.
    ASSERT_EQ(view.hints.size(), 1u);
    EXPECT_EQ(view.hints[0], EmptyStoreHint());
    EXPECT_NE(view.hints[0].find("velmora set NÉV"), std::string::npos);
}

TEST_F(ConnEditorTest, ConnectionsAreListedSortedAndTheFirstIsShownUnedited)
{
    // Added in the order B, a, with mixed case, so that neither the order of adding nor plain byte
    // order would give the expected list.
    TempHive hive(HiveKind::Memory, { Conn("B", "bdb", "bsrv", 7), Conn("a", "adb", "asrv", -30) });
    Run(hive, [&](FakeView& v) {
        EXPECT_EQ(v.entries, (std::vector<std::string> { "a", "B" }));
        EXPECT_EQ(v.selection, 0);
        EXPECT_EQ(v.Text(kIdServer), "asrv");
        EXPECT_EQ(v.Text(kIdService), "adb");
        EXPECT_EQ(v.Text(kIdTimeout), "-30");
        // The view reports the texts the load put in; the load must not count them as edits.
        EXPECT_FALSE(Dlg().Edited());
        EXPECT_FALSE(v.enabled.at(kIdOk));

        // Type adds at the end, so "-30" becomes "-300", four characters and within the limit of
        // five. The record must follow at once, without waiting for Save.
        v.Type(kIdTimeout, "0");
        EXPECT_TRUE(v.enabled.at(kIdOk));
        EXPECT_EQ(Dlg().Params().timeout.Get(), -300);

        // Another connection: its values, unedited, and the record follows it.
        v.Select(1);
        EXPECT_EQ(v.Text(kIdServer), "bsrv");
        EXPECT_EQ(v.Text(kIdService), "bdb");
        EXPECT_EQ(v.Text(kIdTimeout), "7");
        EXPECT_FALSE(Dlg().Edited());
        EXPECT_FALSE(v.enabled.at(kIdOk));
        EXPECT_EQ(KvFieldText(Dlg().Params().server), "bsrv");
        EXPECT_EQ(Dlg().Params().timeout.Get(), 7);
        v.Press(kIdCancel);
    });
    // The typed "-300" was dropped when the other connection was selected: changing the selection
    // neither saves nor asks.
    EXPECT_EQ(Dword(hive, "a", "timeout"), static_cast<uint32_t>(-30)) << "Cancel writes nothing";
    EXPECT_TRUE(view.hints.empty());
}

TEST_F(ConnEditorTest, SaveNeedsBothRequiredTextsAndAnEdit)
{
    TempHive hive(HiveKind::Memory, { Conn("A", "adb", "asrv", 5) });
    Run(hive, [&](FakeView& v) {
        struct Step {
            const char* what;
            std::function<void()> act;
            bool saveEnabled;
        };
        // The steps build on each other and must stay in this order, as each "type" step fills the
        // edit that the step before it emptied. An empty time-out does not block Save, because it
        // reads as 0, and selecting again reloads the stored texts, after which nothing is edited.
        const Step steps[] = {
            { "clear server", [&] { v.Clear(kIdServer); }, false },
            { "type into server", [&] { v.Type(kIdServer, "x"); }, true },
            { "clear database name", [&] { v.Clear(kIdService); }, false },
            { "type into database name", [&] { v.Type(kIdService, "d"); }, true },
            { "clear time-out", [&] { v.Clear(kIdTimeout); }, true },
            { "select again", [&] { v.Select(0); }, false },
        };
        for (const Step& s : steps) {
            s.act();
            EXPECT_EQ(v.enabled.at(kIdOk), s.saveEnabled) << s.what;
        }
        v.Press(kIdCancel);
    });
}

TEST_F(ConnEditorTest, MissingValuesShowAsZeroAndEmpty)
{
    TempHive hive(HiveKind::Memory);
    // The key holds a server and nothing else, as a hive written by hand might. The other two
    // edits must take their defaults instead of the load failing.
    hive.Load(kHeader + "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\Bare]\r\n\"server\"=\"s\"\r\n");
    Run(hive, [&](FakeView& v) {
        EXPECT_EQ(v.Text(kIdServer), "s");
        EXPECT_EQ(v.Text(kIdService), "");
        EXPECT_EQ(v.Text(kIdTimeout), "0");
        v.Press(kIdCancel);
    });
}

// ---- the time-out and the limits

TEST(ConnEditorTimeout, NumberAtTheStartOfTheText)
{
    // Leading blanks, one sign and then digits are read, and reading stops at the first other
    // character: "3 4" gives 3. No digits give 0, and numbers outside the 32-bit range are held at
    // its ends. The smallest value is written as -2147483647 - 1 because 2147483648 does not fit
    // an int.
    const std::pair<const char*, int32_t> cases[] = {
        { "12ab", 12 },
        { "abc", 0 },
        { "", 0 },
        { "  42", 42 },
        { "\t-7x", -7 },
        { "+5", 5 },
        { "-", 0 },
        { "3 4", 3 },
        { "007", 7 },
        { "99999", 99999 },
        { "2147483647", 2147483647 },
        { "99999999999", 2147483647 },
        { "-2147483648", -2147483647 - 1 },
        { "-99999999999", -2147483647 - 1 },
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(ParseTimeout(text), value) << '"' << text << '"';
}

TEST_F(ConnEditorTest, TypedTimeoutIsSavedAsItsLeadingNumber)
{
    const std::pair<const char*, uint32_t> cases[] = { { "12ab", 12 }, { "abc", 0 }, { "123456", 12345 } };
    for (const auto& [typed, stored] : cases) {
        SCOPED_TRACE(typed);
        TempHive hive(HiveKind::Memory, { Conn("A", "adb", "asrv", 9) });
        const int32_t result = Run(hive, [&](FakeView& v) {
            // The edit holds the stored "9", and typing adds to it: without this step "12ab" would
            // become "912ab" and be saved as 912.
            v.Clear(kIdTimeout);
            v.Type(kIdTimeout, typed);
            EXPECT_LE(v.Text(kIdTimeout).size(), 5u);
            v.Press(kIdOk);
        });
        EXPECT_EQ(result, kIdOk);
        EXPECT_EQ(Dword(hive, "A", "timeout"), stored);
    }
}

TEST_F(ConnEditorTest, TextOverItsLimitFailsTheExchangeAndIsNeverSaved)
{
    TempHive hive(HiveKind::Memory, { Conn("A", "adb", "asrv", 9) });
    const std::string before = hive.Text();
    Run(hive, [&](FakeView& v) {
        // Makes the connection edited first, so Save is enabled before the long text arrives.
        // "asrv2" is then the last text that fitted, which the record must keep.
        v.Type(kIdServer, "2");
        ASSERT_TRUE(v.enabled.at(kIdOk));
        // 31 characters but 32 bytes: the record's field cannot take it.
        v.Replace(kIdServer, std::string(29, 'x') + "őé");
        ASSERT_EQ(v.tooLong.size(), 1u);
        EXPECT_EQ(v.tooLong[0], std::make_pair(kIdServer, 31));
        EXPECT_EQ(KvFieldText(Dlg().Params().server), "asrv2")
            << "the record keeps the last text that fitted";
        // Save is refused with a box that names the field and its limit.
        v.Press(kIdOk);
        EXPECT_FALSE(v.ended) << "the dialog stays open";
        EXPECT_EQ(v.tooLong.size(), 1u) << "the refusal is the box, not another report";
        // The server fits again, so the next refusal can only come from the time-out and its box
        // must name that field.
        v.Replace(kIdServer, "ok");
        // Five characters of the time-out are five characters, however many bytes.
        v.Replace(kIdTimeout, "12őűé");
        EXPECT_EQ(v.tooLong.size(), 1u);
        v.Replace(kIdTimeout, "123456");
        EXPECT_EQ(v.tooLong.back(), std::make_pair(kIdTimeout, 5));
        v.Press(kIdOk);
        EXPECT_FALSE(v.ended);
        v.Press(kIdCancel);
    });
    EXPECT_EQ(hive.Text(), before);
    // One box for each refused Save. The three texts put in without pressing Save opened none;
    // they went at most to the view's own report.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].main,
        "A „Kiszolgáló (szerver)” mező legfeljebb 31 bájt lehet (egy ékezetes betű két bájt)!");
    EXPECT_EQ(boxes[1].main, "Az „Időtúllépés (másodperc)” mező legfeljebb 5 karakter lehet!");
    EXPECT_NE(boxes[1].details.find("Hibakód:"), std::string::npos) << boxes[1].details;
}

TEST(ConnEditorLimits, MessagesNameTheFieldAndTheLimit)
{
    // Two things vary besides the name: the article is "Az" before a vowel and "A" otherwise, and
    // the limit is given in bytes for the two record texts but in characters for the time-out.
    const std::pair<int32_t, const char*> cases[] = {
        { kIdServer, "A „Kiszolgáló (szerver)” mező legfeljebb 31 bájt lehet (egy ékezetes betű két bájt)!" },
        { kIdService, "Az „Adatbázis neve” mező legfeljebb 31 bájt lehet (egy ékezetes betű két bájt)!" },
        { kIdTimeout, "Az „Időtúllépés (másodperc)” mező legfeljebb 5 karakter lehet!" },
    };
    for (const auto& [id, text] : cases)
        EXPECT_EQ(TooLongMessage(id, id == kIdTimeout ? kTimeoutLimit : kServerLimit), text) << id;
}

// A stored time-out longer than its edit (velmora accepts 100000) is shown whole and is not
// an edit: typing elsewhere reports nothing about it, and Save keeps it.
TEST_F(ConnEditorTest, LoadedTextOverTheLimitIsNotAnEdit)
{
    for (const int32_t stored : { 100000, -2147483647 - 1 }) {
        SCOPED_TRACE(stored);
        TempHive hive(HiveKind::Memory, { Conn("Demo", "demodb", "localhost", stored) });
        // Both rounds use the same view, and its reports outlive a run. Without this, reports from
        // the first value would be counted against the second.
        view.tooLong.clear();
        const int32_t result = Run(hive, [&](FakeView& v) {
            EXPECT_EQ(v.Text(kIdTimeout), std::to_string(stored));
            // An edit in another field makes the editor take over the texts again. The time-out, 6
            // or 11 characters long here, must be passed over because it still equals what was
            // loaded.
            v.Type(kIdServer, "2");
            v.Type(kIdService, "x");
            EXPECT_TRUE(v.tooLong.empty());
            EXPECT_EQ(v.Text(kIdTimeout), std::to_string(stored));
            EXPECT_TRUE(v.enabled.at(kIdOk));
            v.Press(kIdOk);
        });
        EXPECT_EQ(result, kIdOk);
        EXPECT_EQ(Text(hive, "Demo", "server"), "localhost2");
        EXPECT_EQ(Text(hive, "Demo", "service"), "demodbx");
        EXPECT_EQ(Dword(hive, "Demo", "timeout"), static_cast<uint32_t>(stored));
        EXPECT_TRUE(boxes.empty());
    }
}

// Once the user changes such a text it is an edit: over its limit it is reported for
// itself alone, and Save is refused.
TEST_F(ConnEditorTest, ChangedTextOverTheLimitIsReportedForItselfAndRefused)
{
    TempHive hive(HiveKind::Memory, { Conn("Demo", "demodb", "localhost", 100000) });
    const std::string before = hive.Text();
    Run(hive, [&](FakeView& v) {
        // Seven characters where five are allowed, and different from the loaded "100000", so the
        // exception for loaded texts no longer covers it.
        v.Replace(kIdTimeout, "1000000");
        ASSERT_EQ(v.tooLong.size(), 1u);
        EXPECT_EQ(v.tooLong[0], std::make_pair(kIdTimeout, 5));
        v.Type(kIdServer, "2");
        EXPECT_EQ(v.tooLong.size(), 1u) << "typing in the server reports nothing about the time-out";
        EXPECT_EQ(KvFieldText(Dlg().Params().server), "localhost2") << "the server still follows its edit";
        v.Press(kIdOk);
        EXPECT_FALSE(v.ended);
        // Back to the loaded text: not an edit any more.
        v.Replace(kIdTimeout, "100000");
        v.Press(kIdOk);
    });
    // The first Save was refused and the second went through, so there is one box although OK was
    // pressed twice. What counts as an edit is decided by comparing with the loaded text, not by
    // whether the field was ever touched.
    EXPECT_EQ(view.result, kIdOk);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].main.find("Időtúllépés"), std::string::npos) << boxes[0].main;
    EXPECT_NE(hive.Text(), before);
    EXPECT_EQ(Text(hive, "Demo", "server"), "localhost2");
    EXPECT_EQ(Dword(hive, "Demo", "timeout"), 100000u);
}

// ---- saving

TEST_F(ConnEditorTest, SaveWritesTheEditsSetsBothFlagsAndKeepsTheRest)
{
    for (HiveKind kind : { HiveKind::Memory, HiveKind::File }) {
        SCOPED_TRACE(kvotest::HiveKindName(kind));
        TempHive hive(kind);
        // Gives the fields that the editor does not show values other than zero or empty, so that
        // a Save which reset them to defaults would be noticed.
        TestConnection a = Conn("A", "adb", "asrv", 30);
        a.defaultuser = "admin";
        a.openmode = "rw";
        a.enableevents = 1;
        a.regdbpages = 16;
        a.regowlpages = 8;
        hive.AddConnection(a);
        hive.AddConnection(Conn("B", "bdb", "bsrv", 1));
        const int32_t result = Run(hive, [&](FakeView& v) {
            v.Clear(kIdServer);
            v.Type(kIdServer, "db2.example.org");
            v.Press(kIdOk);
        });
        EXPECT_EQ(result, kIdOk);
        EXPECT_EQ(Text(hive, "A", "server"), "db2.example.org");
        EXPECT_EQ(Text(hive, "A", "service"), "adb");
        EXPECT_EQ(Dword(hive, "A", "timeout"), 30u);
        // Save turns both flags on although the dialog has no control for them. The user's edit
        // was the server alone.
        EXPECT_EQ(Dword(hive, "A", "useblob"), 1u);
        EXPECT_EQ(Dword(hive, "A", "uselock"), 1u);
        EXPECT_EQ(Text(hive, "A", "defaultuser"), "admin");
        EXPECT_EQ(Text(hive, "A", "openmode"), "rw");
        EXPECT_EQ(Dword(hive, "A", "enableevents"), 1u);
        EXPECT_EQ(Dword(hive, "A", "regdbpages"), 16u);
        EXPECT_EQ(Dword(hive, "A", "regowlpages"), 8u);
        EXPECT_EQ(Text(hive, "B", "server"), "bsrv");
        // A flag that is absent would read as 0xDEADBEEF, so this also shows that B still has its
        // stored 0.
        EXPECT_EQ(Dword(hive, "B", "useblob"), 0u) << "only the selected connection is written";
        EXPECT_TRUE(boxes.empty());
    }
}

// Another program changes the connection between the editor's load and its Save: Save
// writes only what the user changed and keeps the rest as stored at that moment.
TEST_F(ConnEditorTest, SaveKeepsWhatAnotherWriterChangedMeanwhile)
{
    for (HiveKind kind : { HiveKind::Memory, HiveKind::File }) {
        SCOPED_TRACE(kvotest::HiveKindName(kind));
        boxes.clear();
        TempHive hive(kind);
        TestConnection demo = Conn("Demo", "demodb", "localhost", 30);
        demo.defaultuser = "alice";
        demo.openmode = "rw";
        hive.AddConnection(demo);
        const std::string key = kvotest::ConnectionKey("Demo");
        hive.SetDword(key, "regdbpages", 300); // read as 44: writing the record back would change it
        hive.SetText(key, "comment", "kézzel írt");
        const int32_t result = Run(hive, [&](FakeView& v) {
            // This edit is made before the other program writes and the time-out is changed after
            // it. Both must reach the hive, so Save has to remember its edits across the outside
            // change.
            v.Type(kIdServer, "2");
            // The second writer: a whole-record write, as "velmora set Demo --user bob" does,
            // through a registry of its own (for a file hive: another handle on the file).
            std::shared_ptr<kvoplatform::Registry> other = hive.RegistryPtr();
            // A second object on the same path shares only the file with the editor, as another
            // process would. The memory hive has no file, so there both sides use the one
            // registry.
            if (kind == HiveKind::File)
                other = std::make_shared<kvoplatform::FileRegistry>(hive.Path().string());
            KvConn writer(other);
            KvConnParams p;
            ASSERT_TRUE(writer.ReadParams("Demo", p));
            KvSetFieldText(p.user, "bob");
            KvSetFieldText(p.service, "otherdb");
            p.enableevents = 1;
            ASSERT_TRUE(writer.WriteParams("Demo", p));
            v.Clear(kIdTimeout);
            v.Type(kIdTimeout, "45");
            v.Press(kIdOk);
        });
        EXPECT_EQ(result, kIdOk);
        EXPECT_EQ(Text(hive, "Demo", "server"), "localhost2");
        EXPECT_EQ(Dword(hive, "Demo", "timeout"), 45u);
        EXPECT_EQ(Dword(hive, "Demo", "useblob"), 1u);
        EXPECT_EQ(Dword(hive, "Demo", "uselock"), 1u);
        EXPECT_EQ(Text(hive, "Demo", "defaultuser"), "bob");
        EXPECT_EQ(Text(hive, "Demo", "service"), "otherdb") << "the user did not touch it";
        EXPECT_EQ(Text(hive, "Demo", "openmode"), "rw");
        EXPECT_EQ(Dword(hive, "Demo", "enableevents"), 1u);
        EXPECT_EQ(Text(hive, "Demo", "comment"), "kézzel írt");
        EXPECT_TRUE(boxes.empty());
    }
}

TEST_F(ConnEditorTest, SaveDoesNotBringBackADeletedConnection)
{
    TempHive hive(HiveKind::File, { Conn("Demo", "demodb", "localhost", 30) });
    Run(hive, [&](FakeView& v) {
        v.Type(kIdServer, "2");
        kvoplatform::FileRegistry other(hive.Path().string());
        // Deletes the key through a separate registry after the editor has loaded it. Save must
        // find out that the key is gone; writing "server" regardless would create it again with
        // only part of its values.
        ASSERT_TRUE(KvConn(other).DeleteParams("Demo"));
        v.Press(kIdOk);
        EXPECT_FALSE(v.ended);
        v.Press(kIdCancel);
    });
    EXPECT_FALSE(hive.HasKey(kvotest::ConnectionKey("Demo")));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].main.find("software\\kvdbclients\\Demo"), std::string::npos) << boxes[0].main;
    EXPECT_NE(boxes[0].main.find("már nem létezik"), std::string::npos) << boxes[0].main;
}

TEST_F(ConnEditorTest, FailedWriteShowsTheErrorBoxAndKeepsTheDialogOpen)
{
    // It has to be a file hive, because the damage is done to the text in the file while the
    // editor is open.
    TempHive hive(HiveKind::File, { Conn("A", "adb", "asrv", 3) });
    const std::string broken
        = kHeader + "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\A]\r\n\"server\"=dword:zz\r\n";
    Run(hive, [&](FakeView& v) {
        v.Type(kIdServer, "2");
        hive.Load(broken); // another program spoils the file meanwhile
        v.Press(kIdOk);
        EXPECT_FALSE(v.ended);
        EXPECT_TRUE(v.enabled.at(kIdOk)) << "Save can be tried again";
        v.Press(kIdCancel);
    });
    EXPECT_EQ(view.result, kIdCancel);
    EXPECT_EQ(hive.Text(), broken) << "a hive that does not parse is never overwritten";
    ASSERT_EQ(boxes.size(), 1u);
    const ShownBox& box = boxes[0];
    EXPECT_EQ(box.title, "Hiba történt!");
    EXPECT_NE(box.main.find(hive.Path().string()), std::string::npos) << box.main;
    EXPECT_NE(box.main.find("software\\kvdbclients\\A"), std::string::npos) << box.main;
    EXPECT_NE(box.main.find("írása sikertelen"), std::string::npos) << box.main;
    // The reason is Hungarian: the line, not the hive's English message.
    EXPECT_NE(box.main.find("4. sor: hibás bejegyzés"), std::string::npos) << box.main;
    EXPECT_EQ(box.main.find("dword"), std::string::npos) << box.main;
    EXPECT_NE(box.details.find("Hibakód:"), std::string::npos) << box.details;
    EXPECT_NE(box.details.find("702"), std::string::npos) << box.details;
    EXPECT_NE(box.details.find("app/ConnEditorDlg"), std::string::npos) << box.details;
}

TEST_F(ConnEditorTest, FailedFileWriteNamesTheSystemErrorInHungarian)
{
    // Declared before the hive, which is given its address, so that it outlives the hive. Calls
    // reach the real file system except for the failure armed below.
    kvoplatform::FaultyFileSystem faulty(kvoplatform::DefaultFileSystem());
    TempHive hive(HiveKind::File, &faulty);
    hive.AddConnection(Conn("A", "adb", "asrv", 3));
    Run(hive, [&](FakeView& v) {
        v.Type(kIdServer, "2");
        // Armed only around the Save. The connection was added before it and the value is read
        // back after Disarm, so the failure strikes the editor's own write. The server must then
        // still be the old "asrv".
        faulty.Arm(kvoplatform::FsOp::Rename, 1, EACCES, true);
        v.Press(kIdOk);
        faulty.Disarm();
        EXPECT_FALSE(v.ended);
        v.Press(kIdCancel);
    });
    EXPECT_EQ(Text(hive, "A", "server"), "asrv");
    ASSERT_EQ(boxes.size(), 1u);
    // 13 is the number of EACCES on Linux. The box gives a Hungarian wording with the number, and
    // the next check makes sure that the system's English text does not slip in.
    EXPECT_NE(boxes[0].main.find("hozzáférés megtagadva (13)"), std::string::npos) << boxes[0].main;
    EXPECT_EQ(boxes[0].main.find("denied"), std::string::npos) << boxes[0].main;
}

TEST_F(ConnEditorTest, ErrorBoxLook)
{
    TempHive hive(HiveKind::Memory);
    // The box is opened directly, without running the editor. The string in the vector takes the
    // place of the file name in the message, and KVO_POS records this very line, which the details
    // must end with.
    const KvoFileExcept error(705, KVO_POS, StrVector("adat.txt"));
    ShowErrorBox(error, view.DialogFont());
    ASSERT_EQ(boxes.size(), 1u);
    const ShownBox& box = boxes[0];
    EXPECT_EQ(box.title, "Hiba történt!");
    EXPECT_EQ(box.main, "A adat.txt fájl vagy könyvtár nem létezik!");
    EXPECT_EQ(box.mainFont.weight, 700);
    // 14 points turned into pixels at the kit's resolution, negative because it is a character
    // height and not a cell height. At 96 pixels per inch, 14 * 96 / 72 is 18.67, which gives -19.
    EXPECT_EQ(box.mainFont.height, -static_cast<int32_t>(std::lround(14 * kit_.logPixelsY / 72.0)));
    EXPECT_EQ(box.mainFont.face, "Fake Sans");
    EXPECT_EQ(box.mainFont.charset, 238);
    EXPECT_EQ(box.mainColor, DlgRgb(164, 0, 0));
    EXPECT_TRUE(box.topmost);
    EXPECT_EQ(box.buttons, (std::vector<int32_t> { kvoutils::kIdOk, kvoutils::kIdDetails }));
    // "%s\n%s\t%d\n%s" with the place "%s\t%s\n%s\t%s\n%s\t%d"; the box shows tabs as blanks.
    const std::string line = std::to_string(error.GetPos().line);
    // Each part joins a value to the label that follows it, so a match proves the order of the
    // lines as well as their contents.
    for (const std::string& part :
        { std::string("Kiegészítő információk:\r\nHibakód:"), std::string("705\r\nModul:"),
            std::string("tests/app/ConnEditorDlg_test\r\nEljárás:"), std::string("NULL\r\nSor:") })
        EXPECT_NE(box.details.find(part), std::string::npos) << part << " in " << box.details;
    // The line number must be the very end of the details. It is taken from the error itself, so
    // moving the test within the file does not break the check.
    EXPECT_EQ(box.details.substr(box.details.size() - line.size()), line);
}

TEST_F(ConnEditorTest, ErrorBoxTextsAreCutAt511BytesOnACharacterBoundary)
{
    std::string longText;
    // 400 letters of two bytes make 800 bytes. A cut at 511 would split the 256th letter, so the
    // text has to end at 510 bytes, after 255 whole ones.
    for (int i = 0; i < 400; ++i)
        longText += "ő";
    const KvoExceptBase error(longText.c_str());
    ShowErrorBox(error, view.DialogFont());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].main, longText.substr(0, 510));
}

// ---- failures on opening

TEST_F(ConnEditorTest, BrokenHiveIsReportedWithFileAndLineAndShownEmpty)
{
    TempHive hive(HiveKind::File);
    hive.Load(kHeader
        + "[HKEY_LOCAL_MACHINE\\software\\kvdbclients\\A]\r\n\"server\"=\"a\"\r\n\"timeout\"=dword:1x\r\n");
    const std::string before = hive.Text();
    // The error comes up while the dialog is being initialised, before the script starts.
    // Initialisation must still succeed, so that the user gets a dialog to close.
    Run(hive, [&](FakeView& v) {
        EXPECT_TRUE(v.entries.empty());
        EXPECT_FALSE(v.enabled.at(kIdOk));
        ASSERT_NE(v.bigIcon, nullptr) << "the window gets its icon all the same";
        v.Press(kIdCancel);
    });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].main.find(hive.Path().string()), std::string::npos) << boxes[0].main;
    EXPECT_NE(boxes[0].main.find("5. sor: hibás bejegyzés"), std::string::npos) << boxes[0].main;
    EXPECT_EQ(hive.Text(), before);
    EXPECT_TRUE(view.hints.empty()) << "a hive that cannot be read is not an empty one";
}

TEST_F(ConnEditorTest, ForeignExceptionsPassTheGuard)
{
    TempHive hive(HiveKind::Memory, { Conn("A", "adb", "asrv", 3) });
    Run(hive, [&](FakeView& v) {
        v.comboThrows = true;
        // The fake stores the text before it notifies, so "x" stays in the edit although the
        // exchange failed. That is why the record holds "asrvxy" once the next character gets
        // through.
        EXPECT_THROW(v.Type(kIdServer, "x"), std::runtime_error);
        // Called directly, since what matters is the guard around OnOK and not whether the button
        // happens to be enabled. The empty list of boxes at the end shows that no error box was
        // made of either exception.
        EXPECT_THROW(Dlg().OnOK(), std::runtime_error);
        v.comboThrows = false;
        // The exchange that was cut short does not leave notifications switched off.
        v.Type(kIdServer, "y");
        EXPECT_TRUE(Dlg().Edited());
        EXPECT_EQ(KvFieldText(Dlg().Params().server), "asrvxy");
        v.Press(kIdCancel);
    });
    EXPECT_TRUE(boxes.empty());
}

// ---- the window and the application object

TEST_F(ConnEditorTest, MinimisedWindowPaintsItsIcon)
{
    TempHive hive(HiveKind::Memory);
    Run(hive, [&](FakeView& v) {
        // A window of normal size draws no icon. The same call after minimising must draw one,
        // with the handle that was set on opening.
        v.handler->OnPaint();
        EXPECT_TRUE(v.drawnIcons.empty());
        v.minimized = true;
        v.handler->OnPaint();
        ASSERT_EQ(v.drawnIcons.size(), 1u);
        EXPECT_EQ(v.drawnIcons[0], v.bigIcon);
        v.Press(kIdCancel);
    });
}

TEST_F(ConnEditorTest, ApplicationRunsTheEditorOnceAndEndsTheProgram)
{
    TempHive hive(HiveKind::Memory, { Conn("A", "adb", "asrv", 3) });
    // The script is set on the view itself because the application, not Run, creates and runs the
    // dialog here.
    view.script = [](FakeView& v) {
        v.Type(kIdService, "2");
        v.Press(kIdOk);
    };
    ConnEditorApp app(view, hive.RegistryPtr());
    // False is the normal result: the editor is the whole program, so once the dialog has closed
    // there is no message loop to enter. Whether the user saved is seen from view.result.
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(view.runs, 1);
    EXPECT_EQ(view.result, kIdOk);
    EXPECT_EQ(Text(hive, "A", "service"), "adb2");
}

// ---- the connection test

class ConnectionTest : public ConnEditorTest {
protected:
    // The variable is set for the length of one test and removed by the destructor, so tests of
    // the plain fixture that run later do not inherit it.
    ConnectionTest() { ::setenv("KVODB_SCRAMBLER_KEY", "31415926", 1); }
    ~ConnectionTest() override { ::unsetenv("KVODB_SCRAMBLER_KEY"); }

    static kvotest::FakeLoginView::Script Password(const std::string& password)
    {
        // The password is captured by value because the script runs long after this function has
        // returned.
        return [password](kvotest::FakeLoginView& v) {
            v.Clear(rdmlogin::kIdPassword); // a run after a refusal shows what was typed
            v.Type(rdmlogin::kIdPassword, password);
            v.Press(rdmlogin::kIdOk);
        };
    }

    // These stand ready before the test body starts. The scoped object must come after login,
    // which it refers to, so that it is taken down first.
    kvotest::TempServer server;
    kvotest::ClientLibrary lib;
    kvotest::FakeLoginView login;
    rdmlogin::ScopedLoginView installedLogin { login };
};

TEST_F(ConnectionTest, TriesTheConnectionAsEditedWithoutSavingIt)
{
    // Stored with a server that does not exist; the edit points at the real one.
    TestConnection demo = Conn("DEMO", kvotest::TempServer::kDatabase, "/nonexistent", 5);
    // Stored in small letters, while the login dialog is expected to show "DEMO": the user name is
    // put in capitals on its way there.
    demo.defaultuser = "demo";
    TempHive hive(HiveKind::Memory, { demo });
    const std::string before = hive.Text();
    struct Case {
        const char* name;
        std::vector<kvotest::FakeLoginView::Script> scripts;
        std::vector<std::string> mains; // every box, the refusals and the outcome
        std::string details; // of the outcome
    };
    const std::string reached = "Kiszolgáló: " + server.Folder() + "\nAdatbázis: DEMO\nFelhasználó: DEMO";
    // Each script answers one showing of the login dialog. One wrong password with no script after
    // it ends as refused, and the details repeat the reason; no script at all ends as cancelled,
    // with empty details. A refusal followed by the right password counts as success.
    const std::vector<Case> cases = {
        { "accepted", { Password("demo-pw") }, { kTestOk }, reached },
        { "refused, then given up", { Password("wrong") }, { "Nem megfelelő jelszó!", kTestRefused },
            "Nem megfelelő jelszó!" },
        { "refused, then accepted", { Password("wrong"), Password("demo-pw") },
            { "Nem megfelelő jelszó!", kTestOk }, reached },
        { "cancelled", {}, { kTestCancelled }, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        login.scripts.assign(c.scripts.begin(), c.scripts.end());
        Run(hive, [&](FakeView& v) {
            EXPECT_TRUE(v.enabled.at(kIdTest));
            // The server edit takes at most 31 bytes, and the test button refuses a text over its
            // limit. The folder of the temporary server must therefore be short enough, or no
            // login would be shown.
            v.Replace(kIdServer, server.Folder());
            v.Press(kIdTest);
            v.Press(kIdCancel);
        });
        std::vector<std::string> mains;
        for (const ShownBox& b : boxes)
            mains.push_back(b.main);
        EXPECT_EQ(mains, c.mains);
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back().title, kTestCaption);
        // The box breaks its lines with CR LF while the expected texts use LF alone, so the CRs
        // are removed before comparing.
        std::string details = boxes.back().details;
        details.erase(std::remove(details.begin(), details.end(), '\r'), details.end());
        EXPECT_EQ(details, c.details);
        // The dialog offered the edited connection alone, the default user preset.
        EXPECT_EQ(login.entries, std::vector<std::string>({ "DEMO" }));
        EXPECT_EQ(login.texts[rdmlogin::kIdUser], "DEMO");
    }
    // Checked after the four cases together: even a successful test leaves the edited server in
    // the dialog only, and "/nonexistent" stays stored.
    EXPECT_EQ(hive.Text(), before);
}

TEST_F(ConnectionTest, NeedsASelectedConnectionAndEditsThatFit)
{
    TempHive empty(HiveKind::Memory);
    // With no connection the test button is disabled and the click is dropped, so no login may
    // appear. The script does not end the dialog; RunModal returns by itself when the script is
    // done.
    Run(empty, [&](FakeView& v) {
        EXPECT_FALSE(v.enabled.at(kIdTest));
        v.Press(kIdTest);
    });
    EXPECT_EQ(login.runs, 0);

    TempHive hive(HiveKind::Memory, { Conn("DEMO", "DEMO", "/srv", 5) });
    Run(hive, [&](FakeView& v) {
        // 40 bytes against a limit of 31. The test must stop before the login, with the same
        // message that Save gives, since the record still holds the old server and trying that one
        // would mislead the user.
        v.Replace(kIdServer, std::string(40, 's'));
        v.Press(kIdTest);
        v.Press(kIdCancel);
    });
    EXPECT_EQ(login.runs, 0);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().main, TooLongMessage(kIdServer, kServerLimit));
}

} // namespace
