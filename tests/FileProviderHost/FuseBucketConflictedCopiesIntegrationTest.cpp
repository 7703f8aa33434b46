// Two mounts of one bucket saving one file that a third writer saved meanwhile, in the same
// second (their wall clocks stand still in one second): each keeps its bytes beside the other
// writer's as a conflicted copy, and neither copy replaces the other's, on s3rver (which ignores
// If-None-Match) and behind a proxy in front of moto that refuses every condition with 501.
// There the proxy also holds the first copy's upload until the other copy has landed and been
// read back, so that the second mount's look at the name cannot see the first copy: only names
// of their own keep both copies.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "support/ForwardingProxy.hpp"
#include "tests/FileProviderHost/FuseBucketFixture.hpp"

namespace corvane::host {
namespace {

using testing::CapturedRequest;
using testing::FaultReply;
using testing::PeerResponse;

// Real monotonic time; a wall clock that stays in one second.
class OneSecondClock : public platform::Clock {
  public:
    std::chrono::steady_clock::time_point monotonicNow() const override {
        return std::chrono::steady_clock::now();
    }
    platform::Date wallNow() const override {
        return *platform::Date::fromCivil({2026, 3, 5, 14, 15, 7, 250'000});
    }
};

bool isCopyUpload(const CapturedRequest& request) {
    return request.method == "PUT" && !request.header("x-amz-copy-source") &&
           request.target.find("conflicted%20copy") != std::string::npos;
}

// Refuses every conditional write with 501, and holds the first conflicted copy's upload until
// another one landed and was read back (at most 20 seconds).
struct HoldingRefusingProxy {
    HoldingRefusingProxy() : proxy(testing::MotoServer::shared().endpoint(), std::nullopt) {
        proxy.before = [this](const CapturedRequest& request) -> std::optional<FaultReply> {
            const bool writes =
                request.method == "PUT" || request.method == "POST" || request.method == "DELETE";
            if (writes && (request.header("If-None-Match") || request.header("If-Match"))) {
                return FaultReply::errorDocument(
                    501, "NotImplemented",
                    "A header you provided implies functionality that is not implemented");
            }
            if (isCopyUpload(request)) {
                std::unique_lock lock(mutex);
                if (!holding) {
                    holding = true;
                    changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
                }
            }
            return std::nullopt;
        };
        // Let go once another copy landed and its writer read it back: that writer has taken
        // its copy for done.
        proxy.after = [this](const CapturedRequest& request,
                             const PeerResponse&) -> std::optional<FaultReply> {
            const bool readsCopy = request.method == "HEAD" &&
                                   request.target.find("conflicted%20copy") != std::string::npos;
            std::lock_guard lock(mutex);
            if (holding && isCopyUpload(request)) {
                landed = true;
            } else if (landed && readsCopy) {
                released = true;
                changed.notify_all();
            }
            return std::nullopt;
        };
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;   // guarded by mutex
    bool landed = false;    // guarded by mutex
    bool released = false;  // guarded by mutex
    testing::ForwardingProxy proxy;
};

// Each test gets a proxy of its own; the peer's endpoint asks for the current one.
std::unique_ptr<HoldingRefusingProxy>& currentProxy() {
    static std::unique_ptr<HoldingRefusingProxy> proxy;
    return proxy;
}

Peer motoRefusingAndHolding() {
    Peer peer = motoPeer();
    peer.name = "moto refusing conditions with 501";
    peer.endpoint = [] {
        currentProxy() = std::make_unique<HoldingRefusingProxy>();
        return currentProxy()->proxy.endpoint();
    };
    return peer;
}

class ConflictedCopiesTest : public FuseBucketTest {};

TEST_P(ConflictedCopiesTest, TwoMountsCopyingOneFileInOneSecondKeepBothCopies) {
    GetParam().put(bucket, "doc.txt", "base");
    OneSecondClock clock;
    Mount first(temp.path() / "first", account, GetParam().secret, nullptr, &clock);
    Mount second(temp.path() / "second", account, GetParam().secret, nullptr, &clock);
    ASSERT_TRUE(first.ready() && second.ready()) << "no mount";
    ASSERT_EQ(readFile(first.point() / "doc.txt"), "base");
    ASSERT_EQ(readFile(second.point() / "doc.txt"), "base");
    GetParam().put(bucket, "doc.txt", "theirs");

    ASSERT_TRUE(shell(first.point(), "printf first > doc.txt"));
    ASSERT_TRUE(shell(second.point(), "printf second > doc.txt"));

    const auto copies = [&] {
        std::multiset<std::string> kept;
        try {
            for (const std::string& key : keys()) {
                if (key.starts_with("doc (conflicted copy ")) {
                    kept.insert(bytesOf(key).value_or(""));
                }
            }
        } catch (const std::exception&) {
            // s3rver may fail a listing taken while it stores an object; asked again
        }
        return kept;
    };
    const std::multiset<std::string> both{"first", "second"};
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return copies() == both; }))
        << "copies kept: " << copies().size();
    EXPECT_EQ(bytesOf("doc.txt"), "theirs");
}

INSTANTIATE_TEST_SUITE_P(Peers, ConflictedCopiesTest,
                         ::testing::Values(s3rverPeer(), motoRefusingAndHolding()),
                         [](const auto& info) {
                             return std::string(info.param.name) == "s3rver" ? "s3rver"
                                                                             : "Refusing501";
                         });

}  // namespace
}  // namespace corvane::host
