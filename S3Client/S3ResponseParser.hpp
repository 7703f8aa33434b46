// S3ResponseParser reads the two reply documents the client needs in several places: a
// ListObjectsV2 page and an "Error" document.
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

namespace corvane::S3ResponseParser {

// One listing page. Throws S3Error(200, "MalformedListResult", "Unparseable ListObjectsV2
// response") when the bytes are not a "ListBucketResult" document.
S3ListResult listBucketResult(std::string_view bytes);

// The error for a reply with `statusCode`: the "Code" and "Message" of an "Error" document in
// `data`, else neither. Never throws; callers throw the result.
S3Error error(std::int64_t statusCode, std::optional<std::string_view> data,
              const std::optional<std::string>& key);

// An ISO 8601 date with or without fractional seconds; none when absent or unreadable.
std::optional<platform::Date> date(const std::optional<std::string>& text);

}  // namespace corvane::S3ResponseParser
