// The items handed to the system: ProviderItem, a snapshot of one row of the metadata database,
// and RootContainerItem, the top of the domain, which has no row.
//
// The item version is part of the contract with the rest of the extension: its content version
// is the UTF-8 of the row's contentVersion (the ETag, or the ETag, "#" and a number after a
// rewrite of unchanged bytes), which the fetch and the conflict check decode again; its metadata
// version is the row's journal sequence number as 8 little-endian bytes, so every journalled
// change of the row gives a new one.
//
// Thread safety: immutable after construction; readable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "MetadataStore/ItemRecord.hpp"
#include "Platform/FileProvider/Item.hpp"

namespace corvane {

// What every row's item allows: read, write, move, rename and delete. Not trash (the domain has
// no trash), not evict (the application's cache sweeper evicts), not exclude.
inline constexpr fp::ItemCapabilities kItemCapabilities =
    fp::ItemCapabilities::allowsReading | fp::ItemCapabilities::allowsWriting |
    fp::ItemCapabilities::allowsReparenting | fp::ItemCapabilities::allowsRenaming |
    fp::ItemCapabilities::allowsDeleting;

// The text after the last "." of a name ("a.tar.gz" gives "gz", ".bashrc" gives "bashrc");
// empty when there is none or the name ends in ".".
std::string pathExtension(std::string_view filename);

// Folder for folders; for files the registered type of the name's extension, else data.
fp::ContentType contentTypeFor(const ItemRecord& record);

fp::ItemVersion itemVersionFor(const ItemRecord& record);

class ProviderItem final : public fp::Item {
  public:
    explicit ProviderItem(ItemRecord record) : record(std::move(record)) {}

    fp::ItemIdentifier itemIdentifier() const override;
    fp::ItemIdentifier parentItemIdentifier() const override;
    std::string filename() const override;
    std::optional<fp::ContentType> contentType() const override;
    std::optional<std::int64_t> documentSize() const override;
    std::optional<platform::Date> contentModificationDate() const override;
    std::optional<fp::ItemVersion> itemVersion() const override;
    std::optional<fp::ItemCapabilities> capabilities() const override;
    std::optional<fp::ContentPolicy> contentPolicy() const override;

    const ItemRecord record;
};

class RootContainerItem final : public fp::Item {
  public:
    // `name` is the account's display name as read when the extension was built.
    explicit RootContainerItem(std::string name) : name(std::move(name)) {}

    fp::ItemIdentifier itemIdentifier() const override;
    fp::ItemIdentifier parentItemIdentifier() const override;
    std::string filename() const override;
    std::optional<fp::ContentType> contentType() const override;
    std::optional<fp::ItemVersion> itemVersion() const override;
    std::optional<fp::ItemCapabilities> capabilities() const override;

    const std::string name;
};

}  // namespace corvane
