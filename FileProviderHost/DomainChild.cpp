#include "FileProviderHost/DomainChild.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneProvider/S3ItemWriter.hpp"
#include "FileProviderHost/ChildControl.hpp"
#include "FileProviderHost/FileOperations.hpp"
#include "FileProviderHost/FolderFreshness.hpp"
#include "FileProviderHost/FuseFileSystem.hpp"
#include "FileProviderHost/PendingChanges.hpp"
#include "FileProviderHost/Replica.hpp"
#include "FileProviderHost/ReplicaLocation.hpp"
#include "FileProviderHost/ReplicaManager.hpp"
#include "FileProviderHost/ServedDomain.hpp"
#include "FileProviderHost/StaleDomainProcess.hpp"
#include "FileProviderHost/UploadQueue.hpp"
#include "Platform/Clock.hpp"
#include "Platform/ContainerLayout.hpp"
#include "Platform/LibsecretBackend.hpp"
#include "Platform/Logger.hpp"
#include "S3Client/TransferBudget.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane::host {
namespace {

const platform::Logger& log() {
    static const platform::Logger logger(std::string(CorvaneConstants::daemonSubsystem),
                                         "DomainChild");
    return logger;
}

// Answers the daemon's questions about this domain's local copies from the replica and the file
// operations.
class ReplicaControl final : public ChildControlHandler {
  public:
    ReplicaControl(Replica& replica, FileOperations& operations, std::filesystem::path mountPoint)
        : replica_(replica), operations_(operations), mountPoint_(std::move(mountPoint)) {}

    nlohmann::json materialisedItems() override {
        std::vector<MaterialisedItem> items;
        for (const ReplicaItem& item : replica_.materialisedItems()) {
            // An item the extension has not created yet has nothing the daemon could evict.
            if (item.identifier) {
                items.push_back(MaterialisedItem{*item.identifier, item.lastUsed, pathInMount(item),
                                                 item.size});
            }
        }
        return materialisedItemsToJson(items);
    }

    nlohmann::json pendingChanges() override { return childPendingChanges(replica_); }

    void evict(const std::string& identifier) override {
        if (const std::exception_ptr error = operations_.evict(identifier)) {
            std::rethrow_exception(error);
        }
    }

  private:
    // Where the user sees `item`; empty when its chain of folders is broken.
    std::string pathInMount(const ReplicaItem& item) {
        // Deeper than any path the kernel can name: a loop in the rows ends here.
        constexpr int kMaxDepth = 4096;
        std::vector<std::string> names;
        std::optional<ReplicaItem> at = item;
        for (int depth = 0; at && at->inode != kRootInode; ++depth) {
            if (depth == kMaxDepth) {
                return {};
            }
            names.push_back(at->name);
            at = replica_.item(at->parent);
        }
        if (!at) {
            return {};
        }
        std::filesystem::path path = mountPoint_;
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            path /= *name;
        }
        return path.string();
    }

    Replica& replica_;
    FileOperations& operations_;
    const std::filesystem::path mountPoint_;
};

// Before the replica is served: it must hold the account's bucket, never another's. False, with
// the reason logged, when that could not be made sure of.
bool settleLocation(const DomainChildOptions& options) {
    const auto id = platform::Uuid::parse(options.domainIdentifier);
    if (!id) {
        return true;  // no account can be found; the extension refuses to work
    }
    std::optional<AccountConfig> account;
    for (auto& stored : AccountStore::load(options.container)) {
        if (stored.id == *id) {
            account = std::move(stored);
            break;
        }
    }
    if (!account) {
        return true;
    }
    try {
        const auto check = settleReplicaLocation(
            options.stateFolder, platform::ContainerLayout(options.container).metadataDatabase(*id),
            *account);
        if (check.keptReplica) {
            log().error(
                "Domain %{public}s now lists another bucket; %{public}d files with "
                "changes not yet uploaded to the old one are kept in %s, not uploaded",
                options.domainIdentifier, check.keptFiles, check.keptReplica->string());
        } else if (check.startedFresh) {
            log().notice("Domain %{public}s now lists another bucket; it starts afresh",
                         options.domainIdentifier);
        }
        return true;
    } catch (const std::exception& e) {
        log().error(
            "The replica of domain %{public}s cannot be matched to its bucket: "
            "%{public}s",
            options.domainIdentifier, std::string(e.what()));
        return false;
    }
}

}  // namespace

int runDomainChildWith(const DomainChildOptions& options, ProviderEnvironment environment,
                       std::stop_token stop, const std::function<void()>& onMounted) {
    const fp::Domain domain{options.domainIdentifier, options.displayName};
    setServedDomain(domain);
    if (!settleLocation(options)) {
        return 1;
    }
    std::shared_ptr<Replica> replica;
    try {
        replica = std::make_shared<Replica>(options.stateFolder / "replica");
        // So that a next daemon can tell this process, should it outlive its own daemon.
        recordReplicaServer(options.stateFolder / "replica");
    } catch (const std::exception& e) {
        log().error("The replica of domain %{public}s cannot be opened: %{public}s",
                    options.domainIdentifier, std::string(e.what()));
        return 1;
    }
    auto manager = std::make_shared<ReplicaManager>(options.stateFolder / "tmp");
    environment.managerLocator = [manager,
                                  domain](const fp::Domain& asked) -> std::shared_ptr<fp::Manager> {
        return asked == domain ? manager : nullptr;
    };
    // Folders age on the time that drives the change poll.
    const SchedulerTime pollTime(*environment.scheduler);
    std::shared_ptr<fp::ReplicatedExtension> extension =
        FileProviderExtension::factory(std::move(environment))(domain);

    int status = 0;
    {
        // Long enough for a safe save (write a temporary file, close, date it, rename it into
        // place) or a journal's life to end before its upload starts, so that it is settled
        // locally; short enough that a saved file still goes up at once to the eye. A step that
        // comes later only costs the server round trips it cost before. A file that goes up in
        // parts sends them meanwhile, and only its commit waits.
        static_assert(UploadQueue::kEarlyStartAbove == S3ItemWriter::multipartThreshold,
                      "the files that start early are the ones the writer sends in parts");
        FileOperations operations(extension, replica, &platform::Clock::system(),
                                  &platform::Sleeper::real(), std::chrono::milliseconds(250));
        operations.setFolderClock(&pollTime);
        FuseFileSystem fileSystem(operations, "corvane-" + options.domainIdentifier);
        operations.setKernelNotifier(&fileSystem);
        manager->attach(&operations);
        ReplicaControl control(*replica, operations, options.mountPoint);
        try {
            const std::unique_ptr<ControlServer> controlServer =
                serveChildControl(options.stateFolder, control);
            operations.start();
            fileSystem.serve(options.mountPoint, stop, onMounted);
        } catch (const std::exception& e) {
            // The reasons name no path; the mount point itself is private.
            log().error("Domain %{public}s cannot be served at %s: %{public}s",
                        options.domainIdentifier, options.mountPoint.string(),
                        std::string(e.what()));
            status = 1;
        }
        manager->detach();
        operations.setKernelNotifier(nullptr);
    }
    extension->invalidate();
    return status;
}

int runDomainChild(const DomainChildOptions& options, std::stop_token stop) {
    ProviderEnvironment environment;
    const std::filesystem::path container = options.container;
    environment.containerURL = [container] { return container; };
    environment.secrets = std::make_shared<platform::LibsecretBackend>();
    TransferBudget::useSharedContainer(container);
    return runDomainChildWith(options, std::move(environment), stop);
}

}  // namespace corvane::host
