/*
 * Locates the shared container from the environment and creates folders under two rules. Both
 * sharedContainerPath and createPrivateDirectory first create the folder with makeFolder, then
 * call refusalOf, which accepts only a folder of the effective user reached without a link and
 * narrows a wider mode to 0700; the two differ only in the error code of a refusal.
 * createDirectoryWithMode instead checks the type with stat and sets the exact mode.
 */
#include "Platform/SharedContainer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "Platform/Errors.hpp"

namespace corvane::platform {
namespace {

// A value counts only when it starts with '/': XDG_DATA_HOME="data" falls through to HOME, and
// HOME="/home/u" gives /home/u/.local/share; the empty path returned last means neither was
// usable.
std::filesystem::path dataHome(const ContainerEnvironment& environment) {
    const auto& xdg = environment.xdgDataHome;
    if (xdg && xdg->starts_with('/')) {
        return *xdg;
    }
    const auto& home = environment.home;
    if (home && home->starts_with('/')) {
        return std::filesystem::path(*home) / ".local" / "share";
    }
    return {};
}

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// The refusal of createPrivateDirectory(), with `code`; none when `dir` is a private folder of
// ours. The checks go through one descriptor opened without following a link, so the folder
// checked is the folder narrowed, whatever happens to the name meanwhile.
std::optional<FileError> refusalOf(const std::filesystem::path& dir, FileErrorCode::Code code) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    const bool ours =
        fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    // A mode with any group or other bit, for example 0755, is narrowed through the same
    // descriptor; when that fchmod fails the folder is refused.
    const bool isPrivate = ours && ((st.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0);
    if (fd >= 0) {
        ::close(fd);
    }
    if (isPrivate) {
        return std::nullopt;
    }
    return FileError(
        code,
        "The folder " + dir.string() + " must be a folder of this user that no one else can open.",
        dir.string(), EPERM);
}

void makeFolder(const std::filesystem::path& dir, unsigned mode) {
    std::error_code ec;
    // Skips names without a parent and the root, whose parent_path is itself.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) {
            throw fileErrorFromErrno(ec.value(), "Could not create folder", dir.parent_path(),
                                     true);
        }
    }
    // EEXIST is accepted without looking at what stands there; the caller's check that follows
    // decides whether it is usable.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        throw fileErrorFromErrno(errno, "Could not create folder", dir, true);
    }
}

}  // namespace

void createPrivateDirectory(const std::filesystem::path& dir) {
    makeFolder(dir, 0700);
    if (auto refusal = refusalOf(dir, FileErrorCode::writeUnknown)) {
        throw *refusal;
    }
}

void createDirectoryWithMode(const std::filesystem::path& dir, unsigned mode) {
    makeFolder(dir, mode);
    struct stat st {};
    // stat follows a link, so a link to a folder passes here, unlike in createPrivateDirectory.
    if (::stat(dir.c_str(), &st) != 0) {
        throw fileErrorFromErrno(errno, "Could not create folder", dir, true);
    }
    if (!S_ISDIR(st.st_mode)) {
        throw fileErrorFromErrno(ENOTDIR, "Could not create folder", dir, true);
    }
    // mkdir honours the umask and leaves an existing folder as it was: set the mode outright.
    if ((st.st_mode & 07777) != mode && ::chmod(dir.c_str(), mode) != 0) {
        throw fileErrorFromErrno(errno, "Could not set folder permissions", dir, true);
    }
}

ContainerEnvironment ContainerEnvironment::ofProcess() {
    return {variable("XDG_DATA_HOME"), variable("HOME")};
}

std::filesystem::path sharedContainerPath() {
    return sharedContainerPath(ContainerEnvironment::ofProcess());
}

std::filesystem::path sharedContainerPath(const ContainerEnvironment& environment) {
    const std::filesystem::path base = dataHome(environment);
    if (base.empty()) {
        throw FileError(FileErrorCode::noSuchFile, "The shared container is not available.");
    }
    const std::filesystem::path container = base / kAppGroupIdentifier;
    // A creation failure is rethrown with the no-such-file code but keeps the errno of the
    // original error.
    try {
        makeFolder(container, 0700);
    } catch (const FileError& e) {
        throw FileError(FileErrorCode::noSuchFile, "The shared container is not available.",
                        container, e.sysErrno());
    }
    if (auto refusal = refusalOf(container, FileErrorCode::noSuchFile)) {
        throw *refusal;
    }
    return container;
}

}  // namespace corvane::platform
