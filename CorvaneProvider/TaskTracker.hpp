// The extension's unstructured tasks: each runs on a thread of its own with its own stop source,
// and nothing waits for it but the tracker. Tasks are not joined through their handles because a
// task may hold the last reference to whatever keeps its handle (a progress object, an
// enumerator); the tracker instead counts the tasks that still run, so the owner can wait for
// all of them at its end and no task outlives the objects it borrowed.
//
// Thread safety: every member may be called from any thread. waitForAll() must not be called
// from one of the tracker's own tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace corvane {

// What the starter keeps of a task: the means to cancel it.
class TaskHandle {
  public:
    // Asks the task to stop: its token is triggered; the task decides how to end.
    void cancel() { stop_.request_stop(); }
    bool isCancelled() const { return stop_.stop_requested(); }
    std::stop_token token() const { return stop_.get_token(); }

  private:
    std::stop_source stop_;
};

class TaskTracker : public std::enable_shared_from_this<TaskTracker> {
  public:
    static std::shared_ptr<TaskTracker> make() {
        return std::shared_ptr<TaskTracker>(new TaskTracker);
    }

    // Runs `body(token)` on a new thread and returns at once. Whatever `body` holds is released
    // before the task counts as ended. `body` must not throw.
    std::shared_ptr<TaskHandle> spawn(std::function<void(std::stop_token)> body);

    // Blocks until every task started so far has ended.
    void waitForAll();

    std::size_t running() const;

  private:
    TaskTracker() = default;
    void ended();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;  // guarded by mutex_
};

}  // namespace corvane
