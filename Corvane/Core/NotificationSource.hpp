// Delivers named notifications from other processes to the main queue. Production watches the
// container's notification folder; tests call the handlers themselves.
//
// Thread safety: main thread only; handlers run on the main queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "Corvane/Core/MainQueue.hpp"

namespace corvane::app {

// Ends the observation when destroyed: no handler call starts afterwards.
class NotificationSubscription {
  public:
    virtual ~NotificationSubscription() = default;
};

class NotificationSource {
  public:
    virtual ~NotificationSource() = default;
    // Starts calling `handler` on the main queue for each post of `name` (several close posts may
    // give one call). Returns none when the observation cannot start; the caller then lives
    // without notifications.
    virtual std::unique_ptr<NotificationSubscription> observe(std::string_view name,
                                                              std::function<void()> handler) = 0;
};

class FolderNotificationSource final : public NotificationSource {
  public:
    // `container` is the shared container; `queue` must outlive every subscription.
    FolderNotificationSource(std::filesystem::path container, MainQueue& queue)
        : container_(std::move(container)), queue_(queue) {}

    std::unique_ptr<NotificationSubscription> observe(std::string_view name,
                                                      std::function<void()> handler) override;

  private:
    std::filesystem::path container_;
    MainQueue& queue_;
};

}  // namespace corvane::app
