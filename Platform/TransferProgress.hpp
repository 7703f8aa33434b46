// TransferProgress publishes the byte counts of one transfer: the total the caller expects and
// how many bytes are done. The transfer updates it while other threads sample it.
//
// Thread safety: every member may be called from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvane::platform {

class TransferProgress {
  public:
    std::int64_t totalUnitCount() const { return total_.load(std::memory_order_relaxed); }
    std::int64_t completedUnitCount() const { return completed_.load(std::memory_order_relaxed); }
    void setTotalUnitCount(std::int64_t value) { total_.store(value, std::memory_order_relaxed); }
    void setCompletedUnitCount(std::int64_t value) {
        completed_.store(value, std::memory_order_relaxed);
    }

  private:
    std::atomic<std::int64_t> total_{0};
    std::atomic<std::int64_t> completed_{0};
};

}  // namespace corvane::platform
