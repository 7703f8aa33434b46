/*
 * Tests the client's read path without a network. Each test queues one or more replies on the
 * session before calling the client, then inspects what was sent through lastRequest(). The client
 * is built with the session and a manual clock passed through S3ClientSeams, so signatures and
 * dates do not depend on the real time. The tests cover how listing queries are built and signed,
 * how listings and HEAD headers are decoded, how a body is written to the target file with
 * progress, and how each failure leaves the file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Platform/Errors.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "support/FakeHttpSession.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using testing::FakeReply;

// Reads in binary so that downloaded bodies containing any byte can be compared exactly with the
// expected string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The constructor runs after every member is initialised, so the session and clock already exist
// when the client is built. The clock is declared before the client, so it is destroyed after it
// and the pointer held through the seams stays valid for the client's whole life.
class S3HTTPClientReadsTest : public ::testing::Test {
  protected:
    S3HTTPClientReadsTest() {
        S3ClientSeams seams;
        seams.clock = &clock;
        client = std::make_unique<S3HTTPClient>("http://127.0.0.1:9000", "us-east-1", "bkt", "AK",
                                                "SK", true, session, seams);
    }

    // A 200 reply whose XML body is a ListBucketResult wrapping `inner`; the default is an empty
    // listing.
    static FakeReply listing(const std::string& inner = "") {
        return testing::xmlReply(200, "<ListBucketResult>" + inner + "</ListBucketResult>");
    }

    std::shared_ptr<testing::FakeHttpSession> session =
        std::make_shared<testing::FakeHttpSession>();
    testing::ManualClock clock;
    std::unique_ptr<S3HTTPClient> client;
    testing::TempDir dir;
};

// Parameters are sent in a fixed order: list-type, max-keys, prefix, delimiter,
// continuation-token, encoding-type. An empty prefix is left out, but a present empty delimiter or
// token is still sent as `name=`, so an optional that holds an empty string differs from nullopt.
// Values are percent-encoded, so `photos/` becomes `photos%2F`.
TEST_F(S3HTTPClientReadsTest, ListingQueryTable) {
    struct Case {
        const char* name;
        std::string prefix;
        std::optional<std::string> delimiter;
        std::optional<std::string> token;
        std::int64_t maxKeys;
        std::string query;
    };
    const Case cases[] = {
        {"connection test form", "", std::nullopt, std::nullopt, 1,
         "list-type=2&max-keys=1&encoding-type=url"},
        {"folder page", "photos/", "/", "abc", 1000,
         "list-type=2&max-keys=1000&prefix=photos%2F&delimiter=%2F&continuation-token=abc&"
         "encoding-type=url"},
        {"empty delimiter is sent, empty prefix is not", "", "", std::nullopt, 5,
         "list-type=2&max-keys=5&delimiter=&encoding-type=url"},
        {"empty token is sent", "p", std::nullopt, "", 5,
         "list-type=2&max-keys=5&prefix=p&continuation-token=&encoding-type=url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session->enqueue(listing());
        client->listObjects(c.prefix, c.delimiter, c.token, c.maxKeys);
        const auto sent = session->lastRequest().request;
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.url.path, "/bkt");
        EXPECT_EQ(sent.url.query, c.query);
        // A GET carries no body, so the payload hash header holds the hash of the empty payload.
        EXPECT_EQ(sent.headers.get("x-amz-content-sha256"), sigv4::emptyPayloadHash);
    }
    session->enqueue(listing());
    // testConnection sends the same query as the first case: one key, no prefix, no delimiter.
    client->testConnection();
    EXPECT_EQ(session->lastRequest().request.url.query, "list-type=2&max-keys=1&encoding-type=url");
}

// The signature covers the query sorted by name; a parameter signed in another place than the
// service sorts it to is refused as SignatureDoesNotMatch.
TEST_F(S3HTTPClientReadsTest, TheEncodingTypeIsSignedInItsSortedPlace) {
    // The query goes out in the client's own order, but the canonical form sorts it by name. With
    // encoding, "t+k" becomes t%2Bk and "a b/" becomes a%20b%2F.
    session->enqueue(listing());
    client->listObjects("a b/", "/", "t+k", 1000);
    platform::HttpRequest sent = session->lastRequest().request;
    EXPECT_EQ(sigv4::canonicalQuery(sent.url),
              "continuation-token=t%2Bk&delimiter=%2F&encoding-type=url&list-type=2&"
              "max-keys=1000&prefix=a%20b%2F");
    // Re-signs a copy of the request with the same credentials at the manual clock's time. If the
    // result equals the header the client sent, the client signed the sorted query.
    const std::string authorization = sent.headers.get("Authorization").value_or("");
    sent.headers.remove("Authorization");
    const SigV4Signer signer("AK", "SK", "us-east-1", "s3");
    const auto details = signer.signWithDetails(sent, sigv4::emptyPayloadHash, clock.wallNow());
    ASSERT_TRUE(details);
    EXPECT_NE(details->canonicalRequest.find("\ncontinuation-token=t%2Bk&delimiter=%2F&"
                                             "encoding-type=url&list-type=2&max-keys=1000&"
                                             "prefix=a%20b%2F\n"),
              std::string::npos);
    EXPECT_EQ(sent.headers.get("Authorization"), authorization);
}

// With EncodingType url, both keys and common prefixes are percent-decoded. For example, %0D
// becomes a carriage return and dir%0D%2F becomes "dir\r/".
TEST_F(S3HTTPClientReadsTest, KeysThatXMLCannotCarryListWhenTheServiceEncodesThem) {
    session->enqueue(
        listing("<EncodingType>url</EncodingType>"
                "<Contents><Key>ctl%01key</Key></Contents>"
                "<Contents><Key>cr%0Dkey</Key></Contents>"
                "<CommonPrefixes><Prefix>dir%0D%2F</Prefix></CommonPrefixes>"));
    const S3ListResult page = client->listObjects("", "/", std::nullopt, 1000);
    ASSERT_EQ(page.objects.size(), 2u);
    EXPECT_EQ(page.objects[0].key, "ctl\x01key");
    EXPECT_EQ(page.objects[1].key, "cr\rkey");
    EXPECT_EQ(page.commonPrefixes, std::vector<std::string>{"dir\r/"});
}

// A Last-Modified that cannot be stored is no date, not a date the store will refuse.
TEST_F(S3HTTPClientReadsTest, ALastModifiedBeyondTheStorableYearsIsNoDate) {
    // 23:59:59 one minute west of GMT is 00:00:59 UTC on 1 January of year 10000, so the date is
    // dropped. Content-Length is still read, which gives size 3.
    FakeReply reply;
    reply.headers = testing::headers(
        {{"Last-Modified", "Fri, 31 Dec 9999 23:59:59 GMT-00:01"}, {"Content-Length", "3"}});
    session->enqueue(reply);
    const S3ObjectInfo info = client->headObject("k");
    EXPECT_FALSE(info.lastModified);
    EXPECT_EQ(info.size, 3);
}

TEST_F(S3HTTPClientReadsTest, ListingErrors) {
    // A 200 reply whose body is not a ListBucketResult is reported as MalformedListResult, keeping
    // the status 200.
    session->enqueue(testing::xmlReply(200, "<Error><Code>InternalError</Code></Error>"));
    try {
        client->listObjects("", std::nullopt, std::nullopt, 1000);
        ADD_FAILURE();
    } catch (const S3Error& e) {
        EXPECT_EQ(e.statusCode, 200);
        EXPECT_EQ(e.code, "MalformedListResult");
    }
    // An error document supplies both code and message. A listing names no key, so e.key stays
    // empty.
    session->enqueue(testing::xmlReply(
        403, "<Error><Code>SignatureDoesNotMatch</Code><Message>no</Message></Error>"));
    try {
        client->listObjects("", std::nullopt, std::nullopt, 1000);
        ADD_FAILURE();
    } catch (const S3Error& e) {
        EXPECT_EQ(e.statusCode, 403);
        EXPECT_EQ(e.code, "SignatureDoesNotMatch");
        EXPECT_EQ(e.message, "no");
        EXPECT_FALSE(e.key);
    }
}

// Header names match case-insensitively, as the lowercase third case shows. ETag quotes are
// stripped, and the X-Amz-Meta- prefix is removed with the rest lowercased ("Mtime" becomes
// "mtime"). Unparsable or absent values give an empty etag, size 0 and no date instead of
// throwing.
TEST_F(S3HTTPClientReadsTest, HeadMapsReplyHeaders) {
    struct Case {
        const char* name;
        platform::HttpHeaders headers;
        S3ObjectInfo expected;
    };
    const auto oct21 = platform::Date::fromCivil({2015, 10, 21, 7, 28, 0, 0});
    const Case cases[] = {
        {"full",
         testing::headers({{"ETag", "\"0123abcd\""},
                           {"Content-Length", "42"},
                           {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
                           {"Content-Type", "text/plain"},
                           {"X-Amz-Meta-Mtime", "1700000000"}}),
         {"0123abcd", 42, oct21, "text/plain", {{"mtime", "1700000000"}}}},
        {"nothing", {}, {"", 0, std::nullopt, std::nullopt, {}}},
        {"unreadable length and date",
         testing::headers({{"content-length", "abc"}, {"last-modified", "yesterday"}}),
         {"", 0, std::nullopt, std::nullopt, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReply reply;
        reply.headers = c.headers;
        session->enqueue(reply);
        const S3ObjectInfo info = client->headObject("k");
        EXPECT_EQ(session->lastRequest().request.method, "HEAD");
        EXPECT_EQ(info.etag, c.expected.etag);
        EXPECT_EQ(info.size, c.expected.size);
        EXPECT_EQ(info.lastModified, c.expected.lastModified);
        EXPECT_EQ(info.contentType, c.expected.contentType);
        EXPECT_EQ(info.userMetadata, c.expected.userMetadata);
    }
}

// A 404 with no body has no code, so what() is only the status. The key is still attached to the
// error.
TEST_F(S3HTTPClientReadsTest, HeadOfAMissingKeyIs404WithoutCode) {
    FakeReply reply;
    reply.status = 404;
    session->enqueue(reply);
    try {
        client->headObject("gone");
        ADD_FAILURE();
    } catch (const S3Error& e) {
        EXPECT_STREQ(e.what(), "S3 error 404");
        EXPECT_EQ(e.key, "gone");
    }
}

// The body is 3,145,729 bytes, which is 24 blocks of 131,072 plus 1, delivered in 64 KiB chunks.
// The callback records progress only when it changes, so it sees 0 and then each block boundary up
// to 3,145,728. The final byte is counted only after the last chunk.
TEST_F(S3HTTPClientReadsTest, DownloadWritesTheWholeBodyAndReportsBytes) {
    std::string body(3'145'729, 'x');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    FakeReply reply;
    reply.headers =
        testing::headers({{"Content-Length", std::to_string(body.size())}, {"ETag", "\"e\""}});
    reply.body = body;
    reply.chunkSize = 65'536;
    platform::TransferProgress progress;
    std::vector<std::int64_t> completedSeen;
    reply.afterChunk = [&](std::size_t) {
        if (completedSeen.empty() || completedSeen.back() != progress.completedUnitCount()) {
            completedSeen.push_back(progress.completedUnitCount());
        }
    };
    session->enqueue(reply);
    const auto target = dir.path() / "out";
    {
        // The 5,000,000-byte file is longer than the body. The readFile check below passes only if
        // the old tail is gone.
        std::ofstream old(target);
        old << std::string(5'000'000, 'o');  // replaced completely
    }
    const S3ObjectInfo info = client->getObject("k", target, &progress);
    EXPECT_EQ(info.size, 3'145'729);
    EXPECT_EQ(info.etag, "e");
    EXPECT_EQ(progress.totalUnitCount(), 3'145'729);
    EXPECT_EQ(progress.completedUnitCount(), 3'145'729);
    // Written in whole blocks of 128 KiB (1 MiB writes made a cold read slower than curl's);
    // the remainder only once the body has ended.
    std::vector<std::int64_t> blocks{0};
    for (std::int64_t at = 131'072; at <= 3'145'728; at += 131'072) {
        blocks.push_back(at);
    }
    EXPECT_EQ(completedSeen, blocks);
    EXPECT_EQ(readFile(target), body);
}

// The transport hands over up to 512 KiB at a time; whole blocks of it go to the file directly
// and the rest waits in the sink's buffer, so pieces that straddle blocks must still add up. A
// piece of more than a block that comes while bytes of the last one wait goes after them.
TEST_F(S3HTTPClientReadsTest, PiecesLargerThanABlockReachTheFileWholeAndInOrder) {
    // The pieces are 300,007 and 200,003 bytes, which straddle block boundaries, then exactly one
    // block, then the whole body at once. In every case the file must match byte for byte, and
    // progress seen during the body must be a multiple of the block size.
    constexpr std::int64_t block = S3HTTPClient::downloadBlockSize;
    std::string body(3 * block + 12'345, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        // Varied bytes, so a piece written out of place or twice fails the comparison.
        body[i] = static_cast<char>((i * 7919) >> 5);
    }
    for (const std::size_t piece :
         {std::size_t{300'007}, std::size_t{200'003}, std::size_t(block), body.size()}) {
        SCOPED_TRACE(piece);
        FakeReply reply;
        reply.headers = testing::headers({{"Content-Length", std::to_string(body.size())}});
        reply.body = body;
        reply.chunkSize = piece;
        platform::TransferProgress progress;
        std::vector<std::int64_t> completedSeen;
        reply.afterChunk = [&](std::size_t) {
            completedSeen.push_back(progress.completedUnitCount());
        };
        session->enqueue(reply);
        const auto target = dir.path() / "pieces";
        EXPECT_EQ(client->getObject("k", target, &progress).size,
                  static_cast<std::int64_t>(body.size()));
        EXPECT_EQ(readFile(target), body);
        EXPECT_EQ(progress.completedUnitCount(), static_cast<std::int64_t>(body.size()));
        for (const std::int64_t seen : completedSeen) {
            EXPECT_EQ(seen % block, 0) << "the progress counts whole blocks while the body runs";
        }
    }
}

// With Content-Length 0, the file is still created and the total becomes 0. Completed is left
// untouched, so the -7 sentinel survives.
TEST_F(S3HTTPClientReadsTest, EmptyObjectAndMissingLength) {
    FakeReply empty;
    empty.headers = testing::headers({{"Content-Length", "0"}});
    session->enqueue(empty);
    platform::TransferProgress progress;
    progress.setCompletedUnitCount(-7);
    const auto target = dir.path() / "empty";
    EXPECT_EQ(client->getObject("k", target, &progress).size, 0);
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_EQ(progress.totalUnitCount(), 0);
    EXPECT_EQ(progress.completedUnitCount(), -7);  // never set

    // With no Content-Length, the size comes from the 5 bytes received and the total stays 0. The
    // same target is reused here.
    FakeReply unannounced;
    unannounced.body = "hello";
    session->enqueue(unannounced);
    EXPECT_EQ(client->getObject("k", target, &progress).size, 5);
    EXPECT_EQ(progress.totalUnitCount(), 0);
}

// Opening the caller's empty file with O_TRUNC made ext4 take the download for a file being
// replaced, and its close then waited for the whole body to be written to the disk. The file is
// left as it was (its date shows whether it was truncated); a longer one is still cut, above.
TEST_F(S3HTTPClientReadsTest, AnEmptyFileMadeForTheDownloadIsNotTruncatedAgain) {
    const auto target = dir.path() / "made";
    std::ofstream(target).close();
    // About forty years after the file clock's epoch, a time that any reopen with truncation would
    // replace with the current time.
    const auto madeAt = std::filesystem::file_time_type() + std::chrono::hours(24 * 365 * 40);
    std::filesystem::last_write_time(target, madeAt);
    FakeReply empty;
    empty.headers = testing::headers({{"Content-Length", "0"}, {"ETag", "\"e\""}});
    session->enqueue(empty);

    // The progress pointer may be null.
    EXPECT_EQ(client->getObject("k", target, nullptr).size, 0);
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
    EXPECT_EQ(std::filesystem::last_write_time(target), madeAt);
}

TEST_F(S3HTTPClientReadsTest, BodyOfTheWrongLengthIsTruncatedBodyAndLeavesNoFile) {
    // A body of 10 bytes fails against an announced 100 (short) and 4 (too long) alike.
    const std::pair<std::string, std::string> cases[] = {
        {"100", std::string(10, 'x')},
        {"4", std::string(10, 'x')},
    };
    for (const auto& [length, body] : cases) {
        SCOPED_TRACE(length);
        FakeReply reply;
        reply.headers = testing::headers({{"Content-Length", length}});
        reply.body = body;
        session->enqueue(reply);
        const auto target = dir.path() / "t";
        try {
            client->getObject("k", target, nullptr);
            ADD_FAILURE();
        } catch (const S3Error& e) {
            // Status 0 marks an error found by the client, not one reported by the service. The
            // message gives both counts, for example "Expected 100 bytes, got 10". The partial
            // file is removed.
            EXPECT_EQ(e.statusCode, 0);
            EXPECT_EQ(e.code, "TruncatedBody");
            EXPECT_EQ(e.message, "Expected " + length + " bytes, got 10");
            EXPECT_EQ(e.key, "k");
        }
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

TEST_F(S3HTTPClientReadsTest, ErrorReplyKeepsAtMostTheCapAndTouchesNoFile) {
    // 100,000 bytes of non-XML in 7,000-byte chunks gives only the status in what(), and no target
    // file is ever created.
    FakeReply html;
    html.status = 403;
    html.body = std::string(100'000, 'h');
    html.chunkSize = 7'000;
    session->enqueue(html);
    const auto target = dir.path() / "never";
    try {
        client->getObject("k", target, nullptr);
        ADD_FAILURE();
    } catch (const S3Error& e) {
        EXPECT_STREQ(e.what(), "S3 error 403");
    }
    EXPECT_FALSE(std::filesystem::exists(target));

    // An error document beyond the cap is cut off and so no longer parses.
    FakeReply long_document;
    long_document.status = 500;
    long_document.body = "<Error><Code>InternalError</Code><Message>" + std::string(70'000, 'm') +
                         "</Message></Error>";
    session->enqueue(long_document);
    try {
        client->getObject("k", target, nullptr);
        ADD_FAILURE();
    } catch (const S3Error& e) {
        EXPECT_EQ(e.statusCode, 500);
        EXPECT_FALSE(e.code);
    }
    // A small error document parses fully, so a 404 with NoSuchKey counts as not found.
    FakeReply document = testing::xmlReply(404, "<Error><Code>NoSuchKey</Code></Error>");
    session->enqueue(document);
    try {
        client->getObject("k", target, nullptr);
        ADD_FAILURE();
    } catch (const S3Error& e) {
        EXPECT_TRUE(e.isNotFound());
        EXPECT_EQ(e.code, "NoSuchKey");
    }
}

// The error is raised after 2,500,000 of 3,000,000 bytes have arrived in 100,000-byte chunks.
// Cancellation and connection loss must both delete what was written so far.
TEST_F(S3HTTPClientReadsTest, FailuresWhileStreamingRemoveThePartialFile) {
    struct Case {
        const char* name;
        std::exception_ptr error;
    };
    const Case cases[] = {
        {"cancelled", std::make_exception_ptr(platform::CancellationError())},
        {"connection lost",
         std::make_exception_ptr(platform::UrlError(platform::UrlErrorCode::networkConnectionLost,
                                                    "The network connection was lost."))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReply reply;
        reply.headers = testing::headers({{"Content-Length", "3000000"}});
        reply.body = std::string(3'000'000, 'x');
        reply.chunkSize = 100'000;
        reply.errorAfterBytes = 2'500'000;
        reply.errorAfterBody = c.error;
        session->enqueue(reply);
        const auto target = dir.path() / "partial";
        EXPECT_ANY_THROW(client->getObject("k", target, nullptr));
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    // The error is the transport's, unchanged.
    FakeReply lost;
    lost.error = std::make_exception_ptr(
        platform::UrlError(platform::UrlErrorCode::timedOut, "The request timed out."));
    session->enqueue(lost);
    try {
        client->getObject("k", dir.path() / "x", nullptr);
        ADD_FAILURE();
    } catch (const platform::UrlError& e) {
        EXPECT_EQ(e.code(), platform::UrlErrorCode::timedOut);
    }
}

// The parent folders do not exist and the client does not create them, so opening the target fails
// with FileError.
TEST_F(S3HTTPClientReadsTest, UnwritableDestinationIsAFileError) {
    FakeReply reply;
    reply.body = "x";
    session->enqueue(reply);
    EXPECT_THROW(client->getObject("k", dir.path() / "no" / "such" / "folder", nullptr),
                 platform::FileError);
}

}  // namespace
}  // namespace corvane
