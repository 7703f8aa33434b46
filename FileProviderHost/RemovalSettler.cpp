#include "FileProviderHost/RemovalSettler.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "FileProviderHost/detail/ExtensionAnswers.hpp"
#include "FileProviderHost/detail/ItemDescription.hpp"
#include "Platform/Errors.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"

namespace corvane::host {
namespace {

namespace code = fp::FileProviderErrorCode;
using detail::Answer;
using detail::WriteResult;

// Waits for the answer to a request whose progress is `progress`, cancelling it on `stop`.
template <typename T>
T waitCancellable(Answer<T>& answer, const std::shared_ptr<fp::Progress>& progress,
                  std::stop_token stop) {
    std::stop_callback cancel(stop, [progress] {
        if (progress) {
            progress->cancel();
        }
    });
    return answer.wait();
}

}  // namespace

RemovalSettler::RemovalSettler(std::shared_ptr<fp::ReplicatedExtension> extension,
                               std::shared_ptr<Replica> replica, UploadQueue& uploads,
                               platform::Sleeper* sleeper)
    : extension_(std::move(extension)),
      replica_(std::move(replica)),
      uploads_(uploads),
      sleeper_(sleeper) {}

RemovalSettler::~RemovalSettler() {
    stop();
}

void RemovalSettler::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void RemovalSettler::start() {
    try {
        for (const PendingRemoval& removal : replica_->pendingRemovals()) {
            // Recorded, and the process ended before the item went: it goes now, or its
            // upload would create it again.
            if (replica_->item(removal.inode)) {
                replica_->removeTree(removal.inode);
            }
        }
    } catch (const std::exception& e) {
        log_.error("Removals left by an earlier process could not be read: %{public}s",
                   std::string(e.what()));
    }
    {
        // A first pass is due: until it ran, nothing is quiet.
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void RemovalSettler::wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    if (retryWake_) {
        retryWake_->request_stop();
    }
    changed_.notify_all();
}

bool RemovalSettler::waitQuiet(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return !passing_ && !woken_; });
}

void RemovalSettler::run(std::stop_token stop) {
    std::chrono::seconds delay = kFirstRetry;
    while (!stop.stop_requested()) {
        {
            std::lock_guard lock(mutex_);
            woken_ = false;
            passing_ = true;
        }
        const bool failed = pass(stop);
        std::unique_lock lock(mutex_);
        passing_ = false;
        changed_.notify_all();
        if (!failed) {
            delay = kFirstRetry;
            changed_.wait(lock, stop, [this] { return woken_; });
            continue;
        }
        if (woken_) {
            continue;
        }
        auto wake = std::make_shared<std::stop_source>();
        retryWake_ = wake;
        lock.unlock();
        {
            std::stop_callback endWithThread(stop, [wake] { wake->request_stop(); });
            try {
                sleeper_->sleep(delay, wake->get_token());
            } catch (const platform::CancellationError&) {
                // Woken: a removal was recorded or answered, or the end came.
            }
        }
        lock.lock();
        retryWake_.reset();
        delay = std::min(delay * 2, std::chrono::seconds(kLastRetry));
    }
}

bool RemovalSettler::pass(std::stop_token stop) {
    std::vector<PendingRemoval> removals;
    try {
        removals = replica_->pendingRemovals();
    } catch (const std::exception& e) {
        log_.error("Removals could not be read: %{public}s", std::string(e.what()));
        return true;
    }
    // In the order they were made: a folder's removal comes after those of what was in it.
    for (const PendingRemoval& removal : removals) {
        if (stop.stop_requested()) {
            return false;
        }
        if (uploads_.creationOnItsWay(removal.inode)) {
            return false;  // its answer wakes this thread
        }
        Result result = Result::later;
        try {
            if (replica_->item(removal.inode)) {
                // Recorded, and the item not removed yet: settled, the removal would free its
                // name while its own upload could still take it.
                return true;
            }
            result = settle(removal, stop);
            if (result == Result::settled) {
                replica_->dropRemoval(removal.id);
            }
        } catch (const std::exception& e) {
            log_.error("A removal could not be settled: %{public}s", std::string(e.what()));
            result = Result::later;
        }
        if (result == Result::later) {
            return true;
        }
        // A new item of its name waited for this removal: it goes now.
        try {
            if (const auto waiting = replica_->child(removal.parent, removal.name);
                waiting && waiting->dirty) {
                uploads_.scheduleAfterRemoval(waiting->inode);
            }
        } catch (const std::exception& e) {
            log_.error("A file waiting for a removal could not be read: %{public}s",
                       std::string(e.what()));
        }
    }
    return false;
}

RemovalSettler::Result RemovalSettler::settle(PendingRemoval removal, std::stop_token stop) {
    if (!removal.identifier) {
        // Sent again as its first creation was: what that one made, if anything, is what this
        // one answers with; anything else of its name is left alone.
        ReplicaItem shape;
        shape.name = removal.name;
        shape.isFolder = removal.isFolder;
        shape.size = removal.size;
        shape.modified = removal.modified;
        fp::ItemFields fields = fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier;
        std::optional<std::filesystem::path> contents;
        const std::filesystem::path sending =
            replica_->removalContentsPath(removal.id).string() + ".sending";
        std::error_code ignored;
        if (!removal.isFolder) {
            fields = fields | fp::ItemFields::contents | fp::ItemFields::contentModificationDate;
            std::filesystem::remove(sending, ignored);
            if (::link(replica_->removalContentsPath(removal.id).c_str(), sending.c_str()) != 0) {
                log_.error("A removed file's kept bytes are gone; its removal is dropped");
                return Result::settled;
            }
            contents = sending;
        }
        Answer<WriteResult> answer;
        const auto progress = extension_->createItem(
            detail::itemFrom(detail::propertiesOf(shape, removal.parentIdentifier)), fields,
            contents, fp::CreateItemOptions::none, fp::Request{}, detail::completionInto(answer));
        const WriteResult result = waitCancellable(answer, progress, stop);
        std::filesystem::remove(sending, ignored);
        if (fp::isFileProviderError(result.error, code::noSuchItem)) {
            return Result::settled;  // its folder was deleted, and what it held with it
        }
        if (result.error || !result.item) {
            log_.notice("A removal waits for the server: %{public}s",
                        result.error ? fp::localizedDescription(result.error)
                                     : std::string("no item in the answer"));
            return Result::later;
        }
        const fp::ItemProperties made = fp::ItemProperties::of(*result.item);
        // Kept before the deletion: a process ended in between deletes this item, not a new one.
        replica_->recordRemovalCreated(removal.id, made);
        removal.identifier = made.itemIdentifier.rawValue();
        removal.version = made.itemVersion;
    }
    Answer<std::exception_ptr> answer;
    const auto progress = extension_->deleteItem(
        fp::ItemIdentifier(*removal.identifier), removal.version.value_or(fp::ItemVersion{}),
        fp::DeleteItemOptions::none, fp::Request{},
        [&answer](std::exception_ptr error) { answer.set(error); });
    const std::exception_ptr error = waitCancellable(answer, progress, stop);
    if (!error || fp::isFileProviderError(error, code::noSuchItem)) {
        return Result::settled;
    }
    if (fp::isFileProviderError(error, code::deletionRejected) ||
        fp::isFileProviderError(error, code::directoryNotEmpty)) {
        // Changed since, or another writer put something in it: what is there now stays.
        log_.notice("A removed item changed elsewhere and stays: %{public}s",
                    fp::localizedDescription(error));
        return Result::settled;
    }
    log_.notice("A removal waits for the server: %{public}s", fp::localizedDescription(error));
    return Result::later;
}

}  // namespace corvane::host
