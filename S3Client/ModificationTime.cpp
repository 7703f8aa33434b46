/*
 * Converts between dates and the "mtime" metadata text, and between user metadata and prefixed
 * headers. Formatting uses integer microseconds or to_chars, so the decimal point never follows
 * the process locale. Parsing uses strtod_l with a cached C locale for the same reason.
 * parseMtime() then rejects non-positive values and values from the year 10000 on, and reads large
 * values as milliseconds.
 */
#include "S3Client/ModificationTime.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "S3Client/detail/Text.hpp"

namespace corvane::ObjectMetadata {
namespace {

// Values at or above kMillisecondsFrom are milliseconds; kYear10000 is the first second of the
// year 10000, counted from 1970.
constexpr double kMillisecondsFrom = 1e11;
constexpr double kYear10000 = 253402300800.0;

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// Only text with a point is trimmed, so "100" keeps its zeros; "12.500000" becomes "12.5" and
// "3.000000" becomes "3".
std::string dropTrailingZeros(std::string text) {
    if (text.find('.') == std::string::npos) {
        return text;
    }
    while (!text.empty() && text.back() == '0') {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

}  // namespace

std::string mtimeValue(platform::Date date) {
    const std::int64_t micros = date.microsecondsSince1970();
    const bool negative = micros < 0;
    // Unsigned arithmetic so that the most negative value has a magnitude too.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
    // For -1250000 microseconds: magnitude 1250000, fraction "250000", text "-1.250000", result
    // "-1.25". The padding turns 5 microseconds into "0.000005".
    std::string fraction = std::to_string(magnitude % 1'000'000);
    fraction.insert(0, 6 - fraction.size(), '0');
    std::string text =
        (negative ? "-" : "") + std::to_string(magnitude / 1'000'000) + "." + fraction;
    return dropTrailingZeros(std::move(text));
}

std::string mtimeValueOfSeconds(double seconds) {
    // to_chars writes the same digits as "%.6f" and never consults the locale.
    char buffer[400];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 6);
    return dropTrailingZeros(std::string(buffer, result.ptr));
}

std::optional<platform::Date> parseMtime(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    const std::string_view trimmed = detail::trimBlanks(*text);
    // strtod would skip leading line breaks and other white space itself; they are not blanks.
    if (trimmed.empty() || trimmed[0] == '\n' || trimmed[0] == '\r' || trimmed[0] == '\v' ||
        trimmed[0] == '\f') {
        return std::nullopt;
    }
    const std::string owned(trimmed);
    char* end = nullptr;
    const double value = strtod_l(owned.c_str(), &end, cLocale());
    // The whole text must be consumed, so "12abc" fails; !(value > 0) also rejects NaN, zero and
    // negatives.
    if (end != owned.c_str() + owned.size() || !std::isfinite(value) || !(value > 0)) {
        return std::nullopt;
    }
    // 1700000000000 is read as milliseconds and 1700000000 as seconds; the year limit is checked
    // after this scaling.
    const double seconds = value >= kMillisecondsFrom ? value / 1000.0 : value;
    if (seconds >= kYear10000) {
        return std::nullopt;
    }
    return platform::Date::fromSecondsSince1970(seconds);
}

UserMetadata withMtime(std::optional<platform::Date> mtime) {
    if (!mtime) {
        return {};
    }
    return {{std::string(mtimeKey), mtimeValue(*mtime)}};
}

std::map<std::string, std::string> headers(const UserMetadata& metadata) {
    std::map<std::string, std::string> result;
    for (const auto& [name, value] : metadata) {
        // Header names are ASCII tokens; only ASCII letters have a case to fold.
        result[std::string(headerPrefix) + platform::toLowerAscii(name)] = value;
    }
    return result;
}

UserMetadata parse(const platform::HttpHeaders& headerFields) {
    UserMetadata metadata;
    for (const auto& [name, value] : headerFields.fields()) {
        const std::string lower = platform::toLowerAscii(name);
        if (lower.size() >= headerPrefix.size() &&
            lower.compare(0, headerPrefix.size(), headerPrefix) == 0) {
            metadata[lower.substr(headerPrefix.size())] = value;
        }
    }
    return metadata;
}

}  // namespace corvane::ObjectMetadata
