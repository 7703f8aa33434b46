// The change poller against moto with a real database, its timer on a manual scheduler: what a
// pass lists and signals, its activity window, failures, a missing manager, and the end of its
// ticks.
#include <gtest/gtest.h>

#include "CorvaneProvider/ChangePoller.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "support/FaultServer.hpp"
#include "tests/CorvaneProvider/WriterTestSupport.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

class ChangePollerTest : public testing::ProviderFixture {
  protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        store = std::make_shared<MetadataStore>(temp.path() / "poll.sqlite", wallClock);
        health = std::make_shared<HealthReporter>(store, poster, wallClock);
    }

    std::shared_ptr<ChangePoller> makePoller(std::string endpoint = {}) {
        AccountConfig config = account;
        if (!endpoint.empty()) {
            config.endpoint = endpoint;
        }
        auto client =
            std::make_shared<S3HTTPClient>(config, testing::MotoServer::secretAccessKey());
        auto locator = host->locator();
        return ChangePoller::make(ChangePoller::Parts{
            host->domain(),
            [this, locator](const fp::Domain& domain) -> std::shared_ptr<fp::Manager> {
                return managerGone ? nullptr : locator(domain);
            },
            client, store, health, "",
            platform::Logger(std::string(CorvaneConstants::subsystem), "Provider"), &scheduler,
            &wallClock, nullptr});
    }

    // Lists `folder` as the system would, so that it counts as recently listed.
    std::string listedFolder(const std::string& key) {
        moto->putObject(bucket, key, "");
        store->reconcileDirectory(ItemRecord::rootParent, {RemoteEntry{key, "", 0, {}, true}},
                                  false);
        const std::string id = store->itemByKey(key)->id;
        store->reconcileDirectory(id, {}, true);
        return id;
    }

    std::vector<std::string> signals() {
        std::vector<std::string> raw;
        for (const auto& id : host->manager().signals()) {
            raw.push_back(id.rawValue());
        }
        std::sort(raw.begin(), raw.end());
        return raw;
    }

    testing::ManualClock wallClock;
    std::shared_ptr<MetadataStore> store;
    std::shared_ptr<HealthReporter> health;
    std::atomic<bool> managerGone{false};
};

const std::string kRoot = fp::ItemIdentifier::rootContainer().rawValue();
const std::string kWorkingSet = fp::ItemIdentifier::workingSet().rawValue();

TEST_F(ChangePollerTest, APassSignalsTheChangedContainersAndTheWorkingSet) {
    const std::string folder = listedFolder("f/");
    auto poller = makePoller();
    poller->start();
    platform::ScopedLogCapture capture;
    moto->putObject(bucket, "f/new.txt", "n");
    scheduler.advance(29s);
    EXPECT_TRUE(signals().empty());
    scheduler.advance(1s);
    // The root itself is unchanged: it only holds "f/", which the database knows.
    EXPECT_EQ(signals(), (std::vector<std::string>{folder, kWorkingSet}));
    EXPECT_TRUE(store->itemByKey("f/new.txt"));
    EXPECT_TRUE(testing::loggedLine(capture, platform::LogLevel::info,
                                    "poll found changes in 1 container(s)"));
    poller->cancelTimer();
}

TEST_F(ChangePollerTest, AFolderDropsOutOfThePollAfterTheActivityWindow) {
    listedFolder("f/");
    auto poller = makePoller();
    poller->start();
    wallClock.advance(901s);
    moto->putObject(bucket, "f/late.txt", "n");
    scheduler.advance(30s);
    EXPECT_TRUE(signals().empty());
    EXPECT_FALSE(store->itemByKey("f/late.txt"));
    poller->cancelTimer();
}

TEST_F(ChangePollerTest, APassTakesTheTwentyMostRecentlyListedFolders) {
    std::vector<std::string> keys;
    for (int i = 0; i < 25; ++i) {
        keys.push_back("f" + std::to_string(100 + i) + "/");
    }
    std::vector<RemoteEntry> entries;
    for (const std::string& key : keys) {
        moto->putObject(bucket, key, "");
        entries.push_back(RemoteEntry{key, "", 0, {}, true});
    }
    store->reconcileDirectory(ItemRecord::rootParent, entries, false);
    for (const std::string& key : keys) {
        wallClock.advance(1s);  // later folders were listed more recently
        store->reconcileDirectory(store->itemByKey(key)->id, {}, true);
        moto->putObject(bucket, key + "new.txt", "n");
    }
    auto poller = makePoller();
    poller->start();
    scheduler.advance(30s);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(store->itemByKey(keys[i] + "new.txt").has_value(), i >= 5) << keys[i];
    }
    EXPECT_EQ(signals().size(), 21u);  // twenty folders and the working set
    poller->cancelTimer();
}

TEST_F(ChangePollerTest, AQuietPassClearsAStoredErrorAndSignalsNothing) {
    store->setStat(kLastErrorKey, "Cannot reach the server.");
    auto poller = makePoller();
    poller->start();
    scheduler.advance(30s);
    EXPECT_EQ(store->stat(kLastErrorKey), "");
    EXPECT_TRUE(signals().empty());
    poller->cancelTimer();
}

TEST_F(ChangePollerTest, AFailedPassIsRecordedAndTheNextTickStartsAgain) {
    testing::FaultServer server;
    server.setHandler([](const testing::CapturedRequest&) {
        return testing::FaultReply::errorDocument(503, "SlowDown", "later");
    });
    auto poller = makePoller(server.endpoint());
    poller->start();
    scheduler.advance(30s);
    EXPECT_TRUE(store->stat(kLastErrorKey).has_value());
    EXPECT_NE(store->stat(kLastErrorKey), "");
    const std::size_t first = server.requestCount();
    scheduler.advance(30s);
    EXPECT_GT(server.requestCount(), first);
    EXPECT_TRUE(signals().empty());
    poller->cancelTimer();
}

// A listing is older than the local writes made while it was on the wire: a pass must not undo
// a file created, renamed or uploaded meanwhile, nor empty a folder renamed meanwhile.
TEST_F(ChangePollerTest, APassKeepsLocalWritesMadeWhileItsListingWasOnTheWire) {
    struct Case {
        std::string name;
        std::string writtenDuring;  // the prefix whose listing the write races
        std::function<void(MetadataStore&)> write;
        std::function<void(MetadataStore&)> check;
    };
    const auto rowOf = [](MetadataStore& s, const std::string& key) { return s.itemByKey(key); };
    const std::vector<Case> cases{
        {"a file created", "",
         [](MetadataStore& s) {
             s.createLocalItem(ItemRecord::rootParent, "new.txt", "new.txt", "e2", 1, {}, false);
         },
         [&](MetadataStore& s) { EXPECT_TRUE(rowOf(s, "new.txt")); }},
        // The stale listing still names old.txt, which comes back as a new row until the next
        // listing; the renamed item itself keeps its name.
        {"a file renamed", "",
         [&](MetadataStore& s) {
             s.applyMove(rowOf(s, "old.txt")->id, ItemRecord::rootParent, "renamed.txt",
                         "renamed.txt", std::nullopt);
         },
         [&](MetadataStore& s) { EXPECT_TRUE(rowOf(s, "renamed.txt")); }},
        {"a file uploaded", "",
         [&](MetadataStore& s) { s.applyUpload(rowOf(s, "old.txt")->id, "e9", 2, {}); },
         [&](MetadataStore& s) { EXPECT_EQ(rowOf(s, "old.txt")->etag, "e9"); }},
        {"a folder renamed", "f/",
         [&](MetadataStore& s) {
             s.applyMove(rowOf(s, "f/")->id, ItemRecord::rootParent, "g", "g/", std::nullopt);
         },
         [&](MetadataStore& s) {
             EXPECT_TRUE(rowOf(s, "g/x.txt"));
             EXPECT_TRUE(rowOf(s, "g/"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store = std::make_shared<MetadataStore>(temp.path() / (c.name + ".sqlite"), wallClock);
        health = std::make_shared<HealthReporter>(store, poster, wallClock);
        store->reconcileDirectory(
            ItemRecord::rootParent,
            {RemoteEntry{"old.txt", "e1", 1, {}, false}, RemoteEntry{"f/", "", 0, {}, true}},
            false);
        store->reconcileDirectory(store->itemByKey("f/")->id,
                                  {RemoteEntry{"f/x.txt", "ex", 1, {}, false}}, true);
        // The bucket as it was when each listing left the server: the write lands meanwhile.
        testing::FaultServer server;
        server.setHandler([&](const testing::CapturedRequest& request) {
            const bool folder = request.query().find("prefix=f") != std::string::npos;
            if ((folder ? "f/" : "") == c.writtenDuring) {
                c.write(*store);
            }
            std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>";
            body += folder ? "<Prefix>f/</Prefix>"
                           : "<Contents><Key>old.txt</Key><ETag>\"e1\"</ETag><Size>1</Size>"
                             "</Contents><CommonPrefixes><Prefix>f/</Prefix></CommonPrefixes>";
            return testing::FaultReply::respond(200, body + "</ListBucketResult>");
        });
        auto poller = makePoller(server.endpoint());
        ASSERT_TRUE(poller->pollNow());
        EXPECT_EQ(server.requestCount(), 2u);
        c.check(*store);
    }
}

// Without a manager the pass ends early; polling must go on at the next tick all the same.
TEST_F(ChangePollerTest, AMissingManagerDoesNotStopPolling) {
    auto poller = makePoller();
    poller->start();
    managerGone = true;
    moto->putObject(bucket, "one.txt", "1");
    scheduler.advance(30s);
    EXPECT_TRUE(store->itemByKey("one.txt"));
    managerGone = false;
    moto->putObject(bucket, "two.txt", "2");
    scheduler.advance(30s);
    EXPECT_TRUE(store->itemByKey("two.txt"));
    EXPECT_EQ(signals(), (std::vector<std::string>{kRoot, kWorkingSet}));
    poller->cancelTimer();
}

TEST_F(ChangePollerTest, NoPassStartsAfterTheTimerIsCancelled) {
    auto poller = makePoller();
    poller->start();
    poller->cancelTimer();
    moto->putObject(bucket, "x.txt", "x");
    scheduler.advance(120s);
    EXPECT_FALSE(store->itemByKey("x.txt"));
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

// The extension's own poller: built by default, ticking on the environment's scheduler, and
// stopped by invalidate().
TEST_F(ChangePollerTest, TheExtensionPollsUntilInvalidated) {
    start();
    moto->putObject(bucket, "remote.txt", "r");
    scheduler.advance(30s);
    ASSERT_TRUE(testing::eventually([&] { return !signals().empty(); }));
    host->extension().invalidate();
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

}  // namespace
}  // namespace corvane
