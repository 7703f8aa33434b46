#include "Platform/FileIO.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "Platform/Errors.hpp"

namespace corvane::platform {
namespace {

constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::size_t kTempRandomLength = 6;  // the XXXXXX that mkstemp fills in
// A cleaner may remove a temporary file between its creation and its writer's lock; the writer
// then starts over with a new name. Each round needs a cleaner at exactly that moment.
constexpr int kCreateAttempts = 8;

std::string temporaryPrefix(const std::filesystem::path& target) {
    return "." + target.filename().string() + std::string(kTempInfix);
}

// Whether `name` is one of our temporary names for the target whose prefix is given: the prefix
// and then exactly the characters mkstemp uses.
bool isTemporaryName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + kTempRandomLength || !name.starts_with(prefix)) {
        return false;
    }
    for (const char c : name.substr(prefix.size())) {
        const bool alphanumeric =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric) {
            return false;
        }
    }
    return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Closes and, unless released, unlinks the temporary file on every early exit. The file stays
// locked (flock) while this object holds it, which tells cleaners that its writer is alive.
class TemporaryFile {
  public:
    explicit TemporaryFile(const std::filesystem::path& target) {
        const std::string pattern =
            (target.parent_path() / (temporaryPrefix(target) + "XXXXXX")).string();
        for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
            std::vector<char> buffer(pattern.begin(), pattern.end());
            buffer.push_back('\0');
            // mkstemp creates the file with mode 0600 and O_EXCL: never readable by others.
            const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
            if (fd < 0) {
                throw fileErrorFromErrno(errno, "Could not create a temporary file", target, true);
            }
            struct stat opened {};
            struct stat named {};
            int rc = 0;
            do {
                rc = ::flock(fd, LOCK_EX);
            } while (rc != 0 && errno == EINTR);
            if (rc == 0 && ::fstat(fd, &opened) == 0 && ::lstat(buffer.data(), &named) == 0 &&
                sameFile(opened, named)) {
                fd_ = fd;
                path_ = buffer.data();
                return;
            }
            // A cleaner took the file before the lock did; the name is gone or someone else's.
            ::close(fd);
        }
        throw fileErrorFromErrno(EAGAIN, "Could not create a temporary file", target, true);
    }
    ~TemporaryFile() {
        // Unlinked while still locked, so that no cleaner can have replaced the name meanwhile.
        if (!released_) {
            ::unlink(path_.c_str());
        }
        closeFd();
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    int closeFd() {
        int rc = 0;
        if (fd_ >= 0) {
            rc = ::close(fd_);
            fd_ = -1;
        }
        return rc;
    }
    void release() { released_ = true; }

  private:
    int fd_ = -1;
    std::string path_;
    bool released_ = false;
};

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& target) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw fileErrorFromErrno(errno, "Could not write the file", target, true);
        }
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

int removeStaleTemporaryFiles(const std::filesystem::path& target) noexcept {
    std::filesystem::path folder;
    std::string prefix;
    try {
        folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
        prefix = temporaryPrefix(target);
    } catch (...) {
        return 0;  // out of memory: the leftovers wait for the next write
    }
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return 0;
    }
    const int dirFd = ::dirfd(dir);
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (!isTemporaryName(entry->d_name, prefix)) {
            continue;
        }
        // O_NOFOLLOW and the type check: a link or a folder of that name is not ours.
        const int fd =
            ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat opened {};
        struct stat named {};
        // A writer holds its lock until the rename: a lock we can take means its writer is gone.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(opened, named) && ::unlinkat(dirFd, entry->d_name, 0) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         unsigned mode) {
    removeStaleTemporaryFiles(target);
    TemporaryFile temp(target);
    writeAll(temp.fd(), bytes, target);
    if (::fchmod(temp.fd(), mode) != 0) {
        throw fileErrorFromErrno(errno, "Could not set file permissions", target, true);
    }
    if (::fsync(temp.fd()) != 0) {
        throw fileErrorFromErrno(errno, "Could not write the file", target, true);
    }
    // The file stays open, and so locked, until it has its final name: a cleaner must never
    // take it for a dead writer's leftover before the rename.
    if (::rename(temp.path().c_str(), target.c_str()) != 0) {
        throw fileErrorFromErrno(errno, "Could not replace the file", target, true);
    }
    temp.release();
    // The bytes were flushed above and the file is in place; a late close error changes neither.
    temp.closeFd();
    // Make the rename itself durable; a failure here loses nothing already visible.
    const int dirFd = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

std::string readWholeFile(const std::filesystem::path& path, std::size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw fileErrorFromErrno(errno, "Could not read the file", path, false);
    }
    std::string out;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            throw fileErrorFromErrno(err, "Could not read the file", path, false);
        }
        if (n == 0)
            break;
        if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
            ::close(fd);
            throw FileError(FileErrorCode::readUnknown, "The file is too large to read.", path,
                            EFBIG);
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace corvane::platform
