// Plain libcurl requests the peer fixtures use to seed and inspect a peer's buckets without the
// system's own S3 client or signer. Proxies are bypassed (every peer is on loopback). With
// `PeerSigning`, libcurl's built-in AWS Signature Version 4 signs the request with an unsigned
// payload; headers given with an empty value must not be used then (libcurl 7.88 signs them
// wrongly), and a query parameter without a value must be written "name=" ("?uploads="), since
// libcurl 7.88 leaves out the "=" when it signs. Without `PeerSigning` the request goes unsigned
// and "Expect: 100-continue" is never sent.
//
// Thread rule: free functions, safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

using PeerHeaders = std::vector<std::pair<std::string, std::string>>;

struct PeerResponse {
    long status = 0;
    PeerHeaders headers;  // in arrival order, names as sent
    std::string body;

    // First header with this name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

struct PeerSigning {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string region = "us-east-1";
};

// Sends one request and returns the reply, whatever its status. A PUT or POST without a
// Content-Type in `headers` goes out as "application/octet-stream" (moto drops the body of a PUT
// labelled as a form). Throws std::runtime_error when no reply arrives (curl's message included).
PeerResponse peerRequest(const std::string& method, const std::string& url,
                         const PeerHeaders& headers = {}, const std::string& body = {},
                         const std::optional<PeerSigning>& signing = std::nullopt,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Percent-encodes every byte of an object key except unreserved characters and "/".
std::string encodeKeyForPath(std::string_view key);

// Extracts the text of every <Key> element of a ListObjectsV2 reply, XML entities decoded.
std::vector<std::string> keysFromListing(const std::string& xml);

}  // namespace corvane::testing
