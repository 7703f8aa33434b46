// The windowed application's models and the threads their blocking work runs on, built once in
// the order they need each other: the domain manager (following the accounts file as other
// programs change it), the cache sweeper, the transfers model and the update checker, over one HTTP
// session, the update checker's worker and the threads of the connection tests.
//
// Owners whose work has nothing to do with each other never share a thread: a connection test
// runs as a task of its own, so an update request that waits a minute for a silent server never
// holds it up.
//
// Going away, it stops and joins every thread before what the threads use goes: a request still
// waiting for its reply when the application quits hands its connection back to a live session.
// What the dependencies refer to must outlive this object.
//
// Thread safety: main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Corvane/Core/AccountsFileWatch.hpp"
#include "Corvane/Core/AppShell.hpp"
#include "Corvane/Core/BundleInfo.hpp"
#include "Corvane/Core/BundleMover.hpp"
#include "Corvane/Core/BundleSignature.hpp"
#include "Corvane/Core/CacheSweeper.hpp"
#include "Corvane/Core/DomainManager.hpp"
#include "Corvane/Core/DomainService.hpp"
#include "Corvane/Core/DomainWatch.hpp"
#include "Corvane/Core/MainQueue.hpp"
#include "Corvane/Core/NotificationSource.hpp"
#include "Corvane/Core/ProcessRunner.hpp"
#include "Corvane/Core/TaskThreads.hpp"
#include "Corvane/Core/TransfersModel.hpp"
#include "Corvane/Core/UpdateChecker.hpp"
#include "Corvane/Core/UserDefaults.hpp"
#include "Corvane/Core/WorkerThread.hpp"
#include "Platform/Clock.hpp"
#include "Platform/CurlHttpSession.hpp"
#include "Platform/Notifications.hpp"
#include "Platform/SecretBackend.hpp"

namespace corvane::app {

class AppCore {
  public:
    struct Dependencies {
        std::filesystem::path container;
        const platform::Clock& clock;
        MainQueue& queue;
        DomainService& service;
        platform::SecretBackend& secrets;
        // The transfers-changed notification: posted by the sweeper, observed by the model.
        platform::NotificationPoster& poster;
        NotificationSource& notifications;
        UserDefaults& defaults;
        BundleInfo bundle;
        AlertPresenter& alerts;
        AppShell& shell;
        ProcessRunner& processes;
        BundleMover& mover;
        // The key update bundles must be signed with; none refuses every update.
        std::optional<Ed25519PublicKey> updatePublicKey;
        std::string updateHost;
        // Where the update checker's console lines go.
        std::function<void(const std::string&)> console;
        // Whether a registered domain's folder is mounted; empty: every one counts as mounted.
        std::function<bool(const fp::Domain&)> isMounted = {};
    };

    explicit AppCore(Dependencies dependencies);
    ~AppCore();
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;

    DomainManager& domains() { return *domains_; }
    CacheSweeper& sweeper() { return *sweeper_; }
    TransfersModel& transfers() { return *transfers_; }
    UpdateChecker& updater() { return *updater_; }
    // Started with the sweeper, after the start-up sequence's domain step.
    DomainWatch& watch() { return *watch_; }
    // Weakly, for callbacks that may outlive this object.
    std::weak_ptr<UpdateChecker> updaterHandle() const { return updater_; }
    // Where connection tests run.
    TaskThreads& tasks() { return tasks_; }

  private:
    // Before the threads: destroyed after them.
    platform::CurlHttpSession http_{platform::CurlHttpSession::Options{}};
    WorkerThread updateWorker_;
    TaskThreads tasks_;
    std::shared_ptr<DomainManager> domains_;
    std::shared_ptr<CacheSweeper> sweeper_;
    std::shared_ptr<TransfersModel> transfers_;
    std::shared_ptr<UpdateChecker> updater_;
    std::shared_ptr<DomainWatch> watch_;
    // Brings the domain manager's list in step with the accounts file as other programs change
    // it; none when the file's folder cannot be watched.
    std::unique_ptr<AccountsFileWatch> accountsFile_;
};

}  // namespace corvane::app
