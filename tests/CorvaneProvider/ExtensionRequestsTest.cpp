// The create, modify and delete entries and the start-up seams of the extension, with a scripted
// writer in place of the bucket: what the system receives, what the health record keeps, which
// enumerators are signalled, and how a cancellation reaches the writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Errors.hpp"
#include "Platform/FileIO.hpp"
#include "S3Client/S3Error.hpp"
#include "S3Client/TransferBudget.hpp"
#include "support/Eventually.hpp"
#include "support/ManualClock.hpp"
#include "support/ProcessProbe.hpp"
#include "tests/CorvaneProvider/ProviderTestSupport.hpp"

namespace corvane {
namespace {

using testing::fileProviderCode;

// Builds a row whose two name fields are the id plus ".txt" (so "created" gives "created.txt") and
// whose other fields are fixed, so rows made here differ only by id and parent.
ItemRecord rowNamed(const std::string& id, const std::string& parent) {
    return ItemRecord::make(id, parent, id + ".txt", id + ".txt", "e", std::nullopt, 1,
                            std::nullopt, false, 1);
}

// Answers each write as the test scripted it; a blocking write waits for its stop token.
class ScriptedWriter final : public ItemWriter {
  public:
    // Notes the contents path, if any, and the commit gate under the mutex before act runs, so a
    // test sees that an upload began while act still holds the write; if act does not throw, the
    // answer is a row "created" under the root.
    std::shared_ptr<const fp::Item> createItem(std::shared_ptr<const fp::Item>, fp::ItemFields,
                                               const std::optional<std::filesystem::path>& contents,
                                               fp::CreateItemOptions, std::shared_ptr<fp::Progress>,
                                               std::stop_token stop,
                                               const platform::CommitGate* commitGate) override {
        {
            // The lock is released before act, so uploadsOf can take the mutex while this write
            // waits on the gate or blocks.
            std::lock_guard lock(mutex);
            if (contents) {
                uploadsStarted.push_back(*contents);
            }
            commitGates.push_back(commitGate);
        }
        act(stop);
        return std::make_shared<ProviderItem>(rowNamed("created", ItemRecord::rootParent));
    }
    // The answer's row "remote" has the parent "FOLDER", which is what a conflict's signals name
    // after the working set; the conflict flag alone picks Conflicted or Updated.
    ModifyOutcome modifyItem(std::shared_ptr<const fp::Item>, const fp::ItemVersion&,
                             fp::ItemFields, const std::optional<std::filesystem::path>&,
                             std::shared_ptr<fp::Progress>, std::stop_token stop,
                             const platform::CommitGate*) override {
        act(stop);
        auto item = std::make_shared<ProviderItem>(rowNamed("remote", "FOLDER"));
        if (conflict) {
            return Conflicted{item};
        }
        return Updated{item};
    }
    // A removal only goes through act: it can be held, cancelled or made to fail, but it records
    // nothing of its own.
    void deleteItem(const fp::ItemIdentifier&, const fp::ItemVersion&, fp::DeleteItemOptions,
                    std::stop_token stop) override {
        act(stop);
    }
    // Counts the start-up recoveries, so tests can see that one ran and how many times.
    bool recoverPendingOps(std::stop_token) override {
        ++recoveries;
        return false;
    }

    // When set, every write that is neither cancelled nor still held rethrows it, after the gate
    // and the block.
    std::exception_ptr failure;
    // Read by modifyItem alone: true turns each later modification into a conflict.
    bool conflict = false;
    // When true, each write waits until its stop token is signalled, or for 20 s, and then ends
    // through throwIfCancelled.
    bool block = false;
    // Set by the first write to enter act, even one that then waits, blocks or throws.
    std::atomic<bool> started{false};
    std::atomic<int> recoveries{0};
    // Counts entries into act, so a write that is then cancelled or fails still counts; a request
    // answered before reaching the writer does not.
    std::atomic<int> writes{0};
    std::shared_future<void> gate;  // when set, every write waits for it
    std::mutex mutex;
    std::vector<std::filesystem::path> uploadsStarted;     // guarded by mutex: creations' contents
    std::vector<const platform::CommitGate*> commitGates;  // guarded by mutex: creations'

    // Counts the creations that began with this contents path, under the same mutex createItem
    // writes with.
    std::size_t uploadsOf(const std::filesystem::path& contents) {
        std::lock_guard lock(mutex);
        return std::count(uploadsStarted.begin(), uploadsStarted.end(), contents);
    }

  private:
    // The order is fixed: mark and count the write first, so tests can wait for it, then wait on
    // the gate, then block, then fail. A blocked write that is cancelled therefore throws the
    // cancellation and never reaches the scripted failure.
    void act(std::stop_token stop) {
        started = true;
        ++writes;
        if (gate.valid()) {
            // Bounded at 20 s, so a test that never opens the gate still ends.
            gate.wait_for(std::chrono::seconds(20));
        }
        if (block) {
            // Local objects that nothing notifies: with the predicate always false, only a stop
            // request or the 20 s limit ends the wait.
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, std::chrono::seconds(20), [] { return false; });
            // After a stop request this throws the cancellation that the cancellation tests
            // expect.
            platform::throwIfCancelled(stop);
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
};

// Counts the extension's calls to start and cancel the poller, so tests can check how many times
// each ran.
class RecordingPoller final : public ChangePolling {
  public:
    void start() override { ++starts; }
    void cancelTimer() override { ++cancels; }
    std::atomic<int> starts{0};
    std::atomic<int> cancels{0};
};

// Each test sets the writer's script and the task options first, then calls start, which hands the
// extension the fixture's own writer, poller and poster.
class ExtensionRequestsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        account.id = *platform::Uuid::parse(testing::kAccountId);
        account.displayName = "Work files";
        // Never reached: the scripted writer answers every write.
        account.endpoint = "http://127.0.0.1:9";
        account.bucket = "b";
        account.accessKeyID = "k";
        account.usePathStyle = true;
    }

    // Writes the account into the container, builds a new host for the domain and starts the
    // extension through the factory. It may be called again after host->stop(); the new host
    // replaces the old one.
    fp::ReplicatedExtension& start(const std::string& domain = testing::kAccountId) {
        testing::writeAccount(dir.path() / "container", account, *keychain, true);
        host = std::make_unique<testing::ScriptedHost>(domain, dir.path() / "tmp");
        ProviderEnvironment env;
        env.containerURL = [this] { return dir.path() / "container"; };
        env.secrets = keychain;
        env.managerLocator = host->locator();
        // Each factory ignores its argument and returns the fixture's one object, so counts
        // gathered across two starts add up.
        env.makePoster = [this](const std::filesystem::path&) { return poster; };
        env.makeWriter = [this](const WriterParts&) { return writer; };
        env.makePoller = [this](const Backend&) { return poller; };
        env.sleeper = &sleeper;
        // Copied here, so a test must set taskOptions before calling start.
        env.tasks = taskOptions;
        host->start(FileProviderExtension::factory(env));
        return host->extension();
    }

    // Opens a new store on the account's database file at each call, reading the stats the
    // extension wrote.
    std::shared_ptr<MetadataStore> store() {
        return std::make_shared<MetadataStore>(
            MetadataStore::databasePath(dir.path() / "container", account.id));
    }

    std::shared_ptr<const fp::Item> someItem() {
        return std::make_shared<ProviderItem>(rowNamed("item", ItemRecord::rootParent));
    }

    testing::TempDir dir;
    AccountConfig account;
    std::shared_ptr<testing::InMemorySecretBackend> keychain =
        std::make_shared<testing::InMemorySecretBackend>();
    std::shared_ptr<testing::CountingNotificationPoster> poster =
        std::make_shared<testing::CountingNotificationPoster>();
    std::shared_ptr<ScriptedWriter> writer = std::make_shared<ScriptedWriter>();
    std::shared_ptr<RecordingPoller> poller = std::make_shared<RecordingPoller>();
    testing::NoWaitSleeper sleeper;
    TaskTracker::Options taskOptions;
    std::unique_ptr<testing::ScriptedHost> host;
};

// Passes only for a CancellationError; any other error adds a failure.
void expectCancelled(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
    } catch (...) {
        ADD_FAILURE() << "expected the cancellation";
    }
}

// A domain that is not a UUID names no account, so nothing polls and nothing is recovered; with
// the account's id there is one start, one timer cancel per invalidate (two calls give 2) and one
// recovery by the time the host stops.
TEST_F(ExtensionRequestsTest, StartUpRunsThePollerAndOneRecoveryOnlyWithABackEnd) {
    start("not-a-uuid");
    EXPECT_EQ(poller->starts, 0);
    host->stop();
    EXPECT_EQ(writer->recoveries, 0);

    start();
    EXPECT_EQ(poller->starts, 1);
    host->extension().invalidate();
    host->extension().invalidate();
    EXPECT_EQ(poller->cancels, 2);
    host->stop();
    EXPECT_EQ(writer->recoveries, 1);
}

TEST_F(ExtensionRequestsTest, SuccessfulWritesAnswerAndClearTheLastError) {
    start();
    // A non-empty last error, so that clearing it to "" shows.
    store()->setStat(kLastErrorKey, "Cannot reach the server.");
    const auto created = host->create(someItem(), dir.path() / "contents")->wait();
    ASSERT_EQ(created.error, nullptr);
    EXPECT_EQ(created.item->itemIdentifier().rawValue(), "created");
    EXPECT_EQ(created.stillToApply, fp::ItemFields::none);
    EXPECT_FALSE(created.shouldFetchContent);
    EXPECT_EQ(store()->stat(kLastErrorKey), "");

    const auto updated = host->modify(someItem(), fp::ItemFields::contents, std::nullopt)->wait();
    ASSERT_EQ(updated.error, nullptr);
    EXPECT_FALSE(updated.shouldFetchContent);
    EXPECT_TRUE(host->manager().signals().empty()) << "only a conflict signals";

    auto removal = host->remove(fp::ItemIdentifier("item"));
    EXPECT_EQ(removal->wait(), nullptr);
    EXPECT_EQ(removal->progress->completedUnitCount(), 1);
    EXPECT_EQ(removal->progress->totalUnitCount(), 1);
    // One rewrite per success: create, modify and remove give 3.
    EXPECT_EQ(poster->total(), 3) << "each success rewrote the stored text";
}

TEST_F(ExtensionRequestsTest, UploadedContentsAreEvictedAfterwardsButNotAfterAConflict) {
    start();
    // The evicted identifiers as text, in the order the manager received them.
    auto evicted = [&] {
        std::vector<std::string> ids;
        for (const auto& id : host->manager().evictions()) {
            ids.push_back(id.rawValue());
        }
        return ids;
    };
    // With no contents, there is nothing to evict.
    ASSERT_EQ(host->create(someItem(), std::nullopt)->wait().error, nullptr);
    ASSERT_EQ(host->modify(someItem(), fp::ItemFields::filename, dir.path() / "c")->wait().error,
              nullptr)
        << "contents given but not among the changed fields";
    ASSERT_EQ(host->create(someItem(), dir.path() / "contents")->wait().error, nullptr);
    // Eviction follows the answer, so the test waits for it; only the creation that had contents
    // counts.
    ASSERT_TRUE(testing::eventually([&] { return evicted().size() == 1; }));
    EXPECT_EQ(evicted(), (std::vector<std::string>{"created"}));

    // The test is on the changed fields, not on a contents file.
    ASSERT_EQ(host->modify(someItem(), fp::ItemFields::contents, std::nullopt)->wait().error,
              nullptr);
    ASSERT_TRUE(testing::eventually([&] { return evicted().size() == 2; }));
    EXPECT_EQ(evicted()[1], "remote");

    writer->conflict = true;
    ASSERT_TRUE(host->modify(someItem(), fp::ItemFields::contents, dir.path() / "c")
                    ->wait()
                    .shouldFetchContent);
    // Stopping first lets any eviction due to the conflict happen before the count.
    host->stop();
    EXPECT_EQ(evicted().size(), 2u) << "a conflict keeps the local copy";
}

TEST_F(ExtensionRequestsTest, AConflictAsksForTheContentsAndSignalsWorkingSetThenParent) {
    writer->conflict = true;
    start();
    const auto outcome = host->modify(someItem(), fp::ItemFields::contents, std::nullopt)->wait();
    ASSERT_EQ(outcome.error, nullptr);
    EXPECT_TRUE(outcome.shouldFetchContent);
    EXPECT_EQ(outcome.item->itemIdentifier().rawValue(), "remote");
    // Signals come after the answer, so the test waits for both: the working set, then "FOLDER",
    // the parent of the writer's "remote" row.
    ASSERT_TRUE(testing::eventually([&] { return host->manager().signals().size() == 2; }));
    EXPECT_EQ(host->manager().signals(),
              (std::vector<fp::ItemIdentifier>{fp::ItemIdentifier::workingSet(),
                                               fp::ItemIdentifier("FOLDER")}));

    // With no manager to signal, the conflict must still answer without error.
    host->withoutManager();
    EXPECT_EQ(host->modify(someItem(), fp::ItemFields::contents, std::nullopt)->wait().error,
              nullptr)
        << "no manager: still a success, nothing signalled";
}

TEST_F(ExtensionRequestsTest, AFailedWriteIsLoggedRecordedAndTranslated) {
    writer->failure = std::make_exception_ptr(S3Error(503, "SlowDown", "Please reduce", "k"));
    start();
    // Started after start, so only this request's records are checked.
    platform::ScopedLogCapture capture;
    const auto outcome = host->create(someItem(), std::nullopt)->wait();
    try {
        std::rethrow_exception(outcome.error);
    } catch (const S3Error& e) {
        // A 503 reaches the system as the writer's own S3Error, with the same status.
        EXPECT_EQ(e.statusCode, 503) << "other statuses reach the system unchanged";
    } catch (...) {
        ADD_FAILURE() << "expected the writer's error";
    }
    EXPECT_FALSE(outcome.item);
    EXPECT_EQ(store()->stat(kLastErrorKey), "Please reduce");
    // Passes if any single record is at error level with exactly this text.
    bool logged = false;
    for (const auto& record : capture.records()) {
        logged |= record.level == platform::LogLevel::error &&
                  record.message == "createItem failed: S3 error 503 (SlowDown): Please reduce";
    }
    EXPECT_TRUE(logged);

    // The same failure now answers every write; a 404 is translated to noSuchItem.
    writer->failure = std::make_exception_ptr(S3Error(404, std::nullopt, std::nullopt, "k"));
    EXPECT_EQ(fileProviderCode(host->remove(fp::ItemIdentifier("x"))->wait()),
              fp::FileProviderErrorCode::noSuchItem);
    EXPECT_EQ(store()->stat(kLastErrorKey), "Please reduce") << "a 404 neither sets nor clears";
}

TEST_F(ExtensionRequestsTest, CancellingTheProgressStopsTheWriter) {
    writer->block = true;
    start();
    platform::ScopedLogCapture capture;
    auto pending = host->create(someItem(), std::nullopt);
    // Waiting until the write is inside the writer makes the cancel reach a running write, not a
    // queued one.
    ASSERT_TRUE(testing::eventually([&] { return writer->started.load(); }));
    pending->progress->cancel();
    const auto outcome = pending->wait();
    try {
        std::rethrow_exception(outcome.error);
    } catch (const platform::CancellationError&) {
    } catch (...) {
        ADD_FAILURE() << "expected the cancellation";
    }
    for (const auto& record : capture.records()) {
        EXPECT_NE(record.level, platform::LogLevel::error) << record.message;
    }
    // nullopt means the stat was never written, unlike the "" a success leaves.
    EXPECT_EQ(store()->stat(kLastErrorKey), std::nullopt);
}

// A host may let go of the extension in a completion handler, on the request's own thread; the
// extension's end then waits for its other tasks only.
TEST_F(ExtensionRequestsTest, TheLastReferenceMayGoInACompletionHandler) {
    std::promise<void> open;
    // Holds the deletion inside the writer until the test's own reference is gone.
    writer->gate = open.get_future().share();
    start();
    testing::ScriptedHost& system = *host;
    ProviderEnvironment env;
    env.containerURL = [this] { return dir.path() / "container"; };
    env.secrets = keychain;
    env.managerLocator = system.locator();
    env.makeWriter = [this](const WriterParts&) { return writer; };
    // A second extension, built by hand with the same writer, so the holder below becomes its only
    // owner.
    auto extension = std::make_shared<FileProviderExtension>(system.domain(), env);
    auto holder = std::make_shared<std::shared_ptr<FileProviderExtension>>(extension);
    std::promise<void> answered;
    extension->deleteItem(fp::ItemIdentifier("x"), fp::ItemVersion{}, fp::DeleteItemOptions::none,
                          fp::Request{}, [holder, &answered](std::exception_ptr) {
                              holder->reset();
                              answered.set_value();
                          });
    // From here the holder keeps the extension alive; opening the gate lets the deletion answer,
    // and the handler drops that last reference on the request's thread.
    extension.reset();
    open.set_value();
    // A timeout here means the extension's end waited on the request that was ending it.
    EXPECT_EQ(answered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// Writing thousands of small files into the mount used to cost a thread per request: the
// requests now wait in a queue for a bounded set of workers, and every one is answered once.
TEST_F(ExtensionRequestsTest, ThousandsOfWaitingWritesKeepTheThreadsBounded) {
    // Two transfer workers plus one in reserve: three threads at most for all writes.
    taskOptions.transferWorkers = [] { return std::size_t{2}; };
    taskOptions.reserveWorkers = 1;
    std::promise<void> open;
    writer->gate = open.get_future().share();
    start();
    // Waiting for the start-up recovery keeps its thread out of the baseline count.
    ASSERT_TRUE(testing::eventually([&] { return writer->recoveries == 1; }));
    const std::size_t before = testing::threadsOfThisProcess();

    constexpr int count = 3000;
    std::vector<std::shared_ptr<testing::Pending<testing::WriteOutcome>>> writes;
    std::vector<std::shared_ptr<testing::Pending<std::exception_ptr>>> removals;
    // i % 3 cycles create, modify, remove: 1000 of each out of 3000.
    for (int i = 0; i < count; ++i) {
        switch (i % 3) {
            case 0:
                writes.push_back(host->create(someItem(), std::nullopt));
                break;
            case 1:
                writes.push_back(host->modify(someItem(), fp::ItemFields::contents, std::nullopt));
                break;
            default:
                removals.push_back(host->remove(fp::ItemIdentifier("item")));
        }
    }
    // With the gate shut, exactly three writes reach the writer and hold every worker; the other
    // 2997 wait in the queue.
    ASSERT_TRUE(testing::eventually([&] { return writer->writes == 3; }));
    EXPECT_LE(testing::threadsOfThisProcess(), before + 3)
        << "two transfer workers and one in reserve";

    open.set_value();
    for (const auto& write : writes) {
        EXPECT_EQ(write->wait().error, nullptr);
    }
    for (const auto& removal : removals) {
        EXPECT_EQ(removal->wait(), nullptr);
    }
    // Each of the 3000 requests reached the writer exactly once.
    EXPECT_EQ(writer->writes, count);
    host->stop();
    host->expectAllSettled();
}

TEST_F(ExtensionRequestsTest, AWriteCancelledWhileQueuedAnswersAtOnceWithoutReachingTheWriter) {
    // One worker and no reserve: the running removal holds the only thread, so every later request
    // waits in the queue.
    taskOptions.transferWorkers = [] { return std::size_t{1}; };
    taskOptions.reserveWorkers = 0;
    std::promise<void> open;
    writer->gate = open.get_future().share();
    start();
    platform::ScopedLogCapture capture;
    auto running = host->remove(fp::ItemIdentifier("item"));
    ASSERT_TRUE(testing::eventually([&] { return writer->started.load(); }));
    auto creation = host->create(someItem(), dir.path() / "contents");
    auto modification = host->modify(someItem(), fp::ItemFields::filename, std::nullopt);
    auto removal = host->remove(fp::ItemIdentifier("other"));

    creation->progress->cancel();
    modification->progress->cancel();
    removal->progress->cancel();
    // Checked right after the cancels, with no wait: a queued request must answer inside cancel().
    ASSERT_TRUE(creation->done() && modification->done() && removal->done())
        << "answered before cancel() returned";
    expectCancelled(creation->wait().error);
    EXPECT_EQ(creation->wait().item, nullptr);
    expectCancelled(modification->wait().error);
    expectCancelled(removal->wait());

    open.set_value();
    EXPECT_EQ(running->wait(), nullptr);
    // Only the running removal reached the writer; the three cancelled requests never did.
    EXPECT_EQ(writer->writes, 1);
    for (const auto& record : capture.records()) {
        EXPECT_NE(record.level, platform::LogLevel::error) << record.message;
    }
    // A cancellation leaves the last error unset.
    EXPECT_EQ(store()->stat(kLastErrorKey), std::nullopt);
    host->stop();
    host->expectAllSettled();
}

// The end of the process: the queued requests answer as cancelled at once, the running ones
// finish, and the workers end with them.
TEST_F(ExtensionRequestsTest, InvalidateAnswersTheQueuedRequestsAndWaitsForTheRunningOnes) {
    taskOptions.transferWorkers = [] { return std::size_t{2}; };
    taskOptions.reserveWorkers = 1;
    std::promise<void> open;
    writer->gate = open.get_future().share();
    start();
    // Small contents: two run at once.
    platform::writeFileAtomically(dir.path() / "contents", "contents");
    std::vector<std::shared_ptr<testing::Pending<testing::WriteOutcome>>> creations;
    for (int i = 0; i < 500; ++i) {
        creations.push_back(host->create(someItem(), dir.path() / "contents"));
    }
    ASSERT_TRUE(testing::eventually([&] { return writer->writes == 2; }));
    // Invalidate runs on its own thread because it waits for the two held writes, which end only
    // once this thread opens the gate.
    std::thread invalidation([&] { host->extension().invalidate(); });
    // While the two running writes stay held, all the others, 500 - 2 = 498, must already be
    // answered.
    ASSERT_TRUE(testing::eventually([&] {
        return std::count_if(creations.begin(), creations.end(),
                             [](const auto& c) { return c->done(); }) == 498;
    }));
    open.set_value();
    invalidation.join();
    int cancelled = 0;
    for (const auto& creation : creations) {
        const auto outcome = creation->wait();
        if (outcome.error) {
            expectCancelled(outcome.error);
            ++cancelled;
        }
    }
    // Only the two writes that had started succeed; every queued one is cancelled.
    EXPECT_EQ(cancelled, 498);
    EXPECT_EQ(writer->writes, 2);
    host->stop();
    host->expectAllSettled();
}

// A person's open must not wait for uploads: with every upload worker held by large uploads and
// more of them waiting, a small upload still starts and a fetch is answered.
TEST_F(ExtensionRequestsTest, FetchesAndSmallUploadsPassLargeUploadsHoldingTheWorkers) {
    taskOptions.transferWorkers = [] { return std::size_t{2}; };
    taskOptions.reserveWorkers = 0;
    std::promise<void> open;
    writer->gate = open.get_future().share();
    start();
    const auto large = dir.path() / "large";
    const auto small = dir.path() / "small";
    // 1024 bytes lies below the threshold, so this counts as a small upload.
    platform::writeFileAtomically(small, std::string(1024, 's'));
    platform::writeFileAtomically(large, std::string());
    // Sets the size one byte past the small-object threshold without writing the bytes.
    std::filesystem::resize_file(large, TransferBudget::smallObjectThreshold + 1);

    std::vector<std::shared_ptr<testing::Pending<testing::WriteOutcome>>> uploads;
    for (int i = 0; i < 6; ++i) {
        uploads.push_back(host->create(someItem(), large));
    }
    // Waits until a large upload holds a worker before the small one is queued.
    ASSERT_TRUE(testing::eventually([&] { return writer->uploadsOf(large) >= 1; }));
    uploads.push_back(host->create(someItem(), small));
    EXPECT_TRUE(testing::eventually([&] { return writer->uploadsOf(small) == 1; }))
        << "the small upload waits behind " << writer->uploadsOf(large) << " large ones";
    // The small upload reached the writer, yet only two writes have entered act in all.
    EXPECT_EQ(writer->writes, 2) << "every upload worker is held";

    // An unknown id is answered noSuchItem while the writer still holds its two writes, so the
    // fetch neither waited for a worker nor reached the writer.
    auto fetch = host->fetch(fp::ItemIdentifier("not-here"));
    EXPECT_EQ(fileProviderCode(fetch->wait().error), fp::FileProviderErrorCode::noSuchItem)
        << "answered while the uploads still hold their workers";
    EXPECT_EQ(writer->writes, 2);

    // Opening the gate lets every held and queued upload finish without error.
    open.set_value();
    for (const auto& upload : uploads) {
        EXPECT_EQ(upload->wait().error, nullptr);
    }
    host->stop();
    host->expectAllSettled();
}

}  // namespace
}  // namespace corvane
