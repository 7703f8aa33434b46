#include "FileProviderHost/Daemon.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "FileProviderHost/ChildControl.hpp"
#include "FileProviderHost/ControlSocket.hpp"
#include "FileProviderHost/HostError.hpp"
#include "FileProviderHost/HostPaths.hpp"
#include "FileProviderHost/MountPoint.hpp"
#include "FileProviderHost/PendingChanges.hpp"
#include "FileProviderHost/StaleDomainProcess.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/Logger.hpp"
#include "Platform/SharedContainer.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane::host {

namespace {

using nlohmann::json;

const platform::Logger& log() {
    static const platform::Logger logger(std::string(CorvaneConstants::daemonSubsystem), "Daemon");
    return logger;
}

std::string textArgument(const json& request, const char* name) {
    const auto found = request.find(name);
    if (found == request.end() || !found->is_string()) {
        throw HostError(HostErrorCode::malformedRequest,
                        std::string("The request needs the text field \"") + name + "\".");
    }
    return found->get<std::string>();
}

json recordToJson(const DomainRecord& record) {
    return {{"identifier", record.identifier},
            {"displayName", record.displayName},
            {"connected", record.connected},
            {"disconnectReason", record.disconnectReason}};
}

// Waits, at most `bound`, until no process holds the lock of the replica in `replicaFolder`
// (a domain process of an earlier daemon may still be ending). True when none does.
bool replicaReleased(const std::filesystem::path& replicaFolder, std::chrono::milliseconds bound) {
    const int fd = ::open((replicaFolder / "lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return true;  // never served
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool free = false;
    while (!(free = ::flock(fd, LOCK_EX | LOCK_NB) == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
    return free;
}

// Longer than a domain process takes to end once asked (it bounds that itself).
constexpr std::chrono::seconds kReleaseBound{10};

}  // namespace

DaemonService::DaemonService(DomainRegistry& registry, ChildSupervisor& supervisor,
                             std::filesystem::path mountRoot, std::filesystem::path container)
    : registry_(registry),
      supervisor_(supervisor),
      mountRoot_(std::move(mountRoot)),
      container_(std::move(container)) {}

ChildPlan DaemonService::specFor(const DomainRecord& record) const {
    return ChildPlan{record.identifier, record.displayName,
                     registry_.replicaFolder(record.identifier),
                     mountPointFor(mountRoot_, record.displayName), container_};
}

void DaemonService::startChild(const DomainRecord& record) {
    const ChildPlan plan = specFor(record);
    platform::createPrivateDirectory(plan.stateFolder);
    // A process of an earlier daemon that still holds the replica would keep the new one out.
    endStaleReplicaServer(plan.stateFolder / "replica", kReleaseBound);
    supervisor_.start(plan);
}

void DaemonService::restoreDomains() {
    std::lock_guard lock(changes_);
    for (const auto& record : registry_.list()) {
        if (!record.connected) {
            continue;
        }
        try {
            startChild(record);
        } catch (const std::exception& error) {
            log().error("could not bring back domain %{public}s: %{public}s", record.identifier,
                        error.what());
        }
    }
}

json DaemonService::handle(const std::string& op, const json& request) {
    if (op == "domains") {
        json domains = json::array();
        for (const auto& record : registry_.list()) {
            domains.push_back(recordToJson(record));
        }
        return domains;
    }
    if (op == "add") {
        const fp::Domain domain{textArgument(request, "identifier"),
                                textArgument(request, "displayName")};
        std::lock_guard lock(changes_);
        const auto before = registry_.find(domain.identifier);
        const DomainRecord record = registry_.add(domain);
        const bool renamed = before && before->displayName != record.displayName;
        if (renamed) {
            // The old child unmounts the old folder; the new one mounts at the new name.
            supervisor_.stop(record.identifier);
            // Only an empty folder goes: nothing the user put there is deleted.
            removeMountPoint(specFor(*before).mountPoint);
        }
        if (record.connected && (!supervisor_.wanted(record.identifier) || renamed)) {
            startChild(record);
        }
        log().info("added domain %{public}s", record.identifier);
        return nullptr;
    }
    if (op == "remove") {
        const std::string identifier = textArgument(request, "identifier");
        std::lock_guard lock(changes_);
        const auto record = registry_.find(identifier);
        if (!record) {
            throw fp::FileProviderError(fp::FileProviderErrorCode::providerNotFound);
        }
        // Its process ends before the answer, killed: the files it holds are to be lost, and in a
        // grace to end it could still upload them once the server answers.
        supervisor_.discard(identifier);
        const ChildPlan plan = specFor(*record);
        if (!endStaleReplicaServer(plan.stateFolder / "replica", kReleaseBound) &&
            !replicaReleased(plan.stateFolder / "replica", kReleaseBound)) {
            throw HostError(HostErrorCode::internal,
                            "Another process still serves the domain's replica; nothing was "
                            "deleted.");
        }
        registry_.remove(identifier);
        std::error_code error;
        std::filesystem::remove_all(plan.stateFolder, error);
        if (error) {
            log().error("could not delete the replica of domain %{public}s: %{public}s", identifier,
                        error.message());
        }
        // Only an empty folder goes: nothing the user put there is deleted.
        removeMountPoint(plan.mountPoint);
        log().info("removed domain %{public}s", identifier);
        return nullptr;
    }
    if (op == "disconnect") {
        const std::string identifier = textArgument(request, "identifier");
        const std::string reason = textArgument(request, "reason");
        std::lock_guard lock(changes_);
        registry_.disconnect(identifier, reason);
        supervisor_.stop(identifier);
        log().info("disconnected domain %{public}s: %{public}s", identifier, reason);
        return nullptr;
    }
    if (op == "reconnect") {
        const std::string identifier = textArgument(request, "identifier");
        std::lock_guard lock(changes_);
        const DomainRecord record = registry_.reconnect(identifier);
        startChild(record);  // ends a running child first
        log().info("reconnected domain %{public}s", identifier);
        return nullptr;
    }
    if (op == "pendingChanges") {
        return answerPendingChanges(registry_, request);
    }
    if (op == "materialisedItems" || op == "evict") {
        const std::string identifier = textArgument(request, "identifier");
        const std::string item = op == "evict" ? textArgument(request, "item") : std::string();
        const auto record = registry_.find(identifier);
        if (!record || !record->connected) {
            throw fp::FileProviderError(fp::FileProviderErrorCode::providerNotFound);
        }
        ChildControlClient child(registry_.replicaFolder(identifier));
        if (op == "evict") {
            child.evict(item);
            return nullptr;
        }
        return materialisedItemsToJson(child.materialisedItems());
    }
    throw HostError(HostErrorCode::unknownRequest, "Unknown request \"" + op + "\".");
}

void runDaemon(const DaemonOptions& options, std::stop_token stop) {
    DomainRegistry registry(options.stateFolder);
    ProcessChildLauncher launcher(options.program);
    ChildSupervisor supervisor(launcher, platform::Clock::system(), platform::Sleeper::real(),
                               detachLeftoverMount);
    DaemonService service(registry, supervisor, options.mountRoot, options.container);

    ControlServerOptions serverOptions;
    serverOptions.socketPath = options.socketPath;
    // The socket comes first: a second daemon must stop here, before it starts any child.
    auto server = std::make_unique<ControlServer>(
        serverOptions, [&service](const std::string& op, const json& request, std::stop_token) {
            return service.handle(op, request);
        });
    log().notice("serving on %{public}s", options.socketPath.string());
    service.restoreDomains();
    supervisor.run(stop);
    // No request may start a child once the children are being stopped.
    server.reset();
    supervisor.stopAll();
}

}  // namespace corvane::host
