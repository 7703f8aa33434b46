#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/detail/ClientPipeline.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "SharedModels/AccountConfig.hpp"
#include "support/FakeHttpSession.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

class S3HTTPClientTest : public ::testing::Test {
  protected:
    std::unique_ptr<S3HTTPClient> client(const std::string& endpoint, bool pathStyle,
                                         const std::string& bucket = "bkt") {
        S3ClientSeams seams;
        seams.clock = &clock;
        return std::make_unique<S3HTTPClient>(endpoint, "us-east-1", bucket, "AK", "SK", pathStyle,
                                              session, seams);
    }

    std::shared_ptr<testing::FakeHttpSession> session =
        std::make_shared<testing::FakeHttpSession>();
    testing::ManualClock clock;
};

TEST_F(S3HTTPClientTest, EndpointsWithoutHostAreRefused) {
    const std::string cases[] = {"", "https://", "not a url", "localhost:9000", "http://h:99999"};
    for (const auto& endpoint : cases) {
        SCOPED_TRACE(endpoint);
        try {
            client(endpoint, true);
            ADD_FAILURE() << "built";
        } catch (const S3Error& e) {
            EXPECT_EQ(e.statusCode, 0);
            EXPECT_EQ(e.code, "BadEndpoint");
            EXPECT_EQ(e.message, "Invalid endpoint URL: " + endpoint);
            EXPECT_FALSE(e.key);
        }
    }
}

// An empty bucket would let the first key segment take the bucket's place in the path.
TEST_F(S3HTTPClientTest, BucketNamesThatCannotStandInAURLAreRefused) {
    for (const std::string bucket : {"", "my bucket", "b/c"}) {
        SCOPED_TRACE(bucket);
        try {
            client("http://h", true, bucket);
            ADD_FAILURE() << "built";
        } catch (const S3Error& e) {
            EXPECT_EQ(e.statusCode, 0);
            EXPECT_EQ(e.code, "BadEndpoint");
            EXPECT_EQ(e.message, "Invalid bucket name: \"" + bucket + "\"");
        }
    }
    EXPECT_EQ(session->calls(), 0);
}

TEST_F(S3HTTPClientTest, ARefusedEndpointNeverShowsItsUserInformation) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://KEY:SECRET@ bad host", "https://<private>@ bad host"},
        {"https://KEY:SECRET@host:99999", "https://<private>@host:99999"},
        {"https://KEY:SE/CR?ET@host name", "https://<private>@host name"},
        {"https://KEY:SE@CRET@ host", "https://<private>@ host"},
        {"KEY:SECRET@ host", "<private>@ host"},
        {"KEY:SE@CRET@h://x y", "<private>@h://x y"},
        {"https://KEY:SECRET@", "https://<private>@"},
    };
    for (const auto& [endpoint, shown] : cases) {
        SCOPED_TRACE(shown);
        try {
            client(endpoint, true);
            ADD_FAILURE() << "built";
        } catch (const S3Error& e) {
            EXPECT_EQ(e.code, "BadEndpoint");
            EXPECT_EQ(e.message, "Invalid endpoint URL: " + shown);
            EXPECT_EQ(std::string(e.what()).find("SE"), std::string::npos) << e.what();
        }
    }
    // A usable endpoint with user information builds, and the credentials go nowhere.
    const auto request =
        detail::ClientPipeline::makeRequest(*client("https://KEY:SECRET@h", false), "GET",
                                            std::string("k"), {}, {}, sigv4::emptyPayloadHash);
    EXPECT_EQ(request.url.toString(), "https://bkt.h/k");
    for (const auto& [name, value] : request.headers.fields()) {
        EXPECT_EQ(value.find("SECRET"), std::string::npos) << name;
    }
}

TEST_F(S3HTTPClientTest, RequestURLTable) {
    struct Case {
        const char* name;
        std::string endpoint;
        bool pathStyle;
        std::optional<std::string> key;
        std::vector<QueryItem> query;
        std::string url;
    };
    const Case cases[] = {
        {"path style with port",
         "http://127.0.0.1:9000",
         true,
         "a b/c+d.txt",
         {},
         "http://127.0.0.1:9000/bkt/a%20b/c%2Bd.txt"},
        {"virtual-hosted keeps the port",
         "http://h:9000",
         false,
         "a b/c+d.txt",
         {},
         "http://bkt.h:9000/a%20b/c%2Bd.txt"},
        {"folder key keeps its slashes",
         "https://s3.example.com",
         true,
         "photos/2024/",
         {},
         "https://s3.example.com/bkt/photos/2024/"},
        {"bucket request, virtual-hosted",
         "https://s3.example.com",
         false,
         std::nullopt,
         {},
         "https://bkt.s3.example.com/"},
        {"bucket request, path style",
         "https://s3.example.com",
         true,
         std::nullopt,
         {},
         "https://s3.example.com/bkt"},
        {"endpoint ending in a slash, virtual-hosted",
         "https://h/",
         false,
         "K",
         {},
         "https://bkt.h//K"},
        {"endpoint ending in a slash, path style", "https://h/", true, "K", {}, "https://h//bkt/K"},
        {"leading slash doubles", "https://h", false, "/x", {}, "https://bkt.h//x"},
        {"query in given order, encoded",
         "https://h",
         false,
         std::nullopt,
         {{"list-type", "2"}, {"max-keys", "1000"}, {"prefix", "a/b c"}},
         "https://bkt.h/?list-type=2&max-keys=1000&prefix=a%2Fb%20c"},
        {"valueless item",
         "https://h",
         false,
         "k",
         {{"uploads", std::nullopt}},
         "https://bkt.h/k?uploads="},
        {"reserved characters in values",
         "https://h",
         false,
         "k",
         {{"a", "=&+"}},
         "https://bkt.h/k?a=%3D%26%2B"},
        {"UTF-8 key", "https://h", false, "\xC3\xBC", {}, "https://bkt.h/%C3%BC"},
        {"dot segments go out as written",
         "https://h",
         false,
         "a/../b",
         {},
         "https://bkt.h/a/../b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = detail::ClientPipeline::makeRequest(
            *client(c.endpoint, c.pathStyle), "GET", c.key, c.query, {}, sigv4::emptyPayloadHash);
        EXPECT_EQ(request.url.toString(), c.url);
        EXPECT_EQ(request.timeout, std::chrono::seconds(60));
    }
}

TEST_F(S3HTTPClientTest, RequestsAreSignedAtTheClocksTime) {
    const auto request = detail::ClientPipeline::makeRequest(
        *client("http://h:9000", true), "PUT", std::string("k"), {},
        {{"Content-Type", "text/plain"}}, "UNSIGNED-PAYLOAD");
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.headers.get("Host"), "h:9000");
    EXPECT_EQ(request.headers.get("x-amz-date"), sigv4::amzDate(clock.wallNow()));
    EXPECT_EQ(request.headers.get("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
    const auto auth = request.headers.get("Authorization").value_or("");
    EXPECT_NE(auth.find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date"),
              std::string::npos);
    EXPECT_EQ(auth.find("SK"), std::string::npos);
}

TEST_F(S3HTTPClientTest, UnsendableHeadersAreRefusedWithoutNamingThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"Bad Name", "value-1"},
        {"x-amz-meta-a", "one\r\nInjected: yes"},
        {"x-amz-meta-b", "line\nbreak"},
        {"x-amz-meta-c", std::string("nul\0byte", 8)},
        {"", "value-2"},
        {"x-amz-meta-\xC3\xBC", "value-3"},
    };
    auto c = client("https://h", true);
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        try {
            detail::ClientPipeline::makeRequest(*c, "PUT", std::string("k"), {}, {{name, value}},
                                                sigv4::emptyPayloadHash);
            ADD_FAILURE() << "built";
        } catch (const S3Error& e) {
            EXPECT_EQ(e.statusCode, 0);
            EXPECT_EQ(e.code, "InvalidRequestHeader");
            EXPECT_EQ(std::string(e.what()).find(value), std::string::npos);
        }
    }
    EXPECT_EQ(session->calls(), 0);
}

// "/bucket/" with an empty key addresses the bucket itself: a DELETE deleted an empty bucket,
// a GET wrote the bucket listing into the file, a PUT asked to create the bucket.
TEST_F(S3HTTPClientTest, EveryObjectOperationRefusesAnEmptyKeyBeforeSendingAnything) {
    using Op = std::function<void(const S3HTTPClient&)>;
    testing::TempDir dir;
    const auto target = dir.path() / "download";
    const std::optional<UserMetadata> noMetadata;
    const UserMetadata metadata{{"mtime", "1"}};
    const std::pair<const char*, Op> cases[] = {
        {"headObject", [](const S3HTTPClient& c) { c.headObject(""); }},
        {"getObject", [&](const S3HTTPClient& c) { c.getObject("", target, nullptr); }},
        {"putObject", [](const S3HTTPClient& c) { c.putObject("", "x", {}, {}, nullptr); }},
        {"putFolderPlaceholder", [](const S3HTTPClient& c) { c.putFolderPlaceholder(""); }},
        {"createMultipartUpload",
         [](const S3HTTPClient& c) { c.createMultipartUpload("", {}, {}); }},
        {"uploadPart", [](const S3HTTPClient& c) { c.uploadPart("", "id", 1, "x"); }},
        {"completeMultipartUpload",
         [](const S3HTTPClient& c) {
             c.completeMultipartUpload("", "id", {{1, "e"}});
         }},
        {"abortMultipartUpload", [](const S3HTTPClient& c) { c.abortMultipartUpload("", "id"); }},
        {"uploadPartCopy source",
         [](const S3HTTPClient& c) {
             c.uploadPartCopy("", "dst", "id", 1, {0, 1});
         }},
        {"uploadPartCopy destination",
         [](const S3HTTPClient& c) {
             c.uploadPartCopy("src", "", "id", 1, {0, 1});
         }},
        {"copyObject source",
         [&](const S3HTTPClient& c) { c.copyObject("", "dst", noMetadata, {}); }},
        {"copyObject destination",
         [&](const S3HTTPClient& c) { c.copyObject("src", "", metadata, {}); }},
        {"serverSideCopy source, one copy",
         [&](const S3HTTPClient& c) { c.serverSideCopy("", "dst", 1, noMetadata, {}, 10, 5); }},
        {"serverSideCopy destination, one copy",
         [&](const S3HTTPClient& c) { c.serverSideCopy("src", "", 1, noMetadata, {}, 10, 5); }},
        {"serverSideCopy source, replacing",
         [&](const S3HTTPClient& c) { c.serverSideCopy("", "dst", 1, metadata, {}, 10, 5); }},
        {"serverSideCopy destination, parts",
         [&](const S3HTTPClient& c) { c.serverSideCopy("src", "", 20, noMetadata, {}, 10, 5); }},
        {"deleteObject", [](const S3HTTPClient& c) { c.deleteObject(""); }},
        {"deleteObjects, one empty key among others",
         [](const S3HTTPClient& c) {
             c.deleteObjects({"a", "", "b"});
         }},
        {"makeRequest",
         [](const S3HTTPClient& c) {
             detail::ClientPipeline::makeRequest(c, "GET", std::string(), {}, {},
                                                 sigv4::emptyPayloadHash);
         }},
        {"sendBody",
         [](const S3HTTPClient& c) {
             detail::ClientPipeline::sendBody(c, {"PUT", std::string(), {}, {}, "UNSIGNED-PAYLOAD"},
                                              "x", std::string(), nullptr, {});
         }},
    };
    auto c = client("http://h:9000", true);
    // Anything that did go out would be answered as a success, so only the check stops it.
    session->setHandler([](const testing::RecordedRequest&) { return testing::FakeReply{}; });
    for (const auto& [name, op] : cases) {
        SCOPED_TRACE(name);
        try {
            op(*c);
            ADD_FAILURE() << "no error";
        } catch (const S3Error& e) {
            EXPECT_EQ(e.statusCode, 0);
            EXPECT_EQ(e.code, "InvalidObjectKey");
            EXPECT_EQ(e.message, "An empty object key would address the bucket itself");
        }
        EXPECT_EQ(session->calls(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(S3HTTPClientTest, CheckTable) {
    struct Case {
        const char* name;
        std::optional<int> status;
        std::optional<std::string> body;
        bool passes;
        std::int64_t errorStatus;
        std::optional<std::string> code;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"204 passes", 204, std::nullopt, true, 0, {}, {}},
        {"200 passes", 200, "<Error/>", true, 0, {}, {}},
        {"304 has no code", 304, std::nullopt, false, 304, {}, {}},
        {"100 is not a success", 100, std::nullopt, false, 100, {}, {}},
        {"403 with an error document", 403,
         "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", false, 403,
         "AccessDenied", "Access Denied"},
        {"500 with HTML", 500, "<html><body>oops</body></html>", false, 500, {}, {}},
        {"no status line", 0, std::nullopt, false, 0, "NoResponse", "No HTTP response"},
        {"no response", std::nullopt, std::nullopt, false, 0, "NoResponse", "No HTTP response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::HttpResponse response;
        response.status = c.status.value_or(0);
        std::optional<std::string_view> data;
        if (c.body) {
            data = *c.body;
        }
        const platform::HttpResponse* given = c.status ? &response : nullptr;
        try {
            const auto& passed = detail::ClientPipeline::check(given, data, std::string("key"));
            EXPECT_TRUE(c.passes);
            EXPECT_EQ(&passed, given);
        } catch (const S3Error& e) {
            EXPECT_FALSE(c.passes);
            EXPECT_EQ(e.statusCode, c.errorStatus);
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.message, c.message);
            EXPECT_EQ(e.key, "key");
        }
    }
}

TEST_F(S3HTTPClientTest, AccountConfigSuppliesEndpointRegionBucketAndStyle) {
    AccountConfig config;
    config.endpoint = "  http://127.0.0.1:9000 ";
    config.region = "auto";
    config.bucket = "bkt";
    config.accessKeyID = "AK";
    config.usePathStyle = true;
    config.prefix = "ignored/";
    S3HTTPClient built(config, "secret");
    EXPECT_EQ(built.bucket(), "bkt");
    const auto request = detail::ClientPipeline::makeRequest(built, "GET", std::string("k"), {}, {},
                                                             sigv4::emptyPayloadHash);
    EXPECT_EQ(request.url.toString(), "http://127.0.0.1:9000/bkt/k");
    EXPECT_NE(request.headers.get("Authorization")->find("/auto/s3/aws4_request"),
              std::string::npos);

    config.endpoint = "https://";
    EXPECT_THROW(S3HTTPClient(config, "secret"), S3Error);
}

}  // namespace
}  // namespace corvane
