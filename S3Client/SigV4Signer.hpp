// SigV4Signer signs requests with Signature Version 4 in its header form ("AWS4-HMAC-SHA256",
// credentials in an Authorization header). Signing is the last step of building a request: every
// header present at that moment is signed. The sigv4 namespace holds the pieces every request
// of the client shares: the unreserved set of percent-encoding, payload hashes and the
// canonical forms.
//
// Thread safety: the signer is immutable; any number of threads may sign at once. The secret
// is used only to derive signing keys: it is never sent, logged or put into an error.
//
// Failures: hexSHA256, hmac and so sign() throw S3Error(0, "DigestFailed") when OpenSSL cannot
// compute a digest (no memory, no provider); nothing else.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Date.hpp"
#include "Platform/HttpMessage.hpp"

namespace corvane {

namespace sigv4 {

// The 66 characters every percent-encoding of the client leaves as they are.
inline constexpr std::string_view unreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
inline constexpr std::string_view unsignedPayload = "UNSIGNED-PAYLOAD";
// hexSHA256 of zero bytes: the payload hash of every request without a body.
inline constexpr std::string_view emptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Keeps `unreserved` (and "/" when `keepSlash`) and writes every other byte as "%" and two
// upper-case hexadecimal digits.
std::string percentEncode(std::string_view text, bool keepSlash);
// percentEncode with "/" kept unless `encodeSlash`.
std::string uriEncode(std::string_view text, bool encodeSlash);
// Decodes "%XX" escapes; a "%" not followed by two hexadecimal digits stays as it is. "+" is
// not a blank here.
std::string percentDecode(std::string_view text);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string hexSHA256(std::string_view bytes);
// HMAC-SHA256 of `data` under `key`.
std::array<unsigned char, 32> hmac(std::string_view key, std::string_view data);
std::string hexEncode(const unsigned char* bytes, std::size_t count);

// "/" for an empty path; otherwise each "/"-separated piece of the decoded path encoded with
// `unreserved`, empty pieces kept.
std::string canonicalURI(std::string_view decodedPath);
// The decoded query items re-encoded with `unreserved`, sorted by name then value, joined with
// "&"; an item without value gives "name=". Empty when the URL has no query items.
std::string canonicalQuery(const platform::HttpUrl& url);
// "yyyyMMddTHHmmssZ" in UTC.
std::string amzDate(platform::Date date);

}  // namespace sigv4

class SigV4Signer {
  public:
    SigV4Signer(std::string accessKeyID, std::string secretAccessKey, std::string region,
                std::string service);

    // The texts a signature is made of, for the log-free checks of tests.
    struct Details {
        std::string canonicalRequest;
        std::string stringToSign;
        std::string signature;
    };

    // Adds "Host", "x-amz-date", "x-amz-content-sha256" (service "s3" only) and "Authorization"
    // to `request`, replacing earlier values. A request whose URL has no host is left untouched.
    void sign(platform::HttpRequest& request, std::string_view payloadHash,
              platform::Date date) const;
    // sign(), returning what was signed; none when the request was left untouched.
    std::optional<Details> signWithDetails(platform::HttpRequest& request,
                                           std::string_view payloadHash, platform::Date date) const;

    const std::string& accessKeyID() const { return accessKeyID_; }
    const std::string& region() const { return region_; }
    const std::string& service() const { return service_; }

  private:
    std::string accessKeyID_;
    std::string secretAccessKey_;
    std::string region_;
    std::string service_;
};

}  // namespace corvane
