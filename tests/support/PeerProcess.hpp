// A child process that serves the tests (an S3 peer), started with its own arguments and extra
// environment, its stdout and stderr captured to files in a private temporary folder. It runs in
// a process group of its own; destroying the object (or stop()) sends SIGTERM to the group, waits
// a bounded time, then sends SIGKILL. The child also dies when the thread that started it goes
// away (PR_SET_PDEATHSIG), so a crashed or killed test run leaves no orphan behind: start peers
// from the main thread or from a thread that outlives them.
//
// Thread rule: one thread owns the object; log reads may come from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.hpp"

namespace corvane::testing {

class PeerProcess {
  public:
    // Starts `argv[0]` (looked up on PATH) with the given arguments; `extraEnv` entries are
    // added to (or replace) the current environment. Throws std::runtime_error with the
    // program's name and the system's reason when it cannot be started (for example when the
    // program is not installed).
    PeerProcess(std::vector<std::string> argv,
                std::vector<std::pair<std::string, std::string>> extraEnv = {});
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& program() const { return argv_.front(); }
    std::filesystem::path stdoutPath() const { return dir_.path() / "stdout.log"; }
    std::filesystem::path stderrPath() const { return dir_.path() / "stderr.log"; }

    // The last bytes (at most 16 KiB each) the child wrote to stdout and stderr, labelled, for
    // failure messages.
    std::string outputTail() const;

    // True while the child has not exited. Reaps it once it has.
    bool running();
    // Exit status as returned by waitpid, once the child has been reaped.
    std::optional<int> waitStatus() const { return waitStatus_; }

    // Polls the captured stdout (every 20 ms, at most `timeout`) for a line that starts with
    // `prefix`; returns the rest of that line. Returns nothing when the time passes or the child
    // exits first.
    std::optional<std::string> waitForStdoutLine(const std::string& prefix,
                                                 std::chrono::milliseconds timeout);

    // True when the child itself holds the socket listening on 127.0.0.1:`port`: a port found
    // free may be taken by another test's server first, which would then answer in its place.
    bool listensOn(int port) const;

    // SIGTERM to the group, up to `grace` for the child to exit, then SIGKILL. Idempotent.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  private:
    // Constant after construction.
    std::vector<std::string> argv_;
    TempDir dir_;
    pid_t pid_ = -1;
    // Owned by the owning thread.
    std::optional<int> waitStatus_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound with port 0, then released). Another
// process may take it before the caller binds it; callers retry a start that fails.
int findFreeLoopbackPort();

}  // namespace corvane::testing
