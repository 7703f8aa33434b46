/*
 * Tests S3XMLDocument, a small XML tree reader, and S3ResponseParser, which builds S3ListResult
 * and S3Error values from that tree. The document tests pin what the tree holds and when parse
 * gives no document: malformed input, trailing content, entity declarations, nesting past the
 * depth bound, and trees over their element or byte limits. The list tests show how each field is
 * read from the tree. They also show that a failed parse or a broken %-escape becomes an S3Error
 * with status 200 and code MalformedListResult. The error-document tests show that error() leaves
 * code and message empty when the body supplies none.
 */
#include "S3Client/S3ResponseParser.hpp"

#include <gtest/gtest.h>

#include "S3Client/S3XMLDocument.hpp"

namespace corvane {
namespace {

// page wraps content in a ListBucketResult that has the XML declaration and a default namespace.
// Plain names such as Key still match under a default namespace; only prefixed names fail, as the
// last list case shows.
std::string page(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
           inner + "</ListBucketResult>";
}

std::string contents(const std::string& inner) {
    return "<Contents>" + inner + "</Contents>";
}

// The node's text is its own text runs joined ("t1t2t3"), without its children's text and without
// the comment. children holds only elements (b, c, b), so the count is 3. A missing name gives
// null from first and an empty list from all.
TEST(S3XMLDocumentTest, TreeHoldsDirectTextAndChildrenInOrder) {
    const auto doc = S3XMLDocument::parse("<a x=\"1\">t1<b>B</b>t2<c/><b>B2</b><!-- no -->t3</a>");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->name, "a");
    EXPECT_EQ(doc->text, "t1t2t3");
    ASSERT_EQ(doc->children.size(), 3u);
    EXPECT_EQ(doc->first("b")->text, "B");
    EXPECT_EQ(doc->all("b").size(), 2u);
    EXPECT_EQ(doc->first("missing"), nullptr);
    EXPECT_TRUE(doc->all("missing").empty());
}

// An entity that grows each reference about seventyfold stays under expat's own amplification
// limit, yet turns this 200 KiB body into some 14 MB of text.
std::string entityExpansionBomb() {
    // The replacement text is 200 bytes, so 70,000 references expand to 14,000,000 bytes. The body
    // itself is about 210,000 bytes (70,000 × 3 for "&e;" plus the declaration).
    std::string body = "<!DOCTYPE ListBucketResult [<!ENTITY e \"" + std::string(200, 'x') +
                       "\">]><ListBucketResult><Prefix>";
    for (int i = 0; i < 70'000; ++i) {
        body += "&e;";
    }
    return body + "</Prefix></ListBucketResult>";
}

// Each of these bodies must give null, never a partial tree.
TEST(S3XMLDocumentTest, UnusableBodiesGiveNoDocument) {
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"not XML", "<html><body>Bad gateway"},
        {"plain text", "Service Unavailable"},
        {"junk after the document element", "<a></a><b/>"},
        {"text after the document element", "<a></a>junk"},
        {"external entity", "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>"},
        {"deeper than the bound", std::string(100, 'x')},
        {"internal entity expansion", entityExpansionBomb()},
        {"parameter entity", "<!DOCTYPE a [<!ENTITY % p \"x\">]><a/>"},
    };
    for (auto [name, body] : cases) {
        SCOPED_TRACE(name);
        // This case's body is rebuilt here as 100 nested d elements opened and then closed. The
        // parser refuses that nesting as too deep.
        if (body == std::string(100, 'x')) {
            body.clear();
            for (int i = 0; i < 100; ++i)
                body += "<d>";
            for (int i = 0; i < 100; ++i)
                body += "</d>";
        }
        EXPECT_EQ(S3XMLDocument::parse(body), nullptr);
    }
}

// body.size() already counts the 18-byte opening tag, and the extra 20 covers the 19-byte closing
// tag, so the string is allocated once.
std::string manyEmptyElements(std::size_t count) {
    std::string body = "<ListBucketResult>";
    body.reserve(body.size() + 4 * count + 20);
    for (std::size_t i = 0; i < count; ++i) {
        body += "<a/>";
    }
    return body + "</ListBucketResult>";
}

// Four bytes of "<a/>" cost over a hundred bytes of tree each: 32 MiB of them took some 900 MiB.
TEST(S3XMLDocumentTest, TheTreeIsBoundedByItsElementsNotOnlyByTheBytes) {
    // The default Limits are used for both building and parsing, so the test follows whatever
    // maxElements is set to.
    const S3XMLDocument::Limits limits;
    S3XMLDocument::Failure failure = S3XMLDocument::Failure::none;
    // The document element counts as one.
    auto doc = S3XMLDocument::parse(manyEmptyElements(limits.maxElements - 1), limits, &failure);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->children.size(), limits.maxElements - 1);
    EXPECT_EQ(failure, S3XMLDocument::Failure::none);
    // The large tree is freed before the next parse builds another one.
    doc.reset();

    // One more child goes over the limit, and failure reports tooLarge rather than malformed.
    EXPECT_EQ(S3XMLDocument::parse(manyEmptyElements(limits.maxElements), limits, &failure),
              nullptr);
    EXPECT_EQ(failure, S3XMLDocument::Failure::tooLarge);
    // The overload without limits refuses the same body, so its default bound is at least as
    // tight.
    EXPECT_EQ(S3XMLDocument::parse(manyEmptyElements(limits.maxElements)), nullptr);

    try {
        // listBucketResult reports a size failure with its own message, distinct from the
        // "Unparseable" message used for malformed pages.
        S3ResponseParser::listBucketResult(manyEmptyElements(limits.maxElements));
        ADD_FAILURE() << "parsed";
    } catch (const S3Error& e) {
        EXPECT_EQ(e.statusCode, 200);
        EXPECT_EQ(e.code, "MalformedListResult");
        EXPECT_EQ(e.message, "ListObjectsV2 response exceeds the reply size limits");
    }
}

// Each element costs elementCost, plus the bytes of its name and text, and the limit is inclusive.
// "<ab><c/></ab>" costs 2·elementCost + 2 + 1, which is exactly the limit, so it is accepted. "cd"
// adds one byte and is refused. "&amp;&amp;" counts as the two decoded bytes "&&", not its ten
// source bytes.
TEST(S3XMLDocumentTest, TheTreesMemoryIsBoundedTooTable) {
    const std::size_t perElement = S3XMLDocument::elementCost;
    struct Case {
        const char* name;
        std::string body;
        std::size_t maxTreeBytes;
        S3XMLDocument::Failure failure;
    };
    const Case cases[] = {
        {"two elements and their names fit exactly", "<ab><c/></ab>", 2 * perElement + 3,
         S3XMLDocument::Failure::none},
        {"one name byte more", "<ab><cd/></ab>", 2 * perElement + 3,
         S3XMLDocument::Failure::tooLarge},
        {"text counts", "<ab>xyz</ab>", perElement + 2 + 3, S3XMLDocument::Failure::none},
        {"one text byte more", "<ab>wxyz</ab>", perElement + 2 + 3,
         S3XMLDocument::Failure::tooLarge},
        {"entity-decoded text counts as delivered", "<ab>&amp;&amp;</ab>", perElement + 2 + 2,
         S3XMLDocument::Failure::none},
        {"malformed is told apart", "<ab>", 1024, S3XMLDocument::Failure::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        S3XMLDocument::Limits limits;
        limits.maxTreeBytes = c.maxTreeBytes;
        S3XMLDocument::Failure failure = S3XMLDocument::Failure::none;
        const auto doc = S3XMLDocument::parse(c.body, limits, &failure);
        EXPECT_EQ(failure, c.failure);
        // A document comes back exactly when failure stays none; the unclosed "<ab>" is reported
        // as malformed even under a roomy limit.
        EXPECT_EQ(doc != nullptr, c.failure == S3XMLDocument::Failure::none);
    }
}

// An XML declaration is only allowed at the very start of a document, yet this body opens with
// spaces, CR, LF and tab; it still parses. &quot; decodes to the double quotes kept in the ETag
// text.
TEST(S3XMLDocumentTest, KeepAliveWhitespaceBeforeTheDeclarationIsSkipped) {
    const auto doc = S3XMLDocument::parse(
        "  \n\r\n\t<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<CompleteMultipartUploadResult><ETag>&quot;e-2&quot;</ETag>"
        "</CompleteMultipartUploadResult>");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->name, "CompleteMultipartUploadResult");
    ASSERT_NE(doc->first("ETag"), nullptr);
    EXPECT_EQ(doc->first("ETag")->text, "\"e-2\"");
}

// Key and Prefix text is taken whole, with blanks and line breaks kept. CDATA contributes no text,
// so such a key is empty. Key counts only as a direct child of Contents; a Contents without one is
// dropped. Every double quote is removed from the ETag ("\"x\"y\"" becomes "xy"). Size accepts a
// leading sign. A trailing blank, a fraction or an overflow gives 0 rather than failing the page.
TEST(S3ResponseParserTest, ListPageTable) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<S3Object> objects;
        std::vector<std::string> prefixes;
        std::optional<std::string> token;
        bool truncated;
    };
    // jan31ms differs from jan31 by the .123 fraction carried in the second case's LastModified.
    const auto jan31 = platform::Date::fromCivil({2024, 1, 31, 23, 59, 59, 0});
    const auto jan31ms = platform::Date::fromCivil({2024, 1, 31, 23, 59, 59, 123'000});
    // LastModified needs a zone, and an offset that pushes it past year 9999 gives no date while
    // the object is kept. IsTruncated is true only for exactly "true". An empty
    // NextContinuationToken is an empty string, not absent. With EncodingType "url", keys and
    // prefixes are percent-decoded with + as space, control bytes and NUL included, but the token
    // stays encoded. Without it, or with another value, text is taken as is.
    const Case cases[] = {
        {"ordinary page",
         page(contents("<Key>a.txt</Key><LastModified>2024-01-31T23:59:59.000Z</LastModified>"
                       "<ETag>&quot;abc&quot;</ETag><Size>12</Size><StorageClass>STANDARD"
                       "</StorageClass>") +
              "<CommonPrefixes><Prefix>dir/</Prefix></CommonPrefixes>"
              "<IsTruncated>true</IsTruncated><NextContinuationToken>tok</NextContinuationToken>"),
         {{"a.txt", "abc", 12, jan31}},
         {"dir/"},
         "tok",
         true},
        {"entity in key, quotes in ETag, fraction kept",
         page(contents("<Key>a&amp;b</Key><ETag>\"x\"y\"</ETag><LastModified>2024-01-31T23:59:"
                       "59.123Z</LastModified>")),
         {{"a&b", "xy", 0, jan31ms}},
         {},
         std::nullopt,
         false},
        {"CDATA key gives the empty key",
         page(contents("<Key><![CDATA[hidden]]></Key><Size>1</Size>")),
         {{"", "", 1, std::nullopt}},
         {},
         std::nullopt,
         false},
        {"blanks inside a key belong to it",
         page(contents("<Key> a\nb </Key>")),
         {{" a\nb ", "", 0, std::nullopt}},
         {},
         std::nullopt,
         false},
        {"contents without key is dropped; key below another child is not the key",
         page(contents("<Size>1</Size>") + contents("<Owner><Key>x</Key></Owner>") +
              contents("<Key>k</Key>")),
         {{"k", "", 0, std::nullopt}},
         {},
         std::nullopt,
         false},
        {"sizes",
         page(contents("<Key>p</Key><Size>+7</Size>") + contents("<Key>n</Key><Size>-5</Size>") +
              contents("<Key>b</Key><Size>7 </Size>") + contents("<Key>d</Key><Size>1.5</Size>") +
              contents("<Key>o</Key><Size>99999999999999999999</Size>")),
         {{"p", "", 7, std::nullopt},
          {"n", "", -5, std::nullopt},
          {"b", "", 0, std::nullopt},
          {"d", "", 0, std::nullopt},
          {"o", "", 0, std::nullopt}},
         {},
         std::nullopt,
         false},
        {"date without zone gives none",
         page(contents("<Key>k</Key><LastModified>2024-01-31T23:59:59</LastModified>")),
         {{"k", "", 0, std::nullopt}},
         {},
         std::nullopt,
         false},
        {"truncation flag must be exactly true",
         page("<IsTruncated>True</IsTruncated>"),
         {},
         {},
         std::nullopt,
         false},
        {"empty token element is an empty token",
         page("<NextContinuationToken></NextContinuationToken><IsTruncated> true</IsTruncated>"),
         {},
         {},
         "",
         false},
        {"URL-encoded page: keys and prefixes decoded, plus is a space",
         page("<EncodingType>url</EncodingType><Prefix>p%0D</Prefix>" +
              contents("<Key>ctl%01key</Key>") + contents("<Key>nul%00</Key>") +
              contents("<Key>a+b%2Bc%20d</Key>") + contents("<Key>%C3%BC/%0D</Key>") +
              "<CommonPrefixes><Prefix>dir%0D%2F</Prefix></CommonPrefixes>"
              "<NextContinuationToken>t%2B</NextContinuationToken>"),
         {{"ctl\x01key", "", 0, std::nullopt},
          {std::string("nul\0", 4), "", 0, std::nullopt},
          {"a b+c d", "", 0, std::nullopt},
          {"\xC3\xBC/\r", "", 0, std::nullopt}},
         {"dir\r/"},
         "t%2B",
         false},
        {"a page without EncodingType is plain text",
         page(contents("<Key>a+b%41</Key>") +
              "<CommonPrefixes><Prefix>%zz/</Prefix></CommonPrefixes>"),
         {{"a+b%41", "", 0, std::nullopt}},
         {"%zz/"},
         std::nullopt,
         false},
        {"another encoding type is plain text",
         page("<EncodingType>none</EncodingType>" + contents("<Key>a+b</Key>")),
         {{"a+b", "", 0, std::nullopt}},
         {},
         std::nullopt,
         false},
        {"a date moved beyond the year 9999 by its offset is no date; the page is kept",
         page(
             contents("<Key>late</Key><LastModified>9999-12-31T23:59:59.999-00:01</LastModified>") +
             contents("<Key>k</Key><LastModified>2024-01-31T23:59:59.000Z</LastModified>")),
         {{"late", "", 0, std::nullopt}, {"k", "", 0, jan31}},
         {},
         std::nullopt,
         false},
        {"prefixed names do not match",
         "<ListBucketResult xmlns:s3=\"urn:x\"><Contents><s3:Key>k</s3:Key></Contents>"
         "</ListBucketResult>",
         {},
         {},
         std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // None of these pages throws; listBucketResult throws only when the page cannot be used.
        const S3ListResult result = S3ResponseParser::listBucketResult(c.body);
        EXPECT_EQ(result.objects, c.objects);
        EXPECT_EQ(result.commonPrefixes, c.prefixes);
        EXPECT_EQ(result.nextContinuationToken, c.token);
        EXPECT_EQ(result.isTruncated, c.truncated);
    }
}

// Empty, non-XML, trailing-junk bodies, and a body whose document element is Error, all give the
// same code and message with status 200. The key stays absent because a listing names no single
// object.
TEST(S3ResponseParserTest, UnparseableListingsThrowMalformedListResult) {
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"not XML", "nope"},
        {"error document", "<Error><Code>InternalError</Code></Error>"},
        {"trailing junk", page("") + "x"},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        try {
            S3ResponseParser::listBucketResult(body);
            ADD_FAILURE() << "no error";
        } catch (const S3Error& e) {
            EXPECT_EQ(e.statusCode, 200);
            EXPECT_EQ(e.code, "MalformedListResult");
            EXPECT_EQ(e.message, "Unparseable ListObjectsV2 response");
            EXPECT_FALSE(e.key);
        }
    }
}

// A "%" that does not start an escape cannot be told apart from another key: the page is refused
// rather than a key listed that does not exist.
TEST(S3ResponseParserTest, MalformedEscapesInAnEncodedPageAreRefused) {
    // Each body has a % at the end, only one digit, or a non-hex digit in either place. The same
    // check applies to CommonPrefixes. Compare the plain page earlier, where "%zz/" was kept as
    // is.
    const std::pair<const char*, std::string> cases[] = {
        {"lone percent", contents("<Key>a%</Key>")},
        {"one digit", contents("<Key>a%4</Key>")},
        {"not hexadecimal", contents("<Key>a%zz</Key>")},
        {"second digit not hexadecimal", contents("<Key>a%4g</Key>")},
        {"in a common prefix", "<CommonPrefixes><Prefix>d%/</Prefix></CommonPrefixes>"},
    };
    for (const auto& [name, inner] : cases) {
        SCOPED_TRACE(name);
        try {
            S3ResponseParser::listBucketResult(page("<EncodingType>url</EncodingType>" + inner));
            ADD_FAILURE() << "parsed";
        } catch (const S3Error& e) {
            EXPECT_EQ(e.statusCode, 200);
            EXPECT_EQ(e.code, "MalformedListResult");
            EXPECT_EQ(e.message,
                      "Malformed %-escape in a key or prefix of a ListObjectsV2 response");
        }
    }
}

// error() passes status and key through and takes code and message from the Code and Message
// children, untrimmed. A Key inside the body ("k2") does not replace the key passed in. An HTML,
// non-XML or absent body leaves both empty instead of throwing.
TEST(S3ResponseParserTest, ErrorDocumentTable) {
    struct Case {
        const char* name;
        std::optional<std::string> body;
        std::optional<std::string> code;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"full",
         "<Error><Code>AccessDenied</Code><Message>Access Denied</Message><Key>k2</Key></Error>",
         "AccessDenied", "Access Denied"},
        {"untrimmed", "<Error><Code> X </Code></Error>", " X ", std::nullopt},
        {"no children", "<Error/>", std::nullopt, std::nullopt},
        {"html", "<html>oops</html>", std::nullopt, std::nullopt},
        {"not XML", "Internal Server Error", std::nullopt, std::nullopt},
        {"absent", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string_view> data;
        if (c.body) {
            data = *c.body;
        }
        const S3Error e = S3ResponseParser::error(403, data, std::string("k"));
        EXPECT_EQ(e.statusCode, 403);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.key, "k");
    }
}

}  // namespace
}  // namespace corvane
