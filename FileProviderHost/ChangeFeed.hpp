// The change feed of a mounted domain: what the remote side changed, read from the extension's
// working-set enumerator from the anchor stored in the replica until nothing more comes, and
// handed to the file operations to apply. An expired anchor stores the current one and lists
// every listed folder anew.
//
// Runs on a thread of its own when requested (requestSync, from the manager's signalEnumerator);
// the same thread also hands uploads that waited for disk space back to the file operations once
// the replica takes writes again, so that neither runs inside a request of the front end.
//
// Thread safety: every member may be called from any thread. One enumeration runs at a time. The
// destructor stops the thread and waits for it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "FileProviderHost/Replica.hpp"
#include "Platform/FileProvider/ReplicatedExtension.hpp"
#include "Platform/Logger.hpp"

namespace corvane::host {

class ChangeFeed {
  public:
    // What the feed asks of the file operations. Each call takes the lock that serialises
    // listings and change application, and tells the kernel what changed.
    class Target {
      public:
        virtual ~Target() = default;
        // One round of the feed: deletions first (a name freed in a round may be taken by an
        // update of it), then the updated items.
        virtual void applyChanges(const std::vector<fp::ItemIdentifier>& deleted,
                                  const fp::ItemList& updated) = 0;
        // Lists `folder` through the extension again; throws what the listing throws.
        virtual void relist(const ReplicaItem& folder) = 0;
        // Uploads every file with local changes that nothing has open.
        virtual void retryUploads() = 0;
    };

    // `target` must outlive this object; the thread starts here.
    ChangeFeed(std::shared_ptr<fp::ReplicatedExtension> extension, std::shared_ptr<Replica> replica,
               Target& target);
    ~ChangeFeed();
    ChangeFeed(const ChangeFeed&) = delete;
    ChangeFeed& operator=(const ChangeFeed&) = delete;

    // Asks the thread for an enumeration.
    void requestSync();
    // Asks the thread to hand waiting uploads back (the replica takes writes again).
    void requestUploadRetry();
    // Runs the change enumeration now, on the caller's thread. Failures are logged.
    void syncChanges();
    // Stores the feed's current anchor in the replica; throws what the extension throws.
    void storeCurrentAnchor();
    // Stops the thread and waits for it; nothing is applied afterwards. Idempotent.
    void stop();

  private:
    void relistAfterExpiredAnchor();
    void run(std::stop_token stop);

    // Constant after construction.
    const std::shared_ptr<fp::ReplicatedExtension> extension_;
    const std::shared_ptr<Replica> replica_;
    Target& target_;
    const platform::Logger log_{"com.pellmoorsoftware.corvane.fileproviderd", "FileOperations"};

    std::mutex runMutex_;  // held by a running syncChanges
    std::mutex mutex_;
    std::condition_variable_any wanted_;
    bool syncRequested_ = false;  // guarded by mutex_
    // A write was stored after one failed: uploads it kept from being recorded may go now.
    bool uploadsWaitForSpace_ = false;  // guarded by mutex_
    std::jthread thread_;               // last: stopped and joined first
};

}  // namespace corvane::host
