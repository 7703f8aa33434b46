// Adds an account to Corvane's shared folder (the accounts file, and the secret in the Secret
// Service or its fallback file) and counts the accounts there: what scripts/run needs for its
// demo account, and how a real account is added until the application's settings exist.
// The secret is read from standard input, never from the command line, where other users of the
// machine could see it.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "Platform/LibsecretBackend.hpp"
#include "Platform/SharedContainer.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "SharedModels/ProviderFlavor.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Usage:\n"
    "  corvane-account count\n"
    "      Prints how many accounts the accounts file holds. Exit status 2 when the file\n"
    "      exists but cannot be read.\n"
    "  corvane-account add --display-name NAME --endpoint URL --bucket BUCKET\n"
    "      --access-key KEY [--region REGION] [--prefix PREFIX] [--path-style]\n"
    "      [--flavor aws|r2|b2|minio|other] < secret\n"
    "      Adds an account; the secret access key is the first line of standard input.\n"
    "      Prints the new account's id. Run scripts/run afterwards to mount it.\n";

// A damaged accounts file counts as unreadable, not as empty: nothing may be added over it.
int count(const fs::path& container) {
    const auto loaded = AccountStore::loadResult(container);
    if (!loaded.isAuthoritative()) {
        std::fprintf(stderr, "corvane-account: the accounts file cannot be read.\n");
        return 2;
    }
    std::printf("%zu\n", loaded.accounts.size());
    return 0;
}

int add(int argc, char** argv, const fs::path& container) {
    std::map<std::string, std::string> options;
    bool pathStyle = false;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--path-style") {
            pathStyle = true;
        } else if (word.rfind("--", 0) == 0 && i + 1 < argc) {
            options[word.substr(2)] = argv[++i];
        } else {
            std::fputs(kUsage, stderr);
            return 64;
        }
    }
    for (const char* required : {"display-name", "endpoint", "bucket", "access-key"}) {
        if (options[required].empty()) {
            std::fprintf(stderr, "corvane-account: --%s is required.\n\n%s", required, kUsage);
            return 64;
        }
    }
    std::optional<ProviderFlavor> flavor;
    if (!options["flavor"].empty()) {
        for (const auto candidate : ProviderFlavors::allCases) {
            if (rawValue(candidate) == options["flavor"]) {
                flavor = candidate;
            }
        }
        if (!flavor) {
            std::fprintf(stderr, "corvane-account: unknown --flavor.\n");
            return 64;
        }
    }
    std::string secret;
    std::getline(std::cin, secret);
    if (!secret.empty() && secret.back() == '\r') {
        secret.pop_back();
    }
    if (secret.empty()) {
        std::fprintf(stderr, "corvane-account: the secret access key (standard input) is empty.\n");
        return 64;
    }

    const auto loaded = AccountStore::loadResult(container);
    if (!loaded.isAuthoritative()) {
        std::fprintf(stderr,
                     "corvane-account: the accounts file cannot be read; nothing was changed.\n");
        return 2;
    }
    for (const auto& existing : loaded.accounts) {
        if (existing.displayName == options["display-name"]) {
            std::fprintf(stderr, "corvane-account: an account is already called \"%s\".\n",
                         options["display-name"].c_str());
            return 1;
        }
    }
    AccountConfig account;
    account.id = platform::Uuid::random();
    account.displayName = options["display-name"];
    account.endpoint = options["endpoint"];
    account.region = options["region"].empty() ? "us-east-1" : options["region"];
    account.bucket = options["bucket"];
    account.prefix = options["prefix"];
    account.accessKeyID = options["access-key"];
    account.usePathStyle = pathStyle;
    account.flavor = flavor;

    // The secret first: an account in the file without its secret would fail to mount.
    platform::LibsecretBackend keychain;
    KeychainStore::setSecret(keychain, container, secret, account.id);
    auto accounts = loaded.accounts;
    accounts.push_back(account);
    try {
        AccountStore::save(container, accounts);
    } catch (...) {
        KeychainStore::deleteSecret(keychain, container, account.id);
        throw;
    }
    std::printf("%s\n", account.id.string().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 64 : 0;
    }
    try {
        const fs::path container = platform::sharedContainerPath();
        const std::string verb = argv[1];
        if (verb == "count" && argc == 2) {
            return count(container);
        }
        if (verb == "add") {
            return add(argc, argv, container);
        }
        std::fputs(kUsage, stderr);
        return 64;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvane-account: %s\n", error.what());
        return 1;
    }
}
