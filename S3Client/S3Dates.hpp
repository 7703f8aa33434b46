// The two date forms S3 replies use: HTTP dates in headers ("Wed, 21 Oct 2015 07:28:00 GMT")
// and ISO 8601 internet date-times in XML ("2024-01-31T23:59:59.123Z").
//
// Thread safety: pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "Platform/Date.hpp"

namespace corvane {

// "EEE, dd MMM yyyy HH:mm:ss zzz" in English: a weekday name, day, month name, year, time and a
// zone of GMT, UTC or GMT with an offset ("GMT+02:00"). The weekday is read but not checked
// against the date. None for anything else, and for an instant outside the years 1 to 9999
// once the offset is applied (such a date cannot be stored, so it is read as no date).
std::optional<platform::Date> parseHttpDate(std::string_view text);

// "yyyy-MM-ddTHH:mm:ss" with optional fractional seconds (kept to the millisecond) and a zone
// of "Z" or "+hh:mm"/"-hh:mm". None without a zone, for anything else, and for an instant
// outside the years 1 to 9999 once the offset is applied.
std::optional<platform::Date> parseISO8601Date(std::string_view text);

}  // namespace corvane
