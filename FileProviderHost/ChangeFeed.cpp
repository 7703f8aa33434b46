/*
 * One worker thread sleeps on wanted_ until requestSync() or requestUploadRetry() sets a flag. It
 * then hands waiting uploads back and reads change rounds from the working-set enumerator,
 * starting at the replica's anchor. Each round is applied through Target, and its anchor is stored
 * before the next round is asked for. An expired anchor is replaced by the current one, and the
 * listed folders are listed again.
 */
#include "FileProviderHost/ChangeFeed.hpp"

#include <optional>
#include <utility>

#include "FileProviderHost/detail/ExtensionAnswers.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"

namespace corvane::host {
namespace {

namespace code = fp::FileProviderErrorCode;

// Rounds of one change enumeration before we stop and wait for the next signal.
constexpr int kMaxChangeRounds = 1000;

using detail::Answer;
using detail::ChangeCollector;

std::string describe(const std::exception_ptr& error) {
    return fp::localizedDescription(error);
}

}  // namespace

ChangeFeed::ChangeFeed(std::shared_ptr<fp::ReplicatedExtension> extension,
                       std::shared_ptr<Replica> replica, Target& target)
    : extension_(std::move(extension)), replica_(std::move(replica)), target_(target) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ChangeFeed::~ChangeFeed() {
    stop();
}

void ChangeFeed::stop() {
    thread_.request_stop();
    {
        std::lock_guard lock(mutex_);
        wanted_.notify_all();
    }
    // After the first join the thread is no longer joinable, so later calls, including the
    // destructor's, do not join again.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ChangeFeed::requestSync() {
    std::lock_guard lock(mutex_);
    syncRequested_ = true;
    wanted_.notify_all();
}

void ChangeFeed::requestUploadRetry() {
    std::lock_guard lock(mutex_);
    uploadsWaitForSpace_ = true;
    wanted_.notify_all();
}

void ChangeFeed::run(std::stop_token stop) {
    for (;;) {
        bool sync = false;
        bool retry = false;
        {
            std::unique_lock lock(mutex_);
            // Returns false only once stop is requested and neither flag is set, so a request
            // already pending is still served first.
            if (!wanted_.wait(lock, stop,
                              [this] { return syncRequested_ || uploadsWaitForSpace_; })) {
                return;
            }
            // The flags are cleared under the lock, so requests made during a pass set them again
            // and bring exactly one more pass; any number of requests made meanwhile merge into
            // that one.
            sync = std::exchange(syncRequested_, false);
            retry = std::exchange(uploadsWaitForSpace_, false);
        }
        if (retry) {
            target_.retryUploads();
        }
        if (!sync) {
            continue;
        }
        try {
            syncChanges();
        } catch (...) {
            log_.error("Change enumeration failed: %{public}s", describe(std::current_exception()));
        }
    }
}

void ChangeFeed::syncChanges() {
    // One run at a time: two runs from the same anchor would apply the same rounds twice.
    std::lock_guard running(runMutex_);
    std::optional<fp::SyncAnchor> from = replica_->anchor();
    if (!from) {
        return;  // nothing was listed yet: the listings bring everything
    }
    std::shared_ptr<fp::Enumerator> feed;
    try {
        feed = extension_->enumerator(fp::ItemIdentifier::workingSet(), fp::Request{});
    } catch (...) {
        log_.error("No change feed: %{public}s", describe(std::current_exception()));
        return;
    }
    // If all 1000 rounds report more coming, the rest waits for the next requestSync(), which
    // resumes at the stored anchor.
    for (int round = 0; round < kMaxChangeRounds; ++round) {
        auto collector = std::make_shared<ChangeCollector>();
        feed->enumerateChanges(collector, *from);
        ChangeCollector::Result result = collector->answer.wait();
        if (result.error) {
            if (fp::isFileProviderError(result.error, code::syncAnchorExpired)) {
                feed->invalidate();
                relistAfterExpiredAnchor();
                return;
            }
            log_.error("Change enumeration failed: %{public}s", describe(result.error));
            // Any other error ends the run with the anchor at the last applied round, so the next
            // run starts from there.
            break;
        }
        target_.applyChanges(result.deleted, result.updated);
        from = result.anchor;
        // Stored after each applied round, so a run cut short repeats at most the round that was
        // in flight.
        replica_->setAnchor(from);
        if (!result.moreComing) {
            break;
        }
    }
    feed->invalidate();
}

void ChangeFeed::storeCurrentAnchor() {
    auto feed = extension_->enumerator(fp::ItemIdentifier::workingSet(), fp::Request{});
    Answer<std::optional<fp::SyncAnchor>> current;
    feed->currentSyncAnchor(
        [&current](std::optional<fp::SyncAnchor> anchor) { current.set(anchor); });
    replica_->setAnchor(current.wait());
    feed->invalidate();
}

void ChangeFeed::relistAfterExpiredAnchor() {
    log_.notice("The change anchor expired; listing every known folder again");
    try {
        storeCurrentAnchor();
    } catch (...) {
        // With no anchor, syncChanges() returns at once until an anchor is stored again.
        replica_->setAnchor(std::nullopt);
    }
    std::vector<Inode> folders{kRootInode};
    // Walks by index because push_back would invalidate iterators. Children are read after the
    // relist, so subfolders it brings in are walked too. A folder that is unlisted, or whose
    // relist failed, is not descended into.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const auto folder = replica_->item(folders[i]);
        if (!folder || !folder->listed) {
            continue;
        }
        try {
            target_.relist(*folder);
        } catch (const std::exception& e) {
            log_.error("Listing again failed: %{public}s", std::string(e.what()));
            continue;
        }
        for (const ReplicaItem& child : replica_->children(folder->inode)) {
            if (child.isFolder) {
                folders.push_back(child.inode);
            }
        }
    }
}

}  // namespace corvane::host
