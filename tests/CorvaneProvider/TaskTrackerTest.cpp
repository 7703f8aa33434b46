// The queue of the extension's requests: a bounded set of workers however many tasks wait, a
// reserve for quick tasks, cancellation of waiting tasks, the end of the queue, and the waits
// that must not deadlock on a worker they occupy.
#include "CorvaneProvider/TaskTracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "support/Eventually.hpp"
#include "support/ProcessProbe.hpp"

namespace corvane {
namespace {

using Kind = TaskTracker::Kind;
using namespace std::chrono_literals;

// Every task's outcome: how often its body and its cancellation ran.
struct Outcomes {
    explicit Outcomes(std::size_t count) : ran(count), cancelled(count) {}
    std::vector<std::atomic<int>> ran;
    std::vector<std::atomic<int>> cancelled;

    int total() const {
        int sum = 0;
        for (std::size_t i = 0; i < ran.size(); ++i) {
            sum += ran[i] + cancelled[i];
        }
        return sum;
    }
    void expectEachEndedOnce() const {
        for (std::size_t i = 0; i < ran.size(); ++i) {
            ASSERT_EQ(ran[i] + cancelled[i], 1) << "task " << i;
        }
    }
};

class TaskTrackerTest : public ::testing::Test {
  protected:
    std::shared_ptr<TaskTracker> tracker(std::size_t transfers, std::size_t reserve,
                                         std::chrono::milliseconds idle = 60s) {
        TaskTracker::Options options;
        options.transferWorkers = [transfers] { return transfers; };
        options.reserveWorkers = reserve;
        options.idleTimeout = idle;
        return TaskTracker::make(options);
    }

    // Queues a task that waits for the gate (bounded) and records its outcome.
    platform::TaskHandle gated(TaskTracker& tasks, Kind kind, Outcomes& outcomes, std::size_t i) {
        return tasks.enqueue(
            kind,
            [this, &outcomes, i](std::stop_token) {
                gate.wait_for(20s);
                ++outcomes.ran[i];
            },
            [&outcomes, i] { ++outcomes.cancelled[i]; });
    }

    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
};

TEST_F(TaskTrackerTest, ThousandsOfWaitingTasksKeepTheThreadsBounded) {
    const std::size_t before = testing::threadsOfThisProcess();
    auto tasks = tracker(3, 2);
    constexpr std::size_t count = 3000;
    Outcomes outcomes(count);
    for (std::size_t i = 0; i < count; ++i) {
        gated(*tasks, i % 3 == 0 ? Kind::quick : Kind::transfer, outcomes, i);
    }
    ASSERT_TRUE(testing::eventually([&] { return tasks->queued() == count - 5; }));
    EXPECT_EQ(tasks->workers(), 5u);
    EXPECT_LE(testing::threadsOfThisProcess(), before + 5);

    open.set_value();
    tasks->waitForAll();
    outcomes.expectEachEndedOnce();
    EXPECT_EQ(tasks->peakWorkers(), 5u);
}

TEST_F(TaskTrackerTest, QuickTasksPassTransfersThatFillTheirWorkers) {
    auto tasks = tracker(2, 1);
    Outcomes outcomes(50);
    for (std::size_t i = 0; i < 50; ++i) {
        gated(*tasks, Kind::smallTransfer, outcomes, i);
    }
    std::promise<void> quickRan;
    tasks->enqueue(
        Kind::quick, [&](std::stop_token) { quickRan.set_value(); }, [] {});
    EXPECT_EQ(quickRan.get_future().wait_for(20s), std::future_status::ready)
        << "the reserve worker runs it while two transfers hold theirs";
    EXPECT_EQ(tasks->peakWorkers(), 3u);
    EXPECT_EQ(outcomes.total(), 0) << "no third transfer ran beside the two";
    open.set_value();
    tasks->waitForAll();
    outcomes.expectEachEndedOnce();
}

// Large uploads fill what they may; fetches still run on workers of their own, small uploads on
// the slot large ones leave, quick tasks on the reserve; and the workers stay bounded by the
// limit for uploads, as many for fetches, and the reserve, however many of each wait.
TEST_F(TaskTrackerTest, FetchesAndSmallUploadsPassLargeUploadsThatFillTheirWorkers) {
    const std::size_t before = testing::threadsOfThisProcess();
    auto tasks = tracker(3, 1);
    struct Case {
        Kind kind;
        std::size_t runAtOnce;  // while every kind waits in numbers
    };
    const std::vector<Case> cases{
        {Kind::transfer, 2},       // one slot less than the limit
        {Kind::smallTransfer, 1},  // the slot large ones leave
        {Kind::fetch, 3},          // a lane as wide as the limit
        {Kind::quick, 1},          // the reserve
    };
    constexpr std::size_t perKind = 30;
    Outcomes outcomes(perKind * cases.size());
    std::vector<std::atomic<int>> started(cases.size());
    // Large ones first, and running, so that every later kind arrives behind them.
    for (std::size_t c = 0; c < cases.size(); ++c) {
        if (c == 1) {
            ASSERT_TRUE(testing::eventually([&] { return started[0] == 2; }));
        }
        for (std::size_t i = 0; i < perKind; ++i) {
            const std::size_t n = c * perKind + i;
            tasks->enqueue(
                cases[c].kind,
                [this, &outcomes, &started, c, n](std::stop_token) {
                    ++started[c];
                    gate.wait_for(20s);
                    ++outcomes.ran[n];
                },
                [&outcomes, n] { ++outcomes.cancelled[n]; });
        }
    }
    ASSERT_TRUE(testing::eventually([&] {
        for (std::size_t c = 0; c < cases.size(); ++c) {
            if (started[c] != static_cast<int>(cases[c].runAtOnce)) {
                return false;
            }
        }
        return true;
    })) << "large "
        << started[0] << ", small " << started[1] << ", fetches " << started[2] << ", quick "
        << started[3];
    EXPECT_EQ(tasks->workers(), 7u);
    EXPECT_LE(testing::threadsOfThisProcess(), before + 7);

    open.set_value();
    tasks->waitForAll();
    outcomes.expectEachEndedOnce();
    EXPECT_EQ(tasks->peakWorkers(), 7u);
}

TEST_F(TaskTrackerTest, ACancelledWaitingTaskEndsAtOnceOnTheCancellingThread) {
    auto tasks = tracker(1, 0);
    constexpr std::size_t count = 200;
    Outcomes outcomes(count);
    std::vector<platform::TaskHandle> handles;
    for (std::size_t i = 0; i < count; ++i) {
        handles.push_back(gated(*tasks, Kind::transfer, outcomes, i));
    }
    ASSERT_TRUE(testing::eventually([&] { return tasks->queued() == count - 1; }));
    for (std::size_t i = 1; i < count; i += 2) {
        handles[i].cancel();
        ASSERT_EQ(outcomes.cancelled[i], 1) << "answered before cancel() returned";
        EXPECT_TRUE(handles[i].isFinished());
        handles[i].cancel();  // again: nothing more
    }
    EXPECT_EQ(tasks->queued(), count / 2 - 1);
    open.set_value();
    tasks->waitForAll();
    outcomes.expectEachEndedOnce();
    for (std::size_t i = 0; i < count; i += 2) {
        EXPECT_EQ(outcomes.ran[i], 1) << "task " << i;
    }
}

// A task with no cancellation of its own still ends once, by its body with the stopped token.
TEST_F(TaskTrackerTest, ACancelledWaitingTaskWithoutAHandlerRunsCancelled) {
    auto tasks = tracker(1, 0);
    Outcomes outcomes(1);
    gated(*tasks, Kind::transfer, outcomes, 0);
    std::promise<bool> sawStop;
    auto handle = tasks->enqueue(
        Kind::transfer, [&](std::stop_token stop) { sawStop.set_value(stop.stop_requested()); },
        nullptr);
    handle.cancel();
    auto stopped = sawStop.get_future();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "not behind the gated task";
    EXPECT_TRUE(stopped.get());
    open.set_value();
    tasks->waitForAll();
}

TEST_F(TaskTrackerTest, DrainAnswersEveryWaitingTaskAndEndsTheWorkers) {
    auto tasks = tracker(2, 1);
    constexpr std::size_t count = 1000;
    Outcomes outcomes(count);
    for (std::size_t i = 0; i < count; ++i) {
        gated(*tasks, Kind::smallTransfer, outcomes, i);
    }
    ASSERT_TRUE(testing::eventually([&] { return tasks->queued() == count - 2; }));
    std::thread drainer([&] { tasks->drain(); });
    ASSERT_TRUE(testing::eventually([&] { return outcomes.total() == int(count - 2); }))
        << "the waiting ones answer before the running ones end";
    open.set_value();
    drainer.join();
    outcomes.expectEachEndedOnce();
    EXPECT_EQ(tasks->workers(), 0u);

    // Later work still runs, on new workers.
    std::promise<void> later;
    tasks->enqueue(
        Kind::quick, [&](std::stop_token) { later.set_value(); }, [] {});
    EXPECT_EQ(later.get_future().wait_for(20s), std::future_status::ready);
    tasks->drain();
}

TEST_F(TaskTrackerTest, IdleWorkersEnd) {
    auto tasks = tracker(2, 2, 0ms);
    Outcomes outcomes(10);
    for (std::size_t i = 0; i < 10; ++i) {
        gated(*tasks, Kind::quick, outcomes, i);
    }
    open.set_value();
    tasks->waitForAll();
    EXPECT_TRUE(testing::eventually([&] { return tasks->workers() == 0; }));
    outcomes.expectEachEndedOnce();
}

// A task that queues work and waits for it must not wait for the worker it occupies itself:
// with a single worker, the follow-up could otherwise never start.
TEST_F(TaskTrackerTest, ATaskWaitingForItsOwnFollowUpFinishes) {
    auto tasks = tracker(1, 0);
    std::promise<bool> outer;
    tasks->enqueue(
        Kind::transfer,
        [&](std::stop_token) {
            std::promise<void> inner;
            tasks->enqueue(
                Kind::transfer, [&](std::stop_token) { inner.set_value(); }, [] {});
            outer.set_value(inner.get_future().wait_for(20s) == std::future_status::ready);
        },
        [] {});
    auto finished = outer.get_future();
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(finished.get());
    tasks->waitForAll();
}

// Waits in the order of arrival, as the writer's serializer makes them: each task waits for the
// one queued before it. With fewer workers than tasks they all finish.
TEST_F(TaskTrackerTest, TasksWaitingForEarlierOnesAllFinish) {
    auto tasks = tracker(1, 1);
    constexpr std::size_t count = 100;
    std::vector<std::promise<void>> done(count);
    std::vector<std::shared_future<void>> finished;
    for (auto& promise : done) {
        finished.push_back(promise.get_future().share());
    }
    for (std::size_t i = 0; i < count; ++i) {
        tasks->enqueue(
            i % 2 ? Kind::quick : Kind::transfer,
            [&, i](std::stop_token) {
                if (i > 0) {
                    finished[i - 1].wait_for(20s);
                }
                done[i].set_value();
            },
            [] {});
    }
    EXPECT_EQ(finished.back().wait_for(30s), std::future_status::ready);
    tasks->waitForAll();
}

}  // namespace
}  // namespace corvane
