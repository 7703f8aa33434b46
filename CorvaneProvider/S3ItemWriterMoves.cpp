// Moves, deletions and modification dates. The bucket has none of them as one request: a move is
// a copy and a deletion, a folder is every object below its prefix, and a file's date lives in
// its "mtime" metadata, changed by copying the object onto itself.
#include <algorithm>
#include <cmath>

#include "CorvaneProvider/S3ItemWriter.hpp"
#include "Platform/Errors.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "S3Client/ModificationTime.hpp"
#include "S3Client/S3ListingPages.hpp"
#include "S3Client/S3ResponseParser.hpp"
#include "S3Client/SigV4Signer.hpp"

namespace corvane {
namespace {

// Runs `step`, counting a not-found answer as done.
template <typename Step>
void toleratingNotFound(Step&& step) {
    try {
        step();
    } catch (const S3Error& error) {
        if (!error.isNotFound()) {
            throw;
        }
    }
}

bool isPreconditionFailed(const S3Error& error) {
    return error.statusCode == 412 || error.code == "PreconditionFailed";
}

// A failure after which the request may still have been carried out: the request went out and
// no answer came back.
bool outcomeUnknown(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const S3Error& error) {
        return error.clientFailure == S3ClientFailure::noResponse;
    } catch (const platform::UrlError& error) {
        switch (error.code()) {
            case platform::UrlErrorCode::timedOut:
            case platform::UrlErrorCode::networkConnectionLost:
            case platform::UrlErrorCode::badServerResponse:
            case platform::UrlErrorCode::cannotParseResponse:
            case platform::UrlErrorCode::unknown:
                return true;
            default:
                return false;
        }
    } catch (...) {
        return false;
    }
}

// The user metadata that marks a move's copy as its own (moveMark).
constexpr const char* kMoveMarkKey = "corvane-move";

// An ETag of an object uploaded in parts: some services give its copy a new one.
bool isPartsETag(const std::string& etag) {
    return etag.find('-') != std::string::npos;
}

// Two dates closer than a millisecond are the same date.
bool sameDate(platform::Date a, platform::Date b) {
    return std::fabs(a.secondsSince1970() - b.secondsSince1970()) < 0.001;
}

}  // namespace

std::shared_ptr<ProviderItem> S3ItemWriter::move(const ItemRecord& record,
                                                 const std::string& newParentId,
                                                 const std::string& newPrefix,
                                                 const std::string& newFilename,
                                                 std::stop_token stop) {
    const std::string newKey = newPrefix + newFilename + (record.isFolder ? "/" : "");
    if (newKey == record.s3Key) {
        return std::make_shared<ProviderItem>(record);
    }
    if (record.isFolder && newKey.compare(0, record.s3Key.size(), record.s3Key) == 0) {
        throw platform::FileError(platform::FileErrorCode::invalidFileName,
                                  "The file name is invalid.");
    }
    refuseTakenKey(newKey, record.id);
    std::vector<PendingOp> earlier;
    std::optional<S3ObjectInfo> landed;
    TargetLook targetLook;
    if (record.isFolder) {
        lookAtFolderTarget(newKey, stop);
        checkpoint("folderTargetLooked", newKey);
    } else {
        earlier = unsettledMoves(record, newKey);
        landed = refuseUnseenObject(newKey, record, earlier, stop);
        checkpoint("moveTargetLooked", newKey);
    }
    // Rows a listing writes after this point at the new keys describe this move's copies.
    const std::int64_t listedSince = store_->currentAnchor();
    std::optional<MoveUnderWay> underWay;
    if (record.isFolder) {
        underWay.emplace(*this, UnfinishedMove{record.s3Key, newKey});
    }
    const std::int64_t opId =
        addPendingOp(record.isFolder ? PendingOp::OpType::moveFolder : PendingOp::OpType::moveFile,
                     record.id, record.s3Key, newKey,
                     record.isFolder ? std::nullopt : std::optional<std::int64_t>(record.size),
                     record.isFolder ? std::nullopt : std::optional<std::string>(record.etag));
    targetLook.mark = moveMark(record.id, opId);
    ItemRecord moved;
    // While the copy of a file is under way: a copy whose answer never came may have landed,
    // and its operation stays so that a retry or the next start knows the copy as this move's.
    bool copying = false;
    try {
        std::optional<std::string> newEtag;
        bool copiedOtherBytes = false;
        std::map<std::string, MetadataStore::CopiedObject> copies;
        if (record.isFolder) {
            // Nothing under the old key: the folder is gone (its move was finished by recovery
            // under another name, or it was removed elsewhere); a placeholder at the new key
            // would show the children's rows under a name that holds none of them.
            auto moved = moveEveryObject(record.s3Key, newKey, targetLook, stop);
            if (!moved) {
                throw fp::FileProviderError(fp::FileProviderErrorCode::noSuchItem);
            }
            copies = std::move(*moved);
            checkpoint("folderCopied", record.s3Key);
        } else {
            ItemRecord current = record;
            if (landed) {
                newEtag = landed->etag;
            } else {
                copying = true;
                newEtag = copyUnchangedFile(current, newKey, opId, targetLook.mark, stop);
                copying = false;
            }
            checkpoint("moveCopied", record.s3Key);
            // A service that ignores the copy's condition copies a save that landed at the old
            // key after the last look: the copy's ETag names other bytes than the row's.
            copiedOtherBytes =
                !landed && newEtag && *newEtag != current.etag && !isPartsETag(current.etag);
            deleteMovedSource(record.s3Key, current.etag, stop);
        }
        // A copy of an object uploaded in parts has a new ETag: the rows below a moved folder
        // take it, or their next fetch would find an object they do not describe.
        if (copiedOtherBytes) {
            // Taken as a remote change first (a new content version and size, so the system
            // fetches them): the moved item shows what the bucket holds under its new name.
            try {
                const S3ObjectInfo head = client_->headObject(newKey, stop);
                store_->applyRemoteChange(record.id, head.etag, head.size, head.modificationDate());
            } catch (const std::exception& e) {
                log_.error("moved %{private}s: what the copy brought is not known: %{public}s",
                           newKey, std::string(e.what()));
            }
        }
        moved = store_->applyMove(record.id, newParentId, newFilename, newKey, newEtag, copies,
                                  listedSince);
        store_->removePendingOp(opId);
        for (const PendingOp& op : earlier) {
            dropPendingOp(op.id.value_or(-1));
        }
    } catch (...) {
        if (!copying || !outcomeUnknown(std::current_exception())) {
            dropPendingOp(opId);
        }
        throw;
    }
    log_.info(record.isFolder ? "moved folder %{private}s -> %{private}s"
                              : "moved %{private}s -> %{private}s",
              record.s3Key, newKey);
    return std::make_shared<ProviderItem>(std::move(moved));
}

std::vector<PendingOp> S3ItemWriter::unsettledMoves(const ItemRecord& record,
                                                    const std::string& newKey) {
    std::vector<PendingOp> found;
    for (PendingOp& op : store_->allPendingOps()) {
        if (op.type == PendingOp::OpType::moveFile && op.itemId == record.id &&
            op.srcKey == record.s3Key && op.dstKey == newKey) {
            found.push_back(std::move(op));
        }
    }
    return found;
}

std::string S3ItemWriter::moveMark(const std::optional<std::string>& itemId, std::int64_t opId) {
    return itemId.value_or("") + "." + std::to_string(opId);
}

bool S3ItemWriter::isCopyOf(const S3ObjectInfo& there, const PendingOp& op) {
    if (op.srcEtag && there.etag == *op.srcEtag) {
        return true;
    }
    const auto mark = there.userMetadata.find(kMoveMarkKey);
    return op.id && mark != there.userMetadata.end() && mark->second == moveMark(op.itemId, *op.id);
}

// An object another writer put at the key since this mount last listed its folder: the copy
// would replace it unseen. This move's own copy, landed before its answer was lost, has the
// source's ETag, or (a copy of an object uploaded in parts gets a new one) the mark of an
// earlier attempt: an object of the same size written since proves nothing, as another writer
// may have put it there. The moment between this look and the copy is closed by the copy's
// condition where the service checks it.
std::optional<S3ObjectInfo> S3ItemWriter::refuseUnseenObject(const std::string& key,
                                                             const ItemRecord& record,
                                                             const std::vector<PendingOp>& earlier,
                                                             std::stop_token stop) {
    std::optional<S3ObjectInfo> there = objectAt(key, stop);
    if (!there) {
        return std::nullopt;
    }
    const bool earlierCopy = std::any_of(earlier.begin(), earlier.end(),
                                         [&](const PendingOp& op) { return isCopyOf(*there, op); });
    if (there->etag == record.etag || earlierCopy) {
        return there;
    }
    for (const PendingOp& op : earlier) {
        // That attempt's copy never landed here: nothing is left for anyone to settle.
        dropPendingOp(op.id.value_or(-1));
    }
    log_.info("move onto %{private}s refused: another writer put an object there", key);
    throw fp::FileProviderError(fp::FileProviderErrorCode::filenameCollision);
}

std::string S3ItemWriter::copyForMove(const std::string& from, const std::string& to,
                                      const std::string& etag, std::int64_t size,
                                      const std::string& mark, const WriteCondition& condition,
                                      bool pinned, std::stop_token stop) {
    if (!isPartsETag(etag)) {
        return client_->serverSideCopy(from, to, size, std::nullopt, std::nullopt, singleCopyLimit,
                                       copyPartSize, stop, condition);
    }
    // Its copy gets an ETag of its own, which a retry after a lost answer could not know: the
    // copy carries the move's mark instead, beside everything the object carried.
    const S3ObjectInfo source = client_->headObject(from, stop);
    if (pinned && source.etag != etag) {
        throw S3Error(412, "PreconditionFailed", "The source changed", from);
    }
    UserMetadata metadata = source.userMetadata;
    metadata[kMoveMarkKey] = mark;
    return client_->serverSideCopy(from, to, source.size, metadata, source.contentType,
                                   singleCopyLimit, copyPartSize, stop, condition);
}

std::string S3ItemWriter::copyUnchangedFile(ItemRecord& record, const std::string& newKey,
                                            std::int64_t opId, const std::string& mark,
                                            std::stop_token stop) {
    const WriteCondition nothingThere{true, std::nullopt};
    const auto copy = [&](const std::string& etag, std::int64_t size) {
        if (isPartsETag(etag)) {
            // Marked, which a copy pinned to its source's ETag in one request cannot be: the
            // look just before and the deletion's look after keep a save landing between.
            return copyForMove(record.s3Key, newKey, etag, size, mark, nothingThere, true, stop);
        }
        if (size <= singleCopyLimit) {
            return client_->copyObjectIfMatch(record.s3Key, newKey, etag, stop, nothingThere);
        }
        // The part copies pin the source to the ETag their own HEAD reads.
        if (client_->headObject(record.s3Key, stop).etag != etag) {
            throw S3Error(412, "PreconditionFailed", "The source changed", record.s3Key);
        }
        return client_->serverSideCopy(record.s3Key, newKey, size, std::nullopt, std::nullopt,
                                       singleCopyLimit, copyPartSize, stop, nothingThere);
    };
    // A refused copy names neither of its two conditions: an object at the new key means the
    // name was taken after the look, anything else a source that changed.
    const auto refuseTakenTarget = [&] {
        if (const auto there = objectAt(newKey, stop)) {
            log_.info("move onto %{private}s refused: another writer put an object there", newKey);
            throw fp::FileProviderError(fp::FileProviderErrorCode::filenameCollision);
        }
    };
    // Looked at first: a service may ignore the condition on the copy's source (moto does) and
    // copy a save that landed since the last listing, and the deletion of the old name must
    // know which version went to the new one.
    S3ObjectInfo head = client_->headObject(record.s3Key, stop);
    if (head.etag == record.etag) {
        try {
            return copy(record.etag, record.size);
        } catch (const S3Error& error) {
            if (!isPreconditionFailed(error)) {
                throw;
            }
        }
        refuseTakenTarget();
        head = client_->headObject(record.s3Key, stop);
    }
    // Changed elsewhere since the last listing: the row takes the new contents as a remote change
    // (a new content version, so the system fetches them) and the move goes on with them.
    log_.error("moving %{private}s: remote content changed", record.s3Key);
    record = store_->applyRemoteChange(record.id, head.etag, head.size, head.modificationDate());
    store_->setPendingOpSourceEtag(opId, head.etag);
    try {
        return copy(head.etag, head.size);
    } catch (const S3Error& error) {
        if (isPreconditionFailed(error)) {
            refuseTakenTarget();
        }
        throw;
    }
}

void S3ItemWriter::deleteMovedSource(const std::string& key, const std::string& version,
                                     std::stop_token stop) {
    // Looked at first for services that ignore If-Match; where one checks it, a save landing
    // after the look stays too.
    const std::optional<S3ObjectInfo> there = objectAt(key, stop);
    if (!there) {
        return;
    }
    if (there->etag == version) {
        checkpoint("moveSourceLooked", key);
        try {
            client_->deleteObject(key, stop, WriteCondition{false, version});
            return;
        } catch (const S3Error& error) {
            if (error.isNotFound()) {
                return;
            }
            if (!isPreconditionFailed(error)) {
                throw;
            }
        }
    }
    log_.notice("moved %{private}s, but kept it: it was saved elsewhere meanwhile", key);
}

void S3ItemWriter::lookAtFolderTarget(const std::string& key, std::stop_token stop) {
    // Keys list in order, so a marker comes first and two keys are enough to see anything else.
    const S3ListResult page = client_->listObjects(key, std::nullopt, std::nullopt, 2, stop);
    for (const S3Object& object : page.objects) {
        if (object.key != key) {
            log_.info("folder move onto %{private}s refused: the folder there is not empty", key);
            throw fp::FileProviderError(fp::FileProviderErrorCode::directoryNotEmpty);
        }
    }
}

std::optional<std::map<std::string, MetadataStore::CopiedObject>> S3ItemWriter::moveEveryObject(
    const std::string& fromPrefix, const std::string& toPrefix, const TargetLook& look,
    std::stop_token stop) {
    std::map<std::string, MetadataStore::CopiedObject> copies;
    bool listedAny = false;
    const auto handlePage = [&](const S3ListResult& page) {
        for (const S3Object& object : page.objects) {
            if (!object.key.starts_with(fromPrefix)) {
                log_.error("moving %{private}s: skipped %{private}s, listed outside the folder",
                           fromPrefix, object.key);
                continue;
            }
            listedAny = true;
            const std::string destination = toPrefix + object.key.substr(fromPrefix.size());
            // The same bytes, or the copy of an object uploaded in parts (its copy has a new
            // ETag) that carries this move's mark.
            const auto isCopy = [&](const S3ObjectInfo& there) {
                const auto mark = there.userMetadata.find(kMoveMarkKey);
                return there.etag == object.etag ||
                       (isPartsETag(object.etag) && mark != there.userMetadata.end() &&
                        mark->second == look.mark);
            };
            // Looked at first, one object at a time: not every service checks If-None-Match on
            // a copy (moto and the Ceph gateway ignore it), and the look at the target before
            // the move cannot see what another writer puts there while the move goes on.
            std::optional<S3ObjectInfo> there = objectAt(destination, stop);
            if (!there) {
                try {
                    copies[object.key] = MetadataStore::CopiedObject{
                        object.etag,
                        copyForMove(object.key, destination, object.etag, object.size, look.mark,
                                    WriteCondition{true, std::nullopt}, false, stop)};
                } catch (const S3Error& error) {
                    if (isPreconditionFailed(error)) {
                        there = objectAt(destination, stop);
                    }
                    if (!error.isNotFound() && !there) {
                        throw;
                    }
                }
            }
            if (there) {
                if (!isCopy(*there)) {
                    log_.error(
                        "moving %{private}s: left %{private}s, another writer's object stands at "
                        "%{private}s",
                        fromPrefix, object.key, destination);
                    continue;
                }
                copies[object.key] = MetadataStore::CopiedObject{object.etag, there->etag};
            }
            checkpoint("folderObjectCopied", object.key);
            // Looked at again before it goes, as not every service checks If-Match on a removal
            // (the Ceph gateway ignores it): a save landed since the listing stays at the old
            // key, and where the service checks it, so does one landing after this look.
            const std::optional<S3ObjectInfo> source = objectAt(object.key, stop);
            if (!source) {
                continue;
            }
            if (source->etag != object.etag) {
                log_.error("moving %{private}s: kept %{private}s, saved elsewhere meanwhile",
                           fromPrefix, object.key);
                continue;
            }
            try {
                client_->deleteObject(object.key, stop, WriteCondition{false, object.etag});
            } catch (const S3Error& error) {
                if (isPreconditionFailed(error)) {
                    log_.error("moving %{private}s: kept %{private}s, saved elsewhere meanwhile",
                               fromPrefix, object.key);
                } else if (!error.isNotFound()) {
                    throw;
                }
            }
        }
    };
    listEveryPage(*client_, fromPrefix, std::nullopt, stop, handlePage,
                  S3ListingBounds::walk(seams_.listingBounds.pageKeys));
    if (!listedAny) {
        return std::nullopt;
    }
    return copies;
}

ItemRecord S3ItemWriter::persistModificationDate(platform::Date date, const ItemRecord& record,
                                                 std::stop_token stop) {
    if (record.lastModified && sameDate(*record.lastModified, date)) {
        return record;
    }
    if (record.isFolder) {
        return store_->applyModificationDate(record.id, date, std::nullopt);
    }
    S3ObjectInfo head;
    try {
        head = client_->headObject(record.s3Key, stop);
    } catch (const S3Error& error) {
        if (!error.isNotFound()) {
            throw;
        }
        return store_->applyModificationDate(record.id, date, std::nullopt);
    }
    if (head.etag != record.etag) {
        log_.error("skipping date write on %{private}s: remote content changed", record.s3Key);
        return store_->applyModificationDate(record.id, date, std::nullopt);
    }
    if (const auto mtime = head.mtime(); mtime && sameDate(*mtime, date)) {
        return store_->applyModificationDate(record.id, date, std::nullopt);
    }
    UserMetadata metadata = head.userMetadata;
    metadata[std::string(ObjectMetadata::mtimeKey)] = ObjectMetadata::mtimeValue(date);
    const std::string etag =
        client_->serverSideCopy(record.s3Key, record.s3Key, head.size, metadata, head.contentType,
                                singleCopyLimit, copyPartSize, stop);
    log_.info("set modification date on %{private}s", record.s3Key);
    return store_->applyModificationDate(record.id, date, etag);
}

void S3ItemWriter::deleteItem(const fp::ItemIdentifier& identifier,
                              const fp::ItemVersion& baseVersion, fp::DeleteItemOptions options,
                              std::stop_token stop) {
    const std::optional<ItemRecord> row = store_->itemById(identifier.rawValue());
    if (!row) {
        return;
    }
    const std::string itemId = identifier.rawValue();
    const bool recursive = fp::contains(options, fp::DeleteItemOptions::recursive);
    // A folder's deletion holds it as a folder: work inside waits for it, and it for that work.
    const auto keysOf = [](const ItemRecord& record) {
        return Claims{{record.s3Key, record.isFolder ? KeyedSerializer::Claim::Scope::subtree
                                                     : KeyedSerializer::Claim::Scope::key}};
    };
    runClaimed<bool>(
        itemId,
        [&] {
            const std::optional<ItemRecord> now = store_->itemById(itemId);
            return now ? keysOf(*now) : Claims{};
        },
        [&](const Claims& claims, std::stop_token token) -> std::optional<bool> {
            // Read again under the hold: a move may have taken the item elsewhere meanwhile.
            if (const std::optional<ItemRecord> now = store_->itemById(itemId)) {
                if (!holds(claims, keysOf(*now).front())) {
                    return std::nullopt;
                }
            }
            deleteItemSerialized(itemId, baseVersion, recursive, token);
            return true;
        },
        stop);
}

void S3ItemWriter::deleteItemSerialized(const std::string& identifier,
                                        const fp::ItemVersion& baseVersion, bool recursive,
                                        std::stop_token stop) {
    const std::optional<ItemRecord> row = store_->itemById(identifier);
    if (!row) {
        return;
    }
    if (row->isFolder && !recursive) {
        deleteEmptyFolder(*row, stop);
        return;
    }
    if (!row->isFolder) {
        deleteFile(*row, baseVersion, stop);
        return;
    }
    const std::int64_t opId =
        addPendingOp(PendingOp::OpType::remove, row->id, row->s3Key, std::nullopt, std::nullopt);
    try {
        deletePrefix(row->s3Key, stop);
        checkpoint("prefixDeleted", row->s3Key);
        store_->applyDelete(row->id);
        store_->removePendingOp(opId);
    } catch (...) {
        dropPendingOp(opId);
        throw;
    }
    log_.info("deleted %{private}s", row->s3Key);
}

void S3ItemWriter::deleteFile(const ItemRecord& row, const fp::ItemVersion& baseVersion,
                              std::stop_token stop) {
    const auto forget = [&] {
        store_->applyDelete(row.id);
        log_.info("deleted %{private}s", row.s3Key);
    };
    const std::optional<S3ObjectInfo> there = objectAt(row.s3Key, stop);
    checkpoint("deletionLooked", row.s3Key);
    if (!there) {
        forget();  // gone already
        return;
    }
    // As for a save (resolveConflict): the bucket must hold what the row knows, and the system
    // must have seen what the row knows; the writer's own recent writes count as known.
    const std::string base = fp::textOf(baseVersion.contentVersion);
    const bool remoteKnown = there->etag == row.etag || ownWrites_.didPut(row.id, there->etag);
    const bool baseKnown = base.empty() || base == row.contentVersion ||
                           ownWrites_.didProduce(row.id, row.contentVersion);
    std::optional<S3ObjectInfo> newer;
    if (!remoteKnown || !baseKnown) {
        newer = there;
    } else {
        // Where the service checks it, a save landing after the look above still stays. The
        // operation names the version, so that recovery deletes nothing newer either.
        const std::int64_t opId = addPendingOp(PendingOp::OpType::remove, row.id, row.s3Key,
                                               std::nullopt, std::nullopt, there->etag);
        bool deleted = true;
        try {
            try {
                client_->deleteObject(row.s3Key, stop, WriteCondition{false, there->etag});
            } catch (const S3Error& error) {
                if (!isPreconditionFailed(error) && !error.isNotFound()) {
                    throw;
                }
                deleted = !isPreconditionFailed(error);
            }
            if (deleted) {
                store_->applyDelete(row.id);
            }
            store_->removePendingOp(opId);
        } catch (...) {
            dropPendingOp(opId);
            throw;
        }
        if (deleted) {
            log_.info("deleted %{private}s", row.s3Key);
            return;
        }
        newer = objectAt(row.s3Key, stop);
        if (!newer) {
            forget();
            return;
        }
    }
    log_.notice(
        "not deleting %{private}s: it changed elsewhere (known %{private}s, remote "
        "%{private}s)",
        row.s3Key, row.etag, newer->etag);
    // The row describes the newer object, so that the system shows it again.
    store_->applyRemoteChange(row.id, newer->etag, newer->size, newer->modificationDate());
    throw fp::FileProviderError(fp::FileProviderErrorCode::deletionRejected);
}

void S3ItemWriter::deleteEmptyFolder(const ItemRecord& row, std::stop_token stop) {
    // The bucket decides, not the rows: a key the system was never shown (a name it cannot
    // hold, or one written elsewhere since the last listing) keeps the folder. Keys list in
    // order, so the placeholder comes first and two keys are enough to see anything else.
    const S3ListResult page = client_->listObjects(row.s3Key, std::nullopt, std::nullopt, 2, stop);
    for (const S3Object& object : page.objects) {
        if (object.key != row.s3Key) {
            throw fp::FileProviderError(fp::FileProviderErrorCode::directoryNotEmpty);
        }
    }
    // One request, so no pending operation: recovery of a folder deletion removes the whole
    // prefix, which is what this deletion must never do.
    toleratingNotFound([&] { client_->deleteObject(row.s3Key, stop); });
    store_->applyDelete(row.id);
    log_.info("deleted %{private}s", row.s3Key);
}

void S3ItemWriter::deletePrefix(const std::string& prefix, std::stop_token stop) {
    const auto handlePage = [&](const S3ListResult& page) {
        std::vector<std::string> keys;
        keys.reserve(page.objects.size());
        for (const S3Object& object : page.objects) {
            if (!object.key.starts_with(prefix)) {
                log_.error("deleting %{private}s: skipped %{private}s, listed outside the folder",
                           prefix, object.key);
                continue;
            }
            keys.push_back(object.key);
        }
        if (!keys.empty()) {
            client_->deleteObjects(keys, stop);
        }
    };
    listEveryPage(*client_, prefix, std::nullopt, stop, handlePage,
                  S3ListingBounds::walk(seams_.listingBounds.pageKeys));
}

}  // namespace corvane
