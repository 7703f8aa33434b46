// Provisional: the transfer rows of downloads and uploads, without progress sampling, with the
// interface of the full reporter that replaces it.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "MetadataStore/MetadataStore.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileProvider/Progress.hpp"
#include "Platform/Notifications.hpp"
#include "Platform/Scheduler.hpp"

namespace corvane {

class TransferReporter {
  public:
    static std::shared_ptr<TransferReporter> make(
        std::shared_ptr<MetadataStore> store,
        std::shared_ptr<platform::NotificationPoster> notifications,
        platform::Scheduler& scheduler = platform::Scheduler::shared(),
        const platform::Clock& clock = platform::Clock::system());

    std::string begin(const std::string& filename, TransferRecord::Direction direction,
                      std::int64_t bytesTotal, std::shared_ptr<fp::Progress> progress);
    void finish(const std::string& id, std::exception_ptr error);

  private:
    TransferReporter(std::shared_ptr<MetadataStore> store,
                     std::shared_ptr<platform::NotificationPoster> notifications,
                     const platform::Clock& clock)
        : store_(std::move(store)), notifications_(std::move(notifications)), clock_(clock) {}
    void postChanged();

    std::shared_ptr<MetadataStore> store_;
    std::shared_ptr<platform::NotificationPoster> notifications_;
    const platform::Clock& clock_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<fp::Progress>> active_;  // guarded by mutex_
};

}  // namespace corvane
