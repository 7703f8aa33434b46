/*
 * Turns reply bodies into results and errors. listBucketResult parses a ListObjectsV2 page with
 * the parser's default limits and fills an S3ListResult. error and errorFromElement build an
 * S3Error from an element's Code and Message. etagOfResult chains parse, an Error check and
 * resultText to pull the ETag out of a write or copy reply. Malformed listing data raises
 * malformedListResult with status 200.
 */
#include "S3Client/S3ResponseParser.hpp"

#include "Platform/HttpMessage.hpp"
#include "S3Client/S3Dates.hpp"
#include "S3Client/detail/Text.hpp"

namespace corvane::S3ResponseParser {
namespace {

S3Error malformedList(std::string message) {
    return S3Error(200, S3ClientFailure::malformedListResult, std::move(message), std::nullopt);
}

// A key or prefix as listed: decoded when the page is URL encoded.
std::string listedText(std::string text, bool urlEncoded) {
    if (!urlEncoded) {
        return text;
    }
    // A bad escape fails the whole page rather than skipping the entry, so no key is reported in a
    // form other than the one listed.
    auto decoded = detail::decodeURLEncoded(text);
    if (!decoded) {
        throw malformedList("Malformed %-escape in a key or prefix of a ListObjectsV2 response");
    }
    return std::move(*decoded);
}

}  // namespace

S3ListResult listBucketResult(std::string_view bytes) {
    S3XMLDocument::Failure failure = S3XMLDocument::Failure::none;
    const auto document = S3XMLDocument::parse(bytes, S3XMLDocument::Limits{}, &failure);
    // tooLarge is checked before the null document, so an oversized reply gets its own message
    // instead of "Unparseable".
    if (failure == S3XMLDocument::Failure::tooLarge) {
        throw malformedList("ListObjectsV2 response exceeds the reply size limits");
    }
    if (!document || document->name != "ListBucketResult") {
        throw malformedList("Unparseable ListObjectsV2 response");
    }
    // Keys that XML cannot carry (control characters, NUL) or would change (a carriage return
    // arrives as a line feed) are only listable in this form.
    const auto encodingType = document->childText("EncodingType");
    // The comparison ignores case, so "URL" and "url" both switch decoding on; any other value, or
    // none, leaves keys as sent.
    const bool urlEncoded = encodingType && platform::equalsIgnoringCase(*encodingType, "url");

    S3ListResult result;
    for (const auto* contents : document->all("Contents")) {
        auto key = contents->childText("Key");
        // A Contents entry without a Key is dropped rather than treated as an error, so it does
        // not fail the page.
        if (!key) {
            continue;
        }
        S3Object object;
        object.key = listedText(std::move(*key), urlEncoded);
        object.etag = detail::stripQuotes(contents->childText("ETag").value_or(""));
        // A missing ETag gives an empty string. A missing or unreadable Size gives 0; for example,
        // "12a" fails parseSignedDecimal and reads as 0.
        object.size = parseSignedDecimal(contents->childText("Size").value_or("")).value_or(0);
        object.lastModified = date(contents->childText("LastModified"));
        result.objects.push_back(std::move(object));
    }
    for (const auto* prefixes : document->all("CommonPrefixes")) {
        if (auto prefix = prefixes->childText("Prefix")) {
            result.commonPrefixes.push_back(listedText(std::move(*prefix), urlEncoded));
        }
    }
    result.nextContinuationToken = document->childText("NextContinuationToken");
    // This compares case-sensitively against "true", so "True" or "1" read as false; listEveryPage
    // goes by the token, not this flag.
    result.isTruncated = document->childText("IsTruncated") == "true";
    return result;
}

S3Error error(std::int64_t statusCode, std::optional<std::string_view> data,
              const std::optional<std::string>& key) {
    if (!data) {
        return S3Error(statusCode, std::nullopt, std::nullopt, key);
    }
    // Any parse failure here, including an oversized body, falls through to the error without code
    // or message below.
    const auto document = S3XMLDocument::parse(*data);
    if (!document || document->name != "Error") {
        return S3Error(statusCode, std::nullopt, std::nullopt, key);
    }
    return errorFromElement(statusCode, *document, key);
}

S3Error errorFromElement(std::int64_t statusCode, const S3XMLDocument::Node& element,
                         const std::optional<std::string>& key) {
    return S3Error(statusCode, element.childText("Code"), element.childText("Message"), key);
}

std::optional<std::string> resultText(const S3XMLDocument::Node* document,
                                      std::string_view rootName, std::string_view childName) {
    if (document == nullptr || document->name != rootName) {
        return std::nullopt;
    }
    return document->childText(childName);
}

std::string etagOfResult(std::string_view bytes, std::string_view rootName,
                         std::string_view operation, const std::optional<std::string>& key) {
    const auto document = S3XMLDocument::parse(bytes);
    if (!document) {
        throw S3Error(200, S3ClientFailure::malformedResponse,
                      "Unparseable " + std::string(operation) + " response", key);
    }
    // This is checked before the root name, so a 2xx body that is an Error document is thrown as
    // that error with status 200, not as a missing ETag.
    if (document->name == "Error") {
        throw errorFromElement(200, *document, key);
    }
    if (const auto etag = resultText(document.get(), rootName, "ETag")) {
        return detail::stripQuotes(*etag);
    }
    throw S3Error(200, S3ClientFailure::malformedResponse,
                  "No ETag in " + std::string(operation) + " response", key);
}

// A missing field gives none without calling the date parser.
std::optional<platform::Date> date(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return parseISO8601Date(*text);
}

}  // namespace corvane::S3ResponseParser
