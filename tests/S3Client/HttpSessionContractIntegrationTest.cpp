// One contract for every HttpSession: the scripted fake of the unit tests and the libcurl session
// on a loopback server must behave alike, so that tests on the fake say something about the
// real transport.
#include <gtest/gtest.h>

#include <memory>

#include "Platform/CurlHttpSession.hpp"
#include "Platform/Errors.hpp"
#include "support/FakeHttpSession.hpp"
#include "support/FaultServer.hpp"

namespace corvane {
namespace {

// Scripts one reply and hands out the session under test.
class Peer {
  public:
    // Each test scripts replies through Peer and then drives session(), so the same assertions run
    // against the fake and the libcurl session.
    virtual ~Peer() = default;
    virtual void script(int status, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers) = 0;
    // A reply whose connection closes after the head and `sent` bytes of `body`; the body is
    // framed by its Content-Length or, when `chunked`, by chunks.
    virtual void scriptCutShort(std::string body, std::size_t sent, bool chunked) = 0;
    virtual platform::HttpSession& session() = 0;
    virtual std::string endpoint() const = 0;
};

// Scripts FakeHttpSession with replies that carry an explicit Content-Length and report simulated
// upload progress.
class FakePeer final : public Peer {
  public:
    void script(int status, std::string body,
                std::vector<std::pair<std::string, std::string>> headers) override {
        testing::FakeReply reply;
        reply.status = status;
        reply.body = std::move(body);
        reply.chunkSize = 1000;
        for (auto& [name, value] : headers) {
            reply.headers.add(name, value);
        }
        reply.headers.add("Content-Length", std::to_string(reply.body.size()));
        // Reports progress every 64 KiB, then the full size. For the 1,000,000-byte upload that is
        // 0, 65,536, … 983,040 and finally 1,000,000, strictly rising as the upload test demands.
        // Nothing is reported when no bodySent callback is set.
        reply.duringUpload = [](const platform::HttpTransferObserver& observer, std::int64_t size,
                                std::stop_token) {
            if (observer.bodySent) {
                for (std::int64_t sent = 0; sent < size; sent += 65'536) {
                    observer.bodySent(sent, size);
                }
                observer.bodySent(size, size);
            }
        };
        fake_.enqueue(std::move(reply));
    }
    void scriptCutShort(std::string body, std::size_t sent, bool chunked) override {
        testing::FakeReply reply;
        // Only an unchunked reply carries Content-Length; cutShortAfter ends the reply after
        // `sent` bytes.
        if (!chunked) {
            reply.headers.add("Content-Length", std::to_string(body.size()));
        }
        reply.body = std::move(body);
        reply.cutShortAfter = sent;
        fake_.enqueue(std::move(reply));
    }
    platform::HttpSession& session() override { return fake_; }
    std::string endpoint() const override { return "http://127.0.0.1:9"; }

  private:
    testing::FakeHttpSession fake_;
};

// Runs the libcurl session against a loopback FaultServer; server_ is declared first, so it is
// built before curl_ and destroyed after it.
class CurlPeer final : public Peer {
  public:
    void script(int status, std::string body,
                std::vector<std::pair<std::string, std::string>> headers) override {
        server_.enqueue(testing::FaultReply::respond(status, std::move(body), std::move(headers)));
    }
    void scriptCutShort(std::string body, std::size_t sent, bool chunked) override {
        // The reply closes after `sent` framed body bytes; the chunked flag switches that framing
        // from Content-Length to chunks.
        auto reply = testing::FaultReply::truncated(200, std::move(body), sent);
        reply.chunked = chunked;
        server_.enqueue(std::move(reply));
    }
    platform::HttpSession& session() override { return curl_; }
    std::string endpoint() const override { return server_.endpoint(); }

  private:
    testing::FaultServer server_;
    platform::CurlHttpSession curl_{platform::CurlHttpSession::Options{}};
};

// Records what a sink is given, and checks the order.
class RecordingSink final : public platform::HttpReplySink {
  public:
    // Both checks enforce the order every session must keep: one head, then body pieces, never a
    // body before the head.
    void head(const platform::HttpResponse& response) override {
        EXPECT_FALSE(sawBody);
        ++heads;
        status = response.status;
        headers = response.headers;
    }
    void body(std::string_view bytes) override {
        EXPECT_EQ(heads, 1);
        sawBody = true;
        text.append(bytes);
    }
    int heads = 0;
    bool sawBody = false;
    int status = 0;
    platform::HttpHeaders headers;
    std::string text;
};

// The parameter picks the peer, true for CurlPeer and false for FakePeer, so each TEST_P runs once
// per session.
class HttpSessionContractTest : public ::testing::TestWithParam<bool> {
  protected:
    HttpSessionContractTest() {
        if (GetParam()) {
            peer = std::make_unique<CurlPeer>();
        } else {
            peer = std::make_unique<FakePeer>();
        }
    }
    // Requests go to /bkt/key under the peer's endpoint and carry no body; callers add one for
    // PUT.
    platform::HttpRequest request(const std::string& method) {
        platform::HttpRequest r;
        r.method = method;
        r.url = *platform::HttpUrl::parse(peer->endpoint() + "/bkt/key");
        return r;
    }
    std::unique_ptr<Peer> peer;
};

// A 404 is still a reply: perform returns complete and the sink sees the status, the headers and
// the 50,000-byte body. The lower-case x-amz-request-id is found under another case.
TEST_P(HttpSessionContractTest, ErrorStatusesAreRepliesWithTheHeadBeforeTheBody) {
    const std::string body(50'000, 'e');
    peer->script(404, body, {{"x-amz-request-id", "r1"}});
    RecordingSink sink;
    EXPECT_EQ(peer->session().perform(request("GET"), sink, {}, {}),
              platform::HttpBodyEnd::complete);
    EXPECT_EQ(sink.heads, 1);
    EXPECT_EQ(sink.status, 404);
    EXPECT_EQ(sink.headers.get("X-Amz-Request-Id"), "r1");
    EXPECT_EQ(sink.text, body);
}

TEST_P(HttpSessionContractTest, AReplyWithoutBodyStillDeliversItsHead) {
    peer->script(204, "", {});
    RecordingSink sink;
    EXPECT_EQ(peer->session().perform(request("DELETE"), sink, {}, {}),
              platform::HttpBodyEnd::complete);
    EXPECT_EQ(sink.heads, 1);
    EXPECT_EQ(sink.status, 204);
    EXPECT_TRUE(sink.text.empty());
}

// fetch collects the reply into reply.body while the observer records each bodySent report; the
// reports must rise strictly and end at (1,000,000, 1,000,000).
TEST_P(HttpSessionContractTest, UploadProgressGrowsToTheBodyLength) {
    peer->script(200, "ok", {});
    const std::string body(1'000'000, 'u');
    auto r = request("PUT");
    r.body = platform::HttpBody::view(body);
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    platform::HttpTransferObserver observer;
    observer.bodySent = [&](std::int64_t sent, std::int64_t expected) {
        reports.emplace_back(sent, expected);
    };
    const auto reply = platform::fetch(peer->session(), r, {}, observer);
    EXPECT_EQ(reply.response.status, 200);
    EXPECT_EQ(reply.body, "ok");
    ASSERT_FALSE(reports.empty());
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GT(reports[i].first, reports[i - 1].first);
    }
    EXPECT_EQ(reports.back().first, 1'000'000);
    EXPECT_EQ(reports.back().second, 1'000'000);
}

// A body that ends before its framing says it is whole is told apart from a whole one, or a
// reply without Content-Length cut short would pass for the whole object. The bytes that came
// still reach the sink, and a reply held in memory is refused.
TEST_P(HttpSessionContractTest, ABodyCutShortIsToldApart) {
    const std::string body(40'000, 'c');
    struct Case {
        const char* name;
        std::size_t sent;  // bytes on the wire after the head, framing included
        bool chunked;
    };
    // Both framings are cut twice: once partway through the body, and once right after the head,
    // where no body byte arrives.
    const Case cases[] = {
        {"short of its Content-Length", 1'000, false},
        {"cut right after the head", 0, false},
        {"chunked, without its last chunk", 20'000, true},
        {"chunked, cut right after the head", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer->scriptCutShort(body, c.sent, c.chunked);
        RecordingSink sink;
        EXPECT_EQ(peer->session().perform(request("GET"), sink, {}, {}),
                  platform::HttpBodyEnd::cutShort);
        EXPECT_EQ(sink.heads, 1);
        EXPECT_EQ(sink.status, 200);
        // The sink holds a strict prefix of the body: what arrived is passed on, and nothing
        // beyond it.
        EXPECT_LT(sink.text.size(), body.size());
        EXPECT_EQ(sink.text, body.substr(0, sink.text.size()));

        // A scripted reply serves one request, so the same cut reply is scripted again. fetch must
        // throw networkConnectionLost rather than return the partial body.
        peer->scriptCutShort(body, c.sent, c.chunked);
        try {
            (void)platform::fetch(peer->session(), request("GET"), {});
            ADD_FAILURE() << "a cut reply was taken whole";
        } catch (const platform::UrlError& e) {
            EXPECT_EQ(e.code(), platform::UrlErrorCode::networkConnectionLost);
        }
    }
}

TEST_P(HttpSessionContractTest, ATriggeredTokenIsCancellation) {
    peer->script(200, "never", {});
    std::stop_source stop;
    // The stop is requested before perform starts, so perform must throw CancellationError without
    // ever delivering a head.
    stop.request_stop();
    RecordingSink sink;
    EXPECT_THROW((void)peer->session().perform(request("GET"), sink, {}, stop.get_token()),
                 platform::CancellationError);
    EXPECT_EQ(sink.heads, 0);
}

TEST_P(HttpSessionContractTest, ASinkErrorEndsTheTransferUnchanged) {
    peer->script(200, std::string(100'000, 'x'), {});
    struct Refusing final : platform::HttpReplySink {
        void head(const platform::HttpResponse&) override {}
        // The length_error thrown from body must leave perform as itself, not turned into a
        // UrlError.
        void body(std::string_view) override { throw std::length_error("enough"); }
    } sink;
    EXPECT_THROW((void)peer->session().perform(request("GET"), sink, {}, {}), std::length_error);
}

// Each test runs as Sessions/HttpSessionContractTest.<name>/Fake and …/Curl.
INSTANTIATE_TEST_SUITE_P(Sessions, HttpSessionContractTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Curl" : "Fake"; });

}  // namespace
}  // namespace corvane
