// A mounted bucket on a server that does not support conditional writes: moto behind a proxy
// that refuses every write carrying If-Match or If-None-Match (501, or 400 naming the header)
// and passes everything else on. Every kind of write still reaches the bucket, and the refusal
// is paid once for each kind of write and condition, not by each request.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/ForwardingProxy.hpp"
#include "tests/FileProviderHost/FuseBucketFixture.hpp"

namespace corvane::host {
namespace {

using testing::CapturedRequest;
using testing::FaultReply;

// One proxy per kind of refusal, for the test program's life, counting what it refused.
struct RefusingProxy {
    explicit RefusingProxy(int status)
        : proxy(testing::MotoServer::shared().endpoint(), std::nullopt) {
        proxy.before = [this, status](const CapturedRequest& request) -> std::optional<FaultReply> {
            const bool writes =
                request.method == "PUT" || request.method == "POST" || request.method == "DELETE";
            const char* header = request.header("If-None-Match") ? "If-None-Match"
                                 : request.header("If-Match")    ? "If-Match"
                                                                 : nullptr;
            if (!writes || header == nullptr) {
                return std::nullopt;
            }
            {
                const std::string kind =
                    (request.header("x-amz-copy-source") ? "copy" : request.method) + " " + header;
                std::lock_guard lock(mutex);
                ++refusals[kind];
            }
            if (status == 501) {
                return FaultReply::errorDocument(
                    501, "NotImplemented",
                    "A header you provided implies functionality that is not "
                    "implemented");
            }
            return FaultReply::errorDocument(400, "InvalidArgument",
                                             std::string(header) + " is not supported");
        };
    }

    // The refusals so far, by kind of write ("PUT", "POST", "DELETE" or "copy") and header.
    std::map<std::string, int> refusalsByKind() {
        std::lock_guard lock(mutex);
        return refusals;
    }

    std::mutex mutex;
    std::map<std::string, int> refusals;  // guarded by mutex
    testing::ForwardingProxy proxy;
};

RefusingProxy& proxyRefusingWith(int status) {
    static RefusingProxy with501(501);
    static RefusingProxy with400(400);
    return status == 501 ? with501 : with400;
}

Peer motoRefusingWith(int status) {
    Peer peer = motoPeer();
    peer.name =
        status == 501 ? "moto refusing conditions with 501" : "moto refusing conditions with 400";
    peer.endpoint = [status] { return proxyRefusingWith(status).proxy.endpoint(); };
    return peer;
}

std::map<std::string, int> refusalsOf(const Peer& peer) {
    return proxyRefusingWith(std::string(peer.name).find("501") != std::string::npos ? 501 : 400)
        .refusalsByKind();
}

TEST_P(FuseBucketTest, EveryWriteReachesAServerThatRefusesConditions) {
    Mount mount(temp.path() / "one", account, GetParam().secret, nullptr);
    ASSERT_TRUE(mount.ready()) << "no mount";
    const std::map<std::string, int> refusalsBefore = refusalsOf(GetParam());
    const auto bytesAre = [&](const std::string& key, const std::string& bytes) {
        return within(std::chrono::seconds(20), [&] { return bytesOf(key) == bytes; });
    };
    const auto gone = [&](const std::string& key) {
        return within(std::chrono::seconds(20), [&] { return !keys().contains(key); });
    };

    ASSERT_TRUE(shell(mount.point(), "printf new > doc.txt"));
    ASSERT_TRUE(bytesAre("doc.txt", "new")) << "a new file";
    ASSERT_TRUE(shell(mount.point(), "printf saved > doc.txt"));
    ASSERT_TRUE(bytesAre("doc.txt", "saved")) << "an in-place save";
    ASSERT_TRUE(shell(mount.point(), "printf safe > .doc.txt.tmp && mv .doc.txt.tmp doc.txt"));
    ASSERT_TRUE(bytesAre("doc.txt", "safe")) << "a safe save";
    ASSERT_TRUE(shell(mount.point(), "mv doc.txt renamed.txt"));
    ASSERT_TRUE(bytesAre("renamed.txt", "safe")) << "a rename";
    ASSERT_TRUE(gone("doc.txt")) << "a rename";
    ASSERT_TRUE(shell(mount.point(), "rm renamed.txt"));
    EXPECT_TRUE(gone("renamed.txt")) << "a removal";
    EXPECT_EQ(keys(), std::set<std::string>{});

    // Each kind of write and condition the mount sent paid one refusal, whichever came first.
    std::map<std::string, int> paid = refusalsOf(GetParam());
    for (const auto& [kind, count] : refusalsBefore) {
        paid[kind] -= count;
    }
    const std::map<std::string, int> once{{"PUT If-None-Match", 1},
                                          {"PUT If-Match", 1},
                                          {"copy If-None-Match", 1},
                                          {"DELETE If-Match", 1}};
    EXPECT_EQ(paid, once);
}

INSTANTIATE_TEST_SUITE_P(RefusingServers, FuseBucketTest,
                         ::testing::Values(motoRefusingWith(501), motoRefusingWith(400)),
                         [](const auto& info) {
                             return std::string(info.param.name).find("501") != std::string::npos
                                        ? "Refusing501"
                                        : "Refusing400";
                         });

}  // namespace
}  // namespace corvane::host
