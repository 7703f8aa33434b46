// The extension as the system calls it: one object per registered domain, built with the domain,
// asked for items, contents, changes and enumerators until the system invalidates it.
//
// Contract:
// - Every entry point returns at once. Requests that answer later return a Progress whose
//   cancel() asks the work to stop; requests answered at once return an empty Progress.
// - Every completion handler is called exactly once, on success or failure, possibly on another
//   thread and possibly before the entry point returns. An error is a null std::exception_ptr on
//   success; on failure the item, URL and fields arguments are empty.
// - The system may call any entry point from any thread, also at the same time.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/FileProvider/Enumerator.hpp"
#include "Platform/FileProvider/Item.hpp"
#include "Platform/FileProvider/ItemIdentifier.hpp"
#include "Platform/FileProvider/Progress.hpp"
#include "Platform/FileProvider/Types.hpp"

namespace corvane::fp {

using ItemCompletion =
    std::function<void(std::shared_ptr<const Item> item, std::exception_ptr error)>;
// The downloaded file (the system takes it over), the item as it now is, or an error.
using FetchCompletion =
    std::function<void(std::optional<std::filesystem::path> contents,
                       std::shared_ptr<const Item> item, std::exception_ptr error)>;
// The item as stored, the fields the system should still apply itself, whether the system should
// fetch the contents anew (after a conflict the item describes other bytes), or an error.
using WriteCompletion =
    std::function<void(std::shared_ptr<const Item> item, ItemFields stillToApply,
                       bool shouldFetchContent, std::exception_ptr error)>;
using DeleteCompletion = std::function<void(std::exception_ptr error)>;

class ReplicatedExtension {
  public:
    virtual ~ReplicatedExtension() = default;

    // The system is done with the object; the process ends soon after.
    virtual void invalidate() = 0;

    virtual std::shared_ptr<Progress> item(const ItemIdentifier& identifier, const Request& request,
                                           ItemCompletion completion) = 0;

    // `requestedVersion` names the version the system expects, when it has one.
    virtual std::shared_ptr<Progress> fetchContents(
        const ItemIdentifier& identifier, const std::optional<ItemVersion>& requestedVersion,
        const Request& request, FetchCompletion completion) = 0;

    // `contents` is a file the system keeps unchanged until the completion; none for folders and
    // for items created without bytes.
    virtual std::shared_ptr<Progress> createItem(std::shared_ptr<const Item> itemTemplate,
                                                 ItemFields fields,
                                                 std::optional<std::filesystem::path> contents,
                                                 CreateItemOptions options, const Request& request,
                                                 WriteCompletion completion) = 0;

    // `item` is the item as the system now sees it, `baseVersion` the version the change was
    // made on, `changedFields` what changed; `contents` is given when the bytes changed.
    virtual std::shared_ptr<Progress> modifyItem(std::shared_ptr<const Item> item,
                                                 const ItemVersion& baseVersion,
                                                 ItemFields changedFields,
                                                 std::optional<std::filesystem::path> contents,
                                                 ModifyItemOptions options, const Request& request,
                                                 WriteCompletion completion) = 0;

    virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier,
                                                 const ItemVersion& baseVersion,
                                                 DeleteItemOptions options, const Request& request,
                                                 DeleteCompletion completion) = 0;

    // An enumerator of the container. Throws (a FileProviderError) when there is none to give.
    virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container,
                                                   const Request& request) = 0;
};

// How a host builds the extension object of a domain.
using ExtensionFactory = std::function<std::shared_ptr<ReplicatedExtension>(const Domain& domain)>;

}  // namespace corvane::fp
