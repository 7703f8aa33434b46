#include "SharedModels/KeychainStore.hpp"

#include <unistd.h>

#include "Platform/FileIO.hpp"
#include "Platform/LibsecretBackend.hpp"
#include "Platform/Logger.hpp"
#include "Platform/SharedContainer.hpp"
#include "Platform/Unicode.hpp"
#include "SharedModels/AccountConfig.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::SecStatus::missingEntitlement;
using platform::SecStatus::success;

constexpr std::string_view kSecretsFolder = "secrets";

const platform::Logger& log() {
    static const platform::Logger logger(std::string(CorvaneConstants::subsystem), "KeychainStore");
    return logger;
}

std::string describe(std::int32_t status) {
    const auto message = platform::secStatusMessage(status);
    return "Keychain error " + std::to_string(status) + ": " +
           std::string(message.value_or("unknown"));
}

void writeFallback(std::string_view data, const platform::Uuid& account) {
    // The folder is forced to 0700 on every write, so a folder that someone widened never holds
    // a new secret.
    const fs::path folder = AccountStore::corvaneFolderURL() / kSecretsFolder;
    platform::createDirectoryWithMode(folder, 0700);
    platform::writeFileAtomically(folder / account.string(), data, 0600);
}

}  // namespace

KeychainError::KeychainError(std::int32_t status)
    : std::runtime_error(describe(status)), status_(status) {}

namespace KeychainStore {

platform::SecretItemQuery baseQuery(const platform::Uuid& account) {
    return {std::string(AccountConfig::keychainService), account.string(),
            std::string(CorvaneConstants::keychainAccessGroup)};
}

fs::path fallbackFileURL(const platform::Uuid& account) {
    return AccountStore::containerURL() / AccountStore::folderName / kSecretsFolder /
           account.string();
}

void setSecret(platform::SecretBackend& backend, std::string_view secret,
               const platform::Uuid& account) {
    const platform::SecretItemQuery query = baseQuery(account);
    const platform::SecretLookup existing = backend.copyMatching(query, /*returnData=*/false);
    const std::int32_t status = existing.status == success
                                    ? backend.update(baseQuery(account), secret)
                                    : backend.add(query, secret);
    if (status == missingEntitlement) {
        log().error("%{public}s", fallbackLogMessage);
        writeFallback(secret, account);
        return;
    }
    if (status != success) {
        throw KeychainError(status);
    }
    try {
        ::unlink(fallbackFileURL(account).c_str());
    } catch (const std::exception&) {
        // no container: there is no file to remove either
    }
}

std::string secret(platform::SecretBackend& backend, const platform::Uuid& account) {
    const platform::SecretLookup lookup = backend.copyMatching(baseQuery(account), true);
    if (lookup.status == success && lookup.data && platform::isValidUtf8(*lookup.data)) {
        return *lookup.data;
    }
    try {
        std::string text = platform::readWholeFile(fallbackFileURL(account));
        if (platform::isValidUtf8(text)) {
            return text;
        }
    } catch (const std::exception&) {
        // no container, no file or unreadable: the keychain's status says why
    }
    throw KeychainError(lookup.status);
}

void deleteSecret(platform::SecretBackend& backend, const platform::Uuid& account) noexcept {
    try {
        backend.remove(baseQuery(account));
    } catch (const std::exception&) {
        // deleting never fails
    }
    try {
        ::unlink(fallbackFileURL(account).c_str());
    } catch (const std::exception&) {
        // no container
    }
}

void setSecret(std::string_view secret, const platform::Uuid& account) {
    setSecret(platform::LibsecretBackend::shared(), secret, account);
}

std::string secret(const platform::Uuid& account) {
    return secret(platform::LibsecretBackend::shared(), account);
}

void deleteSecret(const platform::Uuid& account) noexcept {
    deleteSecret(platform::LibsecretBackend::shared(), account);
}

}  // namespace KeychainStore
}  // namespace corvane
