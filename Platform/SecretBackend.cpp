/*
 * Maps the keychain status codes named in SecStatus to fixed English texts for messages.
 */
#include "Platform/SecretBackend.hpp"

namespace corvane::platform {

// Each of the eight named codes has its own text; any other value, for example 1, yields no value,
// so callers need their own fallback such as printing the number.
std::optional<std::string_view> secStatusMessage(std::int32_t status) {
    switch (status) {
        case SecStatus::success:
            return "No error.";
        case SecStatus::param:
            return "One or more parameters passed to a function were not valid.";
        case SecStatus::notAvailable:
            return "No keychain is available. You may need to restart your computer.";
        case SecStatus::duplicateItem:
            return "The specified item already exists in the keychain.";
        case SecStatus::itemNotFound:
            return "The specified item could not be found in the keychain.";
        case SecStatus::interactionNotAllowed:
            return "User interaction is not allowed.";
        case SecStatus::internalComponent:
            return "An internal component failed.";
        case SecStatus::missingEntitlement:
            return "A required entitlement isn't present.";
        default:
            return std::nullopt;
    }
}

}  // namespace corvane::platform
