#pragma once

// The parameters of one connection as one packed record of 251 bytes, handed whole to the
// client library's log-in entry. The 32-bit integers stand at odd offsets and are
// little-endian; they are read and written byte by byte, never through a pointer to an
// integer. Text fields hold a zero-terminated UTF-8 text of at most 31 bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

// An unsigned 32-bit little-endian integer with no alignment of its own.
struct KvLeUInt32 {
    unsigned char bytes[4];

    uint32_t Get() const
    {
        return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8
            | static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    }
    void Set(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    operator uint32_t() const { return Get(); }
    KvLeUInt32& operator=(uint32_t v)
    {
        Set(v);
        return *this;
    }
};

// A signed 32-bit little-endian integer (two's complement) with no alignment of its own.
struct KvLeInt32 {
    unsigned char bytes[4];

    int32_t Get() const
    {
        const uint32_t u = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8
            | static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
        return static_cast<int32_t>(u);
    }
    void Set(int32_t v)
    {
        const auto u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<unsigned char>(u >> (8 * i));
    }
    operator int32_t() const { return Get(); }
    KvLeInt32& operator=(int32_t v)
    {
        Set(v);
        return *this;
    }
};

struct KvConnParams {
    static constexpr uint32_t kSize = 251;
    static constexpr uint32_t kVersion = 4;
    static constexpr std::size_t kTextSize = 32;

    KvLeUInt32 size; // always 251 once read
    KvLeUInt32 version; // always 4 once read
    char user[kTextSize];
    char computer[kTextSize];
    char server[kTextSize];
    char service[kTextSize];
    char spare[kTextSize]; // always empty
    char openmode[kTextSize];
    unsigned char useblob; // flags: any non-zero byte is set
    unsigned char uselock;
    unsigned char enableevents;
    KvLeUInt32 processid;
    KvLeInt32 timeout; // seconds
    char password[kTextSize]; // never stored
    KvLeUInt32 regdbpages; // 0..255
    KvLeUInt32 regowlpages; // 0..255
};

static_assert(sizeof(KvLeUInt32) == 4 && alignof(KvLeUInt32) == 1);
static_assert(sizeof(KvLeInt32) == 4 && alignof(KvLeInt32) == 1);
static_assert(std::is_standard_layout_v<KvConnParams> && std::is_trivially_copyable_v<KvConnParams>);
static_assert(sizeof(KvConnParams) == 251 && alignof(KvConnParams) == 1);
static_assert(offsetof(KvConnParams, size) == 0);
static_assert(offsetof(KvConnParams, version) == 4);
static_assert(offsetof(KvConnParams, user) == 8);
static_assert(offsetof(KvConnParams, computer) == 40);
static_assert(offsetof(KvConnParams, server) == 72);
static_assert(offsetof(KvConnParams, service) == 104);
static_assert(offsetof(KvConnParams, spare) == 136);
static_assert(offsetof(KvConnParams, openmode) == 168);
static_assert(offsetof(KvConnParams, useblob) == 200);
static_assert(offsetof(KvConnParams, uselock) == 201);
static_assert(offsetof(KvConnParams, enableevents) == 202);
static_assert(offsetof(KvConnParams, processid) == 203);
static_assert(offsetof(KvConnParams, timeout) == 207);
static_assert(offsetof(KvConnParams, password) == 211);
static_assert(offsetof(KvConnParams, regdbpages) == 243);
static_assert(offsetof(KvConnParams, regowlpages) == 247);

// The text of a field: its bytes up to the first zero, all 32 when it has none.
inline std::string KvFieldText(const char (&field)[KvConnParams::kTextSize])
{
    return std::string(field, strnlen(field, KvConnParams::kTextSize));
}

// Puts a text of at most 31 bytes into a field and zero-fills the rest; a longer text is
// refused (false) and the field left unchanged.
inline bool KvSetFieldText(char (&field)[KvConnParams::kTextSize], std::string_view text)
{
    if (text.size() >= KvConnParams::kTextSize)
        return false;
    std::memset(field, 0, KvConnParams::kTextSize);
    std::memcpy(field, text.data(), text.size());
    return true;
}
