/*
 * Builds and runs a modal message box whose icon, texts and buttons are created, measured and
 * placed at run time on a nearly empty dialog template. Show resets the layout state and blocks in
 * RunModal; the dialog's events reach a KvoMsgBoxProc, which finds the box through the
 * process-wide currentBox, so a box must exist while its dialog runs. OnInitDialog lays the
 * content out from top to bottom with vertCursor_ and then fits the window around it. OnCommand
 * ends the dialog, unfolds the details or calls the extension's callback. Failed platform calls
 * are recorded in one process-wide error code and reported in an assertion box, and the showing
 * carries on.
 */
#include "KvoUtils/KvoMsgBox.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "KvoUtils/KvoUtils.h"
#include "KvoUtils/kvString.h"

// Every platform call is checked; the line of the check goes into the assertion box.
#define KVO_CHECK(ok) Check((ok), __LINE__)
#define KVO_CHECK_MEASURER(ok) CheckMeasurer((ok), __LINE__)

namespace kvoutils {

namespace {

KvoMsgBox* currentBox = nullptr;
// Outlives the boxes: Show does not reset it, so it keeps the code of the last failed call until
// another failure replaces it.
int32_t lastPlatformError = 0;
char assertText[260];

constexpr std::size_t kTabWidth = 8;
constexpr const char* kLineEnd = "\r\n";
constexpr std::size_t kMaxFaceLength = 31;

// Records a failed platform call and, unless its code is 0, shows the assertion box.
void RecordFailure(DialogKit& kit, int32_t code, int line)
{
    // Stored before the test for 0, so LastPlatformError also reflects a failure for which the
    // platform gave no code.
    lastPlatformError = code;
    if (code == 0)
        return;
    const std::string module = KvoExceptPos::Here(__FILE__, line).file;
    // snprintf cuts a long message to 259 bytes and the terminator, so a long system text loses
    // the end of the message, where the file and line stand.
    std::snprintf(assertText, sizeof assertText, "%s (%d)\r\n File:%s\r\n Line:%d",
        GetSysErrorText(code).c_str(), code, module.c_str(), line);
    kit.ShowErrorMessage(assertText, "ASSERT ERROR");
}

// Every line end becomes "\r\n": a lone "\n" gets a "\r" before it, a lone "\r" a "\n"
// after it.
std::string NormaliseLineEnds(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Looking at the neighbours in the input, not in the output, keeps an existing "\r\n" as
        // it is. For example "a\nb\r" becomes "a\r\nb\r\n", and "\n\r" becomes two line ends.
        if (c == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += c;
        if (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))
            out += '\n';
    }
    return out;
}

// Tabs to blanks, with a stop every kTabWidth columns from the start of each line. A
// column is a character: the bytes that continue a UTF-8 sequence take none.
std::string ExpandTabsByCharacters(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\t') {
            // Yields 1 to 8 blanks, never 0: after "ab" the column is 2 and the tab becomes 6
            // blanks, while a tab at column 8 becomes 8 blanks and leads to column 16.
            const std::size_t blanks = kTabWidth - column % kTabWidth;
            out.append(blanks, ' ');
            column += blanks;
            continue;
        }
        out += c;
        // Only the pair "\r\n" starts a new line here, which is why the line ends must be
        // normalised beforehand.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += '\n';
            ++i;
            column = 0;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return out;
}

std::string PrepareText(const std::string& text)
{
    // The order matters: with a lone "\n" still in the text, the tab columns would run on from one
    // line into the next.
    return ExpandTabsByCharacters(NormaliseLineEnds(text));
}

// Bytes of the first UTF-8 character of a non-empty text.
std::size_t FirstCharLength(const std::string& text)
{
    // The lead byte tells the length of the sequence. A stray continuation byte counts as one
    // byte, and the final min keeps a sequence cut short at the end of the text within bounds.
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t n = 1;
    if (lead >= 0xF0)
        n = 4;
    else if (lead >= 0xE0)
        n = 3;
    else if (lead >= 0xC0)
        n = 2;
    return std::min(n, text.size());
}

// At most `max` bytes of `text`, not cutting a UTF-8 character.
std::string CutUtf8(const std::string& text, std::size_t max)
{
    if (text.size() <= max)
        return text;
    // text[end] is the first byte to be dropped. If it continues a character, the cut moves back
    // to that character's lead byte: with max 31 and a two-byte character at bytes 30 and 31, 30
    // bytes remain.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// The standard buttons of the button group, in their order.
std::vector<int32_t> StandardButtons(uint32_t group)
{
    // The order returned is the order on screen, and the default button's index counts along it.
    // An unknown group falls back to a single OK button.
    switch (group) {
    case kMsgBoxOkCancel:
        return { kIdOk, kIdCancel };
    case kMsgBoxAbortRetryIgnore:
        return { kIdAbort, kIdRetry, kIdIgnore };
    case kMsgBoxYesNoCancel:
        return { kIdYes, kIdNo, kIdCancel };
    case kMsgBoxYesNo:
        return { kIdYes, kIdNo };
    case kMsgBoxRetryCancel:
        return { kIdRetry, kIdCancel };
    case kMsgBoxCancelTryContinue:
        return { kIdCancel, kIdTryAgain, kIdContinue };
    default:
        return { kIdOk };
    }
}

// Catalogue text of a standard button's caption.
int32_t CaptionTextId(int32_t id)
{
    switch (id) {
    case kIdOk:
        return 24029;
    case kIdCancel:
        return 24026;
    case kIdAbort:
        return 24044;
    case kIdRetry:
        return 24031;
    case kIdIgnore:
        return 24027;
    case kIdYes:
        return 24033;
    case kIdNo:
        return 24028;
    case kIdHelp:
        return 24046;
    case kIdTryAgain:
        return 24043;
    case kIdContinue:
        return 24045;
    default:
        // Other ids double as their own catalogue number; the Details button gets its caption this
        // way.
        return id;
    }
}

} // namespace

// The dialog procedure of the box's template. It reaches the box only through the
// process-wide current box.
class KvoMsgBoxProc final : public DialogHandler {
public:
    // Keeps a reference to the kit, which must outlive the handler. Show holds the handler on its
    // stack for the whole of RunModal.
    explicit KvoMsgBoxProc(DialogKit& kit)
        : kit_(kit)
    {
    }

    void OnInitDialog(DlgWindow* dialog) override
    {
        if (KvoMsgBox* box = Box(__LINE__)) {
            box->OnInitDialog(dialog);
            return;
        }
        // Without a box nothing could ever close the empty dialog.
        kit_.EndDialog(dialog, -1);
    }
    void OnCommand(DlgWindow*, int32_t id) override
    {
        if (KvoMsgBox* box = Box(__LINE__))
            box->OnCommand(id);
    }
    void OnHelp(DlgWindow*) override
    {
        if (KvoMsgBox* box = Box(__LINE__))
            box->OnHelp();
    }
    DlgBrush* OnCtlColor(
        DlgWindow*, int32_t id, CtlColorKind kind, DlgColor& text, DlgColor& background) override
    {
        KvoMsgBox* box = Box(__LINE__);
        return box ? box->OnCtlColor(id, kind, text, background) : nullptr;
    }

private:
    // Returns the current box or null, so each handler must test the result. Without a box the
    // last recorded code is passed on again: it stays unchanged, and an assertion box appears only
    // if it is not 0.
    KvoMsgBox* Box(int line)
    {
        KvoMsgBox* box = KvoMsgBox::Current();
        if (!box)
            RecordFailure(kit_, lastPlatformError, line);
        return box;
    }

    DialogKit& kit_;
};

bool _FontInf::IsDefault() const
{
    // The same values that CreateFontFor treats as "keep the dialog's": size 0, character set 255,
    // an empty face and kFontAsDialog. The colour counts too, so a text with nothing but a colour
    // set still gets a font of its own.
    return face.empty() && size == 0 && style == kFontAsDialog && charset == 255 && color == kDefaultColor;
}

KvoMsgBox::KvoMsgBox(DialogKit& kit, KvoModuleHandle module)
    : module_(module)
    , kit_(kit)
{
    // The dialog handler carries no pointer to the box, so the box must be published here before
    // Show starts the dialog.
    currentBox = this;
}

KvoMsgBox::~KvoMsgBox()
{
    // The controls use these fonts while the dialog is up, so they are freed only here, after
    // RunModal has returned. Fonts of several showings of one box collect until then, whereas
    // brushes are released at each Show.
    for (DlgFont* font : fonts_)
        kit_.Measurer().DeleteFont(font);
    ReleaseBrushes();
    currentBox = nullptr;
}

KvoMsgBox* KvoMsgBox::Current()
{
    return currentBox;
}

int32_t KvoMsgBox::LastPlatformError()
{
    return lastPlatformError;
}

// Hands `ok` back so that a check can stand inside a condition. The kit's error is read only on
// failure, before another platform call is made here.
bool KvoMsgBox::Check(bool ok, int line)
{
    if (!ok)
        RecordFailure(kit_, kit_.LastError(), line);
    return ok;
}

// The measurer keeps an error code of its own, so its failures must be checked through this method
// and not through Check.
bool KvoMsgBox::CheckMeasurer(bool ok, int line)
{
    if (!ok)
        RecordFailure(kit_, kit_.Measurer().LastError(), line);
    return ok;
}

int32_t KvoMsgBox::Show(DlgWindow* owner, const std::string& title, const _TextInfo& mainText,
    const _TextInfo& details, uint32_t style, _MsgBoxExt* ext)
{
    title_ = title;
    // Both texts are copied because the box changes them: PrepareText rewrites them here, and
    // OnCtlColor later stores the resolved colours in them.
    main_ = mainText;
    details_ = details;
    main_.text = PrepareText(main_.text);
    details_.text = PrepareText(details_.text);

    style_ = style;
    // Only the pointer is kept, so the extension must stay alive until Show returns.
    ext_ = ext;
    leftMargin_ = 10;
    topMargin_ = 5;
    rightMargin_ = 10;
    bottomMargin_ = 5;
    buttonGap_ = 8;
    vertGap_ = 8;
    buttonWidth_ = 75;
    buttonHeight_ = 25;
    contentWidth_ = 0;
    vertCursor_ = 0;
    const DlgSize screen = kit_.Metrics().ScreenSize();
    screenWidth_ = screen.width;
    screenHeight_ = screen.height;
    // Text may take up to two thirds of the screen each way: 1280 by 720 on a screen of 1920 by
    // 1080. Taller text gets a scroll bar.
    maxTextWidth_ = screenWidth_ * 2 / 3;
    maxTextHeight_ = screenHeight_ * 2 / 3;
    horzCursor_ = leftMargin_;
    // 0 means that there is no Cancel button; CreateButtons sets the id when the button group has
    // one.
    cancelId_ = 0;
    collapsedHeight_ = 0;
    expandedHeight_ = 0;
    buttonIds_.clear();
    // The brushes of an earlier showing carry that showing's colours.
    ReleaseBrushes();

    // Without an owner there is no window for the dialog to block, so the task's windows are
    // disabled by hand. This happens before RunModal, while the box's own dialog does not exist
    // yet and cannot be caught by it.
    if (!owner && (style_ & kMsgBoxModalityMask) == kMsgBoxTaskModal)
        DisableTaskWindows();

    KvoMsgBoxProc proc(kit_);
    const DlgTemplate tmpl { kMsgBoxTemplate, 63, 34, true, "", "MS Sans Serif", 8 };
    const int32_t result = kit_.RunModal(owner, tmpl, proc);
    KVO_CHECK(result != -1);
    dialog_ = nullptr;

    // Called for every style; the list is empty unless DisableTaskWindows filled it.
    RestoreTaskWindows();
    return result;
}

// The steps depend on each other: the icon narrows the text, icon and text set the content width
// in which the buttons are centred, and the window can be sized only after that. The text controls
// are stretched last, because they take their width from the finished window.
void KvoMsgBox::OnInitDialog(DlgWindow* dialog)
{
    dialog_ = dialog;
    vertCursor_ = topMargin_;
    ApplyTopmostAndForeground();

    int32_t iconShift = 0;
    int32_t iconHeight = 0;
    const uint32_t iconGroup = style_ & kMsgBoxIconMask;
    if (iconGroup >= kMsgBoxIconStop && iconGroup <= kMsgBoxIconInformation) {
        static constexpr SystemIcon icons[]
            = { SystemIcon::Stop, SystemIcon::Question, SystemIcon::Exclamation, SystemIcon::Information };
        // The group's value divided by 16, less one, is the index: 0x20 gives 1, the question
        // mark. The range test above keeps the index within the table.
        DlgIcon* icon = kit_.LoadSystemIcon(icons[(iconGroup >> 4) - 1]);
        KVO_CHECK(icon != nullptr);
        DlgWindow* control = kit_.CreateIconControl(dialog_, kIdIcon, horzCursor_, vertCursor_, icon);
        DlgRect r;
        if (KVO_CHECK(control != nullptr) && KVO_CHECK(kit_.GetChildRect(control, r))) {
            // If the control could not be created or measured, both icon values stay 0 and the
            // text takes the full width from the left margin.
            iconShift = r.width + 16;
            iconHeight = r.height;
        }
    }

    const int32_t maxWidth = maxTextWidth_ - iconShift;
    const int32_t x = horzCursor_ + iconShift;
    TextControlStyle textStyle;
    // The option bits are compared as one value, so an alignment applies only when its option
    // stands alone in the masked field.
    const uint32_t options = style_ & kMsgBoxOptionMask;
    if (options == kMsgBoxCentre)
        textStyle.align = TextAlign::Centre;
    else if (options == kMsgBoxRight)
        textStyle.align = TextAlign::Right;
    DlgRect text = CreateTextControl(kIdMainText, main_, x, vertCursor_, maxWidth, maxTextHeight_, textStyle);

    // A text lower than the icon is centred beside it: an icon of 32 and a text of 16 move the
    // text down by 8. The cursor then advances by the taller of the two.
    if (iconHeight > text.height) {
        text.y += (iconHeight - text.height) / 2;
        if (DlgWindow* control = kit_.GetControl(dialog_, kIdMainText))
            KVO_CHECK(kit_.MoveWindow(control, text, true));
        vertCursor_ += iconHeight + vertGap_;
    } else {
        vertCursor_ += text.height + vertGap_;
    }
    contentWidth_ = iconShift + text.width;

    CreateButtons();
    KVO_CHECK(kit_.SetWindowText(dialog_, title_));
    SizeWindowToContent(true);
    DlgRect window;
    // ToggleDetails returns to this height when the details are folded away, so it is read after
    // the window has its final size.
    if (KVO_CHECK(kit_.GetWindowRect(dialog_, window)))
        collapsedHeight_ = window.height;
    StretchTextControls();
}

void KvoMsgBox::ApplyTopmostAndForeground()
{
    const uint32_t options = style_ & kMsgBoxOptionMask;
    if ((style_ & kMsgBoxModalityMask) == kMsgBoxSystemModal || options == kMsgBoxTopmost)
        KVO_CHECK(kit_.SetTopmost(dialog_));
    if (options == kMsgBoxForeground)
        KVO_CHECK(kit_.SetForeground(dialog_));
}

// Measures the text, adds room for the frame and then limits the height. The caller lays out the
// rest from the returned rectangle, which is the one requested for the control, even if creating
// it failed.
DlgRect KvoMsgBox::CreateTextControl(int32_t id, _TextInfo& info, int32_t x, int32_t y, int32_t maxWidth,
    int32_t maxHeight, TextControlStyle style)
{
    DlgFont* font = info.font.IsDefault() ? nullptr : CreateFontFor(info.font);
    const DlgSize measured = MeasureText(info.text, maxWidth, font, info.font.style);
    DlgRect r { x, y, measured.width, measured.height };

    const SystemMetrics& metrics = kit_.Metrics();
    if (style.clientEdge) {
        r.height += 6 * metrics.Metric(SysMetric::CxEdge);
        r.width += 6 * metrics.Metric(SysMetric::CyEdge);
    }
    if (style.border) {
        r.height += 6 * metrics.Metric(SysMetric::CxBorder);
        r.width += 6 * metrics.Metric(SysMetric::CyBorder);
    } else {
        r.width += 6;
    }
    // Tested after the frame has been added, so the whole control keeps within maxHeight. The
    // scroll bar's width is added so that it does not cover text, but never beyond maxWidth.
    if (r.height > maxHeight) {
        r.width = std::min(r.width + metrics.Metric(SysMetric::CxHScroll), maxWidth);
        style.vScroll = true;
        r.height = maxHeight;
    }
    KVO_CHECK(kit_.CreateTextControl(dialog_, id, r, info.text, style, font) != nullptr);
    return r;
}

DlgFont* KvoMsgBox::CreateFontFor(const _FontInf& font)
{
    TextMeasurer& measurer = kit_.Measurer();
    // Starts from the dialog's font and overrides only what the text sets, so unset properties
    // follow the dialog.
    DlgFontDesc desc = measurer.DialogFont();
    // Converts points to pixels: 14 points at 96 pixels per inch give 18.67, rounded to 19 and
    // stored as -19.
    if (font.size != 0)
        desc.height = -static_cast<int32_t>(std::lround(font.size * measurer.LogPixelsY() / 72.0));
    // Any explicit style sets all four attributes, so a plain style also clears a bold or italic
    // inherited from the dialog's font.
    if (font.style != kFontAsDialog) {
        desc.weight = (font.style & kFontBold) ? 700 : 400;
        desc.italic = (font.style & kFontItalic) != 0;
        desc.underline = (font.style & kFontUnderline) != 0;
        desc.strikeOut = (font.style & kFontStrikeOut) != 0;
    }
    if (font.charset != 255)
        desc.charset = font.charset;
    if (!font.face.empty())
        desc.face = CutUtf8(font.face, kMaxFaceLength);
    DlgFont* created = measurer.CreateFont(desc);
    // Only a font that was created is kept for deletion. On failure the caller gets null, the same
    // value it uses for a text without a font of its own.
    if (KVO_CHECK_MEASURER(created != nullptr))
        fonts_.push_back(created);
    return created;
}

namespace {

// Where a line that has room for `fit` bytes is broken: after the last blank within them,
// unless the next character is itself a blank or no blank precedes (a long word is cut).
std::size_t WordBreak(const std::string& line, std::size_t fit)
{
    // `fit` must be at least 1, since fit - 1 below would wrap around at 0. For "hello world" with
    // fit 8 the last blank is at 5, so the break is at 6 and "world" starts the next line.
    if (fit >= line.size() || line[fit] == ' ' || line[fit] == '\t')
        return fit;
    const std::size_t blank = line.find_last_of(" \t", fit - 1);
    if (blank == std::string::npos)
        return fit;
    return blank + 1;
}

} // namespace

// Imitates the wrapping of the text controls: each source line is consumed piece by piece, each
// piece adds one line height, and the width is that of the widest line up to maxWidth.
DlgSize KvoMsgBox::MeasureText(const std::string& text, int32_t maxWidth, DlgFont* font, int32_t style)
{
    TextMeasurer& measurer = kit_.Measurer();
    StrVector lines;
    SplitString(text, lines, kLineEnd);
    DlgSize total;
    for (std::string line : lines) {
        // Bold text gets one blank more; an empty line counts as one blank.
        if ((style & kFontBold) || line.empty())
            line += ' ';
        while (!line.empty()) {
            std::size_t fit = 0;
            KVO_CHECK_MEASURER(measurer.FitText(font, line, maxWidth, fit));
            // When not even one character fits, one is taken all the same. Each round must remove
            // at least one byte, or the loop would not end.
            if (fit == 0)
                fit = FirstCharLength(line);
            // The text controls wrap at word boundaries: measure the line where it will be
            // broken, or the last line would be cut off.
            fit = WordBreak(line, fit);
            DlgSize extent;
            KVO_CHECK_MEASURER(measurer.TextExtent(font, line, extent));
            // The extent covers the whole rest of the line, not just the piece. A rest of 700 that
            // must be wrapped at 300 thus gives the full 300.
            if (total.width < extent.width && total.width < maxWidth)
                total.width = std::min(extent.width, maxWidth);
            total.height += extent.height;
            line.erase(0, fit);
            // The blanks where a line is broken hang at the end of that line, as the text
            // controls lay them out; they never start a line of their own.
            line.erase(0, std::min(line.find_first_not_of(' '), line.size()));
        }
    }
    // Slanted letters reach beyond their measured extent, so italic text gets a fifth more width:
    // 200 becomes 240.
    if (style & kFontItalic)
        total.width = total.width * 6 / 5;
    return total;
}

std::string KvoMsgBox::ButtonText(int32_t textId) const
{
    // Catalogue numbers have 16 bits; other values give an empty caption and are not truncated to
    // some unrelated text.
    if (textId < 0 || textId > 0xFFFF)
        return {};
    const auto number = static_cast<uint16_t>(textId);
    std::string text = LoadResString(number, module_);
    // The caller's module comes first, so it can supply its own captions. With a null module_ the
    // second lookup would only repeat the first.
    if (text.empty() && module_)
        text = LoadResString(number, nullptr);
    return text;
}

void KvoMsgBox::CreateButtons()
{
    const uint32_t group = style_ & kMsgBoxButtonMask;
    std::vector<int32_t> ids = StandardButtons(group);
    if (group == kMsgBoxOkCancel || group == kMsgBoxYesNoCancel || group == kMsgBoxRetryCancel
        || group == kMsgBoxCancelTryContinue)
        cancelId_ = kIdCancel;
    if (!details_.text.empty())
        ids.push_back(kIdDetails);
    if ((style_ & kMsgBoxModalityMask) == kMsgBoxHelp)
        ids.push_back(kIdHelp);

    const auto count = static_cast<int32_t>(ids.size() + (ext_ ? ext_->buttons.size() : 0));
    // The masked bits shifted by 8 are a zero-based index: 0x100 makes the second button the
    // default. An index without a button falls back to the first.
    std::size_t defaultIndex = (style_ & kMsgBoxDefaultMask) >> 8;
    if (defaultIndex > 3 || defaultIndex >= static_cast<std::size_t>(count))
        defaultIndex = 0;

    // Three buttons need 3 * 75 + 2 * 8 = 241. In a content width of 301 they start at (301 - 241)
    // / 2 + 10 = 40.
    const int32_t total = count * buttonWidth_ + (count - 1) * buttonGap_;
    contentWidth_ = std::max(contentWidth_, total);
    int32_t x = (contentWidth_ - total) / 2 + leftMargin_;
    auto create = [&](int32_t id, const std::string& caption) {
        // Compared before the id is appended, when the size of the list equals the index of the
        // button being made.
        const bool isDefault = buttonIds_.size() == defaultIndex;
        KVO_CHECK(kit_.CreateButton(
                      dialog_, id, { x, vertCursor_, buttonWidth_, buttonHeight_ }, caption, isDefault)
            != nullptr);
        x += buttonWidth_ + buttonGap_;
        buttonIds_.push_back(id);
    };
    for (int32_t id : ids)
        create(id, ButtonText(CaptionTextId(id)));
    if (ext_) {
        for (const auto& [id, button] : ext_->buttons) {
            // An extension entry with the id of a button already present makes no second button,
            // but NotifyExtension still finds it and passes its value to the callback.
            if (std::find(buttonIds_.begin(), buttonIds_.end(), id) != buttonIds_.end())
                continue;
            std::string caption;
            // A catalogue number wins over a literal text, and with neither the button's id serves
            // as the catalogue number.
            if (button.textId != -1)
                caption = ButtonText(button.textId);
            else if (!button.text.empty())
                caption = button.text;
            else
                caption = ButtonText(id);
            create(id, caption);
        }
    }
    vertCursor_ += buttonHeight_ + vertGap_;
    // The close box sends kIdCancel, which OnCommand ignores without a Cancel button, so the
    // system menu is offered only where it has an effect.
    KVO_CHECK(kit_.SetSystemMenu(dialog_, cancelId_ != 0));
}

void KvoMsgBox::SizeWindowToContent(bool centre)
{
    DlgSize client;
    DlgRect window;
    if (!KVO_CHECK(kit_.GetClientSize(dialog_, client)) || !KVO_CHECK(kit_.GetWindowRect(dialog_, window)))
        return;
    // Works with the difference to the present client area, so caption and frame need not be
    // known: a content of 301 with margins of 10 in a client area of 200 widens the window by 121.
    const int32_t growWidth = contentWidth_ + leftMargin_ + rightMargin_ - client.width;
    const int32_t growHeight = vertCursor_ + topMargin_ + bottomMargin_ - client.height;
    window.width += growWidth;
    window.height += growHeight;
    if (centre) {
        window.x = (screenWidth_ - window.width) / 2;
        window.y = (screenHeight_ - window.height) / 2;
    } else {
        // Half the growth goes to each side, so the window stays centred where the user has moved
        // it. The top edge stays and the box grows downwards.
        window.x -= growWidth / 2;
    }
    KVO_CHECK(kit_.MoveWindow(dialog_, window, false));
}

void KvoMsgBox::RecentreButtons()
{
    const auto count = static_cast<int32_t>(buttonIds_.size());
    // The same formula as in CreateButtons, needed again because the details may have widened the
    // content.
    int32_t x = (contentWidth_ - (count * buttonWidth_ + (count - 1) * buttonGap_)) / 2 + leftMargin_;
    for (int32_t id : buttonIds_) {
        DlgWindow* button = kit_.GetControl(dialog_, id);
        DlgRect r;
        if (button && KVO_CHECK(kit_.GetChildRect(button, r))) {
            r.x = x;
            KVO_CHECK(kit_.MoveWindow(button, r, true));
        }
        // Advances even when a button could not be found or moved, so the others keep their
        // places.
        x += buttonWidth_ + buttonGap_;
    }
}

void KvoMsgBox::StretchTextControls()
{
    DlgRect window;
    if (!KVO_CHECK(kit_.GetWindowRect(dialog_, window)))
        return;
    for (int32_t id : { kIdMainText, kIdDetailsText }) {
        DlgWindow* control = kit_.GetControl(dialog_, id);
        DlgRect r;
        // The details control does not exist until the details are first opened, so a missing
        // control is passed over.
        if (!control || !KVO_CHECK(kit_.GetChildRect(control, r)))
            continue;
        // Leaves the right margin and 6 more for the window's frame: in a window 400 wide, a
        // control at x 10 becomes 374 wide.
        r.width = window.width - (r.x + rightMargin_ + 6);
        KVO_CHECK(kit_.MoveWindow(control, r, true));
    }
}

void KvoMsgBox::SetWindowHeight(int32_t height)
{
    DlgRect window;
    if (!KVO_CHECK(kit_.GetWindowRect(dialog_, window)))
        return;
    window.height = height;
    KVO_CHECK(kit_.MoveWindow(dialog_, window, true));
}

// The first call creates the control and records the expanded height; later calls only hide or
// show it and switch between the two recorded heights. The width gained on first opening is kept
// when the details are folded.
void KvoMsgBox::ToggleDetails()
{
    DlgWindow* control = kit_.GetControl(dialog_, kIdDetailsText);
    if (!control) {
        horzCursor_ = leftMargin_;
        TextControlStyle style;
        style.clientEdge = true;
        const DlgRect r = CreateTextControl(
            kIdDetailsText, details_, horzCursor_, vertCursor_, maxTextWidth_, maxTextHeight_, style);
        vertCursor_ += r.height + vertGap_;
        contentWidth_ = std::max(contentWidth_, r.width);
        SizeWindowToContent(false);
        DlgRect window;
        if (KVO_CHECK(kit_.GetWindowRect(dialog_, window)))
            expandedHeight_ = window.height;
        // Both steps follow SizeWindowToContent: the buttons are centred in the new content width,
        // and the text controls are stretched to the new window width.
        RecentreButtons();
        StretchTextControls();
    } else if (kit_.IsWindowVisible(control)) {
        KVO_CHECK(kit_.ShowWindow(control, false));
        SetWindowHeight(collapsedHeight_);
    } else {
        KVO_CHECK(kit_.ShowWindow(control, true));
        SetWindowHeight(expandedHeight_);
    }
    KVO_CHECK(kit_.Redraw(dialog_));
    KVO_CHECK(kit_.Redraw(nullptr));
}

void KvoMsgBox::OnCommand(int32_t id)
{
    switch (id) {
    case kIdOk:
    case kIdAbort:
    case kIdRetry:
    case kIdIgnore:
    case kIdYes:
    case kIdNo:
    case kIdTryAgain:
    case kIdContinue:
        // The callback runs before the dialog is ended because it receives the dialog's window.
        NotifyExtension(id);
        KVO_CHECK(kit_.EndDialog(dialog_, id));
        return;
    case kIdCancel:
        // Escape and the close box send it too; without a Cancel button they do nothing.
        if (cancelId_ == 0)
            return;
        NotifyExtension(id);
        KVO_CHECK(kit_.EndDialog(dialog_, id));
        return;
    case kIdDetails:
        ToggleDetails();
        return;
    default:
        // Help and the extension's own buttons arrive here: they call the callback and leave the
        // box open.
        NotifyExtension(id);
        return;
    }
}

void KvoMsgBox::OnHelp()
{
    NotifyExtension(kIdHelp);
}

void KvoMsgBox::NotifyExtension(int32_t id)
{
    if (!ext_ || !ext_->callback)
        return;
    // Taken before the callback, which may move the focus by opening a window of its own, and
    // given back afterwards.
    DlgWindow* focus = kit_.GetFocus();
    if (id == kIdHelp) {
        ext_->callback(dialog_, kIdHelp, ext_->context, ext_->helpValue);
    } else {
        // Help has its own value and needs no entry; for other ids without an entry the callback
        // is not called.
        auto it = ext_->buttons.find(id);
        if (it != ext_->buttons.end())
            ext_->callback(dialog_, id, ext_->context, it->second.value);
    }
    if (focus)
        KVO_CHECK(kit_.SetFocus(focus));
}

DlgBrush* KvoMsgBox::OnCtlColor(int32_t id, CtlColorKind kind, DlgColor& text, DlgColor& background)
{
    _TextInfo* info = id == kIdMainText ? &main_ : id == kIdDetailsText ? &details_ : nullptr;
    if (!info)
        return nullptr;
    const SystemMetrics& metrics = kit_.Metrics();
    // Default colours are resolved at the first call and stored in the box's copy, so later calls
    // in the same showing reuse them.
    if (info->font.color == kDefaultColor)
        info->font.color = metrics.Color(SysColor::WindowText);
    if (info->background == kDefaultColor)
        info->background
            = metrics.Color(kind == CtlColorKind::Edit ? SysColor::Window : SysColor::ButtonFace);
    text = info->font.color;
    background = info->background;

    // One brush per control is cached, since this is called for repeated painting. The box owns
    // the brushes, and a failed creation is not cached, so the next call tries again.
    auto it = brushes_.find(id);
    if (it != brushes_.end())
        return it->second;
    DlgBrush* brush = kit_.CreateSolidBrush(info->background);
    if (KVO_CHECK(brush != nullptr))
        brushes_[id] = brush;
    return brush;
}

void KvoMsgBox::DisableTaskWindows()
{
    // The first pass only records which windows are enabled and the second disables them, so
    // disabling one window cannot falsify the state recorded for another.
    disabledWindows_.clear();
    for (const TopLevelWindow& w : kit_.EnumTopLevelWindows()) {
        if (!currentBox) {
            RecordFailure(kit_, lastPlatformError, __LINE__);
            break;
        }
        if (w.popup || w.topmost)
            disabledWindows_.emplace_back(w.window, kit_.IsWindowEnabled(w.window));
    }
    for (const auto& [window, enabled] : disabledWindows_)
        KVO_CHECK(kit_.EnableWindow(window, false));
}

void KvoMsgBox::RestoreTaskWindows()
{
    // Puts back the recorded state instead of enabling everything, so a window that was disabled
    // before the box stays disabled.
    for (const auto& [window, enabled] : disabledWindows_)
        KVO_CHECK(kit_.EnableWindow(window, enabled));
    disabledWindows_.clear();
}

void KvoMsgBox::ReleaseBrushes()
{
    for (const auto& [id, brush] : brushes_)
        kit_.DeleteBrush(brush);
    brushes_.clear();
}

int32_t ShowMsgBox(DlgWindow* owner, const std::string& title, const _TextInfo& mainText,
    const _TextInfo& details, uint32_t style, _MsgBoxExt* ext)
{
    // The box lives only for this call: its destructor frees the fonts and brushes and clears the
    // current box.
    KvoMsgBox box;
    return box.Show(owner, title, mainText, details, style, ext);
}

int32_t ShowMsgBox(DlgWindow* owner, const std::string& title, const std::string& mainText,
    const std::string& details, uint32_t style)
{
    return ShowMsgBox(owner, title, _TextInfo(mainText), _TextInfo(details), style, nullptr);
}

} // namespace kvoutils
