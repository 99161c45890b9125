/*
 * Scrambles bytes by rotating each one by a digit of a decimal key, and finds, checks and creates
 * that key. Scramble and Unscramble work in place and are exact inverses under the same key;
 * Scrambled and Unscrambled do the same on a copy. ReadScramblerKey prefers the environment to the
 * key file, and CreateScramblerKeyFile writes a file in the form it reads.
 */
#include "kvodbcli/KvScrambler.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "kvodbcli/KvodbError.h"

namespace kvodb {

namespace {

// Repeats the key along the buffer and keeps the digit's low three bits: '3' gives 3, '8' gives 0
// and '9' gives 1. The key must not be empty, or the modulo divides by zero.
int Digit(std::string_view key, std::size_t i)
{
    return (key[i % key.size()] - '0') & 7;
}

} // namespace

// The digit depends on the position from the start of the buffer, so data handled in parts matches
// only if each part starts at a multiple of the key's length.
void Scramble(std::string_view key, uint8_t* bytes, std::size_t n)
{
    if (key.empty())
        return;
    for (std::size_t i = 0; i < n; ++i) {
        int d = Digit(key, i);
        unsigned b = bytes[i];
        // Rotates right: 0x01 with digit 1 becomes 0x80. Digit 0 leaves the byte alone, as the
        // copy shifted by 8 is masked off.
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
        // Rotates left by the same digit, turning 0x80 back into 0x01.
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
        // A malformed variable is an error; it does not fall back to the file.
        if (!IsValidScramblerKey(env))
            throw KvodbError(kMissingParameter, "KVODB_SCRAMBLER_KEY is not 8 decimal digits", KVO_POS);
        return env;
    }
    std::string path = ScramblerKeyFile();
    std::ifstream in(path);
    if (!in)
        throw KvodbError(kMissingParameter,
            "no scrambler key: set KVODB_SCRAMBLER_KEY or create " + path + " (kvodb-admin key generate)",
            KVO_POS);
    std::string line;
    std::getline(in, line);
    // Drops a carriage return and trailing blanks, as left by an editor; leading blanks still fail
    // the check.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    if (!IsValidScramblerKey(line))
        throw KvodbError(kMissingParameter, path + " does not hold 8 decimal digits", KVO_POS);
    return line;
}

std::string CreateScramblerKeyFile(const std::string& path)
{
    // Must come before the random numbers. A repeated call returns 1, so only negative values are
    // failures.
    if (sodium_init() < 0)
        throw KvodbError(kServerError, "libsodium cannot be initialised", KVO_POS);
    std::string key(8, '0');
    for (char& c : key)
        c = static_cast<char>('0' + randombytes_uniform(10));
    // O_EXCL refuses an existing file, so a key in use is never overwritten.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        throw KvodbError(kWriteError, "cannot create " + path + ": " + std::strerror(errno), KVO_POS);
    std::string line = key + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    // Closes in either case, and a failing close counts as a failed write.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(path.c_str());
        throw KvodbError(kWriteError, "cannot write " + path, KVO_POS);
    }
    return key;
}

} // namespace kvodb
