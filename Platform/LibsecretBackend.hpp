// The keychain backend over the Secret Service (libsecret), the desktop's store of secrets.
//
// Items carry the attributes "service", "account" and "accessGroup" under the schema
// "com.pellmoorsoftware.corvane.GenericPassword" and are stored in the default collection; their
// data are arbitrary bytes. The Secret Service does not enforce access groups: any process of
// the same user can read the items.
//
// Statuses: only when there is no Secret Service on the session bus (no session bus at all, or
// the service name has no owner and cannot be activated) does a call give
// SecStatus::missingEntitlement, so the keychain store falls back to its files exactly as a
// build without the keychain entitlement does. A service that is there but does not answer in
// time, is still starting or drops the connection gives notAvailable: a transient failure must
// never send a new secret to the fallback file while the keychain keeps the old one. A locked
// collection gives interactionNotAllowed (no prompt is ever shown); other failures give
// internalComponent.
//
// Thread safety: safe from any thread; calls are serialised inside.
#pragma once

#include <cstdint>
#include <mutex>

#include "Platform/SecretBackend.hpp"

namespace corvane::platform {

// Where a failure arose: reaching the session bus, or talking to the service on it.
enum class SecretServiceStage { connectingToBus, talkingToService };

// The keychain status for a GLib error (its GQuark domain and code) at `stage`; see above.
std::int32_t keychainStatusForError(std::uint32_t domain, int code, SecretServiceStage stage);

class LibsecretBackend final : public SecretBackend {
  public:
    LibsecretBackend() = default;

    SecretLookup copyMatching(const SecretItemQuery& query, bool returnData) override;
    std::int32_t add(const SecretItemQuery& query, std::string_view data) override;
    std::int32_t update(const SecretItemQuery& query, std::string_view data) override;
    std::int32_t remove(const SecretItemQuery& query) override;

  private:
    // Reaches the session bus; the status when it cannot be reached.
    std::optional<std::int32_t> busFailureLocked();
    SecretLookup lookupLocked(const SecretItemQuery& query);
    std::int32_t storeLocked(const SecretItemQuery& query, std::string_view data);

    std::mutex mutex_;  // one Secret Service conversation at a time
};

}  // namespace corvane::platform
