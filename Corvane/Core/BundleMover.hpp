// Moves a bundle folder to another path. A rename when both lie on one file system; otherwise a
// copy into a temporary name beside the target, a rename into place, then removal of the source,
// so the target is never seen half written. The updater's swap and its rollback go through it;
// tests replace it to make a move fail.
//
// Thread safety: no state; any thread.
#pragma once

#include <filesystem>

namespace corvane::app {

class BundleMover {
  public:
    virtual ~BundleMover() = default;
    // `to` must not exist. Throws platform::FileError; a failed move leaves `from` in place and
    // nothing at `to`.
    virtual void move(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};

class FileSystemBundleMover final : public BundleMover {
  public:
    void move(const std::filesystem::path& from, const std::filesystem::path& to) override;
};

}  // namespace corvane::app
