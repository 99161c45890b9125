#pragma once

#include "KvoUtils/KvoUtils.h"

// Errors of the database class library. Codes 2000..2045 are the library's own,
// 10000..10073 are server status codes passed through, and codes below -20000 carry a
// socket error as -(10000 + n).
class DbDescError : public KvoExceptBaseArg {
public:
    DbDescError(int32_t code, const KvoExceptPos& pos, const StrVector& args);
    DbDescError(const DbDescError&) = default;
    ~DbDescError() override;

    bool IsSevere() const override;
    const char* GetErrorText() const override;
};
