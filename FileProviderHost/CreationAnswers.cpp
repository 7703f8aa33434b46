// Answers to the creation of a file made here that do not simply give it its identifier: one
// lost on its way back (the file may be on the server all the same), and one naming an item
// another file here already shows.
#include "FileProviderHost/FileOperations.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"

namespace corvane::host {

void FileOperations::settleLandedCreation(Inode file) {
    // One on its way is waited for by the hold the rename takes next, and settled under it.
    if (uploads_->running(file)) {
        return;
    }
    const UploadQueue::Hold hold = uploads_->hold(file);
    settleHeldCreation(file);
}

void FileOperations::settleHeldCreation(Inode file) {
    // Renamed here alone, what the creation left under the old name would stay on the server
    // beside the file, and come back as a second one.
    std::exception_ptr unsettled;
    if (!uploads_->settleFileCreation(file, unsettled)) {
        throw FileSystemError(
            errnoForExtensionError(unsettled),
            "settling the file's creation: " + fp::localizedDescription(unsettled));
    }
}

// The new file's creation came back as an item the change feed had already shown as a file of
// its own (a conflicted copy, named apart because another writer took the name). When that other
// file holds edits or handles it stays the item, and the new file, whose bytes the item holds,
// must not stay beside it without an identifier, hiding what has its name remotely.
void FileOperations::dropSecondShowing(const fp::ItemProperties& item, Inode inode) {
    const auto shown = replica_->itemByIdentifier(item.itemIdentifier.rawValue());
    const auto file = replica_->item(inode);
    // Refused for another reason (its folder is not known here, say): the file is the only
    // place it shows, and stays.
    if (!shown || shown->inode == inode || !file || file->identifier) {
        return;
    }
    // An open file goes at its last close unless written meanwhile, as any clean local file.
    removeClosedOrphan(*file);
    if (replica_->item(inode)) {
        return;
    }
    if (const auto folder = replica_->item(file->parent)) {
        relist(*folder);
    }
}

}  // namespace corvane::host
