/*
 * Builds the engine's exception: code, text and position go to KvoExceptBase.
 */
#include "kvodbcli/KvodbError.h"

namespace kvodb {

KvodbError::KvodbError(int32_t c, const std::string& t, const KvoExceptPos& p)
    : KvoExceptBase(c, t.c_str(), p)
{
}

KvodbError::~KvodbError() = default;

} // namespace kvodb
