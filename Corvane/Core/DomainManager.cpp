#include "Corvane/Core/DomainManager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "Corvane/Core/AccountImport.hpp"
#include "Corvane/Core/AccountValidation.hpp"
#include "Platform/ContainerLayout.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "SharedModels/KeychainStore.hpp"

namespace corvane::app {

std::shared_ptr<DomainManager> DomainManager::create(Dependencies dependencies) {
    auto reconciler = DomainReconciler::create(
        {dependencies.queue, dependencies.service, dependencies.container});
    return std::shared_ptr<DomainManager>(
        new DomainManager(std::move(dependencies), std::move(reconciler)));
}

DomainManager::DomainManager(Dependencies dependencies,
                             std::shared_ptr<DomainReconciler> reconciler)
    : changed(reconciler->changed),
      queue_(dependencies.queue),
      service_(dependencies.service),
      secrets_(dependencies.secrets),
      container_(std::move(dependencies.container)),
      log_(std::string(CorvaneConstants::subsystem), "DomainManager"),
      reconciler_(std::move(reconciler)) {}

void DomainManager::checkDisplayName(const AccountConfig& account,
                                     const std::vector<AccountConfig>& stored) {
    // The display name names the domain's mount folder; the file provider daemon refuses one it
    // cannot make a folder of, or one another domain has, and the account would then be stored
    // but never mounted. Refused here, the form keeps the values and says why.
    const std::string& name = account.displayName;
    if (auto problem = displayNameProblem(name)) {
        throw AccountNameError(*problem);
    }
    for (const auto& other : stored) {
        if (other.id != account.id && other.displayName == name) {
            throw AccountNameError("Another account is already called \"" + name + "\".");
        }
    }
}

std::vector<AccountConfig> DomainManager::loadForWriting() {
    auto loaded = AccountStore::loadResult(container_);
    if (auto message = untrustedAccountsMessage(container_, loaded)) {
        log_.error("accounts file not trusted, change refused: %{public}s", *message);
        reconciler_->setStatus(*message);
        throw AccountsFileError(*message);
    }
    return std::move(loaded.accounts);
}

void DomainManager::saveAccount(const AccountConfig& account,
                                const std::optional<std::string>& secret) {
    auto list = loadForWriting();
    checkDisplayName(account, list);
    // Before the store, whose reconciliation shows the status line anew.
    reconciler_->holdStatus(std::nullopt);
    store(std::move(list), account, secret);
}

void DomainManager::updateAccount(const AccountConfig& account,
                                  const std::optional<std::string>& secret) {
    auto list = loadForWriting();
    const bool listed = std::any_of(list.begin(), list.end(), [&](const AccountConfig& stored) {
        return stored.id == account.id;
    });
    if (!listed) {
        log_.error("save of account %{public}s refused: no longer in the accounts file",
                   account.id.string());
        throw AccountGoneError(std::string(kAccountGoneMessage));
    }
    checkDisplayName(account, list);
    reconciler_->holdStatus(std::nullopt);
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
    reconciler_->applyDomains();
    // A new account's domain is only being registered: it has nothing running to disconnect,
    // and its process starts with the stored settings anyway.
    if (replaced) {
        reconciler_->restartDomain(account);
    }
}

void DomainManager::deleteAccount(const AccountConfig& account) {
    auto list = loadForWriting();
    reconciler_->holdStatus(std::nullopt);
    std::vector<AccountConfig> kept;
    for (auto& stored : list) {
        if (stored.id != account.id) {
            kept.push_back(std::move(stored));
        }
    }
    AccountStore::save(container_, kept);
    KeychainStore::deleteSecret(secrets_, container_, account.id);
    removeFallbackSecretFile(account);
    reconciler_->applyDomains();
}

void DomainManager::pendingChanges(const AccountConfig& account,
                                   std::function<void(host::PendingChanges)> answered) {
    auto& queue = queue_;
    service_.pendingChanges(
        domainFor(account).identifier, [&queue, answered = std::move(answered)](
                                           host::PendingChanges changes, std::exception_ptr error) {
            if (error) {
                changes = {std::nullopt, describeError(error)};
                try {
                    std::rethrow_exception(error);
                } catch (const fp::FileProviderError& e) {
                    if (e.code() == fp::FileProviderErrorCode::providerNotFound) {
                        changes = {0, {}};  // no domain, so no replica holding anything
                    }
                } catch (...) {
                }
            }
            queue.post([answered, changes = std::move(changes)] { answered(changes); });
        });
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

void DomainManager::importPendingAccount() {
    const auto file = platform::ContainerLayout(container_).importAccountFile();
    const auto text = readImportFile(file, log_, ::geteuid());
    if (!text) {
        return;
    }
    const auto decoded = decodeImportFile(*text);
    if (!decoded) {
        // Read again at every start it would be refused again: set aside and shown instead.
        log_.error("import-account.json is not valid account JSON");
        setRefusedImportAside(
            file, std::string(kImportFailedPrefix) + "import-account.json is not valid JSON.");
        return;
    }
    // Every record would be refused, and the file, with its secrets, is all that holds them.
    if (auto message = untrustedAccountsMessage(container_, AccountStore::loadResult(container_))) {
        log_.error("import-account.json is kept for a later start: %{public}s", *message);
        reconciler_->setStatus(std::string(kImportFailedPrefix) + *message);
        return;
    }
    // Why each record was refused, in file order; a failed save names the record's place when
    // the file holds more than one.
    std::vector<std::pair<std::size_t, std::string>> reasons;
    std::vector<std::pair<std::size_t, std::string>> keptSources;
    for (std::size_t i = 0; i < decoded->refused.size(); ++i) {
        log_.error("account import failed: %{public}s", decoded->refused[i]);
        reasons.emplace_back(decoded->refusedNumbers[i], decoded->refused[i]);
        keptSources.emplace_back(decoded->refusedNumbers[i], decoded->refusedSources[i]);
    }
    std::size_t imported = 0;
    for (const auto& record : decoded->records) {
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
            ++imported;
        } catch (const std::exception& e) {
            log_.error("account import failed: %{public}s", std::string(e.what()));
            reasons.emplace_back(record.number, decoded->total > 1
                                                    ? "record " + std::to_string(record.number) +
                                                          " of " + std::to_string(decoded->total) +
                                                          " is refused: " + e.what()
                                                    : std::string(e.what()));
            keptSources.emplace_back(record.number, record.source);
        }
    }
    if (reasons.empty()) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return;
    }
    std::sort(reasons.begin(), reasons.end());
    std::sort(keptSources.begin(), keptSources.end());
    std::string failure;
    if (imported == 0) {
        failure = std::string(kImportFailedPrefix);
    } else {
        failure = std::string(kImportIncompletePrefix) + std::to_string(imported) + " of " +
                  std::to_string(decoded->total) +
                  (decoded->total == 1 ? " account" : " accounts") + " imported; ";
    }
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        failure += (i == 0 ? "" : " ") + reasons[i].second;
    }
    std::optional<std::string> keptText;
    if (imported > 0) {
        // The imported records' secrets are in the keychain now: only the refused ones stay.
        std::vector<std::string> sources;
        for (const auto& [place, source] : keptSources) {
            sources.push_back(source);
        }
        keptText = importFileOf(sources);
    }
    setRefusedImportAside(file, failure, keptText);
}

void DomainManager::dismissImportMessage() {
    const auto& message = statusMessage();
    if (!message || !(message->starts_with(kImportFailedPrefix) ||
                      message->starts_with(kImportIncompletePrefix))) {
        return;
    }
    reconciler_->holdStatus(std::nullopt);
    // What the last reconciliation would have said; the list it had may not be loaded yet.
    const bool none = AccountStore::load(container_).empty();
    reconciler_->setStatus(none ? std::optional(std::string(kNoAccountsMessage)) : std::nullopt);
}

void DomainManager::setRefusedImportAside(const std::filesystem::path& file, std::string failure,
                                          const std::optional<std::string>& keptText) {
    // The file may hold the only copy of a refused record's secret: it is kept, under a name
    // the next start does not import again, and the failure stays shown.
    if (const auto kept = keepRefusedImportFile(file, keptText)) {
        log_.error("import-account.json is kept as %{public}s", kept->string());
        failure += keptText ? " The refused records are kept as " + kept->string() + "."
                            : " The import file is kept as " + kept->string() + ".";
    } else {
        log_.error("import-account.json could not be set aside; it stays in place");
    }
    reconciler_->holdStatus(failure);
    reconciler_->setStatus(failure);
}

std::optional<std::filesystem::path> DomainManager::keepRefusedImportFile(
    const std::filesystem::path& file, const std::optional<std::string>& keptText) {
    constexpr int kMaxKeptFiles = 20;
    for (int number = 1; number <= kMaxKeptFiles; ++number) {
        auto kept = file;
        kept += number == 1 ? ".failed" : ".failed." + std::to_string(number);
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::symlink_status(kept, error))) {
            continue;
        }
        if (keptText) {
            try {
                platform::writeFileAtomically(kept, *keptText, 0600);
            } catch (const std::exception&) {
                return std::nullopt;
            }
            std::filesystem::remove(file, error);
            return kept;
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
