// The progress object of one request: the system holds it to watch and to cancel the request,
// the work advances its counts, and the transfer reporter samples them from its own thread.
//
// The counts are a TransferProgress, the same counter the S3 client advances, so a download
// or upload advances the request's progress directly.
//
// Cancellation: cancel() marks the progress cancelled and runs the cancellation handler, once.
// A handler set after cancel() runs at once, on the setting thread, so work that starts late still
// learns that it was cancelled. Each handler runs at most once, and never while the progress's
// lock is held: a handler may call back into the progress.
//
// A download may also publish the file it is writing (as a file progress names its file), so
// that the system can read what has arrived before the request ends; each attempt of the
// download publishes its own.
//
// Thread safety: every member may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/PartialFile.hpp"
#include "Platform/TransferProgress.hpp"

namespace corvane::fp {

class Progress final : public platform::TransferProgress {
  public:
    // A progress with a total of `totalUnitCount` units and none completed.
    static std::shared_ptr<Progress> make(std::int64_t totalUnitCount);
    // An empty progress: no units, no handler; what requests answered at once return.
    static std::shared_ptr<Progress> make() { return make(0); }

    Progress() = default;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Replaces a handler that has not run yet. On a cancelled progress, runs `handler` now.
    void setCancellationHandler(std::function<void()> handler);
    // Idempotent: only the first call runs the handler.
    void cancel();
    bool isCancelled() const;

    // The request's side: the file an attempt writes from now on; runs the contents handler.
    void publishContents(std::shared_ptr<platform::PartialFile> file);
    // The file last published; none before the first.
    std::shared_ptr<platform::PartialFile> contents() const;
    // Runs `handler` after every publication (at once when a file is already published), on the
    // publishing thread and never under the progress's lock. Replaces the previous handler.
    void setContentsHandler(std::function<void()> handler);

  private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;                                  // guarded by mutex_
    std::function<void()> handler_;                           // guarded by mutex_
    std::shared_ptr<platform::PartialFile> contents_;         // guarded by mutex_
    std::shared_ptr<std::function<void()>> contentsHandler_;  // guarded by mutex_
};

}  // namespace corvane::fp
