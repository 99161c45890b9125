/*
 * Rotates bytes by the digits of a key to scramble short texts, and reads or creates the key
 * itself. Scrambled and Unscrambled work on copies through the in-place Scramble and Unscramble,
 * which undo each other under the same key. ReadScramblerKey takes the given digits or the first
 * line of a key file, and CreateScramblerKeyFile writes such a file; buffers that held file
 * contents are wiped before they are released.
 */
#include "kvodbcli/catalogue/KvScrambler.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvodbcli/KvodbError.h"
#include "platform/FileSystem.h"

namespace kvodb {

namespace {

// Masking with 7 turns a digit into a rotation of 0 to 7: '7' gives 7, '8' gives 0, '9' gives 1.
// The key must not be empty, since its size is the divisor.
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
        // With digit 1, 0x41 becomes 0x20 | 0x80 = 0xA0. With digit 0 the left shift is by 8 and
        // the mask drops it, so the byte stays. A rotation never turns a nonzero byte into zero.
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
        // 0xA0 with digit 1 gives 0x40 | 0x01 = 0x41 again.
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

std::string ReadScramblerKey(const ScramblerKeySource& source)
{
    // A given key that is malformed throws instead of falling back to the file.
    if (!source.key.empty()) {
        if (!IsValidScramblerKey(source.key))
            throw KvodbError(kMissingParameter, "KVODB_SCRAMBLER_KEY is not 8 decimal digits", KVO_POS);
        return source.key;
    }
    const std::string& path = source.file;
    // The key is one short line; a file of more than a few lines is no key file.
    std::string data;
    kvoplatform::FileStat st;
    // EFBIG passes the next two checks, to be reported as wrong content further down.
    const int err = kvoplatform::DefaultFileSystem().ReadFileBounded(path, 4096, data, &st);
    if (err == EISDIR || err == EINVAL)
        throw KvodbError(kMissingParameter, path + " is not a regular file", KVO_POS);
    if (err != 0 && err != EFBIG)
        throw KvodbError(kMissingParameter,
            "no scrambler key: set KVODB_SCRAMBLER_KEY or create " + path + " (kvodb-admin key generate)",
            KVO_POS);
    // As client libraries treat password files: a key others can read protects nothing.
    if (err == 0 && (st.mode & 077) != 0) {
        sodium_memzero(data.data(), data.size());
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.mode & 07777));
        throw KvodbError(kMissingParameter,
            path + " is accessible by group or others (mode " + mode
                + "); the scrambler key must be its owner's alone: chmod 600 " + path,
            KVO_POS);
    }
    // Without a newline, find gives npos and the whole content is the line. Leading blanks are
    // kept and make the key invalid.
    std::string line = data.substr(0, data.find('\n'));
    sodium_memzero(data.data(), data.size());
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    if (err != 0 || !IsValidScramblerKey(line)) {
        sodium_memzero(line.data(), line.size());
        throw KvodbError(kMissingParameter, path + " does not hold 8 decimal digits", KVO_POS);
    }
    return line;
}

std::string CreateScramblerKeyFile(const std::string& path)
{
    if (sodium_init() < 0)
        throw KvodbError(kServerError, "libsodium cannot be initialised", KVO_POS);
    std::string key(8, '0');
    for (char& c : key)
        c = static_cast<char>('0' + randombytes_uniform(10));
    kvoplatform::FileSystem& fs = kvoplatform::DefaultFileSystem();
    kvoplatform::OpenMode mode;
    mode.write = true;
    mode.create = true;
    // An existing key file makes the open fail, so its key is never overwritten.
    mode.exclusive = true;
    std::unique_ptr<kvoplatform::RandomFile> file;
    if (int err = fs.OpenFile(path, mode, 0600, file); err != 0)
        throw KvodbError(kWriteError, "cannot create " + path + ": " + std::strerror(err), KVO_POS);
    std::string line = key + "\n";
    int err = file->WriteAt(0, line);
    sodium_memzero(line.data(), line.size());
    // Close runs even after a failed write, and the earlier error is the one reported.
    if (int closed = file->Close(); err == 0)
        err = closed;
    if (err == 0)
        err = fs.SyncFile(path);
    // A file left here would make the next exclusive create fail.
    if (err != 0) {
        (void)fs.RemoveFile(path);
        throw KvodbError(kWriteError, "cannot write " + path + ": " + std::strerror(err), KVO_POS);
    }
    return key;
}

} // namespace kvodb
