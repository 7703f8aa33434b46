#include "FileProviderHost/DomainChild.hpp"

#include <memory>

#include "FileProviderHost/FileOperations.hpp"
#include "FileProviderHost/FuseFileSystem.hpp"
#include "FileProviderHost/Replica.hpp"
#include "FileProviderHost/ReplicaManager.hpp"
#include "Platform/LibsecretBackend.hpp"
#include "Platform/Logger.hpp"

namespace corvane {
namespace {

const platform::Logger& log() {
    static const platform::Logger logger("com.pellmoorsoftware.corvane.fileproviderd",
                                         "DomainChild");
    return logger;
}

}  // namespace

int runDomainChildWith(const DomainChildOptions& options, ProviderEnvironment environment,
                       std::stop_token stop, const std::function<void()>& onMounted) {
    const fp::Domain domain{options.domainIdentifier, options.displayName};
    std::shared_ptr<Replica> replica;
    try {
        replica = std::make_shared<Replica>(options.stateFolder / "replica");
    } catch (const std::exception& e) {
        log().error("The replica of domain %{public}s cannot be opened: %{public}s",
                    options.domainIdentifier, std::string(e.what()));
        return 1;
    }
    auto manager = std::make_shared<ReplicaManager>(options.stateFolder / "tmp");
    manager->temporaryDirectoryURL();
    environment.managerLocator = [manager,
                                  domain](const fp::Domain& asked) -> std::shared_ptr<fp::Manager> {
        return asked == domain ? manager : nullptr;
    };
    std::shared_ptr<fp::ReplicatedExtension> extension =
        FileProviderExtension::factory(std::move(environment))(domain);

    int status = 0;
    {
        FileOperations operations(extension, replica, manager->temporaryDirectoryURL());
        FuseFileSystem fileSystem(operations, "corvane-" + options.domainIdentifier);
        operations.setKernelNotifier(&fileSystem);
        manager->attach(&operations);
        try {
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
    return runDomainChildWith(options, std::move(environment), stop);
}

}  // namespace corvane
