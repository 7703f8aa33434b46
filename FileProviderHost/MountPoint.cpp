#include "FileProviderHost/MountPoint.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Logger.hpp"

extern char** environ;

namespace corvane::host {
namespace {

const platform::Logger& log() {
    static const platform::Logger logger("com.pellmoorsoftware.corvane.fileproviderd", "Fuse");
    return logger;
}

bool runFusermount(const std::filesystem::path& path) {
    const std::string target = path.string();
    std::vector<char*> argv{const_cast<char*>("fusermount3"), const_cast<char*>("-u"),
                            const_cast<char*>("-z"), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A field of /proc/self/mountinfo with its octal escapes ("\\040" for a space) undone.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Sets or clears the immutable flag of the folder open at `fd`; returns the flag as it was.
// Permissions do not hold a privileged process back, the flag does; only such a process may
// set it, and only where the file system keeps it. Elsewhere the folder's mode has to do.
bool setImmutable(int fd, bool immutable) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        return false;
    }
    const bool was = (flags & FS_IMMUTABLE_FL) != 0;
    const int wanted = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (wanted != flags) {
        ::ioctl(fd, FS_IOC_SETFLAGS, &wanted);
    }
    return was;
}

// The folder under a mount must take writes while it is being mounted (fusermount3 asks that of
// an unprivileged user) and none once the mount sits on it.
void openToWrites(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    setImmutable(fd, false);
    ::fchmod(fd, 0700);
    ::close(fd);
}

}  // namespace

bool detachMount(const std::filesystem::path& path) {
    if (::umount2(path.c_str(), MNT_DETACH) == 0) {
        return true;
    }
    return errno == EPERM && runFusermount(path);
}

void prepareMountPoint(const std::filesystem::path& path) {
    struct stat st {};
    struct statfs fs {};
    // A dead mount's root may still answer stat from the kernel's cache of its attributes;
    // statfs always asks the process behind it.
    const bool answered =
        ::stat(path.c_str(), &st) == 0 && (::statfs(path.c_str(), &fs) == 0 || errno != ENOTCONN);
    if (!answered) {
        if (errno == ENOTCONN) {
            log().notice("Cleaning up a stale mount at %s", path.string());
            if (!detachMount(path)) {
                throw std::runtime_error(
                    "A stale mount at the mount point could not be cleaned up: unmount it by hand "
                    "(fusermount3 -u -z).");
            }
        } else if (errno != ENOENT) {
            throw std::runtime_error(std::string("The mount point cannot be used: ") +
                                     std::strerror(errno));
        }
    }
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error || !std::filesystem::is_directory(path)) {
        throw std::runtime_error("The mount point is not a folder.");
    }
    openToWrites(path);
    if (!std::filesystem::is_empty(path)) {
        throw std::runtime_error(
            "The mount point is not empty: move its contents away, or remove it.");
    }
}

bool removeMountPoint(const std::filesystem::path& path) noexcept {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return errno == ENOENT;
    }
    const bool wasImmutable = setImmutable(fd, false);
    // rmdir refuses a folder that holds anything, and one something is mounted on.
    const bool removed = ::rmdir(path.c_str()) == 0 || errno == ENOENT;
    if (!removed && wasImmutable) {
        setImmutable(fd, true);
    }
    ::close(fd);
    return removed;
}

void abortFuseConnection(const std::filesystem::path& path) {
    const std::string wanted = std::filesystem::absolute(path).lexically_normal().string();
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    std::optional<std::string> connection;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        const auto separator = line.find(" - ");
        const bool isFuse =
            separator != std::string::npos && line.compare(separator + 3, 4, "fuse") == 0;
        const auto colon = device.find(':');
        if (isFuse && colon != std::string::npos && unescapeMountField(point) == wanted) {
            connection = device.substr(colon + 1);  // the last one is the topmost mount
        }
    }
    if (connection) {
        std::ofstream("/sys/fs/fuse/connections/" + *connection + "/abort") << "1";
    }
}

void closeToWrites(int fd) {
    ::fchmod(fd, 0555);
    setImmutable(fd, true);
}

}  // namespace corvane::host
