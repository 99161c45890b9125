#pragma once

// The guard of a block the client library hands out. A block belongs to the library and
// goes back through its FreePtr entry on every way out of the scope that received it,
// exceptions included.

#include <cstdint>
#include <type_traits>

#include "KvoCliStl/FunctionLoader.h"

class KvBlock {
public:
    // Takes the FreePtr entry of the process-wide table. A missing entry throws
    // DbDescError 10038 ("pfFreePtr") at `pos`: construct the guard before the call that
    // hands out the block, so that nothing was asked of the library when it throws.
    explicit KvBlock(const KvoExceptPos& pos);
    // The same placed at the position `makePos()` gives, built only when it throws: for
    // guards on paths that run once per record.
    template <class MakePos>
        requires std::is_invocable_r_v<KvoExceptPos, MakePos>
    explicit KvBlock(MakePos&& makePos)
        : free_(FunctionLoader::Need(GetFunctionLoader().pfFreePtr, "pfFreePtr", makePos))
    {
    }
    ~KvBlock() { Free(); }
    KvBlock(const KvBlock&) = delete;
    KvBlock& operator=(const KvBlock&) = delete;

    // Where the library stores the block: hand this to the entry's block-out argument.
    // A block still held is released first.
    void** Out()
    {
        Free();
        return &block_;
    }
    void* Get() const { return block_; }
    const uint8_t* Bytes() const { return static_cast<const uint8_t*>(block_); }
    // Releases the block now (nothing when none is held). Never throws.
    void Free() noexcept;

private:
    KvEntryTable::PfFreePtr free_;
    void* block_ = nullptr;
};
