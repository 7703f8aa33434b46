/*
 * Checks the shared moto peer end to end: objects stored through the fixture come back byte for
 * byte with their metadata, listings honour prefixes, reset drops buckets, and a bucket named in
 * the host is reached. Each test starts from `reset()` on the one shared server, so no bucket or
 * object from an earlier test is seen.
 */
#include "support/MotoServer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::testing {
namespace {

class MotoServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        moto_ = &MotoServer::shared();
        moto_->reset();
    }
    MotoServer* moto_ = nullptr;
};

TEST_F(MotoServerTest, StoresListsAndReturnsObjectsWithMetadata) {
    moto_->createBucket("peer-bucket");
    // The length 6 is given explicitly so the embedded NUL, CR LF and the 0xff byte all stay in
    // the object; the pointer-only constructor would stop at the NUL.
    const std::string bytes("a\0b\r\n\xff", 6);
    const std::string etag =
        moto_->putObject("peer-bucket", "dir/odd key+&.bin", bytes, {{"x-amz-meta-mtime", "17"}});
    moto_->putObject("peer-bucket", "top.txt", "");

    EXPECT_EQ(etag, "\"9b6e46a6fdf04b1b9854dcc5d54fc5e9\"");
    EXPECT_EQ(moto_->getObject("peer-bucket", "dir/odd key+&.bin"), bytes);
    EXPECT_EQ(moto_->listKeys("peer-bucket"),
              (std::vector<std::string>{"dir/odd key+&.bin", "top.txt"}));
    EXPECT_EQ(moto_->listKeys("peer-bucket", "dir/"),
              (std::vector<std::string>{"dir/odd key+&.bin"}));
    const auto head = peerRequest("HEAD", moto_->endpoint() + "/peer-bucket/top.txt", {}, {},
                                  MotoServer::signing());
    EXPECT_EQ(head.status, 200);
    // The key is percent-encoded by hand: space, "+" and "&" become %20, %2B and %26, the same as
    // `encodeKeyForPath` produces.
    const auto meta =
        peerRequest("HEAD", moto_->endpoint() + "/peer-bucket/dir/odd%20key%2B%26.bin", {}, {},
                    MotoServer::signing());
    EXPECT_EQ(meta.header("x-amz-meta-mtime").value_or(""), "17");
}

TEST_F(MotoServerTest, ResetForgetsBuckets) {
    moto_->createBucket("short-lived");
    moto_->putObject("short-lived", "k", "v");
    moto_->reset();
    EXPECT_FALSE(moto_->hasObject("short-lived", "k"));
    // After a reset the bucket no longer exists, so listing it throws rather than returning an
    // empty list.
    EXPECT_THROW(moto_->listKeys("short-lived"), std::runtime_error);
}

TEST_F(MotoServerTest, VirtualHostedRequestsReachTheBucketNamedInTheHost) {
    moto_->createBucket("vhost-bucket");
    const std::string base = moto_->virtualHostedEndpoint();
    ASSERT_EQ(base.rfind("http://localhost:", 0), 0u);
    const std::string url = "http://vhost-bucket." + base.substr(std::string("http://").size());

    const auto put =
        peerRequest("PUT", url + "/via-host.txt", {}, "by host", MotoServer::signing());
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(moto_->getObject("vhost-bucket", "via-host.txt"), "by host");
    // list-type=2 asks for a ListObjectsV2 reply, which is the XML form `keysFromListing` reads.
    const auto listing = peerRequest("GET", url + "/?list-type=2", {}, {}, MotoServer::signing());
    EXPECT_EQ(keysFromListing(listing.body), (std::vector<std::string>{"via-host.txt"}));
}

}  // namespace
}  // namespace corvane::testing
