// Construction, creation, the upload every new contents goes through, and the key holds.
#include "CorvaneProvider/S3ItemWriter.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

#include "CorvaneProvider/StoreWriteRetry.hpp"
#include "CorvaneProvider/TransferReporter.hpp"
#include "Platform/Errors.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/Uuid.hpp"
#include "S3Client/ModificationTime.hpp"
#include "S3Client/RetryPolicy.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Removes the empty file an upload without contents sends, on every path out of the upload.
struct EmptySource {
    // Set only when the upload had no contents and a temporary empty file was made for it; the
    // caller's own contents file is never removed.
    std::optional<fs::path> path;
    // Runs on every exit from upload, thrown or returned; the error_code overload of remove keeps
    // the destructor from throwing, and a failed removal is ignored.
    ~EmptySource() {
        if (path) {
            std::error_code ignored;
            fs::remove(*path, ignored);
        }
    }
};

// Whether the exception being handled is the refusal of a write's `condition`: 412, or
// not-found for If-Match on a key deleted meanwhile.
bool refusedOnCondition(const WriteCondition& condition) {
    // Rethrows the exception in flight, so this may only be called inside a catch handler; the
    // caller in upload calls it from its catch (...).
    try {
        throw;
    } catch (const S3Error& error) {
        // Either test counts: the HTTP status, or the service's error code when the status
        // differs.
        const bool preconditionFailed =
            error.statusCode == 412 || error.code == "PreconditionFailed";
        // Only a conditional write can be refused. With keyAbsent, only a precondition failure
        // counts. With etagIs, not-found counts too. Without either, the result is false.
        return (condition.keyAbsent || condition.etagIs) &&
               (preconditionFailed || (condition.etagIs && error.isNotFound()));
    } catch (...) {
        // Any other exception, such as a cancellation or a file error, is a real failure, not a
        // refusal.
        return false;
    }
}

// Six hexadecimal digits: one mount in 16 million chooses the same, and then the copy's
// condition or look finds the name taken and the next number is tried.
std::string randomConflictMark() {
    // Lowercased so the mark's case does not depend on how Uuid writes its text.
    std::string mark = platform::Uuid::random().string().substr(0, 6);
    for (char& c : mark) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return mark;
}

}  // namespace

// An empty conflictMark seam means a random mark for this writer's life. A landingCheckDelay of
// zero or less means no landing checks (landings_ stays null).
S3ItemWriter::S3ItemWriter(const WriterParts& parts, Seams seams)
    : client_(parts.client),
      store_(parts.store),
      uploader_(S3Uploader{parts.client, seams.multipartThreshold, seams.partSize,
                           uploadConcurrency, RetryPolicy::object, RetryPolicy::part,
                           RetryEnvironment{seams.sleeper, {}}}),
      rootPrefix_(parts.rootPrefix),
      log_(parts.log),
      reporter_(parts.reporter),
      seams_(std::move(seams)),
      conflictMark_(seams_.conflictMark.empty() ? randomConflictMark() : seams_.conflictMark),
      landings_(seams_.landingCheckDelay > std::chrono::milliseconds::zero()
                    ? std::make_unique<LandingChecks>(seams_.landingSleeper, seams_.clock,
                                                      seams_.landingCheckDelay)
                    : nullptr) {
    // Read now, before any request can record an operation of its own: recovery must settle
    // only what an earlier process left.
    try {
        // A failed read means nothing is treated as left over: no request waits for recovery.
        toRecover_ = store_->allPendingOps();
    } catch (const std::exception& error) {
        log_.error("reading pending ops failed: %{public}s", std::string(error.what()));
        toRecover_.clear();
    }
    // Every key of every leftover op is held, duplicates included; releaseRecovery removes one
    // occurrence per key per op, so a key shared by two ops stays held until both are released.
    for (const PendingOp& op : toRecover_) {
        for (std::string& key : keysOf(op)) {
            recoveringKeys_.push_back(std::move(key));
        }
    }
    applyInterruptedFolderMoves();
}

// A test hook: without the seam this does nothing; with it, the hook sees the point's name and the
// key it concerns.
void S3ItemWriter::checkpoint(const std::string& point, const std::string& key) const {
    if (seams_.checkpoint) {
        seams_.checkpoint(point, key);
    }
}

// Refuses only when another item's row already has the key; no row, or the item's own row, passes.
void S3ItemWriter::refuseTakenKey(const std::string& key, const std::string& itemId) {
    const std::optional<ItemRecord> holder = store_->itemByKey(key);
    if (holder && holder->id != itemId) {
        throw fp::FileProviderError(fp::FileProviderErrorCode::filenameCollision);
    }
}

// ---- names and parents ----

std::string S3ItemWriter::validated(const std::string& filename) {
    // "/" is the key separator: a name "a/b" would make a key one level deeper than its parent.
    // "." and ".." are refused too; any other non-empty name is returned unchanged.
    if (filename.empty() || filename == "." || filename == ".." ||
        filename.find('/') != std::string::npos) {
        throw platform::FileError(platform::FileErrorCode::invalidFileName,
                                  "The file name is invalid.");
    }
    return filename;
}

// The root needs no store read; any other parent must have a folder row, else noSuchItem.
S3ItemWriter::Target S3ItemWriter::parentContext(const fp::ItemIdentifier& parent) {
    if (parent == fp::ItemIdentifier::rootContainer()) {
        return Target{ItemRecord::rootParent, rootPrefix_};
    }
    const std::optional<ItemRecord> row = store_->itemById(parent.rawValue());
    if (!row || !row->isFolder) {
        throw fp::FileProviderError(fp::FileProviderErrorCode::noSuchItem);
    }
    return Target{row->id, row->s3Key};
}

// Order of preference: the item's own date, then the contents file's last write time, then none.
std::optional<platform::Date> S3ItemWriter::modificationDate(
    const fp::Item& item, const std::optional<fs::path>& contents) {
    if (auto date = item.contentModificationDate()) {
        return date;
    }
    if (!contents) {
        return std::nullopt;
    }
    std::error_code error;
    // The error_code overload: a missing or unreadable file gives no date instead of an exception.
    const fs::file_time_type written = fs::last_write_time(*contents, error);
    if (error) {
        return std::nullopt;
    }
    // file_clock's epoch need not be the system clock's, so the time is converted before it
    // becomes microseconds since the system epoch.
    const auto system = std::chrono::file_clock::to_sys(written);
    return platform::Date(
        std::chrono::duration_cast<std::chrono::microseconds>(system.time_since_epoch()).count());
}

// ---- key holds ----

namespace {

// Whether work on key `a` touches key `b`: the same key, or one inside the other's folder.
bool keysOverlap(const std::string& a, const std::string& b) {
    // Examples: "a/" and "a/b/c" overlap; "a" and "a/b" do not, since "a" does not end in "/"; "a"
    // and "ab" do not. The empty key is never treated as a folder here, so the root does not
    // overlap every key.
    if (a == b) {
        return true;
    }
    const auto inside = [](const std::string& key, const std::string& folder) {
        return !folder.empty() && folder.back() == '/' && key.size() > folder.size() &&
               key.compare(0, folder.size(), folder) == 0;
    };
    return inside(a, b) || inside(b, a);
}

// Whether reading `key` would see the settling of `held` half done. A folder's listing shows
// only the entries directly in it, so a move or deletion deeper down leaves it alone.
bool readSeesHalfDone(const std::string& key, const std::string& held) {
    // key is what a read lists, held is a key being settled. Holding the key itself, or a folder
    // above it at any depth, blocks the read.
    if (key == held) {
        return true;
    }
    const bool heldIsFolder = !held.empty() && held.back() == '/';
    if (heldIsFolder && key.size() > held.size() && key.compare(0, held.size(), held) == 0) {
        return true;
    }
    // An empty key is the bucket's top, listed like any folder.
    const bool keyIsFolder = key.empty() || key.back() == '/';
    // From here held lies below the folder key; it matters only when it is a direct child. Trace
    // with key "a/": held "a/b/" finds its slash at 3, its last index, so true; held "a/b/c" finds
    // it at 3 of 5 characters, so false.
    if (!keyIsFolder || held.size() <= key.size() || held.compare(0, key.size(), key) != 0) {
        return false;
    }
    const std::size_t slash = held.find('/', key.size());
    return slash == std::string::npos || slash == held.size() - 1;
}

}  // namespace

// The number of requests and listings now blocked in awaitRecovery or awaitSettled.
std::size_t S3ItemWriter::waitingForRecovery() const {
    std::lock_guard lock(recoveryMutex_);
    return waitingForRecovery_;
}

// Blocks while any held key overlaps any key asked for; an empty list never blocks. The predicate
// is checked again on each notify from releaseRecovery. A triggered stop makes wait return false,
// which becomes CancellationError; the waiting counter is restored on both paths.
void S3ItemWriter::awaitRecovery(const std::vector<std::string>& keys, std::stop_token stop) {
    std::unique_lock lock(recoveryMutex_);
    ++waitingForRecovery_;
    const bool free = recoveryChanged_.wait(lock, stop, [&] {
        return std::none_of(
            recoveringKeys_.begin(), recoveringKeys_.end(), [&](const std::string& held) {
                return std::any_of(keys.begin(), keys.end(),
                                   [&](const std::string& key) { return keysOverlap(key, held); });
            });
    });
    --waitingForRecovery_;
    if (!free) {
        throw platform::CancellationError();
    }
}

// The read-side wait, used by folder listings: only a held key that readSeesHalfDone matches
// blocks, so work deeper in the tree does not delay a listing.
void S3ItemWriter::awaitSettled(const std::string& key, std::stop_token stop) {
    std::unique_lock lock(recoveryMutex_);
    ++waitingForRecovery_;
    const bool free = recoveryChanged_.wait(lock, stop, [&] {
        return std::none_of(recoveringKeys_.begin(), recoveringKeys_.end(),
                            [&](const std::string& held) { return readSeesHalfDone(key, held); });
    });
    --waitingForRecovery_;
    if (!free) {
        throw platform::CancellationError();
    }
}

// Keys are removed under the lock; waiters are woken after it is released, and every waiter checks
// its own predicate again.
void S3ItemWriter::releaseRecovery(const PendingOp& op) {
    {
        std::lock_guard lock(recoveryMutex_);
        for (const std::string& key : keysOf(op)) {
            const auto found = std::find(recoveringKeys_.begin(), recoveringKeys_.end(), key);
            if (found != recoveringKeys_.end()) {
                recoveringKeys_.erase(found);
            }
        }
    }
    recoveryChanged_.notify_all();
}

// Examples: a subtree claim on "a/" holds a key claim on "a/b"; a key claim on "a/b" holds another
// key claim on "a/b" but not a subtree claim on it. The prefix test compares characters only.
bool S3ItemWriter::holds(const Claims& claims, const KeyedSerializer::Claim& needed) {
    using Scope = KeyedSerializer::Claim::Scope;
    return std::any_of(claims.begin(), claims.end(), [&](const KeyedSerializer::Claim& claim) {
        if (claim.key == needed.key &&
            (claim.scope == Scope::subtree || needed.scope == Scope::key)) {
            return true;
        }
        return claim.scope == Scope::subtree && needed.key.size() > claim.key.size() &&
               needed.key.compare(0, claim.key.size(), claim.key) == 0;
    });
}

// Up to claimAttempts tries. Each plans its claims, adds those of requests already running on the
// same item, enters the serializer, waits for recovery of the claimed keys, then runs the
// operation. An operation returning none means its plan went stale, so it is planned again;
// running out of tries gives writeUnknown.
template <typename Result>
Result S3ItemWriter::runClaimed(
    const std::string& itemId, const std::function<Claims()>& plan,
    const std::function<std::optional<Result>(const Claims&, std::stop_token)>& operation,
    std::stop_token stop) {
    for (int attempt = 0; attempt < claimAttempts; ++attempt) {
        std::optional<KeyedSerializer::Place> place;
        std::optional<std::multimap<std::string, Claims>::iterator> registered;
        {
            // Planning and entering together: a later request on the item sees these claims.
            std::lock_guard lock(claimsMutex_);
            // plan runs while claimsMutex_ is held, so it may read the store but must not reach
            // runClaimed again: std::mutex is not recursive. What it throws leaves the loop.
            Claims claims = plan();
            // An empty id, as for a creation, registers nothing.
            if (!itemId.empty()) {
                const auto [first, last] = itemClaims_.equal_range(itemId);
                for (auto it = first; it != last; ++it) {
                    claims.insert(claims.end(), it->second.begin(), it->second.end());
                }
                // A multimap, so several requests on one item can be in flight; each entry holds
                // its own union of claims.
                registered = itemClaims_.emplace(itemId, claims);
            }
            // Entering under the same lock keeps the serializer's order the same as the order in
            // which requests planned.
            place.emplace(serializer_.enter(std::move(claims)));
        }
        // Removes this attempt's entry on every exit, a retry or an exception included; erasing by
        // iterator leaves the item's other entries alone.
        struct Unregister {
            S3ItemWriter& self;
            std::optional<std::multimap<std::string, Claims>::iterator> entry;
            ~Unregister() {
                if (entry) {
                    std::lock_guard lock(self.claimsMutex_);
                    self.itemClaims_.erase(*entry);
                }
            }
        } unregister{*this, registered};

        // Recovery is awaited for the claims as the serializer holds them.
        const Claims claims = place->claims();
        std::vector<std::string> keys;
        for (const KeyedSerializer::Claim& claim : claims) {
            keys.push_back(claim.key);
        }
        // Leftovers of an earlier process on these keys are settled before this request touches
        // them; a stop here throws CancellationError.
        awaitRecovery(keys, stop);
        std::optional<Result> result = serializer_.run(
            std::move(*place), [&](std::stop_token token) { return operation(claims, token); },
            stop);
        // place was moved into run, so a retry builds a new one.
        if (result) {
            return std::move(*result);
        }
    }
    throw platform::FileError(platform::FileErrorCode::writeUnknown,
                              "The item kept moving while it was being changed.");
}

// The template is defined only in this file: each Result used elsewhere needs an instantiation
// here or linking fails.
template std::shared_ptr<const fp::Item> S3ItemWriter::runClaimed(
    const std::string&, const std::function<Claims()>&,
    const std::function<std::optional<std::shared_ptr<const fp::Item>>(const Claims&,
                                                                       std::stop_token)>&,
    std::stop_token);
template ItemWriter::ModifyOutcome S3ItemWriter::runClaimed(
    const std::string&, const std::function<Claims()>&,
    const std::function<std::optional<ModifyOutcome>(const Claims&, std::stop_token)>&,
    std::stop_token);
template bool S3ItemWriter::runClaimed(
    const std::string&, const std::function<Claims()>&,
    const std::function<std::optional<bool>(const Claims&, std::stop_token)>&, std::stop_token);

// ---- pending operations ----

std::int64_t S3ItemWriter::addPendingOp(PendingOp::OpType type,
                                        const std::optional<std::string>& itemId,
                                        const std::optional<std::string>& srcKey,
                                        const std::optional<std::string>& dstKey,
                                        std::optional<std::int64_t> size,
                                        const std::optional<std::string>& srcEtag) {
    PendingOp op = PendingOp::make(type, itemId, srcKey, dstKey, std::nullopt, size, *seams_.clock);
    op.srcEtag = srcEtag;
    const PendingOp stored = store_->addPendingOp(op);
    // -1 when the store returns the op without an id.
    return stored.id.value_or(-1);
}

// A removal that fails leaves the op stored, and the next process reads it again in its
// constructor.
void S3ItemWriter::dropPendingOp(std::int64_t id) noexcept {
    try {
        store_->removePendingOp(id);
    } catch (...) {
        // the next start settles it again, which is harmless for every kind
    }
}

// ---- creation ----

std::shared_ptr<const fp::Item> S3ItemWriter::createItem(
    std::shared_ptr<const fp::Item> itemTemplate, fp::ItemFields,
    const std::optional<fs::path>& contents, fp::CreateItemOptions options,
    std::shared_ptr<fp::Progress> progress, std::stop_token stop,
    const platform::CommitGate* gate) {
    // A bad name fails before any claim is taken or any wait begins.
    const std::string filename = validated(itemTemplate->filename());
    const std::optional<fp::ContentType> type = itemTemplate->contentType();
    // A missing content type makes a file.
    const bool isFolder = type && *type == fp::ContentType::folder();
    // Example: parent prefix "docs/", name "a.txt" gives "docs/a.txt"; a folder "sub" gives
    // "docs/sub/".
    const auto keyBelow = [&](const Target& parent) {
        return parent.prefix + filename + (isFolder ? "/" : "");
    };
    return runClaimed<std::shared_ptr<const fp::Item>>(
        {}, [&] { return Claims{{keyBelow(parentContext(itemTemplate->parentItemIdentifier()))}}; },
        [&](const Claims& claims,
            std::stop_token token) -> std::optional<std::shared_ptr<const fp::Item>> {
            // Read again under the hold: a move of the parent folder may have run meanwhile.
            const Target now = parentContext(itemTemplate->parentItemIdentifier());
            // The parent's key changed between planning and running: the claim no longer covers
            // the new key, so runClaimed plans again.
            if (!holds(claims, {keyBelow(now)})) {
                return std::nullopt;
            }
            return createItemSerialized(*itemTemplate, contents, options, progress, filename, now,
                                        isFolder, token, gate);
        },
        stop);
}

std::shared_ptr<const fp::Item> S3ItemWriter::createItemSerialized(
    const fp::Item& itemTemplate, const std::optional<fs::path>& contents,
    fp::CreateItemOptions options, const std::shared_ptr<fp::Progress>& progress,
    const std::string& filename, const Target& target, bool isFolder, std::stop_token stop,
    const platform::CommitGate* gate) {
    if (isFolder) {
        passGate(gate, std::nullopt, target.prefix + filename + "/", filename, std::nullopt,
                 progress, std::nullopt, stop);
        const std::string key = target.prefix + filename + "/";
        try {
            client_->putFolderPlaceholder(key, stop);
            // The row's date falls back to the wall clock, as a folder carries no date of its own.
            const ItemRecord row = store_->createLocalItem(
                target.parentId, filename, key, "", 0,
                modificationDate(itemTemplate, contents).value_or(seams_.clock->wallNow()), true);
            log_.info("created folder %{private}s", key);
            return std::make_shared<ProviderItem>(row);
        } catch (...) {
            // A folder is created well after the mkdir that made it on the mount, and files
            // below it wait for it: the transfer list is where its failure shows.
            if (reporter_) {
                // A begin followed at once by a finish with the error puts a zero-byte failed
                // upload on the transfer list.
                reporter_->finish(
                    reporter_->begin(filename, TransferRecord::Direction::upload, 0, nullptr),
                    std::current_exception());
            }
            throw;
        }
    }
    const std::optional<fp::ContentType> type = itemTemplate.contentType();
    // Symbolic links are refused before any request.
    if (type && *type == fp::ContentType::symbolicLink()) {
        throw platform::FileError(platform::FileErrorCode::featureUnsupported,
                                  "The feature is not supported.");
    }
    const std::string key = target.prefix + filename;
    // Without contents, an item that may already exist is looked up by name under the parent
    // instead of uploaded; no such row gives noSuchItem.
    if (fp::contains(options, fp::CreateItemOptions::mayAlreadyExist) && !contents) {
        passGate(gate, std::nullopt, key, filename, std::nullopt, progress, std::nullopt, stop);
        std::optional<ItemRecord> row = store_->itemByName(target.parentId, filename);
        if (!row) {
            throw fp::FileProviderError(fp::FileProviderErrorCode::noSuchItem);
        }
        return std::make_shared<ProviderItem>(std::move(*row));
    }
    return createFile(contents, key, target, filename, modificationDate(itemTemplate, contents),
                      progress, stop, gate);
}

// ---- upload ----

std::shared_ptr<ProviderItem> S3ItemWriter::upload(
    const std::optional<fs::path>& contents, const std::string& key, const std::string& parentId,
    const std::string& filename, std::optional<platform::Date> modificationDate,
    const std::shared_ptr<fp::Progress>& progress, const std::optional<ItemRecord>& existing,
    std::stop_token stop, const WriteCondition& condition, bool callerSettlesRefusal,
    EarlyUpload* early) {
    // The parts sent before the request's gate opened, when they went to this very key.
    if (early && (early->taken || early->staged.key != key)) {
        // Staged parts are used once and only for their own key; otherwise this upload starts
        // afresh.
        early = nullptr;
    }
    // Declared before the upload begins, so the temporary file goes on every exit below.
    EmptySource empty;
    fs::path source;
    if (contents) {
        source = *contents;
    } else {
        // A zero-byte file gives the uploader a path like any other contents.
        empty.path = fs::temp_directory_path() / platform::Uuid::random().string();
        std::ofstream(*empty.path, std::ios::binary).close();
        source = *empty.path;
    }
    std::error_code sizeError;
    const auto rawSize = fs::file_size(source, sizeError);
    // An unreadable size counts as 0; it feeds only the transfer report.
    const std::int64_t size = sizeError ? 0 : static_cast<std::int64_t>(rawSize);

    std::optional<std::string> transferId;
    // Marked taken so a second upload with the same early object starts afresh; its transfer and
    // pending op carry over.
    if (early) {
        early->taken = true;
        transferId = early->transferId;
    } else if (reporter_) {
        transferId = reporter_->begin(filename, TransferRecord::Direction::upload, size, progress);
    }
    const auto finishTransfer = [&](std::exception_ptr error) {
        if (transferId) {
            reporter_->finish(*transferId, error);
        }
    };

    std::int64_t opId = early ? early->opId : -1;
    try {
        // The op is stored before any byte is sent, so a process that dies mid-upload leaves it
        // for the next start's recovery.
        if (!early) {
            opId = addPendingOp(PendingOp::OpType::upload,
                                existing ? std::optional<std::string>(existing->id) : std::nullopt,
                                std::nullopt, key, std::nullopt);
        }
    } catch (...) {
        finishTransfer(std::current_exception());
        throw;
    }

    ItemRecord row;
    S3Uploader::Result sent;
    try {
        sent = early ? uploader_.complete(early->staged, stop, condition)
                     : uploader_.upload(
                           source, key, ObjectMetadata::withMtime(modificationDate), progress.get(),
                           [&](const std::string& uploadId) {
                               try {
                                   store_->setPendingOpUploadId(opId, uploadId);
                               } catch (...) {
                                   // without it a crash leaves parts behind; the upload itself is
                                   // unaffected
                               }
                               checkpoint("uploadIdRecorded", key);
                           },
                           stop, condition);
        if (existing) {
            ownWrites_.notePut(existing->id, sent.etag);
        }
        const S3ObjectInfo head = client_->headObject(key, stop);
        // The object read back must carry the etag and size the upload reported; a mismatch is a
        // verificationFailed failure, handled like any other below.
        if (head.etag != sent.etag || head.size != sent.size) {
            throw S3Error(0, S3ClientFailure::verificationFailed,
                          "Uploaded object mismatch for " + key, key);
        }
        // The given date wins; else the object's own; else, in the store write, the wall clock.
        const std::optional<platform::Date> storedDate =
            modificationDate ? modificationDate : head.modificationDate();
        row = retryingStoreWrite(log_, storeWriteAttempts, *seams_.sleeper, stop, [&] {
            ItemRecord written;
            if (!existing) {
                written =
                    store_->createLocalItem(parentId, filename, key, sent.etag, sent.size,
                                            storedDate.value_or(seams_.clock->wallNow()), false);
            } else {
                // A row whose key differs, as after a rename with new contents, is moved first and
                // then given the new contents.
                if (existing->s3Key != key) {
                    store_->applyMove(existing->id, parentId, filename, key, sent.etag);
                }
                written = store_->applyUpload(existing->id, sent.etag, sent.size,
                                              storedDate.value_or(seams_.clock->wallNow()));
            }
            // The op goes only after the row is written, in the same retried step.
            store_->removePendingOp(opId);
            return written;
        });
    } catch (...) {
        dropPendingOp(opId);
        // refusedOnCondition is called inside this handler, as its rethrow requires. A refusal the
        // caller settles is withdrawn from the transfer list; any other failure is reported on it.
        if (callerSettlesRefusal && transferId && refusedOnCondition(condition)) {
            reporter_->withdraw(*transferId);
        } else {
            finishTransfer(std::current_exception());
        }
        throw;
    }
    ownWrites_.noteVersion(row.id, row.contentVersion);
    try {
        // Best effort: only the working set's order, read by the enumerator through
        // recentlyAccessedItems, depends on it.
        store_->touchAccess(row.id);
    } catch (...) {
        // only the working set's order depends on it
    }
    finishTransfer(nullptr);
    log_.info("uploaded %{private}s (%lld bytes, etag %{private}s)", key,
              static_cast<long long>(sent.size), sent.etag);
    // The item's versions follow from the written row, as ProviderItem.hpp describes.
    return std::make_shared<ProviderItem>(std::move(row));
}

}  // namespace corvane
