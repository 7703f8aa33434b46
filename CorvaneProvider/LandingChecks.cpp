/*
 * A single worker thread, started lazily by the first `add`, takes due checks from the front of a
 * deque. It sleeps until each one's time, then runs it outside the lock.
 */
#include "CorvaneProvider/LandingChecks.hpp"

#include <exception>

#include "Platform/Errors.hpp"

namespace corvane {

LandingChecks::LandingChecks(platform::Sleeper* sleeper, const platform::Clock* clock,
                             std::chrono::milliseconds delay)
    : sleeper_(sleeper), clock_(clock), delay_(delay) {}

LandingChecks::~LandingChecks() {
    std::jthread thread;
    {
        std::lock_guard lock(mutex_);
        // The thread is moved out under the lock and joined only after the lock is released. `run`
        // takes `mutex_` again after its sleep, so joining while holding the lock could deadlock.
        thread = std::move(thread_);
    }
    // The jthread's own destructor asks it to stop and joins it; its checks are dropped with it.
}

void LandingChecks::add(Check check) {
    std::lock_guard lock(mutex_);
    // Every check gets the same delay from a monotonic now, so appending keeps `due_` ordered by
    // `at`.
    due_.push_back(Due{clock_->monotonicNow() + delay_, std::move(check)});
    if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    added_.notify_all();
}

void LandingChecks::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::unique_lock lock(mutex_);
        // The wait gives false only when stop was requested while the queue was empty.
        if (!added_.wait(lock, stop, [this] { return !due_.empty(); })) {
            return;
        }
        const auto at = due_.front().at;
        // Unlocked while sleeping so that `add` can append meanwhile.
        lock.unlock();
        try {
            const auto left = at - clock_->monotonicNow();
            if (left > std::chrono::nanoseconds::zero()) {
                sleeper_->sleep(left, stop);
            }
        } catch (const platform::CancellationError&) {
            return;
        }
        lock.lock();
        Check check = std::move(due_.front().check);
        due_.pop_front();
        lock.unlock();
        try {
            // Run outside the lock, so a check may itself call `add`.
            check(stop);
        } catch (...) {
            // A failed look changes nothing: the write stays as it landed.
        }
    }
}

}  // namespace corvane
