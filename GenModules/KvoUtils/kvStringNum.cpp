// The floating-point members of kvString live apart so that programs that never put a double
// into a kvString do not pull in the number formatter.
#include "KvoUtils/kvString.h"

#include "KvoUtils/kvLongLong.h"

// The formatter writes the global locale's decimal point; a string with a locale of its own
// shows its own.
std::string kvString::NumberText(double value, int precision) const
{
    std::string text = kvoutils::FormatDouble(value, precision);
    if (!locale_)
        return text;
    using Punct = std::numpunct<char>;
    const std::locale global;
    if (!std::has_facet<Punct>(*locale_) || !std::has_facet<Punct>(global))
        return text;
    const char from = std::use_facet<Punct>(global).decimal_point();
    const char to = std::use_facet<Punct>(*locale_).decimal_point();
    if (from == to)
        return text;
    const std::size_t at = text.find(from);
    if (at != npos)
        text[at] = to;
    return text;
}

kvString& kvString::Assign(double value, int precision)
{
    return *this = NumberText(value, precision);
}

kvString& kvString::Append(double value)
{
    return Append(NumberText(value, -1));
}
