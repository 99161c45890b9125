/*
 * Rotates the bits of each byte by an amount taken from a repeating digit key, and obtains that
 * key from the environment or from a key file. FromSetting checks a key before it builds an object
 * from it; the constructor itself checks nothing. Scramble and Unscramble undo each other under
 * the same key, and the string variants run them over a copy. The key position restarts at every
 * call, so a text must be processed whole from its first byte.
 */
#include "KvoCliStl/KvScrambler.h"

#include <cerrno>
#include <cstdlib>

#include "KvoUtils/KvoUtils.h"

namespace {

// The key is one short line; a file larger than this is not a key file.
constexpr uint64_t kMaxKeyFile = 256;
// Catalogue text 22041: "the connection parameters are not proper".
constexpr int32_t kBadSetting = 2041;

// The text goes into the exception, so callers pass the setting's name or path and never the key
// itself.
[[noreturn]] void ThrowBadSetting(const std::string& what, const KvoExceptPos& pos)
{
    const std::string text = "A titkosító kulcs beállítása hibás: " + what;
    StrVector args;
    args.Append(what);
    throw KvoExceptBaseArg(kBadSetting, text.c_str(), pos, args);
}

void Wipe(std::string& s)
{
    // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead
    // stores; clear() alone would leave the characters in memory.
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
    s.clear();
}

} // namespace

KvScrambler::KvScrambler(std::string_view key)
    : key_(key)
{
}

KvScrambler::~KvScrambler()
{
    Wipe(key_);
}

bool KvScrambler::IsValidKey(std::string_view key)
{
    if (key.size() != kKeyLength)
        return false;
    for (char c : key)
        if (c < '0' || c > '9')
            return false;
    return true;
}

KvScrambler KvScrambler::FromSetting(kvoplatform::FileSystem& fs, EnvReader env)
{
    const auto get = [env](const char* name) -> const char* { return env ? env(name) : std::getenv(name); };
    // A non-empty variable is decisive: if its value is malformed this throws and does not fall
    // back to the file. An empty one counts as unset.
    if (const char* value = get(kKeyEnv); value && *value) {
        if (!IsValidKey(value))
            ThrowBadSetting(std::string(kKeyEnv) + " nem 8 decimális számjegy", KVO_POS);
        return KvScrambler(value);
    }
    const char* file = get(kKeyFileEnv);
    const std::string path = file && *file ? std::string(file) : std::string(kDefaultKeyFile);
    std::string data;
    kvoplatform::FileStat st;
    const int rc = fs.ReadFileBounded(path, kMaxKeyFile, data, &st);
    if (rc != 0) {
        Wipe(data);
        if (rc == ENOENT)
            ThrowBadSetting(std::string("nincs kulcs: ") + kKeyEnv + " nincs megadva, és a(z) " + path
                    + " fájl nem létezik (" + kKeyFileEnv + ")",
                KVO_POS);
        ThrowBadSetting(path + " nem olvasható kulcsfájl (" + kKeyFileEnv + ", hibakód "
                + std::to_string(rc) + ")",
            KVO_POS);
    }
    // A key others can read protects nothing.
    if ((st.mode & 077) != 0) {
        // Mode 0640 gives 040 here and is refused, 0600 gives 0 and passes.
        Wipe(data);
        ThrowBadSetting(path + " a csoport vagy mások számára is elérhető (" + kKeyFileEnv
                + "); a kulcsfájl csak a tulajdonosáé lehet: chmod 600 " + path,
            KVO_POS);
    }
    // Without a newline, find returns npos and the whole content is taken. Only trailing blanks
    // are trimmed, so a leading one fails the check below.
    std::string line = data.substr(0, data.find('\n'));
    Wipe(data);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    if (!IsValidKey(line)) {
        Wipe(line);
        ThrowBadSetting(path + " nem 8 decimális számjegyet tartalmaz (" + kKeyFileEnv + ")", KVO_POS);
    }
    KvScrambler scrambler(line);
    Wipe(line);
    return scrambler;
}

unsigned KvScrambler::Digit(std::size_t i) const
{
    // A full rotation (8) is no rotation; 9 is one.
    return static_cast<unsigned>(static_cast<unsigned char>(key_[i % key_.size()]) - '0') % 8u;
}

void KvScrambler::Scramble(std::size_t length, uint8_t* bytes) const
{
    // Digit divides by the key length, so an empty key must return before it.
    if (key_.empty())
        return;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned d = Digit(i);
        const unsigned b = bytes[i];
        // With digit 3, 0x41 becomes 0x08 | 0x820, masked to 0x28. With digit 0 or 8 both shifts
        // are 0 and the byte stays.
        bytes[i] = static_cast<uint8_t>(((b >> d) | (b << ((8 - d) % 8))) & 0xFFu);
    }
}

void KvScrambler::Unscramble(std::size_t length, uint8_t* bytes) const
{
    if (key_.empty())
        return;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned d = Digit(i);
        const unsigned b = bytes[i];
        // The reverse of the example in Scramble: 0x28 with digit 3 gives 0x140 | 0x01, masked to
        // 0x41.
        bytes[i] = static_cast<uint8_t>(((b << d) | (b >> ((8 - d) % 8))) & 0xFFu);
    }
}

std::string KvScrambler::Scrambled(std::string_view text) const
{
    std::string out(text);
    Scramble(out.size(), reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

std::string KvScrambler::Unscrambled(std::string_view text) const
{
    std::string out(text);
    Unscramble(out.size(), reinterpret_cast<uint8_t*>(out.data()));
    return out;
}
