// S3Error is the one error type of the S3 client: a failure the service reported (its HTTP
// status, and the Code and Message of its error document) or one the client found itself
// (status 0, or 200 for an unusable success reply). what() is the description a user may read.
// Transport failures are not S3Errors: they reach callers as platform::UrlError.
//
// Thread safety: a value type.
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

    std::int64_t statusCode;
    std::optional<std::string> code;
    std::optional<std::string> message;
    // The object key the failed operation acted on; never part of the description.
    std::optional<std::string> key;

    // "S3 error <status>", then " (<code>)" when a code is present (even empty), then
    // ": <message>" when a message is present (even empty).
    std::string errorDescription() const;
    // The description of the values given at construction.
    const char* what() const noexcept override { return description_.c_str(); }

    // Status 404, or the code "NoSuchKey" at any status (case-sensitive).
    bool isNotFound() const;

  private:
    std::string description_;
};

}  // namespace corvane
