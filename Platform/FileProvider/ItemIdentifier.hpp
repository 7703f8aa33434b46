// The name of one item of a domain, as the system keeps it. The extension chooses the identifiers
// of its own items (row ids here); three identifiers belong to the framework: the domain's root,
// the working set (everything the system should keep up to date without listing folders) and the
// trash. Their raw texts can never be mistaken for an item id: they are not UUIDs.
//
// Thread safety: values only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::fp {

class ItemIdentifier {
  public:
    explicit ItemIdentifier(std::string rawValue) : raw_(std::move(rawValue)) {}

    static const ItemIdentifier& rootContainer();
    static const ItemIdentifier& workingSet();
    static const ItemIdentifier& trashContainer();

    const std::string& rawValue() const { return raw_; }

    // True for the three framework identifiers above.
    bool isFrameworkContainer() const;

    bool operator==(const ItemIdentifier&) const = default;
    auto operator<=>(const ItemIdentifier&) const = default;

  private:
    std::string raw_;
};

}  // namespace corvane::fp

template <>
struct std::hash<corvane::fp::ItemIdentifier> {
    std::size_t operator()(const corvane::fp::ItemIdentifier& id) const noexcept {
        return std::hash<std::string>()(id.rawValue());
    }
};
