#include "KvoUtils/KvoErrorBox.h"

#include <cstdio>
#include <string>
#include <utility>

#include "KvoUtils/KvoMsgBox.h"
#include "KvoUtils/KvoWinUtils.h"

namespace kvoutils {

namespace {

// The box's texts come from fixed buffers of 512 bytes.
constexpr std::size_t kBoxTextBytes = 511;

// At most `bytes` bytes of a UTF-8 text, never ending inside a character.
std::string CutUtf8(std::string text, std::size_t bytes)
{
    if (text.size() <= bytes)
        return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

void DefaultReport(const KvoExceptBase& error)
{
    if (DialogKit::HasInstalled())
        ShowErrorBox(error);
    else
        PrintErrorLine(error);
}

ErrorReporter& Installed()
{
    static ErrorReporter reporter;
    return reporter;
}

} // namespace

void ShowErrorBox(const KvoExceptBase& error, const DlgFontDesc& font)
{
    const std::string title = LoadResString(24052, "Error occured:", nullptr, false, true);

    _TextInfo main(CutUtf8(error.what(), kBoxTextBytes));
    main.font.face = font.face;
    main.font.charset = font.charset;
    main.font.size = 14;
    main.font.style = kFontBold;
    main.font.color = DlgRgb(164, 0, 0);

    // "%s\n%s\t%d\n%s": the heading, the code's label, the code and the place.
    const std::string details = LoadResString(24050, "Additional datas:", nullptr, false, true) + "\n"
        + LoadResString(24051, "ErrCode:", nullptr, false, true) + "\t" + std::to_string(error.GetCode())
        + "\n" + error.GetPosText("%s\t%s\n%s\t%s\n%s\t%d");
    const _TextInfo detailsInfo(CutUtf8(details, kBoxTextBytes));

    (void)ShowMsgBox(nullptr, title, main, detailsInfo, kMsgBoxTopmost);
}

void PrintErrorLine(const KvoExceptBase& error)
{
    const std::string title = LoadResString(24052, "Error occured:", nullptr, false, true);
    std::string text = error.what();
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    const KvoExceptPos& pos = error.GetPos();
    std::fprintf(stderr, "%s %d %s (%s:%d)\n", title.c_str(), error.GetCode(), text.c_str(), pos.file.c_str(),
        static_cast<int>(pos.line));
}

ErrorReporter SetErrorReporter(ErrorReporter reporter)
{
    ErrorReporter previous = std::move(Installed());
    Installed() = std::move(reporter);
    return previous;
}

void ReportError(const KvoExceptBase& error) noexcept
{
    try {
        if (const ErrorReporter& r = Installed())
            r(error);
        else
            DefaultReport(error);
    } catch (...) {
        // A report that fails is dropped: the operation that met the error goes on.
    }
}

} // namespace kvoutils
