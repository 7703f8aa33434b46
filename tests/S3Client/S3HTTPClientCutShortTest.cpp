// Replies whose body the session reports cut short: a download or a batch delete must never
// take such a body for a whole one, whatever its framing said.
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Errors.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "support/FakeHttpSession.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using testing::FakeReply;

class S3HTTPClientCutShortTest : public ::testing::Test {
  protected:
    std::shared_ptr<testing::FakeHttpSession> session =
        std::make_shared<testing::FakeHttpSession>();
    // Built with only the fake session, with no seams passed.
    S3HTTPClient client{"http://127.0.0.1:9000", "us-east-1", "bkt", "AK", "SK", true, session};
    testing::TempDir dir;
};

TEST_F(S3HTTPClientCutShortTest, ADownloadCutShortIsTruncatedBodyAndLeavesNoFile) {
    struct Case {
        const char* name;
        std::optional<std::string> contentLength;
        std::size_t delivered;
        std::string message;
    };
    // Without a Content-Length the message can only give the bytes received; with one, it gives
    // the expected length against the bytes received.
    const Case cases[] = {
        {"no length announced", std::nullopt, 39'978, "The body ended early, after 39978 bytes"},
        {"nothing after the head", std::nullopt, 0, "The body ended early, after 0 bytes"},
        {"short of its length", "100000", 1'000, "Expected 100000 bytes, got 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReply reply;
        // The session delivers this body in 4096-byte chunks and then reports it cut after
        // c.delivered bytes.
        reply.body = std::string(100'000, 'o');
        reply.chunkSize = 4'096;
        if (c.contentLength) {
            reply.headers.add("Content-Length", *c.contentLength);
        }
        reply.cutShortAfter = c.delivered;
        session->enqueue(reply);
        const auto target = dir.path() / "object";
        // A file already exists, so the check below shows that neither the partial body nor the
        // old contents remain.
        std::ofstream(target) << "the previous contents";
        try {
            client.getObject("k", target, nullptr);
            ADD_FAILURE() << "a cut body was taken whole";
        } catch (const S3Error& e) {
            // A status code of 0 marks the failure as the client's own, not one the server
            // returned.
            EXPECT_EQ(e.statusCode, 0);
            EXPECT_EQ(e.code, "TruncatedBody");
            EXPECT_EQ(e.message, c.message);
            EXPECT_EQ(e.key, "k");
        }
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

TEST_F(S3HTTPClientCutShortTest, ABatchDeleteWhoseReplyIsCutIsNotCountedAsDone) {
    std::vector<std::string> keys;
    // The 1001 keys need more than one batch, so a second request would follow if the first
    // counted as done.
    for (int i = 0; i < 1'001; ++i) {
        keys.push_back("k" + std::to_string(i));
    }
    // Cut before the entry that would have named a failed key.
    FakeReply cut = testing::xmlReply(
        200, "<DeleteResult><Error><Key>k7</Key><Code>AccessDenied</Code></Error></DeleteResult>");
    // Cut after 14 bytes, before the entry that names k7 as failed.
    cut.cutShortAfter = 14;
    session->enqueue(cut);
    // Later batches would succeed, so a call count of 1 shows that none of them was sent.
    session->setHandler(
        [](const testing::RecordedRequest&) { return testing::xmlReply(200, "<DeleteResult/>"); });
    try {
        client.deleteObjects(keys);
        ADD_FAILURE() << "a cut reply counted as done";
    } catch (const platform::UrlError& e) {
        EXPECT_EQ(e.code(), platform::UrlErrorCode::networkConnectionLost);
    }
    EXPECT_EQ(session->calls(), 1);  // the next batch is not sent
}

}  // namespace
}  // namespace corvane
