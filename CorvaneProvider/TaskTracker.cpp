#include "CorvaneProvider/TaskTracker.hpp"

#include <thread>

namespace corvane {

std::shared_ptr<TaskHandle> TaskTracker::spawn(std::function<void(std::stop_token)> body) {
    auto handle = std::make_shared<TaskHandle>();
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    std::thread([self = shared_from_this(), token = handle->token(),
                 body = std::move(body)]() mutable {
        body(token);
        // Drop what the body holds before counting the task as ended.
        body = nullptr;
        self->ended();
    }).detach();
    return handle;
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

std::size_t TaskTracker::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

}  // namespace corvane
