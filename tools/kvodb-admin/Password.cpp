#include "tools/kvodb-admin/Password.h"

#include <sodium.h>

#include <cstdio>
#include <iostream>
#include <memory>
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

std::string AskWithoutEcho(const char* prompt, kvoplatform::Terminal& terminal, std::istream& in)
{
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    std::string line;
    bool ok = false;
    {
        // The end of the line still shows; typing shows again when this goes, thrown or not.
        const std::unique_ptr<kvoplatform::Terminal::Hidden> hidden = terminal.HideInput();
        ok = GetBoundedLine(in, line);
    }
    if (!ok)
        throw std::runtime_error("no password given");
    return line;
}

} // namespace

std::string ReadPassword(const char* prompt, bool confirm, kvoplatform::Terminal& terminal, std::istream& in)
{
    if (!terminal.IsInteractive())
        return ReadLine(in);
    std::string first = AskWithoutEcho(prompt, terminal, in);
    if (confirm) {
        std::string again = AskWithoutEcho("Again: ", terminal, in);
        const bool same = again == first;
        sodium_memzero(again.data(), again.size());
        if (!same) {
            sodium_memzero(first.data(), first.size());
            throw std::runtime_error("the two passwords differ");
        }
    }
    return first;
}
