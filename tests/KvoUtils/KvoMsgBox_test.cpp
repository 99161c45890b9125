#include "KvoUtils/KvoMsgBox.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "KvoUtils/KvoWinUtils.h"
#include "platform/DialogKitRecording.h"

// Readable rectangles in failure messages.
std::ostream& operator<<(std::ostream& os, const DlgRect& r)
{
    return os << "(" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ")";
}

namespace {

using namespace kvoutils;

// The recording kit measures 6 pixels per character and 13 per line; its screen is
// 1200 x 900, so the text may take 800 x 600. The empty template's client area is 94 x 55
// (63 x 34 dialog units with base units 6 and 13), its window 3 pixels more on each side.
constexpr int32_t kFrame = 2 * 3;

class MsgBoxTest : public ::testing::Test {
protected:
    // Shows a box with plain texts (or the given infos) and returns its result; the box's
    // dialog is then kit.LastDialog().
    int32_t Run(uint32_t style, const std::string& main, const std::string& details = "",
        RecordingDialogKit::Script script = {})
    {
        return Run(style, _TextInfo(main), _TextInfo(details), std::move(script));
    }
    int32_t Run(uint32_t style, const _TextInfo& main, const _TextInfo& details,
        RecordingDialogKit::Script script = {}, _MsgBoxExt* ext = nullptr, DlgWindow* owner = nullptr)
    {
        kit.script = std::move(script);
        KvoMsgBox box(kit);
        return box.Show(owner, "Cím", main, details, style, ext);
    }
    FakeWindow* Dialog() const { return kit.LastDialog(); }
    FakeWindow* Control(int32_t id) const { return RecordingDialogKit::Control(kit.LastDialog(), id); }
    std::vector<int32_t> ButtonIds() const
    {
        std::vector<int32_t> ids;
        for (FakeWindow* c : Dialog()->children)
            if (c->kind == FakeWindow::Kind::Button)
                ids.push_back(c->id);
        return ids;
    }
    int32_t DefaultButton() const
    {
        for (FakeWindow* c : Dialog()->children)
            if (c->kind == FakeWindow::Kind::Button && c->isDefault)
                return c->id;
        return 0;
    }

    RecordingDialogKit kit;
};

TEST_F(MsgBoxTest, OkOnlyTopmostBoxLayout)
{
    EXPECT_EQ(Run(kMsgBoxTopmost, "Hello"), kIdOk);
    FakeWindow* d = Dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->tmpl.id, kMsgBoxTemplate);
    EXPECT_EQ(d->text, "Cím");
    EXPECT_TRUE(d->topmost);
    EXPECT_FALSE(d->foreground);
    EXPECT_FALSE(d->systemMenu);
    EXPECT_EQ(ButtonIds(), std::vector<int32_t> { kIdOk });
    EXPECT_EQ(Control(kIdIcon), nullptr);
    EXPECT_EQ(Control(kIdDetailsText), nullptr);

    // Text: 5 x 6 = 30 wide + 6, one line of 13, at the margins (10, 5).
    ASSERT_NE(Control(kIdMainText), nullptr);
    EXPECT_EQ(Control(kIdMainText)->createdRect, (DlgRect { 10, 5, 36, 13 }));
    // Buttons below: y = 5 + 13 + 8; the single button is wider than the text.
    EXPECT_EQ(Control(kIdOk)->rect, (DlgRect { 10, 26, 75, 25 }));
    EXPECT_EQ(Control(kIdOk)->text, "OK");
    EXPECT_TRUE(Control(kIdOk)->isDefault);
    // Client area: 94 + (75 + 20 - 94) wide, 55 + (26 + 33 + 10 - 55) high; centred.
    EXPECT_EQ(
        d->rect, (DlgRect { (1200 - 95 - kFrame) / 2, (900 - 69 - kFrame) / 2, 95 + kFrame, 69 + kFrame }));
    // The text is stretched to the window: 101 - (10 + 10 + 6).
    EXPECT_EQ(Control(kIdMainText)->rect, (DlgRect { 10, 5, 75, 13 }));
    EXPECT_TRUE(Control(kIdMainText)->style.align == TextAlign::Left);
    EXPECT_FALSE(Control(kIdMainText)->style.clientEdge);
    EXPECT_EQ(Control(kIdMainText)->font, nullptr);
    EXPECT_TRUE(kit.errorMessages.empty());
}

TEST_F(MsgBoxTest, ButtonSetsDefaultsAndCloseBox)
{
    struct Case {
        uint32_t style;
        const char* details;
        std::vector<int32_t> buttons;
        int32_t defaultButton;
        bool closeBox;
    };
    const Case cases[] = {
        { 0x0, "", { 1 }, 1, false },
        { 0x1, "", { 1, 2 }, 1, true },
        { 0x2, "", { 3, 4, 5 }, 3, false },
        { 0x3, "", { 6, 7, 2 }, 6, true },
        { 0x4, "", { 6, 7 }, 6, false },
        { 0x5, "", { 4, 2 }, 4, true },
        { 0x6, "", { 2, 10, 11 }, 2, true },
        { 0x7, "", { 1 }, 1, false },
        { 0xF, "", { 1 }, 1, false },
        { 0x24, "", { 6, 7 }, 6, false },
        { 0x124, "", { 6, 7 }, 7, false },
        // The third button of two: the requested index is not below the count.
        { 0x201, "", { 1, 2 }, 1, true },
        { 0x202, "", { 3, 4, 5 }, 5, false },
        { 0x400, "", { 1 }, 1, false },
        { 0x4000, "", { 1, 9 }, 1, false },
        { 0x1, "d", { 1, 2, 24110 }, 1, true },
        { 0x4303, "d", { 6, 7, 2, 24110, 9 }, 24110, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "style 0x" << c.style);
        Run(c.style, "Text", c.details);
        EXPECT_EQ(ButtonIds(), c.buttons);
        EXPECT_EQ(DefaultButton(), c.defaultButton);
        EXPECT_EQ(Dialog()->systemMenu, c.closeBox);
    }
}

TEST_F(MsgBoxTest, ButtonCaptionsKeepMnemonics)
{
    const std::pair<uint32_t, std::vector<const char*>> cases[] = {
        { 0x2, { "&Leállítás", "&Ismét", "&Kihagyás" } },
        { 0x3, { "&Igen", "&Nem", "Mégse" } },
        { 0x6, { "Mégse", "Új&ra", "&Tovább" } },
        { 0x4000, { "OK", "&Súgó" } },
    };
    for (const auto& [style, captions] : cases) {
        Run(style, "x", "d");
        std::vector<std::string> got;
        for (FakeWindow* c : Dialog()->children)
            if (c->kind == FakeWindow::Kind::Button)
                got.push_back(c->text);
        std::vector<std::string> want(captions.begin(), captions.end());
        want.insert(want.end() - (style == 0x4000 ? 1 : 0), "Rés&zletek");
        EXPECT_EQ(got, want) << std::hex << style;
    }
}

TEST_F(MsgBoxTest, ButtonsAreCentredUnderWideText)
{
    // 50 characters: 300 + 6 wide; two buttons take 158.
    Run(kMsgBoxOkCancel, std::string(50, 'w'));
    EXPECT_EQ(Control(kIdOk)->rect, (DlgRect { (306 - 158) / 2 + 10, 26, 75, 25 }));
    EXPECT_EQ(Control(kIdCancel)->rect, (DlgRect { (306 - 158) / 2 + 10 + 83, 26, 75, 25 }));
    EXPECT_EQ(Dialog()->rect.width, 306 + 20 + kFrame);
}

TEST_F(MsgBoxTest, TextsAreNormalisedBeforeMeasuring)
{
    struct Case {
        const char* in;
        const char* shown;
        DlgSize measured; // created size less the 6 of the frame
    };
    const Case cases[] = {
        { "a\nb\n\nc", "a\r\nb\r\n\r\nc", { 6, 4 * 13 } },
        { "a\rb\r\n", "a\r\nb\r\n", { 6, 3 * 13 } },
        { "a\r\rb", "a\r\n\r\nb", { 6, 3 * 13 } },
        { "abc\td", "abc     d", { 9 * 6, 13 } },
        { "12345678\tX", "12345678        X", { 17 * 6, 13 } },
        { "x\ny\tz", "x\r\ny       z", { 9 * 6, 2 * 13 } },
        // Columns are characters, not bytes: "ó" and "é" take one column each.
        { "Hibakód:\t705", "Hibakód:        705", { 19 * 6, 13 } },
        { "é\tx\r\nőű\ty", "é       x\r\nőű      y", { 9 * 6, 2 * 13 } },
        { "", "", { 0, 0 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        Run(0, c.in);
        ASSERT_NE(Control(kIdMainText), nullptr);
        EXPECT_EQ(Control(kIdMainText)->text, c.shown);
        const DlgRect r = Control(kIdMainText)->createdRect;
        EXPECT_EQ((DlgSize { r.width - 6, r.height }), c.measured);
    }
}

TEST_F(MsgBoxTest, FontStyleChangesTheMeasure)
{
    struct Case {
        const char* text;
        int32_t style;
        DlgSize measured;
    };
    const Case cases[] = {
        { "ab\ncd", 0, { 12, 26 } },
        // Bold: one blank more on each line, and the empty line is the blank alone.
        { "ab\ncd", kFontBold, { 18, 26 } },
        { "ab\n\ncd", kFontBold, { 18, 39 } },
        // Italic: 1.2 times, the fraction dropped.
        { "abcdefghij", kFontItalic, { 72, 13 } },
        { "abcd", kFontItalic, { 28, 13 } },
        { "abcd", kFontBold | kFontItalic, { 36, 13 } },
        // The dialog's own style has no bold and no italic bit.
        { "ab", kFontAsDialog, { 12, 13 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " style " << c.style);
        _TextInfo main(c.text);
        main.font.style = c.style;
        Run(0, main, _TextInfo());
        const DlgRect r = Control(kIdMainText)->createdRect;
        EXPECT_EQ((DlgSize { r.width - 6, r.height }), c.measured);
    }
}

TEST_F(MsgBoxTest, LongLinesAreCutAtTheMaximumWidth)
{
    // 200 characters are 1200 pixels: 133 fit into 800, the rest makes a second piece.
    Run(0, std::string(200, 'm'));
    EXPECT_EQ(Control(kIdMainText)->createdRect, (DlgRect { 10, 5, 806, 26 }));
    EXPECT_FALSE(Control(kIdMainText)->style.vScroll);
}

TEST_F(MsgBoxTest, WrappedLinesBreakAtWordsAsTheControlsDo)
{
    // 262 characters would need two lines cut anywhere; broken at blanks, the 60-character
    // word does not fit behind the first one, so the text takes three lines.
    Run(0, std::string(100, 'a') + ' ' + std::string(60, 'b') + ' ' + std::string(100, 'c'));
    EXPECT_EQ(Control(kIdMainText)->createdRect.height, 3 * 13);
    // A word longer than a line starts a line of its own and is cut where the width ends.
    Run(0, "x " + std::string(200, 'm'));
    EXPECT_EQ(Control(kIdMainText)->createdRect.height, 3 * 13);
    // A line full to the width before a blank: the blank hangs at its end, and the long
    // word behind it starts the next line (133 + 67 characters), with no empty line between.
    Run(0, std::string(133, 'a') + ' ' + std::string(200, 'b'));
    EXPECT_EQ(Control(kIdMainText)->createdRect.height, 3 * 13);
    Run(0, std::string(133, 'a') + "   " + std::string(200, 'b'));
    EXPECT_EQ(Control(kIdMainText)->createdRect.height, 3 * 13);
    // The blank a bold line gets does not make a line of its own either.
    _TextInfo bold(std::string(133, 'a'));
    bold.font.style = kFontBold;
    Run(0, bold, _TextInfo());
    EXPECT_EQ(Control(kIdMainText)->createdRect.height, 13);
}

TEST_F(MsgBoxTest, TallTextGetsScrollBarAndMaximumHeight)
{
    // 60 lines of 13 pixels exceed 600.
    std::string text = "x";
    for (int i = 1; i < 60; ++i)
        text += "\nx";
    Run(0, text);
    const FakeWindow* t = Control(kIdMainText);
    EXPECT_TRUE(t->style.vScroll);
    EXPECT_EQ(t->createdRect, (DlgRect { 10, 5, 6 + 6 + 17, 600 }));
    EXPECT_EQ(Control(kIdOk)->rect.y, 5 + 600 + 8);

    // The scroll bar does not widen the text beyond the maximum width.
    std::string wide = std::string(200, 'm');
    for (int i = 1; i < 30; ++i)
        wide += "\n" + std::string(200, 'm');
    Run(0, wide);
    EXPECT_EQ(Control(kIdMainText)->createdRect, (DlgRect { 10, 5, 800, 600 }));
}

TEST_F(MsgBoxTest, IconShiftsTextAndCentresItVertically)
{
    Run(kMsgBoxIconInformation, "Hi");
    ASSERT_NE(Control(kIdIcon), nullptr);
    EXPECT_EQ(Control(kIdIcon)->rect, (DlgRect { 10, 5, 32, 32 }));
    // Text beside the icon (32 + 16 further right), moved down by (32 - 13) / 2.
    EXPECT_EQ(Control(kIdMainText)->rect.x, 10 + 48);
    EXPECT_EQ(Control(kIdMainText)->rect.y, 5 + 9);
    EXPECT_EQ(Control(kIdOk)->rect.y, 5 + 32 + 8);

    // Three lines are taller than the icon: the text stays at the top.
    Run(kMsgBoxIconStop, "a\nb\nc");
    EXPECT_EQ(Control(kIdMainText)->rect.y, 5);
    EXPECT_EQ(Control(kIdOk)->rect.y, 5 + 39 + 8);

    // The text may use the maximum width less the icon.
    Run(kMsgBoxIconQuestion, std::string(200, 'm'));
    EXPECT_EQ(Control(kIdMainText)->createdRect.width, 800 - 48 + 6);

    // An icon group outside 0x10..0x40 shows none.
    Run(0x50, "x");
    EXPECT_EQ(Control(kIdIcon), nullptr);
    EXPECT_EQ(Control(kIdMainText)->rect.x, 10);
}

TEST_F(MsgBoxTest, MissingIconLeavesAnEmptyIconControl)
{
    kit.iconsAvailable = false;
    EXPECT_EQ(Run(kMsgBoxIconExclamation, "x"), kIdOk);
    ASSERT_NE(Control(kIdIcon), nullptr);
    EXPECT_EQ(Control(kIdIcon)->icon, nullptr);
    EXPECT_EQ(Control(kIdMainText)->rect.x, 10 + 16);
    ASSERT_EQ(kit.errorMessages.size(), 1u);
    EXPECT_EQ(kit.errorMessages[0].caption, "ASSERT ERROR");
}

TEST_F(MsgBoxTest, OptionsPlaceAndAlign)
{
    struct Case {
        uint32_t style;
        bool topmost;
        bool foreground;
        TextAlign align;
    };
    const Case cases[] = {
        { 0x0, false, false, TextAlign::Left },
        { 0x1000, true, false, TextAlign::Left },
        { 0x40000, true, false, TextAlign::Left },
        { 0x10000, false, true, TextAlign::Left },
        // Whole-group values: 0x50000 is only the centring.
        { 0x50000, false, false, TextAlign::Centre },
        { 0x80000, false, false, TextAlign::Right },
        { 0x51000, true, false, TextAlign::Centre },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "style 0x" << c.style);
        Run(c.style, "x");
        EXPECT_EQ(Dialog()->topmost, c.topmost);
        EXPECT_EQ(Dialog()->foreground, c.foreground);
        EXPECT_TRUE(Control(kIdMainText)->style.align == c.align);
    }
}

TEST_F(MsgBoxTest, FontsAreBuiltFromTheDialogFont)
{
    struct Case {
        _FontInf font;
        DlgFontDesc want;
    };
    _FontInf errorFont;
    errorFont.size = 14;
    errorFont.style = kFontBold;
    errorFont.color = DlgRgb(164, 0, 0);
    _FontInf colourOnly;
    colourOnly.color = DlgRgb(0, 0, 255);
    _FontInf styled;
    styled.style = kFontItalic | kFontUnderline | kFontStrikeOut;
    styled.charset = 238;
    styled.face = std::string(40, 'F');
    const DlgFontDesc dialog = kit.dialogFont;
    const Case cases[] = {
        // 14 points at 96 dots per inch: 18.67 pixels, rounded.
        { errorFont, { -19, 700, false, false, false, dialog.charset, dialog.face } },
        { colourOnly, dialog },
        { styled, { dialog.height, 400, true, true, true, 238, std::string(31, 'F') } },
    };
    for (const Case& c : cases) {
        _TextInfo main("x");
        main.font = c.font;
        Run(0, main, _TextInfo());
        const auto* font = kit.Font(Control(kIdMainText)->font);
        ASSERT_NE(font, nullptr);
        EXPECT_EQ(font->desc, c.want);
    }
    // Every font went with its box.
    EXPECT_EQ(kit.Fonts().size(), 3u);
    EXPECT_EQ(kit.LiveFonts(), 0u);
}

TEST_F(MsgBoxTest, FailedFontCreationUsesTheDialogFont)
{
    kit.FailNext(FakeCall::CreateFont, 12);
    _TextInfo main("x");
    main.font.style = kFontBold;
    EXPECT_EQ(Run(0, main, _TextInfo()), kIdOk);
    EXPECT_EQ(Control(kIdMainText)->font, nullptr);
    // Still measured with the bold blank.
    EXPECT_EQ(Control(kIdMainText)->createdRect.width, 12 + 6);
    ASSERT_EQ(kit.errorMessages.size(), 1u);
}

TEST_F(MsgBoxTest, EscapeAndCloseBoxNeedACancelButton)
{
    struct Case {
        uint32_t style;
        int32_t press; // the button that finally closes the box
    };
    const Case cases[]
        = { { 0x0, 1 }, { 0x4, 7 }, { 0x2, 5 }, { 0x1, 2 }, { 0x3, 2 }, { 0x5, 2 }, { 0x6, 2 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "style " << c.style);
        const bool hasCancel = c.press == kIdCancel;
        bool escapeClosed = false;
        bool closeBoxClosed = false;
        const int32_t result = Run(c.style, "x", "", [&](RecordingDialogKit& k, DlgWindow* d) {
            k.PressEscape(d);
            escapeClosed = k.LastDialog()->ended;
            if (!escapeClosed) {
                closeBoxClosed = k.ClickCloseBox(d) && k.LastDialog()->ended;
                k.Command(d, c.press);
            }
        });
        EXPECT_EQ(result, c.press);
        EXPECT_EQ(escapeClosed, hasCancel);
        EXPECT_FALSE(closeBoxClosed);
    }
    // The close box of a box with Cancel gives 2 as well.
    EXPECT_EQ(
        Run(0x1, "x", "", [](RecordingDialogKit& k, DlgWindow* d) { EXPECT_TRUE(k.ClickCloseBox(d)); }), 2);
    // Every closing button ends the box with its own identifier.
    for (int32_t id : { 1, 3, 4, 5, 6, 7, 10, 11 })
        EXPECT_EQ(Run(0, "x", "", [id](RecordingDialogKit& k, DlgWindow* d) { k.Command(d, id); }), id);
}

TEST_F(MsgBoxTest, DetailsShowHideAndShowAgain)
{
    // 30 characters of details: 180 + 12 (edge) + 6 wide, 13 + 12 high.
    const std::string details(30, 'd');
    DlgRect collapsed, expanded, hidden, again;
    FakeWindow* created = nullptr;
    bool existedBefore = true;
    Run(0, "Hello", details, [&](RecordingDialogKit& k, DlgWindow* d) {
        existedBefore = RecordingDialogKit::Control(k.LastDialog(), kIdDetailsText) != nullptr;
        collapsed = k.LastDialog()->rect;
        k.Command(d, kIdDetails);
        expanded = k.LastDialog()->rect;
        created = RecordingDialogKit::Control(k.LastDialog(), kIdDetailsText);
        ASSERT_NE(created, nullptr);
        EXPECT_TRUE(k.IsWindowVisible(RecordingDialogKit::Handle(created)));
        k.Command(d, kIdDetails);
        hidden = k.LastDialog()->rect;
        EXPECT_FALSE(created->visible);
        k.Command(d, kIdDetails);
        again = k.LastDialog()->rect;
        EXPECT_TRUE(created->visible);
        k.Command(d, kIdOk);
    });
    EXPECT_FALSE(existedBefore);
    // Collapsed: OK and Details (158) are the content; client 178 x 69, centred.
    EXPECT_EQ(collapsed, (DlgRect { (1200 - 184) / 2, (900 - 75) / 2, 178 + kFrame, 69 + kFrame }));
    // Expanded: 198 wide content, grown by 40 (20 to each side) and by 25 + 8 downwards.
    EXPECT_EQ(expanded, (DlgRect { collapsed.x - 20, collapsed.y, 218 + kFrame, 102 + kFrame }));
    EXPECT_EQ(created->createdRect, (DlgRect { 10, 59, 198, 25 }));
    EXPECT_TRUE(created->style.clientEdge);
    // Collapsing restores the height exactly; position and width stay.
    EXPECT_EQ(hidden, (DlgRect { expanded.x, expanded.y, 218 + kFrame, 69 + kFrame }));
    EXPECT_EQ(again, expanded);
    // Created once, buttons re-centred under the wider content, texts stretched.
    int detailsControls = 0;
    for (FakeWindow* c : Dialog()->children)
        detailsControls += c->id == kIdDetailsText;
    EXPECT_EQ(detailsControls, 1);
    EXPECT_EQ(Control(kIdOk)->rect.x, (198 - 158) / 2 + 10);
    EXPECT_EQ(Control(kIdDetails)->rect.x, (198 - 158) / 2 + 10 + 83);
    EXPECT_EQ(Control(kIdDetailsText)->rect.width, 218 + kFrame - (10 + 10 + 6));
    EXPECT_EQ(Control(kIdMainText)->rect.width, 218 + kFrame - (10 + 10 + 6));
    EXPECT_GE(Dialog()->redraws, 3);
}

TEST_F(MsgBoxTest, ColoursDefaultToSystemColoursAndBrushesAreCached)
{
    _TextInfo main("m");
    main.font.color = DlgRgb(164, 0, 0);
    main.background = DlgRgb(255, 255, 0);
    struct Seen {
        DlgBrush* brush;
        DlgColor text, background;
    };
    std::vector<Seen> seen;
    Run(0, main, _TextInfo("details"), [&](RecordingDialogKit& k, DlgWindow* d) {
        k.Command(d, kIdDetails);
        auto ask = [&](int32_t id, CtlColorKind kind) {
            DlgColor t = 1, b = 1;
            DlgBrush* brush = k.RequestColors(d, id, kind, t, b);
            seen.push_back({ brush, t, b });
        };
        ask(kIdDetailsText, CtlColorKind::Static);
        ask(kIdDetailsText, CtlColorKind::Edit);
        ask(kIdMainText, CtlColorKind::Edit);
        ask(kIdOk, CtlColorKind::Static);
    });
    ASSERT_EQ(seen.size(), 4u);
    // Details at default: window text on button face, the replacement kept for later asks.
    EXPECT_EQ(seen[0].text, kit.colors[SysColor::WindowText]);
    EXPECT_EQ(seen[0].background, kit.colors[SysColor::ButtonFace]);
    ASSERT_NE(kit.Brush(seen[0].brush), nullptr);
    EXPECT_EQ(kit.Brush(seen[0].brush)->color, kit.colors[SysColor::ButtonFace]);
    EXPECT_EQ(seen[1].brush, seen[0].brush);
    EXPECT_EQ(seen[1].background, kit.colors[SysColor::ButtonFace]);
    // Given colours stay.
    EXPECT_EQ(seen[2].text, DlgRgb(164, 0, 0));
    EXPECT_EQ(seen[2].background, DlgRgb(255, 255, 0));
    EXPECT_EQ(kit.Brush(seen[2].brush)->color, DlgRgb(255, 255, 0));
    // Other controls are not coloured.
    EXPECT_EQ(seen[3].brush, nullptr);
    EXPECT_EQ(kit.Brushes().size(), 2u);
    EXPECT_EQ(kit.LiveBrushes(), 0u);
}

TEST_F(MsgBoxTest, MainTextOnAnEditRequestGetsTheWindowColour)
{
    DlgColor text = 0, background = 0;
    Run(0, "m", "", [&](RecordingDialogKit& k, DlgWindow* d) {
        k.RequestColors(d, kIdMainText, CtlColorKind::Edit, text, background);
    });
    EXPECT_EQ(text, kit.colors[SysColor::WindowText]);
    EXPECT_EQ(background, kit.colors[SysColor::Window]);
}

TEST_F(MsgBoxTest, ASecondShowingUsesItsOwnColours)
{
    KvoMsgBox box(kit);
    std::vector<DlgColor> brushColours;
    kit.script = [&](RecordingDialogKit& k, DlgWindow* d) {
        DlgColor t, b;
        brushColours.push_back(k.Brush(k.RequestColors(d, kIdMainText, CtlColorKind::Static, t, b))->color);
    };
    _TextInfo main("m");
    main.background = DlgRgb(1, 2, 3);
    box.Show(nullptr, "", main, _TextInfo(), 0);
    main.background = DlgRgb(4, 5, 6);
    box.Show(nullptr, "", main, _TextInfo(), 0);
    EXPECT_EQ(brushColours, (std::vector<DlgColor> { DlgRgb(1, 2, 3), DlgRgb(4, 5, 6) }));
}

TEST_F(MsgBoxTest, TaskModalDisablesPopupsAndRestoresThem)
{
    DlgWindow* popup = kit.AddTopLevelWindow(true, false, true);
    DlgWindow* disabledPopup = kit.AddTopLevelWindow(true, false, false);
    DlgWindow* mainWindow = kit.AddTopLevelWindow(false, false, true);
    DlgWindow* topmost = kit.AddTopLevelWindow(false, true, true);
    std::vector<bool> during;
    auto record = [&](RecordingDialogKit& k, DlgWindow*) {
        during = { k.IsWindowEnabled(popup), k.IsWindowEnabled(disabledPopup), k.IsWindowEnabled(mainWindow),
            k.IsWindowEnabled(topmost) };
    };
    Run(kMsgBoxTaskModal, _TextInfo("x"), _TextInfo(), record);
    EXPECT_EQ(during, (std::vector<bool> { false, false, true, false }));
    EXPECT_TRUE(kit.IsWindowEnabled(popup));
    EXPECT_FALSE(kit.IsWindowEnabled(disabledPopup));
    EXPECT_TRUE(kit.IsWindowEnabled(mainWindow));
    EXPECT_TRUE(kit.IsWindowEnabled(topmost));

    // With an owner, or without the task-modal style, nothing is disabled.
    Run(kMsgBoxTaskModal, _TextInfo("x"), _TextInfo(), record, nullptr, mainWindow);
    EXPECT_EQ(during, (std::vector<bool> { true, false, true, true }));
    Run(kMsgBoxSystemModal, _TextInfo("x"), _TextInfo(), record);
    EXPECT_EQ(during, (std::vector<bool> { true, false, true, true }));
}

TEST_F(MsgBoxTest, HelpKeyWithoutExtensionDoesNothing)
{
    DlgWindow* focusBefore = nullptr;
    DlgWindow* focusAfter = nullptr;
    bool open = false;
    const int32_t result
        = Run(kMsgBoxHelp | kMsgBoxOkCancel, "x", "", [&](RecordingDialogKit& k, DlgWindow* d) {
              focusBefore = k.GetFocus();
              k.PressHelp(d);
              k.Command(d, kIdHelp);
              focusAfter = k.GetFocus();
              open = !k.LastDialog()->ended;
              k.Command(d, kIdCancel);
          });
    EXPECT_TRUE(open);
    EXPECT_EQ(focusAfter, focusBefore);
    EXPECT_EQ(result, kIdCancel);
    EXPECT_TRUE(kit.errorMessages.empty());
}

TEST_F(MsgBoxTest, ExtensionButtonsAndCallback)
{
    struct Call {
        int32_t id;
        intptr_t context;
        int32_t value;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    _MsgBoxExt ext;
    ext.buttons[100] = { -1, "Extra", 70 };
    ext.buttons[kIdOk] = { -1, "skipped", 10 }; // already a standard button
    ext.buttons[300] = { 24031, "ignored", 30 };
    ext.buttons[24033] = { -1, "", 40 }; // caption: the catalogue text of its identifier
    ext.context = 1234;
    ext.helpValue = 99;
    DlgWindow* elsewhere = nullptr;
    ext.callback = [&](DlgWindow*, int32_t id, intptr_t context, int32_t value) {
        calls.push_back({ id, context, value });
        kit.SetFocus(elsewhere); // the box must put the focus back
        return true;
    };
    DlgWindow* focusBefore = nullptr;
    std::vector<DlgWindow*> focusAfter;
    std::vector<bool> openAfter;
    const int32_t result = Run(
        0x200 | kMsgBoxHelp, _TextInfo("x"), _TextInfo(),
        [&](RecordingDialogKit& k, DlgWindow* d) {
            elsewhere = k.GetControl(d, kIdMainText);
            focusBefore = k.GetFocus();
            for (int32_t id : { 100, 300, kIdHelp }) {
                k.Command(d, id);
                focusAfter.push_back(k.GetFocus());
                openAfter.push_back(!k.LastDialog()->ended);
            }
            k.PressHelp(d);
            k.Command(d, 555); // unknown: no call
            k.Command(d, kIdOk);
        },
        &ext);
    EXPECT_EQ(result, kIdOk);
    EXPECT_EQ(calls,
        (std::vector<Call> {
            { 100, 1234, 70 }, { 300, 1234, 30 }, { 9, 1234, 99 }, { 9, 1234, 99 }, { 1, 1234, 10 } }));
    EXPECT_EQ(focusAfter, (std::vector<DlgWindow*>(3, focusBefore)));
    EXPECT_EQ(openAfter, (std::vector<bool>(3, true)));

    // OK, Help, then the entries 100, 300, 24033; the OK entry is skipped but its place
    // stays in the total width (2 + 4 entries = 6 buttons).
    EXPECT_EQ(ButtonIds(), (std::vector<int32_t> { 1, 9, 100, 300, 24033 }));
    std::vector<std::string> captions;
    for (FakeWindow* c : Dialog()->children)
        if (c->kind == FakeWindow::Kind::Button)
            captions.push_back(c->text);
    EXPECT_EQ(captions, (std::vector<std::string> { "OK", "&Súgó", "Extra", "&Ismét", "&Igen" }));
    EXPECT_EQ(DefaultButton(), 100);
    EXPECT_EQ(Dialog()->rect.width, 6 * 75 + 5 * 8 + 20 + kFrame);
    EXPECT_EQ(Control(kIdOk)->rect.x, 10);
    EXPECT_EQ(Control(24033)->rect.x, 10 + 4 * 83);
}

TEST_F(MsgBoxTest, FailedPlatformCallsShowAssertionBoxesAndGoOn)
{
    kit.FailNext(FakeCall::SetWindowText, 13);
    EXPECT_EQ(Run(0, "x"), kIdOk);
    EXPECT_EQ(KvoMsgBox::LastPlatformError(), 13);
    ASSERT_EQ(kit.errorMessages.size(), 1u);
    EXPECT_EQ(kit.errorMessages[0].caption, "ASSERT ERROR");
    const std::string prefix = GetSysErrorText(13) + " (13)\r\n File:GenModules/KvoUtils/KvoMsgBox\r\n Line:";
    EXPECT_EQ(kit.errorMessages[0].text.substr(0, prefix.size()), prefix);
    EXPECT_GT(std::stoi(kit.errorMessages[0].text.substr(prefix.size())), 0);
    // The layout went on: the buttons exist and the window has its size.
    EXPECT_EQ(Dialog()->text, "");
    EXPECT_EQ(Dialog()->rect.height, 69 + kFrame);

    // Code 0 records the failure but shows nothing.
    kit.errorMessages.clear();
    kit.FailNext(FakeCall::CreateButton, 0);
    Run(0, "x", "", [](RecordingDialogKit& k, DlgWindow* d) { k.Command(d, kIdOk); });
    EXPECT_EQ(KvoMsgBox::LastPlatformError(), 0);
    EXPECT_TRUE(kit.errorMessages.empty());
    EXPECT_TRUE(ButtonIds().empty());
}

TEST_F(MsgBoxTest, DialogThatCannotBeCreatedGivesMinusOne)
{
    kit.FailNext(FakeCall::RunModal, 12);
    EXPECT_EQ(Run(0, "x"), -1);
    ASSERT_EQ(kit.errorMessages.size(), 1u);
    EXPECT_NE(kit.errorMessages[0].text.find("(12)"), std::string::npos);
}

TEST_F(MsgBoxTest, EventsWithoutACurrentBoxOnlyReport)
{
    kit.FailNext(FakeCall::SetWindowText, 22);
    bool ended = true;
    std::size_t messagesBefore = 0;
    const int32_t result = Run(0, "x", "", [&](RecordingDialogKit& k, DlgWindow* d) {
        messagesBefore = k.errorMessages.size();
        {
            KvoMsgBox intruder(k); // takes the current box away when destroyed
        }
        EXPECT_EQ(KvoMsgBox::Current(), nullptr);
        k.Command(d, kIdOk);
        ended = k.LastDialog()->ended;
    });
    EXPECT_FALSE(ended);
    EXPECT_EQ(result, 0); // the kit gave up on the unclosable dialog
    ASSERT_GT(kit.errorMessages.size(), messagesBefore);
    EXPECT_NE(kit.errorMessages[messagesBefore].text.find("(22)"), std::string::npos);
}

TEST_F(MsgBoxTest, DialogWithoutACurrentBoxIsEndedAtOnce)
{
    KvoMsgBox box(kit);
    {
        KvoMsgBox intruder(kit);
    }
    bool scriptRan = false;
    kit.script = [&](RecordingDialogKit&, DlgWindow*) { scriptRan = true; };
    // Nothing could lay the dialog out or close it: it ends as one that could not run.
    EXPECT_EQ(box.Show(nullptr, "", _TextInfo("x"), _TextInfo(), 0), -1);
    EXPECT_FALSE(scriptRan);
    EXPECT_TRUE(Dialog()->children.empty());
}

TEST(MsgBoxEntry, ShowMsgBoxUsesTheInstalledKit)
{
    RecordingDialogKit kit;
    {
        ScopedDialogKit installed(kit);
        EXPECT_EQ(KvoMsgBox::Current(), nullptr);
        EXPECT_EQ(ShowMsgBox(nullptr, "Cím", "Fő szöveg", "Részletek", kMsgBoxYesNo), kIdYes);
        EXPECT_EQ(KvoMsgBox::Current(), nullptr);
    }
    ASSERT_EQ(kit.Dialogs().size(), 1u);
    FakeWindow* d = kit.LastDialog();
    EXPECT_EQ(d->text, "Cím");
    EXPECT_EQ(RecordingDialogKit::Control(d, kIdMainText)->text, "Fő szöveg");
    EXPECT_EQ(RecordingDialogKit::Control(d, kIdMainText)->font, nullptr);
    EXPECT_NE(RecordingDialogKit::Control(d, kIdDetails), nullptr);
    // "Fő szöveg" is nine characters, however many bytes.
    EXPECT_EQ(RecordingDialogKit::Control(d, kIdMainText)->createdRect.width, 9 * 6 + 6);

    // Without an installed kit no dialog can be shown.
    EXPECT_EQ(ShowMsgBox(nullptr, "", "x", "", 0), -1);
}

} // namespace
