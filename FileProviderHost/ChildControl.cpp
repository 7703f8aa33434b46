/*
 * Carries the control protocol between the daemon and a domain child. Requests are dispatched by
 * op name to a ChildControlHandler served on the state folder's socket, and materialised items
 * cross as JSON in both directions. The client opens a new ControlClient connection for each call.
 */
#include "FileProviderHost/ChildControl.hpp"

#include "FileProviderHost/HostError.hpp"

namespace corvane::host {

using nlohmann::json;

std::filesystem::path childControlSocketPath(const std::filesystem::path& stateFolder) {
    return stateFolder / "control.sock";
}

json ChildControlHandler::pendingChanges() {
    // A handler that does not override this answers exactly as it would for an unknown operation.
    throw HostError(HostErrorCode::unknownRequest, "Unknown request \"pendingChanges\".");
}

json answerChildRequest(ChildControlHandler& handler, const std::string& op, const json& request) {
    if (op == "pendingChanges") {
        return handler.pendingChanges();
    }
    if (op == "materialisedItems") {
        return handler.materialisedItems();
    }
    if (op == "evict") {
        const auto item = request.find("item");
        // An item field that is absent, not text or empty is refused before the handler is
        // reached.
        if (item == request.end() || !item->is_string() || item->get<std::string>().empty()) {
            throw HostError(HostErrorCode::malformedRequest,
                            "\"evict\" needs the item's identifier in the text field \"item\".");
        }
        handler.evict(item->get<std::string>());
        // evict has no result, so its answer is JSON null.
        return nullptr;
    }
    throw HostError(HostErrorCode::unknownRequest, "Unknown request \"" + op + "\".");
}

std::unique_ptr<ControlServer> serveChildControl(const std::filesystem::path& stateFolder,
                                                 ChildControlHandler& handler) {
    ControlServerOptions options;
    options.socketPath = childControlSocketPath(stateFolder);
    return std::make_unique<ControlServer>(
        options, [&handler](const std::string& op, const json& request, std::stop_token) {
            return answerChildRequest(handler, op, request);
        });
}

json materialisedItemsToJson(const std::vector<MaterialisedItem>& items) {
    json array = json::array();
    for (const auto& item : items) {
        array.push_back(
            {{"identifier", item.identifier},
             {"lastUsedDate",
              item.lastUsedDate ? json(item.lastUsedDate->microsecondsSince1970()) : json(nullptr)},
             {"path", item.path},
             {"size", item.size}});
    }
    return array;
}

std::vector<MaterialisedItem> materialisedItemsFromJson(const json& value) {
    const auto bad = [] {
        return HostError(HostErrorCode::malformedRequest,
                         "The list of materialised items cannot be read.");
    };
    if (!value.is_array()) {
        throw bad();
    }
    std::vector<MaterialisedItem> items;
    items.reserve(value.size());
    for (const json& entry : value) {
        if (!entry.is_object()) {
            throw bad();
        }
        const auto identifier = entry.find("identifier");
        const auto lastUsed = entry.find("lastUsedDate");
        // identifier and lastUsedDate must both be present, with lastUsedDate as null or an
        // integer count of microseconds.
        if (identifier == entry.end() || !identifier->is_string() || lastUsed == entry.end() ||
            !(lastUsed->is_null() || lastUsed->is_number_integer())) {
            throw bad();
        }
        // Path and size came later: a child that does not send them still answers.
        const auto path = entry.find("path");
        const auto size = entry.find("size");
        // An optional field that is present must have the right type, and size must not be
        // negative. One bad entry rejects the whole list, so no partial list is ever returned.
        if ((path != entry.end() && !path->is_string()) ||
            (size != entry.end() &&
             !(size->is_number_integer() && size->get<std::int64_t>() >= 0))) {
            throw bad();
        }
        // Example: {"identifier":"a","lastUsedDate":null} gives item a with no date, an empty path
        // and size 0, while {"identifier":"a","lastUsedDate":5,"size":-1} throws.
        MaterialisedItem item{identifier->get<std::string>(), std::nullopt};
        if (lastUsed->is_number_integer()) {
            item.lastUsedDate = platform::Date(lastUsed->get<std::int64_t>());
        }
        if (path != entry.end()) {
            item.path = path->get<std::string>();
        }
        if (size != entry.end()) {
            item.size = size->get<std::int64_t>();
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<MaterialisedItem> ChildControlClient::materialisedItems() {
    ControlClient client(socketPath_, timeout_);
    return materialisedItemsFromJson(client.call("materialisedItems"));
}

void ChildControlClient::evict(const std::string& identifier) {
    ControlClient client(socketPath_, timeout_);
    // The answer, null from a child that serves the request, is not read.
    client.call("evict", {{"item", identifier}});
}

}  // namespace corvane::host
