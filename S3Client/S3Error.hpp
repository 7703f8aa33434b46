// S3Error is the one error type of the S3 client: a failure the service reported (its HTTP
// status, and the Code and Message of its error document) or one the client found itself
// (status 0, or 200 for an unusable success reply). what() is the description a user may read.
// Transport failures are not S3Errors: they reach callers as platform::UrlError.
//
// Immutable once built: the description is made from the fields at construction, so no field
// can change and leave what() telling another story.
//
// Thread safety: immutable; any thread may read it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The failures the client finds itself. Each still travels with its code text (codeText()), so
// logs and descriptions read as before; callers that act on one compare this value, which a
// service's error document can never set.
enum class S3ClientFailure {
    badEndpoint,           // "BadEndpoint": the endpoint or bucket cannot make a URL
    invalidObjectKey,      // "InvalidObjectKey": an empty key would address the bucket
    invalidRequestHeader,  // "InvalidRequestHeader": a header that cannot be sent
    invalidArgument,       // "InvalidArgument": a request refused before it is sent
    digestFailed,          // "DigestFailed": OpenSSL could not compute a digest
    noResponse,            // "NoResponse": the transport returned no HTTP reply
    truncatedBody,         // "TruncatedBody": a body shorter or longer than announced
    stalled,               // "Stalled": an upload sent nothing for too long
    malformedResponse,     // "MalformedResponse": a success reply without what it must hold
    malformedListResult,   // "MalformedListResult": a listing that cannot be used
    verificationFailed,    // "VerificationFailed": the uploaded object is not what was sent
};

// The code text a client-made failure carries in S3Error::code.
std::string_view codeText(S3ClientFailure failure);

class S3Error : public std::exception {
  public:
    // A failure the service reported (or one a caller describes in the service's terms).
    S3Error(std::int64_t statusCode, std::optional<std::string> code,
            std::optional<std::string> message, std::optional<std::string> key);
    // A failure the client found itself: `code` is codeText(failure).
    S3Error(std::int64_t statusCode, S3ClientFailure failure, std::optional<std::string> message,
            std::optional<std::string> key);

    const std::int64_t statusCode;
    const std::optional<std::string> code;
    // Set only by the client's own failures; absent for everything a service reported.
    const std::optional<S3ClientFailure> clientFailure;
    const std::optional<std::string> message;
    // The object key the failed operation acted on; never part of the description.
    const std::optional<std::string> key;

    // "S3 error <status>", then " (<code>)" when a code is present (even empty), then
    // ": <message>" when a message is present (even empty).
    std::string errorDescription() const;
    const char* what() const noexcept override { return description_.c_str(); }

    // Status 404, or the code "NoSuchKey" at any status (case-sensitive).
    bool isNotFound() const;

  private:
    const std::string description_;
};

}  // namespace corvane
