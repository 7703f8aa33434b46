// The system's file provider manager of one domain, as the extension calls it: wake the system
// to ask for changes, drop the local copy of an item, and the folder where the extension leaves
// files for the system to take over.
//
// Managers come from a ManagerLocator passed in by whoever builds the extension. The locator may
// answer none (a domain the system no longer knows, or a host without that service); every caller
// handles that case.
//
// Contract: every completion handler is called exactly once, on a thread of the system's choosing,
// possibly before the call returns. A null error means success.
//
// Thread safety: implementations must be safe to call from any thread.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>

#include "Platform/FileProvider/ItemIdentifier.hpp"
#include "Platform/FileProvider/Types.hpp"

namespace corvane::fp {

using ErrorCompletion = std::function<void(std::exception_ptr error)>;

class Manager {
  public:
    virtual ~Manager() = default;

    // Tells the system that the container (or the working set) has changes: it will enumerate
    // the changes after its stored anchor.
    virtual void signalEnumerator(const ItemIdentifier& container, ErrorCompletion completion) = 0;

    // Asks the system to turn a downloaded item back into a placeholder. The system refuses
    // (unsyncedEdits, nonEvictable) while the item is open or has local changes not yet taken.
    virtual void evictItem(const ItemIdentifier& identifier, ErrorCompletion completion) = 0;

    // The domain's private folder for files the extension hands to the system: mode 0700, on the
    // same file system as the system's copies so that a file can be renamed into place. The
    // extension creates what it writes there with mode 0600. Throws when the folder cannot be had.
    virtual std::filesystem::path temporaryDirectoryURL() = 0;
};

// The manager of a domain, or null when there is none.
using ManagerLocator = std::function<std::shared_ptr<Manager>(const Domain& domain)>;

}  // namespace corvane::fp
