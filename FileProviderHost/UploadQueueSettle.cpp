// Settling the creation of a file before its removal: a first upload that failed may have put
// its bytes on the server all the same, and a removal made here alone would leave them there.
// Part of UploadQueue (UploadQueue.hpp).
#include <filesystem>
#include <stdexcept>
#include <string>

#include "FileProviderHost/UploadQueue.hpp"
#include "FileProviderHost/detail/ExtensionAnswers.hpp"
#include "FileProviderHost/detail/ItemDescription.hpp"
#include "Platform/Errors.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/SqliteError.hpp"

namespace corvane::host {

void UploadQueue::noteCreationSent(Inode inode, Inode parent, const std::string& name) {
    try {
        replica_->recordCreationSent(inode, parent, name);
    } catch (const platform::DatabaseError& e) {
        // A full disk: the creation goes all the same, as uploads do then; a removal, which
        // must be stored too, waits for room as well.
        log_.error("A creation about to be sent could not be recorded: %{public}s",
                   std::string(e.what()));
    }
}

namespace {

// True when `error` is a transport failure that ended before the request was sent.
bool neverLeft(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const fp::FileProviderError& e) {
        return e.code() == fp::FileProviderErrorCode::serverUnreachable && e.underlying() &&
               neverLeft(e.underlying());
    } catch (const platform::UrlError& e) {
        switch (e.code()) {
            case platform::UrlErrorCode::cannotFindHost:
            case platform::UrlErrorCode::cannotConnectToHost:
            case platform::UrlErrorCode::dnsLookupFailed:
            case platform::UrlErrorCode::notConnectedToInternet:
                return true;
            default:
                return false;
        }
    } catch (...) {
        return false;
    }
}

}  // namespace

void UploadQueue::noteCreationFailed(Inode inode, bool sentBefore,
                                     const std::exception_ptr& error) {
    if (sentBefore || !error || !neverLeft(error)) {
        return;
    }
    try {
        replica_->setCreationSent(inode, false);
    } catch (const platform::DatabaseError& e) {
        // Kept as sent: a removal then asks the server first, which costs time, not data.
        log_.error("A creation that never left could not be recorded: %{public}s",
                   std::string(e.what()));
    }
}

bool UploadQueue::settleFileCreation(Inode file, std::exception_ptr& error) {
    const auto item = replica_->item(file);
    if (!item || item->isFolder || item->identifier || !item->creationSent) {
        return true;
    }
    const auto parent = replica_->item(item->parent);
    if (!parent || !parent->identifier) {
        // Moved here into a folder not created yet: what the creation made is under its old
        // place, which a creation sent now would not reach.
        return true;
    }
    // Sent as its upload sends it: the extension takes an object that already holds these
    // bytes under the name as the one this creation made.
    const std::filesystem::path snapshot = stagingDirectory_ / ("settle-" + std::to_string(file));
    std::error_code ignored;
    try {
        takeSnapshot(file, snapshot);
    } catch (const std::exception& e) {
        std::filesystem::remove(snapshot, ignored);
        error = std::current_exception();
        log_.error("No snapshot to settle a file's creation: %{public}s", std::string(e.what()));
        return false;
    }
    fp::ItemProperties properties = detail::propertiesOf(*item, *parent->identifier);
    properties.documentSize =
        static_cast<std::int64_t>(std::filesystem::file_size(snapshot, ignored));
    detail::Answer<detail::WriteResult> answer;
    extension_->createItem(
        detail::itemFrom(properties),
        fp::ItemFields::contents | fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier |
            fp::ItemFields::contentModificationDate,
        snapshot, fp::CreateItemOptions::none, fp::Request{}, detail::completionInto(answer));
    const detail::WriteResult result = answer.wait();
    std::filesystem::remove(snapshot, ignored);
    if (fp::isFileProviderError(result.error, fp::FileProviderErrorCode::noSuchItem)) {
        return true;  // a folder above was deleted remotely, and what it held with it
    }
    if (result.error || !result.item) {
        log_.error("A file's creation could not be settled: %{public}s",
                   result.error ? fp::localizedDescription(result.error)
                                : std::string("no item in the answer"));
        error = result.error ? result.error
                             : std::make_exception_ptr(
                                   std::runtime_error("the file's creation could not be settled"));
        return false;
    }
    callbacks_.applyUploaded(fp::ItemProperties::of(*result.item), file);
    return true;
}

void UploadQueue::setRemovalAnswered(std::function<void()> answered) {
    removalAnswered_ = std::move(answered);
}

bool UploadQueue::cancelUnlessSendingLocked(Inode inode) {
    const auto found = states_.find(inode);
    if (found == states_.end()) {
        return true;
    }
    State& state = found->second;
    if (state.phase == Phase::running && state.sending) {
        return false;
    }
    // One running that has not sent yet sees this before it does, and gives up.
    cancelLocked(inode, state);
    changed_.notify_all();
    return true;
}

bool UploadQueue::deferRemoval(Inode inode) {
    const auto seen = replica_->item(inode);
    if (seen && seen->identifier && seen->isFolder && replica_->removalPendingIn(inode)) {
        // What was removed inside may still stand remotely, and the folder with it until that
        // goes: its own deletion follows theirs.
        const auto parent = replica_->item(seen->parent);
        if (!parent || !parent->identifier) {
            return false;
        }
        replica_->recordRemoval(*seen, *parent->identifier);
        return true;
    }
    if (!seen || seen->identifier) {
        return false;
    }
    if (seen->isFolder) {
        // Its creation's answer is taken under folderMutex_: it finds the record, or the
        // record is not made.
        std::lock_guard creations(folderMutex_);
        auto item = replica_->item(inode);
        if (!item || item->identifier) {
            return false;
        }
        const auto sent = creating_.find(inode);
        if (sent == creating_.end() && !item->creationSent) {
            return false;
        }
        if (sent != creating_.end()) {
            // It lands where it was sent, whatever it was renamed to here since.
            item->parent = sent->second.parent;
            item->name = sent->second.name;
        }
        const auto parent = replica_->item(item->parent);
        if (!parent || !parent->identifier) {
            return false;
        }
        replica_->recordRemoval(*item, *parent->identifier);
        std::lock_guard lock(mutex_);
        cancelUnlessSendingLocked(inode);
        return true;
    }
    std::lock_guard answers(fileAnswersMutex_);
    const auto item = replica_->item(inode);
    if (!item || item->identifier) {
        return false;
    }
    bool onItsWay = false;
    {
        std::lock_guard lock(mutex_);
        onItsWay = !cancelUnlessSendingLocked(inode);
    }
    if (!onItsWay && !item->creationSent) {
        return false;  // nothing of it left here; no upload of it sends any more
    }
    const auto parent = replica_->item(item->parent);
    if (!parent || !parent->identifier) {
        // Moved here into a folder not created yet: what a creation made is under its old
        // place, which a creation sent now would not reach.
        return false;
    }
    replica_->recordRemoval(*item, *parent->identifier);
    return true;
}

bool UploadQueue::creationOnItsWay(Inode inode) {
    {
        std::lock_guard creations(folderMutex_);
        if (creating_.contains(inode)) {
            return true;
        }
    }
    std::lock_guard lock(mutex_);
    const auto found = states_.find(inode);
    return found != states_.end() && found->second.phase == Phase::running && found->second.sending;
}

}  // namespace corvane::host
