/*
 * Moves with a single rename where it can. Only a cross-file-system failure (EXDEV) takes the copy
 * path, and any other rename error is thrown at once.
 */
#include "Corvane/Core/BundleMover.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "Platform/Errors.hpp"

namespace corvane::app {

void FileSystemBundleMover::move(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) {
        return;
    }
    if (errno != EXDEV) {
        throw platform::fileErrorFromErrno(errno, "move", from.string(), true);
    }
    // Another file system: copy beside the target first, so a failed copy leaves no half
    // bundle at the target's name.
    std::string pattern = (to.parent_path() / ("." + to.filename().string() + ".moving-XXXXXX"));
    // mkdtemp fills in the XXXXXX in place to create a fresh hidden folder beside the target, so
    // the final rename stays on the target's file system.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw platform::fileErrorFromErrno(errno, "move", to.string(), true);
    }
    const std::filesystem::path staging = std::filesystem::path(pattern) / to.filename();
    std::error_code ec;
    std::filesystem::copy(
        from, staging,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
        ec);
    // The copy's own error takes precedence; the rename's errno is recorded only after a clean
    // copy.
    if (!ec && std::rename(staging.c_str(), to.c_str()) != 0) {
        ec = std::error_code(errno, std::generic_category());
    }
    // The staging folder goes either way; the source is removed only once the target is in place,
    // and a failure to remove it is ignored.
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    if (ec) {
        throw platform::fileErrorFromErrno(ec.value(), "move", from.string(), true);
    }
    std::filesystem::remove_all(from, ignored);
}

}  // namespace corvane::app
