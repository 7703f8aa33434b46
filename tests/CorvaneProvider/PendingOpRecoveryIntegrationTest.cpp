// Settling at start what an earlier process left: each kind of pending operation against moto,
// the refusals (a destination that is not the move's copy, empty keys, keys of another prefix),
// failures that keep a row (the fault server), a read that fails, requests that must wait for
// the settling of their keys, readers that must wait for it, and processes killed in the middle
// of an upload or a move.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "CorvaneProvider/ChangePoller.hpp"
#include "Platform/CommitGate.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "support/FaultServer.hpp"
#include "support/ForwardingProxy.hpp"
#include "tests/CorvaneProvider/WriterTestSupport.hpp"

namespace corvane {
namespace {

using testing::FaultReply;
using testing::FaultServer;

class RecoveryTest : public testing::WriterFixture {
  protected:
    std::shared_ptr<S3HTTPClient> client() {
        return std::make_shared<S3HTTPClient>(account, testing::MotoServer::secretAccessKey());
    }

    // A writer built as the extension builds it, without the extension.
    std::shared_ptr<S3ItemWriter> buildWriter(std::shared_ptr<S3HTTPClient> withClient = {}) {
        const WriterParts parts{
            account,
            withClient ? withClient : client(),
            openStore(),
            account.normalizedPrefix(),
            platform::Logger(std::string(CorvaneConstants::subsystem), "Provider"),
            nullptr};
        S3ItemWriter::Seams s = seams;
        s.sleeper = &sleeper;
        return std::make_shared<S3ItemWriter>(parts, s);
    }

    std::int64_t addOp(PendingOp::OpType type, std::optional<std::string> src,
                       std::optional<std::string> dst, std::optional<std::string> uploadId = {},
                       std::optional<std::int64_t> size = {},
                       platform::Date createdAt = platform::Date::now()) {
        PendingOp op = PendingOp::make(type, std::nullopt, std::move(src), std::move(dst),
                                       std::move(uploadId), size, platform::Clock::system());
        op.createdAt = createdAt;
        return *openStore()->addPendingOp(op).id;
    }

    // Records the version `key` holds now as the one the operation was made on, as the writer
    // does when it records a move or a deletion.
    std::int64_t madeOn(std::int64_t id, const std::string& key) {
        openStore()->setPendingOpSourceEtag(id, client()->headObject(key).etag);
        return id;
    }

    std::vector<std::int64_t> remainingOps() {
        std::vector<std::int64_t> ids;
        for (const PendingOp& op : openStore()->allPendingOps()) {
            ids.push_back(*op.id);
        }
        return ids;
    }
};

using Type = PendingOp::OpType;

TEST_F(RecoveryTest, EachKindIsSettledAndItsRowRemoved) {
    const platform::Date hourAgo(platform::Date::now().microsecondsSince1970() - 3'600'000'000);
    const platform::Date inAnHour(platform::Date::now().microsecondsSince1970() + 3'600'000'000);
    const struct {
        const char* name;
        std::vector<std::string> objects;  // seeded before the operation (bytes = key)
        std::function<std::int64_t()> add;
        std::vector<std::string> keys;                  // in the bucket afterwards
        std::map<std::string, std::string> bytes = {};  // of some of them
    } cases[] = {
        {"single PUT upload",
         {"u.txt"},
         [&] { return addOp(Type::upload, std::nullopt, "u.txt"); },
         {"u.txt"}},
        {"upload of an expired multipart upload",
         {},
         [&] { return addOp(Type::upload, std::nullopt, "m.bin", "gone-id"); },
         {}},
        {"file move whose copy exists",
         {"old.txt"},
         [&] {
             moto->putObject(bucket, "new.txt", "old.txt");
             return madeOn(addOp(Type::moveFile, "old.txt", "new.txt", {}, 7, hourAgo), "old.txt");
         },
         {"new.txt"}},
        {"file move whose source was saved elsewhere since",
         {"old.txt"},
         [&] {
             moto->putObject(bucket, "new.txt", "old.txt");
             const auto id =
                 madeOn(addOp(Type::moveFile, "old.txt", "new.txt", {}, 7, hourAgo), "old.txt");
             moto->putObject(bucket, "old.txt", "newer");
             return id;
         },
         {"new.txt", "old.txt"},
         {{"old.txt", "newer"}}},
        {"file move whose destination holds another writer's object of its size, written since",
         {"old.txt"},
         [&] {
             const auto id =
                 madeOn(addOp(Type::moveFile, "old.txt", "new.txt", {}, 7, hourAgo), "old.txt");
             moto->putObject(bucket, "new.txt", "another");
             return id;
         },
         {"new.txt", "old.txt"},
         {{"new.txt", "another"}, {"old.txt", "old.txt"}}},
        {"file move whose copy never came",
         {"old.txt"},
         [&] { return addOp(Type::moveFile, "old.txt", "new.txt", {}, 7); },
         {"old.txt"}},
        {"file move whose source is gone",
         {"new.txt"},
         [&] { return addOp(Type::moveFile, "old.txt", "new.txt", {}, 7, hourAgo); },
         {"new.txt"}},
        // An object that was at the destination before the move proves nothing.
        {"file move onto an older object",
         {"old.txt", "new.txt"},
         [&] { return addOp(Type::moveFile, "old.txt", "new.txt", {}, 7, inAnHour); },
         {"new.txt", "old.txt"}},
        {"file move onto an object of another size",
         {"old.txt", "new.txt"},
         [&] { return addOp(Type::moveFile, "old.txt", "new.txt", {}, 99, hourAgo); },
         {"new.txt", "old.txt"}},
        {"folder move half done",
         {"a/", "a/1", "b/2"},
         [&] { return addOp(Type::moveFolder, "a/", "b/"); },
         {"b/", "b/1", "b/2"}},
        // A repeated move replaces nothing at the new key that it did not copy there.
        {"folder move onto another writer's object",
         {"a/", "a/1", "b/1"},
         [&] { return addOp(Type::moveFolder, "a/", "b/"); },
         {"a/1", "b/", "b/1"},
         {{"b/1", "b/1"}, {"a/1", "a/1"}}},
        {"folder move with nothing left",
         {},
         [&] { return addOp(Type::moveFolder, "a/", "b/"); },
         {"b/"}},
        {"folder deletion",
         {"d/", "d/x", "d/y/z", "dz"},
         [&] { return addOp(Type::remove, "d/", std::nullopt); },
         {"dz"}},
        {"file deletion",
         {"f", "g"},
         [&] { return madeOn(addOp(Type::remove, "f", std::nullopt), "f"); },
         {"g"}},
        {"file deletion of an object saved elsewhere since",
         {"f"},
         [&] {
             const auto id = madeOn(addOp(Type::remove, "f", std::nullopt), "f");
             moto->putObject(bucket, "f", "newer");
             return id;
         },
         {"f"},
         {{"f", "newer"}}},
        // Recorded by an older version, which kept no version: nothing is known to be safe.
        {"file deletion without a version or a row",
         {"f"},
         [&] { return addOp(Type::remove, "f", std::nullopt); },
         {"f"}},
        {"file deletion of a gone object",
         {"g"},
         [&] { return addOp(Type::remove, "f", std::nullopt); },
         {"g"}},
        // Empty keys would address the bucket itself.
        {"empty keys",
         {"g"},
         [&] {
             addOp(Type::remove, "", std::nullopt);
             return addOp(Type::moveFile, "", "g", {}, 1, hourAgo);
         },
         {"g"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (const std::string& key : c.objects) {
            moto->putObject(bucket, key, key);
        }
        c.add();
        buildWriter()->recoverPendingOps({});
        EXPECT_EQ(moto->listKeys(bucket), c.keys);
        for (const auto& [key, bytes] : c.bytes) {
            EXPECT_EQ(moto->hasObject(bucket, key) ? moto->getObject(bucket, key) : "(gone)", bytes)
                << key;
        }
        EXPECT_TRUE(remainingOps().empty());
    }
}

// A deletion recorded before operations kept a version: the item's row tells what it was made
// on, and an object saved elsewhere since stays, with the row describing it.
TEST_F(RecoveryTest, ADeletionWithoutAVersionDeletesOnlyWhatItsRowKnew) {
    for (const bool savedSince : {false, true}) {
        SCOPED_TRACE(savedSince ? "saved elsewhere since" : "unchanged");
        TearDown();
        SetUp();
        moto->putObject(bucket, "f", "old");
        std::string itemId;
        {
            auto store = openStore();
            store->reconcileDirectory(
                ItemRecord::rootParent,
                {RemoteEntry{"f", client()->headObject("f").etag, 3, {}, false}}, true);
            itemId = store->itemByKey("f")->id;
            store->addPendingOp(PendingOp::make(Type::remove, itemId, "f", std::nullopt,
                                                std::nullopt, std::nullopt,
                                                platform::Clock::system()));
        }
        if (savedSince) {
            moto->putObject(bucket, "f", "newer");
        }
        buildWriter()->recoverPendingOps({});
        ASSERT_EQ(moto->hasObject(bucket, "f"), savedSince);
        if (savedSince) {
            EXPECT_EQ(moto->getObject(bucket, "f"), "newer");
            EXPECT_EQ(openStore()->itemById(itemId)->etag, client()->headObject("f").etag);
        }
        EXPECT_TRUE(remainingOps().empty());
    }
}

// Where the service ignores If-Match on a removal (the Ceph gateway does; a proxy drops it here
// in front of moto, which checks it), recovery's own comparison of versions is all that keeps a
// save made elsewhere since the operation: that save stays, under the old name of a move too.
TEST_F(RecoveryTest, OnAServiceIgnoringIfMatchOnRemovalsASaveMadeSinceStays) {
    const platform::Date hourAgo(platform::Date::now().microsecondsSince1970() - 3'600'000'000);
    const struct {
        const char* name;
        std::string key;
        std::function<std::int64_t()> add;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"a removal",
         "f",
         [&] { return madeOn(addOp(Type::remove, "f", std::nullopt), "f"); },
         {{"f", "newer"}}},
        {"a file move",
         "f",
         [&] {
             moto->putObject(bucket, "g", "old");
             return madeOn(addOp(Type::moveFile, "f", "g", {}, 3, hourAgo), "f");
         },
         {{"f", "newer"}, {"g", "old"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        testing::ForwardingProxy proxy(moto->endpoint(), testing::MotoServer::signing());
        proxy.before = proxy.ignoreConditions(
            [](const testing::CapturedRequest& request) { return request.method == "DELETE"; });
        account.endpoint = proxy.endpoint();
        moto->putObject(bucket, c.key, "old");
        c.add();
        moto->putObject(bucket, c.key, "newer");
        buildWriter()->recoverPendingOps({});
        std::map<std::string, std::string> contents;
        for (const std::string& key : moto->listKeys(bucket)) {
            contents[key] = moto->getObject(bucket, key);
        }
        EXPECT_EQ(contents, c.expected);
        EXPECT_TRUE(remainingOps().empty());
    }
}

TEST_F(RecoveryTest, AnInterruptedMultipartUploadIsAborted) {
    const auto s3 = client();
    const std::string uploadId = s3->createMultipartUpload("big.bin", std::nullopt, {});
    addOp(Type::upload, std::nullopt, "big.bin", uploadId);
    platform::ScopedLogCapture capture;
    buildWriter()->recoverPendingOps({});
    EXPECT_TRUE(remainingOps().empty());
    EXPECT_THROW(s3->uploadPart("big.bin", uploadId, 1, "x"), S3Error);
    EXPECT_TRUE(testing::loggedLine(capture, platform::LogLevel::notice,
                                    "recovering 1 pending op(s) after unclean shutdown"));
}

// Only keys strictly below the account's prefix are replayed: one of another prefix, or the
// prefix itself (the whole mount), stays in the table and is logged.
TEST_F(RecoveryTest, OperationsNotInsideThePrefixAreLeftAlone) {
    account.prefix = "team/";
    moto->putObject(bucket, "other/x", "x");
    moto->putObject(bucket, "team/y", "y");
    moto->putObject(bucket, "team/z/w", "w");
    const std::vector<std::int64_t> left{
        addOp(Type::remove, "other/x", std::nullopt),
        addOp(Type::remove, "team/", std::nullopt),
        addOp(Type::moveFolder, "team/", "team/moved/"),
        addOp(Type::moveFolder, "team/z/", "team/"),
    };
    madeOn(addOp(Type::remove, "team/y", std::nullopt), "team/y");
    platform::ScopedLogCapture capture;
    buildWriter()->recoverPendingOps({});
    EXPECT_EQ(moto->listKeys(bucket), (std::vector<std::string>{"other/x", "team/z/w"}));
    EXPECT_EQ(remainingOps(), left);
    for (const std::int64_t id : left) {
        EXPECT_TRUE(testing::loggedLine(capture, platform::LogLevel::error,
                                        "leaving op " + std::to_string(id) + " alone"));
    }
}

TEST_F(RecoveryTest, NoOperationsMeansNoRequestAndNoLogLine) {
    FaultServer server;
    account.endpoint = server.endpoint();
    platform::ScopedLogCapture capture;
    buildWriter()->recoverPendingOps({});
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(RecoveryTest, FailuresOtherThanNotFoundKeepTheRow) {
    const struct {
        const char* name;
        int headStatus;
        int deleteStatus;
        bool kept;
    } cases[] = {
        {"HEAD 503", 503, 204, true},
        {"HEAD 404", 404, 204, false},
        {"delete refused", 200, 403, true},
        {"delete finds nothing", 200, 404, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        FaultServer server;
        server.setHandler([&](const testing::CapturedRequest& request) {
            if (request.method == "HEAD") {
                return FaultReply::respond(c.headStatus, "",
                                           {{"ETag", "\"e\""},
                                            {"Content-Length", "7"},
                                            {"Last-Modified", "Fri, 01 Jan 2100 00:00:00 GMT"}});
            }
            return c.deleteStatus == 204
                       ? FaultReply::respond(204)
                       : FaultReply::errorDocument(c.deleteStatus, "Denied", "no");
        });
        account.endpoint = server.endpoint();
        const std::int64_t id = addOp(Type::moveFile, "old.txt", "new.txt", {}, 7);
        openStore()->setPendingOpSourceEtag(id, "e");
        platform::ScopedLogCapture capture;
        buildWriter()->recoverPendingOps({});
        EXPECT_EQ(remainingOps().size(), c.kept ? 1u : 0u);
        EXPECT_EQ(testing::loggedLine(capture, platform::LogLevel::error,
                                      "recovery of op " + std::to_string(id) + " failed: S3 error"),
                  c.kept);
    }
}

TEST_F(RecoveryTest, AnUnreadableOperationIsLoggedAndNothingIsSettled) {
    moto->putObject(bucket, "keep", "k");
    addOp(Type::remove, "keep", std::nullopt);
    openStore();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(MetadataStore::databasePath(container(), account.id).c_str(), &db),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO pendingOps (type, createdAt) "
                           "VALUES ('teleport', '2024-01-01 00:00:00.000')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    platform::ScopedLogCapture capture;
    buildWriter()->recoverPendingOps({});
    EXPECT_TRUE(
        testing::loggedLine(capture, platform::LogLevel::error, "reading pending ops failed: "));
    EXPECT_TRUE(moto->hasObject(bucket, "keep"));
}

// A deletion left by the last process names the key that the first request writes again: the
// request must wait until the deletion is settled, or the new file is deleted after its upload.
TEST_F(RecoveryTest, WritesOnAKeyWaitForItsSettling) {
    moto->putObject(bucket, "doc", "old");
    madeOn(addOp(Type::remove, "doc", std::nullopt), "doc");
    std::atomic<bool> createIssued{false};
    seams.checkpoint = [&](const std::string& point, const std::string&) {
        if (point == "settling") {
            testing::eventually([&] { return createIssued.load(); });
            // The create is either held back by recovery or (without the hold) already done.
            testing::eventually([&] {
                auto w = writer.lock();
                return (w && w->waitingForRecovery() > 0) ||
                       moto->hasObject(bucket, "doc") == false ||
                       moto->getObject(bucket, "doc") == "new";
            });
        }
    };
    startWriter();
    auto created = host->create(templateItem("doc"), localFile("src", "new"));
    createIssued = true;
    ASSERT_FALSE(created->wait().error);
    ASSERT_TRUE(testing::eventually([&] { return remainingOps().empty(); }));
    host->stop();
    EXPECT_EQ(moto->getObject(bucket, "doc"), "new");
}

// The same for a folder's deletion or move left by the last process: a file created inside the
// folder must wait until the folder is settled, or the settling deletes or moves it away.
TEST_F(RecoveryTest, WritesInsideAFolderWaitForItsSettling) {
    for (const char* key : {"gone/", "gone/old", "moving/", "moving/old"}) {
        moto->putObject(bucket, key, "old");
    }
    // The rows as the last process listed them: a listing now waits for the settling, which
    // this test holds until the creations are under way.
    std::vector<std::string> folderIds;
    {
        auto store = openStore();
        store->reconcileDirectory(
            ItemRecord::rootParent,
            {RemoteEntry{"gone/", "", 0, {}, true}, RemoteEntry{"moving/", "", 0, {}, true}}, true);
        for (const char* folder : {"gone/", "moving/"}) {
            folderIds.push_back(store->itemByKey(folder)->id);
        }
    }
    {
        auto store = openStore();
        store->addPendingOp(PendingOp::make(Type::remove, folderIds[0], "gone/", std::nullopt,
                                            std::nullopt, std::nullopt, platform::Clock::system()));
        store->addPendingOp(PendingOp::make(Type::moveFolder, folderIds[1], "moving/", "moved/",
                                            std::nullopt, std::nullopt, platform::Clock::system()));
    }
    std::atomic<int> createsDone{0};
    std::atomic<bool> createsIssued{false};
    seams.checkpoint = [&](const std::string& point, const std::string&) {
        if (point == "settling") {
            testing::eventually([&] { return createsIssued.load(); });
            // Both creates are held back by recovery or (without the hold) already done.
            testing::eventually([&] {
                auto w = writer.lock();
                return (w && w->waitingForRecovery() + createsDone.load() >= 2);
            });
        }
    };
    startWriter();
    std::vector<std::shared_ptr<testing::Pending<testing::WriteOutcome>>> created;
    for (const std::string& folderId : folderIds) {
        created.push_back(host->create(templateItem("new", fp::ItemIdentifier(folderId)),
                                       localFile(folderId + "-new", "new")));
    }
    std::vector<std::jthread> waiters;
    for (const auto& pending : created) {
        waiters.emplace_back([&, pending] {
            pending->wait();
            ++createsDone;
        });
    }
    createsIssued = true;
    waiters.clear();
    for (const auto& pending : created) {
        ASSERT_FALSE(pending->wait().error) << fp::localizedDescription(pending->wait().error);
    }
    ASSERT_TRUE(testing::eventually([&] { return remainingOps().empty(); }));
    host->stop();
    EXPECT_EQ(moto->listKeys(bucket),
              (std::vector<std::string>{"gone/new", "moved/", "moved/new", "moved/old"}));
}

// A folder move left half done: "m/" holds what is still to move, "n/" what was moved. Listings,
// polls and downloads used to read the bucket in the middle of its settling: the old name came
// back under a new identifier, the new folder lost the rows not yet moved, and a download of
// such a file found no object.
TEST_F(RecoveryTest, ReadersWaitForAFolderMoveBeingSettled) {
    for (const char* key : {"n/", "n/a.txt", "m/b.txt", "o/x/y.txt"}) {
        moto->putObject(bucket, key, key);
    }
    std::string folderId;
    std::string otherId;
    std::string movedFileId;
    {
        auto store = openStore();
        store->reconcileDirectory(
            ItemRecord::rootParent,
            {RemoteEntry{"m/", "", 0, {}, true}, RemoteEntry{"o/", "", 0, {}, true}}, true);
        folderId = store->itemByKey("m/")->id;
        otherId = store->itemByKey("o/")->id;
        std::vector<RemoteEntry> children;
        for (const char* name : {"a.txt", "b.txt"}) {
            children.push_back(
                RemoteEntry{std::string("m/") + name, "\"e\"", 7, std::nullopt, false});
        }
        store->reconcileDirectory(folderId, children, true);
        movedFileId = store->itemByKey("m/b.txt")->id;
        store->addPendingOp(PendingOp::make(Type::moveFolder, folderId, "m/", "n/", std::nullopt,
                                            std::nullopt, platform::Clock::system()));
    }

    std::atomic<bool> release{false};
    seams.checkpoint = [&](const std::string& point, const std::string&) {
        if (point == "settling") {
            testing::eventually([&] { return release.load(); });
        }
    };
    startWriter();
    const std::shared_ptr<S3ItemWriter> recovering = writer.lock();
    ASSERT_TRUE(recovering);
    auto store = openStore();
    auto poller = ChangePoller::make(
        ChangePoller::Parts{host->domain(), host->locator(), client(), store,
                            std::make_shared<HealthReporter>(store, nullptr), "",
                            platform::Logger("com.pellmoorsoftware.corvane", "Provider"),
                            &scheduler, &platform::Clock::system(), nullptr, recovering});

    const auto root = host->enumerator(fp::ItemIdentifier::rootContainer());
    const auto folder = host->enumerator(fp::ItemIdentifier(folderId));
    const auto rootListing = host->startListing(*root);
    const auto folderListing = host->startListing(*folder);
    const auto fetched = host->fetch(fp::ItemIdentifier(movedFileId));
    std::thread poll([&] { poller->pollNow(); });
    // Cancelled while waiting: ends at once, with nothing listed or fetched.
    const auto abandoned = host->enumerator(fp::ItemIdentifier::rootContainer());
    const auto abandonedListing = host->startListing(*abandoned);
    const auto abandonedFetch = host->fetch(fp::ItemIdentifier(movedFileId));
    const bool allWaited =
        testing::eventually([&] { return recovering->waitingForRecovery() == 6; });
    abandoned->invalidate();
    abandonedFetch->progress->cancel();
    const bool cancelledEnded =
        testing::eventually([&] { return abandonedListing->done() && abandonedFetch->done(); });
    const bool othersWaiting = !rootListing->done() && !folderListing->done() && !fetched->done();
    // A folder the move does not touch is listed meanwhile.
    const testing::ListingOutcome unrelated = host->list(fp::ItemIdentifier(otherId));
    release = true;
    poll.join();
    EXPECT_TRUE(allWaited) << recovering->waitingForRecovery();
    EXPECT_TRUE(cancelledEnded);
    EXPECT_TRUE(othersWaiting);
    EXPECT_TRUE(abandonedListing->wait().items.empty());
    EXPECT_TRUE(abandonedFetch->wait().error);
    EXPECT_TRUE(unrelated.finished);

    const auto names = [](const fp::ItemList& items) {
        std::vector<std::string> result;
        for (const auto& item : items) {
            result.push_back(item->filename());
        }
        std::sort(result.begin(), result.end());
        return result;
    };
    const testing::ListingOutcome rootOutcome = rootListing->wait();
    EXPECT_EQ(names(rootOutcome.items), (std::vector<std::string>{"n", "o"}));
    for (const auto& item : rootOutcome.items) {
        EXPECT_EQ(item->itemIdentifier().rawValue(), item->filename() == "n" ? folderId : otherId)
            << item->filename();
    }
    EXPECT_EQ(names(folderListing->wait().items), (std::vector<std::string>{"a.txt", "b.txt"}));
    const testing::FetchOutcome download = fetched->wait();
    EXPECT_FALSE(download.error);
    EXPECT_EQ(download.contents ? testing::readFile(*download.contents) : "", "m/b.txt");

    EXPECT_FALSE(store->itemByKey("m/"));
    EXPECT_EQ(store->itemByKey("n/").value_or(ItemRecord{}).id, folderId);
    EXPECT_EQ(store->itemByKey("n/b.txt").value_or(ItemRecord{}).id, movedFileId);
    ASSERT_TRUE(testing::eventually([&] { return remainingOps().empty(); }));
    EXPECT_EQ(moto->listKeys(bucket),
              (std::vector<std::string>{"n/", "n/a.txt", "n/b.txt", "o/x/y.txt"}));
}

// A folder move left half done, and a start at which recovery cannot reach the server: the
// operation stays for a later start, and the listings and polls that followed took the bucket
// as it stood: the old name came back under a new identifier and the moved folder lost its rows,
// until a later start finished the move. The rows keep their new place until then.
TEST_F(RecoveryTest, AHalfMovedFolderKeepsItsNewPlaceUntilALaterStartFinishesTheMove) {
    for (const char* key : {"m/", "m/a.txt", "m/b.txt", "o.txt"}) {
        moto->putObject(bucket, key, key);
    }
    std::string folderId;
    std::map<std::string, std::string> childIds;
    {
        auto store = openStore();
        store->reconcileDirectory(
            ItemRecord::rootParent,
            {RemoteEntry{"m/", "", 0, {}, true}, RemoteEntry{"o.txt", "e", 5, {}, false}}, true);
        folderId = store->itemByKey("m/")->id;
        store->reconcileDirectory(
            folderId,
            {RemoteEntry{"m/a.txt", "e", 7, {}, false}, RemoteEntry{"m/b.txt", "e", 7, {}, false}},
            true);
        for (const char* name : {"a.txt", "b.txt"}) {
            childIds[name] = store->itemByKey(std::string("m/") + name)->id;
        }
        store->addPendingOp(PendingOp::make(Type::moveFolder, folderId, "m/", "n/", std::nullopt,
                                            std::nullopt, platform::Clock::system()));
    }
    const auto names = [](const fp::ItemList& items) {
        std::map<std::string, std::string> result;
        for (const auto& item : items) {
            result[item->filename()] = item->itemIdentifier().rawValue();
        }
        return result;
    };
    const auto rowsStand = [&](MetadataStore& store) {
        EXPECT_FALSE(store.itemByKey("m/"));
        EXPECT_EQ(store.itemByKey("n/").value_or(ItemRecord{}).id, folderId);
        for (const auto& [name, id] : childIds) {
            EXPECT_EQ(store.itemByKey("n/" + name).value_or(ItemRecord{}).id, id) << name;
        }
    };

    // Only the writer's requests fail: the listings and polls reach the bucket.
    FaultServer down;
    down.setHandler([](const testing::CapturedRequest&) {
        return FaultReply::errorDocument(503, "ServiceUnavailable", "down");
    });
    saveAccount();
    ProviderEnvironment env = writerEnvironment();
    env.makeWriter = [&](const WriterParts& parts) {
        WriterParts cut = parts;
        AccountConfig unreachable = account;
        unreachable.endpoint = down.endpoint();
        cut.client =
            std::make_shared<S3HTTPClient>(unreachable, testing::MotoServer::secretAccessKey());
        S3ItemWriter::Seams s = seams;
        s.sleeper = &sleeper;
        s.clock = &wallClock;
        auto built = std::make_shared<S3ItemWriter>(cut, s);
        writer = built;
        return built;
    };
    host->start(FileProviderExtension::factory(env));
    EXPECT_EQ(names(host->list(fp::ItemIdentifier::rootContainer()).items),
              (std::map<std::string, std::string>{{"n", folderId},
                                                  {"o.txt", openStore()->itemByKey("o.txt")->id}}));
    EXPECT_EQ(names(host->list(fp::ItemIdentifier(folderId)).items), childIds);
    EXPECT_EQ(remainingOps().size(), 1u) << "kept for a later start";
    auto store = openStore();
    auto poller = ChangePoller::make(
        ChangePoller::Parts{host->domain(), host->locator(), client(), store,
                            std::make_shared<HealthReporter>(store, nullptr), "",
                            platform::Logger("com.pellmoorsoftware.corvane", "Provider"),
                            &scheduler, &platform::Clock::system(), nullptr, writer.lock()});
    EXPECT_TRUE(poller->pollNow());
    rowsStand(*store);

    // A later start reaches the server and finishes the move; the identifiers stay.
    host->stop();
    host->start(FileProviderExtension::factory(writerEnvironment()));
    EXPECT_EQ(names(host->list(fp::ItemIdentifier(folderId)).items), childIds);
    host->list(fp::ItemIdentifier::rootContainer());
    rowsStand(*store);
    EXPECT_TRUE(remainingOps().empty());
    EXPECT_EQ(moto->listKeys(bucket),
              (std::vector<std::string>{"n/", "n/a.txt", "n/b.txt", "o.txt"}));
}

// ---- processes killed in the middle ----

// Runs `body` in a child process that the test kills once `reached` holds; returns after the
// child is gone.
template <typename Body, typename Reached>
void killChildWhen(Body body, Reached reached) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            body();
        } catch (...) {
            _exit(3);
        }
        _exit(4);  // it was meant to be killed before it ended
    }
    const bool arrived = testing::eventually(reached);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(arrived) << "the child never reached the point";
    ASSERT_TRUE(WIFSIGNALED(status));
}

TEST_F(RecoveryTest, AKilledMultipartUploadIsAbortedAtTheNextStart) {
    seams.multipartThreshold = 5 * 1024 * 1024;
    seams.partSize = 5 * 1024 * 1024;
    const auto big = localFile("big.bin", std::string(11 * 1024 * 1024, 'b'));
    seams.checkpoint = [](const std::string& point, const std::string&) {
        if (point == "uploadIdRecorded") {
            pause();  // killed here
        }
    };
    killChildWhen(
        [&] {
            buildWriter()->createItem(templateItem("big.bin"), fp::ItemFields::none, big,
                                      fp::CreateItemOptions::none, fp::Progress::make(), {});
        },
        [&] {
            const auto ops = openStore()->allPendingOps();
            return ops.size() == 1 && ops[0].uploadId.has_value();
        });
    const std::string uploadId = *openStore()->allPendingOps()[0].uploadId;
    seams.checkpoint = {};
    buildWriter()->recoverPendingOps({});
    EXPECT_TRUE(remainingOps().empty());
    EXPECT_THROW(client()->uploadPart("big.bin", uploadId, 3, "x"), S3Error);
    EXPECT_FALSE(moto->hasObject(bucket, "big.bin"));
}

TEST_F(RecoveryTest, AnUploadKilledAtItsCommitGateIsAbortedAtTheNextStart) {
    seams.multipartThreshold = 5 * 1024 * 1024;
    seams.partSize = 5 * 1024 * 1024;
    const auto big = localFile("big.bin", std::string(11 * 1024 * 1024, 'b'));
    const auto atGate = temp.path() / "at-gate";
    seams.checkpoint = [&](const std::string& point, const std::string&) {
        if (point == "earlyStaged") {
            platform::writeFileAtomically(atGate, "");
        }
    };
    killChildWhen(
        [&] {
            const platform::CommitGate gate;  // never decided: killed while it waits
            buildWriter()->createItem(templateItem("big.bin"), fp::ItemFields::none, big,
                                      fp::CreateItemOptions::none, fp::Progress::make(), {}, &gate);
        },
        [&] { return std::filesystem::exists(atGate); });
    const auto ops = openStore()->allPendingOps();
    ASSERT_EQ(ops.size(), 1u);
    ASSERT_TRUE(ops[0].uploadId);
    const std::string uploadId = *ops[0].uploadId;
    EXPECT_FALSE(moto->hasObject(bucket, "big.bin"));
    EXPECT_FALSE(openStore()->itemByKey("big.bin"));
    seams.checkpoint = {};
    buildWriter()->recoverPendingOps({});
    EXPECT_TRUE(remainingOps().empty());
    EXPECT_THROW(client()->uploadPart("big.bin", uploadId, 3, "x"), S3Error);
    EXPECT_FALSE(moto->hasObject(bucket, "big.bin"));
}

TEST_F(RecoveryTest, AMoveKilledAfterItsCopyIsFinishedAtTheNextStart) {
    moto->putObject(bucket, "from.txt", "payload");
    {
        auto store = openStore();
        store->reconcileDirectory(ItemRecord::rootParent,
                                  {RemoteEntry{"from.txt", client()->headObject("from.txt").etag, 7,
                                               std::nullopt, false}},
                                  false);
    }
    const std::string id = openStore()->itemByKey("from.txt")->id;
    seams.checkpoint = [](const std::string& point, const std::string&) {
        if (point == "moveCopied") {
            pause();
        }
    };
    killChildWhen(
        [&] {
            fp::ItemProperties p;
            p.itemIdentifier = fp::ItemIdentifier(id);
            p.filename = "to.txt";
            buildWriter()->modifyItem(std::make_shared<fp::PlainItem>(p), {},
                                      fp::ItemFields::filename, std::nullopt, fp::Progress::make(),
                                      {});
        },
        [&] { return moto->hasObject(bucket, "to.txt"); });
    ASSERT_EQ(remainingOps().size(), 1u);
    seams.checkpoint = {};
    buildWriter()->recoverPendingOps({});
    EXPECT_TRUE(remainingOps().empty());
    EXPECT_EQ(moto->listKeys(bucket), std::vector<std::string>{"to.txt"});
    EXPECT_EQ(moto->getObject(bucket, "to.txt"), "payload");
}

// A folder move killed after it copied a file uploaded in parts (whose copy gets an ETag of its
// own) and before it deleted it: the next start knows that copy by the mark it carries and
// finishes the move. When another writer put an object of the very same size there since, that
// one is not taken for the copy: the file stays at its old key, and theirs at the new one.
TEST_F(RecoveryTest, AFolderMoveFinishedAtTheNextStartKnowsItsCopiesByTheirMark) {
    const std::string part(5 * 1024 * 1024, 'p');
    for (const bool replacedSince : {false, true}) {
        SCOPED_TRACE(replacedSince ? "another writer's object since" : "its own copy");
        TearDown();
        SetUp();
        {
            auto direct = client();
            const std::string uploadId = direct->createMultipartUpload("s/a.bin", std::nullopt, {});
            std::vector<CompletedPart> parts{
                {1, direct->uploadPart("s/a.bin", uploadId, 1, part)},
                {2, direct->uploadPart("s/a.bin", uploadId, 2, "tail")}};
            direct->completeMultipartUpload("s/a.bin", uploadId, parts);
        }
        moto->putObject(bucket, "s/", "");
        std::string folderId;
        {
            auto store = openStore();
            store->reconcileDirectory(ItemRecord::rootParent,
                                      {RemoteEntry{"s/", "", 0, std::nullopt, true}}, false);
            folderId = store->itemByKey("s/")->id;
            store->reconcileDirectory(
                folderId,
                {RemoteEntry{"s/a.bin", client()->headObject("s/a.bin").etag,
                             static_cast<std::int64_t>(part.size() + 4), std::nullopt, false}},
                false);
        }
        seams.checkpoint = [](const std::string& point, const std::string& key) {
            if (point == "folderObjectCopied" && key == "s/a.bin") {
                pause();  // killed here
            }
        };
        killChildWhen(
            [&] {
                fp::ItemProperties p;
                p.itemIdentifier = fp::ItemIdentifier(folderId);
                p.filename = "d";
                buildWriter()->modifyItem(std::make_shared<fp::PlainItem>(p), {},
                                          fp::ItemFields::filename, std::nullopt,
                                          fp::Progress::make(), {});
            },
            [&] { return moto->hasObject(bucket, "d/a.bin"); });
        ASSERT_EQ(remainingOps().size(), 1u);
        const std::string theirs(part.size() + 4, 't');
        if (replacedSince) {
            moto->putObject(bucket, "d/a.bin", theirs);
        }
        seams.checkpoint = {};
        buildWriter()->recoverPendingOps({});
        EXPECT_TRUE(remainingOps().empty());
        EXPECT_EQ(moto->getObject(bucket, "d/a.bin"), replacedSince ? theirs : part + "tail");
        EXPECT_EQ(moto->hasObject(bucket, "s/a.bin"), replacedSince);
        if (replacedSince) {
            EXPECT_EQ(moto->getObject(bucket, "s/a.bin"), part + "tail");
        }
    }
}

}  // namespace
}  // namespace corvane
