// The enumerator of one container: the root, a folder, or the working set.
//
// - enumerateItems: for the root or a folder, queues a listing task (a quick request of the
//   task tracker) and returns at once; the task lists the bucket below the folder's key, folds
//   the listing into the database, and hands the folder's rows over in pages of 200. For the
//   working set it answers before it returns, from the most recently accessed rows, without a
//   request. The page argument is not read:
//   every call delivers the whole container. A listing of a folder in which an earlier process
//   left a move or deletion half done waits until the writer has settled it; a folder move the
//   writer could not finish keeps its rows as they stand (HalfMovedFolders.hpp).
// - enumerateChanges and currentSyncAnchor answer before they return, from the domain's change
//   journal; the anchor format is in SyncAnchorFormat.hpp.
// - invalidate cancels the latest listing task; earlier listings of the same enumerator run on.
//   A cancelled listing finishes with no items and writes nothing; one cancelled while it still
//   waits for a worker finishes at once, on the cancelling thread, and sends nothing.
//
// Thread safety: any member from any thread, also at the same time. The handle of the latest
// listing task is guarded; everything else is constant after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "CorvaneProvider/HealthReporter.hpp"
#include "CorvaneProvider/ItemWriter.hpp"
#include "CorvaneProvider/TaskTracker.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "Platform/FileProvider/Enumerator.hpp"
#include "Platform/Logger.hpp"
#include "S3Client/RetryPolicy.hpp"
#include "S3Client/S3HTTPClient.hpp"

namespace corvane {

class S3Enumerator final : public fp::Enumerator,
                           public std::enable_shared_from_this<S3Enumerator> {
  public:
    // Items per didEnumerate call.
    static constexpr std::size_t pageSize = 200;
    // Most recently accessed rows that make up the working set.
    static constexpr std::int64_t workingSetLimit = 500;
    // Journal rows read per change enumeration; "more coming" brings the system back.
    static constexpr std::int64_t changesLimit = 500;

    struct Parts {
        fp::ItemIdentifier container;
        std::shared_ptr<S3HTTPClient> client;
        std::shared_ptr<MetadataStore> store;
        std::string rootPrefix;  // "" or ending in "/"
        platform::Logger log;
        std::shared_ptr<HealthReporter> health;
        std::shared_ptr<TaskTracker> tasks;
        // Where a listing's retries wait; none: a listing's requests are sent once.
        platform::Sleeper* sleeper = nullptr;
        // A listing waits for it to settle what an earlier process left half done in the
        // folder (awaitSettled). None: no wait.
        std::shared_ptr<ItemWriter> writer = nullptr;
    };

    static std::shared_ptr<S3Enumerator> make(Parts parts);

    void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override;
    void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer,
                          fp::SyncAnchor from) override;
    void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override;
    void invalidate() override;

    const fp::ItemIdentifier& container() const { return parts_.container; }

  private:
    explicit S3Enumerator(Parts parts) : parts_(std::move(parts)) {}

    // (parent id for the rows, key prefix to list). Throws noSuchItem for an identifier
    // without a row or of a file, and the store's error.
    std::pair<std::string, std::string> directoryContext() const;
    void enumerateWorkingSet(fp::EnumerationObserver& observer) const;
    void listFolder(fp::EnumerationObserver& observer, std::stop_token stop) const;

    // Constant after construction.
    const Parts parts_;

    std::mutex taskMutex_;
    platform::TaskHandle task_;  // guarded by taskMutex_; the latest listing
};

// One folder's listing as the database takes it: every object below `prefix` except the folder's
// own placeholder, then every sub-folder, in the order of each page, following continuation
// tokens to the end within the bounds of listEveryPage (S3ListingPages.hpp). An entry that cannot
// be a child of this folder (a key outside `prefix` or deeper down, a common prefix equal to the
// folder, a negative size, a key listed twice) is skipped with an error line in `log`, and the
// rest of its page is kept. Returns none when `stop` was triggered after the last page; throws
// CancellationError when it was triggered before, and what listEveryPage throws. With `retry`,
// each page request that fails transiently is tried again under RetryPolicy::object.
std::optional<std::vector<RemoteEntry>> listFolderEntries(const S3HTTPClient& client,
                                                          const std::string& prefix,
                                                          std::stop_token stop,
                                                          const platform::Logger& log,
                                                          const RetryEnvironment* retry = nullptr);

}  // namespace corvane
