// Unpacks an update's zip archive into a folder of ours, refusing anything that could write
// outside it or plant something other than plain files and folders: absolute paths, ".."
// components, symbolic and hard links, devices. Set-id bits are dropped and owners are not
// restored. On failure the folder may hold part of the archive; the caller removes it.
//
// Thread safety: no shared state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace corvane::app {

class ArchiveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ArchiveLimits {
    // An application bundle is tens of megabytes; these keep a hostile archive from filling the
    // disk or the folder.
    std::int64_t maxTotalBytes = 2LL * 1024 * 1024 * 1024;
    std::size_t maxEntries = 100'000;
};

// `destination` must be an existing folder. Throws ArchiveError with the reason.
void extractZip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                const ArchiveLimits& limits = {});

}  // namespace corvane::app
