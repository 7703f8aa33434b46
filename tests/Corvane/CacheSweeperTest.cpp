/*
 * Exercises CacheSweeper against a scripted domain service, a manual clock and a manual main
 * queue. Each test saves accounts to the container's accounts file and fills per-account metadata
 * stores with file rows. A sweep asks the service for each account's materialised items and sizes
 * them from those rows. It then evicts the least recently used until the account fits its cap, and
 * records cacheBytes and cacheCapBytes stats. Service calls stay pending until the test releases
 * them, and each release is followed by runPending so the answer reaches the sweeper.
 */
#include "Corvane/Core/CacheSweeper.hpp"

#include <gtest/gtest.h>

#include "SharedModels/AccountStore.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "support/CountingNotificationPoster.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/ScriptedDomainService.hpp"
#include "support/TempDir.hpp"

namespace corvane::app {
namespace {

using testing::serviceError;
constexpr std::int64_t MiB = 1024 * 1024;

// Turns seconds into a Date by scaling by one million; the tests only compare these times, so
// at(1'000) is older than at(2'000).
platform::Date at(std::int64_t seconds) {
    return platform::Date(seconds * 1'000'000);
}

class CacheSweeperTest : public ::testing::Test {
  protected:
    void SetUp() override { AccountStore::corvaneFolderURL(dir.path()); }

    AccountConfig addAccount(const std::string& name, std::optional<std::int64_t> capMB,
                             bool withDatabase = true) {
        AccountConfig account;
        account.id = platform::Uuid::random();
        account.displayName = name;
        account.endpoint = "https://s3.test";
        account.bucket = name;
        account.cacheCapMB = capMB;
        // Loads and resaves the whole list so accounts added earlier in the same test stay in the
        // file.
        auto accounts = AccountStore::load(dir.path());
        accounts.push_back(account);
        AccountStore::save(dir.path(), accounts);
        // Without a database the account is still in the accounts file; the sweeper skips it
        // without asking the service.
        if (withDatabase) {
            stores[account.id.string()] = std::make_unique<MetadataStore>(
                MetadataStore::databasePath(dir.path(), account.id), clock);
        }
        return account;
    }
    // Only for accounts added with a database; the store stays open for the fixture's lifetime.
    MetadataStore& store(const AccountConfig& account) { return *stores[account.id.string()]; }
    // A file row of `size` bytes; its identifier.
    std::string addFile(const AccountConfig& account, const std::string& name, std::int64_t size,
                        bool folder = false) {
        // Folders get a key ending in '/' and no etag; the returned id is what the service's item
        // lists refer to.
        return store(account)
            .createLocalItem(ItemRecord::rootParent, name, folder ? name + "/" : name,
                             folder ? "" : "etag", size, std::nullopt, folder)
            .id;
    }
    std::optional<std::string> stat(const AccountConfig& account, const char* key) {
        return store(account).stat(key);
    }
    // Arguments of every evict call, in the order the sweeper made them.
    std::vector<std::string> evicted() const {
        std::vector<std::string> items;
        for (const auto& call : service.calls("evict")) {
            items.push_back(call.argument);
        }
        return items;
    }
    int notified() const {
        return notifications.count(CorvaneConstants::transfersChangedNotification);
    }
    // Answers every eviction with success until none waits (bounded).
    void answerEvictions(int limit = 100) {
        // release returns false once no eviction waits; running the queue after each one lets the
        // sweeper send its next eviction.
        for (int i = 0; i < limit && service.release("evict"); ++i) {
            queue.runPending();
        }
    }
    bool logged(const std::string& message) const {
        for (const auto& record : capture.records()) {
            if (record.message == message) {
                return true;
            }
        }
        return false;
    }

    testing::TempDir dir;
    testing::ManualClock clock;
    testing::ManualMainQueue queue{clock};
    testing::ScriptedDomainService service;
    testing::CountingNotificationPoster notifications;
    platform::ScopedLogCapture capture;
    std::map<std::string, std::unique_ptr<MetadataStore>> stores;
    // The 120-second value is how long a listing or eviction may stay unanswered before the sweep
    // gives it up, as the lost-answer test traces.
    std::shared_ptr<CacheSweeper> sweeper = CacheSweeper::create(
        {dir.path(), queue, service, notifications, std::chrono::seconds(120)});
};

TEST_F(CacheSweeperTest, EvictsTheLeastRecentlyUsedFilesUntilWithinTheCap) {
    const auto account = addAccount("Work", 100);
    // Cap 100 MiB against 80 + 60 = 140 MiB held: evicting the older 80 MiB file leaves 60 MiB,
    // within the cap, so newer stays.
    const auto older = addFile(account, "older", 80 * MiB);
    const auto newer = addFile(account, "newer", 60 * MiB);
    sweeper->sweepAll(false);
    // sweepAll sends the first listing at once, so it can be answered before the queue runs.
    ASSERT_TRUE(
        service.releaseItems(account.id.string(), {{newer, at(2'000)}, {older, at(1'000)}}));
    queue.runPending();
    answerEvictions();
    EXPECT_EQ(evicted(), std::vector<std::string>{older});
    EXPECT_EQ(stat(account, "cacheBytes"), std::to_string(60 * MiB));
    EXPECT_EQ(stat(account, "cacheCapBytes"), std::to_string(100 * MiB));
    EXPECT_EQ(notified(), 1);
    // 83886080 is the 80 MiB reclaimed and 104857600 the 100 MiB cap.
    EXPECT_TRUE(logged("Work: reclaimed 83886080 bytes (cap 104857600)"));
    EXPECT_FALSE(sweeper->isSweeping());
}

TEST_F(CacheSweeperTest, MeasuresWithoutEvictingAtOrBelowTheCap) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> capMB;
        std::int64_t bytes;
        const char* capBytes;
    };
    // Each case holds exactly its cap or nothing; a missing cap is recorded as 2048 MiB, so 2048
    // MiB held is still within it.
    const Case cases[] = {
        {"exactly the cap", 1, MiB, "1048576"},
        {"no cap means 2 GiB", std::nullopt, 2048 * MiB, "2147483648"},
        {"nothing materialised", 0, 0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh service and sweeper per case keeps the call lists apart, but accounts from
        // earlier cases remain in the same accounts file.
        testing::ScriptedDomainService fresh;
        auto own = CacheSweeper::create({dir.path(), queue, fresh, notifications});
        const auto account = addAccount(c.name, c.capMB);
        std::vector<host::MaterialisedItem> items;
        if (c.bytes > 0) {
            items.push_back({addFile(account, "file", c.bytes), std::nullopt});
        }
        const int before = notified();
        own->sweepAll(false);
        // Earlier cases' accounts are measured too; answer them all.
        for (int i = 0; i < 10 && !fresh.pending().empty(); ++i) {
            const auto call = fresh.pending().front();
            // Only this case's account gets its file; the others answer with an empty list.
            fresh.releaseItems(call.identifier, call.identifier == account.id.string()
                                                    ? items
                                                    : std::vector<host::MaterialisedItem>{});
            queue.runPending();
        }
        EXPECT_TRUE(fresh.calls("evict").empty());
        EXPECT_EQ(stat(account, "cacheBytes"), std::to_string(c.bytes));
        EXPECT_EQ(stat(account, "cacheCapBytes"), c.capBytes);
        // Every sweep that finishes notifies, even when nothing is evicted.
        EXPECT_GT(notified(), before);
    }
}

TEST_F(CacheSweeperTest, FoldersAndUnknownItemsAreListedButNotCounted) {
    // Cap 0, so the one 10-byte file must go.
    const auto account = addAccount("Work", 0);
    const auto folder = addFile(account, "folder", 0, true);
    const auto file = addFile(account, "file", 10);
    sweeper->sweepAll(false);
    ASSERT_TRUE(service.releaseItems(
        account.id.string(),
        {{folder, std::nullopt}, {"unknown", std::nullopt}, {file, std::nullopt}}));
    queue.runPending();
    // All three listed items count as materialized, but only the file row, with its size, adds to
    // files and bytes.
    EXPECT_TRUE(logged("Work: materialized=3 files=1 bytes=10 cap=0"));
    answerEvictions();
    EXPECT_EQ(evicted(), std::vector<std::string>{file});
}

TEST_F(CacheSweeperTest, FailedEvictionIsSkippedAndStillCounted) {
    // Cap 1 MiB with 2 MiB held; first is older, so it is tried first.
    const auto account = addAccount("Work", 1);
    const auto first = addFile(account, "first", MiB);
    const auto second = addFile(account, "second", MiB);
    sweeper->sweepAll(false);
    ASSERT_TRUE(service.releaseItems(account.id.string(), {{first, at(1)}, {second, at(2)}}));
    queue.runPending();
    // The first eviction fails, so its bytes stay counted and the total is still 2 MiB. The sweep
    // moves on to second, leaving 1 MiB.
    ASSERT_TRUE(service.release("evict", account.id.string(), serviceError("file is open")));
    queue.runPending();
    answerEvictions();
    EXPECT_EQ(evicted(), (std::vector<std::string>{first, second}));
    EXPECT_EQ(stat(account, "cacheBytes"), std::to_string(MiB));
    EXPECT_TRUE(logged("skip evict " + first + ": file is open"));
}

TEST_F(CacheSweeperTest, FreeUpSpaceEvictsToZeroButLeavesTrailingEmptyFiles) {
    const auto account = addAccount("Work", 100);
    const auto full = addFile(account, "full", 5);
    const auto empty = addFile(account, "empty", 0);
    // Never used first: the empty file was used, so it comes after the full one.
    sweeper->freeUpSpaceNow();
    // freeUpSpaceNow starts its listing from the queue, unlike sweepAll, so the queue runs before
    // the listing can be answered.
    queue.runPending();
    ASSERT_TRUE(service.releaseItems(account.id.string(), {{empty, at(10)}, {full, std::nullopt}}));
    queue.runPending();
    answerEvictions();
    // Evicting full brings the total to 0 bytes, which ends the sweep; the zero-byte empty file is
    // never sent.
    EXPECT_EQ(evicted(), std::vector<std::string>{full});
    EXPECT_EQ(stat(account, "cacheBytes"), "0");
    // The recorded cap stays the account's 100 MiB, not the zero this sweep aimed for.
    EXPECT_EQ(stat(account, "cacheCapBytes"), std::to_string(100 * MiB));
}

TEST_F(CacheSweeperTest, RequestsWhileSweepingAreDropped) {
    const auto account = addAccount("Work", 100);
    addFile(account, "file", MiB);
    sweeper->sweepAll(false);
    // Arrives while the sweepAll is still running and is dropped: the queue run below sends no
    // second listing.
    sweeper->freeUpSpaceNow();
    queue.runPending();
    EXPECT_EQ(service.calls("materialisedItems").size(), 1u);
    service.releaseAll();
    queue.runPending();
    EXPECT_TRUE(service.calls("evict").empty());
    EXPECT_FALSE(sweeper->isSweeping());
}

TEST_F(CacheSweeperTest, AccountsWithoutDatabaseOrWithFailedListingAreSkipped) {
    addAccount("NoDatabase", 0, false);
    const auto failing = addAccount("Failing", 0);
    const auto fine = addAccount("Fine", 0);
    addFile(failing, "file", 10);
    sweeper->sweepAll(false);
    // Accounts are listed one at a time: NoDatabase is skipped without a call, and Fine waits
    // until Failing has been answered.
    EXPECT_EQ(service.pending(), (std::vector<testing::ScriptedDomainService::Call>{
                                     {"materialisedItems", failing.id.string(), ""}}));
    ASSERT_TRUE(service.releaseItems(failing.id.string(), {}, serviceError("no such domain")));
    queue.runPending();
    EXPECT_TRUE(logged("sweep failed for Failing: no such domain"));
    // A failed listing writes no stat, and the sweep goes on to the next account.
    EXPECT_EQ(stat(failing, "cacheBytes"), std::nullopt);
    EXPECT_EQ(notified(), 0);
    ASSERT_TRUE(service.releaseItems(fine.id.string(), {}));
    queue.runPending();
    // The one notification comes when the last account is done.
    EXPECT_EQ(notified(), 1);
    EXPECT_FALSE(sweeper->isSweeping());
}

TEST_F(CacheSweeperTest, LostAnswerDoesNotStopLaterSweeps) {
    const auto account = addAccount("Work", 0);
    const auto file = addFile(account, "file", 10);
    sweeper->start();
    queue.runPending();
    ASSERT_EQ(service.calls("materialisedItems").size(), 1u);
    // The listing is never answered; the minute's sweep finds the first one still waiting.
    queue.advance(std::chrono::seconds(60));
    EXPECT_EQ(service.calls("materialisedItems").size(), 1u);
    queue.advance(std::chrono::seconds(60));  // the wait ends
    EXPECT_FALSE(sweeper->isSweeping());
    queue.advance(std::chrono::seconds(60));
    // At 180 s the sweep after the given-up one sends a new listing.
    ASSERT_EQ(service.calls("materialisedItems").size(), 2u);

    // The first listing's late answer is ignored; the second one's is used.
    ASSERT_TRUE(service.releaseItems(account.id.string(), {{file, std::nullopt}}));
    queue.runPending();
    EXPECT_TRUE(evicted().empty());
    // The late answer did not end the sweep: it still waits for the second listing.
    EXPECT_TRUE(sweeper->isSweeping());
    ASSERT_TRUE(service.releaseItems(account.id.string(), {{file, std::nullopt}}));
    queue.runPending();
    ASSERT_EQ(evicted().size(), 1u);

    // An eviction that is never answered is given up as well, and its late answer ignored.
    queue.advance(std::chrono::seconds(120));
    EXPECT_FALSE(sweeper->isSweeping());
    // The eviction was given up at 120 s, so the 10 bytes measured earlier stay recorded.
    EXPECT_EQ(stat(account, "cacheBytes"), "10");
    ASSERT_TRUE(service.release("evict"));
    queue.runPending();
    // The late success changes nothing: the stat still shows 10.
    EXPECT_EQ(stat(account, "cacheBytes"), "10");
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

// With a damaged accounts file the mounts keep running and filling their caches: the sweeper
// keeps measuring and evicting the registered domains, within the cap each last had.
TEST_F(CacheSweeperTest, ADamagedAccountsFileStillSweepsTheRegisteredDomains) {
    const auto account = addAccount("Work", 100);
    const auto older = addFile(account, "older", 80 * MiB);
    const auto newer = addFile(account, "newer", 60 * MiB);
    // Stored cap for the sweeper to use, since the accounts file below cannot give one.
    store(account).setStat("cacheCapBytes", std::to_string(100 * MiB));
    const auto accountsFile = AccountStore::configsURL(dir.path());
    // Cutting the accounts file to 10 bytes leaves it unreadable as an account list.
    std::filesystem::resize_file(accountsFile, 10);

    // registeredDomains supplies the domains to sweep in place of the accounts file; the stray one
    // has no metadata store in the container.
    auto domainSweeper =
        CacheSweeper::create({.container = dir.path(),
                              .queue = queue,
                              .service = service,
                              .notifications = notifications,
                              .registeredDomains = [&account] {
                                  return std::vector<fp::Domain>{{account.id.string(), "Work"},
                                                                 {"not-an-account", "Stray"}};
                              }});
    domainSweeper->sweepAll(false);
    ASSERT_TRUE(
        service.releaseItems(account.id.string(), {{newer, at(2'000)}, {older, at(1'000)}}));
    queue.runPending();
    answerEvictions();
    EXPECT_EQ(evicted(), std::vector<std::string>{older});
    EXPECT_EQ(stat(account, "cacheBytes"), std::to_string(60 * MiB));
    EXPECT_EQ(stat(account, "cacheCapBytes"), std::to_string(100 * MiB));
    // Only the account's domain is listed; the stray domain gets no call.
    EXPECT_EQ(service.calls("materialisedItems").size(), 1u);
    EXPECT_FALSE(domainSweeper->isSweeping());
}

}  // namespace
}  // namespace corvane::app
