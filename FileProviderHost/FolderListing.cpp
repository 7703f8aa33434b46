// A folder's listing through the extension. It is asked for without the tree lock, so that a
// server slow to answer (or one that hangs until the listing times out) holds up no rename, no
// change from the feed and no listing of another folder; what it brings is applied under the
// lock, leaving alone what changed here while it was on its way (planListing).
#include <cerrno>

#include "FileProviderHost/FileOperations.hpp"
#include "FileProviderHost/detail/ExtensionAnswers.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"

namespace corvane::host {
namespace {

// Pages of one listing we follow before we call the listing broken.
constexpr int kMaxListingPages = 100000;

[[noreturn]] void failListing(const std::exception_ptr& error) {
    throw FileSystemError(errnoForExtensionError(error),
                          "listing a folder: " + fp::localizedDescription(error));
}

// Every child the extension lists in the folder `identifier`, page after page.
fp::ItemList listChildren(fp::ReplicatedExtension& extension, const std::string& identifier) {
    std::shared_ptr<fp::Enumerator> enumerator;
    try {
        enumerator = extension.enumerator(fp::ItemIdentifier(identifier), fp::Request{});
    } catch (...) {
        failListing(std::current_exception());
    }
    fp::ItemList items;
    fp::Page page = fp::Page::initialPageSortedByName();
    std::exception_ptr error;
    for (int pages = 0; pages < kMaxListingPages; ++pages) {
        auto collector = std::make_shared<detail::ListingCollector>();
        enumerator->enumerateItems(collector, page);
        auto result = collector->answer.wait();
        items.insert(items.end(), result.items.begin(), result.items.end());
        if (result.error) {
            error = result.error;
            break;
        }
        if (!result.next) {
            break;
        }
        page = std::move(*result.next);
    }
    enumerator->invalidate();
    if (error) {
        failListing(error);
    }
    return items;
}

}  // namespace

void FileOperations::ensureListed(const ReplicaItem& folder) {
    if (folder.listed || !folder.identifier) {
        return;
    }
    const auto fresh = replica_->item(folder.inode);
    if (!fresh || fresh->listed) {
        return;
    }
    // Inside a request: the kernel holds the folder, and has nothing of it cached to forget.
    listFolder(*fresh, false);
}

bool FileOperations::relistIfDue(const ReplicaItem& folder) {
    if (!folder.listed || !folder.identifier || !freshness_.due(folder.inode)) {
        return false;
    }
    return relister_->listAndWait(folder.inode, FolderFreshness::kLookWait);
}

void FileOperations::relistNow(Inode folder) {
    try {
        const auto fresh = replica_->item(folder);
        // Listed meanwhile, or no longer a folder the extension knows.
        if (!freshness_.due(folder) || !fresh || !fresh->identifier || !fresh->listed) {
            return;
        }
        const auto askedAt = freshness_.now();
        try {
            listFolder(*fresh, true);
        } catch (const FileSystemError& e) {
            // What the replica holds still answers; the next look after an interval tries
            // again, so that an outage does not hold every look for a listing's retries.
            freshness_.listed(folder, askedAt);
            if (e.errnoValue() != ENOENT) {
                throw;
            }
            // Removed elsewhere while the poll no longer watched it: it goes here too, but for
            // local work in it.
            std::lock_guard lock(treeMutex_);
            const auto now = replica_->item(folder);
            if (now && now->identifier == fresh->identifier) {
                removeDeleted(*now, true);
            }
            return;
        } catch (const std::exception&) {
            freshness_.listed(folder, askedAt);
            throw;
        }
        notifyInode(folder);
    } catch (const std::exception& e) {
        log_.info("Listing a folder again failed: %{public}s", std::string(e.what()));
    }
}

void FileOperations::listFolder(const ReplicaItem& folder, bool notify) {
    if (!folder.identifier) {
        return;  // kept after a remote deletion: only what is local is in it
    }
    const auto askedAt = freshness_.now();
    const ChildrenState before = stateOf(replica_->children(folder.inode));
    const fp::ItemList items = listChildren(*extension_, *folder.identifier);
    if (passHook_) {
        passHook_("list: answered");
    }
    std::lock_guard lock(treeMutex_);
    // Gone meanwhile, or made a local folder by a remote deletion: nothing of it to apply.
    const auto now = replica_->item(folder.inode);
    if (!now || now->identifier != folder.identifier) {
        return;
    }
    const ListingPlan plan = planListing(before, replica_->children(folder.inode), items);
    const auto applied = replica_->applyAll(plan.apply);
    for (std::size_t i = 0; i < plan.apply.size(); ++i) {
        afterApply(plan.apply[i], applied[i], notify);
    }
    // What the listing no longer holds went away while nobody watched; local changes stay.
    for (const ReplicaItem& child : plan.gone) {
        removeDeleted(child, notify);
    }
    replica_->setListed(folder.inode, true);
    freshness_.listed(folder.inode, askedAt);
}

void FileOperations::relist(const ReplicaItem& folder) {
    listFolder(folder, true);
    notifyInode(folder.inode);
}

}  // namespace corvane::host
