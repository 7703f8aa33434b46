// Turns a file back into a placeholder a few seconds after the extension uploaded its contents,
// so that uploaded files stop taking local space until they are opened again. The system refuses
// while the file is open or has newer local edits; the manager then tries again after growing
// pauses and finally leaves the file to the application's cache sweeper.
//
// The attempts fall 3 s after the upload and then 10 s, 60 s and 300 s after each failure.
//
// Waiting evictions are entries in one queue ordered by when they are due, served by one thread
// of the manager's: a burst of thousands of uploads costs thousands of small entries, not a
// sleeping thread each. The thread starts with the first entry and ends when the queue is empty,
// so an idle domain keeps none; a waiting eviction holds nothing of the manager. The manager's
// end cancels every eviction not yet done (the cache sweeper takes those files later) and waits
// for its thread: an attempt in progress stops waiting for the system's answer.
//
// Thread safety: scheduleEviction() and the handles' members may be called from any thread. The
// sleeper and the clock must outlive the manager.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/FileProvider/Manager.hpp"
#include "Platform/FileProvider/Types.hpp"
#include "Platform/Logger.hpp"
#include "Platform/Task.hpp"

namespace corvane {

class EvictionManager : public std::enable_shared_from_this<EvictionManager> {
  public:
    using Seconds = std::chrono::duration<double>;

    // The pause before the first attempt: lets the system finish taking the upload's result.
    static constexpr Seconds initialDelay{3.0};
    static std::vector<Seconds> defaultRetryDelays() {
        return {Seconds(10), Seconds(60), Seconds(300)};
    }

    // `retryDelays` are the pauses after the first, second, ... failed attempt; there is one
    // attempt more than pauses. The queue waits through `sleeper` and tells due entries by
    // `clock`'s monotonic time, so the two must agree.
    static std::shared_ptr<EvictionManager> make(
        fp::Domain domain, platform::Logger log, fp::ManagerLocator managers,
        platform::Sleeper& sleeper = platform::Sleeper::real(),
        const platform::Clock& clock = platform::Clock::system(),
        std::vector<Seconds> retryDelays = defaultRetryDelays());

    // Cancels the evictions not yet done and waits for the queue's thread.
    ~EvictionManager();
    EvictionManager(const EvictionManager&) = delete;
    EvictionManager& operator=(const EvictionManager&) = delete;

    // Queues an eviction and returns at once. The same item scheduled twice gets two evictions.
    // The handle ends when the eviction has succeeded, given up, or been cancelled; cancelling
    // it before an attempt means no further attempt. Callers drop it; tests use it. Throws
    // std::system_error when the queue's thread cannot be started (nothing is queued then).
    platform::TaskHandle scheduleEviction(const std::string& itemId, const std::string& filename);

  private:
    struct Eviction;
    // Due time, then order of scheduling: entries due together keep their order.
    using Slot = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

    EvictionManager(fp::Domain domain, platform::Logger log, fp::ManagerLocator managers,
                    platform::Sleeper& sleeper, const platform::Clock& clock,
                    std::vector<Seconds> retryDelays);

    void serve();
    // One attempt; true when the eviction is over (evicted, given up, or no manager).
    bool attempt(Eviction& eviction);
    void cancelQueued(std::uint64_t sequence);
    std::chrono::steady_clock::time_point dueAfter(Seconds delay) const;

    // Constant after construction.
    const fp::Domain domain_;
    const platform::Logger log_;
    const fp::ManagerLocator managers_;
    platform::Sleeper& sleeper_;
    const platform::Clock& clock_;
    const std::vector<Seconds> retryDelays_;

    std::mutex mutex_;
    std::map<Slot, std::shared_ptr<Eviction>> queue_;  // guarded by mutex_
    std::uint64_t nextSequence_ = 0;                   // guarded by mutex_
    std::thread worker_;                               // guarded by mutex_
    bool serving_ = false;  // guarded by mutex_: worker_ runs serve() and has not left it
    bool ending_ = false;   // guarded by mutex_: the destructor has begun
    // Guarded by mutex_: the worker's current pause, which an earlier entry or the end cuts short.
    std::optional<std::chrono::steady_clock::time_point> pausedUntil_;
    std::stop_source wake_;                 // guarded by mutex_
    std::shared_ptr<Eviction> inProgress_;  // guarded by mutex_
};

}  // namespace corvane
