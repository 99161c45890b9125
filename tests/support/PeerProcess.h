#pragma once

// A second process for tests that need two programs on one server: a built helper program
// started with arguments, optionally with its standard input and output on pipes to the
// test, so that the test can wait for what the peer says (a line) instead of for a time.
//
//   kvotest::PeerProcess peer({ PEER_PROGRAM, "hold", server.Folder() }, true);
//   std::string line;
//   ASSERT_TRUE(peer.ReadLine(line));          // "held"
//   ...
//   peer.CloseInput();                         // the end of its input lets it go
//   EXPECT_EQ(peer.Wait(), 0);
//
// A peer still running when the object goes is killed and reaped. Failures to start or to
// wait are test failures.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvotest {

class PeerProcess {
public:
    // Starts args[0] with args as its argument vector and this process's environment. With
    // piped its standard input and output are pipes to this object; without, it shares
    // this process's.
    explicit PeerProcess(const std::vector<std::string>& args, bool piped = false);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // One whole line of its output, without the line end; false at the end of its output
    // (or when it is not piped), with line holding what came of an unfinished line.
    bool ReadLine(std::string& line);
    // Its lines until the one given (included) or the end of its output.
    std::vector<std::string> ReadLinesUntil(const std::string& last);
    // Closes its standard input: it reads the end.
    void CloseInput();
    // Waits for its end: its exit status, or -1 when it did not exit normally.
    int Wait();
    // Kills it (SIGKILL) and waits for it; true when it ended by a signal.
    bool Kill();

private:
    bool Reap(int& status);

    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
};

} // namespace kvotest
