// Runs work at a point of monotonic time: the seam under repeating timers. Production uses a
// ThreadScheduler; tests use a manual scheduler whose time moves only when the test says so.
//
// Thread safety: implementations are safe to call from any thread, also from inside scheduled
// work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace corvane::platform {

class Scheduler {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using WorkId = std::uint64_t;

    virtual ~Scheduler() = default;

    virtual TimePoint now() const = 0;

    // Runs `work` once, on a thread of the scheduler, at `deadline` or later: up to `leeway`
    // later by choice, and later still when the scheduler is busy. A deadline already passed
    // runs as soon as possible. Work runs one item at a time, so it must be short.
    virtual WorkId schedule(TimePoint deadline, std::chrono::nanoseconds leeway,
                            std::function<void()> work) = 0;

    // Drops work that has not started. Never waits for work that is running. Unknown or finished
    // work is no error.
    virtual void cancel(WorkId id) = 0;

    // The process's scheduler, for timers that have no other.
    static Scheduler& shared();
};

// One thread that runs scheduled work in deadline order. The leeway is accepted and not used:
// with a handful of timers per process there is nothing worth batching.
class ThreadScheduler final : public Scheduler {
  public:
    ThreadScheduler();
    // Drops pending work and joins the thread (after the work item that is running, if any).
    ~ThreadScheduler() override;
    ThreadScheduler(const ThreadScheduler&) = delete;
    ThreadScheduler& operator=(const ThreadScheduler&) = delete;

    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    WorkId schedule(TimePoint deadline, std::chrono::nanoseconds leeway,
                    std::function<void()> work) override;
    void cancel(WorkId id) override;

  private:
    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any changed_;
    // Ordered by deadline, then by the order of scheduling.
    std::map<std::pair<TimePoint, WorkId>, std::function<void()>> pending_;  // guarded by mutex_
    WorkId nextId_ = 1;                                                      // guarded by mutex_
    std::jthread thread_;  // last: starts after the fields above exist, stops before they go
};

}  // namespace corvane::platform
