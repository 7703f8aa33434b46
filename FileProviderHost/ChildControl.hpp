// The small control socket each domain child serves for the daemon, in the domain's state folder
// ("control.sock"), with the line protocol of ControlSocket.hpp. The daemon answers the
// application's questions about a domain's local copies through it.
//
// Operations:
//   {"op": "materialisedItems"} -> [{"identifier": "...", "lastUsedDate": <microseconds since
//                                    1970, or null when never used>, "path": "<where the item
//                                    is in the mount>", "size": <bytes>}, ...]
//   {"op": "evict", "item": "<item identifier>"} -> null
//   {"op": "pendingChanges"} -> see PendingChanges.hpp
//
// Thread safety: the handler is called from the server's connection threads, possibly at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FileProviderHost/ControlSocket.hpp"
#include "Platform/Date.hpp"

namespace corvane::host {

// What the domain child does for the daemon.
class ChildControlHandler {
  public:
    virtual ~ChildControlHandler() = default;
    // Every item with local contents, folders included, as the array described above.
    virtual nlohmann::json materialisedItems() = 0;
    // Turns the item back into a placeholder. Throws FileProviderError(unsyncedEdits) when it
    // has changes not yet acknowledged, FileProviderError(nonEvictable) while it is open,
    // FileProviderError(noSuchItem) when the replica does not know it.
    virtual void evict(const std::string& identifier) = 0;
    // The answer of PendingChanges.hpp. A child that cannot count refuses the request.
    virtual nlohmann::json pendingChanges();
};

struct MaterialisedItem {
    MaterialisedItem() = default;
    MaterialisedItem(std::string identifier, std::optional<platform::Date> lastUsedDate,
                     std::string path = {}, std::int64_t size = 0)
        : identifier(std::move(identifier)),
          lastUsedDate(lastUsedDate),
          path(std::move(path)),
          size(size) {}

    std::string identifier;
    std::optional<platform::Date> lastUsedDate;
    // Where a user sees it: the absolute path in the domain's mount (empty from a child that
    // does not say), and its size in bytes. Shown to people; the identifier is what is evicted.
    std::string path;
    std::int64_t size = 0;

    bool operator==(const MaterialisedItem&) const = default;
};

// The child control socket of a domain whose state folder is `stateFolder`.
std::filesystem::path childControlSocketPath(const std::filesystem::path& stateFolder);

// Answers one child control request with `handler`; unknown operations throw
// HostError(unknownRequest), missing or mistyped arguments HostError(malformedRequest).
nlohmann::json answerChildRequest(ChildControlHandler& handler, const std::string& op,
                                  const nlohmann::json& request);

// Serves `handler` on the child control socket of `stateFolder` until destroyed. The handler must
// outlive the server.
std::unique_ptr<ControlServer> serveChildControl(const std::filesystem::path& stateFolder,
                                                 ChildControlHandler& handler);

// The daemon's side: each call connects, asks and throws as ControlClient::call.
class ChildControlClient {
  public:
    explicit ChildControlClient(std::filesystem::path stateFolder,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30))
        : socketPath_(childControlSocketPath(stateFolder)), timeout_(timeout) {}

    // Throws HostError(malformedRequest) when the child's answer is not the described array.
    std::vector<MaterialisedItem> materialisedItems();
    void evict(const std::string& identifier);

  private:
    std::filesystem::path socketPath_;
    std::chrono::milliseconds timeout_;
};

// The wire form of materialised items, shared by both ends; parse throws
// HostError(malformedRequest) on anything but the described array.
nlohmann::json materialisedItemsToJson(const std::vector<MaterialisedItem>& items);
std::vector<MaterialisedItem> materialisedItemsFromJson(const nlohmann::json& value);

}  // namespace corvane::host
