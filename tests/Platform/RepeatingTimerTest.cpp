#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/RepeatingTimer.hpp"
#include "Platform/Scheduler.hpp"
#include "support/Eventually.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualScheduler.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::ManualScheduler;

class RepeatingTimerTest : public ::testing::Test {
  protected:
    // Seconds since the test began at which each handler call started.
    std::vector<double> calls;
    ManualClock clock;
    ManualScheduler scheduler{clock};
    const Scheduler::TimePoint start = scheduler.now();

    std::function<void()> recorder() {
        return [this] {
            calls.push_back(std::chrono::duration<double>(scheduler.now() - start).count());
        };
    }
};

TEST_F(RepeatingTimerTest, FirstCallAfterTheDelayThenOncePerInterval) {
    RepeatingTimer timer(scheduler, {.firstDelay = 30s, .interval = 30s, .leeway = 2s}, recorder());
    scheduler.advance(29s);
    EXPECT_TRUE(calls.empty());
    scheduler.advance(1s);
    scheduler.advance(60s);
    EXPECT_EQ(calls, (std::vector<double>{30, 60, 90}));
    for (const auto& request : scheduler.requests()) {
        EXPECT_EQ(request.leeway, 2s);
    }
}

TEST_F(RepeatingTimerTest, TicksMissedWhileTheSchedulerWasLateGiveOneCall) {
    RepeatingTimer timer(scheduler, {.firstDelay = 1s, .interval = 1s}, recorder());
    scheduler.skip(5500ms);  // ticks 1 to 5 pass unserved
    scheduler.advance(0s);
    EXPECT_EQ(calls, (std::vector<double>{5.5}));
    // The grid goes on from the ticks, not from the late call.
    scheduler.advance(500ms);
    EXPECT_EQ(calls, (std::vector<double>{5.5, 6}));
}

TEST_F(RepeatingTimerTest, CallsNeverOverlapAndTicksDuringALongCallCoalesce) {
    int call = 0;
    std::size_t queuedDuringCall = 99;
    RepeatingTimer timer(scheduler, {.firstDelay = 1s, .interval = 1s}, [&] {
        recorder()();
        if (++call == 1) {
            // Nothing of this timer may be queued while it runs, or a concurrent scheduler
            // could start the next call beside this one.
            queuedDuringCall = scheduler.pendingCount();
            scheduler.skip(3500ms);  // the call runs through ticks 2, 3 and 4
        }
    });
    scheduler.advance(1s);
    EXPECT_EQ(queuedDuringCall, 0u);
    // One catch-up call for the three ticks, at once, then the grid again.
    EXPECT_EQ(calls, (std::vector<double>{1, 4.5}));
    scheduler.advance(500ms);
    EXPECT_EQ(calls, (std::vector<double>{1, 4.5, 5}));
}

TEST_F(RepeatingTimerTest, CancelStopsCallsAlsoFromInsideTheHandler) {
    std::unique_ptr<RepeatingTimer> timer;
    timer = std::make_unique<RepeatingTimer>(
        scheduler, RepeatingTimer::Timing{.firstDelay = 1s, .interval = 1s}, [&] {
            recorder()();
            if (calls.size() == 2) {
                timer->cancel();
            }
        });
    scheduler.advance(10s);
    EXPECT_EQ(calls, (std::vector<double>{1, 2}));
    EXPECT_TRUE(timer->isCancelled());
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(RepeatingTimerTest, DestroyingTheTimerDropsItsQueuedTick) {
    auto timer = std::make_unique<RepeatingTimer>(
        scheduler, RepeatingTimer::Timing{.firstDelay = 1s, .interval = 1s}, recorder());
    timer.reset();
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    scheduler.advance(5s);
    EXPECT_TRUE(calls.empty());
}

TEST(ThreadSchedulerTest, RunsDueWorkInDeadlineOrderAndDropsCancelledWork) {
    ThreadScheduler scheduler;
    std::mutex mutex;
    std::condition_variable cv;
    bool blocking = false;
    bool release = false;
    std::vector<int> order;
    const auto now = scheduler.now();
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard lock(mutex);
            order.push_back(n);
        };
    };
    // Holds the scheduler's thread so that everything below is queued before anything runs.
    scheduler.schedule(now - 1h, 0s, [&] {
        std::unique_lock lock(mutex);
        blocking = true;
        cv.notify_all();
        cv.wait_for(lock, 5s, [&] { return release; });
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return blocking; }));
    }
    const auto dropped = scheduler.schedule(now - 1s, 0s, record(0));
    scheduler.cancel(dropped);
    // Both deadlines have passed; the earlier deadline runs first although queued later.
    scheduler.schedule(now - 1s, 0s, record(2));
    scheduler.schedule(now - 2s, 0s, record(1));
    // Far in the future: never runs, and the destructor does not wait for it.
    scheduler.schedule(now + 24h, 0s, record(3));
    {
        std::lock_guard lock(mutex);
        release = true;
        cv.notify_all();
    }
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mutex);
        return order.size() >= 2;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace corvane::platform
