// Carries an interrupt of a request from the FUSE front end to the work waiting on the extension
// for it (a fetch to cancel).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <mutex>

namespace corvane::host {

class Interruption {
  public:
    // Runs the canceller set now or later, once.
    void interrupt();
    // Replaces the canceller; runs it at once when already interrupted.
    void setCanceller(std::function<void()> canceller);
    bool interrupted() const;

  private:
    mutable std::mutex mutex_;
    bool interrupted_ = false;         // guarded by mutex_
    std::function<void()> canceller_;  // guarded by mutex_
};

}  // namespace corvane::host
