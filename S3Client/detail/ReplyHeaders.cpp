/*
 * Builds S3ObjectInfo from reply headers, each missing field falling back to empty, zero or none.
 */
#include "S3Client/detail/ReplyHeaders.hpp"

#include "S3Client/ModificationTime.hpp"
#include "S3Client/S3Dates.hpp"
#include "S3Client/detail/Text.hpp"

namespace corvane::detail {

S3ObjectInfo objectInfoFromHeaders(const platform::HttpHeaders& headers) {
    S3ObjectInfo info;
    info.etag = stripQuotes(headers.get("ETag").value_or(""));
    info.size = parseSignedDecimal(headers.get("Content-Length").value_or("")).value_or(0);
    // lastModified is assigned only when the header is present.
    if (const auto lastModified = headers.get("Last-Modified")) {
        info.lastModified = parseHttpDate(*lastModified);
    }
    info.contentType = headers.get("Content-Type");
    // User metadata is parsed from the whole header set, not from one field.
    info.userMetadata = ObjectMetadata::parse(headers);
    return info;
}

}  // namespace corvane::detail
