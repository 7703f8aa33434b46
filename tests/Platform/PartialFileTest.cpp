#include "Platform/PartialFile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/Progress.hpp"
#include "support/ProcessProbe.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using State = PartialFile::State;

// Bounds every wait on another thread, so that a broken test fails instead of hanging.
constexpr auto kBound = 5s;

struct WaitOutcome {
    bool returned = false;  // false: the wait was still blocked at the bound
    PartialFile::Reach reach;
};

// Whether the thread `tid` of this process is asleep (in a wait), from its /proc entry.
bool asleep(pid_t tid) {
    return corvane::testing::processState("/proc/self/task/" + std::to_string(tid)) == 'S';
}

// Waits for the first `end` bytes on another thread while `act` runs here, once the waiter is
// asleep in its wait (or the wait returned at once): an act before the wait would not show a
// missed wake-up. The waiter's stop token is `stop`'s, which `act` may use.
WaitOutcome waitWhile(PartialFile& file, std::int64_t end, std::stop_source& stop,
                      const std::function<void()>& act) {
    std::promise<pid_t> began;
    auto tid = began.get_future();
    auto waiting = std::async(std::launch::async, [&] {
        began.set_value(::gettid());
        return file.waitFor(end, stop.get_token());
    });
    const pid_t waiter = tid.get();
    const auto bound = std::chrono::steady_clock::now() + kBound;
    while (waiting.wait_for(0s) != std::future_status::ready && !asleep(waiter) &&
           std::chrono::steady_clock::now() < bound) {
        std::this_thread::yield();
    }
    act();
    WaitOutcome outcome;
    outcome.returned = waiting.wait_for(kBound) == std::future_status::ready;
    if (!outcome.returned) {
        // Frees the waiter, so that the test can end, whichever wake-up it missed.
        stop.request_stop();
        file.finish(false);
    }
    outcome.reach = waiting.get();
    return outcome;
}

TEST(PartialFileTest, AWaitEndsWhenItsBytesComeTheFileEndsOrItIsStopped) {
    const struct {
        const char* name;
        std::int64_t writtenBefore;
        std::int64_t end;
        std::function<void(PartialFile&, std::stop_source&)> act;
        State state;
        std::int64_t written;
    } cases[] = {
        {"the bytes are already there", 60, 50, [](PartialFile&, std::stop_source&) {},
         State::growing, 60},
        {"the bytes come", 10, 50, [](PartialFile& f, std::stop_source&) { f.advance(50); },
         State::growing, 50},
        {"fewer bytes come, then the rest", 10, 50,
         [](PartialFile& f, std::stop_source&) {
             f.advance(20);
             f.advance(70);
         },
         State::growing, 70},
        {"the reply fails", 10, 50, [](PartialFile& f, std::stop_source&) { f.finish(false); },
         State::failed, 10},
        // A read that runs past the end waits for the end.
        {"the reply ends whole before the bytes asked for", 10, 150,
         [](PartialFile& f, std::stop_source&) {
             f.advance(100);
             f.finish(true);
         },
         State::whole, 100},
        {"the reader stops waiting", 10, 50,
         [](PartialFile&, std::stop_source& s) { s.request_stop(); }, State::growing, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PartialFile file(-1, 100, "v");
        file.advance(c.writtenBefore);
        std::stop_source stop;
        const WaitOutcome outcome = waitWhile(file, c.end, stop, [&] { c.act(file, stop); });
        EXPECT_TRUE(outcome.returned) << "the wait was not woken";
        EXPECT_EQ(outcome.reach.state, c.state);
        EXPECT_EQ(outcome.reach.written, c.written);
    }
}

// The writer's end is final: only a file whose every announced byte was written is whole, and
// nothing it does afterwards moves the reach a reader was given.
TEST(PartialFileTest, TheFirstFinishHoldsAndOnlyAFullFileIsWhole) {
    const struct {
        const char* name;
        std::int64_t total;
        std::int64_t written;
        bool whole;
        State state;
    } cases[] = {
        {"every byte, checked", 100, 100, true, State::whole},
        {"an empty object", 0, 0, true, State::whole},
        {"whole said short of the total", 100, 99, true, State::failed},
        {"whole said with nothing written", 100, 0, true, State::failed},
        {"every byte, then a failed check", 100, 100, false, State::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PartialFile file(-1, c.total, "v");
        file.advance(c.written);
        file.finish(c.whole);
        EXPECT_EQ(file.reach().state, c.state);
        EXPECT_EQ(file.reach().written, c.written);

        file.advance(c.total + 10);
        file.finish(!c.whole);
        EXPECT_EQ(file.reach().state, c.state) << "a second finish is ignored";
        EXPECT_EQ(file.reach().written, c.written) << "an advance after the end is ignored";
    }
}

TEST(PartialFileTest, TheReadDescriptorLivesAsLongAsTheFile) {
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    {
        const PartialFile file(ends[0], 1, "v");
        EXPECT_EQ(file.fd(), ends[0]);
        EXPECT_NE(::fcntl(ends[0], F_GETFD), -1);
    }
    errno = 0;
    EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1) << "the descriptor is closed with the file";
    EXPECT_EQ(errno, EBADF);
    ::close(ends[1]);
}

// A contents handler runs once per publication whenever it was set, and never under the
// progress's lock: it reads the published file back, as the host's reader does. A handler that
// deadlocked would keep its thread; the test then fails at the bound instead of hanging.
TEST(ProgressContentsTest, TheHandlerRunsOncePerPublicationOutsideTheLock) {
    const struct {
        const char* name;
        bool setBeforeFirst;
        bool handlerClearsItself;
        std::vector<int> seen;  // which files the handler saw, by publication order (1-based)
    } cases[] = {
        {"set before the first publication", true, false, {1, 2}},
        {"set after the first publication", false, false, {1, 2}},
        {"clears itself when it first runs", true, true, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct Shared {
            std::shared_ptr<fp::Progress> progress = fp::Progress::make(10);
            std::vector<std::shared_ptr<PartialFile>> files{
                std::make_shared<PartialFile>(-1, 10, "one"),
                std::make_shared<PartialFile>(-1, 10, "two")};
            std::vector<int> seen;
            int idleRuns = 0;
        };
        auto shared = std::make_shared<Shared>();
        std::promise<void> done;
        auto finished = done.get_future();
        const bool clears = c.handlerClearsItself;
        const bool before = c.setBeforeFirst;
        // Detached: a deadlocked handler must not hold the test's own thread.
        std::thread([shared, clears, before, done = std::move(done)]() mutable {
            fp::Progress& progress = *shared->progress;
            // A plain pointer: the progress keeps its handler, which must not keep the progress.
            auto handler = [s = shared.get(), clears] {
                const auto file = s->progress->contents();
                if (!file) {
                    ++s->idleRuns;
                    return;
                }
                s->seen.push_back(file == s->files[0] ? 1 : 2);
                if (clears) {
                    s->progress->setContentsHandler({});
                }
            };
            if (before) {
                progress.setContentsHandler(handler);
            }
            progress.publishContents(shared->files[0]);
            if (!before) {
                progress.setContentsHandler(handler);
            }
            progress.publishContents(shared->files[1]);
            done.set_value();
        }).detach();
        ASSERT_EQ(finished.wait_for(kBound), std::future_status::ready)
            << "the handler ran under the progress's lock";
        EXPECT_EQ(shared->seen, c.seen);
        EXPECT_EQ(shared->idleRuns, 0) << "a handler set before any publication waits for one";
        EXPECT_EQ(shared->progress->contents(), shared->files[1]);
    }
}

TEST(ProgressContentsTest, AReplacedHandlerNoLongerRuns) {
    const auto progress = fp::Progress::make(10);
    int first = 0;
    int second = 0;
    progress->setContentsHandler([&] { ++first; });
    progress->setContentsHandler([&] { ++second; });
    EXPECT_EQ(progress->contents(), nullptr);
    progress->publishContents(std::make_shared<PartialFile>(-1, 10, "v"));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace corvane::platform
