// Runs each piece of blocking work on a thread of its own, for work that must never wait behind
// another's: a connection test is answered in a second even while an update request waits a
// minute for a silent server. Finished threads are joined when the next work starts.
//
// Thread safety: run() may be called from any thread but a task's own. The destructor triggers
// every task's stop token and joins them all, so whatever the tasks use must outlive this object.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace corvane::app {

class TaskThreads {
  public:
    TaskThreads() = default;
    ~TaskThreads();
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;

    // Starts `work` on a new thread. Its token is triggered when this object is being destroyed,
    // so a long request can end early. An exception that escapes `work` is dropped: work reports
    // its own failures through the main queue.
    void run(std::function<void(std::stop_token)> work);

  private:
    struct Task {
        std::jthread thread;
        bool finished = false;  // guarded by mutex_
    };

    // Joins and forgets the tasks that have finished.
    void reap();

    std::mutex mutex_;
    std::list<Task> tasks_;  // guarded by mutex_; a list, so a running task's entry never moves
};

}  // namespace corvane::app
