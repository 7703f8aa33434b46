#include "CorvaneProvider/TaskTracker.hpp"

namespace corvane {
namespace {

// The tracker whose task runs on this thread, if any.
thread_local const TaskTracker* currentTracker = nullptr;

}  // namespace

platform::TaskHandle TaskTracker::spawn(platform::TaskBody body) {
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    auto run = [self = shared_from_this(), body = std::move(body)](std::stop_token stop) mutable {
        // Counts the task as ended on every path, after the body and what it holds are gone.
        struct End {
            std::shared_ptr<TaskTracker> tracker;
            platform::TaskBody& body;
            ~End() {
                body = nullptr;
                tracker->ended();
            }
        } end{self, body};
        currentTracker = self.get();
        body(stop);
    };
    try {
        return platform::startDetachedTask(std::move(run));
    } catch (...) {
        ended();
        throw;
    }
}

void TaskTracker::ended() {
    std::lock_guard lock(mutex_);
    --running_;
    if (running_ == 0) {
        idle_.notify_all();
    }
}

void TaskTracker::waitForAll() {
    // Called from one of its own tasks (a completion handler that drops the last reference to
    // the extension), the caller's task cannot end first: wait for the others only.
    const std::size_t own = currentTracker == this ? 1 : 0;
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this, own] { return running_ <= own; });
}

}  // namespace corvane
