// The daemon: the domain registry, one child per connected domain, and the application's
// requests on the control socket.
//
// Requests (ControlSocket.hpp gives the framing):
//   {"op": "domains"} -> [{"identifier", "displayName", "connected", "disconnectReason"}, ...]
//   {"op": "add", "identifier", "displayName"} -> null
//   {"op": "remove", "identifier"} -> null            unmounts and deletes the replica
//   {"op": "disconnect", "identifier", "reason"} -> null   unmounts and keeps the replica
//   {"op": "reconnect", "identifier"} -> null          a new child reads the account afresh
//   {"op": "materialisedItems", "identifier"} -> see ChildControl.hpp
//   {"op": "evict", "identifier", "item"} -> null
//   {"op": "pendingChanges", "identifier"} -> see PendingChanges.hpp; answered also while the
//                                              domain is disconnected
// An unregistered domain gives FileProviderError(providerNotFound); asking a disconnected
// domain about its items gives the same, as there is no child to ask.
//
// Thread safety: handle() may be called from several threads; changes of the registry and the
// children are made one at a time.
#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

#include "FileProviderHost/ChildSupervisor.hpp"
#include "FileProviderHost/DomainRegistry.hpp"

namespace corvane::host {

class DaemonService {
  public:
    DaemonService(DomainRegistry& registry, ChildSupervisor& supervisor,
                  std::filesystem::path mountRoot, std::filesystem::path container);

    // Starts a child for every registered, connected domain (at the daemon's start).
    void restoreDomains();

    // Answers one control request; see above.
    nlohmann::json handle(const std::string& op, const nlohmann::json& request);

    ChildPlan specFor(const DomainRecord& record) const;

  private:
    void startChild(const DomainRecord& record);

    // Constant after construction.
    DomainRegistry& registry_;
    ChildSupervisor& supervisor_;
    const std::filesystem::path mountRoot_;
    const std::filesystem::path container_;

    std::mutex changes_;  // held across each change of the registry and the children
};

struct DaemonOptions {
    std::filesystem::path socketPath;
    std::filesystem::path stateFolder;
    std::filesystem::path mountRoot;
    std::filesystem::path container;
    // The program the children run (this program).
    std::filesystem::path program;
};

// Serves until `stop` is triggered, then stops every child. Throws HostError(alreadyRunning)
// when another daemon serves the socket, HostError(registryDamaged) for a registry it cannot
// read, HostError(socketUnusable) when the socket cannot be made.
void runDaemon(const DaemonOptions& options, std::stop_token stop);

}  // namespace corvane::host
