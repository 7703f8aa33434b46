/*
 * Keeps one jthread per piece of work in a mutex-guarded list. Each thread marks its entry
 * finished under the lock. run() first joins finished entries, and destruction stops and joins
 * every remaining one.
 */
#include "Corvane/Core/TaskThreads.hpp"

#include <utility>

namespace corvane::app {

TaskThreads::~TaskThreads() {
    std::list<Task> tasks;
    {
        std::lock_guard lock(mutex_);
        // The list is swapped out, so the lock is free again before any join. That lets finishing
        // threads take it to set their flag. Swapping moves no nodes, so their captured task
        // references stay valid.
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) {
        task.thread.request_stop();
    }
    // Each jthread joins as the list goes.
}

void TaskThreads::reap() {
    std::list<Task> done;
    {
        std::lock_guard lock(mutex_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            const auto next = std::next(it);
            if (it->finished) {
                // Splicing moves only the node. `done` joins these threads when it goes out of
                // scope.
                done.splice(done.end(), tasks_, it);
            }
            it = next;
        }
    }
    // Joined outside the lock; each has only its last step left.
}

void TaskThreads::run(std::function<void(std::stop_token)> work) {
    reap();
    // The lock is held while the thread is created. A task that ends at once then waits before
    // setting finished until task.thread is assigned.
    std::lock_guard lock(mutex_);
    auto& task = tasks_.emplace_back();
    task.thread = std::jthread([this, &task, work = std::move(work)](std::stop_token stop) {
        try {
            work(stop);
        } catch (...) {
        }
        std::lock_guard lock(mutex_);
        task.finished = true;
    });
}

}  // namespace corvane::app
