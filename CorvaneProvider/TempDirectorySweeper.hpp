// Removes what requests left behind in the domain's temporary folder when they did not end
// normally: regular files directly in the folder not modified for an hour. Runs at most once an
// hour per sweeper, counted from the start of the previous sweep, on a detached task.
//
// No manager for the domain, or no temporary folder, ends a sweep silently; the hour still counts.
//
// Thread safety: sweepIfDue() may be called from any thread; two calls at the same moment start
// at most one sweep.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Clock.hpp"
#include "Platform/FileProvider/Manager.hpp"
#include "Platform/FileProvider/Types.hpp"
#include "Platform/Logger.hpp"
#include "Platform/Task.hpp"

namespace corvane {

class TempDirectorySweeper : public std::enable_shared_from_this<TempDirectorySweeper> {
  public:
    // Both the pause between sweeps and the age at which a file counts as left behind: no
    // request keeps a temporary file that long.
    static constexpr std::chrono::seconds sweepInterval{3600};
    static constexpr double maxFileAgeSeconds = 3600.0;

    // `clock` must outlive the sweeper and its sweeps.
    static std::shared_ptr<TempDirectorySweeper> make(
        fp::Domain domain, platform::Logger log, fp::ManagerLocator managers,
        const platform::Clock& clock = platform::Clock::system());

    // Returns at once. Starts a sweep and returns its handle when none was started within the
    // last hour; otherwise no value. Callers may drop the handle.
    std::optional<platform::TaskHandle> sweepIfDue();

  private:
    TempDirectorySweeper(fp::Domain domain, platform::Logger log, fp::ManagerLocator managers,
                         const platform::Clock& clock);

    void sweep();

    // Constant after construction.
    const fp::Domain domain_;
    const platform::Logger log_;
    const fp::ManagerLocator managers_;
    const platform::Clock& clock_;

    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> lastSweep_;  // guarded by mutex_
};

}  // namespace corvane
