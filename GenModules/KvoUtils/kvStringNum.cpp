// The floating-point members of kvString live apart so that programs that never put a double
// into a kvString do not pull in the number formatter.
#include "KvoUtils/kvString.h"

#include "KvoUtils/kvLongLong.h"

std::string kvString::NumberText(double value, int precision) const
{
    return kvoutils::FormatDouble(value, precision, GetLocale(), false);
}

kvString& kvString::Assign(double value, int precision)
{
    return *this = NumberText(value, precision);
}

kvString& kvString::Append(double value)
{
    return Append(NumberText(value, -1));
}
