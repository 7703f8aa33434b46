// Keeps the file provider's registered domains in step with the accounts file: one domain per
// account, identified by the account's upper-case UUID text. It holds the account list as last
// loaded, the domains of the last listing and the one status line of the menu bar panel; it
// never writes the accounts file (DomainManager does).
//
// An accounts file that exists but cannot be read is never taken for an empty list: domains
// are then left as they are (removing them would drop local copies with unsent edits), and the
// status line names the damaged file.
//
// Thread safety: main thread only. Every completion of the domain service is handed back to the
// main queue and runs there as one named step; it holds the reconciler weakly, so a step whose
// reconciler is gone does nothing. Build it with create().
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Core/DomainService.hpp"
#include "Corvane/Core/MainQueue.hpp"
#include "Corvane/Core/Signal.hpp"
#include "Platform/Logger.hpp"
#include "SharedModels/AccountConfig.hpp"
#include "SharedModels/AccountStore.hpp"

namespace corvane::app {

// How the status lines for an accounts file that cannot be trusted begin.
inline constexpr std::string_view kDamagedAccountsFilePrefix = "The accounts file is damaged";
inline constexpr std::string_view kUnavailableAccountsFolderPrefix =
    "The accounts folder is unavailable";

// The status line for a load of the accounts file that cannot be trusted (damaged, or its folder
// unavailable); none when the list can be trusted. `container` is the shared container.
std::optional<std::string> untrustedAccountsMessage(const std::filesystem::path& container,
                                                    const AccountStore::LoadResult& loaded);

class DomainReconciler final : public std::enable_shared_from_this<DomainReconciler> {
  public:
    static constexpr std::string_view kNoAccountsMessage = "No accounts configured";
    static constexpr std::string_view kMountFailedPrefix = "Mount failed: ";
    static constexpr std::string_view kUpdatingReason = "Updating account settings";

    struct Dependencies {
        MainQueue& queue;
        DomainService& service;
        std::filesystem::path container;
    };

    static std::shared_ptr<DomainReconciler> create(Dependencies dependencies);

    // The account list as last loaded; replaced by applyDomains(), reloadAccounts() and
    // setAccounts().
    const std::vector<AccountConfig>& accounts() const { return accounts_; }
    void setAccounts(std::vector<AccountConfig> accounts);
    // Why the accounts file could not be trusted at its last load; none when it could.
    const std::optional<std::string>& accountsDamage() const { return damage_; }
    // Loads the accounts file into accounts() and accountsDamage(); registers and removes no
    // domain.
    void reloadAccounts();
    // The accounts file changed underneath the application (another program wrote it): when its
    // list or its damage differs from the last load, the list follows it and the domains are
    // reconciled, so that an account removed elsewhere leaves the list and its form. Nothing
    // happens before the first applyDomains(): the start-up sequence reconciles first.
    void accountsFileChanged();
    const std::optional<std::string>& statusMessage() const { return statusMessage_; }
    void setStatus(std::optional<std::string> message);
    // A failure that each later reconciliation shows in place of its own status, until it is
    // replaced or cleared (std::nullopt). Does not change the status line by itself.
    void holdStatus(std::optional<std::string> message) { heldStatus_ = std::move(message); }
    // The domains of the last successful listing of the registry; empty before the first.
    const std::vector<fp::Domain>& registeredDomains() const { return registered_; }
    // Emitted on every assignment of accounts() or statusMessage().
    Signal changed;

    // Reloads the account list and reconciles the registered domains with it: stale domains
    // are removed (only when the list can be trusted), every account's domain is added.
    // Returns at once.
    void applyDomains();

    // Removes every registered domain, then applyDomains() once all removals have completed.
    // With an accounts file that cannot be trusted it only applies the domains.
    void remountAll();

    // Disconnects the account's domain and, once that succeeded, reconnects it, so that its
    // extension reads the account's new settings. Failures are logged. Returns at once.
    void restartDomain(const AccountConfig& account);

    // The account's domain as registered.
    static fp::Domain domainFor(const AccountConfig& account);

  private:
    explicit DomainReconciler(Dependencies dependencies);

    // A completion handler that runs `step(*this, results...)` on the main queue, if this
    // reconciler still lives then.
    template <typename Step>
    auto onMainQueue(Step step);

    // The steps of applyDomains(), in order.
    void onDomainsListed(std::vector<fp::Domain> registered, std::exception_ptr error,
                         const std::vector<AccountConfig>& wanted,
                         const std::optional<std::string>& damaged);
    void removeStaleDomains(const std::vector<fp::Domain>& registered,
                            const std::vector<AccountConfig>& wanted);
    void addDomains(const std::vector<AccountConfig>& wanted);
    void onDomainAdded(const std::string& name, std::exception_ptr error);

    // The steps of restartDomain().
    void onDisconnected(const std::string& identifier, const std::string& name,
                        std::exception_ptr error);
    void onReconnected(const std::string& name, std::exception_ptr error);

    // The steps of remountAll().
    void removeEveryDomain(const std::vector<fp::Domain>& domains);
    void onRemountRemoval(const std::shared_ptr<std::size_t>& remaining);

    // Constant after construction.
    MainQueue& queue_;
    DomainService& service_;
    const std::filesystem::path container_;
    const platform::Logger log_;

    std::vector<AccountConfig> accounts_;
    std::optional<std::string> damage_;
    bool applied_ = false;
    std::optional<std::string> statusMessage_;
    std::optional<std::string> heldStatus_;
    std::vector<fp::Domain> registered_;
};

}  // namespace corvane::app
