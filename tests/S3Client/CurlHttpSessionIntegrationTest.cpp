// What only the libcurl session does, on loopback peers: its idle limits, the observer's ticks,
// TLS verification against a certificate authority made for the test, and the http/https-only
// rule.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "Platform/CurlHttpSession.hpp"
#include "Platform/Errors.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "support/FaultServer.hpp"
#include "support/TempDir.hpp"
#include "support/TlsPeer.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::FaultReply;
using testing::FaultServer;

platform::HttpRequest requestTo(const std::string& endpoint, const std::string& method) {
    platform::HttpRequest request;
    request.method = method;
    request.url = *platform::HttpUrl::parse(endpoint + "/bkt/key");
    return request;
}

template <typename Op>
std::optional<int> urlErrorCodeOf(Op op) {
    try {
        op();
    } catch (const platform::UrlError& e) {
        return e.code();
    }
    return std::nullopt;
}

// Each case is bounded by the limit it names; the server holds far longer, so a limit that does
// not apply shows as the server's closing instead of a time-out.
TEST(CurlHttpSessionTest, IdleLimitsFollowWhetherTheBodyHasGoneOut) {
    struct Case {
        const char* name;
        FaultReply reply;
        std::string method;
        std::size_t bodySize;
        std::chrono::seconds requestTimeout;
        std::chrono::seconds bodyIdleTimeout;
    };
    const Case cases[] = {
        // The whole body fits in the socket buffers, so it counts as sent at once; a reader that
        // stopped must not hold the request for the long body limit.
        {"a small body the peer stops reading", FaultReply::stopReading(), "PUT", 10 * 1024, 1s,
         60s},
        {"a body taken whole, never answered", FaultReply::stallBeforeHead(), "PUT", 10 * 1024, 1s,
         60s},
        {"an empty body never answered", FaultReply::stallBeforeHead(), "PUT", 0, 1s, 60s},
        {"a GET never answered", FaultReply::stallBeforeHead(), "GET", 0, 1s, 60s},
        {"a reply that stops midway", FaultReply::stall(200, std::string(100'000, 'r'), 1'000),
         "GET", 0, 1s, 60s},
        // Still going out: the body's own limit applies, not the request's.
        {"a large body the peer stops reading", FaultReply::stopReading(), "PUT", 8 * 1024 * 1024,
         60s, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer server(testing::FaultServerOptions{20s, 20s, 64 * 1024});
        server.enqueue(c.reply);
        platform::CurlHttpSession::Options options;
        options.bodyIdleTimeout = c.bodyIdleTimeout;
        platform::CurlHttpSession session(options);
        auto request = requestTo(server.endpoint(), c.method);
        request.timeout = c.requestTimeout;
        const std::string body(c.bodySize, 'b');
        if (c.method == "PUT") {
            request.body = platform::HttpBody::view(body);
        }
        EXPECT_EQ(urlErrorCodeOf([&] { (void)platform::fetch(session, request, {}); }),
                  platform::UrlErrorCode::timedOut);
        server.release();
    }
}

// The observer's tick comes while nothing moves at all, and what it throws ends the transfer
// unchanged: the stall check of uploads depends on both.
TEST(CurlHttpSessionTest, TicksComeWhileNothingMovesAndMayEndTheTransfer) {
    FaultServer server;
    server.enqueue(FaultReply::stallBeforeHead());
    platform::CurlHttpSession session(platform::CurlHttpSession::Options{});
    struct Enough {};
    const auto start = std::chrono::steady_clock::now();
    int ticks = 0;
    platform::HttpTransferObserver observer;
    observer.tick = [&] {
        ++ticks;
        // The reply is held for 10 s: ticks must go on through the silence to reach this.
        if (std::chrono::steady_clock::now() - start >= 1500ms) {
            throw Enough{};
        }
    };
    EXPECT_THROW((void)platform::fetch(session, requestTo(server.endpoint(), "GET"), {}, observer),
                 Enough);
    EXPECT_GE(ticks, 2);
    server.release();
}

// A server that writes a reply's head and body apart with Nagle's algorithm on (the Ceph object
// gateway does) sends the body only once the head is acknowledged. On a kept connection that
// carries request after request, Linux holds that acknowledgement back for its delayed-ACK timer
// (40 ms or more), and every such request stalled that long. So the head must be acknowledged by
// the time the reply reaches us, here seen from the server while the rest of the body is held.
TEST(CurlHttpSessionTest, AReplyHeadIsAcknowledgedAtOnceOnAKeptConnection) {
    struct Case {
        const char* name;
        std::string method;
        std::string body;
    };
    const Case cases[] = {
        {"a GET (an object, a listing)", "GET", ""},
        {"a POST without a body (starting a multipart upload)", "POST", ""},
        {"a POST with a body (completing one)", "POST", "<CompleteMultipartUpload/>"},
    };
    struct Sink : platform::HttpReplySink {
        explicit Sink(FaultServer& server) : server(server) {}
        void head(const platform::HttpResponse&) override {
            unacknowledgedAtHead = server.unacknowledgedBytes();
            server.release();
        }
        void body(std::string_view) override {}
        FaultServer& server;
        std::optional<std::size_t> unacknowledgedAtHead;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer server;
        platform::CurlHttpSession session(platform::CurlHttpSession::Options{});
        auto request = requestTo(server.endpoint(), c.method);
        if (c.method == "POST") {
            request.body = platform::HttpBody::view(c.body);  // the client sends even an empty one
        }
        // Quick exchanges first: after a few the kernel takes the connection for an interactive
        // one and starts delaying its acknowledgements.
        constexpr int kWarmUps = 4;
        for (int i = 0; i < kWarmUps; ++i) {
            server.enqueue(FaultReply::respond(200, "warm"));
            EXPECT_EQ(platform::fetch(session, request, {}).response.status, 200);
        }
        server.enqueue(FaultReply::stall(200, "<Result>the rest of the body</Result>", 1));
        Sink sink(server);
        EXPECT_EQ(session.perform(request, sink, {}, {}), platform::HttpBodyEnd::complete);
        EXPECT_EQ(sink.unacknowledgedAtHead, std::optional<std::size_t>(0));
        EXPECT_EQ(server.connectionCount(), 1u);
    }
}

class TlsTest : public ::testing::Test {
  protected:
    TlsTest() {
        server.setHandler([](const testing::CapturedRequest&) {
            return FaultReply::respond(200, "<ListBucketResult></ListBucketResult>");
        });
    }

    // A client that trusts only the test authority `ca`, talking to `peer`.
    std::unique_ptr<S3HTTPClient> clientOf(const testing::TlsPeer& peer) {
        auto session = std::make_shared<platform::CurlHttpSession>(
            platform::CurlHttpSession::Options{}, caFile);
        return std::make_unique<S3HTTPClient>(peer.endpoint(), "us-east-1", "bkt", "AK", "SK", true,
                                              session);
    }

    testing::TempDir dir;
    testing::TestCertificateAuthority ca{"Corvane Test CA"};
    std::filesystem::path caFile = ca.writeCertificate(dir.path() / "ca.pem");
    FaultServer server;
};

TEST_F(TlsTest, ATrustedCertificateForTheHostIsAccepted) {
    for (const auto& identity :
         {ca.issue({"localhost"}, {"127.0.0.1"}), ca.issue({}, {"127.0.0.1"})}) {
        testing::TlsPeer peer(server.port(), identity);
        EXPECT_NO_THROW(clientOf(peer)->listObjects("", std::nullopt, std::nullopt, 1));
        EXPECT_EQ(peer.handshakes(), 1u);
    }
    EXPECT_EQ(server.requestCount(), 2u);
}

// Each refusal depends on one check: peer verification for a stranger's authority, host name
// verification for a certificate of the right authority made out to another name.
TEST_F(TlsTest, UntrustedOrWrongHostCertificatesAreRefusedBeforeAnyRequest) {
    testing::TestCertificateAuthority stranger("Someone Else's CA");
    struct Case {
        const char* name;
        testing::TlsIdentity identity;
    };
    const Case cases[] = {
        {"signed by an untrusted authority", stranger.issue({"localhost"}, {"127.0.0.1"})},
        {"made out to another host", ca.issue({"storage.example"}, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TlsPeer peer(server.port(), c.identity);
        EXPECT_EQ(
            urlErrorCodeOf([&] { clientOf(peer)->listObjects("", std::nullopt, std::nullopt, 1); }),
            platform::UrlErrorCode::serverCertificateUntrusted);
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// Only http and https are spoken: a file:// endpoint would hand local files over as objects,
// an ftp:// one would send our requests to whatever answers.
TEST(CurlHttpSessionProtocolTest, FileAndFtpEndpointsAreRefused) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "bkt");
    std::ofstream(dir.path() / "bkt" / "secret") << "local file contents";
    FaultServer server;
    const std::string endpoints[] = {
        "file://localhost" + dir.path().string(),
        "ftp://127.0.0.1:" + std::to_string(server.port()),
    };
    for (const auto& endpoint : endpoints) {
        SCOPED_TRACE(endpoint);
        S3HTTPClient client(endpoint, "us-east-1", "bkt", "AK", "SK", true, nullptr);
        const auto target = dir.path() / "copy";
        EXPECT_EQ(urlErrorCodeOf([&] { client.getObject("secret", target, nullptr); }),
                  platform::UrlErrorCode::unsupportedURL);
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

// A refused connection once read "Could not connect to the server." alone, the same as a host
// that no route leads to: the system's reason is named.
TEST(CurlHttpSessionTest, ARefusedConnectionIsNamedAsRefused) {
    // A loopback port that was just free: nothing listens there.
    int port = 0;
    {
        FaultServer server;
        port = server.port();
    }
    platform::CurlHttpSession session(platform::CurlHttpSession::Options{});
    try {
        (void)platform::fetch(session, requestTo("http://127.0.0.1:" + std::to_string(port), "GET"),
                              {});
        ADD_FAILURE() << "nothing listens, yet the request got an answer";
    } catch (const platform::UrlError& e) {
        EXPECT_EQ(e.code(), platform::UrlErrorCode::cannotConnectToHost);
        EXPECT_STREQ(e.what(), "Could not connect to the server: Connection refused.");
    }
}

}  // namespace
}  // namespace corvane
