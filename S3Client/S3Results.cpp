/*
 * Reads derived values of the result records. mtime looks up the mtime user metadata and leaves
 * its reading to ObjectMetadata::parseMtime; modificationDate prefers that over lastModified.
 * parseSignedDecimal reads a strict signed decimal.
 */
#include "S3Client/S3Results.hpp"

#include <limits>

#include "S3Client/ModificationTime.hpp"

namespace corvane {

std::optional<platform::Date> S3ObjectInfo::mtime() const {
    const auto it = userMetadata.find(std::string(ObjectMetadata::mtimeKey));
    if (it == userMetadata.end()) {
        return std::nullopt;
    }
    return ObjectMetadata::parseMtime(it->second);
}

std::optional<platform::Date> S3ObjectInfo::modificationDate() const {
    if (auto date = mtime()) {
        return date;
    }
    return lastModified;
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
        // Overflow is tested before multiplying. For the last digit of -9223372036854775808, value
        // is -922337203685477580, equal to (kMin + 8) / 10, so it passes and lands exactly on
        // kMin; one more digit would fail.
        if (value < (kMin + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        // "9223372036854775808" accumulates to kMin, which has no positive counterpart, so it is
        // refused while "-9223372036854775808" is accepted.
        if (value == kMin) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

}  // namespace corvane
