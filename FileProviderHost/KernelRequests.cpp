/*
 * Carries out the kernel-facing steps of rename, open and fsync without a mount. Rename flags
 * become what FileOperations takes, an open is checked against the attributes read just before it,
 * and syncing goes through a call that tests can swap.
 */
#include "FileProviderHost/KernelRequests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "FileProviderHost/NameLimit.hpp"

namespace corvane::host {
namespace {

std::mutex syncMutex;
SyncCall replacedSync;  // guarded by syncMutex

}  // namespace

void renameWithFlags(FileOperations& operations, Inode parent, const std::string& name,
                     Inode newParent, const std::string& newName, unsigned int flags) {
    // Checked before the names, so an exchange is refused with EINVAL whatever the names are.
    if (flags & RENAME_EXCHANGE) {
        throw FileSystemError(EINVAL, "exchanging names is not supported");
    }
    requireNameWithinLimit(name);
    requireNameWithinLimit(newName);
    operations.rename(parent, name, newParent, newName, (flags & RENAME_NOREPLACE) != 0);
}

FileOperations::Opened openForKernel(FileOperations& operations, Inode inode, bool truncate,
                                     bool readOnly, Interruption* interruption,
                                     const std::function<void(Inode)>& forgetAttributes) {
    if (truncate) {
        return {operations.open(inode, true, interruption), nullptr};
    }
    const Attributes told = operations.getattr(inode);
    FileOperations::Opened opened =
        readOnly ? operations.openToRead(inode, interruption)
                 : FileOperations::Opened{operations.open(inode, false, interruption), nullptr};
    try {
        const Attributes now = operations.getattr(inode);
        // For example, a file the kernel was told is 10 bytes long that the open brought back at
        // 4096 bytes has its attributes dropped, so the kernel does not stop reading at byte 10.
        if (now.size != told.size || now.modified != told.modified) {
            forgetAttributes(inode);
        }
    } catch (...) {
        // A failed second getattr must not leave the open behind: the stream is dropped and the
        // handle released before the error goes on.
        opened.stream.reset();
        operations.release(inode, false);
        throw;
    }
    return opened;
}

void setSyncCall(SyncCall call) {
    std::lock_guard lock(syncMutex);
    replacedSync = std::move(call);
}

int syncContents(int fd, bool dataOnly) {
    SyncCall call;
    {
        std::lock_guard lock(syncMutex);
        // Copied under the lock and called outside it, so a slow fsync holds no lock.
        call = replacedSync;
    }
    if (call) {
        return call(fd, dataOnly);
    }
    const int rc = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
    return rc == 0 ? 0 : errno;
}

}  // namespace corvane::host
