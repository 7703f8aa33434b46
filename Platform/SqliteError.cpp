/*
 * Builds the exception text of DatabaseError and classifies its code. The constructor trims the
 * statement once for the message and again for the stored copy, and describe joins code, message
 * and statement: code 5 with message "database is locked" and SQL "BEGIN;" gives "SQLite error 5:
 * database is locked - while executing `BEGIN`".
 */
#include "Platform/SqliteError.hpp"

#include <sqlite3.h>

#include <string_view>

namespace corvane::platform {
namespace {

bool isTrimmed(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';';
}

// Semicolons are trimmed along with blanks, so "  SELECT 1;\n" becomes "SELECT 1"; no value stays
// no value.
std::optional<std::string> trimmedStatement(std::optional<std::string> statement) {
    if (!statement) {
        return statement;
    }
    std::string_view text = *statement;
    while (!text.empty() && isTrimmed(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isTrimmed(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

}  // namespace

DatabaseError::DatabaseError(int code, std::string message, std::optional<std::string> statement)
    : std::runtime_error(describe(code, message, trimmedStatement(statement))),
      code_(code),
      message_(std::move(message)),
      statement_(trimmedStatement(std::move(statement))) {}

bool DatabaseError::isBusyOrLocked() const noexcept {
    // Extended codes keep the primary code in their low byte.
    const int primary = code_ & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::string DatabaseError::describe(int code, const std::string& message,
                                    const std::optional<std::string>& statement) {
    std::string text = "SQLite error " + std::to_string(code);
    if (!message.empty()) {
        text += ": " + message;
    }
    if (statement) {
        text += " - while executing `" + *statement + "`";
    }
    return text;
}

}  // namespace corvane::platform
