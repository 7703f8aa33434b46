// Turns a file back into a placeholder a few seconds after the extension uploaded its contents,
// so that uploaded files stop taking local space until they are opened again. The system refuses
// while the file is open or has newer local edits; the manager then tries again after growing
// pauses and finally leaves the file to the application's cache sweeper.
//
// Each scheduled eviction runs on a detached task of its own that holds the manager weakly until
// the first attempt: a manager that goes away first makes no attempt. The attempts fall 3 s after
// the upload and then 10 s, 60 s and 300 s after each failure.
//
// Thread safety: scheduleEviction() may be called from any thread; the manager has no mutable
// state. The sleeper must outlive every eviction task.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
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
    // attempt more than pauses.
    static std::shared_ptr<EvictionManager> make(
        fp::Domain domain, platform::Logger log, fp::ManagerLocator managers,
        platform::Sleeper& sleeper = platform::Sleeper::real(),
        std::vector<Seconds> retryDelays = defaultRetryDelays());

    // Returns at once. The handle is for tests; callers drop it, and nothing cancels evictions.
    platform::TaskHandle scheduleEviction(const std::string& itemId, const std::string& filename);

  private:
    EvictionManager(fp::Domain domain, platform::Logger log, fp::ManagerLocator managers,
                    platform::Sleeper& sleeper, std::vector<Seconds> retryDelays);

    void evictWithRetries(const std::string& itemId, const std::string& filename,
                          std::stop_token stop);
    // A sleep cut short by a stop request counts as completed.
    void pause(Seconds duration, std::stop_token stop);

    // Constant after construction.
    const fp::Domain domain_;
    const platform::Logger log_;
    const fp::ManagerLocator managers_;
    platform::Sleeper& sleeper_;
    const std::vector<Seconds> retryDelays_;
};

}  // namespace corvane
