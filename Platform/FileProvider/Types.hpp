// The framework's small value types as the extension sees them: domains, item versions, field and
// capability masks, content policies, sync anchors and pages, and the request options. Their
// numeric values are the platform's, since item capabilities and versions are handed over as they
// are and compared by the system.
//
// Thread safety: values only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CommitGate.hpp"
#include "Platform/FileProvider/OptionSet.hpp"

namespace corvane::fp {

// Raw bytes handed between the extension and the system; never interpreted as text by the
// framework.
using Bytes = std::vector<std::uint8_t>;

// The bytes of a text, without a terminator.
Bytes bytesOf(std::string_view text);
// The bytes as text, unchanged (no validation of any encoding).
std::string textOf(const Bytes& bytes);

// One registered file provider domain: one account.
struct Domain {
    std::string identifier;   // the account's id as a UUID string
    std::string displayName;  // as registered; the extension names its root after the account

    bool operator==(const Domain&) const = default;
};

// Two opaque byte strings the extension gives every item. The system stores them as they came
// and hands them back with later requests about the item.
struct ItemVersion {
    Bytes contentVersion;   // changes when the file's bytes change
    Bytes metadataVersion;  // changes when anything about the item changes

    bool operator==(const ItemVersion&) const = default;
};

// Which properties of an item a creation or a modification sets.
enum class ItemFields : std::uint32_t {
    none = 0,
    contents = 0x1,
    filename = 0x2,
    parentItemIdentifier = 0x4,
    lastUsedDate = 0x8,
    tagData = 0x10,
    favoriteRank = 0x20,
    creationDate = 0x40,
    contentModificationDate = 0x80,
    fileSystemFlags = 0x100,
    extendedAttributes = 0x200,
    typeAndCreator = 0x400,
};
template <>
inline constexpr bool isOptionSet<ItemFields> = true;

// What the system may do with an item. For folders, reading also allows listing the contents and
// writing also allows adding children.
enum class ItemCapabilities : std::uint32_t {
    none = 0,
    allowsReading = 0x1,
    allowsWriting = 0x2,
    allowsReparenting = 0x4,
    allowsRenaming = 0x8,
    allowsTrashing = 0x10,
    allowsDeleting = 0x20,
    allowsEvicting = 0x40,
    allowsExcludingFromSync = 0x80,
};
template <>
inline constexpr bool isOptionSet<ItemCapabilities> = true;

// When the system downloads an item's contents.
enum class ContentPolicy : int {
    inherited = 0,
    downloadLazily = 1,
    downloadLazilyAndEvictOnRemoteUpdate = 2,
    downloadEagerlyAndKeepDownloaded = 3,
};

enum class CreateItemOptions : std::uint32_t {
    none = 0,
    // The item may already exist remotely: the system is re-creating what it knew before (for
    // example after its own database was rebuilt).
    mayAlreadyExist = 0x1,
};
template <>
inline constexpr bool isOptionSet<CreateItemOptions> = true;

enum class ModifyItemOptions : std::uint32_t {
    none = 0,
    mayAlreadyExist = 0x1,
};
template <>
inline constexpr bool isOptionSet<ModifyItemOptions> = true;

enum class DeleteItemOptions : std::uint32_t {
    none = 0,
    recursive = 0x1,
};
template <>
inline constexpr bool isOptionSet<DeleteItemOptions> = true;

// A position in the domain's change history, chosen by the extension. The system stores it and
// asks for the changes after it.
struct SyncAnchor {
    Bytes bytes;

    bool operator==(const SyncAnchor&) const = default;
};

// A position inside one listing, chosen by the extension; the system starts every listing with
// one of the two initial pages.
struct Page {
    Bytes bytes;

    static Page initialPageSortedByDate();
    static Page initialPageSortedByName();

    bool operator==(const Page&) const = default;
};

// Who asked: carried by every request for the extension's information. The system's own
// requests carry nothing more; the host of a mount, which plays the system here, may hand a
// write of contents a gate that its commit waits for (the host still settles the file and may
// abandon the write), so that the bytes go up meanwhile.
struct Request {
    std::shared_ptr<platform::CommitGate> commitGate;
};

}  // namespace corvane::fp
