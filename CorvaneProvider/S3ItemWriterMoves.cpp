// Moves, deletions and modification dates. The bucket has none of them as one request: a move is
// a copy and a deletion, a folder is every object below its prefix, and a file's date lives in
// its "mtime" metadata, changed by copying the object onto itself.
#include <cmath>

#include "CorvaneProvider/S3ItemWriter.hpp"
#include "Platform/Errors.hpp"
#include "S3Client/ModificationTime.hpp"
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
    const std::int64_t opId =
        addPendingOp(record.isFolder ? PendingOp::OpType::moveFolder : PendingOp::OpType::moveFile,
                     record.id, record.s3Key, newKey,
                     record.isFolder ? std::nullopt : std::optional<std::int64_t>(record.size));
    ItemRecord moved;
    try {
        std::optional<std::string> newEtag;
        std::map<std::string, MetadataStore::CopiedObject> copies;
        if (record.isFolder) {
            copies = moveEveryObject(record.s3Key, newKey, stop);
        } else {
            ItemRecord current = record;
            newEtag = copyUnchangedFile(current, newKey, stop);
            checkpoint("moveCopied", record.s3Key);
            toleratingNotFound([&] { client_->deleteObject(record.s3Key, stop); });
        }
        // A copy of an object uploaded in parts has a new ETag: the rows below a moved folder
        // take it, or their next fetch would find an object they do not describe.
        moved = store_->applyMove(record.id, newParentId, newFilename, newKey, newEtag, copies);
        store_->removePendingOp(opId);
    } catch (...) {
        dropPendingOp(opId);
        throw;
    }
    log_.info(record.isFolder ? "moved folder %{private}s -> %{private}s"
                              : "moved %{private}s -> %{private}s",
              record.s3Key, newKey);
    return std::make_shared<ProviderItem>(std::move(moved));
}

std::string S3ItemWriter::copyUnchangedFile(ItemRecord& record, const std::string& newKey,
                                            std::stop_token stop) {
    const auto copy = [&](const std::string& etag, std::int64_t size) {
        if (size <= singleCopyLimit) {
            return client_->copyObjectIfMatch(record.s3Key, newKey, etag, stop);
        }
        // The part copies pin the source to the ETag their own HEAD reads.
        if (client_->headObject(record.s3Key, stop).etag != etag) {
            throw S3Error(412, "PreconditionFailed", "The source changed", record.s3Key);
        }
        return client_->serverSideCopy(record.s3Key, newKey, size, std::nullopt, std::nullopt,
                                       singleCopyLimit, copyPartSize, stop);
    };
    try {
        return copy(record.etag, record.size);
    } catch (const S3Error& error) {
        if (!isPreconditionFailed(error)) {
            throw;
        }
    }
    // Changed elsewhere since the last listing: the row takes the new contents as a remote change
    // (a new content version, so the system fetches them) and the move goes on with them.
    const S3ObjectInfo head = client_->headObject(record.s3Key, stop);
    log_.error("moving %{private}s: remote content changed", record.s3Key);
    record = store_->applyRemoteChange(record.id, head.etag, head.size, head.modificationDate());
    return copy(head.etag, head.size);
}

std::map<std::string, MetadataStore::CopiedObject> S3ItemWriter::moveEveryObject(
    const std::string& fromPrefix, const std::string& toPrefix, std::stop_token stop) {
    std::map<std::string, MetadataStore::CopiedObject> copies;
    std::optional<std::string> token;
    bool listedAny = false;
    for (;;) {
        const S3ListResult page =
            client_->listObjects(fromPrefix, std::nullopt, token, listingMaxKeys, stop);
        for (const S3Object& object : page.objects) {
            listedAny = true;
            const std::string destination = toPrefix + object.key.substr(fromPrefix.size());
            toleratingNotFound([&] {
                copies[object.key] = MetadataStore::CopiedObject{
                    object.etag,
                    client_->serverSideCopy(object.key, destination, object.size, std::nullopt,
                                            std::nullopt, singleCopyLimit, copyPartSize, stop)};
            });
            toleratingNotFound([&] { client_->deleteObject(object.key, stop); });
        }
        if (!page.nextContinuationToken) {
            break;
        }
        token = page.nextContinuationToken;
    }
    if (!listedAny) {
        client_->putFolderPlaceholder(toPrefix, stop);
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

void S3ItemWriter::deleteItem(const fp::ItemIdentifier& identifier, std::stop_token stop) {
    const std::optional<ItemRecord> row = store_->itemById(identifier.rawValue());
    if (!row) {
        return;
    }
    runOnKeys<void>(
        {row->s3Key},
        [&](std::stop_token token) { deleteItemSerialized(identifier.rawValue(), token); }, stop);
}

void S3ItemWriter::deleteItemSerialized(const std::string& identifier, std::stop_token stop) {
    const std::optional<ItemRecord> row = store_->itemById(identifier);
    if (!row) {
        return;
    }
    const std::int64_t opId =
        addPendingOp(PendingOp::OpType::remove, row->id, row->s3Key, std::nullopt, std::nullopt);
    try {
        if (row->isFolder) {
            deletePrefix(row->s3Key, stop);
        } else {
            toleratingNotFound([&] { client_->deleteObject(row->s3Key, stop); });
        }
        store_->applyDelete(row->id);
        store_->removePendingOp(opId);
    } catch (...) {
        dropPendingOp(opId);
        throw;
    }
    log_.info("deleted %{private}s", row->s3Key);
}

void S3ItemWriter::deletePrefix(const std::string& prefix, std::stop_token stop) {
    std::optional<std::string> token;
    for (;;) {
        const S3ListResult page =
            client_->listObjects(prefix, std::nullopt, token, listingMaxKeys, stop);
        if (!page.objects.empty()) {
            std::vector<std::string> keys;
            keys.reserve(page.objects.size());
            for (const S3Object& object : page.objects) {
                keys.push_back(object.key);
            }
            client_->deleteObjects(keys, stop);
        }
        if (!page.nextContinuationToken) {
            return;
        }
        token = page.nextContinuationToken;
    }
}

}  // namespace corvane
