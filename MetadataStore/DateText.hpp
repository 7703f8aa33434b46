// The stored form of dates: UTF-8 text "yyyy-MM-dd HH:mm:ss.SSS" in UTC. Fixed width with a
// space separator, so stored dates sort in time order and compare correctly, as text, with
// SQLite's datetime() output (transfer pruning relies on that).
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Date.hpp"
#include "Platform/SqliteConnection.hpp"

namespace corvane {

// Milliseconds are kept; a finer fraction is dropped (rounded down, also before 1970). A date
// outside the years 1 to 9999 throws DatabaseError (code 1): its text could not be read back.
std::string formatDateText(platform::Date date);

// Reads the stored form and SQLite's shorter forms ("YYYY-MM-DD", "YYYY-MM-DD HH:MM",
// "YYYY-MM-DD HH:MM:SS" with any fraction length; "T" is accepted as separator). No value for
// any other text.
std::optional<platform::Date> parseDateText(std::string_view text);

// Reads a date column: NULL gives no value; text as parseDateText; an INTEGER or REAL value as
// seconds since 1970. Throws DecodingError for anything else, a number outside the years 1 to
// 9999 included.
std::optional<platform::Date> readDateColumn(const platform::SqliteStatement& statement,
                                             int column);

}  // namespace corvane
