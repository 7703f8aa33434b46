// How often, and after how long, a failed request is tried again, and which failures are worth
// another try. Back-off is exponential with a cap and full jitter: after the n-th failed attempt
// the loop sleeps a random time drawn uniformly from [0, min(baseDelay * 2^(n-1), maxDelay)].
//
// The file uploader retries its single PUT and each part; the extension retries the downloads and
// listings the system asks for. Every other request is sent once.
//
// Thread safety: RetryPolicy is a value; withRetry runs on the caller's thread and shares nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "Platform/Clock.hpp"

namespace corvane {

// Draws a number of seconds from the closed interval [lo, hi].
using RetryRandom = std::function<double(double lo, double hi)>;

struct RetryPolicy {
    // Total number of attempts, the first included; at least 1 after construction.
    std::int64_t maxAttempts;
    // The cap of the wait after the first failed attempt, in seconds.
    double baseDelay;
    // The largest cap of any wait, in seconds.
    double maxDelay;

    // A maxAttempts below 1 becomes 1; the delays are stored unchanged.
    constexpr RetryPolicy(std::int64_t attempts, double base, double max)
        : maxAttempts(attempts < 1 ? 1 : attempts), baseDelay(base), maxDelay(max) {}

    // Whole-object requests: 4 attempts, waits capped at 1, 2 and 4 s.
    static const RetryPolicy object;
    // Multipart parts: 5 attempts, waits capped at 1, 2, 4 and 8 s.
    static const RetryPolicy part;

    // The cap of the wait after attempt n (1 for the first): baseDelay * 2^k with k = n - 1
    // clamped to 0...20, at most maxDelay, and 0 when negative or not a number.
    double cap(std::int64_t afterAttempt) const;
    // A wait drawn uniformly from [0, cap] from the process's random source.
    double delay(std::int64_t afterAttempt) const;
    // A wait drawn by `random` from [0, cap]; its result is returned unchanged.
    double delay(std::int64_t afterAttempt, const RetryRandom& random) const;

    // Whether another attempt may succeed: transient service replies (408, 429, 500, 502, 503,
    // 504, or the codes "SlowDown", "RequestTimeout", "InternalError", "ServiceUnavailable"),
    // client-detected "Stalled", "TruncatedBody" and "NoResponse" (status 0), and transport
    // failures that a later connection may not meet (time-outs, lost or refused connections,
    // failed lookups, TLS failures). Never a cancellation.
    static bool isRetryable(const std::exception_ptr& error);
};

inline constexpr RetryPolicy RetryPolicy::object{4, 1.0, 20.0};
inline constexpr RetryPolicy RetryPolicy::part{5, 1.0, 30.0};

using RetryTest = std::function<bool(const std::exception_ptr&)>;
// Receives the number of the attempt that failed, its error and the seconds about to be slept.
using RetryObserver = std::function<void(std::int64_t, const std::exception_ptr&, double)>;

// Where withRetry waits and draws its jitter. Tests pass a manual sleeper and a fixed draw.
struct RetryEnvironment {
    platform::Sleeper* sleeper = &platform::Sleeper::real();
    RetryRandom random;  // empty: the process's random source
};

namespace detail {
// The loop itself, over an operation that stores its own result.
void runWithRetry(const RetryPolicy& policy, const RetryTest& isRetryable,
                  const RetryObserver& onRetry, const std::function<void()>& attempt,
                  std::stop_token token, const RetryEnvironment& environment);
}  // namespace detail

// Runs `operation` until it succeeds, fails with an error that `isRetryable` rejects, or has used
// the policy's attempts; returns the first success and otherwise throws the last error. Each
// attempt starts afresh (a request is built and signed again). Cancellation is noticed before
// and during each wait and then throws platform::CancellationError; the operation itself notices
// it or not.
template <class Operation>
auto withRetry(const RetryPolicy& policy, const RetryTest& isRetryable,
               const RetryObserver& onRetry, Operation&& operation, std::stop_token token,
               const RetryEnvironment& environment = {}) -> std::invoke_result_t<Operation&> {
    using Result = std::invoke_result_t<Operation&>;
    if constexpr (std::is_void_v<Result>) {
        detail::runWithRetry(
            policy, isRetryable, onRetry, [&] { operation(); }, std::move(token), environment);
    } else {
        std::optional<Result> result;
        detail::runWithRetry(
            policy, isRetryable, onRetry, [&] { result.emplace(operation()); }, std::move(token),
            environment);
        return std::move(*result);
    }
}

}  // namespace corvane
