// Hexadecimal text and the byte buffer: every input gives a result or KvoExceptBase 18,
// never a crash. Besides,
// - a refused text leaves the buffer as it was;
// - decoded bytes encoded with BinToHex, or dumped with HexDump, decode to the same bytes;
// - a run of buffer operations read from the input agrees with a plain byte vector.
// Input: a mode byte (extra separators, dump layout), then the text.
#include "FuzzCheck.h"
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "KvoUtils/KvoBuf.h"
#include "KvoUtils/KvoUtils.h"

namespace {

using Bytes = std::vector<uint8_t>;

using kvofuzz::Check;

Bytes Content(const KvoBuf& b)
{
    return b.IsEmpty() ? Bytes() : Bytes(b.Data(), b.Data() + b.Size());
}

void Decode(const std::string& text, uint8_t mode)
{
    const std::string extras[] = { "", ";", ",:", "-" };
    const std::string& extra = extras[mode & 3];
    const Bytes before = { 0x5A, 0xA5 };
    KvoBuf buffer(before.data(), 2);
    try {
        kvoutils::HexToBin(text, buffer, extra);
    } catch (const KvoExceptBase& e) {
        Check(e.GetCode() == 18 && Content(buffer) == before);
        return;
    }
    if (text.empty()) {
        Check(Content(buffer) == before);
        return;
    }
    std::string hex;
    Check(kvoutils::BinToHex(buffer, hex) == buffer.Size());
    Check(hex.size() == 2 * static_cast<std::size_t>(buffer.Size()));
    KvoBuf again;
    kvoutils::HexToBin(hex, again);
    Check(again.Equals(buffer));

    const std::string separators[] = { " ", "", "\t", "\r\n" };
    std::string dump;
    kvoutils::HexDump(
        buffer.Data(), buffer.Size(), dump, (mode >> 2) & 0x3F, separators[(mode >> 4) & 3], (mode >> 6) & 3);
    KvoBuf dumped;
    kvoutils::HexToBin(dump, dumped);
    Check(dumped.Equals(buffer));
}

// Each operation takes an opcode byte and two argument bytes.
void Operations(const uint8_t* data, size_t size)
{
    KvoBuf buffer;
    Bytes model;
    uint32_t cursor = 0;
    for (size_t i = 0; i + 3 <= size && i < 3 * 64; i += 3) {
        const uint8_t op = data[i] % 8, a = data[i + 1], b = data[i + 2];
        const uint8_t* source = data + i + 1;
        const uint32_t n = b % 3; // bytes taken from the input after the opcode
        switch (op) {
        case 0:
            buffer.Append(source, n);
            model.insert(model.end(), source, source + n);
            break;
        case 1:
            buffer.Set(source, n);
            model.assign(source, source + n);
            cursor = 0;
            break;
        case 2:
            buffer.Fill(a, b % 40);
            model.assign(b % 40, a);
            cursor = 0;
            break;
        case 3: {
            const bool fits = a + n <= model.size();
            Check(buffer.WriteAt(a, source, n) == fits);
            if (fits)
                std::copy(source, source + n, model.begin() + a);
            break;
        }
        case 4: {
            const int64_t offset = static_cast<int8_t>(a);
            const int64_t target = static_cast<int64_t>(cursor) + offset;
            const bool inside = target >= 0 && target <= static_cast<int64_t>(model.size());
            Check(buffer.Move(offset) == inside);
            cursor = target < 0 ? 0 : target > static_cast<int64_t>(model.size()) ? model.size() : target;
            break;
        }
        case 5:
            if (!buffer.IsEmpty())
                buffer.Append(buffer.Data() + a % buffer.Size(),
                    std::min<uint32_t>(b, buffer.Size() - a % buffer.Size()));
            if (!model.empty()) {
                const Bytes part(model.begin() + a % model.size(),
                    model.begin() + a % model.size() + std::min<size_t>(b, model.size() - a % model.size()));
                model.insert(model.end(), part.begin(), part.end());
            }
            break;
        case 6: {
            KvoBuf copy(buffer);
            Check(copy.Equals(buffer) && copy.Equals(buffer.Data()));
            buffer = copy;
            break;
        }
        default:
            buffer.Clear();
            model.clear();
            cursor = 0;
            break;
        }
        Check(Content(buffer) == model);
        Check(buffer.Pos() == cursor);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    Decode(std::string(reinterpret_cast<const char*>(data + 1), size - 1), data[0]);
    Operations(data + 1, size - 1);
    return 0;
}
