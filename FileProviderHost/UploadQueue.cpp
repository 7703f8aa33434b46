#include "FileProviderHost/UploadQueue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "FileProviderHost/ServedDomain.hpp"
#include "FileProviderHost/detail/ExtensionAnswers.hpp"
#include "FileProviderHost/detail/ItemDescription.hpp"
#include "Platform/Errors.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "S3Client/TransferBudget.hpp"
#include "SharedModels/TransferSettings.hpp"

namespace corvane::host {
namespace {

using detail::Answer;
using detail::WriteResult;

void copyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(
        to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// True when another name (a snapshot's) links to the file at `path`.
bool isShared(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_nlink > 1;
}

}  // namespace

UploadQueue::UploadQueue(std::shared_ptr<fp::ReplicatedExtension> extension,
                         std::shared_ptr<Replica> replica, Callbacks callbacks,
                         platform::Sleeper* sleeper, const platform::Clock* clock,
                         LimitSource transferLimit, std::chrono::milliseconds settleDelay)
    : extension_(std::move(extension)),
      replica_(std::move(replica)),
      callbacks_(std::move(callbacks)),
      sleeper_(sleeper),
      clock_(clock),
      transferLimit_(std::move(transferLimit)),
      settleDelay_(settleDelay),
      stagingDirectory_(replica_->folder() / "staging") {
    std::filesystem::create_directories(stagingDirectory_);
    std::filesystem::permissions(stagingDirectory_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // Snapshots left by a process that ended during an upload: no upload reads them any more,
    // and a linked one would make its contents file look shared.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(stagingDirectory_, ignored)) {
        std::filesystem::remove(entry.path(), ignored);
    }
}

UploadQueue::~UploadQueue() {
    std::vector<std::jthread> workers;
    std::jthread timer;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [inode, state] : states_) {
            state.cancelRequested = true;
            abandonLocked(inode, state);
            if (state.progress) {
                state.progress->cancel();
            }
        }
        wakeTimerLocked();
        workers = std::move(workers_);
        timer = std::move(timer_);
        work_.notify_all();
        changed_.notify_all();
    }
    for (auto& thread : workers) {
        thread.request_stop();
    }
    workers.clear();  // joins
    if (timer.joinable()) {
        timer.request_stop();
        timer.join();
    }
}

void UploadQueue::noteWritten(Inode inode) {
    // Called for every write: the database is only touched for the first change since the last
    // acknowledged upload.
    std::lock_guard lock(mutex_);
    State& state = states_[inode];
    ++state.generation;
    changedEarlyLocked(inode, state);
    if (!state.dirtyRecorded) {
        replica_->setDirty(inode, true);
        state.dirtyRecorded = true;
    }
}

void UploadQueue::schedule(Inode inode) {
    std::lock_guard lock(mutex_);
    scheduleLocked(inode, settleDelay_ > std::chrono::milliseconds::zero());
}

void UploadQueue::scheduleAfterRemoval(Inode inode) {
    std::lock_guard lock(mutex_);
    if (const auto found = states_.find(inode);
        found != states_.end() && found->second.phase == Phase::running) {
        ++found->second.generation;
        return;
    }
    scheduleLocked(inode, settleDelay_ > std::chrono::milliseconds::zero());
}

void UploadQueue::scheduleLeftovers() {
    // What an earlier process left has long been quiet.
    for (const ReplicaItem& item : replica_->dirtyItems()) {
        std::lock_guard lock(mutex_);
        scheduleLocked(item.inode, false);
    }
}

void UploadQueue::scheduleLocked(Inode inode, bool settle) {
    if (stopping_) {
        return;
    }
    State& state = states_[inode];
    switch (state.phase) {
        case Phase::running:  // it sees the newer generation and goes again
        case Phase::queued:   // it reads the file as it is when its turn comes
            // One that started early settles again; one at its gate gives up.
            changedEarlyLocked(inode, state);
            return;
        case Phase::settling:  // the wait starts again
        case Phase::waitingToRetry:
            // A failed upload waiting to go again goes now, or once settled.
            disarmTimerLocked(inode, state);
            break;
        case Phase::idle:
            break;
    }
    state.cancelRequested = false;
    state.nextDelay = kFirstRetry;
    if (settle) {
        state.phase = Phase::settling;
        armTimerLocked(inode, state, clock_->monotonicNow() + settleDelay_);
        if (startsEarlyLocked(inode)) {
            state.early = true;
            enqueueLocked(inode, state);
        }
        changed_.notify_all();
    } else {
        enqueueLocked(inode, state);
    }
}

void UploadQueue::armTimerLocked(Inode inode, State& state,
                                 std::chrono::steady_clock::time_point at) {
    state.retryAt = at;
    retries_.emplace(at, inode);
    if (retries_.begin()->second == inode) {
        wakeTimerLocked();
    }
    if (!timer_.joinable()) {
        timer_ = std::jthread([this](std::stop_token timerStop) { timer(timerStop); });
    }
    changed_.notify_all();  // a timer waiting for its first entry
}

void UploadQueue::disarmTimerLocked(Inode inode, const State& state) {
    if (!retries_.empty() && retries_.begin()->second == inode &&
        retries_.begin()->first == state.retryAt) {
        wakeTimerLocked();
    }
    retries_.erase({state.retryAt, inode});
}

void UploadQueue::enqueueLocked(Inode inode, State& state, bool front) {
    state.phase = Phase::queued;
    state.deferred = false;
    if (!front) {
        state.ticket = nextTicket_++;
    }
    // Sorted by size when queued: a file that grows later still counts as it was, which only
    // matters for the order.
    struct stat st {};
    state.large = ::stat(replica_->contentsPath(inode).c_str(), &st) == 0 &&
                  st.st_size > TransferBudget::smallObjectThreshold;
    auto& lane = state.large ? large_ : small_;
    if (front) {
        lane.push_front(Entry{inode, state.ticket});
    } else {
        lane.push_back(Entry{inode, state.ticket});
    }
    ++queued_;
    addWorkerIfNeededLocked();
    work_.notify_all();
}

std::size_t UploadQueue::transferLimitLocked() const {
    const std::int64_t limit =
        transferLimit_ ? transferLimit_() : TransferBudget::shared().currentLimit();
    return static_cast<std::size_t>(TransferSettings::clamp(limit));
}

void UploadQueue::addWorkerIfNeededLocked() {
    if (stopping_ || queued_ <= idleWorkers_ || workers_.size() >= 2 * transferLimitLocked()) {
        return;
    }
    ++idleWorkers_;  // until it takes its first entry
    workers_.emplace_back([this](std::stop_token stop) { worker(stop); });
}

std::optional<UploadQueue::Entry> UploadQueue::takeLocked() {
    const auto live = [this](const Entry& entry) {
        const auto found = states_.find(entry.inode);
        return found != states_.end() && found->second.phase == Phase::queued &&
               !found->second.deferred && found->second.ticket == entry.ticket;
    };
    for (;;) {
        while (!small_.empty() && !live(small_.front())) {
            small_.pop_front();
        }
        while (!large_.empty() && !live(large_.front())) {
            large_.pop_front();
        }
        const bool largeMayGo = runningLarge_ < transferLimitLocked();
        std::deque<Entry>* lane = nullptr;
        if (!small_.empty() &&
            (large_.empty() || !largeMayGo || small_.front().ticket < large_.front().ticket)) {
            lane = &small_;
        } else if (!large_.empty() && largeMayGo) {
            lane = &large_;
        } else {
            return std::nullopt;
        }
        const Entry entry = lane->front();
        lane->pop_front();
        --queued_;
        State& state = states_[entry.inode];
        if (state.holds > 0) {
            state.deferred = true;
            continue;
        }
        state.phase = Phase::running;
        if (state.large) {
            ++runningLarge_;
        }
        return entry;
    }
}

void UploadQueue::worker(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        std::optional<Entry> entry;
        work_.wait(lock, stop, [&] {
            if (stopping_) {
                return true;
            }
            entry = takeLocked();
            return entry.has_value();
        });
        --idleWorkers_;
        if (!entry) {
            return;  // the end
        }
        lock.unlock();
        serve(entry->inode, stop);
        lock.lock();
        ++idleWorkers_;
    }
}

void UploadQueue::serve(Inode inode, std::stop_token stop) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = states_[inode].generation;
    }
    // Whether it went up or failed, writes that came during the upload are not in it. A
    // failure may even come from them (a multipart upload refuses a file that changed), and
    // their close found this upload running: nothing else sends them.
    Outcome outcome = Outcome::failed;
    std::optional<std::string> sentIdentifier;
    try {
        outcome = uploadOnce(inode, generation, stop, sentIdentifier);
    } catch (const std::exception& e) {
        // A full disk under the replica: the file stays dirty and is tried again as any
        // failed upload is; the process goes on serving.
        log_.error("An upload could not be recorded: %{public}s", std::string(e.what()));
    }
    // Retried as it was, a change to an item deleted remotely would fail forever and the edit
    // never reach the server: the item is made anew instead.
    bool againNow = false;
    if (outcome == Outcome::gone && callbacks_.itemGone && !stop.stop_requested()) {
        try {
            againNow = callbacks_.itemGone(inode, sentIdentifier);
        } catch (const std::exception& e) {
            log_.error("An upload's deleted item could not be made local: %{public}s",
                       std::string(e.what()));
        }
    }
    std::lock_guard lock(mutex_);
    State& state = states_[inode];
    std::optional<ReplicaItem> item;
    try {
        item = replica_->item(inode);
    } catch (const std::exception& e) {
        log_.error("An upload's file could not be read back: %{public}s", std::string(e.what()));
    }
    if (state.large) {
        --runningLarge_;
    }
    state.sending = false;
    state.progress.reset();
    if (state.early) {
        // Ended before its settle delay did: it failed, or gave up.
        disarmTimerLocked(inode, state);
        state.early = false;
    }
    state.gate.reset();
    state.gatedCreation.reset();
    const bool abandoned = std::exchange(state.abandoned, false);
    const bool closed = !stop.stop_requested() && !stopping_ && !state.cancelRequested && item &&
                        item->openCount == 0;
    if (abandoned && closed && item->dirty) {
        // As if it had not started: it settles from the change that stopped it.
        state.nextDelay = kFirstRetry;
        state.phase = Phase::settling;
        armTimerLocked(inode, state, state.abandonedAt + settleDelay_);
    } else if (abandoned) {
        state.phase = Phase::idle;
        forgetIfCleanLocked(inode);
    } else if (closed && (state.generation != generation || againNow)) {
        state.nextDelay = kFirstRetry;
        enqueueLocked(inode, state);
    } else if (closed && (outcome == Outcome::failed || outcome == Outcome::gone) && item->dirty) {
        // An open file goes up at its last close, never half-written in between.
        state.phase = Phase::waitingToRetry;
        log_.notice("Trying the failed upload of %{public}s again in %lld s", servedDomainLabel(),
                    static_cast<long long>(state.nextDelay.count()));
        armTimerLocked(inode, state, clock_->monotonicNow() + state.nextDelay);
        state.nextDelay = std::min(state.nextDelay * 2, kLastRetry);
    } else {
        state.phase = Phase::idle;
        forgetIfCleanLocked(inode);
    }
    changed_.notify_all();
    work_.notify_all();  // a large slot may be free again
    if (!item && removalAnswered_) {
        // Removed meanwhile: a removal may have waited for this upload's answer.
        removalAnswered_();
    }
}

void UploadQueue::timer(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stopping_ && !stop.stop_requested()) {
        if (retries_.empty()) {
            changed_.wait(lock, stop, [this] { return stopping_ || !retries_.empty(); });
            continue;
        }
        const auto [due, inode] = *retries_.begin();
        const auto now = clock_->monotonicNow();
        if (due > now) {
            auto wake = std::make_shared<std::stop_source>();
            timerWake_ = wake;
            lock.unlock();
            {
                std::stop_callback endWithThread(stop, [wake] { wake->request_stop(); });
                try {
                    sleeper_->sleep(due - now, wake->get_token());
                } catch (const platform::CancellationError&) {
                    // Woken: the earliest retry changed, or the end came.
                }
            }
            lock.lock();
            if (timerWake_ == wake) {
                timerWake_.reset();
            }
            continue;
        }
        retries_.erase(retries_.begin());
        const auto found = states_.find(inode);
        if (found != states_.end() && found->second.early && found->second.retryAt == due &&
            (found->second.phase == Phase::queued || found->second.phase == Phase::running)) {
            settleEndedLocked(inode, found->second);
            continue;
        }
        if (found == states_.end() ||
            (found->second.phase != Phase::waitingToRetry &&
             found->second.phase != Phase::settling) ||
            found->second.retryAt != due) {
            continue;
        }
        State& state = found->second;
        std::optional<ReplicaItem> item;
        try {
            item = replica_->item(inode);
        } catch (const std::exception& e) {
            log_.error("A waiting upload's file could not be read: %{public}s",
                       std::string(e.what()));
        }
        if (item && item->dirty && item->openCount == 0 && !state.cancelRequested) {
            enqueueLocked(inode, state);
        } else {
            state.phase = Phase::idle;  // sent or gone meanwhile, or it goes at its last close
            forgetIfCleanLocked(inode);
        }
        changed_.notify_all();
    }
}

void UploadQueue::wakeTimerLocked() {
    if (timerWake_) {
        timerWake_->request_stop();
        timerWake_.reset();
    }
}

void UploadQueue::forgetIfCleanLocked(Inode inode) {
    const auto found = states_.find(inode);
    if (found != states_.end() && found->second.phase == Phase::idle && found->second.holds == 0 &&
        !found->second.dirtyRecorded && !found->second.progress) {
        states_.erase(found);
    }
}

UploadQueue::Hold::~Hold() {
    if (queue_) {
        queue_->releaseHold(inode_);
    }
}

UploadQueue::Hold UploadQueue::hold(Inode inode) {
    std::unique_lock lock(mutex_);
    // An upload still creating the folders above waits for the hold before it sends.
    const auto free = [&] {
        const auto found = states_.find(inode);
        return found == states_.end() || found->second.phase != Phase::running ||
               !found->second.sending;
    };
    if (const auto found = states_.find(inode); found != states_.end()) {
        // What the holder changes was not in an early upload's request.
        changedEarlyLocked(inode, found->second);
    }
    if (passHook_ && !free()) {
        lock.unlock();
        passHook_("hold: waiting for the request");
        lock.lock();
    }
    changed_.wait(lock, free);
    ++states_[inode].holds;
    return Hold(this, inode);
}

void UploadQueue::releaseHold(Inode inode) {
    std::lock_guard lock(mutex_);
    State& state = states_[inode];
    if (--state.holds > 0) {
        return;
    }
    if (state.deferred && !stopping_) {
        enqueueLocked(inode, state, true);  // its turn had come
    } else if (state.deferred) {
        state.deferred = false;
        state.phase = Phase::idle;
    }
    changed_.notify_all();
}

UploadQueue::Outcome UploadQueue::uploadOnce(Inode inode, std::uint64_t generation,
                                             std::stop_token stop,
                                             std::optional<std::string>& sentIdentifier) {
    std::optional<ReplicaItem> item = replica_->item(inode);
    if (!item || !item->dirty || stop.stop_requested()) {
        return Outcome::nothing;
    }
    sentIdentifier = item->identifier;
    Outcome folderOutcome = Outcome::failed;
    if (item->isFolder) {
        // A folder made here: its creation is all there is to send, unless it exists already
        // (created for an upload below it, or taken over by a remote folder of its name).
        if (!createdFolder(inode, folderOutcome, stop) || !placeFolder(inode, stop)) {
            return folderOutcome;
        }
        replica_->setDirty(inode, false);
        return Outcome::sent;
    }
    // Until its request goes, a rename or removal here does not wait for this upload, which
    // then sends the file as they left it: moved into another folder not created yet, it
    // creates that one first.
    constexpr int kMaxMoves = 64;
    std::optional<std::string> parentIdentifier;
    for (int moves = 0;; ++moves) {
        parentIdentifier = createdFolder(item->parent, folderOutcome, stop);
        if (!parentIdentifier) {
            return folderOutcome;
        }
        std::unique_lock lock(mutex_);
        if (!startSending(lock, inode, stop)) {
            return Outcome::nothing;
        }
        item = replica_->item(inode);
        if (!item || !item->dirty) {
            return Outcome::nothing;
        }
        if (!item->identifier && replica_->removalPendingAt(item->parent, item->name)) {
            // An earlier item of its name was removed here while its creation was unsettled:
            // created now, this one could be taken for it and deleted. It goes once that
            // removal is settled, which schedules it.
            states_[inode].sending = false;
            states_[inode].gate.reset();
            changed_.notify_all();
            log_.notice("A new file waits for the removal of an earlier one of its name");
            if (passHook_) {
                lock.unlock();
                passHook_("upload: waits for a removal");
            }
            return Outcome::failed;
        }
        const auto parent = replica_->item(item->parent);
        if (parent && parent->identifier == parentIdentifier) {
            break;
        }
        states_[inode].sending = false;
        states_[inode].gate.reset();
        changed_.notify_all();
        if (moves == kMaxMoves) {
            return Outcome::failed;
        }
    }
    sentIdentifier = item->identifier;
    const bool creationSentBefore = item->creationSent;
    fp::Request request;
    {
        std::lock_guard lock(mutex_);
        State& state = states_[inode];
        request.commitGate = state.gate;
        if (state.gate && !item->identifier) {
            state.gatedCreation.emplace(item->parent, item->name);  // sent once the gate opens
        }
    }
    if (!item->identifier && !request.commitGate) {
        noteCreationSent(inode, item->parent, item->name);
    }
    // The extension reads a snapshot that no later write can change under it.
    const std::filesystem::path snapshot =
        stagingDirectory_ / (std::to_string(inode) + "-" + std::to_string(generation));
    try {
        takeSnapshot(inode, snapshot);
    } catch (const std::exception& e) {
        log_.error("No snapshot for an upload: %{public}s", std::string(e.what()));
        return Outcome::failed;
    }
    struct stat st {};
    ::stat(snapshot.c_str(), &st);
    fp::ItemProperties properties = detail::propertiesOf(*item, *parentIdentifier);
    properties.documentSize = st.st_size;
    Answer<WriteResult> answer;
    auto completion = detail::completionInto(answer);
    std::shared_ptr<fp::Progress> progress;
    if (!item->identifier) {
        progress = extension_->createItem(
            detail::itemFrom(properties),
            fp::ItemFields::contents | fp::ItemFields::filename |
                fp::ItemFields::parentItemIdentifier | fp::ItemFields::contentModificationDate,
            snapshot, fp::CreateItemOptions::none, request, completion);
    } else {
        progress = extension_->modifyItem(
            detail::itemFrom(properties), item->uploadBase().value_or(fp::ItemVersion{}),
            fp::ItemFields::contents | fp::ItemFields::contentModificationDate, snapshot,
            fp::ModifyItemOptions::none, request, completion);
    }
    {
        std::lock_guard lock(mutex_);
        State& state = states_[inode];
        state.progress = progress;
        if ((state.cancelRequested || stop.stop_requested()) && progress) {
            progress->cancel();
        }
    }
    std::stop_callback cancelOnStop(stop, [progress] {
        if (progress) {
            progress->cancel();
        }
    });
    const WriteResult result = answer.wait();
    std::error_code ignored;
    std::filesystem::remove(snapshot, ignored);
    if (request.commitGate &&
        request.commitGate->verdict() == platform::CommitGate::Verdict::abandoned) {
        return Outcome::nothing;  // nothing of it reached the server; serve() settles it again
    }
    std::unique_lock answers(fileAnswersMutex_);
    if (!sentIdentifier) {
        if (const auto removal = replica_->pendingRemovalOf(inode)) {
            // Removed here while this creation was on its way: what it made is its removal's
            // to delete, and the item stays gone.
            if (result.item) {
                replica_->recordRemovalCreated(removal->id, fp::ItemProperties::of(*result.item));
            }
            return Outcome::nothing;
        }
    }
    if (result.error) {
        log_.error("Upload failed for %{public}s: %{public}s", servedDomainLabel(),
                   fp::localizedDescription(result.error));
        if (!sentIdentifier) {
            noteCreationFailed(inode, creationSentBefore, result.error);
        }
        return fp::isFileProviderError(result.error, fp::FileProviderErrorCode::noSuchItem)
                   ? Outcome::gone
                   : Outcome::failed;
    }
    if (result.item) {
        callbacks_.applyUploaded(fp::ItemProperties::of(*result.item), inode);
    }
    answers.unlock();
    bool unchanged = false;
    {
        // Checked and cleared together, so that a write in between keeps the flag.
        std::lock_guard lock(mutex_);
        State& state = states_[inode];
        unchanged = state.generation == generation;
        if (unchanged) {
            state.dirtyRecorded = false;
            replica_->setDirty(inode, false);
        }
    }
    if (unchanged && result.shouldFetchContent && callbacks_.contentsReplaced) {
        callbacks_.contentsReplaced(inode);
    }
    if (unchanged && result.item && !sentIdentifier && callbacks_.createdAsAnother) {
        if (const auto now = replica_->item(inode); now && !now->identifier) {
            callbacks_.createdAsAnother(fp::ItemProperties::of(*result.item), inode);
        }
    }
    return Outcome::sent;
}

bool UploadQueue::startSending(std::unique_lock<std::mutex>& lock, Inode inode,
                               std::stop_token stop) {
    changed_.wait(lock, stop, [&] {
        const State& state = states_[inode];
        return state.holds == 0 || state.cancelRequested || stopping_;
    });
    State& state = states_[inode];
    if (state.cancelRequested || stopping_ || stop.stop_requested()) {
        return false;
    }
    if (state.early) {
        // Its settle delay runs: the request goes with a gate, and sends once that opens.
        state.gate = std::make_shared<platform::CommitGate>();
        state.gateGeneration = state.generation;
        return true;
    }
    state.sending = true;
    return true;
}

void UploadQueue::setPassHook(std::function<void(std::string_view point)> hook) {
    passHook_ = std::move(hook);
}

void UploadQueue::takeSnapshot(Inode inode, const std::filesystem::path& snapshot) {
    const std::filesystem::path contents = replica_->contentsPath(inode);
    std::error_code ignored;
    std::filesystem::remove(snapshot, ignored);
    {
        std::lock_guard lock(shareMutex_);
        // A handle open now may write at any time without unsharing again: only a file nobody
        // has open may be shared. A handle opened after this decision unshares first.
        const auto item = replica_->item(inode);
        if (passHook_) {
            passHook_("snapshot: decided");
        }
        if (item && item->openCount == 0 && ::link(contents.c_str(), snapshot.c_str()) == 0) {
            return;
        }
    }
    copyFile(contents, snapshot);
}

void UploadQueue::unshare(Inode inode, bool keepBytes) {
    std::lock_guard lock(shareMutex_);
    unshareLocked(inode, keepBytes);
}

void UploadQueue::writeUnshared(Inode inode, const std::function<void()>& write) {
    std::lock_guard lock(shareMutex_);
    unshareLocked(inode, true);
    write();
}

void UploadQueue::unshareLocked(Inode inode, bool keepBytes) {
    const std::filesystem::path contents = replica_->contentsPath(inode);
    if (!isShared(contents)) {
        return;
    }
    // A copy (or an empty file) renamed over the contents: the snapshot keeps the old file to
    // itself, and a process killed at any point leaves a contents file behind, never none.
    const std::filesystem::path copy = stagingDirectory_ / ("unshared-" + std::to_string(inode));
    try {
        if (keepBytes) {
            copyFile(contents, copy);
        } else {
            const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) {
                throw std::system_error(errno, std::generic_category(),
                                        "creating " + copy.string());
            }
            ::close(fd);
        }
        std::filesystem::rename(copy, contents);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(copy, ignored);
        throw;
    }
}

bool UploadQueue::running(Inode inode) const {
    std::lock_guard lock(mutex_);
    const auto found = states_.find(inode);
    return found != states_.end() && found->second.phase == Phase::running;
}

bool UploadQueue::pending(Inode inode) const {
    std::lock_guard lock(mutex_);
    const auto found = states_.find(inode);
    return found != states_.end() && found->second.phase != Phase::idle;
}

void UploadQueue::cancelLocked(Inode inode, State& state) {
    state.cancelRequested = true;
    abandonLocked(inode, state);
    if (state.early) {
        disarmTimerLocked(inode, state);
        state.early = false;
    }
    if (state.phase == Phase::queued) {
        if (!state.deferred) {
            --queued_;  // its entry is skipped from now on
        }
        state.deferred = false;
        state.phase = Phase::idle;
    } else if (state.phase == Phase::waitingToRetry || state.phase == Phase::settling) {
        disarmTimerLocked(inode, state);
        state.phase = Phase::idle;
    }
}

void UploadQueue::cancelAndWait(Inode inode) {
    std::unique_lock lock(mutex_);
    auto found = states_.find(inode);
    if (found == states_.end()) {
        return;
    }
    State& state = found->second;
    cancelLocked(inode, state);
    if (state.progress) {
        state.progress->cancel();
    }
    // One that has not sent yet gives up before it does.
    changed_.wait(lock, [&] {
        const auto now = states_.find(inode);
        return now == states_.end() || now->second.phase != Phase::running || !now->second.sending;
    });
    changed_.notify_all();
}

void UploadQueue::waitIdle(Inode inode) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
        const auto found = states_.find(inode);
        return found == states_.end() || found->second.phase != Phase::running;
    });
}

bool UploadQueue::waitForAll(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        for (const auto& [inode, state] : states_) {
            if (state.phase == Phase::settling || state.phase == Phase::queued ||
                state.phase == Phase::running) {
                return false;
            }
        }
        return true;
    });
}

}  // namespace corvane::host
