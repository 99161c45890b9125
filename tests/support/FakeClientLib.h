#pragma once

// A programmable stand-in for the client library, for tests of everything that calls it
// through the entry table (KvoCliStl/FunctionLoader.h).
//
// While a FakeClientLib lives, every entry of the process-wide table points into it
// (the previous entries come back at its end). Each call of an entry
//   1. is recorded with its arguments (Calls, CallsOf, LastCall, Sequence);
//   2. is answered by a typed handler when the test set one (Handle<E>), otherwise by the
//      next queued reply of the entry (QueueReply), otherwise by its standing reply
//      (SetReply; at first: code 0, no out-values).
// A reply (FakeReply) gives the result code and the out-values: a block the library
// hands out through the entry's block-out argument and its byte count, the other int32_t
// out-values in argument order, and bytes written into a buffer of the caller's.
//
// Blocks handed out (replies, NewBlock) are tracked: FreePtr of a block that was never
// handed out or is already released fails the running test, and so does every block
// still held when the fake ends (see DropOpenBlocks for tests that leak on purpose).
//
// Example:
//     kvotest::FakeClientLib fake;
//     fake.QueueReply(KvEntry::CallExtFnc, FakeReply().WithCode(1).WithBlock("abcd"));
//     fake.Remove(KvEntry::CloseExtPackage);
//     ... code under test ...
//     EXPECT_EQ(fake.LastCall(KvEntry::CallExtFnc).Text(2), "xd16");
//     EXPECT_EQ(fake.CountOf(KvEntry::FreePtr), 1);
//
// Which argument is what, per entry, follows KvoCliStl/KvoDbCliApi.h.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "KvoCliStl/FunctionLoader.h"

namespace kvotest {

// A run of bytes; std::string so that literals read easily (std::string("a\0b", 3) for
// embedded zeros).
using Bytes = std::string;

// The answer of one call, built with the chainable With* setters:
//     FakeReply().WithCode(1).WithBlock("abcd")
struct FakeReply {
    int32_t code = 0;
    // A block the library allocates and stores through the entry's block-out argument
    // (void** / char**). Unset: the block-out argument is left as the caller set it.
    std::optional<Bytes> block;
    // Written to the block's byte-count argument (where the entry has one). Unset: the
    // block's size when there is a block, otherwise the count is left alone.
    std::optional<int32_t> length;
    // The entry's other int32_t* out-values, in argument order (e.g. the handle of
    // CreateDbHandler, the name count of GetServiceNames, the three values of
    // GetV3FileInfo). Missing values leave their arguments untouched.
    std::vector<int32_t> values;
    // Bytes written into the caller's buffer: the record copy of FindRec, FindRecNext,
    // FindRecPrev, NewRec, ModRec, DelRec; the record of CursorOperation; the holder of
    // WhoMadeLock. At most the buffer's size is written.
    std::optional<Bytes> fill;

    FakeReply& WithCode(int32_t c)
    {
        code = c;
        return *this;
    }
    FakeReply& WithBlock(Bytes b)
    {
        block = std::move(b);
        return *this;
    }
    // A zero-terminated text block (GetServerParam): the text and its terminating zero.
    FakeReply& WithText(const std::string& t)
    {
        block = t + '\0';
        return *this;
    }
    FakeReply& WithLength(int32_t n)
    {
        length = n;
        return *this;
    }
    FakeReply& WithValues(std::vector<int32_t> v)
    {
        values = std::move(v);
        return *this;
    }
    FakeReply& WithFill(Bytes b)
    {
        fill = std::move(b);
        return *this;
    }
};

// One argument of a recorded call, as it was on entry.
struct FakeArg {
    // int32_t and char arguments: the value. int32_t*: the value pointed to (0 for null).
    int64_t value = 0;
    // A pointer argument was null.
    bool null = false;
    // const char*: the text. Input buffers the entry reads (InitUserEx's parameter record,
    // CallExtFnc's input, the record copies and search records, LockRecords' request,
    // NewBlob's range, FindBetween's bounds, GetV3FileInfo's entry, WriteBlobStream's data):
    // their bytes.
    Bytes bytes;
    // Pointer arguments as passed; for void** and char** the pointer they held.
    const void* pointer = nullptr;
};

struct FakeCall {
    KvEntry entry {};
    std::vector<FakeArg> args;
    // The result the call returned.
    int32_t result = 0;

    // Argument access; an index out of range fails the test and gives an empty argument.
    int32_t Int(std::size_t i) const { return static_cast<int32_t>(Arg(i).value); }
    const std::string& Text(std::size_t i) const { return Arg(i).bytes; }
    const Bytes& BytesAt(std::size_t i) const { return Arg(i).bytes; }
    bool IsNull(std::size_t i) const { return Arg(i).null; }
    const void* Pointer(std::size_t i) const { return Arg(i).pointer; }
    const FakeArg& Arg(std::size_t i) const;
};

class FakeClientLib {
public:
    // Installs the fake's entries in `loader` (the process-wide table by default). Only one
    // fake may be active at a time.
    explicit FakeClientLib(FunctionLoader& loader = GetFunctionLoader());
    // Puts the previous entries back; fails the running test for every block still held.
    ~FakeClientLib();
    FakeClientLib(const FakeClientLib&) = delete;
    FakeClientLib& operator=(const FakeClientLib&) = delete;

    // ---- Scripting
    // The reply of every call of `entry` once its queue is empty.
    void SetReply(KvEntry entry, FakeReply reply);
    void SetResult(KvEntry entry, int32_t code) { SetReply(entry, FakeReply().WithCode(code)); }
    // The reply of the next call of `entry` not yet answered from the queue.
    void QueueReply(KvEntry entry, FakeReply reply);
    void QueueResult(KvEntry entry, int32_t code) { QueueReply(entry, FakeReply().WithCode(code)); }
    // A typed handler answering every call of E instead of the replies (the call is still
    // recorded first). It receives the entry's own arguments; NewBlock gives it blocks to
    // hand out.
    template <KvEntry E, class F> void Handle(F handler)
    {
        using Signature = std::remove_pointer_t<typename KvEntryTraits<E>::Pointer>;
        handlers_[Index(E)] = std::make_shared<std::function<Signature>>(std::move(handler));
    }
    void ClearHandler(KvEntry entry) { handlers_[Index(entry)].reset(); }
    // Makes `entry` missing from the table, or puts it back.
    void Remove(KvEntry entry);
    void Restore(KvEntry entry);

    // ---- Record of calls, in call order
    const std::vector<FakeCall>& Calls() const { return calls_; }
    std::vector<FakeCall> CallsOf(KvEntry entry) const;
    int CountOf(KvEntry entry) const;
    // The last call of `entry`; fails the test (and gives an empty call) when there was none.
    const FakeCall& LastCall(KvEntry entry) const;
    // The entries called, in order.
    std::vector<KvEntry> Sequence() const;
    void ClearCalls() { calls_.clear(); }

    // ---- Blocks
    // A block holding `bytes`, handed out as the library would; never null, also for no
    // bytes. It must come back through FreePtr.
    void* NewBlock(const Bytes& bytes);
    // Blocks handed out and not yet released.
    int OpenBlocks() const { return static_cast<int>(blocks_.size()); }
    // FreePtr calls with a pointer that was not an open block.
    int BadFrees() const { return badFrees_; }
    // Frees the open blocks without counting them as leaks, for tests where the code
    // under test cannot release them (FreePtr missing). Returns how many there were.
    int DropOpenBlocks();

private:
    template <KvEntry E, class Fn> struct Trampoline;
    struct ArgRef;

    static std::size_t Index(KvEntry e) { return static_cast<std::size_t>(e); }
    static FakeClientLib& Active();
    KvEntryTable Entries() const;
    FakeCall& Record(KvEntry entry, const ArgRef* args, std::size_t count);
    int32_t Answer(KvEntry entry, const ArgRef* args, std::size_t count);
    int32_t FreeBlock(void* block);

    static FakeClientLib* active_;
    FunctionLoader& loader_;
    KvEntryTable saved_;
    std::vector<FakeReply> standing_;
    std::vector<std::deque<FakeReply>> queued_;
    std::vector<std::shared_ptr<void>> handlers_;
    std::vector<FakeCall> calls_;
    std::set<const void*> blocks_;
    int badFrees_ = 0;
};

} // namespace kvotest
