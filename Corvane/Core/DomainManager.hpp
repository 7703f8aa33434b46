// The application's account editor: it writes accounts and secrets for the account form, the
// account list and the import file, then has its DomainReconciler (DomainReconciler.hpp) bring
// the domains in step and restart a saved account's domain, so that its extension reads the new
// settings. For the views and the start-up sequence it also passes the reconciler's list, status
// line and calls through, so that they hold one object.
//
// While the accounts file exists but cannot be read, saving or deleting is refused, since either
// would write a list without the other accounts; the status line then names the damaged file.
//
// Thread safety: main thread only. Build it with create().
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Core/DomainReconciler.hpp"
#include "Corvane/Core/DomainService.hpp"
#include "Corvane/Core/EditorState.hpp"
#include "Corvane/Core/MainQueue.hpp"
#include "Corvane/Core/Signal.hpp"
#include "FileProviderHost/HostPaths.hpp"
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

// Thrown by updateAccount() for an account that is no longer in the accounts file.
class AccountGoneError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class DomainManager final : public AccountSaver {
  public:
    static constexpr std::string_view kNoAccountsMessage = DomainReconciler::kNoAccountsMessage;
    static constexpr std::string_view kMountFailedPrefix = DomainReconciler::kMountFailedPrefix;
    static constexpr std::string_view kImportFailedPrefix = "Import failed: ";
    // Some records of the import file were imported, others refused.
    static constexpr std::string_view kImportIncompletePrefix = "Import incomplete: ";
    static constexpr std::string_view kUpdatingReason = DomainReconciler::kUpdatingReason;
    // The daemon's rule for mount folders (host::isUsableDisplayName), in the form's words.
    static_assert(host::kMaxDisplayNameBytes == 247, "the message below names the limit");
    static constexpr std::string_view kAccountGoneMessage =
        "This account is no longer in the accounts file: it was removed, perhaps by "
        "corvane-account or another window. Nothing was saved; add it again with \"Add "
        "Account\" to keep these values.";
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

    // ---- The reconciler's, passed through (see DomainReconciler.hpp) ----

    const std::vector<AccountConfig>& accounts() const { return reconciler_->accounts(); }
    // For the account list view, which reloads the list whenever it is shown.
    void setAccounts(std::vector<AccountConfig> accounts) {
        reconciler_->setAccounts(std::move(accounts));
    }
    const std::optional<std::string>& statusMessage() const { return reconciler_->statusMessage(); }
    const std::optional<std::string>& accountsDamage() const {
        return reconciler_->accountsDamage();
    }
    void reloadAccounts() { reconciler_->reloadAccounts(); }
    void accountsFileChanged() { reconciler_->accountsFileChanged(); }
    const std::vector<fp::Domain>& registeredDomains() const {
        return reconciler_->registeredDomains();
    }
    // Emitted on every assignment of accounts() or statusMessage().
    Signal& changed;
    void applyDomains() { reconciler_->applyDomains(); }
    void remountAll() { reconciler_->remountAll(); }
    static fp::Domain domainFor(const AccountConfig& account) {
        return DomainReconciler::domainFor(account);
    }

    // ---- Account editing ----

    // Stores the account (replacing the one with its id, else appended) and, when `secret` holds
    // a non-empty text, its secret; then reconciles the domains and restarts the account's
    // domain when the account was stored before. Throws AccountNameError (nothing stored) for a
    // display name its domain could not be mounted under, AccountsFileError while the accounts file
    // is damaged, and what the accounts file or the keychain throws; a keychain failure leaves the
    // account stored and no domain touched.
    void saveAccount(const AccountConfig& account,
                     const std::optional<std::string>& secret) override;
    // As saveAccount(), but throws AccountGoneError (nothing stored) when the accounts file no
    // longer holds an account with its id: another program removed it meanwhile.
    void updateAccount(const AccountConfig& account,
                       const std::optional<std::string>& secret) override;

    // Removes the account from the stored list, deletes its secret and reconciles the domains.
    // Its metadata folder stays. Throws AccountsFileError while the accounts file is damaged,
    // and what saving the accounts file throws.
    void deleteAccount(const AccountConfig& account);

    // Asks the account's domain how many of its files hold changes not yet uploaded; an
    // unregistered domain has none. `answered` runs on the main thread.
    void pendingChanges(const AccountConfig& account,
                        std::function<void(host::PendingChanges)> answered) override;

    // Imports the pending account file of the shared container, if any. Never throws. When a
    // record is refused (also one that lacks a key or has a value of the wrong type; its valid
    // records are still imported), or the file is not JSON at all, the refused records are kept
    // beside the file as "import-account.json.failed" (".2" and so on when taken; mode 0600):
    // the whole file when nothing was imported, else only the refused records, so that no
    // imported secret stays outside the keychain. The failure, with how many accounts were
    // imported and why each other record was refused, stays the status line until the user saves
    // or deletes an account.
    void importPendingAccount();

    // Drops a refused import's message from the status line (the panel's "Clear"); the kept
    // file stays where the message said. Any other status line stays.
    void dismissImportMessage();

    // True when the force-remount marker existed (it is removed on the way).
    bool consumeForceRemountMarker();

  private:
    DomainManager(Dependencies dependencies, std::shared_ptr<DomainReconciler> reconciler);

    // Throws AccountNameError when `account` cannot be stored beside `stored`.
    static void checkDisplayName(const AccountConfig& account,
                                 const std::vector<AccountConfig>& stored);
    // saveAccount() without the name check, on the list loaded for writing.
    void store(std::vector<AccountConfig> list, const AccountConfig& account,
               const std::optional<std::string>& secret);
    // Loads the list for a save or delete; refuses (status and throw) when it cannot be trusted.
    std::vector<AccountConfig> loadForWriting();
    void removeFallbackSecretFile(const AccountConfig& account);
    // Keeps a refused import file out of the way and shows `failure` until the user saves or
    // deletes an account.
    // `keptText`: what to keep of it, none for the whole file.
    void setRefusedImportAside(const std::filesystem::path& file, std::string failure,
                               const std::optional<std::string>& keptText = std::nullopt);
    // Moves a refused import file out of the way, or writes `keptText` there and removes the
    // file; none when it could not be.
    static std::optional<std::filesystem::path> keepRefusedImportFile(
        const std::filesystem::path& file, const std::optional<std::string>& keptText);

    // Constant after construction.
    MainQueue& queue_;
    DomainService& service_;
    platform::SecretBackend& secrets_;
    const std::filesystem::path container_;
    const platform::Logger log_;
    const std::shared_ptr<DomainReconciler> reconciler_;
};

}  // namespace corvane::app
