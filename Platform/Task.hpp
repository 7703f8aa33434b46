// Unstructured tasks: work on a thread of its own, with a stop source of its own, started by
// whoever needs it and not tied to the caller's scope.
//
// - startDetachedTask() gives a TaskHandle. Dropping every handle neither cancels the task nor
//   waits for it: the body holds what it needs. The handle can cancel (a stop request the body
//   sees through its token) and wait.
// - Task owns its work: its destructor requests stop and joins, as for work that must not outlive
//   the object that started it.
// - DeferredTask gives a handle at once and runs its body later, on a thread its owner picks (a
//   worker of a bounded pool), or never.
//
// A body is a void(std::stop_token) callable. A CancellationError escaping it ends the task
// quietly; any other exception escaping it ends the process, as with std::thread: bodies handle
// their own failures.
//
// Why threads and not a pool: bodies block (requests, store writes, sleeps of minutes), and a
// fixed pool would let blocked bodies starve the others.
//
// Thread safety: TaskHandle and Task members may be called from any thread; Task itself is
// moved and destroyed by its owner only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace corvane::platform {

namespace detail {
struct TaskState;
}

using TaskBody = std::function<void(std::stop_token)>;

class TaskHandle {
  public:
    TaskHandle() = default;  // refers to no task

    // Requests stop. Idempotent; never waits.
    void cancel() const;
    bool isCancelled() const;
    bool isFinished() const;
    // Waits until the body has returned. Waiting from inside the body itself returns at once.
    void wait() const;
    // As wait(), for at most `timeout`; true when the body has returned.
    bool waitFor(std::chrono::nanoseconds timeout) const;

    explicit operator bool() const { return state_ != nullptr; }

  private:
    friend TaskHandle startDetachedTask(TaskBody body);
    friend class Task;
    friend class DeferredTask;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` at once on a new thread. Throws std::system_error when no thread can be made.
TaskHandle startDetachedTask(TaskBody body);

class Task {
  public:
    Task() = default;  // no work
    // Starts `body` at once on a new thread.
    explicit Task(TaskBody body);
    Task(Task&& other) noexcept = default;
    // Cancels and joins the work this object held before.
    Task& operator=(Task&& other) noexcept;
    ~Task();

    void cancel() const { handle_.cancel(); }
    bool isCancelled() const { return handle_.isCancelled(); }
    // Waits for the body; from inside the body itself, returns at once.
    void join();
    TaskHandle handle() const { return handle_; }

  private:
    void cancelAndJoin();

    TaskHandle handle_;
    std::thread thread_;
};

// A task whose body its owner runs later on a thread of its choosing. The handle works from the
// start: cancel() requests stop and then calls `onCancel`, which lets a queue hand back work that
// never started; wait() returns once run() has returned.
//
// Thread safety: as TaskHandle; run() is called by one thread at a time.
class DeferredTask {
  public:
    // `onCancel` runs on the thread of every cancel() through a handle, after the stop request
    // and outside every lock of the task; it must be cheap to call again.
    explicit DeferredTask(std::function<void()> onCancel = {});

    TaskHandle handle() const { return handle_; }
    std::stop_token token() const;

    // Runs `body` with the task's token on the calling thread, then marks the task finished. A
    // CancellationError escaping `body` ends it quietly, as for the other tasks. Only the first
    // call runs anything.
    void run(const TaskBody& body);

  private:
    TaskHandle handle_;
};

}  // namespace corvane::platform
