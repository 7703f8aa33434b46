/*
 * Checks that the container root exists as a folder, reporting any failure as a no-such-file
 * FileError with its errno, then makes the Corvane folder with mode 0700.
 */
#include "Platform/ContainerLayout.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "Platform/Errors.hpp"
#include "Platform/SharedContainer.hpp"

namespace corvane::platform {

std::filesystem::path ContainerLayout::createCorvaneFolder() const {
    struct stat st {};
    int err = 0;
    // An empty root counts as ENOENT, the same as a missing container.
    if (root_.empty()) {
        err = ENOENT;
    } else if (::stat(root_.c_str(), &st) != 0) {
        err = errno;
    } else if (!S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
    }
    if (err != 0) {
        throw FileError(FileErrorCode::noSuchFile, "The shared container is not available.",
                        root_.string(), err);
    }
    const std::filesystem::path folder = corvaneFolder();
    createDirectoryWithMode(folder, 0700);
    return folder;
}

}  // namespace corvane::platform
