// The extension's record of remote operations in progress.
#include "MetadataStore/DateText.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "MetadataStore/detail/RowMapping.hpp"

namespace corvane {
namespace {

// These are zero-based indexes in pendingOpColumns() order, used as they are for reading. Each
// bind adds one because SQLite placeholders start at 1. This order must match the names list.
enum Column : int { kId, kType, kItemId, kSrcKey, kDstKey, kUploadId, kSize, kCreatedAt, kSrcEtag };

const detail::ColumnList& pendingOpColumns() {
    static const detail::ColumnList columns(
        PendingOp::databaseTableName,
        {"id", "type", "itemId", "srcKey", "dstKey", "uploadId", "size", "createdAt", "srcEtag"});
    return columns;
}

// id and size may be NULL and read as no value. A NULL in type or createdAt throws DecodingError.
PendingOp readPendingOp(const platform::SqliteStatement& statement) {
    const detail::RowReader row(statement, pendingOpColumns());
    PendingOp op;
    op.id = row.optionalInt64(kId);
    op.type = PendingOp::typeFromRaw(row.text(kType));
    op.itemId = row.optionalText(kItemId);
    op.srcKey = row.optionalText(kSrcKey);
    op.dstKey = row.optionalText(kDstKey);
    op.uploadId = row.optionalText(kUploadId);
    op.size = row.optionalInt64(kSize);
    op.createdAt = row.date(kCreatedAt);
    op.srcEtag = row.optionalText(kSrcEtag);
    return op;
}

}  // namespace

// Every column is written, id included. The returned copy differs from op only in id.
PendingOp MetadataStore::addPendingOp(const PendingOp& op) {
    return db_.write([&](platform::SqliteConnection& db) {
        auto insert = db.prepare(pendingOpColumns().insert());
        insert.bindInt64(kId + 1, op.id)
            .bindText(kType + 1, PendingOp::rawValue(op.type))
            .bindText(kItemId + 1, op.itemId)
            .bindText(kSrcKey + 1, op.srcKey)
            .bindText(kDstKey + 1, op.dstKey)
            .bindText(kUploadId + 1, op.uploadId)
            .bindInt64(kSize + 1, op.size)
            .bindText(kCreatedAt + 1, formatDateText(op.createdAt))
            .bindText(kSrcEtag + 1, op.srcEtag);
        insert.run();
        PendingOp stored = op;
        // The id is read back from the same connection inside the same write, so it belongs to the
        // row just inserted.
        stored.id = db.lastInsertRowId();
        return stored;
    });
}

// Changes at most the row with this id. No matching id changes nothing and raises no error, since
// the changes count is not checked here.
void MetadataStore::setPendingOpUploadId(std::int64_t id, std::string_view uploadId) {
    db_.write([&](platform::SqliteConnection& db) {
        auto update = db.prepare("UPDATE pendingOps SET uploadId = ? WHERE id = ?");
        update.bindText(1, uploadId).bindInt64(2, id);
        update.run();
    });
}

void MetadataStore::setPendingOpSourceEtag(std::int64_t id, std::string_view etag) {
    db_.write([&](platform::SqliteConnection& db) {
        auto update = db.prepare("UPDATE pendingOps SET srcEtag = ? WHERE id = ?");
        update.bindText(1, etag).bindInt64(2, id);
        update.run();
    });
}

void MetadataStore::removePendingOp(std::int64_t id) {
    db_.write([&](platform::SqliteConnection& db) {
        auto remove = db.prepare("DELETE FROM pendingOps WHERE id = ?");
        remove.bindInt64(1, id);
        remove.run();
    });
}

// Clears pending operations, journal, items and transfers inside a single write call, so the four
// tables are emptied together.
void MetadataStore::forgetBucketContents() {
    db_.write([](platform::SqliteConnection& db) {
        db.execute("DELETE FROM pendingOps");
        db.execute("DELETE FROM journal");
        db.execute("DELETE FROM items");
        db.execute("DELETE FROM transfers");
    });
}

// Rows come back in ascending id, each read by readPendingOp.
std::vector<PendingOp> MetadataStore::allPendingOps() {
    return db_.read([](platform::SqliteConnection& db) {
        auto select = db.prepare(pendingOpColumns().select("ORDER BY id"));
        return detail::readRows(select, readPendingOp);
    });
}

}  // namespace corvane
