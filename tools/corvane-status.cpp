// Shows what the shared container holds: the accounts, whether each account's secret can be
// found, and the transfer setting. Stands in for the programs that later read the container.
// A secret is only ever reported as found or missing, never shown.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "Platform/LibsecretBackend.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "SharedModels/TransferSettings.hpp"

namespace {

using namespace corvane;

// Account fields come from a file anyone with access could edit: keep control characters from
// reaching the terminal.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(byte < 0x20 || byte == 0x7F ? '?' : c);
    }
    return out;
}

const char* describe(AccountStore::AccountFileState state) {
    switch (state) {
        case AccountStore::AccountFileState::ok:
            return "ok";
        case AccountStore::AccountFileState::missing:
            return "no accounts file yet";
        case AccountStore::AccountFileState::unreadable:
            return "UNREADABLE (kept beside it as accounts.json.unreadable on the next save)";
        case AccountStore::AccountFileState::unavailable:
            return "shared folder unavailable";
    }
    return "unknown";
}

bool secretFound(platform::SecretBackend& keychain, const platform::Uuid& id) {
    try {
        KeychainStore::secret(keychain, id);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

int run(platform::SecretBackend& keychain) {
    const auto container = AccountStore::containerURL();
    std::printf("Corvane shared container: %s\n", printable(container.string()).c_str());

    const AccountStore::LoadResult accounts = AccountStore::loadResult();
    std::printf("Accounts (%zu): %s\n", accounts.accounts.size(), describe(accounts.state));
    for (const AccountConfig& account : accounts.accounts) {
        std::printf("  %s\n", printable(account.displayName).c_str());
        std::printf("    id:       %s\n", account.id.string().c_str());
        std::printf("    bucket:   %s\n", printable(account.bucket).c_str());
        std::printf("    endpoint: %s\n", printable(account.effectiveEndpoint()).c_str());
        std::printf("    secret:   %s\n", secretFound(keychain, account.id) ? "found" : "missing");
    }

    const TransferSettings settings = TransferSettingsStore::load();
    std::printf("Transfers: at most %lld upload bodies at once\n",
                static_cast<long long>(settings.maxConcurrentTransfers));
    return 0;
}

}  // namespace

int main() {
    try {
        return run(corvane::platform::LibsecretBackend::shared());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-status: %s\n", e.what());
        return 1;
    }
}
