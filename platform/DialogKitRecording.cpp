/*
 * Simulates dialogs in memory: a window handle is the address of a heap record, while fonts and
 * brushes are numbered from 1 in their tables. RunModal drives a dialog synchronously: the handler
 * builds the controls, the script plays the user through calls that lead back into the handler,
 * and EndDialog only marks the record, so the result is picked up once those calls return. Window,
 * font and brush records stay for the life of the kit, which lets a test inspect them after the
 * dialog has ended.
 */
#include "platform/DialogKitRecording.h"

#include <algorithm>
#include <cerrno>

namespace {

// Length of the UTF-8 sequence that starts with `lead`; a stray continuation byte counts
// as a character of its own.
std::size_t SequenceLength(unsigned char lead)
{
    // The tests must run from the highest threshold down, since a four-byte lead also passes the
    // lower ones. 0xC3 fails the first two and gives 2; 0x80 to 0xBF fall through to 1.
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

// Byte offsets where the characters of `text` end.
std::vector<std::size_t> CharacterEnds(const std::string& text)
{
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < text.size();) {
        // The clamp keeps a sequence cut off at the end of the text inside it: "a" followed by a
        // lone 0xE2 gives the ends 1 and 2, not 4.
        i = std::min(text.size(), i + SequenceLength(static_cast<unsigned char>(text[i])));
        ends.push_back(i);
    }
    return ends;
}

} // namespace

RecordingDialogKit::~RecordingDialogKit() = default;

void RecordingDialogKit::FailNext(FakeCall call, int32_t code)
{
    // Entries add up: queueing the same call twice makes its next two uses fail, each with its own
    // code, in the order queued.
    failures_.emplace_back(call, code);
}

bool RecordingDialogKit::Fails(FakeCall call)
{
    // Only the oldest entry for this call is taken, so failures planned for other calls keep
    // waiting even if they were queued earlier.
    auto it
        = std::find_if(failures_.begin(), failures_.end(), [call](const auto& f) { return f.first == call; });
    if (it == failures_.end())
        return false;
    lastError_ = it->second;
    failures_.erase(it);
    return true;
}

FakeWindow* RecordingDialogKit::NewWindow(FakeWindow::Kind kind, FakeWindow* parent, int32_t id)
{
    // Each record has its own allocation, so handles, parent links and child lists stay valid as
    // more windows are added.
    windows_.push_back(std::make_unique<FakeWindow>());
    FakeWindow* w = windows_.back().get();
    w->kind = kind;
    w->parent = parent;
    w->id = id;
    if (parent)
        parent->children.push_back(w);
    return w;
}

FakeWindow* RecordingDialogKit::RunningDialog(DlgWindow* dialog) const
{
    FakeWindow* d = Window(dialog);
    // An ended dialog is refused from the moment EndDialog marks it, even while the script inside
    // RunModal is still going.
    if (!d || d->kind != FakeWindow::Kind::Dialog || d->ended)
        return nullptr;
    return d;
}

FakeWindow* RecordingDialogKit::Control(const FakeWindow* dialog, int32_t id)
{
    if (!dialog)
        return nullptr;
    for (FakeWindow* c : dialog->children)
        if (c->id == id)
            return c;
    return nullptr;
}

const RecordingDialogKit::FontRecord* RecordingDialogKit::Font(DlgFont* font) const
{
    // The handle is the table position plus one, so null becomes 0 and finds nothing. The returned
    // pointer goes into the vector and may dangle after the next CreateFont.
    const auto index = reinterpret_cast<std::uintptr_t>(font);
    return index >= 1 && index <= fonts_.size() ? &fonts_[index - 1] : nullptr;
}

std::size_t RecordingDialogKit::LiveFonts() const
{
    return static_cast<std::size_t>(
        std::count_if(fonts_.begin(), fonts_.end(), [](auto& f) { return f.live; }));
}

const RecordingDialogKit::BrushRecord* RecordingDialogKit::Brush(DlgBrush* brush) const
{
    // A deleted brush is still found here, with its live flag cleared.
    const auto index = reinterpret_cast<std::uintptr_t>(brush);
    return index >= 1 && index <= brushes_.size() ? &brushes_[index - 1] : nullptr;
}

std::size_t RecordingDialogKit::LiveBrushes() const
{
    return static_cast<std::size_t>(
        std::count_if(brushes_.begin(), brushes_.end(), [](auto& b) { return b.live; }));
}

// --- user actions

bool RecordingDialogKit::Command(DlgWindow* dialog, int32_t id)
{
    FakeWindow* d = RunningDialog(dialog);
    if (!d)
        return false;
    d->handler->OnCommand(dialog, id);
    return true;
}

bool RecordingDialogKit::ClickCloseBox(DlgWindow* dialog)
{
    FakeWindow* d = RunningDialog(dialog);
    // Without a system menu the handler is not called at all, whereas PressEscape still sends its
    // command.
    if (!d || !d->systemMenu)
        return false;
    d->handler->OnCommand(dialog, 2);
    return true;
}

bool RecordingDialogKit::PressHelp(DlgWindow* dialog)
{
    FakeWindow* d = RunningDialog(dialog);
    if (!d)
        return false;
    d->handler->OnHelp(dialog);
    return true;
}

DlgBrush* RecordingDialogKit::RequestColors(
    DlgWindow* dialog, int32_t id, CtlColorKind kind, DlgColor& text, DlgColor& background)
{
    FakeWindow* d = RunningDialog(dialog);
    return d ? d->handler->OnCtlColor(dialog, id, kind, text, background) : nullptr;
}

DlgWindow* RecordingDialogKit::AddTopLevelWindow(bool popup, bool topmost, bool enabled)
{
    FakeWindow* w = NewWindow(FakeWindow::Kind::TopLevel, nullptr, 0);
    w->popup = popup;
    w->topmost = topmost;
    w->enabled = enabled;
    return Handle(w);
}

// --- DialogKit

int32_t RecordingDialogKit::RunModal(DlgWindow*, const DlgTemplate& tmpl, DialogHandler& handler)
{
    // A planned failure returns before any record is made, so Dialogs() does not grow.
    if (Fails(FakeCall::RunModal))
        return -1;
    FakeWindow* d = NewWindow(FakeWindow::Kind::Dialog, nullptr, tmpl.id);
    d->tmpl = tmpl;
    d->handler = &handler;
    d->text = tmpl.caption;
    d->visible = false;
    // Dialog units become pixels and the frame is added on both sides. With the default measures,
    // 100 by 80 units give 100*6/4+6 = 156 by 80*13/8+6 = 136 pixels, centred at (522, 382) on the
    // 1200 by 900 screen.
    d->rect.width = tmpl.widthDlu * charWidth / 4 + 2 * frame;
    d->rect.height = tmpl.heightDlu * lineHeight / 8 + 2 * frame;
    if (tmpl.centred) {
        d->rect.x = (screen.width - d->rect.width) / 2;
        d->rect.y = (screen.height - d->rect.height) / 2;
    }
    // Registered before the handler runs, so LastDialog() already finds it during OnInitDialog.
    dialogs_.push_back(d);
    DlgWindow* h = Handle(d);
    handler.OnInitDialog(h);
    d->visible = true;
    // The handler may have ended the dialog during initialisation; the script is then skipped.
    if (!d->ended && script)
        script(*this, h);
    // Stands for the Enter key. It presses only a button of this very dialog, so focus on a text
    // control or on another window's button does nothing.
    if (!d->ended) {
        FakeWindow* f = Window(focus_);
        if (f && f->parent == d && f->kind == FakeWindow::Kind::Button)
            handler.OnCommand(h, f->id);
    }
    d->visible = false;
    // Drops the focus from a control of the finished dialog, so a later dialog does not start with
    // it.
    if (focus_ && Window(focus_)->parent == d)
        focus_ = nullptr;
    return d->ended ? d->result : 0;
}

bool RecordingDialogKit::EndDialog(DlgWindow* dialog, int32_t result)
{
    FakeWindow* d = RunningDialog(dialog);
    if (!d) {
        lastError_ = EINVAL;
        return false;
    }
    // Nothing is unwound here; RunModal reads the result later. A second call fails with EINVAL
    // and the first result stands.
    d->ended = true;
    d->result = result;
    return true;
}

DlgWindow* RecordingDialogKit::CreateTextControl(DlgWindow* dialog, int32_t id, const DlgRect& rect,
    const std::string& text, const TextControlStyle& style, DlgFont* font)
{
    // The planned failure is checked first, so it is used up even when the dialog is null. The
    // other calls that test both follow the same order.
    if (Fails(FakeCall::CreateTextControl) || !dialog)
        return nullptr;
    FakeWindow* c = NewWindow(FakeWindow::Kind::Text, Window(dialog), id);
    c->rect = c->createdRect = rect;
    c->text = text;
    c->style = style;
    c->font = font;
    return Handle(c);
}

DlgWindow* RecordingDialogKit::CreateButton(
    DlgWindow* dialog, int32_t id, const DlgRect& rect, const std::string& text, bool isDefault)
{
    if (Fails(FakeCall::CreateButton) || !dialog)
        return nullptr;
    FakeWindow* c = NewWindow(FakeWindow::Kind::Button, Window(dialog), id);
    c->rect = c->createdRect = rect;
    c->text = text;
    c->isDefault = isDefault;
    // With several default buttons the one created last holds the focus, and it is the one
    // RunModal presses.
    if (isDefault)
        focus_ = Handle(c);
    return Handle(c);
}

DlgIcon* RecordingDialogKit::LoadSystemIcon(SystemIcon icon)
{
    if (Fails(FakeCall::LoadSystemIcon))
        return nullptr;
    if (!iconsAvailable) {
        lastError_ = ENOENT;
        return nullptr;
    }
    // The address of the map entry serves as the handle: map entries do not move, so the same icon
    // gives the same handle each time.
    return reinterpret_cast<DlgIcon*>(&icons_[icon]);
}

DlgWindow* RecordingDialogKit::CreateIconControl(
    DlgWindow* dialog, int32_t id, int32_t x, int32_t y, DlgIcon* icon)
{
    if (Fails(FakeCall::CreateIconControl) || !dialog)
        return nullptr;
    FakeWindow* c = NewWindow(FakeWindow::Kind::Icon, Window(dialog), id);
    c->icon = icon;
    c->rect = c->createdRect = { x, y, icon ? iconSize.width : 0, icon ? iconSize.height : 0 };
    return Handle(c);
}

DlgWindow* RecordingDialogKit::GetControl(DlgWindow* dialog, int32_t id)
{
    return Handle(Control(Window(dialog), id));
}

bool RecordingDialogKit::GetWindowRect(DlgWindow* window, DlgRect& rect)
{
    if (Fails(FakeCall::GetWindowRect) || !window)
        return false;
    const FakeWindow* w = Window(window);
    rect = w->rect;
    // Shifts a control from client to screen coordinates: at (10, 20) in a dialog at (522, 382)
    // with a frame of 3 it lands at (535, 405).
    if (w->parent) {
        rect.x += w->parent->rect.x + frame;
        rect.y += w->parent->rect.y + frame;
    }
    return true;
}

bool RecordingDialogKit::GetChildRect(DlgWindow* child, DlgRect& rect)
{
    if (Fails(FakeCall::GetChildRect) || !child)
        return false;
    rect = Window(child)->rect;
    return true;
}

bool RecordingDialogKit::GetClientSize(DlgWindow* window, DlgSize& size)
{
    if (Fails(FakeCall::GetClientSize) || !window)
        return false;
    const FakeWindow* w = Window(window);
    // Only dialogs carry a frame, so a 156 by 136 dialog has a 150 by 130 client area, while other
    // windows return their full size.
    const int32_t border = w->kind == FakeWindow::Kind::Dialog ? frame : 0;
    size = { w->rect.width - 2 * border, w->rect.height - 2 * border };
    return true;
}

bool RecordingDialogKit::MoveWindow(DlgWindow* window, const DlgRect& rect, bool)
{
    if (Fails(FakeCall::MoveWindow) || !window)
        return false;
    Window(window)->rect = rect;
    return true;
}

bool RecordingDialogKit::SetWindowText(DlgWindow* window, const std::string& text)
{
    if (Fails(FakeCall::SetWindowText) || !window)
        return false;
    Window(window)->text = text;
    return true;
}

bool RecordingDialogKit::ShowWindow(DlgWindow* window, bool show)
{
    if (Fails(FakeCall::ShowWindow) || !window)
        return false;
    Window(window)->visible = show;
    return true;
}

bool RecordingDialogKit::IsWindowVisible(DlgWindow* window)
{
    if (!window)
        return false;
    const FakeWindow* w = Window(window);
    // A control counts as hidden while its dialog is, as during OnInitDialog, even though its own
    // flag is already set.
    return w->visible && (!w->parent || w->parent->visible);
}

bool RecordingDialogKit::Redraw(DlgWindow* window)
{
    if (Fails(FakeCall::Redraw))
        return false;
    if (window)
        ++Window(window)->redraws;
    return true;
}

bool RecordingDialogKit::SetSystemMenu(DlgWindow* dialog, bool present)
{
    if (Fails(FakeCall::SetSystemMenu) || !dialog)
        return false;
    Window(dialog)->systemMenu = present;
    return true;
}

bool RecordingDialogKit::SetTopmost(DlgWindow* dialog)
{
    if (Fails(FakeCall::SetTopmost) || !dialog)
        return false;
    Window(dialog)->topmost = true;
    return true;
}

bool RecordingDialogKit::SetForeground(DlgWindow* dialog)
{
    if (Fails(FakeCall::SetForeground) || !dialog)
        return false;
    Window(dialog)->foreground = true;
    return true;
}

bool RecordingDialogKit::SetFocus(DlgWindow* window)
{
    if (Fails(FakeCall::SetFocus))
        return false;
    // Null is accepted and clears the focus, which leaves RunModal no button to press.
    focus_ = window;
    return true;
}

std::vector<TopLevelWindow> RecordingDialogKit::EnumTopLevelWindows()
{
    std::vector<TopLevelWindow> list;
    for (auto& w : windows_)
        if (w->kind == FakeWindow::Kind::TopLevel)
            list.push_back({ Handle(w.get()), w->popup, w->topmost });
    return list;
}

bool RecordingDialogKit::IsWindowEnabled(DlgWindow* window)
{
    return window && Window(window)->enabled;
}

bool RecordingDialogKit::EnableWindow(DlgWindow* window, bool enable)
{
    if (Fails(FakeCall::EnableWindow) || !window)
        return false;
    Window(window)->enabled = enable;
    return true;
}

DlgBrush* RecordingDialogKit::CreateSolidBrush(DlgColor color)
{
    if (Fails(FakeCall::CreateSolidBrush))
        return nullptr;
    brushes_.push_back({ color, true });
    // The size after the insertion is the new handle, so the first brush is 1 and none equals
    // null.
    return reinterpret_cast<DlgBrush*>(static_cast<std::uintptr_t>(brushes_.size()));
}

void RecordingDialogKit::DeleteBrush(DlgBrush* brush)
{
    const auto index = reinterpret_cast<std::uintptr_t>(brush);
    // The record is kept and only marked, because removing it would renumber the handles of later
    // brushes. Null and unknown handles are ignored.
    if (index >= 1 && index <= brushes_.size())
        brushes_[index - 1].live = false;
}

void RecordingDialogKit::ShowErrorMessage(const std::string& text, const std::string& caption)
{
    errorMessages.push_back({ text, caption });
}

// --- TextMeasurer

DlgFont* RecordingDialogKit::CreateFont(const DlgFontDesc& desc)
{
    if (Fails(FakeCall::CreateFont))
        return nullptr;
    fonts_.push_back({ desc, true });
    return reinterpret_cast<DlgFont*>(static_cast<std::uintptr_t>(fonts_.size()));
}

void RecordingDialogKit::DeleteFont(DlgFont* font)
{
    const auto index = reinterpret_cast<std::uintptr_t>(font);
    if (index >= 1 && index <= fonts_.size())
        fonts_[index - 1].live = false;
}

bool RecordingDialogKit::FitText(DlgFont*, const std::string& text, int32_t maxWidth, std::size_t& fit)
{
    // Reset before the failure check, so a failed call also leaves 0.
    fit = 0;
    if (Fails(FakeCall::FitText))
        return false;
    const std::vector<std::size_t> ends = CharacterEnds(text);
    for (std::size_t k = 0; k < ends.size(); ++k) {
        // Multiplied in 64 bits so that long texts cannot overflow. At 6 pixels each, 20 pixels
        // hold three characters (18, then 24 is too wide); for "aébcd" the fit is 4 bytes, as é
        // takes two.
        if (static_cast<int64_t>(charWidth) * static_cast<int64_t>(k + 1) > maxWidth)
            break;
        fit = ends[k];
    }
    return true;
}

bool RecordingDialogKit::TextExtent(DlgFont*, const std::string& text, DlgSize& size)
{
    size = {};
    if (Fails(FakeCall::TextExtent))
        return false;
    // Counts characters, not bytes: "aéb" measures 18 by 13. Empty text has width 0 but still the
    // full line height.
    size = { charWidth * static_cast<int32_t>(CharacterEnds(text).size()), lineHeight };
    return true;
}

// --- SystemMetrics

int32_t RecordingDialogKit::Metric(SysMetric metric) const
{
    auto it = metrics.find(metric);
    // A metric the test has removed from the map reads as 0.
    return it == metrics.end() ? 0 : it->second;
}

DlgColor RecordingDialogKit::Color(SysColor color) const
{
    auto it = colors.find(color);
    return it == colors.end() ? 0 : it->second;
}
