/*
 * Reads and writes items rows and journal rows for the store's operations, inside a transaction
 * the caller holds. Queries come from itemColumns(), and readItem maps each column through
 * RowReader by the Column indexes, which must follow that list's order. Writes bind through
 * bindFields, and updateItem turns a zero change count into RecordNotFoundError. journalChange
 * appends a journal row and copies the new seq into the record, so a change and its journal entry
 * share one seq.
 */
#include "MetadataStore/detail/ItemRows.hpp"

#include "MetadataStore/DateText.hpp"
#include "MetadataStore/StoreErrors.hpp"

namespace corvane::detail {
namespace {

// These are zero-based indexes in itemColumns() order, with kId as 0. Bind positions are derived
// from them in bindFields.
enum Column : int {
    kId,
    kParentId,
    kFilename,
    kS3Key,
    kEtag,
    kContentVersion,
    kSize,
    kLastModified,
    kIsFolder,
    kSeq,
    kLastEnumerated,
    kLastAccessed,
};

// Every column but the key, from `first` on, in itemColumns() order: an insert binds them after
// the id, an update before it.
void bindFields(platform::SqliteStatement& statement, const ItemRecord& record, int first) {
    // first + index − 1 shifts every field past the key. For an insert, first is 2: parentId binds
    // to 2 and lastAccessed to 12. For an update, first is 1: parentId binds to 1 and lastAccessed
    // to 11, which leaves 12 for the id in WHERE.
    statement.bindText(first + kParentId - 1, record.parentId)
        .bindText(first + kFilename - 1, record.filename)
        .bindText(first + kS3Key - 1, record.s3Key)
        .bindText(first + kEtag - 1, record.etag)
        .bindText(first + kContentVersion - 1, record.contentVersion)
        .bindInt64(first + kSize - 1, record.size)
        .bindText(first + kLastModified - 1, optionalDateText(record.lastModified))
        .bindBool(first + kIsFolder - 1, record.isFolder)
        .bindInt64(first + kSeq - 1, record.seq)
        .bindText(first + kLastEnumerated - 1, optionalDateText(record.lastEnumerated))
        .bindText(first + kLastAccessed - 1, optionalDateText(record.lastAccessed));
}

}  // namespace

const ColumnList& itemColumns() {
    static const ColumnList columns(
        ItemRecord::databaseTableName,
        {"id", "parentId", "filename", "s3Key", "etag", "contentVersion", "size", "lastModified",
         "isFolder", "seq", "lastEnumerated", "lastAccessed"});
    return columns;
}

// Only the three dates may be NULL. A NULL elsewhere throws DecodingError, and isFolder is true
// for any non-zero number.
ItemRecord readItem(const platform::SqliteStatement& statement) {
    const RowReader row(statement, itemColumns());
    ItemRecord record;
    record.id = row.text(kId);
    record.parentId = row.text(kParentId);
    record.filename = row.text(kFilename);
    record.s3Key = row.text(kS3Key);
    record.etag = row.text(kEtag);
    record.contentVersion = row.text(kContentVersion);
    record.size = row.int64(kSize);
    record.lastModified = row.optionalDate(kLastModified);
    record.isFolder = row.boolean(kIsFolder);
    record.seq = row.int64(kSeq);
    record.lastEnumerated = row.optionalDate(kLastEnumerated);
    record.lastAccessed = row.optionalDate(kLastAccessed);
    return record;
}

std::vector<ItemRecord> readItems(platform::SqliteStatement& statement) {
    return readRows(statement, readItem);
}

// Rows after the first are never stepped, so a query that matches several yields only the first.
std::optional<ItemRecord> readFirstItem(platform::SqliteStatement& statement) {
    if (!statement.step()) {
        return std::nullopt;
    }
    return readItem(statement);
}

std::optional<ItemRecord> itemWhereId(platform::SqliteConnection& db, std::string_view id) {
    auto select = db.prepare(itemColumns().select("WHERE id = ?"));
    select.bindText(1, id);
    return readFirstItem(select);
}

std::optional<ItemRecord> itemWhereKey(platform::SqliteConnection& db, std::string_view s3Key) {
    auto select = db.prepare(itemColumns().select("WHERE s3Key = ?"));
    select.bindText(1, s3Key);
    return readFirstItem(select);
}

std::vector<ItemRecord> itemsWhereParent(platform::SqliteConnection& db,
                                         std::string_view parentId) {
    auto select = db.prepare(itemColumns().select("WHERE parentId = ?"));
    select.bindText(1, parentId);
    return readItems(select);
}

// The id takes placeholder 1, in the same position as in the column list, and the other fields
// start at 2.
void insertItem(platform::SqliteConnection& db, const ItemRecord& record) {
    auto insert = db.prepare(itemColumns().insert());
    insert.bindText(1, record.id);
    bindFields(insert, record, 2);
    insert.run();
}

void updateItem(platform::SqliteConnection& db, const ItemRecord& record) {
    auto update = db.prepare(itemColumns().updateByKey());
    bindFields(update, record, 1);
    // kLastAccessed + 1 is 12, the placeholder after the 11 SET columns, which is the WHERE id.
    // This holds only while lastAccessed is the last column.
    update.bindText(kLastAccessed + 1, record.id);
    update.run();
    // changes() counts the rows changed by this UPDATE. Zero means no row has the id.
    if (db.changes() == 0) {
        throw RecordNotFoundError(ItemRecord::databaseTableName, record.id);
    }
}

void insertJournal(platform::SqliteConnection& db, JournalEntry& entry) {
    auto insert = db.prepare("INSERT INTO journal (seq, itemId, deleted) VALUES (?, ?, ?)");
    insert.bindInt64(1, entry.seq).bindText(2, entry.itemId).bindBool(3, entry.deleted);
    insert.run();
    // seq is replaced with the last insert row id, so the caller sees the value the row got.
    entry.seq = db.lastInsertRowId();
}

void journalChange(platform::SqliteConnection& db, ItemRecord& record) {
    // deleted is false because this journals a change. seq starts as no value so the insert can
    // assign it.
    JournalEntry entry{std::nullopt, record.id, false};
    insertJournal(db, entry);
    record.seq = *entry.seq;
}

// COALESCE makes an empty journal read as 0. The check for no row or NULL also returns 0.
std::int64_t currentAnchor(platform::SqliteConnection& db) {
    auto select = db.prepare("SELECT COALESCE(MAX(seq), 0) FROM journal");
    if (!select.step() || select.isNull(0)) {
        return 0;
    }
    return select.int64(0);
}

}  // namespace corvane::detail
