// A scheduler whose time is a ManualClock: scheduled work runs only inside advance(), on the
// test's thread, in deadline order. Records every request so that tests can check deadlines and
// leeways.
//
// Thread safety: any thread may schedule and cancel; advance() is called by one test thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/Scheduler.hpp"
#include "support/ManualClock.hpp"

namespace corvane::testing {

class ManualScheduler final : public platform::Scheduler {
  public:
    explicit ManualScheduler(ManualClock& clock) : clock_(clock) {}

    TimePoint now() const override { return clock_.monotonicNow(); }
    WorkId schedule(TimePoint deadline, std::chrono::nanoseconds leeway,
                    std::function<void()> work) override;
    void cancel(WorkId id) override;

    // Moves time forward by `by`, running due work at its deadline (time stands at each
    // deadline while its work runs). At most `maxRuns` items run; more means a runaway timer.
    void advance(std::chrono::nanoseconds by, int maxRuns = 10'000);
    // Moves time without running anything, as when work runs long.
    void skip(std::chrono::nanoseconds by) { clock_.advance(by); }

    std::size_t pendingCount() const;
    struct Request {
        TimePoint deadline;
        std::chrono::nanoseconds leeway;
    };
    std::vector<Request> requests() const;

  private:
    ManualClock& clock_;
    mutable std::mutex mutex_;
    std::map<std::pair<TimePoint, WorkId>, std::function<void()>> pending_;  // guarded by mutex_
    std::vector<Request> requests_;                                          // guarded by mutex_
    WorkId nextId_ = 1;                                                      // guarded by mutex_
};

}  // namespace corvane::testing
