#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Errors.hpp"
#include "Platform/Notifications.hpp"
#include "support/Eventually.hpp"
#include "support/TempDir.hpp"

namespace corvane::platform {
namespace {

constexpr const char* kName = "com.pellmoorsoftware.corvane.transfers-changed";

unsigned modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class NotificationsTest : public ::testing::Test {
  protected:
    testing::TempDir container;
    std::atomic<int> calls{0};
    std::function<void()> counter() {
        return [this] { ++calls; };
    }
};

TEST_F(NotificationsTest, APostReachesAnObserverOfThatName) {
    NotificationObserver observer(container.path(), kName, counter());
    FolderNotificationPoster(container.path()).post(kName);
    ASSERT_TRUE(testing::eventually([&] { return calls.load() >= 1; }));

    // Private to the user: the folder 0700, the file 0600.
    const auto folder = notificationsFolder(container.path());
    EXPECT_EQ(folder, container.path() / "Corvane" / "notifications");
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / kName), 0600u);

    // Every later post is seen too (several may coalesce into one call, never into none).
    const int before = calls.load();
    FolderNotificationPoster(container.path()).post(kName);
    EXPECT_TRUE(testing::eventually([&] { return calls.load() > before; }));
}

TEST_F(NotificationsTest, HandlerRunsThroughTheDispatchItRegisteredWith) {
    std::mutex mutex;
    std::vector<std::function<void()>> queued;
    NotificationObserver observer(container.path(), kName, counter(),
                                  [&](std::function<void()> call) {
                                      std::lock_guard lock(mutex);
                                      queued.push_back(std::move(call));
                                  });
    FolderNotificationPoster(container.path()).post(kName);
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mutex);
        return !queued.empty();
    }));
    EXPECT_EQ(calls.load(), 0);  // nothing ran on the watcher's own thread
    std::lock_guard lock(mutex);
    queued.front()();
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(NotificationsTest, NoCallAfterCancelReturns) {
    NotificationObserver observer(container.path(), kName, counter());
    observer.cancel();
    FolderNotificationPoster(container.path()).post(kName);
    // A second observer proves the post went out; the first, cancelled, stays silent.
    std::atomic<int> other{0};
    NotificationObserver witness(container.path(), kName, [&] { ++other; });
    FolderNotificationPoster(container.path()).post(kName);
    ASSERT_TRUE(testing::eventually([&] { return other.load() >= 1; }));
    EXPECT_EQ(calls.load(), 0);
    observer.cancel();  // idempotent
}

TEST_F(NotificationsTest, HandlerMayCancelAndDropItsOwnObserver) {
    // The handler owns the observer here, as a component that stops listening on its first
    // notification would.
    auto owner = std::make_shared<std::unique_ptr<NotificationObserver>>();
    auto ready = std::make_shared<std::promise<void>>();
    auto readyFuture = ready->get_future().share();
    std::atomic<bool> dropped{false};
    *owner =
        std::make_unique<NotificationObserver>(container.path(), kName, [&, owner, readyFuture] {
            if (readyFuture.wait_for(std::chrono::seconds(5)) != std::future_status::ready ||
                dropped) {
                return;
            }
            (*owner)->cancel();  // must not wait for the thread it runs on
            owner->reset();      // nor may the destructor
            dropped = true;
        });
    ready->set_value();
    FolderNotificationPoster(container.path()).post(kName);
    ASSERT_TRUE(testing::eventually([&] { return dropped.load(); }));
}

TEST_F(NotificationsTest, ObserverKeepsWatchingAfterTheFolderWasRemoved) {
    NotificationObserver observer(container.path(), kName, counter());
    std::filesystem::remove_all(notificationsFolder(container.path()));
    // The post recreates the folder; the observer watches the new one. Posting again until seen
    // covers the moment between the removal and the new watch.
    EXPECT_TRUE(testing::eventually([&] {
        FolderNotificationPoster(container.path()).post(kName);
        return calls.load() >= 1;
    }));
}

TEST_F(NotificationsTest, FoldersMadeForAPostAreNeverWiderThanTheUser) {
    // A container that does not exist yet: every folder the post makes is private, whatever the
    // process's umask would give.
    const auto fresh = container.path() / "not-yet";
    FolderNotificationPoster(fresh).post(kName);
    EXPECT_EQ(modeOf(fresh), 0700u);
    EXPECT_EQ(modeOf(fresh / "Corvane"), 0700u);
    EXPECT_EQ(modeOf(notificationsFolder(fresh)), 0700u);
    EXPECT_EQ(modeOf(notificationsFolder(fresh) / kName), 0600u);
}

TEST_F(NotificationsTest, NamesThatAreNotPlainFileNamesAreRefused) {
    for (const char* bad : {"", ".", "..", "a/b", "../escape"}) {
        SCOPED_TRACE(bad);
        FolderNotificationPoster(container.path()).post(bad);  // dropped, never throws
        EXPECT_THROW(NotificationObserver(container.path(), bad, counter()), FileError);
    }
    EXPECT_FALSE(std::filesystem::exists(container.path() / "escape"));
    EXPECT_FALSE(std::filesystem::exists(container.path() / "Corvane" / "escape"));
}

TEST_F(NotificationsTest, PostingIntoAnUnusableFolderFailsSilently) {
    // A file where the folder should be: nothing can be created, nothing is thrown.
    std::filesystem::create_directories(container.path() / "Corvane");
    { std::ofstream(notificationsFolder(container.path())) << "x"; }
    FolderNotificationPoster(container.path()).post(kName);
    EXPECT_TRUE(std::filesystem::is_regular_file(notificationsFolder(container.path())));
}

// The observer and the poster in different processes, as the application and the extension are.
TEST(NotificationsCrossProcessTest, APostInAChildProcessReachesTheParent) {
    testing::TempDir container;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Fork before this process starts any thread: the child then runs plain code only.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[1]);
        char go = 0;
        const bool told = ::read(ready[0], &go, 1) == 1;
        if (told) {
            FolderNotificationPoster(container.path()).post(kName);
        }
        ::_exit(told ? 0 : 1);
    }
    ::close(ready[0]);
    std::atomic<int> calls{0};
    {
        NotificationObserver observer(container.path(), kName, [&] { ++calls; });
        const char go = 1;
        ASSERT_EQ(::write(ready[1], &go, 1), 1);
        ::close(ready[1]);
        EXPECT_TRUE(testing::eventually([&] { return calls.load() >= 1; }));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvane::platform
