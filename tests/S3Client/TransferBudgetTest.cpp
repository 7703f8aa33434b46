#include "S3Client/TransferBudget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "SharedModels/TransferSettings.hpp"
#include "support/Eventually.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

constexpr std::int64_t kSmall = TransferBudget::smallObjectThreshold;
constexpr std::int64_t kLarge = TransferBudget::smallObjectThreshold + 1;

using testing::eventually;

// Runs named bodies on threads of their own; each holds its slot until the test finishes it.
class Bodies {
  public:
    explicit Bodies(TransferBudget& budget) : budget_(budget) {}
    ~Bodies() {
        for (auto& [name, body] : bodies_) {
            if (body.thread.joinable()) {
                body.gate.set_value();
                body.thread.join();
            }
        }
    }

    void start(const std::string& name, std::int64_t size) {
        Body& body = bodies_[name];
        auto gate = body.gate.get_future().share();
        body.thread = std::thread([this, name, size, gate] {
            budget_.run(size, [&] {
                {
                    std::lock_guard lock(mutex_);
                    started_.push_back(name);
                }
                gate.wait();
                return 0;
            });
        });
    }

    void finish(const std::string& name) {
        Body& body = bodies_.at(name);
        body.gate.set_value();
        body.thread.join();
    }

    std::vector<std::string> started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    bool hasStarted(const std::string& name) const {
        const auto s = started();
        return std::find(s.begin(), s.end(), name) != s.end();
    }
    bool waiting(std::size_t small, std::size_t large) const {
        return eventually(
            [&] { return budget_.waitingSmall() == small && budget_.waitingLarge() == large; });
    }

  private:
    struct Body {
        std::promise<void> gate;
        std::thread thread;
    };
    TransferBudget& budget_;
    std::map<std::string, Body> bodies_;
    mutable std::mutex mutex_;
    std::vector<std::string> started_;
};

class TransferBudgetTest : public ::testing::Test {
  protected:
    std::unique_ptr<TransferBudget> budgetWithLimit(std::int64_t limit) {
        return TransferBudget::withLimit(limit, clock);
    }
    testing::ManualClock clock;
};

TEST_F(TransferBudgetTest, SizeClassesAndTheLargeCap) {
    struct Case {
        const char* name;
        std::int64_t limit;
        std::vector<std::pair<std::string, std::int64_t>> running;  // started in this order
        std::pair<std::string, std::int64_t> arriving;
        bool startsAtOnce;
    };
    const Case cases[] = {
        {"limit 1: a lone large body takes the only slot", 1, {}, {"L", kLarge}, true},
        {"limit 1: a small body waits behind a large one",
         1,
         {{"L", kLarge}},
         {"S", kSmall},
         false},
        {"limit 2: second large waits with a slot free",
         2,
         {{"L1", kLarge}},
         {"L2", kLarge},
         false},
        {"limit 2: small passes while the cap holds large",
         2,
         {{"L1", kLarge}},
         {"S", kSmall},
         true},
        {"limit 4: three large may run", 4, {{"L1", kLarge}, {"L2", kLarge}}, {"L3", kLarge}, true},
        {"limit 4: a fourth large waits",
         4,
         {{"L1", kLarge}, {"L2", kLarge}, {"L3", kLarge}},
         {"L4", kLarge},
         false},
        {"limit 4: small takes the slot kept for it",
         4,
         {{"L1", kLarge}, {"L2", kLarge}, {"L3", kLarge}},
         {"S", kSmall},
         true},
        {"exactly the threshold is small", 2, {{"L1", kLarge}}, {"S", kSmall}, true},
        {"an empty body is small", 2, {{"L1", kLarge}}, {"S", 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = budgetWithLimit(c.limit);
        Bodies bodies(*budget);
        for (const auto& [name, size] : c.running) {
            bodies.start(name, size);
            ASSERT_TRUE(eventually([&, &n = name] { return bodies.hasStarted(n); }));
        }
        bodies.start(c.arriving.first, c.arriving.second);
        if (c.startsAtOnce) {
            EXPECT_TRUE(eventually([&] { return bodies.hasStarted(c.arriving.first); }));
        } else {
            const bool small = c.arriving.second <= kSmall;
            EXPECT_TRUE(bodies.waiting(small ? 1 : 0, small ? 0 : 1));
            EXPECT_FALSE(bodies.hasStarted(c.arriving.first));
        }
    }
}

TEST_F(TransferBudgetTest, FreedSlotsGoToSmallBodiesFirstThenLargeInArrivalOrder) {
    auto budget = budgetWithLimit(2);
    Bodies bodies(*budget);
    bodies.start("S0", 1);
    ASSERT_TRUE(eventually([&] { return bodies.hasStarted("S0"); }));
    bodies.start("S1", 1);
    ASSERT_TRUE(eventually([&] { return bodies.hasStarted("S1"); }));
    bodies.start("L1", kLarge);
    ASSERT_TRUE(bodies.waiting(0, 1));
    bodies.start("L2", kLarge);
    ASSERT_TRUE(bodies.waiting(0, 2));
    bodies.start("S2", 1);
    ASSERT_TRUE(bodies.waiting(1, 2));
    bodies.start("S3", 1);
    ASSERT_TRUE(bodies.waiting(2, 2));

    bodies.finish("S0");
    ASSERT_TRUE(eventually([&] { return bodies.hasStarted("S2"); }));
    ASSERT_TRUE(bodies.waiting(1, 2));
    bodies.finish("S1");
    ASSERT_TRUE(eventually([&] { return bodies.hasStarted("S3"); }));
    ASSERT_TRUE(bodies.waiting(0, 2));
    bodies.finish("S2");
    ASSERT_TRUE(eventually([&] { return bodies.hasStarted("L1"); }));
    ASSERT_TRUE(bodies.waiting(0, 1));
    bodies.finish("S3");
    // The large cap is 1: L2 waits for L1 although a slot is free.
    EXPECT_TRUE(bodies.waiting(0, 1));
    bodies.finish("L1");
    ASSERT_TRUE(eventually([&] { return bodies.hasStarted("L2"); }));
    bodies.finish("L2");
    const std::vector<std::string> order{"S0", "S1", "S2", "S3", "L1", "L2"};
    EXPECT_EQ(bodies.started(), order);
    EXPECT_EQ(budget->inFlight(), 0);
}

TEST_F(TransferBudgetTest, AFailingOperationReleasesItsSlotAndPromotesWaiters) {
    auto budget = budgetWithLimit(1);
    Bodies bodies(*budget);
    std::promise<void> failNow;
    std::thread failing([&] {
        EXPECT_THROW(budget->run(1,
                                 [&]() -> int {
                                     failNow.get_future().wait();
                                     throw std::runtime_error("boom");
                                 }),
                     std::runtime_error);
    });
    ASSERT_TRUE(eventually([&] { return budget->inFlight() == 1; }));
    bodies.start("next", 1);
    ASSERT_TRUE(bodies.waiting(1, 0));
    failNow.set_value();
    failing.join();
    EXPECT_TRUE(eventually([&] { return bodies.hasStarted("next"); }));
}

TEST_F(TransferBudgetTest, ALoweredLimitInterruptsNothingAndHoldsNewBodies) {
    std::atomic<std::int64_t> setting{4};
    TransferBudget budget([&] { return setting.load(); }, clock);
    Bodies bodies(budget);
    for (const char* name : {"a", "b", "c", "d"}) {
        bodies.start(name, 1);
    }
    ASSERT_TRUE(eventually([&] { return bodies.started().size() == 4; }));
    setting = 2;
    clock.advance(std::chrono::seconds(5));
    bodies.start("e", 1);
    ASSERT_TRUE(bodies.waiting(1, 0));
    EXPECT_EQ(budget.currentLimit(), 2);
    EXPECT_EQ(budget.inFlight(), 4);
    bodies.finish("a");
    bodies.finish("b");
    EXPECT_TRUE(bodies.waiting(1, 0));
    bodies.finish("c");
    EXPECT_TRUE(eventually([&] { return bodies.hasStarted("e"); }));
}

TEST_F(TransferBudgetTest, ARaisedLimitIsReadByTheNextAcquisitionNotByARelease) {
    std::atomic<std::int64_t> setting{1};
    std::atomic<int> reads{0};
    TransferBudget budget(
        [&] {
            ++reads;
            return setting.load();
        },
        clock);
    Bodies bodies(budget);
    bodies.start("a", 1);
    ASSERT_TRUE(eventually([&] { return bodies.hasStarted("a"); }));
    bodies.start("L", kLarge);
    bodies.start("b", 1);
    ASSERT_TRUE(bodies.waiting(1, 1));
    setting = 3;
    clock.advance(std::chrono::seconds(6));
    EXPECT_TRUE(bodies.waiting(1, 1));  // nothing re-reads on its own
    bodies.start("c", 1);               // this acquisition re-reads: limit 3
    // The two waiters fill the new slots; the newcomer queues behind them.
    EXPECT_TRUE(eventually([&] { return bodies.started().size() == 3; }));
    EXPECT_TRUE(bodies.waiting(1, 0));
    EXPECT_EQ(budget.currentLimit(), 3);
    EXPECT_TRUE(bodies.hasStarted("b"));
    EXPECT_TRUE(bodies.hasStarted("L"));
}

TEST_F(TransferBudgetTest, TheSettingIsReadAtMostEveryFiveSecondsOfMonotonicTime) {
    int reads = 0;
    TransferBudget budget(
        [&] {
            ++reads;
            return 4;
        },
        clock);
    EXPECT_EQ(reads, 1);
    budget.run(1, [] { return 0; });
    clock.advance(std::chrono::milliseconds(4999));
    budget.run(1, [] { return 0; });
    EXPECT_EQ(reads, 1);
    clock.advance(std::chrono::milliseconds(1));
    budget.run(1, [] { return 0; });
    EXPECT_EQ(reads, 2);
    // Setting the wall clock back by a day does not delay the next read.
    clock.setWall(platform::Date(clock.wallNow().microsecondsSince1970() - 86'400'000'000));
    clock.advance(std::chrono::seconds(5));
    budget.run(1, [] { return 0; });
    EXPECT_EQ(reads, 3);
}

TEST_F(TransferBudgetTest, LimitsAreClamped) {
    const std::pair<std::int64_t, std::int64_t> reads[] = {{0, 1}, {-3, 1}, {12, 8}, {5, 5}};
    for (const auto& [value, expected] : reads) {
        SCOPED_TRACE(value);
        TransferBudget budget([value = value] { return value; }, clock);
        EXPECT_EQ(budget.currentLimit(), expected);
    }
    EXPECT_EQ(budgetWithLimit(0)->currentLimit(), 1);
    auto twenty = budgetWithLimit(20);
    EXPECT_EQ(twenty->currentLimit(), 20);
    twenty->run(1, [] { return 0; });
    EXPECT_EQ(twenty->currentLimit(), 20);
    clock.advance(std::chrono::seconds(5));
    twenty->run(1, [] { return 0; });
    EXPECT_EQ(twenty->currentLimit(), 8);
}

// The setting comes from the container the caller names, never from the environment.
TEST_F(TransferBudgetTest, TheSettingIsReadFromTheNamedContainer) {
    testing::TempDir container;
    EXPECT_EQ(TransferBudget::settingsLimit(container.path()),
              TransferSettings::defaultMaxConcurrent);
    TransferSettingsStore::save(container.path(), TransferSettings{2});
    EXPECT_EQ(TransferBudget::settingsLimit(container.path()), 2);
    EXPECT_EQ(TransferBudget::settingsLimit(container.path() / "missing"),
              TransferSettings::defaultMaxConcurrent);
}

TEST_F(TransferBudgetTest, ReturnsTheOperationsResult) {
    auto budget = budgetWithLimit(1);
    EXPECT_EQ(budget->run(kLarge, [] { return std::string("done"); }), "done");
    EXPECT_EQ(budget->inFlight(), 0);
}

// Many bodies of both classes from many threads: the limit and the large cap always hold, and
// every body runs.
TEST_F(TransferBudgetTest, StressNeverExceedsTheLimit) {
    constexpr std::int64_t kLimit = 3;
    auto budget = budgetWithLimit(kLimit);
    std::atomic<int> inside{0}, insideLarge{0}, maxInside{0}, maxLarge{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < 40; ++i) {
                const bool large = random() % 3 == 0;
                budget->run(large ? kLarge : kSmall, [&] {
                    const int now = ++inside;
                    const int nowLarge = large ? ++insideLarge : insideLarge.load();
                    int seen = maxInside.load();
                    while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
                    }
                    seen = maxLarge.load();
                    while (nowLarge > seen && !maxLarge.compare_exchange_weak(seen, nowLarge)) {
                    }
                    std::this_thread::yield();
                    if (large) {
                        --insideLarge;
                    }
                    --inside;
                    ++done;
                    return 0;
                });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(done.load(), 12 * 40);
    EXPECT_LE(maxInside.load(), kLimit);
    EXPECT_LE(maxLarge.load(), kLimit - 1);
    EXPECT_EQ(budget->inFlight(), 0);
}

}  // namespace
}  // namespace corvane
