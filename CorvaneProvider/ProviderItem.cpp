/*
 * Presents stored `ItemRecord` rows to the system as file provider items. `ProviderItem` derives
 * its identifier, parent, content type, size and versions from its record through `pathExtension`,
 * `contentTypeFor` and `itemVersionFor`. `RootContainerItem` gives fixed values for the root.
 */
#include "CorvaneProvider/ProviderItem.hpp"

namespace corvane {

std::string pathExtension(std::string_view filename) {
    // Only the last path component counts: "a.b/c" has no dot after the slash, so it has no
    // extension.
    const std::size_t slash = filename.rfind('/');
    if (slash != std::string_view::npos) {
        filename.remove_prefix(slash + 1);
    }
    const std::size_t dot = filename.rfind('.');
    // Only the last dot counts: "archive.tar.gz" gives "gz", ".profile" gives "profile", and
    // "notes." gives the empty text, which `contentTypeFor` turns into data.
    if (dot == std::string_view::npos) {
        return {};
    }
    return std::string(filename.substr(dot + 1));
}

fp::ContentType contentTypeFor(const ItemRecord& record) {
    if (record.isFolder) {
        return fp::ContentType::folder();
    }
    const std::string extension = pathExtension(record.filename);
    if (extension.empty()) {
        return fp::ContentType::data();
    }
    // An extension with no known type also falls back to data.
    return fp::ContentType::forFilenameExtension(extension).value_or(fp::ContentType::data());
}

fp::ItemVersion itemVersionFor(const ItemRecord& record) {
    fp::ItemVersion version;
    version.contentVersion =
        fp::bytesOf(record.contentVersion.empty() ? record.etag : record.contentVersion);
    // Little-endian whatever the host's order, so the bytes mean the same on every machine.
    const auto seq = static_cast<std::uint64_t>(record.seq);
    // seq 1 gives the bytes 01 00 00 00 00 00 00 00. A negative seq is cast to its unsigned
    // two's-complement value first.
    for (int i = 0; i < 8; ++i) {
        version.metadataVersion.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
    }
    return version;
}

fp::ItemIdentifier ProviderItem::itemIdentifier() const {
    return fp::ItemIdentifier(record.id);
}

fp::ItemIdentifier ProviderItem::parentItemIdentifier() const {
    // The row's root sentinel maps to the system's root container identifier.
    if (record.parentId == ItemRecord::rootParent) {
        return fp::ItemIdentifier::rootContainer();
    }
    return fp::ItemIdentifier(record.parentId);
}

std::string ProviderItem::filename() const {
    return record.filename;
}

std::optional<fp::ContentType> ProviderItem::contentType() const {
    return contentTypeFor(record);
}

std::optional<std::int64_t> ProviderItem::documentSize() const {
    // Folders report no size at all, rather than the record's size.
    if (record.isFolder) {
        return std::nullopt;
    }
    return record.size;
}

std::optional<platform::Date> ProviderItem::contentModificationDate() const {
    return record.lastModified;
}

std::optional<fp::ItemVersion> ProviderItem::itemVersion() const {
    return itemVersionFor(record);
}

std::optional<fp::ItemCapabilities> ProviderItem::capabilities() const {
    return kItemCapabilities;
}

std::optional<fp::ContentPolicy> ProviderItem::contentPolicy() const {
    return fp::ContentPolicy::downloadLazily;
}

fp::ItemIdentifier RootContainerItem::itemIdentifier() const {
    return fp::ItemIdentifier::rootContainer();
}

fp::ItemIdentifier RootContainerItem::parentItemIdentifier() const {
    return fp::ItemIdentifier::rootContainer();
}

std::string RootContainerItem::filename() const {
    return name;
}

std::optional<fp::ContentType> RootContainerItem::contentType() const {
    return fp::ContentType::folder();
}

std::optional<fp::ItemVersion> RootContainerItem::itemVersion() const {
    // A constant version, so the root never appears changed.
    return fp::ItemVersion{fp::bytesOf("root"), fp::bytesOf("root")};
}

std::optional<fp::ItemCapabilities> RootContainerItem::capabilities() const {
    // Reading and writing: on a folder these also allow listing and adding children.
    return fp::ItemCapabilities::allowsReading | fp::ItemCapabilities::allowsWriting;
}

}  // namespace corvane
