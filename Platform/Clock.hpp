// Time sources and sleeping, as seams: production code takes a Clock& or Sleeper& so that tests
// can pin time and never wait for real.
//
// Thread safety: SystemClock and RealSleeper are safe for concurrent use. Test doubles say so
// themselves.
#pragma once

#include <chrono>
#include <stop_token>

#include "Platform/Date.hpp"

namespace corvane::platform {

class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic time for intervals, time-outs and throttles: unaffected by changes of the wall
    // clock.
    virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
    // Wall-clock time for stamps that are stored or shown.
    virtual Date wallNow() const = 0;

    // The process's real clock.
    static Clock& system();
};

class Sleeper {
  public:
    virtual ~Sleeper() = default;
    // Waits for `duration` or until `token` is triggered, whichever comes first.
    // Throws CancellationError when the wait ended (or would start) with the token triggered.
    virtual void sleep(std::chrono::nanoseconds duration, std::stop_token token) = 0;

    // Sleeps in real time, woken at once by a stop request.
    static Sleeper& real();
};

// Throws CancellationError when `token` has been triggered.
void throwIfCancelled(const std::stop_token& token);

}  // namespace corvane::platform
