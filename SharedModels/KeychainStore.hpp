// The secret access key of each account, kept out of the accounts file: one generic-password
// item per account (service AccountConfig::keychainService, account the upper-case UUID text,
// access group CorvaneConstants::keychainAccessGroup). When the keychain is not reachable
// (status -34018) the secret goes to a fallback file instead, "Corvane/secrets/<UUID>" in the
// shared container, which only the user can read: the folder is 0700 on every write and the
// file is created 0600, never wider even for a moment.
//
// Every function takes the keychain backend and the shared container's folder from its caller:
// only the programs' entry points pick them (the Secret Service backend and
// platform::sharedContainerPath()); tests give an in-memory backend and a temporary folder.
//
// Thread safety: no state of its own; any thread. Concurrent calls are coordinated only by the
// keychain and the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/SecretBackend.hpp"
#include "Platform/Uuid.hpp"

namespace corvane {

// A keychain failure. what() is "Keychain error <status>: <message>", the message being the
// platform's text for the status or "unknown". It never carries a secret.
class KeychainError : public std::runtime_error {
  public:
    explicit KeychainError(std::int32_t status);
    std::int32_t status() const noexcept { return status_; }

  private:
    std::int32_t status_;
};

namespace KeychainStore {

using KeychainError = corvane::KeychainError;

// Exactly this line, at notice level, whenever a secret goes to a fallback file.
inline constexpr std::string_view fallbackLogMessage =
    "Keychain access group unavailable (unprovisioned build); using group-container fallback "
    "for secrets";

// The five attributes that address an account's item, as the backend takes them.
platform::SecretItemQuery baseQuery(const platform::Uuid& account);

// "Corvane/secrets/<UUID>" in the shared container.
std::filesystem::path fallbackFileURL(const std::filesystem::path& container,
                                      const platform::Uuid& account);

// Stores `secret` as the account's item (adding it, or replacing the data of an existing one).
// When the keychain answers -34018 it logs fallbackLogMessage and writes the fallback file
// instead, throwing only that write's platform::FileError (the no-such-file code when the
// container does not exist). Any other failed status throws KeychainError and leaves the
// fallback file as it was. After a successful keychain write an older fallback file is removed,
// with any temporary copies an interrupted fallback write left (failures ignored).
void setSecret(platform::SecretBackend& backend, const std::filesystem::path& container,
               std::string_view secret, const platform::Uuid& account);

// The account's secret: the item's data when it is UTF-8 text, else the fallback file's when it
// is UTF-8 text. Throws KeychainError with the status of the keychain lookup when neither gives
// text (0 when the item exists but is not UTF-8).
std::string secret(platform::SecretBackend& backend, const std::filesystem::path& container,
                   const platform::Uuid& account);

// Deletes the item, the fallback file and any temporary copies of it that an interrupted write
// left. Never fails.
void deleteSecret(platform::SecretBackend& backend, const std::filesystem::path& container,
                  const platform::Uuid& account) noexcept;

}  // namespace KeychainStore
}  // namespace corvane
