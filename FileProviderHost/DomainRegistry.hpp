// The daemon's list of registered file provider domains, kept across restarts in one JSON file
// ("domains.json") in the daemon's state folder (mode 0700). Each domain is connected (its child
// runs and its folder is mounted) or disconnected with the reason given; a domain's replica lives
// in its own folder under "domains/" there.
//
// Every change is written to disk before the call returns: a crash right after an acknowledged
// add, remove, disconnect or reconnect never brings back the old list.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/Types.hpp"

namespace corvane::host {

struct DomainRecord {
    std::string identifier;
    std::string displayName;
    bool connected = true;
    std::string disconnectReason;  // empty while connected

    bool operator==(const DomainRecord&) const = default;
};

// Throws HostError(invalidArgument) unless `identifier` can name a domain: 1 to 64 characters of
// ASCII letters, digits, "-", "_" and ".", not starting with "." (it becomes a folder name).
void checkDomainIdentifier(const std::string& identifier);
// Throws HostError(invalidArgument) unless `displayName` can name the domain's mount folder
// (see isUsableDisplayName in HostPaths.hpp).
void checkDisplayName(const std::string& displayName);

class DomainRegistry {
  public:
    // Creates `stateFolder` (0700) when missing and reads the registry. A missing file is an empty
    // registry; a file that exists and cannot be read throws HostError(registryDamaged) and is
    // left untouched, so no domain (and no replica with unsent changes) is forgotten by a rewrite.
    explicit DomainRegistry(std::filesystem::path stateFolder);

    std::vector<DomainRecord> list() const;
    std::optional<DomainRecord> find(const std::string& identifier) const;

    // Registers `domain` connected, or updates the display name of a registered one (its
    // connection state stays). Throws HostError(invalidArgument) for an identifier or a display
    // name that cannot be used, or a display name another domain has (two domains cannot share
    // a mount folder).
    DomainRecord add(const fp::Domain& domain);
    // Forgets the domain. Throws FileProviderError(providerNotFound) when it is not registered.
    void remove(const std::string& identifier);
    // Marks the domain disconnected with `reason`. Throws FileProviderError(providerNotFound)
    // when it is not registered.
    DomainRecord disconnect(const std::string& identifier, const std::string& reason);
    // Marks the domain connected. Throws FileProviderError(providerNotFound) when it is not
    // registered.
    DomainRecord reconnect(const std::string& identifier);

    // The folder of the domain's replica (not created here).
    std::filesystem::path replicaFolder(const std::string& identifier) const;
    const std::filesystem::path& stateFolder() const { return stateFolder_; }

    // Bounds what the daemon holds: a registry is a short list of accounts.
    static constexpr std::size_t maxDomains = 256;

  private:
    std::vector<DomainRecord>::iterator findLocked(const std::string& identifier);
    void saveLocked() const;

    // Constant after construction.
    const std::filesystem::path stateFolder_;
    const std::filesystem::path file_;

    mutable std::mutex mutex_;
    std::vector<DomainRecord> domains_;  // guarded by mutex_; in registration order
};

}  // namespace corvane::host
