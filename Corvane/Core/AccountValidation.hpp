// The checks an account passes before it is stored, shared by the account form's "Save & Mount"
// and its connection test, and by corvane-account add, so that each refuses the same values in
// the same words: values that cannot work (an endpoint other than a plain http or https address,
// a port out of range, a bucket name S3 does not take, a region with blanks) and values that
// should not be kept (a user name and password typed into the endpoint would be stored in the
// clear in the accounts file; a display name of blanks gives mount folders that look alike).
//
// Each message says which value is at fault and why, without repeating a password typed into the
// endpoint.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "SharedModels/AccountConfig.hpp"

namespace corvane::app {

namespace validation_text {
inline constexpr std::string_view kBlankDisplayName =
    "The display name must hold more than blanks: folders named only by blanks look alike.";
inline constexpr std::string_view kEndpointScheme =
    "The endpoint must begin with http:// or https://; other kinds of address (such as ftp://) "
    "are not supported.";
inline constexpr std::string_view kEndpointUserInfo =
    "The endpoint must not hold a user name or password (\"name:password@\"); the access key ID "
    "and the secret access key have fields of their own.";
inline constexpr std::string_view kEndpointPort =
    "The endpoint's port is out of range: it must be a number from 1 to 65535.";
inline constexpr std::string_view kEndpointHost =
    "The endpoint's host name may hold only letters, digits, dots and hyphens, or be an IP "
    "address.";
inline constexpr std::string_view kEndpointBlank =
    "The endpoint must not hold spaces. Enter it as, for example, https://s3.example.com.";
inline constexpr std::string_view kEndpointPath =
    "The endpoint must not hold a path: enter the server's address alone (for example "
    "https://s3.example.com), the bucket in its own field and a folder of the bucket as the "
    "prefix.";
inline constexpr std::string_view kEndpointQuery =
    "The endpoint must not hold a query (\"?...\") or a fragment (\"#...\"): enter the server's "
    "address alone, for example https://s3.example.com.";
inline constexpr std::string_view kRegionEmpty =
    "The region must not be empty; servers that have no regions take us-east-1.";
inline constexpr std::string_view kRegionBlank =
    "The region must not hold spaces, for example us-east-1.";
inline constexpr std::string_view kRegionCharacters =
    "The region may hold only letters, digits, hyphens, underscores and dots, for example "
    "us-east-1.";
inline constexpr std::string_view kBucketBlank = "The bucket name must not hold spaces.";
inline constexpr std::string_view kBucketLength =
    "The bucket name must be 3 to 63 characters long.";
inline constexpr std::string_view kBucketCapitals =
    "The bucket name must be in lower case: bucket names hold only lower-case letters, digits, "
    "dots and hyphens.";
inline constexpr std::string_view kBucketCharacters =
    "The bucket name may hold only lower-case letters, digits, dots and hyphens.";
inline constexpr std::string_view kBucketEnds =
    "The bucket name must begin and end with a letter or a digit.";
inline constexpr std::string_view kBucketDots = "The bucket name must not hold two dots in a row.";
inline constexpr std::string_view kBucketIpAddress = "The bucket name must not be an IP address.";
inline constexpr std::string_view kPrefixControl =
    "The prefix must not hold control characters such as line breaks.";
inline constexpr std::string_view kPrefixParts =
    "The prefix must be folder names separated by single \"/\", without \".\" or \"..\", for "
    "example team-a/photos.";
inline constexpr std::string_view kPrefixLength =
    "The prefix is too long: object keys hold at most 1,024 bytes.";
}  // namespace validation_text

// What is wrong with an account, and which value mends it.
struct AccountProblem {
    enum class Field { displayName, endpoint, region, bucket, prefix, pathStyle };
    Field field = Field::endpoint;
    std::string message;
    bool operator==(const AccountProblem&) const = default;
};
using AddressProblem = AccountProblem;

// The endpoint as it is stored: without the blanks around it (a pasted address often brings
// one) and without a lone "/" after the address, which names no path.
std::string storedEndpoint(std::string_view typed);

// Each: why the value cannot be stored; none when it can.
// The display name: not blank, and a name a mount folder can carry.
std::optional<std::string> displayNameProblem(std::string_view displayName);
// An endpoint as the S3 client is built with it (AccountConfig::effectiveEndpoint()):
// "http://" or "https://", a host, an optional port from 1 to 65535, nothing after but one "/".
std::optional<std::string> endpointProblem(std::string_view endpoint);
std::optional<std::string> regionProblem(std::string_view region);
// The bucket naming rules of S3.
std::optional<std::string> bucketProblem(std::string_view bucket);
std::optional<std::string> prefixProblem(std::string_view prefix);

// What the connection test finds before it sends anything: the endpoint, the region, the bucket,
// and whether the addressing style can carry them (without path style the bucket becomes part of
// the host name, which an IP-address endpoint cannot take).
std::optional<AccountProblem> addressProblem(const AccountConfig& account);

// Everything a save checks, in the order of the form: the display name, addressProblem(), the
// prefix.
std::optional<AccountProblem> accountProblem(const AccountConfig& account);

}  // namespace corvane::app
