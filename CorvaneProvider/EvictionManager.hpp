// Provisional: the post-upload eviction's interface, until the full manager lands.
#pragma once

#include <string>

#include "Platform/Clock.hpp"
#include "Platform/FileProvider/Manager.hpp"
#include "Platform/Logger.hpp"

namespace corvane {

class EvictionManager {
  public:
    EvictionManager(fp::Domain domain, platform::Logger log, fp::ManagerLocator locator,
                    platform::Sleeper& sleeper)
        : domain_(std::move(domain)),
          log_(std::move(log)),
          locator_(std::move(locator)),
          sleeper_(sleeper) {}

    void scheduleEviction(const std::string& itemId, const std::string& filename) {
        (void)itemId;
        (void)filename;
    }

  private:
    fp::Domain domain_;
    platform::Logger log_;
    fp::ManagerLocator locator_;
    platform::Sleeper& sleeper_;
};

}  // namespace corvane
