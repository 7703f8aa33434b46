#include "CorvaneProvider/TransferReporter.hpp"

#include "Platform/Uuid.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane {

std::shared_ptr<TransferReporter> TransferReporter::make(
    std::shared_ptr<MetadataStore> store,
    std::shared_ptr<platform::NotificationPoster> notifications, platform::Scheduler&,
    const platform::Clock& clock) {
    try {
        store->pruneTransfers(100'000);
    } catch (...) {
    }
    return std::shared_ptr<TransferReporter>(
        new TransferReporter(std::move(store), std::move(notifications), clock));
}

void TransferReporter::postChanged() {
    if (notifications_) {
        notifications_->post(CorvaneConstants::transfersChangedNotification);
    }
}

std::string TransferReporter::begin(const std::string& filename,
                                    TransferRecord::Direction direction, std::int64_t bytesTotal,
                                    std::shared_ptr<fp::Progress> progress) {
    const std::string id = platform::Uuid::random().string();
    try {
        store_->upsertTransfer(TransferRecord::start(id, filename, direction, bytesTotal, clock_));
    } catch (...) {
    }
    {
        std::lock_guard lock(mutex_);
        active_[id] = std::move(progress);
    }
    postChanged();
    return id;
}

void TransferReporter::finish(const std::string& id, std::exception_ptr error) {
    std::int64_t bytes = 0;
    {
        std::lock_guard lock(mutex_);
        const auto found = active_.find(id);
        if (found != active_.end()) {
            bytes = found->second->completedUnitCount();
            active_.erase(found);
        }
    }
    std::optional<std::string> text;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            text = "Unknown error";
        }
    }
    try {
        store_->finishTransfer(id, bytes, text);
    } catch (...) {
    }
    postChanged();
}

}  // namespace corvane
