/*
 * Switches off echo on standard input for as long as the object returned by HideInput lives; its
 * destructor undoes the change. The POSIX terminal hands the settings it saved to that object,
 * while the in-memory one counts live objects, and Hiding reads the count. Callers must keep the
 * result until the input has been read.
 */
#include "platform/Terminal.h"

#include <termios.h>
#include <unistd.h>

namespace kvoplatform {

Terminal::Hidden::~Hidden() = default;
Terminal::~Terminal() = default;

namespace {

class PosixHidden final : public Terminal::Hidden {
public:
    explicit PosixHidden(const termios& saved)
        : saved_(saved)
    {
    }
    ~PosixHidden() override { (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_); }
    PosixHidden(const PosixHidden&) = delete;
    PosixHidden& operator=(const PosixHidden&) = delete;

private:
    termios saved_;
};

class PosixTerminal final : public Terminal {
public:
    bool IsInteractive() const override { return isatty(STDIN_FILENO) != 0; }
    std::unique_ptr<Hidden> HideInput() override
    {
        termios saved {};
        if (tcgetattr(STDIN_FILENO, &saved) != 0)
            return nullptr;
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        // TCSAFLUSH also discards input typed but not yet read, so keys pressed before echo went
        // off do not end up in the hidden line.
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0)
            return nullptr;
        return std::make_unique<PosixHidden>(saved);
    }
};

class MemoryHidden final : public Terminal::Hidden {
public:
    explicit MemoryHidden(int& hiding)
        : hiding_(hiding)
    {
        // A count rather than a flag: with two objects alive, destroying one leaves the input
        // hidden.
        ++hiding_;
    }
    ~MemoryHidden() override { --hiding_; }
    MemoryHidden(const MemoryHidden&) = delete;
    MemoryHidden& operator=(const MemoryHidden&) = delete;

private:
    int& hiding_;
};

} // namespace

Terminal& DefaultTerminal()
{
    static PosixTerminal terminal;
    return terminal;
}

std::unique_ptr<Terminal::Hidden> MemoryTerminal::HideInput()
{
    if (!interactive_)
        return nullptr;
    return std::make_unique<MemoryHidden>(hiding_);
}

} // namespace kvoplatform
