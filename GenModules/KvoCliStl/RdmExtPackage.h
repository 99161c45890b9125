#pragma once

// A server extension package opened on a connection's handler: named server-side
// functions called with a block of bytes that answer with a block of bytes.

#include <cstdint>
#include <string>

class RdmExtPackage {
public:
    // Opens `package` on the handler `handle`. Throws DbDescError 10038 ("pfOpenExtPackage")
    // when the entry is missing, or the entry's non-zero code with no argument; then
    // nothing is left open.
    RdmExtPackage(int32_t handle, const std::string& package);
    // Closes the package (the close entry's code is not looked at) and frees the answer.
    // Throws nothing: when the close entry is missing, the close is skipped.
    ~RdmExtPackage();
    RdmExtPackage(const RdmExtPackage&) = delete;
    RdmExtPackage& operator=(const RdmExtPackage&) = delete;

    // Calls the package function `function` with `inputLength` bytes at `input` (no input:
    // nullptr and 0). Returns 0; the answer, copied out of the library's block, is in
    // `data` and `length`, replacing the previous answer. Codes 10000..10073 and
    // 2000..2045 from the library are thrown with no argument; any other code is an answer,
    // not an error. Throws 10050 ("RdmExtPackage::CallExtFnc") for input bytes with a
    // length of 0 or less, or a length without input bytes; 10038 ("pfCallExtFnc",
    // "pfFreePtr") for missing entries; 10016 when no area for the answer can be had.
    int32_t CallExtFnc(const std::string& function, const void* input, int32_t inputLength);

    // The answer of the last call: its bytes (null when it had none) and their count.
    const uint8_t* const& data;
    const int32_t& length;

    [[nodiscard]] int32_t GetHandle() const { return handle_; }
    [[nodiscard]] const std::string& GetPackageName() const { return package_; }

private:
    void SetResult(const uint8_t* bytes, int32_t count);

    int32_t handle_;
    std::string package_;
    const uint8_t* result_ = nullptr; // owned, new[]
    int32_t resultLength_ = 0;
};
