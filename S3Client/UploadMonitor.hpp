// UploadMonitor watches one body upload: the transport reports sent bytes to it, and its stall
// check, which the transport calls about once a second, fails the transfer with "Stalled" when no
// bytes have gone out for the stall time while the body is still incomplete. Idle time is
// measured on the monotonic clock, so a change of the wall clock neither fires nor hides a stall.
//
// Thread safety: every member may be called from any thread; the shared fields are guarded by
// one mutex. The progress object is updated outside it. One monitor serves one transfer and is
// never reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/TransferProgress.hpp"

namespace corvane {

class UploadMonitor {
  public:
    // `clock` must outlive the monitor. The idle time starts now.
    UploadMonitor(platform::TransferProgress* progress, std::chrono::nanoseconds stallTimeout,
                  const platform::Clock& clock);

    // Called for every progress report of the transfer: bytes sent so far and the body's
    // length (0 for an empty body, negative when unknown). Every report counts as activity.
    void recordProgress(std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend);

    // Throws S3Error(0, "Stalled", "Upload stalled — no data sent for N s", key), N the whole
    // idle seconds, once the body is incomplete and idle for the stall time or longer; returns
    // otherwise.
    void checkStall(const std::optional<std::string>& key) const;

    // Seconds since the last report, and whether every body byte was reported sent.
    double idleSeconds() const;
    bool bodyComplete() const;

  private:
    // Constant after construction.
    const std::chrono::nanoseconds stallTimeout_;
    platform::TransferProgress* const progress_;
    const platform::Clock& clock_;

    // Guarded by mutex_.
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point lastActivity_;
    bool bodyComplete_ = false;
};

}  // namespace corvane
