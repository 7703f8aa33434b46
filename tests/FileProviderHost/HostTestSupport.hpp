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

// A domain process that ends when the test says, or on terminate() unless told to ignore it.
class FakeChild : public host::ChildProcess {
  public:
    explicit FakeChild(host::ChildSpec spec) : spec(std::move(spec)) {}

    std::optional<int> exitStatus() override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    void terminate() override {
        terminated = true;
        if (!ignoresTerminate) {
            exit(0);
        }
    }
    void kill() override {
        killed = true;
        exit(137);
    }
    void exit(int status) {
        std::lock_guard lock(mutex_);
        if (!status_) {
            status_ = status;
        }
    }

    const host::ChildSpec spec;
    std::atomic<bool> ignoresTerminate{false};
    std::atomic<bool> terminated{false};
    std::atomic<bool> killed{false};

  private:
    std::mutex mutex_;
    std::optional<int> status_;
};

// Starts FakeChild objects and keeps a handle on each; can be told to fail the next launches.
class FakeLauncher : public host::ChildLauncher {
  public:
    std::unique_ptr<host::ChildProcess> launch(const host::ChildSpec& spec) override {
        std::lock_guard lock(mutex_);
        launches.push_back(spec);
        if (failuresLeft > 0) {
            --failuresLeft;
            throw std::runtime_error("cannot start");
        }
        auto child = std::make_unique<FakeChild>(spec);
        children.push_back(child.get());
        if (ignoreTerminate) {
            child->ignoresTerminate = true;
        }
        return child;
    }

    // The most recent child; it lives as long as the supervisor holds it.
    FakeChild* last() {
        std::lock_guard lock(mutex_);
        return children.empty() ? nullptr : children.back();
    }
    std::size_t launchCount() {
        std::lock_guard lock(mutex_);
        return launches.size();
    }

    std::mutex mutex_;
    std::vector<host::ChildSpec> launches;  // guarded by mutex_
    std::vector<FakeChild*> children;       // guarded by mutex_
    int failuresLeft = 0;                   // guarded by mutex_
    bool ignoreTerminate = false;           // guarded by mutex_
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
