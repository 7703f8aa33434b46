// Starts other programs by path with an argument vector; there is no way to hand it a shell
// command line, so no text of ours or of the user's is ever parsed by a shell.
//
// Thread safety: PosixProcessRunner holds no state; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::app {

struct ProcessResult {
    int exitStatus = 0;         // the exit code; 128 + the signal number when a signal ended it
    std::string standardError;  // only when asked for, and at most kMaxCapturedBytes
};

class ProcessRunner {
  public:
    // Captured error output beyond this is read and dropped, so a chatty tool neither blocks
    // nor fills memory.
    static constexpr std::size_t kMaxCapturedBytes = 1024 * 1024;

    virtual ~ProcessRunner() = default;

    // Runs the program to its end. Its standard output, and its standard error unless
    // `captureStandardError`, go to the null device. Throws platform::FileError when the
    // program cannot be started.
    virtual ProcessResult runAndWait(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments,
                                     bool captureStandardError = false) = 0;

    // Starts the program in a session of its own, so that it outlives this process, and does not
    // wait for it. Throws platform::FileError when it cannot be started.
    virtual void spawnDetached(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments) = 0;
};

class PosixProcessRunner final : public ProcessRunner {
  public:
    ProcessResult runAndWait(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments,
                             bool captureStandardError = false) override;
    void spawnDetached(const std::filesystem::path& program,
                       const std::vector<std::string>& arguments) override;
};

}  // namespace corvane::app
