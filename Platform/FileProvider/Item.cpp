/*
 * Copies an item into plain data by calling each getter exactly once, so a computed property is
 * read only once and two copies compare field by field with ==.
 */
#include "Platform/FileProvider/Item.hpp"

namespace corvane::fp {

ItemProperties ItemProperties::of(const Item& item) {
    ItemProperties p;
    p.itemIdentifier = item.itemIdentifier();
    p.parentItemIdentifier = item.parentItemIdentifier();
    p.filename = item.filename();
    p.contentType = item.contentType();
    p.documentSize = item.documentSize();
    p.creationDate = item.creationDate();
    p.contentModificationDate = item.contentModificationDate();
    p.itemVersion = item.itemVersion();
    p.capabilities = item.capabilities();
    p.contentPolicy = item.contentPolicy();
    return p;
}

}  // namespace corvane::fp
