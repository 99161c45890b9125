/*
 * Builds argument lists out of strings and integers: the integer forms turn their value into
 * decimal text with std::to_string and pass it on to the string overload.
 */
#include "KvoUtils/kvString.h"

#include "KvoUtils/KvoUtils.h"

void KvThrowVectorExcept()
{
    throw KvVectorExcept();
}

StrVector& StrVector::Append(const char* s)
{
    // A null pointer still adds an element, an empty one, so the arguments after it keep their
    // positions.
    push_back(s ? std::string(s) : std::string());
    return *this;
}

StrVector& StrVector::Append(const std::string& s)
{
    push_back(s);
    return *this;
}

StrVector& StrVector::Append(short value)
{
    return Append(std::to_string(static_cast<int>(value)));
}
StrVector& StrVector::Append(unsigned short value)
{
    return Append(std::to_string(static_cast<unsigned>(value)));
}
StrVector& StrVector::Append(int value)
{
    return Append(std::to_string(value));
}
StrVector& StrVector::Append(unsigned int value)
{
    return Append(std::to_string(value));
}
StrVector& StrVector::Append(long value)
{
    return Append(std::to_string(value));
}
StrVector& StrVector::Append(unsigned long value)
{
    return Append(std::to_string(value));
}
StrVector& StrVector::Append(long long value)
{
    return Append(std::to_string(value));
}
StrVector& StrVector::Append(unsigned long long value)
{
    return Append(std::to_string(value));
}

StrVector& StrVector::operator=(const std::string& s)
{
    // The old elements go first, so the result has exactly one element.
    clear();
    return Append(s);
}
