/*
 * Stands in for the client library in tests by filling a FunctionLoader's entry table with
 * functions of its own. Each call goes through a Trampoline, which records the arguments and then
 * takes the result from a handler if one is set, else from a queued or standing reply. The table
 * holds plain function pointers, so they find their object through active_, and only one fake can
 * exist at a time. Blocks handed out stay in blocks_ until the FreePtr entry releases them, and
 * the destructor reports those left over. The constructor swaps the table in and the destructor
 * puts the saved one back.
 */
#include "support/FakeClientLib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kvotest {

namespace {

// Where the buffers and counts of an entry sit among its arguments (indexes from 0;
// -1: none). Entries not listed have none: only their int32_t* outs take values.
struct Layout {
    int blockOut = -1; // void** / char** receiving a block the library allocates
    int blockLen = -1; // int32_t* receiving that block's byte count
    // An entry can have two inputs, as FindBetween does; both then share the one length.
    std::array<int, 2> in { -1, -1 }; // input buffers (const void*, or void** to one)
    int inLen = -1; // their length: an int32_t argument, or the value of an int32_t*
    int inFixed = 0; // their length when inLen is -1
    int inEnd = -1; // the input runs from in[0] up to this pointer argument
    int fill = -1; // buffer the library writes into (void*, char*, or void** to one)
    // Room in that buffer, given like inLen; fillFixed holds when this is -1.
    int fillLen = -1;
    int fillFixed = 0;
};

// Record uses this to know which bytes to copy in, and Answer to know where to write. The indexes
// must match the parameter order of the entry's function, or the wrong argument is read as a
// pointer or a length.
Layout LayoutOf(KvEntry e)
{
    Layout l;
    switch (e) {
    case KvEntry::InitUserEx:
        l.in[0] = 1;
        l.inFixed = KVODBCLI_PARAMS_SIZE;
        break;
    case KvEntry::GetServiceNames:
        l.blockOut = 1;
        l.blockLen = 2;
        break;
    case KvEntry::GetConditionedCount:
        l.in[0] = 6;
        l.inLen = 5;
        break;
    case KvEntry::FindRec:
    case KvEntry::FindRecNext:
    case KvEntry::FindRecPrev:
    case KvEntry::NewRec:
    case KvEntry::ModRec:
    case KvEntry::DelRec:
        // The same buffer is input and output here: Record copies what the caller passed before
        // Answer writes over it.
        l.in[0] = 4;
        l.inLen = 3;
        l.fill = 4;
        l.fillLen = 3;
        break;
    case KvEntry::FirstRec:
    case KvEntry::PrevRec:
    case KvEntry::NextRec:
    case KvEntry::LastRec:
    case KvEntry::ReadCurrentRec:
        // No blockLen: these entries have no argument through which to report the size of the
        // block.
        l.blockOut = 4;
        break;
    case KvEntry::SqlGetResult:
        l.blockOut = 4;
        l.blockLen = 5;
        break;
    case KvEntry::SqlGetResultText:
        l.blockOut = 1;
        break;
    case KvEntry::CallExtFnc:
        l.in[0] = 3;
        // Argument 5 carries the input length on the way in and the block's length on the way out.
        l.inLen = 5;
        l.blockOut = 4;
        l.blockLen = 5;
        break;
    case KvEntry::GetDbDescription:
        l.blockOut = 2;
        l.blockLen = 3;
        break;
    case KvEntry::GetServerParam:
        l.blockOut = 2;
        break;
    case KvEntry::FindBlob:
        l.blockOut = 3;
        l.blockLen = 2;
        break;
    case KvEntry::NewBlob:
        l.in[0] = 3;
        // No length is passed: the input runs from argument 3 up to argument 2, so an end pointer
        // 20 bytes past the start gives 20 bytes.
        l.inEnd = 2;
        break;
    case KvEntry::FindList:
    case KvEntry::FindListOr:
    case KvEntry::FindGreater:
    case KvEntry::FindLess:
        l.in[0] = 2;
        l.inLen = 1;
        l.blockOut = 3;
        l.blockLen = 1;
        break;
    case KvEntry::GetAllRec:
        l.blockOut = 4;
        l.blockLen = 3;
        break;
    case KvEntry::FindData:
        l.blockOut = 2;
        l.blockLen = 1;
        break;
    case KvEntry::WhoMadeLock:
        l.fill = 4;
        l.fillFixed = KVODBCLI_HOLDER_SIZE;
        break;
    case KvEntry::GetStatuses:
    case KvEntry::GetRecLocks:
        l.blockOut = 2;
        l.blockLen = 1;
        break;
    case KvEntry::RaimaStatistic:
        l.blockOut = 3;
        l.blockLen = 2;
        break;
    case KvEntry::GetCompanyDataFile:
        l.blockOut = 1;
        l.blockLen = 2;
        break;
    case KvEntry::CursorOperation:
        l.in[0] = 4;
        l.inLen = 3;
        l.fill = 4;
        l.fillLen = 3;
        break;
    case KvEntry::GetV3FileInfo:
        l.in[0] = 2;
        l.inFixed = KVODBCLI_FILE_ENTRY_SIZE;
        break;
    case KvEntry::GetAllBinaryDescriptor:
        l.blockOut = 2;
        l.blockLen = 3;
        break;
    case KvEntry::Restructure:
        l.in[0] = 2;
        l.inLen = 3;
        break;
    case KvEntry::LockRecords:
        l.in[0] = 2;
        l.inLen = 1;
        break;
    case KvEntry::FindBetween:
        l.in = { 3, 4 };
        l.inLen = 7;
        l.blockOut = 5;
        l.blockLen = 7;
        break;
    case KvEntry::WriteBlobStream:
        l.in[0] = 3;
        l.inLen = 2;
        break;
    case KvEntry::ReadBlobStream:
        l.blockOut = 3;
        l.blockLen = 2;
        break;
    default:
        break;
    }
    return l;
}

} // namespace

// One argument as the trampoline saw it, with its kind.
struct FakeClientLib::ArgRef {
    // Of() picks the kind from the parameter's C++ type alone, so a const void* counts as input
    // and a plain void* or char* as output.
    enum Kind { Int, Text, IntPtr, BlockPtr, InPtr, OutPtr } kind;
    int64_t value = 0;
    void* pointer = nullptr;

    static ArgRef Of(int32_t v) { return { Int, v, nullptr }; }
    // Goes through unsigned char so that a byte such as 0xE1 is recorded as 225 and not as -31
    // where char is signed.
    static ArgRef Of(char v) { return { Int, static_cast<unsigned char>(v), nullptr }; }
    static ArgRef Of(const char* v) { return { Text, 0, const_cast<char*>(v) }; }
    static ArgRef Of(char* v) { return { OutPtr, 0, v }; }
    static ArgRef Of(int32_t* v) { return { IntPtr, 0, v }; }
    static ArgRef Of(void** v) { return { BlockPtr, 0, v }; }
    static ArgRef Of(char** v) { return { BlockPtr, 0, v }; }
    static ArgRef Of(const void* v) { return { InPtr, 0, const_cast<void*>(v) }; }
    static ArgRef Of(void* v) { return { OutPtr, 0, v }; }

    // The buffer an argument designates: the pointer itself, or what a void** holds.
    void* Buffer() const
    {
        if (!pointer)
            return nullptr;
        return kind == BlockPtr ? *static_cast<void**>(pointer) : pointer;
    }
    // The length an argument gives: its value, or the value an int32_t* points to.
    int64_t Length() const
    {
        if (kind == IntPtr)
            return pointer ? *static_cast<int32_t*>(pointer) : 0;
        return value;
    }
};

// Takes an entry's function pointer type apart into its parameter types, so that Call has exactly
// the signature the table needs. The entry is a template argument, which gives every entry its own
// static function.
template <KvEntry E, class... A> struct FakeClientLib::Trampoline<E, int32_t (*)(A...)> {
    static int32_t Call(A... a)
    {
        FakeClientLib& fake = Active();
        const std::array<ArgRef, sizeof...(A)> refs { ArgRef::Of(a)... };
        // The call is remembered by its index because a handler may itself call entries, which
        // adds further records behind this one.
        const std::size_t at = fake.calls_.size();
        // Recording comes before answering, since the answer may overwrite the caller's buffers
        // and lengths.
        fake.Record(E, refs.data(), refs.size());
        int32_t result;
        // The handler is stored without its type, so it must have been put there as a
        // std::function with exactly this entry's parameter types. A handler replaces the reply
        // completely: Answer is not run and no queued reply is used up.
        if (auto* handler = static_cast<std::function<int32_t(A...)>*>(fake.handlers_[Index(E)].get()))
            result = (*handler)(a...);
        else
            result = fake.Answer(E, refs.data(), refs.size());
        fake.calls_[at].result = result;
        return result;
    }
};

FakeClientLib* FakeClientLib::active_ = nullptr;

const FakeArg& FakeCall::Arg(std::size_t i) const
{
    // Static, so that the reference returned after a failed check stays valid.
    static const FakeArg none;
    if (i >= args.size()) {
        ADD_FAILURE() << GetEntryInfo(entry).member << " has no argument " << i;
        return none;
    }
    return args[i];
}

FakeClientLib::FakeClientLib(FunctionLoader& loader)
    : loader_(loader)
    , standing_(kKvEntryCount)
    , queued_(kKvEntryCount)
    , handlers_(kKvEntryCount)
{
    // Throws before anything is changed, so the fake that is already active keeps working.
    if (active_)
        throw std::logic_error("FakeClientLib: another fake is active");
    active_ = this;
    saved_ = loader_.InstallEntries(Entries());
}

FakeClientLib::~FakeClientLib()
{
    // The earlier table goes back first, so the loader no longer leads to this object once it is
    // gone.
    loader_.InstallEntries(saved_);
    active_ = nullptr;
    if (!blocks_.empty())
        ADD_FAILURE() << blocks_.size() << " block(s) handed out by the client library were never released";
    DropOpenBlocks();
}

FakeClientLib& FakeClientLib::Active()
{
    if (!active_)
        throw std::logic_error("FakeClientLib: entry called with no fake active");
    return *active_;
}

KvEntryTable FakeClientLib::Entries() const
{
    KvEntryTable t;
// Expands once per client entry. The assignment compiles only when the trampoline's signature
// equals that of the table member.
#define KVO_FAKE_ENTRY(member, name, bytes)                                                                  \
    t.pf##member = &Trampoline<KvEntry::member, KvEntryTable::Pf##member>::Call;
    KVO_CLIENT_ENTRIES(KVO_FAKE_ENTRY)
#undef KVO_FAKE_ENTRY
    return t;
}

void FakeClientLib::SetReply(KvEntry entry, FakeReply reply)
{
    // Stays in force for every later call that finds the queue empty.
    standing_[Index(entry)] = std::move(reply);
}

void FakeClientLib::QueueReply(KvEntry entry, FakeReply reply)
{
    // Queued replies are used once each, in order, ahead of the standing one: with A and B queued
    // and S standing, three calls get A, B, S.
    queued_[Index(entry)].push_back(std::move(reply));
}

void FakeClientLib::Remove(KvEntry entry)
{
    loader_.Clear(entry);
}

void FakeClientLib::Restore(KvEntry entry)
{
    // Only the table slot is filled again; replies, handlers and recorded calls are left as they
    // were.
    loader_.Set(entry, Entries().Get(entry));
}

std::vector<FakeCall> FakeClientLib::CallsOf(KvEntry entry) const
{
    std::vector<FakeCall> out;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
        [entry](const FakeCall& c) { return c.entry == entry; });
    return out;
}

int FakeClientLib::CountOf(KvEntry entry) const
{
    return static_cast<int>(
        std::count_if(calls_.begin(), calls_.end(), [entry](const FakeCall& c) { return c.entry == entry; }));
}

const FakeCall& FakeClientLib::LastCall(KvEntry entry) const
{
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
        if (it->entry == entry)
            return *it;
    }
    static FakeCall none;
    ADD_FAILURE() << GetEntryInfo(entry).member << " was not called";
    // Filled anew on each miss, so a reference from an earlier miss changes with it.
    none = FakeCall { .entry = entry, .args = {}, .result = 0 };
    return none;
}

std::vector<KvEntry> FakeClientLib::Sequence() const
{
    std::vector<KvEntry> out;
    for (const FakeCall& c : calls_)
        out.push_back(c.entry);
    return out;
}

void* FakeClientLib::NewBlock(const Bytes& bytes)
{
    // At least one byte is allocated, because malloc(0) may return null, and an empty block still
    // needs a pointer of its own to be tracked and released.
    void* block = std::malloc(std::max<std::size_t>(bytes.size(), 1));
    if (!block)
        throw std::bad_alloc();
    if (!bytes.empty())
        std::memcpy(block, bytes.data(), bytes.size());
    blocks_.insert(block);
    return block;
}

int FakeClientLib::DropOpenBlocks()
{
    const int n = OpenBlocks();
    for (const void* block : blocks_)
        std::free(const_cast<void*>(block));
    blocks_.clear();
    return n;
}

int32_t FakeClientLib::FreeBlock(void* block)
{
    if (!block)
        return 0;
    const auto it = blocks_.find(block);
    if (it == blocks_.end()) {
        // An unknown pointer is counted and reported but not passed to free, which could corrupt
        // the heap and end the test run.
        ++badFrees_;
        ADD_FAILURE() << "FreePtr of a block the client library did not hand out, or released twice";
        return 0;
    }
    blocks_.erase(it);
    std::free(block);
    return 0;
}

FakeCall& FakeClientLib::Record(KvEntry entry, const ArgRef* args, std::size_t count)
{
    const Layout l = LayoutOf(entry);
    FakeCall call { .entry = entry, .args = std::vector<FakeArg>(count), .result = 0 };
    for (std::size_t i = 0; i < count; ++i) {
        const ArgRef& a = args[i];
        FakeArg& out = call.args[i];
        // For a void** this tells whether the argument itself is null, not the pointer it holds;
        // that one goes into out.pointer.
        out.null = a.kind != ArgRef::Int && !a.pointer;
        switch (a.kind) {
        case ArgRef::Int:
            out.value = a.value;
            break;
        case ArgRef::Text:
            if (a.pointer)
                out.bytes = static_cast<const char*>(a.pointer);
            out.pointer = a.pointer;
            break;
        case ArgRef::IntPtr:
            // The value at the time of the call; an answer written through the pointer later does
            // not change the record.
            out.value = a.Length();
            out.pointer = a.pointer;
            break;
        case ArgRef::BlockPtr:
            out.pointer = a.Buffer();
            break;
        case ArgRef::InPtr:
        case ArgRef::OutPtr:
            out.pointer = a.pointer;
            break;
        }
    }
    for (int in : l.in) {
        if (in < 0)
            continue;
        const void* buffer = args[in].Buffer();
        // The length comes from inFixed unless inLen names an argument, and inEnd overrides both.
        int64_t n = l.inFixed;
        if (l.inLen >= 0)
            n = args[l.inLen].Length();
        if (l.inEnd >= 0)
            n = buffer ? static_cast<const char*>(args[l.inEnd].pointer) - static_cast<const char*>(buffer)
                       : 0;
        if (buffer && n > 0)
            call.args[in].bytes.assign(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    calls_.push_back(std::move(call));
    return calls_.back();
}

int32_t FakeClientLib::Answer(KvEntry entry, const ArgRef* args, std::size_t count)
{
    FakeReply reply;
    std::deque<FakeReply>& queue = queued_[Index(entry)];
    if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
    } else {
        // Copied, not moved, so that the standing reply is there for the next call.
        reply = standing_[Index(entry)];
    }

    // The block is released whatever code the reply holds, so a test can script a failing status
    // without leaving the block open.
    if (entry == KvEntry::FreePtr) {
        FreeBlock(args[0].pointer);
        return reply.code;
    }

    const Layout l = LayoutOf(entry);
    // Without a block in the reply the caller's pointer is left untouched.
    if (l.blockOut >= 0 && reply.block && args[l.blockOut].pointer)
        *static_cast<void**>(args[l.blockOut].pointer) = NewBlock(*reply.block);
    if (l.blockLen >= 0 && args[l.blockLen].pointer && (reply.length || reply.block)) {
        // An explicit length wins over the real size: a block of 10 bytes with length 4 is
        // reported as 4.
        const int32_t n = reply.length ? *reply.length : static_cast<int32_t>(reply.block->size());
        *static_cast<int32_t*>(args[l.blockLen].pointer) = n;
    }
    if (l.fill >= 0 && reply.fill) {
        if (void* buffer = args[l.fill].Buffer()) {
            const int64_t room = l.fillLen >= 0 ? args[l.fillLen].Length() : l.fillFixed;
            // Copies no more than the caller has room for: 40 bytes into a room of 24 writes 24. A
            // negative room counts as 0.
            const std::size_t n = std::min<std::size_t>(
                reply.fill->size(), static_cast<std::size_t>(std::max<int64_t>(room, 0)));
            std::memcpy(buffer, reply.fill->data(), n);
        }
    }
    std::size_t next = 0;
    for (std::size_t i = 0; i < count && next < reply.values.size(); ++i) {
        const int index = static_cast<int>(i);
        // Block and input lengths are skipped without using up a value.
        if (args[i].kind != ArgRef::IntPtr || index == l.blockLen || index == l.inLen)
            continue;
        if (args[i].pointer)
            *static_cast<int32_t*>(args[i].pointer) = reply.values[next];
        // A null out still uses up its value, so positions stay fixed: with values 1, 2, 3 and the
        // second out null, the first gets 1 and the third gets 3.
        ++next;
    }
    return reply.code;
}

} // namespace kvotest
