// The extension object of one file provider domain (one account). The system builds it with the
// domain and calls it for items, contents, enumerators and writes until it invalidates it.
//
// At construction it finds the account and builds its Backend once: the account, its S3 client,
// its metadata database, the writer, the transfer reporter and the evictor. When any step fails
// the object still exists and answers every request with notAuthenticated; a new object (after
// the application reconnects the domain) is the only retry.
//
// Requests: item lookups and enumerator requests answer on the caller's thread; fetch, create,
// modify and delete each run as a task of their own, queued for the bounded workers of the
// task tracker, and return a progress whose cancellation cancels that task: one still queued
// completes at once with the cancellation. Every completion handler is called exactly once. A
// successful request clears a stored last error; a failed one is logged, recorded when it is a
// failure of the connection, the credentials or the service, and completed with the translated
// error. A cancelled request is neither logged as a failure nor recorded.
//
// Nothing here reads the process environment: the container, the keychain and the manager come
// from ProviderEnvironment.
//
// Thread safety: every entry point may be called from any thread, also at the same time. All
// fields are written during construction only; the poller guards its own timer. invalidate()
// completes the queued requests as cancelled and waits for the running ones and the workers;
// the destructor does the same and waits for the listing and recovery tasks too.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneProvider/EvictionManager.hpp"
#include "CorvaneProvider/HealthReporter.hpp"
#include "CorvaneProvider/ItemWriter.hpp"
#include "CorvaneProvider/TaskTracker.hpp"
#include "CorvaneProvider/TempDirectorySweeper.hpp"
#include "CorvaneProvider/TransferReporter.hpp"
#include "CorvaneProvider/WriterParts.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileProvider/Manager.hpp"
#include "Platform/FileProvider/ReplicatedExtension.hpp"
#include "Platform/Logger.hpp"
#include "Platform/Notifications.hpp"
#include "Platform/Scheduler.hpp"
#include "Platform/SecretBackend.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "SharedModels/AccountConfig.hpp"

namespace corvane {

// Everything one account's domain needs. Copies share the same objects; every request task
// holds a copy instead of reaching back into the extension.
struct Backend {
    AccountConfig config;
    std::shared_ptr<S3HTTPClient> client;
    std::shared_ptr<MetadataStore> store;
    std::shared_ptr<ItemWriter> writer;
    std::shared_ptr<TransferReporter> reporter;
    std::shared_ptr<EvictionManager> evictor;
    std::shared_ptr<HealthReporter> health;
};

// The background poll for remote changes, started once a back end exists; invalidate() cancels
// its timer and nothing else. cancelTimer() comes from the system's thread while ticks run on the
// timer's: implementations guard the timer.
class ChangePolling {
  public:
    virtual ~ChangePolling() = default;
    virtual void start() = 0;
    virtual void cancelTimer() = 0;
};

// The platform as the extension sees it. Programs fill it from the real system; tests fill it
// with temporary folders and fakes.
struct ProviderEnvironment {
    // The shared container; throws platform::FileError (no such file) when there is none.
    std::function<std::filesystem::path()> containerURL;
    // The keychain that holds the accounts' secrets.
    std::shared_ptr<platform::SecretBackend> secrets;
    // The system's manager of a domain; may answer none.
    fp::ManagerLocator managerLocator;
    // The poster of the transfers-changed notification for a container. Default: the
    // notification files in the container's notifications folder.
    std::function<std::shared_ptr<platform::NotificationPoster>(
        const std::filesystem::path& container)>
        makePoster;
    // Stamps of the database and the health record. Must outlive the extension.
    const platform::Clock* clock = &platform::Clock::system();
    // The waits of the housekeepers (eviction retries), of the writer's retries and of the
    // retries of fetches and listings. Must outlive the extension.
    platform::Sleeper* sleeper = &platform::Sleeper::real();
    // Runs the transfer reporter's sampling timer and the change poller's. Must outlive the
    // extension.
    platform::Scheduler* scheduler = &platform::Scheduler::shared();
    // Builds the account's client. Default: the account's own endpoint and addressing.
    std::function<std::shared_ptr<S3HTTPClient>(const AccountConfig&, const std::string& secret)>
        makeClient;
    // Builds the writer. Default: S3ItemWriter on this environment's sleeper and clock.
    std::function<std::shared_ptr<ItemWriter>(const WriterParts&)> makeWriter;
    // Builds the change poller, which the extension starts. Default: a ChangePoller on this
    // environment's scheduler and clock; a factory that answers none leaves the domain unpolled.
    std::function<std::shared_ptr<ChangePolling>(const Backend&)> makePoller;
    // The sizes of the request workers. Default: the transfer limit for uploads, as many for
    // fetches, plus the reserve.
    TaskTracker::Options tasks;
};

// Its members are defined in two files: FileProviderExtension.cpp (construction, the back end,
// invalidation, the request tasks, createItem, modifyItem, deleteItem and enumerator) and
// FileProviderExtensionFetch.cpp (item and fetchContents: the lookups and the download into the
// manager's temporary folder).
class FileProviderExtension final : public fp::ReplicatedExtension {
  public:
    FileProviderExtension(fp::Domain domain, ProviderEnvironment environment);
    ~FileProviderExtension() override;

    FileProviderExtension(const FileProviderExtension&) = delete;
    FileProviderExtension& operator=(const FileProviderExtension&) = delete;

    // The factory a host uses for every domain.
    static fp::ExtensionFactory factory(ProviderEnvironment environment);

    void invalidate() override;
    std::shared_ptr<fp::Progress> item(const fp::ItemIdentifier& identifier,
                                       const fp::Request& request,
                                       fp::ItemCompletion completion) override;
    std::shared_ptr<fp::Progress> fetchContents(
        const fp::ItemIdentifier& identifier,
        const std::optional<fp::ItemVersion>& requestedVersion, const fp::Request& request,
        fp::FetchCompletion completion) override;
    std::shared_ptr<fp::Progress> createItem(std::shared_ptr<const fp::Item> itemTemplate,
                                             fp::ItemFields fields,
                                             std::optional<std::filesystem::path> contents,
                                             fp::CreateItemOptions options,
                                             const fp::Request& request,
                                             fp::WriteCompletion completion) override;
    std::shared_ptr<fp::Progress> modifyItem(std::shared_ptr<const fp::Item> item,
                                             const fp::ItemVersion& baseVersion,
                                             fp::ItemFields changedFields,
                                             std::optional<std::filesystem::path> contents,
                                             fp::ModifyItemOptions options,
                                             const fp::Request& request,
                                             fp::WriteCompletion completion) override;
    std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier& identifier,
                                             const fp::ItemVersion& baseVersion,
                                             fp::DeleteItemOptions options,
                                             const fp::Request& request,
                                             fp::DeleteCompletion completion) override;
    std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container,
                                               const fp::Request& request) override;

    bool hasBackend() const { return backend_.has_value(); }

    // What a request task needs besides the back end; shared so that no task holds the
    // extension itself.
    struct Context {
        fp::Domain domain;
        platform::Logger log;
        fp::ManagerLocator managerLocator;
        std::shared_ptr<TempDirectorySweeper> tempSweeper;
        // Where the retries of fetches and listings wait.
        platform::Sleeper* sleeper = &platform::Sleeper::real();
    };

  private:
    using Body = std::function<void(const Backend&, const Context&,
                                    const std::shared_ptr<fp::Progress>&, std::stop_token)>;
    // Completes a request that was cancelled before it started, with the error given.
    using CompleteCancelled = std::function<void(std::exception_ptr)>;
    // Queues `body` as a fetch; a cancellation before it starts runs it at once with a
    // cancelled token, on a thread of its own.
    std::shared_ptr<fp::Progress> runRequest(Body body);
    // Queues `body`; a cancellation before it starts skips it and calls `cancelled` at once
    // with the cancellation, as the failure path translates it.
    std::shared_ptr<fp::Progress> runRequest(const char* operation, TaskTracker::Kind kind,
                                             Body body, CompleteCancelled cancelled);
    Backend buildBackend();

    // Constant after construction.
    ProviderEnvironment environment_;
    std::shared_ptr<const Context> context_;
    std::optional<Backend> backend_;
    std::shared_ptr<ChangePolling> poller_;
    std::shared_ptr<TaskTracker> tasks_;
};

}  // namespace corvane
