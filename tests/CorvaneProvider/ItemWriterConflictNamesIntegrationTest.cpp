// Two mounts of one bucket, each with its own writer and database, both keeping their bytes
// beside a file someone else saved, in the same second (one fixed clock): their conflicted
// copies never share a name, so neither replaces the other, on a service that checks
// If-None-Match (moto) and on one that ignores it (s3rver); and a name taken all the same leads
// to the next one instead of failing the save.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "CorvaneProvider/ProviderItem.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "support/MotoServer.hpp"
#include "support/S3rverServer.hpp"
#include "tests/CorvaneProvider/WriterTestSupport.hpp"

namespace corvane {
namespace {

// A bucket on one of the peers, and what the tests need of it.
struct Peer {
    std::string name;
    std::string endpoint;
    std::string accessKey;
    std::string secret;
    std::string region;
    std::function<void(const std::string& key, const std::string& bytes)> put;
    std::function<std::string(const std::string& key)> get;
};

Peer motoBucket(const std::string& bucket) {
    auto& moto = testing::MotoServer::shared();
    moto.reset();
    moto.createBucket(bucket);
    return {"moto, which checks If-None-Match",
            moto.endpoint(),
            testing::MotoServer::accessKeyId(),
            testing::MotoServer::secretAccessKey(),
            testing::MotoServer::region(),
            [&moto, bucket](const std::string& key, const std::string& bytes) {
                moto.putObject(bucket, key, bytes);
            },
            [&moto, bucket](const std::string& key) { return moto.getObject(bucket, key); }};
}

Peer s3rverBucket(const std::string& bucket) {
    auto& s3rver = testing::S3rverServer::shared();
    s3rver.createBucket(bucket);
    return {"s3rver, which ignores it",
            s3rver.endpoint(),
            testing::S3rverServer::accessKeyId(),
            testing::S3rverServer::secretAccessKey(),
            testing::S3rverServer::region(),
            [&s3rver, bucket](const std::string& key, const std::string& bytes) {
                s3rver.putObject(bucket, key, bytes);
            },
            [&s3rver, bucket](const std::string& key) { return s3rver.getObject(bucket, key); }};
}

// One mount: its database, its writer, and the file's row as it last listed it.
class Mount {
  public:
    Mount(const Peer& peer, const std::string& bucket, const std::filesystem::path& folder,
          S3ItemWriter::Seams seams)
        : folder_(folder) {
        std::filesystem::create_directories(folder);
        account_.id = *platform::Uuid::parse(testing::kAccountId);
        account_.endpoint = peer.endpoint;
        account_.region = peer.region;
        account_.bucket = bucket;
        account_.accessKeyID = peer.accessKey;
        account_.usePathStyle = true;
        client_ = std::make_shared<S3HTTPClient>(account_, peer.secret);
        store_ = std::make_shared<MetadataStore>(folder / "db.sqlite");
        const WriterParts parts{account_,
                                client_,
                                store_,
                                "",
                                platform::Logger(std::string(CorvaneConstants::subsystem), "Mount"),
                                nullptr};
        writer_ = std::make_shared<S3ItemWriter>(parts, std::move(seams));
        writer_->recoverPendingOps({});
    }

    // Lists the top of the bucket as a listing of the mount does.
    void list() {
        std::vector<RemoteEntry> entries;
        for (const S3Object& object : client_->listObjects("", "/", std::nullopt, 1000).objects) {
            entries.push_back({object.key, object.etag, object.size, object.lastModified, false});
        }
        store_->reconcileDirectory(ItemRecord::rootParent, entries, true);
    }

    // Saves `bytes` over `key` from the version the mount last listed.
    ItemWriter::ModifyOutcome save(const std::string& key, const std::string& bytes) {
        const auto item = std::make_shared<ProviderItem>(*store_->itemByKey(key));
        const std::filesystem::path contents = folder_ / ("save-" + std::to_string(++saves_));
        platform::writeFileAtomically(contents, bytes);
        return writer_->modifyItem(item, *item->itemVersion(), fp::ItemFields::contents, contents,
                                   fp::Progress::make(), {});
    }

    S3HTTPClient& client() { return *client_; }
    const S3ItemWriter& writer() const { return *writer_; }

  private:
    std::filesystem::path folder_;
    AccountConfig account_;
    std::shared_ptr<S3HTTPClient> client_;
    std::shared_ptr<MetadataStore> store_;
    std::shared_ptr<S3ItemWriter> writer_;
    int saves_ = 0;
};

class ConflictNamesTest : public ::testing::Test {
  protected:
    // Seams for one mount: the shared fixed clock, and `mark` (empty: the writer's own choice).
    S3ItemWriter::Seams seamsWith(const std::string& mark) {
        S3ItemWriter::Seams seams;
        seams.sleeper = &sleeper;
        seams.clock = &wallClock;
        seams.conflictMark = mark;
        return seams;
    }

    // Every object of the bucket with its bytes.
    std::map<std::string, std::string> contents(Mount& mount, const Peer& peer) {
        std::map<std::string, std::string> all;
        for (const S3Object& object :
             mount.client().listObjects("", std::nullopt, std::nullopt, 1000).objects) {
            all[object.key] = peer.get(object.key);
        }
        return all;
    }

    testing::TempDir temp;
    testing::RecordingSleeper sleeper;
    testing::ManualClock wallClock;
};

bool conflicted(const ItemWriter::ModifyOutcome& outcome) {
    return std::holds_alternative<ItemWriter::Conflicted>(outcome);
}

// Both mounts keep their bytes beside a save made elsewhere; the second decides on its copy's
// name after the first looked at the same name and before the first wrote there. Each copy
// stays, under a name of its own mount. Two mounts that chose one mark (one in 16 million)
// meet on the name where the service checks the condition: the refusal leads to the next name.
TEST_F(ConflictNamesTest, TwoMountsCopyingOneFileInOneSecondKeepBothCopies) {
    const struct {
        const char* name;
        bool s3rver;
        std::string markA;
        std::string markB;
    } cases[] = {
        {"moto, marks of their own", false, "", ""},
        {"s3rver, marks of their own", true, "", ""},
        {"moto, one mark by chance", false, "c0ffee", "c0ffee"},
    };
    static int run = 0;  // s3rver keeps its buckets for the life of the program
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bucket = "conflict-names-" + std::to_string(++run);
        const Peer peer = c.s3rver ? s3rverBucket(bucket) : motoBucket(bucket);
        peer.put("doc.txt", "base");

        std::unique_ptr<Mount> second;
        std::atomic<bool> interleaved = false;
        S3ItemWriter::Seams firstSeams = seamsWith(c.markA);
        firstSeams.checkpoint = [&](const std::string& point, const std::string&) {
            if (point == "conflictCopyLooked" && !interleaved.exchange(true)) {
                EXPECT_TRUE(conflicted(second->save("doc.txt", "second's bytes")));
            }
        };
        const std::string run_folder = std::to_string(run);
        Mount first(peer, bucket, temp.path() / run_folder / "first", firstSeams);
        second = std::make_unique<Mount>(peer, bucket, temp.path() / run_folder / "second",
                                         seamsWith(c.markB));
        first.list();
        second->list();
        peer.put("doc.txt", "theirs");

        ItemWriter::ModifyOutcome outcome;
        ASSERT_NO_THROW(outcome = first.save("doc.txt", "first's bytes"));
        EXPECT_TRUE(conflicted(outcome));
        ASSERT_TRUE(interleaved);

        std::map<std::string, std::string> copies = contents(first, peer);
        EXPECT_EQ(copies["doc.txt"], "theirs");
        copies.erase("doc.txt");
        std::multiset<std::string> kept;
        for (const auto& [key, bytes] : copies) {
            EXPECT_TRUE(key.starts_with("doc (conflicted copy ")) << key;
            kept.insert(bytes);
        }
        EXPECT_EQ(kept, (std::multiset<std::string>{"first's bytes", "second's bytes"}));
    }
}

// A writer left to choose its mark takes one of its own, which its copies' names carry.
TEST_F(ConflictNamesTest, EachWriterChoosesAMarkOfItsOwn) {
    const Peer peer = motoBucket("conflict-marks");
    Mount first(peer, "conflict-marks", temp.path() / "first", seamsWith(""));
    Mount second(peer, "conflict-marks", temp.path() / "second", seamsWith(""));
    const std::string mark = first.writer().conflictMark();
    EXPECT_EQ(mark.size(), 6u);
    EXPECT_EQ(mark.find_first_not_of("0123456789abcdef"), std::string::npos) << mark;
    EXPECT_NE(mark, second.writer().conflictMark());
    EXPECT_NE(S3ItemWriter::conflictFilename("doc.txt", wallClock.wallNow(), mark).find(mark),
              std::string::npos);
}

}  // namespace
}  // namespace corvane
