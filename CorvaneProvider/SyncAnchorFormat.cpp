#include "CorvaneProvider/SyncAnchorFormat.hpp"

#include <string>

#include "S3Client/S3Results.hpp"

namespace corvane::SyncAnchorFormat {

fp::SyncAnchor encode(std::int64_t sequence) {
    return fp::SyncAnchor{fp::bytesOf(std::to_string(sequence))};
}

std::optional<std::int64_t> decode(const fp::SyncAnchor& anchor) {
    // Bytes outside ASCII would decode to other characters than digits, so reading the raw
    // bytes as text refuses exactly what a decoded text would.
    return parseSignedDecimal(fp::textOf(anchor.bytes));
}

}  // namespace corvane::SyncAnchorFormat
