/*
 * Checks the s3rver peer's documented behaviour through the shared instance: that signatures are
 * checked, that a multipart upload built from an uploaded part and a copied range completes, that
 * abort answers 405, and that a listing past 1,000 keys completes through the continuation token
 * with the project's S3HTTPClient. Each test uses its own bucket name because the peer has no
 * reset call.
 */
#include "support/S3rverServer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "S3Client/S3HTTPClient.hpp"

namespace corvane::testing {
namespace {

// The end tag is searched from the open tag's position; when either is missing the result is
// empty, e.g. a reply with no <Code> gives "", which the 200 case expects.
std::string textBetween(const std::string& xml, const std::string& open, const std::string& close) {
    const auto start = xml.find(open);
    const auto end = xml.find(close, start);
    if (start == std::string::npos || end == std::string::npos) {
        return {};
    }
    return xml.substr(start + open.size(), end - start - open.size());
}

class S3rverServerTest : public ::testing::Test {
  protected:
    // Every test of the fixture shares one server, started on first use; a failed start makes each
    // test fail.
    void SetUp() override { s3rver_ = &S3rverServer::shared(); }
    S3rverServer* s3rver_ = nullptr;
};

TEST_F(S3rverServerTest, AcceptsTheRightSecretAndRejectsAWrongOne) {
    s3rver_->createBucket("signed");
    const std::string url = s3rver_->endpoint() + "/signed/key.txt";

    struct Case {
        const char* name;
        PeerSigning signing;
        long status;
        const char* code;
    };
    // All three cases PUT the same key, with the case name as the body, so the final GET shows
    // that only the right secret stored anything.
    const Case cases[] = {
        {"right secret", S3rverServer::signing(), 200, ""},
        {"wrong secret", {"S3RVER", "not-the-secret", "us-east-1"}, 403, "SignatureDoesNotMatch"},
        {"unknown key", {"NOBODY", "S3RVER", "us-east-1"}, 403, "InvalidAccessKeyId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto put = peerRequest("PUT", url, {}, c.name, c.signing);
        EXPECT_EQ(put.status, c.status) << put.body;
        EXPECT_EQ(textBetween(put.body, "<Code>", "</Code>"), c.code);
    }
    EXPECT_EQ(s3rver_->getObject("signed", "key.txt"), "right secret");
}

TEST_F(S3rverServerTest, CompletesMultipartUploadsBuiltFromPartsAndPartCopies) {
    s3rver_->createBucket("multi");
    s3rver_->putObject("multi", "source", "0123456789");
    const std::string object = s3rver_->endpoint() + "/multi/joined";
    const auto signing = S3rverServer::signing();

    // "?uploads=" starts a multipart upload; the reply XML holds the UploadId used by every later
    // call.
    const auto created = peerRequest("POST", object + "?uploads=", {}, {}, signing);
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string uploadId = textBetween(created.body, "<UploadId>", "</UploadId>");
    ASSERT_FALSE(uploadId.empty());
    const std::string part = object + "?partNumber=";
    const std::string upload = "&uploadId=" + uploadId;

    const auto first = peerRequest("PUT", part + "1" + upload, {}, "abc", signing);
    ASSERT_EQ(first.status, 200) << first.body;
    // The range is inclusive: bytes 2 to 4 of "0123456789" are "234".
    const auto copied = peerRequest(
        "PUT", part + "2" + upload,
        {{"x-amz-copy-source", "/multi/source"}, {"x-amz-copy-source-range", "bytes=2-4"}}, {},
        signing);
    ASSERT_EQ(copied.status, 200) << copied.body;
    EXPECT_NE(copied.body.find("<CopyPartResult>"), std::string::npos) << copied.body;

    // Part 1's ETag comes from the reply header and part 2's from the CopyPartResult XML; the XML
    // text is put back exactly as the peer wrote it.
    const std::string completion =
        "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
        first.header("ETag").value_or("") + "</ETag></Part><Part><PartNumber>2</PartNumber><ETag>" +
        textBetween(copied.body, "<ETag>", "</ETag>") + "</ETag></Part></CompleteMultipartUpload>";
    const auto completed = peerRequest("POST", object + "?uploadId=" + uploadId,
                                       {{"Content-Type", "application/xml"}}, completion, signing);
    ASSERT_EQ(completed.status, 200) << completed.body;
    EXPECT_NE(completed.body.find("<CompleteMultipartUploadResult>"), std::string::npos)
        << completed.body;
    // Part 1 "abc" followed by part 2 "234".
    EXPECT_EQ(s3rver_->getObject("multi", "joined"), "abc234");
}

TEST_F(S3rverServerTest, AnswersAbortWithMethodNotAllowed) {
    s3rver_->createBucket("aborts");
    const std::string object = s3rver_->endpoint() + "/aborts/k";
    const auto created = peerRequest("POST", object + "?uploads=", {}, {}, S3rverServer::signing());
    const std::string uploadId = textBetween(created.body, "<UploadId>", "</UploadId>");
    ASSERT_FALSE(uploadId.empty()) << created.body;
    const auto aborted =
        peerRequest("DELETE", object + "?uploadId=" + uploadId, {}, {}, S3rverServer::signing());
    // The peer answers AbortMultipartUpload with 405 MethodNotAllowed instead of aborting.
    EXPECT_EQ(aborted.status, 405) << aborted.body;
}

// The demo server of scripts/run is this peer, started by the same script: a folder of more than
// 1,000 files must list in full there, through the continuation token of the first page.
TEST_F(S3rverServerTest, ListsPastOneThousandObjectsThroughTheContinuationToken) {
    // 1,100 keys with pages of 1,000 give a full first page with a token and a second page of 100.
    constexpr int kObjects = 1'100;
    s3rver_->createBucket("large-folder");
    for (int i = 0; i < kObjects; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "folder/file-%04d", i);
        s3rver_->putObject("large-folder", key, "x");
    }
    S3HTTPClient client(s3rver_->endpoint(), S3rverServer::region(), "large-folder",
                        S3rverServer::accessKeyId(), S3rverServer::secretAccessKey(), true,
                        nullptr);
    std::set<std::string> keys;
    std::optional<std::string> token;
    int pages = 0;
    do {
        // Fails at the tenth page, so a token that never stops cannot loop forever.
        ASSERT_LT(++pages, 10) << "the listing does not end";
        const auto page = client.listObjects("folder/", "/", token, 1'000);
        for (const auto& object : page.objects) {
            keys.insert(object.key);
        }
        // A token is kept only from a truncated page, and a truncated page must carry one, which
        // the next check asserts.
        token = page.isTruncated ? page.nextContinuationToken : std::nullopt;
        EXPECT_EQ(page.isTruncated, token.has_value());
    } while (token);
    // Two pages and 1,100 distinct keys show the token resumed exactly where the first page ended.
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(kObjects));
}

}  // namespace
}  // namespace corvane::testing
