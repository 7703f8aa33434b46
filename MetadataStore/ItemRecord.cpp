/*
 * Builds item records and derives content versions, which join an etag and a journal sequence
 * number with "#" so that a local rewrite of identical bytes still changes the version.
 */
#include "MetadataStore/ItemRecord.hpp"

namespace corvane {

ItemRecord ItemRecord::make(std::string id, std::string parentId, std::string filename,
                            std::string s3Key, std::string etag,
                            std::optional<std::string> contentVersion, std::int64_t size,
                            std::optional<platform::Date> lastModified, bool isFolder,
                            std::int64_t seq, std::optional<platform::Date> lastEnumerated,
                            std::optional<platform::Date> lastAccessed) {
    ItemRecord record;
    record.id = std::move(id);
    record.parentId = std::move(parentId);
    record.filename = std::move(filename);
    record.s3Key = std::move(s3Key);
    // This must run before etag is moved on the next line, or the fallback would copy a moved-from
    // string.
    record.contentVersion = contentVersion ? std::move(*contentVersion) : etag;
    record.etag = std::move(etag);
    record.size = size;
    record.lastModified = lastModified;
    record.isFolder = isFolder;
    record.seq = seq;
    record.lastEnumerated = lastEnumerated;
    record.lastAccessed = lastAccessed;
    return record;
}

std::string ItemRecord::etagPart(std::string_view contentVersion) {
    // find gives npos when there is no "#", and substr then keeps the whole text.
    return std::string(contentVersion.substr(0, contentVersion.find('#')));
}

std::string ItemRecord::freshContentVersion(std::string_view etag, std::string_view previous,
                                            std::int64_t seq) {
    // With etag "abc" and seq 12, a previous "abc#7" or "abc" gives "abc#12", while a previous
    // "xyz" gives "abc".
    if (etagPart(previous) == etag) {
        return std::string(etag) + "#" + std::to_string(seq);
    }
    return std::string(etag);
}

}  // namespace corvane
