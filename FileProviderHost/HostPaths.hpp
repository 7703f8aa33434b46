// Where the daemon keeps its socket, its state and the mounts, from the environment. Only a
// program's main reads the environment; everything below it is handed paths.
//
// Thread safety: pure functions of their argument.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::host {

struct HostEnvironment {
    std::optional<std::string> xdgRuntimeDir;
    std::optional<std::string> xdgStateHome;
    std::optional<std::string> home;
    std::optional<std::string> tmpdir;
    // CORVANE_MOUNT_ROOT: moves the folder the mounts appear in (tests, or a user who wants them
    // elsewhere); HOME/CloudStorage otherwise.
    std::optional<std::string> mountRoot;
    uid_t uid = 0;

    static HostEnvironment ofProcess();
};

// $XDG_RUNTIME_DIR/corvane/fileproviderd.sock. Without an absolute XDG_RUNTIME_DIR (no login
// session), /run/user/<uid> when it exists, else ${TMPDIR:-/tmp}/corvane-<uid>; the folder is
// checked to be private when the socket is made, so another user's folder of that name is
// refused rather than used.
std::filesystem::path controlSocketPath(const HostEnvironment& environment);

// ${XDG_STATE_HOME:-$HOME/.local/state}/corvane/fileprovider. Throws HostError(invalidArgument)
// when neither is an absolute path.
std::filesystem::path daemonStateFolder(const HostEnvironment& environment);

// $CORVANE_MOUNT_ROOT, else $HOME/CloudStorage. Throws HostError(invalidArgument) when neither is
// an absolute path.
std::filesystem::path mountRoot(const HostEnvironment& environment);

// The folder a domain is mounted at: "Corvane-<display name>" in the mount root.
std::filesystem::path mountPointFor(const std::filesystem::path& mountRoot,
                                    const std::string& displayName);

}  // namespace corvane::host
