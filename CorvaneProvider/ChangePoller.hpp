// Looks for remote changes, since the bucket never announces them: every `interval` it lists the
// root of the domain and the folders the system listed within `activityWindow` (at most
// `maxFolders`, most recent first), reconciles each listing into the database as a folder
// listing does, and signals the enumerators of the changed containers and of the working set.
//
// At most one pass runs at a time: a tick that finds a pass running is dropped. A pass stops at
// its first failure, which is recorded for the application; the next tick starts again from the
// root. cancelTimer() stops further ticks; a pass already running finishes. A folder in which
// an earlier process left a move or deletion half done is listed once the writer has settled it;
// the end of the pass's task stops that wait. A folder move the writer could not finish keeps
// its rows where they stand until a later start finishes it.
//
// Thread safety: start() and cancelTimer() may be called from any thread; ticks come on the
// scheduler's thread and each pass runs in a task of its own, which keeps the poller alive
// until it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "CorvaneProvider/FileProviderExtension.hpp"
#include "CorvaneProvider/HealthReporter.hpp"
#include "CorvaneProvider/ItemWriter.hpp"
#include "CorvaneProvider/TaskTracker.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileProvider/Manager.hpp"
#include "Platform/Logger.hpp"
#include "Platform/RepeatingTimer.hpp"
#include "Platform/Scheduler.hpp"
#include "S3Client/S3HTTPClient.hpp"

namespace corvane {

class ChangePoller final : public ChangePolling, public std::enable_shared_from_this<ChangePoller> {
  public:
    static constexpr std::chrono::seconds interval{30};
    static constexpr std::chrono::seconds activityWindow{900};
    static constexpr std::int64_t maxFolders = 20;

    struct Parts {
        fp::Domain domain;
        fp::ManagerLocator managerLocator;
        std::shared_ptr<S3HTTPClient> client;
        std::shared_ptr<MetadataStore> store;
        std::shared_ptr<HealthReporter> health;
        std::string rootPrefix;
        platform::Logger log;
        // Runs the timer; must outlive the poller.
        platform::Scheduler* scheduler = &platform::Scheduler::shared();
        // Where "now" comes from for the activity window; must outlive the poller.
        const platform::Clock* clock = &platform::Clock::system();
        // Runs each pass; its owner waits for it at the end.
        std::shared_ptr<TaskTracker> tasks;
        // Each listing waits for it to settle what an earlier process left half done in the
        // folder (awaitSettled). None: no wait.
        std::shared_ptr<ItemWriter> writer = nullptr;
    };

    static std::shared_ptr<ChangePoller> make(Parts parts);

    void start() override;
    void cancelTimer() override;

    // One pass on the calling thread, as a tick starts it; false when one was already running.
    bool pollNow();

  private:
    explicit ChangePoller(Parts parts) : parts_(std::move(parts)) {}
    void tick();
    void poll(std::stop_token stop);
    // Lists and reconciles one container; true when the database changed.
    // Waits for recovery of what the listing would read, then lists and reconciles.
    bool pollDirectory(const std::string& parentId, const std::string& prefix,
                       std::stop_token stop);
    // The same for a folder row, under the key it has when the listing starts.
    bool pollFolder(const std::string& folderId, std::stop_token stop);
    // Rows changed after `listingAnchor` are left as they are, and so are the rows of a folder
    // move the writer could not finish (HalfMovedFolders.hpp).
    bool reconcileListing(const std::string& parentId, const std::string& prefix,
                          std::int64_t listingAnchor);

    // Constant after construction.
    const Parts parts_;

    std::atomic<bool> polling_{false};
    std::mutex timerMutex_;
    std::unique_ptr<platform::RepeatingTimer> timer_;  // guarded by timerMutex_
};

}  // namespace corvane
