// The floating-point appends of StrVector live apart so that programs that never append a
// double do not pull in the number formatter.
#include "KvoUtils/kvLongLong.h"
#include "KvoUtils/kvString.h"

StrVector& StrVector::Append(float value)
{
    return Append(static_cast<double>(value));
}

StrVector& StrVector::Append(double value)
{
    return Append(kvoutils::FormatDouble(value, -1));
}
