// The application's one owner of the account list and of the file provider domains: one domain
// per account, identified by the account's upper-case UUID text. It reconciles the registered
// domains with the accounts file, writes accounts and secrets for the account form, the account
// list and the import file, restarts a saved account's domain so that its extension reads the
// new settings, and publishes one status line for the menu bar panel.
//
// An accounts file that exists but cannot be read is never taken for an empty list: domains
// are then left as they are (removing them would drop local copies with unsent edits), and
// saving or deleting is refused, since either would write a list without the other accounts.
// The status line names the damaged file.
//
// Thread safety: main thread only. Completions of the domain service are handed back to the
// main queue; they hold the manager weakly. Build it with create().
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Core/DomainService.hpp"
#include "Corvane/Core/EditorState.hpp"
#include "Corvane/Core/MainQueue.hpp"
#include "Corvane/Core/Signal.hpp"
#include "Platform/Logger.hpp"
#include "Platform/SecretBackend.hpp"
#include "SharedModels/AccountConfig.hpp"
#include "SharedModels/AccountStore.hpp"

namespace corvane::app {

// Thrown by saveAccount() and deleteAccount() while the accounts file cannot be trusted.
class AccountsFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Thrown by saveAccount() for a display name that no domain can carry: empty, with "/" or a
// control character, too long for its mount folder, or already another account's.
class AccountNameError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class DomainManager final : public AccountSaver,
                            public std::enable_shared_from_this<DomainManager> {
  public:
    static constexpr std::string_view kNoAccountsMessage = "No accounts configured";
    static constexpr std::string_view kMountFailedPrefix = "Mount failed: ";
    static constexpr std::string_view kImportFailedPrefix = "Import failed: ";
    static constexpr std::string_view kUpdatingReason = "Updating account settings";
    // A mount folder's name is at most 255 bytes, and the daemon puts "Corvane-" before the
    // display name.
    static constexpr std::size_t kMaxDisplayNameBytes = 247;
    static constexpr std::string_view kBadDisplayNameMessage =
        "The display name must not be empty, hold \"/\" or control characters such as line "
        "breaks, or be longer than 247 bytes.";

    struct Dependencies {
        MainQueue& queue;
        DomainService& service;
        platform::SecretBackend& secrets;
        std::filesystem::path container;
    };

    static std::shared_ptr<DomainManager> create(Dependencies dependencies);

    // The account list as last loaded; replaced by applyDomains() and setAccounts().
    const std::vector<AccountConfig>& accounts() const { return accounts_; }
    // For the account list view, which reloads the list whenever it is shown.
    void setAccounts(std::vector<AccountConfig> accounts);
    const std::optional<std::string>& statusMessage() const { return statusMessage_; }
    // The domains of the last successful listing of the registry; empty before the first.
    const std::vector<fp::Domain>& registeredDomains() const { return registered_; }
    // Emitted on every assignment of accounts() or statusMessage().
    Signal changed;

    // Reloads the account list and reconciles the registered domains with it: stale domains
    // are removed (only when the list can be trusted), every account's domain is added.
    // Returns at once.
    void applyDomains();

    // Removes every registered domain, then applyDomains() once all removals have completed.
    void remountAll();

    // Stores the account (replacing the one with its id, else appended) and, when `secret` holds
    // a non-empty text, its secret; then reconciles the domains and restarts the account's
    // domain. Throws AccountNameError (nothing stored) for a display name its domain could not
    // be mounted under, AccountsFileError while the accounts file is damaged, and what the
    // accounts file or the keychain throws; a keychain failure leaves the account stored and
    // no domain touched.
    void saveAccount(const AccountConfig& account,
                     const std::optional<std::string>& secret) override;

    // Removes the account from the stored list, deletes its secret and reconciles the domains.
    // Its metadata folder stays. Throws AccountsFileError while the accounts file is damaged,
    // and what saving the accounts file throws.
    void deleteAccount(const AccountConfig& account);

    // Imports the pending account file of the shared container, if any. Never throws. When a
    // record is refused, the file is kept beside itself as "import-account.json.failed" (".2"
    // and so on when taken; mode 0600) and the failure stays the status line until the user
    // saves or deletes an account.
    void importPendingAccount();

    // True when the force-remount marker existed (it is removed on the way).
    bool consumeForceRemountMarker();

    // The account's domain as registered.
    static fp::Domain domainFor(const AccountConfig& account);

  private:
    explicit DomainManager(Dependencies dependencies);

    // Throws AccountNameError when `account` cannot be stored beside `stored`.
    static void checkDisplayName(const AccountConfig& account,
                                 const std::vector<AccountConfig>& stored);
    // saveAccount() without the name check, on the list loaded for writing.
    void store(std::vector<AccountConfig> list, const AccountConfig& account,
               const std::optional<std::string>& secret);
    void setStatus(std::optional<std::string> message);
    // The damaged-file message for a load result that cannot be trusted; none when it can.
    std::optional<std::string> untrustedListMessage(const AccountStore::LoadResult& loaded) const;
    // Loads the list for a save or delete; refuses (status and throw) when it cannot be trusted.
    std::vector<AccountConfig> loadForWriting();
    void reconcile(std::vector<fp::Domain> registered, std::exception_ptr error,
                   const std::vector<AccountConfig>& wanted, bool removeStale);
    void reloadExtension(const AccountConfig& account);
    void removeFallbackSecretFile(const AccountConfig& account);
    // Renames a refused import file out of the way; none when it could not be.
    static std::optional<std::filesystem::path> keepRefusedImportFile(
        const std::filesystem::path& file);

    MainQueue& queue_;
    DomainService& service_;
    platform::SecretBackend& secrets_;
    const std::filesystem::path container_;
    const platform::Logger log_;

    std::vector<AccountConfig> accounts_;
    std::optional<std::string> statusMessage_;
    // The last import's failure, shown in place of a reconciliation's own status.
    std::optional<std::string> importFailure_;
    std::vector<fp::Domain> registered_;
};

}  // namespace corvane::app
