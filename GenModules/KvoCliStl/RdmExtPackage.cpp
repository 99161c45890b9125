#include "KvoCliStl/RdmExtPackage.h"

#include <cstring>
#include <new>

#include "KvoCliStl/DbDescError.h"
#include "KvoCliStl/DbStatus.h"
#include "KvoCliStl/FunctionLoader.h"

namespace {

// Codes the library reports as failures; every other non-zero code is part of an answer.
bool IsFailureCode(int32_t code)
{
    return (code >= 10000 && code <= 10073) || (code >= 2000 && code <= 2045);
}

// Hands a block back to the library on a path that is already failing: a missing FreePtr
// must not replace the error being reported.
void ReleaseQuietly(void* block)
{
    if (block && GetFunctionLoader().pfFreePtr)
        GetFunctionLoader().pfFreePtr(block);
}

} // namespace

RdmExtPackage::RdmExtPackage(int32_t handle, const std::string& package)
    : data(result_)
    , length(resultLength_)
    , handle_(handle)
    , package_(package)
{
    const int32_t code = KVO_PF(OpenExtPackage)(handle_, package_.c_str());
    if (code != 0)
        throw DbDescError(code, KVO_POS, StrVector());
}

RdmExtPackage::~RdmExtPackage()
{
    if (auto close = GetFunctionLoader().pfCloseExtPackage)
        static_cast<void>(close(handle_, package_.c_str()));
    delete[] result_;
}

int32_t RdmExtPackage::CallExtFnc(const std::string& function, const void* input, int32_t inputLength)
{
    // The library reads inputLength bytes at input: both must agree.
    if ((input && inputLength <= 0) || (!input && inputLength != 0))
        throw DbDescError(kvodesc::kBadPointer, KVO_POS, StrVector("RdmExtPackage::CallExtFnc"));
    const auto call = KVO_PF(CallExtFnc);

    void* answer = nullptr;
    int32_t answerLength = inputLength;
    const int32_t code = call(handle_, package_.c_str(), function.c_str(), input, &answer, &answerLength);
    if (code != 0 && IsFailureCode(code)) {
        ReleaseQuietly(answer);
        throw DbDescError(code, KVO_POS, StrVector());
    }

    SetResult(nullptr, 0);
    uint8_t* area = nullptr;
    if (answerLength != 0) {
        if (answerLength > 0)
            area = new (std::nothrow) uint8_t[static_cast<std::size_t>(answerLength)]();
        if (!area) {
            ReleaseQuietly(answer);
            throw DbDescError(kvodesc::kNoMemory, KVO_POS, StrVector());
        }
    }
    SetResult(area, answerLength);

    if (answer) {
        if (answerLength != 0)
            std::memcpy(area, answer, static_cast<std::size_t>(answerLength));
        // Released also when the answer length is 0: the block is the library's either way.
        KVO_PF(FreePtr)(answer);
    }
    return 0;
}

void RdmExtPackage::SetResult(const uint8_t* bytes, int32_t count)
{
    delete[] result_;
    result_ = bytes;
    resultLength_ = count;
}
