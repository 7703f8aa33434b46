/*
 * Parses the two date texts of S3 replies with small cursor readers. Each reader works at a shared
 * position, advances it only on success and reports failure as an empty optional. parseHttpDate
 * and parseISO8601Date chain these readers field by field and gather a civil time and a zone
 * offset in seconds. They hand both to assemble, which converts them to an instant and checks the
 * range.
 */
#include "S3Client/S3Dates.hpp"

#include <array>

namespace corvane {
namespace {

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
    // The bounds are checked before any character is read, so a text that ends early yields none
    // instead of being read past its end. pos moves only when every digit is valid.
    if (pos + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

// Reads one or two digits.
std::optional<int> oneOrTwoDigits(std::string_view text, std::size_t& pos) {
    // Two digits are taken only when the character after the first is a digit: "7 Oct" reads day
    // 7, and "21 Oct" reads 21.
    const bool two = pos + 1 < text.size() && text[pos + 1] >= '0' && text[pos + 1] <= '9';
    return digits(text, pos, two ? 2 : 1);
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// Reads "hh:mm" (or "hhmm" when `colonOptional`) as a signed offset in seconds after the sign.
std::optional<int> offsetSeconds(std::string_view text, std::size_t& pos, bool colonOptional) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) {
        return std::nullopt;
    }
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto hours = digits(text, pos, 2);
    if (!hours) {
        return std::nullopt;
    }
    // With colonOptional, a missing colon is accepted and the minutes follow at once. Both callers
    // in this file pass false, so "+0200" is refused.
    if (!expect(text, pos, ':') && !colonOptional) {
        return std::nullopt;
    }
    const auto minutes = digits(text, pos, 2);
    if (!minutes || *hours > 23 || *minutes > 59) {
        return std::nullopt;
    }
    // Example: "-05:30" gives -(5*3600 + 30*60) = -19800 seconds.
    return sign * (*hours * 3600 + *minutes * 60);
}

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Reads "HH:mm:ss", the time both date forms write alike.
std::optional<TimeOfDay> timeOfDay(std::string_view text, std::size_t& pos) {
    const auto hour = digits(text, pos, 2);
    // All five readers run before the check. A failed reader leaves pos where it was, and the
    // combined test rejects the time whatever the later readers did.
    const bool c1 = expect(text, pos, ':');
    const auto minute = digits(text, pos, 2);
    const bool c2 = expect(text, pos, ':');
    const auto second = digits(text, pos, 2);
    if (!hour || !c1 || !minute || !c2 || !second) {
        return std::nullopt;
    }
    return TimeOfDay{*hour, *minute, *second};
}

// The instant of a local civil time with its zone offset. The range is checked after the offset
// is applied: "9999-12-31T23:59:59-00:01" is a valid text for an instant in the year 10000,
// which no stored date can hold.
std::optional<platform::Date> assemble(const platform::CivilTime& civil, int offset) {
    const auto local = platform::Date::fromCivil(civil);
    if (!local) {
        return std::nullopt;
    }
    // Subtracting the offset turns local time into UTC: 12:00 at +02:00 becomes 10:00 UTC.
    const platform::Date date(local->microsecondsSince1970() - std::int64_t{offset} * 1'000'000);
    if (date < platform::Date::distantPast() || date > platform::Date::distantFuture()) {
        return std::nullopt;
    }
    return date;
}

}  // namespace

std::optional<platform::Date> parseHttpDate(std::string_view text) {
    static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                              "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::size_t pos = 0;
    if (text.size() < 3) {
        return std::nullopt;
    }
    bool dayKnown = false;
    for (auto day : kDays) {
        // Only the first three characters are compared, case-sensitively; the comma that must
        // follow them is checked next.
        dayKnown = dayKnown || text.substr(0, 3) == day;
    }
    pos = 3;
    if (!dayKnown || !expect(text, pos, ',') || !expect(text, pos, ' ')) {
        return std::nullopt;
    }
    platform::CivilTime civil;
    const auto day = oneOrTwoDigits(text, pos);
    if (!day || !expect(text, pos, ' ') || pos + 3 > text.size()) {
        return std::nullopt;
    }
    int month = 0;
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        // The match is case-sensitive: "oct" leaves month 0, and the text is refused.
        if (text.substr(pos, 3) == kMonths[i]) {
            month = static_cast<int>(i) + 1;
        }
    }
    pos += 3;
    if (month == 0 || !expect(text, pos, ' ')) {
        return std::nullopt;
    }
    const auto year = digits(text, pos, 4);
    if (!year || !expect(text, pos, ' ')) {
        return std::nullopt;
    }
    const auto time = timeOfDay(text, pos);
    if (!time || !expect(text, pos, ' ')) {
        return std::nullopt;
    }
    const std::string_view zone = text.substr(pos);
    int offset = 0;
    // After the time only the zone remains, and it must fill the rest of the text. It is either
    // exactly "GMT" or "UTC", or "GMT" followed by a colon-separated offset such as "GMT+02:00",
    // with nothing after it.
    if (zone == "GMT" || zone == "UTC") {
        offset = 0;
    } else if (zone.substr(0, 3) == "GMT" && zone.size() > 3) {
        std::size_t zpos = 3;
        const auto parsed = offsetSeconds(zone, zpos, false);
        if (!parsed || zpos != zone.size()) {
            return std::nullopt;
        }
        offset = *parsed;
    } else {
        return std::nullopt;
    }
    civil = {*year, month, *day, time->hour, time->minute, time->second, 0};
    return assemble(civil, offset);
}

std::optional<platform::Date> parseISO8601Date(std::string_view text) {
    std::size_t pos = 0;
    const auto year = digits(text, pos, 4);
    const bool d1 = expect(text, pos, '-');
    const auto month = digits(text, pos, 2);
    const bool d2 = expect(text, pos, '-');
    const auto day = digits(text, pos, 2);
    const bool t = expect(text, pos, 'T');
    const auto time = timeOfDay(text, pos);
    if (!year || !d1 || !month || !d2 || !day || !t || !time) {
        return std::nullopt;
    }
    int millis = 0;
    if (expect(text, pos, '.')) {
        const std::size_t start = pos;
        // Each digit is weighted by scale, which falls 100, 10, 1, 0, so digits past the third add
        // nothing. ".1234" gives 100 + 20 + 3 + 0 = 123 ms, and ".5" gives 500.
        int scale = 100;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            millis += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) {
            return std::nullopt;
        }
    }
    int offset = 0;
    if (expect(text, pos, 'Z')) {
        offset = 0;
    } else {
        const auto parsed = offsetSeconds(text, pos, false);
        if (!parsed) {
            return std::nullopt;
        }
        offset = *parsed;
    }
    // Nothing may follow the zone, unlike the HTTP form, whose zone is simply the rest of the
    // text.
    if (pos != text.size()) {
        return std::nullopt;
    }
    const platform::CivilTime civil{*year,        *month,       *day,         time->hour,
                                    time->minute, time->second, millis * 1000};
    return assemble(civil, offset);
}

}  // namespace corvane
