/*
 * Maps each ProviderFlavor to its stored text, picker name, default region, addressing preference
 * and placeholder endpoint. The switches cover every enumerator; the return after each one is
 * reached only for a value outside them. providerFlavorFromRaw inverts rawValue by scanning
 * allCases.
 */
#include "SharedModels/ProviderFlavor.hpp"

namespace corvane {

std::string_view rawValue(ProviderFlavor flavor) {
    switch (flavor) {
        case ProviderFlavor::aws:
            return "aws";
        case ProviderFlavor::r2:
            return "r2";
        case ProviderFlavor::b2:
            return "b2";
        case ProviderFlavor::minio:
            return "minio";
        case ProviderFlavor::other:
            return "other";
    }
    return "other";
}

std::optional<ProviderFlavor> providerFlavorFromRaw(std::string_view text) {
    // The raw values are all distinct, so providerFlavorFromRaw(rawValue(f)) gives f back. "AWS"
    // matches nothing and gives no value.
    for (const ProviderFlavor flavor : ProviderFlavors::allCases) {
        if (rawValue(flavor) == text) {
            return flavor;
        }
    }
    return std::nullopt;
}

std::string_view displayName(ProviderFlavor flavor) {
    switch (flavor) {
        case ProviderFlavor::aws:
            return "Amazon S3";
        case ProviderFlavor::r2:
            return "Cloudflare R2";
        case ProviderFlavor::b2:
            return "Backblaze B2";
        case ProviderFlavor::minio:
            return "MinIO / self-hosted";
        case ProviderFlavor::other:
            return "Other S3-compatible";
    }
    return "Other S3-compatible";
}

std::string_view defaultRegion(ProviderFlavor flavor) {
    // Every flavor but r2, b2 included, gets "us-east-1".
    return flavor == ProviderFlavor::r2 ? "auto" : "us-east-1";
}

bool prefersPathStyle(ProviderFlavor flavor) {
    return flavor == ProviderFlavor::minio || flavor == ProviderFlavor::other;
}

std::string_view endpointHint(ProviderFlavor flavor) {
    switch (flavor) {
        case ProviderFlavor::aws:
            return ProviderFlavors::awsEndpointHint;
        case ProviderFlavor::r2:
            return ProviderFlavors::r2EndpointHint;
        case ProviderFlavor::b2:
            return ProviderFlavors::b2EndpointHint;
        case ProviderFlavor::minio:
            return "http://127.0.0.1:9000";
        case ProviderFlavor::other:
            return "https://";
    }
    return "https://";
}

}  // namespace corvane
