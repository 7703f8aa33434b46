/*
 * Answers questions about the running system from /proc: a process's state letter from its stat
 * file, whether a pid is alive (present and not a zombie), how many threads this process has,
 * whether a path appears in this process's mount table, and which processes have a given whole
 * argument. Each call reads /proc afresh and keeps no state.
 */
#include "support/ProcessProbe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

namespace corvane::testing {

std::optional<char> processState(const std::filesystem::path& entry) {
    // Read without a stream: a process that ends between the open and the read fails the read
    // with ESRCH, which a stream's buffer throws for.
    const int fd = ::open((entry / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // One read of at most 1024 bytes; a shorter text is taken as is, and the checks below reject
    // one that ends before the state letter.
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) {
        return std::nullopt;
    }
    // The state follows the last ')': a command name may hold one too.
    const std::string_view text(buffer, static_cast<std::size_t>(got));
    // For "12 (a) b) S 1 ...", rfind finds the ')' after "b", and close + 2 points at 'S'; close +
    // 2 >= size rejects a text that stops right after the ')'.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size()) {
        return std::nullopt;
    }
    return text[close + 2];
}

bool isAlive(pid_t pid) {
    const std::optional<char> state = processState("/proc/" + std::to_string(pid));
    // A missing entry, a failed read and 'Z' all count as not alive.
    return state && *state != 'Z';
}

std::size_t threadsOfThisProcess() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

bool isMounted(const std::filesystem::path& path) {
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        // The mount point is a space-separated field of each line, so the spaces around the path
        // keep "/mnt/a" from matching "/mnt/ab".
        if (line.find(" " + path.string() + " ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<pid_t> processesWithArgument(const std::string& needle) {
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        // Only all-digit names under /proc are processes; others such as "self" are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::string argument;
        // cmdline holds NUL-separated arguments; a process that ended meanwhile gives no lines and
        // is skipped, and the break adds each pid only once.
        while (std::getline(file, argument, '\0')) {
            if (argument == needle) {
                pids.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
        }
    }
    return pids;
}

}  // namespace corvane::testing
