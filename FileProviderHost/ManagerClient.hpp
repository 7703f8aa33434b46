// The application's side of the file provider manager: asks the daemon over the control socket
// (ControlSocket.hpp, Daemon.hpp) for the domains, adds, removes, disconnects and reconnects
// them, lists a domain's materialised items with their last-use dates and evicts one.
//
// Each call connects afresh. When nothing answers, the client starts the daemon once (through
// the injected starter) and tries again until the start time-out passes on the injected clock;
// a call that reached the daemon is never sent twice, since add and remove are not idempotent
// in their effects on children.
//
// Errors: FileProviderError with the platform's code for what the application acts on (an
// unregistered domain: providerNotFound; an item with unsent changes: unsyncedEdits; an open
// item: nonEvictable); HostError for a daemon that does not answer or a refused request.
//
// Thread safety: calls may be made from several threads at once; each blocks until answered.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FileProviderHost/ChildControl.hpp"
#include "FileProviderHost/PendingChanges.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileProvider/Types.hpp"

namespace corvane::host {

struct DomainStatus {
    fp::Domain domain;
    bool connected = true;
    std::string disconnectReason;

    bool operator==(const DomainStatus&) const = default;
};

struct ManagerClientOptions {
    std::filesystem::path socketPath;
    // Starts the daemon; empty means never start it (the call then fails at once).
    std::function<void()> startDaemon;
    // How long a started daemon may take to answer; it reads its registry first.
    std::chrono::milliseconds startTimeout{10'000};
    // Between attempts to connect to a starting daemon.
    std::chrono::milliseconds retryInterval{50};
    // How long one reply may take: removing a domain waits for its child to unmount.
    std::chrono::milliseconds replyTimeout{60'000};
};

class ManagerClient {
  public:
    ManagerClient(ManagerClientOptions options, platform::Clock& clock, platform::Sleeper& sleeper);

    std::vector<DomainStatus> domains();
    // Registers the domain, or renames a registered one.
    void add(const fp::Domain& domain);
    void remove(const std::string& identifier);
    void disconnect(const std::string& identifier, const std::string& reason);
    void reconnect(const std::string& identifier);
    std::vector<MaterialisedItem> materialisedItems(const std::string& identifier);
    void evict(const std::string& identifier, const std::string& item);
    PendingChanges pendingChanges(const std::string& identifier);

  private:
    nlohmann::json call(const std::string& op, nlohmann::json arguments);

    // Constant after construction.
    const ManagerClientOptions options_;
    platform::Clock& clock_;
    platform::Sleeper& sleeper_;
};

// A starter that runs `program` with `arguments` as a daemon of its own: in a new session, with
// its standard input on /dev/null, not a child the caller must wait for. Standard output and
// error go to `logFile` when given (appended, 0600), else to /dev/null.
std::function<void()> daemonStarter(std::filesystem::path program,
                                    std::vector<std::string> arguments,
                                    std::filesystem::path logFile = {});

}  // namespace corvane::host
