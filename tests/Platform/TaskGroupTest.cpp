/*
 * Tests for TaskGroup: spawn starts children that each receive a stop_token, and wait joins them
 * and rethrows the first failure. A failure, a stop of the parent token or destruction of the
 * group triggers the group's token, and waitForStop turns that trigger into CancellationError.
 */
#include "Platform/TaskGroup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>

#include "Platform/Clock.hpp"
#include "Platform/Errors.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// Bounds every wait, so a broken test fails instead of hanging.
constexpr auto kPatience = 10s;

// Blocks until `token` is triggered (bounded); throws CancellationError when it was.
void waitForStop(std::stop_token token) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // The predicate is always false, so the wait ends only on a stop request, which the stop_token
    // overload wakes for, or after kPatience.
    cv.wait_for(lock, token, kPatience, [] { return false; });
    // Throws only when stop was requested; after a plain timeout it returns normally.
    throwIfCancelled(token);
}

TEST(TaskGroupTest, FirstFailureIsRethrownAndSiblingsAreCancelled) {
    TaskGroup group;
    std::atomic<int> cancelledSiblings{0};
    for (int i = 0; i < 3; ++i) {
        group.spawn([&](std::stop_token token) {
            try {
                waitForStop(token);
            } catch (const CancellationError&) {
                ++cancelledSiblings;
                // Rethrown so the child still ends with CancellationError, yet wait must report
                // the runtime_error, the first failure.
                throw;
            }
        });
    }
    group.spawn([](std::stop_token) { throw std::runtime_error("part 4 failed"); });
    try {
        group.wait();
        FAIL() << "the failure was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "part 4 failed");
    }
    EXPECT_EQ(cancelledSiblings, 3);
    EXPECT_TRUE(group.token().stop_requested());
}

TEST(TaskGroupTest, ParentTokenCancelsTheChildren) {
    std::stop_source parent;
    TaskGroup group(parent.get_token());
    std::atomic<int> started{0};
    for (int i = 0; i < 2; ++i) {
        group.spawn([&](std::stop_token token) {
            ++started;
            waitForStop(token);
        });
    }
    parent.request_stop();
    // Children end with CancellationError after the parent's stop, and wait rethrows it.
    EXPECT_THROW(group.wait(), CancellationError);
    EXPECT_EQ(started, 2);
}

TEST(TaskGroupTest, AnAlreadyCancelledParentStopsChildrenAtOnce) {
    std::stop_source parent;
    parent.request_stop();
    TaskGroup group(parent.get_token());
    bool sawStop = false;
    // The child still runs, but its token is already stopped when it starts.
    group.spawn([&](std::stop_token token) { sawStop = token.stop_requested(); });
    group.wait();
    EXPECT_TRUE(sawStop);
}

TEST(TaskGroupTest, SuccessfulChildrenAllRun) {
    TaskGroup group;
    std::atomic<int> ran{0};
    for (int i = 0; i < 8; ++i) {
        group.spawn([&](std::stop_token) { ++ran; });
    }
    group.wait();
    EXPECT_EQ(ran, 8);
    // When every child succeeds, the group's token is never triggered.
    EXPECT_FALSE(group.token().stop_requested());
    TaskGroup empty;
    EXPECT_NO_THROW(empty.wait());
}

TEST(TaskGroupTest, DestructorStopsAndJoinsChildren) {
    auto finished = std::async(std::launch::async, [] {
        std::atomic<bool> stopped{false};
        {
            TaskGroup group;
            group.spawn([&](std::stop_token token) {
                try {
                    waitForStop(token);
                } catch (const CancellationError&) {
                    stopped = true;
                }
            });
        }
        return stopped.load();
    });
    ASSERT_EQ(finished.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(finished.get());
}

}  // namespace
}  // namespace corvane::platform
