// Keeps count of the extension's unstructured tasks so that the extension can wait for them at
// its end: no task then outlives the objects it borrowed (the client, the database, the test's
// peers). The tasks are the platform's detached ones and are never joined through their handles,
// because a task may hold the last reference to whatever keeps its handle (a progress object, an
// enumerator).
//
// Thread safety: every member may be called from any thread; waitForAll() from one of the
// tracker's own tasks waits for the other tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "Platform/Task.hpp"

namespace corvane {

class TaskTracker : public std::enable_shared_from_this<TaskTracker> {
  public:
    static std::shared_ptr<TaskTracker> make() {
        return std::shared_ptr<TaskTracker>(new TaskTracker);
    }

    // Runs `body(token)` on a new thread and returns at once. Whatever `body` holds is released
    // before the task counts as ended. `body` must handle its own failures.
    platform::TaskHandle spawn(platform::TaskBody body);

    // Blocks until every task started so far has ended (but the caller's own).
    void waitForAll();

  private:
    TaskTracker() = default;
    void ended();

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;  // guarded by mutex_
};

}  // namespace corvane
