/*
 * Builds the output of `list`: it loads the accounts file, then gives each account a mount text, a
 * text on files waiting to upload and its last recorded error, and prints one line per account.
 * The daemon's domain list is fetched once into a DaemonView. mountText and waitingText both read
 * that view, so a daemon that does not answer is found once and both fall back to files on disk.
 * The exit status is 2 when the accounts file is unreadable and 0 otherwise, including when there
 * are no accounts.
 */
#include "tools/AccountList.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "Corvane/Core/DomainManager.hpp"
#include "FileProviderHost/DomainRegistry.hpp"
#include "FileProviderHost/HostError.hpp"
#include "FileProviderHost/ManagerClient.hpp"
#include "FileProviderHost/PendingChanges.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "Platform/Clock.hpp"
#include "Platform/ContainerLayout.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "SharedModels/AccountStore.hpp"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

// What the daemon says of one domain; none when it does not run.
struct DaemonView {
    bool runs = false;
    std::map<std::string, host::DomainStatus> domains;
};

DaemonView askDaemon(host::ManagerClient& daemon) {
    DaemonView view;
    try {
        for (auto& status : daemon.domains()) {
            // Keyed by domain identifier, so mountText finds an account's status through the
            // identifier derived from that account; emplace keeps the first entry if an identifier
            // repeats.
            view.domains.emplace(status.domain.identifier, std::move(status));
        }
        // Set only once the whole listing has arrived; a HostError thrown midway leaves runs
        // false, so callers treat the daemon as absent even if some domains were already stored.
        view.runs = true;
    } catch (const host::HostError&) {
        // Not answering: the daemon does not run, and is not started for a look.
    }
    return view;
}

enum class MountState { mounted, notMounted, deadMount };

// A mount point sits on another device than its folder; a FUSE mount whose process died cannot
// even be looked at.
MountState mountStateOf(const fs::path& path) {
    struct stat own {};
    // On a FUSE mount whose process ended, lstat fails with ENOTCONN; any other failure, such as a
    // folder that was never made, counts as not mounted.
    if (::lstat(path.c_str(), &own) != 0) {
        return errno == ENOTCONN ? MountState::deadMount : MountState::notMounted;
    }
    struct stat parent {};
    if (::lstat(path.parent_path().c_str(), &parent) != 0) {
        return MountState::notMounted;
    }
    // For example, a folder with st_dev 64 under a parent with st_dev 2049 is a mount point; equal
    // devices mean a plain folder.
    return own.st_dev != parent.st_dev ? MountState::mounted : MountState::notMounted;
}

std::string mountText(const AccountConfig& account, const std::string& identifier,
                      const DaemonView& daemon, const host::HostEnvironment& environment) {
    // The checks run from daemon to registration to connection to the folder itself, so the reason
    // shown is always the first one that is not met.
    if (!daemon.runs) {
        return "not mounted (the file provider daemon is not running; scripts/run starts it)";
    }
    const auto found = daemon.domains.find(identifier);
    if (found == daemon.domains.end()) {
        return "not mounted (not registered with the daemon; scripts/run registers it)";
    }
    if (!found->second.connected) {
        return "not mounted (disconnected: " + found->second.disconnectReason + ")";
    }
    fs::path folder;
    try {
        // mountRoot or mountPointFor may throw; the message of that exception becomes the reason
        // shown.
        folder = host::mountPointFor(host::mountRoot(environment), account.displayName);
    } catch (const std::exception& error) {
        return std::string("not mounted (") + error.what() + ")";
    }
    switch (mountStateOf(folder)) {
        case MountState::mounted:
            return "mounted at " + folder.string();
        case MountState::deadMount:
            return "not mounted (its process ended; the daemon starts it again)";
        case MountState::notMounted:
            break;
    }
    // Reached only for notMounted: the daemon reports the domain as connected, but its folder is
    // not yet on a separate device.
    return "not mounted yet (the daemon is starting it)";
}

std::string waitingText(host::ManagerClient& daemon, const DaemonView& view,
                        const fs::path& stateFolder, const std::string& identifier) {
    // Starts at zero files with no reason, so without a daemon, a missing domains.json or a
    // missing registry entry reads as nothing waiting.
    host::PendingChanges changes{0, {}};
    try {
        if (view.runs) {
            changes = daemon.pendingChanges(identifier);
        } else {
            std::error_code error;
            if (fs::exists(stateFolder / "domains.json", error)) {
                host::DomainRegistry registry(stateFolder);
                if (registry.find(identifier)) {
                    // Without a daemon, the replica on disk is counted directly; the registry is
                    // opened only when domains.json exists.
                    changes = host::countPendingChanges(registry.replicaFolder(identifier));
                }
            }
        }
    } catch (const fp::FileProviderError& error) {
        // providerNotFound means the daemon has no such domain, so the count stays at zero instead
        // of unknown.
        if (error.code() != fp::FileProviderErrorCode::providerNotFound) {
            changes = {std::nullopt, error.what()};
        }
    } catch (const std::exception& error) {
        changes = {std::nullopt, error.what()};
    }
    if (!changes.files) {
        return "files waiting to upload: unknown (" + changes.reason + ")";
    }
    if (*changes.files == 0) {
        return "nothing waiting to upload";
    }
    // For example, 1 gives "1 file waiting to upload" and 3 gives "3 files waiting to upload".
    return std::to_string(*changes.files) + (*changes.files == 1 ? " file" : " files") +
           " waiting to upload";
}

// The error the domain last recorded, from its metadata database when one exists (none is made).
std::optional<std::string> lastErrorOf(const fs::path& container, const platform::Uuid& id) {
    const fs::path database = platform::ContainerLayout(container).metadataDatabase(id);
    std::error_code error;
    // An account whose database does not exist yet reports no last error.
    if (!fs::exists(database, error)) {
        return std::nullopt;
    }
    try {
        MetadataStore store(database);
        auto text = store.stat("lastError");
        // An empty lastError stat counts as none.
        if (text && !text->empty()) {
            return text;
        }
    } catch (const std::exception& failure) {
        // A database that cannot be opened or read becomes the shown last error, so one bad
        // account does not stop the listing.
        return std::string("its database cannot be read: ") + failure.what();
    }
    return std::nullopt;
}

}  // namespace

std::string accountLines(const std::vector<AccountState>& accounts) {
    std::string text;
    for (const auto& account : accounts) {
        // Each line reads NAME (ID): mount; waiting; then "last error: ..." or "no error".
        text += account.displayName + " (" + account.id + "): " + account.mount + "; " +
                account.waiting + "; " +
                (account.lastError ? "last error: " + *account.lastError : "no error") + "\n";
    }
    return text;
}

int listAccounts(const fs::path& container, const host::HostEnvironment& environment) {
    const auto loaded = AccountStore::loadResult(container);
    // An unreadable file exits 2 before the daemon is contacted, rather than being listed as
    // having no accounts.
    if (!loaded.isAuthoritative()) {
        std::fprintf(stderr, "corvane-account: the accounts file cannot be read.\n");
        return 2;
    }
    if (loaded.accounts.empty()) {
        std::printf("no accounts (corvane-account add makes one)\n");
        return 0;
    }
    host::ManagerClientOptions options;
    options.socketPath = host::controlSocketPath(environment);
    host::ManagerClient daemon(options, platform::Clock::system(), platform::Sleeper::real());
    // The domain list is asked for once, before the loop; the pending count is still asked per
    // account inside waitingText.
    const DaemonView view = askDaemon(daemon);
    const fs::path stateFolder = host::daemonStateFolder(environment);
    std::vector<AccountState> states;
    for (const auto& account : loaded.accounts) {
        // This identifier is the key both for DaemonView and for the on-disk registry.
        const std::string identifier = app::DomainManager::domainFor(account).identifier;
        states.push_back({account.displayName, account.id.string(),
                          mountText(account, identifier, view, environment),
                          waitingText(daemon, view, stateFolder, identifier),
                          lastErrorOf(container, account.id)});
    }
    std::fputs(accountLines(states).c_str(), stdout);
    return 0;
}

}  // namespace corvane::tools
