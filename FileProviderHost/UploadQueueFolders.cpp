// The folders an upload needs: creating a folder made here (and those above it) once however
// many uploads wait for it, without holding a lock while the creation is on its way; moving one
// that was renamed here meanwhile after it; and settling a creation a removal must not leave
// behind. Part of UploadQueue (UploadQueue.hpp).
#include <exception>
#include <stdexcept>
#include <string>

#include "FileProviderHost/UploadQueue.hpp"
#include "FileProviderHost/detail/ExtensionAnswers.hpp"
#include "FileProviderHost/detail/ItemDescription.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"

namespace corvane::host {

namespace {

using detail::Answer;
using detail::WriteResult;

}  // namespace

std::optional<std::string> UploadQueue::createFolder(Inode folder) {
    Outcome outcome = Outcome::failed;
    const auto identifier = createdFolder(folder, outcome);
    if (identifier) {
        placeFolder(folder, {});  // a failure is tried again with the folder's upload
    }
    return identifier;
}

std::unique_lock<std::mutex> UploadQueue::holdFolderCreations() {
    return std::unique_lock(folderMutex_);
}

UploadQueue::CreationBlock::~CreationBlock() {
    if (queue_) {
        std::lock_guard lock(queue_->folderMutex_);
        queue_->blocked_.erase(folder_);
    }
}

std::optional<UploadQueue::CreationBlock> UploadQueue::settleCreation(Inode folder,
                                                                      std::exception_ptr& error) {
    // Twice at most: the creation sent here settles it, or fails.
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::unique_lock lock(folderMutex_);
            creationEnded_.wait(lock, [&] { return !creating_.contains(folder); });
            const auto item = replica_->item(folder);
            if (!item || item->identifier || !item->creationSent) {
                blocked_.insert(folder);
                return CreationBlock(this, folder);
            }
        }
        Outcome outcome = Outcome::failed;
        std::exception_ptr failure;
        if (!createdFolder(folder, outcome, {}, &failure) && outcome != Outcome::gone) {
            // Gone: a folder above was deleted remotely, and what it held with it.
            error = failure ? failure
                            : std::make_exception_ptr(
                                  std::runtime_error("the folder's creation could not be settled"));
            return std::nullopt;
        }
        if (outcome == Outcome::gone) {
            replica_->setCreationSent(folder, false);
        }
    }
    error =
        std::make_exception_ptr(std::runtime_error("the folder's creation could not be settled"));
    return std::nullopt;
}

std::optional<std::string> UploadQueue::createdFolder(Inode target, Outcome& outcome,
                                                      std::stop_token stop,
                                                      std::exception_ptr* error) {
    // Deeper than any path the kernel can hand us: a loop in the replica ends here.
    constexpr int kMaxDepth = 4096;
    outcome = Outcome::failed;
    if (const auto known = replica_->item(target); known && known->identifier) {
        return known->identifier;  // the common case, without waiting for other creations
    }
    for (int created = 0; created <= kMaxDepth; ++created) {
        std::unique_lock lock(folderMutex_);
        // The outermost folder on the way up that the extension does not have, and its folder.
        std::optional<ReplicaItem> missing;
        std::optional<ReplicaItem> above;
        std::optional<ReplicaItem> wanted = replica_->item(target);
        if (!wanted || !wanted->isFolder) {
            log_.error("An upload's folder is gone");
            return std::nullopt;
        }
        if (wanted->identifier) {
            return wanted->identifier;
        }
        for (std::optional<ReplicaItem> up = wanted; up; up = replica_->item(up->parent)) {
            if (up->identifier) {
                above = up;
                break;
            }
            missing = up;
            if (up->inode == kRootInode || up->inode == up->parent) {
                break;
            }
        }
        if (!above || !missing || missing->inode == kRootInode) {
            log_.error("An upload's folder has no way up to the root");
            return std::nullopt;
        }
        if (creating_.contains(missing->inode)) {
            // On its way for another upload: its answer serves this one as well.
            if (passHook_) {
                passHook_("folder: waiting for its creation");
            }
            creationEnded_.wait(lock, stop, [&] { return !creating_.contains(missing->inode); });
            if (stop.stop_requested()) {
                return std::nullopt;
            }
            continue;
        }
        if (blocked_.contains(missing->inode)) {
            log_.notice("A folder being removed is not created");
            return std::nullopt;
        }
        if (replica_->removalPendingAt(missing->parent, missing->name)) {
            // Created now, it could be taken for the removed folder of its name and deleted.
            log_.notice("A new folder waits for the removal of an earlier one of its name");
            return std::nullopt;
        }
        // A creation sent before under another place (renamed here since, then the process
        // ended before the answer) may have landed there: it is sent there again, so that what
        // landed becomes this folder, and its upload then moves it here, as when the answer
        // comes to the same process.
        ReplicaItem asSent = *missing;
        std::string sentParentIdentifier = *above->identifier;
        if (missing->creationSent && missing->sentAs &&
            (missing->sentAs->parent != missing->parent ||
             missing->sentAs->name != missing->name)) {
            const auto earlier = replica_->item(missing->sentAs->parent);
            if (earlier && earlier->isFolder && earlier->identifier) {
                asSent.parent = earlier->inode;
                asSent.name = missing->sentAs->name;
                sentParentIdentifier = *earlier->identifier;
            }
        }
        const SentCreation sent{asSent.parent, asSent.name};
        const bool sentBefore = missing->creationSent;
        noteCreationSent(missing->inode, asSent.parent, asSent.name);
        creating_.emplace(missing->inode, sent);
        lock.unlock();
        // Sent with no lock held: renames and removals here go on while the server is slow or
        // out of reach, and the answer is matched against what they left.
        fp::ItemProperties folder = detail::propertiesOf(asSent, sentParentIdentifier);
        Answer<WriteResult> answer;
        extension_->createItem(detail::itemFrom(folder),
                               fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier,
                               std::nullopt, fp::CreateItemOptions::none, fp::Request{},
                               detail::completionInto(answer));
        const WriteResult result = answer.wait();
        lock.lock();
        creating_.erase(missing->inode);
        creationEnded_.notify_all();
        if (const auto removal = replica_->pendingRemovalOf(missing->inode)) {
            // Removed here while its creation was on its way: what it made is its removal's to
            // delete.
            if (result.item) {
                replica_->recordRemovalCreated(removal->id, fp::ItemProperties::of(*result.item));
            }
            lock.unlock();
            if (removalAnswered_) {
                removalAnswered_();
            }
            return std::nullopt;
        }
        if (result.error || !result.item) {
            log_.error("A folder could not be created: %{public}s",
                       result.error ? fp::localizedDescription(result.error)
                                    : std::string("no item in the answer"));
            noteCreationFailed(missing->inode, sentBefore, result.error);
            if (fp::isFileProviderError(result.error, fp::FileProviderErrorCode::noSuchItem)) {
                outcome = Outcome::gone;
            }
            if (error) {
                *error = result.error;
            }
            return std::nullopt;
        }
        const fp::ItemProperties made = fp::ItemProperties::of(*result.item);
        const auto now = replica_->item(missing->inode);
        bool unplaced = false;
        if (now && !now->identifier && (now->parent != sent.parent || now->name != sent.name)) {
            // Renamed or moved here while its creation was on its way: it keeps its name here,
            // and the remote folder follows it.
            unplaced = replica_->acknowledgeCreation(now->inode, made);
        }
        if (unplaced) {
            unplaced_.insert(now->inode);
            replica_->setDirty(now->inode, true);  // its upload is what moves it
        } else {
            callbacks_.applyUploaded(made, missing->inode);
        }
        const auto recorded = replica_->item(missing->inode);
        if (!recorded || !recorded->identifier) {
            log_.error("A created folder could not be recorded");
            return std::nullopt;
        }
        // Nothing else is in a folder just made; what is here is local. Its own queued
        // creation, if any, finds nothing left to do but to move it where it is here.
        replica_->setListed(recorded->inode, true);
        if (!unplaced) {
            replica_->setDirty(recorded->inode, false);
            continue;
        }
        lock.unlock();
        std::lock_guard queueLock(mutex_);
        scheduleLocked(recorded->inode, false);
    }
    return std::nullopt;
}

bool UploadQueue::placeFolder(Inode folder, std::stop_token stop) {
    {
        std::lock_guard lock(folderMutex_);
        if (!unplaced_.contains(folder)) {
            return true;
        }
    }
    const auto item = replica_->item(folder);
    if (!item || !item->identifier) {
        std::lock_guard lock(folderMutex_);
        unplaced_.erase(folder);
        return true;
    }
    Outcome outcome = Outcome::failed;
    const auto parentIdentifier = createdFolder(item->parent, outcome, stop);
    if (!parentIdentifier) {
        return false;
    }
    const fp::ItemProperties moved = detail::propertiesOf(*item, *parentIdentifier);
    Answer<WriteResult> answer;
    extension_->modifyItem(detail::itemFrom(moved), item->version.value_or(fp::ItemVersion{}),
                           fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier,
                           std::nullopt, fp::ModifyItemOptions::none, fp::Request{},
                           detail::completionInto(answer));
    const WriteResult result = answer.wait();
    if (result.error || !result.item) {
        log_.error(
            "A folder created under its earlier name could not be moved to its name: "
            "%{public}s",
            result.error ? fp::localizedDescription(result.error)
                         : std::string("no item in the answer"));
        return false;
    }
    std::lock_guard lock(folderMutex_);
    unplaced_.erase(folder);
    // A rename here since then sent its own move, whose answer counts.
    const auto now = replica_->item(folder);
    if (now && now->parent == item->parent && now->name == item->name) {
        callbacks_.applyUploaded(fp::ItemProperties::of(*result.item), folder);
    }
    return true;
}

}  // namespace corvane::host
