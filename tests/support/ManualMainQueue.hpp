// A main queue whose time is a ManualClock's monotonic time: posted work runs only inside
// runPending() or advance(), on the test's thread, in deadline order (posting order for equal
// deadlines). post() may come from any thread, as from a worker handing back a result.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "Corvane/Core/MainQueue.hpp"
#include "support/ManualClock.hpp"

namespace corvane::testing {

class ManualMainQueue final : public app::MainQueue {
  public:
    explicit ManualMainQueue(ManualClock& clock) : clock_(clock) {}

    void post(std::function<void()> work) override;
    WorkId postAfter(Duration delay, std::function<void()> work) override;
    WorkId scheduleRepeating(Duration interval, Duration tolerance,
                             std::function<void()> work) override;
    void cancel(WorkId id) override;

    // Runs the work that is due now (and work it posts for now), at most `maxRuns` items.
    // Returns how many ran.
    int runPending(int maxRuns = 10'000);
    // Moves time forward, running due work at its deadline.
    void advance(Duration by, int maxRuns = 10'000);
    // Waits (bounded, 5 s) until work posted from another thread is queued, then runs it.
    // False when nothing came.
    bool waitAndRun();
    // Runs what comes, waiting (bounded, 5 s) for work from other threads, until `done` holds.
    // Returns done().
    bool runUntil(const std::function<bool()>& done);

    // Deadlines of delayed work still pending, relative to now, soonest first.
    std::vector<Duration> pendingDelays() const;
    std::size_t pendingCount() const;

  private:
    struct Entry {
        std::function<void()> work;
        std::optional<Duration> repeatEvery;
    };
    using Key = std::pair<std::chrono::steady_clock::time_point, WorkId>;
    bool runOneDue(std::chrono::steady_clock::time_point limit);

    ManualClock& clock_;
    mutable std::mutex mutex_;
    std::map<Key, Entry> pending_;  // guarded by mutex_
    std::map<WorkId, Key> keys_;    // guarded by mutex_
    WorkId nextId_ = 1;             // guarded by mutex_
};

}  // namespace corvane::testing
