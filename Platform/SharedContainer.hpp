// The shared container of the application group: the one folder that both programs of the
// system read and write. On Linux it lives under the user's data folder:
// ${XDG_DATA_HOME:-$HOME/.local/share}/K2MW7QX4TB.com.pellmoorsoftware.corvane.
//
// Thread safety: safe from any thread.
#pragma once

#include <filesystem>

namespace corvane::platform {

// The application group's identifier, which names the container folder.
inline constexpr const char* kAppGroupIdentifier = "K2MW7QX4TB.com.pellmoorsoftware.corvane";

// The container folder, created with mode 0700 (and an existing one set to 0700) so that
// nothing inside is ever readable by other users. Throws FileError with the no-such-file code
// when no usable location exists (neither XDG_DATA_HOME nor HOME is an absolute path, or the
// folder cannot be created).
std::filesystem::path sharedContainerPath();

// Creates `dir` and any missing parents; `dir` itself ends with exactly `mode`. Throws FileError
// (for example when a file stands where a folder is expected).
void createDirectoryWithMode(const std::filesystem::path& dir, unsigned mode);

}  // namespace corvane::platform
