// Provisional: the temporary-directory sweep, run on the caller's thread, until the full sweeper
// lands.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Clock.hpp"
#include "Platform/FileProvider/Manager.hpp"
#include "Platform/Logger.hpp"
#include "Platform/Task.hpp"
#include "SharedModels/OrphanedFileSweeper.hpp"

namespace corvane {

class TempDirectorySweeper {
  public:
    static std::shared_ptr<TempDirectorySweeper> make(
        fp::Domain domain, platform::Logger log, fp::ManagerLocator managers,
        const platform::Clock& clock = platform::Clock::system()) {
        return std::shared_ptr<TempDirectorySweeper>(new TempDirectorySweeper(
            std::move(domain), std::move(log), std::move(managers), clock));
    }

    std::optional<platform::TaskHandle> sweepIfDue() {
        const platform::Date now = clock_.wallNow();
        {
            std::lock_guard lock(mutex_);
            if (lastSweep_ && now.secondsSince1970() - lastSweep_->secondsSince1970() < 3600) {
                return std::nullopt;
            }
            lastSweep_ = now;
        }
        const auto manager = locator_ ? locator_(domain_) : nullptr;
        if (manager) {
            try {
                OrphanedFileSweeper::sweep(manager->temporaryDirectoryURL(), 3600, now);
            } catch (...) {
            }
        }
        return platform::TaskHandle{};
    }

  private:
    TempDirectorySweeper(fp::Domain domain, platform::Logger log, fp::ManagerLocator locator,
                         const platform::Clock& clock)
        : domain_(std::move(domain)),
          log_(std::move(log)),
          locator_(std::move(locator)),
          clock_(clock) {}

    fp::Domain domain_;
    platform::Logger log_;
    fp::ManagerLocator locator_;
    const platform::Clock& clock_;
    std::mutex mutex_;
    std::optional<platform::Date> lastSweep_;  // guarded by mutex_
};

}  // namespace corvane
