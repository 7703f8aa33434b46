#include "S3Client/S3Results.hpp"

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

}  // namespace corvane
