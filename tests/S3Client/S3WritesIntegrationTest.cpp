// Writes, copies and deletes against real peers on loopback (moto, s3rver) and against the
// scripted fault server for what no peer does on demand.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "Platform/Errors.hpp"
#include "S3Client/ModificationTime.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/S3RequestBodies.hpp"
#include "S3Client/S3Uploader.hpp"
#include "S3Client/SigV4Signer.hpp"
#include "support/FaultServer.hpp"
#include "support/ManualClock.hpp"
#include "support/MotoServer.hpp"
#include "support/PeerHttp.hpp"
#include "support/S3rverServer.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using testing::FaultReply;
using testing::FaultServer;

using testing::NoWaitSleeper;

// Bytes cycle through 26 characters starting at `first`. Example: pattern(3) is "abc", and
// pattern(28) ends in "zab". Passing 'A' gives upper-case letters.
std::string pattern(std::size_t size, char first = 'a') {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(first + i % 26);
    }
    return bytes;
}

// What every fixture shares: a private transfer budget, a temporary folder and an uploader with
// small sizes and retries that do not wait.
class WritesFixture : public ::testing::Test {
  protected:
    // Each client gets its own seams, all pointing at the fixture's budget with its limit of 8.
    std::shared_ptr<S3HTTPClient> makeClient(const std::string& endpoint, const std::string& bucket,
                                             const std::string& access, const std::string& secret) {
        S3ClientSeams seams;
        seams.budget = budget.get();
        return std::make_shared<S3HTTPClient>(endpoint, "us-east-1", bucket, access, secret, true,
                                              nullptr, seams);
    }

    // Builds an uploader with the given threshold and part size and the object and part retry
    // policies. Its environment uses a sleeper that never waits, so retry tests run without
    // delays.
    S3Uploader uploader(std::shared_ptr<S3HTTPClient> client, std::int64_t threshold,
                        std::int64_t part) {
        return S3Uploader{std::move(client),
                          threshold,
                          part,
                          2,
                          RetryPolicy::object,
                          RetryPolicy::part,
                          RetryEnvironment{&sleeper, {}}};
    }

    std::filesystem::path writeFile(const std::string& bytes) {
        // Files are named upload0, upload1 and so on in the temporary folder, so several files
        // within one test never overwrite each other.
        const auto path = dir.path() / ("upload" + std::to_string(files++));
        // The stream is a temporary, so it is flushed and closed before the path is returned and
        // read.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::unique_ptr<TransferBudget> budget = TransferBudget::withLimit(8);
    NoWaitSleeper sleeper;
    testing::TempDir dir;
    int files = 0;
};

// ---- moto: PUT with metadata, copies with REPLACE, aborts, batch deletes ----

class MotoWritesTest : public WritesFixture {
  protected:
    // The moto server is shared by all tests. reset clears it, so each test starts from an empty
    // "writes" bucket.
    void SetUp() override {
        moto = &testing::MotoServer::shared();
        moto->reset();
        moto->createBucket(bucket);
        client = makeClient(moto->endpoint(), bucket, testing::MotoServer::accessKeyId(),
                            testing::MotoServer::secretAccessKey());
    }

    // Sends a signed HEAD directly to moto, bypassing the client, so header checks see exactly
    // what moto stored. The key is percent-encoded for the path.
    testing::PeerResponse head(const std::string& key) {
        return testing::peerRequest(
            "HEAD", moto->endpoint() + "/" + bucket + "/" + testing::encodeKeyForPath(key), {}, {},
            testing::MotoServer::signing());
    }

    const std::string bucket = "writes";
    testing::MotoServer* moto = nullptr;
    std::shared_ptr<S3HTTPClient> client;
};

TEST_F(MotoWritesTest, SinglePutRoundTripsBytesAndModificationTime) {
    const std::string bytes = pattern(100);
    // The Date counts microseconds, so the value is expected to be stored as seconds with a
    // six-digit fraction: "1700000000.123456".
    const platform::Date mtime(1'700'000'000'123'456);
    // 100 bytes at a threshold of 100 go up as a single PUT. The key's space and plus sign
    // exercise path encoding.
    const auto result = uploader(client, 100, 50)
                            .upload(writeFile(bytes), "docs/a b+c.txt",
                                    ObjectMetadata::withMtime(mtime), nullptr, {}, {});
    EXPECT_EQ(result.size, 100);
    EXPECT_EQ(moto->getObject(bucket, "docs/a b+c.txt"), bytes);

    const S3ObjectInfo info = client->headObject("docs/a b+c.txt");
    EXPECT_EQ(info.etag, result.etag);
    EXPECT_EQ(info.userMetadata.at("mtime"), "1700000000.123456");
    EXPECT_EQ(info.mtime(), mtime);
}

TEST_F(MotoWritesTest, AMultipartUploadCompletesWithTheStoredObjectsETag) {
    // This server answers the completion with a document of its own name; the upload must still
    // count as done. Parts below 5 MiB (but the last) are refused here.
    constexpr std::int64_t part = 5 * 1024 * 1024;
    // One byte over a 5 MiB threshold and part size gives two parts, of 5 MiB and 1 byte.
    const std::string bytes = pattern(part + 1);
    const auto result =
        uploader(client, part, part).upload(writeFile(bytes), "big/parts.bin", {}, nullptr, {}, {});
    EXPECT_EQ(result.size, part + 1);
    // The ETag that upload reports must be the one the stored object carries.
    EXPECT_EQ(client->headObject("big/parts.bin").etag, result.etag);
    EXPECT_EQ(moto->getObject(bucket, "big/parts.bin"), bytes);
}

TEST_F(MotoWritesTest, FolderPlaceholderIsAnEmptyObjectAtTheKey) {
    // The key keeps its trailing slash, and the object stored there is empty.
    client->putFolderPlaceholder("photos/2024/");
    EXPECT_TRUE(moto->hasObject(bucket, "photos/2024/"));
    EXPECT_EQ(moto->getObject(bucket, "photos/2024/"), "");
}

TEST_F(MotoWritesTest, AnAbortedUploadIsNoLongerListed) {
    // Lists the multipart uploads still open through a signed GET ?uploads=. The test searches the
    // raw XML for the upload id.
    const auto openUploads = [&] {
        return testing::peerRequest("GET", moto->endpoint() + "/" + bucket + "?uploads=", {}, {},
                                    testing::MotoServer::signing())
            .body;
    };
    const std::string uploadId = client->createMultipartUpload("big", std::nullopt, {});
    // uploadPart returns the part's ETag, which must not be empty.
    EXPECT_FALSE(client->uploadPart("big", uploadId, 1, pattern(10)).empty());
    ASSERT_NE(openUploads().find(uploadId), std::string::npos);
    client->abortMultipartUpload("big", uploadId);
    EXPECT_EQ(openUploads().find(uploadId), std::string::npos);
    // An abort must not leave an object behind at the key.
    EXPECT_FALSE(moto->hasObject(bucket, "big"));
}

TEST_F(MotoWritesTest, ReplacingMetadataKeepsTheStoredStandardHeaders) {
    moto->putObject(bucket, "page.html.gz", "compressed",
                    {{"Content-Type", "text/html"},
                     {"Content-Encoding", "gzip"},
                     {"Content-Disposition", "attachment; filename=\"page.html\""},
                     {"Content-Language", "de"},
                     {"Cache-Control", "max-age=60"},
                     {"Expires", "Wed, 21 Oct 2037 07:28:00 GMT"},
                     {"x-amz-meta-mtime", "1600000000"},
                     {"x-amz-meta-color", "blue"}});
    // A date-only change, as the extension makes it: HEAD, new "mtime", copy onto itself.
    const S3ObjectInfo before = client->headObject("page.html.gz");
    // Copies all existing user metadata and overwrites only mtime. "color" survives only because
    // the replacement carries it.
    UserMetadata metadata = before.userMetadata;
    metadata[std::string(ObjectMetadata::mtimeKey)] = "1700000000.5";
    // A copy of the object onto itself with replaced metadata. The last two arguments are the
    // single-copy limit and the part size (5 GiB and 1 GiB). The 10-byte object therefore takes
    // one copy, which must still keep every standard header listed above.
    client->serverSideCopy("page.html.gz", "page.html.gz", before.size, metadata,
                           before.contentType, 5'368'709'120, 1'073'741'824);

    // Checked through the raw HEAD, so each stored header is seen as moto returns it.
    const auto after = head("page.html.gz");
    ASSERT_EQ(after.status, 200);
    EXPECT_EQ(after.header("x-amz-meta-mtime"), "1700000000.5");
    EXPECT_EQ(after.header("x-amz-meta-color"), "blue");
    EXPECT_EQ(after.header("Content-Type"), "text/html");
    EXPECT_EQ(after.header("Content-Encoding"), "gzip");
    EXPECT_EQ(after.header("Content-Disposition"), "attachment; filename=\"page.html\"");
    EXPECT_EQ(after.header("Content-Language"), "de");
    EXPECT_EQ(after.header("Cache-Control"), "max-age=60");
    EXPECT_EQ(after.header("Expires"), "Wed, 21 Oct 2037 07:28:00 GMT");
    EXPECT_EQ(moto->getObject(bucket, "page.html.gz"), "compressed");
}

TEST_F(MotoWritesTest, AMoveCopyKeepsMetadataWithoutReplacingIt) {
    moto->putObject(bucket, "old/name.txt", "hello",
                    {{"Content-Type", "text/plain"}, {"x-amz-meta-mtime", "1600000000"}});
    // nullopt metadata and content type keep what the source has. The destination key includes a
    // non-ASCII character.
    const std::string etag = client->serverSideCopy("old/name.txt", "new/näme.txt", 5, std::nullopt,
                                                    std::nullopt, 5'368'709'120, 1'073'741'824);
    const S3ObjectInfo copied = client->headObject("new/näme.txt");
    EXPECT_EQ(copied.etag, etag);
    EXPECT_EQ(copied.contentType, "text/plain");
    EXPECT_EQ(copied.userMetadata.at("mtime"), "1600000000");
    // A move is this copy followed by a delete of the source.
    client->deleteObject("old/name.txt");
    EXPECT_FALSE(moto->hasObject(bucket, "old/name.txt"));
    EXPECT_EQ(moto->getObject(bucket, "new/näme.txt"), "hello");
}

TEST_F(MotoWritesTest, BatchDeleteRemovesKeysOverMoreThanOneBatch) {
    std::vector<std::string> keys;
    // 1003 numbered keys plus one more make 1004, which is more than the thousand keys one batch
    // takes.
    for (int i = 0; i < 1003; ++i) {
        keys.push_back("many/" + std::to_string(i));
    }
    // The ampersand and angle brackets must survive XML escaping in the delete body.
    keys.push_back("many/a&b <c>");
    for (const auto& key : keys) {
        moto->putObject(bucket, key, "x");
    }
    moto->putObject(bucket, "keep/me", "x");
    client->deleteObjects(keys);
    // Every listed key is gone and the unlisted "keep/me" remains.
    EXPECT_EQ(moto->listKeys(bucket), std::vector<std::string>{"keep/me"});
}

// ---- s3rver: signed multipart uploads, multipart complete and part copies ----

class S3rverWritesTest : public WritesFixture {
  protected:
    void SetUp() override {
        // The s3rver instance is shared and is not reset. Each test instead gets its own bucket:
        // writes-1, writes-2 and so on. The counter is static, so it counts across tests.
        s3rver = &testing::S3rverServer::shared();
        bucket = "writes-" + std::to_string(++buckets);
        s3rver->createBucket(bucket);
        client = makeClient(s3rver->endpoint(), bucket, testing::S3rverServer::accessKeyId(),
                            testing::S3rverServer::secretAccessKey());
    }

    static inline int buckets = 0;
    std::string bucket;
    testing::S3rverServer* s3rver = nullptr;
    std::shared_ptr<S3HTTPClient> client;
};

TEST_F(S3rverWritesTest, UploadsAFileJustAboveTheThresholdInParts) {
    // 1025 bytes over a 1024-byte threshold go up in 512-byte parts: 512, 512 and 1.
    const std::string bytes = pattern(1025);
    std::string uploadId;
    platform::TransferProgress progress;
    const auto result = uploader(client, 1024, 512)
                            .upload(writeFile(bytes), "big/file.bin",
                                    ObjectMetadata::withMtime(platform::Date(1'000'000)), &progress,
                                    [&](const std::string& id) { uploadId = id; }, {});
    EXPECT_FALSE(uploadId.empty());
    EXPECT_FALSE(result.etag.empty());
    EXPECT_EQ(result.size, 1025);
    // Progress must account for every byte of the file.
    EXPECT_EQ(progress.completedUnitCount(), 1025);
    EXPECT_EQ(s3rver->getObject(bucket, "big/file.bin"), bytes);
    // Date(1'000'000) is one million microseconds, so the stored mtime is "1". A whole second
    // carries no fraction.
    EXPECT_EQ(client->headObject("big/file.bin").userMetadata.at("mtime"), "1");
}

TEST_F(S3rverWritesTest, SinglePutIsSignedAndStored) {
    const std::string bytes = pattern(1024, 'A');
    // 1024 bytes at a threshold of 1024 stay a single signed PUT.
    uploader(client, 1024, 512).upload(writeFile(bytes), "small", {}, nullptr, {}, {});
    EXPECT_EQ(s3rver->getObject(bucket, "small"), bytes);
}

TEST_F(S3rverWritesTest, CopiesLargeObjectsPartByPart) {
    const std::string bytes = pattern(10);
    s3rver->putObject(bucket, "src dir/source.txt", bytes,
                      {{"Content-Type", "text/plain"}, {"x-amz-meta-mtime", "1600000000"}});
    // Above the single-copy limit of 4 bytes: three part copies of 4, 4 and 2 bytes.
    client->serverSideCopy("src dir/source.txt", "dst/copy.txt", 10, std::nullopt, std::nullopt, 4,
                           4);
    EXPECT_EQ(s3rver->getObject(bucket, "dst/copy.txt"), bytes);
    const S3ObjectInfo copied = client->headObject("dst/copy.txt");
    EXPECT_EQ(copied.contentType, "text/plain");
    EXPECT_EQ(copied.userMetadata.at("mtime"), "1600000000");

    // With replaced metadata the new metadata wins on the part road too.
    client->serverSideCopy("dst/copy.txt", "dst/copy.txt", 10, UserMetadata{{"mtime", "2"}},
                           "application/octet-stream", 4, 3);
    EXPECT_EQ(s3rver->getObject(bucket, "dst/copy.txt"), bytes);
    const S3ObjectInfo replaced = client->headObject("dst/copy.txt");
    EXPECT_EQ(replaced.userMetadata, (UserMetadata{{"mtime", "2"}}));
    EXPECT_EQ(replaced.contentType, "application/octet-stream");
}

TEST_F(S3rverWritesTest, ARefusedCopyPartSizeSendsNothing) {
    s3rver->putObject(bucket, "src", "0123456789");
    try {
        // A part size of 0 is refused before any request is sent. statusCode 0 means no server
        // reply, and the error names the destination key.
        client->serverSideCopy("src", "dst", 10, std::nullopt, std::nullopt, 4, 0);
        ADD_FAILURE() << "copied";
    } catch (const S3Error& e) {
        EXPECT_EQ(e.statusCode, 0);
        EXPECT_EQ(e.code, "InvalidArgument");
        EXPECT_EQ(e.key, "dst");
    }
    EXPECT_FALSE(s3rver->hasObject(bucket, "dst"));
}

// ---- the fault server: retries, aborts after cancellation, changed sources, 200 errors ----

class FaultWritesTest : public WritesFixture {
  protected:
    // Each test's client targets bucket "bucket" on the fixture's fault server.
    void SetUp() override { client = makeClient(server.endpoint(), "bucket", "AK", "SK"); }
    // Runs after every test, including those that leave a request stalled on the server.
    void TearDown() override { server.release(); }

    // Returns copies of the captured requests with the given method, in arrival order.
    std::vector<testing::CapturedRequest> requestsWith(std::string_view method) {
        std::vector<testing::CapturedRequest> matching;
        for (auto& r : server.requests()) {
            if (r.method == method) {
                matching.push_back(r);
            }
        }
        return matching;
    }

    FaultServer server;
    std::shared_ptr<S3HTTPClient> client;
};

// The uploader is expected to strip the quotes and report "done".
FaultReply okPut() {
    return FaultReply::respond(200, "", {{"ETag", "\"done\""}});
}

TEST_F(FaultWritesTest, TransientRepliesAreRetriedAndOthersAreNot) {
    struct Case {
        const char* name;
        std::vector<FaultReply> replies;
        std::size_t requests;
        // The status the upload must fail with. With no value, it must succeed.
        std::optional<std::int64_t> failureStatus;  // none: the upload succeeds
    };
    const Case cases[] = {
        {"503 then success", {FaultReply::respond(503), okPut()}, 2, std::nullopt},
        {"500, 429, 502 then success",
         {FaultReply::errorDocument(500, "InternalError", "x"), FaultReply::respond(429),
          FaultReply::respond(502), okPut()},
         4,
         std::nullopt},
        {"400 RequestTimeout then success",
         {FaultReply::errorDocument(400, "RequestTimeout", "idle"), okPut()},
         2,
         std::nullopt},
        {"400 SlowDown then success",
         {FaultReply::errorDocument(400, "SlowDown", "later"), okPut()},
         2,
         std::nullopt},
        {"connection closed without reply then success",
         {FaultReply::closeWithoutReply(), okPut()},
         2,
         std::nullopt},
        {"403 AccessDenied is final",
         {FaultReply::errorDocument(403, "AccessDenied", "no"), okPut()},
         1,
         403},
        {"501 is final", {FaultReply::respond(501), okPut()}, 1, 501},
        {"400 with another code is final",
         {FaultReply::errorDocument(400, "BadDigest", "x"), okPut()},
         1,
         400},
        {"four 503s use up the object policy",
         {FaultReply::respond(503), FaultReply::respond(503), FaultReply::respond(503),
          FaultReply::respond(503), okPut()},
         4,
         503},
    };
    // Each case gets a fresh server and client, so its queued replies and request count stay
    // separate from the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer fresh;
        auto freshClient = makeClient(fresh.endpoint(), "bucket", "AK", "SK");
        for (const auto& reply : c.replies) {
            fresh.enqueue(reply);
        }
        // "payload" is below the threshold of 100, so every attempt is a single PUT. Each resend
        // carries the whole body again.
        const auto file = writeFile("payload");
        try {
            const auto result =
                uploader(freshClient, 100, 50).upload(file, "k", {}, nullptr, {}, {});
            EXPECT_FALSE(c.failureStatus) << "unexpected success";
            EXPECT_EQ(result.etag, "done");
        } catch (const S3Error& e) {
            ASSERT_TRUE(c.failureStatus) << e.what();
            EXPECT_EQ(e.statusCode, *c.failureStatus);
        }
        // The last case expects four requests: the object policy gives up after the fourth 503,
        // and the queued success is never asked for.
        EXPECT_EQ(fresh.requestCount(), c.requests);
        for (const auto& r : fresh.requests()) {
            EXPECT_EQ(r.body, "payload");
        }
    }
}

TEST_F(FaultWritesTest, ACancelledUploadStillSendsItsAbort) {
    // The initiation hands out id u-77. The only part then stalls, since 20 bytes fit one part of
    // 100, and every later request gets 204, the abort included.
    server.enqueue(FaultReply::respond(200,
                                       "<InitiateMultipartUploadResult><UploadId>u-77</UploadId>"
                                       "</InitiateMultipartUploadResult>"));
    server.enqueue(FaultReply::stallBeforeHead());  // the only part hangs
    server.setHandler([](const testing::CapturedRequest&) { return FaultReply::respond(204); });

    std::stop_source stop;
    // The upload runs on another thread so the test can cancel it while its part hangs.
    auto upload = std::async(std::launch::async, [&] {
        return uploader(client, 10, 100)
            .upload(writeFile(pattern(20)), "k", {}, nullptr, {}, stop.get_token());
    });
    // The cancellation must come only once the part request is stalled. The abort then has an
    // upload id to name.
    ASSERT_TRUE(server.waitUntilStalled(std::chrono::seconds(10)));
    stop.request_stop();
    EXPECT_THROW(upload.get(), platform::CancellationError);

    // Three requests are expected: the initiation, the stalled part, and the abort.
    ASSERT_TRUE(server.waitForRequests(3, std::chrono::seconds(10)));
    const auto aborts = requestsWith("DELETE");
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].target, "/bucket/k?uploadId=u-77");
}

// A move copies only the source it knows: one that changed meanwhile is refused by the service.
TEST_F(FaultWritesTest, AnIfMatchCopyNamesTheSourceVersionAndFailsWhenItChanged) {
    // The first copy succeeds with ETag "new" and the second gets 412. The third copy, with an
    // empty source key, throws without reaching the server, which is why only two requests are
    // recorded.
    server.enqueue(
        FaultReply::respond(200, "<CopyObjectResult><ETag>\"new\"</ETag></CopyObjectResult>"));
    server.enqueue(FaultReply::errorDocument(412, "PreconditionFailed", "did not hold"));
    EXPECT_EQ(client->copyObjectIfMatch("a b", "dst", "v1"), "new");
    try {
        client->copyObjectIfMatch("a b", "dst", "v1");
        FAIL() << "the copy should fail";
    } catch (const S3Error& e) {
        EXPECT_EQ(e.statusCode, 412);
        EXPECT_EQ(e.code, "PreconditionFailed");
    }
    EXPECT_THROW(client->copyObjectIfMatch("", "dst", "v1"), S3Error);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/bucket/dst");
    // The source is prefixed with the bucket and percent-encoded, and the version is sent in
    // quotes.
    EXPECT_EQ(requests[0].header("x-amz-copy-source"), "bucket/a%20b");
    EXPECT_EQ(requests[0].header("x-amz-copy-source-if-match"), "\"v1\"");
}

TEST_F(FaultWritesTest, ASourceChangedDuringAPartCopyFailsAndIsAborted) {
    // HEAD reports 10 bytes and the source's headers. POST opens upload c-1. Part 1 succeeds, any
    // later part gets 412, and anything else (the abort) gets 204.
    server.setHandler([](const testing::CapturedRequest& r) {
        if (r.method == "HEAD") {
            return FaultReply::respond(200, "",
                                       {{"ETag", "\"v1\""},
                                        {"Content-Length", "10"},
                                        {"Content-Type", "text/plain"},
                                        {"Content-Encoding", "gzip"},
                                        {"x-amz-meta-mtime", "5"}});
        }
        if (r.method == "POST") {
            return FaultReply::respond(200,
                                       "<InitiateMultipartUploadResult><UploadId>c-1</UploadId>"
                                       "</InitiateMultipartUploadResult>");
        }
        // The "&" in the prefix keeps part 10 or 11 from matching part 1.
        if (r.method == "PUT" && r.query().starts_with("partNumber=1&")) {
            return FaultReply::respond(200, "<CopyPartResult><ETag>\"p1\"</ETag></CopyPartResult>");
        }
        if (r.method == "PUT") {
            // The source was replaced after the HEAD: its ETag no longer matches.
            return FaultReply::errorDocument(412, "PreconditionFailed",
                                             "At least one of the "
                                             "pre-conditions you "
                                             "specified did not hold");
        }
        return FaultReply::respond(204);
    });
    try {
        // The caller's size is stale; the HEAD's 10 bytes drive the parts.
        client->serverSideCopy("src", "dst", 1000, std::nullopt, std::nullopt, 5, 4);
        FAIL() << "the copy should fail";
    } catch (const S3Error& e) {
        EXPECT_EQ(e.statusCode, 412);
        EXPECT_EQ(e.code, "PreconditionFailed");
        EXPECT_EQ(e.key, "dst");
    }
    const auto requests = server.requests();
    // Five requests in this order: HEAD, initiation, two part copies, abort.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[1].target, "/bucket/dst?uploads=");
    // Without replaced metadata, the initiation carries the source's encoding, type and mtime as
    // reported by HEAD.
    EXPECT_EQ(requests[1].header("Content-Encoding"), "gzip");
    EXPECT_EQ(requests[1].header("Content-Type"), "text/plain");
    EXPECT_EQ(requests[1].header("x-amz-meta-mtime"), "5");
    EXPECT_EQ(requests[2].header("x-amz-copy-source-range"), "bytes=0-3");
    EXPECT_EQ(requests[3].header("x-amz-copy-source-range"), "bytes=4-7");
    for (int i : {2, 3}) {
        EXPECT_EQ(requests[i].header("x-amz-copy-source"), "bucket/src");
        // Every part copy is tied to the ETag from the HEAD. That tie is what turns a replaced
        // source into a 412.
        EXPECT_EQ(requests[i].header("x-amz-copy-source-if-match"), "\"v1\"");
    }
    EXPECT_EQ(requests[4].method, "DELETE");
    EXPECT_EQ(requests[4].target, "/bucket/dst?uploadId=c-1");
}

TEST_F(FaultWritesTest, ACancelledMultipartCopyStillSendsItsAbort) {
    // HEAD reports a 10-byte source. Upload c-9 is opened, the first 4-byte part copy stalls, and
    // every later request gets 204.
    server.enqueue(FaultReply::respond(200, "", {{"ETag", "\"v1\""}, {"Content-Length", "10"}}));
    server.enqueue(FaultReply::respond(200,
                                       "<InitiateMultipartUploadResult><UploadId>c-9</UploadId>"
                                       "</InitiateMultipartUploadResult>"));
    server.enqueue(FaultReply::stallBeforeHead());  // the first part copy hangs
    server.setHandler([](const testing::CapturedRequest&) { return FaultReply::respond(204); });

    std::stop_source stop;
    auto copy = std::async(std::launch::async, [&] {
        return client->serverSideCopy("src", "dst", 10, std::nullopt, std::nullopt, 4, 4,
                                      stop.get_token());
    });
    ASSERT_TRUE(server.waitUntilStalled(std::chrono::seconds(10)));
    stop.request_stop();
    EXPECT_THROW(copy.get(), platform::CancellationError);
    // Four requests: HEAD, initiation, the stalled part copy, and the abort.
    ASSERT_TRUE(server.waitForRequests(4, std::chrono::seconds(10)));
    const auto aborts = requestsWith("DELETE");
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].target, "/bucket/dst?uploadId=c-9");
}

TEST_F(FaultWritesTest, BodyWritesCarryExactlyTheirRequest) {
    // All quote characters are removed wherever they sit, so the reported ETag is "ab".
    server.enqueue(FaultReply::respond(200, "", {{"ETag", "\"a\"b\""}}));  // quotes anywhere
    server.enqueue(FaultReply::respond(200));                              // no ETag at all
    server.enqueue(FaultReply::respond(200));
    EXPECT_EQ(client->putObject("p/k", "data", "text/plain", {{"MTime", "5"}}, nullptr), "ab");
    // With no ETag in the reply, uploadPart returns an empty string rather than failing.
    EXPECT_EQ(client->uploadPart("p/k", "u-1", 3, "part"), "");
    client->putFolderPlaceholder("dir/");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].requestLine, "PUT /bucket/p/k HTTP/1.1");
    EXPECT_EQ(requests[0].header("Content-Type"), "text/plain");
    // The metadata key "MTime" is sent lower-cased, as x-amz-meta-mtime.
    EXPECT_EQ(requests[0].header("x-amz-meta-mtime"), "5");
    // A single PUT signs the hash of its body, while a part, below, is sent as UNSIGNED-PAYLOAD.
    EXPECT_EQ(requests[0].header("x-amz-content-sha256"), sigv4::hexSHA256("data"));
    EXPECT_EQ(requests[0].body, "data");

    EXPECT_EQ(requests[1].requestLine, "PUT /bucket/p/k?partNumber=3&uploadId=u-1 HTTP/1.1");
    EXPECT_EQ(requests[1].header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
    EXPECT_FALSE(requests[1].header("Content-Type").has_value());
    EXPECT_EQ(requests[1].body, "part");

    // The folder marker: zero bytes at exactly the key given, never chunked.
    EXPECT_EQ(requests[2].requestLine, "PUT /bucket/dir/ HTTP/1.1");
    EXPECT_EQ(requests[2].header("Content-Length"), "0");
    EXPECT_EQ(requests[2].header("x-amz-content-sha256"), sigv4::emptyPayloadHash);
    EXPECT_FALSE(requests[2].header("Transfer-Encoding").has_value());
    EXPECT_EQ(requests[2].body, "");
}

// A completion that names no ETag is looked into: S3CompletionWithoutETagFaultIntegrationTest.
TEST_F(FaultWritesTest, MultipartRepliesThatAreNotResults) {
    struct Case {
        const char* name;
        std::function<std::string()> call;
        FaultReply reply;
        // With no result, the call must fail. code and message may both be empty, which is
        // expected for a childless Error element.
        std::optional<std::string> result;  // none: the call fails with `code` and `message`
        std::optional<std::string> code;
        std::optional<std::string> message;
    };
    const auto create = [this] { return client->createMultipartUpload("k", std::nullopt, {}); };
    const auto complete = [this] { return client->completeMultipartUpload("k", "u", {{1, "e"}}); };
    // The range {0, 5} must become "bytes=0-4", five bytes from offset 0.
    const auto partCopy = [this] { return client->uploadPartCopy("s", "k", "u", 1, {0, 5}); };
    const Case cases[] = {
        {"create: a blank UploadId is kept", create,
         FaultReply::respond(200,
                             "<InitiateMultipartUploadResult><UploadId> </UploadId>"
                             "</InitiateMultipartUploadResult>"),
         " ", std::nullopt, std::nullopt},
        {"create: an Error document is no UploadId", create,
         FaultReply::errorDocument(200, "InternalError", "x"), std::nullopt, "MalformedResponse",
         "No UploadId in InitiateMultipartUpload response"},
        {"complete: an Error document inside a 200 reply", complete,
         FaultReply::errorDocument(200, "InternalError", "assembly failed"), std::nullopt,
         "InternalError", "assembly failed"},
        {"complete: an Error document without children", complete,
         FaultReply::respond(200, "<Error></Error>"), std::nullopt, std::nullopt, std::nullopt},
        {"complete: another document's ETag", complete,
         FaultReply::respond(200, "<CopyObjectResult><ETag>x</ETag></CopyObjectResult>"),
         std::nullopt, "MalformedResponse", "No ETag in CompleteMultipartUpload response"},
        {"complete: the document some servers name a response", complete,
         FaultReply::respond(200,
                             "<CompleteMultipartUploadResponse><ETag>\"x-2\"</ETag>"
                             "</CompleteMultipartUploadResponse>"),
         "x-2", std::nullopt, std::nullopt},
        {"complete: not XML", complete, FaultReply::respond(200, "oops"), std::nullopt,
         "MalformedResponse", "Unparseable CompleteMultipartUpload response"},
        {"part copy: an Error document is no ETag", partCopy,
         FaultReply::errorDocument(200, "SlowDown", "x"), std::nullopt, "MalformedResponse",
         "No ETag in UploadPartCopy response"},
    };
    // Each case queues one reply and sends exactly one request, so requests[i] belongs to case i.
    // Index 0 is the first create and index 2 the first completion.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.reply);
        try {
            const std::string result = c.call();
            ASSERT_TRUE(c.result) << "unexpected success";
            EXPECT_EQ(result, *c.result);
        } catch (const S3Error& e) {
            ASSERT_FALSE(c.result) << e.what();
            // These failures all come from 200 replies, and the error names key "k".
            EXPECT_EQ(e.statusCode, 200);
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.message, c.message);
            EXPECT_EQ(e.key, "k");
        }
    }
    const auto requests = server.requests();
    EXPECT_EQ(requests[0].target, "/bucket/k?uploads=");
    EXPECT_EQ(requests[2].header("Content-Type"), "application/xml");
    EXPECT_EQ(requests[2].body,
              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e\"</ETag></Part>"
              "</CompleteMultipartUpload>");
    EXPECT_EQ(requests.back().header("x-amz-copy-source-range"), "bytes=0-4");
    // The part copy is given no source version, so it carries no if-match header.
    EXPECT_FALSE(requests.back().header("x-amz-copy-source-if-match").has_value());
}

TEST_F(FaultWritesTest, CopyRequestsCarryExactlyTheirHeaders) {
    server.setHandler([](const testing::CapturedRequest&) {
        // The ETag arrives with XML-escaped quotes. After decoding and quote stripping, the
        // expected value is "e".
        return FaultReply::respond(
            200, "<CopyObjectResult><ETag>&quot;e&quot;</ETag></CopyObjectResult>");
    });
    // Empty metadata means REPLACE with no x-amz-meta- headers, which clears the user metadata.
    // The source key's space and ü are percent-encoded as UTF-8 while its slash is kept.
    EXPECT_EQ(client->copyObject("a b/ü.txt", "to", UserMetadata{}, std::nullopt), "e");
    EXPECT_EQ(client->copyObject("src", "to", std::nullopt, "text/plain"), "e");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("x-amz-copy-source"), "bucket/a%20b/%C3%BC.txt");
    EXPECT_EQ(requests[0].header("x-amz-metadata-directive"), "REPLACE");
    for (const auto& [name, value] : requests[0].headers) {
        EXPECT_FALSE(name.starts_with("x-amz-meta-")) << name;
    }
    // When the metadata is not replaced, the given content type is not sent, and no directive is
    // sent either.
    EXPECT_FALSE(requests[1].header("Content-Type").has_value());
    EXPECT_FALSE(requests[1].header("x-amz-metadata-directive").has_value());
}

TEST_F(FaultWritesTest, CopyRepliesThatAreNotResults) {
    struct Case {
        const char* name;
        FaultReply reply;
        std::optional<std::string> code;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"error inside a 200 reply", FaultReply::errorDocument(200, "InternalError", "later"),
         "InternalError", "later"},
        {"not XML", FaultReply::respond(200, "not xml"), "MalformedResponse",
         "Unparseable CopyObject response"},
        {"no ETag", FaultReply::respond(200, "<CopyObjectResult/>"), "MalformedResponse",
         "No ETag in CopyObject response"},
    };
    // Each case makes one copy from "a" to "b", and the error must name the destination "b".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.reply);
        try {
            client->copyObject("a", "b", std::nullopt, std::nullopt);
            ADD_FAILURE() << "expected a failure";
        } catch (const S3Error& e) {
            EXPECT_EQ(e.statusCode, 200);
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.message, c.message);
            EXPECT_EQ(e.key, "b");
        }
    }
}

TEST_F(FaultWritesTest, DeleteRepliesThatReportFailures) {
    struct Case {
        const char* name;
        FaultReply reply;
        std::optional<std::string> code;
        std::optional<std::string> key;
    };
    // An Error document in a 200 reply names no key. A DeleteResult reports its first failed key,
    // "b", even though another error follows it.
    const Case cases[] = {
        {"an Error document in a 200 reply deleted nothing",
         FaultReply::errorDocument(200, "InternalError", "We encountered an internal error"),
         "InternalError", std::nullopt},
        {"the first failed key is reported",
         FaultReply::respond(200,
                             "<DeleteResult><Deleted><Key>a</Key></Deleted>"
                             "<Error><Key>b</Key><Code>AccessDenied</Code><Message>no</Message>"
                             "</Error><Error><Key>c</Key><Code>Other</Code></Error>"
                             "</DeleteResult>"),
         "AccessDenied", "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer fresh;
        auto freshClient = makeClient(fresh.endpoint(), "bucket", "AK", "SK");
        fresh.enqueue(c.reply);
        // 2500 keys would take three batches, but the failure of the first batch must stop the
        // rest.
        std::vector<std::string> keys(2500, "k");
        try {
            freshClient->deleteObjects(keys);
            ADD_FAILURE() << "expected a failure";
        } catch (const S3Error& e) {
            EXPECT_EQ(e.statusCode, 200);
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.key, c.key);
        }
        // The later batches are not sent.
        EXPECT_EQ(fresh.requestCount(), 1u);
    }
}

TEST_F(FaultWritesTest, BatchDeleteSplitsAtAThousandKeys) {
    server.setHandler([](const testing::CapturedRequest&) {
        return FaultReply::respond(200, "<DeleteResult/>");
    });
    // An empty list sends nothing.
    client->deleteObjects({});
    EXPECT_EQ(server.requestCount(), 0u);

    std::vector<std::string> keys;
    // 1001 keys are split into batches of 1000 and 1.
    for (int i = 0; i < 1001; ++i) {
        keys.push_back("k" + std::to_string(i));
    }
    client->deleteObjects(keys);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.target, "/bucket?delete=");
        // Each batch carries the MD5 of its own exact body.
        EXPECT_EQ(r.header("Content-MD5"), S3RequestBodies::contentMD5(r.body));
        EXPECT_EQ(r.header("Content-Type"), "application/xml");
    }
    // The second body holds only "k1000", in quiet mode.
    EXPECT_EQ(requests[1].body,
              "<Delete><Quiet>true</Quiet><Object><Key>k1000</Key></Object></Delete>");
}

}  // namespace
}  // namespace corvane
