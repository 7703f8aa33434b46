/*
 * Keeps handlers per notification name in a shared map and hands out subscriptions that remove
 * their handler when destroyed, unless the source is already gone.
 */
#include "support/ManualNotificationSource.hpp"

#include <vector>

namespace corvane::testing {

namespace {

class Subscription final : public app::NotificationSubscription {
  public:
    Subscription(std::weak_ptr<void> owner, std::function<void()> remove)
        : owner_(std::move(owner)), remove_(std::move(remove)) {}
    ~Subscription() override {
        // The weak pointer tells whether the map still exists; only then is the raw map pointer in
        // the removal lambda used.
        if (owner_.lock()) {
            remove_();
        }
    }

  private:
    std::weak_ptr<void> owner_;
    std::function<void()> remove_;
};

}  // namespace

std::unique_ptr<app::NotificationSubscription> ManualNotificationSource::observe(
    std::string_view name, std::function<void()> handler) {
    // Each name has its own counter, so ids are unique per name and handlers run in subscription
    // order.
    auto& entry = (*handlers_)[std::string(name)];
    const int id = entry.next++;
    entry.byId.emplace(id, std::move(handler));
    auto* map = handlers_.get();
    return std::make_unique<Subscription>(
        handlers_, [map, key = std::string(name), id] { (*map)[key].byId.erase(id); });
}

int ManualNotificationSource::deliver(const std::string& name) {
    // Handlers are copied out first so one may unsubscribe during delivery; a handler removed
    // meanwhile still runs this time.
    std::vector<std::function<void()>> calls;
    for (const auto& [id, handler] : (*handlers_)[name].byId) {
        calls.push_back(handler);
    }
    for (const auto& call : calls) {
        call();
    }
    return static_cast<int>(calls.size());
}

}  // namespace corvane::testing
