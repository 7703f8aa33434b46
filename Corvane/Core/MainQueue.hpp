// The application's main thread as a queue of work: everything the menu bar application's models
// own is touched only from work that runs here. Production runs it on the GLib main context;
// tests use a manual queue whose time moves only when the test says so.
//
// Deadlines are on the monotonic clock, so a wall clock that jumps never delays or hurries work.
//
// Thread safety: post() may be called from any thread (it is how other threads hand results
// back). Everything else is called on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace corvane::app {

class MainQueue {
  public:
    using WorkId = std::uint64_t;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~MainQueue() = default;

    // Runs `work` on the main thread soon, after work posted before it.
    virtual void post(std::function<void()> work) = 0;

    // Runs `work` once on the main thread `delay` from now. The id cancels it.
    virtual WorkId postAfter(Duration delay, std::function<void()> work) = 0;

    // Runs `work` every `interval` (positive), first `interval` from now, until cancelled; the
    // queue may run it up to `tolerance` late.
    virtual WorkId scheduleRepeating(Duration interval, Duration tolerance,
                                     std::function<void()> work) = 0;

    // Drops delayed or repeating work that has not yet run (a repeating one for good). Unknown
    // or finished work is no error.
    virtual void cancel(WorkId id) = 0;
};

}  // namespace corvane::app
