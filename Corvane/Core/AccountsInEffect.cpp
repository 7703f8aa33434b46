/*
 * Returns the accounts file's list whenever its state is anything but unreadable or no registry is
 * given. Otherwise it returns one bare account per registered domain whose identifier is an
 * account id, flagged fromDomains, and an empty registry then gives an empty list.
 */
#include "Corvane/Core/AccountsInEffect.hpp"

#include "SharedModels/AccountStore.hpp"

namespace corvane::app {

AccountsInEffect accountsInEffect(const std::filesystem::path& container,
                                  const RegisteredDomains& registered) {
    auto loaded = AccountStore::loadResult(container);
    if (loaded.state != AccountStore::AccountFileState::unreadable || !registered) {
        return {std::move(loaded.accounts), false};
    }
    AccountsInEffect result{{}, true};
    for (const auto& domain : registered()) {
        // Domains are registered under the upper-case text of their account's id.
        const auto id = platform::Uuid::parse(domain.identifier);
        // The parse must round-trip exactly: an identifier that parses but differs from the id's
        // own string() text is skipped.
        if (!id || id->string() != domain.identifier) {
            continue;
        }
        AccountConfig account;
        account.id = *id;
        account.displayName = domain.displayName;
        result.accounts.push_back(std::move(account));
    }
    return result;
}

}  // namespace corvane::app
