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

// The container folder for `environment`, made by createPrivateDirectory() so that nothing inside
// is ever readable by other users; a refusal passes on with its own text and the no-such-file
// code. XDG_DATA_HOME counts only when
// it is an absolute path; HOME/.local/share is the fallback. Throws FileError with the
// no-such-file code when no usable location exists (neither is an absolute path, or the folder
// cannot be created).
std::filesystem::path sharedContainerPath(const ContainerEnvironment& environment);

// sharedContainerPath(ContainerEnvironment::ofProcess()), for programs' main.
std::filesystem::path sharedContainerPath();

// Creates `dir` and any missing parents; `dir` itself ends with exactly `mode`. Throws FileError
// (for example when a file stands where a folder is expected).
void createDirectoryWithMode(const std::filesystem::path& dir, unsigned mode);

// Creates `dir` and any missing parents, then makes sure that what stands at `dir` is a folder of
// this process's effective user, reached without a symbolic link, and that only this user can
// open it (an own folder with a wider mode is narrowed to 0700). Anything else is refused, never
// used: another user who can write to a parent could otherwise point the name at a folder of
// theirs and read, swap or plant what we keep there. Throws FileError: "The folder <dir> must be
// a folder of this user that no one else can open." for a refusal, the creation's error
// otherwise.
void createPrivateDirectory(const std::filesystem::path& dir);

}  // namespace corvane::platform
