/*
 * Checks the conversion of bytes to and from hexadecimal text, and the byte buffer with its cursor
 * that these conversions can fill. Small helpers turn buffers and exceptions into plain vectors,
 * so one comparison covers both length and content. Tables of text, widths and offsets drive the
 * edge cases. Where a call is refused, the tests look at the reported code or result and also at
 * whether the target kept its old bytes.
 */
#include "KvoUtils/KvoBuf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "KvoUtils/KvoUtils.h"

using kvoutils::BinToHex;
using kvoutils::HexDump;
using kvoutils::HexToBin;

namespace {

using Bytes = std::vector<uint8_t>;

// An empty buffer has a null Data(), so it becomes an empty vector without using the pointer.
Bytes Content(const KvoBuf& b)
{
    return b.IsEmpty() ? Bytes() : Bytes(b.Data(), b.Data() + b.Size());
}

KvoBuf Buf(const Bytes& bytes)
{
    return KvoBuf(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Returns a copy of the exception so that its code and arguments can be checked afterwards. A
// missing exception is a non-fatal failure, so an E with code -1 still goes back to the caller; E
// therefore needs a constructor taking a code and a StrVector.
template <class E> E Caught(const std::function<void()>& call)
{
    try {
        call();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "no exception";
    return E(-1, StrVector());
}

std::vector<std::string> ArgsOf(const KvoExceptBaseArg& e)
{
    return std::vector<std::string>(e.GetArgs().begin(), e.GetArgs().end());
}

// ---- hexadecimal text

TEST(BinToHex, CapitalDigitsHighNibbleFirst)
{
    // The returned count is in bytes, not characters: three bytes give 3 and six digits. The old
    // text is replaced, and an empty buffer clears it.
    const Bytes bytes = { 0x00, 0xAB, 0x10, 0xFF, 0x5c };
    std::string text = "old";
    EXPECT_EQ(BinToHex(bytes.data(), 3, text), 3u);
    EXPECT_EQ(text, "00AB10");
    EXPECT_EQ(BinToHex(Buf(bytes), text), 5u);
    EXPECT_EQ(text, "00AB10FF5C");
    EXPECT_EQ(BinToHex(KvoBuf(), text), 0u);
    EXPECT_EQ(text, "");
}

TEST(HexToBin, DecodesTokensBetweenSeparators)
{
    struct Case {
        const char* text;
        const char* extra;
        Bytes expected;
    };
    const Case cases[] = {
        { "00 AB\r\n10", "", { 0x00, 0xAB, 0x10 } }, { "00AB10", "", { 0x00, 0xAB, 0x10 } },
        { "  \t0A\t\t  0b1C\n", "", { 0x0A, 0x0B, 0x1C } }, { "ab cd EF", "", { 0xAB, 0xCD, 0xEF } },
        { "00;AB,,10", ";,", { 0x00, 0xAB, 0x10 } }, { " \r\n ", "", {} }, // only separators: no bytes
    };
    for (const Case& c : cases) {
        // The old byte 0x77 shows that a text of separators alone empties the buffer, unlike a
        // text of length zero, which leaves it as it was.
        KvoBuf buffer = Buf({ 0x77 });
        HexToBin(c.text, buffer, c.extra);
        EXPECT_EQ(Content(buffer), c.expected) << '"' << c.text << '"';
    }
}

TEST(HexToBin, OddTokensAndOtherCharactersThrowEighteenAndKeepTheTarget)
{
    // "A:" decodes to garbage by digit arithmetic and must be refused like an odd token.
    for (const char* text : { "ABC", "00 1", "0G", "zz", "0x10", "00;AB", "A:", "12 3456 7" }) {
        // The two old bytes would reveal a partial result: "12 3456 7" has three good bytes before
        // its odd last token, and { 1, 2 } must still remain.
        KvoBuf buffer = Buf({ 1, 2 });
        try {
            HexToBin(text, buffer);
            ADD_FAILURE() << "accepted \"" << text << '"';
        } catch (const KvoExceptBase& e) {
            EXPECT_EQ(e.GetCode(), 18) << text;
            EXPECT_STREQ(e.what(), "Érvénytelen adat!");
        }
        EXPECT_EQ(Content(buffer), (Bytes { 1, 2 })) << text;
    }
    const std::string withZero("0\0", 2);
    KvoBuf buffer;
    EXPECT_THROW(HexToBin(withZero, buffer), KvoExceptBase);
}

TEST(HexToBin, EmptyTextLeavesTheBufferAlone)
{
    KvoBuf buffer = Buf({ 9, 8, 7 });
    HexToBin("", buffer);
    EXPECT_EQ(Content(buffer), (Bytes { 9, 8, 7 }));
}

TEST(HexToBin, DetachingFormHandsOutTheBlock)
{
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 99;
    HexToBin("DE AD-BE EF", data, size, "-");
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(Bytes(data.get(), data.get() + size), (Bytes { 0xDE, 0xAD, 0xBE, 0xEF }));

    // Here an empty text does reset the target, to a null block and size 0, whereas a KvoBuf
    // target is left alone.
    HexToBin("", data, size);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);

    HexToBin("01", data, size);
    EXPECT_THROW(HexToBin("012", data, size), KvoExceptBase);
    ASSERT_EQ(size, 1u);
    EXPECT_EQ(data[0], 0x01);
}

TEST(HexDump, BreaksLinesAtTheWidth)
{
    const Bytes bytes = { 0x00, 0xAB, 0xCD, 0xEF };
    struct Case {
        uint32_t width;
        const char* separator;
        uint32_t indent;
        const char* expected;
    };
    // A line breaks when the next separator and two digits would pass the width, indent included,
    // and the separator before the break is dropped. With width 9 and indent 2, "00 AB" ends at
    // column 7 and a third byte would reach 10. This is tested after the last byte too, so the
    // text ends either in a break and a new indent or in a separator. Width 0 still gives one byte
    // a line.
    const Case cases[] = {
        { 9, " ", 2, "  00 AB\r\n  CD EF\r\n  " },
        { 80, " ", 2, "  00 AB CD EF " },
        { 4, "", 0, "00AB\r\nCDEF\r\n" },
        { 0, ", ", 1, " 00\r\n AB\r\n CD\r\n EF\r\n " },
        { 14, ", ", 0, "00, AB, CD, EF\r\n" },
        { 13, ", ", 0, "00, AB, CD\r\nEF, " },
    };
    for (const Case& c : cases) {
        std::string text;
        HexDump(bytes.data(), 4, text, c.width, c.separator, c.indent);
        EXPECT_EQ(text, c.expected) << "width " << c.width;
    }
    std::string text = "old";
    HexDump(nullptr, 0, text, 10, " ", 3);
    EXPECT_EQ(text, "   ");
}

TEST(HexDump, DecodesBackToTheBytes)
{
    Bytes bytes(300);
    // As 7 is coprime to 256, 300 steps pass through all byte values. At width 50 a line holds 15
    // of them (4 + 15 * 3 - 1 = 48), so the decoder must skip indents and line breaks.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    std::string text;
    HexDump(bytes.data(), 300, text, 50, " ", 4);
    KvoBuf back;
    HexToBin(text, back);
    EXPECT_EQ(Content(back), bytes);
}

// ---- KvoBuf

TEST(KvoBuf, AppendSetFillClear)
{
    KvoBuf b = Buf({ 1, 2 });
    const uint8_t three[] = { 3, 4, 5 };
    b.Append(three, 3);
    EXPECT_EQ(Content(b), (Bytes { 1, 2, 3, 4, 5 }));
    b.Append(nullptr, 4);
    b.Append(three, 0);
    EXPECT_EQ(b.Size(), 5u);

    // Ranges inside the buffer itself.
    b.Append(b.Data() + 3, 2);
    EXPECT_EQ(Content(b), (Bytes { 1, 2, 3, 4, 5, 4, 5 }));
    // The source lies in the very content being replaced, so its bytes must survive until they are
    // copied.
    b.Set(b.Data() + 1, 3);
    EXPECT_EQ(Content(b), (Bytes { 2, 3, 4 }));

    b.Fill(0xEE, 2);
    EXPECT_EQ(Content(b), (Bytes { 0xEE, 0xEE }));
    b.Fill(0xEE, 0);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.Data(), nullptr);

    b.Set(three, 3);
    // Moves the cursor off zero, so that the check of Pos() after Clear() proves something.
    ASSERT_TRUE(b.Move(2));
    b.Clear();
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Pos(), 0u);
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_TRUE(KvoBuf(nullptr, 5).IsEmpty());
}

TEST(KvoBuf, CopiesOwnTheirBytes)
{
    KvoBuf a = Buf({ 1, 2, 3 });
    KvoBuf b(a);
    b.Data()[0] = 9;
    EXPECT_EQ(Content(a), (Bytes { 1, 2, 3 }));
    KvoBuf c;
    c = a;
    c.Append(a.Data(), 1);
    EXPECT_EQ(Content(a), (Bytes { 1, 2, 3 }));
    EXPECT_EQ(Content(c), (Bytes { 1, 2, 3, 1 }));
    c = KvoBuf();
    EXPECT_TRUE(c.IsEmpty());
    const KvoBuf& same = a;
    a = same;
    EXPECT_EQ(Content(a), (Bytes { 1, 2, 3 }));
}

TEST(KvoBuf, WriteAtInsideOnly)
{
    KvoBuf b = Buf({ 0, 0, 0, 0 });
    const uint8_t two[] = { 7, 8 };
    EXPECT_TRUE(b.WriteAt(2, two, 2));
    EXPECT_EQ(Content(b), (Bytes { 0, 0, 7, 8 }));
    EXPECT_FALSE(b.WriteAt(3, two, 2));
    EXPECT_FALSE(b.WriteAt(std::numeric_limits<uint32_t>::max(), two, 2)); // no wrap-around
    EXPECT_EQ(Content(b), (Bytes { 0, 0, 7, 8 }));
    // With the last argument set, the refusal throws code 12; the arguments are the buffer's size,
    // 4, and the offset, 3.
    const auto e = Caught<KvoExceptBaseArg>([&] { b.WriteAt(3, two, 2, true); });
    EXPECT_EQ(e.GetCode(), 12);
    EXPECT_EQ(ArgsOf(e), (std::vector<std::string> { "4", "3" }));
    EXPECT_EQ(Content(b), (Bytes { 0, 0, 7, 8 }));
}

TEST(KvoBuf, DetachHandsOverTheBlock)
{
    KvoBuf b = Buf({ 4, 5 });
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
    b.Detach(data, size);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.Data(), nullptr);
    ASSERT_EQ(size, 2u);
    EXPECT_EQ(data[1], 5);
}

TEST(KvoBuf, Equality)
{
    const uint8_t bytes[] = { 1, 2, 3 };
    EXPECT_TRUE(KvoBuf().Equals(KvoBuf()));
    EXPECT_FALSE(KvoBuf().Equals(Buf({ 1 })));
    EXPECT_FALSE(Buf({ 1 }).Equals(KvoBuf()));
    EXPECT_TRUE(Buf({ 1, 2 }).Equals(Buf({ 1, 2 })));
    EXPECT_FALSE(Buf({ 1, 2 }).Equals(Buf({ 1, 3 })));
    EXPECT_FALSE(Buf({ 1, 2 }).Equals(Buf({ 1, 2, 3 })));
    // The pointer form is given no length and compares Size() bytes, so the array must be at least
    // that long. Null equals only an empty buffer.
    EXPECT_TRUE(KvoBuf().Equals(nullptr));
    EXPECT_FALSE(Buf({ 1 }).Equals(nullptr));
    EXPECT_TRUE(Buf({ 1, 2 }).Equals(bytes));
    EXPECT_FALSE(Buf({ 1, 3 }).Equals(bytes));
}

TEST(KvoBuf, CursorMovesClampOrThrow)
{
    struct Case {
        uint32_t start;
        int64_t offset;
        uint32_t expected;
        bool inside;
    };
    // Position 4, just past the last of four bytes, is legal. Moves beyond an end stop there and
    // return false; the int64_t limits check that start plus offset does not overflow.
    const Case cases[] = {
        { 3, -5, 0, false },
        { 0, 10, 4, false },
        { 1, 2, 3, true },
        { 2, -2, 0, true },
        { 0, 4, 4, true },
        { 2, std::numeric_limits<int64_t>::min(), 0, false },
        { 2, std::numeric_limits<int64_t>::max(), 4, false },
    };
    for (const Case& c : cases) {
        KvoBuf b = Buf({ 1, 2, 3, 4 });
        b.SetPos(c.start);
        EXPECT_EQ(b.Move(c.offset), c.inside) << c.start << " " << c.offset;
        EXPECT_EQ(b.Pos(), c.expected) << c.start << " " << c.offset;
    }

    KvoBuf b = Buf({ 1, 2, 3, 4 });
    b.SetPos(3);
    // With the flag set, a move outside throws 11 before the start or 10 past the end, and the
    // cursor stays at 3 instead of being clamped.
    auto before = Caught<KvoExceptBaseArg>([&] { b.Move(-5, true); });
    EXPECT_EQ(before.GetCode(), 11);
    EXPECT_EQ(ArgsOf(before), (std::vector<std::string> { "-5" }));
    auto after = Caught<KvoExceptBaseArg>([&] { b.Move(2, true); });
    EXPECT_EQ(after.GetCode(), 10);
    EXPECT_EQ(ArgsOf(after), (std::vector<std::string> { "2" }));
    EXPECT_EQ(b.Pos(), 3u);

    b.SetPos(4);
    // SetPos throws without a flag, and its argument is the refused position.
    auto past = Caught<KvoExceptBaseArg>([&] { b.SetPos(5); });
    EXPECT_EQ(past.GetCode(), 10);
    EXPECT_EQ(ArgsOf(past), (std::vector<std::string> { "5" }));
    EXPECT_EQ(b.Pos(), 4u);
}

} // namespace
