// A download that hands its file to a reader while the body is still coming: what the reader is
// told (length, version, date), when the bytes become readable, and how the file ends on each
// way a reply can go wrong.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <memory>
#include <vector>

#include "Platform/PartialFile.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "support/FakeHttpSession.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using testing::FakeReply;
using State = platform::PartialFile::State;
constexpr std::int64_t kBlock = S3HTTPClient::downloadBlockSize;

std::string patterned(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>((i * 131) >> 3);
    }
    return body;
}

// The first `length` bytes as the reader's descriptor gives them.
std::string readThrough(const platform::PartialFile& file, std::int64_t length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n =
            ::pread(file.fd(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

class S3HTTPClientStreamingTest : public ::testing::Test {
  protected:
    S3HTTPClientStreamingTest() {
        S3ClientSeams seams;
        seams.clock = &clock;
        client = std::make_unique<S3HTTPClient>("http://127.0.0.1:9000", "us-east-1", "bkt", "AK",
                                                "SK", true, session, seams);
    }

    // Downloads `key` with a publisher that keeps every file it is handed.
    S3ObjectInfo download(std::vector<std::shared_ptr<platform::PartialFile>>& published) {
        return client->getObject("k", target(), nullptr, {}, std::nullopt,
                                 [&](std::shared_ptr<platform::PartialFile> file) {
                                     published.push_back(std::move(file));
                                 });
    }

    std::filesystem::path target() const { return dir.path() / "out"; }

    std::shared_ptr<testing::FakeHttpSession> session =
        std::make_shared<testing::FakeHttpSession>();
    testing::ManualClock clock;
    std::unique_ptr<S3HTTPClient> client;
    testing::TempDir dir;
};

// The reader is handed the file before its first byte and reads each block as soon as it is
// written, while the rest of the body is still on its way.
TEST_F(S3HTTPClientStreamingTest, AReaderReadsTheBytesWhileTheBodyIsStillComing) {
    // The last block fills while the body still has bytes to come.
    const std::string body = patterned(3 * kBlock + 60'000);
    FakeReply reply;
    reply.headers = testing::headers({{"Content-Length", std::to_string(body.size())},
                                      {"ETag", "\"v1\""},
                                      {"x-amz-meta-mtime", "1700000000.5"}});
    reply.body = body;
    reply.chunkSize = 50'000;
    std::shared_ptr<platform::PartialFile> file;
    bool emptyWhenPublished = false;
    std::vector<std::int64_t> readMidBody;  // how far the reader read before the body ended
    reply.afterChunk = [&](std::size_t delivered) {
        ASSERT_TRUE(file) << "published before the body";
        const auto reach = file->reach();
        EXPECT_EQ(reach.state, State::growing) << "not whole before the body has ended";
        if (delivered < body.size() && reach.written > 0 &&
            (readMidBody.empty() || readMidBody.back() != reach.written)) {
            EXPECT_EQ(readThrough(*file, reach.written),
                      body.substr(0, static_cast<std::size_t>(reach.written)));
            readMidBody.push_back(reach.written);
        }
    };
    session->enqueue(reply);

    const S3ObjectInfo info = client->getObject(
        "k", target(), nullptr, {}, std::nullopt, [&](std::shared_ptr<platform::PartialFile> f) {
            EXPECT_FALSE(file) << "published once";
            file = std::move(f);
            emptyWhenPublished = file->reach().written == 0 && readThrough(*file, 1).empty();
        });
    EXPECT_EQ(info.size, static_cast<std::int64_t>(body.size()));
    ASSERT_TRUE(file);
    EXPECT_TRUE(emptyWhenPublished) << "handed over before the first byte was written";
    EXPECT_EQ(readMidBody, (std::vector<std::int64_t>{kBlock, 2 * kBlock, 3 * kBlock}));
    EXPECT_EQ(file->total(), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(file->reach().state, State::whole);
    EXPECT_EQ(file->reach().written, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(readThrough(*file, file->total() + 1), body);
}

// The file names the reply's own version and date (the date the object stores for its file, not
// the service's), and an announced length is all it takes to be published.
TEST_F(S3HTTPClientStreamingTest, ThePublishedFileCarriesTheRepliesVersionAndDate) {
    const struct {
        const char* name;
        platform::HttpHeaders headers;
        std::string body;
        std::string version;
        std::optional<platform::Date> modified;
    } cases[] = {
        {"version and stored date",
         testing::headers({{"Content-Length", "5"},
                           {"ETag", "\"abc-2\""},
                           {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
                           {"X-Amz-Meta-Mtime", "1700000000"}}),
         "hello", "abc-2", platform::Date(1'700'000'000'000'000)},
        {"no stored date: the service's is not taken",
         testing::headers({{"Content-Length", "5"},
                           {"ETag", "\"e\""},
                           {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
         "hello", "e", std::nullopt},
        {"no version", testing::headers({{"Content-Length", "5"}}), "hello", "", std::nullopt},
        {"an empty object", testing::headers({{"Content-Length", "0"}, {"ETag", "\"z\""}}), "", "z",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReply reply;
        reply.headers = c.headers;
        reply.body = c.body;
        session->enqueue(reply);
        std::vector<std::shared_ptr<platform::PartialFile>> published;
        download(published);
        ASSERT_EQ(published.size(), 1u);
        EXPECT_EQ(published[0]->version(), c.version);
        EXPECT_EQ(published[0]->modified(), c.modified);
        EXPECT_EQ(published[0]->total(), static_cast<std::int64_t>(c.body.size()));
        EXPECT_EQ(published[0]->reach().state, State::whole);
        EXPECT_EQ(readThrough(*published[0], 100), c.body);
    }
}

// Every way a reply can fail ends its published file failed, so that a reader waiting for the
// rest learns it never comes (a file left growing would hold its readers for good); a reply that
// announced no length, or an error reply, hands nothing to a reader. No descriptor outlives the
// file.
TEST_F(S3HTTPClientStreamingTest, AFileEndsWholeOnlyWhenItsReplySucceeded) {
    const std::string body = patterned(2 * kBlock + 100);
    const std::string length = std::to_string(body.size());
    const auto transportError =
        std::make_exception_ptr(S3Error(0, S3ClientFailure::noResponse, "reset", "k"));
    struct Case {
        const char* name;
        FakeReply reply;
        bool published;
        bool succeeds;
        // The largest file this process may write during the case: a disk that fills up.
        std::optional<rlim_t> fileSizeLimit = std::nullopt;
    };
    auto reply = [&](int status, platform::HttpHeaders headers, std::string text) {
        FakeReply r;
        r.status = status;
        r.headers = std::move(headers);
        r.body = std::move(text);
        r.chunkSize = 60'000;
        return r;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"whole", reply(200, testing::headers({{"Content-Length", length}}), body), true, true});
    {
        FakeReply cut = reply(200, testing::headers({{"Content-Length", length}}), body);
        cut.cutShortAfter = kBlock + 10u;
        cases.push_back({"cut short by the transport", cut, true, false});
    }
    cases.push_back(
        {"ended short without a word",
         reply(200, testing::headers({{"Content-Length", length}}), body.substr(0, kBlock + 10u)),
         true, false});
    cases.push_back(
        {"runs past its length",
         reply(200, testing::headers({{"Content-Length", std::to_string(kBlock)}}), body), true,
         false});
    {
        FakeReply reset = reply(200, testing::headers({{"Content-Length", length}}), body);
        reset.errorAfterBody = transportError;
        reset.errorAfterBytes = kBlock + 10u;
        cases.push_back({"the connection fails midway", reset, true, false});
    }
    cases.push_back(
        {"an error reply with a length",
         reply(503,
               testing::headers({{"Content-Length", "80"}, {"Content-Type", "application/xml"}}),
               "<Error><Code>SlowDown</Code><Message>slow</Message></Error>"),
         false, false});
    cases.push_back({"no announced length", reply(200, {}, body), false, true});
    cases.push_back({"the disk fills up midway",
                     reply(200, testing::headers({{"Content-Length", length}}), body), true, false,
                     static_cast<rlim_t>(kBlock + kBlock / 2)});

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t descriptorsBefore = openDescriptors();
        session->enqueue(c.reply);
        std::vector<std::shared_ptr<platform::PartialFile>> published;
        bool succeeded = false;
        {
            // Writes past the limit fail with EFBIG instead of raising SIGXFSZ.
            const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit previous{};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
            rlimit limited = previous;
            limited.rlim_cur = c.fileSizeLimit.value_or(previous.rlim_cur);
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
            try {
                download(published);
                succeeded = true;
            } catch (const std::exception&) {
            }
            ::setrlimit(RLIMIT_FSIZE, &previous);
            std::signal(SIGXFSZ, previousHandler);
        }
        EXPECT_EQ(succeeded, c.succeeds);
        ASSERT_EQ(published.size(), c.published ? 1u : 0u);
        if (c.published) {
            const auto reach = published[0]->reach();
            EXPECT_EQ(reach.state, c.succeeds ? State::whole : State::failed);
            EXPECT_EQ(readThrough(*published[0], reach.written),
                      body.substr(0, static_cast<std::size_t>(reach.written)))
                << "what was written is the reply's bytes, even when it failed";
        }
        published.clear();
        EXPECT_EQ(openDescriptors(), descriptorsBefore);
    }
}

}  // namespace
}  // namespace corvane
