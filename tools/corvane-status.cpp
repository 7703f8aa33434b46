// Shows what the shared container holds: the accounts, whether each account's secret can be
// found, and the transfer setting. Stands in for the programs that later read the container.
// A secret is only ever reported as found or missing, never shown, and endpoints are shown
// without any user name or password typed into them.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/ContainerLayout.hpp"
#include "Platform/LibsecretBackend.hpp"
#include "Platform/Redaction.hpp"
#include "Platform/SharedContainer.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "SharedModels/TransferSettings.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// Takes the stream as a parameter so the same text serves both --help, printed to stdout with exit
// 0, and a bad argument, printed to stderr with exit 2.
void printUsage(FILE* to) {
    std::fprintf(to,
                 "Usage: corvane-status [--help]\n\n"
                 "Shows what Corvane's shared folder holds: the accounts, whether each account's "
                 "secret access\nkey is found (never the key itself), and the transfer setting. "
                 "It only reads: at most it\ncreates the empty shared folder when there is "
                 "none.\n\n"
                 "The shared folder is $XDG_DATA_HOME/%s\n"
                 "($HOME/.local/share/... when XDG_DATA_HOME is not set).\n",
                 std::string(platform::kAppGroupIdentifier).c_str());
}

// Account fields come from a file anyone with access could edit: keep control characters from
// reaching the terminal.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Only C0 controls and DEL become '?', so a tab or an escape byte is neutralised, while
        // bytes from 0x80 up pass through and UTF-8 names stay intact.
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
    // Reached only when the state holds a value outside the four listed enumerators, so the caller
    // always gets a printable string.
    return "unknown";
}

// Reports presence without exposing the key: the returned secret is discarded at once and never
// reaches output.
bool secretFound(platform::SecretBackend& keychain, const fs::path& container,
                 const platform::Uuid& id) {
    try {
        // Any std::exception counts as missing, so a backend failure and a truly absent key print
        // the same word.
        KeychainStore::secret(keychain, container, id);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// What a new user needs when there is nothing to show: where the file goes and what to do.
void printFirstSteps(const platform::ContainerLayout& layout) {
    std::printf(
        "\nNo accounts yet. Corvane reads its accounts from\n  %s\n"
        "Accounts are added in the Corvane application's settings, which this build does not\n"
        "have yet. Until then the file can be written by hand: a JSON array of objects with the\n"
        "keys \"id\" (a UUID), \"displayName\", \"endpoint\", \"region\", \"bucket\", \"prefix\",\n"
        "\"accessKeyID\" and \"usePathStyle\" (true or false). The secret access key never goes\n"
        "into that file: the application keeps it in the Secret Service, or, where none runs, in\n"
        "  %s\n"
        "(mode 0600). Run this again to check what was read.\n",
        printable(layout.accountsFile().string()).c_str(),
        printable((layout.secretsFolder() / "<account id>").string()).c_str());
}

int run(platform::SecretBackend& keychain, const fs::path& container) {
    const platform::ContainerLayout layout(container);
    // The path comes from the environment, so it goes through printable like the account fields.
    std::printf("Corvane shared container: %s\n", printable(container.string()).c_str());

    // The state is read alongside the list so an empty list can be told apart as missing,
    // unreadable or unavailable.
    const AccountStore::LoadResult accounts = AccountStore::loadResult(container);
    std::printf("Accounts (%zu): %s\n", accounts.accounts.size(), describe(accounts.state));
    if (accounts.state == AccountStore::AccountFileState::unreadable) {
        std::printf("  The file %s cannot be read as an account list; fix it, or move it away.\n",
                    printable(layout.accountsFile().string()).c_str());
    }
    for (const AccountConfig& account : accounts.accounts) {
        std::printf("  %s\n", printable(account.displayName).c_str());
        std::printf("    id:       %s\n", account.id.string().c_str());
        std::printf("    bucket:   %s\n", printable(account.bucket).c_str());
        // The endpoint is redacted before the control-character filter, so credentials typed into
        // it never reach the terminal.
        std::printf("    endpoint: %s\n",
                    printable(platform::redactedEndpoint(account.effectiveEndpoint())).c_str());
        std::printf("    secret:   %s\n",
                    secretFound(keychain, container, account.id) ? "found" : "missing");
    }

    const TransferSettings settings = TransferSettingsStore::load(container);
    // The cast to long long keeps %lld correct whatever integer type maxConcurrentTransfers has.
    std::printf("Transfers: at most %lld upload bodies at once\n",
                static_cast<long long>(settings.maxConcurrentTransfers));

    // An unreadable file already got its own fix-it line above, so first steps appear only for
    // empty lists from the ok, missing or unavailable states.
    if (accounts.accounts.empty() && accounts.state != AccountStore::AccountFileState::unreadable) {
        printFirstSteps(layout);
    }
    // Reaching the end always means success; failures arrive as exceptions and become exit 1 in
    // main.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The first argument decides the outcome: "--help extra" prints help, while "extra --help"
    // stops at the unknown argument with exit 2.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printUsage(stdout);
            return 0;
        }
        std::fprintf(stderr, "corvane-status: unknown argument \"%s\"\n\n",
                     printable(argv[i]).c_str());
        printUsage(stderr);
        return 2;
    }
    try {
        // The one place that reads the environment: everything below is handed the container.
        const fs::path container = platform::sharedContainerPath();
        // Built only after the path resolves, so a failure in sharedContainerPath exits before any
        // secret backend exists.
        platform::LibsecretBackend keychain;
        return run(keychain, container);
    } catch (const std::exception& e) {
        // Exceptions from path lookup, backend setup or run all end here with their message and
        // exit code 1.
        std::fprintf(stderr, "corvane-status: %s\n", e.what());
        return 1;
    }
}
