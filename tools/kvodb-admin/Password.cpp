#include "tools/kvodb-admin/Password.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace {

std::string ReadLine(std::istream& in)
{
    std::string line;
    if (!std::getline(in, line))
        throw std::runtime_error("no password on standard input");
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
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
    bool ok = static_cast<bool>(std::getline(std::cin, line));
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
    if (confirm && AskWithoutEcho("Again: ") != first)
        throw std::runtime_error("the two passwords differ");
    return first;
}
