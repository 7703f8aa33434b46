// The client and its libcurl session against the scripted fault server: stalls, truncated and
// unusable replies, error statuses, dropped connections, and the exact bytes of each request.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/CurlHttpSession.hpp"
#include "Platform/Errors.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/detail/ClientPipeline.hpp"
#include "support/FaultServer.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using testing::FaultReply;
using testing::FaultServer;

class FaultIntegrationTest : public ::testing::Test {
  protected:
    FaultIntegrationTest() {
        seams.budget = budget.get();
        seams.stallTimeout = std::chrono::seconds(1);
    }

    std::unique_ptr<S3HTTPClient> client(std::shared_ptr<platform::HttpSession> session = nullptr) {
        return std::make_unique<S3HTTPClient>(server.endpoint(), "us-east-1", "bkt", "AK", "SK",
                                              true, std::move(session), seams);
    }

    template <typename Op>
    static S3Error s3ErrorOf(Op op) {
        try {
            op();
        } catch (const S3Error& e) {
            return e;
        }
        ADD_FAILURE() << "no S3Error";
        return S3Error(-1, std::nullopt, std::nullopt, std::nullopt);
    }

    FaultServer server;
    std::unique_ptr<TransferBudget> budget = TransferBudget::withLimit(4);
    S3ClientSeams seams;
    testing::TempDir dir;
};

TEST_F(FaultIntegrationTest, AnUploadThePeerStopsReadingFailsAsStalled) {
    server.enqueue(FaultReply::stopReading());
    const std::string body(8 * 1024 * 1024, 'b');
    auto c = client();
    const S3Error e = s3ErrorOf([&] {
        detail::ClientPipeline::sendBody(*c, {"PUT", "big", {}, {}, "UNSIGNED-PAYLOAD"}, body,
                                         std::string("big"), nullptr, {});
    });
    EXPECT_EQ(e.statusCode, 0);
    EXPECT_EQ(e.code, "Stalled");
    // The check runs on libcurl's own ticks, about once a second: the whole seconds may be 1 or,
    // on a late tick, more. The unit tests pin the text.
    EXPECT_TRUE(e.message.value_or("").starts_with("Upload stalled \u2014 no data sent for "))
        << e.message.value_or("");
    EXPECT_EQ(budget->inFlight(), 0);
    server.release();
}

TEST_F(FaultIntegrationTest, ATruncatedDownloadIsTruncatedBodyAndLeavesNoFile) {
    // The connection may close right after the head, before any body byte. A HEAD first
    // leaves its handle to the GET: nothing of it (no body, lengths ignored) may carry over.
    for (const std::size_t sent : {std::size_t{100}, std::size_t{0}}) {
        SCOPED_TRACE(sent);
        auto c = client();
        server.enqueue(FaultReply::respond(200, "", {{"Content-Length", "1000"}}));
        EXPECT_EQ(c->headObject("k").size, 1000);
        server.enqueue(FaultReply::truncated(200, std::string(1000, 'x'), sent));
        const auto target = dir.path() / "t";
        const S3Error e = s3ErrorOf([&] { c->getObject("k", target, nullptr); });
        EXPECT_EQ(e.code, "TruncatedBody");
        EXPECT_EQ(e.message, "Expected 1000 bytes, got " + std::to_string(sent));
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

// Without a Content-Length there is no length to compare: only the transport knows that the
// chunked body never reached its last chunk.
TEST_F(FaultIntegrationTest, AChunkedDownloadCutShortIsTruncatedBodyAndLeavesNoFile) {
    const std::string object(100'000, 'o');
    for (const std::size_t sent : {std::size_t{40'000}, std::size_t{0}}) {
        SCOPED_TRACE(sent);
        auto reply = FaultReply::truncated(200, object, sent);
        reply.chunked = true;
        server.enqueue(reply);
        const auto target = dir.path() / "chunked";
        platform::TransferProgress progress;
        const S3Error e = s3ErrorOf([&] { client()->getObject("k", target, &progress); });
        EXPECT_EQ(e.code, "TruncatedBody");
        EXPECT_TRUE(e.message.value_or("").starts_with("The body ended early, after "))
            << e.message.value_or("");
        EXPECT_EQ(e.key, "k");
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    // The same object whole is read whole.
    FaultReply whole = FaultReply::respond(200, object);
    whole.chunked = true;
    server.enqueue(whole);
    const auto target = dir.path() / "whole";
    EXPECT_EQ(client()->getObject("k", target, nullptr).size, 100'000);
    EXPECT_EQ(std::filesystem::file_size(target), 100'000u);
}

// A server answering a GET with a chunked body that never ends filled the disk: without a
// Content-Length, the object's size bounds the body, and the download fails as soon as the body
// runs past it, not at an end that never comes. The size the caller knows may be older than the
// object, so past it the server is asked once with a HEAD, and that size is the bound.
TEST_F(FaultIntegrationTest, AnEndlessBodyFailsOnceItPassesTheObjectsSizeAndLeavesNoFile) {
    server.enqueue(FaultReply::endless(200, {}, std::size_t{256} << 20));
    server.enqueue(FaultReply::respond(200, "", {{"Content-Length", "300000"}}));
    const auto target = dir.path() / "endless";
    const S3Error e =
        s3ErrorOf([&] { client()->getObject("k", target, nullptr, {}, std::int64_t{100'000}); });
    EXPECT_EQ(e.code, "TruncatedBody");
    EXPECT_TRUE(e.message.value_or("").starts_with(
        "The body, sent without a Content-Length, ran past 300000 bytes, the object's size as "
        "a HEAD request gave it; got "))
        << e.message.value_or("");
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_LT(server.endlessBytesSent(), std::size_t{64} << 20) << "the client stopped reading";
    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.requests()[1].method, "HEAD");
}

// A download without a Content-Length of an object that grew since it was listed was cut at the
// listed size, tried again and again, and reported as a connection failure.
TEST_F(FaultIntegrationTest, AChunkedBodyIsBoundByTheObjectsSizeNotAnOlderOne) {
    struct Case {
        const char* name;
        std::size_t objectSize;
        std::int64_t knownSize;
        std::optional<FaultReply> head;  // the HEAD's reply; none: no HEAD may be sent
    };
    const std::vector<Case> cases{
        {"within the known size", 300'000, 300'000, std::nullopt},
        {"grew since it was known", 300'000, 100'000,
         FaultReply::respond(200, "", {{"Content-Length", "300000"}})},
        {"known as empty", 50'000, 0, FaultReply::respond(200, "", {{"Content-Length", "50000"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer peer;
        FaultReply body = FaultReply::respond(200, std::string(c.objectSize, 'o'));
        body.chunked = true;
        peer.enqueue(body);
        if (c.head) {
            peer.enqueue(*c.head);
        }
        auto reader = std::make_unique<S3HTTPClient>(peer.endpoint(), "us-east-1", "bkt", "AK",
                                                     "SK", true, nullptr, seams);
        const auto target = dir.path() / "grown";
        EXPECT_EQ(reader->getObject("k", target, nullptr, {}, c.knownSize).size,
                  static_cast<std::int64_t>(c.objectSize));
        EXPECT_EQ(std::filesystem::file_size(target), c.objectSize);
        EXPECT_EQ(peer.requestCount(), c.head ? 2u : 1u);
    }
}

// The HEAD's own failure is the download's: an object deleted meanwhile is missing.
TEST_F(FaultIntegrationTest, AFailedSizeQueryEndsTheDownloadWithItsError) {
    FaultReply body = FaultReply::respond(200, std::string(300'000, 'o'));
    body.chunked = true;
    server.enqueue(body);
    server.enqueue(FaultReply::respond(404));
    const auto target = dir.path() / "gone";
    const S3Error e =
        s3ErrorOf([&] { client()->getObject("k", target, nullptr, {}, std::int64_t{100'000}); });
    EXPECT_EQ(e.statusCode, 404);
    EXPECT_FALSE(std::filesystem::exists(target));
}

// A delete reply cut after its head may have lost the very entries that name failed keys.
TEST_F(FaultIntegrationTest, ABatchDeleteWhoseReplyIsCutIsNotCountedAsDone) {
    std::vector<std::string> keys;
    for (int i = 0; i < 1'001; ++i) {
        keys.push_back("k" + std::to_string(i));
    }
    auto cut = FaultReply::truncated(
        200, "<DeleteResult><Error><Key>k7</Key><Code>AccessDenied</Code></Error></DeleteResult>",
        0);
    cut.chunked = true;
    server.enqueue(cut);
    server.setHandler([](const testing::CapturedRequest&) {
        return FaultReply::respond(200, "<DeleteResult/>");
    });
    auto c = client();
    try {
        c->deleteObjects(keys);
        ADD_FAILURE() << "a cut reply counted as done";
    } catch (const platform::UrlError& e) {
        EXPECT_EQ(e.code(), platform::UrlErrorCode::networkConnectionLost);
    }
    EXPECT_EQ(server.requestCount(), 1u);  // the next batch is not sent
}

TEST_F(FaultIntegrationTest, UnusableListingRepliesTable) {
    struct Case {
        const char* name;
        FaultReply reply;
        std::int64_t status;
        std::optional<std::string> code;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"error document inside a 200 reply",
         FaultReply::errorDocument(200, "InternalError", "We encountered an internal error"), 200,
         "MalformedListResult", "Unparseable ListObjectsV2 response"},
        {"unparseable 200 reply", FaultReply::respond(200, "<ListBucketResult><Contents>"), 200,
         "MalformedListResult", "Unparseable ListObjectsV2 response"},
        {"HTML error body", FaultReply::respond(500, "<html><body>Bad</body></html>"), 500,
         std::nullopt, std::nullopt},
        {"plain-text 502", FaultReply::respond(502, "Bad Gateway"), 502, std::nullopt,
         std::nullopt},
        {"503 SlowDown",
         FaultReply::errorDocument(503, "SlowDown", "Please reduce your request rate."), 503,
         "SlowDown", "Please reduce your request rate."},
        {"redirect is not followed",
         FaultReply::respond(301, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}), 301,
         std::nullopt, std::nullopt},
    };
    auto c = client();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        server.enqueue(row.reply);
        const S3Error e = s3ErrorOf([&] { c->listObjects("", std::nullopt, std::nullopt, 1000); });
        EXPECT_EQ(e.statusCode, row.status);
        EXPECT_EQ(e.code, row.code);
        EXPECT_EQ(e.message, row.message);
        EXPECT_FALSE(e.key);
    }
    EXPECT_EQ(server.requestCount(), std::size(cases));
}

// libcurl refuses a reply whose Content-Length is not a number; a HEAD reply has no body to
// frame, so its length is read by the client's own rule instead.
TEST_F(FaultIntegrationTest, HeadReplyLengthsAreReadByTheClientsRule) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"abc", 0}, {"-5", -5}, {"+7", 7}, {"99999999999999999999999", 0}};
    auto c = client();
    for (const auto& [length, size] : cases) {
        SCOPED_TRACE(length);
        server.enqueue(FaultReply::respond(200, "", {{"Content-Length", length}}));
        EXPECT_EQ(c->headObject("k").size, size);
    }
}

TEST_F(FaultIntegrationTest, TransportFailuresAreUrlErrors) {
    auto c = client();
    server.enqueue(FaultReply::closeWithoutReply());
    try {
        c->headObject("k");
        ADD_FAILURE();
    } catch (const platform::UrlError& e) {
        EXPECT_EQ(e.code(), platform::UrlErrorCode::networkConnectionLost);
    }
    // A listing cut short is never parsed as if it were whole.
    server.enqueue(FaultReply::truncated(
        200, "<ListBucketResult><Contents><Key>a</Key></Contents></ListBucketResult>", 20));
    EXPECT_THROW(c->listObjects("", std::nullopt, std::nullopt, 1), platform::UrlError);

    S3HTTPClient nobody("http://127.0.0.1:1", "us-east-1", "bkt", "AK", "SK", true, nullptr);
    try {
        nobody.headObject("k");
        ADD_FAILURE();
    } catch (const platform::UrlError& e) {
        EXPECT_EQ(e.code(), platform::UrlErrorCode::cannotConnectToHost);
    }
}

// A peer may close a kept-alive connection just as the next request goes out on it. Like the
// platform's sessions, the transport then sends the request again, body and all, on a fresh one.
TEST_F(FaultIntegrationTest, ABodyDroppedOnAKeptConnectionIsSentAgainOnAFreshOne) {
    auto c = client();
    server.enqueue(FaultReply::respond(200));
    c->headObject("k");
    server.enqueue(FaultReply::closeWithoutReply());
    server.enqueue(FaultReply::respond(200, "", {{"ETag", "\"e\""}}));
    const auto reply = detail::ClientPipeline::sendBody(
        *c, {"PUT", "k", {}, {}, "UNSIGNED-PAYLOAD"}, "hello", std::string("k"), nullptr, {});
    EXPECT_EQ(reply.response.status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    EXPECT_NE(requests[2].connection, requests[1].connection);
    EXPECT_EQ(requests[2].body, "hello");
    EXPECT_EQ(budget->inFlight(), 0);
}

TEST_F(FaultIntegrationTest, CancellationEndsAWaitAndLeavesNoFile) {
    server.enqueue(FaultReply::stall(200, std::string(10'000, 'x'), 10));
    std::stop_source stop;
    std::thread canceller([&] {
        server.waitUntilStalled(std::chrono::seconds(5));
        stop.request_stop();
    });
    const auto target = dir.path() / "cancelled";
    EXPECT_THROW(client()->getObject("k", target, nullptr, stop.get_token()),
                 platform::CancellationError);
    canceller.join();
    EXPECT_FALSE(std::filesystem::exists(target));
    server.release();
}

TEST_F(FaultIntegrationTest, RequestsGoOutExactlyAsBuiltAndShareConnections) {
    server.setHandler([](const testing::CapturedRequest& r) {
        if (r.method == "PUT" || r.method == "POST") {
            return FaultReply::respond(200, "", {{"ETag", "\"etag\""}});
        }
        return FaultReply::respond(200, "<ListBucketResult/>", {});
    });
    auto c = client();
    c->listObjects("a b/", "/", std::nullopt, 10);
    c->headObject("dir/../x");
    const std::string big(5 * 1024 * 1024, 'z');
    detail::ClientPipeline::sendBody(
        *c, {"PUT", "empty/", {}, {}, std::string(sigv4::emptyPayloadHash)}, "",
        std::string("empty/"), nullptr, {});
    detail::ClientPipeline::sendBody(*c, {"PUT", "big", {}, {}, "UNSIGNED-PAYLOAD"}, big,
                                     std::string("big"), nullptr, {});
    detail::ClientPipeline::sendBody(
        *c, {"POST", "k", {{"uploads", std::nullopt}}, {}, std::string(sigv4::emptyPayloadHash)},
        "", std::string("k"), nullptr, {});

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].target,
              "/bkt?list-type=2&max-keys=10&prefix=a%20b%2F&delimiter=%2F&encoding-type=url");
    EXPECT_EQ(requests[1].method, "HEAD");
    EXPECT_EQ(requests[1].target, "/bkt/dir/../x");
    EXPECT_EQ(requests[2].header("Content-Length"), "0");
    EXPECT_EQ(requests[3].body.size(), big.size());
    EXPECT_EQ(requests[3].header("Content-Length"), std::to_string(big.size()));
    EXPECT_EQ(requests[4].method, "POST");
    EXPECT_EQ(requests[4].target, "/bkt/k?uploads=");
    for (const auto& r : requests) {
        SCOPED_TRACE(r.requestLine);
        EXPECT_FALSE(r.header("Expect"));
        EXPECT_FALSE(r.header("Content-Type"));
        EXPECT_FALSE(r.header("Transfer-Encoding"));
        EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_TRUE(r.header("Authorization"));
        EXPECT_TRUE(r.header("x-amz-date"));
        EXPECT_TRUE(r.header("x-amz-content-sha256"));
    }
    EXPECT_LT(server.connectionCount(), requests.size());
}

TEST_F(FaultIntegrationTest, ConcurrentRequestsShareTheSessionSafely) {
    server.setHandler([](const testing::CapturedRequest& r) {
        return FaultReply::respond(200, "", {{"ETag", "\"" + r.path() + "\""}});
    });
    auto c = client();
    std::atomic<int> matched{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
                if (c->headObject(key).etag == "/bkt/" + key) {
                    ++matched;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(matched.load(), 80);
    // Connections are kept by the pooled handles and reused.
    EXPECT_LT(server.connectionCount(), 80u);
}

}  // namespace
}  // namespace corvane
