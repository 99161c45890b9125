/*
 * Plays a modal log-in dialog in memory: RunModal starts with empty texts, limits and list, lets
 * the handler initialise the dialog, then runs one script on the same thread. The script's user
 * actions change the stored state and call back into the handler, which answers through the view's
 * setters and EndDialog. The handler pointer is set only while RunModal runs, so those actions
 * belong inside a script.
 */
#include "support/FakeLoginView.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/NameFold.h"

namespace kvotest {

namespace {

// Goes by the lead byte alone: 0xC3 gives 2, 0xE2 gives 3. A stray continuation byte counts as 1,
// so loops over malformed text still advance.
std::size_t SequenceLength(unsigned char lead)
{
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

} // namespace

int32_t FakeLoginView::Characters(const std::string& text)
{
    int32_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += SequenceLength(static_cast<unsigned char>(text[i])))
        ++n;
    return n;
}

int32_t FakeLoginView::RunModal(rdmlogin::LoginHandler& handler)
{
    log.push_back("RunModal");
    // Returns before a run is counted or a script is taken, so the script stays queued for the
    // next run.
    if (cannotCreate)
        return -1;
    EXPECT_FALSE(running) << "a second log-in dialog while one runs";
    ++runs;
    running = true;
    // Cleared before OnInitDialog, which may already end the dialog; then no script is taken.
    ended_ = false;
    result = 0;
    handler_ = &handler;
    texts.clear();
    limits.clear();
    entries.clear();
    selection = -1;
    enabled = { { rdmlogin::kIdOk, true }, { rdmlogin::kIdCancel, true }, { rdmlogin::kIdDatabase, true } };
    handler.OnInitDialog();
    if (!ended_) {
        if (!scripts.empty()) {
            Script script = std::move(scripts.front());
            scripts.pop_front();
            script(*this);
        }
        if (!ended_)
            Escape();
    }
    running = false;
    handler_ = nullptr;
    return result;
}

void FakeLoginView::EndDialog(int32_t r)
{
    log.push_back("EndDialog " + std::to_string(r));
    // Only marks the end: a running script carries on, and RunModal checks the mark once it
    // returns.
    ended_ = true;
    result = r;
}

void FakeLoginView::SetCaption(const std::string& text)
{
    caption = text;
}

void FakeLoginView::SetItemText(int32_t id, const std::string& text)
{
    texts[id] = text;
}

std::string FakeLoginView::GetItemText(int32_t id) const
{
    const auto it = texts.find(id);
    return it == texts.end() ? std::string() : it->second;
}

void FakeLoginView::LimitText(int32_t id, int32_t characters, int32_t bytes)
{
    limits[id] = Limit { characters, bytes };
}

void FakeLoginView::ComboReset(int32_t)
{
    entries.clear();
    selection = -1;
}

void FakeLoginView::ComboAdd(int32_t, const std::string& text)
{
    const std::string key = kvoplatform::FoldName(text);
    // Inserts before the first entry with a greater folded name, so the list stays sorted and
    // equal names keep the order of adding.
    const auto at = std::find_if(entries.begin(), entries.end(),
        [&](const std::string& e) { return kvoplatform::FoldName(e) > key; });
    entries.insert(at, text);
}

int32_t FakeLoginView::ComboCount(int32_t) const
{
    return static_cast<int32_t>(entries.size());
}

std::string FakeLoginView::ComboText(int32_t, int32_t index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= entries.size())
        return {};
    return entries[static_cast<std::size_t>(index)];
}

void FakeLoginView::ComboSelect(int32_t, int32_t index)
{
    selection = index >= 0 && static_cast<std::size_t>(index) < entries.size() ? index : -1;
}

int32_t FakeLoginView::ComboSelection(int32_t) const
{
    return selection;
}

void FakeLoginView::EnableItem(int32_t id, bool enable)
{
    enabled[id] = enable;
}

bool FakeLoginView::IsItemEnabled(int32_t id) const
{
    const auto it = enabled.find(id);
    return it == enabled.end() || it->second;
}

void FakeLoginView::Type(int32_t id, const std::string& text)
{
    const Limit limit = limits.count(id) ? limits.at(id) : Limit {};
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = SequenceLength(static_cast<unsigned char>(text[i]));
        const std::string character = kvoplatform::FoldName(text.substr(i, n));
        i += n;
        const std::string next = texts[id] + character;
        // Limits apply to the folded text, and a negative limit means none. A refused character
        // does not stop the rest: with 2 bytes allowed, "aéb" gives "AB" and one refusal.
        if ((limit.characters >= 0 && Characters(next) > limit.characters)
            || (limit.bytes >= 0 && static_cast<int32_t>(next.size()) > limit.bytes)) {
            ++refused;
            continue;
        }
        texts[id] = next;
        handler_->OnEditChange(id);
    }
}

void FakeLoginView::Clear(int32_t id)
{
    texts[id].clear();
    handler_->OnEditChange(id);
}

void FakeLoginView::Backspace(int32_t id)
{
    std::string& t = texts[id];
    if (t.empty())
        return;
    // Steps back over continuation bytes (10xxxxxx) to the lead byte: "aé" is 61 C3 A9, so the
    // position goes from 2 to 1 and "a" remains.
    std::size_t at = t.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80)
        --at;
    t.erase(at);
    handler_->OnEditChange(id);
}

void FakeLoginView::Select(int32_t index)
{
    if (!IsItemEnabled(rdmlogin::kIdDatabase))
        return;
    // An index out of range clears the selection, and the handler is still told.
    ComboSelect(rdmlogin::kIdDatabase, index);
    handler_->OnSelChange(rdmlogin::kIdDatabase);
}

void FakeLoginView::Press(int32_t id)
{
    if (IsItemEnabled(id))
        handler_->OnCommand(id);
}

void FakeLoginView::Escape()
{
    handler_->OnCommand(rdmlogin::kIdCancel);
}

} // namespace kvotest
