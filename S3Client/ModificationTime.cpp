#include "S3Client/ModificationTime.hpp"

#include <charconv>
#include <cstdint>

namespace corvane::ObjectMetadata {
namespace {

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
    // One reading rule for the whole client: the one S3ObjectInfo::mtime() applies.
    return parseMtimeText(*text);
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
    return userMetadataFromHeaders(headerFields);
}

}  // namespace corvane::ObjectMetadata
