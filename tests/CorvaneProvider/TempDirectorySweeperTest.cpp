/*
 * Checks that the temp directory sweeper, run against a manual clock and a fake file provider
 * manager that hands out `tmp` as the temporary folder, deletes only plain files older than an
 * hour, logs one summary line only when it removed something, starts at most one sweep per hour
 * counted from the previous start, and ends quietly when no manager or folder is available. Each
 * test backdates files against the manual wall clock, calls `sweepIfDue`, and waits for the
 * returned task before checking the disk and the captured log.
 */
#include "CorvaneProvider/TempDirectorySweeper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Logger.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "support/FakeFileProviderManager.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TempDirectorySweeperTest : public ::testing::Test {
  protected:
    testing::TempDir dir;
    // The fake manager is built with this path, so it is the folder the sweeper is given to sweep.
    const fs::path tmp = dir.path() / "domain-tmp";
    testing::ManualClock clock;
    std::shared_ptr<testing::FakeFileProviderManager> system =
        std::make_shared<testing::FakeFileProviderManager>(tmp);
    testing::FakeManagerLocator locator{system};
    // Members are built in declaration order, so the capture exists before the sweeper below and
    // records everything it logs.
    platform::ScopedLogCapture capture;
    std::shared_ptr<TempDirectorySweeper> sweeper = TempDirectorySweeper::make(
        fp::Domain{"D", "Work"},
        platform::Logger(std::string(CorvaneConstants::subsystem), "Provider"), locator.locator(),
        clock);

    // A file or folder whose modification time lies `age` before the manual wall clock.
    void makeAged(const fs::path& path, std::chrono::seconds age, bool folder = false,
                  const std::string& bytes = "12345") {
        fs::create_directories(tmp);
        if (folder) {
            fs::create_directory(path);
        } else {
            std::ofstream(path) << bytes;
        }
        // Example: a wall clock at 10,000,000,000 µs and an age of 2h (7,200,000,000 µs) give a
        // modification time of 2,800,000,000 µs.
        const std::int64_t micros =
            clock.wallNow().microsecondsSince1970() -
            std::chrono::duration_cast<std::chrono::microseconds>(age).count();
        // Splits microseconds into whole seconds and the remaining nanoseconds: 2,800,000,000 µs
        // becomes {2800 s, 0 ns}.
        const timespec when{static_cast<time_t>(micros / 1'000'000),
                            static_cast<long>(micros % 1'000'000) * 1000};
        // Access and modification times are both set to the same moment.
        const timespec times[2] = {when, when};
        // AT_SYMLINK_NOFOLLOW stamps a link itself rather than its target; a failed ASSERT here
        // returns only from this helper.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    // Runs one due sweep to its end; false when none was due.
    bool sweepNow() {
        // An empty result means no sweep was due, so there is nothing to wait for.
        const auto task = sweeper->sweepIfDue();
        if (!task) {
            return false;
        }
        EXPECT_TRUE(task->waitFor(5s));
        return true;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> lines;
        for (const auto& record : capture.records()) {
            lines.push_back(record.message);
        }
        return lines;
    }
};

TEST_F(TempDirectorySweeperTest, RemovesOldFilesOnlyAndLogsWhatItRemoved) {
    makeAged(tmp / "OLD-DOWNLOAD", 2h);
    makeAged(tmp / ".hidden-old", 2h, false, "abc");
    makeAged(tmp / "old-folder", 2h, true);
    makeAged(tmp / "RECENT", 59min);
    ASSERT_TRUE(sweepNow());
    EXPECT_FALSE(fs::exists(tmp / "OLD-DOWNLOAD"));
    EXPECT_FALSE(fs::exists(tmp / ".hidden-old"));
    EXPECT_TRUE(fs::is_directory(tmp / "old-folder"));
    EXPECT_TRUE(fs::exists(tmp / "RECENT"));
    // 8 bytes is "12345" plus "abc"; the old folder counts neither as a file nor as bytes, and the
    // folder path appears only as "<private>".
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "temp sweep removed 2 orphaned file(s), 8 bytes (0 failed) from "
                              "<private>"}));
}

TEST_F(TempDirectorySweeperTest, NothingOldEnoughMeansNothingRemovedAndNoLog) {
    makeAged(tmp / "RECENT", 59min);
    ASSERT_TRUE(sweepNow());
    EXPECT_TRUE(fs::exists(tmp / "RECENT"));
    EXPECT_TRUE(messages().empty());
}

TEST_F(TempDirectorySweeperTest, SweepsAtMostOnceAnHourFromTheStartOfTheLast) {
    ASSERT_TRUE(sweepNow());
    clock.advance(10min);
    EXPECT_FALSE(sweepNow());
    // 10 + 51 = 61 minutes since the first start, past the hour, so a second sweep is due.
    clock.advance(51min);  // 61 minutes after the first
    EXPECT_TRUE(sweepNow());
    // Two requests show that the refused call in between never asked for the folder.
    EXPECT_EQ(system->temporaryDirectoryRequests(), 2);
}

TEST_F(TempDirectorySweeperTest, AMissingManagerOrFolderEndsTheSweepSilentlyAndTheHourStillCounts) {
    struct Case {
        const char* name;
        bool managerAvailable;
        bool folderFails;
    };
    const Case cases[] = {{"no manager", false, false}, {"no temporary folder", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets both the availability and the folder failure, so nothing carries over
        // from the previous case.
        locator.setAvailable(c.managerAvailable);
        system->failTemporaryDirectory(
            c.folderFails ? std::make_exception_ptr(std::runtime_error("gone")) : nullptr);
        // A fresh sweeper per case, so the hour started by the previous case cannot suppress this
        // one.
        auto fresh = TempDirectorySweeper::make(
            fp::Domain{"D", "Work"},
            platform::Logger(std::string(CorvaneConstants::subsystem), "Provider"),
            locator.locator(), clock);
        const auto task = fresh->sweepIfDue();
        ASSERT_TRUE(task.has_value());
        EXPECT_TRUE(task->waitFor(5s));
        // A sweep that ended early still starts the hour.
        EXPECT_FALSE(fresh->sweepIfDue().has_value());  // no retry within the hour
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(TempDirectorySweeperTest, CallsAtTheSameMomentStartOneSweep) {
    std::atomic<int> started{0};
    // Eight callers race on one sweeper; only one may get a task.
    std::vector<std::thread> callers;
    std::mutex mutex;
    std::vector<platform::TaskHandle> tasks;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            if (auto task = sweeper->sweepIfDue()) {
                ++started;
                // The mutex guards `tasks`, since several threads may push at once.
                std::lock_guard lock(mutex);
                tasks.push_back(*task);
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    // Every returned task is awaited so that no sweep outlives the test.
    for (const auto& task : tasks) {
        EXPECT_TRUE(task.waitFor(5s));
    }
    EXPECT_EQ(started.load(), 1);
}

}  // namespace
}  // namespace corvane
