/*
 * Writes the serving process's pid and start time into the replica's lock file, and lets a later
 * daemon end a domain process still holding that file's lock. The record is trusted only when
 * /proc shows the same start time, so a reused pid does not match, and the same executable; this
 * process and its own children are excluded. After SIGKILL, success is judged by the flock coming
 * free before the bound.
 */
#include "FileProviderHost/StaleDomainProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "Platform/Logger.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane::host {
namespace {

const platform::Logger& log() {
    static const platform::Logger logger(std::string(CorvaneConstants::daemonSubsystem),
                                         "Supervisor");
    return logger;
}

struct ProcessStat {
    pid_t parent = 0;
    unsigned long long startTime = 0;  // clock ticks after boot: tells a reused id apart
};

// Reads fields 4 and 22 of /proc/<pid>/stat, where pid may be "self"; nullopt when the process is
// gone, the line is short, or a field is not a number.
std::optional<ProcessStat> statOf(const std::string& pid) {
    std::ifstream file("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(file, line)) {
        return std::nullopt;
    }
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const std::size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos) {
        return std::nullopt;
    }
    // nameEnd + 2 skips the ')' and the space after it, so the stream starts at the state field.
    std::istringstream fields(line.substr(nameEnd + 2));
    std::string field;
    ProcessStat stat;
    // Fields 3 (state) to 22 (starttime); ppid is field 4.
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        try {
            if (number == 4) {
                stat.parent = static_cast<pid_t>(std::stol(field));
            } else if (number == 22) {
                stat.startTime = std::stoull(field);
                return stat;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Compares the device and inode behind both exe links, so a program replaced at the same path does
// not match.
bool sameProgram(const std::string& pid) {
    struct stat own {};
    struct stat other {};
    return ::stat("/proc/self/exe", &own) == 0 &&
           ::stat(("/proc/" + pid + "/exe").c_str(), &other) == 0 && own.st_dev == other.st_dev &&
           own.st_ino == other.st_ino;
}

// A failure of the non-blocking exclusive flock, for any reason, counts as held.
bool locked(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return true;
}

}  // namespace

void recordReplicaServer(const std::filesystem::path& replicaFolder) noexcept {
    const auto self = statOf("self");
    // No O_CREAT, so the file must already exist; O_NOFOLLOW refuses a symlink there.
    const int fd = ::open((replicaFolder / "lock").c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (!self || fd < 0) {
        log().error("could not record the domain process in its replica's lock file");
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    const std::string text =
        std::to_string(::getpid()) + " " + std::to_string(self->startTime) + "\n";
    // Truncating first keeps a shorter line from leaving the tail of an older, longer one.
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        log().error("could not record the domain process in its replica's lock file");
    }
    ::close(fd);
}

bool endStaleReplicaServer(const std::filesystem::path& replicaFolder,
                           std::chrono::milliseconds bound) noexcept {
    try {
        const int fd = ::open((replicaFolder / "lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            return true;  // never served
        }
        if (!locked(fd)) {
            ::close(fd);
            return true;
        }
        char buffer[64] = {};
        const ssize_t read = ::pread(fd, buffer, sizeof buffer - 1, 0);
        std::istringstream recorded(
            std::string(buffer, read > 0 ? static_cast<std::size_t>(read) : 0));
        long long pid = 0;
        unsigned long long startTime = 0;
        // A missing or unparsable record, or a pid of 0 or 1, gives no stat and so counts as not
        // stale.
        const auto stat =
            (recorded >> pid >> startTime) && pid > 1 ? statOf(std::to_string(pid)) : std::nullopt;
        // Never this process itself, nor a child of this daemon (stopped the ordinary way).
        const bool stale = stat && stat->startTime == startTime && pid != ::getpid() &&
                           stat->parent != ::getpid() && sameProgram(std::to_string(pid));
        if (!stale) {
            ::close(fd);
            return false;
        }
        log().error(
            "a domain process of an earlier daemon (%{public}d) still holds its replica; "
            "ending it",
            pid);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        // Polled every 20 ms until `bound` passes; a bound of 1 s gives about 50 probes.
        bool held = locked(fd);
        while (held && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            held = locked(fd);
        }
        ::close(fd);
        // True only when the lock came free in time.
        return !held;
    } catch (...) {
        return false;
    }
}

}  // namespace corvane::host
