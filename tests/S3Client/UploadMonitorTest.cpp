#include "S3Client/UploadMonitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "Platform/Errors.hpp"
#include "S3Client/S3Error.hpp"
#include "support/ManualClock.hpp"

namespace corvane {
namespace {

TEST(UploadMonitorTest, ProgressReportsTable) {
    struct Case {
        const char* name;
        bool withProgress;
        std::int64_t total;
        std::vector<std::pair<std::int64_t, std::int64_t>> reports;  // sent, expected
        std::int64_t completed;
        bool complete;
    };
    const Case cases[] = {
        {"capped by the caller's total", true, 1000, {{400, 1500}}, 400, false},
        {"capped at the total", true, 1000, {{400, 1500}, {1500, 1500}}, 1000, true},
        {"zero total stays zero", true, 0, {{10, 100}}, 0, false},
        {"empty body never completes", true, 1000, {{0, 0}}, -1, false},
        {"unknown length never completes", true, 1000, {{50, -1}}, -1, false},
        {"no progress object", false, 0, {{100, 100}}, -1, true},
    };
    testing::ManualClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferProgress progress;
        progress.setTotalUnitCount(c.total);
        progress.setCompletedUnitCount(-1);
        UploadMonitor monitor(c.withProgress ? &progress : nullptr, std::chrono::seconds(90),
                              clock);
        clock.advance(std::chrono::seconds(30));
        EXPECT_EQ(monitor.idleSeconds(), 30.0);
        for (const auto& [sent, expected] : c.reports) {
            monitor.recordProgress(sent, expected);
        }
        EXPECT_EQ(monitor.idleSeconds(), 0.0);  // every report counts as activity
        EXPECT_EQ(progress.completedUnitCount(), c.completed);
        EXPECT_EQ(monitor.bodyComplete(), c.complete);
    }
}

// Runs the watchdog on its own thread and advances time one poll at a time until it fails.
class Watchdog {
  public:
    Watchdog(UploadMonitor& monitor, testing::ManualSleeper& sleeper)
        : thread_([&] {
              try {
                  monitor.waitForStall(std::string("key"), sleeper, std::chrono::seconds(1),
                                       stop_.get_token());
              } catch (...) {
                  error_ = std::current_exception();
              }
              done_ = true;
          }) {}
    ~Watchdog() {
        stop_.request_stop();
        thread_.join();
    }

    std::stop_source& stop() { return stop_; }
    const std::atomic<bool>& done() const { return done_; }
    // Bounded: a watchdog that never fires is stopped after a while, so a broken stall check
    // fails the test instead of hanging it.
    std::exception_ptr join() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop_.request_stop();
        thread_.join();
        thread_ = std::thread([] {});
        return error_;
    }

  private:
    std::stop_source stop_;
    std::atomic<bool> done_{false};
    std::exception_ptr error_;
    std::thread thread_;
};

// Advances time one poll at a time, each step only once the watchdog sleeps again, so that it
// looks at every second. Stops when the watchdog has ended. The sleeper must be fresh: its
// first sleep, which may begin before this is called, is the watchdog's first poll.
void tick(testing::ManualSleeper& sleeper, const std::atomic<bool>& done, int seconds,
          const std::function<void(int)>& each = nullptr) {
    constexpr std::size_t before = 0;
    for (int i = 0; i < seconds; ++i) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (sleeper.requested().size() < before + i + 1 || sleeper.sleeping() == 0) {
            if (done || std::chrono::steady_clock::now() > deadline) {
                return;
            }
            std::this_thread::yield();
        }
        if (each) {
            each(i);
        }
        sleeper.advance(std::chrono::seconds(1));
    }
}

TEST(UploadMonitorTest, StallFiresAfterNinetyIdleSecondsWithTheWholeSeconds) {
    testing::ManualClock clock;
    testing::ManualSleeper sleeper(clock);
    UploadMonitor monitor(nullptr, std::chrono::seconds(90), clock);
    monitor.recordProgress(10, 100);
    Watchdog watchdog(monitor, sleeper);
    // Reports for 20 s, then silence; the wall clock jumping back changes nothing.
    tick(sleeper, watchdog.done(), 200, [&](int second) {
        if (second < 20) {
            monitor.recordProgress(10 + second, 100);
        }
        if (second == 30) {
            clock.setWall(platform::Date(0));
        }
    });
    const auto error = watchdog.join();
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const S3Error& e) {
        EXPECT_EQ(e.statusCode, 0);
        EXPECT_EQ(e.code, "Stalled");
        EXPECT_EQ(e.message, "Upload stalled \u2014 no data sent for 90 s");
        EXPECT_EQ(e.key, "key");
    }
}

TEST(UploadMonitorTest, ACompleteBodyNeverStallsAndCancellationEndsTheWatch) {
    testing::ManualClock clock;
    testing::ManualSleeper sleeper(clock);
    UploadMonitor monitor(nullptr, std::chrono::seconds(90), clock);
    monitor.recordProgress(100, 100);
    Watchdog watchdog(monitor, sleeper);
    tick(sleeper, watchdog.done(), 600);
    EXPECT_EQ(sleeper.sleeping(), 1);  // still watching after ten minutes
    watchdog.stop().request_stop();
    const auto error = watchdog.join();
    EXPECT_THROW(std::rethrow_exception(error), platform::CancellationError);
}

}  // namespace
}  // namespace corvane
