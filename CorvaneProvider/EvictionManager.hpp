// Provisional: the post-upload eviction's interface, until the full manager lands.
#pragma once

#include <memory>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/FileProvider/Manager.hpp"
#include "Platform/Logger.hpp"
#include "Platform/Task.hpp"

namespace corvane {

class EvictionManager {
  public:
    static std::shared_ptr<EvictionManager> make(fp::Domain, platform::Logger, fp::ManagerLocator,
                                                 platform::Sleeper& = platform::Sleeper::real()) {
        return std::shared_ptr<EvictionManager>(new EvictionManager);
    }

    platform::TaskHandle scheduleEviction(const std::string&, const std::string&) { return {}; }

  private:
    EvictionManager() = default;
};

}  // namespace corvane
