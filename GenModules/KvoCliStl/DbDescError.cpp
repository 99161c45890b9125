/*
 * Sorts result codes by gravity and turns them into text for the user. GetErrorText picks a source
 * by range: socket errors below -20000 get the socket text plus their number, and the rest come
 * from string resources, with the base class's text when the resource is empty. Its result points
 * into the text member, so it lasts only as long as the object and until the next call.
 */
#include "KvoCliStl/DbDescError.h"

#include <cstdio>

#include "KvoUtils/KvoWinUtils.h"

DbDescError::DbDescError(int32_t c, const KvoExceptPos& p, const StrVector& a)
    : KvoExceptBaseArg(c, p, a)
{
}
DbDescError::~DbDescError() = default;

bool DbDescError::IsSevere() const
{
    if (code == 0)
        return false;
    if (code < 10000 || code > 10073)
        return true;
    switch (code) {
    case 10001:
    case 10003:
    case 10004:
    case 10039:
    case 10055:
    case 10057:
    case 10065:
    case 10070:
        return true;
    default:
        return (code >= 10006 && code <= 10018) || (code >= 10021 && code <= 10037)
            || (code >= 10042 && code <= 10053);
    }
}

const char* DbDescError::GetErrorText() const
{
    if (code < -20000) {
        // In 64 bits: the client library may report any code, INT32_MIN included, whose
        // negation has no 32-bit value. The result always fits: it lies in 10001..2147473648.
        const int64_t n = -int64_t { code } - 10000;
        char tail[64];
        std::snprintf(tail, sizeof tail, "Hibakód: WSA-%lld.", static_cast<long long>(n));
        text = kvoutils::GetSocketErrorText(static_cast<int32_t>(n)) + tail;
        return text.c_str();
    }
    // The offsets give 10001 resource 23001 and 2002 resource 22002; other codes share 23044,
    // which is also what 10044 maps to.
    if (code >= 10000 && code <= 10073)
        text = kvoutils::LoadResString(static_cast<uint16_t>(code + 13000), nullptr, false, true);
    else if (code >= 2000 && code <= 2045)
        text = kvoutils::LoadResString(static_cast<uint16_t>(code + 20000), nullptr, false, true);
    else
        text = kvoutils::LoadResString(23044, nullptr, false, true);
    if (!text.empty())
        return text.c_str();
    return BaseErrorText();
}
