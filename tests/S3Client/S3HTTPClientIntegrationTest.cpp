// The client against real S3 peers on loopback: moto for listings, HEAD, GET and both
// addressing styles; s3rver where the peer must check signatures.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "S3Client/S3HTTPClient.hpp"
#include "support/MotoServer.hpp"
#include "support/S3rverServer.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using testing::MotoServer;
using testing::S3rverServer;

// Reads the whole file in binary so downloaded bytes, including zeros, compare exactly.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test resets the shared moto instance and creates bucket bkt before building any client.
class MotoClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        moto().reset();
        moto().createBucket("bkt");
    }
    static MotoServer& moto() { return MotoServer::shared(); }

    // Path style talks to endpoint(). Virtual-hosted style talks to virtualHostedEndpoint(), where
    // the bucket is part of the host name. Both use the same bucket and credentials.
    std::unique_ptr<S3HTTPClient> client(bool pathStyle) {
        return std::make_unique<S3HTTPClient>(
            pathStyle ? moto().endpoint() : moto().virtualHostedEndpoint(), MotoServer::region(),
            "bkt", MotoServer::accessKeyId(), MotoServer::secretAccessKey(), pathStyle, nullptr);
    }

    testing::TempDir dir;
};

TEST_F(MotoClientTest, ListsWithPrefixDelimiterAndContinuationInBothStyles) {
    // Five keys sit under docs/: three directly, two under docs/sub/. The space and plus in "b
    // c+d" test query and path encoding.
    const std::vector<std::string> keys = {"docs/a.txt",     "docs/b c+d.txt", "docs/e.txt",
                                           "docs/sub/f.txt", "docs/sub/g.txt", "other.txt"};
    for (const auto& key : keys) {
        moto().putObject("bkt", key, "x");
    }
    for (const bool pathStyle : {true, false}) {
        SCOPED_TRACE(pathStyle ? "path style" : "virtual-hosted");
        auto c = client(pathStyle);
        std::vector<std::string> objects;
        std::vector<std::string> prefixes;
        std::optional<std::string> token;
        int pages = 0;
        do {
            // Pages of at most 2 entries: three objects plus one common prefix need at least two
            // pages. The 10-page cap stops a server that keeps returning tokens from looping
            // forever.
            const S3ListResult page = c->listObjects("docs/", "/", token, 2);
            for (const auto& object : page.objects) {
                objects.push_back(object.key);
                EXPECT_EQ(object.size, 1);
                // Each object holds "x", so size is 1, and the ETag must arrive without its
                // surrounding quotes.
                EXPECT_EQ(object.etag.find('"'), std::string::npos);
                EXPECT_TRUE(object.lastModified);
            }
            prefixes.insert(prefixes.end(), page.commonPrefixes.begin(), page.commonPrefixes.end());
            // A page is truncated exactly when it carries a token for the next one.
            EXPECT_EQ(page.isTruncated, page.nextContinuationToken.has_value());
            token = page.nextContinuationToken;
            ++pages;
        } while (token && pages < 10);
        EXPECT_GE(pages, 2);
        const std::vector<std::string> expectedObjects = {"docs/a.txt", "docs/b c+d.txt",
                                                          "docs/e.txt"};
        EXPECT_EQ(objects, expectedObjects);
        // With delimiter "/", docs/sub/f.txt and docs/sub/g.txt fold into the single prefix
        // docs/sub/.
        EXPECT_EQ(prefixes, std::vector<std::string>{"docs/sub/"});

        // Without prefix or delimiter, all six keys come back, other.txt and the nested ones
        // included.
        const S3ListResult all = c->listObjects("", std::nullopt, std::nullopt, 1000);
        EXPECT_EQ(all.objects.size(), keys.size());
        EXPECT_NO_THROW(c->testConnection());
    }
}

// A key that XML 1.0 cannot carry made every page holding it unparseable, so its folder could
// never be listed, and a carriage return came back as a line feed, naming another key. Listed
// URL-encoded, each comes back as stored and can be read again. (moto answers 404 to a line feed
// in a key, so none is here.)
TEST_F(MotoClientTest, KeysWithControlCharactersListAndReadBack) {
    // Written through the client, so the keys go through its own path encoding.
    const std::vector<std::string> keys = {"ctl/a\x01b", "ctl/tab\there", "ctl/unit\x1f sep+plus",
                                           "ctl/cr\rkey", "ctl/plain"};
    auto c = client(true);
    for (const auto& key : keys) {
        c->putObject(key, "x", std::nullopt, {}, nullptr);
    }
    const S3ListResult page = c->listObjects("ctl/", "/", std::nullopt, 1000);
    std::vector<std::string> listed;
    for (const auto& object : page.objects) {
        listed.push_back(object.key);
        // A HEAD on each listed key shows that the decoded name addresses the stored object.
        EXPECT_EQ(c->headObject(object.key).size, 1) << object.key;
    }
    // The listing returns keys in sorted order, so the expected list is sorted too.
    std::vector<std::string> expected = keys;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);

    const S3ListResult folders = c->listObjects("", "/", std::nullopt, 1000);
    // The control-character keys must not stop the top level from listing its folder.
    EXPECT_EQ(folders.commonPrefixes, std::vector<std::string>{"ctl/"});
}

TEST_F(MotoClientTest, HeadAndGetInBothStyles) {
    // The key mixes non-ASCII bytes, spaces and a plus.
    const std::string key = "dir/n\xC3\xA4me with spaces+plus.bin";
    // 2,500,000 bytes of i*7 mod 251, so zeros and varied values appear and a misplaced chunk
    // shows in the comparison.
    std::string bytes(2'500'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 % 251);
    }
    moto().putObject("bkt", key, bytes,
                     {{"x-amz-meta-mtime", "1700000000.5"}, {"Content-Type", "image/png"}});
    for (const bool pathStyle : {true, false}) {
        SCOPED_TRACE(pathStyle ? "path style" : "virtual-hosted");
        auto c = client(pathStyle);
        const S3ObjectInfo head = c->headObject(key);
        EXPECT_EQ(head.size, static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(head.contentType, "image/png");
        EXPECT_EQ(head.userMetadata.at("mtime"), "1700000000.5");
        // "1700000000.5" seconds is 1,700,000,000,500,000 in Date's units, which are microseconds
        // per this equality.
        EXPECT_EQ(head.mtime(), platform::Date(1'700'000'000'500'000));
        EXPECT_TRUE(head.lastModified);
        EXPECT_FALSE(head.etag.empty());
        EXPECT_EQ(head.etag.find('"'), std::string::npos);

        platform::TransferProgress progress;
        const auto target = dir.path() / "download";
        const S3ObjectInfo got = c->getObject(key, target, &progress);
        EXPECT_EQ(got.size, static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(got.etag, head.etag);
        // After a completed download, both total and completed equal the object size.
        EXPECT_EQ(progress.totalUnitCount(), got.size);
        EXPECT_EQ(progress.completedUnitCount(), got.size);
        EXPECT_EQ(readFile(target), bytes);
    }
}

TEST_F(MotoClientTest, MissingObjectsAndBuckets) {
    auto c = client(true);
    // A HEAD reply has no body, so a missing key gives status 404 with no code.
    try {
        c->headObject("missing");
        ADD_FAILURE();
    } catch (const S3Error& e) {
        EXPECT_EQ(e.statusCode, 404);
        EXPECT_FALSE(e.code);
        EXPECT_EQ(e.key, "missing");
    }
    const auto target = dir.path() / "never";
    try {
        // GET returns an error document, so the code is NoSuchKey. No file is left at the target.
        c->getObject("missing", target, nullptr);
        ADD_FAILURE();
    } catch (const S3Error& e) {
        EXPECT_EQ(e.statusCode, 404);
        EXPECT_EQ(e.code, "NoSuchKey");
        EXPECT_TRUE(e.isNotFound());
    }
    EXPECT_FALSE(std::filesystem::exists(target));

    // Bucket "nope" was never created, so testConnection reports NoSuchBucket.
    S3HTTPClient noBucket(moto().endpoint(), "us-east-1", "nope", "testing", "testing", true,
                          nullptr);
    try {
        noBucket.testConnection();
        ADD_FAILURE();
    } catch (const S3Error& e) {
        EXPECT_EQ(e.statusCode, 404);
        EXPECT_EQ(e.code, "NoSuchBucket");
    }
}

class S3rverClientTest : public ::testing::Test {
  protected:
    static S3rverServer& s3rver() { return S3rverServer::shared(); }
    // Runs once for the whole suite: one bucket with a 12-byte object carrying metadata mtime 12.
    static void SetUpTestSuite() {
        s3rver().createBucket("signed");
        s3rver().putObject("signed", "dir/a b+c.txt", "signed bytes", {{"x-amz-meta-mtime", "12"}});
    }
    // Takes the secret as a parameter so tests can sign with the right one or a wrong one. Always
    // path style.
    S3HTTPClient client(const std::string& secret) {
        return S3HTTPClient(s3rver().endpoint(), S3rverServer::region(), "signed",
                            S3rverServer::accessKeyId(), secret, true, nullptr);
    }
    testing::TempDir dir;
};

TEST_F(S3rverClientTest, ThePeerAcceptsOurSignatures) {
    S3HTTPClient c = client(S3rverServer::secretAccessKey());
    // The key's space and plus are in the signed path and query, so the peer's check covers
    // encoded names.
    const S3ListResult page = c.listObjects("dir/", "/", std::nullopt, 1000);
    ASSERT_EQ(page.objects.size(), 1u);
    EXPECT_EQ(page.objects[0].key, "dir/a b+c.txt");
    const S3ObjectInfo head = c.headObject("dir/a b+c.txt");
    EXPECT_EQ(head.userMetadata.at("mtime"), "12");
    const auto target = dir.path() / "f";
    EXPECT_EQ(c.getObject("dir/a b+c.txt", target, nullptr).size, 12);
    EXPECT_EQ(readFile(target), "signed bytes");
}

TEST_F(S3rverClientTest, AWrongSecretIsSignatureDoesNotMatch) {
    // Operation 0 lists and operation 1 downloads. Both must be refused.
    S3HTTPClient c = client("not-the-secret");
    for (int operation = 0; operation < 2; ++operation) {
        SCOPED_TRACE(operation);
        try {
            if (operation == 0) {
                c.listObjects("", std::nullopt, std::nullopt, 1);
            } else {
                c.getObject("dir/a b+c.txt", dir.path() / "g", nullptr);
            }
            ADD_FAILURE();
        } catch (const S3Error& e) {
            EXPECT_EQ(e.statusCode, 403);
            EXPECT_EQ(e.code, "SignatureDoesNotMatch");
            // The error text must never contain the secret used to sign.
            EXPECT_EQ(std::string(e.what()).find("not-the-secret"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace corvane
