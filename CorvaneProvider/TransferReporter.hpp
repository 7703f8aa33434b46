// The extension's side of the transfer list the application shows: every download and upload
// gets a row in the domain's "transfers" table, the byte count of its progress is copied into the
// row once a second while anything is moving, and the row ends as done or failed. Every change
// the application should see is followed by a transfers-changed notification. A transfer that
// the caller settles otherwise is withdrawn and leaves no row.
//
// One reporter per domain, built with the back end and shared by the content fetch and the item
// writer. Store failures never stop a transfer: a row that could not be written is simply not
// updated, and the notification goes out all the same.
//
// The sampling timer runs exactly while at least one transfer is active; its handler holds the
// reporter weakly, so a timer never keeps a reporter alive.
//
// Thread safety: begin() and finish() may be called from any thread, also at the same time.
// Store writes and posts happen outside the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "MetadataStore/MetadataStore.hpp"
#include "MetadataStore/TransferRecord.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Logger.hpp"
#include "Platform/Notifications.hpp"
#include "Platform/RepeatingTimer.hpp"
#include "Platform/Scheduler.hpp"
#include "Platform/TransferProgress.hpp"

namespace corvane {

class TransferReporter : public std::enable_shared_from_this<TransferReporter> {
  public:
    // How often the byte counts are copied into the rows.
    static constexpr std::chrono::seconds sampleInterval{1};
    // How long a live transfer's row may go unwritten while nothing moves (a server that holds
    // its answer): the application takes a row silent for two minutes as left by a dead process,
    // and would call a transfer still waiting for its answer interrupted.
    static constexpr std::chrono::seconds keepAliveInterval{30};

    // Prunes old transfer and journal rows once, and drops the rows an earlier process left
    // active (failures are ignored). `scheduler` and `clock`
    // must outlive the reporter.
    static std::shared_ptr<TransferReporter> make(
        std::shared_ptr<MetadataStore> store,
        std::shared_ptr<platform::NotificationPoster> notifications,
        platform::Scheduler& scheduler = platform::Scheduler::shared(),
        const platform::Clock& clock = platform::Clock::system());

    TransferReporter(const TransferReporter&) = delete;
    TransferReporter& operator=(const TransferReporter&) = delete;
    ~TransferReporter();

    // Starts a transfer before its first byte moves: writes an active row with `bytesTotal`,
    // registers `progress` for sampling (its completed count is the bytes moved so far; null
    // counts as never moving), starts the timer when it is idle and posts. Returns the row's id,
    // a new upper-case UUID.
    std::string begin(const std::string& filename, TransferRecord::Direction direction,
                      std::int64_t bytesTotal,
                      std::shared_ptr<const platform::TransferProgress> progress);

    // Ends a transfer, exactly once per begin(): the row becomes failed with the error's
    // description when `error` is set, else done, with the progress's last count (0 for an id
    // that is not active). Stops the timer when nothing else is active. Posts in every case.
    void finish(const std::string& id, std::exception_ptr error);

    // Ends a transfer, instead of finish(), that turned out not to be one: its row is removed
    // (a write the server refused on a condition, which the caller settles otherwise: a failed
    // row would ask for attention for work that then succeeded). Stops the timer when nothing
    // else is active. Posts.
    void withdraw(const std::string& id);

    // Whether the sampling timer exists; for tests of its lifetime.
    bool isSampling() const;

  private:
    struct ActiveTransfer {
        std::shared_ptr<const platform::TransferProgress> progress;
        std::int64_t lastReported = 0;
        std::chrono::steady_clock::time_point lastWritten;
    };

    TransferReporter(std::shared_ptr<MetadataStore> store,
                     std::shared_ptr<platform::NotificationPoster> notifications,
                     platform::Scheduler& scheduler, const platform::Clock& clock);

    void sample();
    void postChanged();
    // Both called with mutex_ held.
    void startTimerIfNeeded();
    void stopTimerIfIdle();

    // Constant after construction.
    const std::shared_ptr<MetadataStore> store_;
    const std::shared_ptr<platform::NotificationPoster> notifications_;
    platform::Scheduler& scheduler_;
    const platform::Clock& clock_;
    const platform::Logger log_;

    mutable std::mutex mutex_;
    std::map<std::string, ActiveTransfer> active_;     // guarded by mutex_
    std::unique_ptr<platform::RepeatingTimer> timer_;  // guarded by mutex_
};

}  // namespace corvane
