// How the head of a HEAD or GET reply becomes an object's metadata. One mapping for every
// operation that reads it, so a download, a metadata request and a copy's look at its source
// agree on what an object is.
#pragma once

#include "Platform/HttpMessage.hpp"
#include "S3Client/S3Results.hpp"

namespace corvane::detail {

// ETag without quotes (empty when absent); size from Content-Length (0 when absent or not a
// signed decimal); Last-Modified as an HTTP date (none when absent, unreadable or outside the
// storable years); Content-Type as sent; the "x-amz-meta-" fields as user metadata.
S3ObjectInfo objectInfoFromHeaders(const platform::HttpHeaders& headers);

}  // namespace corvane::detail
