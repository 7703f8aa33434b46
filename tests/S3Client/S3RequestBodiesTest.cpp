/*
 * Checks the exact request bodies the client builds for completing a multipart upload and for a
 * quiet multi-object delete, and the Content-MD5 value sent with them. Each body is pinned as
 * literal text, then fed back through S3XMLDocument::parse, so the escaping done by
 * S3RequestBodies and the reading done by S3XMLDocument must agree on every key and ETag.
 */
#include "S3Client/S3RequestBodies.hpp"

#include <gtest/gtest.h>

#include "S3Client/S3XMLDocument.hpp"

namespace corvane {
namespace {

// Parts are sorted by part number, and the sort is stable: the two parts numbered 2 come out in
// the order given ("second" before "first"). Each ETag is wrapped in double quotes after its &, <
// and > are escaped.
TEST(S3RequestBodiesTest, CompleteBodyListsPartsInNumberOrder) {
    struct Case {
        const char* name;
        std::vector<CompletedPart> parts;
        const char* expected;
    };
    const Case cases[] = {
        {"no parts", {}, "<CompleteMultipartUpload></CompleteMultipartUpload>"},
        {"sorted",
         {{3, "c"}, {1, "a"}, {2, "b"}},
         "<CompleteMultipartUpload>"
         "<Part><PartNumber>1</PartNumber><ETag>\"a\"</ETag></Part>"
         "<Part><PartNumber>2</PartNumber><ETag>\"b\"</ETag></Part>"
         "<Part><PartNumber>3</PartNumber><ETag>\"c\"</ETag></Part>"
         "</CompleteMultipartUpload>"},
        {"equal numbers keep their order",
         {{2, "second"}, {1, "x"}, {2, "first"}},
         "<CompleteMultipartUpload>"
         "<Part><PartNumber>1</PartNumber><ETag>\"x\"</ETag></Part>"
         "<Part><PartNumber>2</PartNumber><ETag>\"second\"</ETag></Part>"
         "<Part><PartNumber>2</PartNumber><ETag>\"first\"</ETag></Part>"
         "</CompleteMultipartUpload>"},
        {"etag escaped",
         {{1, "a&b<c>"}},
         "<CompleteMultipartUpload>"
         "<Part><PartNumber>1</PartNumber><ETag>\"a&amp;b&lt;c&gt;\"</ETag></Part>"
         "</CompleteMultipartUpload>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE puts the case name on any failure, since all cases share one EXPECT.
        EXPECT_EQ(S3RequestBodies::completeMultipartUpload(c.parts), c.expected);
    }
}

// Only &, <, > and carriage return are escaped in keys. Quotes, line feed, tab and UTF-8 bytes are
// written as they are. An existing entity such as "&lt;" is escaped again, so it reads back as the
// four characters the key really has.
TEST(S3RequestBodiesTest, DeleteBodyEscapesKeys) {
    struct Case {
        const char* name;
        std::string key;
        std::string written;
    };
    const Case cases[] = {
        {"plain", "a/b.txt", "a/b.txt"},
        {"ampersand", "a&b", "a&amp;b"},
        {"angle brackets", "<x>", "&lt;x&gt;"},
        {"already an entity", "&lt;", "&amp;lt;"},
        {"quotes stay", "\"'", "\"'"},
        {"carriage return", "a\rb", "a&#13;b"},
        {"carriage return line feed", "a\r\nb", "a&#13;\nb"},
        {"line feed and tab stay", "a\n\tb", "a\n\tb"},
        {"non-ASCII stays", "\xC3\xBC", "\xC3\xBC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A one-element array gives deleteObjects a range holding just this key.
        const std::string keys[] = {c.key};
        EXPECT_EQ(S3RequestBodies::deleteObjects(keys), "<Delete><Quiet>true</Quiet><Object><Key>" +
                                                            c.written + "</Key></Object></Delete>");
    }
    // An empty key list still gives a Delete element with Quiet set to true, just with no Object
    // entries.
    EXPECT_EQ(S3RequestBodies::deleteObjects({}), "<Delete><Quiet>true</Quiet></Delete>");
    // Keys keep the caller's order, "b" before "a"; unlike parts, they are not sorted.
    const std::string two[] = {"b", "a"};
    EXPECT_EQ(S3RequestBodies::deleteObjects(two),
              "<Delete><Quiet>true</Quiet><Object><Key>b</Key></Object>"
              "<Object><Key>a</Key></Object></Delete>");
}

// A conforming XML parser (the service's, or ours over expat) must read back exactly the keys
// that were written; a raw carriage return would come back as a line feed and name another key.
TEST(S3RequestBodiesTest, AnXmlParserReadsBackEveryDeletedKey) {
    const std::vector<std::string> keys = {"line\rend", "crlf\r\nend", "lf\nend",
                                           "a&b <c> \"d\" 'e'", "\xC3\xBC/\t"};
    // parse gives null for an unusable body, so the ASSERT stops the test before the tree is
    // dereferenced.
    const auto document = S3XMLDocument::parse(S3RequestBodies::deleteObjects(keys));
    ASSERT_TRUE(document);
    std::vector<std::string> readBack;
    for (const auto* object : document->all("Object")) {
        readBack.push_back(object->first("Key")->text);
    }
    EXPECT_EQ(readBack, keys);

    const auto complete =
        S3XMLDocument::parse(S3RequestBodies::completeMultipartUpload({{1, "odd<&>\retag"}}));
    ASSERT_TRUE(complete);
    // The text read back keeps the double quotes the writer added around the ETag, and the
    // carriage return survives only because it was written as an escape.
    EXPECT_EQ(complete->first("Part")->first("ETag")->text, "\"odd<&>\retag\"");
}

// The value is the base64 form of the 16-byte digest, not hex. Even the empty body has a full
// 24-character value: 16 bytes encode to 22 characters plus "==" padding.
TEST(S3RequestBodiesTest, ContentMD5IsBase64OfTheDigest) {
    // Reference values from `printf ... | openssl dgst -md5 -binary | base64`.
    EXPECT_EQ(S3RequestBodies::contentMD5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(S3RequestBodies::contentMD5("<Delete><Quiet>true</Quiet></Delete>"),
              "l/kaH4kX+6APpvyDt6+W2w==");
}

}  // namespace
}  // namespace corvane
