#include "Platform/SqliteDatabase.hpp"

namespace corvane::platform {
namespace {

// After a failure the transaction may already be gone (SQLite rolls back on some errors); a
// second error from ROLLBACK must not hide the first one.
void rollbackQuietly(SqliteConnection& connection) noexcept {
    try {
        connection.execute("ROLLBACK");
    } catch (...) {
    }
}

// A failed COMMIT can leave the transaction open; roll it back so the connection is usable for
// the next caller, then report the COMMIT's error.
void commitOrRollback(SqliteConnection& connection) {
    try {
        connection.execute("COMMIT");
    } catch (...) {
        rollbackQuietly(connection);
        throw;
    }
}

}  // namespace

SqliteDatabase::ReadUnit::ReadUnit(SqliteConnection& connection) : connection_(connection) {
    connection_.execute("BEGIN DEFERRED");
    connection_.setWritesRefused(true);
}

SqliteDatabase::ReadUnit::~ReadUnit() {
    if (open_) {
        connection_.setWritesRefused(false);
        rollbackQuietly(connection_);
    }
}

void SqliteDatabase::ReadUnit::commit() {
    connection_.setWritesRefused(false);
    open_ = false;
    commitOrRollback(connection_);
}

SqliteTransaction::SqliteTransaction(SqliteConnection& connection) : connection_(connection) {
    connection_.execute("BEGIN IMMEDIATE");
}

SqliteTransaction::~SqliteTransaction() {
    if (open_) {
        rollbackQuietly(connection_);
    }
}

void SqliteTransaction::commit() {
    open_ = false;
    commitOrRollback(connection_);
}

}  // namespace corvane::platform
