#include "CorvaneProvider/TaskTracker.hpp"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "S3Client/TransferBudget.hpp"

namespace corvane {
namespace {

// The tracker whose task runs on this thread, if any.
thread_local const TaskTracker* currentTracker = nullptr;
// The tracker whose worker this thread is, if any.
thread_local const TaskTracker* currentWorkerOf = nullptr;

}  // namespace

struct TaskTracker::Entry {
    Kind kind = Kind::quick;
    std::uint64_t sequence = 0;
    platform::DeferredTask task;
    platform::TaskBody body;
    std::function<void()> cancelled;
    bool queued = true;       // guarded by the tracker's mutex_
    Lane::iterator position;  // guarded by the tracker's mutex_, valid while queued
};

std::shared_ptr<TaskTracker> TaskTracker::make() {
    return make(Options{});
}

std::shared_ptr<TaskTracker> TaskTracker::make(Options options) {
    if (!options.transferWorkers) {
        options.transferWorkers = [] {
            return static_cast<std::size_t>(TransferBudget::shared().currentLimit());
        };
    }
    return std::shared_ptr<TaskTracker>(new TaskTracker(std::move(options)));
}

platform::TaskHandle TaskTracker::spawn(platform::TaskBody body) {
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    return spawnCounted(std::move(body));
}

// Starts a thread for a task already counted in running_.
platform::TaskHandle TaskTracker::spawnCounted(platform::TaskBody body) {
    auto run = [self = shared_from_this(), body = std::move(body)](std::stop_token stop) mutable {
        // Counts the task as ended on every path, after the body and what it holds are gone.
        struct End {
            std::shared_ptr<TaskTracker> tracker;
            platform::TaskBody& body;
            ~End() {
                body = nullptr;
                tracker->ended();
            }
        } end{self, body};
        currentTracker = self.get();
        body(stop);
    };
    try {
        return platform::startDetachedTask(std::move(run));
    } catch (...) {
        ended();
        throw;
    }
}

void TaskTracker::ended() {
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
}

platform::TaskHandle TaskTracker::enqueue(Kind kind, platform::TaskBody body,
                                          std::function<void()> cancelled) {
    if (currentTracker == this) {
        // A task that waits for work it started itself must not wait for a worker it holds.
        return spawn(std::move(body));
    }
    auto entry = std::make_shared<Entry>();
    entry->kind = kind;
    entry->body = std::move(body);
    entry->cancelled = std::move(cancelled);
    entry->task = platform::DeferredTask(
        [weakSelf = weak_from_this(), weakEntry = std::weak_ptr<Entry>(entry)] {
            const std::shared_ptr<TaskTracker> self = weakSelf.lock();
            const std::shared_ptr<Entry> queued = weakEntry.lock();
            if (self && queued) {
                self->cancelQueued(queued);
            }
        });
    platform::TaskHandle handle = entry->task.handle();

    std::lock_guard lock(mutex_);
    Lane& lane = laneOf(kind);
    entry->sequence = nextSequence_++;
    entry->position = lane.insert(lane.end(), entry);
    ++running_;
    ++pooled_;

    // Wake the idle workers for what they may take; start one more when they are too few.
    const std::size_t limit = std::max<std::size_t>(1, options_.transferWorkers());
    if (idleWorkers_ > 0) {
        work_.notify_all();
    }
    if (takeableLocked(limit) > idleWorkers_ && workers_ < 2 * limit + options_.reserveWorkers) {
        try {
            // The drain count as of now: a drain before the thread runs must end it too.
            std::thread([self = shared_from_this(), drains = drains_] {
                self->work(drains);
            }).detach();
            ++workers_;
            ++idleWorkers_;  // until it takes a task: a starting worker counts as idle
            peakWorkers_ = std::max(peakWorkers_, workers_);
        } catch (...) {
            if (workers_ == 0) {
                // Nobody would ever take it.
                lane.erase(entry->position);
                entry->queued = false;
                --running_;
                --pooled_;
                throw;
            }
            // the running workers take it in turn
        }
    }
    return handle;
}

TaskTracker::Lane& TaskTracker::laneOf(Kind kind) {
    switch (kind) {
        case Kind::transfer:
            return transfers_;
        case Kind::smallTransfer:
            return smallTransfers_;
        case Kind::fetch:
            return fetches_;
        case Kind::quick:
            break;
    }
    return quick_;
}

// Whether a task of the kind may start now, all lanes' running counts considered.
bool TaskTracker::mayTakeLocked(Kind kind, std::size_t limit) const {
    // Uploads and quick requests share the upload workers and the reserve; fetches have
    // workers of their own.
    const bool pooledRoom = runningTransfers_ + runningQuick_ < limit + options_.reserveWorkers;
    // As in the budget: one slot stays reachable for small uploads.
    const std::size_t largeCap = limit > 1 ? limit - 1 : limit;
    switch (kind) {
        case Kind::fetch:
            return runningFetches_ < limit;
        case Kind::smallTransfer:
            return pooledRoom && runningTransfers_ < limit;
        case Kind::transfer:
            return pooledRoom && runningTransfers_ < limit && runningLarge_ < largeCap;
        case Kind::quick:
            return pooledRoom;
    }
    return false;
}

// How many waiting tasks could start at once if enough workers were idle.
std::size_t TaskTracker::takeableLocked(std::size_t limit) const {
    auto room = [](std::size_t cap, std::size_t used) { return cap > used ? cap - used : 0; };
    const std::size_t largeCap = limit > 1 ? limit - 1 : limit;
    const std::size_t uploads = std::min(
        smallTransfers_.size() + std::min(transfers_.size(), room(largeCap, runningLarge_)),
        room(limit, runningTransfers_));
    const std::size_t pooled =
        std::min(quick_.size() + uploads,
                 room(limit + options_.reserveWorkers, runningTransfers_ + runningQuick_));
    return pooled + std::min(fetches_.size(), room(limit, runningFetches_));
}

std::shared_ptr<TaskTracker::Entry> TaskTracker::takeLocked() {
    const std::size_t limit = std::max<std::size_t>(1, options_.transferWorkers());
    Lane* lane = nullptr;
    if (!fetches_.empty() && mayTakeLocked(Kind::fetch, limit)) {
        // A person is waiting for it.
        lane = &fetches_;
    } else {
        Lane* upload = nullptr;
        if (!smallTransfers_.empty() && mayTakeLocked(Kind::smallTransfer, limit)) {
            upload = &smallTransfers_;
        } else if (!transfers_.empty() && mayTakeLocked(Kind::transfer, limit)) {
            upload = &transfers_;
        }
        if (!quick_.empty() && mayTakeLocked(Kind::quick, limit)) {
            lane = &quick_;
        }
        if (upload && (!lane || upload->front()->sequence < quick_.front()->sequence)) {
            lane = upload;
        }
    }
    if (!lane) {
        return nullptr;
    }
    std::shared_ptr<Entry> entry = std::move(lane->front());
    lane->pop_front();
    entry->queued = false;
    countLocked(entry->kind, +1);
    return entry;
}

// Counts a task of the kind in (+1) or out (-1) of the running ones.
void TaskTracker::countLocked(Kind kind, int step) {
    auto apply = [step](std::size_t& counter) { counter = step > 0 ? counter + 1 : counter - 1; };
    switch (kind) {
        case Kind::transfer:
            apply(runningLarge_);
            apply(runningTransfers_);
            break;
        case Kind::smallTransfer:
            apply(runningTransfers_);
            break;
        case Kind::fetch:
            apply(runningFetches_);
            break;
        case Kind::quick:
            apply(runningQuick_);
            break;
    }
}

void TaskTracker::work(std::uint64_t drainsAtStart) {
    currentTracker = this;
    currentWorkerOf = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (std::shared_ptr<Entry> entry = takeLocked()) {
            --idleWorkers_;
            lock.unlock();
            const Kind kind = entry->kind;
            entry->task.run(entry->body);
            // What the task held goes before it counts as ended.
            entry->body = nullptr;
            entry->cancelled = nullptr;
            entry.reset();
            lock.lock();
            ++idleWorkers_;
            countLocked(kind, -1);
            work_.notify_all();  // a task waiting for the slot this one held may go now
            --running_;
            --pooled_;
            idle_.notify_all();
            continue;
        }
        if (drains_ != drainsAtStart) {
            break;
        }
        const bool woken = work_.wait_for(lock, options_.idleTimeout, [&] {
            const std::size_t limit = std::max<std::size_t>(1, options_.transferWorkers());
            return takeableLocked(limit) > 0 || drains_ != drainsAtStart;
        });
        if (!woken) {
            break;
        }
    }
    --idleWorkers_;
    --workers_;
    idle_.notify_all();
}

void TaskTracker::cancelQueued(const std::shared_ptr<Entry>& entry) {
    {
        std::lock_guard lock(mutex_);
        if (!entry->queued) {
            return;  // a worker has it, or it was cancelled before
        }
        laneOf(entry->kind).erase(entry->position);
        entry->queued = false;
    }
    finishCancelled(entry);
}

// Ends a task taken out of the queue before it started: its `cancelled`, here and now; a task
// without one runs its body with the stopped token on a thread of its own, off the canceller's
// thread, where it ends at its first cancellation point.
void TaskTracker::finishCancelled(std::shared_ptr<Entry> entry) {
    auto finish = [self = shared_from_this()](const std::shared_ptr<Entry>& cancelled) {
        cancelled->task.run([&cancelled](std::stop_token stop) {
            if (cancelled->cancelled) {
                cancelled->cancelled();
            } else {
                cancelled->body(stop);
            }
        });
        cancelled->body = nullptr;
        cancelled->cancelled = nullptr;
        std::lock_guard lock(self->mutex_);
        --self->running_;
        --self->pooled_;
        self->idle_.notify_all();
    };
    if (!entry->cancelled) {
        try {
            std::thread([finish, entry]() mutable {
                finish(entry);
                entry.reset();
            }).detach();
            return;
        } catch (...) {
            // no thread to spare: end it here
        }
    }
    finish(entry);
}

void TaskTracker::waitForAll() {
    // Called from one of its own tasks (a completion handler that drops the last reference to
    // the extension), the caller's task cannot end first: wait for the others only.
    const std::size_t own = currentTracker == this ? 1 : 0;
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this, own] { return running_ <= own; });
}

void TaskTracker::drain() {
    std::vector<std::shared_ptr<Entry>> waiting;
    {
        std::lock_guard lock(mutex_);
        for (Lane* lane : {&transfers_, &smallTransfers_, &fetches_, &quick_}) {
            for (std::shared_ptr<Entry>& entry : *lane) {
                entry->queued = false;
                waiting.push_back(std::move(entry));
            }
            lane->clear();
        }
        ++drains_;
        work_.notify_all();
    }
    // Oldest first, as they would have run.
    std::sort(waiting.begin(), waiting.end(),
              [](const auto& a, const auto& b) { return a->sequence < b->sequence; });
    for (std::shared_ptr<Entry>& entry : waiting) {
        finishCancelled(std::move(entry));
    }
    const std::size_t own = currentWorkerOf == this ? 1 : 0;
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this, own] { return pooled_ <= own && workers_ <= own; });
}

std::size_t TaskTracker::workers() const {
    std::lock_guard lock(mutex_);
    return workers_;
}

std::size_t TaskTracker::peakWorkers() const {
    std::lock_guard lock(mutex_);
    return peakWorkers_;
}

std::size_t TaskTracker::queued() const {
    std::lock_guard lock(mutex_);
    return transfers_.size() + smallTransfers_.size() + fetches_.size() + quick_.size();
}

}  // namespace corvane
