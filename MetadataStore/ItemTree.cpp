// Reading the item tree, folding folder listings into it, and change queries.
#include <unordered_map>
#include <unordered_set>

#include "MetadataStore/DateText.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "MetadataStore/detail/ItemRows.hpp"
#include "Platform/Uuid.hpp"

namespace corvane {

std::optional<ItemRecord> MetadataStore::itemById(std::string_view id) {
    return db_.read([&](platform::SqliteConnection& db) { return detail::itemWhereId(db, id); });
}

std::optional<ItemRecord> MetadataStore::itemByKey(std::string_view s3Key) {
    return db_.read(
        [&](platform::SqliteConnection& db) { return detail::itemWhereKey(db, s3Key); });
}

std::optional<ItemRecord> MetadataStore::itemByName(std::string_view parentId,
                                                    std::string_view filename) {
    return db_.read([&](platform::SqliteConnection& db) -> std::optional<ItemRecord> {
        auto select =
            db.prepare(detail::itemColumns().select("WHERE parentId = ? AND filename = ? LIMIT 1"));
        select.bindText(1, parentId).bindText(2, filename);
        return detail::readFirstItem(select);
    });
}

std::vector<ItemRecord> MetadataStore::children(std::string_view parentId) {
    return db_.read([&](platform::SqliteConnection& db) {
        auto select =
            db.prepare(detail::itemColumns().select("WHERE parentId = ? ORDER BY filename"));
        select.bindText(1, parentId);
        return detail::readItems(select);
    });
}

std::int64_t MetadataStore::currentAnchor() {
    return db_.read([](platform::SqliteConnection& db) { return detail::currentAnchor(db); });
}

std::vector<ItemRecord> MetadataStore::enumeratedFolders(platform::Date since, std::int64_t limit) {
    return db_.read([&](platform::SqliteConnection& db) {
        // Stored dates are fixed-width text, so the text comparison is a time comparison.
        auto select =
            db.prepare(detail::itemColumns().select("\nWHERE isFolder = 1 AND lastEnumerated >= ?\n"
                                                    "ORDER BY lastEnumerated DESC LIMIT ?"));
        select.bindText(1, formatDateText(since)).bindInt64(2, limit);
        return detail::readItems(select);
    });
}

std::vector<ItemRecord> MetadataStore::recentlyAccessedItems(std::int64_t limit) {
    return db_.read([&](platform::SqliteConnection& db) {
        auto select =
            db.prepare(detail::itemColumns().select("WHERE lastAccessed IS NOT NULL\n"
                                                    "ORDER BY lastAccessed DESC LIMIT ?"));
        select.bindInt64(1, limit);
        return detail::readItems(select);
    });
}

std::string MetadataStore::filenameForKey(std::string_view s3Key) {
    std::string_view rest = s3Key;
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    // The last non-empty component. A key of slashes only has none, and then there is no name: a
    // name must never hold "/", since it becomes a path component.
    while (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    const size_t slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
        return {};
    }
    return std::string(name);
}

ChangeSet MetadataStore::reconcileDirectory(std::string_view parentId,
                                            const std::vector<RemoteEntry>& entries,
                                            bool stampEnumerated,
                                            std::optional<std::int64_t> listingAnchor) {
    // A row whose latest change is newer than the listing's anchor was written locally while
    // the listing was in flight; the listing cannot know of it, so it decides nothing about it.
    const auto changedSinceListing = [&](const ItemRecord& row) {
        return listingAnchor && row.seq > *listingAnchor;
    };
    return db_.write([&](platform::SqliteConnection& db) {
        ChangeSet result;
        if (parentId != ItemRecord::rootParent) {
            // A listing of a folder removed or moved since the listing was requested belongs to
            // no folder any more: its entries would land under a parent that is gone, or beside
            // the rows that moved, and their keys would then clash with every later listing.
            const auto parent = detail::itemWhereId(db, parentId);
            if (!parent || changedSinceListing(*parent)) {
                result.anchor = detail::currentAnchor(db);
                return result;
            }
        }

        std::unordered_map<std::string, ItemRecord> stored;
        for (auto& row : detail::itemsWhereParent(db, parentId)) {
            std::string key = row.s3Key;
            stored.emplace(std::move(key), std::move(row));
        }

        for (const RemoteEntry& entry : entries) {
            std::string name = filenameForKey(entry.s3Key);
            if (name.empty()) {
                // A stored row under this key stays in `stored` and is removed below.
                continue;
            }
            const auto found = stored.find(entry.s3Key);
            if (found == stored.end()) {
                ItemRecord row =
                    ItemRecord::make(platform::Uuid::random().string(), std::string(parentId),
                                     std::move(name), entry.s3Key, entry.etag, std::nullopt,
                                     entry.size, entry.lastModified, entry.isFolder, 0);
                detail::journalChange(db, row);
                detail::insertItem(db, row);
                result.updated.push_back(std::move(row));
                continue;
            }
            ItemRecord row = std::move(found->second);
            stored.erase(found);
            if (changedSinceListing(row)) {
                continue;
            }
            // The listing's date is not compared: polls would otherwise journal forever.
            if (row.etag == entry.etag && row.size == entry.size &&
                row.isFolder == entry.isFolder && row.filename == name) {
                continue;
            }
            if (row.etag != entry.etag) {
                row.contentVersion = entry.etag;
                row.lastModified = entry.lastModified;
            }
            row.etag = entry.etag;
            row.size = entry.size;
            row.isFolder = entry.isFolder;
            row.filename = std::move(name);
            detail::journalChange(db, row);
            detail::updateItem(db, row);
            result.updated.push_back(std::move(row));
        }

        for (const auto& [key, row] : stored) {
            if (!changedSinceListing(row)) {
                deleteSubtree(db, row, result.deletedIds);
            }
        }

        if (stampEnumerated && parentId != ItemRecord::rootParent) {
            if (auto parent = detail::itemWhereId(db, parentId)) {
                parent->lastEnumerated = clock_.wallNow();
                detail::updateItem(db, *parent);
            }
        }
        result.anchor = detail::currentAnchor(db);
        return result;
    });
}

void MetadataStore::deleteSubtree(platform::SqliteConnection& db, const ItemRecord& record,
                                  std::vector<std::string>& deletedIds) {
    // Depth first, each folder after everything below it. A stack of our own rather than
    // recursion, and each row taken once: a deep tree or a parent cycle left by an older build
    // must end the walk, not the thread's stack.
    struct Pending {
        ItemRecord row;
        bool expanded = false;
    };
    std::vector<Pending> stack;
    stack.push_back({record});
    std::unordered_set<std::string> taken = {record.id};
    while (!stack.empty()) {
        if (stack.back().row.isFolder && !stack.back().expanded) {
            stack.back().expanded = true;
            const std::string folderId = stack.back().row.id;
            for (ItemRecord& child : detail::itemsWhereParent(db, folderId)) {
                if (taken.insert(child.id).second) {
                    stack.push_back({std::move(child)});
                }
            }
            continue;
        }
        const std::string id = std::move(stack.back().row.id);
        stack.pop_back();
        auto remove = db.prepare("DELETE FROM items WHERE id = ?");
        remove.bindText(1, id);
        remove.run();
        if (db.changes() == 0) {
            continue;  // removed already, by an earlier walk through the same cycle
        }
        JournalEntry entry{std::nullopt, id, true};
        detail::insertJournal(db, entry);
        deletedIds.push_back(id);
    }
}

ChangeSet MetadataStore::changes(std::int64_t since, std::int64_t limit) {
    return db_.read([&](platform::SqliteConnection& db) {
        // Journal seqs are committed without gaps, so the journal answers `since` exactly when
        // it still holds the row right after it (or `since` is the newest seq).
        // Two subqueries: with both aggregates in one, SQLite scans the whole journal.
        auto bounds =
            db.prepare("SELECT (SELECT MIN(seq) FROM journal), (SELECT MAX(seq) FROM journal)");
        bounds.step();
        const bool empty = bounds.isNull(0);
        const std::int64_t oldest = empty ? 0 : bounds.int64(0);
        const std::int64_t newest = empty ? 0 : bounds.int64(1);
        if (since > newest || (!empty && oldest - 1 > since)) {
            throw ExpiredAnchorError(since, newest);
        }

        auto select = db.prepare(
            "SELECT seq, itemId, deleted FROM journal WHERE seq > ? ORDER BY seq LIMIT ?");
        select.bindInt64(1, since).bindInt64(2, limit);
        std::vector<std::string> order;
        std::unordered_map<std::string, bool> deletedById;
        ChangeSet result;
        result.anchor = since;
        while (select.step()) {
            result.anchor = select.int64(0);
            std::string itemId = select.text(1);
            // Any non-zero number is true; as an integer, 0.5 would read as false.
            const bool deleted = select.real(2) != 0;
            const auto [it, inserted] = deletedById.try_emplace(itemId, deleted);
            if (inserted) {
                order.push_back(std::move(itemId));
            } else {
                it->second = deleted;
            }
        }
        for (const std::string& itemId : order) {
            if (deletedById[itemId]) {
                result.deletedIds.push_back(itemId);
            } else if (auto row = detail::itemWhereId(db, itemId)) {
                result.updated.push_back(std::move(*row));
            }
        }
        return result;
    });
}

}  // namespace corvane
