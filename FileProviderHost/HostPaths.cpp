/*
 * Turns a snapshot of the process environment into the daemon's socket, state and mount paths, and
 * holds display names to the rule that lets them name a mount folder. ofProcess is the only
 * function here that reads the environment; the path functions work from the HostEnvironment they
 * are handed. A variable counts only when it is set to an absolute path, so an unset, empty or
 * relative value falls through to the next choice.
 */
#include "FileProviderHost/HostPaths.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "FileProviderHost/HostError.hpp"

namespace corvane::host {

namespace {

// Keeps unset apart from set but empty: unset gives nullopt, and an empty value gives an empty
// string, which isAbsolute then refuses.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

bool isAbsolute(const std::optional<std::string>& value) {
    return value && !value->empty() && value->front() == '/';
}

}  // namespace

HostEnvironment HostEnvironment::ofProcess() {
    HostEnvironment environment;
    environment.xdgRuntimeDir = variable("XDG_RUNTIME_DIR");
    environment.xdgStateHome = variable("XDG_STATE_HOME");
    environment.home = variable("HOME");
    environment.tmpdir = variable("TMPDIR");
    environment.mountRoot = variable("CORVANE_MOUNT_ROOT");
    // The effective user id, so the fallback socket folders are named for the user whose rights
    // the process runs with.
    environment.uid = ::geteuid();
    return environment;
}

std::filesystem::path controlSocketPath(const HostEnvironment& environment) {
    std::filesystem::path folder;
    const std::filesystem::path userRun = "/run/user/" + std::to_string(environment.uid);
    // Given to is_directory so that a failed stat (no such folder, no permission) reads as false
    // and the next fallback is taken instead of an exception.
    std::error_code ignored;
    if (isAbsolute(environment.xdgRuntimeDir)) {
        folder = std::filesystem::path(*environment.xdgRuntimeDir) / "corvane";
    } else if (std::filesystem::is_directory(userRun, ignored)) {
        folder = userRun / "corvane";
    } else {
        // For uid 1000 with no usable XDG_RUNTIME_DIR, no /run/user/1000 and no TMPDIR, the socket
        // is /tmp/corvane-1000/fileproviderd.sock.
        const std::string tmp = isAbsolute(environment.tmpdir) ? *environment.tmpdir : "/tmp";
        folder = std::filesystem::path(tmp) / ("corvane-" + std::to_string(environment.uid));
    }
    return folder / "fileproviderd.sock";
}

std::filesystem::path daemonStateFolder(const HostEnvironment& environment) {
    std::filesystem::path base;
    if (isAbsolute(environment.xdgStateHome)) {
        base = *environment.xdgStateHome;
    } else if (isAbsolute(environment.home)) {
        base = std::filesystem::path(*environment.home) / ".local" / "state";
    } else {
        throw HostError(HostErrorCode::invalidArgument,
                        "Neither XDG_STATE_HOME nor HOME is an absolute path; the daemon has no "
                        "place for its state.");
    }
    return base / "corvane" / "fileprovider";
}

std::filesystem::path mountRoot(const HostEnvironment& environment) {
    if (isAbsolute(environment.mountRoot)) {
        return *environment.mountRoot;
    }
    if (isAbsolute(environment.home)) {
        return std::filesystem::path(*environment.home) / "CloudStorage";
    }
    throw HostError(HostErrorCode::invalidArgument,
                    "Neither CORVANE_MOUNT_ROOT nor HOME is an absolute path; there is no place "
                    "for the mounts.");
}

bool isUsableDisplayName(std::string_view displayName) {
    // Works on bytes: a multi-byte UTF-8 character passes, since each of its bytes is 0x80 or
    // above, and it counts as that many bytes toward the limit.
    const bool control = std::any_of(displayName.begin(), displayName.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    return !displayName.empty() && !control && displayName.find('/') == std::string_view::npos &&
           displayName.size() <= kMaxDisplayNameBytes;
}

std::filesystem::path mountPointFor(const std::filesystem::path& mountRoot,
                                    const std::string& displayName) {
    return mountRoot / (std::string(kMountFolderPrefix) + displayName);
}

}  // namespace corvane::host
