// The plain value records the S3 client hands to its callers: one listed object, one listing
// page, and the metadata of one object from a HEAD or GET. Entity tags never hold a double quote.
//
// Thread safety: value types.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Date.hpp"

namespace corvane {

// User metadata: names without their "x-amz-meta-" prefix, lower case.
using UserMetadata = std::map<std::string, std::string>;

struct S3Object {
    std::string key;
    std::string etag;  // without double quotes; empty when the listing gave none
    std::int64_t size = 0;
    std::optional<platform::Date> lastModified;

    bool operator==(const S3Object&) const = default;
};

struct S3ListResult {
    std::vector<S3Object> objects;
    std::vector<std::string> commonPrefixes;
    std::optional<std::string> nextContinuationToken;
    bool isTruncated = false;
};

struct S3ObjectInfo {
    std::string etag;  // without double quotes; empty when the reply had none
    std::int64_t size = 0;
    std::optional<platform::Date> lastModified;
    std::optional<std::string> contentType;
    UserMetadata userMetadata;

    // The "mtime" user metadata read as seconds since 1970 (milliseconds from 1e11 on); none
    // when missing or unusable.
    std::optional<platform::Date> mtime() const;
    // mtime(), else lastModified.
    std::optional<platform::Date> modificationDate() const;
};

// What a write or a deletion asks the service to find at its key before it goes ahead; a service
// that does not check it answers 412 "PreconditionFailed". Services that ignore the headers go
// ahead regardless, so a caller that depends on them checks with a HEAD first as well.
struct WriteCondition {
    bool keyAbsent = false;             // If-None-Match: *
    std::optional<std::string> etagIs;  // If-Match, the ETag without quotes
};

// The reading rule of sizes in listings and of Content-Length: an optional "+" or "-" and
// decimal digits, nothing else, within 64 bits; otherwise none.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text);

}  // namespace corvane
