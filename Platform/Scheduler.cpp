/*
 * Runs scheduled work on one thread. schedule and cancel change the pending map under the mutex
 * and notify the thread. run sleeps until the front item's deadline, then runs that item with the
 * lock released. The leeway argument is not used.
 */
#include "Platform/Scheduler.hpp"

#include <iterator>

namespace corvane::platform {

Scheduler& Scheduler::shared() {
    static ThreadScheduler scheduler;
    return scheduler;
}

ThreadScheduler::ThreadScheduler() : thread_([this](std::stop_token stop) { run(stop); }) {}

ThreadScheduler::~ThreadScheduler() {
    thread_.request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

Scheduler::WorkId ThreadScheduler::schedule(TimePoint deadline, std::chrono::nanoseconds,
                                            std::function<void()> work) {
    std::lock_guard lock(mutex_);
    const WorkId id = nextId_++;
    pending_.emplace(std::make_pair(deadline, id), std::move(work));
    changed_.notify_all();
    return id;
}

void ThreadScheduler::cancel(WorkId id) {
    std::lock_guard lock(mutex_);
    // A linear scan, because the key starts with the deadline; an id that already ran or was
    // cancelled matches nothing.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->first.second == id) {
            pending_.erase(it);
            changed_.notify_all();
            return;
        }
    }
}

void ThreadScheduler::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (pending_.empty()) {
            changed_.wait(lock, stop, [&] { return !pending_.empty(); });
            continue;
        }
        const TimePoint deadline = pending_.begin()->first.first;
        if (std::chrono::steady_clock::now() < deadline) {
            // Wakes early for new, earlier work and for a stop request; the loop re-checks.
            changed_.wait_until(lock, stop, deadline, [&] {
                // Only a new, earlier deadline ends the wait early; after the front item is
                // cancelled, the thread sleeps on until the old deadline and then checks again.
                return !pending_.empty() && pending_.begin()->first.first < deadline;
            });
            continue;
        }
        auto work = std::move(pending_.begin()->second);
        pending_.erase(pending_.begin());
        // The lock is released so that the work can schedule or cancel without deadlock.
        lock.unlock();
        work();
        // The work's captures go before the lock is taken again: a capture's destructor may
        // schedule or cancel.
        work = nullptr;
        lock.lock();
    }
}

}  // namespace corvane::platform
