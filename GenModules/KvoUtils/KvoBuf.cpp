/*
 * Holds a byte block of exactly the stored length plus a cursor, and turns bytes into hexadecimal
 * text and back. Operations that replace the bytes build the new block first and install it last,
 * so a failed allocation or a refused length leaves the old contents in place. Decoding runs from
 * text through DecodeHex into a byte vector, then by Set into a buffer, which Detach can empty
 * into a caller's pointer.
 */
#include "KvoUtils/KvoBuf.h"

#include <cstring>
#include <limits>
#include <vector>

#include "KvoUtils/KvoUtils.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// A zero-filled block; none for a length of 0.
std::unique_ptr<uint8_t[]> NewBlock(uint32_t length)
{
    if (length == 0)
        return nullptr;
    return std::make_unique<uint8_t[]>(length);
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

[[noreturn]] void ThrowInvalidData(const KvoExceptPos& pos)
{
    throw KvoExceptBase(18, pos);
}

// Parity is judged per token, not over the whole text: "0A ff" gives the bytes 10 and 255, while
// "A B" throws although it holds two digits.
std::vector<uint8_t> DecodeHex(const std::string& text, const std::string& extraSeparators)
{
    const std::string separators = extraSeparators + "\r\n \t";
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    std::size_t i = 0;
    while (i < text.size()) {
        i = text.find_first_not_of(separators, i);
        if (i == std::string::npos)
            break;
        std::size_t end = text.find_first_of(separators, i);
        if (end == std::string::npos)
            end = text.size();
        // With an even token length, text[i + 1] below stays inside the token.
        if ((end - i) % 2 != 0)
            ThrowInvalidData(KVO_POS);
        for (; i < end; i += 2) {
            int hi = HexValue(text[i]);
            int lo = HexValue(text[i + 1]);
            if (hi < 0 || lo < 0)
                ThrowInvalidData(KVO_POS);
            bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
    }
    // Callers narrow the count to 32 bits, so a larger one is refused here instead of being cut.
    if (bytes.size() > std::numeric_limits<uint32_t>::max())
        ThrowInvalidData(KVO_POS);
    return bytes;
}

} // namespace

// ---- KvoBuf

KvoBuf::KvoBuf(const void* source, uint32_t length)
{
    Append(source, length);
}

KvoBuf::KvoBuf(const KvoBuf& other)
    : data(NewBlock(other.size))
    , size(other.size)
    , cursor(other.cursor)
{
    if (size != 0)
        std::memcpy(data.get(), other.data.get(), size);
}

KvoBuf::KvoBuf(KvoBuf&& other) noexcept
    : data(std::move(other.data))
    , size(other.size)
    , cursor(other.cursor)
{
    // The moved-from pointer is already null; size and cursor must follow, or the source would
    // claim bytes it no longer has.
    other.size = 0;
    other.cursor = 0;
}

KvoBuf& KvoBuf::operator=(const KvoBuf& other)
{
    if (this != &other) {
        KvoBuf copy(other);
        *this = std::move(copy);
    }
    return *this;
}

KvoBuf& KvoBuf::operator=(KvoBuf&& other) noexcept
{
    // Without this test a self-move would zero the size while the block remained.
    if (this != &other) {
        data = std::move(other.data);
        size = other.size;
        cursor = other.cursor;
        other.size = 0;
        other.cursor = 0;
    }
    return *this;
}

KvoBuf::~KvoBuf() = default;

void KvoBuf::Set(const void* source, uint32_t length)
{
    // The copy is taken before the old block goes, which is what allows a source inside this
    // buffer; the cursor comes from the fresh object as 0.
    KvoBuf fresh(source, length);
    *this = std::move(fresh);
}

void KvoBuf::Clear()
{
    data.reset();
    size = 0;
    cursor = 0;
}

void KvoBuf::Fill(uint8_t byte, uint32_t length)
{
    auto block = NewBlock(length);
    if (length != 0)
        std::memset(block.get(), byte, length);
    data = std::move(block);
    size = length;
    cursor = 0;
}

void KvoBuf::Append(const void* source, uint32_t length)
{
    if (!source || length == 0)
        return;
    // Subtracting avoids the wrap of size + length: with size 4294967290 and length 10 there is
    // room for 5 more bytes, so it throws.
    if (length > std::numeric_limits<uint32_t>::max() - size)
        throw KvoExceptBaseArg(12, KVO_POS, StrVector().Append(size).Append(length));
    auto block = NewBlock(size + length);
    if (size != 0)
        std::memcpy(block.get(), data.get(), size);
    // The source may lie inside the old block, which stays alive until here.
    std::memcpy(block.get() + size, source, length);
    data = std::move(block);
    size += length;
}

bool KvoBuf::WriteAt(uint32_t position, const void* source, uint32_t length, bool throwOnError)
{
    // Summed in 64 bits, as position 4294967295 plus length 2 would wrap to 1 in 32 bits and pass.
    // The buffer is not grown.
    if (static_cast<uint64_t>(position) + length > size) {
        if (throwOnError)
            throw KvoExceptBaseArg(12, KVO_POS, StrVector().Append(size).Append(position));
        return false;
    }
    // memmove, because the source may overlap the target range in this same block.
    if (source && length != 0)
        std::memmove(data.get() + position, source, length);
    return true;
}

void KvoBuf::Detach(std::unique_ptr<uint8_t[]>& out, uint32_t& outSize)
{
    out = std::move(data);
    outSize = size;
    data.reset();
    size = 0;
    cursor = 0;
}

bool KvoBuf::Equals(const KvoBuf& other) const
{
    if (size != other.size)
        return false;
    return size == 0 || std::memcmp(data.get(), other.data.get(), size) == 0;
}

bool KvoBuf::Equals(const void* other) const
{
    if (!other)
        return size == 0;
    // No length comes with the pointer: the caller must supply at least `size` readable bytes.
    return size == 0 || std::memcmp(data.get(), other, size) == 0;
}

bool KvoBuf::Move(int64_t offset, bool throwOnError)
{
    // Adding 1 before negating keeps INT64_MIN in range; for offset -3 it gives 2 + 1 = 3,
    // compared with the cursor.
    if (offset < 0 && static_cast<uint64_t>(-(offset + 1)) + 1 > cursor) {
        if (throwOnError)
            throw KvoExceptBaseArg(11, KVO_POS, StrVector().Append(static_cast<long long>(offset)));
        cursor = 0;
        return false;
    }
    if (offset > 0 && static_cast<uint64_t>(offset) > size - cursor) {
        if (throwOnError)
            throw KvoExceptBaseArg(10, KVO_POS, StrVector().Append(static_cast<long long>(offset)));
        cursor = size;
        return false;
    }
    cursor = static_cast<uint32_t>(static_cast<int64_t>(cursor) + offset);
    return true;
}

void KvoBuf::SetPos(uint32_t position)
{
    if (position > size)
        throw KvoExceptBaseArg(10, KVO_POS, StrVector().Append(position));
    cursor = position;
}

// ---- hexadecimal text

namespace kvoutils {

uint32_t BinToHex(const void* data, uint32_t length, std::string& text)
{
    text.clear();
    if (!data)
        return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    text.reserve(static_cast<std::size_t>(length) * 2);
    for (uint32_t i = 0; i < length; ++i) {
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0x0F];
    }
    return length;
}

uint32_t BinToHex(const KvoBuf& buffer, std::string& text)
{
    return BinToHex(buffer.Data(), buffer.Size(), text);
}

void HexDump(const void* data, uint32_t length, std::string& text, uint32_t lineWidth,
    const std::string& separator, uint32_t indent)
{
    std::string out(indent, ' ');
    std::size_t lineStart = 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; bytes && i < length; ++i) {
        out += kHexDigits[bytes[i] >> 4];
        out += kHexDigits[bytes[i] & 0x0F];
        // With width 8, a one-character separator and no indent, the sums after three bytes are 5,
        // 8 and 11, so the line breaks after the third. The last byte gets its separator or break
        // too.
        if (out.size() - lineStart + separator.size() + 2 > lineWidth) {
            out += "\r\n";
            lineStart = out.size();
            out.append(indent, ' ');
        } else {
            out += separator;
        }
    }
    text = std::move(out);
}

void HexToBin(const std::string& text, KvoBuf& buffer, const std::string& extraSeparators)
{
    if (text.empty())
        return;
    // Text made of separators alone decodes to no bytes and empties the buffer, unlike an empty
    // text.
    std::vector<uint8_t> bytes = DecodeHex(text, extraSeparators);
    buffer.Set(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void HexToBin(const std::string& text, std::unique_ptr<uint8_t[]>& data, uint32_t& size,
    const std::string& extraSeparators)
{
    // Decoding into a local buffer leaves the caller's pointer and size alone when it throws.
    KvoBuf buffer;
    HexToBin(text, buffer, extraSeparators);
    buffer.Detach(data, size);
}

} // namespace kvoutils
