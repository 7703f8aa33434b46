// S3ResponseParser reads the reply documents of the client: a ListObjectsV2 page, an "Error"
// document, and the one-field results of the write and copy operations.
//
// Thread safety: stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Date.hpp"
#include "S3Client/S3Error.hpp"
#include "S3Client/S3Results.hpp"
#include "S3Client/S3XMLDocument.hpp"

namespace corvane::S3ResponseParser {

// One listing page. Keys and common prefixes are decoded when the page says they are URL
// encoded (<EncodingType>url</EncodingType>, the answer to the request's encoding-type=url);
// a page without it is taken as plain text, as services that ignore the parameter send it.
// Throws S3Error(200, "MalformedListResult", ...) when the bytes are not a "ListBucketResult"
// document, exceed the parser's limits, or an encoded field holds a malformed %-escape.
S3ListResult listBucketResult(std::string_view bytes);

// The error for a reply with `statusCode`: the "Code" and "Message" of an "Error" document in
// `data`, else neither. Never throws; callers throw the result.
S3Error error(std::int64_t statusCode, std::optional<std::string_view> data,
              const std::optional<std::string>& key);

// The error an element describes: its "Code" and "Message" children (each none when absent),
// with the given status and key. Reads an "Error" document and an "Error" entry of a
// DeleteResult alike.
S3Error errorFromElement(std::int64_t statusCode, const S3XMLDocument::Node& element,
                         const std::optional<std::string>& key);

// The text of child `childName` of a document whose element is `rootName`; none when the
// document is absent, has another element, or lacks that child.
std::optional<std::string> resultText(const S3XMLDocument::Node* document,
                                      std::string_view rootName, std::string_view childName);

// The ETag (without quotes) of a 2xx reply to a copy or a multipart complete, which a service
// may still turn into a failure after its status by sending an Error document. Throws
// S3Error(200, "MalformedResponse", "Unparseable " + operation + " response", key) for a body
// that is not XML, the Error document's code and message with status 200 and `key`, and
// S3Error(200, "MalformedResponse", "No ETag in " + operation + " response", key) for a
// document that is not a `rootName` with an ETag.
std::string etagOfResult(std::string_view bytes, std::string_view rootName,
                         std::string_view operation, const std::optional<std::string>& key);

// An ISO 8601 date with or without fractional seconds; none when absent or unreadable.
std::optional<platform::Date> date(const std::optional<std::string>& text);

}  // namespace corvane::S3ResponseParser
