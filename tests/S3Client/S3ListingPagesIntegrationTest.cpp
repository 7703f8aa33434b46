// Following a listing's continuation tokens against a server that hands out tokens without end,
// the same token again, or pages past the bounds; and stopping between pages.
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>

#include "Platform/Errors.hpp"
#include "S3Client/S3ListingPages.hpp"
#include "support/FaultServer.hpp"

namespace corvane {
namespace {

using testing::CapturedRequest;
using testing::FaultReply;
using testing::FaultServer;

// A page of `keys` objects under "f/", numbered from `first`, with `token` as the next one when
// given.
std::string page(int first, int keys, const std::string& token) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>";
    for (int i = first; i < first + keys; ++i) {
        body += "<Contents><Key>f/" + std::to_string(i) + "</Key><Size>1</Size></Contents>";
    }
    if (!token.empty()) {
        body += "<IsTruncated>true</IsTruncated><NextContinuationToken>" + token +
                "</NextContinuationToken>";
    }
    return body + "</ListBucketResult>";
}

// The token the request carried, "" for the first page.
std::string tokenOf(const CapturedRequest& request) {
    const std::string query = request.query();
    const auto at = query.find("continuation-token=");
    if (at == std::string::npos) {
        return "";
    }
    const auto end = query.find('&', at);
    return query.substr(at + 19, end == std::string::npos ? std::string::npos : end - at - 19);
}

class ListingPagesTest : public ::testing::Test {
  protected:
    FaultServer server;
    S3HTTPClient client{server.endpoint(), "us-east-1", "bkt", "AK", "SK", true, nullptr};
};

TEST_F(ListingPagesTest, HostileTokensEndTheListingWithAnError) {
    struct Case {
        const char* name;
        // The next token after a request that carried `token`.
        std::function<std::string(const std::string& token)> next;
        S3ListingBounds bounds;
        std::size_t requests;  // sent before the listing gives up
    };
    const Case cases[] = {
        {"the same token on every page",
         [](const std::string&) { return std::string("T"); },
         {},
         2},
        {"a cycle of two tokens",
         [](const std::string& token) { return std::string(token == "A" ? "B" : "A"); },
         {},
         3},
        {"new tokens past the page bound",
         [](const std::string& token) { return token + "x"; },
         {1000, 1'000'000, 5},
         6},
        {"new tokens past the entry bound",
         [](const std::string& token) { return token + "x"; },
         {1000, 25, 10'000},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer server;
        server.setHandler([&](const CapturedRequest& request) {
            return FaultReply::respond(200, page(0, 10, c.next(tokenOf(request))));
        });
        S3HTTPClient client(server.endpoint(), "us-east-1", "bkt", "AK", "SK", true, nullptr);
        std::size_t pagesSeen = 0;
        try {
            listEveryPage(
                client, "f/", std::string("/"), {}, [&](const S3ListResult&) { ++pagesSeen; },
                c.bounds);
            ADD_FAILURE() << "the listing ended normally";
        } catch (const S3Error& e) {
            EXPECT_EQ(e.statusCode, 200);
            EXPECT_EQ(e.code, "MalformedListResult");
        }
        EXPECT_EQ(server.requestCount(), c.requests);
        EXPECT_EQ(pagesSeen, c.requests - 1) << "the offending page is not handed on";
    }
}

// The entry bound counts sub-folders as well as objects, and a listing of exactly the bound is
// whole: two pages of two objects and one sub-folder each make six entries.
TEST_F(ListingPagesTest, TheEntryBoundCountsSubFoldersAndAdmitsExactlyItsNumber) {
    const auto withFolder = [](int first, const std::string& token) {
        std::string body = page(first, 2, token);
        const std::string folder =
            "<CommonPrefixes><Prefix>f/d" + std::to_string(first) + "/</Prefix></CommonPrefixes>";
        return body.insert(body.find("</ListBucketResult>"), folder);
    };
    const struct {
        std::int64_t maxEntries;
        bool whole;
    } cases[] = {{6, true}, {5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxEntries);
        FaultServer server;
        server.setHandler([&](const CapturedRequest& request) {
            return FaultReply::respond(
                200, tokenOf(request).empty() ? withFolder(0, "p2") : withFolder(2, ""));
        });
        S3HTTPClient client(server.endpoint(), "us-east-1", "bkt", "AK", "SK", true, nullptr);
        std::size_t entries = 0;
        const auto list = [&] {
            listEveryPage(
                client, "f/", std::string("/"), {},
                [&](const S3ListResult& result) {
                    entries += result.objects.size() + result.commonPrefixes.size();
                },
                S3ListingBounds{1000, c.maxEntries, 10});
        };
        if (c.whole) {
            EXPECT_NO_THROW(list());
            EXPECT_EQ(entries, 6u);
        } else {
            EXPECT_THROW(list(), S3Error);
            EXPECT_EQ(entries, 3u) << "the page past the bound is not handed on";
        }
        EXPECT_EQ(server.requestCount(), 2u);
    }
}

TEST_F(ListingPagesTest, EveryPageArrivesInOrderUntilTheTokenStops) {
    server.setHandler([&](const CapturedRequest& request) {
        const std::string token = tokenOf(request);
        if (token.empty()) {
            return FaultReply::respond(200, page(0, 3, "p2"));
        }
        return FaultReply::respond(200, page(3, 2, token == "p2" ? "p3" : ""));
    });
    std::vector<std::string> keys;
    listEveryPage(client, "f/", std::nullopt, {}, [&](const S3ListResult& result) {
        for (const S3Object& object : result.objects) {
            keys.push_back(object.key);
        }
    });
    EXPECT_EQ(keys, (std::vector<std::string>{"f/0", "f/1", "f/2", "f/3", "f/4", "f/3", "f/4"}));
    ASSERT_EQ(server.requestCount(), 3u);
    EXPECT_EQ(server.requests()[0].query().find("continuation-token"), std::string::npos);
    EXPECT_EQ(tokenOf(server.requests()[2]), "p3");
    EXPECT_NE(server.requests()[0].query().find("max-keys=1000"), std::string::npos);
}

TEST_F(ListingPagesTest, AStopBetweenPagesSendsNoFurtherRequest) {
    std::atomic<int> served{0};
    server.setHandler([&](const CapturedRequest&) {
        return FaultReply::respond(200, page(0, 1, "t" + std::to_string(++served)));
    });
    std::stop_source source;
    EXPECT_THROW(listEveryPage(client, "f/", std::nullopt, source.get_token(),
                               [&](const S3ListResult&) { source.request_stop(); }),
                 platform::CancellationError);
    EXPECT_EQ(server.requestCount(), 1u);
}

}  // namespace
}  // namespace corvane
