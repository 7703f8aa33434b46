/*
 * Builds the XML bodies for a multipart complete and a multi-object delete by plain string
 * concatenation, passing every key and ETag through escapeText. It also computes the Content-MD5
 * header value from the project's MD5 digest and OpenSSL's Base64 encoder.
 */
#include "S3Client/S3RequestBodies.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "S3Client/detail/Digest.hpp"

namespace corvane::S3RequestBodies {

std::string escapeText(std::string_view text) {
    std::string escaped;
    // Reserves the unescaped length; each replaced character adds up to four more bytes, so "a&b"
    // becomes the 7 bytes "a&amp;b".
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '\r':
                escaped += "&#13;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string completeMultipartUpload(std::vector<CompletedPart> parts) {
    // Sorting the by-value copy leaves the caller's vector as it was; parts given as 3, 1, 2 are
    // written as 1, 2, 3.
    std::stable_sort(parts.begin(), parts.end(),
                     [](const auto& a, const auto& b) { return a.partNumber < b.partNumber; });
    std::string body = "<CompleteMultipartUpload>";
    for (const auto& part : parts) {
        body += "<Part><PartNumber>";
        body += std::to_string(part.partNumber);
        body += "</PartNumber><ETag>\"";
        body += escapeText(part.etag);
        body += "\"</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    return body;
}

std::string deleteObjects(std::span<const std::string> keys) {
    std::string body = "<Delete><Quiet>true</Quiet>";
    for (const auto& key : keys) {
        body += "<Object><Key>";
        body += escapeText(key);
        body += "</Key></Object>";
    }
    body += "</Delete>";
    return body;
}

std::string contentMD5(std::string_view body) {
    const std::string digest = detail::digest(detail::DigestAlgorithm::md5, body);
    // 4 output characters per 3 input bytes, plus the terminating NUL EVP_EncodeBlock writes.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    // For MD5's 16-byte digest, EVP_EncodeBlock writes 24 characters (the last two are "="
    // padding) plus the NUL, well inside the buffer sized for EVP_MAX_MD_SIZE.
    const int length =
        EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(digest.data()),
                        static_cast<int>(digest.size()));
    // length excludes the NUL, so the string holds only the Base64 characters.
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

}  // namespace corvane::S3RequestBodies
