/*
 * Checks process lookup on this process and a forked child, then on a table-backed fake. Status
 * returns 0 and fills the struct, or ENOENT when the id names no process.
 */
#include "platform/ProcessInfo.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

using namespace kvoplatform;

namespace {

TEST(ProcessInfo, ThisProcessRuns)
{
    ProcessInfo& info = DefaultProcessInfo();
    EXPECT_EQ(info.CurrentId(), static_cast<int64_t>(getpid()));
    ProcessStatus st;
    ASSERT_EQ(info.Status(info.CurrentId(), st), 0);
    EXPECT_TRUE(st.running);
    EXPECT_GT(st.start, 0);
    ProcessStatus again;
    ASSERT_EQ(info.Status(info.CurrentId(), again), 0);
    EXPECT_EQ(again.start, st.start);
}

// A child that ended is not running while it waits to be reaped, and gone after.
TEST(ProcessInfo, AnEndedChildIsNotRunningThenGone)
{
    ProcessInfo& info = DefaultProcessInfo();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    siginfo_t si {};
    // WNOWAIT leaves the ended child unreaped, so Status still finds it; the waitpid below reaps
    // it and the same id then gives ENOENT.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &si, WEXITED | WNOWAIT), 0);
    ProcessStatus st;
    ASSERT_EQ(info.Status(child, st), 0);
    EXPECT_FALSE(st.running);
    EXPECT_GT(st.start, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(info.Status(child, st), ENOENT);
}

TEST(ProcessInfo, NoSuchProcess)
{
    ProcessStatus st;
    // Cut to 32 bits, 1LL << 40 would become 0, so the id has to be judged at its full width.
    for (int64_t pid : { int64_t { 0 }, int64_t { -1 }, int64_t { 1LL << 40 } })
        EXPECT_EQ(DefaultProcessInfo().Status(pid, st), ENOENT) << pid;
}

TEST(FixedProcessInfo, AnswersFromItsTable)
{
    FixedProcessInfo info(42);
    EXPECT_EQ(info.CurrentId(), 42);
    info.Add(7, { 1234, true });
    ProcessStatus st;
    ASSERT_EQ(info.Status(7, st), 0);
    EXPECT_EQ(st.start, 1234);
    EXPECT_TRUE(st.running);
    info.Remove(7);
    EXPECT_EQ(info.Status(7, st), ENOENT);
}

} // namespace
