/*
 * Watches the bucket for remote changes on a repeating timer and writes what it finds into the
 * metadata store. start() installs a timer whose callback holds only a weak reference, and tick()
 * and pollNow() share the polling_ flag so that only one pass runs at a time. A pass lists the
 * root, then the recently enumerated folders, each through pollDirectory or pollFolder into
 * reconcileListing. It collects the ids of the containers whose rows changed and, after a pass
 * without failure, signals them and the working set through the manager.
 */
#include "CorvaneProvider/ChangePoller.hpp"

#include <set>

#include "CorvaneProvider/HalfMovedFolders.hpp"
#include "CorvaneProvider/S3Enumerator.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"

namespace corvane {

// The constructor is private, so every poller lives in a shared_ptr; weak_from_this() in start()
// and shared_from_this() in tick() depend on that.
std::shared_ptr<ChangePoller> ChangePoller::make(Parts parts) {
    return std::shared_ptr<ChangePoller>(new ChangePoller(std::move(parts)));
}

void ChangePoller::start() {
    // The timer holds no strong reference, so it never keeps the poller alive; a tick after the
    // last owner has let go does nothing.
    std::weak_ptr<ChangePoller> weak = weak_from_this();
    auto timer = std::make_unique<platform::RepeatingTimer>(
        *parts_.scheduler, platform::RepeatingTimer::Timing{interval, interval}, [weak] {
            if (auto self = weak.lock()) {
                self->tick();
            }
        });
    std::lock_guard lock(timerMutex_);
    if (timer_) {
        timer_->cancel();  // a second start must not leave a timer running unseen
    }
    timer_ = std::move(timer);
}

void ChangePoller::cancelTimer() {
    std::lock_guard lock(timerMutex_);
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
}

void ChangePoller::tick() {
    bool expected = false;
    if (!polling_.compare_exchange_strong(expected, true)) {
        return;  // a pass is running: this tick is dropped, not queued
    }
    // The task owns a strong reference, so the poller outlives the pass even if its owner drops it
    // meanwhile.
    auto self = shared_from_this();
    const auto run = [self](std::stop_token stop) {
        // Resets polling_ on every way out of run, so a later tick can start a pass.
        struct Clear {
            std::atomic<bool>& flag;
            ~Clear() { flag = false; }
        } clear{self->polling_};
        self->poll(stop);
    };
    if (parts_.tasks) {
        parts_.tasks->spawn(run);
    } else {
        // With no tracker the pass runs inline on the timer's thread, with a stop_token that can
        // never be stopped.
        run({});
    }
}

bool ChangePoller::pollNow() {
    bool expected = false;
    if (!polling_.compare_exchange_strong(expected, true)) {
        return false;
    }
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag = false; }
    } clear{polling_};
    poll({});
    return true;
}

void ChangePoller::poll(std::stop_token stop) {
    std::set<std::string> changed;
    try {
        if (pollDirectory(ItemRecord::rootParent, parts_.rootPrefix, stop)) {
            changed.insert(fp::ItemIdentifier::rootContainer().rawValue());
        }
        // The cutoff is now minus 900 s, that is 900,000,000 microseconds of wall time before now.
        const platform::Date since(
            parts_.clock->wallNow().microsecondsSince1970() -
            std::chrono::duration_cast<std::chrono::microseconds>(activityWindow).count());
        for (const ItemRecord& folder : parts_.store->enumeratedFolders(since, maxFolders)) {
            if (pollFolder(folder.id, stop)) {
                changed.insert(folder.id);
            }
        }
    } catch (...) {
        // The pass ends at the first exception, and containers already reconciled in it are not
        // signalled on this pass.
        const std::exception_ptr error = std::current_exception();
        parts_.log.debug("poll failed: %{public}s", fp::localizedDescription(error));
        parts_.health->recordFailure(error);
        return;
    }
    parts_.health->clearOnSuccess();
    if (changed.empty()) {
        return;
    }
    const std::shared_ptr<fp::Manager> manager =
        parts_.managerLocator ? parts_.managerLocator(parts_.domain) : nullptr;
    if (!manager) {
        return;
    }
    parts_.log.info("poll found changes in %ld container(s)", static_cast<long>(changed.size()));
    // Added after the count is logged, so the logged number leaves out the working set; the set
    // keeps each id once.
    changed.insert(fp::ItemIdentifier::workingSet().rawValue());
    for (const std::string& raw : changed) {
        const platform::Logger log = parts_.log;
        manager->signalEnumerator(fp::ItemIdentifier(raw), [log](std::exception_ptr error) {
            if (error) {
                log.error("signalEnumerator failed: %{public}s", fp::localizedDescription(error));
            }
        });
    }
}

bool ChangePoller::pollDirectory(const std::string& parentId, const std::string& prefix,
                                 std::stop_token stop) {
    if (parts_.writer) {
        parts_.writer->awaitSettled(prefix, stop);
    }
    // The root's anchor is read after the wait, just before the listing.
    return reconcileListing(parentId, prefix, parts_.store->currentAnchor());
}

bool ChangePoller::pollFolder(const std::string& folderId, std::stop_token stop) {
    if (const std::optional<ItemRecord> before = parts_.store->itemById(folderId);
        before && parts_.writer) {
        parts_.writer->awaitSettled(before->s3Key, stop);
    }
    // The anchor comes before the folder's key is read: a move of the folder after this point
    // shows in the journal, and the store then refuses the listing of the old prefix instead of
    // emptying the moved folder.
    const std::int64_t listingAnchor = parts_.store->currentAnchor();
    const std::optional<ItemRecord> folder = parts_.store->itemById(folderId);
    if (!folder || !folder->isFolder) {
        return false;  // gone since the query: nothing of it to list
    }
    return reconcileListing(folder->id, folder->s3Key, listingAnchor);
}

bool ChangePoller::reconcileListing(const std::string& parentId, const std::string& prefix,
                                    std::int64_t listingAnchor) {
    // Taken before the listing and compared with what is unfinished after it, to catch a move that
    // starts meanwhile.
    const std::vector<ItemWriter::UnfinishedMove> halfMoved =
        parts_.writer ? parts_.writer->unfinishedFolderMoves()
                      : std::vector<ItemWriter::UnfinishedMove>{};
    if (insideHalfMovedFolder(halfMoved, prefix)) {
        return false;
    }
    // When no vector comes back, an empty listing is reconciled in its place.
    std::optional<std::vector<RemoteEntry>> entries =
        listFolderEntries(*parts_.client, prefix, {}, parts_.log);
    // A folder move begun while the listing was on the wire has shown it half its objects.
    const std::vector<ItemWriter::UnfinishedMove> movedMeanwhile =
        halfMovedAfterListing(parts_.writer.get(), halfMoved);
    if (insideHalfMovedFolder(movedMeanwhile, prefix)) {
        return false;
    }
    // With the anchor, rows written locally while the listing was on the wire stay as written.
    const ChangeSet changes = parts_.store->reconcileDirectory(
        parentId,
        keepHalfMovedFolders(movedMeanwhile, *parts_.store, parentId,
                             entries ? std::move(*entries) : std::vector<RemoteEntry>{}),
        false, listingAnchor);
    // Only updated or deleted rows count as a change for the caller.
    return !changes.updated.empty() || !changes.deletedIds.empty();
}

}  // namespace corvane
