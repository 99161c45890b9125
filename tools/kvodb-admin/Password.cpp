#include "tools/kvodb-admin/Password.h"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace {

// Far beyond any valid password; a line longer than this is refused before more is read.
constexpr std::size_t kMaxPasswordLine = 1024;

// One line without its end; false at the end of the input.
bool GetBoundedLine(std::istream& in, std::string& line)
{
    line.clear();
    line.reserve(kMaxPasswordLine + 1); // grows in place: no stray copies of the secret
    std::streambuf* buf = in.rdbuf();
    int c = buf ? buf->sbumpc() : EOF;
    if (c == EOF)
        return false;
    for (; c != EOF && c != '\n'; c = buf->sbumpc()) {
        if (line.size() == kMaxPasswordLine)
            throw std::runtime_error("the password line is too long");
        line += static_cast<char>(c);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

std::string ReadLine(std::istream& in)
{
    std::string line;
    if (!GetBoundedLine(in, line))
        throw std::runtime_error("no password on standard input");
    return line;
}

std::string AskWithoutEcho(const char* prompt)
{
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    termios old {};
    bool restore = tcgetattr(STDIN_FILENO, &old) == 0;
    if (restore) {
        termios quiet = old;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    bool ok = false;
    try {
        ok = GetBoundedLine(std::cin, line);
    } catch (...) {
        if (restore)
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        throw;
    }
    if (restore)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fprintf(stderr, "\n");
    if (!ok)
        throw std::runtime_error("no password given");
    return line;
}

} // namespace

std::string ReadPassword(const char* prompt, bool confirm)
{
    if (!isatty(STDIN_FILENO))
        return ReadLine(std::cin);
    std::string first = AskWithoutEcho(prompt);
    if (confirm) {
        std::string again = AskWithoutEcho("Again: ");
        const bool same = again == first;
        sodium_memzero(again.data(), again.size());
        if (!same) {
            sodium_memzero(first.data(), first.size());
            throw std::runtime_error("the two passwords differ");
        }
    }
    return first;
}
