/*
 * Turns the build-time macros into typed values: an empty manifest address becomes none, and a key
 * that publicKeyFromHex rejects becomes none rather than an exception.
 */
#include "Corvane/Core/BuildConfig.hpp"

namespace corvane::app::BuildConfig {

std::string_view version() {
    return CORVANE_VERSION;
}

std::optional<std::string> manifestURL() {
    const std::string_view configured = CORVANE_UPDATE_MANIFEST_URL;
    if (configured.empty()) {
        return std::nullopt;
    }
    return std::string(configured);
}

std::string_view updateHost() {
    return CORVANE_UPDATE_HOST;
}

std::optional<Ed25519PublicKey> updatePublicKey() {
    try {
        return publicKeyFromHex(CORVANE_UPDATE_PUBLIC_KEY);
    } catch (const BundleSignatureError&) {
        return std::nullopt;
    }
}

}  // namespace corvane::app::BuildConfig
