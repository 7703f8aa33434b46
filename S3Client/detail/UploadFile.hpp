// UploadFile is the one open descriptor through which an upload reads its file, from the size
// check to the last part. Every byte then comes from one file, also when an editor saves by
// renaming a new file over the path meanwhile, and checkUnchanged() tells before the upload is
// completed whether the path still names that file and nothing has written to it since.
//
// Thread safety: every member is const and may be called from any number of threads at once
// (reads are positioned; nothing moves a shared offset).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "Platform/Errors.hpp"

namespace corvane::detail {

class UploadFile {
  public:
    // Opens `path` for reading. Throws platform::FileError when it cannot be opened or its
    // attributes cannot be read, and FileError featureUnsupported when it is not a regular file:
    // a pipe or a device has no size to plan by and may never end.
    explicit UploadFile(std::filesystem::path path);
    ~UploadFile();
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    // The size when the file was opened.
    std::int64_t size() const { return static_cast<std::int64_t>(opened_.st_size); }

    // At most `length` bytes from byte `offset`: fewer only where the file ends, none past its
    // end. Throws platform::FileError when the file cannot be read.
    std::string read(std::int64_t offset, std::int64_t length) const;

    // Throws changedError() unless the path still names the opened file (device and inode) and
    // its size, modification time and change time (with nanoseconds) are those seen at opening.
    void checkUnchanged() const;

    // The error for a file that changed while it was being uploaded.
    platform::FileError changedError() const;

  private:
    // Constant after construction.
    std::filesystem::path path_;
    int fd_ = -1;
    struct stat opened_ {};
};

}  // namespace corvane::detail
