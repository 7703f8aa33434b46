#include "Corvane/Core/GLibMainQueue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

class GLibMainQueueTest : public ::testing::Test {
  protected:
    ~GLibMainQueueTest() override { g_main_context_unref(context); }

    // Runs the context until `done` holds, at most 2,000 iterations of at most a few
    // milliseconds each.
    template <typename Done>
    bool iterateUntil(Done done) {
        for (int i = 0; i < 2000 && !done(); ++i) {
            g_main_context_iteration(context, FALSE);
            if (!done()) {
                std::this_thread::sleep_for(100us);
            }
        }
        return done();
    }

    GMainContext* context = g_main_context_new();
};

TEST_F(GLibMainQueueTest, PostedWorkFromAnyThreadRunsOnTheContextInOrder) {
    GLibMainQueue queue(context);
    std::vector<int> order;
    std::thread([&] {
        queue.post([&] { order.push_back(1); });
        queue.post([&] { order.push_back(2); });
    }).join();
    ASSERT_TRUE(iterateUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// GLib would run invoked work at once on a thread that can take the context, which for the
// default context is any thread while the main thread sits between iterations: a worker's
// result would then touch the models and widgets on the worker.
TEST(GLibMainQueueDefaultContextTest, PostedWorkWaitsForTheMainThreadsIteration) {
    GLibMainQueue queue;  // the default context, as the application runs it
    const auto mainThread = std::this_thread::get_id();
    std::vector<std::thread::id> ranOn;
    std::thread([&] { queue.post([&] { ranOn.push_back(std::this_thread::get_id()); }); }).join();
    queue.post([&] { ranOn.push_back(std::this_thread::get_id()); });
    EXPECT_TRUE(ranOn.empty());  // posted from the main thread too: not run inside post()
    for (int i = 0; i < 2000 && ranOn.size() < 2; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(100us);
    }
    EXPECT_EQ(ranOn, (std::vector<std::thread::id>{mainThread, mainThread}));
}

TEST_F(GLibMainQueueTest, CancelledWorkNeverRunsAndRepeatingWorkMayCancelItself) {
    GLibMainQueue queue(context);
    bool cancelledRan = false;
    const auto id = queue.postAfter(0ms, [&] { cancelledRan = true; });
    queue.cancel(id);
    int ticks = 0;
    MainQueue::WorkId timer = 0;
    timer = queue.scheduleRepeating(1ms, 0ms, [&] {
        if (++ticks == 3) {
            queue.cancel(timer);
        }
    });
    bool later = false;
    queue.postAfter(0ms, [&] { later = true; });
    ASSERT_TRUE(iterateUntil([&] { return ticks == 3 && later; }));
    for (int i = 0; i < 20; ++i) {
        g_main_context_iteration(context, FALSE);
    }
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(cancelledRan);
    queue.cancel(id);  // finished or unknown work is no error
}

TEST_F(GLibMainQueueTest, DestroyingTheQueueDropsItsTimers) {
    bool ran = false;
    {
        GLibMainQueue queue(context);
        queue.postAfter(0ms, [&] { ran = true; });
    }
    for (int i = 0; i < 20; ++i) {
        g_main_context_iteration(context, FALSE);
    }
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvane::app
