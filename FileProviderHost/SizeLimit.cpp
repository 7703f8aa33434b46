/*
 * Probes the file system with one unnamed file that is closed before anything is thrown.
 */
#include "FileProviderHost/SizeLimit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "FileProviderHost/FileSystemError.hpp"

namespace corvane::host {

void requireSizeFits(const std::filesystem::path& folder, std::int64_t size) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    // Only EFBIG counts as a refusal; any other ftruncate error lets the call return.
    const bool refused = ::ftruncate(fd, size) != 0 && errno == EFBIG;
    ::close(fd);
    if (refused) {
        throw FileSystemError(
            EFBIG, "the replica's file system cannot hold " + std::to_string(size) + " bytes");
    }
}

}  // namespace corvane::host
