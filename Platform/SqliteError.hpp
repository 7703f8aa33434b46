// Errors of the SQLite access layer. DatabaseError carries SQLite's extended result code, its
// message and the failing statement's SQL (never its arguments). Callers tell failures apart by
// the code (isBusyOrLocked()), never by the text.
//
// Thread safety: values only.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::platform {

class DatabaseError : public std::runtime_error {
  public:
    // `statement` is trimmed of white space and ";" at both ends before it enters the text.
    DatabaseError(int code, std::string message, std::optional<std::string> statement = {});

    int code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const std::optional<std::string>& statement() const noexcept { return statement_; }
    // True for SQLITE_BUSY and SQLITE_LOCKED, extended codes included: another connection held
    // the database or a table, and the same statement may succeed when tried again.
    bool isBusyOrLocked() const noexcept;

    // "SQLite error <code>[: <message>][ - while executing `<statement>`]".
    static std::string describe(int code, const std::string& message,
                                const std::optional<std::string>& statement);

  private:
    int code_;
    std::string message_;
    std::optional<std::string> statement_;
};

}  // namespace corvane::platform
