// Adds, counts, lists and removes the accounts in Corvane's shared folder (the accounts file, and
// each secret in the Secret Service or its fallback file): what scripts/run needs for its demo
// account, and how accounts are managed on a machine without a desktop.
// The secret is read from standard input, never from the command line, where other users of the
// machine could see it.
//
// Input that is not understood is refused whole, with nothing saved: an option mistyped and
// dropped would store an account that mounts something else than was meant (a whole bucket
// instead of a prefix). An account is held to the checks of the application's "Save & Mount".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Core/AccountValidation.hpp"
#include "Corvane/Core/ConnectionFailure.hpp"
#include "Corvane/Core/DomainManager.hpp"
#include "FileProviderHost/DomainRegistry.hpp"
#include "FileProviderHost/HostError.hpp"
#include "FileProviderHost/HostPaths.hpp"
#include "FileProviderHost/ManagerClient.hpp"
#include "FileProviderHost/MountPoint.hpp"
#include "FileProviderHost/PendingChanges.hpp"
#include "Platform/Clock.hpp"
#include "Platform/ContainerLayout.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/LibsecretBackend.hpp"
#include "Platform/Logger.hpp"
#include "Platform/SharedContainer.hpp"
#include "Platform/Unicode.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "SharedModels/ProviderFlavor.hpp"
#include "tools/AccountList.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// Exit statuses, as the usage states them.
constexpr int kFailed = 1;    // the files or the daemon failed; see the message
constexpr int kBadInput = 2;  // nothing understood was acted on; nothing was changed
constexpr int kRefused = 3;   // remove: changes not yet uploaded would be lost

constexpr const char* kUsage =
    "Usage:\n"
    "  corvane-account count\n"
    "      Prints how many accounts the accounts file holds.\n"
    "  corvane-account add --display-name NAME --endpoint URL --bucket BUCKET\n"
    "      --access-key KEY [--region REGION] [--prefix PREFIX] [--path-style]\n"
    "      [--flavor aws|r2|b2|minio|other] < secret\n"
    "      Adds an account; the secret access key is the first line of standard input.\n"
    "      The endpoint, bucket, prefix and name are checked as the application's\n"
    "      \"Save & Mount\" checks them. Prints the new account's id. Run scripts/run\n"
    "      afterwards to mount it.\n"
    "  corvane-account list\n"
    "      Prints each account with its state: whether its folder is mounted, how many\n"
    "      files wait for their upload, and the last error it met. Starts nothing.\n"
    "  corvane-account remove [--force] NAME|ID\n"
    "      Removes the account (by display name or id) from the accounts file, its secret,\n"
    "      its domain with the local copies of its files, and its list of files and\n"
    "      transfers. Refused while files of the account hold changes not yet uploaded,\n"
    "      which removing would lose, unless --force.\n"
    "Exit status: 0 done; 1 failed (see the message); 2 input not understood or refused by\n"
    "the checks, or the accounts file cannot be read (nothing changed); 3 remove refused\n"
    "(nothing changed).\n";

int badInput(const std::string& message) {
    std::fprintf(stderr, "corvane-account: %s\n\n%s", message.c_str(), kUsage);
    return kBadInput;
}

// Refuses an account: the reason, and that nothing was saved; no usage, the input was understood.
int refuse(std::string_view reason) {
    std::fprintf(stderr, "corvane-account: %.*s Nothing was saved.\n",
                 static_cast<int>(reason.size()), reason.data());
    return kBadInput;
}

// Why a value cannot be stored at all; none when every one can. The accounts file is UTF-8 JSON:
// other bytes could not even be written to it. The first byte that is not part of a UTF-8
// character is named, so that the value can be found and mended.
std::optional<std::string> invalidField(const std::map<std::string, std::string>& options) {
    for (const auto& [name, value] : options) {
        if (platform::isValidUtf8(value)) {
            continue;
        }
        std::size_t valid = 0;
        for (std::size_t length = 1; length <= value.size(); ++length) {
            if (platform::isValidUtf8(std::string_view(value).substr(0, length))) {
                valid = length;
            }
        }
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(value[valid]));
        return "--" + name + " is not UTF-8 text: byte " + std::to_string(valid + 1) + " (" + byte +
               ") does not belong to a UTF-8 character; the accounts file holds UTF-8 " +
               "text only.";
    }
    return std::nullopt;
}

// A damaged accounts file counts as unreadable, not as empty: nothing may be added over it.
int count(const fs::path& container) {
    const auto loaded = AccountStore::loadResult(container);
    if (!loaded.isAuthoritative()) {
        std::fprintf(stderr, "corvane-account: the accounts file cannot be read.\n");
        return kBadInput;
    }
    std::printf("%zu\n", loaded.accounts.size());
    return 0;
}

int add(const std::vector<std::string>& words, const fs::path& container) {
    static const std::set<std::string> kValueOptions = {
        "display-name", "endpoint", "bucket", "access-key", "region", "prefix", "flavor"};
    std::map<std::string, std::string> options;
    bool pathStyle = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--path-style") {
            pathStyle = true;
            continue;
        }
        if (word.rfind("--", 0) != 0) {
            return badInput("unexpected argument \"" + word + "\"; nothing was saved.");
        }
        const std::string name = word.substr(2);
        if (!kValueOptions.contains(name)) {
            return badInput("unknown option " + word + "; nothing was saved.");
        }
        // A value that is itself an option means the value was left out.
        if (i + 1 >= words.size() || words[i + 1].rfind("--", 0) == 0) {
            return badInput(word + " needs a value; nothing was saved.");
        }
        if (options.contains(name)) {
            return badInput(word + " is given twice; nothing was saved.");
        }
        options[name] = words[++i];
    }
    for (const char* required : {"display-name", "endpoint", "bucket", "access-key"}) {
        if (options[required].empty()) {
            return badInput(std::string("--") + required + " is required.");
        }
    }
    if (const auto problem = invalidField(options)) {
        return refuse(*problem);
    }
    std::optional<ProviderFlavor> flavor;
    if (!options["flavor"].empty()) {
        for (const auto candidate : ProviderFlavors::allCases) {
            if (rawValue(candidate) == options["flavor"]) {
                flavor = candidate;
            }
        }
        if (!flavor) {
            return badInput("unknown --flavor \"" + options["flavor"] + "\".");
        }
    }

    AccountConfig account;
    account.id = platform::Uuid::random();
    account.displayName = options["display-name"];
    account.endpoint = app::storedEndpoint(options["endpoint"]);
    account.region = options["region"].empty() ? "us-east-1" : options["region"];
    account.bucket = options["bucket"];
    account.prefix = options["prefix"];
    account.accessKeyID = options["access-key"];
    account.usePathStyle = pathStyle;
    account.flavor = flavor;

    // The application's checks, from where they live, so both refuse the same accounts in the
    // same words.
    if (const auto problem = app::accountProblem(account)) {
        return refuse(problem->message);
    }

    std::string secret;
    std::getline(std::cin, secret);
    if (!secret.empty() && secret.back() == '\r') {
        secret.pop_back();
    }
    if (secret.empty()) {
        return refuse("The secret access key (standard input) is empty.");
    }
    // A stored secret is read back only as UTF-8 text: other bytes would never authenticate.
    if (!platform::isValidUtf8(secret)) {
        return refuse("The secret access key (standard input) is not valid UTF-8 text.");
    }

    const auto loaded = AccountStore::loadResult(container);
    if (!loaded.isAuthoritative()) {
        return refuse("The accounts file cannot be read.");
    }
    for (const auto& existing : loaded.accounts) {
        if (existing.displayName == account.displayName) {
            return refuse("Another account is already called \"" + account.displayName + "\".");
        }
    }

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
    std::error_code error;
    const fs::path fallback = KeychainStore::fallbackFileURL(container, account.id);
    if (fs::exists(fallback, error)) {
        std::fprintf(stderr,
                     "corvane-account: no Secret Service (keyring) answers in this session, so "
                     "the secret access key was stored in %s, readable only by you.\n",
                     fallback.c_str());
    }
    std::printf("%s\n", account.id.string().c_str());
    return 0;
}

// The daemon of this user, when it runs; it is never started for a removal.
host::ManagerClient daemonClient(const host::HostEnvironment& environment) {
    host::ManagerClientOptions options;
    options.socketPath = host::controlSocketPath(environment);
    return host::ManagerClient(options, platform::Clock::system(), platform::Sleeper::real());
}

bool isNotAnswering(const host::HostError& error) {
    return error.code() == host::HostErrorCode::notAnswering;
}

// Whether the daemon ever kept domains here; without, nothing is made by looking.
bool hasRegistry(const fs::path& stateFolder) {
    std::error_code error;
    return fs::exists(stateFolder / "domains.json", error);
}

// How many files of the account's domain hold changes not yet uploaded: the daemon's count when
// it runs, else the replica's, counted as the daemon counts it.
host::PendingChanges pendingChanges(host::ManagerClient& daemon, bool& daemonRuns,
                                    const fs::path& stateFolder, const std::string& identifier) {
    try {
        const auto changes = daemon.pendingChanges(identifier);
        daemonRuns = true;
        return changes;
    } catch (const fp::FileProviderError& error) {
        daemonRuns = true;
        if (error.code() == fp::FileProviderErrorCode::providerNotFound) {
            return {0, {}};  // no domain, so no replica holding anything
        }
        return {std::nullopt, error.what()};
    } catch (const host::HostError& error) {
        if (!isNotAnswering(error)) {
            daemonRuns = true;
            return {std::nullopt, error.what()};
        }
    }
    daemonRuns = false;
    if (!hasRegistry(stateFolder)) {
        return {0, {}};
    }
    host::DomainRegistry registry(stateFolder);
    if (!registry.find(identifier)) {
        return {0, {}};
    }
    return host::countPendingChanges(registry.replicaFolder(identifier));
}

// Without a daemon, what its removal does: the registry entry, the replica, the empty mount
// folder. A daemon started later then has nothing of the account to mount again.
void removeDomainHere(const fs::path& stateFolder, const host::HostEnvironment& environment,
                      const std::string& identifier) {
    if (!hasRegistry(stateFolder)) {
        return;
    }
    host::DomainRegistry registry(stateFolder);
    const auto record = registry.find(identifier);
    if (!record) {
        return;
    }
    registry.remove(identifier);
    // Unregistered, the replica is only files: a folder left here is said, never served again.
    const fs::path replica = registry.replicaFolder(identifier);
    std::error_code error;
    fs::remove_all(replica, error);
    if (error) {
        throw std::runtime_error("its folder " + replica.string() + " could not be deleted (" +
                                 error.message() + "); delete it by hand");
    }
    try {
        host::removeMountPoint(
            host::mountPointFor(host::mountRoot(environment), record->displayName));
    } catch (const std::exception&) {
        // No mount root: no mount folder was made either.
    }
}

int remove(const std::vector<std::string>& words, const fs::path& container) {
    bool force = false;
    std::optional<std::string> which;
    for (const auto& word : words) {
        if (word == "--force") {
            force = true;
        } else if (word.rfind("--", 0) == 0) {
            return badInput("unknown option " + word + "; nothing was removed.");
        } else if (which) {
            return badInput("unexpected argument \"" + word + "\"; nothing was removed.");
        } else {
            which = word;
        }
    }
    if (!which) {
        return badInput("remove needs the account's display name or id.");
    }
    const auto loaded = AccountStore::loadResult(container);
    if (!loaded.isAuthoritative()) {
        std::fprintf(stderr,
                     "corvane-account: the accounts file cannot be read; nothing was removed.\n");
        return kBadInput;
    }
    const auto id = platform::Uuid::parse(*which);
    // An id names one account whatever the others are called; a name only when no id matches.
    std::optional<AccountConfig> account;
    for (const auto& stored : loaded.accounts) {
        if (id && stored.id == *id) {
            account = stored;
        }
    }
    for (const auto& stored : loaded.accounts) {
        if (!account && stored.displayName == *which) {
            account = stored;
        }
    }
    if (!account) {
        std::fprintf(stderr,
                     "corvane-account: no account is called or has the id \"%s\"; nothing was "
                     "removed.\n",
                     which->c_str());
        return kBadInput;
    }

    const auto environment = host::HostEnvironment::ofProcess();
    const fs::path stateFolder = host::daemonStateFolder(environment);
    const std::string identifier = app::DomainManager::domainFor(*account).identifier;
    auto daemon = daemonClient(environment);
    bool daemonRuns = false;
    const auto changes = pendingChanges(daemon, daemonRuns, stateFolder, identifier);
    const bool losesChanges = !changes.files || *changes.files > 0;
    if (losesChanges && !force) {
        if (!changes.files) {
            std::fprintf(stderr,
                         "corvane-account: whether files of \"%s\" hold changes not yet uploaded "
                         "could not be learned (%s); nothing was removed. --force removes it "
                         "anyway, losing any such changes.\n",
                         account->displayName.c_str(), changes.reason.c_str());
        } else {
            std::fprintf(stderr,
                         "corvane-account: %lld %s of \"%s\" %s changes not yet uploaded, which "
                         "removing would lose; nothing was removed. Wait for the upload, or "
                         "--force removes it anyway.\n",
                         static_cast<long long>(*changes.files),
                         *changes.files == 1 ? "file" : "files", account->displayName.c_str(),
                         *changes.files == 1 ? "holds" : "hold");
        }
        return kRefused;
    }

    // The accounts file first, as the application does: once the account is gone from it, no
    // start mounts it again, whatever happens to the rest.
    std::vector<AccountConfig> kept;
    for (const auto& stored : loaded.accounts) {
        if (stored.id != account->id) {
            kept.push_back(stored);
        }
    }
    AccountStore::save(container, kept);
    platform::LibsecretBackend keychain;
    KeychainStore::deleteSecret(keychain, container, account->id);

    std::string domainFailure;
    try {
        if (daemonRuns) {
            try {
                daemon.remove(identifier);
            } catch (const fp::FileProviderError& error) {
                if (error.code() != fp::FileProviderErrorCode::providerNotFound) {
                    throw;
                }
            }
        } else {
            removeDomainHere(stateFolder, environment, identifier);
        }
        // With its process ended, the account's metadata database (file names, transfer rows)
        // goes too: removed for good, nothing of it stays behind in the shared folder.
        const fs::path metadata = platform::ContainerLayout(container).domainFolder(account->id);
        std::error_code error;
        fs::remove_all(metadata, error);
        if (error) {
            throw std::runtime_error("its folder " + metadata.string() + " could not be deleted (" +
                                     error.message() + "); delete it by hand");
        }
    } catch (const std::exception& error) {
        domainFailure = error.what();
        if (daemonRuns) {
            domainFailure += " (the application removes it at its next start)";
        }
    }
    if (!domainFailure.empty()) {
        std::fprintf(stderr,
                     "corvane-account: \"%s\" was removed from the accounts file, but its domain "
                     "could not be removed: %s.\n",
                     account->displayName.c_str(), domainFailure.c_str());
        return kFailed;
    }
    if (losesChanges) {
        std::printf("removed \"%s\" (%s); changes not yet uploaded were lost\n",
                    account->displayName.c_str(), account->id.string().c_str());
    } else {
        std::printf("removed \"%s\" (%s)\n", account->displayName.c_str(),
                    account->id.string().c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::configurePrivateValues(std::getenv(platform::kLogPrivateVariable));
    // This tool says in its own words what happened; the log's notices (where a secret went)
    // would only repeat it in the log's terms.
    platform::setStderrMinimumLevel(platform::LogLevel::error);
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kBadInput;
    }
    const std::string verb = argv[1];
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help" || word == "-h" || (i == 1 && word == "help")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    const std::vector<std::string> words(argv + 2, argv + argc);
    try {
        const fs::path container = platform::sharedContainerPath();
        if (verb == "count") {
            if (!words.empty()) {
                return badInput("count takes no arguments.");
            }
            return count(container);
        }
        if (verb == "add") {
            return add(words, container);
        }
        if (verb == "remove") {
            return remove(words, container);
        }
        if (verb == "list") {
            if (!words.empty()) {
                return badInput("list takes no arguments.");
            }
            return tools::listAccounts(container, host::HostEnvironment::ofProcess());
        }
        return badInput("unknown command \"" + verb + "\".");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvane-account: %s\n", error.what());
        return kFailed;
    }
}
