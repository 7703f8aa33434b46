#include "MetadataStore/detail/ItemRows.hpp"

#include "MetadataStore/DateText.hpp"
#include "MetadataStore/StoreErrors.hpp"

namespace corvane::detail {
namespace {

const char* const kColumnNames[] = {
    "id",   "parentId",     "filename", "s3Key", "etag",           "contentVersion",
    "size", "lastModified", "isFolder", "seq",   "lastEnumerated", "lastAccessed"};

void requireValue(const platform::SqliteStatement& statement, int column) {
    if (statement.isNull(column)) {
        throw DecodingError(std::string("column ") + kColumnNames[column] +
                            " of table items is NULL");
    }
}

std::string requiredText(const platform::SqliteStatement& statement, int column) {
    requireValue(statement, column);
    return statement.text(column);
}

std::int64_t requiredInt(const platform::SqliteStatement& statement, int column) {
    requireValue(statement, column);
    return statement.int64(column);
}

std::optional<std::string> dateText(const std::optional<platform::Date>& date) {
    if (!date) {
        return std::nullopt;
    }
    return formatDateText(*date);
}

}  // namespace

ItemRecord readItem(const platform::SqliteStatement& statement) {
    ItemRecord record;
    record.id = requiredText(statement, 0);
    record.parentId = requiredText(statement, 1);
    record.filename = requiredText(statement, 2);
    record.s3Key = requiredText(statement, 3);
    record.etag = requiredText(statement, 4);
    record.contentVersion = requiredText(statement, 5);
    record.size = requiredInt(statement, 6);
    record.lastModified = readDateColumn(statement, 7);
    requireValue(statement, 8);
    record.isFolder = statement.real(8) != 0;
    record.seq = requiredInt(statement, 9);
    record.lastEnumerated = readDateColumn(statement, 10);
    record.lastAccessed = readDateColumn(statement, 11);
    return record;
}

std::vector<ItemRecord> readItems(platform::SqliteStatement& statement) {
    std::vector<ItemRecord> items;
    while (statement.step()) {
        items.push_back(readItem(statement));
    }
    return items;
}

std::optional<ItemRecord> itemWhereId(platform::SqliteConnection& db, std::string_view id) {
    auto select = db.prepare(std::string("SELECT ") + kItemColumns + " FROM items WHERE id = ?");
    select.bindText(1, id);
    if (!select.step()) {
        return std::nullopt;
    }
    return readItem(select);
}

std::optional<ItemRecord> itemWhereKey(platform::SqliteConnection& db, std::string_view s3Key) {
    auto select = db.prepare(std::string("SELECT ") + kItemColumns + " FROM items WHERE s3Key = ?");
    select.bindText(1, s3Key);
    if (!select.step()) {
        return std::nullopt;
    }
    return readItem(select);
}

std::vector<ItemRecord> itemsWhereParent(platform::SqliteConnection& db,
                                         std::string_view parentId) {
    auto select =
        db.prepare(std::string("SELECT ") + kItemColumns + " FROM items WHERE parentId = ?");
    select.bindText(1, parentId);
    return readItems(select);
}

void insertItem(platform::SqliteConnection& db, const ItemRecord& record) {
    auto insert = db.prepare(std::string("INSERT INTO items (") + kItemColumns +
                             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bindText(1, record.id)
        .bindText(2, record.parentId)
        .bindText(3, record.filename)
        .bindText(4, record.s3Key)
        .bindText(5, record.etag)
        .bindText(6, record.contentVersion)
        .bindInt64(7, record.size)
        .bindText(8, dateText(record.lastModified))
        .bindBool(9, record.isFolder)
        .bindInt64(10, record.seq)
        .bindText(11, dateText(record.lastEnumerated))
        .bindText(12, dateText(record.lastAccessed));
    insert.run();
}

void updateItem(platform::SqliteConnection& db, const ItemRecord& record) {
    auto update = db.prepare(
        "UPDATE items SET parentId = ?, filename = ?, s3Key = ?, etag = ?, contentVersion = ?, "
        "size = ?, lastModified = ?, isFolder = ?, seq = ?, lastEnumerated = ?, "
        "lastAccessed = ? WHERE id = ?");
    update.bindText(1, record.parentId)
        .bindText(2, record.filename)
        .bindText(3, record.s3Key)
        .bindText(4, record.etag)
        .bindText(5, record.contentVersion)
        .bindInt64(6, record.size)
        .bindText(7, dateText(record.lastModified))
        .bindBool(8, record.isFolder)
        .bindInt64(9, record.seq)
        .bindText(10, dateText(record.lastEnumerated))
        .bindText(11, dateText(record.lastAccessed))
        .bindText(12, record.id);
    update.run();
    if (db.changes() == 0) {
        throw RecordNotFoundError(ItemRecord::databaseTableName, record.id);
    }
}

void insertJournal(platform::SqliteConnection& db, JournalEntry& entry) {
    auto insert = db.prepare("INSERT INTO journal (seq, itemId, deleted) VALUES (?, ?, ?)");
    insert.bindInt64(1, entry.seq).bindText(2, entry.itemId).bindBool(3, entry.deleted);
    insert.run();
    entry.seq = db.lastInsertRowId();
}

void journalChange(platform::SqliteConnection& db, ItemRecord& record) {
    JournalEntry entry{std::nullopt, record.id, false};
    insertJournal(db, entry);
    record.seq = *entry.seq;
}

std::int64_t currentAnchor(platform::SqliteConnection& db) {
    auto select = db.prepare("SELECT COALESCE(MAX(seq), 0) FROM journal");
    if (!select.step() || select.isNull(0)) {
        return 0;
    }
    return select.int64(0);
}

}  // namespace corvane::detail
