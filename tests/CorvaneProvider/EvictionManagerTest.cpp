#include "CorvaneProvider/EvictionManager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/Logger.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "support/Eventually.hpp"
#include "support/FakeFileProviderManager.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

class EvictionManagerTest : public ::testing::Test {
  protected:
    testing::TempDir dir;
    testing::ManualClock clock;
    testing::ManualSleeper sleeper{clock};
    std::shared_ptr<testing::FakeFileProviderManager> system =
        std::make_shared<testing::FakeFileProviderManager>(dir.path() / "tmp");
    testing::FakeManagerLocator locator{system};
    platform::ScopedLogCapture capture;

    std::shared_ptr<EvictionManager> makeManager() {
        return EvictionManager::make(
            fp::Domain{"D", "Work"},
            platform::Logger(std::string(CorvaneConstants::subsystem), "Provider"),
            locator.locator(), sleeper);
    }

    // Lets the task's sleep number `index` (from 0) end once the task has begun it; false when it
    // never does. Counting begun sleeps, not sleepers, cannot mistake a sleep that is about to end
    // for the next one.
    static bool passSleep(testing::ManualSleeper& sleeper, std::size_t index,
                          nanoseconds duration) {
        if (!testing::eventually([&] { return sleeper.requested().size() > index; })) {
            return false;
        }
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
    ~StopOnExit() {
        task_.cancel();
        task_.waitFor(std::chrono::seconds(5));
    }

  private:
    platform::TaskHandle task_;
};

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
        fresh->scriptEvictions(c.outcomes);
        platform::ScopedLogCapture caseCapture;
        auto manager = EvictionManager::make(
            fp::Domain{"D", "Work"},
            platform::Logger(std::string(CorvaneConstants::subsystem), "Provider"),
            caseLocator.locator(), caseSleeper);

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
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, platform::LogLevel::info);
        EXPECT_EQ(records[0].message, c.logLine);
    }
}

TEST_F(EvictionManagerTest, NoManagerForTheDomainMeansNoAttemptAndNoLog) {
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
    ASSERT_TRUE(testing::eventually([&] { return sleeper.sleeping() == 1; }));
    manager.reset();  // the waiting task holds it only weakly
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
    ASSERT_TRUE(testing::eventually([&] { return sleeper.sleeping() == 2; }));
    sleeper.advance(3s);
    ASSERT_TRUE(first.waitFor(5s));
    ASSERT_TRUE(second.waitFor(5s));
    EXPECT_EQ(system->evictions().size(), 2u);
}

}  // namespace
}  // namespace corvane
