/*
 * Converts PendingChanges to and from JSON, and builds the child's and the daemon's answers to a
 * pendingChanges request. answerPendingChanges checks the request and the registry, then
 * countPendingChanges asks the domain's child over its control socket. If that fails for any
 * reason, it opens the replica folder and counts there. If both fail, it returns no count, with
 * the child's error as the reason, or the replica's error when the child's message was empty.
 */
#include "FileProviderHost/PendingChanges.hpp"

#include <system_error>

#include "FileProviderHost/ChildControl.hpp"
#include "FileProviderHost/ControlSocket.hpp"
#include "FileProviderHost/DomainRegistry.hpp"
#include "FileProviderHost/HostError.hpp"
#include "FileProviderHost/Replica.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"

namespace corvane::host {

using nlohmann::json;

namespace {

// Bounds how long the daemon waits on the child before it counts in the replica itself.
constexpr std::chrono::seconds kChildTimeout{10};

}  // namespace

// A missing count is written as JSON null, not left out, because pendingChangesFromJson rejects an
// object without "files".
json pendingChangesToJson(const PendingChanges& changes) {
    return {{"files", changes.files ? json(*changes.files) : json(nullptr)},
            {"reason", changes.reason},
            {"names", changes.names}};
}

PendingChanges pendingChangesFromJson(const json& value) {
    const auto files = value.is_object() ? value.find("files") : value.end();
    // Only "files" is required, as null or a non-negative integer: -1, a string or a float all
    // throw. "reason" and "names" are optional, and values of the wrong type are skipped.
    if (!value.is_object() || files == value.end() ||
        !(files->is_null() || (files->is_number_integer() && files->get<std::int64_t>() >= 0))) {
        throw HostError(HostErrorCode::malformedRequest,
                        "The count of changes not yet uploaded cannot be read.");
    }
    PendingChanges changes;
    if (!files->is_null()) {
        changes.files = files->get<std::int64_t>();
    }
    if (const auto reason = value.find("reason"); reason != value.end() && reason->is_string()) {
        changes.reason = reason->get<std::string>();
    }
    if (const auto names = value.find("names"); names != value.end() && names->is_array()) {
        for (const auto& name : *names) {
            // Names past kMaxPendingNames are dropped, so a peer sending 15 names yields 10, and
            // non-string entries never count toward the limit.
            if (name.is_string() && changes.names.size() < kMaxPendingNames) {
                changes.names.push_back(name.get<std::string>());
            }
        }
    }
    return changes;
}

json childPendingChanges(Replica& replica) {
    return {{"files", replica.pendingFileCount()},
            {"names", replica.pendingFileNames(kMaxPendingNames)}};
}

PendingChanges countPendingChanges(const std::filesystem::path& stateFolder) {
    std::string childFailure;
    try {
        ControlClient child(childControlSocketPath(stateFolder), kChildTimeout);
        return pendingChangesFromJson(child.call("pendingChanges"));
    } catch (const std::exception& error) {
        // Kept so that, if the replica cannot be opened either, the reason reports why the child
        // did not answer.
        childFailure = error.what();
    }
    // No child serves the replica: count in it here. Its lock keeps a child from starting on it
    // meanwhile, and tells a running child that did not answer from none.
    const auto folder = stateFolder / "replica";
    std::error_code missing;
    // exists() also returns false when the check itself fails, which likewise yields a count of
    // zero.
    if (!std::filesystem::exists(folder, missing)) {
        return {0, {}};  // never served: nothing was written into it
    }
    try {
        // Opening takes the replica's exclusive lock, so a child still holding it makes this
        // throw, and the catch below reports the child's failure.
        Replica replica(folder);
        return {replica.pendingFileCount(), {}, replica.pendingFileNames(kMaxPendingNames)};
    } catch (const std::exception& error) {
        return {std::nullopt, childFailure.empty() ? std::string(error.what()) : childFailure};
    }
}

json answerPendingChanges(DomainRegistry& registry, const json& request) {
    const auto identifier = request.find("identifier");
    if (identifier == request.end() || !identifier->is_string()) {
        throw HostError(HostErrorCode::malformedRequest,
                        "The request needs the text field \"identifier\".");
    }
    const auto id = identifier->get<std::string>();
    // Checked first so that an unknown identifier reports providerNotFound rather than counting in
    // a folder no domain owns.
    if (!registry.find(id)) {
        throw fp::FileProviderError(fp::FileProviderErrorCode::providerNotFound);
    }
    return pendingChangesToJson(countPendingChanges(registry.replicaFolder(id)));
}

}  // namespace corvane::host
