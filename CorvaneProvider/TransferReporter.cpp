/*
 * Tracks each transfer from begin() until finish() or withdraw() as an entry in active_, keyed by
 * the row's id, holding the progress to read, the last count written and when the row was last
 * written. While active_ has entries, a repeating timer calls sample(). Each sample writes every
 * count that moved, plus a keep-alive for rows quiet for thirty seconds. All store writes and
 * posts run after mutex_ is released, and every store failure is caught, so the transfer goes on.
 */
#include "CorvaneProvider/TransferReporter.hpp"

#include <utility>
#include <vector>

#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/Uuid.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane {
std::shared_ptr<TransferReporter> TransferReporter::make(
    std::shared_ptr<MetadataStore> store,
    std::shared_ptr<platform::NotificationPoster> notifications, platform::Scheduler& scheduler,
    const platform::Clock& clock) {
    // Uses new because the constructor is private. Since make() is the only way to build one,
    // every reporter is owned by a shared_ptr, which weak_from_this() in startTimerIfNeeded()
    // relies on.
    return std::shared_ptr<TransferReporter>(
        new TransferReporter(std::move(store), std::move(notifications), scheduler, clock));
}

TransferReporter::TransferReporter(std::shared_ptr<MetadataStore> store,
                                   std::shared_ptr<platform::NotificationPoster> notifications,
                                   platform::Scheduler& scheduler, const platform::Clock& clock)
    : store_(std::move(store)),
      notifications_(std::move(notifications)),
      scheduler_(scheduler),
      clock_(clock),
      log_(std::string(CorvaneConstants::subsystem), "Transfers") {
    // Each cleanup has its own try, so a failed prune still lets the unfinished rows be dropped.
    try {
        store_->pruneTransfersAndJournal(MetadataStore::kKeptJournalRows);
    } catch (...) {
        // Old rows only cost space; the next start prunes again.
    }
    try {
        // Left by a process that ended mid-transfer: whatever still waits is sent again.
        store_->dropUnfinishedTransfers();
    } catch (...) {
        // They then show as interrupted until they age out.
    }
}

TransferReporter::~TransferReporter() {
    // The timer is destroyed under the same lock under which begin(), finish() and withdraw()
    // create and reset it.
    std::lock_guard lock(mutex_);
    timer_.reset();
}

std::string TransferReporter::begin(const std::string& filename,
                                    TransferRecord::Direction direction, std::int64_t bytesTotal,
                                    std::shared_ptr<const platform::TransferProgress> progress) {
    // Every active entry gets a progress object, so sample() and finish() read a count from each
    // entry without checking for null.
    if (!progress) {
        progress = std::make_shared<platform::TransferProgress>();
    }
    const std::string id = platform::Uuid::random().string();
    try {
        store_->upsertTransfer(TransferRecord::start(id, filename, direction, bytesTotal, clock_));
    } catch (...) {
        // The transfer goes on untracked in the store; its later writes find no row.
    }
    {
        std::lock_guard lock(mutex_);
        // lastReported starts at 0 and lastWritten at now. The first progress write comes at the
        // first sample that sees a count other than 0, or as a keep-alive thirty seconds later.
        active_[id] = ActiveTransfer{std::move(progress), 0, clock_.monotonicNow()};
        startTimerIfNeeded();
    }
    postChanged();
    return id;
}

void TransferReporter::finish(const std::string& id, std::exception_ptr error) {
    std::int64_t bytesDone = 0;
    // Released after the lock: the last reference to a request's progress may take its
    // cancellation handler, and whatever that holds, with it.
    std::shared_ptr<const platform::TransferProgress> released;
    {
        std::lock_guard lock(mutex_);
        const auto found = active_.find(id);
        if (found != active_.end()) {
            // An id that was already finished, withdrawn or never begun is not found, so its row
            // is finished with 0 bytes; the idle check still runs.
            bytesDone = found->second.progress->completedUnitCount();
            released = std::move(found->second.progress);
            active_.erase(found);
        }
        stopTimerIfIdle();
    }
    std::optional<std::string> errorText;
    if (error) {
        errorText = fp::localizedDescription(error);
    }
    try {
        store_->finishTransfer(id, bytesDone, errorText);
    } catch (const std::exception& e) {
        log_.error("failed to finalize transfer %{public}s: %{public}s", id, e.what());
    }
    postChanged();
}

void TransferReporter::withdraw(const std::string& id) {
    std::shared_ptr<const platform::TransferProgress> released;
    {
        std::lock_guard lock(mutex_);
        const auto found = active_.find(id);
        if (found != active_.end()) {
            released = std::move(found->second.progress);
            active_.erase(found);
        }
        stopTimerIfIdle();
    }
    try {
        store_->removeTransfer(id);
    } catch (const std::exception& e) {
        log_.error("failed to withdraw transfer %{public}s: %{public}s", id, e.what());
    }
    postChanged();
}

bool TransferReporter::isSampling() const {
    std::lock_guard lock(mutex_);
    return timer_ != nullptr;
}

void TransferReporter::sample() {
    // Changes are gathered under the lock and written after it, so store latency never holds up
    // begin(), finish() or withdraw().
    std::vector<std::pair<std::string, std::int64_t>> moved;
    std::vector<std::pair<std::string, std::int64_t>> stillAlive;
    const auto now = clock_.monotonicNow();
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, transfer] : active_) {
            const std::int64_t done = transfer.progress->completedUnitCount();
            // Movement and keep-alive exclude each other, and a moved count also resets
            // lastWritten. Example: a count stuck at 500 after a write at 0s is written again by
            // the samples at 30s and 60s. If it instead reaches 800 at 12s, that write moves the
            // next keep-alive to 42s.
            if (done != transfer.lastReported) {
                transfer.lastReported = done;
                transfer.lastWritten = now;
                moved.emplace_back(id, done);
            } else if (now - transfer.lastWritten >= keepAliveInterval) {
                transfer.lastWritten = now;
                stillAlive.emplace_back(id, done);
            }
        }
    }
    for (const auto& [id, done] : moved) {
        try {
            store_->updateTransferProgress(id, done);
        } catch (...) {
            // The next sample that finds movement writes again.
        }
    }
    // Only the row's stamp changes: nothing a reader shows, so nobody is woken for it.
    for (const auto& [id, done] : stillAlive) {
        try {
            store_->updateTransferProgress(id, done);
        } catch (...) {
            // The next keep-alive writes again.
        }
    }
    if (!moved.empty()) {
        postChanged();
    }
}

void TransferReporter::postChanged() {
    notifications_->post(CorvaneConstants::transfersChangedNotification);
}

void TransferReporter::startTimerIfNeeded() {
    if (timer_) {
        return;
    }
    std::weak_ptr<TransferReporter> weak = weak_from_this();
    // Fires sampleInterval after the begin() that found no timer, then every sampleInterval after
    // that.
    timer_ = std::make_unique<platform::RepeatingTimer>(
        scheduler_,
        platform::RepeatingTimer::Timing{
            .firstDelay = sampleInterval, .interval = sampleInterval, .leeway = {}},
        [weak] {
            if (auto reporter = weak.lock()) {
                reporter->sample();
            }
        });
}

void TransferReporter::stopTimerIfIdle() {
    // Runs after every removal, including for ids that were not found, so the timer ends with the
    // last active transfer.
    if (active_.empty()) {
        timer_.reset();
    }
}

}  // namespace corvane
