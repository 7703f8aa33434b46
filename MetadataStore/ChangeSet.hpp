// The input and the output of reconciliation and change queries.
//
// RemoteEntry is one object or sub-folder of a remote folder listing (never stored). ChangeSet
// is what reconciliation and change queries return.
//
// Thread safety: values only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MetadataStore/ItemRecord.hpp"
#include "Platform/Date.hpp"

namespace corvane {

struct RemoteEntry {
    std::string s3Key;  // a common prefix (ends in "/") for a sub-folder
    std::string etag;   // empty for a sub-folder
    std::int64_t size = 0;
    std::optional<platform::Date> lastModified;
    bool isFolder = false;

    bool operator==(const RemoteEntry&) const = default;
};

struct ChangeSet {
    std::vector<ItemRecord> updated;      // rows created or changed, as they now stand
    std::vector<std::string> deletedIds;  // ids of removed items
    std::int64_t anchor = 0;              // the journal seq the next change query continues from

    bool operator==(const ChangeSet&) const = default;
};

}  // namespace corvane
