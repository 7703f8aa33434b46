// Writes on the Ceph object gateway, a production S3 server with two differences the client must
// meet: it answers 412 to If-Match carrying the object's ETag in quotes (it compares the bare
// form), and it answers a multipart completion with an empty ETag.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "Platform/HttpMessage.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/S3Uploader.hpp"
#include "support/CephGateway.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using testing::CephGateway;

constexpr std::int64_t mib = 1024 * 1024;

// Bytes that differ from one part to the next, so that parts put in the wrong place show.
std::string pattern(std::int64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
    }
    return bytes;
}

class CephGatewayWritesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gateway = &CephGateway::shared();
        S3ClientSeams seams;
        seams.budget = budget.get();
        client = std::make_shared<S3HTTPClient>(
            gateway->endpoint(), CephGateway::region(), bucket(), CephGateway::accessKeyId(),
            CephGateway::secretAccessKey(), true, nullptr, seams);
    }

    // A bucket of this test's own: the gateway lives as long as the program.
    std::string bucket() const {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        return "writes-" + platform::toLowerAscii(test.substr(0, 40));
    }

    // Parts of 5 MiB, the least the gateway takes, and files above that go up in parts.
    S3Uploader uploader() const {
        return S3Uploader{client,
                          5 * mib,
                          5 * mib,
                          2,
                          RetryPolicy::object,
                          RetryPolicy::part,
                          RetryEnvironment{&sleeper, {}}};
    }

    std::filesystem::path writeFile(const std::string& name, const std::string& bytes) {
        const auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    CephGateway* gateway = nullptr;
    std::unique_ptr<TransferBudget> budget = TransferBudget::withLimit(4);
    mutable testing::NoWaitSleeper sleeper;
    testing::TempDir dir;
    std::shared_ptr<S3HTTPClient> client;
};

// A save over the version it was made on lands, the first one and every later one; a save over
// a version that is no longer there stays refused and changes nothing.
TEST_F(CephGatewayWritesTest, ASaveWithIfMatchOverTheVersionItWasMadeOnLands) {
    gateway->createBucket(bucket());
    const std::string first = client->putObject("doc.txt", "first", std::nullopt, {}, nullptr);

    const std::string second =
        client->putObject("doc.txt", "second", std::nullopt, {}, nullptr, {}, {false, first});
    EXPECT_EQ(gateway->getObject(bucket(), "doc.txt"), "second");
    EXPECT_EQ(client->headObject("doc.txt").etag, second);

    try {
        client->putObject("doc.txt", "stale", std::nullopt, {}, nullptr, {}, {false, first});
        ADD_FAILURE() << "a save over a replaced version landed";
    } catch (const S3Error& error) {
        EXPECT_EQ(error.statusCode, 412) << error.what();
    }
    EXPECT_EQ(gateway->getObject(bucket(), "doc.txt"), "second");

    const std::string third =
        client->putObject("doc.txt", "third", std::nullopt, {}, nullptr, {}, {false, second});
    EXPECT_EQ(gateway->getObject(bucket(), "doc.txt"), "third");
    EXPECT_EQ(client->headObject("doc.txt").etag, third);
}

// A file above the part size goes up in parts, new and over the version it was made on; the
// upload returns the version the object carries, which the caller compares with a HEAD.
TEST_F(CephGatewayWritesTest, AMultipartUploadReturnsTheVersionItMade) {
    gateway->createBucket(bucket());
    const std::string bytes = pattern(12 * mib + 123);
    const auto file = writeFile("big", bytes);
    const S3Uploader up = uploader();

    const S3Uploader::Result created = up.upload(file, "big.bin", {}, nullptr, {}, {});
    S3ObjectInfo head = client->headObject("big.bin");
    EXPECT_FALSE(created.etag.empty());
    EXPECT_EQ(created.etag, head.etag);
    EXPECT_EQ(created.etag, up.plainETag(file));
    EXPECT_EQ(head.size, static_cast<std::int64_t>(bytes.size()));

    const std::string changed = pattern(11 * mib);
    const auto newer = writeFile("newer", changed);
    const S3Uploader::Result saved =
        up.upload(newer, "big.bin", {}, nullptr, {}, {}, WriteCondition{false, created.etag});
    head = client->headObject("big.bin");
    EXPECT_EQ(saved.etag, head.etag);
    EXPECT_EQ(saved.etag, up.plainETag(newer));
    EXPECT_EQ(gateway->getObject(bucket(), "big.bin"), changed);
}

// A copy in parts ends with a completion too: it returns the new object's version.
TEST_F(CephGatewayWritesTest, ACopyInPartsReturnsTheVersionItMade) {
    gateway->createBucket(bucket());
    const std::string bytes = pattern(11 * mib);
    gateway->putObject(bucket(), "source.bin", bytes);

    const std::string etag =
        client->serverSideCopy("source.bin", "copy.bin", static_cast<std::int64_t>(bytes.size()),
                               std::nullopt, std::nullopt, 5 * mib, 5 * mib);
    EXPECT_FALSE(etag.empty());
    EXPECT_EQ(etag, client->headObject("copy.bin").etag);
    EXPECT_EQ(gateway->getObject(bucket(), "copy.bin"), bytes);
}

}  // namespace
}  // namespace corvane
