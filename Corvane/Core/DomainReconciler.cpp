/*
 * Implements the reconciler: each reconciliation loads the accounts file through AccountStore,
 * judges whether the load can be trusted, lists the registered domains through DomainService, then
 * removes stale domains and adds every wanted one. restartDomain() chains a disconnect and a
 * reconnect, and remountAll() removes every domain before reconciling again. Each service
 * completion goes through onMainQueue(), so every step that touches the reconciler's state runs on
 * the main queue, and only while the reconciler still lives. accounts_, damage_, statusMessage_,
 * heldStatus_, registered_ and applied_ are shared by these steps; setAccounts() and setStatus()
 * emit changed after each assignment.
 */
#include "Corvane/Core/DomainReconciler.hpp"

#include <set>
#include <utility>

#include "Platform/ContainerLayout.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane::app {

// A missing file counts as a trusted empty list. Only an unreadable file or an unavailable folder
// yields a message: the first names the file, the second its parent folder.
std::optional<std::string> untrustedAccountsMessage(const std::filesystem::path& container,
                                                    const AccountStore::LoadResult& loaded) {
    const auto file = platform::ContainerLayout(container).accountsFile();
    switch (loaded.state) {
        case AccountStore::AccountFileState::ok:
        case AccountStore::AccountFileState::missing:
            return std::nullopt;
        case AccountStore::AccountFileState::unreadable:
            return std::string(kDamagedAccountsFilePrefix) +
                   " and cannot be read: " + file.string() +
                   ". Accounts cannot be changed until it is repaired or removed.";
        case AccountStore::AccountFileState::unavailable:
            return std::string(kUnavailableAccountsFolderPrefix) + ": " +
                   file.parent_path().string();
    }
    // Reached only when the state holds a value outside the enumerators handled above.
    return std::nullopt;
}

std::shared_ptr<DomainReconciler> DomainReconciler::create(Dependencies dependencies) {
    return std::shared_ptr<DomainReconciler>(new DomainReconciler(std::move(dependencies)));
}

DomainReconciler::DomainReconciler(Dependencies dependencies)
    : queue_(dependencies.queue),
      service_(dependencies.service),
      container_(std::move(dependencies.container)),
      log_(std::string(CorvaneConstants::subsystem), "DomainManager") {}

fp::Domain DomainReconciler::domainFor(const AccountConfig& account) {
    return fp::Domain{account.id.string(), account.displayName};
}

template <typename Step>
auto DomainReconciler::onMainQueue(Step step) {
    // The results are copied into the posted closure, so they outlive the service's callback. The
    // weak pointer is locked only when the task runs, so a reconciler destroyed in between drops
    // the step.
    return [weak = weak_from_this(), &queue = queue_, step = std::move(step)](auto... results) {
        queue.post([weak, step, results...] {
            if (auto self = weak.lock()) {
                step(*self, results...);
            }
        });
    };
}

void DomainReconciler::setAccounts(std::vector<AccountConfig> accounts) {
    accounts_ = std::move(accounts);
    // The signal is emitted after the assignment, so listeners read the new list.
    changed.emit();
}

void DomainReconciler::setStatus(std::optional<std::string> message) {
    statusMessage_ = std::move(message);
    changed.emit();
}

void DomainReconciler::reloadAccounts() {
    auto loaded = AccountStore::loadResult(container_);
    // damage_ is set before setAccounts() emits, so a listener sees the list and its damage from
    // the same load.
    damage_ = untrustedAccountsMessage(container_, loaded);
    setAccounts(std::move(loaded.accounts));
}

void DomainReconciler::accountsFileChanged() {
    // Changes seen before the start-up reconciliation are ignored; that first applyDomains() loads
    // the file anyway.
    if (!applied_) {
        return;
    }
    const auto loaded = AccountStore::loadResult(container_);
    // Both the list and the damage must match the last load to skip. A file that turns unreadable
    // keeps an empty list but changes the damage, so it is still followed.
    if (loaded.accounts == accounts_ && untrustedAccountsMessage(container_, loaded) == damage_) {
        return;  // this application's own write, or nothing that matters
    }
    log_.info("the accounts file changed; following it");
    applyDomains();
}

void DomainReconciler::applyDomains() {
    // Set first, so accountsFileChanged() follows the file from now on, even while this listing is
    // pending.
    applied_ = true;
    auto loaded = AccountStore::loadResult(container_);
    auto damaged = untrustedAccountsMessage(container_, loaded);
    damage_ = damaged;
    if (damaged) {
        log_.error("%{public}s; registered domains are left as they are", *damaged);
        // The damage shows at once, while the listing is still pending; onDomainsListed() sets it
        // again last.
        setStatus(*damaged);
    }
    setAccounts(std::move(loaded.accounts));

    // A hand-edited file may name one id twice: the first entry wins, as everywhere else.
    std::vector<AccountConfig> wanted;
    std::set<std::string> seen;
    for (const auto& account : accounts_) {
        // For ids A, B, A, `wanted` becomes the first A, then B.
        if (seen.insert(account.id.string()).second) {
            wanted.push_back(account);
        }
    }

    // `wanted` and `damaged` are a snapshot taken at this load, so a later change to accounts_
    // does not alter what this listing reconciles.
    service_.getDomains(onMainQueue(
        [wanted = std::move(wanted), damaged = std::move(damaged)](
            DomainReconciler& self, std::vector<fp::Domain> domains, std::exception_ptr error) {
            self.onDomainsListed(std::move(domains), error, wanted, damaged);
        }));
}

void DomainReconciler::onDomainsListed(std::vector<fp::Domain> registered, std::exception_ptr error,
                                       const std::vector<AccountConfig>& wanted,
                                       const std::optional<std::string>& damaged) {
    // A failed listing adds and removes nothing and keeps registered_ from the last successful
    // listing. Its description becomes the status line.
    if (error) {
        const auto description = describeError(error);
        log_.error("getDomains failed: %{public}s", description);
        setStatus(description);
        return;
    }

    registered_ = std::move(registered);
    // Only a list that can be trusted says which domains are stale.
    if (!damaged) {
        removeStaleDomains(registered_, wanted);
    }
    // Every wanted domain is added, including ones the listing already holds, and even when the
    // list is damaged.
    addDomains(wanted);

    // Order of precedence: a held failure, then the empty-list message, then a cleared line;
    // damage is set last, so it wins over all of them. A failed add reported later overwrites any
    // of these.
    if (heldStatus_) {
        setStatus(*heldStatus_);
    } else if (wanted.empty()) {
        setStatus(std::string(kNoAccountsMessage));
    } else {
        setStatus(std::nullopt);
    }
    if (damaged) {
        setStatus(*damaged);
    }
}

void DomainReconciler::removeStaleDomains(const std::vector<fp::Domain>& registered,
                                          const std::vector<AccountConfig>& wanted) {
    std::set<std::string> wantedIds;
    for (const auto& account : wanted) {
        wantedIds.insert(account.id.string());
    }
    std::set<std::string> removed;
    for (const auto& domain : registered) {
        // The identifier is compared exactly: a lower-case form of an account's id is a
        // domain of its own, never the account's.
        if (wantedIds.count(domain.identifier) != 0 || !removed.insert(domain.identifier).second) {
            continue;
        }
        // Only logged, so the completion needs neither the main queue nor the reconciler.
        service_.remove(domain.identifier, [log = log_, identifier = domain.identifier](
                                               std::exception_ptr error) {
            if (error) {
                log.error("remove %{public}s failed: %{public}s", identifier, describeError(error));
            } else {
                log.info("removed stale domain %{public}s", identifier);
            }
        });
    }
}

void DomainReconciler::addDomains(const std::vector<AccountConfig>& wanted) {
    for (const auto& account : wanted) {
        service_.add(domainFor(account),
                     onMainQueue([name = account.displayName](DomainReconciler& self,
                                                              std::exception_ptr error) {
                         self.onDomainAdded(name, error);
                     }));
    }
}

void DomainReconciler::onDomainAdded(const std::string& name, std::exception_ptr error) {
    if (!error) {
        log_.info("domain up: %{public}s", name);
        return;
    }
    const auto description = describeError(error);
    log_.error("add %{public}s failed: %{public}s", name, description);
    // The mount failure stays the status line until a later reconciliation or setStatus() replaces
    // it.
    setStatus(std::string(kMountFailedPrefix) + description);
}

void DomainReconciler::restartDomain(const AccountConfig& account) {
    const auto identifier = account.id.string();
    service_.disconnect(identifier, std::string(kUpdatingReason),
                        onMainQueue([identifier, name = account.displayName](
                                        DomainReconciler& self, std::exception_ptr error) {
                            self.onDisconnected(identifier, name, error);
                        }));
}

void DomainReconciler::onDisconnected(const std::string& identifier, const std::string& name,
                                      std::exception_ptr error) {
    // After a failed disconnect no reconnect is tried; the status line is not changed.
    if (error) {
        log_.error("disconnect failed: %{public}s", describeError(error));
        return;
    }
    service_.reconnect(identifier,
                       onMainQueue([name](DomainReconciler& self, std::exception_ptr error) {
                           self.onReconnected(name, error);
                       }));
}

void DomainReconciler::onReconnected(const std::string& name, std::exception_ptr error) {
    if (error) {
        log_.error("reconnect failed: %{public}s", describeError(error));
    } else {
        log_.info("reloaded %{public}s after settings change", name);
    }
}

void DomainReconciler::remountAll() {
    // Removing every domain drops its local copies; with an accounts file that cannot be read
    // nothing would be registered again, so the marker then only reconciles.
    const auto loaded = AccountStore::loadResult(container_);
    // Only a trusted load may remove domains here; otherwise this is a plain reconciliation.
    if (!loaded.isAuthoritative()) {
        log_.error("remount skipped: the accounts file cannot be trusted");
        applyDomains();
        return;
    }
    // A failed listing removes nothing and applies the domains as an empty one would.
    service_.getDomains(onMainQueue([](DomainReconciler& self, std::vector<fp::Domain> domains,
                                       std::exception_ptr) { self.removeEveryDomain(domains); }));
}

void DomainReconciler::removeEveryDomain(const std::vector<fp::Domain>& domains) {
    // With nothing to remove, no completion would ever fire, so the reconciliation runs directly.
    if (domains.empty()) {
        applyDomains();
        return;
    }
    // The counter is shared by all removal completions. With 3 domains it goes 3, 2, 1, 0, and
    // applyDomains() runs once, at 0. Removal errors are ignored, so a failed removal still
    // counts.
    auto remaining = std::make_shared<std::size_t>(domains.size());
    for (const auto& domain : domains) {
        service_.remove(domain.identifier,
                        onMainQueue([remaining](DomainReconciler& self, std::exception_ptr) {
                            self.onRemountRemoval(remaining);
                        }));
    }
}

void DomainReconciler::onRemountRemoval(const std::shared_ptr<std::size_t>& remaining) {
    if (--*remaining == 0) {
        applyDomains();
    }
}

}  // namespace corvane::app
