// The writer's conditional writes against a scripted bucket that honours, ignores or refuses
// the conditions: when a creation may skip its look, what a write refused on its condition
// leaves in the transfer list, and a save the server refuses every time.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <variant>

#include "CorvaneProvider/TransferReporter.hpp"
#include "S3Client/SigV4Signer.hpp"
#include "S3Client/detail/Digest.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "support/CountingNotificationPoster.hpp"
#include "support/FaultServer.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualScheduler.hpp"
#include "tests/CorvaneProvider/WriterTestSupport.hpp"

namespace corvane {
namespace {

using testing::CapturedRequest;
using testing::FaultReply;

std::string md5Hex(std::string_view bytes) {
    const std::string raw = detail::digest(detail::DigestAlgorithm::md5, bytes);
    return sigv4::hexEncode(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// A bucket behind the fault server, with one behaviour for write conditions. Keys longer than
// a mount can show (the writer's probe) are logged as "probe".
class ModelBucket {
  public:
    enum class Conditions { honoured, ignored, refused };

    explicit ModelBucket(Conditions conditions) : conditions_(conditions) {}

    struct Object {
        std::string etag;
        std::string body;
    };

    FaultReply answer(const CapturedRequest& request) {
        std::lock_guard lock(mutex_);
        const std::string key = keyOf(request);
        const std::string query = request.query();
        log_.push_back(request.method + " " + (key.size() > 255 ? "probe" : key));
        const bool conditional = request.header("If-Match") || request.header("If-None-Match");
        if (conditional && conditions_ == Conditions::refused) {
            return FaultReply::errorDocument(501, "NotImplemented", "not implemented");
        }
        const auto found = objects_.find(key);
        if (request.method == "HEAD") {
            if (found == objects_.end()) {
                return FaultReply::respond(404);
            }
            return FaultReply::respond(
                200, "",
                {{"ETag", "\"" + found->second.etag + "\""},
                 {"Content-Length", std::to_string(found->second.body.size())}});
        }
        if (request.method == "POST" && query.rfind("uploads", 0) == 0) {
            return FaultReply::respond(200,
                                       "<InitiateMultipartUploadResult><UploadId>U</UploadId>"
                                       "</InitiateMultipartUploadResult>");
        }
        if (request.method == "PUT" && query.find("partNumber=") != std::string::npos) {
            parts_ += request.body;
            return FaultReply::respond(200, "", {{"ETag", "\"p\""}});
        }
        if (request.method == "PUT" || request.method == "POST") {
            if (conditions_ == Conditions::honoured) {
                const auto ifMatch = request.header("If-Match");
                const bool refused = (request.header("If-None-Match") && found != objects_.end()) ||
                                     (ifMatch && (found == objects_.end() ||
                                                  *ifMatch != "\"" + found->second.etag + "\"")) ||
                                     (refuseSaves && found != objects_.end());
                if (refused) {
                    ++refusals_;
                    return FaultReply::errorDocument(412, "PreconditionFailed", "no");
                }
            }
            const bool multipart = request.method == "POST";
            const std::string body = multipart ? parts_ : request.body;
            const std::string etag = multipart ? "whole-" + md5Hex(body) : md5Hex(body);
            objects_[key] = Object{etag, body};
            parts_.clear();
            if (multipart) {
                return FaultReply::respond(200, "<CompleteMultipartUploadResult><ETag>\"" + etag +
                                                    "\"</ETag></CompleteMultipartUploadResult>");
            }
            return FaultReply::respond(200, "", {{"ETag", "\"" + etag + "\""}});
        }
        if (request.method == "DELETE") {
            objects_.erase(key);
            return FaultReply::respond(204);
        }
        return FaultReply::respond(500);
    }

    void put(const std::string& key, const std::string& body) {
        std::lock_guard lock(mutex_);
        objects_[key] = Object{md5Hex(body), body};
    }
    std::map<std::string, Object> objects() const {
        std::lock_guard lock(mutex_);
        return objects_;
    }
    // The requests on `key` ("probe" for the probe's), each as its method.
    std::vector<std::string> requestsOn(const std::string& key) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> methods;
        for (const std::string& line : log_) {
            if (line.substr(line.find(' ') + 1) == key) {
                methods.push_back(line.substr(0, line.find(' ')));
            }
        }
        return methods;
    }
    int refusals() const {
        std::lock_guard lock(mutex_);
        return refusals_;
    }

    // Every write over an existing object is refused, whatever it carries: a 412 to If-Match
    // over the very ETag sent only makes the client send the save again bare and then without
    // the condition, which this server refuses too.
    bool refuseSaves = false;

  private:
    static std::string keyOf(const CapturedRequest& request) {
        return sigv4::percentDecode(request.path().substr(std::string("/bucket/").size()));
    }

    const Conditions conditions_;
    mutable std::mutex mutex_;
    std::map<std::string, Object> objects_;
    std::string parts_;
    std::vector<std::string> log_;
    int refusals_ = 0;
};

class ItemWriterConditionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        account.id = *platform::Uuid::parse(testing::kAccountId);
        account.endpoint = server.endpoint();
        account.region = "us-east-1";
        account.bucket = "bucket";
        account.accessKeyID = "key";
        account.usePathStyle = true;
        store = std::make_shared<MetadataStore>(temp.path() / "db.sqlite");
        reporter = TransferReporter::make(
            store, std::make_shared<testing::CountingNotificationPoster>(), scheduler, clock);
    }

    void serve(ModelBucket& bucket) {
        server.setHandler(
            [&bucket](const CapturedRequest& request) { return bucket.answer(request); });
    }

    std::shared_ptr<S3ItemWriter> buildWriter(
        std::int64_t multipartThreshold = S3ItemWriter::multipartThreshold) {
        const WriterParts parts{
            account,
            std::make_shared<S3HTTPClient>(account, "secret"),
            store,
            "",
            platform::Logger(std::string(CorvaneConstants::subsystem), "Provider"),
            reporter};
        S3ItemWriter::Seams seams;
        seams.sleeper = &sleeper;
        seams.multipartThreshold = multipartThreshold;
        seams.partSize = multipartThreshold;
        seams.checkpoint = checkpoint;
        auto writer = std::make_shared<S3ItemWriter>(parts, seams);
        writer->recoverPendingOps({});
        return writer;
    }

    std::shared_ptr<const fp::Item> create(S3ItemWriter& writer, const std::string& name,
                                           const std::string& bytes) {
        const auto contents = temp.path() / ("local-" + name);
        platform::writeFileAtomically(contents, bytes);
        fp::ItemProperties p;
        p.parentItemIdentifier = fp::ItemIdentifier::rootContainer();
        p.filename = name;
        return writer.createItem(std::make_shared<fp::PlainItem>(p), fp::ItemFields::filename,
                                 contents, fp::CreateItemOptions::none, fp::Progress::make(), {});
    }

    std::vector<TransferRecord> failedTransfers() {
        std::vector<TransferRecord> failed;
        for (const TransferRecord& row :
             store->recentTransfers(100, 1e9, 1e9, 1e9, clock.wallNow())) {
            if (row.state == TransferRecord::State::failed) {
                failed.push_back(row);
            }
        }
        return failed;
    }

    testing::FaultServer server;
    testing::TempDir temp;
    testing::RecordingSleeper sleeper;
    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    AccountConfig account;
    std::shared_ptr<MetadataStore> store;
    std::shared_ptr<TransferReporter> reporter;
    std::function<void(const std::string&, const std::string&)> checkpoint;
};

using Strings = std::vector<std::string>;

// The look before a creation goes only where the probe proved that the server refuses a PUT
// onto a taken name; the probe runs once, and an upload in parts keeps its look.
TEST_F(ItemWriterConditionsTest, ACreationSkipsItsLookOnlyWhereTheServerProvedItChecks) {
    using Conditions = ModelBucket::Conditions;
    const std::string small = "small file";
    const std::string large(2500, 'L');
    const struct {
        const char* name;
        Conditions conditions;
        const std::string& bytes;
        Strings onKey;
        Strings probe;
    } cases[] = {
        {"honoured", Conditions::honoured, small, {"PUT", "HEAD"}, {"PUT", "PUT", "DELETE"}},
        {"ignored", Conditions::ignored, small, {"HEAD", "PUT", "HEAD"}, {"PUT", "PUT", "DELETE"}},
        // The refused probe writes nothing: nothing to delete. The creation pays no refusal.
        {"refused", Conditions::refused, small, {"HEAD", "PUT", "HEAD"}, {"PUT"}},
        {"honoured, in parts",
         Conditions::honoured,
         large,
         {"HEAD", "POST", "PUT", "PUT", "PUT", "POST", "HEAD"},
         {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ModelBucket bucket(each.conditions);
        serve(bucket);
        const auto writer = buildWriter(1000);
        for (const std::string name : {"first.txt", "second.txt"}) {
            SCOPED_TRACE(name);
            ASSERT_NO_THROW(create(*writer, name, each.bytes));
            EXPECT_EQ(bucket.requestsOn(name), each.onKey);
            ASSERT_EQ(bucket.objects().count(name), 1u);
            EXPECT_EQ(bucket.objects().at(name).body, each.bytes);
        }
        EXPECT_EQ(bucket.requestsOn("probe"), each.probe);
        EXPECT_EQ(bucket.objects().size(), 2u);
    }
}

// A name taken by another writer meets the condition where the look was skipped: the other
// file stays and the new bytes go beside it, or, when they are the very bytes there (this
// creation's own earlier attempt), the file is simply recorded. The refused write is no failed
// transfer: the creation succeeded.
TEST_F(ItemWriterConditionsTest, ATakenNameStillEndsAsAConflictedCopyWithoutTheLook) {
    const struct {
        const char* name;
        std::string there;
        bool copy;
    } cases[] = {
        {"other bytes", "theirs", true},
        {"the same bytes", "mine", false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        store->clearFinishedTransfers();
        ModelBucket bucket(ModelBucket::Conditions::honoured);
        serve(bucket);
        const auto writer = buildWriter();
        ASSERT_NO_THROW(create(*writer, "warmup.txt", "w"));  // the probe runs here
        bucket.put("a.txt", each.there);
        const auto item = create(*writer, "a.txt", "mine");
        const Strings onKey = bucket.requestsOn("a.txt");
        ASSERT_FALSE(onKey.empty());
        EXPECT_EQ(onKey.front(), "PUT");
        EXPECT_EQ(bucket.objects().at("a.txt").body, each.there);
        const std::string copyKey = item->filename();
        EXPECT_EQ(copyKey.find("a (conflicted copy ") == 0, each.copy) << copyKey;
        EXPECT_EQ(bucket.objects().at(copyKey).body, "mine");
        EXPECT_EQ(bucket.objects().size(), each.copy ? 3u : 2u);
        EXPECT_TRUE(failedTransfers().empty());
        EXPECT_TRUE(store->allPendingOps().empty());
    }
}

// Another writer's save lands between a save's look and its write: the server refuses the
// write, the save decides again and keeps the local bytes as a conflicted copy. Its refused
// attempt must not stay in the transfer list as a failure.
TEST_F(ItemWriterConditionsTest, ASaveRefusedThenSettledLeavesNoFailedTransfer) {
    ModelBucket bucket(ModelBucket::Conditions::honoured);
    serve(bucket);
    bucket.put("doc.txt", "base");
    store->reconcileDirectory(ItemRecord::rootParent,
                              {RemoteEntry{"doc.txt", md5Hex("base"), 4, std::nullopt, false}},
                              false);
    const ItemRecord before = *store->itemByKey("doc.txt");
    const auto contents = temp.path() / "saved";
    platform::writeFileAtomically(contents, "mine");
    int looks = 0;
    checkpoint = [&](const std::string& point, const std::string& key) {
        if (point == "saveLooked" && key == "doc.txt" && ++looks == 1) {
            bucket.put("doc.txt", "theirs");
        }
    };
    const auto writer = buildWriter();
    fp::ItemProperties p;
    p.itemIdentifier = fp::ItemIdentifier(before.id);
    p.filename = "doc.txt";
    const auto outcome =
        writer->modifyItem(std::make_shared<fp::PlainItem>(p), itemVersionFor(before),
                           fp::ItemFields::contents, contents, fp::Progress::make(), {});
    EXPECT_TRUE(std::holds_alternative<ItemWriter::Conflicted>(outcome));
    EXPECT_EQ(bucket.refusals(), 1);
    EXPECT_EQ(bucket.objects().at("doc.txt").body, "theirs");
    EXPECT_TRUE(failedTransfers().empty());
    EXPECT_TRUE(store->allPendingOps().empty());
}

// A server that refuses every save of a file (412 each time, the object unchanged) must not
// keep the save sending the whole file again and again while later writes to the file wait:
// after a few passes it fails with the refusal, which the transfer list shows and the host
// tries again later, and nothing changed meanwhile. The bound here only keeps a broken writer
// from running forever.
TEST_F(ItemWriterConditionsTest, ASaveTheServerAlwaysRefusesFailsAfterAFewPasses) {
    ModelBucket bucket(ModelBucket::Conditions::honoured);
    bucket.refuseSaves = true;
    bucket.put("doc.txt", "base");
    store->reconcileDirectory(ItemRecord::rootParent,
                              {RemoteEntry{"doc.txt", md5Hex("base"), 4, std::nullopt, false}},
                              false);
    const ItemRecord before = *store->itemByKey("doc.txt");
    std::stop_source runaway;
    server.setHandler([&](const CapturedRequest& request) {
        if (bucket.refusals() >= 50) {
            runaway.request_stop();
        }
        return bucket.answer(request);
    });
    const auto contents = temp.path() / "saved";
    platform::writeFileAtomically(contents, "mine");
    fp::ItemProperties p;
    p.itemIdentifier = fp::ItemIdentifier(before.id);
    p.filename = "doc.txt";
    try {
        buildWriter()->modifyItem(std::make_shared<fp::PlainItem>(p), itemVersionFor(before),
                                  fp::ItemFields::contents, contents, fp::Progress::make(),
                                  runaway.get_token());
        ADD_FAILURE() << "the save succeeded";
    } catch (const S3Error& error) {
        EXPECT_EQ(error.statusCode, 412);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "ended by " << error.what();
    }
    EXPECT_LT(bucket.refusals(), 50);
    EXPECT_EQ(bucket.objects().at("doc.txt").body, "base");
    EXPECT_EQ(*store->itemById(before.id), before);
    EXPECT_TRUE(store->allPendingOps().empty());
    const std::vector<TransferRecord> failed = failedTransfers();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].filename, "doc.txt");
}

}  // namespace
}  // namespace corvane
