// The S3 client against the Ceph object gateway: multipart uploads, listings past one page and the
// probe of conditional creations, on a server many people run for their own S3.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/S3Uploader.hpp"
#include "support/CephGateway.hpp"
#include "support/GatewayFaultsPendingMend.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using testing::NoWaitSleeper;

// Letters a to z repeating: byte i holds 'a' + i mod 26.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + i % 26);
    }
    return bytes;
}

class CephGatewayS3Test : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip comes before the bucket is made, so a skipped test creates no bucket.
        CORVANE_SKIP_IF_GATEWAY_FAULT_PENDING_MEND();
        gateway = &testing::CephGateway::shared();
        // The gateway keeps its buckets for the program's life: one of its own for each test.
        static int serial = 0;
        // A static counter gives each test in the process a bucket name of its own.
        bucket = "s3-client-" + std::to_string(++serial);
        gateway->createBucket(bucket);
        S3ClientSeams seams;
        seams.budget = budget.get();
        client = std::make_shared<S3HTTPClient>(gateway->endpoint(), testing::CephGateway::region(),
                                                bucket, testing::CephGateway::accessKeyId(),
                                                testing::CephGateway::secretAccessKey(), true,
                                                nullptr, seams);
    }

    std::unique_ptr<TransferBudget> budget = TransferBudget::withLimit(8);
    NoWaitSleeper sleeper;
    testing::TempDir dir;
    testing::CephGateway* gateway = nullptr;
    std::string bucket;
    std::shared_ptr<S3HTTPClient> client;
};

TEST_F(CephGatewayS3Test, AMultipartUploadCompletesWithTheStoredObjectsETag) {
    // With 5 MiB parts, 2·part + 1 bytes make three parts, the last a single byte.
    constexpr std::int64_t part = 5 * 1024 * 1024;
    const std::string bytes = pattern(2 * part + 1);
    const auto path = dir.path() / "upload";
    std::ofstream(path, std::ios::binary) << bytes;
    // NoWaitSleeper lets any retry the policies allow go ahead without a real wait.
    S3Uploader uploader{client,
                        part,
                        part,
                        2,
                        RetryPolicy::object,
                        RetryPolicy::part,
                        RetryEnvironment{&sleeper, {}}};

    const auto result = uploader.upload(path, "big/parts.bin", {}, nullptr, {}, {});

    EXPECT_EQ(result.size, 2 * part + 1);
    EXPECT_FALSE(result.etag.empty());
    // The ETag the upload reports must be the one the stored object carries, and the bytes must
    // read back whole.
    EXPECT_EQ(client->headObject("big/parts.bin").etag, result.etag);
    EXPECT_EQ(gateway->getObject(bucket, "big/parts.bin"), bytes);
}

// A listing comes in pages of at most 1,000 keys; every key past the first page arrives once.
TEST_F(CephGatewayS3Test, AListingFollowsItsPagesPastAThousandObjects) {
    constexpr int kObjects = 1'234;
    constexpr int kWriters = 8;
    // next hands each index to exactly one writer, so the 1,234 keys are each written once across
    // 8 threads.
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    {
        // The jthreads join when this block ends, so all writes are done before failures is read.
        std::vector<std::jthread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&] {
                for (int i = next++; i < kObjects; i = next++) {
                    char key[32];
                    std::snprintf(key, sizeof key, "dir/%05d.txt", i);
                    try {
                        gateway->putObject(bucket, key, "x");
                    } catch (const std::exception&) {
                        ++failures;
                    }
                }
            });
        }
    }
    ASSERT_EQ(failures.load(), 0);
    gateway->putObject(bucket, "dir/sub/inner.txt", "y");

    std::set<std::string> keys;
    std::set<std::string> prefixes;
    int pages = 0;
    std::optional<std::string> token;
    // Caps the listing at 10 pages so an endless token chain cannot loop forever. pages also
    // counts the request on which the loop breaks: two requests leave it at 2.
    while (pages++ < 10) {
        const S3ListResult result = client->listObjects("dir/", std::string("/"), token, 1000);
        for (const auto& object : result.objects) {
            EXPECT_TRUE(keys.insert(object.key).second) << object.key;
        }
        prefixes.insert(result.commonPrefixes.begin(), result.commonPrefixes.end());
        // The listing ends when it is not truncated or when no continuation token comes back.
        if (!result.isTruncated || !result.nextContinuationToken) {
            break;
        }
        token = result.nextContinuationToken;
    }
    // 1,234 keys at 1,000 per page take two pages.
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(kObjects));
    EXPECT_TRUE(keys.contains("dir/01233.txt"));
    // The "/" delimiter folds dir/sub/inner.txt into the common prefix dir/sub/, so it is not
    // counted among the keys.
    EXPECT_EQ(prefixes, std::set<std::string>{"dir/sub/"});
}

// The gateway checks If-None-Match on a PUT: the probe proves it and leaves nothing behind.
TEST_F(CephGatewayS3Test, TheProbeFindsConditionalCreationsCheckedAndKeepsNothing) {
    gateway->putObject(bucket, "team/kept.txt", "x");
    // A key under the team/ prefix with 280 trailing '~', far longer than the other keys here.
    const std::string probeKey = "team/.conditional-write-probe" + std::string(280, '~');
    // The gateway is found to check the condition, and afterwards only the object put before the
    // probe remains.
    EXPECT_EQ(client->probeCreateCheck(probeKey), S3HTTPClient::CreateCheck::honoured);
    EXPECT_EQ(gateway->listKeys(bucket), std::vector<std::string>{"team/kept.txt"});
}

}  // namespace
}  // namespace corvane
