// A clock and a sleeper that only move when a test says so. Thread-safe: a test thread may
// advance time while the code under test sleeps on another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Platform/Clock.hpp"

namespace corvane::testing {

class ManualClock : public platform::Clock {
  public:
    std::chrono::steady_clock::time_point monotonicNow() const override;
    platform::Date wallNow() const override;

    void advance(std::chrono::nanoseconds by);
    // Moves only the wall clock, as when the user changes the system time.
    void setWall(platform::Date wall);

  private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point monotonic_{std::chrono::hours(1000)};
    platform::Date wall_{1'700'000'000'000'000};
};

// Sleeps in the clock's time: a sleep returns once the test has advanced the clock past its
// deadline, or throws CancellationError on a stop request. Records how long each sleep asked for.
class ManualSleeper : public platform::Sleeper {
  public:
    explicit ManualSleeper(ManualClock& clock) : clock_(clock) {}

    void sleep(std::chrono::nanoseconds duration, std::stop_token token) override;

    // Advances the clock and wakes sleepers whose deadline passed.
    void advance(std::chrono::nanoseconds by);
    // Number of threads currently inside sleep().
    int sleeping() const;
    std::vector<std::chrono::nanoseconds> requested() const;

  private:
    ManualClock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    int sleeping_ = 0;                                 // guarded by mutex_
    std::vector<std::chrono::nanoseconds> requested_;  // guarded by mutex_
};

// Returns at once and counts the waits, so that retries cost no real time.
class NoWaitSleeper : public platform::Sleeper {
  public:
    void sleep(std::chrono::nanoseconds, std::stop_token token) override {
        platform::throwIfCancelled(token);
        ++waits;
    }
    std::atomic<int> waits{0};
};

}  // namespace corvane::testing
