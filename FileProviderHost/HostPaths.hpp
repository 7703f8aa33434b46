// Where the daemon keeps its socket, its state and the mounts, from the environment. Only a
// program's main reads the environment; everything below it is handed paths.
//
// Thread safety: pure functions of their argument.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/FileIO.hpp"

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

// What a domain's mount folder is called before its display name.
inline constexpr std::string_view kMountFolderPrefix = "Corvane-";
// The longest display name whose mount folder is still a file name.
inline constexpr std::size_t kMaxDisplayNameBytes =
    platform::kMaxFileNameBytes - kMountFolderPrefix.size();

// True when `displayName` can name a mount folder: not empty, no "/", no control character
// (NUL included), at most kMaxDisplayNameBytes. The daemon and the application's account form
// both hold names to this rule, so an account that is stored can also be mounted.
bool isUsableDisplayName(std::string_view displayName);

// The folder a domain is mounted at: kMountFolderPrefix + display name, in the mount root.
std::filesystem::path mountPointFor(const std::filesystem::path& mountRoot,
                                    const std::string& displayName);

}  // namespace corvane::host
