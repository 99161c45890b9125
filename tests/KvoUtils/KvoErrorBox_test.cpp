// The error box and the process-wide reporter of errors that do not stop an operation.

#include "KvoUtils/KvoErrorBox.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "KvoUtils/KvoMsgBox.h"
#include "platform/DialogKitRecording.h"

namespace {

using namespace kvoutils;

struct Box {
    std::string title;
    std::string main;
};

// Records every box the kit runs (title and main text) and closes it.
class BoxRecorder {
public:
    BoxRecorder()
    {
        // The script captures this, so a recorder must stay at its address while its kit can run
        // it; a copy's script would still write into the original's boxes.
        kit.script = [this](RecordingDialogKit&, DlgWindow* dialog) {
            FakeWindow* box = RecordingDialogKit::Window(dialog);
            Box b;
            b.title = box->text;
            // Without a main text control b.main stays empty, but the box is still counted.
            if (FakeWindow* main = RecordingDialogKit::Control(box, kIdMainText))
                b.main = main->text;
            boxes.push_back(b);
        };
    }
    RecordingDialogKit kit;
    std::vector<Box> boxes;
};

const KvoExceptBase kError(705, KvoExceptPos("GenModules/KvoCliStl/DbDescMap", "NULL", 321));

TEST(ErrorReporter, DefaultWithoutDialogKitPrintsOneLine)
{
    // The default reporter chooses by the installed kit, so one left installed here would turn the
    // stderr line into a box.
    ASSERT_FALSE(DialogKit::HasInstalled());
    testing::internal::CaptureStderr();
    ReportError(kError);
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out.empty());
    // The first newline must also be the last character, so exactly one line passes; the assertion
    // above keeps size() - 1 from wrapping on empty output.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    for (const std::string& part : { std::string("705"), std::string(kError.what()),
             std::string("GenModules/KvoCliStl/DbDescMap:321") })
        EXPECT_NE(out.find(part), std::string::npos) << part << " in " << out;
}

TEST(ErrorReporter, DefaultWithDialogKitShowsTheErrorBox)
{
    // Declared before the scope, so the kit is uninstalled before it is destroyed.
    BoxRecorder r;
    ScopedDialogKit scope(r.kit);
    testing::internal::CaptureStderr();
    ReportError(kError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].title, LoadResString(24052, "Error occured:", nullptr, false, true));
    EXPECT_EQ(r.boxes[0].main, kError.what());
}

TEST(ErrorReporter, InstalledReporterReceivesTheErrorsAndIsRemovedAtScopeEnd)
{
    BoxRecorder r;
    ScopedDialogKit kit(r.kit);
    // Lives outside the inner block because the reporter fills it by reference and it is read
    // after the reporter is gone.
    std::vector<int32_t> codes;
    {
        ScopedErrorReporter scope([&](const KvoExceptBase& e) { codes.push_back(e.GetCode()); });
        ReportError(kError);
        ReportError(KvoExceptBase(12));
        EXPECT_TRUE(r.boxes.empty());
    }
    EXPECT_EQ(codes, (std::vector<int32_t> { 705, 12 }));
    ReportError(kError); // the default again
    // Three errors were reported, but only the one after the block reaches the box.
    EXPECT_EQ(r.boxes.size(), 1u);
}

TEST(ErrorReporter, AReporterThatThrowsIsDropped)
{
    ScopedErrorReporter scope([](const KvoExceptBase&) { throw std::runtime_error("broken reporter"); });
    // An exception from the reporter must not reach the code that reports an error and carries on.
    EXPECT_NO_THROW(ReportError(kError));
}

} // namespace
