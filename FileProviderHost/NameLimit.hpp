// The length rule for every name the kernel hands the file system, not only new ones.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

namespace corvane::host {

// Throws FileSystemError(ENAMETOOLONG) when `name` is longer than a name in the mount may be
// (platform::kMaxFileNameBytes). The kernel passes names of up to 1024 bytes; answered as a
// missing entry, a too-long name would read as "No such file or directory" where ext4 and the
// other local file systems say "File name too long".
void requireNameWithinLimit(std::string_view name);

}  // namespace corvane::host
