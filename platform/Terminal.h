#pragma once

// The terminal on standard input: whether there is one, and typing without echo (a password).
// Tools read secrets through it; tests hand in a MemoryTerminal.

#include <memory>

namespace kvoplatform {

class Terminal {
public:
    // Ends hiding the input when it goes (restores the terminal as it was).
    class Hidden {
    public:
        virtual ~Hidden();
    };

    virtual ~Terminal();
    // Whether standard input is a terminal.
    [[nodiscard]] virtual bool IsInteractive() const = 0;
    // Typing is not shown until the result goes; the end of the line still is. Null when the
    // input is no terminal or the terminal refused (then typing shows as before).
    [[nodiscard]] virtual std::unique_ptr<Hidden> HideInput() = 0;
};

// The terminal of this process's standard input.
Terminal& DefaultTerminal();

// A terminal in memory: interactive or not, and whether input is hidden now.
class MemoryTerminal : public Terminal {
public:
    explicit MemoryTerminal(bool interactive)
        : interactive_(interactive)
    {
    }
    bool IsInteractive() const override { return interactive_; }
    std::unique_ptr<Hidden> HideInput() override;
    [[nodiscard]] bool Hiding() const { return hiding_ > 0; }

private:
    bool interactive_;
    int hiding_ = 0;
};

} // namespace kvoplatform
