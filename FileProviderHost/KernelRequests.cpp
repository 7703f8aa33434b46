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
    if (flags & RENAME_EXCHANGE) {
        throw FileSystemError(EINVAL, "exchanging names is not supported");
    }
    requireNameWithinLimit(name);
    requireNameWithinLimit(newName);
    operations.rename(parent, name, newParent, newName, (flags & RENAME_NOREPLACE) != 0);
}

std::filesystem::path openForKernel(FileOperations& operations, Inode inode, bool truncate,
                                    Interruption* interruption,
                                    const std::function<void(Inode)>& forgetAttributes) {
    if (truncate) {
        return operations.open(inode, true, interruption);
    }
    const Attributes told = operations.getattr(inode);
    std::filesystem::path contents = operations.open(inode, false, interruption);
    try {
        const Attributes now = operations.getattr(inode);
        if (now.size != told.size || now.modified != told.modified) {
            forgetAttributes(inode);
        }
    } catch (...) {
        operations.release(inode, false);
        throw;
    }
    return contents;
}

void setSyncCall(SyncCall call) {
    std::lock_guard lock(syncMutex);
    replacedSync = std::move(call);
}

int syncContents(int fd, bool dataOnly) {
    SyncCall call;
    {
        std::lock_guard lock(syncMutex);
        call = replacedSync;
    }
    if (call) {
        return call(fd, dataOnly);
    }
    const int rc = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
    return rc == 0 ? 0 : errno;
}

}  // namespace corvane::host
