/*
 * Keeps a domain's local record in a SQLite database under the replica folder. The items table has
 * one row per item, keyed by an inode that is never reused; the removals table holds deletions
 * still to be made remotely; the state table holds the sync anchor and the bucket location. The
 * constructor takes an exclusive flock on a lock file before it opens and migrates the database,
 * so only one process serves a folder. Remote items enter through apply and applyAll, which share
 * applyIn inside one write. Every write goes through write(), which signals recovery after a
 * database failure. Open counts live only in memory and are merged into each item read.
 */
#include "FileProviderHost/Replica.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <type_traits>

#include "FileProviderHost/HostError.hpp"

#include "Platform/FileIO.hpp"
#include "Platform/FileProvider/ContentType.hpp"
#include "Platform/SqliteError.hpp"
#include "Platform/SqliteMigrator.hpp"

namespace corvane::host {
namespace {

using platform::SqliteConnection;
using platform::SqliteStatement;

// The same limit requireNameWithinLimit enforces, so a name the mount accepts is one isUsableName
// accepts.
constexpr std::size_t kMaxNameBytes = platform::kMaxFileNameBytes;

// readItem reads by position, so this order fixes its indices: a new column is appended here and
// read at the next index.
constexpr const char* kColumns =
    "inode, identifier, parent, name, is_folder, size, created, modified, content_version, "
    "metadata_version, materialised, dirty, open_count, listed, last_used, stale, "
    "base_content_version, base_metadata_version, creation_sent, sent_parent, sent_name";

// NULL stays absent; otherwise it reads back the integer microsOf stored.
std::optional<platform::Date> dateAt(const SqliteStatement& row, int column) {
    if (row.isNull(column)) {
        return std::nullopt;
    }
    return platform::Date(row.int64(column));
}

std::optional<std::int64_t> microsOf(const std::optional<platform::Date>& date) {
    if (!date) {
        return std::nullopt;
    }
    return date->microsecondsSince1970();
}

ReplicaItem readItem(const SqliteStatement& row) {
    ReplicaItem item;
    item.inode = static_cast<Inode>(row.int64(0));
    if (!row.isNull(1)) {
        item.identifier = row.text(1);
    }
    item.parent = static_cast<Inode>(row.int64(2));
    item.name = row.text(3);
    item.isFolder = row.int64(4) != 0;
    item.size = row.int64(5);
    item.created = dateAt(row, 6);
    item.modified = dateAt(row, 7);
    // A version needs both halves; one NULL half leaves it unset.
    if (!row.isNull(8) && !row.isNull(9)) {
        item.version = fp::ItemVersion{fp::bytesOf(row.text(8)), fp::bytesOf(row.text(9))};
    }
    item.materialised = row.int64(10) != 0;
    item.dirty = row.int64(11) != 0;
    item.openCount = static_cast<int>(row.int64(12));
    item.listed = row.int64(13) != 0;
    item.lastUsed = dateAt(row, 14);
    item.stale = row.int64(15) != 0;
    if (!row.isNull(16) && !row.isNull(17)) {
        item.baseVersion = fp::ItemVersion{fp::bytesOf(row.text(16)), fp::bytesOf(row.text(17))};
    }
    item.creationSent = row.int64(18) != 0;
    // The sent place is read only while creation_sent is set, so leftover sent_parent and
    // sent_name after the flag is cleared are ignored.
    if (item.creationSent && !row.isNull(19) && !row.isNull(20)) {
        item.sentAs = ReplicaItem::Place{static_cast<Inode>(row.int64(19)), row.text(20)};
    }
    return item;
}

std::vector<ReplicaItem> readAll(SqliteStatement& statement) {
    std::vector<ReplicaItem> items;
    while (statement.step()) {
        items.push_back(readItem(statement));
    }
    return items;
}

// Takes the first row only. The lookups below match at most one row, through the primary key, the
// UNIQUE identifier or the unique name index.
std::optional<ReplicaItem> readOne(SqliteStatement& statement) {
    if (!statement.step()) {
        return std::nullopt;
    }
    return readItem(statement);
}

// `where` is pasted into the SQL text: callers pass constant clauses and bind values as
// parameters.
std::string select(const char* where) {
    return std::string("SELECT ") + kColumns + " FROM items WHERE " + where;
}

std::optional<ReplicaItem> byInode(SqliteConnection& c, Inode inode) {
    auto statement = c.prepare(select("inode = ?1"));
    statement.bindInt64(1, static_cast<std::int64_t>(inode));
    return readOne(statement);
}

std::optional<ReplicaItem> byIdentifier(SqliteConnection& c, const std::string& identifier) {
    auto statement = c.prepare(select("identifier = ?1"));
    statement.bindText(1, identifier);
    return readOne(statement);
}

// The root's own row has parent 1 and an empty name, so it is excluded here and a lookup in the
// root never returns the root itself.
std::optional<ReplicaItem> byName(SqliteConnection& c, Inode parent, std::string_view name) {
    auto statement = c.prepare(select("parent = ?1 AND name = ?2 AND inode != 1"));
    statement.bindInt64(1, static_cast<std::int64_t>(parent));
    statement.bindText(2, name);
    return readOne(statement);
}

// Sets one integer column of an item (a flag, its size, a date): `sql` binds the value as ?1 and
// the inode as ?2.
void setColumn(SqliteConnection& c, const char* sql, Inode inode, std::int64_t value) {
    auto statement = c.prepare(sql);
    statement.bindInt64(1, value);
    statement.bindInt64(2, static_cast<std::int64_t>(inode));
    statement.run();
}

// Each step only adds tables or columns, and the names of earlier steps stay as they are. A later
// schema change is registered as a new step after replica-5.
platform::SqliteMigrator migrator() {
    platform::SqliteMigrator m;
    m.registerMigration("replica-1", [](SqliteConnection& c) {
        // Inode numbers are never reused: the kernel may still know a removed item's number.
        c.execute(
            "CREATE TABLE items ("
            " inode INTEGER PRIMARY KEY AUTOINCREMENT,"
            " identifier TEXT UNIQUE,"
            " parent INTEGER NOT NULL,"
            " name TEXT NOT NULL,"
            " is_folder INTEGER NOT NULL,"
            " size INTEGER NOT NULL DEFAULT 0,"
            " created INTEGER,"
            " modified INTEGER,"
            " content_version TEXT,"
            " metadata_version TEXT,"
            " materialised INTEGER NOT NULL DEFAULT 0,"
            " dirty INTEGER NOT NULL DEFAULT 0,"
            " open_count INTEGER NOT NULL DEFAULT 0,"
            " listed INTEGER NOT NULL DEFAULT 0,"
            " stale INTEGER NOT NULL DEFAULT 0,"
            " last_used INTEGER)");
        // A partial unique index, so no two items share a name in one folder. The root, which is
        // its own parent, stays outside it.
        c.execute("CREATE UNIQUE INDEX items_by_name ON items(parent, name) WHERE inode != 1");
        c.execute("CREATE TABLE state (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
        // The root gets inode 1, parent 1 and the root container's identifier, so byIdentifier
        // finds it as the parent of any remote top-level item.
        auto root = c.prepare(
            "INSERT INTO items (inode, identifier, parent, name, is_folder) VALUES (1, ?1, 1, '', "
            "1)");
        root.bindText(1, fp::ItemIdentifier::rootContainer().rawValue());
        root.run();
    });
    m.registerMigration("replica-2", [](SqliteConnection& c) {
        c.execute("ALTER TABLE items ADD COLUMN base_content_version TEXT");
        c.execute("ALTER TABLE items ADD COLUMN base_metadata_version TEXT");
    });
    m.registerMigration("replica-3", [](SqliteConnection& c) {
        c.execute("ALTER TABLE items ADD COLUMN creation_sent INTEGER NOT NULL DEFAULT 0");
    });
    m.registerMigration("replica-4", [](SqliteConnection& c) {
        // identifier and the versions may be NULL: a removal whose item's creation was never
        // answered has no remote identity yet, and RemovalSettler first sends that creation again.
        c.execute(
            "CREATE TABLE removals ("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " inode INTEGER NOT NULL,"
            " parent INTEGER NOT NULL,"
            " parent_identifier TEXT NOT NULL,"
            " name TEXT NOT NULL,"
            " is_folder INTEGER NOT NULL,"
            " size INTEGER NOT NULL,"
            " modified INTEGER,"
            " identifier TEXT,"
            " content_version TEXT,"
            " metadata_version TEXT)");
    });
    m.registerMigration("replica-5", [](SqliteConnection& c) {
        // Where a creation was sent; meaningful only while creation_sent is 1.
        c.execute("ALTER TABLE items ADD COLUMN sent_parent INTEGER");
        c.execute("ALTER TABLE items ADD COLUMN sent_name TEXT");
    });
    return m;
}

}  // namespace

// Rejects names a directory entry cannot hold: empty, "." and "..", a slash or NUL byte, or more
// bytes than the mount allows. Multibyte UTF-8 characters count several bytes each.
bool isUsableName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= kMaxNameBytes &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace {

// True when a removal made here waits to delete the remote item `identifier`.
bool removalDeletes(SqliteConnection& c, const std::string& identifier) {
    // Any one removal row carrying the identifier is enough.
    auto statement = c.prepare("SELECT 1 FROM removals WHERE identifier = ?1");
    statement.bindText(1, identifier);
    return statement.step();
}

// True when a removal made here of an item named `name` in `parent` is not settled.
bool removalWaitsAt(SqliteConnection& c, Inode parent, const std::string& name) {
    auto statement = c.prepare("SELECT 1 FROM removals WHERE parent = ?1 AND name = ?2");
    statement.bindInt64(1, static_cast<std::int64_t>(parent));
    statement.bindText(2, name);
    return statement.step();
}

// Applies one remote item inside the caller's write transaction; see Replica::apply.
std::optional<Replica::Applied> applyIn(SqliteConnection& c, const fp::ItemProperties& remote,
                                        std::optional<Inode> localInode, Replica::Source source,
                                        const std::function<int(Inode)>& openCountOf) {
    // A remote name the mount cannot show is skipped, and nullopt leaves the replica unchanged for
    // this item.
    if (!isUsableName(remote.filename)) {
        return std::nullopt;
    }
    const auto parent = byIdentifier(c, remote.parentItemIdentifier.rawValue());
    // An item whose parent is unknown here, or is a file, is skipped.
    if (!parent || !parent->isFolder) {
        return std::nullopt;
    }
    std::optional<ReplicaItem> existing = byIdentifier(c, remote.itemIdentifier.rawValue());
    // Only for Source::remote: an upload's answer for this identifier still lands.
    if (!existing && source == Replica::Source::remote &&
        removalDeletes(c, remote.itemIdentifier.rawValue())) {
        return std::nullopt;  // removed here; shown, it would come back until deleted
    }
    // An item made here has no identifier yet, so localInode ties the answer to the row it came
    // from.
    if (!existing && localInode) {
        existing = byInode(c, *localInode);
    }
    const bool isFolder = remote.contentType == fp::ContentType::folder();
    // Whatever occupies this name in the parent now, which may be a different item.
    const auto holder = byName(c, parent->inode, remote.filename);
    // A folder made here whose creation has not landed, and one the remote side made under the
    // same name: one folder in the bucket. Taken as that folder, so that what the remote side
    // puts in it is not turned away for want of a known parent; what it holds remotely is listed
    // at the next look inside.
    // Not while a folder of the name removed here is still to be deleted: that may be it.
    const bool adopted = !existing && holder && !holder->identifier && holder->isFolder &&
                         isFolder && !removalWaitsAt(c, parent->inode, remote.filename);
    if (adopted) {
        existing = holder;
    }
    if (existing) {
        existing->openCount = openCountOf(existing->inode);
    }
    // The name belongs to another item, so the remote one is skipped rather than duplicated. For
    // example, a local file "a" with no identifier and a remote file "a": the local row stays and
    // the remote item returns nullopt.
    if (holder && (!existing || holder->inode != existing->inode)) {
        return std::nullopt;
    }
    const std::optional<std::string> contentVersion =
        remote.itemVersion ? std::optional(fp::textOf(remote.itemVersion->contentVersion))
                           : std::nullopt;
    const std::optional<std::string> metadataVersion =
        remote.itemVersion ? std::optional(fp::textOf(remote.itemVersion->metadataVersion))
                           : std::nullopt;
    // The bucket keeps no date for a folder: the day the replica learned of it stands in, so a
    // listing does not say 1970.
    const auto learnedAt = platform::Date::now();
    // Only a folder with no date gets learnedAt; a file's missing date stays missing.
    const auto undated = [&](const std::optional<platform::Date>& kept) {
        return kept || !isFolder ? kept : std::optional(learnedAt);
    };
    Replica::Applied result;
    if (!existing) {
        // A new row keeps the column defaults: not materialised, not dirty, not listed, not stale.
        auto insert = c.prepare(
            "INSERT INTO items (identifier, parent, name, is_folder, size, created, modified, "
            "content_version, metadata_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        insert.bindText(1, remote.itemIdentifier.rawValue())
            .bindInt64(2, static_cast<std::int64_t>(parent->inode))
            .bindText(3, remote.filename)
            .bindBool(4, isFolder)
            .bindInt64(5, remote.documentSize.value_or(0))
            .bindInt64(6, microsOf(undated(remote.creationDate)))
            .bindInt64(7, microsOf(undated(remote.contentModificationDate)))
            .bindText(8, contentVersion)
            .bindText(9, metadataVersion);
        insert.run();
        result.inode = static_cast<Inode>(c.lastInsertRowId());
        result.inserted = true;
        return result;
    }
    result.inode = existing->inode;
    // The old place is reported only when the parent or name moved, which lets callers tell a
    // rename.
    if (existing->parent != parent->inode || existing->name != remote.filename) {
        result.oldParent = existing->parent;
        result.oldName = existing->name;
    }
    // Both versions must be known, so an item with no stored version never counts as changed.
    const bool bytesChanged =
        existing->version && remote.itemVersion &&
        existing->version->contentVersion != remote.itemVersion->contentVersion;
    // Local changes win until the extension has taken them: their upload carries the base
    // version and the extension settles the conflict.
    const bool clean = bytesChanged && existing->materialised && !existing->dirty;
    const bool dropContents = clean && existing->openCount == 0;
    // An open file keeps its bytes until the last handle closes; then they go.
    const bool markStale = clean && existing->openCount > 0;
    result.contentsDropped = dropContents;
    // A remote change learned by a listing or a poll is not what a change made here was made
    // on: the bytes read here (kept, or dropped just now) came from the version the item had,
    // and a save going up from the newer one would silently replace the other writer's.
    std::optional<fp::ItemVersion> base = existing->baseVersion;
    // Once an upload's answer lands, the uploaded bytes are the remote version, so no separate
    // base remains.
    if (source == Replica::Source::upload) {
        base.reset();
    } else if (bytesChanged && !base) {
        base = existing->version;
    }
    if (base && remote.itemVersion && base->contentVersion == remote.itemVersion->contentVersion) {
        base.reset();  // back at the version changes go up from
    }
    // Dirty rows keep their own size and modified date, because the local edit is what goes up.
    // creation_sent is cleared because the row now has a remote identity. An adopted folder is
    // marked unlisted so that its remote contents are listed at the next look.
    auto update = c.prepare(
        "UPDATE items SET identifier = ?1, parent = ?2, name = ?3, is_folder = ?4, "
        "size = CASE WHEN dirty = 1 THEN size ELSE ?5 END, created = ?6, "
        "modified = CASE WHEN dirty = 1 THEN modified ELSE ?7 END, content_version = ?8, "
        "metadata_version = ?9, materialised = CASE WHEN ?10 THEN 0 ELSE materialised END, "
        "stale = CASE WHEN ?12 THEN 1 WHEN ?10 THEN 0 ELSE stale END, "
        "base_content_version = ?13, base_metadata_version = ?14, creation_sent = 0, "
        "listed = CASE WHEN ?15 THEN 0 ELSE listed END WHERE inode = ?11");
    update.bindText(1, remote.itemIdentifier.rawValue())
        .bindInt64(2, static_cast<std::int64_t>(parent->inode))
        .bindText(3, remote.filename)
        .bindBool(4, isFolder)
        .bindInt64(5, remote.documentSize.value_or(existing->size))
        .bindInt64(6,
                   microsOf(undated(remote.creationDate ? remote.creationDate : existing->created)))
        .bindInt64(7,
                   microsOf(undated(remote.contentModificationDate ? remote.contentModificationDate
                                                                   : existing->modified)))
        .bindText(8, contentVersion)
        .bindText(9, metadataVersion)
        .bindBool(10, dropContents)
        .bindInt64(11, static_cast<std::int64_t>(existing->inode))
        .bindBool(12, markStale)
        .bindText(13, base ? std::optional(fp::textOf(base->contentVersion)) : std::nullopt)
        .bindText(14, base ? std::optional(fp::textOf(base->metadataVersion)) : std::nullopt)
        .bindBool(15, adopted);
    update.run();
    return result;
}

}  // namespace

Replica::Replica(std::filesystem::path folder) : folder_(std::move(folder)) {
    // contents holds one file per item, named by inode (see contentsPath).
    std::filesystem::create_directories(folder_ / "contents");
    // Replaces any wider permissions, leaving access to the owner only.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // Taken before anything is read or reset; the kernel lets it go when the process dies.
    const std::filesystem::path lockPath = folder_ / "lock";
    // O_NOFOLLOW makes open fail if lock is a symbolic link. O_CLOEXEC keeps the descriptor, and
    // with it the lock, out of programs this process executes.
    lockFd_ = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        throw HostError(HostErrorCode::internal, "The replica's lock file cannot be opened.");
    }
    // LOCK_NB fails at once, instead of waiting, when another process holds the lock.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd_);
        throw HostError(HostErrorCode::alreadyRunning,
                        "Another process already serves the replica in " + folder_.string() + ".");
    }
    try {
        SqliteConnection::Options options;
        // Every file operation writes here: a write-ahead log without a sync per commit keeps them
        // cheap, and still loses nothing when the process is killed (only a power loss could).
        options.setup = [](SqliteConnection& c) {
            c.execute("PRAGMA journal_mode = WAL");
            c.execute("PRAGMA synchronous = NORMAL");
        };
        db_ = std::make_unique<platform::SqliteDatabase>(folder_ / "replica.sqlite", options);
        // Runs before the root's date is set, because the root row is created by the first
        // migration.
        migrator().migrate(*db_);
        db_->write([](SqliteConnection& c) {
            // The bucket has no date for its root; the replica's first opening stands in, so the
            // mounted folder does not claim to date from 1970.
            auto root = c.prepare(
                "UPDATE items SET created = ?1, modified = ?1 WHERE inode = 1 AND modified IS "
                "NULL");
            // Guarded by modified IS NULL in the statement, so only the first opening sets the
            // date.
            root.bindInt64(1, platform::Date::now().microsecondsSince1970());
            root.run();
        });
    } catch (...) {
        // A throwing constructor runs no destructor, so the database and the lock are released
        // here, in the destructor's order, before rethrowing.
        db_.reset();
        ::close(lockFd_);
        throw;
    }
}

Replica::~Replica() {
    // The database is closed before the lock is released, so no other process can open it while
    // this one still holds it.
    db_.reset();
    ::close(lockFd_);
}

// Wraps every write: a DatabaseError sets writeFailed_ and propagates, and the next successful
// write clears the flag and calls the handler. For example, a disk-full failure sets the flag; the
// first write after space is freed calls the handler once, and later writes do not. It handles
// work that returns void and work that returns a value.
template <class Work>
auto Replica::write(Work&& work) {
    const auto stored = [this] {
        // exchange tests and clears in one step, so when several writers succeed together only one
        // of them calls the handler.
        if (writeFailed_.exchange(false)) {
            // The handler runs under handlerMutex_, so setWritableAgainHandler waits for a call in
            // progress to finish.
            std::lock_guard lock(handlerMutex_);
            if (writableAgain_) {
                writableAgain_();
            }
        }
    };
    try {
        if constexpr (std::is_void_v<decltype(db_->write(work))>) {
            db_->write(work);
            stored();
        } else {
            auto result = db_->write(work);
            stored();
            return result;
        }
    } catch (const platform::DatabaseError&) {
        writeFailed_ = true;
        throw;
    }
}

void Replica::setWritableAgainHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex_);
    writableAgain_ = std::move(handler);
}

int Replica::openCountOf(Inode inode) {
    std::lock_guard lock(countsMutex_);
    const auto found = openCounts_.find(inode);
    return found == openCounts_.end() ? 0 : found->second;
}

std::optional<ReplicaItem> Replica::withOpenCount(std::optional<ReplicaItem> item) {
    if (item) {
        item->openCount = openCountOf(item->inode);
    }
    return item;
}

// Takes the lock once for the whole list rather than once per item.
std::vector<ReplicaItem> Replica::withOpenCount(std::vector<ReplicaItem> items) {
    std::lock_guard lock(countsMutex_);
    for (ReplicaItem& item : items) {
        const auto found = openCounts_.find(item.inode);
        item.openCount = found == openCounts_.end() ? 0 : found->second;
    }
    return items;
}

std::filesystem::path Replica::contentsPath(Inode inode) const {
    return folder_ / "contents" / std::to_string(inode);
}

std::optional<ReplicaItem> Replica::item(Inode inode) {
    // Reads go straight to db_->read, so a failed read never sets writeFailed_.
    return withOpenCount(db_->read([&](SqliteConnection& c) { return byInode(c, inode); }));
}

std::optional<ReplicaItem> Replica::itemByIdentifier(const std::string& identifier) {
    return withOpenCount(
        db_->read([&](SqliteConnection& c) { return byIdentifier(c, identifier); }));
}

std::optional<ReplicaItem> Replica::child(Inode parent, std::string_view name) {
    return withOpenCount(db_->read([&](SqliteConnection& c) { return byName(c, parent, name); }));
}

std::vector<ReplicaItem> Replica::children(Inode parent) {
    return withOpenCount(db_->read([&](SqliteConnection& c) {
        // Ordered by SQLite's default BINARY collation, which compares bytes.
        auto statement = c.prepare(select("parent = ?1 AND inode != 1 ORDER BY name"));
        statement.bindInt64(1, static_cast<std::int64_t>(parent));
        return readAll(statement);
    }));
}

std::vector<ReplicaItem> Replica::dirtyItems() {
    return withOpenCount(db_->read([&](SqliteConnection& c) {
        auto statement = c.prepare(select("dirty = 1 ORDER BY inode"));
        return readAll(statement);
    }));
}

std::vector<ReplicaItem> Replica::materialisedItems() {
    return withOpenCount(db_->read([&](SqliteConnection& c) {
        auto statement = c.prepare(select("materialised = 1 AND is_folder = 0 ORDER BY inode"));
        return readAll(statement);
    }));
}

std::int64_t Replica::pendingFileCount() {
    return db_->read([&](SqliteConnection& c) {
        // Folders are left out of both the count and the names.
        auto statement = c.prepare("SELECT count(*) FROM items WHERE dirty = 1 AND is_folder = 0");
        statement.step();
        return statement.int64(0);
    });
}

std::vector<std::string> Replica::pendingFileNames(std::size_t limit) {
    return db_->read([&](SqliteConnection& c) {
        auto statement = c.prepare(
            "SELECT name FROM items WHERE dirty = 1 AND is_folder = 0 ORDER BY inode LIMIT ?1");
        statement.bindInt64(1, static_cast<std::int64_t>(limit));
        std::vector<std::string> names;
        while (statement.step()) {
            names.push_back(statement.text(0));
        }
        return names;
    });
}

std::optional<Replica::Applied> Replica::apply(const fp::ItemProperties& remote,
                                               std::optional<Inode> localInode, Source source) {
    const auto applied = write([&](SqliteConnection& c) {
        return applyIn(c, remote, localInode, source, [this](Inode i) { return openCountOf(i); });
    });
    // Files are removed only after the write returned, so a failed write leaves the bytes in
    // place.
    if (applied && applied->contentsDropped) {
        std::error_code ignored;
        std::filesystem::remove(contentsPath(applied->inode), ignored);
    }
    // listingVersion_ moves only when an existing row changed; a plain insert leaves it alone.
    if (applied && !applied->inserted) {
        ++listingVersion_;
    }
    return applied;
}

std::vector<std::optional<Replica::Applied>> Replica::applyAll(
    const std::vector<fp::ItemProperties>& items) {
    // Every item is applied in one write call, as Source::remote with no local inode. Results keep
    // the input order, with nullopt for each skipped item.
    auto applied = write([&](SqliteConnection& c) {
        std::vector<std::optional<Applied>> results;
        results.reserve(items.size());
        for (const auto& item : items) {
            results.push_back(applyIn(c, item, std::nullopt, Source::remote,
                                      [this](Inode i) { return openCountOf(i); }));
        }
        return results;
    });
    for (const auto& each : applied) {
        if (each && each->contentsDropped) {
            std::error_code ignored;
            std::filesystem::remove(contentsPath(each->inode), ignored);
        }
        if (each && !each->inserted) {
            // Bumped once per changed row, so one batch may move it several times.
            ++listingVersion_;
        }
    }
    return applied;
}

std::optional<Inode> Replica::insertLocal(Inode parent, const std::string& name, bool isFolder,
                                          platform::Date now) {
    return write([&](SqliteConnection& c) -> std::optional<Inode> {
        // Checked inside the same write as the insert, so a taken name returns nullopt without
        // inserting.
        if (byName(c, parent, name)) {
            return std::nullopt;
        }
        // created, modified and last_used all take `now`. A file starts materialised, and every
        // new row starts dirty; listed is set only for a folder.
        auto insert = c.prepare(
            "INSERT INTO items (parent, name, is_folder, created, modified, materialised, dirty, "
            "listed, last_used) VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6, ?3, ?4)");
        insert.bindInt64(1, static_cast<std::int64_t>(parent))
            .bindText(2, name)
            .bindBool(3, isFolder)
            .bindInt64(4, now.microsecondsSince1970())
            .bindBool(5, !isFolder)
            .bindBool(6, true);
        insert.run();
        return static_cast<Inode>(c.lastInsertRowId());
    });
}

void Replica::removeTree(Inode inode) {
    // The root is never removed.
    if (inode == kRootInode) {
        return;
    }
    std::vector<Inode> removed;
    write([&](SqliteConnection& c) {
        std::vector<Inode> pending{inode};
        while (!pending.empty()) {
            const Inode next = pending.back();
            pending.pop_back();
            removed.push_back(next);
            // inode != 1 keeps the root, which is its own parent, out of any subtree.
            auto kids = c.prepare("SELECT inode FROM items WHERE parent = ?1 AND inode != 1");
            kids.bindInt64(1, static_cast<std::int64_t>(next));
            while (kids.step()) {
                pending.push_back(static_cast<Inode>(kids.int64(0)));
            }
        }
        // Rows are deleted only after the whole subtree is collected, so the child queries still
        // see every row.
        for (const Inode each : removed) {
            auto erase = c.prepare("DELETE FROM items WHERE inode = ?1");
            erase.bindInt64(1, static_cast<std::int64_t>(each));
            erase.run();
        }
    });
    ++listingVersion_;
    {
        // Open counts and content files of every removed inode go after the write, so a failed
        // write changes neither.
        std::lock_guard lock(countsMutex_);
        for (const Inode each : removed) {
            openCounts_.erase(each);
        }
    }
    for (const Inode each : removed) {
        std::error_code ignored;
        std::filesystem::remove(contentsPath(each), ignored);
    }
}

// For an item gone remotely. Every item that is dirty, open, or never uploaded is kept, along with
// each folder between it and the deleted item, and turned back into a local item. Everything else
// is deleted and returned. For example, folder F holding a clean file a and a dirty file b: a is
// deleted, while F and b stay and lose their identifiers.
std::vector<ReplicaItem> Replica::removeTreeKeepingLocalWork(Inode inode) {
    if (inode == kRootInode) {
        return {};
    }
    std::vector<ReplicaItem> removed;
    write([&](SqliteConnection& c) {
        const auto top = byInode(c, inode);
        if (!top) {
            return;
        }
        std::vector<ReplicaItem> subtree{*top};
        // subtree grows while it is walked, so indexing reaches each newly added child; iterators
        // would be invalidated by push_back.
        for (std::size_t i = 0; i < subtree.size(); ++i) {
            auto kids = c.prepare(select("parent = ?1 AND inode != 1"));
            kids.bindInt64(1, static_cast<std::int64_t>(subtree[i].inode));
            for (ReplicaItem& kid : readAll(kids)) {
                subtree.push_back(std::move(kid));
            }
        }
        std::map<Inode, Inode> parentOf;
        for (const ReplicaItem& each : subtree) {
            parentOf[each.inode] = each.parent;
        }
        std::set<Inode> kept;
        for (const ReplicaItem& each : subtree) {
            // Runs inside the write and takes countsMutex_ through openCountOf.
            if (!each.dirty && openCountOf(each.inode) == 0 && each.identifier) {
                continue;
            }
            // The item and every folder between it and the deleted one.
            for (Inode up = each.inode; kept.insert(up).second && up != inode;) {
                up = parentOf.at(up);
            }
        }
        for (const ReplicaItem& each : subtree) {
            if (kept.contains(each.inode)) {
                // Gone remotely, it is a local item again: its next upload (or the first upload
                // below a folder) creates it anew instead of changing what no longer exists.
                auto local = c.prepare(
                    "UPDATE items SET identifier = NULL, content_version = NULL, "
                    "metadata_version = NULL, base_content_version = NULL, "
                    "base_metadata_version = NULL, stale = 0, creation_sent = 0 WHERE inode = ?1");
                local.bindInt64(1, static_cast<std::int64_t>(each.inode));
                local.run();
                continue;
            }
            auto erase = c.prepare("DELETE FROM items WHERE inode = ?1");
            erase.bindInt64(1, static_cast<std::int64_t>(each.inode));
            erase.run();
            removed.push_back(each);
        }
    });
    // Only deletions move listingVersion_; rows turned local do not.
    if (!removed.empty()) {
        ++listingVersion_;
    }
    for (const ReplicaItem& each : removed) {
        std::error_code ignored;
        std::filesystem::remove(contentsPath(each.inode), ignored);
    }
    return removed;
}

bool Replica::removeEmptyLocalFolder(Inode inode) {
    const bool removed = write([&](SqliteConnection& c) {
        // Deletes only a childless folder with no identifier that is not dirty, tested in one
        // statement. changes() tells whether a row went.
        auto erase = c.prepare(
            "DELETE FROM items WHERE inode = ?1 AND inode != 1 AND is_folder = 1 AND "
            "identifier IS NULL AND dirty = 0 AND NOT EXISTS (SELECT 1 FROM items WHERE parent = "
            "?1 AND inode "
            "!= 1)");
        erase.bindInt64(1, static_cast<std::int64_t>(inode));
        erase.run();
        return c.changes() > 0;
    });
    if (removed) {
        ++listingVersion_;
    }
    return removed;
}

bool Replica::renameLocal(Inode inode, Inode newParent, const std::string& newName) {
    const bool renamed = write([&](SqliteConnection& c) {
        auto statement = c.prepare(
            "UPDATE items SET parent = ?1, name = ?2 WHERE inode = ?3 AND identifier IS NULL");
        statement.bindInt64(1, static_cast<std::int64_t>(newParent))
            .bindText(2, newName)
            .bindInt64(3, static_cast<std::int64_t>(inode));
        statement.run();
        return c.changes() > 0;
    });
    if (renamed) {
        ++listingVersion_;
    }
    return renamed;
}

bool Replica::acknowledgeCreation(Inode inode, const fp::ItemProperties& created) {
    return write([&](SqliteConnection& c) {
        auto statement = c.prepare(
            "UPDATE items SET identifier = ?1, content_version = ?2, metadata_version = ?3, "
            "creation_sent = 0 WHERE inode = ?4 AND identifier IS NULL");
        const std::optional<std::string> contentVersion =
            created.itemVersion ? std::optional(fp::textOf(created.itemVersion->contentVersion))
                                : std::nullopt;
        const std::optional<std::string> metadataVersion =
            created.itemVersion ? std::optional(fp::textOf(created.itemVersion->metadataVersion))
                                : std::nullopt;
        statement.bindText(1, created.itemIdentifier.rawValue())
            .bindText(2, contentVersion)
            .bindText(3, metadataVersion)
            .bindInt64(4, static_cast<std::int64_t>(inode));
        statement.run();
        return c.changes() > 0;
    });
}

// Puts the local file source in place of target. target's row goes, and source takes target's
// identifier, parent, name, version and upload base, marked dirty so that the next upload sends
// source's bytes to target's remote item. Files only; it does nothing while source's creation is
// on its way.
bool Replica::replaceWithLocal(Inode source, Inode target) {
    const bool replaced = write([&](SqliteConnection& c) {
        const auto from = byInode(c, source);
        const auto to = byInode(c, target);
        if (!from || !to || from->creationSent || from->isFolder || !to->identifier ||
            to->isFolder) {
            return false;
        }
        if (from->identifier) {
            const auto folder = byInode(c, from->parent);
            // The removal row needs the parent's remote identifier (parent_identifier is NOT
            // NULL), so a parent that was never uploaded stops the replacement.
            if (!folder || !folder->identifier) {
                return false;
            }
            ReplicaItem made = *from;
            // source's own remote item is recorded under target's inode, the number that stays
            // free once target's row is erased.
            made.inode = target;
            made.version = from->uploadBase();
            recordRemovalIn(c, made, *folder->identifier);
        }
        const std::optional<fp::ItemVersion> base = to->uploadBase();
        // target is erased first because identifier is UNIQUE, and source is about to take
        // target's identifier and possibly its name.
        auto erase = c.prepare("DELETE FROM items WHERE inode = ?1");
        erase.bindInt64(1, static_cast<std::int64_t>(target));
        erase.run();
        auto update = c.prepare(
            "UPDATE items SET identifier = ?1, parent = ?2, name = ?3, content_version = ?4, "
            "metadata_version = ?5, base_content_version = ?6, base_metadata_version = ?7, "
            "dirty = 1, creation_sent = 0 WHERE inode = ?8");
        update.bindText(1, *to->identifier)
            .bindInt64(2, static_cast<std::int64_t>(to->parent))
            .bindText(3, to->name)
            .bindText(4, to->version ? std::optional(fp::textOf(to->version->contentVersion))
                                     : std::nullopt)
            .bindText(5, to->version ? std::optional(fp::textOf(to->version->metadataVersion))
                                     : std::nullopt)
            .bindText(6, base ? std::optional(fp::textOf(base->contentVersion)) : std::nullopt)
            .bindText(7, base ? std::optional(fp::textOf(base->metadataVersion)) : std::nullopt)
            .bindInt64(8, static_cast<std::int64_t>(source));
        update.run();
        return true;
    });
    if (!replaced) {
        return false;
    }
    ++listingVersion_;
    {
        std::lock_guard lock(countsMutex_);
        // Only target's count is dropped; source keeps its own.
        openCounts_.erase(target);
    }
    std::error_code ignored;
    std::filesystem::remove(contentsPath(target), ignored);
    return true;
}

void Replica::rename(Inode inode, Inode newParent, const std::string& newName) {
    write([&](SqliteConnection& c) {
        // Unlike renameLocal, this moves any item, whether known remotely or not.
        auto statement = c.prepare("UPDATE items SET parent = ?1, name = ?2 WHERE inode = ?3");
        statement.bindInt64(1, static_cast<std::int64_t>(newParent))
            .bindText(2, newName)
            .bindInt64(3, static_cast<std::int64_t>(inode));
        statement.run();
    });
    ++listingVersion_;
}

void Replica::setMaterialised(Inode inode, bool materialised) {
    write([&](SqliteConnection& c) {
        // Either way the stale mark is cleared, and clearing materialised also deletes the kept
        // bytes.
        setColumn(c, "UPDATE items SET materialised = ?1, stale = 0 WHERE inode = ?2", inode,
                  materialised);
    });
    if (!materialised) {
        std::error_code ignored;
        std::filesystem::remove(contentsPath(inode), ignored);
    }
}

void Replica::setFetched(Inode inode, const std::optional<fp::ItemVersion>& fetched) {
    write([&](SqliteConnection& c) {
        // The bytes are now present and current. base is set to the fetched version only when it
        // differs from the stored content version. For example, stored v2 and fetched v1 give base
        // v1, while fetched v2 or no version clears it.
        auto statement = c.prepare(
            "UPDATE items SET materialised = 1, stale = 0, "
            "base_content_version = CASE WHEN ?1 IS NULL OR ?1 IS content_version THEN NULL "
            "ELSE ?1 END, "
            "base_metadata_version = CASE WHEN ?1 IS NULL OR ?1 IS content_version THEN NULL "
            "ELSE ?2 END WHERE inode = ?3");
        statement
            .bindText(1,
                      fetched ? std::optional(fp::textOf(fetched->contentVersion)) : std::nullopt)
            .bindText(2,
                      fetched ? std::optional(fp::textOf(fetched->metadataVersion)) : std::nullopt)
            .bindInt64(3, static_cast<std::int64_t>(inode));
        statement.run();
    });
}

void Replica::setDirty(Inode inode, bool dirty) {
    write([&](SqliteConnection& c) {
        setColumn(c, "UPDATE items SET dirty = ?1 WHERE inode = ?2", inode, dirty);
    });
}

void Replica::setCreationSent(Inode inode, bool sent) {
    write([&](SqliteConnection& c) {
        // sent_parent and sent_name are left as they are; readItem ignores them while the flag is
        // 0.
        setColumn(c, "UPDATE items SET creation_sent = ?1 WHERE inode = ?2", inode, sent);
    });
}

void Replica::recordCreationSent(Inode inode, Inode parent, const std::string& name) {
    write([&](SqliteConnection& c) {
        // readItem exposes this place as sentAs only while creation_sent stays 1.
        auto statement = c.prepare(
            "UPDATE items SET creation_sent = 1, sent_parent = ?1, sent_name = ?2 WHERE inode = "
            "?3");
        statement.bindInt64(1, static_cast<std::int64_t>(parent));
        statement.bindText(2, name);
        statement.bindInt64(3, static_cast<std::int64_t>(inode));
        statement.run();
    });
}

void Replica::setStale(Inode inode) {
    write([&](SqliteConnection& c) {
        setColumn(c, "UPDATE items SET stale = ?1 WHERE inode = ?2", inode, 1);
    });
}

void Replica::setSize(Inode inode, std::int64_t size) {
    write([&](SqliteConnection& c) {
        setColumn(c, "UPDATE items SET size = ?1 WHERE inode = ?2", inode, size);
    });
}

void Replica::setModified(Inode inode, platform::Date modified) {
    write([&](SqliteConnection& c) {
        setColumn(c, "UPDATE items SET modified = ?1 WHERE inode = ?2", inode,
                  modified.microsecondsSince1970());
    });
}

void Replica::setListed(Inode inode, bool listed) {
    write([&](SqliteConnection& c) {
        setColumn(c, "UPDATE items SET listed = ?1 WHERE inode = ?2", inode, listed);
    });
}

void Replica::setLastUsed(Inode inode, platform::Date when) {
    write([&](SqliteConnection& c) {
        setColumn(c, "UPDATE items SET last_used = ?1 WHERE inode = ?2", inode,
                  when.microsecondsSince1970());
    });
}

// Counts are kept in memory only, so each process starts at zero. A count never drops below zero:
// count 1 with delta -2 yields 0. An entry that reaches zero is erased, so the map holds only open
// inodes.
int Replica::addOpen(Inode inode, int delta) {
    std::lock_guard lock(countsMutex_);
    const int count = std::max(0, openCounts_[inode] + delta);
    if (count == 0) {
        openCounts_.erase(inode);
    } else {
        openCounts_[inode] = count;
    }
    return count;
}

std::optional<fp::SyncAnchor> Replica::anchor() {
    return db_->read([&](SqliteConnection& c) -> std::optional<fp::SyncAnchor> {
        // Stored as text by setAnchor via textOf, and read back through bytesOf.
        auto statement = c.prepare("SELECT value FROM state WHERE key = 'anchor'");
        if (!statement.step()) {
            return std::nullopt;
        }
        return fp::SyncAnchor{fp::bytesOf(statement.text(0))};
    });
}

void Replica::setAnchor(const std::optional<fp::SyncAnchor>& anchor) {
    write([&](SqliteConnection& c) {
        // No anchor deletes the row, so anchor() then returns nullopt.
        if (!anchor) {
            c.execute("DELETE FROM state WHERE key = 'anchor'");
            return;
        }
        auto statement =
            c.prepare("INSERT OR REPLACE INTO state (key, value) VALUES ('anchor', ?1)");
        statement.bindText(1, fp::textOf(anchor->bytes));
        statement.run();
    });
}

std::optional<std::string> Replica::bucketLocation() {
    return db_->read([&](SqliteConnection& c) -> std::optional<std::string> {
        auto statement = c.prepare("SELECT value FROM state WHERE key = 'location'");
        if (!statement.step()) {
            return std::nullopt;
        }
        return statement.text(0);
    });
}

void Replica::setBucketLocation(const std::string& location) {
    write([&](SqliteConnection& c) {
        // INSERT OR REPLACE keeps one row per key, so a new location overwrites the old one.
        auto statement =
            c.prepare("INSERT OR REPLACE INTO state (key, value) VALUES ('location', ?1)");
        statement.bindText(1, location);
        statement.run();
    });
}

}  // namespace corvane::host
