/*
 * Starts a helper program with posix_spawn and keeps its pid and, when piped, the test's ends of
 * two pipes. A value of -1 in pid_, toPeer_ or fromPeer_ means there is nothing to wait for or to
 * close, and the step that uses one up sets it back to -1. A test reads lines, may close the
 * input, and then calls Wait or Kill; the destructor finishes whatever is left.
 */
#include "support/PeerProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kvotest {

namespace {

// Leaves -1 behind, so a second close of the same member, as by Kill and then the destructor,
// cannot hit a descriptor number reused in between.
void CloseFd(int& fd)
{
    if (fd >= 0)
        (void)::close(fd);
    fd = -1;
}

} // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& args, bool piped)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    if (!piped) {
        EXPECT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0) << args[0];
        return;
    }
    int in[2];
    int out[2];
    if (::pipe(in) != 0) {
        ADD_FAILURE() << "no pipe";
        return;
    }
    if (::pipe(out) != 0) {
        ADD_FAILURE() << "no pipe";
        CloseFd(in[0]);
        CloseFd(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // If the child kept the write end of its own input, CloseInput in the test would never show it
    // an end of file.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << args[0];
    // The pid is unspecified after a failed spawn, and the destructor signals any positive one.
    if (rc != 0)
        pid_ = -1;
    // The parent drops the peer's ends; while it held out[1], ReadLine would block instead of
    // seeing the end of the output.
    CloseFd(in[0]);
    CloseFd(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
}

PeerProcess::~PeerProcess()
{
    CloseFd(toPeer_);
    CloseFd(fromPeer_);
    if (pid_ > 0) {
        (void)::kill(pid_, SIGKILL);
        int status = 0;
        (void)Reap(status);
    }
}

bool PeerProcess::ReadLine(std::string& line)
{
    line.clear();
    if (fromPeer_ < 0)
        return false;
    char c = 0;
    for (;;) {
        // One byte at a time, so nothing after the line feed is taken from the pipe and no buffer
        // has to be kept between calls.
        const ssize_t n = ::read(fromPeer_, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
}

std::vector<std::string> PeerProcess::ReadLinesUntil(const std::string& last)
{
    std::vector<std::string> lines;
    std::string line;
    while (ReadLine(line)) {
        lines.push_back(line);
        if (line == last)
            break;
    }
    return lines;
}

void PeerProcess::CloseInput()
{
    CloseFd(toPeer_);
}

bool PeerProcess::Reap(int& status)
{
    pid_t got = -1;
    do
        got = ::waitpid(pid_, &status, 0);
    while (got < 0 && errno == EINTR);
    const bool reaped = got == pid_;
    // The system may give a reaped pid to another process, so it is forgotten before the
    // destructor could signal it.
    pid_ = -1;
    return reaped;
}

int PeerProcess::Wait()
{
    // Closing the output first keeps a peer that still writes from blocking on a full pipe. The
    // input stays open, so a peer that reads to the end of its input needs CloseInput before this.
    CloseFd(fromPeer_);
    int status = -1; // neither exited nor signalled until reaped
    const pid_t pid = pid_;
    EXPECT_TRUE(pid > 0 && Reap(status)) << "waiting for the peer " << pid;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool PeerProcess::Kill()
{
    const pid_t pid = pid_;
    EXPECT_TRUE(pid > 0 && ::kill(pid, SIGKILL) == 0) << "killing the peer " << pid;
    int status = -1;
    EXPECT_TRUE(pid > 0 && Reap(status)) << "waiting for the peer " << pid;
    CloseFd(toPeer_);
    CloseFd(fromPeer_);
    return WIFSIGNALED(status);
}

} // namespace kvotest
