// Whole-file reads and atomic replacement of files, for the small configuration files and the
// fallback secret files.
//
// Thread safety: safe from any thread; concurrent writers of one path each leave a whole file
// (the last rename wins) and readers see either the old or the new file, never a mix.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::platform {

// The longest file name, in bytes, that the local file systems take (NAME_MAX): every name that
// becomes a folder entry (mount folders, replica items, notification files) is held to it.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Replaces `target` with `bytes`: a temporary file ".<name>.tmp-XXXXXX" is created with mode
// 0600 from the start in the same folder, written, flushed to disk, given `mode` and renamed over
// `target`. On any failure the temporary file is removed, `target` is left as it was, and
// FileError is thrown. Temporary files of `target` left by a writer that died are removed first
// (see removeStaleTemporaryFiles).
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         unsigned mode = 0600);

// Removes the temporary files that writeFileAtomically left for `target` when its process died
// mid-write; each is a full or partial copy of what was being written (for a secret file, the
// secret). Only names of exactly that form for exactly this target are touched, never another
// target's, and never one that a live writer still holds (writers keep a lock on their temporary
// file until it is renamed). Returns how many were removed; never throws.
int removeStaleTemporaryFiles(const std::filesystem::path& target) noexcept;

// Reads the whole file. Files larger than `maxBytes` are refused, so a stray huge file cannot
// exhaust memory. Throws FileError (no-such-file when it is missing).
std::string readWholeFile(const std::filesystem::path& path,
                          std::size_t maxBytes = 64 * 1024 * 1024);

}  // namespace corvane::platform
