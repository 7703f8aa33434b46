#include "S3Client/ModificationTime.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace corvane::ObjectMetadata {
namespace {

// Seconds from 1970 to the start of the year 10000: nothing at or beyond it is a readable time.
constexpr double endOfReadableRange = 253'402'300'800.0;
// From this value on, an "mtime" is taken to be in milliseconds.
constexpr double millisecondsFrom = 1e11;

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

// Length of the blank (tab or Unicode space separator, UTF-8) that starts at `pos`, or 0.
std::size_t blankAt(std::string_view text, std::size_t pos) {
    static constexpr std::string_view blanks[] = {
        "\t",           " ",
        "\xC2\xA0",     "\xE1\x9A\x80",
        "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85",
        "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xAF",
        "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    for (std::string_view blank : blanks) {
        if (text.substr(pos, blank.size()) == blank) {
            return blank.size();
        }
    }
    return 0;
}

// Length of the blank that ends at `end` (exclusive), or 0.
std::size_t blankBefore(std::string_view text, std::size_t end) {
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
        if (blankAt(text, end - length) == length) {
            return length;
        }
    }
    return 0;
}

std::string_view trimBlanks(std::string_view text) {
    std::size_t begin = 0;
    while (std::size_t length = blankAt(text, begin)) {
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t length = blankBefore(text, end);
        if (length == 0 || end - length < begin) {
            break;
        }
        end -= length;
    }
    return text.substr(begin, end - begin);
}

// The C library's number reading in the "C" locale, accepting signs, exponents and hexadecimal
// forms; the whole text must be consumed.
std::optional<double> readDouble(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const unsigned char first = static_cast<unsigned char>(text.front());
    // strtod would skip leading white space that the trimming deliberately kept.
    if (first == '\0' || (first >= 0x09 && first <= 0x0D)) {
        return std::nullopt;
    }
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string owned(text);
    char* end = nullptr;
    const double value = strtod_l(owned.c_str(), &end, cLocale);
    // Comparing with the full length also rejects an embedded NUL.
    if (end != owned.c_str() + owned.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::string mtimeValue(platform::Date date) {
    const std::int64_t micros = date.microsecondsSince1970();
    const bool negative = micros < 0;
    // Unsigned arithmetic so that the most negative value has a magnitude too.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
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
    std::optional<double> value = readDouble(trimBlanks(*text));
    if (!value || !std::isfinite(*value) || *value <= 0) {
        return std::nullopt;
    }
    double seconds = *value;
    if (seconds >= millisecondsFrom) {
        seconds /= 1000.0;
    }
    if (seconds >= endOfReadableRange) {
        return std::nullopt;
    }
    return platform::Date::fromSecondsSince1970(seconds);
}

ObjectMetadataMap withMtime(std::optional<platform::Date> mtime) {
    if (!mtime) {
        return {};
    }
    return {{std::string(mtimeKey), mtimeValue(*mtime)}};
}

namespace {
std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}
}  // namespace

std::map<std::string, std::string> headers(const ObjectMetadataMap& metadata) {
    std::map<std::string, std::string> result;
    for (const auto& [name, value] : metadata) {
        // Header names are ASCII tokens; only ASCII letters have a case to fold.
        result[std::string(headerPrefix) + asciiLower(name)] = value;
    }
    return result;
}

ObjectMetadataMap parse(const std::vector<std::pair<std::string, std::string>>& headerFields) {
    ObjectMetadataMap result;
    for (const auto& [name, value] : headerFields) {
        const std::string lower = asciiLower(name);
        if (lower.starts_with(headerPrefix)) {
            result[lower.substr(headerPrefix.size())] = value;
        }
    }
    return result;
}

}  // namespace corvane::ObjectMetadata
