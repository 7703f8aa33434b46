// The removals whose remote side is still to be settled (PendingRemoval): kept in the replica's
// database, with the bytes of a removed file beside it in "removals/<id>", so that a restarted
// process can still send its creation once more and delete what it made. Part of Replica
// (Replica.hpp).
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "FileProviderHost/Replica.hpp"

namespace corvane::host {
namespace {

using platform::SqliteConnection;
using platform::SqliteStatement;

// readRemoval() reads these columns by position 0 to 10, so this list and its indexes must change
// together.
constexpr const char* kRemovalColumns =
    "id, inode, parent, parent_identifier, name, is_folder, size, modified, identifier, "
    "content_version, metadata_version";

// Builds a PendingRemoval from the current row of a statement selecting kRemovalColumns. modified
// stays unset when column 7 is NULL, and a version is set only when both version columns hold
// text, so one without the other gives no version.
PendingRemoval readRemoval(const SqliteStatement& row) {
    PendingRemoval removal;
    removal.id = row.int64(0);
    removal.inode = static_cast<Inode>(row.int64(1));
    removal.parent = static_cast<Inode>(row.int64(2));
    removal.parentIdentifier = row.text(3);
    removal.name = row.text(4);
    removal.isFolder = row.int64(5) != 0;
    removal.size = row.int64(6);
    if (!row.isNull(7)) {
        removal.modified = platform::Date(row.int64(7));
    }
    if (!row.isNull(8)) {
        removal.identifier = row.text(8);
    }
    if (!row.isNull(9) && !row.isNull(10)) {
        removal.version = fp::ItemVersion{fp::bytesOf(row.text(9)), fp::bytesOf(row.text(10))};
    }
    return removal;
}

}  // namespace

// Keyed by the removals row id, so each record has at most one kept file; id 7 gives
// <folder>/removals/7.
std::filesystem::path Replica::removalContentsPath(std::int64_t id) const {
    return folder_ / "removals" / std::to_string(id);
}

// The folder is made before the transaction because the link in recordRemovalIn() needs it to
// exist; returns the new row's id.
std::int64_t Replica::recordRemoval(const ReplicaItem& item, const std::string& parentIdentifier) {
    std::filesystem::create_directories(folder_ / "removals");
    return db_->write(
        [&](SqliteConnection& c) { return recordRemovalIn(c, item, parentIdentifier); });
}

// Runs inside the caller's write transaction. Bytes are kept only for a file with no identifier
// recorded; folders and items that have an identifier keep none.
std::int64_t Replica::recordRemovalIn(SqliteConnection& c, const ReplicaItem& item,
                                      const std::string& parentIdentifier) {
    auto insert = c.prepare(
        "INSERT INTO removals (inode, parent, parent_identifier, name, is_folder, size, "
        "modified, identifier, content_version, metadata_version) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, ?10)");
    // A missing modified time or version is bound as NULL, which readRemoval() reads back as
    // unset.
    insert.bindInt64(1, static_cast<std::int64_t>(item.inode))
        .bindInt64(2, static_cast<std::int64_t>(item.parent))
        .bindText(3, parentIdentifier)
        .bindText(4, item.name)
        .bindBool(5, item.isFolder)
        .bindInt64(6, item.size)
        .bindInt64(
            7, item.modified ? std::optional(item.modified->microsecondsSince1970()) : std::nullopt)
        .bindText(8, item.identifier)
        .bindText(9, item.version ? std::optional(fp::textOf(item.version->contentVersion))
                                  : std::nullopt)
        .bindText(10, item.version ? std::optional(fp::textOf(item.version->metadataVersion))
                                   : std::nullopt);
    insert.run();
    const std::int64_t id = c.lastInsertRowId();
    if (!item.isFolder && !item.identifier) {
        // Linked inside the transaction: no record without its bytes. A link left by a
        // process killed before the commit names an id that is free again.
        const std::filesystem::path kept = removalContentsPath(id);
        std::error_code ignored;
        // A failing remove is not reported here; if the old file stays, the link below fails with
        // EEXIST and throws.
        std::filesystem::remove(kept, ignored);
        // A hard link shares the inode of the replica's contents file, so the bytes outlive a
        // later removal of that file and no copy is made.
        if (::link(contentsPath(item.inode).c_str(), kept.c_str()) != 0) {
            throw std::filesystem::filesystem_error(
                "keeping a removed file's bytes", kept,
                std::error_code(errno, std::generic_category()));
        }
    }
    return id;
}

// Every pending removal, in id order.
std::vector<PendingRemoval> Replica::pendingRemovals() {
    return db_->read([&](SqliteConnection& c) {
        auto statement =
            c.prepare(std::string("SELECT ") + kRemovalColumns + " FROM removals ORDER BY id");
        std::vector<PendingRemoval> removals;
        while (statement.step()) {
            removals.push_back(readRemoval(statement));
        }
        return removals;
    });
}

// Only the first matching row is read; nullopt when the inode has no pending removal.
std::optional<PendingRemoval> Replica::pendingRemovalOf(Inode inode) {
    return db_->read([&](SqliteConnection& c) -> std::optional<PendingRemoval> {
        auto statement =
            c.prepare(std::string("SELECT ") + kRemovalColumns + " FROM removals WHERE inode = ?1");
        statement.bindInt64(1, static_cast<std::int64_t>(inode));
        if (!statement.step()) {
            return std::nullopt;
        }
        return readRemoval(statement);
    });
}

// True as soon as one pending removal has `folder` as its parent; the query stops at the first
// row.
bool Replica::removalPendingIn(Inode folder) {
    return db_->read([&](SqliteConnection& c) {
        auto statement = c.prepare("SELECT 1 FROM removals WHERE parent = ?1");
        statement.bindInt64(1, static_cast<std::int64_t>(folder));
        return statement.step();
    });
}

// Matches the exact name text under `parent`, as stored by recordRemovalIn().
bool Replica::removalPendingAt(Inode parent, std::string_view name) {
    return db_->read([&](SqliteConnection& c) {
        auto statement = c.prepare("SELECT 1 FROM removals WHERE parent = ?1 AND name = ?2");
        statement.bindInt64(1, static_cast<std::int64_t>(parent));
        statement.bindText(2, std::string(name));
        return statement.step();
    });
}

// Stores the identifier and version the remote side returned for the resent creation. Without an
// itemVersion both version columns become NULL, and readRemoval() then reports no version.
void Replica::recordRemovalCreated(std::int64_t id, const fp::ItemProperties& created) {
    db_->write([&](SqliteConnection& c) {
        auto update = c.prepare(
            "UPDATE removals SET identifier = ?1, content_version = ?2, metadata_version = ?3 "
            "WHERE id = ?4");
        update.bindText(1, created.itemIdentifier.rawValue())
            .bindText(2, created.itemVersion
                             ? std::optional(fp::textOf(created.itemVersion->contentVersion))
                             : std::nullopt)
            .bindText(3, created.itemVersion
                             ? std::optional(fp::textOf(created.itemVersion->metadataVersion))
                             : std::nullopt)
            .bindInt64(4, id);
        update.run();
    });
}

// The row goes first, then the kept bytes. If the process stops between the two, the leftover file
// names an id that is free again, and recordRemovalIn() removes it before it links that id.
void Replica::dropRemoval(std::int64_t id) {
    db_->write([&](SqliteConnection& c) {
        auto erase = c.prepare("DELETE FROM removals WHERE id = ?1");
        erase.bindInt64(1, id);
        erase.run();
    });
    std::error_code ignored;
    std::filesystem::remove(removalContentsPath(id), ignored);
}

}  // namespace corvane::host
