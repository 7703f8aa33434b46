/*
 * Keeps posted work in a map ordered by deadline and id, plus a map from id to key so cancel can
 * find an entry, both under one mutex. Work runs only when the test calls runPending, advance,
 * waitAndRun or runUntil. Each of these repeats runOneDue, which takes the earliest due entry
 * under the lock, moves the shared ManualClock to its deadline and runs the work outside the lock.
 */
#include "support/ManualMainQueue.hpp"

#include <stdexcept>
#include <thread>

namespace corvane::testing {

void ManualMainQueue::post(std::function<void()> work) {
    postAfter(Duration::zero(), std::move(work));
}

app::MainQueue::WorkId ManualMainQueue::postAfter(Duration delay, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    // Ids grow from 1, so in the key they order equal deadlines by posting order.
    const WorkId id = nextId_++;
    const Key key{clock_.monotonicNow() + delay, id};
    pending_.emplace(key, Entry{std::move(work), std::nullopt});
    keys_.emplace(id, key);
    return id;
}

app::MainQueue::WorkId ManualMainQueue::scheduleRepeating(Duration interval, Duration,
                                                          std::function<void()> work) {
    if (interval <= Duration::zero()) {
        throw std::invalid_argument("repeating work needs a positive interval");
    }
    std::lock_guard lock(mutex_);
    const WorkId id = nextId_++;
    const Key key{clock_.monotonicNow() + interval, id};
    pending_.emplace(key, Entry{std::move(work), interval});
    keys_.emplace(id, key);
    return id;
}

void ManualMainQueue::cancel(WorkId id) {
    std::lock_guard lock(mutex_);
    const auto found = keys_.find(id);
    // An id that already ran or was cancelled is ignored.
    if (found == keys_.end()) {
        return;
    }
    pending_.erase(found->second);
    keys_.erase(found);
}

bool ManualMainQueue::runOneDue(std::chrono::steady_clock::time_point limit) {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty() || pending_.begin()->first.first > limit) {
            return false;
        }
        auto node = pending_.extract(pending_.begin());
        const auto [deadline, id] = node.key();
        // Copied, not moved, since a repeating entry goes back into the map with its work.
        work = node.mapped().work;
        if (node.mapped().repeatEvery) {
            // Rescheduled before it runs so that the work may cancel its own timer.
            const Key next{deadline + *node.mapped().repeatEvery, id};
            node.key() = next;
            keys_[id] = next;
            pending_.insert(std::move(node));
        } else {
            keys_.erase(id);
        }
        const auto now = clock_.monotonicNow();
        if (deadline > now) {
            // Time never moves backwards: overdue work runs at the current time, later work at its
            // own deadline.
            clock_.advance(deadline - now);
        }
    }
    // Running outside the lock lets the work post or cancel without deadlock.
    work();
    return true;
}

int ManualMainQueue::runPending(int maxRuns) {
    int runs = 0;
    // The limit is read again each round, so work that earlier work posted for now runs in the
    // same call.
    while (runOneDue(clock_.monotonicNow())) {
        if (++runs > maxRuns) {
            throw std::runtime_error("ManualMainQueue: runaway work");
        }
    }
    return runs;
}

void ManualMainQueue::advance(Duration by, int maxRuns) {
    const auto target = clock_.monotonicNow() + by;
    int runs = 0;
    while (runOneDue(target)) {
        if (++runs > maxRuns) {
            throw std::runtime_error("ManualMainQueue: runaway work");
        }
    }
    const auto now = clock_.monotonicNow();
    if (target > now) {
        clock_.advance(target - now);
    }
}

bool ManualMainQueue::waitAndRun() {
    // Real time, not the manual clock, bounds this wait, polling each millisecond for work from
    // other threads.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (runPending() > 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool ManualMainQueue::runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (runPending() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return done();
}

std::vector<app::MainQueue::Duration> ManualMainQueue::pendingDelays() const {
    std::lock_guard lock(mutex_);
    std::vector<Duration> delays;
    const auto now = clock_.monotonicNow();
    for (const auto& [key, entry] : pending_) {
        // Every pending entry is listed, repeating ones too, in key order; due work shows as zero
        // or less.
        delays.push_back(key.first - now);
    }
    return delays;
}

std::size_t ManualMainQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace corvane::testing
