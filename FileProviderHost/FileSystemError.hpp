// The one error of the file operations: a failure the FUSE front end answers with an errno.
// Errors the extension answers with are mapped to an errno once, here.
//
// Thread safety: values and a pure function.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace corvane::host {

// A failed file operation: what() for the log, errnoValue() for the kernel.
class FileSystemError : public std::runtime_error {
  public:
    FileSystemError(int errnoValue, const std::string& what)
        : std::runtime_error(what), errno_(errnoValue) {}
    int errnoValue() const noexcept { return errno_; }

  private:
    int errno_;
};

// The errno for an error the extension answered with: 0 for none, EINTR for a cancellation, the
// closest errno for a FileProviderError or FileError, EIO for anything else.
int errnoForExtensionError(const std::exception_ptr& error);

// The errno for a failure of the replica's database with SQLite result code `code`: ENOSPC for
// a full disk, which passes once space is freed, EIO for anything else.
int errnoForDatabaseCode(int code);

}  // namespace corvane::host
