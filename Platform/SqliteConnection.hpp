// One open SQLite connection and its prepared statements: the thin layer over the sqlite3 C API
// on which the metadata store is built. Values are bound by position only, so no SQL text is
// ever assembled from data. Failures throw DatabaseError with the extended result code, SQLite's
// message and the statement's SQL (sqlite3_sql, so bound arguments never reach an error text).
//
// Thread safety: none. A connection is used by one thread at a time; SqliteDatabase serialises
// every use of the connection it owns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::platform {

class SqliteConnection;

// A prepared statement borrowed from its connection's cache. Destroying it resets it and hands it
// back, so the same SQL is compiled once per connection. It must not outlive its connection.
class SqliteStatement {
  public:
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&&) = delete;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    // Parameters are numbered from 1. Text is bound with its length, so NUL bytes survive.
    SqliteStatement& bindInt64(int index, std::int64_t value);
    SqliteStatement& bindInt64(int index, const std::optional<std::int64_t>& value);
    SqliteStatement& bindBool(int index, bool value);
    SqliteStatement& bindDouble(int index, double value);
    SqliteStatement& bindText(int index, std::string_view value);
    SqliteStatement& bindText(int index, const std::string& value) {
        return bindText(index, std::string_view(value));
    }
    SqliteStatement& bindText(int index, const char* value) {
        return bindText(index, std::string_view(value));
    }
    SqliteStatement& bindText(int index, const std::optional<std::string>& value);
    SqliteStatement& bindNull(int index);

    // Advances to the next row: true when a row is available, false when the statement is done.
    bool step();
    // Steps until done, ignoring any rows.
    void run();

    // Columns are numbered from 0 and read from the current row.
    bool isNull(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;
    // The column's text with its exact length (NUL bytes included).
    std::string text(int column) const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int type(int column) const;

  private:
    friend class SqliteConnection;
    SqliteStatement(SqliteConnection& connection, sqlite3_stmt* statement);
    void check(int rc) const;

    SqliteConnection* connection_;
    sqlite3_stmt* statement_;
};

class SqliteConnection {
  public:
    struct Options {
        // How long a statement waits for another connection's lock before failing as busy.
        std::chrono::milliseconds busyTimeout{5000};
        // Runs once the connection is open and checked, before anyone else uses it.
        std::function<void(SqliteConnection&)> setup;
    };

    // Opens (read-write, creating the file when missing) and sets the connection up, in this
    // order: busy timeout, "PRAGMA foreign_keys = ON", extended result codes, a one-row read of
    // the schema (which fails at once on a file that is not a database), `options.setup`.
    // Throws DatabaseError; nothing stays open on failure.
    SqliteConnection(const std::filesystem::path& path, const Options& options);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Compiles one statement (or takes it from the cache). A text that holds no statement, or
    // more than one, throws DatabaseError with SQLITE_MISUSE: SQLite would run only the first.
    // While writes are refused, a statement that would write throws DatabaseError with
    // SQLITE_READONLY.
    SqliteStatement prepare(std::string_view sql);
    // Prepares and runs one statement without arguments.
    void execute(std::string_view sql);

    std::int64_t lastInsertRowId() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;

    // Read units refuse writes for their whole duration.
    void setWritesRefused(bool refused) { writesRefused_ = refused; }

    // Throws the DatabaseError for result `rc` of the connection's last call.
    [[noreturn]] void fail(int rc, std::optional<std::string> statement) const;

  private:
    friend class SqliteStatement;
    void recycle(sqlite3_stmt* statement);

    sqlite3* db_ = nullptr;
    bool writesRefused_ = false;
    // Idle compiled statements by SQL text.
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace corvane::platform
