// The tools' password readers through the terminal seam: a terminal hides the typing only
// while a line is read and shows it again on every way out; without one the first line of
// the input is the password.
#include <gtest/gtest.h>

#include <streambuf>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/Terminal.h"
#include "tools/kvodb-admin/Password.h"

namespace {

using kvoplatform::MemoryTerminal;

// Unbuffered input that notes, at each character read, whether the terminal was hiding the
// typing then.
class WatchedInput : public std::streambuf {
public:
    WatchedInput(std::string text, const MemoryTerminal& terminal)
        : text_(std::move(text))
        , terminal_(terminal)
    {
    }
    std::vector<bool> seen;

protected:
    int_type underflow() override
    {
        return next_ < text_.size() ? traits_type::to_int_type(text_[next_]) : traits_type::eof();
    }
    int_type uflow() override
    {
        const int_type c = underflow();
        if (c != traits_type::eof()) {
            seen.push_back(terminal_.Hiding());
            ++next_;
        }
        return c;
    }

private:
    std::string text_;
    std::size_t next_ = 0;
    const MemoryTerminal& terminal_;
};

TEST(AdminPassword, ReadsFromTheTerminalOrTheFirstLine)
{
    struct Case {
        bool interactive;
        bool confirm;
        std::string input;
        std::string password; // empty: refused
    };
    const Case cases[] = {
        { false, false, "secret\nmore\n", "secret" },
        { false, true, "secret\r\n", "secret" }, // no second line asked without a terminal
        { false, false, "", "" },
        { true, false, "typed\n", "typed" },
        { true, true, "typed\ntyped\n", "typed" },
        { true, true, "typed\nother\n", "" },
        { true, true, "typed\n", "" },
        { true, false, std::string(2000, 'x') + "\n", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20) + (c.interactive ? " at a terminal" : " piped"));
        MemoryTerminal terminal(c.interactive);
        WatchedInput buffer(c.input, terminal);
        std::istream in(&buffer);
        if (c.password.empty()) {
            EXPECT_THROW((void)ReadPassword("Password: ", c.confirm, terminal, in), std::runtime_error);
        } else {
            EXPECT_EQ(ReadPassword("Password: ", c.confirm, terminal, in), c.password);
        }
        EXPECT_FALSE(terminal.Hiding()) << "typing left hidden";
        if (!c.input.empty()) {
            ASSERT_FALSE(buffer.seen.empty());
        }
        for (bool hidden : buffer.seen)
            EXPECT_EQ(hidden, c.interactive);
    }
}

} // namespace
