#pragma once

// The credential scrambler of the user table "dbuser": user names and passwords are stored
// with each byte rotated by a digit of the deployment's key.
//
// The key is 8 decimal digits, the same for scrambling and unscrambling, and must equal the
// one with which the user table was written (the server's administration tool writes it with
// the same key). The class library reads it itself, from the setting the engine uses:
//   1. the environment variable KVODB_SCRAMBLER_KEY (the digits themselves);
//   2. else the file named by KVODB_SCRAMBLER_KEY_FILE, default /etc/kvodb/scrambler.key
//      (the digits on the first line; a regular file of its owner alone, mode 0600 or 0400).
// There is no built-in key: without a valid setting ReadKey fails closed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/FileSystem.h"

class KvScrambler {
public:
    static constexpr const char* kKeyEnv = "KVODB_SCRAMBLER_KEY";
    static constexpr const char* kKeyFileEnv = "KVODB_SCRAMBLER_KEY_FILE";
    static constexpr const char* kDefaultKeyFile = "/etc/kvodb/scrambler.key";
    static constexpr std::size_t kKeyLength = 8;

    // No key: Scramble and Unscramble leave the bytes as they are.
    KvScrambler() = default;
    // Copies `key` (any digits; a key of 8 decimal digits is what deployments use).
    explicit KvScrambler(std::string_view key);
    ~KvScrambler();
    KvScrambler(const KvScrambler&) = default;
    KvScrambler& operator=(const KvScrambler&) = default;

    // The deployment's key, read as described above. Throws KvoExceptBaseArg 2041 naming
    // the setting and what is wrong with it when there is no key, the value is not 8
    // decimal digits, or the key file is not a regular file of its owner alone. `env` gives
    // the value of an environment variable (null when unset); the default reads the
    // process environment.
    using EnvReader = const char* (*)(const char* name);
    [[nodiscard]] static KvScrambler FromSetting(
        kvoplatform::FileSystem& fs = kvoplatform::DefaultFileSystem(), EnvReader env = nullptr);
    [[nodiscard]] static bool IsValidKey(std::string_view key);

    // Each byte at position i is rotated right (Scramble) or left (Unscramble) by one bit
    // d times, d being the key digit at i modulo the key length minus '0'.
    void Scramble(std::size_t length, uint8_t* bytes) const;
    void Unscramble(std::size_t length, uint8_t* bytes) const;
    [[nodiscard]] std::string Scrambled(std::string_view text) const;
    [[nodiscard]] std::string Unscrambled(std::string_view text) const;

    [[nodiscard]] std::size_t KeyLength() const { return key_.size(); }

private:
    [[nodiscard]] unsigned Digit(std::size_t i) const;

    std::string key_;
};
