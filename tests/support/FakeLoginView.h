#pragma once

// A recording stand-in for the log-in dialog's view: it keeps what the logic sets, plays
// the user through a script, and holds typed text to the limits as the real view does.
//
//   kvotest::FakeLoginView view;
//   view.scripts.push_back([](kvotest::FakeLoginView& v) { v.Type(rdmlogin::kIdUser, "joe"); v.Press(1); });
//   rdmlogin::ScopedLoginView installed(view);   // or TRdmLogin dlg(view);
//
// Each run takes the next script of `scripts` (none left: the user presses Cancel). When a
// script leaves the dialog open, the user presses Escape.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "KvoCliStl/RdmLoginView.h"

namespace kvotest {

class FakeLoginView final : public rdmlogin::LoginView {
public:
    using Script = std::function<void(FakeLoginView&)>;
    std::deque<Script> scripts;
    // RunModal fails (-1) as a view that cannot create its dialog.
    bool cannotCreate = false;

    // What the dialog shows.
    struct Limit {
        int32_t characters = -1;
        int32_t bytes = -1;
    };
    std::string caption;
    std::map<int32_t, std::string> texts;
    std::map<int32_t, Limit> limits;
    std::map<int32_t, bool> enabled;
    std::vector<std::string> entries;
    int32_t selection = -1;
    // Runs started, and the result of the last one.
    int runs = 0;
    int32_t result = -2;
    bool running = false;
    // Every call the logic made, as "Name id" lines, in order.
    std::vector<std::string> log;

    // ---- the user
    // Types at the end of edit `id`, one character (UTF-8 sequence) at a time; a character
    // that would take the text over a limit is refused (Refused counts them); letters
    // appear in upper case.
    void Type(int32_t id, const std::string& text);
    // Deletes the whole text of edit `id`, or its last character.
    void Clear(int32_t id);
    void Backspace(int32_t id);
    void Select(int32_t index);
    // Presses a button (ignored while it is disabled, as a real dialog does).
    void Press(int32_t id);
    void Escape();
    int refused = 0;

    // ---- rdmlogin::LoginView
    int32_t RunModal(rdmlogin::LoginHandler& handler) override;
    void EndDialog(int32_t result) override;
    void SetCaption(const std::string& text) override;
    void SetItemText(int32_t id, const std::string& text) override;
    std::string GetItemText(int32_t id) const override;
    void LimitText(int32_t id, int32_t characters, int32_t bytes) override;
    void ComboReset(int32_t id) override;
    void ComboAdd(int32_t id, const std::string& text) override;
    int32_t ComboCount(int32_t id) const override;
    std::string ComboText(int32_t id, int32_t index) const override;
    void ComboSelect(int32_t id, int32_t index) override;
    int32_t ComboSelection(int32_t id) const override;
    void EnableItem(int32_t id, bool enable) override;
    bool IsItemEnabled(int32_t id) const override;

    // The number of characters of a UTF-8 text.
    static int32_t Characters(const std::string& text);

private:
    rdmlogin::LoginHandler* handler_ = nullptr;
    bool ended_ = false;
};

} // namespace kvotest
