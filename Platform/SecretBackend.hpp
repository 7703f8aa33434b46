// The keychain as a seam: generic-password items addressed by service, account and access group,
// with the status codes of the platform's keychain. The keychain store speaks only to this
// interface; main chooses the Secret Service backend and tests an in-memory one.
//
// Thread safety: implementations must be safe for concurrent calls from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// Status codes of the platform's keychain that the system handles or reports.
namespace SecStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t param = -50;
inline constexpr std::int32_t notAvailable = -25291;
inline constexpr std::int32_t duplicateItem = -25299;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t interactionNotAllowed = -25308;
inline constexpr std::int32_t internalComponent = -2070;
// The process may not use the access group: in this system's builds, the keychain is not
// reachable, and the secrets go to the fallback files instead.
inline constexpr std::int32_t missingEntitlement = -34018;
}  // namespace SecStatus

// The platform's message for a status, or no value when it has none.
std::optional<std::string_view> secStatusMessage(std::int32_t status);

// The address of one generic-password item. All three attributes must match.
struct SecretItemQuery {
    std::string service;
    std::string account;
    std::string accessGroup;
};

struct SecretLookup {
    std::int32_t status = SecStatus::itemNotFound;
    // The item's data, when it was asked for and the lookup succeeded. Arbitrary bytes.
    std::optional<std::string> data;
};

class SecretBackend {
  public:
    virtual ~SecretBackend() = default;

    // Finds the item. With `returnData`, a successful lookup carries the item's bytes.
    virtual SecretLookup copyMatching(const SecretItemQuery& query, bool returnData) = 0;
    // Adds a new item; duplicateItem when one with the same address exists.
    virtual std::int32_t add(const SecretItemQuery& query, std::string_view data) = 0;
    // Replaces the data of the existing item; itemNotFound when there is none.
    virtual std::int32_t update(const SecretItemQuery& query, std::string_view data) = 0;
    // Deletes every matching item; itemNotFound when there was none.
    virtual std::int32_t remove(const SecretItemQuery& query) = 0;
};

}  // namespace corvane::platform
