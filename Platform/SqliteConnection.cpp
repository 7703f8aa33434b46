#include "Platform/SqliteConnection.hpp"

#include <sqlite3.h>

#include "Platform/SqliteError.hpp"

namespace corvane::platform {
namespace {

// True when [begin, end) holds only blanks, comments and empty statements (";"), as SQLite's own
// tokenizer reads them: compiling such a text yields no statement and no error.
bool holdsNoStatement(sqlite3* db, const char* begin, const char* end) {
    if (begin == nullptr || begin >= end) {
        return true;
    }
    sqlite3_stmt* statement = nullptr;
    const int rc =
        sqlite3_prepare_v2(db, begin, static_cast<int>(end - begin), &statement, nullptr);
    sqlite3_finalize(statement);
    return rc == SQLITE_OK && statement == nullptr;
}

}  // namespace

SqliteStatement::SqliteStatement(SqliteConnection& connection, sqlite3_stmt* statement)
    : connection_(&connection), statement_(statement) {}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : connection_(other.connection_), statement_(other.statement_) {
    other.statement_ = nullptr;
}

SqliteStatement::~SqliteStatement() {
    if (statement_ != nullptr) {
        connection_->recycle(statement_);
    }
}

void SqliteStatement::check(int rc) const {
    if (rc != SQLITE_OK) {
        connection_->fail(rc, std::string(sqlite3_sql(statement_)));
    }
}

SqliteStatement& SqliteStatement::bindInt64(int index, std::int64_t value) {
    check(sqlite3_bind_int64(statement_, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bindInt64(int index, const std::optional<std::int64_t>& value) {
    return value ? bindInt64(index, *value) : bindNull(index);
}

SqliteStatement& SqliteStatement::bindBool(int index, bool value) {
    return bindInt64(index, value ? 1 : 0);
}

SqliteStatement& SqliteStatement::bindDouble(int index, double value) {
    check(sqlite3_bind_double(statement_, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bindText(int index, std::string_view value) {
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go away at once.
    // An empty view may have no buffer at all, and SQLite binds a null pointer as NULL, not as
    // the empty text.
    const char* bytes = value.data() != nullptr ? value.data() : "";
    check(
        sqlite3_bind_text64(statement_, index, bytes, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

SqliteStatement& SqliteStatement::bindText(int index, const std::optional<std::string>& value) {
    return value ? bindText(index, std::string_view(*value)) : bindNull(index);
}

SqliteStatement& SqliteStatement::bindNull(int index) {
    check(sqlite3_bind_null(statement_, index));
    return *this;
}

bool SqliteStatement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    sqlite3* db = sqlite3_db_handle(statement_);
    const int code = sqlite3_extended_errcode(db);
    std::string message = sqlite3_errmsg(db);
    std::string sql = sqlite3_sql(statement_);
    // Reset so that the statement can go back to the cache and leaves no lock behind.
    sqlite3_reset(statement_);
    throw DatabaseError((code & 0xff) == (rc & 0xff) ? code : rc, std::move(message),
                        std::move(sql));
}

void SqliteStatement::run() {
    while (step()) {
    }
}

bool SqliteStatement::isNull(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t SqliteStatement::int64(int column) const {
    return sqlite3_column_int64(statement_, column);
}

double SqliteStatement::real(int column) const {
    return sqlite3_column_double(statement_, column);
}

std::string SqliteStatement::text(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    const int length = sqlite3_column_bytes(statement_, column);
    return bytes == nullptr ? std::string() : std::string(bytes, static_cast<size_t>(length));
}

int SqliteStatement::type(int column) const {
    return sqlite3_column_type(statement_, column);
}

SqliteConnection::SqliteConnection(const std::filesystem::path& path, const Options& options) {
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    try {
        if (rc != SQLITE_OK) {
            if (db_ == nullptr) {
                throw DatabaseError(rc, sqlite3_errstr(rc));
            }
            fail(sqlite3_extended_errcode(db_), std::nullopt);
        }
        sqlite3_busy_timeout(db_, static_cast<int>(options.busyTimeout.count()));
        execute("PRAGMA foreign_keys = ON");
        sqlite3_extended_result_codes(db_, 1);
        // Reading the schema is the first real access to the file: a file that is not a
        // database fails here, before anything could write to it.
        prepare("SELECT * FROM sqlite_master LIMIT 1").run();
        if (options.setup) {
            options.setup(*this);
        }
    } catch (...) {
        for (auto& [sql, statement] : cache_) {
            sqlite3_finalize(statement);
        }
        cache_.clear();
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

SqliteConnection::~SqliteConnection() {
    for (auto& [sql, statement] : cache_) {
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db_);
}

SqliteStatement SqliteConnection::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    const auto cached = cache_.find(std::string(sql));
    if (cached != cache_.end()) {
        statement = cached->second;
        cache_.erase(cached);
    } else {
        const char* text = sql.data() != nullptr ? sql.data() : "";
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v3(db_, text, static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &statement, &tail);
        if (rc != SQLITE_OK) {
            fail(rc, std::string(sql));
        }
        // SQLite compiles only the first statement of a text and gives no statement at all for
        // one of blanks and comments; either would silently do less than the caller wrote.
        if (statement == nullptr) {
            throw DatabaseError(SQLITE_MISUSE, "no statement in the SQL text", std::string(sql));
        }
        if (!holdsNoStatement(db_, tail, text + sql.size())) {
            sqlite3_finalize(statement);
            throw DatabaseError(SQLITE_MISUSE, "more than one statement in the SQL text",
                                std::string(sql));
        }
    }
    SqliteStatement result(*this, statement);
    if (writesRefused_ && sqlite3_stmt_readonly(statement) == 0) {
        throw DatabaseError(SQLITE_READONLY, "attempt to write a readonly database",
                            std::string(sql));
    }
    return result;
}

void SqliteConnection::execute(std::string_view sql) {
    prepare(sql).run();
}

std::int64_t SqliteConnection::lastInsertRowId() const {
    return sqlite3_last_insert_rowid(db_);
}

std::int64_t SqliteConnection::changes() const {
    return sqlite3_changes64(db_);
}

void SqliteConnection::fail(int rc, std::optional<std::string> statement) const {
    const int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
    // The handle's code can lag behind when the failure came from a call that does not set it.
    const int reported = (code & 0xff) == (rc & 0xff) ? code : rc;
    const char* message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    throw DatabaseError(reported, message != nullptr ? message : "", std::move(statement));
}

void SqliteConnection::recycle(sqlite3_stmt* statement) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    const auto [it, inserted] = cache_.emplace(sqlite3_sql(statement), statement);
    if (!inserted) {
        // A nested use of the same SQL compiled a second copy; one cached copy is enough.
        sqlite3_finalize(statement);
    }
}

}  // namespace corvane::platform
