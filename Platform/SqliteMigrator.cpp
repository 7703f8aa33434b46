#include "Platform/SqliteMigrator.hpp"

#include <set>

#include "Platform/SqliteError.hpp"

namespace corvane::platform {
namespace {

constexpr int kForeignKeyConstraint = 787;  // SQLITE_CONSTRAINT_FOREIGNKEY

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

void rollbackQuietly(SqliteConnection& connection) noexcept {
    try {
        connection.execute("ROLLBACK");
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
            bool began = false;
            try {
                connection.execute("BEGIN IMMEDIATE");
                began = true;
                // The other process may have applied it between our first read and our lock.
                if (isRecorded(connection, entry.identifier)) {
                    connection.execute("COMMIT");
                    began = false;
                    connection.execute("PRAGMA foreign_keys = ON");
                    continue;
                }
                entry.migration(connection);
                auto record =
                    connection.prepare("INSERT INTO applied_migrations (identifier) VALUES (?)");
                record.bindText(1, entry.identifier);
                record.run();
                auto check = connection.prepare("PRAGMA foreign_key_check");
                if (check.step()) {
                    throw DatabaseError(kForeignKeyConstraint, "FOREIGN KEY constraint failed",
                                        "PRAGMA foreign_key_check");
                }
                connection.execute("COMMIT");
                began = false;
            } catch (...) {
                if (began) {
                    rollbackQuietly(connection);
                }
                try {
                    connection.execute("PRAGMA foreign_keys = ON");
                } catch (...) {
                }
                throw;
            }
            connection.execute("PRAGMA foreign_keys = ON");
        }
    });
}

}  // namespace corvane::platform
