// Folder moves and removals on the Ceph object gateway (beside moto), which ignores If-Match on a
// removal and If-None-Match on a copy: the writer's looks keep another writer's objects, and a
// folder move whose copies a poll or a listing saw before the move's rows moved ends well, its
// rows keeping their identifiers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "CorvaneProvider/ChangePoller.hpp"
#include "CorvaneProvider/HealthReporter.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "support/CephGateway.hpp"
#include "support/MotoServer.hpp"
#include "tests/CorvaneProvider/WriterTestSupport.hpp"

namespace corvane {
namespace {

struct Peer {
    friend void PrintTo(const Peer& peer, std::ostream* out) { *out << peer.name; }

    const char* name;
    std::function<std::string()> endpoint;
    std::string accessKey;
    std::string secret;
    std::function<void(const std::string&)> createBucket;
    std::function<void(const std::string&, const std::string&, const std::string&)> put;
    std::function<std::string(const std::string&, const std::string&)> get;
};

Peer motoPeer() {
    return {"moto",
            [] { return testing::MotoServer::shared().endpoint(); },
            testing::MotoServer::accessKeyId(),
            testing::MotoServer::secretAccessKey(),
            [](const std::string& b) { testing::MotoServer::shared().createBucket(b); },
            [](const std::string& b, const std::string& k, const std::string& v) {
                testing::MotoServer::shared().putObject(b, k, v);
            },
            [](const std::string& b, const std::string& k) {
                return testing::MotoServer::shared().getObject(b, k);
            }};
}

Peer gatewayPeer() {
    return {"gateway",
            [] { return testing::CephGateway::shared().endpoint(); },
            testing::CephGateway::accessKeyId(),
            testing::CephGateway::secretAccessKey(),
            [](const std::string& b) { testing::CephGateway::shared().createBucket(b); },
            [](const std::string& b, const std::string& k, const std::string& v) {
                testing::CephGateway::shared().putObject(b, k, v);
            },
            [](const std::string& b, const std::string& k) {
                return testing::CephGateway::shared().getObject(b, k);
            }};
}

class GatewayWriterTest : public ::testing::TestWithParam<Peer> {
  protected:
    void SetUp() override {
        static int serial = 0;  // the peers keep their buckets for the program's life
        bucket = "writer-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
        GetParam().createBucket(bucket);
        account.id = *platform::Uuid::parse(testing::kAccountId);
        account.endpoint = GetParam().endpoint();
        account.region = "us-east-1";
        account.bucket = bucket;
        account.accessKeyID = GetParam().accessKey;
        account.usePathStyle = true;
        client = std::make_shared<S3HTTPClient>(account, GetParam().secret);
        store = std::make_shared<MetadataStore>(temp.path() / (bucket + ".sqlite"));
        seams.sleeper = &sleeper;
    }

    // Builds the writer (after the test set its seams) and a poller beside it.
    void start() {
        const WriterParts parts{account,
                                client,
                                store,
                                "",
                                platform::Logger(std::string(CorvaneConstants::subsystem), "W"),
                                nullptr};
        writer = std::make_shared<S3ItemWriter>(parts, seams);
        writer->recoverPendingOps({});
        poller = ChangePoller::make(ChangePoller::Parts{
            fp::Domain{}, nullptr, client, store, std::make_shared<HealthReporter>(store, nullptr),
            "", platform::Logger(std::string(CorvaneConstants::subsystem), "Poll"), &scheduler,
            &platform::Clock::system(), nullptr, writer});
    }

    // Lists the top and the folder `prefix` into the store, as the system's listings do.
    void listed(const std::string& prefix) {
        ASSERT_TRUE(poller->pollNow());
        const std::optional<ItemRecord> folder = store->itemByKey(prefix);
        ASSERT_TRUE(folder) << prefix;
        std::vector<RemoteEntry> entries;
        for (const S3Object& object :
             client->listObjects(prefix, "/", std::nullopt, 1000).objects) {
            if (object.key != prefix) {
                entries.push_back(
                    {object.key, object.etag, object.size, object.lastModified, false});
            }
        }
        store->reconcileDirectory(folder->id, entries, true);
    }

    void put(const std::string& key, const std::string& bytes) {
        GetParam().put(bucket, key, bytes);
    }

    std::map<std::string, std::string> bucketContents() {
        std::map<std::string, std::string> contents;
        for (const S3Object& object :
             client->listObjects("", std::nullopt, std::nullopt, 1000).objects) {
            contents[object.key] = GetParam().get(bucket, object.key);
        }
        return contents;
    }

    // Renames the folder or file at `key` to `name` at the top.
    std::exception_ptr rename(const std::string& key, const std::string& name) {
        fp::ItemProperties p;
        p.itemIdentifier = fp::ItemIdentifier(store->itemByKey(key)->id);
        p.parentItemIdentifier = fp::ItemIdentifier::rootContainer();
        p.filename = name;
        try {
            writer->modifyItem(std::make_shared<fp::PlainItem>(p), {}, fp::ItemFields::filename,
                               std::nullopt, fp::Progress::make(), {});
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // Runs `action` once, when the writer passes `point` on `key`.
    void at(const std::string& point, const std::string& key, std::function<void()> action) {
        seams.checkpoint = [point, key, action, done = std::make_shared<std::atomic<bool>>(false)](
                               const std::string& reached, const std::string& on) {
            if (reached == point && on == key && !done->exchange(true)) {
                action();
            }
        };
    }

    testing::TempDir temp;
    std::string bucket;
    AccountConfig account;
    std::shared_ptr<S3HTTPClient> client;
    std::shared_ptr<MetadataStore> store;
    testing::RecordingSleeper sleeper;
    testing::ManualClock schedulerClock;
    testing::ManualScheduler scheduler{schedulerClock};
    S3ItemWriter::Seams seams;
    std::shared_ptr<S3ItemWriter> writer;
    std::shared_ptr<ChangePoller> poller;
};

// A poll of the mount while the folder's objects are copied, or a listing sent just before the
// move that saw them under both names: the move ends well ("mv" used to fail on the unique key
// while every object had moved, and the old name showed files gone from the bucket).
TEST_P(GatewayWriterTest, AFolderMoveEndsWellWhenAPollSawItsCopies) {
    for (const bool staleListing : {false, true}) {
        SCOPED_TRACE(staleListing ? "a listing sent before the move" : "a poll during the move");
        SetUp();
        for (const char* key : {"s/", "s/a.txt", "s/b.txt"}) {
            put(key, key);
        }
        at("folderCopied", "s/", [&] {
            if (!staleListing) {
                EXPECT_TRUE(poller->pollNow());
                return;
            }
            store->reconcileDirectory(
                ItemRecord::rootParent,
                {{"s/", "", 0, std::nullopt, true}, {"d/", "", 0, std::nullopt, true}}, false,
                store->currentAnchor());
        });
        start();
        listed("s/");
        const std::string folderId = store->itemByKey("s/")->id;
        const std::string childId = store->itemByKey("s/a.txt")->id;
        const std::exception_ptr error = rename("s/", "d");
        ASSERT_FALSE(error) << fp::localizedDescription(error);
        EXPECT_EQ(bucketContents(),
                  (std::map<std::string, std::string>{
                      {"d/", "s/"}, {"d/a.txt", "s/a.txt"}, {"d/b.txt", "s/b.txt"}}));
        ASSERT_TRUE(store->itemByKey("d/"));
        EXPECT_EQ(store->itemByKey("d/")->id, folderId);
        ASSERT_TRUE(store->itemByKey("d/a.txt"));
        EXPECT_EQ(store->itemByKey("d/a.txt")->id, childId);
        EXPECT_FALSE(store->itemByKey("s/"));
        EXPECT_FALSE(store->itemByKey("s/a.txt"));
        EXPECT_TRUE(store->allPendingOps().empty());
    }
}

// Another writer's object put at the folder's new name after the move looked there, and a save
// at an old key after its copy: the gateway would replace the one and delete the other, but the
// writer looks at each key first.
TEST_P(GatewayWriterTest, AFolderMoveKeepsWhatAnotherWriterPutAtEitherName) {
    for (const bool atTarget : {true, false}) {
        SCOPED_TRACE(atTarget ? "put at the new name" : "saved at the old name");
        SetUp();
        for (const char* key : {"s/", "s/a.txt", "s/b.txt"}) {
            put(key, key);
        }
        if (atTarget) {
            at("folderTargetLooked", "d/", [&] { put("d/a.txt", "theirs"); });
        } else {
            at("folderObjectCopied", "s/a.txt", [&] { put("s/a.txt", "saved"); });
        }
        start();
        listed("s/");
        const std::exception_ptr error = rename("s/", "d");
        ASSERT_FALSE(error) << fp::localizedDescription(error);
        const std::map<std::string, std::string> expected =
            atTarget ? std::map<std::string, std::string>{{"d/", "s/"},
                                                          {"d/a.txt", "theirs"},
                                                          {"d/b.txt", "s/b.txt"},
                                                          {"s/a.txt", "s/a.txt"}}
                     : std::map<std::string, std::string>{{"d/", "s/"},
                                                          {"d/a.txt", "s/a.txt"},
                                                          {"d/b.txt", "s/b.txt"},
                                                          {"s/a.txt", "saved"}};
        EXPECT_EQ(bucketContents(), expected);
        EXPECT_TRUE(store->allPendingOps().empty());
    }
}

// A file saved elsewhere since the mount listed it is not removed: the gateway would remove it
// whatever its If-Match said.
TEST_P(GatewayWriterTest, ARemovalKeepsASaveMadeElsewhereSince) {
    put("a.txt", "v1");
    start();
    ASSERT_TRUE(poller->pollNow());
    put("a.txt", "v2");
    const std::string id = store->itemByKey("a.txt")->id;
    EXPECT_THROW(writer->deleteItem(fp::ItemIdentifier(id), {}, fp::DeleteItemOptions::none, {}),
                 fp::FileProviderError);
    EXPECT_EQ(bucketContents(), (std::map<std::string, std::string>{{"a.txt", "v2"}}));
}

INSTANTIATE_TEST_SUITE_P(Peers, GatewayWriterTest, ::testing::Values(motoPeer(), gatewayPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
