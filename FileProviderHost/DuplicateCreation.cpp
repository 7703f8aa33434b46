// A new file whose creation came back as an item the change feed had already shown as a file
// of its own (a conflicted copy, named apart because another writer took the name): when that
// other file holds edits or handles it stays the item, and the new file, whose bytes the item
// holds, must not stay beside it without an identifier, hiding what has its name remotely.
#include "FileProviderHost/FileOperations.hpp"

namespace corvane::host {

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
