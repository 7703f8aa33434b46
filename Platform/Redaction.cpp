/*
 * Replaces the user information of an endpoint with "<private>" and keeps the scheme.
 */
#include "Platform/Redaction.hpp"

namespace corvane::platform {

std::string redactedEndpoint(std::string_view endpoint) {
    const std::size_t at = endpoint.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(endpoint);
    }
    const std::size_t separator = endpoint.find("://");
    const std::size_t start =
        separator != std::string_view::npos && separator < at ? separator + 3 : 0;
    std::string out(endpoint.substr(0, start));
    out += "<private>";
    out += endpoint.substr(at);
    return out;
}

}  // namespace corvane::platform
