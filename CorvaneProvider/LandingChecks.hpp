// Second looks at objects a short time after this writer's write landed on them.
//
// A write guarded by a look alone (a server that ignores the condition) or by a check the
// server does not make at the same instant as the write (moto completing a multipart upload)
// can be replaced unseen by another writer whose look came before it landed. Such a writer's
// object lands within moments of this one; a look after `delay` finds it, and the check the
// writer hands in keeps its own bytes beside it.
//
// Checks run one at a time, in the order they were added, on a thread of their own started by
// the first. The destructor cancels the wait and the check under way and drops the rest (a
// process ending gives up its checks).
//
// Thread safety: add() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "Platform/Clock.hpp"

namespace corvane {

class LandingChecks {
  public:
    using Check = std::function<void(std::stop_token)>;

    // `sleeper` and `clock` must outlive this object.
    LandingChecks(platform::Sleeper* sleeper, const platform::Clock* clock,
                  std::chrono::milliseconds delay);
    ~LandingChecks();
    LandingChecks(const LandingChecks&) = delete;
    LandingChecks& operator=(const LandingChecks&) = delete;

    // Runs `check` once `delay` has passed from now. A check that throws is dropped.
    void add(Check check);

  private:
    struct Due {
        std::chrono::steady_clock::time_point at;
        Check check;
    };
    void run(std::stop_token stop);

    // Constant after construction.
    platform::Sleeper* const sleeper_;
    const platform::Clock* const clock_;
    const std::chrono::milliseconds delay_;

    std::mutex mutex_;
    std::condition_variable_any added_;
    std::deque<Due> due_;  // guarded by mutex_; in the order of `at`
    std::jthread thread_;  // guarded by mutex_; started by the first add()
};

}  // namespace corvane
