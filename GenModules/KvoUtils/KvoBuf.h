#pragma once

// The library's owned block of bytes with a cursor, and conversions between byte blocks
// and hexadecimal text.

#include <cstdint>
#include <memory>
#include <string>

// An owned block of bytes; the size is 0 exactly when there is no block. Copies copy the
// bytes. The cursor lies between 0 and the size. A new block starts zero-filled; a block
// of length 0 is never allocated. Operations that throw leave the buffer unchanged.
class KvoBuf {
public:
    KvoBuf() = default;
    // Copies `length` bytes from `source`; a null source or a length of 0 gives an empty
    // buffer.
    KvoBuf(const void* source, uint32_t length);
    KvoBuf(const KvoBuf& other);
    KvoBuf(KvoBuf&& other) noexcept;
    KvoBuf& operator=(const KvoBuf& other);
    KvoBuf& operator=(KvoBuf&& other) noexcept;
    virtual ~KvoBuf();

    // Replaces the bytes by a copy of the range (which may lie inside this buffer); the
    // cursor goes to 0.
    void Set(const void* source, uint32_t length);
    void Clear();
    // `length` bytes of `byte`; the cursor goes to 0.
    void Fill(uint8_t byte, uint32_t length);
    // The bytes followed by the range (which may lie inside this buffer); a null source or
    // a length of 0 changes nothing. A total beyond 32 bits throws code 12 with the size
    // and the length.
    void Append(const void* source, uint32_t length);
    // Copies the range to `position` when it fits inside the buffer (a null source writes
    // nothing); otherwise false, or with `throwOnError` code 12 with the size and the
    // position.
    bool WriteAt(uint32_t position, const void* source, uint32_t length, bool throwOnError = false);
    // Hands the block and its size to the caller; the buffer becomes empty.
    void Detach(std::unique_ptr<uint8_t[]>& data, uint32_t& size);

    // Two empty buffers are equal; otherwise equal sizes and equal bytes.
    [[nodiscard]] bool Equals(const KvoBuf& other) const;
    // A null pointer equals an empty buffer; otherwise the bytes at `data` over this
    // buffer's size equal its bytes.
    [[nodiscard]] bool Equals(const void* data) const;
    bool operator==(const KvoBuf& other) const { return Equals(other); }

    // Moves the cursor by `offset`. A move before the start stops at 0 (with
    // `throwOnError`: code 11 with the offset), one past the end stops at the size (code 10
    // with the offset); then the result is false.
    bool Move(int64_t offset, bool throwOnError = false);
    // Throws code 10 with the position when it lies past the size.
    void SetPos(uint32_t position);
    [[nodiscard]] uint32_t Pos() const { return cursor; }

    [[nodiscard]] uint32_t Size() const { return size; }
    [[nodiscard]] const uint8_t* Data() const { return data.get(); }
    [[nodiscard]] uint8_t* Data() { return data.get(); }
    [[nodiscard]] bool IsEmpty() const { return size == 0; }

private:
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
    uint32_t cursor = 0;
};

namespace kvoutils {

// Two capital hexadecimal digits per byte, high nibble first, no separators; `text` is
// replaced. Returns the number of bytes encoded.
uint32_t BinToHex(const void* data, uint32_t length, std::string& text);
uint32_t BinToHex(const KvoBuf& buffer, std::string& text);

// `text` becomes `indent` blanks, then per byte its two hexadecimal digits followed by
// `separator`, or by "\r\n" and `indent` blanks when the current line (indent included)
// plus the separator and two more digits would pass `lineWidth`.
void HexDump(const void* data, uint32_t length, std::string& text, uint32_t lineWidth,
    const std::string& separator, uint32_t indent);

// Decodes hexadecimal text cut into tokens at runs of `extraSeparators` and "\r\n \t":
// every token is an even number of hexadecimal digits (either case), each pair one byte.
// An odd-length token or any other character throws KvoExceptBase code 18 and leaves the
// target unchanged. An empty text leaves the buffer as it is.
void HexToBin(const std::string& text, KvoBuf& buffer, const std::string& extraSeparators = std::string());
// The same, handing the decoded block and its size to the caller; an empty text hands
// out no block and the size 0.
void HexToBin(const std::string& text, std::unique_ptr<uint8_t[]>& data, uint32_t& size,
    const std::string& extraSeparators = std::string());

} // namespace kvoutils
