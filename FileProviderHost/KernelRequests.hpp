// The parts of the FUSE front end's answers that a test drives without the kernel, which deals
// with some requests itself before they reach us (a rename onto a taken name with
// RENAME_NOREPLACE never arrives from it) or cannot show where a call went (fsync).
//
// Thread safety: renameWithFlags as FileOperations; the sync call is set before the first mount
// and read by every request thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "FileProviderHost/FileOperations.hpp"

namespace corvane::host {

// A rename with the flags of renameat2: RENAME_EXCHANGE is refused (EINVAL, nothing changes),
// RENAME_NOREPLACE reaches the file operations, which then never replace. Throws
// FileSystemError as FileOperations::rename does.
void renameWithFlags(FileOperations& operations, Inode parent, const std::string& name,
                     Inode newParent, const std::string& newName, unsigned int flags);

// FileOperations::open for the kernel: when the open brought a version of another size or date
// than the one the kernel was told of moments before (at its lookup), `forgetAttributes` runs
// before this returns, so that the kernel asks for them again before it reads: it would read
// only up to the old size. Not when `truncate`: the kernel empties the file itself. A
// `readOnly` open may answer while the contents still arrive (FileOperations::openToRead).
FileOperations::Opened openForKernel(FileOperations& operations, Inode inode, bool truncate,
                                     bool readOnly, Interruption* interruption,
                                     const std::function<void(Inode)>& forgetAttributes);

// How an open handle's fsync (`dataOnly` false) or fdatasync reaches its contents file, open at
// `fd`: 0, or the errno the kernel is answered with.
using SyncCall = std::function<int(int fd, bool dataOnly)>;
// Replaces the sync call (empty: the real fsync and fdatasync again). For tests, before a mount.
void setSyncCall(SyncCall call);
int syncContents(int fd, bool dataOnly);

}  // namespace corvane::host
