/*
 * Exercises the HTTP value types with a table and small cases. HttpUrl::parse splits text into
 * scheme, host, port, path and query, and HttpHeaders looks names up without regard to case.
 * isHttpToken and isSafeHeaderValue screen header names and values, and HttpBody tells an absent
 * body from an empty one.
 */
#include "Platform/HttpMessage.hpp"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(HttpMessageTest, UrlParseTable) {
    struct Case {
        const char* text;
        bool parses;
        std::string scheme, host;
        std::optional<int> port;
        std::string path;
        std::optional<std::string> query;
    };
    // The scheme is lower-cased, and the fragment and user info are dropped. IPv6 brackets stay in
    // host, and a missing path is empty rather than "/". "localhost:9000" parses with "localhost"
    // as scheme and "9000" as path. Port 99999, a port with letters, a non-ASCII host and an empty
    // scheme fail.
    const Case cases[] = {
        {"https://s3.example.com", true, "https", "s3.example.com", std::nullopt, "", std::nullopt},
        {"HTTP://h:9000/base/?a=1#frag", true, "http", "h", 9000, "/base/", "a=1"},
        {"http://user:pw@h/p", true, "http", "h", std::nullopt, "/p", std::nullopt},
        {"http://[::1]:8080/x", true, "http", "[::1]", 8080, "/x", std::nullopt},
        {"https://", true, "https", "", std::nullopt, "", std::nullopt},
        {"localhost:9000", true, "localhost", "", std::nullopt, "9000", std::nullopt},
        {"not a url", false, "", "", std::nullopt, "", std::nullopt},
        {"", false, "", "", std::nullopt, "", std::nullopt},
        {"http://h:99999", false, "", "", std::nullopt, "", std::nullopt},
        {"http://h:9x", false, "", "", std::nullopt, "", std::nullopt},
        {"http://h\xC3\xA4st", false, "", "", std::nullopt, "", std::nullopt},
        {"://h", false, "", "", std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = HttpUrl::parse(c.text);
        ASSERT_EQ(url.has_value(), c.parses);
        if (!url) {
            continue;
        }
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->query, c.query);
    }
}

TEST(HttpMessageTest, HeaderNamesIgnoreCaseAndSetReplaces) {
    HttpHeaders headers;
    // add keeps both entries and get returns the first one added; set then leaves a single entry,
    // and remove drops it under any case.
    headers.add("ETag", "\"a\"");
    headers.add("etag", "\"b\"");
    EXPECT_EQ(headers.get("ETAG"), "\"a\"");
    headers.set("Etag", "c");
    EXPECT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.get("etag"), "c");
    headers.remove("ETAG");
    EXPECT_TRUE(headers.empty());
}

TEST(HttpMessageTest, TokensAndSafeValues) {
    EXPECT_TRUE(isHttpToken("x-amz-meta-mtime"));
    EXPECT_TRUE(isHttpToken("!#$%&'*+-.^_`|~09AZaz"));
    for (const char* bad : {"", "a b", "a:b", "a\r", "\xC3\xA4", "a(b)", "a/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(isHttpToken(bad));
    }
    // Tab and DEL pass, while CR, LF and NUL, which would end or split the header line, are
    // refused.
    EXPECT_TRUE(isSafeHeaderValue("any text, \"quoted\"\t\x7f"));
    EXPECT_FALSE(isSafeHeaderValue("a\rb"));
    EXPECT_FALSE(isSafeHeaderValue("a\nb"));
    EXPECT_FALSE(isSafeHeaderValue(std::string_view("a\0b", 3)));
}

TEST(HttpMessageTest, BodiesKnowTheirSize) {
    // present() tells whether a body was given, not whether it has bytes, so an empty view is
    // still present.
    EXPECT_FALSE(HttpBody().present());
    EXPECT_EQ(HttpBody::bytes("abc").size(), 3);
    const HttpBody copied = HttpBody::bytes("owned");
    const HttpBody copy = copied;
    EXPECT_EQ(copy.memory(), "owned");
    EXPECT_TRUE(HttpBody::view("").present());
}

}  // namespace
}  // namespace corvane::platform
