// Ordered, named schema migrations recorded in the database itself (table
// "applied_migrations"). A migration runs when its identifier is not recorded, whatever the
// others are; identifiers that this build does not know are ignored.
//
// Thread safety: register migrations before migrate(); migrate() runs on the database's
// serialised connection.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Platform/SqliteDatabase.hpp"

namespace corvane::platform {

class SqliteMigrator {
  public:
    using Migration = std::function<void(SqliteConnection&)>;

    // Migrations run in the order they are registered.
    void registerMigration(std::string identifier, Migration migration);

    // Applies every registered migration not yet recorded, each in its own IMMEDIATE transaction
    // together with its bookkeeping row, with foreign keys off around it. The first failure rolls
    // back that migration as a whole and is thrown; later ones are not attempted, earlier ones
    // stay committed. Another connection may migrate the same file at the same time: an
    // identifier recorded by the time this one holds the write lock is skipped.
    void migrate(SqliteDatabase& database) const;

  private:
    struct Entry {
        std::string identifier;
        Migration migration;
    };
    std::vector<Entry> migrations_;
};

}  // namespace corvane::platform
