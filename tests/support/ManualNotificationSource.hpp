// A notification source whose posts the test delivers by hand, on the test's thread (which
// plays the main thread).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Corvane/Core/NotificationSource.hpp"

namespace corvane::testing {

class ManualNotificationSource final : public app::NotificationSource {
  public:
    std::unique_ptr<app::NotificationSubscription> observe(std::string_view name,
                                                           std::function<void()> handler) override;
    // Calls every live handler of `name` once; returns how many there were.
    int deliver(const std::string& name);

  private:
    struct Handlers {
        std::map<int, std::function<void()>> byId;
        int next = 0;
    };
    std::shared_ptr<std::map<std::string, Handlers>> handlers_ =
        std::make_shared<std::map<std::string, Handlers>>();
};

}  // namespace corvane::testing
