/*
 * Loads texts by number and turns system and socket error codes into messages. Every LoadResString
 * overload ends in LoadImpl, which alone decides between the text, a default, an error description
 * and a thrown KvoExceptSys. Overloads that take a module name first go through FindModule and a
 * process-wide map. That map has no lock, so RegisterResModule must not run while another thread
 * registers or loads by name.
 */
#include "KvoUtils/KvoWinUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <unistd.h>

#include "KvoUtils/KvoCatalogue.h"
#include "KvoUtils/KvoUtils.h"

namespace kvoutils {
namespace {

std::map<std::string, KvoModuleHandle>& NamedModules()
{
    // Created on first use, so modules can also be registered while other static objects are still
    // being constructed.
    static std::map<std::string, KvoModuleHandle> modules;
    return modules;
}

bool LookupBuiltIn(uint16_t number, std::string& text)
{
    const KvoCatalogueEntry* end = kCatalogue + kCatalogueSize;
    // The binary search needs kCatalogue sorted by ascending number; an entry out of order may not
    // be found. On a miss text is left untouched.
    const KvoCatalogueEntry* it = std::lower_bound(
        kCatalogue, end, number, [](const KvoCatalogueEntry& e, uint16_t n) { return e.number < n; });
    if (it == end || it->number != number)
        return false;
    text = it->text;
    return true;
}

// The system's own message for an errno code, or false when it has none.
bool SystemMessage(int32_t code, std::string& text)
{
    char buf[256];
    // This is the GNU form of strerror_r, which may return a static string and leave buf unused,
    // so only msg is read.
    const char* msg = strerror_r(code, buf, sizeof buf);
    // For a code it does not know, the library still returns a text with this 13-character prefix;
    // treating that as no message lets the callers choose their own fallback.
    if (msg == nullptr || *msg == '\0' || std::strncmp(msg, "Unknown error", 13) == 0)
        return false;
    text = msg;
    return true;
}

std::string StripAmpersands(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '&') {
            // The character after an ampersand is taken as it is, so "&File" gives "File" and "a
            // && b" gives "a & b". A single ampersand at the end is dropped.
            if (++i < s.size())
                out += s[i];
            continue;
        }
        out += s[i];
    }
    return out;
}

// Loads a text; 0 on success, else the error code of the failed load.
int32_t Load(uint16_t number, KvoModuleHandle module, std::string& text)
{
    bool found = module ? module->Lookup(number, text) : LookupBuiltIn(number, text);
    return found ? 0 : ENOMSG;
}

std::string LoadImpl(uint16_t number, const std::string* defaultText, KvoModuleHandle module,
    int32_t loadError, bool throwOnError, bool stripAmpersand)
{
    std::string text;
    // A load error passed in, such as an unknown module name, skips the lookup. The null module
    // that comes with it would otherwise be read as the built-in catalogue.
    int32_t error = loadError != 0 ? loadError : Load(number, module, text);
    if (error == 0)
        return stripAmpersand ? StripAmpersands(text) : text;
    if (throwOnError)
        throw KvoExceptSys(error, KVO_POS, StrVector());
    // A null default means the caller gave none and gets an empty string. An empty default is
    // different: it asks for a description of the error, such as the ENOMSG message followed by
    // its number in brackets.
    if (defaultText == nullptr)
        return std::string();
    if (!defaultText->empty())
        return *defaultText;
    char buf[64];
    std::snprintf(buf, sizeof buf, " (%d)", error);
    return GetSysErrorText(error) + buf;
}

// A module found by name; the empty name is the program's own catalogue.
KvoModuleHandle FindModule(const std::string& name, int32_t& error)
{
    // A null result can mean the built-in catalogue or an unknown name; only error tells them
    // apart, so callers must pass it on. It is set on every path.
    error = 0;
    if (name.empty())
        return nullptr;
    auto it = NamedModules().find(name);
    if (it == NamedModules().end()) {
        error = ENOENT;
        return nullptr;
    }
    return it->second;
}

} // namespace

void RegisterResModule(const std::string& name, KvoModuleHandle module)
{
    // A null module removes the name; registering a known name again replaces its module.
    if (module)
        NamedModules()[name] = module;
    else
        NamedModules().erase(name);
}

std::string LoadResString(uint16_t number, KvoModuleHandle module, bool throwOnError, bool stripAmpersand)
{
    return LoadImpl(number, nullptr, module, 0, throwOnError, stripAmpersand);
}

std::string LoadResString(uint16_t number, const std::string& defaultText, KvoModuleHandle module,
    bool throwOnError, bool stripAmpersand)
{
    return LoadImpl(number, &defaultText, module, 0, throwOnError, stripAmpersand);
}

std::string LoadResString(
    uint16_t number, const std::string& moduleName, bool throwOnError, bool stripAmpersand)
{
    int32_t error;
    KvoModuleHandle module = FindModule(moduleName, error);
    return LoadImpl(number, nullptr, module, error, throwOnError, stripAmpersand);
}

std::string LoadResString(uint16_t number, const std::string& defaultText, const std::string& moduleName,
    bool throwOnError, bool stripAmpersand)
{
    int32_t error;
    KvoModuleHandle module = FindModule(moduleName, error);
    return LoadImpl(number, &defaultText, module, error, throwOnError, stripAmpersand);
}

std::string GetSysErrorText(int32_t code)
{
    // Saved first, because the calls below may change errno.
    const int32_t last = errno;
    std::string text;
    if (SystemMessage(code, text))
        return text;
    char buf[96];
    if (last == code) {
        std::snprintf(buf, sizeof buf, "System-error. Last ErrCode: %d (%d)", code, last);
        return buf;
    }
    std::snprintf(buf, sizeof buf, " (%d)", code);
    // Describes errno instead and adds the unknown code: 5000 with errno ENOENT gives "No such
    // file or directory (5000)". While errno stays the same, the inner call finds either a message
    // or last equal to code, so the recursion ends there.
    return GetSysErrorText(last) + buf;
}

bool GetSystemMessage(int32_t code, std::string& text)
{
    // Reports a missing message as false instead of making up a text, which KvoExceptSys needs to
    // choose its next step.
    return SystemMessage(code, text);
}

std::string GetSocketErrorText(int32_t wsaCode)
{
    // Windows Sockets numbers and the errno codes with the same meaning.
    static const std::pair<int32_t, int> map[] = {
        { 10004, EINTR },
        { 10009, EBADF },
        { 10013, EACCES },
        { 10014, EFAULT },
        { 10022, EINVAL },
        { 10024, EMFILE },
        { 10035, EWOULDBLOCK },
        { 10036, EINPROGRESS },
        { 10037, EALREADY },
        { 10038, ENOTSOCK },
        { 10039, EDESTADDRREQ },
        { 10040, EMSGSIZE },
        { 10041, EPROTOTYPE },
        { 10042, ENOPROTOOPT },
        { 10043, EPROTONOSUPPORT },
        { 10044, ESOCKTNOSUPPORT },
        { 10045, EOPNOTSUPP },
        { 10046, EPFNOSUPPORT },
        { 10047, EAFNOSUPPORT },
        { 10048, EADDRINUSE },
        { 10049, EADDRNOTAVAIL },
        { 10050, ENETDOWN },
        { 10051, ENETUNREACH },
        { 10052, ENETRESET },
        { 10053, ECONNABORTED },
        { 10054, ECONNRESET },
        { 10055, ENOBUFS },
        { 10056, EISCONN },
        { 10057, ENOTCONN },
        { 10058, ESHUTDOWN },
        { 10059, ETOOMANYREFS },
        { 10060, ETIMEDOUT },
        { 10061, ECONNREFUSED },
        { 10062, ELOOP },
        { 10063, ENAMETOOLONG },
        { 10064, EHOSTDOWN },
        { 10065, EHOSTUNREACH },
        { 10066, ENOTEMPTY },
        { 10068, EUSERS },
        { 10069, EDQUOT },
        { 10070, ESTALE },
        { 10071, EREMOTE },
    };
    // The system knows only errno numbers, so the socket number is translated first: 10060 gives
    // the message of ETIMEDOUT plus a line break. An unlisted number, or one without a system
    // message, gives an empty string.
    for (const auto& [wsa, err] : map) {
        std::string text;
        if (wsa == wsaCode && SystemMessage(err, text))
            return text + "\r\n";
    }
    return std::string();
}

std::string GetModulePath()
{
    char buf[260];
    // On Linux this link points to the running program. readlink writes no terminating zero, so
    // the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0)
        return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
}

} // namespace kvoutils
