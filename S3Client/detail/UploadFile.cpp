#include "S3Client/detail/UploadFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvane::detail {
namespace {

// Read in steps of this much past the size seen at opening, so that a limit far above the
// file's size does not allocate the limit.
constexpr std::size_t growthStep = 1024 * 1024;

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

UploadFile::UploadFile(std::filesystem::path path) : path_(std::move(path)) {
    struct stat named {};
    if (::stat(path_.c_str(), &named) != 0) {
        throw platform::fileErrorFromErrno(errno, "Cannot read the attributes of the file",
                                           path_.string(), false);
    }
    // Refused before opening: opening a pipe for reading waits for a writer.
    if (!S_ISREG(named.st_mode)) {
        throw platform::FileError(platform::FileErrorCode::featureUnsupported,
                                  "Only regular files can be uploaded", path_.string());
    }
    // Non-blocking in case something else was put at the path since; a regular file ignores it.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
        throw platform::fileErrorFromErrno(errno, "Cannot open the file", path_.string(), false);
    }
    if (::fstat(fd_, &opened_) != 0) {
        const int err = errno;
        ::close(fd_);
        throw platform::fileErrorFromErrno(err, "Cannot read the attributes of the file",
                                           path_.string(), false);
    }
    if (!S_ISREG(opened_.st_mode)) {
        ::close(fd_);
        throw platform::FileError(platform::FileErrorCode::featureUnsupported,
                                  "Only regular files can be uploaded", path_.string());
    }
}

UploadFile::~UploadFile() {
    ::close(fd_);  // a failed close of a file only read loses nothing
}

std::string UploadFile::read(std::int64_t offset, std::int64_t length) const {
    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(length, 0));
    const auto known = static_cast<std::uint64_t>(std::max<std::int64_t>(size() - offset, 0));
    std::string bytes(static_cast<std::size_t>(std::min(limit, known)), '\0');
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            if (bytes.size() >= limit) {
                break;
            }
            // The file may have grown since it was opened.
            bytes.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(limit, filled + growthStep)));
        }
        const ssize_t got = ::pread(fd_, bytes.data() + filled, bytes.size() - filled,
                                    static_cast<off_t>(offset + static_cast<std::int64_t>(filled)));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw platform::fileErrorFromErrno(errno, "Cannot read the file", path_.string(),
                                               false);
        }
        if (got == 0) {
            break;  // end of file
        }
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

void UploadFile::checkUnchanged() const {
    struct stat now {};
    if (::fstat(fd_, &now) != 0 || now.st_size != opened_.st_size ||
        !sameTime(now.st_mtim, opened_.st_mtim) || !sameTime(now.st_ctim, opened_.st_ctim)) {
        throw changedError();
    }
    struct stat named {};
    if (::stat(path_.c_str(), &named) != 0 || named.st_dev != opened_.st_dev ||
        named.st_ino != opened_.st_ino) {
        throw changedError();
    }
}

platform::FileError UploadFile::changedError() const {
    return platform::FileError(platform::FileErrorCode::readUnknown,
                               "The file changed while it was being uploaded", path_.string());
}

}  // namespace corvane::detail
