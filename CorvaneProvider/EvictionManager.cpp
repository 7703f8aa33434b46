#include "CorvaneProvider/EvictionManager.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "Platform/Errors.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"

namespace corvane {
namespace {

// Asks the system to evict and waits for its answer; null means evicted.
std::exception_ptr evictAndWait(fp::Manager& manager, const std::string& itemId) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<std::exception_ptr> error;
    };
    // Shared with the completion, which may outlive this wait if the system answers late.
    auto answer = std::make_shared<Answer>();
    manager.evictItem(fp::ItemIdentifier(itemId), [answer](std::exception_ptr error) {
        std::lock_guard lock(answer->mutex);
        answer->error = std::move(error);
        answer->cv.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    answer->cv.wait(lock, [&] { return answer->error.has_value(); });
    return *answer->error;
}

}  // namespace

std::shared_ptr<EvictionManager> EvictionManager::make(fp::Domain domain, platform::Logger log,
                                                       fp::ManagerLocator managers,
                                                       platform::Sleeper& sleeper,
                                                       std::vector<Seconds> retryDelays) {
    return std::shared_ptr<EvictionManager>(new EvictionManager(
        std::move(domain), std::move(log), std::move(managers), sleeper, std::move(retryDelays)));
}

EvictionManager::EvictionManager(fp::Domain domain, platform::Logger log,
                                 fp::ManagerLocator managers, platform::Sleeper& sleeper,
                                 std::vector<Seconds> retryDelays)
    : domain_(std::move(domain)),
      log_(std::move(log)),
      managers_(std::move(managers)),
      sleeper_(sleeper),
      retryDelays_(std::move(retryDelays)) {}

platform::TaskHandle EvictionManager::scheduleEviction(const std::string& itemId,
                                                       const std::string& filename) {
    std::weak_ptr<EvictionManager> weak = weak_from_this();
    // The first pause must not hold the manager, so the task takes the sleeper itself.
    platform::Sleeper& sleeper = sleeper_;
    return platform::startDetachedTask([weak, &sleeper, itemId, filename](std::stop_token stop) {
        try {
            sleeper.sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(initialDelay), stop);
        } catch (const platform::CancellationError&) {
        }
        if (auto manager = weak.lock()) {
            manager->evictWithRetries(itemId, filename, stop);
        }
    });
}

void EvictionManager::evictWithRetries(const std::string& itemId, const std::string& filename,
                                       std::stop_token stop) {
    const std::shared_ptr<fp::Manager> manager = managers_ ? managers_(domain_) : nullptr;
    if (!manager) {
        return;
    }
    for (std::size_t attempt = 0;; ++attempt) {
        const std::exception_ptr error = evictAndWait(*manager, itemId);
        if (!error) {
            log_.info("evicted %{private}s after upload (attempt %ld)", filename,
                      static_cast<long>(attempt + 1));
            return;
        }
        if (attempt >= retryDelays_.size()) {
            log_.info("post-upload eviction of %{private}s deferred to sweeper: %{public}s",
                      filename, fp::localizedDescription(error));
            return;
        }
        pause(retryDelays_[attempt], stop);
    }
}

void EvictionManager::pause(Seconds duration, std::stop_token stop) {
    try {
        sleeper_.sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(duration), stop);
    } catch (const platform::CancellationError&) {
    }
}

}  // namespace corvane
