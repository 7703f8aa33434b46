#include "S3Client/S3Results.hpp"

#include "S3Client/detail/Text.hpp"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace corvane {
namespace {

constexpr std::string_view kMetaPrefix = "x-amz-meta-";
constexpr double kMillisecondsFrom = 1e11;
constexpr double kYear10000 = 253402300800.0;

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

std::optional<platform::Date> S3ObjectInfo::mtime() const {
    const auto it = userMetadata.find("mtime");
    if (it == userMetadata.end()) {
        return std::nullopt;
    }
    return parseMtimeText(it->second);
}

std::optional<platform::Date> S3ObjectInfo::modificationDate() const {
    if (auto date = mtime()) {
        return date;
    }
    return lastModified;
}

UserMetadata userMetadataFromHeaders(const platform::HttpHeaders& headers) {
    UserMetadata metadata;
    for (const auto& [name, value] : headers.fields()) {
        const std::string lower = platform::toLowerAscii(name);
        if (lower.size() >= kMetaPrefix.size() &&
            lower.compare(0, kMetaPrefix.size(), kMetaPrefix) == 0) {
            metadata[lower.substr(kMetaPrefix.size())] = value;
        }
    }
    return metadata;
}

std::string stripQuotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '"') {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulate negatively so that the most negative value fits.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        if (value < (kMin + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == kMin) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

std::optional<platform::Date> parseMtimeText(std::string_view text) {
    text = detail::trimBlanks(text);
    // strtod would skip leading line breaks and other white space itself; they are not blanks.
    if (text.empty() || text[0] == '\n' || text[0] == '\r' || text[0] == '\v' || text[0] == '\f') {
        return std::nullopt;
    }
    const std::string owned(text);
    char* end = nullptr;
    const double value = strtod_l(owned.c_str(), &end, cLocale());
    if (end != owned.c_str() + owned.size() || !std::isfinite(value) || !(value > 0)) {
        return std::nullopt;
    }
    const double seconds = value >= kMillisecondsFrom ? value / 1000.0 : value;
    if (seconds >= kYear10000) {
        return std::nullopt;
    }
    return platform::Date::fromSecondsSince1970(seconds);
}

}  // namespace corvane
