/*
 * Wraps a platform notification observer so that each delivery is reposted to the main queue and
 * runs the handler only while its subscription still stands. A shared atomic flag, cleared by the
 * destructor, is what queued posts check. Any std::exception thrown while starting the observer
 * becomes a null subscription.
 */
#include "Corvane/Core/NotificationSource.hpp"

#include <atomic>

#include "Platform/Notifications.hpp"

namespace corvane::app {

namespace {

class FolderSubscription final : public NotificationSubscription {
  public:
    FolderSubscription(const std::filesystem::path& container, std::string_view name,
                       std::function<void()> handler, MainQueue& queue)
        : alive_(std::make_shared<std::atomic<bool>>(true)),
          observer_(
              container, name, [] {},
              [&queue, alive = alive_, handler = std::move(handler)](std::function<void()>) {
                  // Calls already on their way to the main queue check that the subscription
                  // still stands when they get there.
                  queue.post([alive, handler] {
                      if (alive->load()) {
                          handler();
                      }
                  });
              }) {}
    ~FolderSubscription() override {
        // Cleared before cancelling, so posts already queued find it false when they run and skip
        // the handler.
        alive_->store(false);
        observer_.cancel();
    }

  private:
    std::shared_ptr<std::atomic<bool>> alive_;
    platform::NotificationObserver observer_;
};

}  // namespace

std::unique_ptr<NotificationSubscription> FolderNotificationSource::observe(
    std::string_view name, std::function<void()> handler) {
    try {
        return std::make_unique<FolderSubscription>(container_, name, std::move(handler), queue_);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace corvane::app
