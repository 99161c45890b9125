#pragma once

// Catalogue texts and operating-system error texts.

#include <cstdint>
#include <string>

namespace kvoutils {

// A source of catalogue texts other than the program's own catalogue. The null handle
// (and the empty module name) stands for the program's own catalogue.
class KvoResModule {
public:
    virtual ~KvoResModule() = default;
    // The text of `number`, or false when the module has none.
    virtual bool Lookup(uint16_t number, std::string& text) const = 0;
};
using KvoModuleHandle = const KvoResModule*;

// Makes a module findable by name for the name forms of LoadResString. The module must
// outlive its registration; registering nullptr removes the name.
void RegisterResModule(const std::string& name, KvoModuleHandle module);

// The catalogue text `number`. A text that is missing is an error: with throwOnError it
// throws KvoExceptSys, otherwise the result is empty. stripAmpersand drops each mnemonic
// '&' ("&&" gives "&").
std::string LoadResString(uint16_t number, KvoModuleHandle module = nullptr, bool throwOnError = false,
    bool stripAmpersand = false);
// As above; a failed load gives defaultText, or, when that is empty, "<system text> (<code>)".
std::string LoadResString(uint16_t number, const std::string& defaultText, KvoModuleHandle module = nullptr,
    bool throwOnError = false, bool stripAmpersand = false);
std::string LoadResString(
    uint16_t number, const std::string& moduleName, bool throwOnError, bool stripAmpersand);
std::string LoadResString(uint16_t number, const std::string& defaultText, const std::string& moduleName,
    bool throwOnError, bool stripAmpersand);

// The system's own message for an errno-style code; false when it has none.
bool GetSystemMessage(int32_t code, std::string& text);
// The system's text for an errno-style code, with fixed fallbacks when it has none.
std::string GetSysErrorText(int32_t code);
// The system's text for a socket error in the numbering of Windows Sockets (10000 + n),
// with a line break at its end; empty when there is no matching system error.
std::string GetSocketErrorText(int32_t wsaCode);
// Full path of the running program, at most 259 bytes.
std::string GetModulePath();

} // namespace kvoutils
