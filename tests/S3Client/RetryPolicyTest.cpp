/*
 * Tests RetryPolicy and withRetry without any real waiting. cap(attempt) grows the wait
 * exponentially from the base up to maxDelay, delay draws a wait no greater than that cap, and
 * isRetryable sorts exceptions into transient and final. withRetry runs an operation and, after
 * each retryable failure, calls the callback with the attempt number, error and delay. It then
 * sleeps through the injected Sleeper and tries again, until success, a final error, the attempt
 * limit or a stop. RecordingSleeper and the upperEnd draw make each wait equal its cap, so the
 * exact sequence of waits can be asserted.
 */
#include "S3Client/RetryPolicy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <stdexcept>
#include <thread>

#include "Platform/Errors.hpp"
#include "S3Client/S3Error.hpp"
#include "support/ManualClock.hpp"

namespace corvane {
namespace {

using platform::CancellationError;
using platform::UrlError;

// Returns at once and records each requested wait, so no test waits in real time.
class RecordingSleeper : public platform::Sleeper {
  public:
    // The token is checked before recording, so a cancelled caller gets CancellationError and no
    // wait is logged; each recorded entry is a wait withRetry actually asked for.
    void sleep(std::chrono::nanoseconds duration, std::stop_token token) override {
        platform::throwIfCancelled(token);
        waits.push_back(duration);
    }
    std::vector<std::chrono::nanoseconds> waits;
};

// A draw that always returns the upper end of its interval: the waits are then the caps.
double upperEnd(double, double hi) {
    // With this draw, delay(attempt, draw) equals cap(attempt), which makes every expected wait
    // exact.
    return hi;
}

// Wraps errors of any type in an exception_ptr, so one case table can hold S3Error, UrlError and
// other exceptions side by side.
template <class E>
std::exception_ptr errorOf(E error) {
    return std::make_exception_ptr(std::move(error));
}

// The constructor raises an attempt count of zero or less to one but keeps a negative base delay
// as given. The presets differ: object tries 4 times with waits capped at 20, part tries 5 times
// capped at 30.
TEST(RetryPolicyTest, ConstructionKeepsAtLeastOneAttempt) {
    EXPECT_EQ(RetryPolicy(0, 1, 2).maxAttempts, 1);
    EXPECT_EQ(RetryPolicy(-3, 1, 2).maxAttempts, 1);
    EXPECT_EQ(RetryPolicy(7, -1, -2).baseDelay, -1);
    EXPECT_EQ(RetryPolicy::object.maxAttempts, 4);
    EXPECT_EQ(RetryPolicy::object.maxDelay, 20);
    EXPECT_EQ(RetryPolicy::part.maxAttempts, 5);
    EXPECT_EQ(RetryPolicy::part.maxDelay, 30);
}

TEST(RetryPolicyTest, CapsGrowExponentiallyUpToTheMaximum) {
    struct Case {
        const char* name;
        RetryPolicy policy;
        std::int64_t attempt;
        double cap;
    };
    // Caps double per attempt from the base, and attempts 0 and 1 both give the base. Attempt 3 of
    // the object preset gives 1·2² = 4; attempt 6 would give 32, but maxDelay cuts it to 20. With
    // base 1e-6 at attempt 30 the exponent is held at 20, so the cap is 1e-6·2²⁰ = 1.048576. A
    // negative maximum or NaN values give 0, not a negative or NaN wait.
    const Case cases[] = {
        {"attempt 0 uses the base", RetryPolicy::object, 0, 1},
        {"attempt 1 uses the base", RetryPolicy::object, 1, 1},
        {"attempt 3", RetryPolicy::object, 3, 4},
        {"limited by maxDelay", RetryPolicy::object, 6, 20},
        {"exponent stops at 20", RetryPolicy(9, 1e-6, 1e9), 30, 1.048576},
        {"negative maximum waits 0", RetryPolicy(3, 1, -5), 2, 0},
        {"not a number waits 0", RetryPolicy(3, std::nan(""), std::nan("")), 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(c.policy.cap(c.attempt), c.cap);
        EXPECT_DOUBLE_EQ(c.policy.delay(c.attempt, upperEnd), c.cap);
    }
}

TEST(RetryPolicyTest, RandomDelayStaysWithinItsCap) {
    // Uses the default random draw; part's cap at attempt 3 is 4, so every draw must fall in [0,
    // 4].
    for (int i = 0; i < 200; ++i) {
        const double d = RetryPolicy::part.delay(3);
        EXPECT_GE(d, 0);
        EXPECT_LE(d, 4);
    }
}

TEST(RetryPolicyTest, TransientRule) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool retryable;
    };
    // Statuses 408, 429, 500, 502, 503 and 504 retry; 501 does not. The codes RequestTimeout,
    // InternalError, SlowDown and ServiceUnavailable retry whatever the status, but only in that
    // exact letter case. With status 0, only the client failure kinds stalled, truncatedBody and
    // noResponse retry; code text alone does not. Timeouts, lookup and connection failures and
    // failed secure connections retry, while being offline, URL cancellation and an untrusted
    // certificate do not. Cancellation, file errors, other exceptions and an empty pointer do not
    // retry.
    const Case cases[] = {
        {"503 without code", errorOf(S3Error(503, std::nullopt, std::nullopt, std::nullopt)), true},
        {"408", errorOf(S3Error(408, std::nullopt, std::nullopt, std::nullopt)), true},
        {"429", errorOf(S3Error(429, "Whatever", std::nullopt, std::nullopt)), true},
        {"500", errorOf(S3Error(500, std::nullopt, std::nullopt, std::nullopt)), true},
        {"502", errorOf(S3Error(502, std::nullopt, std::nullopt, std::nullopt)), true},
        {"504", errorOf(S3Error(504, std::nullopt, std::nullopt, std::nullopt)), true},
        {"400 RequestTimeout", errorOf(S3Error(400, "RequestTimeout", std::nullopt, std::nullopt)),
         true},
        {"200 InternalError", errorOf(S3Error(200, "InternalError", std::nullopt, std::nullopt)),
         true},
        {"403 SlowDown", errorOf(S3Error(403, "SlowDown", std::nullopt, std::nullopt)), true},
        {"400 ServiceUnavailable",
         errorOf(S3Error(400, "ServiceUnavailable", std::nullopt, std::nullopt)), true},
        {"501 without code", errorOf(S3Error(501, std::nullopt, std::nullopt, std::nullopt)),
         false},
        {"403 AccessDenied", errorOf(S3Error(403, "AccessDenied", std::nullopt, std::nullopt)),
         false},
        {"lower-case code", errorOf(S3Error(400, "slowdown", std::nullopt, std::nullopt)), false},
        {"0 Stalled", errorOf(S3Error(0, S3ClientFailure::stalled, std::nullopt, "k")), true},
        {"0 TruncatedBody", errorOf(S3Error(0, S3ClientFailure::truncatedBody, std::nullopt, "k")),
         true},
        {"0 NoResponse", errorOf(S3Error(0, S3ClientFailure::noResponse, std::nullopt, "k")), true},
        {"0 SlowDown", errorOf(S3Error(0, "SlowDown", std::nullopt, std::nullopt)), false},
        {"0 VerificationFailed",
         errorOf(S3Error(0, S3ClientFailure::verificationFailed, std::nullopt, "k")), false},
        {"0 BadEndpoint",
         errorOf(S3Error(0, S3ClientFailure::badEndpoint, std::nullopt, std::nullopt)), false},
        // The retry follows what the client found, not a code text someone else chose.
        {"0 Stalled as text only", errorOf(S3Error(0, "Stalled", std::nullopt, "k")), false},
        {"timed out", errorOf(UrlError(platform::UrlErrorCode::timedOut, "timed out")), true},
        {"cannot find host", errorOf(UrlError(platform::UrlErrorCode::cannotFindHost, "x")), true},
        {"cannot connect", errorOf(UrlError(platform::UrlErrorCode::cannotConnectToHost, "x")),
         true},
        {"connection lost", errorOf(UrlError(platform::UrlErrorCode::networkConnectionLost, "x")),
         true},
        {"DNS lookup failed", errorOf(UrlError(platform::UrlErrorCode::dnsLookupFailed, "x")),
         true},
        {"resource unavailable",
         errorOf(UrlError(platform::UrlErrorCode::resourceUnavailable, "x")), true},
        {"body stream exhausted",
         errorOf(UrlError(platform::UrlErrorCode::requestBodyStreamExhausted, "x")), true},
        {"secure connection failed",
         errorOf(UrlError(platform::UrlErrorCode::secureConnectionFailed, "x")), true},
        {"not connected", errorOf(UrlError(platform::UrlErrorCode::notConnectedToInternet, "x")),
         false},
        {"URL cancelled", errorOf(UrlError(platform::UrlErrorCode::cancelled, "x")), false},
        {"untrusted certificate",
         errorOf(UrlError(platform::UrlErrorCode::serverCertificateUntrusted, "x")), false},
        {"cancellation", errorOf(CancellationError()), false},
        {"file error",
         errorOf(platform::FileError(platform::FileErrorCode::noSuchFile, "no such file")), false},
        {"other exception", errorOf(std::runtime_error("x")), false},
        {"no error", std::exception_ptr(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RetryPolicy::isRetryable(c.error), c.retryable);
    }
}

// One retry callback as seen by the test: the number of the attempt that failed and the delay in
// seconds chosen before the next one.
struct Attempt {
    std::int64_t number;
    double delay;
};

class WithRetryTest : public ::testing::Test {
  protected:
    // Runs an operation that throws `errors[i]` on attempt i + 1 and then succeeds with the
    // attempt number.
    int run(const RetryPolicy& policy, std::vector<std::exception_ptr> errors,
            std::stop_token token = {}) {
        // The operation lambda captures errors and calls by reference, which holds because
        // withRetry returns before run does.
        int calls = 0;
        return withRetry(
            policy, RetryPolicy::isRetryable,
            [this](std::int64_t n, const std::exception_ptr& e, double d) {
                EXPECT_TRUE(e);
                observed.push_back({n, d});
            },
            [&] {
                ++calls;
                if (static_cast<std::size_t>(calls) <= errors.size()) {
                    // Attempt k rethrows errors[k-1]; once the list is used up the attempt returns
                    // its own number, so the result tells how many attempts ran.
                    std::rethrow_exception(errors[calls - 1]);
                }
                return calls;
            },
            token, RetryEnvironment{&sleeper, upperEnd});
    }

    static std::exception_ptr transient() {
        // A 503 with SlowDown, retryable both by its status and by its code.
        return errorOf(S3Error(503, "SlowDown", std::nullopt, "k"));
    }

    RecordingSleeper sleeper;
    std::vector<Attempt> observed;
};

TEST_F(WithRetryTest, EveryAttemptOfTheObjectPresetFailingGivesTheFourthError) {
    // Four failures exhaust the object preset, and the fourth error comes out as thrown (message
    // "4"). Waits are cap(1)=1, cap(2)=2 and cap(3)=4 seconds. No wait or callback follows the
    // last attempt, so there are three callbacks, the last for attempt 3 with delay 4.
    std::vector<std::exception_ptr> errors;
    for (int i = 1; i <= 4; ++i) {
        errors.push_back(errorOf(S3Error(500, "InternalError", std::to_string(i), "k")));
    }
    try {
        run(RetryPolicy::object, errors);
        FAIL() << "expected the last error";
    } catch (const S3Error& e) {
        EXPECT_EQ(e.message, "4");
    }
    using std::chrono::seconds;
    EXPECT_EQ(sleeper.waits,
              (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(2), seconds(4)}));
    ASSERT_EQ(observed.size(), 3u);
    EXPECT_EQ(observed[2].number, 3);
    EXPECT_DOUBLE_EQ(observed[2].delay, 4);
}

TEST_F(WithRetryTest, PartPresetSucceedsOnTheFifthAttempt) {
    // Four transient failures, then success on attempt 5, the last the part preset allows; the
    // waits run 1, 2, 4 and 8 seconds, the fourth being cap(4).
    EXPECT_EQ(run(RetryPolicy::part, {transient(), transient(), transient(), transient()}), 5);
    EXPECT_EQ(sleeper.waits.size(), 4u);
    EXPECT_EQ(sleeper.waits.back(), std::chrono::seconds(8));
}

TEST_F(WithRetryTest, NonRetryableFailureEndsAtOnceWithoutCallback) {
    // A 403 AccessDenied is not retryable, so the first error leaves withRetry directly, with no
    // sleep and no callback.
    EXPECT_THROW(run(RetryPolicy::part, {errorOf(S3Error(403, "AccessDenied", std::nullopt, "k"))}),
                 S3Error);
    EXPECT_TRUE(sleeper.waits.empty());
    EXPECT_TRUE(observed.empty());
}

TEST_F(WithRetryTest, OneAttemptPoliciesNeverWait) {
    // Attempts are clamped to one at construction, so the transient error comes back from the
    // single attempt.
    RetryPolicy policy(0, 1, 1);
    EXPECT_THROW(run(policy, {transient()}), S3Error);
    policy.maxAttempts = 0;  // set after construction: still one attempt
    // withRetry itself treats a maxAttempts below one as one attempt, not zero.
    EXPECT_THROW(run(policy, {transient()}), S3Error);
    EXPECT_TRUE(sleeper.waits.empty());
}

TEST_F(WithRetryTest, FractionalDelaysSleepWholeNanoseconds) {
    int calls = 0;
    // An empty callback and an empty token are accepted; the one retry still sleeps.
    withRetry(
        RetryPolicy::object, RetryPolicy::isRetryable, {},
        [&] {
            if (++calls == 1) {
                throw UrlError(platform::UrlErrorCode::timedOut, "timed out");
            }
        },
        {}, RetryEnvironment{&sleeper, [](double, double) { return 0.0000000015; }});
    ASSERT_EQ(sleeper.waits.size(), 1u);
    EXPECT_EQ(sleeper.waits[0], std::chrono::nanoseconds(1));
}

TEST_F(WithRetryTest, CancelledCallerGetsCancellationInsteadOfTheRequestError) {
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before the call, so the transient error is replaced by
    // CancellationError and nothing sleeps.
    EXPECT_THROW(run(RetryPolicy::object, {transient()}, stop.get_token()), CancellationError);
    EXPECT_TRUE(sleeper.waits.empty());
}

TEST(WithRetryCancellationTest, CancellingDuringTheWaitEndsTheLoop) {
    testing::ManualClock clock;
    // ManualSleeper blocks until its clock moves. The clock is never advanced here, so only the
    // stop can end the wait.
    testing::ManualSleeper sleeper(clock);
    std::stop_source stop;
    int calls = 0;
    auto result = std::async(std::launch::async, [&] {
        withRetry(
            RetryPolicy::object, RetryPolicy::isRetryable, {},
            [&] {
                ++calls;
                throw S3Error(503, std::nullopt, std::nullopt, "k");
            },
            stop.get_token(), RetryEnvironment{&sleeper, upperEnd});
    });
    // Polls for up to about 2000 ms until the worker thread is inside its first wait.
    for (int i = 0; i < 2000 && sleeper.sleeping() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int sleeping = sleeper.sleeping();
    // Stop before any assertion: a manual sleeper left waiting would hang the future's join.
    stop.request_stop();
    EXPECT_EQ(sleeping, 1);
    // The stop wakes the sleeper and withRetry throws CancellationError instead of retrying, so
    // the operation has run only once.
    EXPECT_THROW(result.get(), CancellationError);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvane
