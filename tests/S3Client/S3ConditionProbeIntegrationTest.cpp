// The probe of conditional creations against the real peers: moto refuses a PUT with
// If-None-Match: * onto a taken key, s3rver ignores the condition; on both the probe leaves
// nothing in the bucket.
#include <gtest/gtest.h>

#include "S3Client/S3HTTPClient.hpp"
#include "support/MotoServer.hpp"
#include "support/S3rverServer.hpp"

namespace corvane {
namespace {

using CreateCheck = S3HTTPClient::CreateCheck;

// Inside a prefix, and longer than any name a mount shows, as the writer's probe key is.
const std::string kProbeKey = "team/.conditional-write-probe" + std::string(280, '~');

std::vector<std::string> keysIn(const S3HTTPClient& client) {
    std::vector<std::string> keys;
    for (const auto& object : client.listObjects("", std::nullopt, std::nullopt, 1000).objects) {
        keys.push_back(object.key);
    }
    return keys;
}

TEST(ConditionProbeTest, MotoIsProvedToCheckAndKeepsNothing) {
    auto& moto = testing::MotoServer::shared();
    moto.reset();
    moto.createBucket("probed");
    moto.putObject("probed", "team/kept.txt", "x");
    S3HTTPClient client(moto.endpoint(), "us-east-1", "probed", testing::MotoServer::accessKeyId(),
                        testing::MotoServer::secretAccessKey(), true, nullptr);
    EXPECT_EQ(client.probeCreateCheck(kProbeKey), CreateCheck::honoured);
    EXPECT_EQ(moto.listKeys("probed"), std::vector<std::string>{"team/kept.txt"});
}

TEST(ConditionProbeTest, S3rverIsNotProvedToCheckAndKeepsNothing) {
    auto& s3rver = testing::S3rverServer::shared();
    // s3rver keeps its buckets for the process's life: one of its own for each run.
    static int serial = 0;
    const std::string bucket = "probed-" + std::to_string(++serial);
    s3rver.createBucket(bucket);
    s3rver.putObject(bucket, "team/kept.txt", "x");
    S3HTTPClient client(s3rver.endpoint(), "us-east-1", bucket,
                        testing::S3rverServer::accessKeyId(),
                        testing::S3rverServer::secretAccessKey(), true, nullptr);
    // It fails the probe's long key; after a few tries it is asked no more.
    CreateCheck learnt = CreateCheck::unknown;
    for (int call = 0; call < S3HTTPClient::probeAttempts && learnt == CreateCheck::unknown;
         ++call) {
        learnt = client.probeCreateCheck(kProbeKey);
    }
    EXPECT_NE(learnt, CreateCheck::honoured);
    EXPECT_NE(learnt, CreateCheck::unknown);
    EXPECT_EQ(keysIn(client), std::vector<std::string>{"team/kept.txt"});
}

}  // namespace
}  // namespace corvane
