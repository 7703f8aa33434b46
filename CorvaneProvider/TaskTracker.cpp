#include "CorvaneProvider/TaskTracker.hpp"

namespace corvane {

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
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace corvane
