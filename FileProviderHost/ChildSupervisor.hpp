// Runs one child process per connected domain and restarts a child that dies, after a delay
// that doubles with each quick death (1 s, 2 s, 4 s ... at most 60 s) and starts over once a child
// has run for a minute. A child is stopped with SIGTERM, so that it unmounts and closes its
// replica, and killed if it does not end within the grace period; a mount the child left behind
// is then detached so that the folder does not stay "not connected".
//
// The launcher, clock, sleeper and unmounter are seams: tests run fake children on a manual
// clock, and drive step() themselves.
//
// Thread safety: every member may be called from any thread. start() and stop() of one domain
// must not race each other (the daemon serialises its requests).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"

namespace corvane::host {

// What a domain child is started with.
struct ChildPlan {
    std::string identifier;
    std::string displayName;
    std::filesystem::path stateFolder;
    std::filesystem::path mountPoint;
    std::filesystem::path container;

    bool operator==(const ChildPlan&) const = default;
};

// One started child.
class ChildProcess {
  public:
    // Destroying a child that has not been seen to end kills it and waits for it.
    virtual ~ChildProcess() = default;
    // The exit status (or 128 + signal) once the child has ended; never blocks.
    virtual std::optional<int> exitStatus() = 0;
    // Asks the child to end (SIGTERM).
    virtual void terminate() = 0;
    // Ends the child at once (SIGKILL).
    virtual void kill() = 0;
};

class ChildLauncher {
  public:
    virtual ~ChildLauncher() = default;
    // Starts a child for `plan`; throws when it cannot be started.
    virtual std::unique_ptr<ChildProcess> launch(const ChildPlan& plan) = 0;
};

// Starts `program domain --identifier ... --display-name ... --state ... --mount ...
// --container ... --parent-pipe 3` as a child process. Descriptor 3 of the child is the read end
// of a pipe whose only write end this launcher holds: when the daemon dies, even by kill -9, the
// child reads end of file and stops, unmounting, so that the next daemon can mount again.
// (A parent-death signal would not do: it follows the thread that started the child.)
class ProcessChildLauncher : public ChildLauncher {
  public:
    // Throws FileError when the pipe cannot be made.
    explicit ProcessChildLauncher(std::filesystem::path program);
    ~ProcessChildLauncher() override;
    ProcessChildLauncher(const ProcessChildLauncher&) = delete;
    ProcessChildLauncher& operator=(const ProcessChildLauncher&) = delete;

    std::unique_ptr<ChildProcess> launch(const ChildPlan& plan) override;

    // The descriptor number the child finds the pipe at.
    static constexpr int kParentPipeDescriptor = 3;

  private:
    const std::filesystem::path program_;
    int lifelineRead_ = -1;
    int lifelineWrite_ = -1;
};

// Waits until the write end of the pipe at `descriptor` is closed everywhere (the daemon ended),
// or `stop` is triggered; returns true in the first case. For the domain process's main.
bool waitForParentEnd(int descriptor, std::stop_token stop);

// Detaches whatever is mounted at `mountPoint`, including a FUSE mount whose process died
// ("transport endpoint is not connected"). Does nothing when nothing is mounted there; never
// throws (failures are logged).
void detachLeftoverMount(const std::filesystem::path& mountPoint) noexcept;

struct ChildSupervisorOptions {
    // The first restart waits this long; each further quick death doubles the wait up to
    // maxDelay. Short enough that a crash is barely noticed, long enough that a child that
    // cannot start does not spin.
    std::chrono::milliseconds firstDelay{1000};
    std::chrono::milliseconds maxDelay{60'000};
    // A child that ran this long before dying counts as a fresh start for the back-off.
    std::chrono::milliseconds stableAfter{60'000};
    // How long a child may take to unmount and close after SIGTERM before it is killed.
    std::chrono::milliseconds stopGrace{10'000};
    // How often run() looks for children that ended.
    std::chrono::milliseconds tick{200};
};

class ChildSupervisor {
  public:
    using Unmounter = std::function<void(const std::filesystem::path&)>;

    ChildSupervisor(ChildLauncher& launcher, platform::Clock& clock, platform::Sleeper& sleeper,
                    Unmounter unmounter, ChildSupervisorOptions options = {});
    // Stops every child.
    ~ChildSupervisor();
    ChildSupervisor(const ChildSupervisor&) = delete;
    ChildSupervisor& operator=(const ChildSupervisor&) = delete;

    // Wants a child for the domain and starts one now; a running child of the domain is stopped
    // first, so the new one reads its account afresh. A failed launch is retried like a death.
    void start(const ChildPlan& plan);
    // No longer wants the domain's child: stops it (see above) and detaches its mount. Does
    // nothing for a domain without a child.
    void stop(const std::string& identifier);
    // As stop(), but kills the child at once and waits for its end: for a domain whose replica
    // is deleted next, whose process must not go on uploading in a grace period.
    void discard(const std::string& identifier);
    // Stops every child (at the daemon's exit).
    void stopAll();

    // Notices children that ended and starts the restarts that are due.
    void step();
    // step() every tick until `token` is triggered.
    void run(std::stop_token token);

    // Whether a child of the domain is running.
    bool running(const std::string& identifier) const;
    // Whether the domain's child is wanted: running, or waiting for its restart.
    bool wanted(const std::string& identifier) const;
    // When the domain's next restart is due, if one is waiting.
    std::optional<std::chrono::steady_clock::time_point> restartDue(
        const std::string& identifier) const;

  private:
    struct Domain {
        ChildPlan plan;
        std::unique_ptr<ChildProcess> child;
        std::chrono::steady_clock::time_point startedAt{};
        int quickDeaths = 0;
        std::optional<std::chrono::steady_clock::time_point> restartAt;
    };

    void launchLocked(Domain& domain);
    void scheduleRestartLocked(Domain& domain);
    void stopDomain(const std::string& identifier, bool graceful);
    void endChild(std::unique_ptr<ChildProcess> child, const ChildPlan& plan, bool graceful);

    // Constant after construction.
    ChildLauncher& launcher_;
    platform::Clock& clock_;
    platform::Sleeper& sleeper_;
    const Unmounter unmounter_;
    const ChildSupervisorOptions options_;

    mutable std::mutex mutex_;
    std::map<std::string, Domain> domains_;  // guarded by mutex_; the wanted domains
};

}  // namespace corvane::host
