#include "Corvane/Core/AppCore.hpp"

#include "Platform/Logger.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane::app {

AppCore::AppCore(Dependencies deps) {
    domains_ = DomainManager::create({deps.queue, deps.service, deps.secrets, deps.container});
    watch_ = DomainWatch::create({deps.queue, deps.service, std::move(deps.isMounted)});
    try {
        accountsFile_ = std::make_unique<AccountsFileWatch>(
            deps.container, deps.queue, [weak = std::weak_ptr<DomainManager>(domains_)] {
                if (const auto domains = weak.lock()) {
                    domains->accountsFileChanged();
                }
            });
    } catch (const std::exception& error) {
        // The application still works; it follows the file only at its next start.
        platform::Logger(std::string(CorvaneConstants::subsystem), "DomainManager")
            .error("the accounts file cannot be followed: %{public}s", std::string(error.what()));
    }
    // While the accounts file cannot be read, the mounts go on: they are shown and swept as the
    // domain manager last found them registered.
    RegisteredDomains registered = [weak = std::weak_ptr<DomainManager>(domains_)] {
        const auto domains = weak.lock();
        return domains ? domains->registeredDomains() : std::vector<fp::Domain>{};
    };
    sweeper_ = CacheSweeper::create({.container = deps.container,
                                     .queue = deps.queue,
                                     .service = deps.service,
                                     .notifications = deps.poster,
                                     .registeredDomains = registered});
    transfers_ = TransfersModel::create({deps.container, deps.clock, deps.queue, deps.notifications,
                                         [weak = std::weak_ptr<CacheSweeper>(sweeper_)] {
                                             if (const auto sweeper = weak.lock()) {
                                                 sweeper->freeUpSpaceNow();
                                             }
                                         },
                                         registered, &deps.secrets});
    updater_ = UpdateChecker::create({
        deps.queue,
        updateWorker_,
        http_,
        deps.defaults,
        std::move(deps.bundle),
        deps.alerts,
        deps.shell,
        deps.processes,
        deps.mover,
        deps.updatePublicKey,
        std::move(deps.updateHost),
        std::move(deps.console),
    });
}

AppCore::~AppCore() {
    // The models first, then the threads (each joined as it goes), and the session last.
    updater_.reset();
    accountsFile_.reset();
    watch_.reset();
    transfers_.reset();
    sweeper_.reset();
    domains_.reset();
}

}  // namespace corvane::app
