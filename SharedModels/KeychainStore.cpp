#include "SharedModels/KeychainStore.hpp"

#include <unistd.h>

#include "Platform/ContainerLayout.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/Logger.hpp"
#include "Platform/SharedContainer.hpp"
#include "Platform/Unicode.hpp"
#include "SharedModels/AccountConfig.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::SecStatus::missingEntitlement;
using platform::SecStatus::success;

const platform::Logger& log() {
    static const platform::Logger logger(std::string(CorvaneConstants::subsystem), "KeychainStore");
    return logger;
}

std::string describe(std::int32_t status) {
    const auto message = platform::secStatusMessage(status);
    return "Keychain error " + std::to_string(status) + ": " +
           std::string(message.value_or("unknown"));
}

void writeFallback(const fs::path& container, std::string_view data,
                   const platform::Uuid& account) {
    const platform::ContainerLayout layout(container);
    layout.createCorvaneFolder();
    // The folder is forced to 0700 on every write, so a folder that someone widened never holds
    // a new secret.
    platform::createPrivateDirectory(layout.secretsFolder());
    platform::writeFileAtomically(layout.fallbackSecretFile(account), data, 0600);
}

// The fallback file and every temporary copy of it that an interrupted write left: each holds
// the secret. Failures are ignored.
void removeFallback(const fs::path& container, const platform::Uuid& account) noexcept {
    try {
        const fs::path file = platform::ContainerLayout(container).fallbackSecretFile(account);
        ::unlink(file.c_str());
        platform::removeStaleTemporaryFiles(file);
    } catch (const std::exception&) {
        // nothing to remove where no path can be built
    }
}

}  // namespace

KeychainError::KeychainError(std::int32_t status)
    : std::runtime_error(describe(status)), status_(status) {}

namespace KeychainStore {

platform::SecretItemQuery baseQuery(const platform::Uuid& account) {
    return {std::string(AccountConfig::keychainService), account.string(),
            std::string(CorvaneConstants::keychainAccessGroup)};
}

fs::path fallbackFileURL(const fs::path& container, const platform::Uuid& account) {
    return platform::ContainerLayout(container).fallbackSecretFile(account);
}

void setSecret(platform::SecretBackend& backend, const fs::path& container, std::string_view secret,
               const platform::Uuid& account) {
    const platform::SecretItemQuery query = baseQuery(account);
    const platform::SecretLookup existing = backend.copyMatching(query, /*returnData=*/false);
    const std::int32_t status = existing.status == success
                                    ? backend.update(baseQuery(account), secret)
                                    : backend.add(query, secret);
    if (status == missingEntitlement) {
        // The designed path where no Secret Service answers: a notice, not a fault.
        log().notice("%{public}s", fallbackLogMessage);
        writeFallback(container, secret, account);
        return;
    }
    if (status != success) {
        throw KeychainError(status);
    }
    removeFallback(container, account);
}

std::string secret(platform::SecretBackend& backend, const fs::path& container,
                   const platform::Uuid& account) {
    const platform::SecretLookup lookup = backend.copyMatching(baseQuery(account), true);
    if (lookup.status == success && lookup.data && platform::isValidUtf8(*lookup.data)) {
        return *lookup.data;
    }
    try {
        std::string text = platform::readWholeFile(fallbackFileURL(container, account));
        if (platform::isValidUtf8(text)) {
            return text;
        }
    } catch (const std::exception&) {
        // no container, no file or unreadable: the keychain's status says why
    }
    throw KeychainError(lookup.status);
}

void deleteSecret(platform::SecretBackend& backend, const fs::path& container,
                  const platform::Uuid& account) noexcept {
    try {
        backend.remove(baseQuery(account));
    } catch (const std::exception&) {
        // deleting never fails
    }
    removeFallback(container, account);
}

}  // namespace KeychainStore
}  // namespace corvane
