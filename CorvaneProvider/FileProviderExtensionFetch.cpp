// Item lookup and content fetch of the extension.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "CorvaneProvider/FileProviderExtension.hpp"
#include "CorvaneProvider/ProviderItem.hpp"
#include "CorvaneProvider/detail/RequestSteps.hpp"
#include "Platform/Errors.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/Uuid.hpp"
#include "S3Client/RetryPolicy.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using detail::failRequest;

std::exception_ptr fileProviderError(fp::FileProviderErrorCode::Code code) {
    return std::make_exception_ptr(fp::FileProviderError(code));
}

// The download's file, made before the transfer writes into it so that it is the user's alone
// from the first byte, whatever the process's umask.
void createPrivateFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw platform::fileErrorFromErrno(errno, "Could not create the download file",
                                           path.string(), true);
    }
    ::close(fd);
}

// Whether the downloaded object is the version the system asked for. The ETag part of the
// requested content version names the object's bytes; but a server-side copy (a move, a date
// write) gives an object uploaded in parts a new ETag while the row keeps its content version,
// so a download whose ETag is the row's current one and a request naming the row's current
// content version are the same bytes too.
bool isRequestedVersion(const fp::ItemVersion& requested, const ItemRecord& row,
                        const std::string& downloadedEtag) {
    const std::string requestedText = fp::textOf(requested.contentVersion);
    if (ItemRecord::etagPart(requestedText) == downloadedEtag) {
        return true;
    }
    return downloadedEtag == row.etag && requestedText == row.contentVersion;
}

// The row's sequence number a version was made from; none when its metadata part is not one.
std::optional<std::int64_t> sequenceOf(const fp::ItemVersion& version) {
    if (version.metadataVersion.size() != 8) {
        return std::nullopt;
    }
    std::uint64_t seq = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        seq |= static_cast<std::uint64_t>(version.metadataVersion[i]) << (8 * i);
    }
    return static_cast<std::int64_t>(seq);
}

// Whether the item has moved on since the requested version was handed out: then the object
// downloaded is a newer version, which the system takes with the item handed back. A version
// that is not older than the row (another database's, or mangled) still gets
// versionNoLongerAvailable: nothing says the download is newer than what was asked for.
bool isOlderVersion(const fp::ItemVersion& requested, const ItemRecord& handBack) {
    const std::optional<std::int64_t> seq = sequenceOf(requested);
    return seq && *seq < handBack.seq;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

void touchQuietly(MetadataStore& store, const std::string& id) {
    try {
        store.touchAccess(id);
    } catch (...) {
        // the access time only orders evictions
    }
}

// The download's steps after the transfer has begun; returns the row to hand back.
ItemRecord fetchBody(const Backend& backend, const ItemRecord& row,
                     const std::optional<fp::ItemVersion>& requested, const fs::path& destination,
                     const std::string& transferId, const std::shared_ptr<fp::Progress>& progress,
                     platform::Sleeper* sleeper, std::stop_token stop, bool& downloaded) {
    // A passing failure (a 503, a reset connection) is tried again before the reader sees it;
    // each attempt starts a fresh file, as a failed one may have left or removed it.
    const S3ObjectInfo info = withRetry(
        RetryPolicy::object, RetryPolicy::isRetryable, nullptr,
        [&] {
            removeQuietly(destination);
            createPrivateFile(destination);
            // Each attempt of the version asked for publishes its own file: the system may
            // read it as it grows. Another version waits for the end, which hands its item back.
            return backend.client->getObject(
                row.s3Key, destination, progress.get(), stop, row.size,
                [&](std::shared_ptr<platform::PartialFile> file) {
                    const bool asked = requested
                                           ? isRequestedVersion(*requested, row, file->version())
                                           : file->version() == row.etag;
                    if (asked && !file->version().empty()) {
                        progress->publishContents(std::move(file));
                    }
                });
        },
        stop, RetryEnvironment{sleeper, {}});
    downloaded = true;
    backend.reporter->finish(transferId, nullptr);
    backend.health->clearOnSuccess();

    ItemRecord handBack = row;
    if (info.etag != row.etag) {
        handBack =
            backend.store->applyRemoteChange(row.id, info.etag, info.size, info.modificationDate());
    }
    if (requested && !isRequestedVersion(*requested, row, info.etag) &&
        !isOlderVersion(*requested, handBack)) {
        throw fp::FileProviderError(fp::FileProviderErrorCode::versionNoLongerAvailable);
    }
    const std::optional<platform::Date> mtime = info.mtime();
    if (info.etag == row.etag && mtime) {
        const platform::Date stored = row.lastModified.value_or(platform::Date::distantPast());
        const std::int64_t difference =
            std::llabs(mtime->microsecondsSince1970() - stored.microsecondsSince1970());
        // Dates within a millisecond are the same date: the services round differently.
        if (difference >= 1000) {
            try {
                handBack = backend.store->applyModificationDate(row.id, *mtime, std::nullopt);
            } catch (...) {
                handBack = row;
            }
        }
    }
    return handBack;
}

}  // namespace

std::shared_ptr<fp::Progress> FileProviderExtension::item(const fp::ItemIdentifier& identifier,
                                                          const fp::Request&,
                                                          fp::ItemCompletion completion) {
    if (!backend_) {
        completion(nullptr, detail::notAuthenticated());
        return fp::Progress::make();
    }
    if (identifier == fp::ItemIdentifier::rootContainer()) {
        completion(std::make_shared<RootContainerItem>(backend_->config.displayName), nullptr);
        return fp::Progress::make();
    }
    if (identifier == fp::ItemIdentifier::trashContainer() ||
        identifier == fp::ItemIdentifier::workingSet()) {
        completion(nullptr, fileProviderError(fp::FileProviderErrorCode::noSuchItem));
        return fp::Progress::make();
    }
    std::optional<ItemRecord> row;
    try {
        row = backend_->store->itemById(identifier.rawValue());
    } catch (...) {
        // The store's own error, untranslated: the system shows it as it is.
        completion(nullptr, std::current_exception());
        return fp::Progress::make();
    }
    if (!row) {
        completion(nullptr, fileProviderError(fp::FileProviderErrorCode::noSuchItem));
    } else {
        completion(std::make_shared<ProviderItem>(*row), nullptr);
    }
    return fp::Progress::make();
}

std::shared_ptr<fp::Progress> FileProviderExtension::fetchContents(
    const fp::ItemIdentifier& identifier, const std::optional<fp::ItemVersion>& requestedVersion,
    const fp::Request&, fp::FetchCompletion completion) {
    if (!backend_) {
        completion(std::nullopt, nullptr, detail::notAuthenticated());
        return fp::Progress::make();
    }
    return runRequest([identifier, requestedVersion, completion = std::move(completion)](
                          const Backend& backend, const Context& context,
                          const std::shared_ptr<fp::Progress>& progress, std::stop_token stop) {
        auto fail = [&](std::exception_ptr error) {
            completion(std::nullopt, nullptr,
                       failRequest(backend, context.log, "fetchContents", error));
        };

        // Before the transfer: nothing to undo on failure.
        ItemRecord row;
        fs::path destination;
        try {
            std::optional<ItemRecord> found = backend.store->itemById(identifier.rawValue());
            if (!found || found->isFolder) {
                throw fp::FileProviderError(fp::FileProviderErrorCode::noSuchItem);
            }
            row = std::move(*found);
            context.log.debug("fetchContents %{private}s", row.s3Key);
            // The row of a file in a folder whose move an earlier process left half done names
            // the key its object has once recovery has moved it there.
            backend.writer->awaitSettled(row.s3Key, stop);
            const std::shared_ptr<fp::Manager> manager =
                context.managerLocator ? context.managerLocator(context.domain) : nullptr;
            if (!manager) {
                throw fp::FileProviderError(fp::FileProviderErrorCode::providerNotFound);
            }
            destination = manager->temporaryDirectoryURL() / platform::Uuid::random().string();
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        progress->setTotalUnitCount(row.size < 1 ? 1 : row.size);
        const std::string transferId = backend.reporter->begin(
            row.filename, TransferRecord::Direction::download, row.size, progress);

        bool downloaded = false;
        ItemRecord handBack;
        try {
            handBack = fetchBody(backend, row, requestedVersion, destination, transferId, progress,
                                 context.sleeper, stop, downloaded);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            if (!downloaded) {
                backend.reporter->finish(transferId, error);
            }
            touchQuietly(*backend.store, row.id);
            removeQuietly(destination);
            context.tempSweeper->sweepIfDue();
            fail(error);
            return;
        }
        completion(destination, std::make_shared<ProviderItem>(handBack), nullptr);
        touchQuietly(*backend.store, row.id);
        context.tempSweeper->sweepIfDue();
    });
}

}  // namespace corvane
