// How the host describes an item the replica holds to the extension; shared by the file
// operations and the uploads.
#pragma once

#include <memory>
#include <string>

#include "FileProviderHost/Replica.hpp"
#include "Platform/FileProvider/ContentType.hpp"
#include "Platform/FileProvider/Item.hpp"

namespace corvane::detail {

inline std::shared_ptr<const fp::Item> itemFrom(fp::ItemProperties properties) {
    return std::make_shared<fp::PlainItem>(std::move(properties));
}

// What the extension is told about `item`, whose parent has `parentIdentifier`.
inline fp::ItemProperties propertiesOf(const host::ReplicaItem& item,
                                       const std::string& parentIdentifier) {
    fp::ItemProperties p;
    p.itemIdentifier = fp::ItemIdentifier(item.identifier.value_or(std::string()));
    p.parentItemIdentifier = fp::ItemIdentifier(parentIdentifier);
    p.filename = item.name;
    p.contentType = item.isFolder ? fp::ContentType::folder() : fp::ContentType::data();
    if (!item.isFolder) {
        p.documentSize = item.size;
    }
    p.creationDate = item.created;
    p.contentModificationDate = item.modified;
    p.itemVersion = item.version;
    return p;
}

}  // namespace corvane::detail
