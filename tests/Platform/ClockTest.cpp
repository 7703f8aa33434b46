/*
 * Tests the real sleeper and system clock: a sleep lasts until its duration passes or its stop
 * token fires, and cancellation arrives as CancellationError rather than a normal return, which
 * each async lambda turns into true. The ten-second wait_for bounds make a stuck sleep fail the
 * test instead of hanging it.
 */
#include "Platform/Clock.hpp"

#include <gtest/gtest.h>

#include <future>

#include "Platform/Errors.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(SleeperTest, StopRequestWakesALongSleepAtOnce) {
    std::stop_source source;
    auto sleeping = std::async(std::launch::async, [&] {
        try {
            // An hour is far longer than the test waits, so only the stop request can end this
            // sleep in time.
            Sleeper::real().sleep(1h, source.get_token());
            return false;
        } catch (const CancellationError&) {
            return true;
        }
    });
    source.request_stop();
    ASSERT_EQ(sleeping.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(sleeping.get());
}

// The longest sleep once overflowed into a deadline in the past and returned at once.
TEST(SleeperTest, LongestSleepLastsUntilCancelled) {
    std::stop_source source;
    auto sleeping = std::async(std::launch::async, [&] {
        try {
            Sleeper::real().sleep(std::chrono::nanoseconds::max(), source.get_token());
            return false;
        } catch (const CancellationError&) {
            return true;
        }
    });
    // Still blocked after 50 ms shows the maximum duration did not collapse into an immediate
    // return.
    EXPECT_EQ(sleeping.wait_for(50ms), std::future_status::timeout) << "the sleep ended early";
    source.request_stop();
    ASSERT_EQ(sleeping.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(sleeping.get());
}

TEST(SleeperTest, AlreadyCancelledTokenThrowsWithoutWaiting) {
    std::stop_source source;
    source.request_stop();
    EXPECT_THROW(Sleeper::real().sleep(1h, source.get_token()), CancellationError);
}

TEST(SleeperTest, ShortSleepReturnsNormally) {
    EXPECT_NO_THROW(Sleeper::real().sleep(0ns, {}));
    EXPECT_NO_THROW(Sleeper::real().sleep(1ms, {}));
    // Zero and negative durations, with an empty token that can never stop, must return without
    // throwing.
    EXPECT_NO_THROW(Sleeper::real().sleep(-5ms, {}));
}

TEST(ClockTest, SystemClockAgreesWithDate) {
    const Date before = Date::now();
    const Date wall = Clock::system().wallNow();
    EXPECT_LE(before, wall);
}

}  // namespace
}  // namespace corvane::platform
