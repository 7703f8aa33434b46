// Listings and change feeds: the system asks the extension for an enumerator of a container
// (the root, a folder or the working set) and then for its items, for the changes after a sync
// anchor, or for the current anchor. Answers go to an observer the system passes in.
//
// Contract, for both observers: an enumeration ends with exactly one finish call (a finish or an
// error); calls after it are ignored by the system. Observer calls may come from any thread.
//
// Thread safety: the system may call an enumerator's members from any thread, also at the same
// time; implementations say which calls answer before they return.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/FileProvider/Item.hpp"
#include "Platform/FileProvider/ItemIdentifier.hpp"
#include "Platform/FileProvider/Types.hpp"

namespace corvane::fp {

using ItemList = std::vector<std::shared_ptr<const Item>>;

class EnumerationObserver {
  public:
    virtual ~EnumerationObserver() = default;
    // One batch of items, in the listing's order; may come several times.
    virtual void didEnumerate(ItemList items) = 0;
    // The listing ends; `nextPage` asks the system to come back for more with that page.
    virtual void finishEnumerating(std::optional<Page> nextPage) = 0;
    virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;
};

class ChangeObserver {
  public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdate(ItemList items) = 0;
    virtual void didDeleteItems(std::vector<ItemIdentifier> identifiers) = 0;
    // The changes up to `anchor` have been sent; with `moreComing` the system asks again from
    // `anchor` at once.
    virtual void finishEnumeratingChanges(SyncAnchor anchor, bool moreComing) = 0;
    // A FileProviderError with code syncAnchorExpired makes the system list everything anew.
    virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;
};

class Enumerator {
  public:
    virtual ~Enumerator() = default;

    virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
    virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor from) = 0;
    // `completion` is called exactly once with the current anchor, or none when there is none.
    virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) = 0;
    // The system is done with the enumerator: work it started may stop.
    virtual void invalidate() = 0;
};

}  // namespace corvane::fp
