/*
 * Keeps one child process per wanted domain, restarts children that end, and frees their mount
 * points. start() records a Domain in domains_ under mutex_ and launches at once. run() calls
 * step() every tick; step() notices ended children, schedules a back-off restart and launches the
 * restarts that are due. stop(), discard() and stopAll() remove a domain under the lock, then end
 * its child and unmount outside it, so waiting for a child never holds mutex_.
 * ProcessChildLauncher spawns the real program and hands each child the read end of a lifeline
 * pipe.
 */
#include "FileProviderHost/ChildSupervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "FileProviderHost/MountPoint.hpp"
#include "Platform/Errors.hpp"
#include "Platform/Logger.hpp"
#include "SharedModels/CorvaneConstants.hpp"

extern char** environ;

namespace corvane::host {

namespace {

// Built on the first call only; a function-local static is initialised once, even when several
// threads call at the same time.
const platform::Logger& log() {
    static const platform::Logger logger(std::string(CorvaneConstants::daemonSubsystem),
                                         "Supervisor");
    return logger;
}

class SpawnedChild : public ChildProcess {
  public:
    explicit SpawnedChild(pid_t pid) : pid_(pid) {}
    // A child never seen to end is killed and reaped here, so that no zombie remains; waitpid is
    // retried when a signal interrupts it.
    ~SpawnedChild() override {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    std::optional<int> exitStatus() override {
        if (!status_) {
            int status = 0;
            // WNOHANG returns 0 while the child still runs, which leaves status_ empty. For
            // example, exit code 3 gives 3, and death by SIGTERM (15) gives 143.
            const pid_t result = ::waitpid(pid_, &status, WNOHANG);
            if (result == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (result < 0 && errno == ECHILD) {
                status_ = 255;  // reaped elsewhere: treat as ended
            }
        }
        return status_;
    }
    void terminate() override {
        // Once status_ is set the pid has been reaped and may belong to another process, so no
        // signal is sent.
        if (!status_) {
            ::kill(pid_, SIGTERM);
        }
    }
    void kill() override {
        if (!status_) {
            ::kill(pid_, SIGKILL);
        }
    }

  private:
    const pid_t pid_;
    std::optional<int> status_;
};

// True when something is mounted at `path`: a mount point sits on another device than its
// folder, and a FUSE mount whose process died cannot even be looked at.
bool isMounted(const std::filesystem::path& path) {
    struct stat own {};
    // A failed lstat counts as mounted only for ENOTCONN, the dead-FUSE case; any other error,
    // such as ENOENT, counts as not mounted.
    if (::lstat(path.c_str(), &own) != 0) {
        return errno == ENOTCONN;
    }
    struct stat parent {};
    if (::lstat(path.parent_path().c_str(), &parent) != 0) {
        return false;
    }
    // A mount point sits on another device than its parent folder.
    return own.st_dev != parent.st_dev;
}

}  // namespace

ProcessChildLauncher::ProcessChildLauncher(std::filesystem::path program)
    : program_(std::move(program)) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of every spawned program; launch() dup2s only the read end
    // into a child, so the write end stays in this process alone.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw platform::fileErrorFromErrno(errno, "The domain processes' pipe cannot be made.", "",
                                           false);
    }
    lifelineRead_ = fds[0];
    lifelineWrite_ = fds[1];
}

ProcessChildLauncher::~ProcessChildLauncher() {
    ::close(lifelineRead_);
    ::close(lifelineWrite_);
}

// Returns true on end of file or on a hard read error. Bytes that arrive are read and ignored, and
// the wait goes on. A poll error other than EINTR returns false, and so does a stop request.
bool waitForParentEnd(int descriptor, std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd fds{descriptor, POLLIN, 0};
        // Polled in short steps: a stop request has no descriptor to wake the poll.
        const int ready = ::poll(&fds, 1, 100);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready > 0) {
            char byte;
            const ssize_t n = ::read(descriptor, &byte, 1);
            // n == 0 is end of file: every write end has closed.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                return true;
            }
        }
    }
    return false;
}

std::unique_ptr<ChildProcess> ProcessChildLauncher::launch(const ChildPlan& plan) {
    // argv points into these strings' buffers, so `arguments` must stay alive until posix_spawn
    // returns.
    std::vector<std::string> arguments = {program_.string(), "domain",
                                          "--identifier",    plan.identifier,
                                          "--display-name",  plan.displayName,
                                          "--state",         plan.stateFolder.string(),
                                          "--mount",         plan.mountPoint.string(),
                                          "--container",     plan.container.string(),
                                          "--parent-pipe",   std::to_string(kParentPipeDescriptor)};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    // posix_spawn needs a null-terminated argv.
    argv.push_back(nullptr);
    // The daemon blocks its stop signals in every thread; the child must start with them open.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The mask set above only takes effect with this flag.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    // dup2 onto the agreed number clears close-on-exec for this child only.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, lifelineRead_, kParentPipeDescriptor);
    pid_t pid = 0;
    const int result =
        ::posix_spawn(&pid, program_.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number instead of setting errno.
    if (result != 0) {
        throw platform::fileErrorFromErrno(result, "The domain process could not be started.",
                                           program_.string(), false);
    }
    return std::make_unique<SpawnedChild>(pid);
}

void detachLeftoverMount(const std::filesystem::path& mountPoint) noexcept {
    // Any exception is caught and logged so that the noexcept promise holds.
    try {
        if (!isMounted(mountPoint)) {
            return;
        }
        if (detachMount(mountPoint)) {
            log().notice("detached a mount left behind at %s", mountPoint.string());
            return;
        }
        log().error("could not detach the mount at %s", mountPoint.string());
    } catch (...) {
        log().error("could not detach the mount at %s", mountPoint.string());
    }
}

ChildSupervisor::ChildSupervisor(ChildLauncher& launcher, platform::Clock& clock,
                                 platform::Sleeper& sleeper, Unmounter unmounter,
                                 ChildSupervisorOptions options)
    : launcher_(launcher),
      clock_(clock),
      sleeper_(sleeper),
      unmounter_(std::move(unmounter)),
      options_(options) {}

ChildSupervisor::~ChildSupervisor() {
    stopAll();
}

// The caller holds mutex_. startedAt is set before the launch, so a launch that throws counts as a
// quick death: now - startedAt is about zero.
void ChildSupervisor::launchLocked(Domain& domain) {
    domain.restartAt.reset();
    domain.startedAt = clock_.monotonicNow();
    try {
        domain.child = launcher_.launch(domain.plan);
        log().info("started the process of domain %{public}s", domain.plan.identifier);
    } catch (const std::exception& error) {
        log().error("could not start the process of domain %{public}s: %{public}s",
                    domain.plan.identifier, error.what());
        domain.child.reset();
        scheduleRestartLocked(domain);
    }
}

// The caller holds mutex_. With the defaults, quickDeaths 0 waits 1000 ms and 3 waits 8000 ms.
// With 6 the delay reaches 64000 ms and is cut to 60000 ms. Doubling stops once maxDelay is
// reached, so the delay never grows without bound. A child that ran at least stableAfter first
// resets the count to 0.
void ChildSupervisor::scheduleRestartLocked(Domain& domain) {
    const auto now = clock_.monotonicNow();
    if (now - domain.startedAt >= options_.stableAfter) {
        domain.quickDeaths = 0;
    }
    auto delay = options_.firstDelay;
    for (int i = 0; i < domain.quickDeaths && delay < options_.maxDelay; ++i) {
        delay *= 2;
    }
    delay = std::min(delay, options_.maxDelay);
    ++domain.quickDeaths;
    domain.restartAt = now + delay;
    log().notice("restarting domain %{public}s in %{public}d ms", domain.plan.identifier,
                 static_cast<long long>(delay.count()));
}

// The old entry is removed under the lock, then ended without it, because ending a child may wait
// up to two stop grace periods.
void ChildSupervisor::start(const ChildPlan& plan) {
    std::unique_ptr<ChildProcess> previous;
    ChildPlan previousSpec;
    {
        std::lock_guard lock(mutex_);
        auto found = domains_.find(plan.identifier);
        if (found != domains_.end()) {
            previous = std::move(found->second.child);
            previousSpec = found->second.plan;
            domains_.erase(found);
        }
    }
    if (previous) {
        // endChild unmounts the old child's mount point before the new child is launched on the
        // same folder.
        endChild(std::move(previous), previousSpec, true);
    }
    std::lock_guard lock(mutex_);
    // operator[] makes a fresh Domain, so the back-off count starts over from 0.
    Domain& domain = domains_[plan.identifier];
    domain.plan = plan;
    launchLocked(domain);
}

void ChildSupervisor::stop(const std::string& identifier) {
    stopDomain(identifier, true);
}

void ChildSupervisor::discard(const std::string& identifier) {
    stopDomain(identifier, false);
}

// Erasing the entry first keeps step() from restarting the domain. A domain that was waiting for
// its restart has no child, but its mount point is still unmounted.
void ChildSupervisor::stopDomain(const std::string& identifier, bool graceful) {
    std::unique_ptr<ChildProcess> child;
    ChildPlan plan;
    {
        std::lock_guard lock(mutex_);
        auto found = domains_.find(identifier);
        if (found == domains_.end()) {
            return;
        }
        child = std::move(found->second.child);
        plan = found->second.plan;
        domains_.erase(found);
    }
    if (child) {
        endChild(std::move(child), plan, graceful);
    } else {
        unmounter_(plan.mountPoint);
    }
}

void ChildSupervisor::stopAll() {
    // Identifiers are copied first because stop() takes mutex_ itself and erases the entries.
    // Children are stopped one after another.
    std::vector<std::string> identifiers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [identifier, domain] : domains_) {
            identifiers.push_back(identifier);
        }
    }
    for (const auto& identifier : identifiers) {
        stop(identifier);
    }
}

// Waits in steps of one tick so that a stop request never sleeps through the child's end.
void ChildSupervisor::endChild(std::unique_ptr<ChildProcess> child, const ChildPlan& plan,
                               bool graceful) {
    // The sleep gets an empty stop_token, so run()'s token cannot cut the wait short. With a 10000
    // ms grace and a 200 ms tick, it polls about 50 times.
    const auto waitFor = [&](std::chrono::milliseconds grace) {
        const auto deadline = clock_.monotonicNow() + grace;
        while (!child->exitStatus()) {
            if (clock_.monotonicNow() >= deadline) {
                return false;
            }
            try {
                sleeper_.sleep(options_.tick, std::stop_token{});
            } catch (const platform::CancellationError&) {
                return false;
            }
        }
        return true;
    };
    if (!graceful) {
        child->kill();
        waitFor(options_.stopGrace);
    } else if (child->terminate(); !waitFor(options_.stopGrace)) {
        log().error("domain %{public}s did not end in time; killing it", plan.identifier);
        child->kill();
        waitFor(options_.stopGrace);
    }
    log().info("stopped the process of domain %{public}s", plan.identifier);
    // If the child still has not ended, its destructor kills it and blocks until it is reaped, so
    // the unmount below follows the process's end.
    child.reset();
    unmounter_(plan.mountPoint);
}

void ChildSupervisor::step() {
    std::vector<ChildPlan> ended;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_.monotonicNow();
        for (auto& [identifier, domain] : domains_) {
            // exitStatus() never blocks, so checking every domain under the lock stays short.
            if (domain.child) {
                const auto status = domain.child->exitStatus();
                if (!status) {
                    continue;
                }
                log().error("the process of domain %{public}s ended with status %{public}d",
                            identifier, static_cast<long long>(*status));
                domain.child.reset();
                ended.push_back(domain.plan);
                scheduleRestartLocked(domain);
            } else if (domain.restartAt && now >= *domain.restartAt) {
                launchLocked(domain);
            }
        }
    }
    // A dead child leaves its FUSE mount behind; the next child needs the folder back.
    for (const auto& plan : ended) {
        unmounter_(plan.mountPoint);
    }
}

void ChildSupervisor::run(std::stop_token token) {
    while (!token.stop_requested()) {
        step();
        try {
            // The sleeper throws CancellationError when the token is triggered, which ends the
            // loop.
            sleeper_.sleep(options_.tick, token);
        } catch (const platform::CancellationError&) {
            return;
        }
    }
}

bool ChildSupervisor::running(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    const auto found = domains_.find(identifier);
    // This is false while a domain waits for its restart, even though the domain is still wanted.
    return found != domains_.end() && found->second.child != nullptr;
}

bool ChildSupervisor::wanted(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    return domains_.count(identifier) != 0;
}

std::optional<std::chrono::steady_clock::time_point> ChildSupervisor::restartDue(
    const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    const auto found = domains_.find(identifier);
    // Both an unknown domain and a domain whose child is running give nullopt.
    if (found == domains_.end()) {
        return std::nullopt;
    }
    return found->second.restartAt;
}

}  // namespace corvane::host
