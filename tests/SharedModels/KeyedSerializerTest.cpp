/*
 * Tests a serializer whose run blocks the calling thread until earlier conflicting runs end, then
 * calls the operation with a stop token and returns its value or rethrows its exception. A claim
 * covers a key or, as a subtree, every key under a folder prefix, and runs conflict when their
 * claims meet. Threads coordinate through Gate and Journal. waitForRuns polls runsInFlight, which
 * counts queued as well as running runs, to be sure one caller has entered before the next starts;
 * that fixes the arrival order the tests check. Every wait is bounded by kPatience.
 */
#include "SharedModels/KeyedSerializer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Every wait in these tests gives up after this long, so a bug fails a test instead of hanging.
constexpr auto kPatience = 10s;

// A one-shot signal that threads can wait for with a time limit.
class Gate {
  public:
    // Sets the flag under the lock before notifying, so a waiter checking the predicate cannot
    // miss the opening. The gate never closes again.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Returns false if the gate stays shut for kPatience, letting the caller fail instead of
    // hanging. Once open, every later wait returns true at once.
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Thread-safe record of what happened, in order.
class Journal {
  public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy, so the caller reads a snapshot while other threads keep adding.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Waits until the serializer has `count` runs in flight (bounded).
bool waitForRuns(const KeyedSerializer& serializer, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (serializer.runsInFlight() != count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::vector<std::string> sorted(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(KeyedSerializerTest, RunsOneKeyInArrivalOrder) {
    KeyedSerializer serializer;
    Journal journal;
    Gate releaseA;
    Gate aStarted;
    // Builds an operation that logs its start and end and returns value. If given a gate, it
    // signals aStarted and holds until that gate opens.
    auto op = [&](const std::string& name, int value, Gate* hold) {
        // name, value and hold are captured by copy, because the outer lambda's parameters are
        // gone before the operation runs on another thread.
        return [&journal, name, value, hold, &aStarted](std::stop_token) {
            journal.add(name + " start");
            if (hold != nullptr) {
                aStarted.open();
                EXPECT_TRUE(hold->wait());
            }
            journal.add(name + " end");
            return value;
        };
    };
    int a = 0, b = 0, c = 0;
    std::jthread threadA([&] { a = serializer.run("k", op("A", 1, &releaseA)); });
    ASSERT_TRUE(aStarted.wait());
    std::jthread threadB([&] { b = serializer.run("k", op("B", 2, nullptr)); });
    // B starts only after A is running, and C only after B is counted, so arrival order is A, B,
    // C.
    ASSERT_TRUE(waitForRuns(serializer, 2));
    std::jthread threadC([&] { c = serializer.run("k", op("C", 3, nullptr)); });
    ASSERT_TRUE(waitForRuns(serializer, 3));
    // A key with three runs in flight is listed once.
    EXPECT_EQ(serializer.activeKeys(), std::vector<std::string>{"k"});

    releaseA.open();
    threadA.join();
    threadB.join();
    threadC.join();
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"A start", "A end", "B start", "B end",
                                                          "C start", "C end"}));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 3);
    EXPECT_TRUE(serializer.activeKeys().empty());
    EXPECT_EQ(serializer.runsInFlight(), 0u);
}

TEST(KeyedSerializerTest, AFailureDoesNotBreakTheChain) {
    KeyedSerializer serializer;
    Gate aStarted;
    Gate releaseA;
    std::atomic<bool> bRanAfterA{false};
    std::atomic<bool> aEnded{false};
    std::exception_ptr aError;
    std::jthread threadA([&] {
        try {
            // A's exception propagates to A's own caller.
            serializer.run("k", [&](std::stop_token) -> int {
                aStarted.open();
                EXPECT_TRUE(releaseA.wait());
                aEnded = true;
                throw std::runtime_error("A failed");
            });
        } catch (...) {
            aError = std::current_exception();
        }
    });
    ASSERT_TRUE(aStarted.wait());
    int b = 0;
    std::jthread threadB([&] {
        b = serializer.run("k", [&](std::stop_token) {
            // B sees aEnded true only if it started after A's body finished, even though A ended
            // by throwing.
            bRanAfterA = aEnded.load();
            return 7;
        });
    });
    ASSERT_TRUE(waitForRuns(serializer, 2));
    releaseA.open();
    threadA.join();
    threadB.join();
    ASSERT_TRUE(aError);
    EXPECT_THROW(std::rethrow_exception(aError), std::runtime_error);
    EXPECT_EQ(b, 7);
    EXPECT_TRUE(bRanAfterA);
    EXPECT_TRUE(serializer.activeKeys().empty());
}

TEST(KeyedSerializerTest, CancellingACallerCancelsOnlyItsOwnOperation) {
    KeyedSerializer serializer;
    Journal journal;
    Gate aStarted;
    Gate releaseA;
    std::atomic<bool> aSawStop{false};
    std::atomic<bool> bSawStop{false};
    std::atomic<bool> cSawStop{false};

    std::jthread threadA([&] {
        serializer.run("k", [&](std::stop_token token) {
            journal.add("A start");
            aStarted.open();
            EXPECT_TRUE(releaseA.wait());
            aSawStop = token.stop_requested();
            journal.add("A end");
        });
    });
    ASSERT_TRUE(aStarted.wait());
    std::stop_source cancelB;
    std::jthread threadB([&] {
        serializer.run(
            "k",
            [&](std::stop_token token) {
                journal.add("B start");
                bSawStop = token.stop_requested();
                journal.add("B end");
            },
            cancelB.get_token());
    });
    ASSERT_TRUE(waitForRuns(serializer, 2));
    std::jthread threadC([&] {
        serializer.run("k", [&](std::stop_token token) {
            journal.add("C start");
            cSawStop = token.stop_requested();
            journal.add("C end");
        });
    });
    ASSERT_TRUE(waitForRuns(serializer, 3));

    // B is stopped while it waits. It still runs in turn, only with a stopped token, and A and C
    // are untouched.
    cancelB.request_stop();  // while A still runs and B waits for its turn
    releaseA.open();
    threadA.join();
    threadB.join();
    threadC.join();
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"A start", "A end", "B start", "B end",
                                                          "C start", "C end"}));
    EXPECT_FALSE(aSawStop);
    EXPECT_TRUE(bSawStop);
    EXPECT_FALSE(cSawStop);
}

TEST(KeyedSerializerTest, CancellationDuringTheOperationReachesIt) {
    KeyedSerializer serializer;
    std::stop_source caller;
    Gate started;
    std::jthread thread([&] {
        const bool stopped = serializer.run(
            "k",
            [&](std::stop_token token) {
                started.open();
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                // The predicate is always false, so only a stop or kPatience ends the wait.
                // Returning stop_requested reports which one happened.
                return cv.wait_for(lock, token, kPatience, [] { return false; }) ||
                       token.stop_requested();
            },
            caller.get_token());
        EXPECT_TRUE(stopped);
    });
    ASSERT_TRUE(started.wait());
    caller.request_stop();
    thread.join();
    // An already cancelled caller still runs its operation, with a cancelled token.
    caller = std::stop_source();
    caller.request_stop();
    // A caller stopped before run is called still gets its operation run, and the operation sees
    // the stop.
    EXPECT_TRUE(serializer.run(
        "k", [](std::stop_token t) { return t.stop_requested(); }, caller.get_token()));
}

TEST(KeyedSerializerTest, DifferentKeysRunSideBySide) {
    KeyedSerializer serializer;
    Gate firstArrived;
    Gate secondArrived;
    bool firstSawSecond = false;
    bool secondSawFirst = false;
    std::jthread one([&] {
        serializer.run("a", [&](std::stop_token) {
            firstArrived.open();
            // Each operation waits for the other to start. If different keys were run one after
            // another, the first wait would time out and return false.
            firstSawSecond = secondArrived.wait();
        });
    });
    std::jthread two([&] {
        serializer.run("b", [&](std::stop_token) {
            secondArrived.open();
            secondSawFirst = firstArrived.wait();
        });
    });
    one.join();
    two.join();
    EXPECT_TRUE(firstSawSecond);
    EXPECT_TRUE(secondSawFirst);
}

TEST(KeyedSerializerTest, ActiveKeysListsEachBusyKeyOnce) {
    KeyedSerializer serializer;
    Gate release;
    Gate started;
    std::atomic<int> startedCount{0};
    auto hold = [&](std::stop_token) {
        // started opens only once both holders are inside, so k2 is sure to queue behind the held
        // k.
        if (++startedCount == 2)
            started.open();
        EXPECT_TRUE(release.wait());
    };
    std::jthread k1([&] { serializer.run("k", hold); });
    std::jthread j1([&] { serializer.run("j", hold); });
    ASSERT_TRUE(started.wait());
    std::jthread k2([&] { serializer.run("k", [](std::stop_token) {}); });
    ASSERT_TRUE(waitForRuns(serializer, 3));
    EXPECT_EQ(sorted(serializer.activeKeys()), (std::vector<std::string>{"j", "k"}));
    release.open();
    k1.join();
    j1.join();
    k2.join();
    EXPECT_TRUE(serializer.activeKeys().empty());
}

using Claim = KeyedSerializer::Claim;
// A subtree claim covers its prefix key and every key starting with that prefix.
constexpr auto kFolder = Claim::Scope::subtree;

TEST(KeyedSerializerTest, FolderClaimsMeetWhatLiesInsideThem) {
    const struct {
        const char* name;
        Claim a;
        Claim b;
        bool meet;
    } cases[] = {
        {"same key", {"a/x"}, {"a/x"}, true},
        {"different keys", {"a/x"}, {"a/y"}, false},
        {"a key inside a folder", {"a/"}, {"a/x"}, false},
        {"a folder and a key inside it", {"a/", kFolder}, {"a/x"}, true},
        {"a folder and a key deep inside it", {"a/", kFolder}, {"a/b/c"}, true},
        {"a folder and its own key", {"a/", kFolder}, {"a/"}, true},
        {"a folder and a sibling that shares its first letter", {"a/", kFolder}, {"ab"}, false},
        {"a folder and a folder inside it", {"a/", kFolder}, {"a/b/", kFolder}, true},
        {"two sibling folders", {"a/", kFolder}, {"ab/", kFolder}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a.meets(c.b), c.meet);
        EXPECT_EQ(c.b.meets(c.a), c.meet);
    }
}

// A folder run waits for work already queued inside the folder, later work inside waits for the
// folder run even where it shares no key with the earlier work, and work outside runs on.
TEST(KeyedSerializerTest, AFolderRunIsOrderedAgainstTheWorkInsideIt) {
    KeyedSerializer serializer;
    Journal journal;
    Gate insideRunning;
    Gate releaseInside;
    std::jthread inside([&] {
        serializer.run("a/x", [&](std::stop_token) {
            insideRunning.open();
            EXPECT_TRUE(releaseInside.wait());
            journal.add("a/x");
        });
    });
    ASSERT_TRUE(insideRunning.wait());
    std::jthread folder([&] {
        // One run claims two folders at once. Its a/ claim meets the running a/x, so it waits.
        serializer.run(std::vector<Claim>{{"a/", kFolder}, {"b/", kFolder}},
                       [&](std::stop_token) { journal.add("move a/ to b/"); });
    });
    ASSERT_TRUE(waitForRuns(serializer, 2));
    std::jthread later(
        [&] { serializer.run("a/y", [&](std::stop_token) { journal.add("a/y"); }); });
    ASSERT_TRUE(waitForRuns(serializer, 3));
    // Outside the folder, nothing waits.
    serializer.run("ab", [&](std::stop_token) { journal.add("ab"); });
    serializer.run("b", [&](std::stop_token) { journal.add("b"); });
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"ab", "b"}));
    releaseInside.open();
    inside.join();
    folder.join();
    later.join();
    EXPECT_EQ(journal.events(),
              (std::vector<std::string>{"ab", "b", "a/x", "move a/ to b/", "a/y"}));
    EXPECT_EQ(serializer.runsInFlight(), 0u);
}

// A run that finds it must hold another key while it runs (a conflicted copy beside the file it
// saves) takes that key with its own place in the order: a folder run that came later and waits
// for it must not hold the nested run back, or each would wait for the other for good.
TEST(KeyedSerializerTest, ANestedRunDoesNotWaitForALaterFolderRun) {
    KeyedSerializer serializer;
    Journal journal;
    Gate outerRunning;
    Gate folderQueued;
    Gate outerDone;
    std::jthread outer([&] {
        serializer.run("a/f", [&](std::stop_token) {
            outerRunning.open();
            EXPECT_TRUE(folderQueued.wait());
            // This key lies under a/ and so meets the queued folder run. It must take the
            // enclosing run's earlier place, or it and the folder run would wait on each other.
            serializer.run("a/f copy", [&](std::stop_token) { journal.add("copy"); });
            journal.add("outer");
        });
        outerDone.open();
    });
    ASSERT_TRUE(outerRunning.wait());
    std::jthread folder([&] {
        serializer.run(std::vector<Claim>{{"a/", kFolder}},
                       [&](std::stop_token) { journal.add("folder"); });
    });
    ASSERT_TRUE(waitForRuns(serializer, 2));
    folderQueued.open();
    // If outer never ends, joining would hang forever, so the test leaves the process instead.
    if (!outerDone.wait()) {
        // The two runs wait for each other: nothing can end them, so end the program.
        ADD_FAILURE() << "the nested run and the folder run wait for each other";
        std::fflush(nullptr);
        // _Exit skips destructors, including jthread destructors that would join the stuck
        // threads. fflush first so the failure message reaches the output.
        std::_Exit(1);
    }
    folder.join();
    outer.join();
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"copy", "outer", "folder"}));
}

// A nested run still waits for a run already running on its key.
TEST(KeyedSerializerTest, ANestedRunWaitsForARunningRunOnItsKey) {
    KeyedSerializer serializer;
    Journal journal;
    Gate holderRunning;
    Gate releaseHolder;
    std::jthread holder([&] {
        serializer.run("copy", [&](std::stop_token) {
            holderRunning.open();
            EXPECT_TRUE(releaseHolder.wait());
            journal.add("holder");
        });
    });
    ASSERT_TRUE(holderRunning.wait());
    std::jthread outer([&] {
        serializer.run("f", [&](std::stop_token) {
            serializer.run("copy", [&](std::stop_token) { journal.add("nested"); });
        });
    });
    // Three in flight: holder, outer, and the nested run waiting on "copy".
    ASSERT_TRUE(waitForRuns(serializer, 3));
    releaseHolder.open();
    holder.join();
    outer.join();
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"holder", "nested"}));
}

// Also when that run entered after the enclosing run: it shares no key with the enclosing run,
// so it started at once, and the nested run takes the enclosing run's earlier place in the order.
// Being later does not let the nested run overlap it.
TEST(KeyedSerializerTest, ANestedRunWaitsForALaterRunAlreadyRunningOnItsKey) {
    KeyedSerializer serializer;
    Journal journal;
    Gate outerRunning;
    Gate laterRunning;
    Gate releaseLater;
    std::jthread outer([&] {
        serializer.run("f", [&](std::stop_token) {
            outerRunning.open();
            EXPECT_TRUE(laterRunning.wait());
            serializer.run("copy", [&](std::stop_token) { journal.add("nested"); });
        });
    });
    ASSERT_TRUE(outerRunning.wait());
    std::jthread later([&] {
        serializer.run("copy", [&](std::stop_token) {
            laterRunning.open();
            EXPECT_TRUE(releaseLater.wait());
            journal.add("later");
        });
    });
    ASSERT_TRUE(laterRunning.wait());
    // Three in flight: outer, later, and the nested run, which must wait for later even though it
    // inherits an earlier place.
    ASSERT_TRUE(waitForRuns(serializer, 3));
    releaseLater.open();
    later.join();
    outer.join();
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"later", "nested"}));
}

// Many threads on keys inside a folder and on the folder itself: a folder run never overlaps
// work inside it, and every run completes.
TEST(KeyedSerializerTest, StressKeepsFoldersAndTheirContentsApart) {
    constexpr int kThreads = 8;
    constexpr int kRunsPerThread = 150;
    KeyedSerializer serializer;
    std::atomic<int> inside{0};
    std::atomic<int> folders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> completed{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRunsPerThread; ++i) {
                    // pick cycles through 0..4, for example t=1, i=0 gives 7 % 5 = 2, which runs
                    // on d/2. Only pick 0 claims the whole d/ folder.
                    const int pick = (t * 7 + i) % 5;
                    if (pick == 0) {
                        serializer.run(std::vector<Claim>{{"d/", kFolder}}, [&](std::stop_token) {
                            // A folder run overlaps if another folder run or any key run under d/
                            // is active. Key runs on different d/ keys may overlap each other.
                            if (folders.fetch_add(1) != 0 || inside.load() != 0)
                                ++overlaps;
                            std::this_thread::yield();
                            folders.fetch_sub(1);
                        });
                    } else {
                        serializer.run("d/" + std::to_string(pick), [&](std::stop_token) {
                            inside.fetch_add(1);
                            // A key run only checks for a concurrent folder run.
                            if (folders.load() != 0)
                                ++overlaps;
                            std::this_thread::yield();
                            inside.fetch_sub(1);
                        });
                    }
                    ++completed;
                }
            });
        }
    }
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(completed, kThreads * kRunsPerThread);
    EXPECT_EQ(serializer.runsInFlight(), 0u);
}

// Many threads on a few keys: never two operations of one key at once, every run completes, and
// the map is empty afterwards.
TEST(KeyedSerializerTest, StressKeepsKeysExclusive) {
    constexpr int kThreads = 8;
    constexpr int kRunsPerThread = 200;
    constexpr int kKeys = 4;
    KeyedSerializer serializer;
    std::array<std::atomic<int>, kKeys> running{};
    std::array<std::atomic<int>, kKeys> lastSeen{};
    std::atomic<int> overlaps{0};
    std::atomic<int> outOfOrder{0};
    std::atomic<int> completed{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRunsPerThread; ++i) {
                    // Threads start at different keys and cycle through all four, so each key is
                    // contended by several threads.
                    const int key = (t + i) % kKeys;
                    const int value =
                        serializer.run("key" + std::to_string(key), [&, key, i](std::stop_token) {
                            if (running[key].fetch_add(1) != 0)
                                ++overlaps;
                            // If another run of the same key writes lastSeen during the yield, the
                            // check below sees a different i.
                            lastSeen[key] = i;
                            std::this_thread::yield();
                            if (lastSeen[key] != i)
                                ++outOfOrder;
                            running[key].fetch_sub(1);
                            return i;
                        });
                    // Counts a run only when run returned this operation's own result.
                    if (value == i)
                        ++completed;
                }
            });
        }
    }
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(completed, kThreads * kRunsPerThread);
    EXPECT_TRUE(serializer.activeKeys().empty());
    EXPECT_EQ(serializer.runsInFlight(), 0u);
}

}  // namespace
}  // namespace corvane
