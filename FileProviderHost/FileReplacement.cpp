// A file renamed over another, as editors save: the new bytes take the old file's place as its
// new contents, never as a deletion of whatever the bucket holds under that name meanwhile.
#include "FileProviderHost/FileOperations.hpp"

namespace corvane::host {

bool FileOperations::replaceWithLocalFile(Inode source, const ReplicaItem& target) {
    if (target.isFolder || !target.identifier) {
        return false;
    }
    // A creation of the source in flight lands first; it then goes the way of any known file.
    const UploadQueue::Hold hold = uploads_->hold(source);
    const std::optional<ReplicaItem> current = replica_->item(source);
    if (!current || current->isFolder || current->identifier) {
        return false;
    }
    if (current->creationSent) {
        // Its answer was lost, here or in an earlier process: it may be on the server, and is
        // settled first, before anything of the target changes. It then goes as a known file.
        settleHeldCreation(source);
        return false;
    }
    return takePlaceOf(*current, target);
}

bool FileOperations::replaceWithCreatedFile(Inode source, const ReplicaItem& target) {
    if (target.isFolder || !target.identifier) {
        return false;
    }
    // Its bytes go up again as the target's: an uploaded file is evicted soon after.
    if (const auto evicted = replica_->item(source);
        evicted && evicted->identifier && !evicted->materialised) {
        fetcher_->ensure(*evicted, nullptr);
    }
    const UploadQueue::Hold hold = uploads_->hold(source);
    const std::optional<ReplicaItem> current = replica_->item(source);
    if (!current || current->isFolder || !current->identifier || !current->materialised) {
        return false;
    }
    if (!takePlaceOf(*current, target)) {
        return false;
    }
    removals_->wake();  // what its creation made goes
    return true;
}

bool FileOperations::takePlaceOf(const ReplicaItem& source, const ReplicaItem& target) {
    // Changes of the target not yet sent are replaced. Bytes of a cancelled upload that reached
    // the bucket are the extension's own write, which its conflict rule forgives.
    uploads_->cancelAndWait(target.inode);
    const std::optional<ReplicaItem> replaced = replica_->item(target.inode);
    if (!replaced) {
        return false;
    }
    keepForOpenHandles(*replaced);
    {
        std::lock_guard lock(treeMutex_);
        if (!replica_->replaceWithLocal(source.inode, target.inode)) {
            return false;
        }
    }
    notifyInode(target.inode);
    // Dirty now, if it was not: one still open goes at its last close.
    if (source.openCount == 0) {
        uploads_->schedule(source.inode);
    }
    return true;
}

}  // namespace corvane::host
