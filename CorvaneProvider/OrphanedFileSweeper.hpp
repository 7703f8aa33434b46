// Removes, from one folder, the regular files not modified for a given age: the leftovers of
// requests that were cut short. Only the folder's immediate entries are looked at (hidden ones
// included); subfolders and symbolic links are left alone, and links are never followed.
//
// Thread safety: no state; any thread, also while other threads create files in the folder.
// There is no check whether a file is still open: an old open file is removed all the same.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "Platform/Date.hpp"

namespace corvane::OrphanedFileSweeper {

struct Result {
    std::int64_t removed = 0;  // files removed
    std::int64_t bytes = 0;    // sum of their sizes
    std::int64_t failed = 0;   // files old enough whose removal failed

    bool operator==(const Result&) const = default;
};

// Removes every regular file directly inside `directory` whose modification time lies strictly
// before `now` - `maxAgeSeconds`. A folder that cannot be listed gives all zeros; an entry whose
// properties cannot be read is skipped without counting. Never throws.
Result sweep(const std::filesystem::path& directory, double maxAgeSeconds,
             platform::Date now) noexcept;

namespace detail {
// The removal step, replaceable so that tests can make it fail: returns true when `file` was
// removed. (Folder permissions cannot make a removal fail for root.)
using RemoveFile = std::function<bool(const std::filesystem::path& file)>;
Result sweep(const std::filesystem::path& directory, double maxAgeSeconds, platform::Date now,
             const RemoveFile& remove) noexcept;
}  // namespace detail

}  // namespace corvane::OrphanedFileSweeper
