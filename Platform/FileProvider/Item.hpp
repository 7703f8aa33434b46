// One file or folder as the extension describes it to the system, and as the system hands it back
// as the template of a creation or the new state of a modification.
//
// Identity, parent and name are always answered. Every other property is optional: no value
// means "not offered", and the system then applies its own default (a folder has no size, the
// root has no dates).
//
// Thread safety: items are immutable once built and may be read from any thread; they are shared
// as std::shared_ptr<const Item>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Date.hpp"
#include "Platform/FileProvider/ContentType.hpp"
#include "Platform/FileProvider/ItemIdentifier.hpp"
#include "Platform/FileProvider/Types.hpp"

namespace corvane::fp {

class Item {
  public:
    virtual ~Item() = default;

    virtual ItemIdentifier itemIdentifier() const = 0;
    // The root container is its own parent.
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual std::string filename() const = 0;

    virtual std::optional<ContentType> contentType() const { return std::nullopt; }
    virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
    virtual std::optional<platform::Date> creationDate() const { return std::nullopt; }
    virtual std::optional<platform::Date> contentModificationDate() const { return std::nullopt; }
    virtual std::optional<ItemVersion> itemVersion() const { return std::nullopt; }
    virtual std::optional<ItemCapabilities> capabilities() const { return std::nullopt; }
    virtual std::optional<ContentPolicy> contentPolicy() const { return std::nullopt; }
};

// Every property of an item as plain data: what a host builds for the templates and modified
// items it sends, and what it keeps of the items it receives.
struct ItemProperties {
    ItemIdentifier itemIdentifier{std::string()};
    ItemIdentifier parentItemIdentifier = ItemIdentifier::rootContainer();
    std::string filename;
    std::optional<ContentType> contentType;
    std::optional<std::int64_t> documentSize;
    std::optional<platform::Date> creationDate;
    std::optional<platform::Date> contentModificationDate;
    std::optional<ItemVersion> itemVersion;
    std::optional<ItemCapabilities> capabilities;
    std::optional<ContentPolicy> contentPolicy;

    bool operator==(const ItemProperties&) const = default;

    // Reads every property of `item` once.
    static ItemProperties of(const Item& item);
};

// An item that answers exactly the properties it was built with.
class PlainItem final : public Item {
  public:
    explicit PlainItem(ItemProperties properties) : p_(std::move(properties)) {}

    ItemIdentifier itemIdentifier() const override { return p_.itemIdentifier; }
    ItemIdentifier parentItemIdentifier() const override { return p_.parentItemIdentifier; }
    std::string filename() const override { return p_.filename; }
    std::optional<ContentType> contentType() const override { return p_.contentType; }
    std::optional<std::int64_t> documentSize() const override { return p_.documentSize; }
    std::optional<platform::Date> creationDate() const override { return p_.creationDate; }
    std::optional<platform::Date> contentModificationDate() const override {
        return p_.contentModificationDate;
    }
    std::optional<ItemVersion> itemVersion() const override { return p_.itemVersion; }
    std::optional<ItemCapabilities> capabilities() const override { return p_.capabilities; }
    std::optional<ContentPolicy> contentPolicy() const override { return p_.contentPolicy; }

    const ItemProperties& properties() const { return p_; }

  private:
    const ItemProperties p_;
};

}  // namespace corvane::fp
