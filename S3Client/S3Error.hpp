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

namespace corvane {

class S3Error : public std::exception {
  public:
    S3Error(std::int64_t statusCode, std::optional<std::string> code,
            std::optional<std::string> message, std::optional<std::string> key);

    const std::int64_t statusCode;
    const std::optional<std::string> code;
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
