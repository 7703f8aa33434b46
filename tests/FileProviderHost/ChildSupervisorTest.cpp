/*
 * Tests how ChildSupervisor keeps a child process running per domain, with a fake launcher, a
 * manual clock, a sleeper and an unmounter that records detached mounts. Each step() looks at the
 * children once: it notices deaths, detaches the dead child's mount and launches any restart that
 * is due. So most tests drive it by advancing the clock and calling step(). Restarts back off
 * after quick deaths, and stop, discard and a repeated start each end a child in their own way.
 * run() is checked as a loop that notices a death between its sleeps.
 */
#include "FileProviderHost/ChildSupervisor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "HostTestSupport.hpp"
#include "support/Eventually.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using host::ChildPlan;
using host::ChildSupervisor;
using host::ChildSupervisorOptions;

ChildPlan specNamed(const std::string& identifier) {
    return ChildPlan{identifier, "Name " + identifier, "/state/" + identifier,
                     "/mnt/Corvane-" + identifier, "/container"};
}

class ChildSupervisorTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so clock_ exists before sleeper_ takes it, and
    // supervisor_, declared last, gets references to members that are already built.
    ChildSupervisorTest()
        : sleeper_(clock_), supervisor_(launcher_, clock_, sleeper_, unmounter_.function()) {}

    // The delay between the death of the current child and the launch of the next, in whole
    // milliseconds of the manual clock.
    std::chrono::milliseconds restartDelayAfterDeath(const std::string& identifier) {
        // Ends the newest child with status 1 and steps at the same clock time, so the death is
        // noticed at diedAt and the delay is measured from there.
        launcher_.last()->exit(1);
        const auto diedAt = clock_.monotonicNow();
        supervisor_.step();
        const auto due = supervisor_.restartDue(identifier);
        EXPECT_TRUE(due.has_value());
        // Nothing starts a moment before the restart is due...
        const std::size_t before = launcher_.launchCount();
        // Stopping one millisecond short shows the restart is not early: with 1000 ms due, 999 ms
        // pass with no launch.
        clock_.advance(*due - diedAt - 1ms);
        supervisor_.step();
        EXPECT_EQ(launcher_.launchCount(), before);
        // ...and it starts when it is.
        clock_.advance(1ms);
        supervisor_.step();
        EXPECT_EQ(launcher_.launchCount(), before + 1);
        return std::chrono::duration_cast<std::chrono::milliseconds>(*due - diedAt);
    }

    ManualClock clock_;
    AdvancingSleeper sleeper_;
    FakeLauncher launcher_;
    RecordingUnmounter unmounter_;
    ChildSupervisor supervisor_;
};

TEST_F(ChildSupervisorTest, QuickDeathsDoubleTheDelayUpToTheLimit) {
    supervisor_.start(specNamed("A"));
    std::vector<long> delays;
    for (int i = 0; i < 9; ++i) {
        delays.push_back(static_cast<long>(restartDelayAfterDeath("A").count()));
    }
    // Each death comes right after its launch, so each counts as quick: the delay starts at 1000
    // ms and doubles, and the step after 32000 ms, which would be 64000 ms, is cut to the 60000 ms
    // limit.
    const std::vector<long> expected = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
    EXPECT_EQ(delays, expected);
    // Every restart gets the same plan, and each dead child's mount is detached.
    for (const auto& plan : launcher_.launches) {
        EXPECT_EQ(plan, specNamed("A"));
    }
    // Nine deaths give nine detaches; with the launch in start, launches holds ten plans.
    EXPECT_EQ(unmounter_.detached().size(), 9u);
}

TEST_F(ChildSupervisorTest, AChildThatRanAWhileStartsTheBackOffOver) {
    supervisor_.start(specNamed("A"));
    EXPECT_EQ(restartDelayAfterDeath("A"), 1000ms);
    EXPECT_EQ(restartDelayAfterDeath("A"), 2000ms);
    // The child from the last restart runs a minute before dying, which brings the delay back to
    // 1000 ms.
    clock_.advance(60s);
    EXPECT_EQ(restartDelayAfterDeath("A"), 1000ms);
}

TEST_F(ChildSupervisorTest, AFailedLaunchIsRetriedLikeADeath) {
    // The launch inside start and the retry one second later both fail; the third, two seconds
    // after that, succeeds, on the same 1 s then 2 s back-off as deaths.
    launcher_.failuresLeft = 2;
    supervisor_.start(specNamed("A"));
    EXPECT_FALSE(supervisor_.running("A"));
    EXPECT_TRUE(supervisor_.wanted("A"));
    clock_.advance(1s);
    supervisor_.step();  // second launch fails too
    EXPECT_FALSE(supervisor_.running("A"));
    clock_.advance(2s);
    supervisor_.step();
    EXPECT_TRUE(supervisor_.running("A"));
    EXPECT_EQ(launcher_.launchCount(), 3u);
}

TEST_F(ChildSupervisorTest, StoppingEndsTheChildDetachesItsMountAndRestartsNothing) {
    supervisor_.start(specNamed("A"));
    supervisor_.start(specNamed("B"));
    const auto a = launcher_.children[0];
    supervisor_.stop("A");
    EXPECT_TRUE(a->terminated);
    // A ends on the terminate, so no kill is needed.
    EXPECT_FALSE(a->killed);
    EXPECT_EQ(unmounter_.detached(), std::vector<std::filesystem::path>{"/mnt/Corvane-A"});
    EXPECT_FALSE(supervisor_.wanted("A"));
    clock_.advance(10min);
    supervisor_.step();
    // Ten minutes would cover any back-off, yet only the launches of A and B happened.
    EXPECT_EQ(launcher_.launchCount(), 2u);
    EXPECT_TRUE(supervisor_.running("B"));
    // Stopping what is not running does nothing.
    supervisor_.stop("nothing");
}

TEST_F(ChildSupervisorTest, StoppingADomainWaitingForItsRestartCancelsTheRestart) {
    supervisor_.start(specNamed("A"));
    launcher_.last()->exit(1);
    supervisor_.step();
    // The death is noticed and its restart scheduled before the stop.
    supervisor_.stop("A");
    clock_.advance(10min);
    supervisor_.step();
    EXPECT_EQ(launcher_.launchCount(), 1u);
}

TEST_F(ChildSupervisorTest, StartingARunningDomainReplacesItsChild) {
    supervisor_.start(specNamed("A"));
    const auto first = launcher_.last();
    auto renamed = specNamed("A");
    renamed.mountPoint = "/mnt/Corvane-Renamed";
    supervisor_.start(renamed);
    EXPECT_TRUE(first->terminated);
    EXPECT_EQ(launcher_.launchCount(), 2u);
    EXPECT_EQ(launcher_.launches.back(), renamed);
    // The old child's mount went with it.
    EXPECT_EQ(unmounter_.detached(), std::vector<std::filesystem::path>{"/mnt/Corvane-A"});
}

TEST_F(ChildSupervisorTest, AChildThatIgnoresTheStopIsKilledAfterTheGrace) {
    launcher_.ignoreTerminate = true;
    supervisor_.start(specNamed("A"));
    const auto child = launcher_.last();
    const auto before = clock_.monotonicNow();
    supervisor_.stop("A");
    EXPECT_TRUE(child->terminated);
    EXPECT_TRUE(child->killed);
    // The time waited before the kill shows on clock_, and it is at least stopGrace.
    EXPECT_GE(clock_.monotonicNow() - before, ChildSupervisorOptions{}.stopGrace);
    EXPECT_EQ(unmounter_.detached().size(), 1u);
}

// A removed domain's process was asked to end and given a grace in which it went on uploading
// files whose removal the user had been told would lose them.
TEST_F(ChildSupervisorTest, DiscardingKillsTheChildAtOnceWithoutAGrace) {
    launcher_.ignoreTerminate = true;
    supervisor_.start(specNamed("A"));
    const auto child = launcher_.last();
    const auto before = clock_.monotonicNow();
    supervisor_.discard("A");
    EXPECT_TRUE(child->killed);
    EXPECT_FALSE(child->terminated);
    EXPECT_EQ(clock_.monotonicNow(), before);
    EXPECT_EQ(unmounter_.detached(), std::vector<std::filesystem::path>{"/mnt/Corvane-A"});
    EXPECT_FALSE(supervisor_.wanted("A"));
}

TEST_F(ChildSupervisorTest, RunNoticesADeathAndRestartsOnTheSleepersTime) {
    // Its own clock and a ManualSleeper let the test release each of the loop's sleeps in turn
    // through advance.
    ManualClock clock;
    ManualSleeper sleeper(clock);
    FakeLauncher launcher;
    RecordingUnmounter unmounter;
    ChildSupervisor supervisor(launcher, clock, sleeper, unmounter.function());
    supervisor.start(specNamed("A"));
    std::jthread loop([&](std::stop_token stop) { supervisor.run(stop); });
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; }));
    launcher.last()->exit(1);
    // Each tick of the loop looks again; a second after the death the child is back.
    for (int tick = 0; tick < 10 && launcher.launchCount() < 2; ++tick) {
        sleeper.advance(ChildSupervisorOptions{}.tick);
        ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; }));
        // One more requested sleep shows the loop went round before the next advance, so two
        // advances never land on the same sleep.
        ASSERT_TRUE(eventually([&] { return sleeper.requested().size() >= 2u + tick; }));
    }
    EXPECT_EQ(launcher.launchCount(), 2u);
    loop.request_stop();
    loop.join();
}

}  // namespace
}  // namespace corvane::testing
