/*
 * Starts a sweep of the domain's temporary directory at most once per sweepInterval, as a detached
 * task. The sweep asks the domain's manager for that directory and hands it to
 * OrphanedFileSweeper, which removes files older than maxFileAgeSeconds. The interval is measured
 * on the monotonic clock, while file ages are measured against wall time.
 */
#include "CorvaneProvider/TempDirectorySweeper.hpp"

#include <filesystem>

#include "CorvaneProvider/OrphanedFileSweeper.hpp"

namespace corvane {

std::shared_ptr<TempDirectorySweeper> TempDirectorySweeper::make(fp::Domain domain,
                                                                 platform::Logger log,
                                                                 fp::ManagerLocator managers,
                                                                 const platform::Clock& clock) {
    return std::shared_ptr<TempDirectorySweeper>(
        new TempDirectorySweeper(std::move(domain), std::move(log), std::move(managers), clock));
}

TempDirectorySweeper::TempDirectorySweeper(fp::Domain domain, platform::Logger log,
                                           fp::ManagerLocator managers,
                                           const platform::Clock& clock)
    : domain_(std::move(domain)),
      log_(std::move(log)),
      managers_(std::move(managers)),
      clock_(clock) {}

std::optional<platform::TaskHandle> TempDirectorySweeper::sweepIfDue() {
    const auto now = clock_.monotonicNow();
    {
        std::lock_guard lock(mutex_);
        // The first call always sweeps, because lastSweep_ starts empty.
        if (lastSweep_ && now - *lastSweep_ < sweepInterval) {
            return std::nullopt;
        }
        // The time is recorded before the task starts, so other callers within the interval get
        // none even while this sweep is still running.
        lastSweep_ = now;
    }
    // The captured shared pointer keeps the sweeper alive until sweep() returns. The stop token is
    // ignored.
    return platform::startDetachedTask(
        [self = shared_from_this()](std::stop_token) { self->sweep(); });
}

void TempDirectorySweeper::sweep() {
    // With no locator, or no manager for the domain, there is nothing to sweep.
    const std::shared_ptr<fp::Manager> manager = managers_ ? managers_(domain_) : nullptr;
    if (!manager) {
        return;
    }
    std::filesystem::path directory;
    try {
        directory = manager->temporaryDirectoryURL();
    } catch (...) {
        return;
    }
    const OrphanedFileSweeper::Result result =
        OrphanedFileSweeper::sweep(directory, maxFileAgeSeconds, clock_.wallNow());
    // Nothing is logged when there was nothing to remove.
    if (result.removed > 0 || result.failed > 0) {
        log_.info(
            "temp sweep removed %ld orphaned file(s), %lld bytes (%ld failed) from %{private}s",
            static_cast<long>(result.removed), static_cast<long long>(result.bytes),
            static_cast<long>(result.failed), directory.string());
    }
}

}  // namespace corvane
