/*
 * Starts programs with posix_spawn and the current environment, with standard input and output on
 * the null device. runAndWait can pipe standard error back, drains it up to the cap, then waits
 * and maps the status. spawnDetached starts the program in a new session and returns at once.
 * SpawnActions owns the file actions, so they are destroyed on every path, throws included.
 * posix_spawn, not posix_spawnp, is used, so the program is a path and is never searched for.
 */
#include "Corvane/Core/ProcessRunner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Errors.hpp"

extern char** environ;

namespace corvane::app {

namespace {

class SpawnActions {
  public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// argv[0] is the program path. The pointers point into programText and the caller's strings, so
// both must live until posix_spawn returns. The const_cast is only for posix_spawn's char*
// argument type.
std::vector<char*> argv(const std::filesystem::path& program,
                        const std::vector<std::string>& arguments, std::string& programText) {
    programText = program.string();
    std::vector<char*> result;
    result.push_back(programText.data());
    for (const auto& argument : arguments) {
        result.push_back(const_cast<char*>(argument.c_str()));
    }
    result.push_back(nullptr);
    return result;
}

// Retries waitpid on EINTR. Returns -1 when waiting fails or the status is neither an exit nor a
// signal. For example, a child killed by signal 9 gives 128 + 9 = 137.
int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace

ProcessResult PosixProcessRunner::runAndWait(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments,
                                             bool captureStandardError) {
    int pipeFds[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of the child except as its standard error after the dup2.
    if (captureStandardError && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw platform::fileErrorFromErrno(errno, "start", program.string(), false);
    }
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (captureStandardError) {
        posix_spawn_file_actions_adddup2(actions.get(), pipeFds[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::string programText;
    auto args = argv(program, arguments, programText);
    pid_t pid = 0;
    const int spawnError =
        ::posix_spawn(&pid, programText.c_str(), actions.get(), nullptr, args.data(), environ);
    // The parent's write end is closed at once, so the read loop sees end of file when the child
    // closes or exits. Were it kept open, the loop would never end.
    if (captureStandardError) {
        ::close(pipeFds[1]);
    }
    if (spawnError != 0) {
        if (captureStandardError) {
            ::close(pipeFds[0]);
        }
        throw platform::fileErrorFromErrno(spawnError, "start", program.string(), false);
    }
    ProcessResult result;
    if (captureStandardError) {
        // Drained to the end before waiting: a tool blocked on a full pipe would never exit.
        char buffer[16384];
        while (true) {
            const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            // room reaches 0 at the cap, and later reads are still drained but add nothing. For
            // example, with 1,048,000 bytes held and 16,384 read, room is 576 and only 576 are
            // kept.
            const auto room = kMaxCapturedBytes - result.standardError.size();
            result.standardError.append(buffer, std::min<std::size_t>(room, got));
        }
        ::close(pipeFds[0]);
    }
    result.exitStatus = waitForExit(pid);
    return result;
}

void PosixProcessRunner::spawnDetached(const std::filesystem::path& program,
                                       const std::vector<std::string>& arguments) {
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string programText;
    auto args = argv(program, arguments, programText);
    pid_t pid = 0;
    const int spawnError =
        ::posix_spawn(&pid, programText.c_str(), actions.get(), &attributes, args.data(), environ);
    // Destroyed before the error check, so the attributes are released whether the spawn worked or
    // not.
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        throw platform::fileErrorFromErrno(spawnError, "start", program.string(), false);
    }
    // Reaped by whoever outlives it: the relaunch helper must survive our exit, and a zombie
    // until then costs nothing.
}

}  // namespace corvane::app
