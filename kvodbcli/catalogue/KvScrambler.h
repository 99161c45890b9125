#pragma once

// The credential scrambler of the user table "dbuser" and the deployment's key setting.
//
// The key is 8 decimal digits, shared by the administration tool (which writes the scrambled
// user names of "dbuser") and the engine in every client (which fills a handler's own row
// with its proven password, scrambled, when the class library checks a log-in against it).
// It is read from, in this order:
//   1. the environment variable KVODB_SCRAMBLER_KEY (the digits themselves);
//   2. the file named by KVODB_SCRAMBLER_KEY_FILE, default /etc/kvodb/scrambler.key
//      (the digits on the first line).
// There is no built-in key: without a setting the tool refuses to write users.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvodb {

inline constexpr const char* kDefaultScramblerKeyFile = "/etc/kvodb/scrambler.key";

// Rotates each byte right (Scramble) or left (Unscramble) by the key digit at its position
// modulo the key length. An empty key leaves the bytes as they are.
void Scramble(std::string_view key, uint8_t* bytes, std::size_t n);
void Unscramble(std::string_view key, uint8_t* bytes, std::size_t n);
[[nodiscard]] std::string Scrambled(std::string_view key, std::string_view text);
[[nodiscard]] std::string Unscrambled(std::string_view key, std::string_view text);

[[nodiscard]] bool IsValidScramblerKey(std::string_view key);
// Where the key comes from (the engine's setting, core/EngineSettings.h).
struct ScramblerKeySource {
    std::string key; // KVODB_SCRAMBLER_KEY: the digits themselves; empty when not given
    std::string file = kDefaultScramblerKeyFile; // KVODB_SCRAMBLER_KEY_FILE
};

// The configured key: source.key when given, else the first line of source.file; throws KvodbError (kMissingParameter) naming where it was looked for
// when there is none, when the value is not 8 decimal digits, or when the key file is not a
// regular file or is accessible by group or others (the file must be mode 0600 or 0400).
[[nodiscard]] std::string ReadScramblerKey(const ScramblerKeySource& source);
// Writes a new random key into a file that must not exist yet (owner-only permissions).
// Returns the key.
std::string CreateScramblerKeyFile(const std::string& path);

} // namespace kvodb
