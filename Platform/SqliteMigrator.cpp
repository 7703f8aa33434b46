/*
 * Applies registered schema migrations and records each applied identifier in the
 * applied_migrations table, which migrate() creates if needed. It reads the recorded identifiers
 * once, then handles each unrecorded entry in registration order. Each entry gets foreign keys
 * off, a SqliteTransaction, a second check of its identifier, the migration, its bookkeeping row
 * and a foreign_key_check. Then it commits and turns foreign keys back on; on any exception it
 * restores them quietly and rethrows.
 */
#include "Platform/SqliteMigrator.hpp"

#include <sqlite3.h>

#include <set>

#include "Platform/SqliteError.hpp"

namespace corvane::platform {
namespace {

// Read once, before any transaction is held, so it is only a quick filter; isRecorded() repeats
// the check for each entry inside its transaction.
std::set<std::string> recordedIdentifiers(SqliteConnection& connection) {
    std::set<std::string> identifiers;
    auto select = connection.prepare("SELECT identifier FROM applied_migrations");
    while (select.step()) {
        identifiers.insert(select.text(0));
    }
    return identifiers;
}

bool isRecorded(SqliteConnection& connection, const std::string& identifier) {
    auto select = connection.prepare("SELECT 1 FROM applied_migrations WHERE identifier = ?");
    select.bindText(1, identifier);
    return select.step();
}

// Foreign key enforcement cannot change inside a transaction, so this runs after the rollback;
// the migration's own error is the one to report.
void restoreForeignKeysQuietly(SqliteConnection& connection) noexcept {
    try {
        connection.execute("PRAGMA foreign_keys = ON");
    } catch (...) {
    }
}

}  // namespace

void SqliteMigrator::registerMigration(std::string identifier, Migration migration) {
    migrations_.push_back({std::move(identifier), std::move(migration)});
}

void SqliteMigrator::migrate(SqliteDatabase& database) const {
    database.withConnection([this](SqliteConnection& connection) {
        connection.execute(
            "CREATE TABLE IF NOT EXISTS \"applied_migrations\" "
            "(\"identifier\" TEXT NOT NULL PRIMARY KEY)");
        const std::set<std::string> recorded = recordedIdentifiers(connection);
        for (const auto& entry : migrations_) {
            if (recorded.count(entry.identifier) != 0) {
                continue;
            }
            connection.execute("PRAGMA foreign_keys = OFF");
            try {
                SqliteTransaction transaction(connection);
                // The other process may have applied it between our first read and our lock.
                if (!isRecorded(connection, entry.identifier)) {
                    entry.migration(connection);
                    auto record = connection.prepare(
                        "INSERT INTO applied_migrations (identifier) VALUES (?)");
                    record.bindText(1, entry.identifier);
                    record.run();
                    // With enforcement off, violations the migration left behind surface only
                    // here; any returned row throws, and the catch below rolls back the migration
                    // together with its bookkeeping row.
                    auto check = connection.prepare("PRAGMA foreign_key_check");
                    if (check.step()) {
                        throw DatabaseError(SQLITE_CONSTRAINT_FOREIGNKEY,
                                            "FOREIGN KEY constraint failed",
                                            "PRAGMA foreign_key_check");
                    }
                }
                // Also reached when another connection recorded the identifier first; committing
                // the empty transaction just ends it.
                transaction.commit();
            } catch (...) {
                restoreForeignKeysQuietly(connection);
                throw;
            }
            connection.execute("PRAGMA foreign_keys = ON");
        }
    });
}

}  // namespace corvane::platform
