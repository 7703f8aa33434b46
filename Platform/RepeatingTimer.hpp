// A timer that calls its handler repeatedly: first after a delay, then once per interval, with a
// leeway the scheduler may use to fire late.
//
// Guarantees, which the handlers rely on:
// - Handler calls never overlap: the next call is scheduled only when the previous one returned.
// - Missed ticks coalesce: ticks that fell while a call ran, or while the scheduler was late,
//   give one call, not a queue of calls. Ticks stay on the grid first + k * interval.
// - After cancel() returns no new call starts; a call already running finishes. cancel() never
//   waits, so a handler may cancel its own timer.
//
// Thread safety: cancel() and isCancelled() may be called from any thread, handlers included.
// The handler runs on the scheduler's thread. The scheduler must outlive the timer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Platform/Scheduler.hpp"

namespace corvane::platform {

class RepeatingTimer {
  public:
    struct Timing {
        std::chrono::nanoseconds firstDelay;
        std::chrono::nanoseconds interval;  // must be positive
        std::chrono::nanoseconds leeway{0};
    };

    // Starts at once: the first call comes `firstDelay` after scheduler.now().
    RepeatingTimer(Scheduler& scheduler, Timing timing, std::function<void()> handler);
    ~RepeatingTimer();  // cancels
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void cancel();
    bool isCancelled() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace corvane::platform
