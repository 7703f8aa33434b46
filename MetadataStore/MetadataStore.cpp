#include "MetadataStore/MetadataStore.hpp"

#include <sqlite3.h>

#include <system_error>
#include <thread>

#include "MetadataStore/DateText.hpp"
#include "Platform/ContainerLayout.hpp"
#include "Platform/Errors.hpp"
#include "Platform/SqliteMigrator.hpp"

namespace corvane {
namespace {

constexpr auto kBusyRetryInterval = std::chrono::milliseconds(10);

// Creates the folder that holds the file before anything opens it.
const std::filesystem::path& withFolderCreated(const std::filesystem::path& databasePath) {
    const std::filesystem::path folder = databasePath.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            throw platform::fileErrorFromErrno(error.value(), "Could not create the folder",
                                               folder.string(), true);
        }
    }
    return databasePath;
}

platform::SqliteConnection::Options crossProcessOptions() {
    platform::SqliteConnection::Options options;
    options.busyTimeout = std::chrono::milliseconds(5000);
    // WAL lets the application read while the extension writes; it is a property of the file,
    // so every later connection of either process finds it set.
    options.setup = [busyTimeout = options.busyTimeout](platform::SqliteConnection& connection) {
        // Switching the journal mode answers "busy" at once, without the busy handler, while
        // another connection is opening the same new file; wait for it as a write would.
        const auto deadline = std::chrono::steady_clock::now() + busyTimeout;
        for (;;) {
            try {
                connection.execute("PRAGMA journal_mode = WAL");
                // Uploads commit here several times each through this one connection: a sync
                // per commit held every other upload behind the disk. A commit in the log still
                // survives the process killed right after it; only a power loss could take the
                // last ones, as it could from the replica.
                connection.execute("PRAGMA synchronous = NORMAL");
                return;
            } catch (const DatabaseError& error) {
                const bool busy = (error.code() & 0xff) == SQLITE_BUSY;
                if (!busy || std::chrono::steady_clock::now() >= deadline) {
                    throw;
                }
            }
            std::this_thread::sleep_for(kBusyRetryInterval);
        }
    };
    return options;
}

void migrateV1(platform::SqliteConnection& db) {
    db.execute(
        "CREATE TABLE \"items\" (\"id\" TEXT PRIMARY KEY, \"parentId\" TEXT NOT NULL, "
        "\"filename\" TEXT NOT NULL, \"s3Key\" TEXT NOT NULL UNIQUE, "
        "\"etag\" TEXT NOT NULL DEFAULT '', \"size\" INTEGER NOT NULL DEFAULT 0, "
        "\"lastModified\" DATETIME, \"isFolder\" BOOLEAN NOT NULL, "
        "\"seq\" INTEGER NOT NULL DEFAULT 0, \"lastEnumerated\" DATETIME)");
    db.execute("CREATE INDEX \"items_on_parentId\" ON \"items\"(\"parentId\")");
    db.execute(
        "CREATE TABLE \"journal\" (\"seq\" INTEGER PRIMARY KEY AUTOINCREMENT, "
        "\"itemId\" TEXT NOT NULL, \"deleted\" BOOLEAN NOT NULL)");
    db.execute("CREATE INDEX \"journal_on_itemId\" ON \"journal\"(\"itemId\")");
}

void migrateV2PendingOps(platform::SqliteConnection& db) {
    db.execute(
        "CREATE TABLE \"pendingOps\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, "
        "\"type\" TEXT NOT NULL, \"itemId\" TEXT, \"srcKey\" TEXT, \"dstKey\" TEXT, "
        "\"uploadId\" TEXT, \"size\" INTEGER, \"createdAt\" DATETIME NOT NULL)");
}

void migrateV4LastAccessed(platform::SqliteConnection& db) {
    db.execute("ALTER TABLE \"items\" ADD COLUMN \"lastAccessed\" DATETIME");
}

void migrateV3Transfers(platform::SqliteConnection& db) {
    db.execute(
        "CREATE TABLE \"transfers\" (\"id\" TEXT PRIMARY KEY, \"filename\" TEXT NOT NULL, "
        "\"direction\" TEXT NOT NULL, \"bytesDone\" INTEGER NOT NULL DEFAULT 0, "
        "\"bytesTotal\" INTEGER NOT NULL DEFAULT 0, \"state\" TEXT NOT NULL, \"error\" TEXT, "
        "\"startedAt\" DATETIME NOT NULL, \"updatedAt\" DATETIME NOT NULL)");
    db.execute("CREATE INDEX \"transfers_on_state\" ON \"transfers\"(\"state\")");
    db.execute(
        "CREATE TABLE \"stats\" (\"key\" TEXT PRIMARY KEY, \"value\" TEXT NOT NULL, "
        "\"updatedAt\" DATETIME NOT NULL)");
}

void migrateV5TransfersUpdatedAtIndex(platform::SqliteConnection& db) {
    db.execute("CREATE INDEX \"transfers_updatedAt\" ON \"transfers\"(\"updatedAt\")");
}

void migrateV6ContentVersion(platform::SqliteConnection& db) {
    db.execute("ALTER TABLE \"items\" ADD COLUMN \"contentVersion\" TEXT NOT NULL DEFAULT ''");
    db.execute("UPDATE items SET contentVersion = etag");
}

// The version a move or deletion was made on. Older rows have none: recovery then takes the
// version from the item's row, and deletes nothing it cannot match.
void migrateV7PendingOpSourceEtag(platform::SqliteConnection& db) {
    db.execute("ALTER TABLE \"pendingOps\" ADD COLUMN \"srcEtag\" TEXT");
}

}  // namespace

MetadataStore::MetadataStore(const std::filesystem::path& databasePath,
                             const platform::Clock& clock)
    : clock_(clock), db_(withFolderCreated(databasePath), crossProcessOptions()) {
    migrate();
}

std::filesystem::path MetadataStore::databasePath(const std::filesystem::path& container,
                                                  const platform::Uuid& domain) {
    return platform::ContainerLayout(container).metadataDatabase(domain);
}

void MetadataStore::migrate() {
    platform::SqliteMigrator migrator;
    // Registration order is application order; "v4-lastAccessed" precedes "v3-transfers" in
    // every existing file, so it stays that way.
    migrator.registerMigration("v1", migrateV1);
    migrator.registerMigration("v2-pendingOps", migrateV2PendingOps);
    migrator.registerMigration("v4-lastAccessed", migrateV4LastAccessed);
    migrator.registerMigration("v3-transfers", migrateV3Transfers);
    migrator.registerMigration("v5-transfersUpdatedAtIndex", migrateV5TransfersUpdatedAtIndex);
    migrator.registerMigration("v6-contentVersion", migrateV6ContentVersion);
    migrator.registerMigration("v7-pendingOpSourceEtag", migrateV7PendingOpSourceEtag);
    migrator.migrate(db_);
}

std::string MetadataStore::nowText() const {
    return formatDateText(clock_.wallNow());
}

}  // namespace corvane
