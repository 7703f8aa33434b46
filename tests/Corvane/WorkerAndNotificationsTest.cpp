/*
 * Checks two pieces of the app core. A WorkerThread runs queued items one after another, on a
 * thread other than the caller's, and goes on after an item throws. Its destructor requests a stop
 * that a running item sees through its stop_token. A FolderNotificationSource hands a name posted
 * into a folder to its handler by way of the main queue, stops calling once the subscription is
 * released, and refuses a name containing a slash.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Corvane/Core/NotificationSource.hpp"
#include "Corvane/Core/WorkerThread.hpp"
#include "Platform/Notifications.hpp"
#include "support/Eventually.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/TempDir.hpp"

namespace corvane::app {
namespace {

TEST(WorkerThreadTest, RunsWorkInOrderOffTheCallersThreadAndSurvivesAThrow) {
    // A plain vector written only by the worker; it is read only after the inner block has
    // destroyed the worker.
    std::vector<int> order;
    std::atomic<bool> offThread{false};
    const auto caller = std::this_thread::get_id();
    std::atomic<int> done{0};
    {
        WorkerThread worker;
        // The first item throws; the three queued after it must still run, which shows that an
        // escaping exception does not end the worker.
        worker.run([&](std::stop_token) { throw std::runtime_error("escaped"); });
        for (int i = 0; i < 3; ++i) {
            worker.run([&, i](std::stop_token) {
                order.push_back(i);
                offThread = std::this_thread::get_id() != caller;
                ++done;
            });
        }
        // The wait is bounded, so a stalled worker fails the test instead of hanging it; the
        // closing brace then destroys the worker before order is read.
        ASSERT_TRUE(testing::eventually([&] { return done == 3; }));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(offThread);
}

TEST(WorkerThreadTest, DestructionStopsARunningItemsWait) {
    std::atomic<bool> started{false};
    auto worker = std::make_unique<WorkerThread>();
    worker->run([&](std::stop_token stop) {
        started = true;
        // Bounded: the destructor's stop request ends it long before the bound.
        for (int i = 0; i < 50'000 && !stop.stop_requested(); ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
    worker.reset();  // returns once the item saw the stop
}

TEST(FolderNotificationSourceTest, APostReachesTheHandlerOnTheMainQueueUntilUnsubscribed) {
    testing::TempDir container;
    testing::ManualClock clock;
    testing::ManualMainQueue queue(clock);
    FolderNotificationSource source(container.path(), queue);
    int calls = 0;
    // The handler counts calls rather than flagging them, because a post may be delivered more
    // than once; hence the check below is at least 1.
    auto subscription = source.observe("transfers-changed", [&] { ++calls; });
    ASSERT_NE(subscription, nullptr);
    platform::FolderNotificationPoster(container.path()).post("transfers-changed");
    // Delivery is not direct: the handler runs only when the manual queue runs the item the source
    // placed on it.
    ASSERT_TRUE(queue.waitAndRun());
    EXPECT_GE(calls, 1);

    platform::FolderNotificationPoster(container.path()).post("transfers-changed");
    // Waits until the second post has reached the queue but has not yet run, so the release below
    // races a delivery already under way.
    ASSERT_TRUE(testing::eventually([&] { return queue.pendingCount() > 0; }));
    const int before = calls;
    subscription.reset();  // a call already on its way to the main queue is dropped
    queue.runPending();
    EXPECT_EQ(calls, before);
    // A name with a slash gets no subscription at all: observe returns null instead of a handle.
    EXPECT_EQ(source.observe("bad/name", [] {}), nullptr);
}

}  // namespace
}  // namespace corvane::app
