/*
 * Checks the shared Ceph gateway peer itself: that it stores and returns binary bytes and metadata
 * under a key that needs encoding, refuses a request signed with a wrong secret, and lists more
 * keys than one listing page holds.
 */
#include "support/CephGateway.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {
namespace {

class CephGatewayTest : public ::testing::Test {
  protected:
    // Every test uses the one gateway of the program; the first SetUp starts it, and after a
    // failed start each test throws the same message at once.
    void SetUp() override { gateway_ = &CephGateway::shared(); }
    CephGateway* gateway_ = nullptr;
};

TEST_F(CephGatewayTest, StoresAndReturnsObjectsWithMetadataAndRefusesAWrongSecret) {
    gateway_->createBucket("gateway-peer");
    // The explicit length keeps the NUL byte; the bytes also hold CR, LF and 0xff.
    const std::string bytes("a\0b\r\n\xff", 6);
    const std::string etag = gateway_->putObject("gateway-peer", "dir/odd key+&.bin", bytes,
                                                 {{"x-amz-meta-mtime", "17"}});

    EXPECT_EQ(etag, "\"9b6e46a6fdf04b1b9854dcc5d54fc5e9\"");
    EXPECT_EQ(gateway_->getObject("gateway-peer", "dir/odd key+&.bin"), bytes);
    // The HEAD path is percent-encoded by hand (%20 for space, %2B for plus, %26 for ampersand) so
    // that it names the same key putObject wrote.
    const auto head =
        peerRequest("HEAD", gateway_->endpoint() + "/gateway-peer/dir/odd%20key%2B%26.bin", {}, {},
                    CephGateway::signing());
    EXPECT_EQ(head.header("x-amz-meta-mtime").value_or(""), "17");
    // Signed with a wrong secret, so the gateway must answer 403.
    const auto wrong = peerRequest("GET", gateway_->endpoint() + "/gateway-peer/dir", {}, {},
                                   PeerSigning{CephGateway::accessKeyId(), "not-the-secret"});
    EXPECT_EQ(wrong.status, 403) << wrong.body;
}

// Listings come in pages of at most 1,000 keys: past that, the continuation must be followed.
TEST_F(CephGatewayTest, ListsEveryKeyPastTheFirstPage) {
    gateway_->createBucket("gateway-many");
    constexpr int kObjects = 1'050;
    constexpr int kWriters = 8;
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&] {
            // Each writer takes the next free index from the shared counter, so across the 8
            // threads every key is written exactly once.
            for (int i = next++; i < kObjects; i = next++) {
                char key[32];
                // Five-digit zero padding makes list order equal numeric order, which the front
                // and back checks rely on.
                std::snprintf(key, sizeof key, "many/%05d", i);
                try {
                    gateway_->putObject("gateway-many", key, key);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    // Clearing the jthreads joins them, so every write has ended before the failures are checked.
    writers.clear();
    ASSERT_EQ(failures.load(), 0);

    const auto keys = gateway_->listKeys("gateway-many", "many/");
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(kObjects));
    EXPECT_EQ(keys.front(), "many/00000");
    EXPECT_EQ(keys.back(), "many/01049");
    EXPECT_EQ(gateway_->getObject("gateway-many", "many/01049"), "many/01049");
}

}  // namespace
}  // namespace corvane::testing
