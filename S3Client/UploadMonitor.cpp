/*
 * Keeps the time of the last activity and whether the body is complete under one mutex.
 * recordProgress updates both and forwards the byte count to the progress object. checkStall reads
 * both together to decide whether to throw.
 */
#include "S3Client/UploadMonitor.hpp"

#include <algorithm>

#include "S3Client/S3Error.hpp"

namespace corvane {

UploadMonitor::UploadMonitor(platform::TransferProgress* progress,
                             std::chrono::nanoseconds stallTimeout, const platform::Clock& clock)
    : stallTimeout_(stallTimeout),
      progress_(progress),
      clock_(clock),
      lastActivity_(clock.monotonicNow()) {}

void UploadMonitor::recordProgress(std::int64_t totalBytesSent,
                                   std::int64_t totalBytesExpectedToSend) {
    {
        std::lock_guard lock(mutex_);
        lastActivity_ = clock_.monotonicNow();
        // Only a known, non-zero length can mark the body complete. A report for an empty or
        // unknown-length body never sets it here.
        if (totalBytesExpectedToSend > 0 && totalBytesSent >= totalBytesExpectedToSend) {
            bodyComplete_ = true;
        }
    }
    if (totalBytesExpectedToSend > 0 && progress_ != nullptr) {
        // The count is capped at the progress object's total, so an overshoot never shows more
        // than the total.
        progress_->setCompletedUnitCount(std::min(progress_->totalUnitCount(), totalBytesSent));
    }
}

double UploadMonitor::idleSeconds() const {
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double>(clock_.monotonicNow() - lastActivity_).count();
}

bool UploadMonitor::bodyComplete() const {
    std::lock_guard lock(mutex_);
    return bodyComplete_;
}

void UploadMonitor::checkStall(const std::optional<std::string>& key) const {
    std::chrono::steady_clock::duration idle;
    bool complete = false;
    {
        // Both values are taken in one locked section; the throw happens after the lock is
        // released.
        std::lock_guard lock(mutex_);
        idle = clock_.monotonicNow() - lastActivity_;
        complete = bodyComplete_;
    }
    if (!complete && idle >= stallTimeout_) {
        // Truncates, so 30.9 s of idle time is reported as 30 s.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
        throw S3Error(0, S3ClientFailure::stalled,
                      "Upload stalled \u2014 no data sent for " + std::to_string(seconds) + " s",
                      key);
    }
}

}  // namespace corvane
