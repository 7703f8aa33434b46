// Single-item changes recorded after the extension changed the bucket, or learnt of a remote
// change outside a listing. Journal first: the row's seq is always the journal row just written.
#include <sqlite3.h>

#include <map>
#include <unordered_set>

#include "MetadataStore/DateText.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "MetadataStore/detail/ItemRows.hpp"
#include "Platform/Uuid.hpp"

namespace corvane {
namespace {

ItemRecord requireItem(platform::SqliteConnection& db, std::string_view itemId) {
    auto row = detail::itemWhereId(db, itemId);
    if (!row) {
        throw RecordNotFoundError(ItemRecord::databaseTableName, std::string(itemId));
    }
    return std::move(*row);
}

// A folder moved into its own subtree would hang below itself: a parent cycle that no walk from
// the top reaches. Two moves that cross (A into B, B into A) each look fine to a caller that
// checked before the other one landed, so the check is made here, inside the write.
void refuseMoveBelowItself(platform::SqliteConnection& db, std::string_view itemId,
                           std::string_view newParentId) {
    std::unordered_set<std::string> seen;
    std::string ancestor(newParentId);
    while (ancestor != ItemRecord::rootParent) {
        if (ancestor == itemId) {
            throw DatabaseError(SQLITE_ERROR,
                                "cannot move item " + std::string(itemId) + " below itself");
        }
        if (!seen.insert(ancestor).second) {
            break;  // a cycle the item is not part of; the walk must end all the same
        }
        auto select = db.prepare("SELECT parentId FROM items WHERE id = ?");
        select.bindText(1, ancestor);
        if (!select.step()) {
            break;
        }
        ancestor = select.text(0);
    }
}

// The extension wrote these contents itself: a new journal row, and a content version that
// changes even when the service gives the same ETag again.
ItemRecord recordNewContents(platform::SqliteConnection& db, ItemRecord row, std::string_view etag,
                             std::int64_t size, std::optional<platform::Date> lastModified) {
    detail::journalChange(db, row);
    row.contentVersion = ItemRecord::freshContentVersion(etag, row.contentVersion, row.seq);
    row.etag = std::string(etag);
    row.size = size;
    row.lastModified = lastModified;
    detail::updateItem(db, row);
    return row;
}

// A listing that ran while a move copied its objects may have given the object at `key`, the
// moving row's new key, a row of its own (written after `listedSince`). The moving row takes the
// key and keeps its identifier, which the system already knows; the listed row goes, journalled
// as removed, and `replacedBy` notes which row took its place so that rows listed below it can
// follow. An older row is another item: the unique key refuses the move.
void makeRoomForMovedRow(platform::SqliteConnection& db, std::string_view key,
                         const std::unordered_set<std::string>& moving,
                         std::optional<std::int64_t> listedSince,
                         std::map<std::string, std::string>& replacedBy,
                         const std::string& movingId) {
    const std::optional<ItemRecord> holder = detail::itemWhereKey(db, key);
    if (!holder || !listedSince || holder->seq <= *listedSince || moving.contains(holder->id)) {
        return;
    }
    auto remove = db.prepare("DELETE FROM items WHERE id = ?");
    remove.bindText(1, holder->id);
    remove.run();
    JournalEntry entry{std::nullopt, holder->id, true};
    detail::insertJournal(db, entry);
    replacedBy[holder->id] = movingId;
}

}  // namespace

ItemRecord MetadataStore::createLocalItem(std::string_view parentId, std::string_view filename,
                                          std::string_view s3Key, std::string_view etag,
                                          std::int64_t size,
                                          std::optional<platform::Date> lastModified,
                                          bool isFolder) {
    // A folder made here is never listed by the system (it knows all there is in it), yet
    // others may put things in it: it counts as listed now, so that the poll looks into it.
    const auto stampMadeHere = [&](ItemRecord& row) {
        if (row.isFolder) {
            // As stored, so that the row handed back is the row read back.
            row.lastEnumerated = parseDateText(formatDateText(clock_.wallNow()));
        }
    };
    return db_.write([&](platform::SqliteConnection& db) {
        auto existing = detail::itemWhereKey(db, s3Key);
        if (!existing) {
            ItemRecord row =
                ItemRecord::make(platform::Uuid::random().string(), std::string(parentId),
                                 std::string(filename), std::string(s3Key), std::string(etag),
                                 std::nullopt, size, lastModified, isFolder, 0);
            stampMadeHere(row);
            detail::journalChange(db, row);
            detail::insertItem(db, row);
            return row;
        }
        stampMadeHere(*existing);
        return recordNewContents(db, std::move(*existing), etag, size, lastModified);
    });
}

ItemRecord MetadataStore::applyUpload(std::string_view itemId, std::string_view etag,
                                      std::int64_t size,
                                      std::optional<platform::Date> lastModified) {
    return db_.write([&](platform::SqliteConnection& db) {
        return recordNewContents(db, requireItem(db, itemId), etag, size, lastModified);
    });
}

ItemRecord MetadataStore::applyRemoteChange(std::string_view itemId, std::string_view etag,
                                            std::int64_t size,
                                            std::optional<platform::Date> lastModified) {
    return db_.write([&](platform::SqliteConnection& db) {
        ItemRecord row = requireItem(db, itemId);
        if (row.etag != etag) {
            row.contentVersion = std::string(etag);
        }
        row.etag = std::string(etag);
        row.size = size;
        row.lastModified = lastModified;
        detail::journalChange(db, row);
        detail::updateItem(db, row);
        return row;
    });
}

ItemRecord MetadataStore::applyModificationDate(std::string_view itemId,
                                                platform::Date lastModified,
                                                std::optional<std::string> etag) {
    return db_.write([&](platform::SqliteConnection& db) {
        ItemRecord row = requireItem(db, itemId);
        row.lastModified = lastModified;
        if (etag) {
            row.etag = *etag;
        }
        detail::journalChange(db, row);
        detail::updateItem(db, row);
        return row;
    });
}

ItemRecord MetadataStore::applyMove(std::string_view itemId, std::string_view newParentId,
                                    std::string_view newFilename, std::string_view newKey,
                                    std::optional<std::string> newEtag,
                                    const std::map<std::string, CopiedObject>& copies,
                                    std::optional<std::int64_t> listedSince) {
    return db_.write([&](platform::SqliteConnection& db) {
        ItemRecord row = requireItem(db, itemId);
        refuseMoveBelowItself(db, itemId, newParentId);
        const std::string oldKey = row.s3Key;

        // Keys that begin with the old key sort together from it on in byte order, so an index
        // range scan finds them, compared byte for byte here: no pattern syntax (LIKE, GLOB) can
        // let "%", "_", "*", "?" or "[" in a key, or letter case, select unrelated rows.
        std::vector<ItemRecord> inside;
        if (row.isFolder) {
            auto select =
                db.prepare(detail::itemColumns().select("WHERE s3Key >= ? ORDER BY s3Key"));
            select.bindText(1, oldKey);
            while (select.step()) {
                ItemRecord candidate = detail::readItem(select);
                if (!std::string_view(candidate.s3Key).starts_with(oldKey)) {
                    break;
                }
                if (candidate.id != row.id) {
                    inside.push_back(std::move(candidate));
                }
            }
        }
        std::unordered_set<std::string> moving{row.id};
        for (const ItemRecord& descendant : inside) {
            moving.insert(descendant.id);
        }
        std::map<std::string, std::string> replacedBy;

        row.parentId = std::string(newParentId);
        row.filename = std::string(newFilename);
        row.s3Key = std::string(newKey);
        if (newEtag) {
            row.etag = *newEtag;
        }
        makeRoomForMovedRow(db, row.s3Key, moving, listedSince, replacedBy, row.id);
        detail::journalChange(db, row);
        detail::updateItem(db, row);
        for (ItemRecord& descendant : inside) {
            if (const auto copied = copies.find(descendant.s3Key);
                copied != copies.end() && copied->second.etag == descendant.etag) {
                descendant.etag = copied->second.copyEtag;
            }
            descendant.s3Key = std::string(newKey) + descendant.s3Key.substr(oldKey.size());
            makeRoomForMovedRow(db, descendant.s3Key, moving, listedSince, replacedBy,
                                descendant.id);
            detail::journalChange(db, descendant);
            detail::updateItem(db, descendant);
        }
        // What a listing put below a row that gave way hangs below the row that took its key.
        for (const auto& [gone, successor] : replacedBy) {
            for (ItemRecord& orphan : detail::itemsWhereParent(db, gone)) {
                orphan.parentId = successor;
                detail::journalChange(db, orphan);
                detail::updateItem(db, orphan);
            }
        }
        return row;
    });
}

std::vector<std::string> MetadataStore::applyDelete(std::string_view itemId) {
    return db_.write([&](platform::SqliteConnection& db) {
        std::vector<std::string> deletedIds;
        if (auto row = detail::itemWhereId(db, itemId)) {
            deleteSubtree(db, *row, deletedIds);
        }
        return deletedIds;
    });
}

void MetadataStore::touchAccess(std::string_view itemId) {
    const std::string now = nowText();
    db_.write([&](platform::SqliteConnection& db) {
        auto update = db.prepare("UPDATE items SET lastAccessed = ? WHERE id = ?");
        update.bindText(1, now).bindText(2, itemId);
        update.run();
    });
}

}  // namespace corvane
