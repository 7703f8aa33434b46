// The extension's record of remote operations in progress.
#include "MetadataStore/DateText.hpp"
#include "MetadataStore/MetadataStore.hpp"

namespace corvane {
namespace {

std::optional<std::string> optionalText(const platform::SqliteStatement& row, int column) {
    if (row.isNull(column)) {
        return std::nullopt;
    }
    return row.text(column);
}

PendingOp readPendingOp(const platform::SqliteStatement& row) {
    if (row.isNull(1) || row.isNull(7)) {
        throw DecodingError("a required column of table pendingOps is NULL");
    }
    PendingOp op;
    op.id = row.isNull(0) ? std::nullopt : std::optional<std::int64_t>(row.int64(0));
    op.type = PendingOp::typeFromRaw(row.text(1));
    op.itemId = optionalText(row, 2);
    op.srcKey = optionalText(row, 3);
    op.dstKey = optionalText(row, 4);
    op.uploadId = optionalText(row, 5);
    op.size = row.isNull(6) ? std::nullopt : std::optional<std::int64_t>(row.int64(6));
    op.createdAt = *readDateColumn(row, 7);
    return op;
}

}  // namespace

PendingOp MetadataStore::addPendingOp(const PendingOp& op) {
    return db_.write([&](platform::SqliteConnection& db) {
        auto insert = db.prepare(
            "INSERT INTO pendingOps (id, type, itemId, srcKey, dstKey, uploadId, size, "
            "createdAt) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        insert.bindInt64(1, op.id)
            .bindText(2, PendingOp::rawValue(op.type))
            .bindText(3, op.itemId)
            .bindText(4, op.srcKey)
            .bindText(5, op.dstKey)
            .bindText(6, op.uploadId)
            .bindInt64(7, op.size)
            .bindText(8, formatDateText(op.createdAt));
        insert.run();
        PendingOp stored = op;
        stored.id = db.lastInsertRowId();
        return stored;
    });
}

void MetadataStore::setPendingOpUploadId(std::int64_t id, std::string_view uploadId) {
    db_.write([&](platform::SqliteConnection& db) {
        auto update = db.prepare("UPDATE pendingOps SET uploadId = ? WHERE id = ?");
        update.bindText(1, uploadId).bindInt64(2, id);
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

std::vector<PendingOp> MetadataStore::allPendingOps() {
    return db_.read([](platform::SqliteConnection& db) {
        auto select = db.prepare(
            "SELECT id, type, itemId, srcKey, dstKey, uploadId, size, createdAt FROM pendingOps "
            "ORDER BY id");
        std::vector<PendingOp> ops;
        while (select.step()) {
            ops.push_back(readPendingOp(select));
        }
        return ops;
    });
}

}  // namespace corvane
