#pragma once

// The error box, and the process-wide reporter of errors that must not stop the operation
// that met them.

#include <functional>

#include "KvoUtils/KvoUtils.h"
#include "platform/DialogKit.h"

namespace kvoutils {

// Shows `error` in the library's message box: catalogue title 24052, the error's text in red
// 14-point bold (face and character set of `font`; an empty face is the toolkit's default),
// details with the code and the place ("%s\n%s\t%d\n%s" over catalogue texts 24050 and 24051,
// the code and the place text), an OK button only, topmost, no owner. Texts are cut to 511
// bytes at a character boundary.
void ShowErrorBox(const KvoExceptBase& error, const DlgFontDesc& font = DlgFontDesc());

// One line for the error on standard error: "<title> <code> <text> (<module>:<line>)", line breaks
// of the text as blanks.
void PrintErrorLine(const KvoExceptBase& error);

// Receives an error that the library met and carries on past. Must not throw.
using ErrorReporter = std::function<void(const KvoExceptBase&)>;

// Installs `reporter` as the process-wide reporter (an empty one restores the default) and
// returns the one installed before. The default shows the error box when a dialog kit is
// installed (DialogKit::HasInstalled), otherwise prints one line on standard error.
ErrorReporter SetErrorReporter(ErrorReporter reporter);
// Hands `error` to the process-wide reporter. Never throws: whatever the reporter throws
// is dropped.
void ReportError(const KvoExceptBase& error) noexcept;

// Installs a reporter for its lifetime and puts the previous one back.
class ScopedErrorReporter {
public:
    explicit ScopedErrorReporter(ErrorReporter reporter)
        : previous_(SetErrorReporter(std::move(reporter)))
    {
    }
    ~ScopedErrorReporter() { SetErrorReporter(std::move(previous_)); }
    ScopedErrorReporter(const ScopedErrorReporter&) = delete;
    ScopedErrorReporter& operator=(const ScopedErrorReporter&) = delete;

private:
    ErrorReporter previous_;
};

} // namespace kvoutils
