// A group of child tasks, each on a thread of its own, under one stop source linked to the
// parent's token. The first child to fail requests stop for its siblings; wait() joins every
// child and rethrows that first failure.
//
// Children get their own threads on purpose: a fixed pool could be starved by children that
// hold transfer slots while their siblings wait for one.
//
// Thread safety: spawn() and wait() are called by the owning thread only; children may run
// anything thread-safe. The destructor requests stop and joins whatever still runs.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace corvane::platform {

class TaskGroup {
  public:
    explicit TaskGroup(std::stop_token parent = {});
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `child` on a new thread with the group's token.
    void spawn(std::function<void(std::stop_token)> child);

    // Joins every child started so far. Rethrows the first failure of any child; a
    // CancellationError thrown because of a sibling's failure is never preferred over it.
    void wait();

    // Requests stop for every child.
    void cancelAll() { source_.request_stop(); }

    std::stop_token token() const { return source_.get_token(); }

  private:
    void joinAll();

    std::stop_source source_;
    std::optional<std::stop_callback<std::function<void()>>> parentLink_;
    std::vector<std::jthread> children_;
    std::mutex mutex_;
    std::exception_ptr firstFailure_;  // guarded by mutex_
};

}  // namespace corvane::platform
