#include "CorvaneProvider/S3Enumerator.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "CorvaneProvider/HalfMovedFolders.hpp"
#include "CorvaneProvider/ProviderItem.hpp"
#include "CorvaneProvider/SyncAnchorFormat.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "S3Client/S3ListingPages.hpp"

namespace corvane {
namespace {

std::exception_ptr fileProviderError(fp::FileProviderErrorCode::Code code) {
    return std::make_exception_ptr(fp::FileProviderError(code));
}

fp::ItemList itemsOf(const std::vector<ItemRecord>& rows) {
    fp::ItemList items;
    items.reserve(rows.size());
    for (const ItemRecord& row : rows) {
        items.push_back(std::make_shared<ProviderItem>(row));
    }
    return items;
}

// Hands the rows over in pages, moving each row into its item: a folder of thousands of rows is
// not copied on the way.
void deliver(fp::EnumerationObserver& observer, std::vector<ItemRecord> rows) {
    fp::ItemList page;
    page.reserve(std::min(rows.size(), S3Enumerator::pageSize));
    for (ItemRecord& row : rows) {
        page.push_back(std::make_shared<ProviderItem>(std::move(row)));
        if (page.size() == S3Enumerator::pageSize) {
            observer.didEnumerate(std::move(page));
            page = {};
            page.reserve(S3Enumerator::pageSize);
        }
    }
    if (!page.empty()) {
        observer.didEnumerate(std::move(page));
    }
    observer.finishEnumerating(std::nullopt);
}

}  // namespace

std::optional<std::vector<RemoteEntry>> listFolderEntries(const S3HTTPClient& client,
                                                          const std::string& prefix,
                                                          std::stop_token stop,
                                                          const platform::Logger& log,
                                                          const RetryEnvironment* retry) {
    std::vector<RemoteEntry> entries;
    // Keys already taken: the database holds one row per key, so a key listed twice would fail
    // the whole folder.
    std::unordered_set<std::string> keys;
    const auto skip = [&](const std::string& key, const char* why) {
        log.error("listing %{private}s: skipped %{private}s (%{public}s)", prefix, key,
                  std::string(why));
    };
    // Only a direct child of the folder can become a row under it: anything else would land
    // beside rows of other folders, or on the folder's own key.
    const auto childName = [&](const std::string& key) -> std::optional<std::string_view> {
        if (key.size() <= prefix.size() || !key.starts_with(prefix)) {
            return std::nullopt;
        }
        return std::string_view(key).substr(prefix.size());
    };
    // A page request that fails transiently is tried again before the listing fails.
    const PageRequest request = [&](const std::function<S3ListResult()>& send) {
        return retry ? withRetry(RetryPolicy::object, RetryPolicy::isRetryable, nullptr, send, stop,
                                 *retry)
                     : send();
    };
    listEveryPage(
        client, prefix, std::string("/"), stop,
        [&](const S3ListResult& page) {
            for (const S3Object& object : page.objects) {
                if (object.key == prefix) {
                    continue;  // the folder's own placeholder
                }
                const auto name = childName(object.key);
                if (!name || name->find('/') != std::string_view::npos) {
                    skip(object.key, "not a file of this folder");
                } else if (object.size < 0) {
                    skip(object.key, "negative size");
                } else if (!keys.insert(object.key).second) {
                    skip(object.key, "listed twice");
                } else {
                    entries.push_back(RemoteEntry{object.key, object.etag, object.size,
                                                  object.lastModified, false});
                }
            }
            for (const std::string& folder : page.commonPrefixes) {
                const auto name = childName(folder);
                if (!name || name->find('/') != name->size() - 1) {
                    skip(folder, "not a sub-folder of this folder");
                } else if (!keys.insert(folder).second) {
                    skip(folder, "listed twice");
                } else {
                    entries.push_back(RemoteEntry{folder, "", 0, std::nullopt, true});
                }
            }
        },
        {}, request);
    if (stop.stop_requested()) {
        return std::nullopt;
    }
    return entries;
}

std::shared_ptr<S3Enumerator> S3Enumerator::make(Parts parts) {
    return std::shared_ptr<S3Enumerator>(new S3Enumerator(std::move(parts)));
}

std::pair<std::string, std::string> S3Enumerator::directoryContext() const {
    if (parts_.container == fp::ItemIdentifier::rootContainer()) {
        return {ItemRecord::rootParent, parts_.rootPrefix};
    }
    const std::optional<ItemRecord> row = parts_.store->itemById(parts_.container.rawValue());
    if (!row || !row->isFolder) {
        throw fp::FileProviderError(fp::FileProviderErrorCode::noSuchItem);
    }
    return {row->id, row->s3Key};
}

void S3Enumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) {
    if (parts_.container == fp::ItemIdentifier::workingSet()) {
        enumerateWorkingSet(*observer);
        return;
    }
    // A listing cancelled while it waits for a worker finishes as cancelled, like one stopped
    // on the way.
    const auto cancelled = [log = parts_.log, observer] {
        log.debug("enumerateItems cancelled");
        observer->finishEnumerating(std::nullopt);
    };
    auto handle = parts_.tasks->enqueue(
        TaskTracker::Kind::quick,
        [self = shared_from_this(), observer = std::move(observer)](std::stop_token stop) {
            self->listFolder(*observer, stop);
        },
        cancelled);
    // An earlier listing keeps running for its own observer; only the latest can be cancelled.
    std::lock_guard lock(taskMutex_);
    task_ = std::move(handle);
}

void S3Enumerator::enumerateWorkingSet(fp::EnumerationObserver& observer) const {
    std::vector<ItemRecord> rows;
    try {
        rows = parts_.store->recentlyAccessedItems(workingSetLimit);
    } catch (...) {
        rows.clear();  // an unreadable working set is an empty one
    }
    deliver(observer, std::move(rows));
}

void S3Enumerator::listFolder(fp::EnumerationObserver& observer, std::stop_token stop) const {
    std::vector<ItemRecord> rows;
    std::string prefix;
    try {
        // Stopped before it began (the queue's end): not even the database is read.
        platform::throwIfCancelled(stop);
        // A half-done move would bring its old name back under a new identifier, and empty
        // the folder it goes to.
        if (parts_.writer) {
            parts_.writer->awaitSettled(directoryContext().second, stop);
        }
        // Rows written after this point by local changes are newer than the listing, which must
        // not undo them. Read before the folder's key, as the poll does: a rename after this
        // point shows in the journal, and the store then refuses the listing of the old prefix
        // instead of emptying the renamed folder.
        const std::int64_t listingAnchor = parts_.store->currentAnchor();
        const auto [parentId, folderPrefix] = directoryContext();
        prefix = folderPrefix;
        const std::vector<ItemWriter::UnfinishedMove> halfMoved =
            parts_.writer ? parts_.writer->unfinishedFolderMoves()
                          : std::vector<ItemWriter::UnfinishedMove>{};
        if (insideHalfMovedFolder(halfMoved, prefix)) {
            rows = parts_.store->children(parentId);
            deliver(observer, std::move(rows));
            return;
        }
        // A listing the system asked for rides out a passing failure (a 503, a reset
        // connection) before it fails the folder it shows.
        const RetryEnvironment retry{parts_.sleeper ? parts_.sleeper : &platform::Sleeper::real(),
                                     {}};
        std::optional<std::vector<RemoteEntry>> entries = listFolderEntries(
            *parts_.client, prefix, stop, parts_.log, parts_.sleeper ? &retry : nullptr);
        if (!entries) {
            observer.finishEnumerating(std::nullopt);
            return;
        }
        parts_.health->clearOnSuccess();
        const std::vector<ItemWriter::UnfinishedMove> movedMeanwhile =
            halfMovedAfterListing(parts_.writer.get(), halfMoved);
        if (!insideHalfMovedFolder(movedMeanwhile, prefix)) {
            parts_.store->reconcileDirectory(
                parentId,
                keepHalfMovedFolders(movedMeanwhile, *parts_.store, parentId, std::move(*entries)),
                true, listingAnchor);
        }
        rows = parts_.store->children(parentId);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (isCancellation(error)) {
            // Cancelled by the system: not a failure of anything.
            parts_.log.debug("enumerateItems cancelled");
            observer.finishEnumerating(std::nullopt);
            return;
        }
        parts_.log.error("enumerateItems failed: %{public}s", fp::localizedDescription(error));
        parts_.health->recordFailure(error);
        observer.finishEnumeratingWithError(asFileProviderError(error));
        return;
    }
    parts_.log.debug("enumerated %ld items in %{private}s", static_cast<long>(rows.size()),
                     prefix.empty() ? std::string("<root>") : prefix);
    deliver(observer, std::move(rows));
}

void S3Enumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer,
                                    fp::SyncAnchor from) {
    const std::optional<std::int64_t> since = SyncAnchorFormat::decode(from);
    if (!since) {
        observer->finishEnumeratingWithError(
            fileProviderError(fp::FileProviderErrorCode::syncAnchorExpired));
        return;
    }
    ChangeSet changes;
    try {
        changes = parts_.store->changes(*since, changesLimit);
    } catch (const ExpiredAnchorError&) {
        // Changes after the anchor are gone (pruned, or the journal was started anew): the
        // system must list everything again.
        observer->finishEnumeratingWithError(
            fileProviderError(fp::FileProviderErrorCode::syncAnchorExpired));
        return;
    } catch (...) {
        observer->finishEnumeratingWithError(asFileProviderError(std::current_exception()));
        return;
    }
    if (!changes.updated.empty()) {
        observer->didUpdate(itemsOf(changes.updated));
    }
    if (!changes.deletedIds.empty()) {
        std::vector<fp::ItemIdentifier> identifiers;
        identifiers.reserve(changes.deletedIds.size());
        for (const std::string& id : changes.deletedIds) {
            identifiers.emplace_back(id);
        }
        observer->didDeleteItems(std::move(identifiers));
    }
    // Judged by how far the journal was read, not by what it yielded: a page made only of rows
    // that have vanished since yields nothing, and stopping there would lose the changes after.
    bool moreComing = false;
    if (changes.anchor > *since) {
        try {
            moreComing = changes.anchor < parts_.store->currentAnchor();
        } catch (...) {
            observer->finishEnumeratingWithError(asFileProviderError(std::current_exception()));
            return;
        }
    }
    observer->finishEnumeratingChanges(SyncAnchorFormat::encode(changes.anchor), moreComing);
}

void S3Enumerator::currentSyncAnchor(
    std::function<void(std::optional<fp::SyncAnchor>)> completion) {
    std::int64_t anchor = 0;
    try {
        anchor = parts_.store->currentAnchor();
    } catch (...) {
        anchor = 0;
    }
    completion(SyncAnchorFormat::encode(anchor));
}

void S3Enumerator::invalidate() {
    std::lock_guard lock(taskMutex_);
    if (task_) {
        task_.cancel();
    }
}

}  // namespace corvane
