// A multipart completion answered without the object's ETag (an empty ETag element, or none):
// the version comes from a look at the key, taken only when it is the ETag the parts make, so a
// completion that did not land still fails. On the scripted fault server.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/S3Uploader.hpp"
#include "S3Client/SigV4Signer.hpp"
#include "S3Client/detail/Digest.hpp"
#include "support/FaultServer.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using testing::CapturedRequest;
using testing::FaultReply;
using testing::FaultServer;

// Returns raw digest bytes, not hex, because the multipart ETag below needs the raw digests
// concatenated.
std::string md5(std::string_view bytes) {
    return detail::digest(detail::DigestAlgorithm::md5, bytes);
}

std::string hex(std::string_view raw) {
    return sigv4::hexEncode(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// The parts of the upload and the ETag S3 and its kin give the object they make.
const std::vector<CompletedPart> digestParts{{1, hex(md5("part one"))}, {2, hex(md5("part two"))}};
// The multipart ETag form: the hex MD5 of both parts' raw MD5 digests in order, then "-" and the
// part count, 2.
const std::string wholeETag = hex(md5(md5("part one") + md5("part two"))) + "-2";

// Each test gets its own fault server and a client bound to it, with a transfer budget of 4 passed
// through the seams.
class CompletionWithoutETagTest : public ::testing::Test {
  protected:
    CompletionWithoutETagTest() {
        S3ClientSeams seams;
        seams.budget = budget.get();
        client = std::make_shared<S3HTTPClient>(server.endpoint(), "us-east-1", "bucket", "AK",
                                                "SK", true, nullptr, seams);
    }

    std::unique_ptr<TransferBudget> budget = TransferBudget::withLimit(4);
    FaultServer server;
    std::shared_ptr<S3HTTPClient> client;
};

// A HEAD answer carrying the ETag in quotes.
FaultReply head(const std::string& etag) {
    return FaultReply::respond(200, "", {{"ETag", "\"" + etag + "\""}});
}

TEST_F(CompletionWithoutETagTest, TheVersionComesFromALookWhenItIsTheUploadsOwn) {
    const std::string emptyETag =
        "<CompleteMultipartUploadResult><Location>l</Location><Bucket>bucket</Bucket>"
        "<Key>k</Key><ETag></ETag></CompleteMultipartUploadResult>";
    const std::string noETag =
        "<CompleteMultipartUploadResult><Key>k</Key></CompleteMultipartUploadResult>";
    // Each case scripts the completion reply and, when present, the reply to a HEAD. When the
    // completion's ETag is empty or missing, the client sends a HEAD. It accepts that ETag only if
    // it equals the one computed from the parts. A missing object, an older version, another
    // two-part upload, or parts whose ETags are no digests all give MalformedResponse with the
    // completion's status 200. A failing HEAD surfaces its own status 503. A given ETag is
    // returned without quotes, and no HEAD goes out.
    const struct {
        const char* name;
        std::vector<CompletedPart> parts;
        std::string completion;
        std::optional<FaultReply> look;     // none: no look is sent
        std::optional<std::string> result;  // none: fails as below
        std::optional<std::string> code;
        std::int64_t status;
    } cases[] = {
        {"an empty ETag, the upload at the key", digestParts, emptyETag, head(wholeETag), wholeETag,
         std::nullopt, 0},
        {"no ETag, the upload at the key", digestParts, noETag, head(wholeETag), wholeETag,
         std::nullopt, 0},
        {"an empty ETag in the document some servers name a response", digestParts,
         "<CompleteMultipartUploadResponse><ETag></ETag></CompleteMultipartUploadResponse>",
         head(wholeETag), wholeETag, std::nullopt, 0},
        {"no ETag in the document some servers name a response", digestParts,
         "<CompleteMultipartUploadResponse><Key>k</Key></CompleteMultipartUploadResponse>",
         head(wholeETag), wholeETag, std::nullopt, 0},
        {"an empty ETag, nothing at the key", digestParts, emptyETag, FaultReply::respond(404),
         std::nullopt, "MalformedResponse", 200},
        {"an empty ETag, an older version at the key", digestParts, emptyETag,
         head(hex(md5("old"))), std::nullopt, "MalformedResponse", 200},
        {"an empty ETag, an older upload of as many parts at the key", digestParts, emptyETag,
         head(hex(md5("other")) + "-2"), std::nullopt, "MalformedResponse", 200},
        {"an empty ETag, parts whose ETags are no digests",
         {{1, "p1"}, {2, "p2"}},
         emptyETag,
         head("x-2"),
         std::nullopt,
         "MalformedResponse",
         200},
        {"an empty ETag, the look fails", digestParts, emptyETag,
         FaultReply::errorDocument(503, "SlowDown", "later"), std::nullopt, std::nullopt, 503},
        {"the ETag given", digestParts,
         "<CompleteMultipartUploadResult><ETag>\"given-2\"</ETag>"
         "</CompleteMultipartUploadResult>",
         std::nullopt, "given-2", std::nullopt, 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The server keeps the requests of earlier cases, so counts are taken relative to this
        // case.
        const std::size_t before = server.requestCount();
        // Replies are served in order: the completion first, then the HEAD.
        server.enqueue(FaultReply::respond(200, each.completion));
        if (each.look) {
            server.enqueue(*each.look);
        }
        try {
            const std::string etag = client->completeMultipartUpload("k", "U", each.parts);
            ASSERT_TRUE(each.result) << "the completion passed with " << etag;
            EXPECT_EQ(etag, *each.result);
        } catch (const S3Error& error) {
            ASSERT_FALSE(each.result) << error.what();
            EXPECT_EQ(error.statusCode, each.status);
            EXPECT_EQ(error.code, each.code);
            EXPECT_EQ(error.key, "k");
        }
        const auto requests = server.requests();
        // One request, or two with the look; the 503 case also stops at two, so a failing look is
        // not retried here.
        ASSERT_EQ(requests.size(), before + (each.look ? 2 : 1));
        if (each.look) {
            // The look is a HEAD of the same key, in path form with the bucket first.
            EXPECT_EQ(requests.back().requestLine, "HEAD /bucket/k HTTP/1.1");
        }
    }
}

// The uploader hands on the version of an upload whose completion named none.
TEST_F(CompletionWithoutETagTest, AnUploadWhoseCompletionNamesNoVersionReturnsTheLookedVersion) {
    // 16 bytes that must be split into "part one" and "part two", the parts behind wholeETag, for
    // the expectations below to hold.
    const std::string bytes = "part onepart two";
    const testing::TempDir dir;
    const auto file = dir.path() / "upload";
    std::ofstream(file, std::ios::binary) << bytes;
    // A scripted S3 server. Initiation returns upload id U, and each part PUT gets the hex MD5 of
    // its body as its ETag. The completion carries an empty ETag, the HEAD reports wholeETag, and
    // any other request gets 204.
    server.setHandler([](const CapturedRequest& r) {
        if (r.method == "POST" && r.query() == "uploads=") {
            return FaultReply::respond(200,
                                       "<InitiateMultipartUploadResult><UploadId>U</UploadId>"
                                       "</InitiateMultipartUploadResult>");
        }
        if (r.method == "PUT") {
            return FaultReply::respond(200, "", {{"ETag", "\"" + hex(md5(r.body)) + "\""}});
        }
        if (r.method == "POST") {
            return FaultReply::respond(200,
                                       "<CompleteMultipartUploadResult><ETag></ETag>"
                                       "</CompleteMultipartUploadResult>");
        }
        if (r.method == "HEAD") {
            return head(wholeETag);
        }
        return FaultReply::respond(204);
    });
    const S3Uploader uploader{client, 10, 8, 2, RetryPolicy::object, RetryPolicy::part};
    const S3Uploader::Result result = uploader.upload(file, "k", {}, nullptr, {}, {});
    // plainETag computes the multipart ETag from the local file; the upload's result must equal
    // both it and the version the HEAD reported.
    EXPECT_EQ(uploader.plainETag(file), wholeETag);
    EXPECT_EQ(result.etag, wholeETag);
    EXPECT_EQ(result.size, 16);
}

}  // namespace
}  // namespace corvane
