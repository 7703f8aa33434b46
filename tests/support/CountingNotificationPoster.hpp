// A notification poster that only counts, per name. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/Notifications.hpp"

namespace corvane::testing {

class CountingNotificationPoster final : public platform::NotificationPoster {
  public:
    void post(std::string_view name) noexcept override {
        std::lock_guard lock(mutex_);
        // operator[] starts a name seen for the first time at 0, so its first post gives 1.
        ++counts_[std::string(name)];
    }
    int count(std::string_view name) const {
        std::lock_guard lock(mutex_);
        const auto found = counts_.find(std::string(name));
        // A name never posted counts 0 and is not added to the map.
        return found == counts_.end() ? 0 : found->second;
    }
    int total() const {
        std::lock_guard lock(mutex_);
        // Sums the counts of all names under one lock, so the total matches a single moment.
        int sum = 0;
        for (const auto& [name, n] : counts_) {
            sum += n;
        }
        return sum;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, int, std::less<>> counts_;  // guarded by mutex_
};

}  // namespace corvane::testing
