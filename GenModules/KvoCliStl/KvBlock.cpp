/*
 * Fetches the library's release entry up front and forgets each block before giving it back.
 */
#include "KvoCliStl/KvBlock.h"

KvBlock::KvBlock(const KvoExceptPos& pos)
    : free_(FunctionLoader::Need(GetFunctionLoader().pfFreePtr, "pfFreePtr", pos))
{
}

void KvBlock::Free() noexcept
{
    void* block = block_;
    block_ = nullptr;
    if (block)
        (void)free_(block);
}
