// The writer where a peer must answer on demand (the fault server): a file move whose source
// changed since the last listing, and an upload whose read-back disagrees.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <variant>

#include "CorvaneProvider/TransferReporter.hpp"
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

// Each test gets its own fault server, temporary folder and store. The handler a test installs
// decides every reply the writer sees, and the writer is built only after that.
class ItemWriterFaultTest : public ::testing::Test {
  protected:
    // Path-style addressing puts the bucket in the path, so every request path starts with
    // "/bucket/". The handlers match on this prefix and keyOf strips it.
    void SetUp() override {
        account.id = *platform::Uuid::parse(testing::kAccountId);
        account.endpoint = server.endpoint();
        account.region = "us-east-1";
        account.bucket = "bucket";
        account.accessKeyID = "key";
        account.usePathStyle = true;
        store = std::make_shared<MetadataStore>(temp.path() / "db.sqlite");
    }

    // Each call builds a new writer over the fixture's store, using the account as it is at that
    // moment; the listing test changes account.endpoint before calling it. There is no reporter by
    // default, so transfer rows reach the store only when a test passes one.
    std::shared_ptr<S3ItemWriter> buildWriter(
        std::shared_ptr<TransferReporter> reporter = {},
        std::int64_t multipartThreshold = S3ItemWriter::multipartThreshold) {
        const WriterParts parts{
            account,
            std::make_shared<S3HTTPClient>(account, "secret"),
            store,
            "",
            platform::Logger(std::string(CorvaneConstants::subsystem), "Provider"),
            std::move(reporter)};
        S3ItemWriter::Seams seams;
        seams.sleeper = &sleeper;
        // A test lowers the threshold so a small file takes the multipart path. With 1000, the
        // 2500-byte file of the large-save test is above it, and the part size follows the same
        // value.
        seams.multipartThreshold = multipartThreshold;
        seams.partSize = multipartThreshold;
        auto writer = std::make_shared<S3ItemWriter>(parts, seams);
        writer->recoverPendingOps({});
        return writer;
    }

    // Records a file at the top as if a listing had just seen it with this ETag and size. Returns
    // the row as stored, which later assertions compare whole against the row after the operation.
    ItemRecord seedFile(const std::string& key, const std::string& etag, std::int64_t size) {
        store->reconcileDirectory(ItemRecord::rootParent,
                                  {RemoteEntry{key, etag, size, std::nullopt, false}}, false);
        return *store->itemByKey(key);
    }

    testing::FaultServer server;
    testing::TempDir temp;
    testing::RecordingSleeper sleeper;
    AccountConfig account;
    std::shared_ptr<MetadataStore> store;
};

// A request path's key, its percent escapes decoded.
std::string keyOf(const CapturedRequest& request) {
    // Each "%XY" becomes the byte with hex value XY, so "doc%20x" gives "doc x". A '%' without two
    // characters after it is kept as it is. This lets the large-save handler find the conflicted
    // copy's key, whose spaces and parentheses may arrive escaped.
    const std::string path = request.path().substr(std::string("/bucket/").size());
    std::string key;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            key += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            key += path[i];
        }
    }
    return key;
}

// A CopyObject success body, with the ETag in quotes as services send it.
std::string copyResult(const std::string& etag) {
    return "<CopyObjectResult><ETag>\"" + etag + "\"</ETag></CopyObjectResult>";
}

// The source was replaced elsewhere since the last listing: copying it blindly and keeping the
// row's content version would hide that change, and the next save would overwrite it.
TEST_F(ItemWriterFaultTest, AMoveOfAChangedSourceRecordsTheChangeAsRemote) {
    const ItemRecord before = seedFile("a.txt", "e1", 3);
    // The copy to b.txt succeeds only when it is conditioned on "e2", the ETag the HEAD of a.txt
    // reports now, not the row's "e1"; any other condition gets a 412. Any other HEAD answers 404,
    // so the new name reads as free, and a DELETE of the old key succeeds.
    server.setHandler([](const CapturedRequest& request) {
        const auto ifMatch = request.header("x-amz-copy-source-if-match");
        if (request.method == "PUT" && request.path() == "/bucket/b.txt") {
            if (ifMatch == "\"e2\"") {
                return FaultReply::respond(200, copyResult("e3"));
            }
            return FaultReply::errorDocument(412, "PreconditionFailed", "no");
        }
        if (request.method == "HEAD" && request.path() == "/bucket/a.txt") {
            return FaultReply::respond(200, "", {{"ETag", "\"e2\""}, {"Content-Length", "5"}});
        }
        if (request.method == "HEAD") {
            return FaultReply::respond(404);
        }
        if (request.method == "DELETE") {
            return FaultReply::respond(204);
        }
        return FaultReply::respond(500);
    });
    fp::ItemProperties p;
    p.itemIdentifier = fp::ItemIdentifier(before.id);
    p.filename = "b.txt";
    // Only the filename changes and no contents are passed, so the handler serves this as a copy
    // to b.txt followed by a DELETE.
    const auto outcome =
        buildWriter()->modifyItem(std::make_shared<fp::PlainItem>(p), itemVersionFor(before),
                                  fp::ItemFields::filename, std::nullopt, fp::Progress::make(), {});
    const ItemRecord after = *store->itemById(before.id);
    EXPECT_EQ(after.s3Key, "b.txt");
    // The row takes the copy's ETag "e3", the size 5 from the HEAD rather than the seeded 3, and a
    // new content version, so the change made elsewhere is not hidden.
    EXPECT_EQ(after.etag, "e3");
    EXPECT_EQ(after.size, 5);
    EXPECT_NE(after.contentVersion, before.contentVersion);
    EXPECT_EQ(std::get<ItemWriter::Updated>(outcome).item->itemVersion()->contentVersion,
              fp::bytesOf(after.contentVersion));
    // The move leaves no pending operation behind in the store.
    EXPECT_TRUE(store->allPendingOps().empty());
}

TEST_F(ItemWriterFaultTest, AnUploadWhoseReadBackDisagreesFailsAndLeavesTheRow) {
    const ItemRecord before = seedFile("v.txt", "e1", 3);
    // The PUT is accepted with ETag "mine", but the read-back HEAD reports another ETag. Its
    // Content-Length 4 matches the 4 bytes of "mine", so only the ETag disagrees.
    server.setHandler([](const CapturedRequest& request) {
        if (request.method == "PUT") {
            return FaultReply::respond(200, "", {{"ETag", "\"mine\""}});
        }
        if (request.method == "HEAD") {
            return FaultReply::respond(200, "",
                                       {{"ETag", "\"someone-else\""}, {"Content-Length", "4"}});
        }
        return FaultReply::respond(500);
    });
    const auto contents = temp.path() / "c";
    platform::writeFileAtomically(contents, "mine");
    fp::ItemProperties p;
    p.itemIdentifier = fp::ItemIdentifier(before.id);
    p.filename = "v.txt";
    try {
        buildWriter()->modifyItem(std::make_shared<fp::PlainItem>(p), fp::ItemVersion{},
                                  fp::ItemFields::contents, contents, fp::Progress::make(), {});
        // Reached only if modifyItem returned normally. An exception of a type other than S3Error
        // escapes the test body, and gtest reports it as a failure.
        ADD_FAILURE() << "no error";
    } catch (const S3Error& error) {
        EXPECT_EQ(error.code, "VerificationFailed");
        // The error comes from the writer's comparison, not from an HTTP reply, so it carries
        // status 0.
        EXPECT_EQ(error.statusCode, 0);
    }
    // The row is still exactly the seeded one: neither "mine" nor "someone-else" was recorded.
    EXPECT_EQ(*store->itemById(before.id), before);
    EXPECT_TRUE(store->allPendingOps().empty());
}

// Another writer's save lands between a large save's look and the completion of its parts. A
// service that checks If-Match on the completion (as S3 does; moto does not) refuses it, and the
// save then ends as any conflict: the other save stays, the local bytes go to a copy beside it.
TEST_F(ItemWriterFaultTest, ALargeSaveCompletesOnlyOverTheObjectItLookedAt) {
    const ItemRecord before = seedFile("big.bin", "e1", 3);
    const std::string bytes(2500, 'b');
    // The handler runs on the server's thread while modifyItem runs on this one. The mutex keeps
    // the handler's writes apart from the test's reads after the call.
    std::mutex mutex;
    // Guarded by `mutex`: the bucket's objects (ETag, size) and the If-Match of each completion.
    std::map<std::string, std::pair<std::string, std::string>> objects{{"big.bin", {"e1", "3"}}};
    std::vector<std::optional<std::string>> completions;
    // Counts the HEADs of big.bin; only the first one sees the known "e1".
    int looks = 0;
    server.setHandler([&](const CapturedRequest& request) {
        std::lock_guard lock(mutex);
        const std::string key = keyOf(request);
        const std::string query = request.query();
        if (request.method == "HEAD") {
            // The reply is built before the object turns into "e2" with size 5. The writer's look
            // therefore reports the version it knew, and everything after it, the completion
            // included, meets the other save.
            if (key == "big.bin" && ++looks == 1) {
                // Seen as known; the other writer's save lands right after this look.
                FaultReply reply =
                    FaultReply::respond(200, "", {{"ETag", "\"e1\""}, {"Content-Length", "3"}});
                objects[key] = {"e2", "5"};
                return reply;
            }
            const auto found = objects.find(key);
            if (found == objects.end()) {
                return FaultReply::respond(404);
            }
            return FaultReply::respond(200, "",
                                       {{"ETag", "\"" + found->second.first + "\""},
                                        {"Content-Length", found->second.second}});
        }
        // A query that starts with "uploads" opens a multipart upload. The upload id is "U-" plus
        // the key, which keeps the main upload apart from the copy's upload.
        if (request.method == "POST" && query.rfind("uploads", 0) == 0) {
            return FaultReply::respond(200, "<InitiateMultipartUploadResult><UploadId>U-" + key +
                                                "</UploadId></InitiateMultipartUploadResult>");
        }
        if (request.method == "PUT" && query.find("partNumber=") != std::string::npos) {
            return FaultReply::respond(200, "", {{"ETag", "\"p\""}});
        }
        // A completion is refused with 412 when its If-Match differs from the current ETag or
        // names a missing object, or when it sends If-None-Match for a key that exists. Otherwise
        // the object becomes "whole-3" holding 2500 bytes. Here the first completion sends "e1"
        // while the object is "e2", so it is refused.
        if (request.method == "POST" && query.find("uploadId=") != std::string::npos) {
            const auto ifMatch = request.header("If-Match");
            completions.push_back(ifMatch);
            const auto found = objects.find(key);
            if ((ifMatch &&
                 (found == objects.end() || *ifMatch != "\"" + found->second.first + "\"")) ||
                (request.header("If-None-Match") && found != objects.end())) {
                return FaultReply::errorDocument(412, "PreconditionFailed", "no");
            }
            objects[key] = {"whole-3", std::to_string(bytes.size())};
            return FaultReply::respond(200,
                                       "<CompleteMultipartUploadResult><ETag>\"whole-3\"</ETag>"
                                       "</CompleteMultipartUploadResult>");
        }
        if (request.method == "DELETE") {
            return FaultReply::respond(204);
        }
        return FaultReply::respond(500);
    });
    const auto contents = temp.path() / "c";
    platform::writeFileAtomically(contents, bytes);
    fp::ItemProperties p;
    p.itemIdentifier = fp::ItemIdentifier(before.id);
    p.filename = "big.bin";
    const auto outcome = buildWriter({}, 1000)->modifyItem(
        std::make_shared<fp::PlainItem>(p), itemVersionFor(before), fp::ItemFields::contents,
        contents, fp::Progress::make(), {});
    ASSERT_TRUE(std::holds_alternative<ItemWriter::Conflicted>(outcome));
    std::lock_guard lock(mutex);
    ASSERT_FALSE(completions.empty());
    // The first completion was conditioned on the ETag that the look saw.
    EXPECT_EQ(completions[0], "\"e1\"");
    // The other writer's object is untouched, and the row follows it to "e2".
    EXPECT_EQ(objects.at("big.bin").first, "e2");
    EXPECT_EQ(store->itemById(before.id)->etag, "e2");
    // There are exactly two objects: big.bin and the conflicted copy, which completed because its
    // key was new.
    ASSERT_EQ(objects.size(), 2u);
    // The map is ordered by key, so the copy is whichever of the two entries is not big.bin.
    const std::string copyKey = objects.begin()->first == "big.bin"
                                    ? std::next(objects.begin())->first
                                    : objects.begin()->first;
    EXPECT_NE(copyKey.find("(conflicted copy "), std::string::npos) << copyKey;
    ASSERT_TRUE(store->itemByKey(copyKey));
    EXPECT_EQ(store->itemByKey(copyKey)->size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_TRUE(store->allPendingOps().empty());
}

// A folder is created long after the mkdir that made it on the mount returned, and files below
// it wait for it: its failure must show in the transfer list, as an upload's does.
TEST_F(ItemWriterFaultTest, AFolderThatCannotBeCreatedLeavesAFailedTransfer) {
    // Every request is refused with 403, so no attempt to create the folder can succeed.
    server.setHandler([](const CapturedRequest&) {
        return FaultReply::errorDocument(403, "AccessDenied", "Access Denied");
    });
    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    // This test passes a reporter, so the writer's transfer rows reach the store.
    const auto reporter = TransferReporter::make(
        store, std::make_shared<testing::CountingNotificationPoster>(), scheduler, clock);
    fp::ItemProperties p;
    p.parentItemIdentifier = fp::ItemIdentifier::rootContainer();
    p.filename = "reports";
    p.contentType = fp::ContentType::folder();
    EXPECT_THROW(buildWriter(reporter)->createItem(
                     std::make_shared<fp::PlainItem>(p), fp::ItemFields::filename, std::nullopt,
                     fp::CreateItemOptions::none, fp::Progress::make(), {}),
                 S3Error);
    const auto rows = store->recentTransfers(10, 1e9, 1e9, 1e9, clock.wallNow());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].filename, "reports");
    EXPECT_EQ(rows[0].direction, TransferRecord::Direction::upload);
    EXPECT_EQ(rows[0].state, TransferRecord::State::failed);
    // No item row is kept for the folder's key, which carries the trailing slash.
    EXPECT_FALSE(store->itemByKey("reports/"));
}

// A server answering every listing page with the same continuation token (and new keys each
// time) kept a folder deletion or move listing for as long as it kept answering; here it turns
// honest after 20 pages, so a listing that follows the token ends up working through all of them.
TEST_F(ItemWriterFaultTest, AFolderListingThatRepeatsItsTokenFailsTheDeletionOrMove) {
    // The same folder is handled once as a recursive deletion and once as a move to "moved". In
    // both cases the writer lists the folder's objects.
    const std::vector<std::pair<std::string, std::function<void(S3ItemWriter&, const ItemRecord&)>>>
        cases{
            {"deletion",
             [](S3ItemWriter& writer, const ItemRecord& folder) {
                 writer.deleteItem(fp::ItemIdentifier(folder.id), fp::ItemVersion{},
                                   fp::DeleteItemOptions::recursive, {});
             }},
            {"move",
             [](S3ItemWriter& writer, const ItemRecord& folder) {
                 fp::ItemProperties p;
                 p.itemIdentifier = fp::ItemIdentifier(folder.id);
                 p.filename = "moved";
                 p.contentType = fp::ContentType::folder();
                 writer.modifyItem(std::make_shared<fp::PlainItem>(p), itemVersionFor(folder),
                                   fp::ItemFields::filename, std::nullopt, fp::Progress::make(),
                                   {});
             }},
        };
    for (const auto& [name, operate] : cases) {
        SCOPED_TRACE(name);
        // A new server for each case, so its pages and the counter start fresh. The account is
        // pointed at it before buildWriter reads the account.
        testing::FaultServer hostile;
        account.endpoint = hostile.endpoint();
        // Atomic because the handler increments it on the server's thread and the test reads it
        // afterwards.
        std::atomic<int> listings{0};
        // A listing of the move's target "moved" comes back empty. Every other listing returns one
        // new key ("dir/1", "dir/2", …), and while n is below 20 it claims more pages with the
        // same token "T". POST batch deletes and PUT copies succeed, and anything else gets 204.
        hostile.setHandler([&](const CapturedRequest& request) {
            if (request.method == "GET" &&
                request.query().find("prefix=moved") != std::string::npos) {
                return FaultReply::respond(200, "<ListBucketResult></ListBucketResult>");
            }
            if (request.method == "GET") {
                const int n = ++listings;
                const std::string key = "dir/" + std::to_string(n);
                return FaultReply::respond(
                    200, "<ListBucketResult><Contents><Key>" + key +
                             "</Key><Size>1</Size><ETag>\"e\"</ETag></Contents>" +
                             (n < 20 ? "<IsTruncated>true</IsTruncated><NextContinuationToken>"
                                       "T</NextContinuationToken>"
                                     : "") +
                             "</ListBucketResult>");
            }
            if (request.method == "POST") {
                return FaultReply::respond(200, "<DeleteResult></DeleteResult>");
            }
            if (request.method == "PUT") {
                return FaultReply::respond(200, copyResult("c"));
            }
            return FaultReply::respond(204);
        });
        // A local row for the folder "dir/". Its name differs from case to case, but its key does
        // not.
        const ItemRecord folder = store->createLocalItem(ItemRecord::rootParent, "dir" + name,
                                                         "dir/", "", 0, std::nullopt, true);
        try {
            operate(*buildWriter(), folder);
            ADD_FAILURE() << "the listing was followed to its end";
        } catch (const S3Error& error) {
            EXPECT_EQ(error.code, "MalformedListResult");
        }
        // The first page hands out "T" and the second hands out "T" again, so the writer must stop
        // after two listings.
        EXPECT_EQ(listings.load(), 2) << "the second page repeats the token";
        EXPECT_EQ(store->itemById(folder.id), folder) << "the row stays";
        // Removes the row, so the next case starts with no row at "dir/".
        store->applyDelete(folder.id);
    }
}

}  // namespace
}  // namespace corvane
