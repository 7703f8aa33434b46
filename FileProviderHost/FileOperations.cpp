#include "FileProviderHost/FileOperations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "FileProviderHost/SizeLimit.hpp"
#include "FileProviderHost/detail/ExtensionAnswers.hpp"
#include "FileProviderHost/detail/ItemDescription.hpp"
#include "Platform/Errors.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/SqliteError.hpp"
#include "Platform/Unicode.hpp"

namespace corvane::host {
namespace {

namespace code = fp::FileProviderErrorCode;

// The longest name in bytes, as statfs tells the kernel.
constexpr std::size_t kMaxNameBytes = platform::kMaxFileNameBytes;

using detail::Answer;
using detail::itemFrom;
using detail::propertiesOf;
using detail::WriteResult;

std::string describe(const std::exception_ptr& error) {
    return fp::localizedDescription(error);
}

[[noreturn]] void fail(int errnoValue, const std::string& what) {
    throw FileSystemError(errnoValue, what);
}

[[noreturn]] void failFromExtension(const std::exception_ptr& error, const std::string& what) {
    fail(errnoForExtensionError(error), what + ": " + describe(error));
}

// A name a new or renamed item may take: one that every mount can list again. The replica
// hides any other name, so an item under it would be uploaded and then never shown.
void requireUsableName(const std::string& name) {
    if (name.size() > kMaxNameBytes) {
        fail(ENAMETOOLONG, "the name is longer than " + std::to_string(kMaxNameBytes) + " bytes");
    }
    if (!isUsableName(name)) {
        fail(EINVAL, "the name cannot be an item's name");
    }
    // Keys are UTF-8: other bytes would reach the bucket changed, under a name nobody gave.
    if (!platform::isValidUtf8(name)) {
        fail(EILSEQ, "the name is not UTF-8");
    }
}

// Sends one createItem or modifyItem through `send`, which hands the extension the completion
// it is given, and waits for the answer: the item as it now is, which the extension must give.
template <typename Send>
fp::ItemProperties writeThroughExtension(const std::string& what, Send&& send) {
    Answer<WriteResult> answer;
    send(detail::completionInto(answer));
    const WriteResult result = answer.wait();
    if (result.error) {
        failFromExtension(result.error, what);
    }
    if (!result.item) {
        fail(EIO, what + ": the extension answered without an item");
    }
    return fp::ItemProperties::of(*result.item);
}

// Contents only the extension can give: a local item it never created has none to fetch.
void requireFetchable(const ReplicaItem& item) {
    if (!item.identifier) {
        fail(EIO, "a local file without contents");
    }
}

}  // namespace

// ---- FileOperations ----

FileOperations::FileOperations(std::shared_ptr<fp::ReplicatedExtension> extension,
                               std::shared_ptr<Replica> replica, const platform::Clock* clock,
                               platform::Sleeper* sleeper, std::chrono::milliseconds settleDelay)
    : extension_(std::move(extension)),
      replica_(std::move(replica)),
      clock_(clock),
      freshness_(clock) {
    UploadQueue::Callbacks callbacks;
    callbacks.applyUploaded = [this](const fp::ItemProperties& item, Inode inode) {
        // Created under another name than its own, the item may have come with the changes
        // before this answer, and been shown as a file of its own: it is this one.
        if (const auto shown = replica_->itemByIdentifier(item.itemIdentifier.rawValue());
            shown && shown->inode != inode && !shown->dirty && shown->openCount == 0) {
            {
                std::lock_guard lock(treeMutex_);
                replica_->removeTree(shown->inode);
            }
            notifyEntry(shown->parent, shown->name);
            notifyInode(shown->inode);
        }
        const auto applied = replica_->apply(item, inode, Replica::Source::upload);
        afterApply(item, applied, true);
        // Created under another name (its own was taken remotely): the item that has that name
        // was kept out of the folder while this one held it, and is listed now.
        if (applied && applied->oldParent) {
            if (const auto folder = replica_->item(*applied->oldParent)) {
                relist(*folder);
            }
        }
    };
    callbacks.contentsReplaced = [this](Inode inode) {
        // The next open fetches the bytes the item now describes; an open file keeps its bytes
        // until its last close, as after a remote change.
        std::lock_guard lock(openMutex_);
        const auto now = replica_->item(inode);
        if (now && now->openCount == 0) {
            replica_->setMaterialised(inode, false);
            notifyInode(inode);
        } else if (now) {
            replica_->setStale(inode);
        }
    };
    callbacks.itemGone = [this](Inode inode, const std::optional<std::string>& sent) {
        return makeGoneItemsLocal(inode, sent);
    };
    callbacks.createdAsAnother = [this](const fp::ItemProperties& item, Inode inode) {
        dropSecondShowing(item, inode);
    };
    uploads_ = std::make_unique<UploadQueue>(extension_, replica_, std::move(callbacks), sleeper,
                                             clock, UploadQueue::LimitSource{}, settleDelay);
    ContentFetcher::Callbacks fetched;
    fetched.applyFetched = [this](const fp::ItemProperties& item, Inode inode) {
        applyAndNotify(item, inode, false);
    };
    fetched.forgetAttributes = [this](Inode inode) {
        std::lock_guard lock(notifierMutex_);
        if (notifier_) {
            notifier_->forgetAttributes(inode);
        }
    };
    fetched.underTree = [this](const std::function<void()>& work) {
        std::lock_guard lock(treeMutex_);
        work();
    };
    fetcher_ = std::make_unique<ContentFetcher>(extension_, replica_, std::move(fetched));
    relister_ = std::make_unique<FolderRelister>([this](Inode folder) { relistNow(folder); });
    uploads_->setRemovalAnswered([this] { removals_->wake(); });
    removals_ = std::make_unique<RemovalSettler>(extension_, replica_, *uploads_, sleeper);
    ChangeFeed::Target& target = *this;
    changes_ = std::make_unique<ChangeFeed>(extension_, replica_, target);
    replica_->setWritableAgainHandler([this] { changes_->requestUploadRetry(); });
}

FileOperations::~FileOperations() {
    relister_->stop();
    replica_->setWritableAgainHandler(nullptr);
    changes_->stop();
    // Their answers use this object.
    fetcher_->stop();
    // Its callbacks use this object: it goes first. The removals use it, and it wakes them.
    removals_->stop();
    uploads_.reset();
    removals_.reset();
    for (const auto& [inode, kept] : unlinked_) {
        ::close(kept.fd);
    }
}

void FileOperations::setKernelNotifier(KernelNotifier* notifier) {
    // Upload workers outlive the mount: its file system may go once this returns.
    std::lock_guard lock(notifierMutex_);
    notifier_ = notifier;
}

void FileOperations::setFolderClock(const platform::Clock* clock) {
    freshness_.setClock(clock);
}

void FileOperations::setPassHook(std::function<void(std::string_view point)> hook) {
    uploads_->setPassHook(hook);
    passHook_ = std::move(hook);
}

void FileOperations::start() {
    if (!replica_->anchor()) {
        try {
            changes_->storeCurrentAnchor();
        } catch (...) {
            log_.error("No change feed at start: %{public}s", describe(std::current_exception()));
        }
    }
    removals_->start();
    uploads_->scheduleLeftovers();
    // What changed while no process of this domain ran.
    requestSync();
}

ReplicaItem FileOperations::require(Inode inode) {
    auto item = replica_->item(inode);
    if (!item) {
        fail(ENOENT, "no item with inode " + std::to_string(inode));
    }
    return *item;
}

ReplicaItem FileOperations::requireChild(Inode parent, const std::string& name) {
    const ReplicaItem folder = require(parent);
    if (!folder.isFolder) {
        fail(ENOTDIR, "not a folder");
    }
    ensureListed(folder);
    auto item = replica_->child(parent, name);
    // A name it does not show may have come elsewhere since the folder was last listed.
    if (!item && relistIfDue(folder)) {
        item = replica_->child(parent, name);
    }
    if (!item) {
        fail(ENOENT, "no such name");
    }
    return *item;
}

Attributes FileOperations::attributesOf(const ReplicaItem& item) {
    Attributes a;
    a.inode = item.inode;
    a.isFolder = item.isFolder;
    a.size = item.size;
    if (item.materialised && !item.isFolder) {
        struct stat st {};
        if (::stat(replica_->contentsPath(item.inode).c_str(), &st) == 0) {
            a.size = st.st_size;
        }
    }
    a.modified = item.modified.value_or(platform::Date());
    a.created = item.created.value_or(a.modified);
    return a;
}

Attributes FileOperations::lookup(Inode parent, const std::string& name) {
    return attributesOf(requireChild(parent, name));
}

Attributes FileOperations::getattr(Inode inode) {
    if (const auto item = replica_->item(inode)) {
        return attributesOf(*item);
    }
    std::lock_guard lock(unlinkedMutex_);
    const auto kept = unlinked_.find(inode);
    if (kept == unlinked_.end()) {
        fail(ENOENT, "no item with inode " + std::to_string(inode));
    }
    Attributes a = kept->second.attributes;
    struct stat st {};
    if (::fstat(kept->second.fd, &st) == 0) {
        a.size = st.st_size;
    }
    return a;
}

std::vector<DirectoryEntry> FileOperations::readdir(Inode folderInode) {
    const ReplicaItem folder = require(folderInode);
    if (!folder.isFolder) {
        fail(ENOTDIR, "not a folder");
    }
    ensureListed(folder);
    if (relistIfDue(folder) && !replica_->item(folderInode)) {
        fail(ENOENT, "the folder was removed remotely");
    }
    std::vector<DirectoryEntry> entries;
    for (const ReplicaItem& child : replica_->children(folderInode)) {
        entries.push_back(entryOf(child));
    }
    return entries;
}

std::uint64_t FileOperations::listingVersion() const {
    return replica_->listingVersion();
}

std::optional<DirectoryEntry> FileOperations::currentEntry(Inode folder, const std::string& name) {
    const auto child = replica_->child(folder, name);
    if (!child) {
        return std::nullopt;
    }
    return entryOf(*child);
}

DirectoryEntry FileOperations::entryOf(const ReplicaItem& child) {
    return DirectoryEntry{
        child.inode, child.name, child.isFolder, attributesOf(child),
        child.isFolder ? std::filesystem::path() : replica_->contentsPath(child.inode)};
}

std::filesystem::path FileOperations::open(Inode inode, bool truncate, Interruption* interruption) {
    return openContents(inode, truncate, interruption, false).contents;
}

FileOperations::Opened FileOperations::openToRead(Inode inode, Interruption* interruption) {
    return openContents(inode, false, interruption, true);
}

FileOperations::Opened FileOperations::openContents(Inode inode, bool truncate,
                                                    Interruption* interruption, bool streamOk) {
    ReplicaItem item = require(inode);
    if (item.isFolder) {
        fail(EISDIR, "a folder");
    }
    {
        std::lock_guard lock(openMutex_);
        replica_->addOpen(inode, 1);
    }
    try {
        item = require(inode);
        const std::filesystem::path path = replica_->contentsPath(inode);
        if (truncate) {
            {
                std::lock_guard lock(datedMutex_);
                datedSinceWrite_.erase(inode);
            }
            // Emptied, so a snapshot sharing the file keeps it and the contents start anew.
            uploads_->unshare(inode, false);
            // A fetch landing later keeps its bytes out of the emptied file.
            fetcher_->changeContents([&] {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd < 0) {
                    fail(EIO, "emptying contents");
                }
                ::close(fd);
                if (passHook_) {
                    passHook_("open: emptied");
                }
                replica_->setMaterialised(inode, true);
            });
            noteWritten(inode);
        } else if (!item.materialised) {
            requireFetchable(item);
            if (auto stream = fetcher_->ensure(item, interruption, streamOk)) {
                replica_->setLastUsed(inode, clock_->wallNow());
                return Opened{path, std::move(stream)};
            }
        } else {
            // The bytes here are an older version, kept for the handles that have them open: a
            // reader's open reads the version the replica holds from a fetch of its own. An
            // open that may write keeps the bytes here, as the older handles do.
            if (streamOk && item.stale && !item.dirty && item.identifier) {
                if (auto stream = fetcher_->streamOverStale(item, interruption)) {
                    replica_->setLastUsed(inode, clock_->wallNow());
                    return Opened{path, std::move(stream)};
                }
            }
            // Also for reading: a writer that comes later gives the contents a new file, and a
            // reader left on the snapshot's would not see its writes.
            uploads_->unshare(inode);
        }
        replica_->setLastUsed(inode, clock_->wallNow());
        return Opened{path, nullptr};
    } catch (...) {
        std::lock_guard lock(openMutex_);
        replica_->addOpen(inode, -1);
        throw;
    }
}

void FileOperations::noteWritten(Inode inode) {
    uploads_->noteWritten(inode);
    std::lock_guard lock(datedMutex_);
    datedSinceWrite_.erase(inode);
}

void FileOperations::release(Inode inode, bool wrote) {
    int stillOpen = 0;
    {
        std::lock_guard lock(openMutex_);
        stillOpen = replica_->addOpen(inode, -1);
    }
    auto item = replica_->item(inode);
    if (!item) {
        std::lock_guard lock(unlinkedMutex_);
        const auto kept = unlinked_.find(inode);
        if (kept != unlinked_.end() && --kept->second.openCount <= 0) {
            ::close(kept->second.fd);
            unlinked_.erase(kept);
        }
        return;
    }
    bool dated = false;
    {
        std::lock_guard lock(datedMutex_);
        dated = datedSinceWrite_.contains(inode);
        if (stillOpen == 0) {
            datedSinceWrite_.erase(inode);
        }
    }
    if (wrote) {
        // On a full disk the close still counts and the upload still goes: it reads the size
        // from its snapshot, and only the date it carries is the one stored before.
        try {
            if (!dated) {
                replica_->setModified(inode, clock_->wallNow());
            }
            struct stat st {};
            if (::stat(replica_->contentsPath(inode).c_str(), &st) == 0) {
                replica_->setSize(inode, st.st_size);
            }
        } catch (const platform::DatabaseError& e) {
            log_.error("A closed file's date and size were not stored: %{public}s",
                       std::string(e.what()));
        }
    }
    if (stillOpen > 0) {
        return;
    }
    if (item->dirty) {
        uploads_->schedule(inode);
        return;
    }
    if (!item->identifier) {
        // Clean and never acknowledged by the extension: kept after a remote deletion only
        // while it was open.
        removeClosedOrphan(*item);
        return;
    }
    // A remote change came while the file was open; the next open fetches it. Decided under the
    // open lock, so that an open that came in between keeps the bytes it was given.
    std::lock_guard lock(openMutex_);
    const auto now = replica_->item(inode);
    if (now && now->stale && !now->dirty && now->openCount == 0) {
        replica_->setMaterialised(inode, false);
        notifyInode(inode);
    }
}

std::pair<Attributes, std::filesystem::path> FileOperations::create(Inode parent,
                                                                    const std::string& name) {
    const ReplicaItem folder = require(parent);
    if (!folder.isFolder) {
        fail(ENOTDIR, "not a folder");
    }
    requireUsableName(name);
    ensureListed(folder);
    const auto inode = replica_->insertLocal(parent, name, false, clock_->wallNow());
    if (!inode) {
        fail(EEXIST, "the name is taken");
    }
    const std::filesystem::path path = replica_->contentsPath(*inode);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        replica_->removeTree(*inode);
        fail(EIO, "creating contents");
    }
    ::close(fd);
    {
        std::lock_guard lock(openMutex_);
        replica_->addOpen(*inode, 1);
    }
    // Dirty from insertLocal on, in the same transaction: it goes up even on a full disk.
    return {attributesOf(require(*inode)), path};
}

Attributes FileOperations::mkdir(Inode parent, const std::string& name) {
    const ReplicaItem folder = require(parent);
    if (!folder.isFolder) {
        fail(ENOTDIR, "not a folder");
    }
    requireUsableName(name);
    ensureListed(folder);
    // Made here and created in the upload queue's turn, as a new file is, and kept in the
    // replica until then: a tree unpacked or cloned here does not wait for the server folder by
    // folder, and a folder renamed or removed before its turn costs nothing remotely.
    const auto inode = replica_->insertLocal(parent, name, true, clock_->wallNow());
    if (!inode) {
        fail(EEXIST, "the name is taken");
    }
    // All it holds is what is made here.
    freshness_.listed(*inode, freshness_.now());
    uploads_->schedule(*inode);
    return attributesOf(require(*inode));
}

bool FileOperations::removeRemote(const ReplicaItem& item) {
    // A creation that may have reached the server is settled later, not waited for here.
    if (!item.identifier && uploads_->deferRemoval(item.inode)) {
        removals_->wake();
        return true;
    }
    if (item.identifier) {
        uploads_->cancelAndWait(item.inode);  // of no use any more
    }
    std::optional<ReplicaItem> fresh;
    {
        // A creation under way may have put its bytes on the server already; cancelled, it
        // would leave them there without an item to delete. It lands first, and goes below.
        // One that has not started costs nothing: it leaves the queue.
        const UploadQueue::Hold hold = uploads_->hold(item.inode);
        // One that was sent and failed may have landed: it is sent again, and goes below.
        std::exception_ptr unsettled;
        if (!uploads_->settleFileCreation(item.inode, unsettled)) {
            failFromExtension(unsettled, "settling the file's creation");
        }
        fresh = replica_->item(item.inode);
        uploads_->cancelAndWait(item.inode);
    }
    if (!fresh || !fresh->identifier) {
        return true;
    }
    Answer<std::exception_ptr> answer;
    extension_->deleteItem(fp::ItemIdentifier(*fresh->identifier),
                           fresh->uploadBase().value_or(fp::ItemVersion{}),
                           fp::DeleteItemOptions::none, fp::Request{},
                           [&answer](std::exception_ptr error) { answer.set(error); });
    const std::exception_ptr error = answer.wait();
    if (fp::isFileProviderError(error, code::deletionRejected)) {
        return false;
    }
    // Gone already is what we asked for.
    if (error && !fp::isFileProviderError(error, code::noSuchItem)) {
        failFromExtension(error, "deleting");
    }
    return true;
}

void FileOperations::unlink(Inode parent, const std::string& name) {
    const ReplicaItem item = requireChild(parent, name);
    if (item.isFolder) {
        fail(EISDIR, "a folder");
    }
    const bool removed = removeRemote(item);
    removeLocal(item);
    if (!removed) {
        requestSync();  // the newer version shows in its place
    }
}

void FileOperations::removeLocal(const ReplicaItem& item) {
    keepForOpenHandles(item);
    replica_->removeTree(item.inode);
}

void FileOperations::keepForOpenHandles(const ReplicaItem& item) {
    {
        std::lock_guard lock(openMutex_);
        const auto fresh = replica_->item(item.inode);
        if (fresh && !fresh->isFolder && fresh->openCount > 0) {
            Unlinked kept;
            kept.attributes = attributesOf(*fresh);
            kept.attributes.unlinked = true;
            kept.openCount = fresh->openCount;
            // Writable: setattr through a handle truncates the kept bytes.
            kept.fd = ::open(replica_->contentsPath(item.inode).c_str(), O_RDWR | O_CLOEXEC);
            std::lock_guard keptLock(unlinkedMutex_);
            unlinked_[item.inode] = kept;
        }
    }
}

void FileOperations::rmdir(Inode parent, const std::string& name) {
    const ReplicaItem item = requireChild(parent, name);
    if (!item.isFolder) {
        fail(ENOTDIR, "not a folder");
    }
    ensureListed(item);
    if (!replica_->children(item.inode).empty()) {
        fail(ENOTEMPTY, "the folder is not empty");
    }
    // A creation that may have reached the server is settled first: the removal deletes what
    // it made, which would come back otherwise. Later, when that would wait for the server.
    if (uploads_->deferRemoval(item.inode)) {
        replica_->removeTree(item.inode);
        removals_->wake();
        return;
    }
    std::exception_ptr unsettled;
    const auto settled = uploads_->settleCreation(item.inode, unsettled);
    if (!settled) {
        failFromExtension(unsettled, "settling the folder's creation");
    }
    removeRemote(item);
    replica_->removeTree(item.inode);
}

void FileOperations::rename(Inode parent, const std::string& name, Inode newParent,
                            const std::string& newName, bool noReplace) {
    const ReplicaItem source = requireChild(parent, name);
    ReplicaItem destination = require(newParent);
    if (!destination.isFolder) {
        fail(ENOTDIR, "the target is not a folder");
    }
    requireUsableName(newName);
    ensureListed(destination);
    if (source.isFolder) {
        // A folder cannot go inside itself.
        for (auto up = std::optional(destination); up && up->inode != kRootInode;
             up = replica_->item(up->parent)) {
            if (up->inode == source.inode) {
                fail(EINVAL, "a folder cannot move into itself");
            }
        }
    }
    if (!source.isFolder) {
        settleLandedCreation(source.inode);
    }
    if (const auto target = replica_->child(newParent, newName)) {
        if (target->inode == source.inode) {
            return;
        }
        // A name a refused rename just found taken: programs such as mv try the move again as
        // one that replaces as soon as they see the name, and the other writer's file would go
        // without anybody having looked at it.
        if (noReplace || freshness_.foundTakenLately(newParent, newName)) {
            fail(EEXIST, "the name is taken");
        }
        if (target->isFolder != source.isFolder) {
            fail(target->isFolder ? EISDIR : ENOTDIR, "replacing another kind of item");
        }
        if (target->isFolder) {
            ensureListed(*target);
            if (!replica_->children(target->inode).empty()) {
                fail(ENOTEMPTY, "the folder is not empty");
            }
        }
        if (!source.isFolder && replaceWithLocalFile(source.inode, *target)) {
            notifyEntry(newParent, newName);
            return;
        }
        // The name is only free once the extension acknowledged the deletion of its holder.
        if (!removeRemote(*target)) {
            // Saved elsewhere since the version read here: the renamed bytes go up over that
            // version instead, which keeps both saves, as for a source not created yet.
            if (!source.isFolder && replaceWithCreatedFile(source.inode, *target)) {
                notifyEntry(newParent, newName);
                return;
            }
            requestSync();
            fail(EIO, "the file being replaced was changed elsewhere; it stays");
        }
        removeLocal(*target);
        notifyEntry(newParent, newName);
    }
    // A creation or upload in flight carries the old name; let it land first. One that has not
    // started reads the new name when it does: a file the extension does not know yet is only
    // renamed here, and goes up once, under its last name.
    const UploadQueue::Hold hold = uploads_->hold(source.inode);
    if (!source.isFolder) {
        settleHeldCreation(source.inode);  // the creation waited for may have lost its answer
    }
    // A folder made here may be created right now by an upload below it, under the name it
    // has: it is renamed here alone only while no creation can run.
    std::unique_lock<std::mutex> creations;
    if (source.isFolder) {
        creations = uploads_->holdFolderCreations();
    }
    ReplicaItem current = require(source.inode);
    if (passHook_) {
        passHook_("rename: read");
    }
    if (!current.identifier) {
        if (replica_->renameLocal(current.inode, newParent, newName)) {
            return;
        }
        // Taken over by a remote folder of its name meanwhile: it moves as that folder.
        current = require(source.inode);
    }
    if (creations) {
        creations.unlock();
    }
    if (!destination.identifier) {
        // An item the extension knows can only move into a folder it knows: this one goes up
        // now, not in its turn.
        if (!uploads_->createFolder(newParent)) {
            fail(EIO, "the target folder could not be created");
        }
        destination = require(newParent);
    }
    fp::ItemProperties changed = propertiesOf(current, *destination.identifier);
    changed.filename = newName;
    fp::ItemProperties renamed;
    try {
        renamed = writeThroughExtension("renaming", [&](fp::WriteCompletion completion) {
            extension_->modifyItem(itemFrom(changed), current.version.value_or(fp::ItemVersion{}),
                                   fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier,
                                   std::nullopt, fp::ModifyItemOptions::none, fp::Request{},
                                   std::move(completion));
        });
    } catch (const FileSystemError& error) {
        // The name is taken by something another writer put there: listed before the refusal
        // is answered, so that it shows at once.
        if (error.errnoValue() == EEXIST) {
            try {
                relist(destination);
                freshness_.foundTaken(newParent, newName);
            } catch (const std::exception& e) {
                log_.info("Listing a folder again failed: %{public}s", std::string(e.what()));
            }
        }
        throw;
    }
    {
        std::lock_guard lock(treeMutex_);
        replica_->rename(current.inode, newParent, newName);
    }
    applyAndNotify(renamed, current.inode, false);
}

Attributes FileOperations::setModified(Inode inode, platform::Date modified) {
    if (const auto kept = changeUnlinked(inode, std::nullopt, modified)) {
        return *kept;
    }
    // As a rename: a file the extension does not know yet takes the date here, and its creation
    // carries it.
    const UploadQueue::Hold hold = uploads_->hold(inode);
    const ReplicaItem item = require(inode);
    replica_->setModified(inode, modified);
    if (item.openCount > 0) {
        std::lock_guard lock(datedMutex_);
        datedSinceWrite_.insert(inode);
    }
    if (!item.identifier || inode == kRootInode) {
        return attributesOf(require(inode));
    }
    const ReplicaItem parent = require(item.parent);
    fp::ItemProperties changed = propertiesOf(item, parent.identifier.value_or(std::string()));
    changed.contentModificationDate = modified;
    const fp::ItemProperties dated =
        writeThroughExtension("setting the modification date", [&](fp::WriteCompletion completion) {
            extension_->modifyItem(itemFrom(changed), item.version.value_or(fp::ItemVersion{}),
                                   fp::ItemFields::contentModificationDate, std::nullopt,
                                   fp::ModifyItemOptions::none, fp::Request{},
                                   std::move(completion));
        });
    applyAndNotify(dated, inode, false);
    replica_->setModified(inode, modified);
    return attributesOf(require(inode));
}

Attributes FileOperations::truncate(Inode inode, std::int64_t size) {
    if (const auto kept = changeUnlinked(inode, size, std::nullopt)) {
        return *kept;
    }
    ReplicaItem item = require(inode);
    if (item.isFolder) {
        fail(EISDIR, "a folder");
    }
    if (size > item.size) {
        // Before the fetch and the mark for upload: a size the disk refuses changes nothing.
        requireSizeFits(replica_->contentsPath(inode).parent_path(), size);
    }
    if (!item.materialised && size != 0) {
        requireFetchable(item);
        fetcher_->ensure(item, nullptr);
    }
    // Marked for upload before the bytes change: when the mark cannot be stored (a full disk)
    // they stay as they were.
    noteWritten(inode);
    const std::filesystem::path path = replica_->contentsPath(inode);
    bool truncated = false;
    // As an emptying open: a fetch landing later keeps its bytes out.
    fetcher_->changeContents([&] {
        uploads_->writeUnshared(inode, [&] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            truncated = fd >= 0 && ::ftruncate(fd, size) == 0;
            if (fd >= 0) {
                ::close(fd);
            }
        });
        if (!truncated) {
            fail(EIO, "truncating contents");
        }
        replica_->setMaterialised(inode, true);
    });
    replica_->setSize(inode, size);
    replica_->setModified(inode, clock_->wallNow());
    if (require(inode).openCount == 0) {
        uploads_->schedule(inode);
    }
    return attributesOf(require(inode));
}

std::optional<Attributes> FileOperations::changeUnlinked(Inode inode,
                                                         std::optional<std::int64_t> size,
                                                         std::optional<platform::Date> modified) {
    if (replica_->item(inode)) {
        return std::nullopt;
    }
    std::lock_guard lock(unlinkedMutex_);
    const auto kept = unlinked_.find(inode);
    if (kept == unlinked_.end()) {
        return std::nullopt;
    }
    Unlinked& file = kept->second;
    if (size) {
        if (::ftruncate(file.fd, *size) != 0) {
            const int error = errno;
            fail(error, std::string("truncating an unlinked file: ") + std::strerror(error));
        }
        file.attributes.modified = clock_->wallNow();
    }
    if (modified) {
        file.attributes.modified = *modified;
    }
    Attributes a = file.attributes;
    struct stat st {};
    if (::fstat(file.fd, &st) == 0) {
        a.size = st.st_size;
    }
    return a;
}

bool FileOperations::waitForUploads(std::chrono::milliseconds limit) {
    // A settled removal lets a new item of its name go.
    return uploads_->waitForAll(limit) && removals_->waitQuiet(limit) &&
           uploads_->waitForAll(limit);
}

// ---- changes ----

void FileOperations::logRefusedName(const fp::ItemProperties& item) {
    std::lock_guard lock(refusedMutex_);
    if (refusedNames_.insert(item.itemIdentifier.rawValue()).second) {
        log_.error(
            "Item %{public}s is not shown: its name %s cannot be a local name, or another "
            "item holds it",
            item.itemIdentifier.rawValue(), item.filename);
    }
}

void FileOperations::applyAndNotify(const fp::ItemProperties& item, std::optional<Inode> localInode,
                                    bool notify) {
    afterApply(item, replica_->apply(item, localInode), notify);
}

void FileOperations::afterApply(const fp::ItemProperties& item,
                                const std::optional<Replica::Applied>& applied, bool notify) {
    if (!applied) {
        if (replica_->itemByIdentifier(item.parentItemIdentifier.rawValue())) {
            logRefusedName(item);
        }
        return;
    }
    if (!notify) {
        return;
    }
    if (applied->oldParent && applied->oldName) {
        notifyEntry(*applied->oldParent, *applied->oldName);
    }
    if (applied->inserted || applied->oldParent) {
        if (const auto parent = replica_->item(applied->inode)) {
            notifyEntry(parent->parent, parent->name);
        }
    }
    if (!applied->inserted) {
        notifyInode(applied->inode);
    }
}

void FileOperations::notifyEntry(Inode parent, const std::string& name) {
    std::lock_guard lock(notifierMutex_);
    if (notifier_) {
        notifier_->invalidateEntry(parent, name);
    }
}

void FileOperations::notifyInode(Inode inode) {
    std::lock_guard lock(notifierMutex_);
    if (notifier_) {
        notifier_->invalidateInode(inode);
    }
}

void FileOperations::retryUploads() {
    // A file still open goes at its last close, as always.
    try {
        for (const ReplicaItem& item : replica_->dirtyItems()) {
            if (item.openCount == 0) {
                uploads_->schedule(item.inode);
            }
        }
    } catch (const std::exception& e) {
        log_.error("Uploads waiting for space stay waiting: %{public}s", std::string(e.what()));
    }
}

void FileOperations::requestSync() {
    changes_->requestSync();
}

void FileOperations::syncChanges() {
    changes_->syncChanges();
}

void FileOperations::applyChanges(const std::vector<fp::ItemIdentifier>& deleted,
                                  const fp::ItemList& updated) {
    std::lock_guard lock(treeMutex_);
    // Deletions first: a name freed in this round may be taken by an update of it.
    for (const auto& identifier : deleted) {
        const auto gone = replica_->itemByIdentifier(identifier.rawValue());
        if (!gone || gone->inode == kRootInode) {
            continue;
        }
        removeDeleted(*gone, true);
    }
    for (const auto& item : updated) {
        applyAndNotify(fp::ItemProperties::of(*item), std::nullopt, true);
    }
}

void FileOperations::removeDeleted(const ReplicaItem& item, bool notify) {
    const std::vector<ReplicaItem> removed = replica_->removeTreeKeepingLocalWork(item.inode);
    if (removed.empty() || removed.front().inode != item.inode) {
        log_.notice("A deleted item holds local changes or open files, which stay");
    }
    if (!notify) {
        return;
    }
    for (const ReplicaItem& each : removed) {
        notifyEntry(each.parent, each.name);
        notifyInode(each.inode);
    }
}

bool FileOperations::existsRemotely(const std::string& identifier) {
    Answer<std::exception_ptr> answer;
    extension_->item(fp::ItemIdentifier(identifier), fp::Request{},
                     [&answer](std::shared_ptr<const fp::Item>, std::exception_ptr error) {
                         answer.set(error);
                     });
    return !fp::isFileProviderError(answer.wait(), code::noSuchItem);
}

bool FileOperations::makeGoneItemsLocal(Inode inode,
                                        const std::optional<std::string>& sentIdentifier) {
    // Deeper than any path the kernel can hand us: a loop in the replica ends here.
    constexpr int kMaxDepth = 4096;
    std::lock_guard lock(treeMutex_);
    const auto file = replica_->item(inode);
    if (!file) {
        return false;
    }
    std::vector<ReplicaItem> path{*file};
    while (path.back().inode != kRootInode && path.size() <= kMaxDepth) {
        const auto up = replica_->item(path.back().parent);
        if (!up || up->inode == kRootInode) {
            break;
        }
        path.push_back(*up);
    }
    // Outermost first: below a deleted folder everything is gone with it.
    for (auto each = path.rbegin(); each != path.rend(); ++each) {
        if (each->identifier && !existsRemotely(*each->identifier)) {
            log_.notice("An upload found its item deleted remotely; it is created again");
            removeDeleted(*each, true);
            return true;
        }
    }
    // The change feed may have made it local while the upload ran.
    const auto now = replica_->item(inode);
    return now && now->identifier != sentIdentifier;
}

void FileOperations::removeClosedOrphan(const ReplicaItem& item) {
    {
        // Under the open lock: an open that came in between keeps the file.
        std::lock_guard lock(openMutex_);
        const auto now = replica_->item(item.inode);
        if (!now || now->identifier || now->dirty || now->openCount > 0) {
            return;
        }
        replica_->removeTree(item.inode);
    }
    notifyEntry(item.parent, item.name);
    notifyInode(item.inode);
    std::lock_guard lock(treeMutex_);
    Inode folder = item.parent;
    for (int depth = 0; depth < 4096 && folder != kRootInode; ++depth) {
        const auto kept = replica_->item(folder);
        if (!kept || !replica_->removeEmptyLocalFolder(folder)) {
            break;
        }
        notifyEntry(kept->parent, kept->name);
        notifyInode(kept->inode);
        folder = kept->parent;
    }
}

// ---- eviction ----

std::exception_ptr FileOperations::evict(const std::string& identifier) {
    try {
        return evictOrThrow(identifier);
    } catch (const platform::DatabaseError& e) {
        // A full disk: the caller tries again later, as after any refusal.
        return std::make_exception_ptr(
            FileSystemError(errnoForDatabaseCode(e.code()), std::string("evicting: ") + e.what()));
    }
}

std::exception_ptr FileOperations::evictOrThrow(const std::string& identifier) {
    std::lock_guard lock(openMutex_);
    const auto item = replica_->itemByIdentifier(identifier);
    if (!item) {
        return std::make_exception_ptr(fp::FileProviderError(code::noSuchItem));
    }
    if (item->isFolder) {
        return std::make_exception_ptr(fp::FileProviderError(code::nonEvictable));
    }
    if (item->openCount > 0) {
        return std::make_exception_ptr(fp::FileProviderError(code::nonEvictable));
    }
    if (item->dirty || uploads_->running(item->inode)) {
        return std::make_exception_ptr(fp::FileProviderError(code::unsyncedEdits));
    }
    if (passHook_) {
        passHook_("evict: decided");
    }
    if (item->materialised) {
        replica_->setMaterialised(item->inode, false);
        notifyInode(item->inode);
    }
    return nullptr;
}

}  // namespace corvane::host
