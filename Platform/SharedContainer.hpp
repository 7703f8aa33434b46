// The shared container of the application group: the one folder that both programs of the
// system read and write. On Linux it lives under the user's data folder:
// ${XDG_DATA_HOME:-$HOME/.local/share}/<kAppGroupIdentifier> (ContainerLayout.hpp names what is
// inside).
//
// Only a program's main finds the container (from the environment); everything below it is
// handed the path, so tests give a temporary folder and never change the environment.
//
// Thread safety: safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/ContainerLayout.hpp"

namespace corvane::platform {

// The environment values that locate the container; absent means unset.
struct ContainerEnvironment {
    std::optional<std::string> xdgDataHome;
    std::optional<std::string> home;

    // XDG_DATA_HOME and HOME of this process.
    static ContainerEnvironment ofProcess();
};

// The container folder for `environment`, created with mode 0700 (and an existing one set to
// 0700) so that nothing inside is ever readable by other users. XDG_DATA_HOME counts only when
// it is an absolute path; HOME/.local/share is the fallback. Throws FileError with the
// no-such-file code when no usable location exists (neither is an absolute path, or the folder
// cannot be created).
std::filesystem::path sharedContainerPath(const ContainerEnvironment& environment);

// sharedContainerPath(ContainerEnvironment::ofProcess()), for programs' main.
std::filesystem::path sharedContainerPath();

// Creates `dir` and any missing parents; `dir` itself ends with exactly `mode`. Throws FileError
// (for example when a file stands where a folder is expected).
void createDirectoryWithMode(const std::filesystem::path& dir, unsigned mode);

}  // namespace corvane::platform
