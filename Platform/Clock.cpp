#include "Platform/Clock.hpp"

#include <condition_variable>
#include <mutex>

#include "Platform/Errors.hpp"

namespace corvane::platform {
namespace {

class SystemClock final : public Clock {
  public:
    std::chrono::steady_clock::time_point monotonicNow() const override {
        return std::chrono::steady_clock::now();
    }
    Date wallNow() const override { return Date::now(); }
};

class RealSleeper final : public Sleeper {
  public:
    void sleep(std::chrono::nanoseconds duration, std::stop_token token) override {
        throwIfCancelled(token);
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // Saturate: "until cancelled" is naturally written as nanoseconds::max(), and the sum
        // would overflow into a deadline in the past.
        const auto now = std::chrono::steady_clock::now();
        const auto latest = std::chrono::steady_clock::time_point::max();
        const auto deadline = duration > latest - now ? latest : now + duration;
        // wait_until with a stop token returns early, and only, on a stop request.
        wake.wait_until(lock, token, deadline, [] { return false; });
        throwIfCancelled(token);
    }
};

}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

Sleeper& Sleeper::real() {
    static RealSleeper sleeper;
    return sleeper;
}

void throwIfCancelled(const std::stop_token& token) {
    if (token.stop_requested()) {
        throw CancellationError();
    }
}

}  // namespace corvane::platform
