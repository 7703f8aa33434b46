#include "Corvane/Core/DomainManager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "Corvane/Core/AccountImport.hpp"
#include "Platform/ContainerLayout.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "SharedModels/KeychainStore.hpp"

namespace corvane::app {

std::shared_ptr<DomainManager> DomainManager::create(Dependencies dependencies) {
    return std::shared_ptr<DomainManager>(new DomainManager(std::move(dependencies)));
}

DomainManager::DomainManager(Dependencies dependencies)
    : queue_(dependencies.queue),
      service_(dependencies.service),
      secrets_(dependencies.secrets),
      container_(std::move(dependencies.container)),
      log_(std::string(CorvaneConstants::subsystem), "DomainManager") {}

fp::Domain DomainManager::domainFor(const AccountConfig& account) {
    return fp::Domain{account.id.string(), account.displayName};
}

void DomainManager::checkDisplayName(const AccountConfig& account,
                                     const std::vector<AccountConfig>& stored) {
    // The display name names the domain's mount folder; the file provider daemon refuses one it
    // cannot make a folder of, or one another domain has, and the account would then be stored
    // but never mounted. Refused here, the form keeps the values and says why.
    const std::string& name = account.displayName;
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    if (name.empty() || control || name.find('/') != std::string::npos ||
        name.size() > kMaxDisplayNameBytes) {
        throw AccountNameError(std::string(kBadDisplayNameMessage));
    }
    for (const auto& other : stored) {
        if (other.id != account.id && other.displayName == name) {
            throw AccountNameError("Another account is already called \"" + name + "\".");
        }
    }
}

void DomainManager::setAccounts(std::vector<AccountConfig> accounts) {
    accounts_ = std::move(accounts);
    changed.emit();
}

void DomainManager::setStatus(std::optional<std::string> message) {
    statusMessage_ = std::move(message);
    changed.emit();
}

std::optional<std::string> DomainManager::untrustedListMessage(
    const AccountStore::LoadResult& loaded) const {
    const auto file = platform::ContainerLayout(container_).accountsFile();
    switch (loaded.state) {
        case AccountStore::AccountFileState::ok:
        case AccountStore::AccountFileState::missing:
            return std::nullopt;
        case AccountStore::AccountFileState::unreadable:
            return "The accounts file is damaged and cannot be read: " + file.string() +
                   ". Accounts cannot be changed until it is repaired or removed.";
        case AccountStore::AccountFileState::unavailable:
            return "The accounts folder is unavailable: " + file.parent_path().string();
    }
    return std::nullopt;
}

std::vector<AccountConfig> DomainManager::loadForWriting() {
    auto loaded = AccountStore::loadResult(container_);
    if (auto message = untrustedListMessage(loaded)) {
        log_.error("accounts file not trusted, change refused: %{public}s", *message);
        setStatus(*message);
        throw AccountsFileError(*message);
    }
    return std::move(loaded.accounts);
}

void DomainManager::applyDomains() {
    auto loaded = AccountStore::loadResult(container_);
    auto damaged = untrustedListMessage(loaded);
    if (damaged) {
        log_.error("%{public}s; registered domains are left as they are", *damaged);
        setStatus(*damaged);
    }
    setAccounts(std::move(loaded.accounts));

    // A hand-edited file may name one id twice: the first entry wins, as everywhere else.
    std::vector<AccountConfig> wanted;
    std::set<std::string> seen;
    for (const auto& account : accounts_) {
        if (seen.insert(account.id.string()).second) {
            wanted.push_back(account);
        }
    }

    std::weak_ptr<DomainManager> weak = weak_from_this();
    MainQueue& queue = queue_;
    service_.getDomains([weak, &queue, wanted = std::move(wanted), damaged](
                            std::vector<fp::Domain> domains, std::exception_ptr error) mutable {
        queue.post([weak, wanted = std::move(wanted), damaged = std::move(damaged),
                    domains = std::move(domains), error] {
            if (auto self = weak.lock()) {
                self->reconcile(domains, error, wanted, !damaged.has_value());
                if (damaged && !error) {
                    self->setStatus(*damaged);
                }
            }
        });
    });
}

void DomainManager::reconcile(std::vector<fp::Domain> registered, std::exception_ptr error,
                              const std::vector<AccountConfig>& wanted, bool removeStale) {
    if (error) {
        const auto description = describeError(error);
        log_.error("getDomains failed: %{public}s", description);
        setStatus(description);
        return;
    }

    registered_ = registered;
    std::set<std::string> wantedIds;
    for (const auto& account : wanted) {
        wantedIds.insert(account.id.string());
    }
    std::set<std::string> removed;
    for (const auto& domain : registered) {
        // The identifier is compared exactly: a lower-case form of an account's id is a
        // domain of its own, never the account's.
        if (!removeStale || wantedIds.count(domain.identifier) != 0 ||
            !removed.insert(domain.identifier).second) {
            continue;
        }
        const platform::Logger& log = log_;
        service_.remove(domain.identifier, [log, identifier =
                                                     domain.identifier](std::exception_ptr error) {
            if (error) {
                log.error("remove %{public}s failed: %{public}s", identifier, describeError(error));
            } else {
                log.info("removed stale domain %{public}s", identifier);
            }
        });
    }

    std::weak_ptr<DomainManager> weak = weak_from_this();
    MainQueue& queue = queue_;
    for (const auto& account : wanted) {
        service_.add(domainFor(account), [weak, &queue,
                                          name = account.displayName](std::exception_ptr error) {
            queue.post([weak, name, error] {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                if (error) {
                    const auto description = describeError(error);
                    self->log_.error("add %{public}s failed: %{public}s", name, description);
                    self->setStatus(std::string(kMountFailedPrefix) + description);
                } else {
                    self->log_.info("domain up: %{public}s", name);
                }
            });
        });
    }

    if (importFailure_) {
        setStatus(*importFailure_);
    } else if (wanted.empty()) {
        setStatus(std::string(kNoAccountsMessage));
    } else {
        setStatus(std::nullopt);
    }
}

void DomainManager::saveAccount(const AccountConfig& account,
                                const std::optional<std::string>& secret) {
    auto list = loadForWriting();
    checkDisplayName(account, list);
    // Before the store, whose reconciliation shows the status line anew.
    importFailure_.reset();
    store(std::move(list), account, secret);
}

void DomainManager::store(std::vector<AccountConfig> list, const AccountConfig& account,
                          const std::optional<std::string>& secret) {
    bool replaced = false;
    for (auto& stored : list) {
        if (stored.id == account.id) {
            stored = account;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        list.push_back(account);
    }
    AccountStore::save(container_, list);
    if (secret && !secret->empty()) {
        KeychainStore::setSecret(secrets_, container_, *secret, account.id);
    }
    applyDomains();
    reloadExtension(account);
}

void DomainManager::reloadExtension(const AccountConfig& account) {
    std::weak_ptr<DomainManager> weak = weak_from_this();
    MainQueue& queue = queue_;
    const auto identifier = account.id.string();
    service_.disconnect(
        identifier, std::string(kUpdatingReason),
        [weak, &queue, identifier, name = account.displayName](std::exception_ptr error) {
            queue.post([weak, &queue, identifier, name, error] {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                if (error) {
                    self->log_.error("disconnect failed: %{public}s", describeError(error));
                    return;
                }
                self->service_.reconnect(identifier, [weak, &queue,
                                                      name](std::exception_ptr error) {
                    queue.post([weak, name, error] {
                        auto self = weak.lock();
                        if (!self) {
                            return;
                        }
                        if (error) {
                            self->log_.error("reconnect failed: %{public}s", describeError(error));
                        } else {
                            self->log_.info("reloaded %{public}s after settings change", name);
                        }
                    });
                });
            });
        });
}

void DomainManager::deleteAccount(const AccountConfig& account) {
    auto list = loadForWriting();
    importFailure_.reset();
    std::vector<AccountConfig> kept;
    for (auto& stored : list) {
        if (stored.id != account.id) {
            kept.push_back(std::move(stored));
        }
    }
    AccountStore::save(container_, kept);
    KeychainStore::deleteSecret(secrets_, container_, account.id);
    removeFallbackSecretFile(account);
    applyDomains();
}

void DomainManager::removeFallbackSecretFile(const AccountConfig& account) {
    // deleteSecret() ignores its failures; a secret left behind on disk must at least be told.
    const auto file = KeychainStore::fallbackFileURL(container_, account.id);
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
        return;
    }
    if (std::filesystem::remove(file, error) && !error) {
        return;
    }
    log_.error("the secret file of deleted account %{public}s could not be removed: %{public}s",
               account.id.string(), error ? error.message() : std::string("still present"));
}

bool DomainManager::consumeForceRemountMarker() {
    const auto marker = platform::ContainerLayout(container_).forceRemountMarker();
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(marker, error))) {
        return false;
    }
    std::filesystem::remove_all(marker, error);  // seen for this start even when it stays
    return true;
}

void DomainManager::remountAll() {
    // Removing every domain drops its local copies; with an accounts file that cannot be read
    // nothing would be registered again, so the marker then only reconciles.
    const auto loaded = AccountStore::loadResult(container_);
    if (!loaded.isAuthoritative()) {
        log_.error("remount skipped: the accounts file cannot be trusted");
        applyDomains();
        return;
    }
    std::weak_ptr<DomainManager> weak = weak_from_this();
    MainQueue& queue = queue_;
    service_.getDomains([weak, &queue](std::vector<fp::Domain> domains, std::exception_ptr) {
        queue.post([weak, &queue, domains = std::move(domains)] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            if (domains.empty()) {
                self->applyDomains();
                return;
            }
            auto remaining = std::make_shared<std::size_t>(domains.size());
            for (const auto& domain : domains) {
                self->service_.remove(domain.identifier,
                                      [weak, &queue, remaining](std::exception_ptr) {
                                          queue.post([weak, remaining] {
                                              if (--*remaining != 0) {
                                                  return;
                                              }
                                              if (auto self = weak.lock()) {
                                                  self->applyDomains();
                                              }
                                          });
                                      });
            }
        });
    });
}

void DomainManager::importPendingAccount() {
    const auto file = platform::ContainerLayout(container_).importAccountFile();
    const auto text = readImportFile(file, log_, ::geteuid());
    if (!text) {
        return;
    }
    const auto records = decodeImportFile(*text);
    if (!records) {
        log_.error("import-account.json is not valid account JSON");
        return;
    }
    // Every record would be refused, and the file, with its secrets, is all that holds them.
    if (auto message = untrustedListMessage(AccountStore::loadResult(container_))) {
        log_.error("import-account.json is kept for a later start: %{public}s", *message);
        setStatus(std::string(kImportFailedPrefix) + *message);
        return;
    }
    std::optional<std::string> failure;
    for (const auto& record : *records) {
        std::optional<platform::Uuid> id;
        for (const auto& stored : AccountStore::load(container_)) {
            if (importMatches(stored, record)) {
                id = stored.id;
                break;
            }
        }
        const auto account = importedAccount(record, id.value_or(platform::Uuid::random()));
        try {
            if (account.cacheCapMB &&
                (*account.cacheCapMB < 0 || *account.cacheCapMB > EditorState::kMaxCacheCapMB)) {
                throw std::invalid_argument(std::string(EditorState::kCacheCapMessage));
            }
            // Not refused for its name as the form's save is: the file goes once read.
            store(loadForWriting(), account, record.secretAccessKey);
            log_.info("imported account %{public}s", account.displayName);
        } catch (const std::exception& e) {
            log_.error("account import failed: %{public}s", std::string(e.what()));
            failure = std::string(kImportFailedPrefix) + e.what();
            setStatus(*failure);
        }
    }
    if (!failure) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return;
    }
    // The file may hold the only copy of a refused record's secret: it is kept, under a name
    // the next start does not import again, and the failure stays shown.
    if (const auto kept = keepRefusedImportFile(file)) {
        log_.error("import-account.json is kept as %{public}s", kept->string());
        *failure += " The import file is kept as " + kept->string() + ".";
    } else {
        log_.error("import-account.json could not be set aside; it stays in place");
    }
    importFailure_ = failure;
    setStatus(*failure);
}

std::optional<std::filesystem::path> DomainManager::keepRefusedImportFile(
    const std::filesystem::path& file) {
    constexpr int kMaxKeptFiles = 20;
    for (int number = 1; number <= kMaxKeptFiles; ++number) {
        auto kept = file;
        kept += number == 1 ? ".failed" : ".failed." + std::to_string(number);
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::symlink_status(kept, error))) {
            continue;
        }
        std::filesystem::rename(file, kept, error);
        if (error) {
            return std::nullopt;
        }
        ::chmod(kept.c_str(), 0600);
        return kept;
    }
    return std::nullopt;
}

}  // namespace corvane::app
