/*
 * Serves file provider requests for one domain against a bucket. The constructor builds a backend
 * of client, store, writer, reporter, evictor and health from the account's config and keychain
 * secret. If that throws, no backend is kept and every request answers not authenticated. Requests
 * are wrapped by runRequest, which queues them in the TaskTracker by kind and ties the system's
 * Progress cancellation to the task handle. The constructor also starts the change poller and a
 * recovery task. invalidate() and the destructor stop the poller's timer before draining the
 * tasks.
 */
#include "CorvaneProvider/FileProviderExtension.hpp"

#include <utility>

#include "CorvaneProvider/ChangePoller.hpp"
#include "CorvaneProvider/S3Enumerator.hpp"
#include "CorvaneProvider/S3ItemWriter.hpp"
#include "CorvaneProvider/detail/RequestSteps.hpp"
#include "Platform/Errors.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/Notifications.hpp"
#include "Platform/Unicode.hpp"
#include "Platform/Uuid.hpp"
#include "S3Client/TransferBudget.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "SharedModels/KeychainStore.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using detail::failRequest;

// Thrown by buildBackend when the domain has no valid id or no stored account; the constructor
// catches and logs it.
platform::FileError noSuchFile() {
    return platform::FileError(platform::FileErrorCode::noSuchFile, "The file doesn't exist.");
}

// The lane of an upload: one whose body the budget counts as small passes the large ones
// waiting. A file that cannot be read now counts as large; its upload reports why.
TaskTracker::Kind uploadKind(const fs::path& contents) {
    std::error_code error;
    // The error_code overload reports a failure in `error` instead of throwing.
    const std::uintmax_t size = fs::file_size(contents, error);
    // A file of exactly smallObjectThreshold bytes still counts as small (<=).
    return !error && size <= static_cast<std::uintmax_t>(TransferBudget::smallObjectThreshold)
               ? TaskTracker::Kind::smallTransfer
               : TaskTracker::Kind::transfer;
}

}  // namespace

// The environment is copied once into the closure; each domain it is called for gets a new
// extension built from that copy.
fp::ExtensionFactory FileProviderExtension::factory(ProviderEnvironment environment) {
    return [environment = std::move(environment)](const fp::Domain& domain) {
        return std::make_shared<FileProviderExtension>(domain, environment);
    };
}

FileProviderExtension::FileProviderExtension(fp::Domain domain, ProviderEnvironment environment)
    : environment_(std::move(environment)), tasks_(TaskTracker::make(environment_.tasks)) {
    platform::Logger log(std::string(CorvaneConstants::subsystem), "Provider");
    auto sweeper =
        TempDirectorySweeper::make(domain, log, environment_.managerLocator, *environment_.clock);
    // Built before buildBackend, which reads the domain and the log from context_.
    context_ = std::make_shared<const Context>(
        Context{domain, log, environment_.managerLocator, sweeper, environment_.sleeper});

    // Any std::exception leaves the extension without a backend; other exception types leave the
    // constructor.
    try {
        backend_ = buildBackend();
    } catch (const std::exception& error) {
        log.error("No usable account for domain %{public}s: %{public}s", domain.identifier,
                  std::string(error.what()));
        backend_.reset();
    }

    log.info("Extension started for domain %{public}s", domain.identifier);
    // Runs whether or not a backend was built.
    context_->tempSweeper->sweepIfDue();

    if (!backend_) {
        return;
    }
    if (environment_.makePoller) {
        // The injected maker may return null, which the check below allows for.
        poller_ = environment_.makePoller(*backend_);
    } else {
        // Positional, so the values must follow the order of Parts' fields: domain, locator,
        // client, store, health, root prefix, log, scheduler, clock, tasks, writer.
        poller_ = ChangePoller::make(ChangePoller::Parts{
            domain, environment_.managerLocator, backend_->client, backend_->store,
            backend_->health, backend_->config.normalizedPrefix(), log, environment_.scheduler,
            environment_.clock, tasks_, backend_->writer});
    }
    if (poller_) {
        poller_->start();
    }
    // The backend is copied into the task, so recovery does not read backend_ after the task
    // starts.
    tasks_->spawn([backend = *backend_, context = context_](std::stop_token stop) {
        bool rowsChanged = false;
        try {
            // Swallowing the failure lets the extension keep serving requests after recovery
            // fails.
            rowsChanged = backend.writer->recoverPendingOps(stop);
        } catch (...) {
            // the writer logs what it could not settle; the next start tries again
        }
        const std::shared_ptr<fp::Manager> manager =
            context->managerLocator ? context->managerLocator(context->domain) : nullptr;
        // The working set is signalled only when recovery changed rows and a manager exists; the
        // completion ignores errors.
        if (rowsChanged && manager) {
            manager->signalEnumerator(fp::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
        }
    });
}

FileProviderExtension::~FileProviderExtension() {
    // No pass may start once the tasks have been waited for.
    if (poller_) {
        poller_->cancelTimer();
    }
    // drain() answers the requests still queued, then waitForAll() waits for those already
    // running, recovery and poll passes included.
    tasks_->drain();
    tasks_->waitForAll();
}

Backend FileProviderExtension::buildBackend() {
    // The domain identifier must parse as a UUID; it selects both the account and the database
    // file.
    const std::optional<platform::Uuid> id = platform::Uuid::parse(context_->domain.identifier);
    if (!id) {
        throw noSuchFile();
    }
    std::optional<AccountConfig> config;
    try {
        // Any failure to read the account counts as no account and ends in noSuchFile below.
        config = AccountStore::config(environment_.containerURL(), *id);
    } catch (const std::exception&) {
        // no container: no account
    }
    if (!config) {
        throw noSuchFile();
    }
    if (!environment_.secrets) {
        // Without a secrets store no client can be built; the constructor logs this like any other
        // failure.
        throw KeychainError(platform::SecStatus::missingEntitlement);
    }
    const fs::path container = environment_.containerURL();
    const std::string secret = KeychainStore::secret(*environment_.secrets, container, *id);
    std::shared_ptr<S3HTTPClient> client = environment_.makeClient
                                               ? environment_.makeClient(*config, secret)
                                               : std::make_shared<S3HTTPClient>(*config, secret);
    // Asked again, as a container can go away between the two reads; the database must live in
    // the one that holds it now.
    const fs::path databaseContainer = environment_.containerURL();
    // The store's file lives in the container read just above, not in the earlier one.
    auto store = std::make_shared<MetadataStore>(
        MetadataStore::databasePath(databaseContainer, *id), *environment_.clock);

    // The poster writes into the same container as the database.
    std::shared_ptr<platform::NotificationPoster> poster =
        environment_.makePoster
            ? environment_.makePoster(databaseContainer)
            : std::make_shared<platform::FolderNotificationPoster>(databaseContainer);
    auto reporter =
        TransferReporter::make(store, poster, *environment_.scheduler, *environment_.clock);

    // Positional as well: config, client, store, prefix, log, reporter.
    WriterParts writerParts{*config,       client,  store, config->normalizedPrefix(),
                            context_->log, reporter};
    // The writer reads the operations an earlier process left here, before any request.
    S3ItemWriter::Seams writerSeams;
    writerSeams.sleeper = environment_.sleeper;
    writerSeams.clock = environment_.clock;
    // The writer gets the environment's sleeper and clock only when it is the default
    // S3ItemWriter.
    std::shared_ptr<ItemWriter> writer =
        environment_.makeWriter ? environment_.makeWriter(writerParts)
                                : std::make_shared<S3ItemWriter>(writerParts, writerSeams);
    // Uses the default retry delays, so attempts fall 3 s after the upload and then 10 s, 60 s and
    // 300 s after each failure.
    auto evictor =
        EvictionManager::make(context_->domain, context_->log, environment_.managerLocator,
                              *environment_.sleeper, *environment_.clock);
    auto health = std::make_shared<HealthReporter>(store, poster, *environment_.clock);
    return Backend{*config, client, store, writer, reporter, evictor, health};
}

void FileProviderExtension::invalidate() {
    // Unlike the destructor, this does not wait for running tasks.
    if (poller_) {
        poller_->cancelTimer();
    }
    context_->log.info("Extension invalidated");
    // The process ends next: requests still queued will never run, so they answer now, and the
    // workers go with the requests they run.
    tasks_->drain();
}

std::shared_ptr<fp::Progress> FileProviderExtension::runRequest(Body body) {
    // A fetch with no operation name and no completion for a cancelled queued request.
    return runRequest(nullptr, TaskTracker::Kind::fetch, std::move(body), nullptr);
}

std::shared_ptr<fp::Progress> FileProviderExtension::runRequest(const char* operation,
                                                                TaskTracker::Kind kind, Body body,
                                                                CompleteCancelled cancelled) {
    auto progress = fp::Progress::make(1);
    std::function<void()> onCancelled;
    // Without `cancelled`, the tracker gets no handler to run when a queued request is cancelled.
    if (cancelled) {
        // This dereferences backend_, as does the enqueue below, so callers must have a backend;
        // every public entry point checks first.
        onCancelled = [operation, backend = *backend_, context = context_,
                       cancelled = std::move(cancelled)] {
            // The cancellation is reported through failRequest, as any other failure is.
            cancelled(failRequest(backend, context->log, operation,
                                  std::make_exception_ptr(platform::CancellationError())));
        };
    }
    auto handle = tasks_->enqueue(
        kind,
        [backend = *backend_, context = context_, progress,
         body = std::move(body)](std::stop_token stop) { body(backend, *context, progress, stop); },
        std::move(onCancelled));
    // When the system cancels the progress, the queued or running task is cancelled through its
    // handle.
    progress->setCancellationHandler([handle] { handle.cancel(); });
    return progress;
}

std::shared_ptr<fp::Progress> FileProviderExtension::createItem(
    std::shared_ptr<const fp::Item> itemTemplate, fp::ItemFields fields,
    std::optional<fs::path> contents, fp::CreateItemOptions options, const fp::Request& request,
    fp::WriteCompletion completion) {
    if (!backend_) {
        completion(nullptr, fp::ItemFields::none, false, detail::notAuthenticated());
        return fp::Progress::make();
    }
    // One of the two calls it: the body, or the cancellation of a request still queued.
    auto complete = std::make_shared<fp::WriteCompletion>(std::move(completion));
    // With no contents to upload, a creation is quick.
    const TaskTracker::Kind kind = contents ? uploadKind(*contents) : TaskTracker::Kind::quick;
    auto body = [itemTemplate = std::move(itemTemplate), fields, contents = std::move(contents),
                 options, complete, gate = request.commitGate](
                    const Backend& backend, const Context& context,
                    const std::shared_ptr<fp::Progress>& progress, std::stop_token stop) {
        const fp::WriteCompletion& completion = *complete;
        std::shared_ptr<const fp::Item> created;
        try {
            created = backend.writer->createItem(itemTemplate, fields, contents, options, progress,
                                                 stop, gate.get());
        } catch (...) {
            const auto error =
                failRequest(backend, context.log, "createItem", std::current_exception());
            completion(nullptr, fp::ItemFields::none, false, error);
            return;
        }
        // Health is cleared before the system hears of success.
        backend.health->clearOnSuccess();
        completion(created, fp::ItemFields::none, false, nullptr);
        // Eviction is scheduled only when contents were uploaded, and only after the completion
        // has run.
        if (contents) {
            backend.evictor->scheduleEviction(created->itemIdentifier().rawValue(),
                                              created->filename());
        }
    };
    return runRequest("createItem", kind, std::move(body), [complete](std::exception_ptr error) {
        (*complete)(nullptr, fp::ItemFields::none, false, error);
    });
}

std::shared_ptr<fp::Progress> FileProviderExtension::modifyItem(
    std::shared_ptr<const fp::Item> item, const fp::ItemVersion& baseVersion,
    fp::ItemFields changedFields, std::optional<fs::path> contents, fp::ModifyItemOptions,
    const fp::Request& request, fp::WriteCompletion completion) {
    if (!backend_) {
        completion(nullptr, fp::ItemFields::none, false, detail::notAuthenticated());
        return fp::Progress::make();
    }
    auto complete = std::make_shared<fp::WriteCompletion>(std::move(completion));
    // Only contents go through the transfer budget; a rename or a date is quick, even though a
    // folder's rename copies every object in it (copies hold no transfer slot either).
    const TaskTracker::Kind kind = !fp::contains(changedFields, fp::ItemFields::contents)
                                       ? TaskTracker::Kind::quick
                                   : contents ? uploadKind(*contents)
                                              : TaskTracker::Kind::transfer;
    auto body = [item = std::move(item), baseVersion, changedFields, contents = std::move(contents),
                 complete, gate = request.commitGate](
                    const Backend& backend, const Context& context,
                    const std::shared_ptr<fp::Progress>& progress, std::stop_token stop) {
        const fp::WriteCompletion& completion = *complete;
        ItemWriter::ModifyOutcome outcome;
        try {
            outcome = backend.writer->modifyItem(item, baseVersion, changedFields, contents,
                                                 progress, stop, gate.get());
        } catch (...) {
            const auto error =
                failRequest(backend, context.log, "modifyItem", std::current_exception());
            completion(nullptr, fp::ItemFields::none, false, error);
            return;
        }
        backend.health->clearOnSuccess();
        if (const auto* updated = std::get_if<ItemWriter::Updated>(&outcome)) {
            completion(updated->item, fp::ItemFields::none, false, nullptr);
            if (fp::contains(changedFields, fp::ItemFields::contents)) {
                backend.evictor->scheduleEviction(updated->item->itemIdentifier().rawValue(),
                                                  updated->item->filename());
            }
            return;
        }
        const auto& conflicted = std::get<ItemWriter::Conflicted>(outcome);
        // On a conflict the remote item is handed back with true as the third argument, and no
        // eviction is scheduled.
        completion(conflicted.remote, fp::ItemFields::none, true, nullptr);
        const std::shared_ptr<fp::Manager> manager =
            context.managerLocator ? context.managerLocator(context.domain) : nullptr;
        if (!manager) {
            return;
        }
        // The working set and the remote item's parent are both signalled so the system reads the
        // conflicting state again; errors are ignored.
        manager->signalEnumerator(fp::ItemIdentifier::workingSet(), [](std::exception_ptr) {});
        manager->signalEnumerator(conflicted.remote->parentItemIdentifier(),
                                  [](std::exception_ptr) {});
    };
    return runRequest("modifyItem", kind, std::move(body), [complete](std::exception_ptr error) {
        (*complete)(nullptr, fp::ItemFields::none, false, error);
    });
}

std::shared_ptr<fp::Progress> FileProviderExtension::deleteItem(
    const fp::ItemIdentifier& identifier, const fp::ItemVersion& baseVersion,
    fp::DeleteItemOptions options, const fp::Request&, fp::DeleteCompletion completion) {
    if (!backend_) {
        completion(detail::notAuthenticated());
        return fp::Progress::make();
    }
    auto complete = std::make_shared<fp::DeleteCompletion>(std::move(completion));
    auto body = [identifier, baseVersion, options, complete](
                    const Backend& backend, const Context& context,
                    const std::shared_ptr<fp::Progress>& progress, std::stop_token stop) {
        const fp::DeleteCompletion& completion = *complete;
        try {
            backend.writer->deleteItem(identifier, baseVersion, options, stop);
        } catch (...) {
            completion(failRequest(backend, context.log, "deleteItem", std::current_exception()));
            return;
        }
        backend.health->clearOnSuccess();
        // The single unit is marked done before the completion runs.
        progress->setCompletedUnitCount(1);
        completion(nullptr);
    };
    // Deletions always take the quick lane, whatever they remove.
    return runRequest("deleteItem", TaskTracker::Kind::quick, std::move(body),
                      [complete](std::exception_ptr error) { (*complete)(error); });
}

std::shared_ptr<fp::Enumerator> FileProviderExtension::enumerator(
    const fp::ItemIdentifier& container, const fp::Request&) {
    if (!backend_) {
        // With no backend, enumeration throws instead of returning an enumerator.
        throw fp::FileProviderError(fp::FileProviderErrorCode::notAuthenticated);
    }
    if (container == fp::ItemIdentifier::trashContainer()) {
        // The trash container is refused as an item that does not exist.
        throw fp::FileProviderError(fp::FileProviderErrorCode::noSuchItem);
    }
    // Each call makes a new enumerator that shares the tracker, the store and the writer with the
    // requests.
    return S3Enumerator::make(S3Enumerator::Parts{
        container, backend_->client, backend_->store, backend_->config.normalizedPrefix(),
        context_->log, backend_->health, tasks_, context_->sleeper, backend_->writer});
}

}  // namespace corvane
