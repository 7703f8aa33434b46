// What the account form tells the user when its connection test fails, or when the values cannot
// address a bucket at all: in plain words, what failed and what to check, instead of the raw
// codes of the S3 client or the transport.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

namespace corvane::app {

namespace connection_text {
inline constexpr std::string_view kBadEndpoint =
    "The endpoint is not a web address. Enter it with its scheme, for example "
    "https://s3.example.com or http://127.0.0.1:9000.";
inline constexpr std::string_view kBadBucket =
    "This bucket name cannot be used. Check the bucket name.";
inline constexpr std::string_view kWrongSecret =
    "The server did not accept the secret access key. Check the secret access key.";
inline constexpr std::string_view kUnknownKey =
    "The server does not know this access key ID. Check the access key ID.";
inline constexpr std::string_view kNoSuchBucket =
    "The server has no bucket of this name. Check the bucket name.";
inline constexpr std::string_view kNotS3 =
    "The server at the endpoint does not answer as an S3 server. Check the endpoint.";
inline constexpr std::string_view kAddressNeedsPathStyle =
    "An endpoint given as an IP address cannot carry the bucket in its host name. Turn on "
    "path-style addressing.";
inline constexpr std::string_view kAccessDenied =
    "The server refused to list the bucket with these keys. Check that the keys may read it.";
inline constexpr std::string_view kWrongRegion =
    "The bucket is in another region. Check the region.";
inline constexpr std::string_view kNoAnswer =
    "The server did not answer. Check the endpoint, and that the server is running and "
    "reachable.";
inline constexpr std::string_view kHostNotFound =
    "The endpoint's host name could not be found. Check the endpoint.";
inline constexpr std::string_view kCannotConnect =
    "Nothing answers at the endpoint. Check its address and port, and that the server is "
    "running.";
inline constexpr std::string_view kSecureConnection =
    "A secure connection to the endpoint failed. Check whether the endpoint uses http or "
    "https.";
inline constexpr std::string_view kStoredSecret =
    "The stored secret access key could not be read. Type the secret access key again.";
// Followed by the raw description of what failed.
inline constexpr std::string_view kServerErrorPrefix = "The server answered with an error: ";
inline constexpr std::string_view kUnreachablePrefix = "The endpoint could not be reached: ";
inline constexpr std::string_view kFailedPrefix = "The connection test failed: ";
}  // namespace connection_text

// The text shown for a failed connection test.
std::string describeConnectionFailure(const std::exception_ptr& error);

}  // namespace corvane::app
