// Settling the pending operations an earlier process left behind. Works on the bucket only: the
// rows follow at the next listing of the folders concerned.
#include <algorithm>

#include "CorvaneProvider/S3ItemWriter.hpp"
#include "Platform/Errors.hpp"

namespace corvane {
namespace {

// A key a settled operation may touch: present, not empty (an empty one would address the bucket
// itself) and strictly inside the account's prefix (an operation of another bucket or prefix,
// recorded before the account was edited, must not be replayed against this one, and one on the
// prefix itself would move or delete the whole mount).
std::optional<std::string> usableKey(const std::optional<std::string>& key,
                                     const std::string& rootPrefix) {
    if (!key || key->size() <= rootPrefix.size() ||
        key->compare(0, rootPrefix.size(), rootPrefix) != 0) {
        return std::nullopt;
    }
    return key;
}

}  // namespace

std::vector<std::string> S3ItemWriter::keysOf(const PendingOp& op) const {
    std::vector<std::string> keys;
    for (const auto& key : {op.srcKey, op.dstKey}) {
        if (auto usable = usableKey(key, rootPrefix_)) {
            keys.push_back(std::move(*usable));
        }
    }
    return keys;
}

void S3ItemWriter::applyInterruptedFolderMoves() {
    for (const PendingOp& op : toRecover_) {
        if (op.type != PendingOp::OpType::moveFolder || !op.itemId) {
            continue;
        }
        const std::optional<std::string> src = usableKey(op.srcKey, rootPrefix_);
        const std::optional<std::string> dst = usableKey(op.dstKey, rootPrefix_);
        if (!src || !dst || src->back() != '/' || dst->size() < 2 || dst->back() != '/') {
            continue;
        }
        try {
            const std::optional<ItemRecord> row = store_->itemById(*op.itemId);
            if (!row || !row->isFolder || row->s3Key != *src) {
                continue;
            }
            const std::size_t nameStart = dst->rfind('/', dst->size() - 2) + 1;
            const std::string parentPrefix = dst->substr(0, nameStart);
            const std::string name = dst->substr(nameStart, dst->size() - 1 - nameStart);
            if (parentPrefix.size() < rootPrefix_.size()) {
                continue;
            }
            std::string parentId = ItemRecord::rootParent;
            if (parentPrefix != rootPrefix_) {
                const std::optional<ItemRecord> parent = store_->itemByKey(parentPrefix);
                if (!parent || !parent->isFolder) {
                    continue;  // the next listing brings the folder where recovery puts it
                }
                parentId = parent->id;
            }
            store_->applyMove(row->id, parentId, name, *dst, std::nullopt);
        } catch (const std::exception& error) {
            log_.error("op %lld: the folder's rows stay where they were: %{public}s",
                       static_cast<long long>(op.id.value_or(-1)), std::string(error.what()));
        }
    }
}

bool S3ItemWriter::recoverPendingOps(std::stop_token stop) {
    std::vector<PendingOp> ops;
    {
        std::lock_guard lock(recoveryMutex_);
        ops.swap(toRecover_);
    }
    if (ops.empty()) {
        return false;
    }
    bool rowsChanged = false;
    log_.notice("recovering %ld pending op(s) after unclean shutdown",
                static_cast<long>(ops.size()));
    for (const PendingOp& op : ops) {
        try {
            checkpoint("settling", op.srcKey.value_or(op.dstKey.value_or("")));
            rowsChanged = settle(op, stop) || rowsChanged;
        } catch (const platform::CancellationError&) {
            // ending with the extension: the rest stay for the next start
        } catch (const std::exception& error) {
            log_.error("recovery of op %lld failed: %{public}s",
                       static_cast<long long>(op.id.value_or(-1)), std::string(error.what()));
            noteUnfinished(op);
        }
        releaseRecovery(op);
    }
    return rowsChanged;
}

void S3ItemWriter::noteUnfinished(const PendingOp& op) {
    const std::optional<std::string> from = usableKey(op.srcKey, rootPrefix_);
    const std::optional<std::string> to = usableKey(op.dstKey, rootPrefix_);
    if (op.type != PendingOp::OpType::moveFolder || !from || !to) {
        return;
    }
    // Before the hold goes: a reader it lets through must already see the move as unfinished.
    std::lock_guard lock(recoveryMutex_);
    unfinishedMoves_.push_back({*from, *to});
}

std::vector<ItemWriter::UnfinishedMove> S3ItemWriter::unfinishedFolderMoves() const {
    std::lock_guard lock(recoveryMutex_);
    std::vector<UnfinishedMove> moves = unfinishedMoves_;
    moves.insert(moves.end(), movesUnderWay_.begin(), movesUnderWay_.end());
    return moves;
}

S3ItemWriter::MoveUnderWay::MoveUnderWay(S3ItemWriter& writer, UnfinishedMove move)
    : writer_(writer), move_(std::move(move)) {
    std::lock_guard lock(writer_.recoveryMutex_);
    writer_.movesUnderWay_.push_back(move_);
}

S3ItemWriter::MoveUnderWay::~MoveUnderWay() {
    std::lock_guard lock(writer_.recoveryMutex_);
    auto& moves = writer_.movesUnderWay_;
    const auto found = std::find_if(moves.begin(), moves.end(), [&](const UnfinishedMove& m) {
        return m.from == move_.from && m.to == move_.to;
    });
    if (found != moves.end()) {
        moves.erase(found);
    }
}

bool S3ItemWriter::settle(const PendingOp& op, std::stop_token stop) {
    const auto drop = [&] {
        if (op.id) {
            dropPendingOp(*op.id);
        }
    };
    for (const auto& key : {op.srcKey, op.dstKey}) {
        if (key && !key->empty() && !usableKey(key, rootPrefix_)) {
            log_.error("leaving op %lld alone: its key is not inside the account's prefix",
                       static_cast<long long>(op.id.value_or(-1)));
            return false;
        }
    }
    const std::optional<std::string> src = usableKey(op.srcKey, rootPrefix_);
    const std::optional<std::string> dst = usableKey(op.dstKey, rootPrefix_);

    switch (op.type) {
        case PendingOp::OpType::upload:
            if (dst && op.uploadId && !op.uploadId->empty()) {
                try {
                    client_->abortMultipartUpload(*dst, *op.uploadId, stop);
                } catch (const platform::CancellationError&) {
                    throw;
                } catch (...) {
                    // an expired or finished upload has nothing left to abort
                }
            }
            drop();
            return false;
        case PendingOp::OpType::moveFile: {
            if (!src || !dst) {
                drop();
                return false;
            }
            S3ObjectInfo copy;
            try {
                copy = client_->headObject(*dst, stop);
            } catch (const S3Error& error) {
                if (error.isNotFound()) {
                    drop();  // the copy never completed: the source is the only one
                    return false;
                }
                throw;  // unknown: keep the row and look again next time
            }
            // Only the copy this move made lets the source go: an object of the same size
            // written since may be another writer's. An operation of an older version, which
            // recorded no version, knows its copy by the version the row knew.
            PendingOp known = op;
            if (!known.srcEtag && op.itemId) {
                if (const auto row = store_->itemById(*op.itemId); row && row->s3Key == *src) {
                    known.srcEtag = row->etag;
                }
            }
            if (!isCopyOf(copy, known)) {
                log_.error(
                    "op %lld: the object at the destination is not this move's copy; "
                    "leaving both keys",
                    static_cast<long long>(op.id.value_or(-1)));
                drop();
                return false;
            }
            const bool rowChanged = settleDeletion(op, *src, stop);
            drop();
            return rowChanged;
        }
        case PendingOp::OpType::moveFolder:
            // A repeated pass finds nothing left and leaves the new folder in place; it never
            // replaces an object at the new key that it did not copy there.
            if (src && dst &&
                !moveEveryObject(*src, *dst, TargetLook{moveMark(op.itemId, op.id.value_or(-1))},
                                 stop)) {
                client_->putFolderPlaceholder(*dst, stop);
            }
            drop();
            return false;
        case PendingOp::OpType::remove: {
            if (!src) {
                drop();
                return false;
            }
            bool rowChanged = false;
            if (src->back() == '/') {
                deletePrefix(*src, stop);
            } else {
                rowChanged = settleDeletion(op, *src, stop);
            }
            drop();
            return rowChanged;
        }
    }
    return false;
}

bool S3ItemWriter::settleDeletion(const PendingOp& op, const std::string& key,
                                  std::stop_token stop) {
    // What the row knew stands in for the version an older operation did not record; with
    // neither, nothing is known to be safe to delete.
    std::optional<ItemRecord> row;
    if (op.itemId) {
        row = store_->itemById(*op.itemId);
        if (row && row->s3Key != key) {
            row.reset();
        }
    }
    const std::optional<std::string> version = op.srcEtag ? op.srcEtag
                                               : row      ? std::optional(row->etag)
                                                          : std::nullopt;
    const std::optional<S3ObjectInfo> there = objectAt(key, stop);
    if (!there) {
        return false;
    }
    if (version && there->etag == *version) {
        try {
            client_->deleteObject(key, stop, WriteCondition{false, *version});
            return false;
        } catch (const S3Error& error) {
            if (error.isNotFound()) {
                return false;
            }
            if (error.statusCode != 412 && error.code != "PreconditionFailed") {
                throw;
            }
        }
    }
    log_.notice("op %lld: kept %{private}s, it is not the version the operation was made on",
                static_cast<long long>(op.id.value_or(-1)), key);
    // The row describes what stays, so that the item shows again with it.
    if (row) {
        if (const auto now = objectAt(key, stop)) {
            store_->applyRemoteChange(row->id, now->etag, now->size, now->modificationDate());
            return true;
        }
    }
    return false;
}

}  // namespace corvane
