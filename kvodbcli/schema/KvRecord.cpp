/*
 * Reads and writes single fields inside a record's raw bytes, steered by the field's type code,
 * length and offset. Readers and writers share the same layout: numbers lie in the machine's own
 * byte order, and text is padded with zeros. SetFieldText is the strict way in, parsing and
 * range-checking before it hands whole numbers to SetFieldInt, which cuts the value to the field
 * without asking. No function checks the data pointer or the record's size, so the caller must
 * supply a buffer that covers the field.
 */
#include "kvodbcli/schema/KvRecord.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kvodb {

namespace {

// Copies the bytes instead of casting the pointer, because fields are packed without padding and a
// number may start at an odd address.
template <class T> T Load(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T> void Store(uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// A field filled to its last byte has no terminating zero; its full length is then the answer, and
// the search never runs into the next field.
std::size_t TextLength(const FieldDef& f, const uint8_t* p)
{
    const void* zero = std::memchr(p, 0, static_cast<std::size_t>(f.length));
    return zero ? static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - p)
                : static_cast<std::size_t>(f.length);
}

std::string DoubleText(double v)
{
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : std::string();
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

KeyValue ExtractKey(const FieldDef& f, const uint8_t* data)
{
    const uint8_t* p = data + f.offset;
    KeyValue k;
    switch (f.type) {
    case 'c':
        // A single character is keyed as a number from 0 to 255, so bytes of 128 and above sort
        // after the ASCII ones.
        if (f.length == 1) {
            k.i = p[0];
            return k;
        }
        k.kind = KeyValue::Kind::Bytes;
        k.bytes.assign(reinterpret_cast<const char*>(p), TextLength(f, p));
        return k;
    case 'f':
        k.kind = KeyValue::Kind::Real;
        k.d = Load<float>(p);
        return k;
    case 'F':
        k.kind = KeyValue::Kind::Real;
        k.d = Load<double>(p);
        return k;
    default:
        k.i = GetFieldInt(f, data);
        return k;
    }
}

// Types "d" and "i" have a fixed sign, while "l" and "s" follow isUnsigned: four bytes of FF read
// as 4294967295 or as -1. Real values lose their fraction, 2.9 giving 2, and longer text or a
// compound key gives 0.
int64_t GetFieldInt(const FieldDef& f, const uint8_t* data)
{
    const uint8_t* p = data + f.offset;
    switch (f.type) {
    case 'c':
        return f.length == 1 ? p[0] : 0;
    case 'd':
        return Load<uint32_t>(p);
    case 'i':
        return Load<int32_t>(p);
    case 'l':
        return f.isUnsigned ? static_cast<int64_t>(Load<uint32_t>(p)) : Load<int32_t>(p);
    case 's':
        return f.isUnsigned ? static_cast<int64_t>(Load<uint16_t>(p)) : Load<int16_t>(p);
    case 'f':
        return static_cast<int64_t>(Load<float>(p));
    case 'F':
        return static_cast<int64_t>(Load<double>(p));
    default:
        return 0;
    }
}

std::string FieldText(const FieldDef& f, const uint8_t* data)
{
    const uint8_t* p = data + f.offset;
    switch (f.type) {
    case 'c':
        if (f.length == 1)
            return p[0] == 0 ? std::string() : std::string(1, static_cast<char>(p[0]));
        return std::string(reinterpret_cast<const char*>(p), TextLength(f, p));
    case 'f':
        return DoubleText(Load<float>(p));
    case 'F':
        return DoubleText(Load<double>(p));
    case 'i':
        return std::to_string(Load<int32_t>(p));
    case 'd':
    case 'l':
    case 's':
        return std::to_string(GetFieldInt(f, data));
    default:
        return std::string();
    }
}

bool SetFieldText(const FieldDef& f, uint8_t* data, std::string_view text, std::string* why)
{
    // The reason is optional; a null why still gets the false result.
    auto fail = [&](const std::string& reason) {
        if (why)
            *why = reason;
        return false;
    };
    uint8_t* p = data + f.offset;
    if (f.type == 'c') {
        if (f.length == 1) {
            if (text.size() <= 1) {
                p[0] = text.empty() ? 0 : static_cast<uint8_t>(text[0]);
                return true;
            }
            // Four characters are read as a hex code, so 0x41 stores 4 * 16 + 1 = 65; this is how
            // a byte that cannot be typed gets in.
            if (text.size() == 4 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
                int hi = HexDigit(text[2]);
                int lo = HexDigit(text[3]);
                if (hi >= 0 && lo >= 0) {
                    p[0] = static_cast<uint8_t>(hi * 16 + lo);
                    return true;
                }
            }
            return fail("one character, or 0xHH, expected");
        }
        // One byte stays free for the terminating zero: a field of length 10 takes 9 bytes.
        if (text.size() > static_cast<std::size_t>(f.length - 1))
            return fail("longer than " + std::to_string(f.length - 1) + " bytes");
        if (text.find('\0') != std::string_view::npos)
            return fail("contains a zero byte");
        // The whole field is cleared first, so that no tail of a longer old value remains behind
        // the new one.
        std::memset(p, 0, static_cast<std::size_t>(f.length));
        std::memcpy(p, text.data(), text.size());
        return true;
    }
    if (f.type == 'f' || f.type == 'F') {
        double v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // The parse must use up the entire text, so "1.5x" and a leading blank are refused.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size())
            return fail("not a number");
        if (f.type == 'f') {
            // Infinity passes, as a float can hold it, but a finite value such as 1e39 would not
            // survive the narrowing.
            if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
                return fail("out of range");
            Store(p, static_cast<float>(v));
        } else
            Store(p, v);
        return true;
    }
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return fail("not a whole number");
    int64_t low = 0;
    int64_t high = 0;
    switch (f.type) {
    case 'd':
        high = std::numeric_limits<uint32_t>::max();
        break;
    case 'i':
        low = std::numeric_limits<int32_t>::min();
        high = std::numeric_limits<int32_t>::max();
        break;
    case 'l':
        low = f.isUnsigned ? 0 : std::numeric_limits<int32_t>::min();
        high = f.isUnsigned ? std::numeric_limits<uint32_t>::max() : std::numeric_limits<int32_t>::max();
        break;
    case 's':
        low = f.isUnsigned ? 0 : std::numeric_limits<int16_t>::min();
        high = f.isUnsigned ? std::numeric_limits<uint16_t>::max() : std::numeric_limits<int16_t>::max();
        break;
    default:
        // Compound keys end here, as they have no bytes of their own.
        return fail("a field of this type takes no value");
    }
    if (v < low || v > high)
        return fail("out of range " + std::to_string(low) + " to " + std::to_string(high));
    // The range check above guarantees that the narrowing in SetFieldInt loses nothing.
    SetFieldInt(f, data, v);
    return true;
}

void SetFieldInt(const FieldDef& f, uint8_t* data, int64_t value)
{
    uint8_t* p = data + f.offset;
    switch (f.type) {
    case 'c':
        if (f.length == 1)
            p[0] = static_cast<uint8_t>(value);
        break;
    case 'd':
    // Signed and unsigned fields share one store because the low 32 bits are the same: -1 becomes
    // four bytes of FF.
    case 'i':
    case 'l':
        Store(p, static_cast<uint32_t>(value));
        break;
    case 's':
        Store(p, static_cast<uint16_t>(value));
        break;
    case 'f':
        Store(p, static_cast<float>(value));
        break;
    case 'F':
        Store(p, static_cast<double>(value));
        break;
    default:
        break;
    }
}

void SetFieldBytes(const FieldDef& f, uint8_t* data, std::string_view bytes)
{
    if (f.type != 'c')
        return;
    uint8_t* p = data + f.offset;
    // Longer input is cut silently, where SetFieldText would refuse it; a one-character field has
    // no terminator to leave room for.
    std::size_t room = f.length == 1 ? 1 : static_cast<std::size_t>(f.length - 1);
    std::size_t n = std::min(room, bytes.size());
    std::memset(p, 0, static_cast<std::size_t>(f.length));
    std::memcpy(p, bytes.data(), n);
}

} // namespace kvodb
