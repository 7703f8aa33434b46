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
// Thread safety: every member may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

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

  private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;         // guarded by mutex_
    std::function<void()> handler_;  // guarded by mutex_
};

}  // namespace corvane::fp
