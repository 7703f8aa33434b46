// Whether the replica's file system can hold a file of a given size, asked before a truncate
// fetches or marks anything.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <filesystem>

namespace corvane::host {

// Throws FileSystemError(EFBIG) when the file system of `folder` refuses a file of `size` bytes
// (ext4 ends at 16 TiB). Asked by growing an unnamed file there (O_TMPFILE): a sparse file costs
// no blocks and nothing is left behind. Where the file system cannot make unnamed files or the
// folder is missing, it answers nothing and the truncate itself finds out.
void requireSizeFits(const std::filesystem::path& folder, std::int64_t size);

}  // namespace corvane::host
