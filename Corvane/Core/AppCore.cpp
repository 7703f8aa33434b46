#include "Corvane/Core/AppCore.hpp"

namespace corvane::app {

AppCore::AppCore(Dependencies deps) {
    domains_ = DomainManager::create({deps.queue, deps.service, deps.secrets, deps.container});
    sweeper_ = CacheSweeper::create({deps.container, deps.queue, deps.service, deps.poster});
    transfers_ = TransfersModel::create(
        {deps.container, deps.clock, deps.queue, deps.notifications,
         [weak = std::weak_ptr<CacheSweeper>(sweeper_)] {
             if (const auto sweeper = weak.lock()) {
                 sweeper->freeUpSpaceNow();
             }
         }});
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
    transfers_.reset();
    sweeper_.reset();
    domains_.reset();
}

}  // namespace corvane::app
