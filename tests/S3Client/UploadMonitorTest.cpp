/*
 * Tests UploadMonitor, which is built from an optional TransferProgress, a stall limit and a
 * clock. recordProgress(sent, expected) counts as activity and updates the progress object.
 * idleSeconds reports the time since the last activity. bodyComplete says whether the whole body
 * was reported. checkStall throws an S3Error with code "Stalled" once idle time reaches the limit,
 * unless the body is complete. ManualClock drives all time, so nothing waits for real.
 */
#include "S3Client/UploadMonitor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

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
        // This is the expected completedUnitCount after the reports. A value of -1 means the case
        // never wrote it.
        std::int64_t completed;
        bool complete;
    };
    // Traces: with a total of 1000, 400 of 1500 leaves 400 done. Reporting 1500 of 1500 after that
    // is capped at 1000 and completes the body. An expected length of 0 or -1 never writes the
    // count and never completes. With no progress object, 100 of 100 still completes.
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
        platform::TransferProgress progress;
        progress.setTotalUnitCount(c.total);
        // The count starts at -1, so a case that never writes it can be told apart from one that
        // writes 0.
        progress.setCompletedUnitCount(-1);
        UploadMonitor monitor(c.withProgress ? &progress : nullptr, std::chrono::seconds(90),
                              clock);
        clock.advance(std::chrono::seconds(30));
        // Idle time runs from construction: 30 seconds advanced gives 30.0 before any report.
        EXPECT_EQ(monitor.idleSeconds(), 30.0);
        for (const auto& [sent, expected] : c.reports) {
            monitor.recordProgress(sent, expected);
        }
        EXPECT_EQ(monitor.idleSeconds(), 0.0);  // every report counts as activity
        EXPECT_EQ(progress.completedUnitCount(), c.completed);
        EXPECT_EQ(monitor.bodyComplete(), c.complete);
    }
}

// Checks once a second, as the transport's ticks do, until the check throws or `seconds` pass.
// Returns the error and the seconds it took.
std::pair<std::exception_ptr, int> checkEachSecond(UploadMonitor& monitor,
                                                   testing::ManualClock& clock, int seconds,
                                                   const std::function<void(int)>& each = nullptr) {
    // each runs before the clock moves, so a report made in second s is one second old at that
    // iteration's check.
    for (int second = 0; second < seconds; ++second) {
        if (each) {
            each(second);
        }
        clock.advance(std::chrono::seconds(1));
        try {
            monitor.checkStall(std::string("key"));
        } catch (...) {
            // second + 1 counts the clock advance already made in this iteration.
            return {std::current_exception(), second + 1};
        }
    }
    return {nullptr, seconds};
}

TEST(UploadMonitorTest, StallFiresAfterNinetyIdleSecondsWithTheWholeSeconds) {
    testing::ManualClock clock;
    UploadMonitor monitor(nullptr, std::chrono::seconds(90), clock);
    monitor.recordProgress(10, 100);
    // Reports for 20 s, then silence; the wall clock jumping back changes nothing.
    const auto [error, seconds] = checkEachSecond(monitor, clock, 200, [&](int second) {
        // Reports arrive in seconds 0 to 19, and the last one is made at clock time 19 s.
        if (second < 20) {
            monitor.recordProgress(10 + second, 100);
        }
        if (second == 30) {
            // The expectation below does not move when the wall clock jumps back, so idle time
            // must not be measured from the wall clock.
            clock.setWall(platform::Date(0));
        }
    });
    ASSERT_TRUE(error);
    // Trace: the last report is at 19 s, and the check at 109 s sees exactly 90 idle seconds. So
    // reaching the limit fires, not only passing it.
    EXPECT_EQ(seconds, 19 + 90);
    try {
        std::rethrow_exception(error);
    } catch (const S3Error& e) {
        // The status code is 0, since the stall produces no HTTP response.
        EXPECT_EQ(e.statusCode, 0);
        EXPECT_EQ(e.code, "Stalled");
        EXPECT_EQ(e.message, "Upload stalled \u2014 no data sent for 90 s");
        EXPECT_EQ(e.key, "key");
    }
}

TEST(UploadMonitorTest, ALateCheckReportsTheWholeIdleSeconds) {
    testing::ManualClock clock;
    UploadMonitor monitor(nullptr, std::chrono::seconds(90), clock);
    // 91.999 seconds are idle, and the message below reports 91: whole seconds, truncated.
    clock.advance(std::chrono::milliseconds(91'999));
    try {
        monitor.checkStall(std::nullopt);
        ADD_FAILURE() << "expected a stall";
    } catch (const S3Error& e) {
        EXPECT_EQ(e.message, "Upload stalled \u2014 no data sent for 91 s");
        // A nullopt key gives an error with no key set.
        EXPECT_FALSE(e.key);
    }
}

TEST(UploadMonitorTest, ACompleteBodyNeverStalls) {
    testing::ManualClock clock;
    UploadMonitor monitor(nullptr, std::chrono::seconds(90), clock);
    // sent equals expected, so the body is complete, and checkStall stays quiet through 600 silent
    // seconds.
    monitor.recordProgress(100, 100);
    const auto [error, seconds] = checkEachSecond(monitor, clock, 600);
    EXPECT_FALSE(error);
    EXPECT_EQ(seconds, 600);
}

}  // namespace
}  // namespace corvane
