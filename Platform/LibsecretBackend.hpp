// The keychain backend over the Secret Service (libsecret), the desktop's store of secrets.
//
// Items carry the attributes "service", "account" and "accessGroup" under the schema
// "com.pellmoorsoftware.corvane.GenericPassword" and are stored in the default collection; their
// data are arbitrary bytes. The Secret Service does not enforce access groups: any process of
// the same user can read the items.
//
// Statuses: when no Secret Service answers on the session bus (no bus, or nothing owns the
// service), every call gives SecStatus::missingEntitlement, so the keychain store falls back to
// its files exactly as a build without the keychain entitlement does. A locked collection gives
// interactionNotAllowed (no prompt is ever shown); other failures give internalComponent.
//
// Thread safety: safe from any thread; calls are serialised inside.
#pragma once

#include <mutex>

#include "Platform/SecretBackend.hpp"

namespace corvane::platform {

class LibsecretBackend final : public SecretBackend {
  public:
    LibsecretBackend() = default;

    // The process's backend, used by the keychain store's overloads without a backend.
    static LibsecretBackend& shared();

    SecretLookup copyMatching(const SecretItemQuery& query, bool returnData) override;
    std::int32_t add(const SecretItemQuery& query, std::string_view data) override;
    std::int32_t update(const SecretItemQuery& query, std::string_view data) override;
    std::int32_t remove(const SecretItemQuery& query) override;

  private:
    SecretLookup lookupLocked(const SecretItemQuery& query);
    std::int32_t storeLocked(const SecretItemQuery& query, std::string_view data);

    std::mutex mutex_;  // one Secret Service conversation at a time
};

}  // namespace corvane::platform
