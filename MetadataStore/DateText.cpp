/*
 * Converts dates to and from the fixed text form stored in the database. formatDateText cuts a
 * date to whole milliseconds and refuses years outside 1 to 9999. parseDateText walks the text
 * with one shared position through the readDigits and expect helpers, which move that position
 * only when they succeed. readDateColumn chooses a decoding by the column's storage type and
 * throws DecodingError for any value it cannot decode.
 */
#include "MetadataStore/DateText.hpp"

#include <sqlite3.h>

#include <cstdio>

#include "MetadataStore/StoreErrors.hpp"

namespace corvane {
namespace {

constexpr std::int64_t kMicrosPerMilli = 1000;

// Both bounds are inclusive, and the same check guards formatting and numeric column reads, so any
// numeric date that is read can also be written back.
bool isRepresentable(platform::Date date) {
    return date >= platform::Date::distantPast() && date <= platform::Date::distantFuture();
}

// Reads exactly `count` decimal digits at `pos`.
bool readDigits(std::string_view text, size_t& pos, size_t count, int& value) {
    // On either failure pos is left where it was, though value may already hold some of the
    // digits.
    if (pos + count > text.size()) {
        return false;
    }
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

}  // namespace

std::string formatDateText(platform::Date date) {
    // Outside the years 1 to 9999 the text would not be of the fixed form and would not read
    // back: the row written with it would fail every later read.
    if (!isRepresentable(date)) {
        throw DatabaseError(SQLITE_ERROR, "date outside the years 1 to 9999");
    }
    // floorDiv rounds toward negative infinity, so one microsecond before 1970 (-1) becomes -1
    // millisecond, which is -1000 microseconds, rather than zero.
    const std::int64_t millis = platform::floorDiv(date.microsecondsSince1970(), kMicrosPerMilli);
    const platform::CivilTime civil = platform::Date(millis * kMicrosPerMilli).toCivil();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", civil.year,
                  civil.month, civil.day, civil.hour, civil.minute, civil.second,
                  civil.microsecond / 1000);
    return buffer;
}

std::optional<platform::Date> parseDateText(std::string_view text) {
    platform::CivilTime civil;
    size_t pos = 0;
    if (!readDigits(text, pos, 4, civil.year) || !expect(text, pos, '-') ||
        !readDigits(text, pos, 2, civil.month) || !expect(text, pos, '-') ||
        !readDigits(text, pos, 2, civil.day)) {
        return std::nullopt;
    }
    // A date with no time part means midnight, and these fields must be zero before the optional
    // parts below fill them or add to them.
    civil.hour = civil.minute = civil.second = civil.microsecond = 0;
    if (pos < text.size()) {
        if (!expect(text, pos, ' ') && !expect(text, pos, 'T')) {
            return std::nullopt;
        }
        if (!readDigits(text, pos, 2, civil.hour) || !expect(text, pos, ':') ||
            !readDigits(text, pos, 2, civil.minute)) {
            return std::nullopt;
        }
        if (expect(text, pos, ':')) {
            if (!readDigits(text, pos, 2, civil.second)) {
                return std::nullopt;
            }
            if (expect(text, pos, '.')) {
                // Any number of fraction digits; those beyond microseconds are dropped.
                int scale = 100'000;
                const size_t start = pos;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                    civil.microsecond += (text[pos] - '0') * scale;
                    // The scale falls from 100000 through 1 to 0, so ".5" adds 500000 and every
                    // digit from the seventh on adds nothing.
                    scale /= 10;
                    ++pos;
                }
                // A dot with no digit after it is refused.
                if (pos == start) {
                    return std::nullopt;
                }
            }
        }
        // Any trailing text rejects the whole value.
        if (pos != text.size()) {
            return std::nullopt;
        }
    }
    return platform::Date::fromCivil(civil);
}

std::optional<platform::Date> readDateColumn(const platform::SqliteStatement& statement,
                                             int column) {
    switch (statement.type(column)) {
        case SQLITE_NULL:
            return std::nullopt;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT: {
            // INTEGER and REAL are both read as a real number of seconds, so 86400 gives the start
            // of the second day of 1970.
            const auto date = platform::Date::fromSecondsSince1970(statement.real(column));
            // A date that could not be written back would make the row unwritable instead.
            if (date && isRepresentable(*date)) {
                return date;
            }
            break;
        }
        case SQLITE_TEXT: {
            const auto date = parseDateText(statement.text(column));
            if (date) {
                return date;
            }
            break;
        }
        default:
            break;
    }
    // Reached by unparsable text, by a number that gives no date or lies out of range, and by BLOB
    // values.
    throw DecodingError("could not decode a date from column " + std::to_string(column));
}

}  // namespace corvane
