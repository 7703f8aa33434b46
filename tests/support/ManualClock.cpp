/*
 * Holds test-controlled monotonic and wall time under one mutex, and lets ManualSleeper block
 * threads until the test moves that time past their deadlines.
 */
#include "support/ManualClock.hpp"

#include "Platform/Errors.hpp"

namespace corvane::testing {

std::chrono::steady_clock::time_point ManualClock::monotonicNow() const {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

platform::Date ManualClock::wallNow() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
    // The wall clock drops any sub-microsecond remainder: advancing 1500 ns moves it by 1 µs.
    wall_ = platform::Date(wall_.microsecondsSince1970() +
                           std::chrono::duration_cast<std::chrono::microseconds>(by).count());
}

void ManualClock::setWall(platform::Date wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

void ManualSleeper::sleep(std::chrono::nanoseconds duration, std::stop_token token) {
    platform::throwIfCancelled(token);
    const auto deadline = clock_.monotonicNow() + duration;
    std::unique_lock lock(mutex_);
    requested_.push_back(duration);
    ++sleeping_;
    changed_.notify_all();
    // The wait rechecks the clock on every notification and returns false only when a stop is
    // requested before the deadline.
    const bool reached =
        changed_.wait(lock, token, [&] { return clock_.monotonicNow() >= deadline; });
    --sleeping_;
    changed_.notify_all();
    if (!reached) {
        throw platform::CancellationError();
    }
}

void ManualSleeper::advance(std::chrono::nanoseconds by) {
    clock_.advance(by);
    // Notifying under mutex_ means a sleeper that read the old time while holding it is already
    // waiting, so the wake-up is not lost.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

int ManualSleeper::sleeping() const {
    std::lock_guard lock(mutex_);
    return sleeping_;
}

std::vector<std::chrono::nanoseconds> ManualSleeper::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

}  // namespace corvane::testing
