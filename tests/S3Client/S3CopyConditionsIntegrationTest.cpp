// The destination conditions of server-side copies: a move must not replace an object another
// writer put at its new name, so the copy carries If-None-Match (or If-Match) for the object it
// writes, on every road a copy can take.
#include <gtest/gtest.h>

#include <functional>

#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/TransferBudget.hpp"
#include "support/FaultServer.hpp"

namespace corvane {
namespace {

using testing::FaultReply;

// Each copy path talks to one scripted server whose requests pile up, so each check reads the
// latest destination write.
class CopyConditionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        S3ClientSeams seams;
        seams.budget = budget.get();
        client = std::make_shared<S3HTTPClient>(server.endpoint(), "us-east-1", "bucket", "AK",
                                                "SK", true, nullptr, seams);
        // HEAD describes the source as 8 bytes with ETag v1. A POST with uploads= starts upload
        // u-1, and any other POST completes it. A query beginning partNumber= is a part copy, and
        // everything else is answered as a whole-object copy.
        server.setHandler([](const testing::CapturedRequest& r) {
            if (r.method == "HEAD") {
                return FaultReply::respond(200, "", {{"ETag", "\"v1\""}, {"Content-Length", "8"}});
            }
            if (r.method == "POST" && r.query() == "uploads=") {
                return FaultReply::respond(200,
                                           "<InitiateMultipartUploadResult><UploadId>u-1</UploadId>"
                                           "</InitiateMultipartUploadResult>");
            }
            if (r.method == "POST") {
                return FaultReply::respond(200,
                                           "<CompleteMultipartUploadResult><ETag>\"whole\"</ETag>"
                                           "</CompleteMultipartUploadResult>");
            }
            if (r.query().starts_with("partNumber=")) {
                return FaultReply::respond(200,
                                           "<CopyPartResult><ETag>\"p\"</ETag></CopyPartResult>");
            }
            return FaultReply::respond(200,
                                       "<CopyObjectResult><ETag>\"new\"</ETag></CopyObjectResult>");
        });
    }

    // The request that writes the destination: the copy itself, or the completion of a copy in
    // parts.
    testing::CapturedRequest destinationWrite() {
        const auto requests = server.requests();
        // Scans newest first, so each copy is judged by its own write and not by one left over
        // from an earlier call.
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            // The condition belongs to the request that makes the object. That is a PUT without
            // partNumber, or the completion POST carrying uploadId; part copies are skipped.
            if ((it->method == "PUT" && !it->query().starts_with("partNumber=")) ||
                (it->method == "POST" && it->query().starts_with("uploadId="))) {
                return *it;
            }
        }
        // The empty request returned here makes the header checks that follow fail as well.
        ADD_FAILURE() << "no request wrote the destination";
        return {};
    }

    std::unique_ptr<TransferBudget> budget = TransferBudget::withLimit(8);
    testing::FaultServer server;
    std::shared_ptr<S3HTTPClient> client;
};

TEST_F(CopyConditionsTest, EveryCopyRoadSendsTheDestinationCondition) {
    // absent asks that nothing be at the destination; holds asks that the version there be "old".
    const WriteCondition absent{true, std::nullopt};
    const WriteCondition holds{false, std::string("old")};
    struct Case {
        const char* name;
        std::function<void(const WriteCondition&)> copy;
    };
    const Case cases[] = {
        {"pinned copy",
         [&](const WriteCondition& c) { client->copyObjectIfMatch("src", "dst", "v1", {}, c); }},
        {"plain copy",
         [&](const WriteCondition& c) {
             client->copyObject("src", "dst", std::nullopt, std::nullopt, {}, c);
         }},
        {"one request",
         [&](const WriteCondition& c) {
             // With 100 after the size, the 8-byte source goes in one request; the "in parts" case
             // passes 4 there and splits it.
             client->serverSideCopy("src", "dst", 8, std::nullopt, std::nullopt, 100, 4, {}, c);
         }},
        {"replaced metadata",
         [&](const WriteCondition& c) {
             client->serverSideCopy("src", "dst", 8, UserMetadata{}, std::nullopt, 100, 4, {}, c);
         }},
        {"in parts",
         [&](const WriteCondition& c) {
             client->serverSideCopy("src", "dst", 8, std::nullopt, std::nullopt, 4, 4, {}, c);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An absent destination maps to If-None-Match: * alone, a held version to If-Match with
        // its ETag quoted, and an empty condition to neither header.
        c.copy(absent);
        testing::CapturedRequest write = destinationWrite();
        EXPECT_EQ(write.header("If-None-Match"), "*");
        EXPECT_FALSE(write.header("If-Match"));
        c.copy(holds);
        write = destinationWrite();
        EXPECT_EQ(write.header("If-Match"), "\"old\"");
        EXPECT_FALSE(write.header("If-None-Match"));
        c.copy({});
        write = destinationWrite();
        EXPECT_FALSE(write.header("If-Match"));
        EXPECT_FALSE(write.header("If-None-Match"));
    }
}

}  // namespace
}  // namespace corvane
