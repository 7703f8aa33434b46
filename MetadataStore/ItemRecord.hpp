// The rows of the item tree and of its change journal, as plain values.
//
// ItemRecord is one row of "items": one file or folder of the account's bucket. JournalEntry is
// one row of "journal": one change of one item, the unit behind sync anchors.
//
// Thread safety: values only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Date.hpp"

namespace corvane {

struct ItemRecord {
    std::string id;
    std::string parentId;  // rootParent for items at the top of the account's key prefix
    std::string filename;
    std::string s3Key;  // unique; folder keys end in "/"
    std::string etag;   // empty for folders
    // The etag, or the etag, "#" and a decimal sequence number after a local rewrite.
    std::string contentVersion;
    std::int64_t size = 0;
    std::optional<platform::Date> lastModified;
    bool isFolder = false;
    // Sequence number of the journal row written with the item's latest journalled change.
    std::int64_t seq = 0;
    std::optional<platform::Date> lastEnumerated;
    std::optional<platform::Date> lastAccessed;

    static constexpr const char* rootParent = "ROOT";
    static constexpr const char* databaseTableName = "items";

    // Builds a record; without a content version the record's is its etag.
    static ItemRecord make(std::string id, std::string parentId, std::string filename,
                           std::string s3Key, std::string etag,
                           std::optional<std::string> contentVersion, std::int64_t size,
                           std::optional<platform::Date> lastModified, bool isFolder,
                           std::int64_t seq, std::optional<platform::Date> lastEnumerated = {},
                           std::optional<platform::Date> lastAccessed = {});

    // The etag part of a content version: the text before the first "#", or all of it.
    static std::string etagPart(std::string_view contentVersion);

    // The content version after a local write: `etag` + "#" + `seq` when `etag` equals the etag
    // part of `previous` (so rewriting identical bytes still gives a new version), else `etag`.
    static std::string freshContentVersion(std::string_view etag, std::string_view previous,
                                           std::int64_t seq);

    bool operator==(const ItemRecord&) const = default;
};

struct JournalEntry {
    std::optional<std::int64_t> seq;  // none until inserted
    std::string itemId;
    bool deleted = false;  // true when the change removed the item's row

    static constexpr const char* databaseTableName = "journal";

    bool operator==(const JournalEntry&) const = default;
};

}  // namespace corvane
