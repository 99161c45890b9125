#include "kvodbcli/catalogue/KvScrambler.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvodbcli/KvodbError.h"

namespace kvodb {

namespace {

int Digit(std::string_view key, std::size_t i)
{
    return (key[i % key.size()] - '0') & 7;
}

} // namespace

void Scramble(std::string_view key, uint8_t* bytes, std::size_t n)
{
    if (key.empty())
        return;
    for (std::size_t i = 0; i < n; ++i) {
        int d = Digit(key, i);
        unsigned b = bytes[i];
        bytes[i] = static_cast<uint8_t>(((b >> d) | (b << (8 - d))) & 0xFF);
    }
}

void Unscramble(std::string_view key, uint8_t* bytes, std::size_t n)
{
    if (key.empty())
        return;
    for (std::size_t i = 0; i < n; ++i) {
        int d = Digit(key, i);
        unsigned b = bytes[i];
        bytes[i] = static_cast<uint8_t>(((b << d) | (b >> (8 - d))) & 0xFF);
    }
}

std::string Scrambled(std::string_view key, std::string_view text)
{
    std::string out(text);
    Scramble(key, reinterpret_cast<uint8_t*>(out.data()), out.size());
    return out;
}

std::string Unscrambled(std::string_view key, std::string_view text)
{
    std::string out(text);
    Unscramble(key, reinterpret_cast<uint8_t*>(out.data()), out.size());
    return out;
}

bool IsValidScramblerKey(std::string_view key)
{
    if (key.size() != 8)
        return false;
    for (char c : key)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string ScramblerKeyFile()
{
    const char* env = std::getenv("KVODB_SCRAMBLER_KEY_FILE");
    return env && *env ? std::string(env) : std::string(kDefaultScramblerKeyFile);
}

std::string ReadScramblerKey()
{
    if (const char* env = std::getenv("KVODB_SCRAMBLER_KEY"); env && *env) {
        if (!IsValidScramblerKey(env))
            throw KvodbError(kMissingParameter, "KVODB_SCRAMBLER_KEY is not 8 decimal digits", KVO_POS);
        return env;
    }
    std::string path = ScramblerKeyFile();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        throw KvodbError(kMissingParameter,
            "no scrambler key: set KVODB_SCRAMBLER_KEY or create " + path + " (kvodb-admin key generate)",
            KVO_POS);
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw KvodbError(kMissingParameter, path + " is not a regular file", KVO_POS);
    }
    // As client libraries treat password files: a key others can read protects nothing.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw KvodbError(kMissingParameter,
            path + " is accessible by group or others (mode " + mode
                + "); the scrambler key must be its owner's alone: chmod 600 " + path,
            KVO_POS);
    }
    // The key is one short line: read no more than a little beyond it.
    char buf[64];
    ssize_t n = 0;
    std::size_t got = 0;
    while (got < sizeof buf && (n = ::read(fd, buf + got, sizeof buf - got)) > 0)
        got += static_cast<std::size_t>(n);
    ::close(fd);
    std::string line(buf, got);
    line = line.substr(0, line.find('\n'));
    sodium_memzero(buf, sizeof buf);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    if (n < 0 || !IsValidScramblerKey(line))
        throw KvodbError(kMissingParameter, path + " does not hold 8 decimal digits", KVO_POS);
    return line;
}

std::string CreateScramblerKeyFile(const std::string& path)
{
    if (sodium_init() < 0)
        throw KvodbError(kServerError, "libsodium cannot be initialised", KVO_POS);
    std::string key(8, '0');
    for (char& c : key)
        c = static_cast<char>('0' + randombytes_uniform(10));
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        throw KvodbError(kWriteError, "cannot create " + path + ": " + std::strerror(errno), KVO_POS);
    std::string line = key + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(path.c_str());
        throw KvodbError(kWriteError, "cannot write " + path, KVO_POS);
    }
    return key;
}

} // namespace kvodb
