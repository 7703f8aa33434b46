#include "S3Client/SigV4Signer.hpp"

#include <gtest/gtest.h>

#include "support/TempDir.hpp"

namespace corvane {
namespace {

constexpr const char* kAccessKey = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

platform::Date may24th2013() {
    return *platform::Date::fromCivil({2013, 5, 24, 0, 0, 0, 0});
}

platform::HttpRequest requestFor(const std::string& method, const std::string& url) {
    platform::HttpRequest request;
    request.method = method;
    request.url = *platform::HttpUrl::parse(url);
    return request;
}

// The published worked examples, byte for byte: canonical request, string to sign, signature.
TEST(SigV4SignerTest, PublishedExamplesMatchByteForByte) {
    struct Case {
        const char* name;
        const char* method;
        const char* url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string payloadHash;
        std::string canonicalRequest;
        std::string stringToSign;
        std::string signature;
    };
    const std::string empty = std::string(sigv4::emptyPayloadHash);
    const std::string welcome = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
    const Case cases[] = {
        {"GET object with range",
         "GET",
         "https://examplebucket.s3.amazonaws.com/test.txt",
         {{"Range", "bytes=0-9"}},
         empty,
         "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
         "x-amz-content-sha256:" +
             empty +
             "\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n" +
             empty,
         "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
         "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT object with storage class",
         "PUT",
         "https://examplebucket.s3.amazonaws.com/test%24file.text",
         {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
         welcome,
         "PUT\n/test%24file.text\n\ndate:Fri, 24 May 2013 00:00:00 GMT\n"
         "host:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:" +
             welcome +
             "\nx-amz-date:20130524T000000Z\nx-amz-storage-class:REDUCED_REDUNDANCY\n\n"
             "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n" +
             welcome,
         "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
         "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET bucket lifecycle",
         "GET",
         "https://examplebucket.s3.amazonaws.com/?lifecycle",
         {},
         empty,
         "GET\n/\nlifecycle=\nhost:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:" + empty +
             "\nx-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n" + empty,
         "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
         "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"list objects",
         "GET",
         "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
         {},
         empty,
         "GET\n/\nmax-keys=2&prefix=J\nhost:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:" +
             empty + "\nx-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n" +
             empty,
         "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
         "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    const SigV4Signer signer(kAccessKey, kSecret, "us-east-1", "s3");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = requestFor(c.method, c.url);
        for (const auto& [name, value] : c.headers) {
            request.headers.set(name, value);
        }
        const auto details = signer.signWithDetails(request, c.payloadHash, may24th2013());
        ASSERT_TRUE(details.has_value());
        EXPECT_EQ(details->canonicalRequest, c.canonicalRequest);
        EXPECT_EQ(details->stringToSign, c.stringToSign);
        EXPECT_EQ(details->signature, c.signature);
        // The signed-headers line is the one before the payload hash.
        const std::string& canonical = details->canonicalRequest;
        const auto lastBreak = canonical.rfind('\n');
        const auto signedStart = canonical.rfind('\n', lastBreak - 1) + 1;
        const std::string signedHeaders = canonical.substr(signedStart, lastBreak - signedStart);
        EXPECT_EQ(request.headers.get("Authorization").value_or(""),
                  "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                  "aws4_request, SignedHeaders=" +
                      signedHeaders + ", Signature=" + c.signature);
    }
}

TEST(SigV4SignerTest, PercentEncodingTable) {
    struct Case {
        const char* name;
        std::string input;
        bool keepSlash;
        std::string expected;
    };
    const Case cases[] = {
        {"unreserved pass", "AZaz09-._~", false, "AZaz09-._~"},
        {"blank is %20 never plus", "a b", false, "a%20b"},
        {"plus", "c+d", false, "c%2Bd"},
        {"slash encoded", "a/b", false, "a%2Fb"},
        {"slash kept for keys", "a/b", true, "a/b"},
        {"reserved characters", "=&?#%", true, "%3D%26%3F%23%25"},
        {"UTF-8 bytes upper-case hex", "\xC3\xBC", false, "%C3%BC"},
        {"dollar", "test$file", false, "test%24file"},
        {"control and NUL", std::string("\n\0", 2), false, "%0A%00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sigv4::percentEncode(c.input, c.keepSlash), c.expected);
        EXPECT_EQ(sigv4::uriEncode(c.input, !c.keepSlash), c.expected);
    }
}

TEST(SigV4SignerTest, CanonicalURIKeepsEmptySegmentsAndEncodesOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "/"},
        {"/", "/"},
        {"/a//b/", "/a//b/"},
        {"/a b/c+d.txt", "/a%20b/c%2Bd.txt"},
        {"/100%", "/100%25"},
        {"/photos/2024/", "/photos/2024/"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(sigv4::canonicalURI(path), expected);
    }
}

TEST(SigV4SignerTest, CanonicalQuerySortsByNameThenValue) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"b=2&a=1", "a=1&b=2"},
        {"a=2&a=1", "a=1&a=2"},
        {"uploads=", "uploads="},
        {"uploads", "uploads="},
        {"prefix=a%2Fb%20c&list-type=2", "list-type=2&prefix=a%2Fb%20c"},
        {"k=a+b", "k=a%2Bb"},
    };
    for (const auto& [query, expected] : cases) {
        SCOPED_TRACE(query);
        platform::HttpUrl url = *platform::HttpUrl::parse("https://h/");
        url.query = query;
        EXPECT_EQ(sigv4::canonicalQuery(url), expected);
    }
}

TEST(SigV4SignerTest, HostCarriesOnlyPortsOtherThan80And443) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://h:9000/", "h:9000"}, {"http://h:80/", "h"},  {"https://h:443/", "h"},
        {"http://h:443/", "h"},       {"https://h:80/", "h"}, {"https://h/", "h"},
    };
    const SigV4Signer signer("AK", "SK", "us-east-1", "s3");
    for (const auto& [url, host] : cases) {
        SCOPED_TRACE(url);
        auto request = requestFor("GET", url);
        signer.sign(request, sigv4::emptyPayloadHash, may24th2013());
        EXPECT_EQ(request.headers.get("host"), host);
    }
}

TEST(SigV4SignerTest, RequestWithoutHostIsLeftUntouched) {
    const SigV4Signer signer("AK", "SK", "us-east-1", "s3");
    auto request = requestFor("GET", "file:///tmp/x");
    EXPECT_FALSE(signer.signWithDetails(request, sigv4::emptyPayloadHash, may24th2013()));
    EXPECT_TRUE(request.headers.empty());
}

TEST(SigV4SignerTest, OtherServicesGetNoPayloadHeaderButSignTheHash) {
    const SigV4Signer signer("AK", "SK", "us-east-1", "iam");
    auto request = requestFor("GET", "https://h/");
    const auto details = signer.signWithDetails(request, "UNSIGNED-PAYLOAD", may24th2013());
    ASSERT_TRUE(details);
    EXPECT_FALSE(request.headers.contains("x-amz-content-sha256"));
    EXPECT_TRUE(details->canonicalRequest.ends_with("\nUNSIGNED-PAYLOAD"));
}

TEST(SigV4SignerTest, HeaderValuesAreTrimmedAndNamesSortedLowerCase) {
    const SigV4Signer signer("AK", "SK", "us-east-1", "s3");
    auto request = requestFor("PUT", "https://h/k");
    request.headers.set("Content-Type", " text/plain ");
    request.headers.set("Content-MD5", "\tabc");
    request.headers.set("x-amz-meta-note", "a  b   c");
    const auto details = signer.signWithDetails(request, sigv4::emptyPayloadHash, may24th2013());
    ASSERT_TRUE(details);
    EXPECT_NE(details->canonicalRequest.find("content-md5:abc\ncontent-type:text/plain\nhost:h\n"),
              std::string::npos);
    EXPECT_NE(details->canonicalRequest.find("x-amz-meta-note:a b c\n"), std::string::npos);
    EXPECT_NE(
        details->canonicalRequest.find(
            "\ncontent-md5;content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-note\n"),
        std::string::npos);
}

TEST(SigV4SignerTest, DateStampIsTheUTCDayWhateverTheTimeZone) {
    testing::ScopedEnv tz("TZ", "Pacific/Kiritimati");
    tzset();
    const SigV4Signer signer("AK", "SK", "us-east-1", "s3");
    auto late = requestFor("GET", "https://h/");
    auto early = requestFor("GET", "https://h/");
    signer.sign(late, sigv4::emptyPayloadHash,
                *platform::Date::fromCivil({2024, 1, 31, 23, 59, 59, 0}));
    signer.sign(early, sigv4::emptyPayloadHash,
                *platform::Date::fromCivil({2024, 2, 1, 0, 0, 0, 0}));
    EXPECT_EQ(late.headers.get("x-amz-date"), "20240131T235959Z");
    EXPECT_EQ(early.headers.get("x-amz-date"), "20240201T000000Z");
    EXPECT_NE(late.headers.get("Authorization")->find("/20240131/us-east-1/s3/aws4_request"),
              std::string::npos);
    EXPECT_NE(late.headers.get("Authorization"), early.headers.get("Authorization"));
}

TEST(SigV4SignerTest, HashesAreLowerCaseHex) {
    EXPECT_EQ(sigv4::hexSHA256(""), sigv4::emptyPayloadHash);
    EXPECT_EQ(sigv4::hexSHA256("Welcome to Amazon S3."),
              "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
}

}  // namespace
}  // namespace corvane
