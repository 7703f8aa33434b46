/*
 * Computes back-off waits, sorts failures into those worth another try, and runs the retry loop
 * that withRetry drives. cap() turns an attempt number into the bound of the wait, and delay()
 * draws inside it from a shared, mutex-guarded engine or from an injected draw. runWithRetry calls
 * the attempt, asks the test whether to go on, tells the observer, and sleeps on the environment's
 * sleeper until the attempt succeeds or its error is rethrown.
 */
#include "S3Client/RetryPolicy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "Platform/Errors.hpp"
#include "S3Client/S3Error.hpp"

namespace corvane {
namespace {

// Longest wait the loop will sleep in one piece; the presets never come near it, and it keeps the
// conversion to nanoseconds far from overflow.
constexpr double longestSleepSeconds = 86'400.0 * 365;

// Every retrying thread shares one engine, so each draw takes the mutex. The distribution is built
// per call and needs no guard, and the min keeps a draw that lands on the nudged bound from
// exceeding hi.
double drawUniform(double lo, double hi) {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    // The upper end is included: uniform_real_distribution excludes its upper bound.
    std::uniform_real_distribution<double> distribution(
        lo, std::nextafter(hi, std::numeric_limits<double>::infinity()));
    std::lock_guard lock(mutex);
    return std::min(distribution(engine), hi);
}

bool isTransientClientFailure(const std::optional<S3ClientFailure>& failure) {
    return failure == S3ClientFailure::stalled || failure == S3ClientFailure::truncatedBody ||
           failure == S3ClientFailure::noResponse;
}

bool isTransientServiceCode(const std::string& code) {
    return code == "SlowDown" || code == "RequestTimeout" || code == "InternalError" ||
           code == "ServiceUnavailable";
}

bool isTransientUrlCode(int code) {
    namespace Url = platform::UrlErrorCode;
    switch (code) {
        case Url::timedOut:
        case Url::cannotFindHost:
        case Url::cannotConnectToHost:
        case Url::networkConnectionLost:
        case Url::dnsLookupFailed:
        case Url::resourceUnavailable:
        case Url::requestBodyStreamExhausted:
        case Url::secureConnectionFailed:
            return true;
        default:
            return false;
    }
}

}  // namespace

double RetryPolicy::cap(std::int64_t afterAttempt) const {
    // Example with baseDelay 1 and maxDelay 20: attempt 3 gives exponent 2 and a cap of 4 s.
    // Attempt 0 or 1 gives 1 s. Attempt 30 is held to exponent 20, about a million seconds, before
    // maxDelay brings it down to 20.
    const std::int64_t exponent = std::clamp<std::int64_t>(afterAttempt - 1, 0, 20);
    double cap = baseDelay * std::ldexp(1.0, static_cast<int>(exponent));
    if (std::isnan(cap) || cap > maxDelay) {
        cap = maxDelay;
    }
    if (std::isnan(cap) || cap < 0) {
        cap = 0;
    }
    return cap;
}

double RetryPolicy::delay(std::int64_t afterAttempt) const {
    return drawUniform(0, cap(afterAttempt));
}

double RetryPolicy::delay(std::int64_t afterAttempt, const RetryRandom& random) const {
    return random(0, cap(afterAttempt));
}

bool RetryPolicy::isRetryable(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        return false;
    } catch (const S3Error& s3) {
        switch (s3.statusCode) {
            case 408:
            case 429:
            case 500:
            case 502:
            case 503:
            case 504:
                return true;
            // Status 0 marks a failure the client found itself, so only its enum decides. Any
            // other status goes by the service's code text: a 400 carrying "SlowDown" is retried,
            // while a client failure reported at 200 ("MalformedResponse") is not.
            case 0:
                return isTransientClientFailure(s3.clientFailure);
            default:
                return isTransientServiceCode(s3.code.value_or(""));
        }
    } catch (const platform::UrlError& url) {
        return isTransientUrlCode(url.code());
    } catch (...) {
        return false;
    }
}

namespace detail {

void runWithRetry(const RetryPolicy& policy, const RetryTest& isRetryable,
                  const RetryObserver& onRetry, const std::function<void()>& attempt,
                  std::stop_token token, const RetryEnvironment& environment) {
    const std::int64_t attempts = std::max<std::int64_t>(1, policy.maxAttempts);
    for (std::int64_t number = 1;; ++number) {
        std::exception_ptr error;
        try {
            attempt();
            return;
        } catch (...) {
            error = std::current_exception();
            // `throw;` rethrows the attempt's own exception unchanged, so the caller sees the last
            // error with its type intact. With a single attempt, the first failure is rethrown at
            // once.
            if (number >= attempts || !isRetryable(error)) {
                throw;
            }
        }
        // Outside the handler: the request's error is dropped when the caller has given up.
        platform::throwIfCancelled(token);
        const double seconds =
            environment.random ? policy.delay(number, environment.random) : policy.delay(number);
        if (onRetry) {
            onRetry(number, error, seconds);
        }
        // The observer sees the drawn value as it came; only the sleep is bounded. A custom draw
        // returning NaN or a negative value sleeps 0. The ceiling keeps bounded * 1e9 near 3.2e16
        // ns, well inside int64.
        const double bounded =
            std::clamp(std::isnan(seconds) ? 0.0 : seconds, 0.0, longestSleepSeconds);
        const auto wait = std::chrono::nanoseconds(static_cast<std::int64_t>(bounded * 1e9));
        environment.sleeper->sleep(wait, token);
    }
}

}  // namespace detail
}  // namespace corvane
