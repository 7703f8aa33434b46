/*
 * Runs an external program as a child in its own process group, with stdout and stderr redirected
 * to files and stdin from /dev/null. The constructor forks and learns whether exec failed through
 * a close-on-exec pipe. After that, `running` reaps the child without blocking and records its
 * wait status once, and `stop` sends SIGTERM, then SIGKILL, to the whole group.
 * `waitForStdoutLine`, `outputTail` and `listensOn` inspect the child through its output files and
 * /proc. `pid_` is -1 once the child is gone or was never started, which turns `stop` into a
 * no-op. The destructor calls `stop`.
 */
#include "support/PeerProcess.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

// The parent's environment, read by `mergedEnvironment` to build the child's.
extern char** environ;

namespace corvane::testing {
namespace {

constexpr std::size_t kOutputTailBytes = 16 * 1024;
constexpr std::size_t kMaxStdoutScanBytes = 1024 * 1024;

// Returns at most the last `maxBytes` of the file, or an empty string if it cannot be opened; a
// 20000-byte file with a 16384-byte limit is read from offset 3616.
std::string readTail(const std::filesystem::path& path, std::size_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    const std::streamoff start = size > static_cast<std::streamoff>(maxBytes)
                                     ? size - static_cast<std::streamoff>(maxBytes)
                                     : 0;
    in.seekg(start);
    std::string text(static_cast<std::size_t>(size - start), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Shrinks to what was actually read in case the file got shorter between `tellg` and `read`.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// Values in `extra` override the parent's variables of the same name; entries without "=" are
// dropped, and the result is sorted by name because it comes from a map.
std::vector<std::string> mergedEnvironment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
    std::map<std::string, std::string> byName;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto eq = text.find('=');
        if (eq != std::string::npos) {
            byName[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : extra) {
        byName[name] = value;
    }
    std::vector<std::string> result;
    result.reserve(byName.size());
    for (const auto& [name, value] : byName) {
        result.push_back(name + "=" + value);
    }
    return result;
}

// The pointers point into `strings`, which must outlive them and must not be resized; the trailing
// null is the terminator that exec requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(pid_t parent, int stdoutFd, int stderrFd, int errorPipe,
                            char* const* argv, char* const* envp) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Covers the parent dying before `prctl` took effect: the child is then already reparented and
    // must not run on without it.
    if (::getppid() != parent) {
        ::_exit(127);
    }
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) {
        ::dup2(devNull, STDIN_FILENO);
    }
    ::dup2(stdoutFd, STDOUT_FILENO);
    ::dup2(stderrFd, STDERR_FILENO);
    ::execvpe(argv[0], argv, envp);
    // execvpe only returns on failure; its errno goes through the pipe so the parent can report
    // it.
    const int error = errno;
    [[maybe_unused]] auto ignored = ::write(errorPipe, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

PeerProcess::PeerProcess(std::vector<std::string> argv,
                         std::vector<std::pair<std::string, std::string>> extraEnv)
    : argv_(std::move(argv)) {
    if (argv_.empty()) {
        throw std::invalid_argument("PeerProcess: no program given");
    }
    // `pointers` needs mutable strings, so it gets a copy and `argv_` stays as given.
    std::vector<std::string> argvCopy = argv_;
    std::vector<std::string> envStrings = mergedEnvironment(extraEnv);
    std::vector<char*> argvPointers = pointers(argvCopy);
    std::vector<char*> envPointers = pointers(envStrings);

    // Both files are truncated on each start; O_CLOEXEC keeps these descriptors out of the exec'd
    // program, while the copies `dup2` makes on 1 and 2 are inherited.
    const int stdoutFd =
        ::open(stdoutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int stderrFd =
        ::open(stderrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int errorPipe[2] = {-1, -1};
    // On any failure, whichever descriptors were opened are closed; those still at -1 are skipped.
    if (stdoutFd < 0 || stderrFd < 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int fd : {stdoutFd, stderrFd, errorPipe[0], errorPipe[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw std::runtime_error("PeerProcess: cannot prepare to start " + program() + ": " +
                                 std::strerror(error));
    }

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        execChild(parent, stdoutFd, stderrFd, errorPipe[1], argvPointers.data(),
                  envPointers.data());
    }
    // Saved immediately because the `close` calls below may overwrite errno.
    const int forkError = errno;
    ::close(stdoutFd);
    ::close(stderrFd);
    ::close(errorPipe[1]);
    if (child < 0) {
        ::close(errorPipe[0]);
        throw std::runtime_error("PeerProcess: fork failed for " + program() + ": " +
                                 std::strerror(forkError));
    }
    pid_ = child;
    // Also set the group from this side so that a kill right after fork reaches it.
    ::setpgid(child, child);

    // The pipe closes on a successful exec; it carries errno when exec failed.
    int execError = 0;
    // Blocks until exec succeeds (the pipe closes and `read` returns 0) or fails (a whole `int`
    // arrives); EINTR is retried.
    ssize_t got = -1;
    do {
        got = ::read(errorPipe[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    // The failed child is reaped so it leaves no zombie. `pid_` is cleared before throwing,
    // because a throwing constructor gets no destructor call.
    if (got == static_cast<ssize_t>(sizeof execError)) {
        int status = 0;
        ::waitpid(child, &status, 0);
        waitStatus_ = status;
        pid_ = -1;
        throw std::runtime_error("PeerProcess: cannot run '" + program() +
                                 "': " + std::strerror(execError) +
                                 (execError == ENOENT ? " (is it installed and on PATH?)" : ""));
    }
}

PeerProcess::~PeerProcess() {
    stop();
}

// Not const because it reaps. A `waitpid` error (-1) also reports false, and once `waitStatus_` is
// set no further wait is made.
bool PeerProcess::running() {
    if (pid_ <= 0 || waitStatus_) {
        return false;
    }
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
        waitStatus_ = status;
        return false;
    }
    return reaped == 0;
}

// The group gets SIGTERM and up to `grace` to exit, polled every 10 ms; SIGKILL then follows in
// every case so leftover group members die.
void PeerProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) {
        return;
    }
    if (running()) {
        ::kill(-pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Whatever the child left in its group (helpers, workers) goes too.
    ::kill(-pid_, SIGKILL);
    if (!waitStatus_) {
        int status = 0;
        // SIGKILL cannot be caught, so this wait ends.
        if (::waitpid(pid_, &status, 0) == pid_) {
            waitStatus_ = status;
        }
    }
    pid_ = -1;
}

std::string PeerProcess::outputTail() const {
    std::ostringstream out;
    out << "--- " << program() << " stdout (tail) ---\n"
        << readTail(stdoutPath(), kOutputTailBytes) << "\n--- " << program()
        << " stderr (tail) ---\n"
        << readTail(stderrPath(), kOutputTailBytes);
    return out.str();
}

// Re-reads the last MiB of stdout every 20 ms and returns the rest of the first complete line
// starting with `prefix`: with "PORT=", the line "PORT=8080" gives "8080". Returns nullopt on
// timeout, or once the child has exited and its output has been scanned one last time.
std::optional<std::string> PeerProcess::waitForStdoutLine(const std::string& prefix,
                                                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string text = readTail(stdoutPath(), kMaxStdoutScanBytes);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // Only whole lines: the child may be half way through writing the last one.
            if (lines.eof()) {
                // `getline` sets eof only on a final line without a newline, so just that partial
                // line is skipped.
                break;
            }
            if (line.rfind(prefix, 0) == 0) {
                return line.substr(prefix.size());
            }
        }
        if (!running() || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool PeerProcess::listensOn(int port) const {
    // The listening socket's inode, from the kernel's table ("0100007F:1F90 ... 0A ... inode").
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::string socket;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeouts, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeouts >> inode;
        if (address == local && state == "0A") {
            socket = "socket:[" + inode + "]";
            break;
        }
    }
    if (socket.empty()) {
        return false;
    }
    std::error_code ignored;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid_) + "/fd";
    // Errors are ignored, so an unreadable fd directory gives an empty loop and the result false.
    for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
        if (std::filesystem::read_symlink(entry.path(), ignored).string() == socket) {
            return true;
        }
    }
    return false;
}

// Binding to port 0 makes the kernel pick a free loopback port. The socket is read back and closed
// before returning, so the caller can bind that number itself.
int findFreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("findFreeLoopbackPort: socket: ") +
                                 std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(std::string("findFreeLoopbackPort: ") + std::strerror(error));
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace corvane::testing
