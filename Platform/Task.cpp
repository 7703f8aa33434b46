#include "Platform/Task.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Platform/Errors.hpp"

namespace corvane::platform {

namespace detail {
struct TaskState {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;  // guarded by mutex
    bool started = false;   // guarded by mutex; deferred tasks only
    // Set before the body starts: a deferred task's worker is picked while others may wait.
    std::atomic<std::thread::id> thread;
    std::function<void()> onCancel;  // constant after construction
};
}  // namespace detail

namespace {

using detail::TaskState;

void runBody(const std::shared_ptr<TaskState>& state, const TaskBody& body) {
    try {
        body(state->stop.get_token());
    } catch (const CancellationError&) {
        // A cancelled body has nothing left to report.
    }
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->done.notify_all();
}

// Starts the thread and waits until it has recorded its id, so that a wait() from inside the
// body can recognise itself.
std::thread launch(const std::shared_ptr<TaskState>& state, TaskBody body) {
    std::mutex started;
    std::condition_variable startedCv;
    bool ready = false;
    std::thread thread([&, state, body = std::move(body)] {
        {
            std::lock_guard lock(started);
            state->thread = std::this_thread::get_id();
            ready = true;
            startedCv.notify_all();
        }
        runBody(state, body);
    });
    std::unique_lock lock(started);
    startedCv.wait(lock, [&] { return ready; });
    return thread;
}

bool onTaskThread(const TaskState& state) {
    return state.thread.load() == std::this_thread::get_id();
}

}  // namespace

void TaskHandle::cancel() const {
    if (state_) {
        state_->stop.request_stop();
        if (state_->onCancel) {
            state_->onCancel();
        }
    }
}

bool TaskHandle::isCancelled() const {
    return state_ && state_->stop.stop_requested();
}

bool TaskHandle::isFinished() const {
    if (!state_) {
        return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

void TaskHandle::wait() const {
    if (!state_ || onTaskThread(*state_)) {
        return;
    }
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->finished; });
}

bool TaskHandle::waitFor(std::chrono::nanoseconds timeout) const {
    if (!state_ || onTaskThread(*state_)) {
        return isFinished();
    }
    std::unique_lock lock(state_->mutex);
    return state_->done.wait_for(lock, timeout, [&] { return state_->finished; });
}

TaskHandle startDetachedTask(TaskBody body) {
    auto state = std::make_shared<TaskState>();
    launch(state, std::move(body)).detach();
    return TaskHandle(std::move(state));
}

Task::Task(TaskBody body) {
    auto state = std::make_shared<TaskState>();
    thread_ = launch(state, std::move(body));
    handle_ = TaskHandle(std::move(state));
}

Task& Task::operator=(Task&& other) noexcept {
    if (this != &other) {
        cancelAndJoin();
        handle_ = std::move(other.handle_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Task::~Task() {
    cancelAndJoin();
}

void Task::join() {
    if (!thread_.joinable()) {
        return;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        // The body is dropping its own owner: it cannot wait for itself, so let it run out.
        thread_.detach();
        return;
    }
    thread_.join();
}

DeferredTask::DeferredTask(std::function<void()> onCancel) {
    auto state = std::make_shared<TaskState>();
    state->onCancel = std::move(onCancel);
    handle_ = TaskHandle(std::move(state));
}

std::stop_token DeferredTask::token() const {
    return handle_.state_->stop.get_token();
}

void DeferredTask::run(const TaskBody& body) {
    TaskState& state = *handle_.state_;
    {
        std::lock_guard lock(state.mutex);
        if (state.started) {
            return;
        }
        state.started = true;
    }
    state.thread = std::this_thread::get_id();
    runBody(handle_.state_, body);
}

void Task::cancelAndJoin() {
    handle_.cancel();
    join();
}

}  // namespace corvane::platform
