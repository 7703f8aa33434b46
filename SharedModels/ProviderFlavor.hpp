// The kind of S3-compatible service an account was set up for. It supplies the account form's
// defaults and hints; outside the form it matters only to AccountConfig::effectiveEndpoint().
// Stored in the accounts file as its raw value text.
//
// Thread safety: values and pure functions.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace corvane {

enum class ProviderFlavor { aws, r2, b2, minio, other };

namespace ProviderFlavors {

// Every kind, in the order the account form lists them.
inline constexpr std::array<ProviderFlavor, 5> allCases = {
    ProviderFlavor::aws, ProviderFlavor::r2, ProviderFlavor::b2, ProviderFlavor::minio,
    ProviderFlavor::other};

// Public host names of the providers' S3 services.
inline constexpr std::string_view awsServiceDomain = "amazonaws.com";
inline constexpr std::string_view awsEndpointHint = "https://s3.us-east-1.amazonaws.com";
inline constexpr std::string_view r2EndpointHint = "https://<account-id>.r2.cloudflarestorage.com";
inline constexpr std::string_view b2EndpointHint = "https://s3.us-west-004.backblazeb2.com";

}  // namespace ProviderFlavors

// "aws", "r2", "b2", "minio" or "other".
std::string_view rawValue(ProviderFlavor flavor);
// The kind whose raw value equals `text` exactly (case-sensitive); no value for any other text.
std::optional<ProviderFlavor> providerFlavorFromRaw(std::string_view text);
// The name shown in the account form's picker.
std::string_view displayName(ProviderFlavor flavor);
// The region the form proposes: "auto" for r2, "us-east-1" otherwise.
std::string_view defaultRegion(ProviderFlavor flavor);
// Whether the form proposes path-style addressing: true for minio and other.
bool prefersPathStyle(ProviderFlavor flavor);
// The example endpoint shown as the placeholder of the form's endpoint field.
std::string_view endpointHint(ProviderFlavor flavor);

}  // namespace corvane
