// What the host's tests share: fake domain processes that end when told, a launcher that records
// what it started, a sleeper that moves a manual clock instead of waiting, and helpers to read
// error codes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderHost/ChildSupervisor.hpp"
#include "FileProviderHost/HostError.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "support/Eventually.hpp"
#include "support/ManualClock.hpp"

namespace corvane::testing {

// Code of the FileProviderError `call` throws; 0 when it throws something else or nothing.
template <typename Call>
int fileProviderCodeOf(Call call) {
    try {
        call();
    } catch (const fp::FileProviderError& error) {
        return error.code();
    } catch (...) {
    }
    return 0;
}

// Code of the HostError `call` throws; 0 when it throws something else or nothing.
template <typename Call>
int hostCodeOf(Call call) {
    try {
        call();
    } catch (const host::HostError& error) {
        return error.code();
    } catch (...) {
    }
    return 0;
}

inline unsigned modeOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return 0;
    }
    return status.st_mode & 07777;
}

// What a test sees of a fake domain process; it outlives the process object, which the
// supervisor destroys once the process has ended.
struct FakeChildState {
    explicit FakeChildState(host::ChildPlan plan) : plan(std::move(plan)) {}

    void exit(int status) {
        std::lock_guard lock(mutex);
        if (!exitStatus) {
            exitStatus = status;
        }
    }

    const host::ChildPlan plan;
    std::atomic<bool> ignoresTerminate{false};
    std::atomic<bool> terminated{false};
    std::atomic<bool> killed{false};
    std::mutex mutex;
    std::optional<int> exitStatus;  // guarded by mutex
};

// A domain process that ends when the test says, or on terminate() unless told to ignore it.
class FakeChild : public host::ChildProcess {
  public:
    explicit FakeChild(std::shared_ptr<FakeChildState> state) : state_(std::move(state)) {}

    std::optional<int> exitStatus() override {
        std::lock_guard lock(state_->mutex);
        return state_->exitStatus;
    }
    void terminate() override {
        state_->terminated = true;
        if (!state_->ignoresTerminate) {
            state_->exit(0);
        }
    }
    void kill() override {
        state_->killed = true;
        state_->exit(137);
    }

  private:
    std::shared_ptr<FakeChildState> state_;
};

// Starts FakeChild objects and keeps the state of each; can be told to fail the next launches.
class FakeLauncher : public host::ChildLauncher {
  public:
    std::unique_ptr<host::ChildProcess> launch(const host::ChildPlan& plan) override {
        std::lock_guard lock(mutex_);
        launches.push_back(plan);
        if (failuresLeft > 0) {
            --failuresLeft;
            throw std::runtime_error("cannot start");
        }
        auto state = std::make_shared<FakeChildState>(plan);
        state->ignoresTerminate = ignoreTerminate;
        children.push_back(state);
        return std::make_unique<FakeChild>(state);
    }

    // The most recent child.
    std::shared_ptr<FakeChildState> last() {
        std::lock_guard lock(mutex_);
        return children.empty() ? nullptr : children.back();
    }
    std::size_t launchCount() {
        std::lock_guard lock(mutex_);
        return launches.size();
    }

    std::mutex mutex_;
    std::vector<host::ChildPlan> launches;                  // guarded by mutex_
    std::vector<std::shared_ptr<FakeChildState>> children;  // guarded by mutex_
    int failuresLeft = 0;                                   // guarded by mutex_
    bool ignoreTerminate = false;                           // guarded by mutex_
};

// Returns at once, moving the clock by what was asked, so that waits cost no real time and
// time-outs are still reached.
class AdvancingSleeper : public platform::Sleeper {
  public:
    explicit AdvancingSleeper(ManualClock& clock) : clock_(clock) {}
    void sleep(std::chrono::nanoseconds duration, std::stop_token token) override {
        platform::throwIfCancelled(token);
        ++sleeps;
        clock_.advance(duration);
    }
    std::atomic<int> sleeps{0};

  private:
    ManualClock& clock_;
};

// Records the mount points the supervisor detached.
class RecordingUnmounter {
  public:
    host::ChildSupervisor::Unmounter function() {
        return [this](const std::filesystem::path& path) {
            std::lock_guard lock(mutex_);
            detached_.push_back(path);
        };
    }
    std::vector<std::filesystem::path> detached() {
        std::lock_guard lock(mutex_);
        return detached_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::filesystem::path> detached_;
};

}  // namespace corvane::testing
