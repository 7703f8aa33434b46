#include "S3Client/S3ResponseParser.hpp"

#include "S3Client/S3Dates.hpp"
#include "S3Client/S3XMLDocument.hpp"

namespace corvane::S3ResponseParser {
namespace {

std::optional<std::string> childText(const S3XMLDocument::Node& node, std::string_view name) {
    if (const auto* child = node.first(name)) {
        return child->text;
    }
    return std::nullopt;
}

}  // namespace

S3ListResult listBucketResult(std::string_view bytes) {
    const auto document = S3XMLDocument::parse(bytes);
    if (!document || document->name != "ListBucketResult") {
        throw S3Error(200, "MalformedListResult", "Unparseable ListObjectsV2 response",
                      std::nullopt);
    }
    S3ListResult result;
    for (const auto* contents : document->all("Contents")) {
        const auto key = childText(*contents, "Key");
        if (!key) {
            continue;
        }
        S3Object object;
        object.key = *key;
        object.etag = stripQuotes(childText(*contents, "ETag").value_or(""));
        object.size = parseSignedDecimal(childText(*contents, "Size").value_or("")).value_or(0);
        object.lastModified = date(childText(*contents, "LastModified"));
        result.objects.push_back(std::move(object));
    }
    for (const auto* prefixes : document->all("CommonPrefixes")) {
        if (auto prefix = childText(*prefixes, "Prefix")) {
            result.commonPrefixes.push_back(std::move(*prefix));
        }
    }
    result.nextContinuationToken = childText(*document, "NextContinuationToken");
    result.isTruncated = childText(*document, "IsTruncated") == "true";
    return result;
}

S3Error error(std::int64_t statusCode, std::optional<std::string_view> data,
              const std::optional<std::string>& key) {
    if (!data) {
        return S3Error(statusCode, std::nullopt, std::nullopt, key);
    }
    const auto document = S3XMLDocument::parse(*data);
    if (!document || document->name != "Error") {
        return S3Error(statusCode, std::nullopt, std::nullopt, key);
    }
    return S3Error(statusCode, childText(*document, "Code"), childText(*document, "Message"), key);
}

std::optional<platform::Date> date(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return parseISO8601Date(*text);
}

}  // namespace corvane::S3ResponseParser
