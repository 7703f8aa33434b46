// One background thread that runs blocking work (network requests, tool runs) in the order it
// was given, so that the main thread never waits for them. Results travel back through the
// MainQueue.
//
// Thread safety: run() may be called from any thread. The destructor stops taking work, lets
// the item that is running finish and drops the rest; work must therefore hold what it needs
// weakly or by value.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace corvane::app {

class WorkerThread {
  public:
    WorkerThread();
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // `work` receives a token that is triggered when the worker is being destroyed, so a long
    // request can end early.
    void run(std::function<void(std::stop_token)> work);

  private:
    void loop(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<std::function<void(std::stop_token)>> pending_;  // guarded by mutex_
    std::jthread thread_;  // last: starts after the fields above exist, stops before they go
};

}  // namespace corvane::app
