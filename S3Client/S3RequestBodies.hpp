// The XML documents that the client sends: the body of a multipart complete and the body of a
// multi-object delete. Both are written without declaration, namespace or white space, in the
// exact form the service expects.
//
// Thread safety: stateless functions, callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One finished part of a multipart upload or copy: the number it was sent under (from 1) and the
// ETag the service returned, without double quotes.
struct CompletedPart {
    std::int64_t partNumber = 0;
    std::string etag;

    bool operator==(const CompletedPart&) const = default;
};

namespace S3RequestBodies {

// The most keys one multi-object delete request may name.
inline constexpr std::size_t maxKeysPerDelete = 1000;

// Character data for an XML element: "&", "<" and ">" as entities, and a carriage return as a
// character reference, because XML line-end handling would otherwise turn it into a line feed
// and the service would read another key.
std::string escapeText(std::string_view text);

// "<CompleteMultipartUpload>" + one "<Part>" per part, sorted by part number (stable: equal
// numbers keep their given order; nothing removed) + "</CompleteMultipartUpload>". Each ETag is
// put back between double quotes and escaped.
std::string completeMultipartUpload(std::vector<CompletedPart> parts);

// "<Delete><Quiet>true</Quiet>" + one "<Object><Key>" per key in the given order + "</Delete>".
std::string deleteObjects(std::span<const std::string> keys);

// The "Content-MD5" value of a body: standard Base64 of its MD5 digest, padding included.
// Throws S3Error(0, "DigestFailed") when OpenSSL cannot compute the digest.
std::string contentMD5(std::string_view body);

}  // namespace S3RequestBodies
}  // namespace corvane
