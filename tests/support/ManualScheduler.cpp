/*
 * Stores scheduled work in a map keyed by deadline and id under one mutex, logging each request.
 * Work runs only from advance, which moves the shared ManualClock to each deadline before running
 * that work outside the lock.
 */
#include "support/ManualScheduler.hpp"

#include <algorithm>
#include <stdexcept>

namespace corvane::testing {

platform::Scheduler::WorkId ManualScheduler::schedule(TimePoint deadline,
                                                      std::chrono::nanoseconds leeway,
                                                      std::function<void()> work) {
    std::lock_guard lock(mutex_);
    const WorkId id = nextId_++;
    // Every request is logged, including ones later cancelled.
    pending_.emplace(std::make_pair(deadline, id), std::move(work));
    requests_.push_back({deadline, leeway});
    return id;
}

void ManualScheduler::cancel(WorkId id) {
    std::lock_guard lock(mutex_);
    // The map is ordered by deadline, so finding an id takes a scan; an unknown id is ignored.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->first.second == id) {
            pending_.erase(it);
            return;
        }
    }
}

void ManualScheduler::advance(std::chrono::nanoseconds by, int maxRuns) {
    const TimePoint target = now() + by;
    for (int runs = 0;; ++runs) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            // Time skipped inside work counts too: what fell due meanwhile runs now.
            if (pending_.empty() || pending_.begin()->first.first > std::max(target, now())) {
                break;
            }
            // The check comes before running, so at most maxRuns items run.
            if (runs >= maxRuns) {
                throw std::runtime_error("ManualScheduler: too many runs in one advance");
            }
            const TimePoint deadline = pending_.begin()->first.first;
            work = std::move(pending_.begin()->second);
            pending_.erase(pending_.begin());
            if (deadline > now()) {
                clock_.advance(deadline - now());
            }
        }
        work();
    }
    if (target > now()) {
        clock_.advance(target - now());
    }
}

std::size_t ManualScheduler::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::vector<ManualScheduler::Request> ManualScheduler::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace corvane::testing
