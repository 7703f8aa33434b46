/*
 * Tests EvictionManager, which evicts an uploaded item after a pause and tries again after longer
 * pauses. Its pauses are 3, 10, 60 and 300 seconds, giving at most four attempts, and one log line
 * records either the success or the hand-off to the sweeper. Time moves only when a test advances
 * a manual sleeper, and the system's evictions answer with scripted outcomes. Every waiting
 * eviction is an entry served by one thread, so a sooner due time cuts a pause short. A throwing
 * attempt counts as a failed one. A missing system manager, a released EvictionManager, a
 * cancelled task or the manager's destruction each end an eviction without further attempts.
 */
#include "CorvaneProvider/EvictionManager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/Logger.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "support/Eventually.hpp"
#include "support/FakeFileProviderManager.hpp"
#include "support/ManualClock.hpp"
#include "support/ProcessProbe.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Each test gets a temporary directory, a manual clock with a sleeper on it, a scripted system
// manager behind a locator, and a capture of log records.
class EvictionManagerTest : public ::testing::Test {
  protected:
    testing::TempDir dir;
    testing::ManualClock clock;
    testing::ManualSleeper sleeper{clock};
    std::shared_ptr<testing::FakeFileProviderManager> system =
        std::make_shared<testing::FakeFileProviderManager>(dir.path() / "tmp");
    testing::FakeManagerLocator locator{system};
    platform::ScopedLogCapture capture;

    // The single-case tests use the fixture's locator and sleeper. Table cases pass their own, so
    // one case's sleeps and evictions are not counted in the next.
    std::shared_ptr<EvictionManager> makeManager() { return makeManager(locator, sleeper); }
    // One with a system and a sleeper of its own, for a case of a table.
    std::shared_ptr<EvictionManager> makeManager(testing::FakeManagerLocator& caseLocator,
                                                 testing::ManualSleeper& caseSleeper) {
        return EvictionManager::make(
            fp::Domain{"D", "Work"},
            platform::Logger(std::string(CorvaneConstants::subsystem), "Provider"),
            caseLocator.locator(), caseSleeper, clock);
    }

    // Lets the task's sleep number `index` (from 0) end once the task has begun it; false when it
    // never does. Counting begun sleeps, not sleepers, cannot mistake a sleep that is about to end
    // for the next one.
    static bool passSleep(testing::ManualSleeper& sleeper, std::size_t index,
                          nanoseconds duration) {
        // requested() records every duration the task asked to sleep, in order. A size greater
        // than index therefore means sleep number index has begun; for index 1 that takes two
        // recorded sleeps.
        if (!testing::eventually([&] { return sleeper.requested().size() > index; })) {
            return false;
        }
        // Advancing by exactly the requested duration ends that sleep and no later one.
        sleeper.advance(duration);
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

// Stops a task that a failed test left waiting, before the sleeper it waits on goes away.
class StopOnExit {
  public:
    explicit StopOnExit(platform::TaskHandle task) : task_(std::move(task)) {}
    // Cancels, then waits at most five seconds. Each guard is declared after the sleeper it
    // depends on, so it is destroyed first.
    ~StopOnExit() {
        task_.cancel();
        task_.waitFor(std::chrono::seconds(5));
    }

  private:
    platform::TaskHandle task_;
};

// An unsyncedEdits error, which the scripted system returns to make one attempt fail.
std::exception_ptr refused() {
    return std::make_exception_ptr(fp::FileProviderError(fp::FileProviderErrorCode::unsyncedEdits));
}

TEST_F(EvictionManagerTest, AttemptsFollowTheDelaysUntilOneSucceeds) {
    struct Case {
        const char* name;
        std::vector<std::exception_ptr> outcomes;  // null = evicted
        std::vector<nanoseconds> sleeps;
        std::size_t attempts;
        std::string logLine;
    };
    const std::string refusedText =
        fp::FileProviderError(fp::FileProviderErrorCode::unsyncedEdits).what();
    // Every case starts with the 3-second pause. In the last case the fifth outcome, a success, is
    // never used: after four refusals the eviction is handed to the sweeper. The item name is
    // logged as <private>, not as secret-name.txt.
    const Case cases[] = {
        {"first attempt succeeds",
         {nullptr},
         {3s},
         1,
         "evicted <private> after upload (attempt 1)"},
        {"fourth attempt succeeds",
         {refused(), refused(), refused(), nullptr},
         {3s, 10s, 60s, 300s},
         4,
         "evicted <private> after upload (attempt 4)"},
        {"every attempt fails",
         {refused(), refused(), refused(), refused(), nullptr},
         {3s, 10s, 60s, 300s},
         4,
         "post-upload eviction of <private> deferred to sweeper: " + refusedText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ManualSleeper caseSleeper{clock};
        auto fresh = std::make_shared<testing::FakeFileProviderManager>(dir.path() / "tmp");
        testing::FakeManagerLocator caseLocator{fresh};
        // Outcomes are used one per attempt, in order: three refusals followed by a success give
        // attempt 4.
        fresh->scriptEvictions(c.outcomes);
        platform::ScopedLogCapture caseCapture;
        auto manager = makeManager(caseLocator, caseSleeper);

        const auto task = manager->scheduleEviction("ITEM", "secret-name.txt");
        const StopOnExit guard(task);
        for (std::size_t i = 0; i < c.sleeps.size(); ++i) {
            ASSERT_TRUE(passSleep(caseSleeper, i, c.sleeps[i]));
        }
        ASSERT_TRUE(task.waitFor(5s));
        EXPECT_EQ(caseSleeper.requested(), c.sleeps);
        EXPECT_EQ(fresh->evictions().size(), c.attempts);  // never a fifth
        for (const auto& id : fresh->evictions()) {
            EXPECT_EQ(id.rawValue(), "ITEM");
        }
        const auto records = caseCapture.records();
        // Exactly one record per schedule: the attempts that failed along the way are not logged.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, platform::LogLevel::info);
        EXPECT_EQ(records[0].message, c.logLine);
    }
}

// Issue: the host's eviction threw on a full disk, and the throw escaped this thread, which
// ended the process. What an attempt throws is a failed attempt, tried again after its delay.
TEST_F(EvictionManagerTest, AnAttemptThatThrowsIsAFailedAttemptAndTriedAgain) {
    // Only the first attempt throws; the second, unscripted, succeeds, so the log reports attempt
    // 2 after the 10-second retry pause.
    system->throwOnNextEviction(std::make_exception_ptr(std::runtime_error("disk full")));
    auto manager = makeManager();
    const auto task = manager->scheduleEviction("ITEM", "name.txt");
    const StopOnExit guard(task);
    ASSERT_TRUE(passSleep(sleeper, 0, 3s));
    ASSERT_TRUE(passSleep(sleeper, 1, 10s)) << "not tried again";
    ASSERT_TRUE(task.waitFor(5s));
    EXPECT_EQ(system->evictions().size(), 2u);
    EXPECT_EQ(messages().back(), "evicted <private> after upload (attempt 2)");
}

TEST_F(EvictionManagerTest, NoManagerForTheDomainMeansNoAttemptAndNoLog) {
    // The locator returns no manager. The task looks one up once, after its first pause, then ends
    // without an attempt, a retry pause or any log line.
    locator.setAvailable(false);
    auto manager = makeManager();
    const auto task = manager->scheduleEviction("ITEM", "a.txt");
    const StopOnExit guard(task);
    ASSERT_TRUE(passSleep(sleeper, 0, 3s));
    ASSERT_TRUE(task.waitFor(5s));
    EXPECT_EQ(locator.lookups(), 1);
    EXPECT_TRUE(system->evictions().empty());
    EXPECT_TRUE(messages().empty());
}

TEST_F(EvictionManagerTest, AManagerReleasedDuringTheFirstPauseMakesNoAttempt) {
    auto manager = makeManager();
    const auto task = manager->scheduleEviction("ITEM", "a.txt");
    const StopOnExit guard(task);
    // Waits until the task is in its first pause, so the release below happens while it waits.
    ASSERT_TRUE(testing::eventually([&] { return sleeper.sleeping() == 1; }));
    manager.reset();  // the waiting task holds it only weakly
    // The pause ends with the EvictionManager gone, so the task does not even look up the system
    // manager.
    sleeper.advance(3s);
    ASSERT_TRUE(task.waitFor(5s));
    EXPECT_EQ(locator.lookups(), 0);
    EXPECT_TRUE(system->evictions().empty());
}

TEST_F(EvictionManagerTest, TwoSchedulesOfOneItemRunIndependently) {
    auto manager = makeManager();
    const auto first = manager->scheduleEviction("ITEM", "a.txt");
    const auto second = manager->scheduleEviction("ITEM", "a.txt");
    const StopOnExit guardFirst(first);
    const StopOnExit guardSecond(second);
    // Both entries fall due at the same moment, so one sleep covers them and a single 3-second
    // advance lets both attempt.
    ASSERT_TRUE(testing::eventually([&] { return sleeper.sleeping() == 1; }));
    sleeper.advance(3s);
    ASSERT_TRUE(first.waitFor(5s));
    ASSERT_TRUE(second.waitFor(5s));
    EXPECT_EQ(system->evictions().size(), 2u);
}

// A burst of uploads used to leave a sleeping thread per file for the first pause: thousands of
// threads after an untar into the mount. The evictions now wait as entries for one thread.
TEST_F(EvictionManagerTest, ThousandsOfWaitingEvictionsKeepTheThreadsBounded) {
    auto manager = makeManager();
    // The thread count before scheduling; 3000 schedules may add one thread at most.
    const std::size_t before = testing::threadsOfThisProcess();
    constexpr int count = 3000;
    std::vector<platform::TaskHandle> tasks;
    tasks.reserve(count);
    for (int i = 0; i < count; ++i) {
        tasks.push_back(manager->scheduleEviction("ITEM" + std::to_string(i), "f.txt"));
    }
    EXPECT_LE(testing::threadsOfThisProcess(), before + 1) << "one thread serves the queue";
    ASSERT_TRUE(testing::eventually([&] { return sleeper.sleeping() >= 1; }));
    // All 3000 entries fall due together, so at most one sleep is in progress.
    EXPECT_LE(sleeper.sleeping(), 1);
    sleeper.advance(3s);
    for (const auto& task : tasks) {
        ASSERT_TRUE(task.waitFor(5s));
    }
    const auto evicted = system->evictions();
    ASSERT_EQ(evicted.size(), static_cast<std::size_t>(count));
    // Entries due at the same moment run in the order they were scheduled.
    EXPECT_EQ(evicted.front().rawValue(), "ITEM0") << "due together, served in order";
    EXPECT_EQ(evicted.back().rawValue(), "ITEM2999");
    EXPECT_TRUE(testing::eventually([&] { return testing::threadsOfThisProcess() <= before; }))
        << "the thread ends with the queue";
}

TEST_F(EvictionManagerTest, ACancelledEvictionMakesNoFurtherAttemptAndLeavesTheOthers) {
    struct Case {
        const char* name;
        std::vector<std::exception_ptr> outcomes;  // null = evicted
        // Case 0 cancels during the first pause. Case 1 has its first attempt refused and cancels
        // during the 10-second retry pause; the first success then goes to STAYS.
        std::size_t pausesBeforeCancel;            // 1: cancelled during its retry pause
        std::size_t attemptsOfCancelled;
    };
    const Case cases[] = {
        {"cancelled before its first attempt", {nullptr}, 0, 0},
        {"cancelled while waiting to retry", {refused(), nullptr, nullptr}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ManualSleeper caseSleeper{clock};
        auto fresh = std::make_shared<testing::FakeFileProviderManager>(dir.path() / "tmp");
        testing::FakeManagerLocator caseLocator{fresh};
        fresh->scriptEvictions(c.outcomes);
        auto manager = makeManager(caseLocator, caseSleeper);

        const auto cancelled = manager->scheduleEviction("GONE", "a.txt");
        const StopOnExit guard(cancelled);
        if (c.pausesBeforeCancel > 0) {
            ASSERT_TRUE(passSleep(caseSleeper, 0, 3s));
            // A second recorded sleep means the refused attempt has happened and the retry pause
            // has begun.
            ASSERT_TRUE(testing::eventually([&] { return caseSleeper.requested().size() == 2; }));
        }
        // Scheduled after the cancelled one, so its due time is 3 seconds from now.
        const auto other = manager->scheduleEviction("STAYS", "b.txt");
        const StopOnExit guardOther(other);
        cancelled.cancel();
        EXPECT_TRUE(cancelled.waitFor(5s)) << "ends without waiting for its due time";

        // Moves time on whichever pause the queue's thread is in, past every due time the
        // cancelled eviction had.
        ASSERT_TRUE(testing::eventually([&] {
            // 400 seconds is longer than the longest pause of 300, so each advance ends whichever
            // pause is running. It repeats until STAYS has been served.
            caseSleeper.advance(400s);
            return other.isFinished();
        }));
        std::size_t attemptsOfCancelled = 0;
        for (const auto& id : fresh->evictions()) {
            attemptsOfCancelled += id.rawValue() == "GONE" ? 1 : 0;
        }
        EXPECT_EQ(attemptsOfCancelled, c.attemptsOfCancelled);
        // The last attempt belongs to STAYS, so the cancelled task made none after it.
        EXPECT_EQ(fresh->evictions().back().rawValue(), "STAYS");
    }
}

// One thread serves every entry: a later upload's eviction must not wait behind the long
// pause of an earlier one's retry.
TEST_F(EvictionManagerTest, AnEvictionDueSoonerCutsAPauseShort) {
    // SLOW's first attempt is refused; SOON and SLOW's retry then succeed.
    system->scriptEvictions({refused(), nullptr, nullptr});
    auto manager = makeManager();
    const auto retried = manager->scheduleEviction("SLOW", "a.txt");
    const StopOnExit guard(retried);
    ASSERT_TRUE(passSleep(sleeper, 0, 3s));
    ASSERT_TRUE(testing::eventually([&] { return sleeper.requested().size() == 2; }));
    EXPECT_EQ(sleeper.requested()[1], nanoseconds(10s));

    // SOON falls due in 3 seconds, before SLOW's 10-second retry, so the running pause is cut
    // short and a new 3-second sleep is recorded as sleep 2.
    const auto sooner = manager->scheduleEviction("SOON", "b.txt");
    const StopOnExit guardSooner(sooner);
    ASSERT_TRUE(passSleep(sleeper, 2, 3s));
    ASSERT_TRUE(sooner.waitFor(5s));
    EXPECT_EQ(sleeper.requested()[2], nanoseconds(3s));
    EXPECT_FALSE(retried.isFinished());

    // 3 of SLOW's 10 seconds have passed, so the remaining pause, sleep 3, is 7 seconds.
    ASSERT_TRUE(passSleep(sleeper, 3, 7s));
    ASSERT_TRUE(retried.waitFor(5s));
    std::vector<std::string> order;
    for (const auto& id : system->evictions()) {
        order.push_back(id.rawValue());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"SLOW", "SOON", "SLOW"}));
}

TEST_F(EvictionManagerTest, TheManagersEndCancelsWaitingRetries) {
    system->scriptEvictions({refused(), nullptr});
    auto manager = makeManager();
    const auto task = manager->scheduleEviction("ITEM", "a.txt");
    const StopOnExit guard(task);
    ASSERT_TRUE(passSleep(sleeper, 0, 3s));
    ASSERT_TRUE(testing::eventually([&] { return sleeper.requested().size() == 2; }));
    // The manager is destroyed with a retry still waiting: the task ends as cancelled, no sleep
    // remains, and only the refused first attempt was made.
    manager.reset();  // joins the queue's thread
    EXPECT_TRUE(task.isFinished());
    EXPECT_TRUE(task.isCancelled());
    EXPECT_EQ(sleeper.sleeping(), 0);
    EXPECT_EQ(system->evictions().size(), 1u);
}

}  // namespace
}  // namespace corvane
