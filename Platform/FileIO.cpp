#include "Platform/FileIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "Platform/Errors.hpp"

namespace corvane::platform {
namespace {

// Closes and, unless released, unlinks the temporary file on every early exit.
class TemporaryFile {
  public:
    explicit TemporaryFile(const std::filesystem::path& target) {
        std::string pattern =
            (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        // mkstemp creates the file with mode 0600 and O_EXCL: never readable by others.
        fd_ = ::mkostemp(buffer.data(), O_CLOEXEC);
        if (fd_ < 0) {
            throw fileErrorFromErrno(errno, "Could not create a temporary file", target, true);
        }
        path_ = buffer.data();
    }
    ~TemporaryFile() {
        closeFd();
        if (!released_) {
            ::unlink(path_.c_str());
        }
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

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         unsigned mode) {
    TemporaryFile temp(target);
    writeAll(temp.fd(), bytes, target);
    if (::fchmod(temp.fd(), mode) != 0) {
        throw fileErrorFromErrno(errno, "Could not set file permissions", target, true);
    }
    if (::fsync(temp.fd()) != 0) {
        throw fileErrorFromErrno(errno, "Could not write the file", target, true);
    }
    if (temp.closeFd() != 0) {
        throw fileErrorFromErrno(errno, "Could not write the file", target, true);
    }
    if (::rename(temp.path().c_str(), target.c_str()) != 0) {
        throw fileErrorFromErrno(errno, "Could not replace the file", target, true);
    }
    temp.release();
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
            throw FileError(256, "The file is too large to read.", path, EFBIG);
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace corvane::platform
