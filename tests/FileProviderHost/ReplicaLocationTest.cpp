/*
 * Tests settleReplicaLocation, which compares the bucket location recorded for the replica with
 * the account's. It either keeps the replica and metadata store or starts both afresh. fillFrom
 * seeds an old item in both databases and one finished transfer, so each test can check what
 * survives. Changing only the region or the path style, or spelling the same endpoint another way,
 * keeps everything. Changing the bucket, prefix or endpoint wipes the item and the transfer rows,
 * and keeps the old replica aside only when it holds files not yet uploaded.
 */
#include "FileProviderHost/ReplicaLocation.hpp"

#include <gtest/gtest.h>

#include "FileProviderHost/Replica.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "support/TempDir.hpp"

namespace corvane::testing {
namespace {

// Each call draws a fresh random id; the tests vary only the bucket, prefix and endpoint on top of
// it.
AccountConfig account(const std::string& bucket, const std::string& prefix = {}) {
    AccountConfig config;
    config.id = platform::Uuid::random();
    config.displayName = "Work";
    config.endpoint = "http://127.0.0.1:9000";
    config.region = "us-east-1";
    config.bucket = bucket;
    config.prefix = prefix;
    config.accessKeyID = "AKID";
    return config;
}

class ReplicaLocationTest : public ::testing::Test {
  protected:
    // The replica lives under state(), which is the folder settleReplicaLocation is given.
    std::filesystem::path replicaFolder() const { return state() / "replica"; }
    std::filesystem::path state() const { return temp_.path() / "state"; }
    std::filesystem::path metadata() const { return temp_.path() / "metadata.sqlite"; }
    // A remote file listed from the old bucket, known to both databases, and optionally one
    // written here and not yet uploaded.
    void fillFrom(const AccountConfig& config, bool withDraft) {
        // The first settle on empty state records the account's location and must not count as
        // starting afresh.
        EXPECT_FALSE(host::settleReplicaLocation(state(), metadata(), config).startedFresh);
        // The replica and store opened here are closed when this function returns, before the test
        // settles again.
        host::Replica replica(replicaFolder());
        fp::ItemProperties item;
        item.itemIdentifier = fp::ItemIdentifier("old-item");
        item.filename = "old.txt";
        item.contentType = fp::ContentType::data();
        item.itemVersion = fp::ItemVersion{{1}, {2}};
        ASSERT_TRUE(replica.apply(item));
        if (withDraft) {
            // The draft is a local-only file, which is what makes a move keep the old replica
            // aside.
            ASSERT_TRUE(
                replica.insertLocal(host::kRootInode, "draft.txt", false, platform::Date(1)));
        }
        MetadataStore store(metadata());
        // A transfer started and finished gives exactly one row in recentTransfers.
        store.upsertTransfer(TransferRecord::start(
            "T1", "old.txt", TransferRecord::Direction::upload, 3, platform::Clock::system()));
        store.finishTransfer("T1", 3, std::nullopt);
        // The key "old.txt" is what metadataKnowsOldItem looks up.
        store.createLocalItem(ItemRecord::rootParent, "old.txt", "old.txt", "etag", 3, std::nullopt,
                              false);
    }
    bool replicaKnowsOldItem() {
        // Each check opens and closes its own Replica, so nothing is left holding the folder when
        // the next settle runs.
        host::Replica replica(replicaFolder());
        return replica.child(host::kRootInode, "old.txt").has_value();
    }
    bool metadataKnowsOldItem() {
        MetadataStore store(metadata());
        return store.itemByKey("old.txt").has_value();
    }
    // The panel's rows of the old place's transfers.
    std::size_t oldTransferRows() {
        MetadataStore store(metadata());
        // Counts the rows the panel would show at the current time.
        return store.recentTransfers(10, 120, 600, 3600, platform::Date::now()).size();
    }

    TempDir temp_;
};

TEST_F(ReplicaLocationTest, TheSamePlaceKeepsEverything) {
    const auto old = account("old");
    fillFrom(old, true);
    auto same = old;
    // Region and path style change how requests are sent, not which bucket the items come from, so
    // nothing is reset.
    same.region = "eu-central-1";  // not where the items come from
    same.usePathStyle = true;
    const auto check = host::settleReplicaLocation(state(), metadata(), same);
    EXPECT_FALSE(check.startedFresh);
    EXPECT_TRUE(replicaKnowsOldItem());
    EXPECT_TRUE(metadataKnowsOldItem());
    EXPECT_EQ(oldTransferRows(), 1u);
}

// A "/" added after the address, or the host written in capitals, names the same server: the
// folder's local copies and transfer list stay.
TEST_F(ReplicaLocationTest, AnotherSpellingOfTheSameServerKeepsEverything) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"a slash added", "http://127.0.0.1:9000", "http://127.0.0.1:9000/"},
        {"a slash removed", "http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
        {"the host in capitals", "https://s3.example.test", "https://S3.Example.test/"},
        {"the scheme's own port", "https://s3.example.test:443", "https://s3.example.test"},
    };
    for (const auto& testCase : cases) {
        // The four cases cover a trailing slash added or removed, capitals in the host, and the
        // scheme's default port written out.
        SCOPED_TRACE(testCase.name);
        // Each case starts from an empty folder so state from the previous case cannot leak into
        // it.
        std::filesystem::remove_all(temp_.path());
        std::filesystem::create_directories(temp_.path());
        auto old = account("old");
        old.endpoint = testCase.before;
        fillFrom(old, true);
        auto same = old;
        same.endpoint = testCase.after;
        // The comparison itself must call both spellings the same before the settle is checked.
        EXPECT_TRUE(host::sameBucketLocation(old, same));
        EXPECT_FALSE(host::settleReplicaLocation(state(), metadata(), same).startedFresh);
        EXPECT_TRUE(replicaKnowsOldItem());
        EXPECT_EQ(oldTransferRows(), 1u);
    }
    auto other = account("old");
    auto otherPort = other;
    // Only the port differs here (9000 versus 9001), and that names another server.
    otherPort.endpoint = "http://127.0.0.1:9001/";
    EXPECT_FALSE(host::sameBucketLocation(other, otherPort));
}

// The bucket changed while a file waited for its upload: the folder kept listing the old
// bucket's files, and the waiting file went up into the new bucket.
TEST_F(ReplicaLocationTest, AnotherPlaceStartsAfreshAndNeverCarriesChangesAcross) {
    struct Case {
        const char* name;
        AccountConfig moved;
        bool withDraft;
    };
    // The old place has the prefix "team/", so a case can change the prefix alone while keeping
    // the bucket "old".
    const auto old = account("old", "team/");
    auto otherEndpoint = old;
    otherEndpoint.endpoint = "http://127.0.0.1:9001";
    const std::vector<Case> cases = {
        {"bucket, nothing pending", account("new", "team/"), false},
        {"prefix, nothing pending", account("old", "other/"), false},
        {"endpoint, nothing pending", otherEndpoint, false},
        {"bucket, a draft pending", account("new", "team/"), true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::filesystem::remove_all(temp_.path());
        std::filesystem::create_directories(temp_.path());
        // Every case starts from the same old account; only the draft flag differs.
        fillFrom(old, testCase.withDraft);

        const auto check = host::settleReplicaLocation(state(), metadata(), testCase.moved);
        // Any change of bucket, prefix or endpoint starts afresh, whether or not a draft was
        // pending.
        EXPECT_TRUE(check.startedFresh);
        EXPECT_FALSE(replicaKnowsOldItem());
        EXPECT_FALSE(metadataKnowsOldItem());
        // The panel no longer lists the old bucket's transfers under the account.
        EXPECT_EQ(oldTransferRows(), 0u);
        {
            host::Replica fresh(replicaFolder());
            // The fresh replica has no waiting files and already records the new location, so
            // nothing from the old bucket is uploaded to the new one.
            EXPECT_EQ(fresh.pendingFileCount(), 0);
            EXPECT_EQ(fresh.bucketLocation(), host::bucketLocationOf(testCase.moved));
        }
        if (testCase.withDraft) {
            // Kept whole beside the new replica, never served.
            ASSERT_TRUE(check.keptReplica);
            // One kept file, the draft; the kept replica still records the old location.
            EXPECT_EQ(check.keptFiles, 1);
            host::Replica kept(*check.keptReplica);
            EXPECT_TRUE(kept.child(host::kRootInode, "draft.txt").has_value());
            EXPECT_EQ(kept.bucketLocation(), host::bucketLocationOf(old));
        } else {
            EXPECT_FALSE(check.keptReplica);
        }
        // Started again with the same account: nothing more happens.
        EXPECT_FALSE(host::settleReplicaLocation(state(), metadata(), testCase.moved).startedFresh);
    }
}

}  // namespace
}  // namespace corvane::testing
