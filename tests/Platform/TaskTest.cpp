#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "Platform/Clock.hpp"
#include "Platform/Errors.hpp"
#include "Platform/Task.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// Bounds every wait on another thread, so that a broken test fails instead of hanging.
constexpr auto kBound = 5s;

// A gate the test opens once.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool waitOpen() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kBound, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(TaskTest, CancelReachesTheBodyThroughItsToken) {
    auto sawStop = std::make_shared<std::atomic<bool>>(false);
    const TaskHandle handle = startDetachedTask([sawStop](std::stop_token stop) {
        // Waits until cancelled, as a cancellable sleep would.
        Sleeper::real().sleep(std::chrono::hours(1), stop);
        *sawStop = true;  // not reached: the sleep throws CancellationError
    });
    EXPECT_FALSE(handle.isCancelled());
    handle.cancel();
    ASSERT_TRUE(handle.waitFor(kBound));
    EXPECT_TRUE(handle.isCancelled());
    EXPECT_TRUE(handle.isFinished());
    EXPECT_FALSE(*sawStop);  // the CancellationError ended the body quietly
}

TEST(TaskTest, DroppingTheHandleNeitherCancelsNorWaits) {
    auto gate = std::make_shared<Gate>();
    auto result = std::make_shared<std::promise<bool>>();
    auto outcome = result->get_future();
    {
        startDetachedTask([gate, result](std::stop_token stop) {
            gate->waitOpen();
            result->set_value(stop.stop_requested());
        });
    }  // every handle dropped while the body waits
    gate->open();
    ASSERT_EQ(outcome.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(outcome.get());
}

TEST(TaskTest, WaitFromInsideTheBodyReturnsAtOnce) {
    auto handleReady = std::make_shared<std::promise<TaskHandle>>();
    auto handleFuture = handleReady->get_future().share();
    const TaskHandle handle = startDetachedTask([handleFuture](std::stop_token) {
        if (handleFuture.wait_for(kBound) == std::future_status::ready) {
            handleFuture.get().wait();  // would deadlock if it waited for itself
        }
    });
    handleReady->set_value(handle);
    EXPECT_TRUE(handle.waitFor(kBound));
}

TEST(TaskTest, OwnedTaskIsCancelledAndJoinedWhenDestroyed) {
    std::atomic<bool> stopped{false};
    {
        Task task([&](std::stop_token stop) {
            try {
                Sleeper::real().sleep(std::chrono::hours(1), stop);
            } catch (const CancellationError&) {
                stopped = true;
                throw;
            }
        });
    }
    // The destructor joined: the body has certainly run to its end.
    EXPECT_TRUE(stopped);
}

TEST(TaskTest, MoveAssignmentEndsTheWorkHeldBefore) {
    std::atomic<int> ended{0};
    auto body = [&](std::stop_token stop) {
        try {
            Sleeper::real().sleep(std::chrono::hours(1), stop);
        } catch (const CancellationError&) {
        }
        ++ended;
    };
    Task task(body);
    task = Task(body);
    EXPECT_EQ(ended.load(), 1);
    task.cancel();
    task.join();
    EXPECT_EQ(ended.load(), 2);
}

TEST(TaskTest, ATaskMayDropItsOwnOwner) {
    auto owner = std::make_shared<std::unique_ptr<Task>>();
    auto gate = std::make_shared<Gate>();
    auto done = std::make_shared<std::promise<void>>();
    auto doneFuture = done->get_future();
    *owner = std::make_unique<Task>([owner, gate, done](std::stop_token) {
        gate->waitOpen();
        owner->reset();  // the owner's join must not wait for this very thread
        done->set_value();
    });
    gate->open();
    EXPECT_EQ(doneFuture.wait_for(kBound), std::future_status::ready);
}

}  // namespace
}  // namespace corvane::platform
