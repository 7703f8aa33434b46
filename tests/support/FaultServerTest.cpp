/*
 * Tests the loopback fault server from the client side. It is driven either by RawClient, a plain
 * socket whose bytes and deadlines the test controls, or by peerRequest for whole HTTP exchanges.
 * Each test scripts the replies with enqueue, setHandler or one of the FaultReply fault kinds. It
 * then checks what the client got against what the server recorded through requests(),
 * requestCount() and connectionCount(). The stall tests wait on waitUntilStalled before probing
 * and call release to let the held reply or upload go on; every wait has a generous deadline
 * rather than a fixed sleep.
 */
#include "support/FaultServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/PeerHttp.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// A bare client socket, so that tests control every byte and every pause.
class RawClient {
  public:
    // A sendBufferBytes of 0 keeps the system's send buffer. A small value is set before connect
    // so the kernel queues little and a server that stops reading blocks the sender soon. A failed
    // connect is only recorded, so tests assert on connected().
    explicit RawClient(int port, int sendBufferBytes = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sendBufferBytes > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }

    bool connected() const { return connected_; }

    // Sends what the socket takes within `timeout`; returns the number of bytes sent.
    std::size_t send(const std::string& data, std::chrono::milliseconds timeout = 5s) {
        std::size_t sent = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Each poll waits at most 20 ms, so the deadline is checked often. Because the send is
        // non-blocking, EAGAIN and EINTR are retried, and any other error ends the loop with a
        // partial count. MSG_NOSIGNAL makes a closed peer an error return rather than a SIGPIPE.
        while (sent < data.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n =
                ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                break;
            }
        }
        return sent;
    }

    // Reads until `received()` holds `expected` bytes in total, the peer closes, or `timeout`.
    const std::string& receive(std::size_t expected, std::chrono::milliseconds timeout = 5s) {
        // received_ accumulates across calls, so `expected` is a running total. A second call with
        // the same total returns at once, and a larger total waits only for the extra bytes. Once
        // the peer has closed, every later call returns at once.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (received_.size() < expected && !closed_ &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                received_.append(chunk, static_cast<std::size_t>(n));
            } else {
                // A zero-length read (orderly close) and a read error both count as the peer
                // closing.
                closed_ = true;
            }
        }
        return received_;
    }
    bool closedByPeer() const { return closed_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

// Two requests go out in a single write, one framed by Content-Length and one chunked with a chunk
// extension and a trailer. The server must split them at the right byte on one connection.
TEST(FaultServerTest, CapturesTheExactBytesOfEachRequest) {
    FaultServer server;
    server.setHandler([](const CapturedRequest&) { return FaultReply::respond(200, "ok"); });
    const std::string fixed =
        "PUT /bucket/a%2Fb?partNumber=2&uploadId=x HTTP/1.1\r\nHost: h\r\n"
        "X-Mixed-Case:  spaced value \r\nContent-Length: 5\r\n\r\nhello";
    const std::string chunked =
        "POST /bucket?delete HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: t\r\n\r\n";

    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(client.send(fixed + chunked), fixed.size() + chunked.size());
    ASSERT_TRUE(server.waitForRequests(2, 5s));
    // Each reply "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" is 17 + 19 + 2 + 2 = 40 bytes,
    // so 80 waits for both. Only the first is checked, as a prefix at offset 0.
    const std::string& reply = client.receive(2 * 40);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0), 0u) << reply;

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // raw keeps every byte as sent, including the chunk framing and trailer of the second request,
    // while body holds only the decoded payload.
    EXPECT_EQ(requests[0].raw, fixed);
    EXPECT_EQ(requests[0].requestLine, "PUT /bucket/a%2Fb?partNumber=2&uploadId=x HTTP/1.1");
    EXPECT_EQ(requests[0].headerBlock,
              "Host: h\r\nX-Mixed-Case:  spaced value \r\nContent-Length: 5\r\n");
    EXPECT_EQ(requests[0].method, "PUT");
    // The path stops at the "?" and keeps its %2F encoded.
    EXPECT_EQ(requests[0].path(), "/bucket/a%2Fb");
    EXPECT_EQ(requests[0].query(), "partNumber=2&uploadId=x");
    // The lookup ignores case, and the value comes back without its surrounding spaces.
    EXPECT_EQ(requests[0].header("x-mixed-case"), "spaced value");
    EXPECT_EQ(requests[0].body, "hello");
    EXPECT_TRUE(requests[0].bodyComplete);
    EXPECT_EQ(requests[1].raw, chunked);
    // The chunks "abc" and "de" are joined; the extension and the trailer are not part of the
    // body.
    EXPECT_EQ(requests[1].body, "abcde");
    EXPECT_TRUE(requests[1].bodyComplete);
    // Both came over one kept-alive connection.
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(FaultServerTest, ServesTheQueueThenTheHandlerThenSaysNothingWasScripted) {
    FaultServer server;
    server.enqueue(FaultReply::respond(503, "slow down"));
    server.enqueue(FaultReply::errorDocument(200, "InternalError", "a <bad> day"));
    const std::string url = server.endpoint() + "/b/k";

    const auto first = peerRequest("GET", url);
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, "slow down");
    const auto second = peerRequest("GET", url);
    EXPECT_EQ(second.status, 200);
    EXPECT_NE(second.body.find("<Error><Code>InternalError</Code><Message>a &lt;bad&gt; day"),
              std::string::npos)
        << second.body;
    EXPECT_EQ(second.header("Content-Type"), "application/xml");
    // With the queue used up and no handler set, the server answers 500.
    EXPECT_EQ(peerRequest("GET", url).status, 500);

    server.setHandler([](const CapturedRequest& request) {
        return FaultReply::respond(200, request.method + " " + request.body, {{"ETag", "\"e\""}});
    });
    const auto handled = peerRequest("PUT", url, {}, "payload");
    EXPECT_EQ(handled.body, "PUT payload");
    EXPECT_EQ(handled.header("etag"), "\"e\"");
    // The 500 answer counts too: two queued replies, one unscripted and one handled.
    EXPECT_EQ(server.requestCount(), 4u);
}

TEST(FaultServerTest, BreaksRepliesTheWayEachFaultKindSays) {
    struct Case {
        const char* name;
        FaultReply reply;
        // When this is empty the fault kind must make peerRequest throw std::runtime_error instead
        // of returning.
        std::optional<std::string> expectedBody;  // nothing: the transfer must fail
        const char* method = "GET";
    };
    // A 40,000-byte body sent chunked must come back whole after the client joins the chunks.
    FaultReply chunkedReply = FaultReply::respond(200, std::string(40'000, 'c'));
    chunkedReply.chunked = true;
    const Case cases[] = {
        {"truncated body", FaultReply::truncated(200, std::string(1000, 't'), 10), std::nullopt},
        {"truncated before any body", FaultReply::truncated(200, "abc", 0), std::nullopt},
        {"closed without reply", FaultReply::closeWithoutReply(), std::nullopt},
        {"chunked reply", chunkedReply, std::string(40'000, 'c')},
        {"head carries length only", FaultReply::respond(200, "12345"), std::string(), "HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case keeps one fault's broken connection from affecting the next
        // case.
        FaultServer server;
        server.enqueue(c.reply);
        const std::string url = server.endpoint() + "/b/k";
        if (!c.expectedBody) {
            // The 5 s limit keeps a fault that leaves the connection open from hanging the test.
            EXPECT_THROW(peerRequest(c.method, url, {}, {}, std::nullopt, 5s), std::runtime_error);
            continue;
        }
        const auto response = peerRequest(c.method, url, {}, {}, std::nullopt, 5s);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, *c.expectedBody);
        // A HEAD reply carries no body but must still announce the 5 bytes the GET would have
        // sent.
        if (std::string(c.method) == "HEAD") {
            EXPECT_EQ(response.header("Content-Length"), "5");
        }
    }
}

TEST(FaultServerTest, StallHoldsTheReplyUntilReleased) {
    FaultServer server;
    server.enqueue(FaultReply::stall(200, "0123456789abcdef", 4));
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.send("GET /b/k HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(server.waitUntilStalled(5s));
    // The head already announces all 16 bytes, while only the first 4 bytes of the body are
    // released before the stall.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n";
    EXPECT_EQ(client.receive(head.size() + 4), head + "0123");
    // Nothing more arrives while the stall holds.
    EXPECT_EQ(client.receive(head.size() + 5, 200ms), head + "0123");

    server.release();
    EXPECT_EQ(client.receive(head.size() + 16), head + "0123456789abcdef");
}

TEST(FaultServerTest, StallEndsInACloseAtItsLimit) {
    FaultServerOptions options;
    // With no release, the server gives up the stall after 100 ms, well within the client's 5 s
    // wait.
    options.stallLimit = 100ms;
    FaultServer server(options);
    server.enqueue(FaultReply::stallBeforeHead());
    RawClient client(server.port());
    client.send("GET /b/k HTTP/1.1\r\nHost: h\r\n\r\n");
    // The stall came before the head, so the client sees no byte at all, only the close.
    EXPECT_EQ(client.receive(1, 5s), "");
    EXPECT_TRUE(client.closedByPeer());
}

TEST(FaultServerTest, StoppedReaderStallsTheUploadUntilReleased) {
    FaultServerOptions options;
    // Small kernel buffers on both ends (4096 bytes here and on the client) mean a 16 MiB body
    // cannot fit in them while the server is not reading. The timed send must therefore fall
    // short.
    options.receiveBufferBytes = 4096;
    FaultServer server(options);
    server.enqueue(FaultReply::stopReading(200, "done"));
    const std::size_t bodySize = 16 * 1024 * 1024;
    const std::string body(bodySize, 'u');
    const std::string head =
        "PUT /b/big HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(bodySize) +
        "\r\n\r\n";

    RawClient client(server.port(), 4096);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(client.send(head), head.size());
    ASSERT_TRUE(server.waitUntilStalled(5s));
    const std::size_t sentWhileStopped = client.send(body, 300ms);
    EXPECT_LT(sentWhileStopped, bodySize);

    server.release();
    // The rest of the body is sent from where the stalled send stopped. The sum must equal the
    // whole body, and the server must record it complete.
    const std::size_t rest = client.send(body.substr(sentWhileStopped), 10s);
    EXPECT_EQ(sentWhileStopped + rest, bodySize);
    const std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";
    EXPECT_EQ(client.receive(expected.size()), expected);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].bodyComplete);
    EXPECT_EQ(requests[0].body.size(), bodySize);
}

TEST(FaultServerTest, ShutsDownWhileAConnectionIsHeld) {
    auto server = std::make_unique<FaultServer>();
    server->enqueue(FaultReply::stopReading());
    RawClient client(server->port());
    client.send("PUT /b/k HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n");
    ASSERT_TRUE(server->waitUntilStalled(5s));
    // Destroying the server while it holds a stalled connection must not hang, and it must close
    // the client's socket without a reply.
    server.reset();
    EXPECT_EQ(client.receive(1, 5s), "");
    EXPECT_TRUE(client.closedByPeer());
}

}  // namespace
}  // namespace corvane::testing
